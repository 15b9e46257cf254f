// Windows side of platform/thread.h: CreateThread, SRW locks and condition
// variables (Windows Vista and later).
#include <windows.h>

#include <new>
#include <utility>

#include "platform/thread.h"

namespace platform {

namespace {

struct NativeThread {
    HANDLE handle;
    DWORD id;
};

static_assert(sizeof(NativeThread) <= 16, "thread storage too small");
static_assert(sizeof(SRWLOCK) <= 64, "mutex storage too small");
static_assert(sizeof(CONDITION_VARIABLE) <= 64, "condition storage too small");

struct StartRecord {
    Thread::Function function = nullptr;
    void* argument = nullptr;
    std::function<void()> callable;
};

DWORD WINAPI ThreadEntry(LPVOID raw) {
    StartRecord* record = static_cast<StartRecord*>(raw);
    if (record->function != nullptr)
        record->function(record->argument);
    else if (record->callable)
        record->callable();
    delete record;
    return 0;
}

NativeThread& Native(unsigned char* storage) { return *reinterpret_cast<NativeThread*>(storage); }
const NativeThread& Native(const unsigned char* storage) { return *reinterpret_cast<const NativeThread*>(storage); }

bool StartRecordThread(unsigned char* storage, bool* joinable, StartRecord* record) {
    if (*joinable) {
        delete record;
        return false;
    }
    NativeThread* thread = new (storage) NativeThread{nullptr, 0};
    thread->handle = CreateThread(nullptr, 0, &ThreadEntry, record, 0, &thread->id);
    if (thread->handle == nullptr) {
        delete record;
        return false;
    }
    *joinable = true;
    return true;
}

}  // namespace

Thread::Thread() {}

Thread::~Thread() {
    if (joinable_) Join();
}

bool Thread::Start(Function function, void* argument) {
    if (function == nullptr) return false;
    StartRecord* record = new (std::nothrow) StartRecord;
    if (record == nullptr) return false;
    record->function = function;
    record->argument = argument;
    return StartRecordThread(storage_, &joinable_, record);
}

bool Thread::Start(std::function<void()> function) {
    if (!function) return false;
    StartRecord* record = new (std::nothrow) StartRecord;
    if (record == nullptr) return false;
    record->callable = std::move(function);
    return StartRecordThread(storage_, &joinable_, record);
}

bool Thread::Join() {
    if (!joinable_ || IsCurrent()) return false;
    NativeThread& thread = Native(storage_);
    if (WaitForSingleObject(thread.handle, INFINITE) != WAIT_OBJECT_0) return false;
    CloseHandle(thread.handle);
    thread.handle = nullptr;
    joinable_ = false;
    return true;
}

bool Thread::IsCurrent() const { return joinable_ && Native(storage_).id == GetCurrentThreadId(); }

// ---- mutex and condition variable ---------------------------------------

namespace {
SRWLOCK* NativeMutex(unsigned char* storage) { return reinterpret_cast<SRWLOCK*>(storage); }
CONDITION_VARIABLE* NativeCond(unsigned char* storage) { return reinterpret_cast<CONDITION_VARIABLE*>(storage); }
}  // namespace

Mutex::Mutex() { InitializeSRWLock(new (storage_) SRWLOCK); }
Mutex::~Mutex() {}
void Mutex::Lock() { AcquireSRWLockExclusive(NativeMutex(storage_)); }
void Mutex::Unlock() { ReleaseSRWLockExclusive(NativeMutex(storage_)); }
bool Mutex::TryLock() { return TryAcquireSRWLockExclusive(NativeMutex(storage_)) != FALSE; }

ConditionVariable::ConditionVariable() { InitializeConditionVariable(new (storage_) CONDITION_VARIABLE); }
ConditionVariable::~ConditionVariable() {}

void ConditionVariable::Wait(Mutex& mutex) {
    SleepConditionVariableSRW(NativeCond(storage_), NativeMutex(mutex.storage_), INFINITE, 0);
}

bool ConditionVariable::WaitFor(Mutex& mutex, std::uint32_t milliseconds) {
    // INFINITE is 0xFFFFFFFF: one millisecond less keeps a long wait finite.
    const DWORD wait = milliseconds == INFINITE ? INFINITE - 1 : milliseconds;
    if (SleepConditionVariableSRW(NativeCond(storage_), NativeMutex(mutex.storage_), wait, 0)) return true;
    return GetLastError() != ERROR_TIMEOUT;
}

void ConditionVariable::Signal() { WakeConditionVariable(NativeCond(storage_)); }
void ConditionVariable::Broadcast() { WakeAllConditionVariable(NativeCond(storage_)); }

void SleepMs(std::uint32_t milliseconds) { Sleep(milliseconds == INFINITE ? INFINITE - 1 : milliseconds); }

}  // namespace platform

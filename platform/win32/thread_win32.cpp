// Windows side of platform/thread.h: CreateThread, SRW locks and condition
// variables (Windows Vista and later).
#include <windows.h>

#include <new>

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

// A thread started by code in a DLL holds a reference to that DLL until it
// has ended (FreeLibraryAndExitThread).  A host that frees the library while
// the thread still runs then leaves it loaded, a leak, instead of unmapping
// code that still runs; and no static destructor, which runs under the
// loader lock that an ending thread needs, is left to wait for the thread.
// Code in the program itself is never unloaded and holds nothing.
HMODULE PinOwnLibrary() {
    static const char anchor = 0;
    const LPCWSTR address = reinterpret_cast<LPCWSTR>(&anchor);
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            address, &module) ||
        module == GetModuleHandleW(nullptr))
        return nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, address, &module) ? module : nullptr;
}

struct Entry {
    detail::ThreadStart* start;
    HMODULE library;  // the reference the thread gives back, or null
};

DWORD WINAPI ThreadEntry(LPVOID raw) {
    const Entry entry = *static_cast<Entry*>(raw);
    delete static_cast<Entry*>(raw);
    detail::RunThreadStart(entry.start);
    if (entry.library != nullptr) FreeLibraryAndExitThread(entry.library, 0);
    return 0;
}

NativeThread& Native(unsigned char* storage) { return *reinterpret_cast<NativeThread*>(storage); }
const NativeThread& Native(const unsigned char* storage) { return *reinterpret_cast<const NativeThread*>(storage); }

}  // namespace

bool Thread::StartNative(detail::ThreadStart* start) {
    Entry* entry = new (std::nothrow) Entry{start, nullptr};
    if (entry == nullptr) return false;
    entry->library = PinOwnLibrary();
    NativeThread* thread = new (storage_) NativeThread{nullptr, 0};
    thread->handle = CreateThread(nullptr, 0, &ThreadEntry, entry, 0, &thread->id);
    if (thread->handle != nullptr) return true;
    if (entry->library != nullptr) FreeLibrary(entry->library);
    delete entry;
    return false;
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

// POSIX side of platform/thread.h: pthreads.
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <new>

#include "platform/thread.h"

namespace platform {

namespace {

// These bounds match the storage_ arrays of Thread, Mutex and ConditionVariable, so the placement
// news below fit.
static_assert(sizeof(pthread_t) <= 16, "thread storage too small");
static_assert(sizeof(pthread_mutex_t) <= 64, "mutex storage too small");
static_assert(sizeof(pthread_cond_t) <= 64, "condition storage too small");

// Runs on the new thread. RunThreadStart calls the function and deletes start, so nothing here
// touches start afterwards.
void* ThreadEntry(void* start) {
    detail::RunThreadStart(static_cast<detail::ThreadStart*>(start));
    return nullptr;
}

pthread_t& Native(unsigned char* storage) { return *reinterpret_cast<pthread_t*>(storage); }
const pthread_t& Native(const unsigned char* storage) { return *reinterpret_cast<const pthread_t*>(storage); }

}  // namespace

bool Thread::StartNative(detail::ThreadStart* start) {
    // The pthread_t is constructed in storage_ before pthread_create writes the new thread's id
    // into it.
    return pthread_create(new (storage_) pthread_t, nullptr, &ThreadEntry, start) == 0;
}

bool Thread::Join() {
    // A thread joining itself would never return. That case, and a thread never started or already
    // joined, give false.
    if (!joinable_ || IsCurrent()) return false;
    if (pthread_join(Native(storage_), nullptr) != 0) return false;
    // joinable_ is cleared only after a successful join, so a failed join can be retried and the
    // destructor still joins.
    joinable_ = false;
    return true;
}

// joinable_ is checked first, so the id in storage_ is compared only while it names a started
// thread.
bool Thread::IsCurrent() const { return joinable_ && pthread_equal(Native(storage_), pthread_self()) != 0; }

// ---- mutex and condition variable ---------------------------------------

namespace {
pthread_mutex_t* NativeMutex(unsigned char* storage) { return reinterpret_cast<pthread_mutex_t*>(storage); }
pthread_cond_t* NativeCond(unsigned char* storage) { return reinterpret_cast<pthread_cond_t*>(storage); }
}  // namespace

// Null attributes give the default mutex type, which is not recursive.
Mutex::Mutex() { pthread_mutex_init(new (storage_) pthread_mutex_t, nullptr); }
Mutex::~Mutex() { pthread_mutex_destroy(NativeMutex(storage_)); }
void Mutex::Lock() { pthread_mutex_lock(NativeMutex(storage_)); }
void Mutex::Unlock() { pthread_mutex_unlock(NativeMutex(storage_)); }
bool Mutex::TryLock() { return pthread_mutex_trylock(NativeMutex(storage_)) == 0; }

// Timed waits use the monotonic clock so that a change of the wall clock
// neither stretches nor cuts them.
ConditionVariable::ConditionVariable() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(new (storage_) pthread_cond_t, &attr);
    pthread_condattr_destroy(&attr);
}

ConditionVariable::~ConditionVariable() { pthread_cond_destroy(NativeCond(storage_)); }

// The mutex's storage is reached directly through the friendship Mutex grants.
void ConditionVariable::Wait(Mutex& mutex) { pthread_cond_wait(NativeCond(storage_), NativeMutex(mutex.storage_)); }

bool ConditionVariable::WaitFor(Mutex& mutex, std::uint32_t milliseconds) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    // Example: a clock reading of 5 s 900000000 ns plus 250 ms gives 5 s 1150000000 ns, which the
    // carry below turns into 6 s 150000000 ns.
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    // Any result other than ETIMEDOUT counts as a wake-up, which may be spurious.
    return pthread_cond_timedwait(NativeCond(storage_), NativeMutex(mutex.storage_), &deadline) != ETIMEDOUT;
}

void ConditionVariable::Signal() { pthread_cond_signal(NativeCond(storage_)); }
void ConditionVariable::Broadcast() { pthread_cond_broadcast(NativeCond(storage_)); }

void SleepMs(std::uint32_t milliseconds) {
    struct timespec rest;
    rest.tv_sec = static_cast<time_t>(milliseconds / 1000);
    rest.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // On EINTR, nanosleep stores the time still left in rest, so the loop sleeps only the
    // remainder; any other error ends the sleep.
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

}  // namespace platform

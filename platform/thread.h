// Threads and signalling for library code: a thread that runs a function
// and can be joined, a plain (non-recursive) mutex with a condition
// variable, and a sleep.  Windows: CreateThread, SRW locks and condition
// variables; elsewhere pthreads.  MinGW's default thread model has no
// std::thread or std::mutex, hence this small layer.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

namespace detail {
// What a new thread runs: platform/thread.cpp makes it, the native side
// starts a thread that hands it to RunThreadStart, which deletes it.
struct ThreadStart;
void RunThreadStart(ThreadStart* start);
}  // namespace detail

// One thread of execution.  A started thread must be joined; a Thread that is
// destroyed while still joinable joins it first rather than leaving it loose.
// On Windows a thread started by code in a DLL keeps that DLL loaded until it
// ends, so never join one under the loader lock (DllMain, a DLL's static
// destructors): it could not end.
class Thread {
public:
    using Function = void (*)(void* argument);

    Thread();
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // False when the thread could not be created or this object already
    // holds a thread that has not been joined.
    bool Start(Function function, void* argument);
    bool Start(std::function<void()> function);

    // Waits for the thread to finish.  False when there is nothing to join
    // or when called on the thread itself (which would never return).
    bool Join();

    bool Joinable() const { return joinable_; }

    // True when called on this object's thread while it runs.  Like the
    // other members, not to be called while another thread starts or joins.
    bool IsCurrent() const;

private:
    bool Launch(detail::ThreadStart* start);
    // Starts the native thread in storage_; thread_posix.cpp, thread_win32.cpp.
    bool StartNative(detail::ThreadStart* start);

    alignas(8) unsigned char storage_[16];
    bool joinable_ = false;
};

// A non-recursive mutex for use with ConditionVariable.
class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock();
    void Unlock();
    bool TryLock();

private:
    friend class ConditionVariable;
    alignas(16) unsigned char storage_[64];
};

class MutexGuard {
public:
    explicit MutexGuard(Mutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~MutexGuard() { mutex_.Unlock(); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    Mutex& mutex_;
};

// Waiters hold the mutex on entry and on return; wake-ups may be spurious,
// so wait in a loop on the condition that matters.
class ConditionVariable {
public:
    ConditionVariable();
    ~ConditionVariable();
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;

    void Wait(Mutex& mutex);
    // False when the time ran out before a signal arrived.
    bool WaitFor(Mutex& mutex, std::uint32_t milliseconds);
    void Signal();
    void Broadcast();

private:
    alignas(16) unsigned char storage_[64];
};

void SleepMs(std::uint32_t milliseconds);

}  // namespace platform

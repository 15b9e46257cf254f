// platform/thread.h: threads, the mutex and the condition variable.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/thread.h"

namespace {

// Entry for the pointer form of Start: the void* is the test's std::atomic<int>, and fetch_add
// makes each run add exactly 1, so the counter tells how many runs have finished.
void Increment(void* argument) { static_cast<std::atomic<int>*>(argument)->fetch_add(1); }

// One object goes through every state: before Start, Joinable and Join both report false; after
// Start, a second Start is refused until Join; after Join the object is empty again and can be
// restarted, which the count of 2 confirms.
TEST(PlatformThread, RunsAFunctionWithItsArgumentAndJoinsOnce) {
    std::atomic<int> counter{0};
    platform::Thread thread;
    EXPECT_FALSE(thread.Joinable());
    EXPECT_FALSE(thread.Join());
    ASSERT_TRUE(thread.Start(&Increment, &counter));
    EXPECT_TRUE(thread.Joinable());
    EXPECT_FALSE(thread.Start(&Increment, &counter)) << "a second start before the join";
    EXPECT_TRUE(thread.Join());
    EXPECT_EQ(counter.load(), 1);
    EXPECT_FALSE(thread.Joinable());
    EXPECT_FALSE(thread.Join());
    // Joined, the object can run another thread.
    ASSERT_TRUE(thread.Start(&Increment, &counter));
    EXPECT_TRUE(thread.Join());
    EXPECT_EQ(counter.load(), 2);
}

// Both Start overloads refuse an empty callable, whether a null function pointer or an empty
// std::function, and leave the object not joinable.
TEST(PlatformThread, RejectsEmptyFunctions) {
    platform::Thread thread;
    EXPECT_FALSE(thread.Start(nullptr, nullptr));
    EXPECT_FALSE(thread.Start(std::function<void()>()));
    EXPECT_FALSE(thread.Joinable());
}

// selfJoin starts true, so the test passes only if a Join ran inside the thread and returned
// false; IsCurrent must be true there and false on the test thread.
TEST(PlatformThread, KnowsItsOwnThreadAndCannotJoinItself) {
    platform::Mutex mutex;
    platform::Thread thread;
    bool insideIsCurrent = false;
    bool selfJoin = true;
    mutex.Lock();  // the thread waits until Start has stored its identity
    ASSERT_TRUE(thread.Start([&] {
        platform::MutexGuard guard(mutex);
        insideIsCurrent = thread.IsCurrent();
        selfJoin = thread.Join();
    }));
    EXPECT_FALSE(thread.IsCurrent());
    mutex.Unlock();
    EXPECT_TRUE(thread.Join());
    EXPECT_TRUE(insideIsCurrent);
    EXPECT_FALSE(selfJoin);
}

// The body sleeps 20 ms before setting done, so it is most likely still running when the object
// leaves the block; done being true afterwards shows that the destructor waited for it.
TEST(PlatformThread, DestructorJoinsARunningThread) {
    std::atomic<bool> done{false};
    {
        platform::Thread thread;
        ASSERT_TRUE(thread.Start([&] {
            platform::SleepMs(20);
            done = true;
        }));
    }
    EXPECT_TRUE(done.load());
}

TEST(PlatformMutex, TryLockFailsWhileAnotherThreadHoldsIt) {
    platform::Mutex mutex;
    mutex.Lock();
    bool acquired = true;
    platform::Thread thread;
    // acquired starts true, so only a TryLock that ran and failed leaves it false; the join comes
    // before Unlock, so that TryLock always met the lock held.
    ASSERT_TRUE(thread.Start([&] { acquired = mutex.TryLock(); }));
    ASSERT_TRUE(thread.Join());
    mutex.Unlock();
    EXPECT_FALSE(acquired);
    EXPECT_TRUE(mutex.TryLock());
    mutex.Unlock();
}

TEST(PlatformConditionVariable, WaitForReportsATimeoutWithoutSignal) {
    platform::Mutex mutex;
    platform::ConditionVariable condition;
    platform::MutexGuard guard(mutex);
    // With the mutex held and nobody signalling, WaitFor returns false when its time runs out, and
    // a 0 ms wait returns false as well.
    EXPECT_FALSE(condition.WaitFor(mutex, 5));
    EXPECT_FALSE(condition.WaitFor(mutex, 0));
}

// Each waiter adds 1 to woken on arrival and 1 after release; the test waits for 3 before setting
// stage and for 6 after, and every wait sits in a loop on its condition.
TEST(PlatformConditionVariable, SignalAndBroadcastWakeWaiters) {
    platform::Mutex mutex;
    platform::ConditionVariable condition;
    int stage = 0;  // guarded by mutex
    int woken = 0;
    platform::Thread waiters[3];
    for (platform::Thread& waiter : waiters) {
        ASSERT_TRUE(waiter.Start([&] {
            platform::MutexGuard guard(mutex);
            ++woken;
            condition.Broadcast();  // tell the test this waiter is in place
            while (stage == 0) condition.Wait(mutex);
            ++woken;
            condition.Broadcast();
        }));
    }
    {
        platform::MutexGuard guard(mutex);
        while (woken < 3) condition.Wait(mutex);
        // stage changes under the mutex before Broadcast, so a waiter that has not reached Wait
        // yet sees 1 and never waits.
        stage = 1;
        condition.Broadcast();
        // Timed waits are woken by the signals as well.
        while (woken < 6) condition.WaitFor(mutex, 1000);
    }
    for (platform::Thread& waiter : waiters) EXPECT_TRUE(waiter.Join());
    EXPECT_EQ(woken, 6);

    // Signal wakes a single waiter.
    bool ready = false;
    bool seen = false;
    platform::Thread one;
    ASSERT_TRUE(one.Start([&] {
        platform::MutexGuard guard(mutex);
        while (!ready) condition.Wait(mutex);
        seen = true;
    }));
    {
        platform::MutexGuard guard(mutex);
        // ready is set under the mutex before Signal, so the thread sees it whether or not it was
        // already waiting.
        ready = true;
        condition.Signal();
    }
    EXPECT_TRUE(one.Join());
    EXPECT_TRUE(seen);
}

}  // namespace

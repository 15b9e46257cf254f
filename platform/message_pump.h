// Calls posted to a thread and run when that thread pumps, the native
// counterpart of a window's message queue.
//
// On Windows a component that must run code on its creating thread (the
// control object's events) keeps a message-only window there and posts
// window messages; PumpMessages and WaitForMessages work on the calling
// thread's real message queue, so a host that calls them pumps exactly
// where a Windows program's message loop would.  Natively every thread has a
// queue of posted calls that only PumpMessages runs, on that thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Identifies a thread for PostCallToThread; 0 is no thread.
using ThreadKey = std::uint64_t;
ThreadKey CurrentThreadKey();

using PostedCall = void (*)(void* context);

// Queues call(context) to run on the thread `target` when it next pumps.
// False when the call could not be queued (no such thread's queue, or out
// of memory); then it never runs.  Any thread may post; calls from one
// poster run in the order posted.  Natively only: on Windows it always
// returns false, because thread messages are lost in modal loops; use a
// CallMailbox (a window of the target thread) there, or everywhere.
bool PostCallToThread(ThreadKey target, PostedCall call, void* context);

// Runs everything waiting for the calling thread at this moment (Windows:
// dispatches its window messages), including what those calls post to it
// in turn, until the queue is empty.  Returns how many calls or messages
// ran.  Re-entrant: a posted call may pump again.
std::size_t PumpMessages();

// Waits until something is posted to the calling thread or the time runs
// out (milliseconds; kWaitForever waits without a limit); runs nothing.
// True when something is waiting.
constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;
bool WaitForMessages(std::uint32_t milliseconds);

// A place on the thread that creates it to which any thread may post calls;
// they run on that thread when it pumps: PumpMessages, or on Windows any
// message loop, modal ones (message boxes, dialogs) included.  Windows: a
// message-only window and posted window messages; natively PostCallToThread.
// Create and destroy it on its thread.  A posted call runs at most once, and
// may run after the mailbox is gone (natively at the thread's next pump; on
// Windows the destructor runs what is still queued for its window), so its
// context must not point into the mailbox's owner without a reference.
class CallMailbox {
public:
    CallMailbox();
    ~CallMailbox();
    CallMailbox(const CallMailbox&) = delete;
    CallMailbox& operator=(const CallMailbox&) = delete;

    // False when it could not be set up (Windows: no window; Wine without a
    // display); then Post always fails.
    bool Valid() const;
    // The thread that created it.
    ThreadKey Owner() const { return owner_; }
    bool Post(PostedCall call, void* context);

private:
    ThreadKey owner_;
    [[maybe_unused]] void* window_ = nullptr;  // Windows: the HWND
};

}  // namespace platform

// Native side of platform/message_pump.h: one queue of posted calls per
// thread, found by the thread's key in a process-wide table.  A thread's
// queue is made when the thread first asks for its key (a poster can only
// name a thread that has done so) and leaves the table when the thread ends;
// calls still queued then never run.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <chrono>
#include <atomic>

#include "platform/message_pump.h"

namespace platform {

namespace {

struct Queue {
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<std::pair<PostedCall, void*>> calls;
};

struct Table {
    std::mutex mutex;
    std::map<ThreadKey, std::shared_ptr<Queue>> queues;
};

// Never destroyed: threads may end (and leave the table) during exit.
Table& Queues() {
    static Table* table = new Table;
    return *table;
}

std::atomic<ThreadKey> g_nextKey{1};

// The calling thread's key and queue; the destructor runs as the thread ends.
struct ThisThread {
    ThreadKey key = 0;
    std::shared_ptr<Queue> queue;

    ThisThread() {
        key = g_nextKey.fetch_add(1);
        queue = std::make_shared<Queue>();
        Table& table = Queues();
        std::lock_guard<std::mutex> guard(table.mutex);
        table.queues[key] = queue;
    }
    ~ThisThread() {
        Table& table = Queues();
        std::lock_guard<std::mutex> guard(table.mutex);
        table.queues.erase(key);
    }
};

ThisThread& Current() {
    thread_local ThisThread self;
    return self;
}

}  // namespace

ThreadKey CurrentThreadKey() { return Current().key; }

bool PostCallToThread(ThreadKey target, PostedCall call, void* context) {
    if (call == nullptr) return false;
    std::shared_ptr<Queue> queue;
    {
        Table& table = Queues();
        std::lock_guard<std::mutex> guard(table.mutex);
        const auto found = table.queues.find(target);
        if (found == table.queues.end()) return false;
        queue = found->second;
    }
    try {
        std::lock_guard<std::mutex> guard(queue->mutex);
        queue->calls.emplace_back(call, context);
    } catch (...) {
        return false;
    }
    queue->posted.notify_all();
    return true;
}

std::size_t PumpMessages() {
    Queue& queue = *Current().queue;
    std::size_t ran = 0;
    for (;;) {
        std::pair<PostedCall, void*> next;
        {
            std::lock_guard<std::mutex> guard(queue.mutex);
            if (queue.calls.empty()) break;
            next = queue.calls.front();
            queue.calls.pop_front();
        }
        // Without the lock: the call may post to this thread or pump again.
        next.first(next.second);
        ++ran;
    }
    return ran;
}

bool WaitForMessages(std::uint32_t milliseconds) {
    Queue& queue = *Current().queue;
    std::unique_lock<std::mutex> lock(queue.mutex);
    const auto waiting = [&queue] { return !queue.calls.empty(); };
    if (milliseconds == kWaitForever) {
        queue.posted.wait(lock, waiting);
        return true;
    }
    return queue.posted.wait_for(lock, std::chrono::milliseconds(milliseconds), waiting);
}

CallMailbox::CallMailbox() : owner_(CurrentThreadKey()) {}
CallMailbox::~CallMailbox() = default;
bool CallMailbox::Valid() const { return owner_ != 0; }
bool CallMailbox::Post(PostedCall call, void* context) { return PostCallToThread(owner_, call, context); }

}  // namespace platform

// Native side of platform/message_pump.h: one queue of posted calls per
// thread, found by the thread's key in a process-wide table.  A thread's
// queue is made when the thread first asks for its key (a poster can only
// name a thread that has done so) and leaves the table when the thread ends;
// calls still queued then never run.
//
// One process, one set of queues.  Every module that links the platform
// layer has its own copy of this file (the COM servers keep theirs private),
// yet a host's PumpMessages must run what a control object in another module
// posted, as one message queue per thread does on Windows.  So the first
// copy in use publishes its entry points in the environment variable
// MV_POSTED_CALLS ("<pid>:<address>"), and every copy uses the published
// ones from then on.  The publishing copy pins its module, so the address
// stays valid even when whoever loaded that module lets it go; the pid keeps
// a child process from trusting its parent's value.  Each copy makes its
// choice as its module is loaded (the program's before main, a library's
// inside the loader's lock), so two copies never choose at the same moment
// and both publish.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <chrono>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>
#include <unistd.h>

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

ThreadKey ImplCurrentThreadKey() { return Current().key; }

bool ImplPostCallToThread(ThreadKey target, PostedCall call, void* context) {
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

std::size_t ImplPumpMessages() {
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

bool ImplWaitForMessages(std::uint32_t milliseconds) {
    Queue& queue = *Current().queue;
    std::unique_lock<std::mutex> lock(queue.mutex);
    const auto waiting = [&queue] { return !queue.calls.empty(); };
    if (milliseconds == kWaitForever) {
        queue.posted.wait(lock, waiting);
        return true;
    }
    return queue.posted.wait_for(lock, std::chrono::milliseconds(milliseconds), waiting);
}

// The entry points that every copy in the process uses.
struct PumpApi {
    std::uint64_t magic;
    ThreadKey (*currentThreadKey)();
    bool (*post)(ThreadKey, PostedCall, void*);
    std::size_t (*pump)();
    bool (*wait)(std::uint32_t);
};
constexpr std::uint64_t kPumpApiMagic = 0x4D56505550310001ull;  // layout version
const PumpApi kOwnApi = {kPumpApiMagic, &ImplCurrentThreadKey, &ImplPostCallToThread, &ImplPumpMessages,
                         &ImplWaitForMessages};
constexpr char kApiVariable[] = "MV_POSTED_CALLS";

const PumpApi* Published() {
    const char* text = std::getenv(kApiVariable);
    if (text == nullptr) return nullptr;
    long pid = 0;
    std::uintptr_t address = 0;
    if (std::sscanf(text, "%ld:%" SCNxPTR, &pid, &address) != 2 || pid != static_cast<long>(getpid()) ||
        address == 0)
        return nullptr;
    // The value comes from outside (an exec keeps the pid): only an address
    // inside a loaded module is read at all.
    Dl_info info;
    if (dladdr(reinterpret_cast<const void*>(address), &info) == 0) return nullptr;
    const PumpApi* api = reinterpret_cast<const PumpApi*>(address);
    return api->magic == kPumpApiMagic ? api : nullptr;
}

// Other modules call into this copy from the moment it is published: its
// module stays loaded for the life of the process, whoever frees it.  (The
// program itself is never unloaded, and is not found this way.)
void PinOwnModule() {
    Dl_info info;
    if (dladdr(&kOwnApi, &info) == 0 || info.dli_fname == nullptr) return;
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

const PumpApi& Api() {
    static const PumpApi* const api = [] {
        if (const PumpApi* found = Published()) return found;
        PinOwnModule();
        char text[64];
        std::snprintf(text, sizeof text, "%ld:%" PRIxPTR, static_cast<long>(getpid()),
                      reinterpret_cast<std::uintptr_t>(&kOwnApi));
        setenv(kApiVariable, text, 1);
        return &kOwnApi;
    }();
    return *api;
}

// The choice at load time (see the top of the file).
[[maybe_unused]] const bool g_chosenAtLoad = (Api(), true);

}  // namespace

ThreadKey CurrentThreadKey() { return Api().currentThreadKey(); }
bool PostCallToThread(ThreadKey target, PostedCall call, void* context) { return Api().post(target, call, context); }
std::size_t PumpMessages() { return Api().pump(); }
bool WaitForMessages(std::uint32_t milliseconds) { return Api().wait(milliseconds); }

CallMailbox::CallMailbox() : owner_(CurrentThreadKey()) {}
CallMailbox::~CallMailbox() = default;
bool CallMailbox::Valid() const { return owner_ != 0; }
bool CallMailbox::Post(PostedCall call, void* context) { return PostCallToThread(owner_, call, context); }

}  // namespace platform

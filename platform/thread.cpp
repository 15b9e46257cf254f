// The platform-neutral part of platform/thread.h; the native threads are
// started in posix/thread_posix.cpp and win32/thread_win32.cpp.
#include "platform/thread.h"

#include <new>
#include <utility>

namespace platform {

namespace detail {

// Holds either a function pointer with its argument or a callable; RunThreadStart prefers the
// function pointer when both are set.
struct ThreadStart {
    Thread::Function function = nullptr;
    void* argument = nullptr;
    std::function<void()> callable;
};

void RunThreadStart(ThreadStart* start) {
    if (start->function != nullptr)
        start->function(start->argument);
    else if (start->callable)
        start->callable();
    // The start record belongs to the running thread from its start on, so it is freed here after
    // the function returns.
    delete start;
}

}  // namespace detail

Thread::Thread() {}

Thread::~Thread() {
    // Joining here keeps a running thread from outliving the object whose storage holds its id.
    if (joinable_) Join();
}

bool Thread::Start(Function function, void* argument) {
    if (function == nullptr) return false;
    // nothrow new makes an allocation failure return false instead of throwing.
    detail::ThreadStart* start = new (std::nothrow) detail::ThreadStart;
    if (start == nullptr) return false;
    start->function = function;
    start->argument = argument;
    return Launch(start);
}

bool Thread::Start(std::function<void()> function) {
    if (!function) return false;
    detail::ThreadStart* start = new (std::nothrow) detail::ThreadStart;
    if (start == nullptr) return false;
    start->callable = std::move(function);
    return Launch(start);
}

bool Thread::Launch(detail::ThreadStart* start) {
    // When this object still holds a thread or the native start fails, no thread will free start,
    // so it is deleted here. joinable_ is set only on success.
    if (joinable_ || !StartNative(start)) {
        delete start;
        return false;
    }
    joinable_ = true;
    return true;
}

}  // namespace platform

// Calls through a function pointer with the stack pointer checked: on i686,
// where the caller and the callee must agree on who removes the arguments
// (__cdecl: the caller, __stdcall: the callee), a call through a pointer
// whose type does not match the function moves the stack pointer by the
// bytes that were removed too many or too few.  Elsewhere there is one
// convention and the check always finds the stack balanced.
//
//   std::int32_t moved = 0;
//   short result = platform::CallCheckingStack(&moved, initMV, port, init, reply);
//   if (moved != 0) ...   // > 0: the callee removed `moved` bytes more than were pushed
#pragma once

#include <cstdint>
#include <type_traits>

namespace platform {

// Calls fn(args...) through fn's own type, as any caller's compiler calls
// it, and stores in *moved how far the stack pointer moved over the call
// (0 when balanced).  A call that moved it has the stack pointer put back at
// once, before this function's code uses it again, so that the caller goes
// on and reports the fault instead of crashing on it.
template <typename Fn, typename... Args>
__attribute__((noinline)) auto CallCheckingStack(std::int32_t* moved, Fn fn, Args... args) -> decltype(fn(args...)) {
#if defined(__i386__)
    std::uintptr_t before = 0;
    std::uintptr_t after = 0;
    __asm__ __volatile__("movl %%esp, %0" : "=r"(before) : : "memory");
    if constexpr (std::is_void<decltype(fn(args...))>::value) {
        fn(args...);
        __asm__ __volatile__("movl %%esp, %0" : "=r"(after) : : "memory");
        if (after != before) __asm__ __volatile__("movl %0, %%esp" : : "r"(before) : "memory");
        *moved = static_cast<std::int32_t>(after - before);
    } else {
        auto result = fn(args...);
        __asm__ __volatile__("movl %%esp, %0" : "=r"(after) : : "memory");
        if (after != before) __asm__ __volatile__("movl %0, %%esp" : : "r"(before) : "memory");
        *moved = static_cast<std::int32_t>(after - before);
        return result;
    }
#else
    *moved = 0;
    return fn(args...);
#endif
}

}  // namespace platform

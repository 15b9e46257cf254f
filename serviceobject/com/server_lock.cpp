#include "serviceobject/com/server_lock.h"

#include <atomic>

namespace server_lock {
namespace {
std::atomic<long> g_locks{0};
}

void LockApp() { ++g_locks; }

void UnlockApp() {
    long current = g_locks.load();
    // Never below zero, whatever an unbalanced caller does.
    while (current > 0 && !g_locks.compare_exchange_weak(current, current - 1)) {
    }
}

long LockCount() { return g_locks.load(); }

}  // namespace server_lock

// The library's count of live automation objects and locks (the application
// lock).  DllCanUnloadNow answers S_OK only while it is zero.
#pragma once

namespace server_lock {

void LockApp();
void UnlockApp();
long LockCount();

}  // namespace server_lock

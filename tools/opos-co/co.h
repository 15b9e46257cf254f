// The OPOS CashChanger control object of the tests and the demo: its class
// factory's work and the count of live objects.  The library's exports
// (exports.cpp) forward here.
#pragma once

#include "platform/com.h"

namespace opos_co_server {

// A new control object, asked for riid.  It belongs to the calling thread:
// events that the service object sends from other threads are posted to
// this thread and raised when it pumps (platform::PumpMessages or, on
// Windows, any message loop).  E_FAIL when that could not be set up.
HRESULT CreateControlObject(REFIID riid, void** ppv);

// Control objects alive and class-factory locks held: the library may be
// unloaded only while this is 0.
long LiveReferences();
void LockModule();
void UnlockModule();

HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
HRESULT RegisterServer();
HRESULT UnregisterServer();

}  // namespace opos_co_server

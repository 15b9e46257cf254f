// The COM server behind the library's four exports: the one class factory,
// the unload check and self-registration.  MV_Changer's exports forward
// here; the native tests call these directly as well.
#pragma once

#include "platform/com.h"

namespace com_server {

// DllGetClassObject: the class factory of CMintVaultSO, asked for riid;
// CLASS_E_CLASSNOTAVAILABLE for any other class.
HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);

// DllCanUnloadNow: S_FALSE while a service object lives, a lock or a class
// factory reference is held, or the device-logic library is loaded with our
// callbacks registered in it; else S_OK.
HRESULT CanUnloadNow();

// DllRegisterServer / DllUnregisterServer.
HRESULT RegisterServer();
HRESULT UnregisterServer();

}  // namespace com_server

// The class factory of CMintVaultSO, the unload check and self-registration.
#include "serviceobject/com/class_factory.h"

#include <new>
#include <string>

#include "platform/class_factory.h"
#include "platform/com_registry.h"
#include "platform/dynlib.h"
#include "serviceobject/com/ids.h"
#include "serviceobject/com/server_lock.h"
#include "serviceobject/so.h"

namespace com_server {

namespace {

HRESULT CreateMintVaultSO(REFIID riid, void** ppv) {
    CMintVaultSO* object = nullptr;
    try {
        object = new CMintVaultSO;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    // The new object's one reference is ours; the interface handed out
    // holds its own, so an unknown riid destroys the object again.
    const HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

platform::ServerClassFactory g_factory(&CreateMintVaultSO, &server_lock::LockApp, &server_lock::UnlockApp);

}  // namespace

HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(rclsid, mv_com::kClsidMintVaultSO)) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

HRESULT CanUnloadNow() {
    if (server_lock::LockCount() != 0) return S_FALSE;
    // A claimed device-logic library outlives the service object that
    // claimed it and may still call our callbacks: unloading us now would
    // leave it calling into freed code.  COM may ask on any thread, while
    // the handle itself is changed by a claim or release on another.
    if (CMintVaultSO::DeviceLibraryLoaded()) return S_FALSE;
    return S_OK;
}

HRESULT RegisterServer() {
    try {
        platform::InprocServerRegistration registration;
        registration.clsid = mv_com::kClsidMintVaultSO;
        registration.progId = mv_com::kProgId;
        registration.className = mv_com::kProgId;
        // This module's own file, wherever it was loaded from.
        registration.modulePath = platform::ModuleFileNameOfAddress(reinterpret_cast<const void*>(&RegisterServer));
        registration.threadingModel = mv_com::kThreadingModel;
        if (registration.modulePath.empty()) return SELFREG_E_CLASS;
        return platform::RegisterInprocServer(registration);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT UnregisterServer() {
    try {
        return platform::UnregisterInprocServer(mv_com::kClsidMintVaultSO, mv_com::kProgId);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace com_server

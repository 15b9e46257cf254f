// The class factory of CMintVaultSO, the unload check and self-registration.
#include "serviceobject/com/class_factory.h"

#include <new>
#include <string>

#include "platform/com_registry.h"
#include "platform/dynlib.h"
#include "serviceobject/com/ids.h"
#include "serviceobject/com/server_lock.h"
#include "serviceobject/so.h"

namespace com_server {

namespace {

// One static factory for the life of the library.  A reference to it counts
// as a lock of the server: a client holding the factory may still call it,
// so the library must stay loaded.
class MintVaultSOFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override {
        if (ppvObject == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppvObject = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppvObject = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        server_lock::LockApp();
        return 2;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        server_lock::UnlockApp();
        return 1;
    }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override {
        if (ppvObject == nullptr) return E_POINTER;
        *ppvObject = nullptr;
        if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
        CMintVaultSO* object = nullptr;
        try {
            object = new CMintVaultSO;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        // The new object's one reference is ours; the interface handed out
        // holds its own, so an unknown riid destroys the object again.
        const HRESULT hr = object->QueryInterface(riid, ppvObject);
        object->Release();
        return hr;
    }

    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override {
        if (fLock)
            server_lock::LockApp();
        else
            server_lock::UnlockApp();
        return S_OK;
    }
};

MintVaultSOFactory g_factory;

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

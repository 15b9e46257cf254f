// The class factory of an in-process COM server with one class: a static
// object that lives as long as the library.
//
//   HRESULT CreateThing(REFIID riid, void** ppv);   // makes one, hands out riid
//   platform::ServerClassFactory g_factory(&CreateThing, &LockServer, &UnlockServer);
//   ...DllGetClassObject: return g_factory.QueryInterface(riid, ppv);
//
// A reference to the factory counts as a lock of the server, as does
// LockServer(TRUE): a client holding the factory may still call it, so the
// library must stay loaded.  A server without an unload count passes null
// lock functions.
#pragma once

#include "platform/com.h"

namespace platform {

class ServerClassFactory final : public IClassFactory {
public:
    using CreateFunction = HRESULT (*)(REFIID riid, void** ppv);
    using LockFunction = void (*)();

    constexpr ServerClassFactory(CreateFunction create, LockFunction lock, LockFunction unlock)
        : create_(create), lock_(lock), unlock_(unlock) {}
    ServerClassFactory(const ServerClassFactory&) = delete;
    ServerClassFactory& operator=(const ServerClassFactory&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        if (lock_ != nullptr) lock_();
        return 2;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        if (unlock_ != nullptr) unlock_();
        return 1;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        return create_(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock) {
            if (lock_ != nullptr) lock_();
        } else if (unlock_ != nullptr) {
            unlock_();
        }
        return S_OK;
    }

private:
    CreateFunction create_;
    LockFunction lock_;
    LockFunction unlock_;
};

}  // namespace platform

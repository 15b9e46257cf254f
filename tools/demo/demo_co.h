// The demo's control object, as far as the service object sees it: an
// IDispatch with the three event methods "SOData", "SOStatusUpdate" and
// "SODirectIO".  Events may arrive on the simulator's worker thread while
// the till's thread is printing, so they are recorded here and printed by the
// till's thread after each step, in the order they came.
#pragma once

#include <atomic>
#include <cstdint>
#include <cwchar>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/com.h"
#include "platform/text.h"

namespace demo {

struct Event {
    std::string method;       // "SOData", "SOStatusUpdate", "SODirectIO"
    std::int32_t number = 0;  // amount, status or DirectIO event number
    std::int32_t data = 0;    // SODirectIO only
    std::string text;         // SODirectIO only
    bool onOwnThread = true;  // called on the thread that created the object
    bool wellFormed = true;   // the arguments had the types the service object must send
};

class DemoControlObject : public IDispatch {
public:
    static constexpr DISPID kSOData = 1;
    static constexpr DISPID kSOStatusUpdate = 2;
    static constexpr DISPID kSODirectIO = 3;

    DemoControlObject() : owner_(std::this_thread::get_id()) {}
    virtual ~DemoControlObject() = default;
    DemoControlObject(const DemoControlObject&) = delete;
    DemoControlObject& operator=(const DemoControlObject&) = delete;

    // The events received since the last call.
    std::vector<Event> TakeEvents() {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<Event> taken;
        taken.swap(pending_);
        return taken;
    }

    // IUnknown.  The demo owns the object on its stack; the count only
    // shows whether the service object keeps a reference (it must not).
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
            *object = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
    ULONG References() const { return refs_.load(); }

    // IDispatch.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (count == nullptr) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info != nullptr) *info = nullptr;
        return DISP_E_BADINDEX;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        if (names == nullptr || ids == nullptr || count == 0) return E_INVALIDARG;
        HRESULT result = S_OK;
        for (UINT i = 0; i < count; ++i) {
            const wchar_t* name = names[i] != nullptr ? names[i] : L"";
            ids[i] = DISPID_UNKNOWN;
            if (i == 0 && std::wcscmp(name, L"SOData") == 0) ids[i] = kSOData;
            if (i == 0 && std::wcscmp(name, L"SOStatusUpdate") == 0) ids[i] = kSOStatusUpdate;
            if (i == 0 && std::wcscmp(name, L"SODirectIO") == 0) ids[i] = kSODirectIO;
            if (ids[i] == DISPID_UNKNOWN) result = DISP_E_UNKNOWNNAME;
        }
        return result;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT*,
                                     EXCEPINFO*, UINT*) override {
        if ((flags & DISPATCH_METHOD) == 0) return DISP_E_MEMBERNOTFOUND;
        if (params == nullptr || (params->cArgs != 0 && params->rgvarg == nullptr)) return E_INVALIDARG;
        Event event;
        event.onOwnThread = std::this_thread::get_id() == owner_;
        const VARIANTARG* args = params->rgvarg;  // last parameter first
        switch (id) {
        case kSOData:
        case kSOStatusUpdate:
            if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
            event.method = id == kSOData ? "SOData" : "SOStatusUpdate";
            event.wellFormed = args[0].vt == VT_I4;
            event.number = args[0].lVal;
            break;
        case kSODirectIO:
            if (params->cArgs != 3) return DISP_E_BADPARAMCOUNT;
            event.method = "SODirectIO";
            event.wellFormed = args[2].vt == VT_I4 && args[1].vt == (VT_BYREF | VT_I4) && args[1].plVal != nullptr &&
                               args[0].vt == VT_BSTR;
            event.number = args[2].lVal;
            if (args[1].vt == (VT_BYREF | VT_I4) && args[1].plVal != nullptr) event.data = *args[1].plVal;
            if (args[0].vt == VT_BSTR && args[0].bstrVal != nullptr)
                event.text = platform::WideToAnsi(args[0].bstrVal, SysStringLen(args[0].bstrVal));
            break;
        default:
            return DISP_E_MEMBERNOTFOUND;
        }
        std::lock_guard<std::mutex> guard(mutex_);
        pending_.push_back(event);
        return S_OK;
    }

private:
    const std::thread::id owner_;
    std::mutex mutex_;
    std::vector<Event> pending_;
    std::atomic<ULONG> refs_{0};
};

}  // namespace demo

// What the control object's tests need as its client, the same source
// natively and under Wine: calls by name and properties by DISPID through
// IDispatch, and an event sink that records what it is raised with.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/com_util.h"
#include "platform/message_pump.h"
#include "tools/opos-co/co_ids.h"

namespace co_client {

// DISPIDs of the default interface's properties that the tests use, written
// out here rather than taken from the control object, so that a changed
// number shows.
namespace dispids {
constexpr DISPID kClaimed = 14, kDataEventEnabled = 16, kDeviceEnabled = 17, kFreezeEvents = 18,
                 kResultCode = 22, kState = 24, kControlObjectVersion = 26, kServiceObjectVersion = 28,
                 kOpenResult = 49, kDeviceStatus = 63, kDepositAmount = 84, kDepositStatus = 88;
}  // namespace dispids

inline VARIANT Long(LONG value) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_I4;
    V_I4(&v) = value;
    return v;
}
inline VARIANT Bool(bool value) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BOOL;
    V_BOOL(&v) = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}
// Borrows the BSTR: the caller keeps and frees it.
inline VARIANT Text(BSTR text) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = text;
    return v;
}

// Calls a method by name with its arguments first to last; *hr gets the
// HRESULT, the result is the returned VT_I4 (or -1 when there was none).
inline LONG Call(IDispatch* object, const wchar_t* name, std::vector<VARIANT> args, HRESULT* hr = nullptr) {
    std::wstring copy(name);
    LPOLESTR names[1] = {&copy[0]};
    DISPID id = DISPID_UNKNOWN;
    HRESULT result = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    VARIANT answer;
    VariantInit(&answer);
    if (result == S_OK) {
        std::vector<VARIANT> reversed(args.rbegin(), args.rend());
        DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), nullptr,
                             static_cast<UINT>(reversed.size()), 0};
        UINT argErr = 0;
        result = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &answer, nullptr,
                                &argErr);
    }
    if (hr != nullptr) *hr = result;
    const LONG value = V_VT(&answer) == VT_I4 ? V_I4(&answer) : -1;
    VariantClear(&answer);
    return value;
}

// DirectIO(command, 0, text) with Data and String by reference, as the bridge
// calls it; *dataOut and *textOut get what the call left in them.
inline LONG DirectIO(IDispatch* object, LONG command, const wchar_t* text, LONG* dataOut = nullptr,
                     std::wstring* textOut = nullptr) {
    LONG data = 0;
    BSTR passed = platform::Bstr(text).Detach();
    VARIANT dataRef, textRef;
    VariantInit(&dataRef);
    VariantInit(&textRef);
    V_VT(&dataRef) = VT_BYREF | VT_I4;
    V_I4REF(&dataRef) = &data;
    V_VT(&textRef) = VT_BYREF | VT_BSTR;
    V_BSTRREF(&textRef) = &passed;
    const LONG result = Call(object, L"DirectIO", {Long(command), dataRef, textRef});
    if (dataOut != nullptr) *dataOut = data;
    if (textOut != nullptr) *textOut = platform::BstrToWide(passed);
    SysFreeString(passed);
    return result;
}

// Pumps this thread's posted calls until done() holds; false after about
// ten seconds (a hang shows as a failure, not as a stuck test).
template <class Done>
bool PumpUntil(Done done) {
    for (int i = 0; i < 1000; ++i) {
        platform::PumpMessages();
        if (done()) return true;
        platform::WaitForMessages(10);
    }
    return false;
}

// A property by DISPID; the caller clears the VARIANT.
inline VARIANT Get(IDispatch* object, DISPID id, HRESULT* hr = nullptr) {
    VARIANT answer;
    VariantInit(&answer);
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    const HRESULT result =
        object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &answer, nullptr, nullptr);
    if (hr != nullptr) *hr = result;
    return answer;
}
inline LONG GetLong(IDispatch* object, DISPID id) {
    VARIANT v = Get(object, id);
    const LONG value = V_VT(&v) == VT_I4 ? V_I4(&v) : V_VT(&v) == VT_BOOL ? V_BOOL(&v) : -12345;
    VariantClear(&v);
    return value;
}
inline HRESULT Put(IDispatch* object, DISPID id, VARIANT value) {
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params = {&value, &named, 1, 1};
    return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr,
                          nullptr);
}

// The events interface's sink.  How it answers GetIDsOfNames is its mode:
// with DISPIDs of its own (so a raise by the fixed DISPIDs would miss it),
// with E_NOTIMPL, or with a failure.
class Sink final : public IDispatch {
public:
    enum class Names { Own, NotImplemented, Fail };
    struct Event {
        DISPID event;  // opos_co_server::kDataEvent, kDirectIOEvent, kStatusUpdateEvent
        LONG number = 0;
        LONG data = 0;
        std::wstring text;
        bool byReference = false;  // DirectIOEvent: Data and String came by reference
        bool onOwnThread = false;  // raised on the thread that made the sink
    };
    static constexpr DISPID kOwnData = 201;
    static constexpr DISPID kOwnDirectIO = 202;
    static constexpr DISPID kOwnStatusUpdate = 205;

    explicit Sink(Names names) : names_(names), owner_(platform::CurrentThreadKey()) {}

    std::vector<Event> events;  // touched on the owner's thread only (checked)
    int lookups = 0;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
            IsEqualIID(riid, opos_co_server::kIidCashChangerEvents)) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // lives on the test's stack
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (count != nullptr) *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info != nullptr) *info = nullptr;
        return DISP_E_BADINDEX;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        ++lookups;
        if (names_ == Names::NotImplemented) return E_NOTIMPL;
        if (names_ == Names::Fail || count != 1 || names == nullptr || ids == nullptr) return DISP_E_UNKNOWNNAME;
        const std::wstring name = names[0];
        if (name == L"DataEvent") {
            ids[0] = kOwnData;
        } else if (name == L"DirectIOEvent") {
            ids[0] = kOwnDirectIO;
        } else if (name == L"StatusUpdateEvent") {
            ids[0] = kOwnStatusUpdate;
        } else {
            return DISP_E_UNKNOWNNAME;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        Event event;
        const bool own = names_ == Names::Own;
        if (id == (own ? kOwnData : opos_co_server::kDataEvent)) {
            event.event = opos_co_server::kDataEvent;
        } else if (id == (own ? kOwnDirectIO : opos_co_server::kDirectIOEvent)) {
            event.event = opos_co_server::kDirectIOEvent;
        } else if (id == (own ? kOwnStatusUpdate : opos_co_server::kStatusUpdateEvent)) {
            event.event = opos_co_server::kStatusUpdateEvent;
        } else {
            return DISP_E_MEMBERNOTFOUND;
        }
        const UINT expected = event.event == opos_co_server::kDirectIOEvent ? 3 : 1;
        if (params == nullptr || params->cArgs != expected) return DISP_E_BADPARAMCOUNT;
        VARIANT* first = &params->rgvarg[expected - 1];
        if (V_VT(first) != VT_I4) return DISP_E_TYPEMISMATCH;
        event.number = V_I4(first);
        if (expected == 3) {
            VARIANT* data = &params->rgvarg[1];
            VARIANT* text = &params->rgvarg[0];
            event.byReference = V_VT(data) == (VT_BYREF | VT_I4) && V_VT(text) == (VT_BYREF | VT_BSTR) &&
                                V_I4REF(data) != nullptr && V_BSTRREF(text) != nullptr;
            if (event.byReference) {
                event.data = *V_I4REF(data);
                event.text = platform::BstrToWide(*V_BSTRREF(text));
            }
        }
        event.onOwnThread = platform::CurrentThreadKey() == owner_;
        events.push_back(event);
        return S_OK;
    }

    size_t Count(DISPID event) const {
        size_t n = 0;
        for (const Event& e : events) n += e.event == event ? 1 : 0;
        return n;
    }

private:
    Names names_;
    platform::ThreadKey owner_;
    std::atomic<ULONG> refs_{1};
};

// Calls use(point) on the connection point of the events interface.
template <class Use>
HRESULT WithEventsPoint(IDispatch* control, Use use) {
    IConnectionPointContainer* container = nullptr;
    HRESULT hr = control->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    if (FAILED(hr)) return hr;
    IConnectionPoint* point = nullptr;
    hr = container->FindConnectionPoint(opos_co_server::kIidCashChangerEvents, &point);
    container->Release();
    if (FAILED(hr)) return hr;
    hr = use(point);
    point->Release();
    return hr;
}

// Advise through the connection point of the events interface.
inline HRESULT Connect(IDispatch* control, IUnknown* sink, DWORD* cookie) {
    return WithEventsPoint(control, [&](IConnectionPoint* point) { return point->Advise(sink, cookie); });
}

inline HRESULT Disconnect(IDispatch* control, DWORD cookie) {
    return WithEventsPoint(control, [&](IConnectionPoint* point) { return point->Unadvise(cookie); });
}

}  // namespace co_client

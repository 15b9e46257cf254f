// The control object through IDispatch: methods by name (each name looked
// up once and kept), properties by DISPID, and the event sink that its
// connection point calls.  Everything runs on the host's thread, the thread
// that created the control object; its events reach the sink there too.
#include "bridge/changer_com.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "platform/com_registry.h"
#include "platform/com_util.h"

namespace bridge {

// Wraps the control object's IDispatch in a ChangerControl and supplies the IDispatch sink that
// its connection point calls. ComChanger turns each method into an Invoke by a DISPID that it
// looks up on first use and keeps in ids_/known_. Properties go straight through as DISPIDs,
// results are coerced to 32-bit integers, and any failed HRESULT is thrown as ComCallFailure.
// HookEvents finds the connection point for kChangerEventsIid and advises a new EventSink built
// from the same handler table; Disconnect undoes this and also runs in the destructor. EventSink's
// Invoke checks the DISPPARAMS, coerces the arguments with the VARIANT helpers and calls the
// matching handler; for DirectIOEvent it then writes the handler's changes back into the
// by-reference arguments.
const CLSID kChangerClsid = {0xCCB90032, 0xB81E, 0x11D2, {0xAB, 0x74, 0x00, 0x40, 0x05, 0x4C, 0x37, 0x19}};
const IID kChangerEventsIid = {0xCCB90033, 0xB81E, 0x11D2, {0xAB, 0x74, 0x00, 0x40, 0x05, 0x4C, 0x37, 0x19}};

namespace {

// ---- VARIANT helpers -----------------------------------------------------------

// A VARIANT that clears itself.
struct Variant : VARIANT {
    // VariantInit makes vt VT_EMPTY, so the destructor's VariantClear does nothing when no value
    // was stored; code that hands the value on sets vt back to VT_EMPTY for the same reason.
    Variant() { VariantInit(this); }
    ~Variant() { VariantClear(this); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
};

// The value of an argument or result as a 32-bit integer (by reference or
// not): S_OK or the coercion's failure.
HRESULT ToInt32(VARIANT* value, std::int32_t* out) {
    Variant converted;
    // VariantChangeType reads through a VT_BYREF source, so both a VT_I4 and a VT_I4|VT_BYREF
    // argument give the number; a value beyond 32 bits fails with DISP_E_OVERFLOW, which
    // BadArgument keeps as it is.
    const HRESULT hr = VariantChangeType(&converted, value, 0, VT_I4);
    if (FAILED(hr)) return hr;
    *out = static_cast<std::int32_t>(converted.lVal);
    return S_OK;
}

// A new BSTR holding the argument's text (null stays null).
HRESULT ToBstr(VARIANT* value, BSTR* out) {
    *out = nullptr;
    // *out was nulled first, so after a failed coercion the caller holds nothing to free.
    Variant converted;
    const HRESULT hr = VariantChangeType(&converted, value, 0, VT_BSTR);
    if (FAILED(hr)) return hr;
    *out = converted.bstrVal;
    converted.vt = VT_EMPTY;  // ownership moves to *out
    return S_OK;
}

// Stores a copy of `value` into the storage that a by-reference argument
// points to, converted to that storage's type.  A
// by-value argument has nowhere to go back to: nothing happens.  A value
// that the storage's type cannot hold leaves the storage as it was.
void WriteBack(VARIANT* argument, VARIANT* value) {
    // A by-value argument, or a by-reference one with a null pointer, has no storage to write
    // into.
    if ((argument->vt & VT_BYREF) == 0 || argument->byref == nullptr) return;
    // Stripping VT_BYREF gives the type of the storage, e.g. VT_I4|VT_BYREF means a LONG behind
    // plLal's pointer is written.
    const VARTYPE type = static_cast<VARTYPE>(argument->vt & ~VT_BYREF);
    if (type == VT_VARIANT) {
        VARIANT* target = argument->pvarVal;
        // The target VARIANT itself refers to other storage: one recursive call writes through
        // that pointer instead of replacing the VARIANT.
        if (target->vt & VT_BYREF) {
            // One level of indirection, as VariantCopyInd takes it; a
            // VARIANT that refers to a VARIANT again is left alone.
            if ((target->vt & ~VT_BYREF) != VT_VARIANT) WriteBack(target, value);
            return;
        }
        Variant converted;
        // An empty target takes the value's own type. Otherwise the target's type is kept: a VT_I2
        // target gets data 5 as a short, while data 70000 fails to convert and the target stays as
        // it was.
        const VARTYPE wanted = target->vt == VT_EMPTY ? value->vt : target->vt;
        if (FAILED(VariantChangeType(&converted, value, 0, wanted))) return;
        // The old contents are cleared only after the conversion has succeeded; the struct copy
        // moves the new value in, and VT_EMPTY on the temporary stops a second free.
        VariantClear(target);
        *target = converted;
        converted.vt = VT_EMPTY;
        return;
    }
    Variant converted;
    // The conversion comes before any storage is touched, so a failure leaves the caller's
    // variable unchanged.
    if (FAILED(VariantChangeType(&converted, value, 0, type))) return;
    switch (type) {
    case VT_BSTR:
        // The caller's old BSTR is freed before the new one takes its place, so the storage owns
        // exactly one string afterwards.
        SysFreeString(*argument->pbstrVal);
        *argument->pbstrVal = converted.bstrVal;
        converted.vt = VT_EMPTY;
        break;
    // The numeric cases copy plain values: nothing is allocated and nothing needs freeing.
    case VT_I1: *argument->pcVal = converted.cVal; break;
    case VT_UI1: *argument->pbVal = converted.bVal; break;
    case VT_I2: *argument->piVal = converted.iVal; break;
    case VT_UI2: *argument->puiVal = converted.uiVal; break;
    case VT_BOOL: *argument->pboolVal = converted.boolVal; break;
    case VT_I4: *argument->plVal = converted.lVal; break;
    case VT_UI4: *argument->pulVal = converted.ulVal; break;
    case VT_INT: *argument->pintVal = converted.intVal; break;
    case VT_UINT: *argument->puintVal = converted.uintVal; break;
    case VT_R4: *argument->pfltVal = converted.fltVal; break;
    case VT_R8: *argument->pdblVal = converted.dblVal; break;
    default: break;  // a type that an event's argument never has
    }
}

// Compares a wide name with ASCII text, folding only A to Z. "dataevent" matches "DataEvent".
// "Data" fails because its terminator meets 'E'. "DataEvents" fails at the final check, because
// the name goes on after the expected text ends.
bool NameIs(const OLECHAR* name, const char* expected) {
    if (name == nullptr) return false;
    for (; *expected != '\0'; ++name, ++expected) {
        const unsigned long a = static_cast<unsigned long>(*name);
        const unsigned long b = static_cast<unsigned char>(*expected);
        const unsigned long fold = (a >= 'A' && a <= 'Z') ? a + ('a' - 'A') : a;
        const unsigned long expectedFold = (b >= 'A' && b <= 'Z') ? b + ('a' - 'A') : b;
        if (fold != expectedFold) return false;
    }
    return *name == 0;
}

// ---- the event sink ------------------------------------------------------------

class EventSink final : public IDispatch {
public:
    // The handler table is copied, so the caller's table need not outlive the sink.
    explicit EventSink(const ChangerEventHandlers& handlers) : handlers_(handlers) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        // All three interfaces share one vtable, so each one is answered with the same IDispatch
        // pointer.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, kChangerEventsIid)) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The count starts at 1, which is the creator's reference; Release deletes at zero, which is
    // why the destructor is private.
    STDMETHODIMP_(ULONG) AddRef() override { return ++references_; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

    // The sink has no type information; the name lookup and Invoke below work without it.
    STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
        if (pctinfo == nullptr) return E_POINTER;
        *pctinfo = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {
        if (ppTInfo != nullptr) *ppTInfo = nullptr;
        return DISP_E_BADINDEX;
    }

    // The standard control object asks for the event's name before it fires
    // it and fires nothing when the lookup fails: these three must answer.
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) override {
        if (rgszNames == nullptr || rgDispId == nullptr) return E_POINTER;
        if (cNames == 0) return E_INVALIDARG;
        HRESULT hr = S_OK;
        // Only the first name is the member; any later names would be its parameters.
        if (NameIs(rgszNames[0], "DataEvent")) {
            rgDispId[0] = kDataEventDispid;
        } else if (NameIs(rgszNames[0], "DirectIOEvent")) {
            rgDispId[0] = kDirectIOEventDispid;
        } else if (NameIs(rgszNames[0], "StatusUpdateEvent")) {
            rgDispId[0] = kStatusUpdateEventDispid;
        } else {
            rgDispId[0] = DISPID_UNKNOWN;
            hr = DISP_E_UNKNOWNNAME;
        }
        // Parameters are passed by position only.
        for (UINT i = 1; i < cNames; ++i) {
            // Any parameter name makes the whole lookup fail with DISP_E_UNKNOWNNAME, although a
            // known member's DISPID is still stored in rgDispId[0].
            rgDispId[i] = DISPID_UNKNOWN;
            hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    }

    STDMETHODIMP Invoke(DISPID dispIdMember, REFIID, LCID, WORD, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                        EXCEPINFO*, UINT* puArgErr) override {
        try {
            // The result is initialised first, so even an early error return leaves it as a
            // clearable VT_EMPTY; the events never set it.
            if (pVarResult != nullptr) VariantInit(pVarResult);
            if (pDispParams == nullptr) return E_POINTER;
            // Arguments are matched by position only, so any named argument is refused.
            if (pDispParams->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
            // A nonzero count with no array would be dereferenced below.
            if (pDispParams->cArgs != 0 && pDispParams->rgvarg == nullptr) return E_POINTER;
            switch (dispIdMember) {
            case kDataEventDispid:
            case kStatusUpdateEventDispid:
                return OneNumber(dispIdMember, pDispParams, puArgErr);
            case kDirectIOEventDispid:
                return DirectIOEvent(pDispParams, puArgErr);
            default:
                return DISP_E_MEMBERNOTFOUND;
            }
        } catch (...) {
            // A handler never lets anything out; this is the last guard
            // before the control object's code.
            return DISP_E_EXCEPTION;
        }
    }

private:
    ~EventSink() = default;

    // The position counts within rgvarg, which is in reverse order: a bad EventNumber reports 2.
    // Overflow is passed on, and every other coercion failure becomes a type mismatch.
    static HRESULT BadArgument(HRESULT hr, UINT position, UINT* puArgErr) {
        if (puArgErr != nullptr) *puArgErr = position;
        return hr == DISP_E_OVERFLOW ? hr : DISP_E_TYPEMISMATCH;
    }

    HRESULT OneNumber(DISPID dispid, DISPPARAMS* params, UINT* puArgErr) {
        // A wrong count is refused before any handler runs.
        if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
        std::int32_t value = 0;
        const HRESULT hr = ToInt32(&params->rgvarg[0], &value);
        if (FAILED(hr)) return BadArgument(hr, 0, puArgErr);
        // The two one-number events differ only in the handler they call; a missing handler still
        // returns S_OK.
        if (dispid == kDataEventDispid) {
            if (handlers_.dataEvent != nullptr) handlers_.dataEvent(value);
        } else if (handlers_.statusUpdateEvent != nullptr) {
            handlers_.statusUpdateEvent(value);
        }
        return S_OK;
    }

    // DirectIOEvent(EventNumber, Data, String): arguments in reverse order;
    // Data and String come by reference, but values are taken too.
    HRESULT DirectIOEvent(DISPPARAMS* params, UINT* puArgErr) {
        if (params->cArgs != 3) return DISP_E_BADPARAMCOUNT;
        // rgvarg holds the last parameter first, so index 2 is EventNumber and index 0 is String.
        VARIANT* numberArgument = &params->rgvarg[2];
        VARIANT* dataArgument = &params->rgvarg[1];
        VARIANT* textArgument = &params->rgvarg[0];
        std::int32_t number = 0;
        std::int32_t data = 0;
        // The arguments are coerced in parameter order, and only the first failure is reported.
        HRESULT hr = ToInt32(numberArgument, &number);
        if (FAILED(hr)) return BadArgument(hr, 2, puArgErr);
        hr = ToInt32(dataArgument, &data);
        if (FAILED(hr)) return BadArgument(hr, 1, puArgErr);
        // The handler may free and replace the text: it gets the variable,
        // which stays ours (and is freed) whatever happens.
        Variant text;
        // vt is set to VT_BSTR before the string is filled in, so the destructor frees whatever
        // BSTR the handler leaves in bstrVal, even a replacement.
        text.vt = VT_BSTR;
        // The handler gets a new copy of the text, never the caller's own string, so freeing it
        // cannot touch the caller's storage.
        hr = ToBstr(textArgument, &text.bstrVal);
        if (FAILED(hr)) return BadArgument(hr, 0, puArgErr);

        // Without a handler nothing is written back: the by-reference arguments keep their values.
        if (handlers_.directIOEvent == nullptr) return S_OK;
        handlers_.directIOEvent(number, &data, &text.bstrVal);

        Variant dataBack;
        // Data is wrapped as VT_I4 so that WriteBack can convert it to whatever type the caller's
        // storage has.
        dataBack.vt = VT_I4;
        dataBack.lVal = data;
        WriteBack(dataArgument, &dataBack);
        // WriteBack stores a converted copy of the text; the local text is still freed when this
        // method returns.
        WriteBack(textArgument, &text);
        return S_OK;
    }

    std::atomic<ULONG> references_{1};
    const ChangerEventHandlers handlers_;
};

// ---- the client ----------------------------------------------------------------

enum Method { kOpen, kClaimDevice, kDirectIO, kReleaseDevice, kClose, kBeginDeposit, kFixDeposit, kEndDeposit,
              kDispenseChange, kMethodCount };

const wchar_t* const kMethodNames[kMethodCount] = {
    L"Open", L"ClaimDevice", L"DirectIO", L"ReleaseDevice", L"Close",
    L"BeginDeposit", L"FixDeposit", L"EndDeposit", L"DispenseChange"};
const char* const kMethodOperations[kMethodCount] = {
    "Open", "ClaimDevice", "DirectIO", "ReleaseDevice", "Close",
    "BeginDeposit", "FixDeposit", "EndDeposit", "DispenseChange"};

[[noreturn]] void Fail(HRESULT hr, const char* operation) { throw ComCallFailure{hr, operation}; }

// An EXCEPINFO whose texts are freed when it goes.
struct ExceptionInfo : EXCEPINFO {
    ExceptionInfo() { std::memset(static_cast<EXCEPINFO*>(this), 0, sizeof(EXCEPINFO)); }
    ~ExceptionInfo() {
        SysFreeString(bstrSource);
        SysFreeString(bstrDescription);
        SysFreeString(bstrHelpFile);
    }
    ExceptionInfo(const ExceptionInfo&) = delete;
    ExceptionInfo& operator=(const ExceptionInfo&) = delete;
};

// Holds one reference on the control object from construction to destruction, plus the connection
// point and cookie while events are hooked.
class ComChanger final : public ChangerControl {
public:
    ComChanger(IDispatch* dispatch, const ChangerEventHandlers& handlers)
        : dispatch_(dispatch), handlers_(handlers) {
        dispatch_->AddRef();
    }
    // Disconnect runs before the object is released, so Unadvise reaches a living object.
    ~ComChanger() override {
        Disconnect();
        dispatch_->Release();
    }
    ComChanger(const ComChanger&) = delete;
    ComChanger& operator=(const ComChanger&) = delete;

    void HookEvents() override {
        // A second HookEvents while connected does nothing.
        if (point_ != nullptr) return;
        IConnectionPointContainer* container = nullptr;
        HRESULT hr = dispatch_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
        // A call that succeeds but yields a null pointer is reported as E_NOINTERFACE.
        if (FAILED(hr) || container == nullptr) Fail(FAILED(hr) ? hr : E_NOINTERFACE, "QueryInterface(IConnectionPointContainer)");
        IConnectionPoint* point = nullptr;
        hr = container->FindConnectionPoint(kChangerEventsIid, &point);
        // The container is needed only for the lookup; the point itself is kept below.
        container->Release();
        if (FAILED(hr) || point == nullptr) Fail(FAILED(hr) ? hr : E_NOINTERFACE, "FindConnectionPoint");
        // The new sink starts with one reference, which is ours until it has been handed to
        // Advise.
        IDispatch* sink = CreateChangerEventSink(handlers_);
        if (sink == nullptr) {
            point->Release();
            Fail(E_OUTOFMEMORY, "event sink");
        }
        DWORD cookie = 0;
        hr = point->Advise(sink, &cookie);
        // The connection point keeps its own reference while advised.
        sink->Release();
        // On failure the point is released and not stored, so point_ stays null and HookEvents can
        // be tried again.
        if (FAILED(hr)) {
            point->Release();
            Fail(hr, "Advise");
        }
        point_ = point;
        cookie_ = cookie;
    }

    // Disconnect drops the point even when Unadvise fails, so the events count as unhooked before
    // the failure is thrown.
    void UnhookEvents() override {
        const HRESULT hr = Disconnect();
        if (FAILED(hr)) Fail(hr, "Unadvise");
    }

    std::int32_t Open(const std::wstring& deviceName) override {
        Variant name;
        name.vt = VT_BSTR;
        // The length is passed, so embedded nulls are kept; an empty name gives an empty but
        // non-null BSTR.
        name.bstrVal = SysAllocStringLen(deviceName.data(), static_cast<UINT>(deviceName.size()));
        if (name.bstrVal == nullptr) Fail(E_OUTOFMEMORY, "Open");
        return CallMethod(kOpen, &name, 1);
    }

    std::int32_t ClaimDevice(std::int32_t timeout) override { return CallWithNumber(kClaimDevice, timeout); }

    std::int32_t DirectIO(std::int32_t command, std::int32_t* data, std::wstring* text) override {
        // A null data sends 0, and nothing is copied back.
        LONG dataValue = data != nullptr ? static_cast<LONG>(*data) : 0;
        platform::Bstr textValue;
        if (text != nullptr) {
            textValue = platform::Bstr(*text);
            if (textValue.IsNull()) Fail(E_OUTOFMEMORY, "DirectIO");
        }
        // handed owns the text during the call, because the control object may free and replace it
        // through the by-reference pointer.
        BSTR handed = textValue.Detach();
        // Arguments in reverse order: String, Data, Command.
        VARIANT arguments[3];
        for (VARIANT& argument : arguments) VariantInit(&argument);
        arguments[0].vt = VT_BSTR | VT_BYREF;
        arguments[0].pbstrVal = &handed;
        arguments[1].vt = VT_I4 | VT_BYREF;
        arguments[1].plVal = &dataValue;
        arguments[2].vt = VT_I4;
        arguments[2].lVal = command;
        std::int32_t result = 0;
        try {
            result = CallMethod(kDirectIO, arguments, 3);
        } catch (...) {
            // On a throw, whatever string handed holds at that moment, the original or a
            // replacement, is freed here.
            SysFreeString(handed);
            throw;
        }
        // The control object may have replaced the text: what is there now
        // is ours to read and free.
        textValue.Reset(handed);
        // The outputs are written only after a successful call; a throw leaves *data and *text
        // untouched.
        if (data != nullptr) *data = static_cast<std::int32_t>(dataValue);
        if (text != nullptr) *text = textValue.ToWide();
        return result;
    }

    std::int32_t ReleaseDevice() override { return CallMethod(kReleaseDevice, nullptr, 0); }
    std::int32_t Close() override { return CallMethod(kClose, nullptr, 0); }
    std::int32_t BeginDeposit() override { return CallMethod(kBeginDeposit, nullptr, 0); }
    std::int32_t FixDeposit() override { return CallMethod(kFixDeposit, nullptr, 0); }
    std::int32_t EndDeposit(std::int32_t success) override { return CallWithNumber(kEndDeposit, success); }
    std::int32_t DispenseChange(std::int32_t amount) override { return CallWithNumber(kDispenseChange, amount); }

    std::int32_t GetNumber(ChangerProperty property) override {
        Variant value;
        Get(property, &value);
        std::int32_t number = 0;
        const HRESULT hr = ToInt32(&value, &number);
        if (FAILED(hr)) Fail(hr, "property get");
        return number;
    }

    bool GetBool(ChangerProperty property) override {
        Variant value;
        Get(property, &value);
        Variant converted;
        // Any value that coerces to VT_BOOL is accepted: a VT_I4 of 1 reads as true.
        const HRESULT hr = VariantChangeType(&converted, &value, 0, VT_BOOL);
        if (FAILED(hr)) Fail(hr, "property get");
        return converted.boolVal != 0;
    }

    void SetBool(ChangerProperty property, bool value) override {
        Variant argument;
        argument.vt = VT_BOOL;
        argument.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
        // A property put needs its one argument named DISPID_PROPERTYPUT. The DISPPARAMS fields
        // are the array, the named ids, cArgs = 1 and cNamedArgs = 1.
        DISPID named = DISPID_PROPERTYPUT;
        DISPPARAMS params = {&argument, &named, 1, 1};
        ExceptionInfo exception;
        UINT argumentError = 0;
        const HRESULT hr = dispatch_->Invoke(static_cast<DISPID>(property), IID_NULL, LOCALE_USER_DEFAULT,
                                             DISPATCH_PROPERTYPUT, &params, nullptr, &exception, &argumentError);
        if (FAILED(hr)) Fail(hr, "property put");
    }

private:
    // noexcept because the destructor calls it; Unadvise's result is returned, but the point is
    // released and forgotten in every case.
    HRESULT Disconnect() noexcept {
        if (point_ == nullptr) return S_OK;
        const HRESULT hr = point_->Unadvise(cookie_);
        point_->Release();
        point_ = nullptr;
        cookie_ = 0;
        return hr;
    }

    // A failed lookup throws before known_ is set, so the next call tries the lookup again.
    DISPID MethodId(Method method) {
        if (!known_[method]) {
            LPOLESTR name = const_cast<LPOLESTR>(kMethodNames[method]);
            DISPID id = DISPID_UNKNOWN;
            const HRESULT hr = dispatch_->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id);
            if (FAILED(hr)) Fail(hr, "GetIDsOfNames");
            ids_[method] = id;
            known_[method] = true;
        }
        return ids_[method];
    }

    std::int32_t CallWithNumber(Method method, std::int32_t number) {
        Variant argument;
        argument.vt = VT_I4;
        argument.lVal = number;
        return CallMethod(method, &argument, 1);
    }

    // arguments: already in reverse order, as DISPPARAMS wants them.
    std::int32_t CallMethod(Method method, VARIANT* arguments, UINT count) {
        const DISPID id = MethodId(method);
        DISPPARAMS params = {arguments, nullptr, count, 0};
        Variant result;
        ExceptionInfo exception;
        UINT argumentError = 0;
        HRESULT hr = dispatch_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result,
                                       &exception, &argumentError);
        // Only the HRESULT and the operation's name are thrown; the EXCEPINFO texts are freed with
        // exception.
        if (FAILED(hr)) Fail(hr, kMethodOperations[method]);
        std::int32_t code = 0;
        // A result that does not coerce to 32 bits fails the call; a VT_EMPTY result reads as 0.
        hr = ToInt32(&result, &code);
        if (FAILED(hr)) Fail(hr, kMethodOperations[method]);
        return code;
    }

    void Get(ChangerProperty property, VARIANT* value) {
        DISPPARAMS none = {nullptr, nullptr, 0, 0};
        ExceptionInfo exception;
        UINT argumentError = 0;
        const HRESULT hr = dispatch_->Invoke(static_cast<DISPID>(property), IID_NULL, LOCALE_USER_DEFAULT,
                                             DISPATCH_PROPERTYGET, &none, value, &exception, &argumentError);
        if (FAILED(hr)) Fail(hr, "property get");
    }

    IDispatch* const dispatch_;
    const ChangerEventHandlers handlers_;
    IConnectionPoint* point_ = nullptr;
    DWORD cookie_ = 0;
    // An entry of ids_ holds a real DISPID only where known_ is true.
    DISPID ids_[kMethodCount] = {};
    bool known_[kMethodCount] = {};
};

}  // namespace

IDispatch* CreateChangerEventSink(const ChangerEventHandlers& handlers) {
    // nothrow new gives null instead of throwing when memory runs out; HookEvents turns that null
    // into E_OUTOFMEMORY.
    return new (std::nothrow) EventSink(handlers);
}

std::shared_ptr<ChangerControl> WrapChangerDispatch(IDispatch* dispatch, const ChangerEventHandlers& handlers) {
    if (dispatch == nullptr) Fail(E_POINTER, "control object");
    // ComChanger takes its own reference, so the caller keeps the reference it passed in.
    return std::make_shared<ComChanger>(dispatch, handlers);
}

std::shared_ptr<ChangerControl> CreateComChangerWith(const ChangerEventHandlers& handlers) {
    // The caller has entered the thread's apartment (TronaLogin does, and
    // leaves it once the control object has gone).
    IDispatch* dispatch = nullptr;
    const HRESULT hr = platform::CreateInstanceByCLSID(kChangerClsid, IID_IDispatch, reinterpret_cast<void**>(&dispatch));
    // A success that yields a null pointer is treated as E_NOINTERFACE.
    if (FAILED(hr) || dispatch == nullptr) Fail(FAILED(hr) ? hr : E_NOINTERFACE, "CoCreateInstance");
    std::shared_ptr<ChangerControl> changer;
    try {
        changer = std::make_shared<ComChanger>(dispatch, handlers);
    } catch (...) {
        dispatch->Release();
        Fail(E_OUTOFMEMORY, "control object");
    }
    dispatch->Release();  // the ComChanger holds its own reference
    return changer;
}

}  // namespace bridge

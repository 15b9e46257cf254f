// IUnknown and IDispatch of the service object: the 24 OPOS methods that the
// control object finds by name and calls through Invoke.
//
// One table row per method: its name, its parameter kinds (first parameter
// first) and a thunk that calls the C++ member.  A method's DISPID is its
// row number counted from 1; control objects rely on that order.
//
// Invoke coerces by-value arguments with VariantChangeType, so a VB-style
// client may send VT_I2, VT_BOOL, VT_BSTR "12" and the like for a long; an
// argument that already has the parameter's type is taken without it.
// DirectIO's pData and pString are the caller's own pointers when they come
// as VT_BYREF|VT_I4 and VT_BYREF|VT_BSTR (or a VT_BYREF|VT_VARIANT holding
// those types); any other coercible form reaches the method as a pointer to
// a coerced copy, which is safe because DirectIO never writes them back.
// ReadCashCounts' pCashCounts and pDiscrepancy are out parameters and must
// arrive by reference.  The methods have no parameter names, so a named
// argument matches no parameter: DISP_E_PARAMNOTFOUND.
#include <cstdint>
#include <new>

#include "platform/com.h"
#include "serviceobject/com/ids.h"
#include "serviceobject/so.h"

namespace {

enum class Kind : std::uint8_t {
    Long,      // long, by value
    Bool,      // VARIANT_BOOL, by value
    Text,      // BSTR, by value
    Dispatch,  // IDispatch*, by value
    LongIn,    // long* that is only read: by reference, or a coerced copy
    TextIn,    // BSTR* that is only read: by reference, or a coerced copy
    TextRef,   // BSTR*, by reference only
    BoolRef,   // VARIANT_BOOL*, by reference only
};

enum class Returns : std::uint8_t { Long, Text, Nothing };

// One argument after coercion.  Owns what coercion made, and frees it after
// the call.
struct Arg {
    std::int32_t number = 0;
    VARIANT_BOOL flag = VARIANT_FALSE;
    BSTR text = nullptr;  // the caller's BSTR or `ownedText`
    IDispatch* dispatch = nullptr;
    std::int32_t* numberRef = nullptr;
    BSTR* textRef = nullptr;
    VARIANT_BOOL* flagRef = nullptr;

    BSTR ownedText = nullptr;
    IDispatch* ownedDispatch = nullptr;  // from QueryInterface on an IUnknown
    VARIANT_BOOL flagCopy = VARIANT_FALSE;

    Arg() = default;
    Arg(const Arg&) = delete;
    Arg& operator=(const Arg&) = delete;
    ~Arg() {
        SysFreeString(ownedText);
        if (ownedDispatch != nullptr) ownedDispatch->Release();
    }
};

struct Outcome {
    std::int32_t number = 0;
    BSTR text = nullptr;  // handed to the caller, or freed
};

using Thunk = void (*)(CMintVaultSO& so, Arg* a, Outcome& out);

constexpr int kMaxParams = 3;

struct Method {
    const wchar_t* name;
    Returns returns;
    int count;
    Kind kinds[kMaxParams];
    Thunk call;
};

// In dispatch order: DISPID = index + 1.
const Method kMethods[] = {
    {L"OpenService", Returns::Long, 3, {Kind::Text, Kind::Text, Kind::Dispatch},
     [](CMintVaultSO& so, Arg* a, Outcome& out) { out.number = so.OpenService(a[0].text, a[1].text, a[2].dispatch); }},
    {L"CloseService", Returns::Long, 0, {},
     [](CMintVaultSO& so, Arg*, Outcome& out) { out.number = so.CloseService(); }},
    {L"Close", Returns::Long, 0, {}, [](CMintVaultSO& so, Arg*, Outcome& out) { out.number = so.Close(); }},
    {L"ClaimDevice", Returns::Long, 1, {Kind::Long},
     [](CMintVaultSO& so, Arg* a, Outcome& out) { out.number = so.ClaimDevice(a[0].number); }},
    {L"Claim", Returns::Long, 1, {Kind::Long},
     [](CMintVaultSO& so, Arg* a, Outcome& out) { out.number = so.Claim(a[0].number); }},
    {L"ReleaseDevice", Returns::Long, 0, {},
     [](CMintVaultSO& so, Arg*, Outcome& out) { out.number = so.ReleaseDevice(); }},
    {L"Release", Returns::Long, 0, {},
     [](CMintVaultSO& so, Arg*, Outcome& out) { out.number = so.ReleaseOpos(); }},
    {L"CheckHealth", Returns::Long, 1, {Kind::Long},
     [](CMintVaultSO& so, Arg* a, Outcome& out) { out.number = so.CheckHealth(a[0].number); }},
    {L"ClearInput", Returns::Long, 0, {},
     [](CMintVaultSO& so, Arg*, Outcome& out) { out.number = so.ClearInput(); }},
    {L"ClearOutput", Returns::Long, 0, {},
     [](CMintVaultSO& so, Arg*, Outcome& out) { out.number = so.ClearOutput(); }},
    {L"DirectIO", Returns::Long, 3, {Kind::Long, Kind::LongIn, Kind::TextIn},
     [](CMintVaultSO& so, Arg* a, Outcome& out) {
         out.number = so.DirectIO(a[0].number, a[1].numberRef, a[2].textRef);
     }},
    {L"GetOpenResult", Returns::Long, 0, {},
     [](CMintVaultSO& so, Arg*, Outcome& out) { out.number = so.GetOpenResult(); }},
    {L"GetPropertyNumber", Returns::Long, 1, {Kind::Long},
     [](CMintVaultSO& so, Arg* a, Outcome& out) { out.number = so.GetPropertyNumber(a[0].number); }},
    {L"GetPropertyString", Returns::Text, 1, {Kind::Long},
     [](CMintVaultSO& so, Arg* a, Outcome& out) { out.text = so.GetPropertyString(a[0].number); }},
    {L"SetPropertyNumber", Returns::Nothing, 2, {Kind::Long, Kind::Long},
     [](CMintVaultSO& so, Arg* a, Outcome&) { so.SetPropertyNumber(a[0].number, a[1].number); }},
    {L"SetPropertyString", Returns::Nothing, 2, {Kind::Long, Kind::Text},
     [](CMintVaultSO& so, Arg* a, Outcome&) { so.SetPropertyString(a[0].number, a[1].text); }},
    {L"BeginDeposit", Returns::Long, 0, {},
     [](CMintVaultSO& so, Arg*, Outcome& out) { out.number = so.BeginDeposit(); }},
    {L"DispenseCash", Returns::Long, 1, {Kind::Text},
     [](CMintVaultSO& so, Arg* a, Outcome& out) { out.number = so.DispenseCash(a[0].text); }},
    {L"DispenseChange", Returns::Long, 1, {Kind::Long},
     [](CMintVaultSO& so, Arg* a, Outcome& out) { out.number = so.DispenseChange(a[0].number); }},
    {L"EndDeposit", Returns::Long, 1, {Kind::Long},
     [](CMintVaultSO& so, Arg* a, Outcome& out) { out.number = so.EndDeposit(a[0].number); }},
    {L"FixDeposit", Returns::Long, 0, {},
     [](CMintVaultSO& so, Arg*, Outcome& out) { out.number = so.FixDeposit(); }},
    {L"PauseDeposit", Returns::Long, 1, {Kind::Long},
     [](CMintVaultSO& so, Arg* a, Outcome& out) { out.number = so.PauseDeposit(a[0].number); }},
    {L"ReadCashCounts", Returns::Long, 2, {Kind::TextRef, Kind::BoolRef},
     [](CMintVaultSO& so, Arg* a, Outcome& out) { out.number = so.ReadCashCounts(a[0].textRef, a[1].flagRef); }},
    {L"COFreezeEvents", Returns::Long, 1, {Kind::Bool},
     [](CMintVaultSO& so, Arg* a, Outcome& out) { out.number = so.COFreezeEvents(a[0].flag); }},
};
constexpr int kMethodCount = static_cast<int>(sizeof kMethods / sizeof kMethods[0]);
static_assert(kMethodCount == 24, "the control object binds 24 methods");

// Method names are ASCII: compare them without regard to case, as
// automation clients expect.
bool SameName(const OLECHAR* a, const wchar_t* b) {
    for (;; ++a, ++b) {
        wchar_t x = static_cast<wchar_t>(*a);
        wchar_t y = *b;
        if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x - L'A' + L'a');
        if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y - L'A' + L'a');
        if (x != y) return false;
        if (x == L'\0') return true;
    }
}

bool IsMissing(const VARIANT& v) { return V_VT(&v) == VT_ERROR && V_ERROR(&v) == DISP_E_PARAMNOTFOUND; }

// Follows one VT_BYREF|VT_VARIANT to the variant it points at.
const VARIANT* Unwrap(const VARIANT* v) {
    if (V_VT(v) == (VT_BYREF | VT_VARIANT) && V_VARIANTREF(v) != nullptr) return V_VARIANTREF(v);
    return v;
}

// Coerces a by-value argument to `target`, reading through by-reference
// forms.  Objects, arrays and error values never coerce to a scalar.
HRESULT CoerceScalar(const VARIANT* source, VARTYPE target, VARIANT* out) {
    VariantInit(out);
    if (V_VT(source) == (VT_BYREF | VT_VARIANT) && V_VARIANTREF(source) == nullptr) return DISP_E_TYPEMISMATCH;
    source = Unwrap(source);
    const VARTYPE vt = V_VT(source);
    const VARTYPE base = static_cast<VARTYPE>(vt & VT_TYPEMASK);
    if ((vt & (VT_ARRAY | VT_VECTOR)) != 0 || base == VT_DISPATCH || base == VT_UNKNOWN || base == VT_ERROR ||
        base == VT_VARIANT || base == VT_RECORD)
        return DISP_E_TYPEMISMATCH;
    if ((vt & VT_BYREF) != 0 && V_BYREF(source) == nullptr) return DISP_E_TYPEMISMATCH;

    VARIANT value;
    VariantInit(&value);
    HRESULT hr = VariantCopyInd(&value, const_cast<VARIANT*>(source));
    if (SUCCEEDED(hr)) hr = VariantChangeType(out, &value, VARIANT_NOVALUEPROP, target);
    VariantClear(&value);
    if (FAILED(hr)) {
        VariantClear(out);
        if (hr != DISP_E_OVERFLOW && hr != E_OUTOFMEMORY) hr = DISP_E_TYPEMISMATCH;
    }
    return hr;
}

// Points arg.textRef at the caller's own BSTR when the argument comes by
// reference: VT_BYREF|VT_BSTR, or a VT_BSTR that a VT_BYREF|VT_VARIANT
// (source) points at (v).  False for any other form.
bool CallersText(VARIANT* source, VARIANT* v, Arg& arg) {
    if (V_VT(v) == (VT_BYREF | VT_BSTR)) {
        arg.textRef = V_BSTRREF(v);
        return true;
    }
    if (v != source && V_VT(v) == VT_BSTR) {
        arg.textRef = &V_BSTR(v);
        return true;
    }
    return false;
}

HRESULT Convert(Kind kind, VARIANT* source, Arg& arg) {
    if (IsMissing(*source)) return DISP_E_PARAMNOTOPTIONAL;
    switch (kind) {
    case Kind::Long: {
        // Already a long, as control objects send it: coercion would only
        // copy it, at the cost of a copy and a conversion per argument.
        if (V_VT(source) == VT_I4) {
            arg.number = static_cast<std::int32_t>(V_I4(source));
            return S_OK;
        }
        VARIANT value;
        const HRESULT hr = CoerceScalar(source, VT_I4, &value);
        if (FAILED(hr)) return hr;
        arg.number = static_cast<std::int32_t>(V_I4(&value));
        return S_OK;
    }
    case Kind::Bool: {
        if (V_VT(source) == VT_BOOL) {  // as it stands, as coercion would leave it
            arg.flag = V_BOOL(source);
            return S_OK;
        }
        VARIANT value;
        const HRESULT hr = CoerceScalar(source, VT_BOOL, &value);
        if (FAILED(hr)) return hr;
        arg.flag = V_BOOL(&value);
        return S_OK;
    }
    case Kind::Text: {
        const VARIANT* v = Unwrap(source);
        // The caller's own BSTR, so that its length, embedded zeros and a
        // null BSTR reach the method unchanged.
        if (V_VT(v) == VT_BSTR) {
            arg.text = V_BSTR(v);
            return S_OK;
        }
        if (V_VT(v) == (VT_BYREF | VT_BSTR) && V_BSTRREF(v) != nullptr) {
            arg.text = *V_BSTRREF(v);
            return S_OK;
        }
        VARIANT value;
        const HRESULT hr = CoerceScalar(source, VT_BSTR, &value);
        if (FAILED(hr)) return hr;
        arg.ownedText = V_BSTR(&value);  // taken over from `value`
        arg.text = arg.ownedText;
        return S_OK;
    }
    case Kind::Dispatch: {
        const VARIANT* v = Unwrap(source);
        IUnknown* unknown = nullptr;
        switch (V_VT(v)) {
        case VT_EMPTY:
        case VT_NULL:
            arg.dispatch = nullptr;
            return S_OK;
        case VT_DISPATCH:
            arg.dispatch = V_DISPATCH(v);
            return S_OK;
        case VT_BYREF | VT_DISPATCH:
            if (V_DISPATCHREF(v) == nullptr) return DISP_E_TYPEMISMATCH;
            arg.dispatch = *V_DISPATCHREF(v);
            return S_OK;
        case VT_UNKNOWN:
            unknown = V_UNKNOWN(v);
            break;
        case VT_BYREF | VT_UNKNOWN:
            if (V_UNKNOWNREF(v) == nullptr) return DISP_E_TYPEMISMATCH;
            unknown = *V_UNKNOWNREF(v);
            break;
        default:
            return DISP_E_TYPEMISMATCH;
        }
        if (unknown == nullptr) return S_OK;
        void* dispatch = nullptr;
        if (FAILED(unknown->QueryInterface(IID_IDispatch, &dispatch)) || dispatch == nullptr)
            return DISP_E_TYPEMISMATCH;
        arg.ownedDispatch = static_cast<IDispatch*>(dispatch);
        arg.dispatch = arg.ownedDispatch;
        return S_OK;
    }
    case Kind::LongIn: {
        static_assert(sizeof(*V_I4REF(source)) == sizeof(std::int32_t), "a VT_I4 is 32 bits");
        VARIANT* v = V_VT(source) == (VT_BYREF | VT_VARIANT) ? V_VARIANTREF(source) : source;
        if (v == nullptr) return DISP_E_TYPEMISMATCH;
        // The caller's own long, also a null reference (the method refuses it).
        if (V_VT(v) == (VT_BYREF | VT_I4)) {
            arg.numberRef = reinterpret_cast<std::int32_t*>(V_I4REF(v));
            return S_OK;
        }
        // A VT_I4 that the VT_BYREF|VT_VARIANT points at is itself by reference.
        if (v != source && V_VT(v) == VT_I4) {
            arg.numberRef = reinterpret_cast<std::int32_t*>(&V_I4(v));
            return S_OK;
        }
        const HRESULT hr = Convert(Kind::Long, source, arg);
        if (FAILED(hr)) return hr;
        arg.numberRef = &arg.number;
        return S_OK;
    }
    case Kind::TextIn: {
        VARIANT* v = V_VT(source) == (VT_BYREF | VT_VARIANT) ? V_VARIANTREF(source) : source;
        if (v == nullptr) return DISP_E_TYPEMISMATCH;
        if (CallersText(source, v, arg)) return S_OK;
        const HRESULT hr = Convert(Kind::Text, source, arg);
        if (FAILED(hr)) return hr;
        arg.textRef = &arg.text;
        return S_OK;
    }
    case Kind::TextRef: {
        VARIANT* v = V_VT(source) == (VT_BYREF | VT_VARIANT) ? V_VARIANTREF(source) : source;
        if (v == nullptr) return DISP_E_TYPEMISMATCH;
        return CallersText(source, v, arg) ? S_OK : DISP_E_TYPEMISMATCH;
    }
    case Kind::BoolRef: {
        VARIANT* v = V_VT(source) == (VT_BYREF | VT_VARIANT) ? V_VARIANTREF(source) : source;
        if (v == nullptr) return DISP_E_TYPEMISMATCH;
        if (V_VT(v) == (VT_BYREF | VT_BOOL)) {
            arg.flagRef = V_BOOLREF(v);
            return S_OK;
        }
        if (v != source && V_VT(v) == VT_BOOL) {
            arg.flagRef = &V_BOOL(v);
            return S_OK;
        }
        // A C-style BOOL by reference: read into a copy (the method only
        // reads it).
        if (V_VT(v) == (VT_BYREF | VT_I4)) {
            if (V_I4REF(v) == nullptr) return S_OK;  // a null reference stays null
            arg.flagCopy = *V_I4REF(v) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
            arg.flagRef = &arg.flagCopy;
            return S_OK;
        }
        return DISP_E_TYPEMISMATCH;
    }
    }
    return DISP_E_TYPEMISMATCH;
}

// Holds a reference for the length of a call.
class KeepAlive {
public:
    explicit KeepAlive(IUnknown& object) : object_(object) { object_.AddRef(); }
    ~KeepAlive() { object_.Release(); }
    KeepAlive(const KeepAlive&) = delete;
    KeepAlive& operator=(const KeepAlive&) = delete;

private:
    IUnknown& object_;
};

const Method* MethodOf(DISPID id) {
    if (id < 1 || id > kMethodCount) return nullptr;
    return &kMethods[id - 1];
}

}  // namespace

HRESULT STDMETHODCALLTYPE CMintVaultSO::QueryInterface(REFIID riid, void** ppvObject) {
    if (ppvObject == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
        IsEqualIID(riid, mv_com::kIidMintVaultSODispatch)) {
        *ppvObject = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE CMintVaultSO::GetTypeInfoCount(UINT* pctinfo) {
    if (pctinfo == nullptr) return E_POINTER;
    *pctinfo = 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CMintVaultSO::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) {
    if (ppTInfo == nullptr) return E_POINTER;
    *ppTInfo = nullptr;
    return DISP_E_BADINDEX;  // there is no type information at any index
}

HRESULT STDMETHODCALLTYPE CMintVaultSO::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID,
                                                      DISPID* rgDispId) {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    if (rgszNames == nullptr || rgDispId == nullptr || cNames == 0) return E_INVALIDARG;

    HRESULT result = S_OK;
    rgDispId[0] = DISPID_UNKNOWN;
    if (rgszNames[0] != nullptr) {
        for (int i = 0; i < kMethodCount; ++i) {
            if (SameName(rgszNames[0], kMethods[i].name)) {
                rgDispId[0] = static_cast<DISPID>(i + 1);
                break;
            }
        }
    }
    if (rgDispId[0] == DISPID_UNKNOWN) result = DISP_E_UNKNOWNNAME;
    // The methods take no named arguments, so no parameter name is known.
    for (UINT i = 1; i < cNames; ++i) {
        rgDispId[i] = DISPID_UNKNOWN;
        result = DISP_E_UNKNOWNNAME;
    }
    return result;
}

HRESULT STDMETHODCALLTYPE CMintVaultSO::Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags,
                                               DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO*,
                                               UINT* puArgErr) {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    const Method* method = MethodOf(dispIdMember);
    if (method == nullptr) return DISP_E_MEMBERNOTFOUND;
    // A method call; VB-style clients add DISPATCH_PROPERTYGET when they use
    // the result.  Property puts are not members of this interface.
    if ((wFlags & DISPATCH_METHOD) == 0 || (wFlags & ~(DISPATCH_METHOD | DISPATCH_PROPERTYGET)) != 0)
        return DISP_E_MEMBERNOTFOUND;
    if (pDispParams == nullptr) return E_INVALIDARG;
    if (pDispParams->cNamedArgs > pDispParams->cArgs) return E_INVALIDARG;
    if (pDispParams->cNamedArgs != 0) {
        // No parameter has a name: the first named argument, rgvarg[0],
        // matches none.
        if (puArgErr != nullptr) *puArgErr = 0;
        return DISP_E_PARAMNOTFOUND;
    }
    if (pDispParams->cArgs != static_cast<UINT>(method->count)) return DISP_E_BADPARAMCOUNT;
    if (pDispParams->cArgs != 0 && pDispParams->rgvarg == nullptr) return E_INVALIDARG;

    try {
        Arg args[kMaxParams];
        for (int i = 0; i < method->count; ++i) {
            // Arguments stand in reverse order: the first is the last element.
            const UINT slot = static_cast<UINT>(method->count - 1 - i);
            const HRESULT hr = Convert(method->kinds[i], &pDispParams->rgvarg[slot], args[i]);
            if (FAILED(hr)) {
                if (puArgErr != nullptr) *puArgErr = slot;
                return hr;
            }
        }

        Outcome outcome;
        {
            // The call may reach the control object, which may let go of us
            // meanwhile: stay alive until the method has returned.
            KeepAlive alive(*this);
            method->call(*this, args, outcome);
        }

        if (pVarResult == nullptr) {
            SysFreeString(outcome.text);
            return S_OK;
        }
        VariantInit(pVarResult);
        switch (method->returns) {
        case Returns::Long:
            V_VT(pVarResult) = VT_I4;
            V_I4(pVarResult) = outcome.number;
            break;
        case Returns::Text:
            V_VT(pVarResult) = VT_BSTR;
            V_BSTR(pVarResult) = outcome.text;
            break;
        case Returns::Nothing:
            break;
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// POSIX side of COM and OLE Automation: BSTRs, VARIANTs and the coercions
// that the service object, the bridge and the control object rely on.  The
// conversions give the same results and HRESULTs as Wine's oleaut32 for
// every case of the VariantChangeType table in tests/unit/com_test.cpp
// (that table was run against oleaut32 under wine64), not for every input.
// Text is read only in the plain "C" form (blanks, sign, digits, point,
// exponent; "True"/"False" for booleans).  The system also reads &H and &O
// numbers, thousands separators ("1,000"), currency symbols ("$5"),
// parenthesised and trailing signs ("(5)", "5-") and "#TRUE#"; here those
// are DISP_E_TYPEMISMATCH.  Currency, dates, decimals and 64-bit integers
// are not converted at all.  Where the system would crash (a null VARIANT
// pointer, a null by-reference pointer) we answer E_INVALIDARG or
// DISP_E_TYPEMISMATCH instead.
#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/com.h"

const IID GUID_NULL = {0x00000000, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IConnectionPoint = {0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IConnectionPointContainer = {0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

// ---- BSTR ------------------------------------------------------------------

namespace {

using Prefix = std::uint32_t;
// Like the system, refuse anything whose byte length does not fit a signed
// 32-bit count; it keeps the prefix honest and the arithmetic below safe.
constexpr std::size_t kMaxBstrBytes = 0x7FFFFFFFu - 2 * sizeof(OLECHAR);

// One block: the byte length, then the bytes, then a 0 character.
BSTR AllocateBytes(const void* source, std::size_t bytes) {
    if (bytes > kMaxBstrBytes) return nullptr;
    auto* block = static_cast<unsigned char*>(malloc(sizeof(Prefix) + bytes + sizeof(OLECHAR)));
    if (block == nullptr) return nullptr;
    const Prefix prefix = static_cast<Prefix>(bytes);
    std::memcpy(block, &prefix, sizeof prefix);
    unsigned char* text = block + sizeof(Prefix);
    if (source != nullptr && bytes > 0) std::memcpy(text, source, bytes);
    std::memset(text + bytes, 0, sizeof(OLECHAR));
    return reinterpret_cast<BSTR>(text);
}

Prefix ByteLength(BSTR text) {
    Prefix prefix;
    std::memcpy(&prefix, reinterpret_cast<const unsigned char*>(text) - sizeof(Prefix), sizeof prefix);
    return prefix;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* psz) {
    if (psz == nullptr) return nullptr;
    return SysAllocStringLen(psz, static_cast<UINT>(std::min<std::size_t>(wcslen(psz), 0xFFFFFFFFu)));
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    const std::size_t bytes = static_cast<std::size_t>(ui) * sizeof(OLECHAR);
    if (bytes / sizeof(OLECHAR) != ui) return nullptr;
    return AllocateBytes(strIn, bytes);
}

BSTR SysAllocStringByteLen(LPCSTR psz, UINT len) { return AllocateBytes(psz, len); }

INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
    if (pbstr == nullptr) return FALSE;
    BSTR fresh = SysAllocString(psz);  // first: psz may point into the old text
    if (psz != nullptr && fresh == nullptr) return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
    if (pbstr == nullptr) return FALSE;
    BSTR fresh = SysAllocStringLen(psz, len);
    if (fresh == nullptr) return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

void SysFreeString(BSTR bstrString) {
    if (bstrString == nullptr) return;
    free(reinterpret_cast<unsigned char*>(bstrString) - sizeof(Prefix));
}

UINT SysStringLen(BSTR pbstr) {
    return pbstr == nullptr ? 0 : static_cast<UINT>(ByteLength(pbstr) / sizeof(OLECHAR));
}

UINT SysStringByteLen(BSTR bstr) { return bstr == nullptr ? 0 : static_cast<UINT>(ByteLength(bstr)); }

// ---- VARIANT basics --------------------------------------------------------

namespace {

// The types that a VARIANT may carry at all (DISP_E_BADVARTYPE otherwise).
HRESULT ValidateType(VARTYPE vt) {
    const VARTYPE extra = vt & ~VT_TYPEMASK;
    const VARTYPE base = vt & VT_TYPEMASK;
    if (extra & (VT_VECTOR | VT_RESERVED)) return DISP_E_BADVARTYPE;
    if (base < VT_VOID || base == VT_RECORD || base == VT_CLSID) {
        if ((extra & (VT_BYREF | VT_ARRAY)) && base <= VT_NULL) return DISP_E_BADVARTYPE;
        if (base != 15) return S_OK;
    }
    return DISP_E_BADVARTYPE;
}

}  // namespace

void VariantInit(VARIANTARG* pvarg) {
    if (pvarg == nullptr) return;
    std::memset(pvarg, 0, sizeof *pvarg);
    pvarg->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* pvarg) {
    if (pvarg == nullptr) return E_INVALIDARG;
    const HRESULT hr = ValidateType(pvarg->vt);
    if (FAILED(hr)) return hr;
    if (!(pvarg->vt & VT_BYREF)) {
        switch (pvarg->vt) {
        case VT_BSTR:
            SysFreeString(pvarg->bstrVal);
            break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            if (pvarg->punkVal != nullptr) pvarg->punkVal->Release();
            break;
        default:
            // Arrays and records cannot be made here; nothing else owns memory.
            break;
        }
    }
    pvarg->vt = VT_EMPTY;
    pvarg->llVal = 0;
    return S_OK;
}

HRESULT VariantCopy(VARIANTARG* pvargDest, VARIANTARG* pvargSrc) {
    if (pvargDest == nullptr || pvargSrc == nullptr) return E_INVALIDARG;
    if ((pvargSrc->vt & VT_TYPEMASK) == VT_CLSID || FAILED(ValidateType(pvargSrc->vt))) return DISP_E_BADVARTYPE;
    if (pvargSrc == pvargDest) return S_OK;
    HRESULT hr = VariantClear(pvargDest);
    if (FAILED(hr)) return hr;
    *pvargDest = *pvargSrc;
    if (pvargSrc->vt & VT_BYREF) return S_OK;  // a reference is copied as a reference
    switch (pvargSrc->vt) {
    case VT_BSTR:
        // Byte-exact, embedded zeros included; a null BSTR becomes an empty one.
        pvargDest->bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(pvargSrc->bstrVal),
                                                   SysStringByteLen(pvargSrc->bstrVal));
        if (pvargDest->bstrVal == nullptr) {
            VariantInit(pvargDest);
            return E_OUTOFMEMORY;
        }
        break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        if (pvargDest->punkVal != nullptr) pvargDest->punkVal->AddRef();
        break;
    default:
        break;
    }
    return S_OK;
}

HRESULT VariantCopyInd(VARIANT* pvarDest, VARIANTARG* pvargSrc) {
    if (pvarDest == nullptr || pvargSrc == nullptr) return E_INVALIDARG;
    if (!(pvargSrc->vt & VT_BYREF)) return VariantCopy(pvarDest, pvargSrc);

    const VARTYPE base = pvargSrc->vt & VT_TYPEMASK;
    const bool known = (pvargSrc->vt & VT_ARRAY) || pvargSrc->vt == (VT_RECORD | VT_BYREF) ||
                       (base > VT_NULL && base != 15 && base < VT_VOID && !(pvargSrc->vt & (VT_VECTOR | VT_RESERVED)));
    if (!known || pvargSrc->byref == nullptr) return E_INVALIDARG;
    if ((pvargSrc->vt & VT_ARRAY) || base == VT_RECORD || base == VT_DECIMAL) return DISP_E_BADVARTYPE;

    VARIANT value;
    VariantInit(&value);
    value.vt = base;
    HRESULT hr = S_OK;
    switch (base) {
    case VT_I1: value.cVal = *pvargSrc->pcVal; break;
    case VT_UI1: value.bVal = *pvargSrc->pbVal; break;
    case VT_I2: value.iVal = *pvargSrc->piVal; break;
    case VT_UI2: value.uiVal = *pvargSrc->puiVal; break;
    case VT_BOOL: value.boolVal = *pvargSrc->pboolVal; break;
    case VT_I4: value.lVal = *pvargSrc->plVal; break;
    case VT_UI4: value.ulVal = *pvargSrc->pulVal; break;
    case VT_INT: value.intVal = *pvargSrc->pintVal; break;
    case VT_UINT: value.uintVal = *pvargSrc->puintVal; break;
    case VT_ERROR: value.scode = *pvargSrc->pscode; break;
    case VT_R4: value.fltVal = *pvargSrc->pfltVal; break;
    case VT_R8: value.dblVal = *pvargSrc->pdblVal; break;
    case VT_DATE: value.date = *pvargSrc->pdate; break;
    case VT_CY: value.cyVal = *pvargSrc->pcyVal; break;
    case VT_I8: value.llVal = *pvargSrc->pllVal; break;
    case VT_UI8: value.ullVal = *pvargSrc->pullVal; break;
    case VT_BSTR:
        value.bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(*pvargSrc->pbstrVal),
                                              SysStringByteLen(*pvargSrc->pbstrVal));
        if (value.bstrVal == nullptr) return E_OUTOFMEMORY;
        break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        value.punkVal = *pvargSrc->ppunkVal;
        if (value.punkVal != nullptr) value.punkVal->AddRef();
        break;
    case VT_VARIANT:
        // One level only: a reference to a reference is refused.
        if (pvargSrc->pvarVal->vt == (VT_VARIANT | VT_BYREF)) return E_INVALIDARG;
        hr = VariantCopyInd(&value, pvargSrc->pvarVal);
        if (FAILED(hr)) return hr;
        break;
    default:
        return DISP_E_BADVARTYPE;
    }
    if (pvarDest != pvargSrc) {
        hr = VariantClear(pvarDest);
        if (FAILED(hr)) {
            VariantClear(&value);
            return hr;
        }
    }
    *pvarDest = value;  // the source was a reference: it owned nothing
    return S_OK;
}

// ---- coercion --------------------------------------------------------------

namespace {

bool IsIntegerType(VARTYPE vt) {
    switch (vt) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2:
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT:
        return true;
    default:
        return false;
    }
}

std::size_t IntegerSize(VARTYPE vt) {
    switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    default: return 4;
    }
}

void IntegerRange(VARTYPE vt, std::int64_t* low, std::int64_t* high) {
    switch (vt) {
    case VT_I1: *low = -128; *high = 127; break;
    case VT_UI1: *low = 0; *high = 255; break;
    case VT_I2: *low = -32768; *high = 32767; break;
    case VT_UI2: *low = 0; *high = 65535; break;
    case VT_UI4: case VT_UINT: *low = 0; *high = 4294967295LL; break;
    default: *low = -2147483648LL; *high = 2147483647LL; break;
    }
}

std::int64_t IntegerValue(const VARIANT& v) {
    switch (v.vt) {
    case VT_I1: return static_cast<signed char>(v.cVal);
    case VT_UI1: return v.bVal;
    case VT_I2: return v.iVal;
    case VT_UI2: return v.uiVal;
    case VT_BOOL: return v.boolVal;
    case VT_I4: return v.lVal;
    case VT_UI4: return v.ulVal;
    case VT_INT: return v.intVal;
    case VT_UINT: return v.uintVal;
    default: return 0;
    }
}

// Stores the low bits of value, as a C cast to the target type would.
void StoreInteger(VARIANT* v, VARTYPE vt, std::int64_t value) {
    const auto bits = static_cast<std::uint64_t>(value);
    switch (vt) {
    case VT_I1: v->cVal = static_cast<CHAR>(static_cast<signed char>(bits & 0xFF)); break;
    case VT_UI1: v->bVal = static_cast<BYTE>(bits); break;
    case VT_I2: v->iVal = static_cast<SHORT>(bits & 0xFFFF); break;
    case VT_UI2: v->uiVal = static_cast<USHORT>(bits); break;
    case VT_BOOL: v->boolVal = static_cast<VARIANT_BOOL>(bits & 0xFFFF); break;
    case VT_I4: v->lVal = static_cast<LONG>(bits & 0xFFFFFFFFu); break;
    case VT_UI4: v->ulVal = static_cast<ULONG>(bits); break;
    case VT_INT: v->intVal = static_cast<INT>(bits & 0xFFFFFFFFu); break;
    case VT_UINT: v->uintVal = static_cast<UINT>(bits); break;
    default: break;
    }
}

// Round half to even, as the system does between reals and integers.
double RoundHalfEven(double x) {
    const double floor = std::floor(x);
    const double fraction = x - floor;
    if (fraction > 0.5) return floor + 1;
    if (fraction < 0.5) return floor;
    return std::fmod(floor, 2.0) == 0 ? floor : floor + 1;
}

HRESULT RealToInteger(double x, VARTYPE vt, VARIANT* out) {
    if (!std::isfinite(x)) return DISP_E_OVERFLOW;
    const double rounded = RoundHalfEven(x);
    std::int64_t low, high;
    IntegerRange(vt, &low, &high);
    if (rounded < static_cast<double>(low) || rounded > static_cast<double>(high)) return DISP_E_OVERFLOW;
    StoreInteger(out, vt, static_cast<std::int64_t>(rounded));
    return S_OK;
}

bool IsSpace(OLECHAR c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

// A number in the plain "C" form: blanks, a sign (blanks may follow it),
// digits with an optional '.', an optional exponent, blanks.  The text ends
// at its first 0 character.  Returns false when it is not a number; sets
// *value to +-infinity when it is too large for a double.
bool ParseNumber(BSTR text, double* value) {
    if (text == nullptr) return false;
    const OLECHAR* p = text;
    const OLECHAR* end = text + SysStringLen(text);
    const OLECHAR* nul = std::wmemchr(text, L'\0', static_cast<std::size_t>(end - text));
    if (nul != nullptr) end = nul;

    std::string ascii;
    while (p < end && IsSpace(*p)) ++p;
    if (p < end && (*p == L'+' || *p == L'-')) {
        if (*p == L'-') ascii.push_back('-');
        ++p;
        while (p < end && IsSpace(*p)) ++p;
    }
    std::size_t digits = 0;
    while (p < end && *p >= L'0' && *p <= L'9') { ascii.push_back(static_cast<char>(*p++)); ++digits; }
    if (p < end && *p == L'.') {
        ascii.push_back('.');
        ++p;
        while (p < end && *p >= L'0' && *p <= L'9') { ascii.push_back(static_cast<char>(*p++)); ++digits; }
    }
    if (digits == 0) return false;
    if (p < end && (*p == L'e' || *p == L'E')) {
        ascii.push_back('e');
        ++p;
        if (p < end && (*p == L'+' || *p == L'-')) ascii.push_back(static_cast<char>(*p++));
        std::size_t exponentDigits = 0;
        while (p < end && *p >= L'0' && *p <= L'9') { ascii.push_back(static_cast<char>(*p++)); ++exponentDigits; }
        if (exponentDigits == 0) return false;
    }
    while (p < end && IsSpace(*p)) ++p;
    if (p != end) return false;

    // strtod reads the locale's decimal point; the "C" locale's is wanted.
    static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    *value = cLocale != static_cast<locale_t>(nullptr) ? strtod_l(ascii.c_str(), nullptr, cLocale)
                                                       : strtod(ascii.c_str(), nullptr);
    return true;
}

bool EqualsIgnoringCase(BSTR text, const wchar_t* word) {
    const std::size_t n = wcslen(word);
    if (text == nullptr || SysStringLen(text) != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        OLECHAR c = text[i];
        if (c >= L'A' && c <= L'Z') c = static_cast<OLECHAR>(c - L'A' + L'a');
        if (c != word[i]) return false;
    }
    return true;
}

HRESULT TextToBstr(const std::string& ascii, VARIANT* out) {
    out->bstrVal = SysAllocStringLen(nullptr, static_cast<UINT>(ascii.size()));
    if (out->bstrVal == nullptr) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < ascii.size(); ++i) out->bstrVal[i] = static_cast<OLECHAR>(ascii[i]);
    return S_OK;
}

// Reals as text with 15 (double) or 7 (float) significant digits, in the
// "%G" style: "0.1", "1E+20", "1.23456789012346E+17".
HRESULT RealToBstr(double x, int precision, VARIANT* out) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::general, precision);
    std::string text(buffer, result.ec == std::errc() ? result.ptr : buffer);
    for (char& c : text)
        if (c == 'e') c = 'E';
    return TextToBstr(text, out);
}

// Converts a dereferenced, valid, non-array source into type vt.
HRESULT Coerce(VARIANT* out, VARIANT* src, USHORT flags, VARTYPE vt) {
    const VARTYPE from = src->vt;

    // A null stays null, an error value stays an error value.
    if (from == VT_NULL) return vt == VT_NULL ? S_OK : DISP_E_TYPEMISMATCH;
    if (from == VT_ERROR) {
        if (vt != VT_ERROR) return DISP_E_TYPEMISMATCH;
        out->scode = src->scode;
        return S_OK;
    }
    if (vt == VT_EMPTY || vt == VT_NULL) return S_OK;
    if (vt & (VT_BYREF | VT_ARRAY)) return DISP_E_TYPEMISMATCH;

    if (from == VT_DISPATCH && vt != VT_DISPATCH && vt != VT_UNKNOWN) {
        // An object converts through its default value, as the system does.
        if (flags & VARIANT_NOVALUEPROP) return DISP_E_TYPEMISMATCH;
        if (src->pdispVal == nullptr) return DISP_E_BADVARTYPE;
        DISPPARAMS none = {nullptr, nullptr, 0, 0};
        VARIANT value;
        VariantInit(&value);
        HRESULT hr = src->pdispVal->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none,
                                           &value, nullptr, nullptr);
        if (SUCCEEDED(hr)) {
            // One level: an object whose value is an object again is refused.
            const bool scalar = !(value.vt & (VT_BYREF | VT_ARRAY)) && value.vt != VT_DISPATCH &&
                                value.vt != VT_UNKNOWN && SUCCEEDED(ValidateType(value.vt));
            hr = scalar ? Coerce(out, &value, flags, vt) : DISP_E_TYPEMISMATCH;
        } else {
            hr = DISP_E_TYPEMISMATCH;
        }
        VariantClear(&value);
        return hr;
    }
    if (from == VT_DISPATCH || from == VT_UNKNOWN) {
        if (vt != VT_DISPATCH && vt != VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
        if (src->punkVal == nullptr) {
            out->punkVal = nullptr;
            return S_OK;
        }
        if (from == vt) {
            out->punkVal = src->punkVal;
            out->punkVal->AddRef();
            return S_OK;
        }
        void* object = nullptr;
        const HRESULT hr = src->punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &object);
        if (FAILED(hr)) return hr;
        out->punkVal = static_cast<IUnknown*>(object);
        return S_OK;
    }

    const bool fromInteger = IsIntegerType(from) || from == VT_BOOL;
    const bool fromReal = from == VT_R4 || from == VT_R8;
    const bool fromEmpty = from == VT_EMPTY;
    const bool fromText = from == VT_BSTR;
    if (!fromInteger && !fromReal && !fromEmpty && !fromText) return DISP_E_TYPEMISMATCH;
    const double real = from == VT_R4 ? static_cast<double>(src->fltVal) : from == VT_R8 ? src->dblVal : 0.0;

    if (vt == VT_BSTR) {
        if (fromText) {
            out->bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src->bstrVal), SysStringByteLen(src->bstrVal));
            return out->bstrVal != nullptr ? S_OK : E_OUTOFMEMORY;
        }
        if (fromEmpty) return TextToBstr(std::string(), out);
        if (from == VT_BOOL && (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)))
            return TextToBstr(src->boolVal != 0 ? "True" : "False", out);
        if (fromInteger) return TextToBstr(std::to_string(IntegerValue(*src)), out);
        return RealToBstr(real, from == VT_R4 ? 7 : 15, out);
    }

    if (vt == VT_BOOL) {
        if (fromText) {
            if (EqualsIgnoringCase(src->bstrVal, L"true")) { out->boolVal = VARIANT_TRUE; return S_OK; }
            if (EqualsIgnoringCase(src->bstrVal, L"false")) { out->boolVal = VARIANT_FALSE; return S_OK; }
            double parsed;
            if (!ParseNumber(src->bstrVal, &parsed)) return DISP_E_TYPEMISMATCH;
            if (std::isinf(parsed)) return DISP_E_OVERFLOW;
            out->boolVal = parsed != 0 ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        }
        if (from == VT_BOOL) {
            out->boolVal = src->boolVal;
            return S_OK;
        }
        const bool truth = fromInteger ? IntegerValue(*src) != 0 : real != 0;
        out->boolVal = truth ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }

    if (vt == VT_R4 || vt == VT_R8) {
        double x = real;
        if (fromInteger) {
            x = static_cast<double>(IntegerValue(*src));
        } else if (fromText) {
            if (!ParseNumber(src->bstrVal, &x)) return DISP_E_TYPEMISMATCH;
            if (std::isinf(x)) return DISP_E_OVERFLOW;
        }
        if (vt == VT_R8) {
            out->dblVal = x;
            return S_OK;
        }
        // Too large is what would round to infinity: from halfway between
        // the largest float and the next power of two on.
        constexpr double kFloatOverflow = 0x1.ffffffp127;
        if (std::fabs(x) >= kFloatOverflow) return DISP_E_OVERFLOW;
        out->fltVal = static_cast<float>(x);
        return S_OK;
    }

    if (IsIntegerType(vt)) {
        if (fromEmpty) {
            StoreInteger(out, vt, 0);
            return S_OK;
        }
        if (fromInteger) {
            const std::int64_t value = IntegerValue(*src);
            // A boolean converts as a cast; so do integers of the same size,
            // whose bits are taken as they stand (-1 as VT_UI4 is 4294967295).
            if (from == VT_BOOL || IntegerSize(from) == IntegerSize(vt)) {
                StoreInteger(out, vt, value);
                return S_OK;
            }
            std::int64_t low, high;
            IntegerRange(vt, &low, &high);
            if (value < low || value > high) return DISP_E_OVERFLOW;
            StoreInteger(out, vt, value);
            return S_OK;
        }
        double x = real;
        if (fromText && !ParseNumber(src->bstrVal, &x)) return DISP_E_TYPEMISMATCH;
        return RealToInteger(x, vt, out);
    }
    return DISP_E_TYPEMISMATCH;  // currency, dates, 64-bit integers, decimals: not needed here
}

}  // namespace

HRESULT VariantChangeType(VARIANTARG* pvargDest, VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt) {
    if (pvargDest == nullptr || pvarSrc == nullptr) return E_INVALIDARG;
    HRESULT hr = ValidateType(pvarSrc->vt);
    if (FAILED(hr)) return hr;
    hr = ValidateType(vt);
    if (FAILED(hr)) return hr;
    if ((pvarSrc->vt & VT_BYREF) && pvarSrc->byref == nullptr) return DISP_E_TYPEMISMATCH;

    // Work on a dereferenced copy, so that the destination may be the source
    // and stays untouched when the conversion fails.
    VARIANT source;
    VariantInit(&source);
    hr = VariantCopyInd(&source, pvarSrc);
    if (FAILED(hr)) return hr;
    VARIANT result;
    VariantInit(&result);
    if ((source.vt & VT_ARRAY) || (vt & VT_ARRAY))
        hr = DISP_E_TYPEMISMATCH;
    else
        hr = Coerce(&result, &source, wFlags, vt);
    VariantClear(&source);
    if (FAILED(hr)) return hr;
    result.vt = vt;
    hr = VariantClear(pvargDest);
    if (FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    *pvargDest = result;
    return S_OK;
}

// ---- apartments ------------------------------------------------------------

HRESULT CoInitialize(LPVOID) { return S_OK; }
HRESULT CoInitializeEx(LPVOID, DWORD) { return S_OK; }
void CoUninitialize() {}

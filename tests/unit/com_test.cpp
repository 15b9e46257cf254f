// BSTRs, VARIANTs and GUIDs of the platform layer.  The expected results of
// the VariantChangeType table are those that Wine's oleaut32 gives for the
// same cases (run under wine64); text forms that only the system reads
// ("&H10", "1,000", "$5", "(5)", "5-") are refused here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "platform/com.h"
#include "platform/com_util.h"
#include "platform/text.h"

namespace {

// ---- helpers ---------------------------------------------------------------

// The 32-bit byte count stored in front of a BSTR's first character.
std::uint32_t StoredPrefix(BSTR text) {
    // memcpy reads the four bytes just before the first character without assuming they are
    // aligned for a uint32_t, so the test sees the stored prefix itself rather than what
    // SysStringByteLen reports.
    std::uint32_t prefix;
    std::memcpy(&prefix, reinterpret_cast<const unsigned char*>(text) - sizeof prefix, sizeof prefix);
    return prefix;
}

std::wstring TextOf(BSTR text) { return platform::BstrToWide(text); }

// An object that counts its references; answers IDispatch only when asked to.
// Its default value (DISPID_VALUE, property get) is valueText.
class CountingObject : public IDispatch {
public:
    explicit CountingObject(bool dispatch = true) : dispatch_(dispatch) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        // IUnknown is always answered, so a non-dispatch object still converts to VT_UNKNOWN.
        // IDispatch is answered only when dispatch_ is set.
        if (IsEqualIID(riid, IID_IUnknown) || (dispatch_ && IsEqualIID(riid, IID_IDispatch))) {
            *ppv = static_cast<IDispatch*>(this);
            // A successful query hands out a new reference. This is the +1 the object tests see as
            // refs going from 1 to 2.
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (count != nullptr) *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return DISP_E_UNKNOWNNAME;
    }
    // The call is counted before any checks, so invokes also records refused reads. That lets a
    // test prove that no read was attempted at all.
    HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO*, UINT*) override {
        ++invokes;
        // Only a property get of the default value with no arguments succeeds. It returns a fresh
        // BSTR that the caller must free. With valueText null the member counts as missing, which
        // the conversion code reports as a type mismatch.
        if (member != DISPID_VALUE || flags != DISPATCH_PROPERTYGET || params == nullptr || params->cArgs != 0 ||
            result == nullptr || valueText == nullptr)
            return DISP_E_MEMBERNOTFOUND;
        result->vt = VT_BSTR;
        result->bstrVal = SysAllocString(valueText);
        return S_OK;
    }

    // The cast through IDispatch gives the one IUnknown pointer that QueryInterface also returns.
    // The identity check in the object test compares against this pointer.
    IUnknown* Unknown() { return static_cast<IDispatch*>(this); }

    // This starts at 1 for the owner's own reference, so 1 after a test means every AddRef was
    // matched by a Release.
    ULONG refs = 1;
    int invokes = 0;
    const wchar_t* valueText = nullptr;

private:
    bool dispatch_;
};

// ---- BSTR ------------------------------------------------------------------

TEST(BstrTest, PrefixHoldsTheByteLengthAndAZeroCharacterFollows) {
    // The length prefix holds bytes, not characters, so both the byte length and the raw prefix
    // are 5 * sizeof(OLECHAR). A terminating zero follows the five characters but is not counted.
    BSTR text = SysAllocString(L"Kassa");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 5u);
    EXPECT_EQ(SysStringByteLen(text), 5u * sizeof(OLECHAR));
    EXPECT_EQ(StoredPrefix(text), 5u * sizeof(OLECHAR));
    EXPECT_EQ(text[5], L'\0');
    EXPECT_EQ(TextOf(text), L"Kassa");
    SysFreeString(text);
}

TEST(BstrTest, LengthCountsEmbeddedZeros) {
    const wchar_t source[] = {L'a', L'\0', L'b', L'\0', L'c'};
    // SysAllocStringLen copies exactly 5 characters, zeros included. The prefix records all five,
    // and a terminator is still added after them.
    BSTR text = SysAllocStringLen(source, 5);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 5u);
    EXPECT_EQ(StoredPrefix(text), 5u * sizeof(OLECHAR));
    EXPECT_EQ(TextOf(text), std::wstring(source, 5));
    EXPECT_EQ(text[5], L'\0');
    SysFreeString(text);

    // SysAllocString stops at the first zero.
    text = SysAllocString(source);
    EXPECT_EQ(SysStringLen(text), 1u);
    SysFreeString(text);
}

TEST(BstrTest, NullAndEmpty) {
    // A null source gives a null BSTR, and the length functions and SysFreeString accept null. A
    // null BSTR is read as an empty text of length 0.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);

    // The empty literal gives a real, non-null BSTR of length 0, unlike the null result above.
    BSTR empty = SysAllocString(L"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    EXPECT_EQ(empty[0], L'\0');
    SysFreeString(empty);

    // No source: a buffer of the length asked for, already terminated.
    BSTR buffer = SysAllocStringLen(nullptr, 3);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(SysStringLen(buffer), 3u);
    EXPECT_EQ(buffer[3], L'\0');
    buffer[0] = L'x';
    buffer[1] = L'y';
    buffer[2] = L'z';
    EXPECT_EQ(TextOf(buffer), L"xyz");
    SysFreeString(buffer);
}

TEST(BstrTest, ByteLengthAllocation) {
    // The byte count is stored exactly, even when it is not a whole number of characters. The
    // character length is the byte count divided by sizeof(OLECHAR), rounded down.
    BSTR bytes = SysAllocStringByteLen("abcdef", 6);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(SysStringByteLen(bytes), 6u);
    EXPECT_EQ(SysStringLen(bytes), 6u / sizeof(OLECHAR));
    EXPECT_EQ(std::memcmp(bytes, "abcdef", 6), 0);
    SysFreeString(bytes);

    // A null source with zero bytes still allocates an empty BSTR rather than returning null.
    BSTR none = SysAllocStringByteLen(nullptr, 0);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(SysStringByteLen(none), 0u);
    SysFreeString(none);
}

TEST(BstrTest, TooLongIsRefusedNotWrapped) {
    // A character count this large cannot be turned into a 32-bit byte count plus prefix and
    // terminator. The allocation must fail with null instead of wrapping to a small buffer that
    // would then be overrun.
    EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(SysAllocStringLen(nullptr, 0x7FFFFFFFu), nullptr);
    EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
}

TEST(BstrTest, ReAllocate) {
    // Reallocating into a null BSTR works like a plain allocation.
    BSTR text = nullptr;
    EXPECT_EQ(SysReAllocString(&text, L"hej"), TRUE);
    EXPECT_EQ(TextOf(text), L"hej");

    // From a part of itself.
    EXPECT_EQ(SysReAllocStringLen(&text, text + 1, 2), TRUE);
    EXPECT_EQ(TextOf(text), L"ej");

    // A null source frees the old text and leaves the BSTR null, and still reports success.
    EXPECT_EQ(SysReAllocString(&text, nullptr), TRUE);
    EXPECT_EQ(text, nullptr);

    // Without a place to store the result, both calls fail with FALSE and allocate nothing.
    EXPECT_EQ(SysReAllocString(nullptr, L"x"), FALSE);
    EXPECT_EQ(SysReAllocStringLen(nullptr, L"x", 1), FALSE);
}

// ---- VariantChangeType -----------------------------------------------------

struct Value {
    // kind says which one of the three payload fields holds the value. None is used for types with
    // no payload and for results that are not checked.
    enum Kind { None, Int, Real, Text } kind;
    long long integer;
    double real;
    const wchar_t* text;
};
// These builders keep the table short. Each one fills only the field that matches its kind and
// zeroes the others.
Value N() { return {Value::None, 0, 0, nullptr}; }
Value I(long long v) { return {Value::Int, v, 0, nullptr}; }
Value R(double v) { return {Value::Real, 0, v, nullptr}; }
Value S(const wchar_t* v) { return {Value::Text, 0, 0, v}; }

// The source VARIANT takes the type from the table, and the value is written into the union member
// that belongs to that type. Any type not listed, such as VT_EMPTY, VT_NULL or a bad type, gets no
// payload here. For VT_BSTR a new BSTR is allocated, which the caller must clear, and a null text
// gives a null bstrVal.
void Fill(VARIANT* v, VARTYPE vt, const Value& value) {
    VariantInit(v);
    v->vt = vt;
    switch (vt) {
    case VT_I1: v->cVal = static_cast<CHAR>(value.integer); break;
    case VT_UI1: v->bVal = static_cast<BYTE>(value.integer); break;
    case VT_I2: v->iVal = static_cast<SHORT>(value.integer); break;
    case VT_UI2: v->uiVal = static_cast<USHORT>(value.integer); break;
    // VT_BOOL stores the table's integer as is, so VARIANT_TRUE goes in as -1.
    case VT_BOOL: v->boolVal = static_cast<VARIANT_BOOL>(value.integer); break;
    case VT_I4: v->lVal = static_cast<LONG>(value.integer); break;
    case VT_UI4: v->ulVal = static_cast<ULONG>(value.integer); break;
    case VT_INT: v->intVal = static_cast<INT>(value.integer); break;
    case VT_UINT: v->uintVal = static_cast<UINT>(value.integer); break;
    case VT_ERROR: v->scode = static_cast<SCODE>(value.integer); break;
    case VT_R4: v->fltVal = static_cast<FLOAT>(value.real); break;
    case VT_R8: v->dblVal = value.real; break;
    case VT_BSTR: v->bstrVal = SysAllocString(value.text); break;
    default: break;
    }
}

// Each integer-like member is widened with its own sign, so a result can be compared with a long
// long from the table. For example, VT_UI4 0xFFFFFFFF reads back as 4294967295, while VT_I4 -1
// stays -1.
long long IntegerOf(const VARIANT& v) {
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
    // A type with no integer reading gives a value no table entry expects, so a mismatch of type
    // shows up as a failed comparison.
    default: return -999999;
    }
}

struct ChangeCase {
    VARTYPE from;
    Value in;
    VARTYPE to;
    HRESULT result;
    Value out;  // checked when result is S_OK
};

const ChangeCase kChangeCases[] = {
    // Integers of other sizes: range checked.
    {VT_I4, I(42), VT_I2, S_OK, I(42)},
    {VT_I4, I(-32768), VT_I2, S_OK, I(-32768)},
    {VT_I4, I(40000), VT_I2, DISP_E_OVERFLOW, N()},
    {VT_I4, I(-1), VT_UI1, DISP_E_OVERFLOW, N()},
    {VT_I4, I(256), VT_UI1, DISP_E_OVERFLOW, N()},
    {VT_I4, I(-129), VT_I1, DISP_E_OVERFLOW, N()},
    {VT_I2, I(-1), VT_UI4, DISP_E_OVERFLOW, N()},
    {VT_UI1, I(255), VT_I4, S_OK, I(255)},
    {VT_UI2, I(65535), VT_I2, S_OK, I(-1)},
    {VT_INT, I(-7), VT_I4, S_OK, I(-7)},
    // Integers of the same size: the bits are taken as they stand.
    {VT_I4, I(-1), VT_UI4, S_OK, I(4294967295LL)},
    {VT_UI4, I(4294967295LL), VT_I4, S_OK, I(-1)},
    {VT_I4, I(-1), VT_UINT, S_OK, I(4294967295LL)},
    {VT_I2, I(-5), VT_UI2, S_OK, I(65531)},
    {VT_UI1, I(200), VT_I1, S_OK, I(-56)},
    // Booleans: true is -1, and a boolean converts as a cast.
    {VT_I4, I(5), VT_BOOL, S_OK, I(VARIANT_TRUE)},
    {VT_I4, I(0), VT_BOOL, S_OK, I(VARIANT_FALSE)},
    {VT_R8, R(0.5), VT_BOOL, S_OK, I(VARIANT_TRUE)},
    {VT_BOOL, I(VARIANT_TRUE), VT_I4, S_OK, I(-1)},
    {VT_BOOL, I(VARIANT_TRUE), VT_UI1, S_OK, I(255)},
    {VT_BOOL, I(VARIANT_TRUE), VT_UI4, S_OK, I(4294967295LL)},
    {VT_BOOL, I(VARIANT_TRUE), VT_R8, S_OK, R(-1)},
    {VT_BOOL, I(VARIANT_TRUE), VT_BSTR, S_OK, S(L"-1")},
    {VT_BOOL, I(VARIANT_FALSE), VT_BSTR, S_OK, S(L"0")},
    // Reals to integers: rounded half to even, then range checked.
    {VT_R8, R(2.5), VT_I4, S_OK, I(2)},
    {VT_R8, R(3.5), VT_I4, S_OK, I(4)},
    {VT_R8, R(-2.5), VT_I4, S_OK, I(-2)},
    {VT_R8, R(2.6), VT_I4, S_OK, I(3)},
    {VT_R8, R(-0.5), VT_UI1, S_OK, I(0)},
    {VT_R8, R(-0.6), VT_UI1, DISP_E_OVERFLOW, N()},
    {VT_R8, R(255.5), VT_UI1, DISP_E_OVERFLOW, N()},
    {VT_R8, R(32767.5), VT_I2, DISP_E_OVERFLOW, N()},
    {VT_R8, R(-32768.5), VT_I2, S_OK, I(-32768)},
    {VT_R8, R(2147483647.5), VT_I4, DISP_E_OVERFLOW, N()},
    {VT_R8, R(-2147483648.5), VT_I4, S_OK, I(-2147483647LL - 1)},
    {VT_R8, R(4294967295.4), VT_UI4, S_OK, I(4294967295LL)},
    {VT_R4, R(126.5), VT_I1, S_OK, I(126)},
    // Between reals.
    {VT_R8, R(1e300), VT_R4, DISP_E_OVERFLOW, N()},
    {VT_R8, R(3.4028235e38), VT_R4, S_OK, R(3.4028234663852886e38)},
    {VT_R8, R(3.40282357e38), VT_R4, DISP_E_OVERFLOW, N()},
    {VT_R4, R(0.5), VT_R8, S_OK, R(0.5)},
    {VT_I4, I(-7), VT_R4, S_OK, R(-7)},
    // Numbers to text, in the "C" form.
    {VT_I4, I(-123), VT_BSTR, S_OK, S(L"-123")},
    {VT_UI4, I(4294967295LL), VT_BSTR, S_OK, S(L"4294967295")},
    {VT_I1, I(-5), VT_BSTR, S_OK, S(L"-5")},
    {VT_R8, R(0.1), VT_BSTR, S_OK, S(L"0.1")},
    {VT_R8, R(-0.25), VT_BSTR, S_OK, S(L"-0.25")},
    {VT_R8, R(1.0 / 3), VT_BSTR, S_OK, S(L"0.333333333333333")},
    {VT_R8, R(1e20), VT_BSTR, S_OK, S(L"1E+20")},
    {VT_R8, R(1e-5), VT_BSTR, S_OK, S(L"1E-05")},
    {VT_R8, R(123456789012345678.0), VT_BSTR, S_OK, S(L"1.23456789012346E+17")},
    {VT_R4, R(0.1), VT_BSTR, S_OK, S(L"0.1")},
    {VT_R4, R(1.0 / 3), VT_BSTR, S_OK, S(L"0.3333333")},
    // Text to numbers.
    {VT_BSTR, S(L"42"), VT_I4, S_OK, I(42)},
    {VT_BSTR, S(L" 42 "), VT_I4, S_OK, I(42)},
    {VT_BSTR, S(L"+42"), VT_I4, S_OK, I(42)},
    {VT_BSTR, S(L"-42"), VT_I2, S_OK, I(-42)},
    {VT_BSTR, S(L"- 1"), VT_I4, S_OK, I(-1)},
    {VT_BSTR, S(L"00012"), VT_UI1, S_OK, I(12)},
    {VT_BSTR, S(L"2.5"), VT_I4, S_OK, I(2)},
    {VT_BSTR, S(L"3.5"), VT_I4, S_OK, I(4)},
    {VT_BSTR, S(L"1e3"), VT_I4, S_OK, I(1000)},
    {VT_BSTR, S(L"1.e2"), VT_I4, S_OK, I(100)},
    {VT_BSTR, S(L"4294967295"), VT_UI4, S_OK, I(4294967295LL)},
    {VT_BSTR, S(L"1.5"), VT_R8, S_OK, R(1.5)},
    {VT_BSTR, S(L".5"), VT_R8, S_OK, R(0.5)},
    {VT_BSTR, S(L"12."), VT_R8, S_OK, R(12)},
    {VT_BSTR, S(L"1e-400"), VT_R8, S_OK, R(0)},
    {VT_BSTR, S(L"abc"), VT_I4, DISP_E_TYPEMISMATCH, N()},
    {VT_BSTR, S(L"12abc"), VT_I4, DISP_E_TYPEMISMATCH, N()},
    {VT_BSTR, S(L"1 2"), VT_I4, DISP_E_TYPEMISMATCH, N()},
    {VT_BSTR, S(L""), VT_I4, DISP_E_TYPEMISMATCH, N()},
    {VT_BSTR, S(L"  "), VT_I4, DISP_E_TYPEMISMATCH, N()},
    {VT_BSTR, S(L"-"), VT_I4, DISP_E_TYPEMISMATCH, N()},
    {VT_BSTR, S(L"."), VT_R8, DISP_E_TYPEMISMATCH, N()},
    {VT_BSTR, S(L"1e"), VT_R8, DISP_E_TYPEMISMATCH, N()},
    {VT_BSTR, S(L"--1"), VT_I4, DISP_E_TYPEMISMATCH, N()},
    {VT_BSTR, S(L"0x10"), VT_I4, DISP_E_TYPEMISMATCH, N()},
    {VT_BSTR, S(L"inf"), VT_R8, DISP_E_TYPEMISMATCH, N()},
    {VT_BSTR, S(L"99999999999"), VT_I4, DISP_E_OVERFLOW, N()},
    {VT_BSTR, S(L"300"), VT_UI1, DISP_E_OVERFLOW, N()},
    {VT_BSTR, S(L"-1"), VT_UI4, DISP_E_OVERFLOW, N()},
    {VT_BSTR, S(L"4294967296"), VT_UI4, DISP_E_OVERFLOW, N()},
    {VT_BSTR, S(L"1e400"), VT_R8, DISP_E_OVERFLOW, N()},
    {VT_BSTR, S(L"3.5e38"), VT_R4, DISP_E_OVERFLOW, N()},
    // Text to booleans: the words, or a number.
    {VT_BSTR, S(L"True"), VT_BOOL, S_OK, I(VARIANT_TRUE)},
    {VT_BSTR, S(L"false"), VT_BOOL, S_OK, I(VARIANT_FALSE)},
    {VT_BSTR, S(L"7"), VT_BOOL, S_OK, I(VARIANT_TRUE)},
    {VT_BSTR, S(L"0.0"), VT_BOOL, S_OK, I(VARIANT_FALSE)},
    {VT_BSTR, S(L" True"), VT_BOOL, DISP_E_TYPEMISMATCH, N()},
    {VT_BSTR, S(L"yes"), VT_BOOL, DISP_E_TYPEMISMATCH, N()},
    {VT_BSTR, S(L"1e400"), VT_BOOL, DISP_E_OVERFLOW, N()},
    {VT_BSTR, S(L"True"), VT_I4, DISP_E_TYPEMISMATCH, N()},
    {VT_BSTR, S(L"x y"), VT_BSTR, S_OK, S(L"x y")},
    // Empty, null, error values and types that do not convert.
    {VT_EMPTY, N(), VT_I4, S_OK, I(0)},
    {VT_EMPTY, N(), VT_BOOL, S_OK, I(VARIANT_FALSE)},
    {VT_EMPTY, N(), VT_R8, S_OK, R(0)},
    {VT_EMPTY, N(), VT_BSTR, S_OK, S(L"")},
    {VT_I4, I(4), VT_EMPTY, S_OK, N()},
    {VT_BSTR, S(L"x"), VT_NULL, S_OK, N()},
    {VT_NULL, N(), VT_NULL, S_OK, N()},
    {VT_NULL, N(), VT_I4, DISP_E_TYPEMISMATCH, N()},
    {VT_NULL, N(), VT_BSTR, DISP_E_TYPEMISMATCH, N()},
    {VT_NULL, N(), VT_EMPTY, DISP_E_TYPEMISMATCH, N()},
    {VT_ERROR, I(DISP_E_PARAMNOTFOUND), VT_ERROR, S_OK, I(DISP_E_PARAMNOTFOUND)},
    {VT_ERROR, I(DISP_E_PARAMNOTFOUND), VT_I4, DISP_E_TYPEMISMATCH, N()},
    {VT_I4, I(4), VT_ERROR, DISP_E_TYPEMISMATCH, N()},
    {VT_I4, I(4), VT_DISPATCH, DISP_E_TYPEMISMATCH, N()},
    {VT_I4, I(4), VT_VARIANT, DISP_E_TYPEMISMATCH, N()},
    {VT_I4, I(4), VT_BYREF | VT_I4, DISP_E_TYPEMISMATCH, N()},
    {VT_I4, I(4), VT_ARRAY | VT_I4, DISP_E_TYPEMISMATCH, N()},
    {VT_VARIANT, N(), VT_I4, DISP_E_TYPEMISMATCH, N()},
    {VT_I4, I(4), 15, DISP_E_BADVARTYPE, N()},
    {VT_I4, I(4), 99, DISP_E_BADVARTYPE, N()},
    {99, N(), VT_I4, DISP_E_BADVARTYPE, N()},
    {VT_BYREF | VT_EMPTY, N(), VT_I4, DISP_E_BADVARTYPE, N()},
};

// The text is added to each failure through SCOPED_TRACE, so a broken row can be found without
// counting entries. std::to_string prints reals with six decimals, which may hide small
// differences.
std::string Describe(const ChangeCase& c) {
    std::string text = "from vt " + std::to_string(c.from) + " ";
    switch (c.in.kind) {
    case Value::Int: text += std::to_string(c.in.integer); break;
    case Value::Real: text += std::to_string(c.in.real); break;
    case Value::Text: text += "\"" + platform::WideToAnsi(c.in.text) + "\""; break;
    case Value::None: break;
    }
    return text + " to vt " + std::to_string(c.to);
}

TEST(VariantChangeTypeTest, Table) {
    for (const ChangeCase& c : kChangeCases) {
        // The trace covers every expectation made in this iteration, including those made inside
        // the switch.
        SCOPED_TRACE(Describe(c));
        VARIANT source;
        Fill(&source, c.from, c.in);
        VARIANT dest;
        VariantInit(&dest);
        // The destination starts as a known VT_I4 12345, so a failed conversion that writes to it
        // partly would be noticed.
        dest.vt = VT_I4;
        dest.lVal = 12345;

        // A flags value of 0 asks for the default rules: no word forms for booleans and a read of
        // the default value for objects.
        const HRESULT hr = VariantChangeType(&dest, &source, 0, c.to);
        EXPECT_EQ(hr, c.result);
        if (c.result != S_OK) {
            // A failed conversion leaves the destination as it was.
            EXPECT_EQ(dest.vt, VT_I4);
            EXPECT_EQ(dest.lVal, 12345);
        } else {
            EXPECT_EQ(dest.vt, c.to);
            switch (c.out.kind) {
            case Value::Int:
                // A VT_ERROR result lives in scode, which IntegerOf does not read, so it is
                // compared directly.
                if (c.to == VT_ERROR)
                    EXPECT_EQ(dest.scode, c.out.integer);
                else
                    EXPECT_EQ(IntegerOf(dest), c.out.integer);
                break;
            case Value::Real:
                // A VT_R4 result is widened to double for the comparison. That is why the table
                // gives the float nearest to 3.4028235e38 as its exact double value.
                EXPECT_DOUBLE_EQ(c.to == VT_R4 ? static_cast<double>(dest.fltVal) : dest.dblVal, c.out.real);
                break;
            case Value::Text:
                ASSERT_EQ(dest.vt, VT_BSTR);
                ASSERT_NE(dest.bstrVal, nullptr);
                EXPECT_EQ(TextOf(dest.bstrVal), c.out.text);
                // The length check also catches a result that is padded or cut short, which
                // comparing the text alone might miss.
                EXPECT_EQ(SysStringLen(dest.bstrVal), std::wcslen(c.out.text));
                break;
            case Value::None:
                break;
            }
        }
        // Clearing must succeed for every result type, including VT_EMPTY and VT_NULL and the
        // untouched VT_I4 sentinel.
        EXPECT_EQ(VariantClear(&dest), S_OK);
        // Only a BSTR source owns memory here, since Fill allocates nothing for any other type.
        if (c.from == VT_BSTR) VariantClear(&source);
    }
}

// Where this emulation knowingly parts from oleaut32, which reads these as
// 16, 1000, 5, -5, -5 and true: refused, never misread as another number.
TEST(VariantChangeTypeTest, TextFormsOnlyTheSystemReadsAreRefused) {
    struct Case {
        const wchar_t* text;
        VARTYPE to;
    };
    const Case cases[] = {{L"&H10", VT_I4}, {L"1,000", VT_I4}, {L"$5", VT_I4},
                          {L"(5)", VT_I4},  {L"5-", VT_I4},    {L"#TRUE#", VT_BOOL}};
    for (const Case& c : cases) {
        VARIANT source;
        Fill(&source, VT_BSTR, S(c.text));
        VARIANT dest;
        VariantInit(&dest);
        // The destination starts as VT_EMPTY and must still be VT_EMPTY after the refusal.
        EXPECT_EQ(VariantChangeType(&dest, &source, 0, c.to), DISP_E_TYPEMISMATCH) << platform::WideToAnsi(c.text);
        EXPECT_EQ(dest.vt, VT_EMPTY);
        VariantClear(&source);
    }
}

TEST(VariantChangeTypeTest, AlphaBoolGivesWords) {
    VARIANT source;
    VariantInit(&source);
    source.vt = VT_BOOL;
    source.boolVal = VARIANT_TRUE;
    VARIANT dest;
    VariantInit(&dest);
    // VARIANT_ALPHABOOL changes booleans into the words instead of "-1" and "0".
    ASSERT_EQ(VariantChangeType(&dest, &source, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
    EXPECT_EQ(TextOf(dest.bstrVal), L"True");
    source.boolVal = VARIANT_FALSE;
    // The destination still holds the "True" BSTR from the call above when it is reused, and it is
    // cleared only once, after this call.
    ASSERT_EQ(VariantChangeType(&dest, &source, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
    EXPECT_EQ(TextOf(dest.bstrVal), L"False");
    VariantClear(&dest);
}

TEST(VariantChangeTypeTest, ByReferenceSourcesAreDereferenced) {
    LONG number = 77;
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_I4;
    // The reference points at a local LONG. Conversions must read through the pointer and never
    // write to it or free it.
    ref.plVal = &number;
    VARIANT dest;
    VariantInit(&dest);
    ASSERT_EQ(VariantChangeType(&dest, &ref, 0, VT_I4), S_OK);
    EXPECT_EQ(dest.vt, VT_I4);
    EXPECT_EQ(dest.lVal, 77);
    ASSERT_EQ(VariantChangeType(&dest, &ref, 0, VT_BSTR), S_OK);
    EXPECT_EQ(TextOf(dest.bstrVal), L"77");
    VariantClear(&dest);

    platform::Bstr text(L"12");
    // The owner keeps the BSTR alive. textRef is only a second pointer to the same text, which the
    // reference addresses.
    BSTR textRef = text.Get();
    ref.vt = VT_BYREF | VT_BSTR;
    ref.pbstrVal = &textRef;
    ASSERT_EQ(VariantChangeType(&dest, &ref, 0, VT_I2), S_OK);
    EXPECT_EQ(dest.vt, VT_I2);
    EXPECT_EQ(dest.iVal, 12);

    VARIANT inner;
    VariantInit(&inner);
    inner.vt = VT_I2;
    inner.iVal = 9;
    // The same ref is reused with a new type. One level of VT_BYREF | VT_VARIANT is followed down
    // to the inner VT_I2.
    ref.vt = VT_BYREF | VT_VARIANT;
    ref.pvarVal = &inner;
    ASSERT_EQ(VariantChangeType(&dest, &ref, 0, VT_I4), S_OK);
    EXPECT_EQ(dest.vt, VT_I4);
    EXPECT_EQ(dest.lVal, 9);

    // A reference to a reference to a VARIANT is one level too deep.
    VARIANT outer;
    VariantInit(&outer);
    outer.vt = VT_BYREF | VT_VARIANT;
    outer.pvarVal = &ref;
    // The outer reference leads to another by-reference VARIANT. That second level is refused with
    // E_INVALIDARG rather than followed.
    EXPECT_EQ(VariantChangeType(&dest, &outer, 0, VT_I4), E_INVALIDARG);

    // The referenced values are untouched.
    EXPECT_EQ(number, 77);
    EXPECT_EQ(TextOf(textRef), L"12");
}

TEST(VariantChangeTypeTest, BadPointersAreRefusedNotFollowed) {
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_I4;
    ref.plVal = nullptr;
    VARIANT dest;
    VariantInit(&dest);
    // A by-reference VARIANT holding a null pointer counts as a type mismatch, even when the
    // target is VT_EMPTY and no value would be read.
    EXPECT_EQ(VariantChangeType(&dest, &ref, 0, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(VariantChangeType(&dest, &ref, 0, VT_EMPTY), DISP_E_TYPEMISMATCH);
    // A null source or a null destination is refused before anything is touched.
    EXPECT_EQ(VariantChangeType(&dest, nullptr, 0, VT_I4), E_INVALIDARG);
    EXPECT_EQ(VariantChangeType(nullptr, &dest, 0, VT_I4), E_INVALIDARG);
    // VariantCopyInd reports the same null reference as E_INVALIDARG, not as a type mismatch.
    EXPECT_EQ(VariantCopyInd(&dest, &ref), E_INVALIDARG);

    VARIANT nullText;
    VariantInit(&nullText);
    nullText.vt = VT_BSTR;
    nullText.bstrVal = nullptr;
    // As a number, a null BSTR is the empty text, so it fails the same way "" does in the table.
    EXPECT_EQ(VariantChangeType(&dest, &nullText, 0, VT_I4), DISP_E_TYPEMISMATCH);
    // A null BSTR is the empty text, and a new, empty BSTR comes out.
    ASSERT_EQ(VariantChangeType(&dest, &nullText, 0, VT_BSTR), S_OK);
    ASSERT_NE(dest.bstrVal, nullptr);
    EXPECT_EQ(SysStringLen(dest.bstrVal), 0u);
    VariantClear(&dest);
}

TEST(VariantChangeTypeTest, InPlace) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(L"17");
    // Source and destination are the same VARIANT. The conversion reads "17" first and then frees
    // the text and writes the VT_I4 into the shared storage.
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);  // the text is freed
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 17);

    v.lVal = 300;
    // 300 does not fit VT_UI1. A failed in-place conversion leaves both type and value as they
    // were.
    EXPECT_EQ(VariantChangeType(&v, &v, 0, VT_UI1), DISP_E_OVERFLOW);
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 300);

    VariantClear(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(L"zz");
    // A refused text stays in place as the original BSTR with the same content, not as a freed
    // pointer.
    EXPECT_EQ(VariantChangeType(&v, &v, 0, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(v.vt, VT_BSTR);
    EXPECT_EQ(TextOf(v.bstrVal), L"zz");
    VariantClear(&v);
}

TEST(VariantChangeTypeTest, TextEndsAtItsFirstZeroForNumbersButIsCopiedWhole) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    // The literal is split after \0 so the 2 is not read as part of an octal escape. This gives
    // the three characters 4, zero and 2.
    v.bstrVal = SysAllocStringLen(L"4\0" L"2", 3);
    VARIANT dest;
    VariantInit(&dest);
    // Parsing stops at the embedded zero, so the number is 4, not 42 and not a type mismatch.
    ASSERT_EQ(VariantChangeType(&dest, &v, 0, VT_I4), S_OK);
    EXPECT_EQ(dest.lVal, 4);
    // A BSTR-to-BSTR conversion copies all three characters, zero included.
    ASSERT_EQ(VariantChangeType(&dest, &v, 0, VT_BSTR), S_OK);
    EXPECT_EQ(SysStringLen(dest.bstrVal), 3u);
    EXPECT_EQ(TextOf(dest.bstrVal), std::wstring(L"4\0" L"2", 3));
    VariantClear(&dest);
    VariantClear(&v);
}

TEST(VariantChangeTypeTest, ObjectsConvertThroughQueryInterfaceOrTheirValue) {
    CountingObject object;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DISPATCH;
    v.pdispVal = &object;
    VARIANT dest;
    VariantInit(&dest);

    // VT_UNKNOWN is reached through QueryInterface, which adds one reference to the result.
    // Clearing the destination gives it back.
    ASSERT_EQ(VariantChangeType(&dest, &v, 0, VT_UNKNOWN), S_OK);
    EXPECT_EQ(dest.punkVal, object.Unknown());
    EXPECT_EQ(object.refs, 2u);
    VariantClear(&dest);
    EXPECT_EQ(object.refs, 1u);

    // The default value, read with a property get, is what converts.
    object.valueText = L"250";
    // The object has no numeric form of its own. The conversion reads the default value, which
    // gives "250", and then converts that text under the usual range rules.
    ASSERT_EQ(VariantChangeType(&dest, &v, 0, VT_UI1), S_OK);
    EXPECT_EQ(dest.bVal, 250);
    EXPECT_EQ(object.invokes, 1);
    // The same "250" is above 127, so VT_I1 overflows. The overflow comes from the value, not from
    // the object.
    EXPECT_EQ(VariantChangeType(&dest, &v, 0, VT_I1), DISP_E_OVERFLOW);
    // VARIANT_NOVALUEPROP stops the default-value read, which leaves nothing to convert to a
    // number.
    EXPECT_EQ(VariantChangeType(&dest, &v, VARIANT_NOVALUEPROP, VT_I4), DISP_E_TYPEMISMATCH);
    object.valueText = nullptr;
    // With no text the object's Invoke refuses the read, and the conversion reports that as a type
    // mismatch.
    EXPECT_EQ(VariantChangeType(&dest, &v, 0, VT_I4), DISP_E_TYPEMISMATCH);
    // All the value reads above have ended with the count back at 1, so each fetched value was
    // freed and no reference was kept.
    EXPECT_EQ(object.refs, 1u);

    v.pdispVal = nullptr;
    // A VT_DISPATCH with a null pointer is reported as a bad type, unlike the null BSTR earlier,
    // which was a type mismatch.
    EXPECT_EQ(VariantChangeType(&dest, &v, 0, VT_I4), DISP_E_BADVARTYPE);

    CountingObject plain(false);
    v.vt = VT_UNKNOWN;
    v.punkVal = plain.Unknown();
    // This object answers only IUnknown, so the query for IDispatch fails and that HRESULT is
    // passed on.
    EXPECT_EQ(VariantChangeType(&dest, &v, 0, VT_DISPATCH), E_NOINTERFACE);
    // Without IDispatch there is no default value to read. invokes staying at 0 shows that no call
    // was attempted.
    EXPECT_EQ(VariantChangeType(&dest, &v, 0, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(plain.refs, 1u);
    EXPECT_EQ(plain.invokes, 0);
}

// ---- VariantClear and VariantCopy ------------------------------------------

TEST(VariantClearTest, ReleasesObjectsOnceAndNothingByReference) {
    CountingObject object;
    // The count is raised to 2 so the VARIANT owns a reference of its own. Clearing should bring
    // it back to exactly 1.
    object.AddRef();  // the reference that the VARIANT holds
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DISPATCH;
    v.pdispVal = &object;
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_EQ(object.refs, 1u);
    // The first clear set vt to VT_EMPTY, so a second clear finds nothing to release.
    EXPECT_EQ(VariantClear(&v), S_OK);  // cleared twice: nothing more released
    EXPECT_EQ(object.refs, 1u);

    object.AddRef();
    v.vt = VT_UNKNOWN;
    v.punkVal = object.Unknown();
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(object.refs, 1u);

    IDispatch* held = &object;
    // A by-reference object is only pointed at, so clearing resets the type but releases nothing.
    v.vt = VT_BYREF | VT_DISPATCH;
    v.ppdispVal = &held;
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_EQ(object.refs, 1u);

    v.vt = VT_DISPATCH;
    v.pdispVal = nullptr;
    // A null object pointer under VT_DISPATCH clears without a call through it.
    EXPECT_EQ(VariantClear(&v), S_OK);
}

TEST(VariantClearTest, FreesTextButNotReferencedText) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    // Nothing reads the text after the clear. Only a leak checker would show that it was not
    // freed.
    v.bstrVal = SysAllocString(L"frees me");  // a leak checker sees it when not freed
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);

    platform::Bstr owned(L"stays");
    BSTR text = owned.Get();
    v.vt = VT_BYREF | VT_BSTR;
    v.pbstrVal = &text;
    // Clearing a by-reference BSTR must neither free the owner's text nor null it.
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(TextOf(owned.Get()), L"stays");
}

TEST(VariantClearTest, InvalidTypesAreLeftAlone) {
    // Each of these types is refused with DISP_E_BADVARTYPE, and the VARIANT is left with its type
    // unchanged.
    for (VARTYPE vt : {static_cast<VARTYPE>(15), static_cast<VARTYPE>(99), static_cast<VARTYPE>(VT_VOID),
                       static_cast<VARTYPE>(VT_BYREF | VT_EMPTY), static_cast<VARTYPE>(VT_VECTOR | VT_I4)}) {
        SCOPED_TRACE(vt);
        VARIANT v;
        VariantInit(&v);
        v.vt = vt;
        EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
        EXPECT_EQ(v.vt, vt);
    }
    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST(VariantCopyTest, CopiesTextAndAddsReferences) {
    VARIANT source;
    VariantInit(&source);
    source.vt = VT_BSTR;
    source.bstrVal = SysAllocStringLen(L"a\0b", 3);
    VARIANT dest;
    VariantInit(&dest);
    ASSERT_EQ(VariantCopy(&dest, &source), S_OK);
    EXPECT_EQ(dest.vt, VT_BSTR);
    // The copy gets its own BSTR with all three characters, including the embedded zero. Freeing
    // one leaves the other intact.
    EXPECT_NE(dest.bstrVal, source.bstrVal);
    EXPECT_EQ(TextOf(dest.bstrVal), std::wstring(L"a\0b", 3));

    // Copying over a VARIANT that holds an object releases that object.
    CountingObject object;
    VARIANT objectVariant;
    VariantInit(&objectVariant);
    objectVariant.vt = VT_DISPATCH;
    objectVariant.pdispVal = &object;
    // The copy first clears the destination, which frees the copied text, and then takes a new
    // reference to the object.
    ASSERT_EQ(VariantCopy(&dest, &objectVariant), S_OK);  // frees the copied text
    EXPECT_EQ(object.refs, 2u);
    // Copying the text over the object releases the reference that the destination held.
    ASSERT_EQ(VariantCopy(&dest, &source), S_OK);
    EXPECT_EQ(object.refs, 1u);

    // References are copied as references.
    IDispatch* held = &object;
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_DISPATCH;
    ref.ppdispVal = &held;
    // A by-reference value is copied as the same pointer, with no reference added. The count stays
    // at 1.
    ASSERT_EQ(VariantCopy(&dest, &ref), S_OK);
    EXPECT_EQ(dest.ppdispVal, &held);
    EXPECT_EQ(object.refs, 1u);
    // VariantCopyInd follows the reference and stores the object itself, so the destination
    // becomes VT_DISPATCH and takes its own reference.
    ASSERT_EQ(VariantCopyInd(&dest, &ref), S_OK);
    EXPECT_EQ(dest.vt, VT_DISPATCH);
    EXPECT_EQ(object.refs, 2u);
    VariantClear(&dest);
    EXPECT_EQ(object.refs, 1u);

    VARIANT bad;
    VariantInit(&bad);
    bad.vt = 99;
    // An unknown source type is refused. At this point dest is VT_EMPTY, since it was cleared just
    // above.
    EXPECT_EQ(VariantCopy(&dest, &bad), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantCopy(nullptr, &source), E_INVALIDARG);
    VariantClear(&source);
}

// ---- GUIDs -----------------------------------------------------------------

TEST(GuidTest, TextRoundTrip) {
    // The text is the braced form with uppercase hex digits in the 8-4-4-4-12 grouping.
    EXPECT_EQ(platform::GuidToString(IID_IDispatch), "{00020400-0000-0000-C000-000000000046}");
    EXPECT_EQ(platform::GuidToWide(IID_IUnknown), L"{00000000-0000-0000-C000-000000000046}");

    // Data4 is written as its first two bytes, a hyphen and then the last six bytes. Data3 0x0a4b
    // keeps its leading zero as "0A4B", so each field is padded to full width.
    const GUID sample = {0x9a3b5c7dU, 0xe1f2, 0x0a4b, {0xde, 0xad, 0xbe, 0xef, 0x01, 0x23, 0x45, 0x67}};
    const std::string text = platform::GuidToString(sample);
    EXPECT_EQ(text, "{9A3B5C7D-E1F2-0A4B-DEAD-BEEF01234567}");
    GUID parsed = {};
    ASSERT_TRUE(platform::GuidFromString(text, &parsed));
    EXPECT_TRUE(IsEqualGUID(parsed, sample));
    EXPECT_TRUE(parsed == sample);

    GUID lower = {};
    // Parsing accepts lowercase hex, and the result compares equal to the GUID written in
    // uppercase.
    ASSERT_TRUE(platform::GuidFromString(L"{9a3b5c7d-e1f2-0a4b-dead-beef01234567}", &lower));
    EXPECT_EQ(lower, sample);
    EXPECT_FALSE(lower != sample);
    EXPECT_FALSE(IsEqualIID(IID_IDispatch, IID_IUnknown));
    // IID_NULL and GUID_NULL are the same value, so comparing them as CLSIDs gives true.
    EXPECT_TRUE(IsEqualCLSID(IID_NULL, GUID_NULL));
}

TEST(GuidTest, BadTextsAreRefusedAndLeaveTheGuid) {
    // Only the exact braced 38-character form is accepted. There are no blanks, prefixes, missing
    // or extra digits, or separators other than hyphens at their fixed places.
    const char* const kBad[] = {
        "",
        "00020400-0000-0000-C000-000000000046",      // no braces
        "{00020400-0000-0000-C000-000000000046",     // no closing brace
        "{00020400-0000-0000-C000-0000000000467}",   // too long
        "{0002040-0000-0000-C000-0000000000046}",    // hyphen one place early
        "{00020400-0000-0000-C000-00000000004G}",    // not hex
        "{00020400+0000-0000-C000-000000000046}",    // not a hyphen
        "{00020400-0000-0000-C000-000000000046} ",   // trailing blank
        " {00020400-0000-0000-C000-000000000046}",   // leading blank
        "{ 0020400-0000-0000-C000-000000000046}",    // blank inside
        "{00020400-0000-0000-C000-00000000-046}",    // hyphen in the node
        "{0x020400-0000-0000-C000-000000000046}",    // a prefix
        "MVChanger.MintVaultSO",                     // a ProgID
    };
    const GUID before = IID_IClassFactory;
    for (const char* text : kBad) {
        SCOPED_TRACE(text);
        // Each refusal must leave the GUID as it was, so a failed parse cannot be taken for a
        // result.
        GUID guid = before;
        EXPECT_FALSE(platform::GuidFromString(text, &guid));
        EXPECT_EQ(guid, before);
        // The wide overload is checked on the same texts, so both forms keep the same rules.
        EXPECT_FALSE(platform::GuidFromString(platform::AnsiToWide(text).c_str(), &guid));
        EXPECT_EQ(guid, before);
    }
    GUID guid = before;
    EXPECT_FALSE(platform::GuidFromString(static_cast<const char*>(nullptr), &guid));
    EXPECT_FALSE(platform::GuidFromString(static_cast<const wchar_t*>(nullptr), &guid));
    // The literal is split after \0 so the 4 is not read as part of an octal escape. A zero among
    // the digits must be refused and must not end the text early.
    EXPECT_FALSE(platform::GuidFromString(std::string("{00020400-0000-0000-C000-0000000000\0" "46}", 38), &guid));
    // A null output pointer is refused instead of written to.
    EXPECT_FALSE(platform::GuidFromString("{00020400-0000-0000-C000-000000000046}", nullptr));
    EXPECT_EQ(guid, before);
}

// ---- Bstr ------------------------------------------------------------------

TEST(BstrOwnerTest, OwnsCopiesAndHandsOver) {
    platform::Bstr text(L"Kassa 1");
    ASSERT_FALSE(text.IsNull());
    EXPECT_EQ(text.Length(), 7u);

    // Copying makes a separate BSTR with equal text, so each owner frees its own.
    platform::Bstr copy(text);
    EXPECT_NE(copy.Get(), text.Get());
    EXPECT_EQ(copy.ToWide(), L"Kassa 1");

    platform::Bstr moved(std::move(copy));
    EXPECT_TRUE(copy.IsNull());  // a moved-from owner holds nothing
    EXPECT_EQ(moved.ToWide(), L"Kassa 1");

    // Assigning a copy over an owner that is empty after the move gives it a fresh copy.
    copy = text;
    EXPECT_EQ(copy.ToWide(), L"Kassa 1");
    platform::Bstr& same = copy;
    // Self-assignment must not free the text before copying it, otherwise the owner would be left
    // holding a freed BSTR.
    copy = same;  // self-assignment keeps the text
    EXPECT_EQ(copy.ToWide(), L"Kassa 1");

    // Detach hands the BSTR to the caller, who must then free it. Attach takes it back without
    // copying, which is why the pointer is unchanged.
    BSTR raw = moved.Detach();
    EXPECT_TRUE(moved.IsNull());
    EXPECT_EQ(SysStringLen(raw), 7u);
    platform::Bstr adopted = platform::Bstr::Attach(raw);
    EXPECT_EQ(adopted.Get(), raw);

    // Receive frees what is held and lends the address to an out parameter.
    BSTR* slot = adopted.Receive();
    EXPECT_EQ(*slot, nullptr);
    *slot = SysAllocString(L"ny");
    EXPECT_EQ(adopted.ToWide(), L"ny");

    // Reset frees the current text and takes ownership of the new one. With no argument it leaves
    // the owner null.
    adopted.Reset(SysAllocString(L"igen"));
    EXPECT_EQ(adopted.ToWide(), L"igen");
    adopted.Reset();
    EXPECT_TRUE(adopted.IsNull());
}

TEST(BstrOwnerTest, NullEmptyAndEmbeddedZeros) {
    platform::Bstr none;
    EXPECT_TRUE(none.IsNull());
    EXPECT_EQ(none.Length(), 0u);
    // A null owner converts to the empty ANSI text rather than failing.
    EXPECT_EQ(none.ToAnsi(), "");
    EXPECT_TRUE(platform::Bstr(static_cast<const char*>(nullptr)).IsNull());
    EXPECT_TRUE(platform::Bstr(static_cast<const wchar_t*>(nullptr)).IsNull());
    EXPECT_TRUE(platform::Bstr::Copy(nullptr).IsNull());

    // The empty narrow text gives a real empty BSTR, not null.
    platform::Bstr empty("");
    EXPECT_FALSE(empty.IsNull());
    EXPECT_EQ(empty.Length(), 0u);

    const std::wstring zeros(L"a\0b\0", 4);
    // The std::wstring constructor keeps the length of the string object, so both zeros, including
    // the trailing one, are counted and survive conversion to ANSI.
    platform::Bstr wide(zeros);
    EXPECT_EQ(wide.Length(), 4u);
    EXPECT_EQ(platform::Bstr::Copy(wide.Get()).ToWide(), zeros);
    EXPECT_EQ(wide.ToAnsi(), std::string("a\0b\0", 4));

    // The std::string constructor keeps all three characters. The const char* constructor below
    // stops at the first zero, which gives length 1.
    platform::Bstr narrow(std::string("x\0y", 3));
    EXPECT_EQ(narrow.Length(), 3u);
    EXPECT_EQ(platform::Bstr("x\0y").Length(), 1u);  // a C string ends at its zero
}

TEST(BstrOwnerTest, AnsiTextThroughBstr) {
    // "åäö€" in Windows-1252.
    const std::string ansi = "\xE5\xE4\xF6\x80";
    // Each byte becomes one wide character and back, so the length stays 4 and the ANSI round trip
    // is exact.
    platform::Bstr text(ansi);
    ASSERT_EQ(text.Length(), 4u);
    EXPECT_EQ(text.ToWide(), L"\u00E5\u00E4\u00F6\u20AC");
    EXPECT_EQ(text.ToAnsi(), ansi);

    BSTR raw = platform::AnsiToBstr("Sm\xF6rg\xE5s 100 \x80");
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(platform::BstrToWide(raw), L"Sm\u00F6rg\u00E5s 100 \u20AC");
    EXPECT_EQ(platform::BstrToAnsi(raw), "Sm\xF6rg\xE5s 100 \x80");
    SysFreeString(raw);

    // The empty text is an empty BSTR, not null.
    raw = platform::AnsiToBstr("");
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(SysStringLen(raw), 0u);
    SysFreeString(raw);

    EXPECT_EQ(platform::BstrToAnsi(nullptr), "");
    EXPECT_EQ(platform::BstrToWide(nullptr), L"");

    // A character without an ANSI form.
    platform::Bstr cyrillic(L"\u0416");
    EXPECT_EQ(cyrillic.ToAnsi(), "?");
}

TEST(ComApartmentTest, InitialisingIsHarmless) {
    // Both initialisation calls report S_OK. Each is balanced by one CoUninitialize, so the two
    // calls below match them.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
    CoUninitialize();
}

}  // namespace

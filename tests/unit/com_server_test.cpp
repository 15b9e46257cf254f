// The COM server: self-registration into the native registry store and
// creation by ProgID through the built MV_Changer.so, the class factory and
// the unload check, and the service object's IUnknown and IDispatch (names,
// argument coercion, by-reference pass-through, results and refusals).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cwctype>
#include <functional>
#include <string>
#include <vector>

#include "interfaces/opos.h"
#include "interfaces/opos_methods.h"
#include "platform/com.h"
#include "platform/com_registry.h"
#include "platform/com_util.h"
#include "platform/dynlib.h"
#include "platform/env.h"
#include "serviceobject/com/class_factory.h"
#include "serviceobject/com/ids.h"
#include "serviceobject/com/server_lock.h"
#include "serviceobject/so.h"
#include "tests/unit/fake_co.h"
#include "tests/unit/methods_support.h"
#include "tests/unit/test_support.h"

#ifndef MV_CHANGER_MODULE
#error "the build names the MV_Changer module"
#endif

namespace {

using methods_test::OwnedBstr;

// The 24 methods in dispatch order: DISPID = position from 1.
constexpr auto& kMethodNames = opos::kServiceObjectMethods;

// Tests the COM side of the cash-changer service object in three layers. An in-process fixture
// calls the service object's IUnknown and IDispatch directly, checking each HRESULT,
// argument-error index and result VARIANT, and reading the entry lines ("=> ...") the recording
// fake logs to tell a refused call from one that reached its method. The VARIANT helpers and Args
// build the arguments, and Args hands them to Invoke in the reversed order that DISPPARAMS uses. A
// derived fixture drops its own object to exercise the class factory, LockServer and the unload
// check. A separate fixture loads the built module, resolves its four exports and drives
// registration, ProgID lookup and creation through the registry store file named by
// MV_COM_REGISTRY.
enum Dispid : DISPID {
    // Only the DISPIDs the tests call by constant are named; the gaps are methods reached by
    // number in EveryDispidReachesItsMethod, where 3, 5 and 7 are Close, Claim and Release.
    kOpenService = 1,
    kCloseService = 2,
    kClaimDevice = 4,
    kReleaseDevice = 6,
    kCheckHealth = 8,
    kDirectIO = 11,
    kGetPropertyNumber = 13,
    kGetPropertyString = 14,
    kSetPropertyNumber = 15,
    kSetPropertyString = 16,
    kReadCashCounts = 23,
    kCOFreezeEvents = 24,
};

// ---- VARIANT helpers ---------------------------------------------------------

VARIANT Long(std::int32_t value) {
    // Each helper returns its VARIANT by value: VariantInit leaves it VT_EMPTY, then the type tag
    // and the one matching value field are set.
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_I4;
    V_I4(&v) = value;
    return v;
}
VARIANT Short(SHORT value) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_I2;
    V_I2(&v) = value;
    return v;
}
VARIANT Byte(BYTE value) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_UI1;
    V_UI1(&v) = value;
    return v;
}
VARIANT Bool(bool value) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BOOL;
    V_BOOL(&v) = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}
VARIANT Double(double value) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_R8;
    V_R8(&v) = value;
    return v;
}
// A VT_BSTR that owns its text: free it with VariantClear.
VARIANT Text(const char* text) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BSTR;
    // Every call allocates a fresh string, so each Text(...) in a case table is its own BSTR that
    // Args or a VariantClear must free exactly once.
    V_BSTR(&v) = platform::AnsiToBstr(text);
    return v;
}
VARIANT Of(VARTYPE vt) {
    // Sets only the type tag; the tests use it for forms such as VT_NULL, VT_EMPTY, VT_ERROR and
    // an array tag, whose content the tests either fill in or leave unused.
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = vt;
    return v;
}
VARIANT Ref(VARTYPE vt, void* target) {
    // The VARIANT points at storage the test owns, and target may be null to probe null
    // references. Args never frees it, even for a BSTR, because the tag then carries VT_BYREF and
    // so fails the destructor's exact VT_BSTR check.
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = static_cast<VARTYPE>(VT_BYREF | vt);
    V_BYREF(&v) = target;
    return v;
}
VARIANT Missing() {
    // This is how a client passes an omitted optional argument; the service object has no optional
    // parameters, so the tests expect DISP_E_PARAMNOTOPTIONAL for it.
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_ERROR;
    V_ERROR(&v) = DISP_E_PARAMNOTFOUND;
    return v;
}
VARIANT Dispatch(IDispatch* dispatch) {
    // No AddRef is done here, and Args never releases the object, so the caller keeps the object
    // alive for the whole call.
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_DISPATCH;
    V_DISPATCH(&v) = dispatch;
    return v;
}
VARIANT Unknown(IUnknown* unknown) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_UNKNOWN;
    V_UNKNOWN(&v) = unknown;
    return v;
}

// Arguments of one call, first parameter first; frees what they own.  The
// objects in VT_DISPATCH / VT_UNKNOWN arguments are borrowed, not owned.
class Args {
public:
    Args() = default;
    // The VARIANTs are copied shallowly, so any VT_BSTR they carry now belongs to Args and is
    // freed when Args dies.
    Args(std::initializer_list<VARIANT> values) : values_(values) {}
    ~Args() {
        // Only plain VT_BSTR values are cleared; by-reference targets and borrowed objects are
        // left to their owners.
        for (VARIANT& v : values_)
            if (V_VT(&v) == VT_BSTR) VariantClear(&v);
    }
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;

    // In reverse order, as Invoke takes them.
    DISPPARAMS Params() {
        // reversed_ is a member so the rgvarg pointer in the returned DISPPARAMS stays valid for
        // as long as Args lives. For Args{Command, pData, pString}, rgvarg[0] is pString and
        // rgvarg[2] is Command, so an argErr of 2 names the first parameter.
        reversed_.assign(values_.rbegin(), values_.rend());
        // A call with no arguments gets a null rgvarg with a count of 0, not a pointer into an
        // empty vector.
        return DISPPARAMS{reversed_.empty() ? nullptr : reversed_.data(), nullptr,
                          static_cast<UINT>(reversed_.size()), 0};
    }

private:
    std::vector<VARIANT> values_;
    std::vector<VARIANT> reversed_;
};

// The EXCEPINFO is local and thrown away; result and argErr are optional, so tests can check that
// a refusal does not depend on having somewhere to write.
HRESULT Call(IDispatch* object, DISPID id, Args& args, VARIANT* result = nullptr, UINT* argErr = nullptr,
             WORD flags = DISPATCH_METHOD) {
    DISPPARAMS params = args.Params();
    EXCEPINFO exception{};
    // Invoke gets IID_NULL, which the object requires; other interface ids are refused elsewhere
    // in the tests.
    return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, &exception, argErr);
}

// ---- in-process fixture: a service object before the recording fake ------------

class ComServerTest : public methods_test::MethodsTest {
protected:
    void SetUp() override {
        // The registry store goes into the per-test directory dir_, so registrations never reach a
        // store outside the test.
        MethodsTest::SetUp();
        platform::SetEnvironmentText("MV_COM_REGISTRY", (dir_ + "/registry").c_str());
    }
    void TearDown() override {
        // Undoes SetUp in reverse order: the variable is cleared before the base fixture tears
        // down.
        platform::SetEnvironmentText("MV_COM_REGISTRY", nullptr);
        MethodsTest::TearDown();
    }

    IDispatch* Object() { return so_; }

    DISPID IdOf(const wchar_t* name) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        // The start value 12345 lies outside 1..24, so a lookup that writes nothing cannot pass as
        // a valid DISPID in the caller's comparison.
        DISPID id = 12345;
        EXPECT_EQ(Object()->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK) << "for a name";
        return id;
    }
    // The entry lines ("=> ...") written since the mark.
    std::vector<std::string> NewEntries() const { return NewLinesOfKind("=> "); }
};

TEST_F(ComServerTest, QueryInterfaceAnswersItsThreeInterfacesWithOneImplementation) {
    // All three interfaces must come back as the same pointer, the object's IDispatch, which shows
    // one vtable serves IUnknown, IDispatch and the custom dispatch interface.
    const IID* known[] = {&IID_IUnknown, &IID_IDispatch, &mv_com::kIidMintVaultSODispatch};
    for (const IID* iid : known) {
        void* got = nullptr;
        ASSERT_EQ(so_->QueryInterface(*iid, &got), S_OK) << platform::GuidToString(*iid);
        EXPECT_EQ(got, static_cast<void*>(static_cast<IDispatch*>(so_)));
        // QueryInterface added a reference: two now, one after this Release.
        EXPECT_EQ(static_cast<IUnknown*>(got)->Release(), 1u);
    }

    // The out pointer starts non-null so the test can see that a refused query writes null into
    // it.
    void* got = reinterpret_cast<void*>(1);
    EXPECT_EQ(so_->QueryInterface(IID_IClassFactory, &got), E_NOINTERFACE);
    EXPECT_EQ(got, nullptr);
    // A CLSID is not an interface of the object, even the CLSID of its own class.
    EXPECT_EQ(so_->QueryInterface(mv_com::kClsidMintVaultSO, &got), E_NOINTERFACE);
    EXPECT_EQ(so_->QueryInterface(IID_IDispatch, nullptr), E_POINTER);
    // Getting 2 from AddRef shows the loop's Releases brought the count back to the fixture's
    // single reference.
    EXPECT_EQ(so_->AddRef(), 2u);
    EXPECT_EQ(so_->Release(), 1u);
}

TEST_F(ComServerTest, TypeInformationIsNotOffered) {
    // count starts at 7 so the test can see that 0 is actually written.
    UINT count = 7;
    EXPECT_EQ(so_->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(so_->GetTypeInfoCount(nullptr), E_POINTER);
    ITypeInfo* info = reinterpret_cast<ITypeInfo*>(1);
    EXPECT_EQ(so_->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info), DISP_E_BADINDEX);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(so_->GetTypeInfo(0, LOCALE_USER_DEFAULT, nullptr), E_POINTER);
}

TEST_F(ComServerTest, AllTwentyFourNamesResolveToTheirPositionsInAnyCase) {
    // The element count of kMethodNames is 24; position i answers as DISPID i+1.
    for (std::size_t i = 0; i < sizeof kMethodNames / sizeof kMethodNames[0]; ++i) {
        const std::wstring name = kMethodNames[i];
        std::wstring upper = name, lower = name;
        for (auto& c : upper) c = static_cast<wchar_t>(towupper(c));
        for (auto& c : lower) c = static_cast<wchar_t>(towlower(c));
        // For example "CheckHealth", "CHECKHEALTH" and "checkhealth" must all resolve to 8.
        for (const std::wstring& spelling : {name, upper, lower}) {
            LPOLESTR names[] = {const_cast<LPOLESTR>(spelling.c_str())};
            DISPID id = 0;
            EXPECT_EQ(so_->GetIDsOfNames(IID_NULL, names, 1, 0x400, &id), S_OK)
                << platform::WideToAnsi(spelling);
            EXPECT_EQ(id, static_cast<DISPID>(i + 1)) << platform::WideToAnsi(spelling);
        }
    }
}

TEST_F(ComServerTest, UnknownNamesAndParameterNamesAreRefusedSlotBySlot) {
    struct Case {
        std::vector<const wchar_t*> names;
        HRESULT expected;
        std::vector<DISPID> ids;
    };
    // Near misses such as a prefix ("OpenServic") or an extra suffix ("OpenServiceX") fail just
    // like empty and null names, so matching is whole-name only.
    const Case cases[] = {
        {{L"Open"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
        {{L""}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
        {{nullptr}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
        {{L"OpenServiceX"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
        {{L"OpenServic"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
        // The method is found; its parameters have no names to look up.
        {{L"DirectIO", L"Command", L"pData"}, DISP_E_UNKNOWNNAME, {11, DISPID_UNKNOWN, DISPID_UNKNOWN}},
        {{L"Nothing", L"Level"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN, DISPID_UNKNOWN}},
    };
    for (const Case& c : cases) {
        std::vector<LPOLESTR> names;
        for (const wchar_t* n : c.names) names.push_back(const_cast<LPOLESTR>(n));
        // Each slot starts at 999 so the comparison proves every slot is written: DISPID_UNKNOWN
        // for each unknown name, while a known method in slot 0 still gets its id (11 for
        // DirectIO) even though the call as a whole fails.
        std::vector<DISPID> ids(names.size(), 999);
        EXPECT_EQ(so_->GetIDsOfNames(IID_NULL, names.data(), static_cast<UINT>(names.size()), 0x400, ids.data()),
                  c.expected);
        EXPECT_EQ(ids, c.ids);
    }

    LPOLESTR names[] = {const_cast<LPOLESTR>(L"Close")};
    DISPID id = 0;
    // A non-null riid is refused before any lookup; null name or id arrays, or a count of zero,
    // are E_INVALIDARG.
    EXPECT_EQ(so_->GetIDsOfNames(IID_IDispatch, names, 1, 0x400, &id), DISP_E_UNKNOWNINTERFACE);
    EXPECT_EQ(so_->GetIDsOfNames(IID_NULL, nullptr, 1, 0x400, &id), E_INVALIDARG);
    EXPECT_EQ(so_->GetIDsOfNames(IID_NULL, names, 1, 0x400, nullptr), E_INVALIDARG);
    EXPECT_EQ(so_->GetIDsOfNames(IID_NULL, names, 0, 0x400, &id), E_INVALIDARG);
}

// Every form a long may arrive in reaches the method as the same number:
// CheckHealth's entry line shows the value it received.
TEST_F(ComServerTest, LongArgumentsAreCoercedFromCompatibleTypes) {
    // The by-reference targets hold values that differ from every by-value case, so the logged
    // Level shows which value was read.
    LONG longTarget = 9;
    SHORT shortTarget = 5;
    BSTR textTarget = platform::AnsiToBstr("31");
    VARIANT inner = Long(4);
    struct Case {
        const char* what;
        VARIANT argument;
        std::int32_t received;
    };
    // VT_BOOL true arrives as -1 because VARIANT_TRUE is -1, and VT_R8 2.0 arrives as the whole
    // number 2.
    const Case cases[] = {
        {"VT_I4", Long(7), 7},
        {"VT_I2", Short(-3), -3},
        {"VT_UI1", Byte(200), 200},
        {"VT_BOOL true", Bool(true), -1},
        {"VT_BOOL false", Bool(false), 0},
        {"VT_R8", Double(2.0), 2},
        {"VT_BYREF|VT_I4", Ref(VT_I4, &longTarget), 9},
        {"VT_BYREF|VT_I2", Ref(VT_I2, &shortTarget), 5},
        {"VT_BYREF|VT_BSTR", Ref(VT_BSTR, &textTarget), 31},
        {"VT_BYREF|VT_VARIANT", Ref(VT_VARIANT, &inner), 4},
    };
    for (const Case& c : cases) {
        // Mark sets the point from which NewEntries collects lines, so each case sees only its own
        // call's entry.
        Mark();
        Args args{c.argument};
        VARIANT result;
        VariantInit(&result);
        ASSERT_EQ(Call(Object(), kCheckHealth, args, &result), S_OK) << c.what;
        EXPECT_EQ(NewEntries(), std::vector<std::string>{"=> CMintVaultSO::CheckHealth(Level=" +
                                                         std::to_string(c.received) + ")"})
            << c.what;
        EXPECT_EQ(V_VT(&result), VT_I4) << c.what;
        // The fixture's object is not claimed, so CheckHealth runs and answers OPOS_E_NOTCLAIMED;
        // the OPOS code travels in the result while the HRESULT stays S_OK.
        EXPECT_EQ(V_I4(&result), opos::OPOS_E_NOTCLAIMED) << c.what;
    }
    {
        // A text that reads as a number.
        Mark();
        Args args{Text("12")};
        ASSERT_EQ(Call(Object(), kCheckHealth, args), S_OK);
        EXPECT_EQ(NewEntries(), std::vector<std::string>{"=> CMintVaultSO::CheckHealth(Level=12)"});
    }
    // textTarget was only referenced by a Ref VARIANT, so Args never freed it.
    SysFreeString(textTarget);
}

TEST_F(ComServerTest, ResultsComeBackAsTheirTypes) {
    // result starts as VT_I4 77 so each check proves the call overwrote it.
    VARIANT result = Long(77);
    {
        Args args{Long(opos::PIDX_ServiceObjectVersion)};
        ASSERT_EQ(Call(Object(), kGetPropertyNumber, args, &result), S_OK);
        EXPECT_EQ(V_VT(&result), VT_I4);
        // The version number is compared as the exact value the object reports.
        EXPECT_EQ(V_I4(&result), 1006007);
    }
    {
        Args args{Long(opos::PIDX_DeviceDescription)};
        ASSERT_EQ(Call(Object(), kGetPropertyString, args, &result), S_OK);
        ASSERT_EQ(V_VT(&result), VT_BSTR);
        EXPECT_EQ(platform::BstrToAnsi(V_BSTR(&result)), "MintVault OPOS CashChanger");
        // The returned BSTR belongs to the caller; clearing it also resets result before the next
        // call.
        VariantClear(&result);
        // Without a place for the result the text is freed (the leak checker
        // of the sanitizer build watches this).
        ASSERT_EQ(Call(Object(), kGetPropertyString, args, nullptr), S_OK);
    }
    {
        // The setters return nothing: an empty result.
        result = Long(77);
        // result is seeded again as a VT_I4 so VT_EMPTY afterwards shows the setter actively
        // emptied it rather than leaving it untouched.
        Args args{Long(opos::PIDX_FreezeEvents), Long(1)};
        ASSERT_EQ(Call(Object(), kSetPropertyNumber, args, &result), S_OK);
        EXPECT_EQ(V_VT(&result), VT_EMPTY);
    }
    {
        // VB-style clients add DISPATCH_PROPERTYGET when they use the result.
        Args args{Long(opos::PIDX_ServiceObjectVersion)};
        // The combined flags must be accepted as a method call; only a pure property get or put is
        // refused.
        ASSERT_EQ(Call(Object(), kGetPropertyNumber, args, &result, nullptr, DISPATCH_METHOD | DISPATCH_PROPERTYGET),
                  S_OK);
        EXPECT_EQ(V_I4(&result), 1006007);
    }
}

TEST_F(ComServerTest, ArgumentsThatDoNotFitAreRefusedWithTheirIndex) {
    LONG data = 1;
    BSTR text = platform::AnsiToBstr("x");
    // The fake control object serves here as an object argument where a number or text is
    // required.
    fake_co::FakeControlObject co;
    struct Case {
        const char* what;
        VARIANT command;
        VARIANT pData;
        VARIANT pString;
        HRESULT expected;
        UINT argErr;  // index in rgvarg: the last parameter is 0
    };
    // argErr counts from the end of rgvarg: 2 is Command, 1 is pData and 0 is pString. A
    // by-reference VT_I4 that is null passes for pData elsewhere, but a null VT_I2 or VARIANT
    // reference cannot be read for coercion and is refused.
    const Case cases[] = {
        {"text that is no number", Text("abc"), Ref(VT_I4, &data), Ref(VT_BSTR, &text), DISP_E_TYPEMISMATCH, 2},
        {"an object for a number", Dispatch(&co), Ref(VT_I4, &data), Ref(VT_BSTR, &text), DISP_E_TYPEMISMATCH, 2},
        {"null for a number", Of(VT_NULL), Ref(VT_I4, &data), Ref(VT_BSTR, &text), DISP_E_TYPEMISMATCH, 2},
        {"an error value", [] { VARIANT v = Of(VT_ERROR); V_ERROR(&v) = E_FAIL; return v; }(), Ref(VT_I4, &data),
         Ref(VT_BSTR, &text), DISP_E_TYPEMISMATCH, 2},
        {"an array", Of(VT_ARRAY | VT_I4), Ref(VT_I4, &data), Ref(VT_BSTR, &text), DISP_E_TYPEMISMATCH, 2},
        {"a null reference", Ref(VT_I4, nullptr), Ref(VT_I4, &data), Ref(VT_BSTR, &text), DISP_E_TYPEMISMATCH, 2},
        {"a missing command", Missing(), Ref(VT_I4, &data), Ref(VT_BSTR, &text), DISP_E_PARAMNOTOPTIONAL, 2},
        // pData and pString take any form that coerces (see below), but not these.
        {"pData as text that is no number", Long(5), Text("abc"), Ref(VT_BSTR, &text), DISP_E_TYPEMISMATCH, 1},
        {"pData null", Long(5), Of(VT_NULL), Ref(VT_BSTR, &text), DISP_E_TYPEMISMATCH, 1},
        {"pData as a null variant reference", Long(5), Ref(VT_VARIANT, nullptr), Ref(VT_BSTR, &text),
         DISP_E_TYPEMISMATCH, 1},
        {"pData as a null short reference", Long(5), Ref(VT_I2, nullptr), Ref(VT_BSTR, &text), DISP_E_TYPEMISMATCH,
         1},
        {"pData missing", Long(5), Missing(), Ref(VT_BSTR, &text), DISP_E_PARAMNOTOPTIONAL, 1},
        {"pString null", Long(5), Ref(VT_I4, &data), Of(VT_NULL), DISP_E_TYPEMISMATCH, 0},
        {"pString as an object", Long(5), Ref(VT_I4, &data), Dispatch(&co), DISP_E_TYPEMISMATCH, 0},
        {"pString missing", Long(5), Ref(VT_I4, &data), Missing(), DISP_E_PARAMNOTOPTIONAL, 0},
    };
    for (const Case& c : cases) {
        Mark();
        Args args{c.command, c.pData, c.pString};
        UINT argErr = 99;
        // DirectIO is called without a result, so refusals are checked only through the HRESULT,
        // argErr and the absence of an entry line.
        EXPECT_EQ(Call(Object(), kDirectIO, args, nullptr, &argErr), c.expected) << c.what;
        EXPECT_EQ(argErr, c.argErr) << c.what;
        EXPECT_TRUE(NewEntries().empty()) << c.what << ": the method must not run";
    }
    // Every case was refused before DirectIO ran, so the stored register id still reads "1".
    EXPECT_EQ(so_->cashRegId, "1");
    SysFreeString(text);
}

// Wrong counts, named arguments, unknown members and malformed parameters:
// the error code, the argument index where there is one, and no method run.
TEST_F(ComServerTest, MalformedCallsAreRefusedWithoutRunningTheMethod) {
    // argErr is preset to this value, so a case expecting kUntouched proves the refusal wrote no
    // index.
    constexpr UINT kUntouched = 99;
    // Invokes with cArgs arguments (last first, as rgvarg holds them) of
    // which the first cNamed are named with the DISPIDs given.
    const auto invoke = [](IDispatch* d, DISPID member, std::vector<VARIANT> rgvarg, std::vector<DISPID> named,
                           UINT* argErr, WORD flags = DISPATCH_METHOD) {
        // rgvarg and named are taken by value, so the DISPPARAMS points into the lambda's own
        // copies for the length of the call.
        DISPPARAMS p{rgvarg.empty() ? nullptr : rgvarg.data(), named.empty() ? nullptr : named.data(),
                     static_cast<UINT>(rgvarg.size()), static_cast<UINT>(named.size())};
        // No result and no EXCEPINFO are passed, so refusals cannot depend on either.
        return d->Invoke(member, IID_NULL, 0x400, flags, &p, nullptr, nullptr, argErr);
    };
    LONG data = 0;
    BSTR text = nullptr;
    struct Case {
        const char* what;
        std::function<HRESULT(IDispatch*, UINT*)> call;
        HRESULT expected;
        UINT argErr;
    };
    // Named arguments are checked before the count: with a named argument the answer is
    // DISP_E_PARAMNOTFOUND at index 0 even when the count is also wrong. More names than arguments
    // is E_INVALIDARG, with no index.
    const Case cases[] = {
        {"too few arguments", [&](IDispatch* d, UINT* e) { return invoke(d, kCheckHealth, {}, {}, e); },
         DISP_E_BADPARAMCOUNT, kUntouched},
        {"too many arguments",
         [&](IDispatch* d, UINT* e) { return invoke(d, kCheckHealth, {Long(2), Long(1)}, {}, e); },
         DISP_E_BADPARAMCOUNT, kUntouched},
        {"an argument for none", [&](IDispatch* d, UINT* e) { return invoke(d, kCloseService, {Long(1)}, {}, e); },
         DISP_E_BADPARAMCOUNT, kUntouched},
        // No parameter has a name: a named argument (rgvarg[0]) matches none.
        {"a named argument", [&](IDispatch* d, UINT* e) { return invoke(d, kCheckHealth, {Long(1)}, {0}, e); },
         DISP_E_PARAMNOTFOUND, 0},
        {"a named argument after positional ones",
         [&](IDispatch* d, UINT* e) {
             // rgvarg[0] is pString here, and naming it with DISPID 2 still matches no parameter.
             return invoke(d, kDirectIO, {Ref(VT_BSTR, &text), Ref(VT_I4, &data), Long(5)}, {2}, e);
         },
         DISP_E_PARAMNOTFOUND, 0},
        {"DISPID_PROPERTYPUT named in a method call",
         [&](IDispatch* d, UINT* e) { return invoke(d, kCheckHealth, {Long(1)}, {DISPID_PROPERTYPUT}, e); },
         DISP_E_PARAMNOTFOUND, 0},
        {"a named argument and a wrong count",
         [&](IDispatch* d, UINT* e) { return invoke(d, kCheckHealth, {Long(1), Long(2)}, {0}, e); },
         DISP_E_PARAMNOTFOUND, 0},
        {"more names than arguments",
         [&](IDispatch* d, UINT* e) { return invoke(d, kCheckHealth, {Long(1)}, {0, 1}, e); }, E_INVALIDARG,
         kUntouched},
        {"a missing argument", [&](IDispatch* d, UINT* e) { return invoke(d, kCheckHealth, {Missing()}, {}, e); },
         DISP_E_PARAMNOTOPTIONAL, 0},
        {"no DISPPARAMS",
         [](IDispatch* d, UINT* e) {
             // A null DISPPARAMS is refused before the member is even looked at.
             return d->Invoke(kCloseService, IID_NULL, 0x400, DISPATCH_METHOD, nullptr, nullptr, nullptr, e);
         },
         E_INVALIDARG, kUntouched},
        {"no argument array",
         [](IDispatch* d, UINT* e) {
             // A count of 1 with a null argument array is refused rather than dereferenced.
             DISPPARAMS p{nullptr, nullptr, 1, 0};
             return d->Invoke(kCheckHealth, IID_NULL, 0x400, DISPATCH_METHOD, &p, nullptr, nullptr, e);
         },
         E_INVALIDARG, kUntouched},
        {"an interface id",
         [](IDispatch* d, UINT* e) {
             DISPPARAMS p{nullptr, nullptr, 0, 0};
             return d->Invoke(kCloseService, IID_IDispatch, 0x400, DISPATCH_METHOD, &p, nullptr, nullptr, e);
         },
         DISP_E_UNKNOWNINTERFACE, kUntouched},
        {"DISPID 0", [&](IDispatch* d, UINT* e) { return invoke(d, 0, {}, {}, e); }, DISP_E_MEMBERNOTFOUND,
         kUntouched},
        {"DISPID 25", [&](IDispatch* d, UINT* e) { return invoke(d, 25, {}, {}, e); }, DISP_E_MEMBERNOTFOUND,
         kUntouched},
        {"DISPID_UNKNOWN", [&](IDispatch* d, UINT* e) { return invoke(d, DISPID_UNKNOWN, {}, {}, e); },
         DISP_E_MEMBERNOTFOUND, kUntouched},
        {"a property get",
         [&](IDispatch* d, UINT* e) { return invoke(d, kCloseService, {}, {}, e, DISPATCH_PROPERTYGET); },
         DISP_E_MEMBERNOTFOUND, kUntouched},
        {"a property put",
         [&](IDispatch* d, UINT* e) {
             return invoke(d, kCheckHealth, {Long(1)}, {DISPID_PROPERTYPUT}, e, DISPATCH_PROPERTYPUT);
         },
         DISP_E_MEMBERNOTFOUND, kUntouched},
    };
    // Each case runs twice, once with an index out-parameter and once without, and neither run may
    // produce an entry line.
    for (const Case& c : cases) {
        Mark();
        UINT argErr = kUntouched;
        EXPECT_EQ(c.call(Object(), &argErr), c.expected) << c.what;
        EXPECT_EQ(argErr, c.argErr) << c.what;
        // Without a place for the index the answer is the same.
        EXPECT_EQ(c.call(Object(), nullptr), c.expected) << c.what;
        EXPECT_TRUE(NewEntries().empty()) << c.what << ": the method must not run";
    }
}

TEST_F(ComServerTest, DirectIOGetsTheCallersReferences) {
    struct Case {
        const char* what;
        bool throughVariants;
    };
    // The two rounds pass the same values, either as typed references or through VARIANT
    // references; the method must log and store the same either way.
    for (const Case& c : {Case{"VT_BYREF|VT_I4, VT_BYREF|VT_BSTR", false}, Case{"VT_BYREF|VT_VARIANT", true}}) {
        Mark();
        LONG data = 42;
        BSTR text = platform::AnsiToBstr("K7");
        // Keeping the original pointer lets the test prove the BSTR was neither freed nor swapped
        // by the call.
        const BSTR original = text;
        VARIANT dataHolder = Long(42);
        VARIANT textHolder;
        VariantInit(&textHolder);
        V_VT(&textHolder) = VT_BSTR;
        // textHolder shares text's BSTR without owning a copy, so only the single SysFreeString
        // below frees it.
        V_BSTR(&textHolder) = text;
        // Args has deleted copy operations, so this initialization relies on the braced temporary
        // being built in place.
        Args args = c.throughVariants ? Args{Long(opos::COMMAND_SET_CASHREG_ID), Ref(VT_VARIANT, &dataHolder),
                                             Ref(VT_VARIANT, &textHolder)}
                                      : Args{Long(opos::COMMAND_SET_CASHREG_ID), Ref(VT_I4, &data),
                                             Ref(VT_BSTR, &text)};
        VARIANT result;
        VariantInit(&result);
        ASSERT_EQ(Call(Object(), kDirectIO, args, &result), S_OK) << c.what;
        EXPECT_EQ(V_I4(&result), opos::OPOS_SUCCESS) << c.what;
        // COMMAND_SET_CASHREG_ID makes DirectIO store pString as the cash register id, logged as
        // Command=5.
        EXPECT_EQ(so_->cashRegId, "K7") << c.what;
        EXPECT_TRUE(HasNewLine("=> CMintVaultSO::DirectIO: Command=5, pData=42, pString=K7")) << c.what;
        // Read in place, never replaced or written back.
        EXPECT_EQ(data, 42);
        EXPECT_EQ(text, original);
        EXPECT_EQ(V_I4(&dataHolder), 42);
        EXPECT_EQ(V_BSTR(&textHolder), original);
        SysFreeString(text);
    }
    {
        // Null references reach the method as null pointers, which it refuses.
        Mark();
        // Here the null references reach DirectIO, which answers OPOS_E_FAILURE inside an S_OK
        // call; only the OPOS result signals the refusal.
        Args args{Long(opos::COMMAND_SET_CASHREG_ID), Ref(VT_I4, nullptr), Ref(VT_BSTR, nullptr)};
        VARIANT result;
        VariantInit(&result);
        ASSERT_EQ(Call(Object(), kDirectIO, args, &result), S_OK);
        EXPECT_EQ(V_I4(&result), opos::OPOS_E_FAILURE);
        EXPECT_TRUE(HasNewLine("=> CMintVaultSO::DirectIO: Command=5, pData=(null), pString=(null)"));
    }
}

// DirectIO only reads pData and pString: any form that coerces reaches it as
// a pointer to a copy, and the caller's values are left as they were.
TEST_F(ComServerTest, DirectIOTakesCoercedCopiesOfOtherForms) {
    // The by-reference values differ from the by-value ones, so the logged pData and pString show
    // which value was read.
    BSTR k7 = platform::AnsiToBstr("K7");
    SHORT shortTarget = 12;
    VARIANT innerShort = Short(4);
    VARIANT innerLong = Long(9);
    struct Case {
        const char* what;
        VARIANT pData;
        VARIANT pString;
        const char* entry;
    };
    // VT_EMPTY reaches DirectIO as 0 for pData and as empty text for pString; numbers given for
    // pString arrive as their decimal text.
    const Case cases[] = {
        {"pData VT_I4 by value", Long(7), Ref(VT_BSTR, &k7), "pData=7, pString=K7"},
        {"pData VT_I2", Short(-3), Ref(VT_BSTR, &k7), "pData=-3, pString=K7"},
        {"pData VT_BYREF|VT_I2", Ref(VT_I2, &shortTarget), Ref(VT_BSTR, &k7), "pData=12, pString=K7"},
        {"pData VT_BYREF|VT_VARIANT at a VT_I2", Ref(VT_VARIANT, &innerShort), Ref(VT_BSTR, &k7),
         "pData=4, pString=K7"},
        {"pData VT_EMPTY", Of(VT_EMPTY), Ref(VT_BSTR, &k7), "pData=0, pString=K7"},
        {"pData VT_BSTR", Text("12"), Ref(VT_BSTR, &k7), "pData=12, pString=K7"},
        {"pData VT_BOOL", Bool(true), Ref(VT_BSTR, &k7), "pData=-1, pString=K7"},
        {"pString VT_BSTR by value", Long(0), Text("K8"), "pData=0, pString=K8"},
        {"pString a null BSTR by value", Long(0), Of(VT_BSTR), "pData=0, pString="},
        {"pString VT_I4", Long(0), Long(5), "pData=0, pString=5"},
        {"pString VT_BYREF|VT_I2", Long(0), Ref(VT_I2, &shortTarget), "pData=0, pString=12"},
        {"pString VT_BYREF|VT_VARIANT at a VT_I4", Long(0), Ref(VT_VARIANT, &innerLong), "pData=0, pString=9"},
        {"pString VT_EMPTY", Long(0), Of(VT_EMPTY), "pData=0, pString="},
    };
    for (const Case& c : cases) {
        Mark();
        // Each case gets a fresh Args, which frees the Text values it copied from the table.
        Args args{Long(opos::COMMAND_SET_CASHREG_ID), c.pData, c.pString};
        VARIANT result;
        VariantInit(&result);
        ASSERT_EQ(Call(Object(), kDirectIO, args, &result), S_OK) << c.what;
        EXPECT_EQ(V_VT(&result), VT_I4) << c.what;
        EXPECT_EQ(NewEntries(),
                  std::vector<std::string>{std::string("=> CMintVaultSO::DirectIO: Command=5, ") + c.entry})
            << c.what;
    }
    // Read, never converted in place or written back.
    EXPECT_EQ(platform::BstrToAnsi(k7), "K7");
    // Each by-reference source is checked after all cases have run, so a write-back by any of them
    // would show.
    EXPECT_EQ(shortTarget, 12);
    EXPECT_EQ(V_VT(&innerShort), VT_I2);
    EXPECT_EQ(V_I2(&innerShort), 4);
    EXPECT_EQ(V_VT(&innerLong), VT_I4);
    EXPECT_EQ(V_I4(&innerLong), 9);
    SysFreeString(k7);
}

// A text parameter (SetPropertyString's String) from each form a client may
// send, as its entry line shows it.
TEST_F(ComServerTest, TextArgumentsAreCoercedFromCompatibleTypes) {
    BSTR byReference = platform::AnsiToBstr("by reference");
    // inner owns its BSTR and is cleared at the end; the Ref case only points at it.
    VARIANT inner = Text("inner");
    struct Case {
        const char* what;
        VARIANT text;
        HRESULT expected;
        const char* received;  // when accepted
    };
    // Numbers become their decimal text and a null BSTR becomes empty text, while VT_NULL and a
    // null BSTR reference are refused.
    const Case cases[] = {
        {"VT_BSTR", Text("EUR"), S_OK, "EUR"},
        {"VT_BYREF|VT_BSTR", Ref(VT_BSTR, &byReference), S_OK, "by reference"},
        {"VT_BYREF|VT_VARIANT at a VT_BSTR", Ref(VT_VARIANT, &inner), S_OK, "inner"},
        {"a null BSTR", Of(VT_BSTR), S_OK, ""},
        {"VT_I4", Long(5), S_OK, "5"},
        {"VT_I2", Short(-2), S_OK, "-2"},
        {"VT_NULL", Of(VT_NULL), DISP_E_TYPEMISMATCH, nullptr},
        {"a null VT_BYREF|VT_BSTR", Ref(VT_BSTR, nullptr), DISP_E_TYPEMISMATCH, nullptr},
    };
    for (const Case& c : cases) {
        Mark();
        // The property index is fixed, so the case's text argument is the only thing that varies.
        Args args{Long(opos::PIDXChan_CurrencyCode), c.text};
        UINT argErr = 99;
        ASSERT_EQ(Call(Object(), kSetPropertyString, args, nullptr, &argErr), c.expected) << c.what;
        if (c.expected == S_OK) {
            EXPECT_EQ(NewEntries(), std::vector<std::string>{"=> CMintVaultSO::SetPropertyString(PropIndex=" +
                                                             std::to_string(opos::PIDXChan_CurrencyCode) +
                                                             ", String=" + c.received + ")"})
                << c.what;
        } else {
            // String is the last parameter, so a refusal reports index 0.
            EXPECT_EQ(argErr, 0u) << c.what;
            EXPECT_TRUE(NewEntries().empty()) << c.what;
        }
    }
    // inner and byReference were only referenced by the cases, so they are freed here rather than
    // by Args.
    VariantClear(&inner);
    SysFreeString(byReference);
}

// Each DISPID reaches its own method: the first entry line of the call is
// that method's.  DISPID 7 is the OPOS Release, not IUnknown::Release.
TEST_F(ComServerTest, EveryDispidReachesItsMethod) {
    fake_co::FakeControlObject co;
    LONG data = 0;
    BSTR text = platform::AnsiToBstr("K7");
    BSTR counts = nullptr;
    // counts and discrepancy start null and false, which is what ReadCashCounts' entry line shows
    // for them.
    VARIANT_BOOL discrepancy = VARIANT_FALSE;
    const std::string currency = std::to_string(opos::PIDXChan_CurrencyCode);
    struct Case {
        std::vector<VARIANT> args;
        std::string entry;
        VARTYPE result;
    };
    // kMethodNames order: DISPID = index + 1.
    const Case cases[] = {
        {{Text("CashChanger"), Text("MVChanger.MintVaultSO"), Dispatch(&co)},
         "OpenService(DeviceClass=CashChanger, DeviceName=MVChanger.MintVaultSO)", VT_I4},
        {{}, "CloseService()", VT_I4},
        {{}, "Close()", VT_I4},
        {{Long(1000)}, "ClaimDevice(Timeout=1000)", VT_I4},
        {{Long(500)}, "Claim(Timeout=500)", VT_I4},
        {{}, "ReleaseDevice()", VT_I4},
        {{}, "Release()", VT_I4},
        {{Long(1)}, "CheckHealth(Level=1)", VT_I4},
        {{}, "ClearInput()", VT_I4},
        {{}, "ClearOutput()", VT_I4},
        {{Long(opos::COMMAND_SET_CASHREG_ID), Ref(VT_I4, &data), Ref(VT_BSTR, &text)},
         "DirectIO: Command=5, pData=0, pString=K7", VT_I4},
        {{}, "GetOpenResult()", VT_I4},
        {{Long(opos::PIDX_ServiceObjectVersion)}, "GetPropertyNumber(8): PIDX_ServiceObjectVersion", VT_I4},
        {{Long(opos::PIDX_DeviceDescription)}, "GetPropertyString(1000002): PIDX_DeviceDescription", VT_BSTR},
        {{Long(opos::PIDX_FreezeEvents), Long(1)}, "SetPropertyNumber(PropIndex=4, Number=1)", VT_EMPTY},
        {{Long(opos::PIDXChan_CurrencyCode), Text("SEK")}, "SetPropertyString(PropIndex=" + currency + ", String=SEK)",
         VT_EMPTY},
        {{}, "BeginDeposit()", VT_I4},
        {{Text("100:2")}, "DispenseCash(CashCounts=100:2)", VT_I4},
        {{Long(300)}, "DispenseChange(Amount=300)", VT_I4},
        {{Long(opos::CHAN_DEPOSIT_CHANGE)}, "EndDeposit(Success=1)", VT_I4},
        {{}, "FixDeposit()", VT_I4},
        {{Long(11)}, "PauseDeposit(Control=11)", VT_I4},
        {{Ref(VT_BSTR, &counts), Ref(VT_BOOL, &discrepancy)}, "ReadCashCounts(pCashCounts=, pDiscrepancy=false)",
         VT_I4},
        {{Bool(true)}, "COFreezeEvents(Freeze=true)", VT_I4},
    };
    // Keeps the table the same length as the DISPID range walked below, so a missing or extra case
    // fails to compile.
    static_assert(sizeof cases / sizeof cases[0] == 24, "one case per method");
    for (DISPID id = 1; id <= 24; ++id) {
        const Case& c = cases[id - 1];
        const std::string name = platform::WideToAnsi(kMethodNames[id - 1]);
        // Checks the name-to-id lookup for each row too, so the table cannot drift from
        // kMethodNames.
        ASSERT_EQ(IdOf(kMethodNames[id - 1]), id) << name;
        Mark();
        // The case lists arguments first parameter first, so they are reversed here into the order
        // rgvarg uses.
        std::vector<VARIANT> rgvarg(c.args.rbegin(), c.args.rend());
        DISPPARAMS params{rgvarg.empty() ? nullptr : rgvarg.data(), nullptr, static_cast<UINT>(rgvarg.size()), 0};
        // Seeded with a VT_I4 so the two setters' VT_EMPTY proves they cleared it.
        VARIANT result = Long(77);
        ASSERT_EQ(Object()->Invoke(id, IID_NULL, 0x400, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK)
            << name;
        EXPECT_EQ(V_VT(&result), c.result) << name;
        // Frees GetPropertyString's BSTR; for the VT_I4 and VT_EMPTY results it only resets the
        // tag.
        VariantClear(&result);
        const auto entries = NewEntries();
        ASSERT_FALSE(entries.empty()) << name;
        // Only the first entry is compared, because a method may log further lines after its own.
        EXPECT_EQ(entries.front(), "=> CMintVaultSO::" + c.entry) << name;
    }
    // Release (DISPID 7) left the COM reference count alone: still ours alone.
    EXPECT_EQ(so_->AddRef(), 2u);
    // Release here returns 1 again, so the count ends as the fixture left it.
    EXPECT_EQ(so_->Release(), 1u);
    // Each loop copy shares its BSTR with the table entry, so clearing the copy frees the string
    // the case held; the table is not read again after this.
    for (const Case& c : cases)
        for (VARIANT v : c.args)
            if (V_VT(&v) == VT_BSTR) VariantClear(&v);
    SysFreeString(text);
}

TEST_F(ComServerTest, ReadCashCountsTakesItsReferences) {
    BSTR counts = nullptr;
    VARIANT_BOOL discrepancy = VARIANT_FALSE;
    LONG cBool = 0;
    struct Case {
        const char* what;
        VARIANT pCashCounts;
        VARIANT pDiscrepancy;
        HRESULT expected;
    };
    // The flag must arrive by reference: a VT_I4 reference is taken as a C BOOL, but a flag or
    // count passed by value is a type mismatch.
    const Case cases[] = {
        {"VT_BOOL by reference", Ref(VT_BSTR, &counts), Ref(VT_BOOL, &discrepancy), S_OK},
        {"a C BOOL by reference", Ref(VT_BSTR, &counts), Ref(VT_I4, &cBool), S_OK},
        {"the flag by value", Ref(VT_BSTR, &counts), Bool(false), DISP_E_TYPEMISMATCH},
        {"the counts by value", Text(""), Ref(VT_BOOL, &discrepancy), DISP_E_TYPEMISMATCH},
    };
    for (const Case& c : cases) {
        Args args{c.pCashCounts, c.pDiscrepancy};
        VARIANT result;
        VariantInit(&result);
        ASSERT_EQ(Call(Object(), kReadCashCounts, args, &result), c.expected) << c.what;
        // Not supported by this device.
        if (c.expected == S_OK) {
            EXPECT_EQ(V_I4(&result), opos::OPOS_E_ILLEGAL) << c.what;
        }
    }
}

TEST_F(ComServerTest, COFreezeEventsTakesBooleansAndNumbers) {
    // The object is claimed first, so COFreezeEvents answers OPOS_SUCCESS instead of refusing.
    DriveTo(SOStateClaimed);
    struct Case {
        VARIANT freeze;
        std::int32_t frozen;
    };
    // Any nonzero value is stored as 1, including VARIANT_TRUE (-1) and the text "-1".
    const Case cases[] = {{Bool(true), 1}, {Bool(false), 0}, {Long(1), 1}, {Long(0), 0}, {Text("-1"), 1}};
    for (const Case& c : cases) {
        Args args{c.freeze};
        VARIANT result;
        VariantInit(&result);
        ASSERT_EQ(Call(Object(), kCOFreezeEvents, args, &result), S_OK);
        EXPECT_EQ(V_I4(&result), opos::OPOS_SUCCESS);
        EXPECT_EQ(so_->coFreezeEvents, c.frozen);
    }
}

TEST_F(ComServerTest, OpenServiceGetsTheControlObjectAsDispatchOrUnknown) {
    fake_co::FakeControlObject co;
    for (bool asUnknown : {false, true}) {
        Args args{Text("CashChanger"), Text("MVChanger.MintVaultSO"),
                  asUnknown ? Unknown(static_cast<IUnknown*>(&co)) : Dispatch(&co)};
        VARIANT result;
        VariantInit(&result);
        ASSERT_EQ(Call(Object(), kOpenService, args, &result), S_OK);
        EXPECT_EQ(V_I4(&result), opos::OPOS_SUCCESS);
        EXPECT_EQ(CMintVaultSO::dataEventQueue.GetCODispatch(), static_cast<IDispatch*>(&co));
        EXPECT_EQ(CMintVaultSO::warnErrEventQueue.GetCODispatch(), static_cast<IDispatch*>(&co));
        Args none;
        // Closing between rounds returns the object to the closed state, so the second open starts
        // as the first did.
        ASSERT_EQ(Call(Object(), kCloseService, none, &result), S_OK);
        EXPECT_EQ(V_I4(&result), opos::OPOS_SUCCESS);
    }
    // A text that is no object.
    Args args{Text("CashChanger"), Text("x"), Text("co")};
    UINT argErr = 9;
    EXPECT_EQ(Call(Object(), kOpenService, args, nullptr, &argErr), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 0u);
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateClosed);
}

// ---- class factory and unload check ---------------------------------------------

class ComFactoryTest : public ComServerTest {
protected:
    void SetUp() override {
        // Releasing the fixture's own object makes the unload check start at zero objects.
        ComServerTest::SetUp();
        // Start without a live object.
        so_->Release();
        // Nulling so_ leaves the fixture with no pointer to the released object.
        so_ = nullptr;
    }

    // Each call adds a factory reference that the caller must Release, and the unload check counts
    // it while held.
    IClassFactory* Factory() {
        IClassFactory* factory = nullptr;
        EXPECT_EQ(com_server::GetClassObject(mv_com::kClsidMintVaultSO, IID_IClassFactory,
                                             reinterpret_cast<void**>(&factory)),
                  S_OK);
        return factory;
    }
};

TEST_F(ComFactoryTest, ClassObjectOnlyForOurClass) {
    void* got = reinterpret_cast<void*>(1);
    // The dispatch IID is used here as a CLSID the server does not serve.
    EXPECT_EQ(com_server::GetClassObject(mv_com::kIidMintVaultSODispatch, IID_IClassFactory, &got),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(com_server::GetClassObject(mv_com::kClsidMintVaultSO, IID_IClassFactory, nullptr), E_POINTER);
    got = reinterpret_cast<void*>(1);
    // The class object hands out only IClassFactory; asking it for IDispatch is refused and the
    // out pointer is set to null.
    EXPECT_EQ(com_server::GetClassObject(mv_com::kClsidMintVaultSO, IID_IDispatch, &got), E_NOINTERFACE);
    EXPECT_EQ(got, nullptr);
}

TEST_F(ComFactoryTest, FactoryMakesANewObjectPerRequest) {
    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);

    IDispatch* first = nullptr;
    IDispatch* second = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&first)), S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, mv_com::kIidMintVaultSODispatch, reinterpret_cast<void**>(&second)),
              S_OK);
    EXPECT_NE(first, second);
    // The creator's reference was given back: ours is the only one.
    EXPECT_EQ(first->Release(), 0u);
    EXPECT_EQ(second->Release(), 0u);

    fake_co::FakeControlObject outer;
    void* got = reinterpret_cast<void*>(1);
    // An outer object means aggregation, which is refused before any object is made.
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IUnknown, &got), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(got, nullptr);
    got = reinterpret_cast<void*>(1);
    // Mark comes before the refused creation, so the destructor line seen afterwards can only come
    // from that object.
    Mark();
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &got), E_NOINTERFACE);
    EXPECT_EQ(got, nullptr);
    EXPECT_TRUE(HasNewLine("== CMintVaultSO::~CMintVaultSO")) << "the refused object is destroyed again";
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, nullptr), E_POINTER);
    factory->Release();
}

TEST_F(ComFactoryTest, CannotUnloadWhileObjectsLocksOrFactoryReferencesLive) {
    // With no objects, locks or factory references the module may unload.
    EXPECT_EQ(com_server::CanUnloadNow(), S_OK);

    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(com_server::CanUnloadNow(), S_FALSE) << "a client holds the factory";

    IDispatch* object = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&object)), S_OK);
    // The lock outlives the factory reference released next.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    EXPECT_EQ(com_server::CanUnloadNow(), S_FALSE) << "an object lives and a lock is held";

    object->Release();
    EXPECT_EQ(com_server::CanUnloadNow(), S_FALSE) << "a lock is held";
    // LockServer is reached through the factory, which counts while held.
    factory = Factory();
    // LockServer(FALSE) drops the lock taken earlier, and then only this factory reference holds
    // the module.
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory->Release();
    EXPECT_EQ(com_server::CanUnloadNow(), S_OK);
}

TEST_F(ComFactoryTest, CannotUnloadWhileTheDeviceLibraryHoldsOurCallbacks) {
    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    IDispatch* object = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&object)), S_OK);
    factory->Release();

    // The control object is a null dispatch; open and claim still succeed, and the claim loads the
    // device library.
    Args open{Text("CashChanger"), Text("MVChanger.MintVaultSO"), Dispatch(nullptr)};
    Args claim{Long(1000)};
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(Call(object, kOpenService, open, &result), S_OK);
    ASSERT_EQ(Call(object, kClaimDevice, claim, &result), S_OK);
    ASSERT_EQ(V_I4(&result), opos::OPOS_SUCCESS);
    void* status = nullptr;
    void* error = nullptr;
    void* cashLevel = nullptr;
    // The fake reports the callback addresses handed to it; a non-null status callback proves
    // registration took place.
    fake_.registeredCallbacks(&status, &error, &cashLevel);
    ASSERT_NE(status, nullptr) << "the claim registered our callbacks";

    // The object goes; the claimed library and its callbacks stay.
    object->Release();
    // hMVLogics is a static member, so the library stays loaded after its object is gone; with no
    // locks left, only the loaded library keeps CanUnloadNow at S_FALSE.
    ASSERT_NE(CMintVaultSO::hMVLogics, nullptr);
    EXPECT_EQ(server_lock::LockCount(), 0);
    EXPECT_EQ(com_server::CanUnloadNow(), S_FALSE);

    // A later object releases the device, which frees the library.
    factory = Factory();
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&object)), S_OK);
    factory->Release();
    Args none;
    // The new object can release the device because the claim lives in static state, not in the
    // object that made it.
    ASSERT_EQ(Call(object, kReleaseDevice, none, &result), S_OK);
    ASSERT_EQ(V_I4(&result), opos::OPOS_SUCCESS);
    ASSERT_EQ(Call(object, kCloseService, none, &result), S_OK);
    object->Release();
    EXPECT_EQ(CMintVaultSO::hMVLogics, nullptr);
    EXPECT_EQ(com_server::CanUnloadNow(), S_OK);
}

// ---- the built library: registration and creation by ProgID --------------------

using DllGetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using DllFn = HRESULT(STDAPICALLTYPE*)();

class ComModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This fixture makes its own temporary directory, for the store file and for the module's
        // logs.
        dir_ = test_support::MakeTempDir("com");
        ASSERT_FALSE(dir_.empty());
        store_ = dir_ + "/registry";
        // MVLOGS points the module's logs into the same directory.
        platform::SetEnvironmentText("MVLOGS", dir_.c_str());
        platform::SetEnvironmentText("MV_COM_REGISTRY", store_.c_str());
        // Stays loaded, as COM keeps an in-process server.
        module_ = platform::LoadDynamicLibrary(MV_CHANGER_MODULE);
        ASSERT_NE(module_, nullptr) << MV_CHANGER_MODULE;
        // All four exports must resolve before any test runs; each test calls them through these
        // pointers.
        canUnloadNow_ = reinterpret_cast<DllFn>(platform::ResolveExport(module_, "DllCanUnloadNow"));
        getClassObject_ = reinterpret_cast<DllGetClassObjectFn>(platform::ResolveExport(module_, "DllGetClassObject"));
        registerServer_ = reinterpret_cast<DllFn>(platform::ResolveExport(module_, "DllRegisterServer"));
        unregisterServer_ = reinterpret_cast<DllFn>(platform::ResolveExport(module_, "DllUnregisterServer"));
        ASSERT_TRUE(canUnloadNow_ && getClassObject_ && registerServer_ && unregisterServer_);
    }
    void TearDown() override {
        platform::SetEnvironmentText("MV_COM_REGISTRY", nullptr);
        platform::SetEnvironmentText("MVLOGS", nullptr);
        test_support::RemoveTree(dir_);
    }

    // The store's lines, without the comment line.
    std::vector<std::string> StoreLines() const {
        std::vector<std::string> lines;
        // The store's lines are filtered so that empty lines and '#' lines are not compared.
        for (const auto& line : device_test::SplitLines(test_support::ReadFile(store_), 0))
            if (!line.empty() && line[0] != '#') lines.push_back(line);
        return lines;
    }

    std::string dir_;
    std::string store_;
    platform::LibraryHandle module_ = nullptr;
    DllFn canUnloadNow_ = nullptr;
    DllGetClassObjectFn getClassObject_ = nullptr;
    DllFn registerServer_ = nullptr;
    DllFn unregisterServer_ = nullptr;
};

TEST_F(ComModuleTest, RegisteredClassIsCreatedByProgIdAndUnregistered) {
    ASSERT_EQ(registerServer_(), S_OK);
    const std::string clsid = "{E9C00F66-5F2D-419F-9F4F-59D05B4DA45C}";
    // The registration must name the file this export was loaded from, so the expected
    // InprocServer32 value is taken from the export's own address.
    const std::string path = platform::ModuleFileNameOfAddress(reinterpret_cast<const void*>(registerServer_));
    ASSERT_FALSE(path.empty());
    // Each line is a key, a value name and the data, separated by tabs; an empty name is the key's
    // default value, and ThreadingModel is the only named value.
    EXPECT_EQ(StoreLines(), (std::vector<std::string>{
                                "MVChanger.MintVaultSO\t\tMVChanger.MintVaultSO",
                                "MVChanger.MintVaultSO\\CLSID\t\t" + clsid,
                                "CLSID\\" + clsid + "\t\tMVChanger.MintVaultSO",
                                "CLSID\\" + clsid + "\\ProgID\t\tMVChanger.MintVaultSO",
                                "CLSID\\" + clsid + "\\InprocServer32\t\t" + path,
                                "CLSID\\" + clsid + "\\InprocServer32\tThreadingModel\tApartment",
                            }));
    // Registering again changes nothing.
    ASSERT_EQ(registerServer_(), S_OK);
    EXPECT_EQ(StoreLines().size(), 6u);

    CLSID found{};
    // The ProgID is looked up in lower case, so the lookup ignores case.
    ASSERT_EQ(platform::CLSIDFromProgIDText("mvchanger.mintvaultso", &found), S_OK);
    EXPECT_TRUE(IsEqualCLSID(found, mv_com::kClsidMintVaultSO));

    IDispatch* object = nullptr;
    ASSERT_EQ(platform::CreateInstanceByProgID(mv_com::kProgId, IID_IDispatch, reinterpret_cast<void**>(&object)),
              S_OK);
    ASSERT_NE(object, nullptr);
    for (std::size_t i = 0; i < sizeof kMethodNames / sizeof kMethodNames[0]; ++i) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(kMethodNames[i])};
        DISPID id = 0;
        EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, 0x400, &id), S_OK);
        EXPECT_EQ(id, static_cast<DISPID>(i + 1));
    }
    Args args{Long(opos::PIDX_ServiceObjectVersion)};
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(Call(object, kGetPropertyNumber, args, &result), S_OK);
    EXPECT_EQ(V_I4(&result), 1006007);

    // A live object keeps the module from unloading, and its last Release lets it go.
    EXPECT_EQ(canUnloadNow_(), S_FALSE) << "an object lives";
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(canUnloadNow_(), S_OK);

    // Unregistering removes every line written, and afterwards both the ProgID lookup and creation
    // fail with CO_E_CLASSSTRING, which also nulls the out pointer.
    ASSERT_EQ(unregisterServer_(), S_OK);
    EXPECT_TRUE(StoreLines().empty());
    EXPECT_EQ(platform::CLSIDFromProgIDText(mv_com::kProgId, &found), CO_E_CLASSSTRING);
    object = reinterpret_cast<IDispatch*>(1);
    EXPECT_EQ(platform::CreateInstanceByProgID(mv_com::kProgId, IID_IDispatch, reinterpret_cast<void**>(&object)),
              CO_E_CLASSSTRING);
    EXPECT_EQ(object, nullptr);
}

TEST_F(ComModuleTest, RegistrationThatCannotBeWrittenIsReportedAsAFailure) {
    // regsvr32 must not report success for a registration that is not there.
    const std::string unwritable = dir_ + "/no-such-folder/registry";
    // The directory does not exist, so the store file cannot be created.
    platform::SetEnvironmentText("MV_COM_REGISTRY", unwritable.c_str());
    EXPECT_EQ(registerServer_(), SELFREG_E_CLASS);
    CLSID found{};
    // The failed registration left nothing behind that a ProgID lookup could find.
    EXPECT_EQ(platform::CLSIDFromProgIDText(mv_com::kProgId, &found), CO_E_CLASSSTRING);
    // Nothing registered there, so nothing to remove.
    EXPECT_EQ(unregisterServer_(), S_OK);
}

TEST_F(ComModuleTest, ExportedClassObjectOnlyForOurClass) {
    void* got = reinterpret_cast<void*>(1);
    // IID_IDispatch here plays a CLSID the module does not serve.
    EXPECT_EQ(getClassObject_(IID_IDispatch, IID_IClassFactory, &got), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(got, nullptr);
    ASSERT_EQ(getClassObject_(mv_com::kClsidMintVaultSO, IID_IClassFactory, &got), S_OK);
    // The factory reference handed out by the export counts toward the module's unload check just
    // as the in-process one does.
    EXPECT_EQ(canUnloadNow_(), S_FALSE) << "the factory is held";
    static_cast<IClassFactory*>(got)->Release();
    EXPECT_EQ(canUnloadNow_(), S_OK);
}

TEST_F(ComModuleTest, UnregisteringWhatWasNeverRegisteredSucceeds) {
    // No store at all: nothing to remove, and no store is made.
    EXPECT_EQ(unregisterServer_(), S_OK);
    // A nonzero answer from access means no store file was created by the unregister.
    EXPECT_NE(access(store_.c_str(), F_OK), 0);

    // Another class's registration stays, and so does our ProgID when it
    // names another class.
    const GUID other = mv_com::kIidMintVaultSODispatch;
    // Registers a different CLSID under our ProgID, with an empty threading model.
    platform::InprocServerRegistration registration{other, mv_com::kProgId, "Other", "/nowhere/other.so", ""};
    ASSERT_EQ(platform::RegisterInprocServer(registration), S_OK);
    const auto before = StoreLines();
    // Unregistering removes only entries that name our class, so this store stays line for line
    // the same.
    EXPECT_EQ(unregisterServer_(), S_OK);
    EXPECT_EQ(StoreLines(), before);
    CLSID found{};
    ASSERT_EQ(platform::CLSIDFromProgIDText(mv_com::kProgId, &found), S_OK);
    EXPECT_TRUE(IsEqualCLSID(found, other));
}

TEST_F(ComModuleTest, CreationByProgIdReportsWhatIsMissing) {
    // Two test GUIDs that differ only in their last byte, one per registration.
    const GUID a = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
    const GUID b = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
    // The registered path points at a file that does not exist.
    ASSERT_EQ(platform::RegisterInprocServer({a, "Test.NoFile", "x", dir_ + "/missing.so", "Apartment"}), S_OK);
    // A library that is no COM server (the fake device library).
    ASSERT_EQ(platform::RegisterInprocServer({b, "Test.NoServer", "x", MV_FAKE_RECORDING_FILE, "Apartment"}), S_OK);
    struct Case {
        const char* progId;
        HRESULT expected;
    };
    // An unknown, empty or backslashed ProgID is no class string at all; a registered one fails
    // later, either loading the file or finding no class object in it.
    const Case cases[] = {
        {"Test.Unknown", CO_E_CLASSSTRING},
        {"", CO_E_CLASSSTRING},
        {"Test\\NoFile", CO_E_CLASSSTRING},
        {"Test.NoFile", MV_HRESULT_(0x800401F8)},    // CO_E_DLLNOTFOUND
        {"Test.NoServer", MV_HRESULT_(0x800401F9)},  // CO_E_ERRORINDLL
    };
    for (const Case& c : cases) {
        void* got = reinterpret_cast<void*>(1);
        // Every failure must still set the out pointer to null.
        EXPECT_EQ(platform::CreateInstanceByProgID(c.progId, IID_IDispatch, &got), c.expected) << c.progId;
        EXPECT_EQ(got, nullptr) << c.progId;
    }
    // A null ProgID together with a null out pointer is refused as E_POINTER.
    EXPECT_EQ(platform::CreateInstanceByProgID(nullptr, IID_IDispatch, nullptr), E_POINTER);
}

}  // namespace

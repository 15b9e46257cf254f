// The bridge's COM client of the control object and its event sink, against
// a small fake control object: names looked up once, arguments and their
// types, by-reference write-back, property gets and puts by DISPID, COM
// failures as ComCallFailure, and the sink's QueryInterface, GetIDsOfNames
// and Invoke (coercion, write-back, refusals, nothing thrown out).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/changer.h"
#include "bridge/changer_com.h"
#include "platform/com.h"
#include "platform/com_util.h"
#include "platform/env.h"

namespace {

using bridge::ChangerControl;
using bridge::ComCallFailure;

// ---- handlers that record what the sink passes them ------------------------------

struct HandlerLog {
    std::vector<std::int32_t> data;
    std::vector<std::int32_t> status;
    struct DirectIO {
        std::int32_t number;
        std::int32_t data;
        std::wstring text;
    };
    std::vector<DirectIO> directIO;
    // What the DirectIO handler leaves in its by-reference arguments.
    bool rewrite = false;
    std::int32_t newData = 0;
    std::wstring newText;
    // Makes OnData and OnDirectIO throw; OnStatus ignores it.
    bool throwFromHandler = false;
};
// The handlers are plain function pointers with no context, so they report through this global,
// which both fixtures reset in SetUp.
HandlerLog g_log;

void OnData(std::int32_t status) {
    if (g_log.throwFromHandler) throw std::runtime_error("handler failed");
    g_log.data.push_back(status);
}
void OnStatus(std::int32_t data) { g_log.status.push_back(data); }
// Records the number, the value behind data and the text. With rewrite set, it then leaves new
// values in both references.
void OnDirectIO(std::int32_t number, std::int32_t* data, BSTR* text) {
    if (g_log.throwFromHandler) throw std::runtime_error("handler failed");
    g_log.directIO.push_back({number, *data, platform::BstrToWide(*text)});
    if (g_log.rewrite) {
        *data = g_log.newData;
        // The caller's BSTR is replaced, not edited, so the old one is freed first.
        SysFreeString(*text);
        *text = SysAllocStringLen(g_log.newText.data(), static_cast<UINT>(g_log.newText.size()));
    }
}

// Shared by every test; the null-handler test passes nullptr in the same three places.
const bridge::ChangerEventHandlers kHandlers = {&OnData, &OnDirectIO, &OnStatus};

// ---- a fake control object ------------------------------------------------------------

// One Invoke as the fake saw it, arguments in call order (not reversed).
struct Invocation {
    DISPID id;
    WORD flags;
    LCID lcid;
    std::vector<VARTYPE> types;
    std::vector<std::int32_t> numbers;  // VT_I4 / VT_BOOL values (by reference: the value behind it)
    std::vector<std::wstring> texts;    // VT_BSTR values, "" for other types
    std::vector<DISPID> named;
    // Whether Invoke was given a VARIANT for the result.
    bool wantsResult;
};

// One object serves as control object, connection point container and connection point. Its
// reference count never frees it, and every lookup and Invoke is recorded so that tests can check
// what the client sent.
class FakeChanger : public IDispatch, public IConnectionPointContainer, public IConnectionPoint {
public:
    // Methods get DISPIDs that are not the standard ones, so a client that
    // does not look them up is caught.
    std::map<std::wstring, DISPID> names = {
        {L"Open", 137}, {L"ClaimDevice", 132}, {L"DirectIO", 136}, {L"ReleaseDevice", 138}, {L"Close", 135},
        {L"BeginDeposit", 173}, {L"FixDeposit", 175}, {L"EndDeposit", 174}, {L"DispenseChange", 171}};
    // Holds every name asked for, failed lookups included, so repeats show up.
    std::vector<std::wstring> lookups;
    std::vector<Invocation> invocations;
    std::map<DISPID, HRESULT> failures;  // Invoke of this DISPID answers this
    HRESULT lookupFailure = S_OK;        // every GetIDsOfNames answers this when set
    // When this holds a failure, Advise returns it before touching the sink.
    HRESULT adviseResult = S_OK;
    // When false, QueryInterface refuses the container interface, so connecting fails with
    // E_NOINTERFACE.
    bool offerContainer = true;
    // What a method or property get returns, by DISPID; default VT_I4 0.
    std::map<DISPID, VARIANT> results;
    // DirectIO's write-back.
    std::int32_t directIOData = 0;
    std::wstring directIOText;
    // When set, Invoke of DirectIO with three arguments writes directIOData and directIOText
    // through the by-reference ones.
    bool directIOWrites = false;

    // The events interface that Advise got from the sink by QueryInterface; Unadvise or the
    // destructor releases it.
    IDispatch* sink = nullptr;
    // Set by Advise and checked by Unadvise.
    DWORD cookie = 0;
    int advises = 0;
    int unadvises = 0;
    // Starts at 1 for the test that owns the object, and tests expect it back at 1 once the client
    // is gone.
    ULONG references = 1;

    // Frees the BSTRs held in results and drops a sink that was never unadvised.
    ~FakeChanger() {
        for (auto& entry : results) VariantClear(&entry.second);
        if (sink != nullptr) sink->Release();
    }

    // Builds a VARIANT of the given type from number or text and stores it as what Invoke of id
    // answers.
    void SetResult(DISPID id, VARTYPE vt, std::int32_t number, const wchar_t* text = nullptr) {
        VARIANT value;
        VariantInit(&value);
        value.vt = vt;
        if (vt == VT_BSTR)
            value.bstrVal = SysAllocString(text);
        else if (vt == VT_BOOL)
            value.boolVal = static_cast<VARIANT_BOOL>(number);
        else if (vt == VT_I2)
            value.iVal = static_cast<SHORT>(number);
        else
            value.lVal = number;
        // map::operator[] value-initializes a new VARIANT to zeros, which is VT_EMPTY. Clearing is
        // therefore harmless on first use, and otherwise it frees a previous BSTR.
        VariantClear(&results[id]);
        results[id] = value;
    }

    // Fires an event to the advised sink as a control object does: name
    // first, then Invoke with the looked-up DISPID.
    HRESULT Fire(const wchar_t* name, std::vector<VARIANT> reversedArguments) {
        // Nothing can be fired before a sink is advised.
        if (sink == nullptr) return E_UNEXPECTED;
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        DISPID id = 0;
        HRESULT hr = sink->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
        if (FAILED(hr)) return hr;
        // The arguments come already reversed, as DISPPARAMS holds the last one first. There are
        // no named arguments and no result is asked for.
        DISPPARAMS params = {reversedArguments.data(), nullptr, static_cast<UINT>(reversedArguments.size()), 0};
        return sink->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
    }

    // IUnknown, shared by the three interfaces.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
            *ppv = static_cast<IDispatch*>(this);
        } else if (offerContainer && IsEqualIID(riid, IID_IConnectionPointContainer)) {
            *ppv = static_cast<IConnectionPointContainer*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        ++references;
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references; }
    STDMETHODIMP_(ULONG) Release() override { return --references; }  // lives on the test's stack

    // IDispatch.
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    // Checks that the client asks one name per call and records it. It then answers lookupFailure
    // if that is set, and otherwise the DISPID from names, or DISPID_UNKNOWN with
    // DISP_E_UNKNOWNNAME.
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) override {
        EXPECT_EQ(cNames, 1u);
        lookups.push_back(rgszNames[0]);
        if (FAILED(lookupFailure)) return lookupFailure;
        const auto found = names.find(rgszNames[0]);
        if (found == names.end()) {
            rgDispId[0] = DISPID_UNKNOWN;
            return DISP_E_UNKNOWNNAME;
        }
        rgDispId[0] = found->second;
        return S_OK;
    }
    // The call is recorded before anything can fail, so refused calls still show in invocations.
    // Then a configured failure is returned, DirectIO may write back, and a result is filled in
    // only when asked for.
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                        UINT*) override {
        Invocation call{id, flags, lcid, {}, {}, {}, {}, result != nullptr};
        // DISPPARAMS keeps the last argument first, so walking from cArgs - 1 down to 0 restores
        // call order. The i-- > 0 test ends at 0 without the unsigned index wrapping.
        for (UINT i = params->cArgs; i-- > 0;) {
            VARIANT& argument = params->rgvarg[i];
            call.types.push_back(argument.vt);
            // Clearing VT_BYREF gives the type of the value behind a reference, so by-value and
            // by-reference arguments read alike.
            const VARTYPE base = static_cast<VARTYPE>(argument.vt & ~VT_BYREF);
            const bool byRef = (argument.vt & VT_BYREF) != 0;
            std::int32_t number = 0;
            std::wstring text;
            if (base == VT_I4) number = byRef ? *argument.plVal : argument.lVal;
            if (base == VT_BOOL) number = byRef ? *argument.pboolVal : argument.boolVal;
            if (base == VT_BSTR) text = platform::BstrToWide(byRef ? *argument.pbstrVal : argument.bstrVal);
            call.numbers.push_back(number);
            call.texts.push_back(text);
        }
        for (UINT i = 0; i < params->cNamedArgs; ++i) call.named.push_back(params->rgdispidNamedArgs[i]);
        invocations.push_back(call);

        const auto failure = failures.find(id);
        if (failure != failures.end()) return failure->second;
        // In reversed order rgvarg[1] is Data and rgvarg[0] is String, and both are written
        // through their pointers.
        if (id == names[L"DirectIO"] && directIOWrites && params->cArgs == 3) {
            *params->rgvarg[1].plVal = directIOData;
            SysFreeString(*params->rgvarg[0].pbstrVal);
            *params->rgvarg[0].pbstrVal =
                SysAllocStringLen(directIOText.data(), static_cast<UINT>(directIOText.size()));
        }
        if (result != nullptr) {
            const auto value = results.find(id);
            if (value != results.end()) {
                // VariantCopy gives the caller its own copy, so a stored BSTR survives for the
                // next call.
                VariantCopy(result, &value->second);
            } else {
                result->vt = VT_I4;
                result->lVal = 0;
            }
        }
        return S_OK;
    }

    // IConnectionPointContainer.
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    // Only the events IID has a connection point; the object itself serves it and gains a
    // reference.
    STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint** point) override {
        if (!IsEqualIID(riid, bridge::kChangerEventsIid)) {
            *point = nullptr;
            return CONNECT_E_NOCONNECTION;
        }
        *point = static_cast<IConnectionPoint*>(this);
        ++references;
        return S_OK;
    }

    // IConnectionPoint.
    STDMETHODIMP GetConnectionInterface(IID* iid) override {
        *iid = bridge::kChangerEventsIid;
        return S_OK;
    }
    STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer**) override { return E_NOTIMPL; }
    // Every attempt is counted, failed ones too. The reference that the sink's QueryInterface adds
    // is kept in sink until Unadvise.
    STDMETHODIMP Advise(IUnknown* unknown, DWORD* cookieOut) override {
        ++advises;
        if (FAILED(adviseResult)) return adviseResult;
        // A connection point asks the sink for the events interface.
        void* events = nullptr;
        const HRESULT hr = unknown->QueryInterface(bridge::kChangerEventsIid, &events);
        if (FAILED(hr)) return CONNECT_E_CANNOTCONNECT;
        sink = static_cast<IDispatch*>(events);
        cookie = 4711;
        *cookieOut = cookie;
        return S_OK;
    }
    // Every call is counted, and a wrong cookie or a missing sink is refused without releasing
    // anything.
    STDMETHODIMP Unadvise(DWORD cookieIn) override {
        ++unadvises;
        if (cookieIn != cookie || sink == nullptr) return CONNECT_E_NOCONNECTION;
        sink->Release();
        sink = nullptr;
        return S_OK;
    }
    STDMETHODIMP EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }
};

VARIANT Typed(VARTYPE vt) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    return v;
}

VARIANT I4(std::int32_t value) {
    VARIANT v = Typed(VT_I4);
    v.lVal = value;
    return v;
}

// A new BSTR (null stays null) that the caller clears.
VARIANT Text(const wchar_t* text) {
    VARIANT v = Typed(VT_BSTR);
    v.bstrVal = text == nullptr ? nullptr : SysAllocString(text);
    return v;
}

// By-reference arguments, as a control object passes DirectIOEvent's Data
// and String.
VARIANT ByRef(LONG* value) {
    // The VARIANT only points at the caller's storage, which must outlive its use; nothing is
    // freed through it.
    VARIANT v = Typed(VT_I4 | VT_BYREF);
    v.plVal = value;
    return v;
}
VARIANT ByRef(SHORT* value) {
    VARIANT v = Typed(VT_I2 | VT_BYREF);
    v.piVal = value;
    return v;
}
VARIANT ByRef(BSTR* text) {
    VARIANT v = Typed(VT_BSTR | VT_BYREF);
    v.pbstrVal = text;
    return v;
}
VARIANT ByRef(VARIANT* value) {
    VARIANT v = Typed(VT_VARIANT | VT_BYREF);
    v.pvarVal = value;
    return v;
}

// DirectIOEvent's arguments in Invoke's reversed order.
std::vector<VARIANT> DirectIOArguments(const VARIANT& number, const VARIANT& data, const VARIANT& text) {
    return {text, data, number};
}

class ChangerComTest : public ::testing::Test {
protected:
    void SetUp() override { g_log = HandlerLog(); }

    // fake is declared before changer, so changer is destroyed first and gives back its reference
    // and any sink while the fake is still alive.
    FakeChanger fake;
    std::shared_ptr<ChangerControl> changer = bridge::WrapChangerDispatch(&fake, kHandlers);
};

// ---- methods ---------------------------------------------------------------------------

TEST_F(ChangerComTest, MethodsPassTheirArgumentsAsPlainMethodCalls) {
    struct Case {
        const char* what;
        std::function<std::int32_t(ChangerControl&)> call;
        DISPID id;
        std::vector<VARTYPE> types;
        std::vector<std::int32_t> numbers;
    };
    const std::vector<Case> cases = {
        {"ClaimDevice", [](ChangerControl& c) { return c.ClaimDevice(10); }, 132, {VT_I4}, {10}},
        {"ReleaseDevice", [](ChangerControl& c) { return c.ReleaseDevice(); }, 138, {}, {}},
        {"Close", [](ChangerControl& c) { return c.Close(); }, 135, {}, {}},
        {"BeginDeposit", [](ChangerControl& c) { return c.BeginDeposit(); }, 173, {}, {}},
        {"FixDeposit", [](ChangerControl& c) { return c.FixDeposit(); }, 175, {}, {}},
        {"EndDeposit", [](ChangerControl& c) { return c.EndDeposit(3); }, 174, {VT_I4}, {3}},
        {"DispenseChange", [](ChangerControl& c) { return c.DispenseChange(2655); }, 171, {VT_I4}, {2655}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake.invocations.clear();
        fake.SetResult(c.id, VT_I4, 106);
        EXPECT_EQ(c.call(*changer), 106);
        ASSERT_EQ(fake.invocations.size(), 1u);
        const Invocation& call = fake.invocations[0];
        EXPECT_EQ(call.id, c.id);
        EXPECT_EQ(call.flags, DISPATCH_METHOD);
        EXPECT_EQ(call.lcid, static_cast<LCID>(LOCALE_USER_DEFAULT));
        EXPECT_EQ(call.types, c.types);
        EXPECT_EQ(call.numbers, c.numbers);
        EXPECT_TRUE(call.named.empty());
        EXPECT_TRUE(call.wantsResult);
    }
}

// Two Opens, two ClaimDevices and a Close make five invocations but only three lookups, one per
// distinct name.
TEST_F(ChangerComTest, EachNameIsLookedUpOnceAndKept) {
    changer->Open(L"MVChanger.MintVaultSO");
    changer->Open(L"MVChanger.MintVaultSO");
    changer->ClaimDevice(10);
    changer->ClaimDevice(10);
    changer->Close();
    EXPECT_EQ(fake.lookups, (std::vector<std::wstring>{L"Open", L"ClaimDevice", L"Close"}));
    ASSERT_EQ(fake.invocations.size(), 5u);
    EXPECT_EQ(fake.invocations[0].types, std::vector<VARTYPE>{VT_BSTR});
    EXPECT_EQ(fake.invocations[0].texts[0], L"MVChanger.MintVaultSO");
}

// Results in other types become 32-bit numbers: a 16-bit value is widened, the text "109" is
// parsed, and VARIANT_TRUE turns into -1. 137 is Open's DISPID in the fake.
TEST_F(ChangerComTest, ResultsAreCoercedTo32Bits) {
    struct Case {
        VARTYPE vt;
        std::int32_t number;
        const wchar_t* text;
        std::int32_t expected;
    };
    const Case cases[] = {
        {VT_I4, 111, nullptr, 111}, {VT_I2, 104, nullptr, 104}, {VT_BSTR, 0, L"109", 109},
        {VT_BOOL, VARIANT_TRUE, nullptr, -1}, {VT_I4, -7, nullptr, -7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vt);
        fake.SetResult(137, c.vt, c.number, c.text);
        EXPECT_EQ(changer->Open(L"x"), c.expected);
    }
}

// Number goes by value, Data and String by reference. After the call, the client's own variables
// hold what the fake wrote, 42 and "JAM".
TEST_F(ChangerComTest, DirectIOPassesDataAndTextByReferenceAndReadsThemBack) {
    fake.directIOWrites = true;
    fake.directIOData = 42;
    fake.directIOText = L"JAM";
    fake.SetResult(136, VT_I4, 0);
    std::int32_t data = 7;
    std::wstring text = L"Type:RS232;Name:COM6;";
    EXPECT_EQ(changer->DirectIO(2500, &data, &text), 0);
    ASSERT_EQ(fake.invocations.size(), 1u);
    const Invocation& call = fake.invocations[0];
    // Invocation has already put the arguments back in call order.
    EXPECT_EQ(call.types, (std::vector<VARTYPE>{VT_I4, VT_I4 | VT_BYREF, VT_BSTR | VT_BYREF}));
    EXPECT_EQ(call.numbers[0], 2500);
    EXPECT_EQ(call.numbers[1], 7);
    EXPECT_EQ(call.texts[2], L"Type:RS232;Name:COM6;");
    EXPECT_EQ(data, 42);
    EXPECT_EQ(text, L"JAM");
}

TEST_F(ChangerComTest, DirectIOKeepsTheCallersValuesWhenUnchangedAndTakesNullOutPointers) {
    std::int32_t data = 0;
    std::wstring text(L"a\0b", 3);  // the length, not the first zero, counts
    EXPECT_EQ(changer->DirectIO(5, &data, &text), 0);
    EXPECT_EQ(data, 0);
    EXPECT_EQ(text, std::wstring(L"a\0b", 3));
    EXPECT_EQ(fake.invocations[0].texts[2], std::wstring(L"a\0b", 3));

    fake.directIOWrites = true;
    fake.directIOData = 9;
    fake.directIOText = L"ignored";
    // With null out-pointers the call still goes out with Data 0 and an empty String, and the
    // fake's write-back lands in storage the client owns.
    EXPECT_EQ(changer->DirectIO(3, nullptr, nullptr), 0);
    EXPECT_EQ(fake.invocations[1].numbers[1], 0);
    EXPECT_EQ(fake.invocations[1].texts[2], L"");
}

// ---- properties ----------------------------------------------------------------------

TEST_F(ChangerComTest, PropertiesAreReadByDispidWithPropertyGet) {
    fake.SetResult(bridge::kDeviceStatus, VT_I4, 31);
    fake.SetResult(bridge::kResultCodeExtended, VT_I2, 3);
    EXPECT_EQ(changer->GetNumber(bridge::kDeviceStatus), 31);
    EXPECT_EQ(changer->GetNumber(bridge::kResultCodeExtended), 3);
    ASSERT_EQ(fake.invocations.size(), 2u);
    EXPECT_EQ(fake.invocations[0].id, 63);
    EXPECT_EQ(fake.invocations[0].flags, DISPATCH_PROPERTYGET);
    EXPECT_TRUE(fake.invocations[0].types.empty());
    EXPECT_EQ(fake.invocations[1].id, 23);
    EXPECT_TRUE(fake.lookups.empty());
}

// Any nonzero value of VT_BOOL, VT_I4 or VT_I2 reads as true, so a VT_BOOL of 1 counts as well as
// VARIANT_TRUE. kClaimed is DISPID 14.
TEST_F(ChangerComTest, BooleanReadsCountAnyNonZeroAsTrue) {
    struct Case {
        VARTYPE vt;
        std::int32_t value;
        bool expected;
    };
    const Case cases[] = {{VT_BOOL, VARIANT_TRUE, true}, {VT_BOOL, 0, false}, {VT_BOOL, 1, true},
                          {VT_I4, 1, true},              {VT_I4, 0, false},   {VT_I2, -1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.vt << " " << c.value);
        fake.SetResult(bridge::kClaimed, c.vt, c.value);
        EXPECT_EQ(changer->GetBool(bridge::kClaimed), c.expected);
    }
    EXPECT_EQ(fake.invocations.back().id, 14);
    EXPECT_EQ(fake.invocations.back().flags, DISPATCH_PROPERTYGET);
}

// A property put carries its value as the single argument named DISPID_PROPERTYPUT, as IDispatch
// requires. true goes out as VARIANT_TRUE (-1) and false as VARIANT_FALSE (0); kDeviceEnabled is
// 17 and kAsyncMode 50.
TEST_F(ChangerComTest, BooleanWritesAreVariantBoolsWithTheNamedPropertyPutArgument) {
    changer->SetBool(bridge::kDeviceEnabled, true);
    changer->SetBool(bridge::kAsyncMode, false);
    ASSERT_EQ(fake.invocations.size(), 2u);
    for (const Invocation& call : fake.invocations) {
        EXPECT_EQ(call.flags, DISPATCH_PROPERTYPUT);
        EXPECT_EQ(call.types, std::vector<VARTYPE>{VT_BOOL});
        EXPECT_EQ(call.named, std::vector<DISPID>{DISPID_PROPERTYPUT});
    }
    EXPECT_EQ(fake.invocations[0].id, 17);
    EXPECT_EQ(fake.invocations[0].numbers[0], VARIANT_TRUE);
    EXPECT_EQ(fake.invocations[1].id, 50);
    EXPECT_EQ(fake.invocations[1].numbers[0], VARIANT_FALSE);
}

// ---- COM failures ---------------------------------------------------------------------

HRESULT FailureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const ComCallFailure& failure) {
        EXPECT_NE(failure.operation, nullptr);
        return failure.hr;
    }
    return S_OK;
}

// The HRESULT from Invoke reaches the caller unchanged in ComCallFailure, for methods, property
// gets and puts alike. A failed DirectIO leaves the caller's Data and String as they were.
TEST_F(ChangerComTest, FailedCallsThrowComCallFailureWithTheirResult) {
    fake.failures[137] = DISP_E_EXCEPTION;
    fake.failures[bridge::kClaimed] = E_FAIL;
    fake.failures[bridge::kDeviceEnabled] = DISP_E_MEMBERNOTFOUND;
    fake.failures[bridge::kFullStatus] = E_UNEXPECTED;
    fake.failures[136] = DISP_E_TYPEMISMATCH;
    EXPECT_EQ(FailureOf([&] { changer->Open(L"x"); }), DISP_E_EXCEPTION);
    EXPECT_EQ(FailureOf([&] { changer->GetBool(bridge::kClaimed); }), E_FAIL);
    EXPECT_EQ(FailureOf([&] { changer->SetBool(bridge::kDeviceEnabled, true); }), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(FailureOf([&] { changer->GetNumber(bridge::kFullStatus); }), E_UNEXPECTED);
    std::int32_t data = 5;
    std::wstring text = L"kept";
    EXPECT_EQ(FailureOf([&] { changer->DirectIO(1, &data, &text); }), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(data, 5);
    EXPECT_EQ(text, L"kept");
}

// A failed lookup stops the call before Invoke and is not remembered. Once the name exists, the
// next call looks it up again and succeeds.
TEST_F(ChangerComTest, AFailedLookupThrowsAndIsTriedAgainNextTime) {
    fake.names.erase(L"FixDeposit");
    EXPECT_EQ(FailureOf([&] { changer->FixDeposit(); }), DISP_E_UNKNOWNNAME);
    EXPECT_TRUE(fake.invocations.empty());
    fake.names[L"FixDeposit"] = 175;
    EXPECT_EQ(changer->FixDeposit(), 0);
    EXPECT_EQ(fake.lookups, (std::vector<std::wstring>{L"FixDeposit", L"FixDeposit"}));
}

// A result text that does not read as a number fails with DISP_E_TYPEMISMATCH, for a method and a
// property alike.
TEST_F(ChangerComTest, AResultThatIsNoNumberIsAFailure) {
    fake.SetResult(173, VT_BSTR, 0, L"not a number");
    EXPECT_EQ(FailureOf([&] { changer->BeginDeposit(); }), DISP_E_TYPEMISMATCH);
    fake.SetResult(bridge::kDepositStatus, VT_BSTR, 0, L"x");
    EXPECT_EQ(FailureOf([&] { changer->GetNumber(bridge::kDepositStatus); }), DISP_E_TYPEMISMATCH);
}

// The null check happens when wrapping, before any call.
TEST(ChangerComWrap, ANullControlObjectIsAFailure) {
    EXPECT_EQ(FailureOf([] { bridge::WrapChangerDispatch(nullptr, kHandlers); }), E_POINTER);
}

TEST(ChangerComCreate, AControlObjectThatIsNotRegisteredIsAFailure) {
    // mkdtemp fills in the six X's in place, so the template must be a writable array.
    char dir[] = "/tmp/mv-changer-com.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The file is not created here, and the client is expected to find no class registered in it.
    const std::string store = std::string(dir) + "/empty_store";
    std::string previous;
    const bool hadPrevious = platform::GetEnvironmentText("MV_COM_REGISTRY", &previous);
    platform::SetEnvironmentText("MV_COM_REGISTRY", store.c_str());
    EXPECT_EQ(FailureOf([] { bridge::CreateComChangerWith(kHandlers); }), REGDB_E_CLASSNOTREG);
    // The previous value is restored, or nullptr is passed when there was none, and any store file
    // left behind is removed with its directory.
    platform::SetEnvironmentText("MV_COM_REGISTRY", hadPrevious ? previous.c_str() : nullptr);
    std::remove(store.c_str());
    rmdir(dir);
}

// Wrapping takes one reference, for 2 in all. Hooking and the unadvise at destruction leave no
// extra reference behind, so the count is back at 1 once the client is gone.
TEST(ChangerComWrap, TheClientHoldsOneReferenceAndGivesItBack) {
    FakeChanger fake;
    {
        auto changer = bridge::WrapChangerDispatch(&fake, kHandlers);
        EXPECT_EQ(fake.references, 2u);
        changer->HookEvents();
    }
    EXPECT_EQ(fake.references, 1u);
}

// ---- events ---------------------------------------------------------------------------

TEST_F(ChangerComTest, HookedEventsReachTheHandlersAndUnhookingStopsThem) {
    changer->HookEvents();
    changer->HookEvents();  // already connected: nothing more
    EXPECT_EQ(fake.advises, 1);
    ASSERT_NE(fake.sink, nullptr);

    EXPECT_EQ(fake.Fire(L"DataEvent", {I4(12345)}), S_OK);
    EXPECT_EQ(fake.Fire(L"StatusUpdateEvent", {I4(12)}), S_OK);
    BSTR text = SysAllocString(L"0 left - empty: 20 kr notes");
    LONG data = 0;
    EXPECT_EQ(fake.Fire(L"DirectIOEvent", DirectIOArguments(I4(1), ByRef(&data), ByRef(&text))), S_OK);
    // The handler did not rewrite, so the BSTR is still the one allocated above, and it is freed
    // here.
    SysFreeString(text);

    EXPECT_EQ(g_log.data, std::vector<std::int32_t>{12345});
    EXPECT_EQ(g_log.status, std::vector<std::int32_t>{12});
    ASSERT_EQ(g_log.directIO.size(), 1u);
    EXPECT_EQ(g_log.directIO[0].number, 1);
    EXPECT_EQ(g_log.directIO[0].text, L"0 left - empty: 20 kr notes");

    changer->UnhookEvents();
    EXPECT_EQ(fake.unadvises, 1);
    EXPECT_EQ(fake.sink, nullptr);
    changer->UnhookEvents();  // not connected: nothing happens
    EXPECT_EQ(fake.unadvises, 1);
    changer->HookEvents();  // and again
    EXPECT_EQ(fake.advises, 2);
}

// The temporary client is destroyed at the end of the statement, and its destructor unadvises the
// sink hooked on it.
TEST(ChangerComHook, TheDestructorUnadvisesAStillConnectedSink) {
    FakeChanger fake;
    bridge::WrapChangerDispatch(&fake, kHandlers)->HookEvents();
    EXPECT_EQ(fake.unadvises, 1);
    EXPECT_EQ(fake.sink, nullptr);
}

// Both failures come out as ComCallFailure with the fake's HRESULT, and neither leaves a reference
// behind on the fake.
TEST(ChangerComHook, FailuresToConnectThrow) {
    {
        FakeChanger fake;
        fake.offerContainer = false;
        EXPECT_EQ(FailureOf([&] { bridge::WrapChangerDispatch(&fake, kHandlers)->HookEvents(); }), E_NOINTERFACE);
        EXPECT_EQ(fake.references, 1u);
    }
    {
        FakeChanger fake;
        fake.adviseResult = CONNECT_E_ADVISELIMIT;
        auto changer = bridge::WrapChangerDispatch(&fake, kHandlers);
        EXPECT_EQ(FailureOf([&] { changer->HookEvents(); }), CONNECT_E_ADVISELIMIT);
        changer.reset();
        EXPECT_EQ(fake.unadvises, 0);  // nothing was connected
        EXPECT_EQ(fake.references, 1u);
    }
}

// ---- the sink alone -------------------------------------------------------------------

class SinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_log = HandlerLog();
        sink = bridge::CreateChangerEventSink(kHandlers);
        ASSERT_NE(sink, nullptr);
    }
    // Release must reach 0 here, so each test has to give back every reference it took.
    void TearDown() override { EXPECT_EQ(sink->Release(), 0u); }

    // With named set to 1, DISPID_PROPERTYPUT is passed as a named argument, which an event Invoke
    // must refuse.
    HRESULT Invoke(DISPID id, std::vector<VARIANT>& reversed, UINT* argError = nullptr, UINT named = 0) {
        DISPID namedIds[] = {DISPID_PROPERTYPUT};
        DISPPARAMS params = {reversed.data(), named != 0 ? namedIds : nullptr, static_cast<UINT>(reversed.size()),
                             named};
        return sink->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, argError);
    }

    IDispatch* sink = nullptr;
};

// Answered interfaces return the sink itself with a new reference. Refused ones must set the
// out-pointer to nullptr, and a null out-pointer gives E_POINTER.
TEST_F(SinkTest, QueryInterfaceAnswersUnknownDispatchAndTheEventsInterface) {
    const IID kOther = {0xCCB93031, 0xB81E, 0x11D2, {0xAB, 0x74, 0x00, 0x40, 0x05, 0x4C, 0x37, 0x19}};
    struct Case {
        const IID* iid;
        bool answered;
    };
    const Case cases[] = {{&IID_IUnknown, true},
                          {&IID_IDispatch, true},
                          {&bridge::kChangerEventsIid, true},
                          {&kOther, false},
                          {&IID_IConnectionPointContainer, false}};
    for (const Case& c : cases) {
        // Seeded with a non-null value so that a refusal which leaves it untouched is caught.
        void* object = reinterpret_cast<void*>(1);
        const HRESULT hr = sink->QueryInterface(*c.iid, &object);
        if (c.answered) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(object, static_cast<void*>(sink));
            // Gives back the reference QueryInterface added, or TearDown's Release would not reach
            // 0.
            static_cast<IUnknown*>(object)->Release();
        } else {
            EXPECT_EQ(hr, E_NOINTERFACE);
            EXPECT_EQ(object, nullptr);
        }
    }
    EXPECT_EQ(sink->QueryInterface(IID_IDispatch, nullptr), E_POINTER);
}

// DataEvent is 1, DirectIOEvent 2 and StatusUpdateEvent 5, matched without regard to case. Any
// other name, longer, shorter or empty, gets DISPID_UNKNOWN over the seed 77 and
// DISP_E_UNKNOWNNAME.
TEST_F(SinkTest, GetIDsOfNamesAnswersTheThreeEvents) {
    struct Case {
        const wchar_t* name;
        HRESULT hr;
        DISPID id;
    };
    const Case cases[] = {{L"DataEvent", S_OK, 1},
                          {L"DirectIOEvent", S_OK, 2},
                          {L"StatusUpdateEvent", S_OK, 5},
                          {L"dataevent", S_OK, 1},
                          {L"STATUSUPDATEEVENT", S_OK, 5},
                          {L"ErrorEvent", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
                          {L"DataEventX", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
                          {L"Data", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
                          {L"", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "name " << platform::Bstr(c.name).ToAnsi());
        LPOLESTR names[] = {const_cast<LPOLESTR>(c.name)};
        DISPID id = 77;
        EXPECT_EQ(sink->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), c.hr);
        EXPECT_EQ(id, c.id);
    }
    // Named parameters are not known; the member still is.
    LPOLESTR two[] = {const_cast<LPOLESTR>(L"DataEvent"), const_cast<LPOLESTR>(L"Status")};
    DISPID ids[2] = {0, 0};
    // Given a member and a parameter name, the member is still resolved, the parameter gets
    // DISPID_UNKNOWN, and the call as a whole fails.
    EXPECT_EQ(sink->GetIDsOfNames(IID_NULL, two, 2, LOCALE_USER_DEFAULT, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], DISPID_UNKNOWN);
    LPOLESTR nullName[] = {nullptr};
    DISPID id = 0;
    // A null name is simply unknown, while a null name array gives E_POINTER.
    EXPECT_EQ(sink->GetIDsOfNames(IID_NULL, nullName, 1, LOCALE_USER_DEFAULT, &id), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(sink->GetIDsOfNames(IID_NULL, nullptr, 1, LOCALE_USER_DEFAULT, &id), E_POINTER);
    UINT count = 9;
    EXPECT_EQ(sink->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
}

// Data and String of DirectIOEvent by reference, by value, or in other
// coercible types: the handler sees the values; by-reference storage gets
// what the handler leaves, in its own type.
TEST_F(SinkTest, DirectIOEventCoercesItsArgumentsAndWritesBackByReference) {
    // Each block fires DirectIOEvent with the handler set to leave 99 and "changed", and g_log at
    // the end shows what the handler received in each.
    g_log.rewrite = true;
    g_log.newData = 99;
    g_log.newText = L"changed";

    // By reference, as the control object sends them.
    {
        BSTR text = SysAllocString(L"Blocked - full: 20 kr notes (1000)");
        LONG data = 21;
        std::vector<VARIANT> reversed = DirectIOArguments(I4(2), ByRef(&data), ByRef(&text));
        EXPECT_EQ(Invoke(bridge::kDirectIOEventDispid, reversed), S_OK);
        EXPECT_EQ(data, 99);
        EXPECT_EQ(platform::BstrToWide(text), L"changed");
        SysFreeString(text);
    }
    // By value: taken, nothing to write back.
    {
        // A 16-bit Number is accepted. By-value Data and String have nowhere to be written back,
        // so the String VARIANT keeps its own BSTR, which the test frees.
        VARIANT number = Typed(VT_I2);
        number.iVal = 3;
        std::vector<VARIANT> reversed = DirectIOArguments(number, I4(42), Text(L"Note jam"));
        EXPECT_EQ(Invoke(bridge::kDirectIOEventDispid, reversed), S_OK);
        EXPECT_EQ(platform::BstrToWide(reversed[0].bstrVal), L"Note jam");
        VariantClear(&reversed[0]);
    }
    // Other types by reference: a VARIANT by reference, a 16-bit integer, a
    // null BSTR.
    {
        // Number "1" as text is coerced to 1, and the 16-bit Data gets 99 in its own type. The
        // VARIANT holding a null BSTR reaches the handler as "" and comes back holding a new BSTR
        // "changed".
        SHORT data = 5;
        VARIANT inner = Text(nullptr);
        std::vector<VARIANT> reversed = DirectIOArguments(Text(L"1"), ByRef(&data), ByRef(&inner));
        EXPECT_EQ(Invoke(bridge::kDirectIOEventDispid, reversed), S_OK);
        EXPECT_EQ(data, 99);
        EXPECT_EQ(inner.vt, VT_BSTR);
        EXPECT_EQ(platform::BstrToWide(inner.bstrVal), L"changed");
        VariantClear(&inner);
        // reversed[2] is the Number VARIANT, which owns the "1" BSTR.
        VariantClear(&reversed[2]);
    }

    // A VARIANT by reference that refers on to the caller's 32-bit integer.
    {
        // The write goes through both levels to data, and the VARIANT referred to still holds a
        // reference, not a value.
        LONG data = 6;
        VARIANT inner = ByRef(&data);
        std::vector<VARIANT> reversed = DirectIOArguments(I4(9), ByRef(&inner), Text(nullptr));
        EXPECT_EQ(Invoke(bridge::kDirectIOEventDispid, reversed), S_OK);
        EXPECT_EQ(data, 99);
        EXPECT_EQ(inner.vt, VT_I4 | VT_BYREF);
    }

    ASSERT_EQ(g_log.directIO.size(), 4u);
    EXPECT_EQ(g_log.directIO[0].number, 2);
    EXPECT_EQ(g_log.directIO[0].data, 21);
    EXPECT_EQ(g_log.directIO[0].text, L"Blocked - full: 20 kr notes (1000)");
    EXPECT_EQ(g_log.directIO[1].number, 3);
    EXPECT_EQ(g_log.directIO[1].data, 42);
    EXPECT_EQ(g_log.directIO[1].text, L"Note jam");
    EXPECT_EQ(g_log.directIO[2].number, 1);
    EXPECT_EQ(g_log.directIO[2].data, 5);
    EXPECT_EQ(g_log.directIO[2].text, L"");
    EXPECT_EQ(g_log.directIO[3].number, 9);
    EXPECT_EQ(g_log.directIO[3].data, 6);
}

// Without rewrite, the handler leaves its by-reference values as they are, and the caller sees the
// same number and text.
TEST_F(SinkTest, HandlerThatChangesNothingLeavesTheCallersValues) {
    BSTR text = SysAllocString(L"7 left - low level: 20 kr notes");
    LONG data = 12;
    std::vector<VARIANT> reversed = DirectIOArguments(I4(1), ByRef(&data), ByRef(&text));
    EXPECT_EQ(Invoke(bridge::kDirectIOEventDispid, reversed), S_OK);
    EXPECT_EQ(data, 12);
    EXPECT_EQ(platform::BstrToWide(text), L"7 left - low level: 20 kr notes");
    SysFreeString(text);
}

// Data and status events accept a 32-bit value, one by reference, and a 16-bit one; the second
// Invoke reads 12350 through the pointer.
TEST_F(SinkTest, DataAndStatusEventsTakeAnyIntegerForm) {
    std::vector<VARIANT> number = {I4(-1)};
    EXPECT_EQ(Invoke(bridge::kDataEventDispid, number), S_OK);
    LONG byRef = 12350;
    number[0] = ByRef(&byRef);
    EXPECT_EQ(Invoke(bridge::kDataEventDispid, number), S_OK);
    // Overwrites the by-reference VARIANT in place; it owns nothing, so no clear is needed.
    number[0].vt = VT_I2;
    number[0].iVal = 22;
    EXPECT_EQ(Invoke(bridge::kStatusUpdateEventDispid, number), S_OK);
    EXPECT_EQ(g_log.data, (std::vector<std::int32_t>{-1, 12350}));
    EXPECT_EQ(g_log.status, std::vector<std::int32_t>{22});
}

// Wrong argument counts, an unknown DISPID, named arguments, values that do not coerce, a null
// by-reference pointer and null DISPPARAMS are all refused, and none of them reaches a handler.
TEST_F(SinkTest, BadCallsAreRefusedWithoutReachingAHandler) {
    UINT argError = 99;
    std::vector<VARIANT> none;
    EXPECT_EQ(Invoke(bridge::kDataEventDispid, none), DISP_E_BADPARAMCOUNT);
    std::vector<VARIANT> one = {I4(1)};
    EXPECT_EQ(Invoke(bridge::kDirectIOEventDispid, one), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(Invoke(3, one), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(Invoke(bridge::kDataEventDispid, one, nullptr, 1), DISP_E_NONAMEDARGS);

    std::vector<VARIANT> text = {Text(L"twelve")};
    EXPECT_EQ(Invoke(bridge::kStatusUpdateEventDispid, text, &argError), DISP_E_TYPEMISMATCH);
    // argError is an index into rgvarg, which is reversed, so the single argument is 0.
    EXPECT_EQ(argError, 0u);

    // In reversed order index 1 is Data. three shares text[0]'s BSTR without copying it, so it is
    // freed once below.
    std::vector<VARIANT> three = {I4(0), text[0], I4(1)};  // Data is a text that is no number
    argError = 99;
    EXPECT_EQ(Invoke(bridge::kDirectIOEventDispid, three, &argError), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argError, 1u);
    VariantClear(&text[0]);

    std::vector<VARIANT> nullData = {I4(0), ByRef(static_cast<LONG*>(nullptr)), I4(1)};
    EXPECT_NE(Invoke(bridge::kDirectIOEventDispid, nullData), S_OK);

    // Null DISPPARAMS is refused before any argument is read.
    EXPECT_EQ(sink->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr), E_POINTER);
    EXPECT_TRUE(g_log.data.empty());
    EXPECT_TRUE(g_log.status.empty());
    EXPECT_TRUE(g_log.directIO.empty());
}

// An exception from a handler is caught inside Invoke and answered with DISP_E_EXCEPTION.
TEST_F(SinkTest, NothingThrownByAHandlerLeavesInvoke) {
    g_log.throwFromHandler = true;
    std::vector<VARIANT> one = {I4(5)};
    EXPECT_EQ(Invoke(bridge::kDataEventDispid, one), DISP_E_EXCEPTION);
    std::vector<VARIANT> three = {I4(0), I4(0), I4(3)};
    EXPECT_EQ(Invoke(bridge::kDirectIOEventDispid, three), DISP_E_EXCEPTION);
}

// A sink created with no handlers accepts DirectIOEvent and ignores it; its only reference is the
// one Release drops to 0.
TEST(SinkNullHandlers, EventsWithoutAHandlerAreTakenAndIgnored) {
    IDispatch* sink = bridge::CreateChangerEventSink({nullptr, nullptr, nullptr});
    ASSERT_NE(sink, nullptr);
    std::vector<VARIANT> three = {I4(0), I4(0), I4(3)};
    DISPPARAMS params = {three.data(), nullptr, 3, 0};
    EXPECT_EQ(sink->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(sink->Release(), 0u);
}

}  // namespace

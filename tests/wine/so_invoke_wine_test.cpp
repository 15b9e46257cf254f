// IDispatch::Invoke of MV_Changer.dll with the system's own oleaut32 doing
// the coercions (VariantChangeType), as in the release build: the argument
// forms a control object or a script may send, and the refusals with their
// argument index.  The object comes straight from the DLL's class factory,
// so no registration is needed; the entry lines of its trace show what each
// method received.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdio>
#include <string>
#include <vector>

#include "interfaces/opos.h"
#include "serviceobject/com/ids.h"
#include "tests/wine/wine_check.h"
#include "tests/wine/wine_support.h"

namespace {

// Dispatch ids of the methods the cases invoke, passed straight to Invoke without a GetIDsOfNames
// lookup.
constexpr DISPID kDirectIO = 11;
constexpr DISPID kCheckHealth = 8;
constexpr DISPID kSetPropertyString = 16;
// Preset into puArgErr before each call. No case has more than three arguments, so an index the
// object writes can never equal 99. A value still 99 afterwards means the object left the argument
// index alone.
constexpr UINT kUntouched = 99;

// Set by main, before any test runs, to the temporary directory it also puts in MVLOGS; the trace
// files read after each call live there.
std::string g_logDir;  // MVLOGS of this process

// Loads the DLL and asks its DllGetClassObject for the factory of the service object's CLSID, so
// no registration is needed. Returns null when the DLL, the export or the factory is missing, and
// releases the factory once CreateInstance has run.
IDispatch* CreateFromTheDll() {
    HMODULE module = LoadLibraryA("MV_Changer.dll");
    if (module == nullptr) return nullptr;
    using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    auto getClassObject =
        reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    if (getClassObject == nullptr) return nullptr;
    IClassFactory* factory = nullptr;
    if (FAILED(getClassObject(mv_com::kClsidMintVaultSO, IID_IClassFactory, reinterpret_cast<void**>(&factory))))
        return nullptr;
    IDispatch* so = nullptr;
    factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&so));
    factory->Release();
    return so;
}

// The entry lines ("=> ...") of the trace from `from` on, without stamps.
std::vector<std::string> EntryLines(const std::string& trace, std::size_t from) {
    std::vector<std::string> lines;
    for (const std::string& line : wine_support::TraceLinesFrom(trace, from))
        if (line.compare(0, 3, "=> ") == 0) lines.push_back(line);
    return lines;
}

VARIANT Of(VARTYPE vt) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = vt;
    return v;
}
VARIANT Long(LONG value) {
    VARIANT v = Of(VT_I4);
    V_I4(&v) = value;
    return v;
}
VARIANT Short(SHORT value) {
    VARIANT v = Of(VT_I2);
    V_I2(&v) = value;
    return v;
}
VARIANT Real(double value) {
    VARIANT v = Of(VT_R8);
    V_R8(&v) = value;
    return v;
}
// Owns its text: the call clears it.
VARIANT Text(const wchar_t* text) {
    VARIANT v = Of(VT_BSTR);
    V_BSTR(&v) = SysAllocString(text);
    return v;
}
VARIANT Ref(VARTYPE vt, void* target) {
    VARIANT v = Of(static_cast<VARTYPE>(VT_BYREF | vt));
    V_BYREF(&v) = target;
    return v;
}
// An omitted optional argument in the usual automation form: VT_ERROR holding
// DISP_E_PARAMNOTFOUND.
VARIANT Missing() {
    VARIANT v = Of(VT_ERROR);
    V_ERROR(&v) = DISP_E_PARAMNOTFOUND;
    return v;
}

// One Invoke call and what it must give back: the HRESULT, the argument index the object reports,
// and, when the method runs, the first entry line it traces.
struct Case {
    const char* what;
    DISPID member;
    std::vector<VARIANT> args;  // first parameter first
    UINT named;                 // how many of the last arguments are named
    HRESULT expected;
    UINT argErr;        // index in rgvarg, or kUntouched
    const char* entry;  // the method's entry line when it ran, else null
};

WINE_TEST(InvokeCoercesWithTheSystemsConversionsAndRefusesWithAnIndex) {
    IDispatch* so = CreateFromTheDll();
    REQUIRE(so != nullptr);
    SHORT shortTarget = 5;
    LONG data = 0;
    // Owned by the test and freed at the end. The by-reference case points at this variable, so
    // its VT_BYREF|VT_BSTR argument is skipped by the clearing loop.
    BSTR text = SysAllocString(L"K7");
    const Case cases[] = {
        {"VT_I2", kCheckHealth, {Short(-3)}, 0, S_OK, kUntouched, "=> CMintVaultSO::CheckHealth(Level=-3)"},
        {"VT_BSTR \"12\"", kCheckHealth, {Text(L"12")}, 0, S_OK, kUntouched, "=> CMintVaultSO::CheckHealth(Level=12)"},
        {"VT_BYREF|VT_I2", kCheckHealth, {Ref(VT_I2, &shortTarget)}, 0, S_OK, kUntouched,
         "=> CMintVaultSO::CheckHealth(Level=5)"},
        {"VT_R8 2.5, rounded half to even", kCheckHealth, {Real(2.5)}, 0, S_OK, kUntouched,
         "=> CMintVaultSO::CheckHealth(Level=2)"},
        // The system reads text forms that the native emulation refuses.
        {"VT_BSTR \"&H10\"", kCheckHealth, {Text(L"&H10")}, 0, S_OK, kUntouched,
         "=> CMintVaultSO::CheckHealth(Level=16)"},
        {"too few arguments", kCheckHealth, {}, 0, DISP_E_BADPARAMCOUNT, kUntouched, nullptr},
        {"too many arguments", kCheckHealth, {Long(1), Long(2)}, 0, DISP_E_BADPARAMCOUNT, kUntouched, nullptr},
        {"text that is no number", kCheckHealth, {Text(L"abc")}, 0, DISP_E_TYPEMISMATCH, 0, nullptr},
        {"a number too large", kCheckHealth, {Text(L"99999999999")}, 0, DISP_E_OVERFLOW, 0, nullptr},
        {"a missing argument", kCheckHealth, {Missing()}, 0, DISP_E_PARAMNOTOPTIONAL, 0, nullptr},
        {"a named argument", kCheckHealth, {Long(1)}, 1, DISP_E_PARAMNOTFOUND, 0, nullptr},
        {"a text from VT_I4", kSetPropertyString, {Long(opos::PIDXChan_CurrencyCode), Long(5)}, 0, S_OK, kUntouched,
         "=> CMintVaultSO::SetPropertyString(PropIndex=1013002, String=5)"},
        {"a text from VT_NULL", kSetPropertyString, {Long(opos::PIDXChan_CurrencyCode), Of(VT_NULL)}, 0,
         DISP_E_TYPEMISMATCH, 0, nullptr},
        {"DirectIO by reference", kDirectIO, {Long(5), Ref(VT_I4, &data), Ref(VT_BSTR, &text)}, 0, S_OK, kUntouched,
         "=> CMintVaultSO::DirectIO: Command=5, pData=0, pString=K7"},
        {"DirectIO with copies", kDirectIO, {Long(5), Short(3), Long(8)}, 0, S_OK, kUntouched,
         "=> CMintVaultSO::DirectIO: Command=5, pData=3, pString=8"},
        {"DirectIO with pData no number", kDirectIO, {Long(5), Text(L"x"), Ref(VT_BSTR, &text)}, 0,
         DISP_E_TYPEMISMATCH, 1, nullptr},
    };
    for (const Case& c : cases) {
        // Invoke takes arguments last first, so the list is reversed. For the DirectIO case with a
        // bad pData, (Command, pData, pString) becomes rgvarg [pString, pData, Command], and
        // pData's index 1 is what the case expects in argErr.
        std::vector<VARIANT> rgvarg(c.args.rbegin(), c.args.rend());
        // Each named argument gets DISPID 0. With c.named at 1, the single CheckHealth argument
        // goes as named, and the case expects it refused with index 0.
        std::vector<DISPID> names(c.named, 0);
        DISPPARAMS params = {rgvarg.empty() ? nullptr : rgvarg.data(), names.empty() ? nullptr : names.data(),
                             static_cast<UINT>(rgvarg.size()), c.named};
        // Length of the trace text before the call, so EntryLines sees only what this call wrote.
        const std::size_t before = wine_support::TraceFilesText(g_logDir).size();
        VARIANT result;
        VariantInit(&result);
        EXCEPINFO exception = {};
        UINT argErr = kUntouched;
        const HRESULT hr =
            so->Invoke(c.member, IID_NULL, 0x400, DISPATCH_METHOD, &params, &result, &exception, &argErr);
        VariantClear(&result);
        const std::vector<std::string> entries = EntryLines(wine_support::TraceFilesText(g_logDir), before);
        // Both must match: a refusal must name the right argument, and a success must leave argErr
        // at kUntouched.
        if (hr != c.expected || argErr != c.argErr) {
            char message[200];
            std::snprintf(message, sizeof message, "%s: HRESULT 0x%08lx, argument %u", c.what,
                          static_cast<unsigned long>(hr), argErr);
            wine_check::Fail(__FILE__, __LINE__, message);
        }
        // A refused call must not reach the method, so any entry line fails the case. A successful
        // call must have traced exactly the expected first entry.
        if (c.entry == nullptr) {
            if (!entries.empty()) wine_check::Fail(__FILE__, __LINE__, std::string(c.what) + ": ran " + entries[0]);
        } else if (entries.empty() || entries[0] != c.entry) {
            wine_check::Fail(__FILE__, __LINE__,
                             std::string(c.what) + ": entry " + (entries.empty() ? "(none)" : entries[0]));
        }
        // Frees the strings made by Text: each copy shares its BSTR pointer with the case and with
        // rgvarg. By-reference strings carry VT_BYREF in vt, so they are skipped.
        for (VARIANT v : c.args)
            if (V_VT(&v) == VT_BSTR) VariantClear(&v);
    }
    // Read, never written back.
    CHECK_EQ(shortTarget, static_cast<SHORT>(5));
    CHECK_EQ(data, 0L);
    CHECK_EQ(std::wstring(text), std::wstring(L"K7"));
    SysFreeString(text);
    // The count Release reports must fall to zero once all cases have run.
    CHECK_EQ(so->Release(), 0UL);
}

}  // namespace

// COM is started before the tests run. MVLOGS is set before any test creates the object, so its
// trace lands in the directory g_logDir names, which is removed at the end.
int main(int argc, char** argv) {
    if (FAILED(CoInitialize(nullptr))) {
        std::printf("CoInitialize failed\n");
        return 1;
    }
    g_logDir = wine_support::MakeTempDir("so_invoke");
    SetEnvironmentVariableA("MVLOGS", g_logDir.c_str());
    const int result = wine_check::RunAllTests(argc, argv);
    CoUninitialize();
    wine_support::RemoveTree(g_logDir);
    return result;
}

// MV_Changer.dll as the control object meets it, under Wine (both builds): registered in
// the prefix by regsvr32 (the CTest fixture around this program), found by
// its ProgID through CLSIDFromProgID and CoCreateInstance, its 24 methods
// looked up by name and called through IDispatch::Invoke, with a control
// object of our own receiving the events and the simulated device library
// (mvlogics.dll, in this program's directory) behind it.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdio>
#include <string>
#include <vector>

#include "devices/mvlogics-sim/mvsim.h"
#include "interfaces/opos.h"
#include "interfaces/opos_methods.h"
#include "serviceobject/com/ids.h"
#include "tests/wine/wine_check.h"
#include "tests/wine/wine_support.h"

namespace {

// The service object's method names in DISPID order. The tests expect the name at index i to map
// to DISPID i + 1, for all 24 names.
constexpr auto& kMethodNames = opos::kServiceObjectMethods;

// Set in main before any test runs; SaleThroughDispatch reads the service object's trace files
// from it.
std::string g_logDir;  // MVLOGS of this process

// ---- a control object of our own -------------------------------------------------

// Knows the three event methods and records each call as "SOData(1500)",
// "SOStatusUpdate(12)" or "SODirectIO(3, 17, text)".
class RecordingControlObject : public IDispatch {
public:
    // Answers only IUnknown and IDispatch, both with this same pointer, adding a reference on
    // success.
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
    // The count starts at 1, and Release never destroys the object. Its lifetime is the stack
    // frame of SaleThroughDispatch, so it must outlive CloseService.
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(InterlockedDecrement(&refs_)); }
    // No type information, so a caller has to find the event methods through GetIDsOfNames.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (count == nullptr) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info != nullptr) *info = nullptr;
        return DISP_E_BADINDEX;
    }
    // One name per call, compared case-sensitively. SOData maps to 501, SOStatusUpdate to 502 and
    // SODirectIO to 503. Any other name gets DISPID_UNKNOWN and DISP_E_UNKNOWNNAME.
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        if (names == nullptr || ids == nullptr || count != 1) return E_INVALIDARG;
        for (DISPID i = 0; i < 3; ++i) {
            if (lstrcmpW(names[0], kEvents[i]) == 0) {
                ids[0] = kFirstId + i;
                return S_OK;
            }
        }
        ids[0] = DISPID_UNKNOWN;
        return DISP_E_UNKNOWNNAME;
    }
    // rgvarg holds the arguments last first. So for SODirectIO, a[2] is the VT_I4 number, a[1] the
    // by-reference long and a[0] the BSTR. Any other id or argument shape is still recorded, as
    // "unexpected call ...", which SaleThroughDispatch turns into a failure. Every call past the
    // first check returns S_OK.
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT*,
                                     EXCEPINFO*, UINT*) override {
        if (params == nullptr || (flags & DISPATCH_METHOD) == 0) return E_INVALIDARG;
        char line[512];
        VARIANT* a = params->rgvarg;
        if (id == kFirstId && params->cArgs == 1 && V_VT(&a[0]) == VT_I4) {
            std::snprintf(line, sizeof line, "SOData(%ld)", static_cast<long>(V_I4(&a[0])));
        } else if (id == kFirstId + 1 && params->cArgs == 1 && V_VT(&a[0]) == VT_I4) {
            std::snprintf(line, sizeof line, "SOStatusUpdate(%ld)", static_cast<long>(V_I4(&a[0])));
        } else if (id == kFirstId + 2 && params->cArgs == 3 && V_VT(&a[2]) == VT_I4 &&
                   V_VT(&a[1]) == (VT_BYREF | VT_I4) && V_VT(&a[0]) == VT_BSTR) {
            // A null BSTR leaves the text empty. The converted text is limited to the 256-byte
            // buffer.
            char text[256] = "";
            if (V_BSTR(&a[0]) != nullptr)
                WideCharToMultiByte(CP_ACP, 0, V_BSTR(&a[0]), -1, text, sizeof text, nullptr, nullptr);
            std::snprintf(line, sizeof line, "SODirectIO(%ld, %ld, %s)", static_cast<long>(V_I4(&a[2])),
                          static_cast<long>(*V_I4REF(&a[1])), text);
        } else {
            std::snprintf(line, sizeof line, "unexpected call %ld with %u arguments", static_cast<long>(id),
                          params->cArgs);
        }
        // The simulator's worker thread calls here too: events are not
        // marshalled to the thread that opened the device.
        EnterCriticalSection(&lock_);
        calls_.push_back(line);
        // Counted under the same lock as the record, so ForeignCalls and Calls agree with each
        // other.
        if (GetCurrentThreadId() != ownThread_) ++foreignCalls_;
        LeaveCriticalSection(&lock_);
        return S_OK;
    }

    // The creating thread is remembered here; it is the test's thread, which also opens the
    // service object.
    RecordingControlObject() : ownThread_(GetCurrentThreadId()) { InitializeCriticalSection(&lock_); }
    ~RecordingControlObject() { DeleteCriticalSection(&lock_); }
    RecordingControlObject(const RecordingControlObject&) = delete;
    RecordingControlObject& operator=(const RecordingControlObject&) = delete;

    // Returns a copy made under the lock, so the caller can walk it while the worker keeps
    // appending.
    std::vector<std::string> Calls() {
        EnterCriticalSection(&lock_);
        std::vector<std::string> copy = calls_;
        LeaveCriticalSection(&lock_);
        return copy;
    }
    // Calls that came on a thread other than the one that made this object.
    int ForeignCalls() {
        EnterCriticalSection(&lock_);
        const int count = foreignCalls_;
        LeaveCriticalSection(&lock_);
        return count;
    }

private:
    CRITICAL_SECTION lock_;
    const DWORD ownThread_;
    std::vector<std::string> calls_;
    int foreignCalls_ = 0;
    // The first of the three consecutive DISPIDs handed out by GetIDsOfNames and checked in
    // Invoke.
    static constexpr DISPID kFirstId = 501;
    static constexpr const wchar_t* kEvents[3] = {L"SOData", L"SOStatusUpdate", L"SODirectIO"};
    LONG refs_ = 1;
};
// Gives the static array a definition for builds before C++17, where kEvents[i] is an odr-use;
// from C++17 on this line is redundant but allowed.
constexpr const wchar_t* RecordingControlObject::kEvents[3];

// ---- calls by name, as the control object makes them ---------------------------

VARIANT Long(long value) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_I4;
    V_I4(&v) = value;
    return v;
}
// The BSTR is owned by the VARIANT; CallByName frees it after the call.
VARIANT Text(const wchar_t* text) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = SysAllocString(text);
    return v;
}
// No reference is added, and CallByName clears only BSTRs, so the object's count is never touched
// through this argument.
VARIANT Object(IDispatch* object) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_DISPATCH;
    V_DISPATCH(&v) = object;
    return v;
}
VARIANT BoolArg(bool value) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BOOL;
    V_BOOL(&v) = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

// Looks the name up and calls it with the arguments (first first) and locale
// 0x400; clears the by-value BSTR arguments afterwards.  The result's VT_I4,
// or -1000 - HRESULT's low bits when the call failed.
long CallByName(IDispatch* so, const wchar_t* name, std::vector<VARIANT> args, VARIANT* result = nullptr) {
    // A failed lookup returns -1000 and a failed Invoke -1001. Both are negative, which SetNumber
    // relies on to tell a failed call from a ResultCode.
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = so->GetIDsOfNames(IID_NULL, names, 1, 0x400, &id);
    if (FAILED(hr)) return -1000;
    // A shallow copy in reverse order, so the BSTR pointers are shared. Only the originals in args
    // are cleared afterwards, so each string is freed exactly once.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()),
                         0};
    VARIANT local;
    VariantInit(&local);
    VARIANT* out = result != nullptr ? result : &local;
    EXCEPINFO exception = {};
    UINT argErr = 0;
    hr = so->Invoke(id, IID_NULL, 0x400, DISPATCH_METHOD, &params, out, &exception, &argErr);
    // By-reference strings carry VT_BYREF as well, so they do not match here; DirectIO frees its
    // own.
    for (VARIANT& v : args)
        if (V_VT(&v) == VT_BSTR) VariantClear(&v);
    if (FAILED(hr)) return -1001;
    // A result that is not VT_I4 counts as 0. A caller-supplied result is left for the caller to
    // clear, as the GetPropertyString call does.
    const long value = V_VT(out) == VT_I4 ? V_I4(out) : 0;
    if (out == &local) VariantClear(&local);
    return value;
}

// Data and String go by reference, as DirectIO defines them; anything the service object writes
// back is discarded. The string freed is whatever pString holds after the call.
long DirectIO(IDispatch* so, long command, long data, const wchar_t* text) {
    LONG pData = data;
    BSTR pString = SysAllocString(text);
    VARIANT dataRef;
    VariantInit(&dataRef);
    V_VT(&dataRef) = VT_BYREF | VT_I4;
    V_I4REF(&dataRef) = &pData;
    VARIANT textRef;
    VariantInit(&textRef);
    V_VT(&textRef) = VT_BYREF | VT_BSTR;
    V_BSTRREF(&textRef) = &pString;
    const long result = CallByName(so, L"DirectIO", {Long(command), dataRef, textRef});
    SysFreeString(pString);
    return result;
}

// Resolves the ProgID to a CLSID first, so the registry binding is exercised; returns null if
// either step fails, otherwise an owned IDispatch reference.
IDispatch* CreateByProgId() {
    CLSID clsid;
    if (FAILED(CLSIDFromProgID(mv_com::kProgIdWide, &clsid))) return nullptr;
    IDispatch* so = nullptr;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&so))))
        return nullptr;
    return so;
}

// The folder of the loaded module with its trailing backslash.
std::string ModuleFolder(const char* module) {
    char path[MAX_PATH] = "";
    const DWORD n = GetModuleFileNameA(GetModuleHandleA(module), path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::string();
    std::string folder(path, n);
    return folder.substr(0, folder.find_last_of('\\') + 1);
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& l : lines)
        if (l == line) return true;
    return false;
}

// Reads a REG_SZ value under HKEY_CLASSES_ROOT, where a null name means the default value. Any
// failure gives "(missing)", so a comparison fails while showing what was found.
std::string RegistryDefault(const std::string& key, const char* name) {
    char buffer[MAX_PATH * 2] = "";
    DWORD size = sizeof buffer;
    if (RegGetValueA(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return "(missing)";
    return buffer;
}

// ---- tests -------------------------------------------------------------------------

WINE_TEST(RegistrationNamesTheClassAndTheServer) {
    CLSID clsid;
    // The ProgID must resolve to the class the service object declares. The literal key below
    // spells that same CLSID for reading its registry values.
    REQUIRE_EQ(CLSIDFromProgID(mv_com::kProgIdWide, &clsid), S_OK);
    CHECK(IsEqualCLSID(clsid, mv_com::kClsidMintVaultSO));

    const std::string key = "CLSID\\{E9C00F66-5F2D-419F-9F4F-59D05B4DA45C}";
    CHECK_EQ(RegistryDefault(key, nullptr), std::string("MVChanger.MintVaultSO"));
    CHECK_EQ(RegistryDefault(key + "\\ProgID", nullptr), std::string("MVChanger.MintVaultSO"));
    CHECK_EQ(RegistryDefault(key + "\\InprocServer32", "ThreadingModel"), std::string("Apartment"));
    const std::string server = RegistryDefault(key + "\\InprocServer32", nullptr);
    const std::string tail = "\\MV_Changer.dll";
    // The server path must end in \MV_Changer.dll, ignoring case, with at least one character
    // before it.
    CHECK(server.size() > tail.size() && _stricmp(server.c_str() + server.size() - tail.size(), tail.c_str()) == 0);
    CHECK_EQ(RegistryDefault("MVChanger.MintVaultSO\\CLSID", nullptr),
             std::string("{E9C00F66-5F2D-419F-9F4F-59D05B4DA45C}"));
}

WINE_TEST(CreatedByProgIdWithAllNamesAndItsOwnInterface) {
    IDispatch* so = CreateByProgId();
    REQUIRE(so != nullptr);
    for (int i = 0; i < 24; ++i) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(kMethodNames[i])};
        DISPID id = 0;
        CHECK_EQ(so->GetIDsOfNames(IID_NULL, names, 1, 0x400, &id), S_OK);
        CHECK_EQ(id, static_cast<DISPID>(i + 1));
    }
    LPOLESTR unknown[] = {const_cast<LPOLESTR>(L"SOData")};
    DISPID id = 0;
    // An event name the control object answers to is unknown to the service object, and the output
    // id is set to DISPID_UNKNOWN.
    CHECK_EQ(so->GetIDsOfNames(IID_NULL, unknown, 1, 0x400, &id), DISP_E_UNKNOWNNAME);
    CHECK_EQ(id, static_cast<DISPID>(DISPID_UNKNOWN));

    void* own = nullptr;
    // The service object's own dispatch IID gives back the same pointer as IDispatch, with a
    // reference that is released at once.
    CHECK_EQ(so->QueryInterface(mv_com::kIidMintVaultSODispatch, &own), S_OK);
    CHECK(own == static_cast<void*>(so));
    if (own != nullptr) static_cast<IUnknown*>(own)->Release();
    CHECK_EQ(CallByName(so, L"GetPropertyNumber", {Long(opos::PIDX_ServiceObjectVersion)}), 1006007L);
    so->Release();
}

WINE_TEST(ExportsAnswerForTheirClassAndTheirObjects) {
    IDispatch* so = CreateByProgId();
    REQUIRE(so != nullptr);
    HMODULE module = GetModuleHandleA("MV_Changer.dll");
    REQUIRE(module != nullptr);
    using CanUnloadFn = HRESULT(STDAPICALLTYPE*)();
    using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    auto canUnloadNow =
        reinterpret_cast<CanUnloadFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    auto getClassObject =
        reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    REQUIRE(canUnloadNow != nullptr);
    REQUIRE(getClassObject != nullptr);

    // While one object lives the DLL refuses to unload; after its last Release it agrees.
    CHECK_EQ(canUnloadNow(), S_FALSE);
    so->Release();
    CHECK_EQ(canUnloadNow(), S_OK);

    // Preset to a non-null value, so the next check proves the refusal writes null.
    void* factory = reinterpret_cast<void*>(1);
    const CLSID other = {0x00020400, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
    // A CLSID other than the service object's is refused with CLASS_E_CLASSNOTAVAILABLE.
    CHECK_EQ(getClassObject(other, IID_IClassFactory, &factory), CLASS_E_CLASSNOTAVAILABLE);
    CHECK(factory == nullptr);
    CHECK_EQ(getClassObject(mv_com::kClsidMintVaultSO, IID_IClassFactory, &factory), S_OK);
    if (factory != nullptr) static_cast<IClassFactory*>(factory)->Release();
}

// Sets a numeric property and reads ResultCode back: 0 when it was taken.
long SetNumber(IDispatch* so, long index, long value) {
    // A failed setter call gives -1. Otherwise the ResultCode tells whether the value was taken: 0
    // when accepted, OPOS_E_ILLEGAL for AsyncMode.
    if (CallByName(so, L"SetPropertyNumber", {Long(index), Long(value)}) < 0) return -1;
    return CallByName(so, L"GetPropertyNumber", {Long(opos::PIDX_ResultCode)});
}

// Open, claim with the simulator, enable, a deposit of 150 kr for a sale of
// 120 kr with 30 kr change, disable, release and close: all through Invoke.
// The simulator calls back inline (on the caller's thread) or from its
// worker thread, as a real device does; mvsimFlush waits for the worker.
void SaleThroughDispatch(bool workerThread) {
    // Chooses the SimCallbacks value written into the init settings below.
    const wchar_t* callbacks = workerThread ? L"thread" : L"inline";
    // Both sale tests share one log folder, so only trace text after this offset belongs to this
    // run.
    const std::size_t traceStart = wine_support::TraceFilesText(g_logDir).size();
    IDispatch* so = CreateByProgId();
    REQUIRE(so != nullptr);
    const std::string dllFolder = ModuleFolder("MV_Changer.dll");
    CHECK(!dllFolder.empty());
    RecordingControlObject co;

    // Device class, device name and our own recorder as the control object; the recorder must stay
    // alive until CloseService.
    REQUIRE_EQ(CallByName(so, L"OpenService", {Text(L"CashChanger"), Text(L"MVChanger.MintVaultSO"), Object(&co)}),
               0L);
    // Register 4 and cashier 17 reappear in the trace as loginStrMV(cashRegId=4, cashierId=17)
    // once the device is enabled.
    CHECK_EQ(DirectIO(so, opos::COMMAND_SET_CASHREG_ID, 0, L"4"), 0L);
    CHECK_EQ(DirectIO(so, opos::COMMAND_SET_CASHIER_ID, 0, L"17"), 0L);
    const std::wstring settings =
        std::wstring(L"AskPayOutAmountLimit:100000;PayOutOkCheck:0;ChangeOkCheck:0;RegretOkCheck:0;"
                     L"ForwardCallbackChangeOnly:1;LoggEveryCallback:0;LoggSendEvents:0;SimCallbacks:") +
        callbacks + L";";
    CHECK_EQ(DirectIO(so, opos::COMMAND_SET_INITSETTINGS, 0, settings.c_str()), 0L);
    // The timeout 1000 shows up in the trace as ClaimDevice(Timeout=1000); the claim is also what
    // loads mvlogics.dll.
    REQUIRE_EQ(CallByName(so, L"ClaimDevice", {Long(1000)}), 0L);

    HMODULE simulator = GetModuleHandleA("mvlogics.dll");
    REQUIRE(simulator != nullptr);
    // Resolved afresh on each run, because the library is freed at release and loaded again at the
    // next claim.
    auto insert = reinterpret_cast<PFN_mvsimInsert>(reinterpret_cast<void*>(GetProcAddress(simulator, "mvsimInsert")));
    auto flush = reinterpret_cast<PFN_mvsimFlush>(reinterpret_cast<void*>(GetProcAddress(simulator, "mvsimFlush")));
    REQUIRE(insert != nullptr);
    REQUIRE(flush != nullptr);

    // Booleans come as 1/0 for the property setter.
    CHECK_EQ(SetNumber(so, opos::PIDX_DeviceEnabled, 1), 0L);
    // Gives the worker up to 5000 to finish before DeviceEnabled is read; the 0 result is checked
    // in both modes.
    CHECK_EQ(flush(5000), static_cast<std::int16_t>(0));
    REQUIRE_EQ(CallByName(so, L"GetPropertyNumber", {Long(opos::PIDX_DeviceEnabled)}), 1L);
    // AsyncMode is fixed at 0 and refused even with that value (ILLEGAL).
    CHECK_EQ(SetNumber(so, opos::PIDXChan_AsyncMode, 0), static_cast<long>(opos::OPOS_E_ILLEGAL));
    CHECK_EQ(SetNumber(so, opos::PIDX_DataEventEnabled, 1), 0L);
    CHECK_EQ(CallByName(so, L"COFreezeEvents", {BoolArg(false)}), 0L);
    REQUIRE_EQ(CallByName(so, L"BeginDeposit", {}), 0L);

    CHECK_EQ(insert(10000), static_cast<std::int16_t>(0));  // a 100 kr note
    CHECK_EQ(insert(5000), static_cast<std::int16_t>(0));   // a 50 kr note
    CHECK_EQ(flush(5000), static_cast<std::int16_t>(0));
    // Each DataEvent carries the running total of the deposit: 10000 after the first note, then
    // 15000.
    CHECK(Contains(co.Calls(), "SOData(10000)"));
    CHECK(Contains(co.Calls(), "SOData(15000)"));

    CHECK_EQ(CallByName(so, L"FixDeposit", {}), 0L);
    CHECK_EQ(flush(5000), static_cast<std::int16_t>(0));
    // The fixed deposit is the 15000 total. The 3000 change is 15000 minus the 12000 sale, and the
    // trace shows it as payoutMV(amountDispense=3000, amountDeposit=15000, ...).
    CHECK_EQ(CallByName(so, L"GetPropertyNumber", {Long(opos::PIDXChan_DepositAmount)}), 15000L);
    CHECK_EQ(CallByName(so, L"EndDeposit", {Long(opos::CHAN_DEPOSIT_CHANGE)}), 0L);
    CHECK_EQ(flush(5000), static_cast<std::int16_t>(0));
    CHECK_EQ(CallByName(so, L"DispenseChange", {Long(3000)}), 0L);
    CHECK_EQ(flush(5000), static_cast<std::int16_t>(0));

    VARIANT description;
    VariantInit(&description);
    // The BSTR lands in description, which this function clears itself.
    CallByName(so, L"GetPropertyString", {Long(opos::PIDX_DeviceDescription)}, &description);
    CHECK_EQ(V_VT(&description), static_cast<VARTYPE>(VT_BSTR));
    if (V_VT(&description) == VT_BSTR)
        CHECK_EQ(std::wstring(V_BSTR(&description)), std::wstring(L"MintVault OPOS CashChanger"));
    VariantClear(&description);

    CHECK_EQ(SetNumber(so, opos::PIDX_DeviceEnabled, 0), 0L);
    CHECK_EQ(CallByName(so, L"GetPropertyNumber", {Long(opos::PIDX_DeviceEnabled)}), 0L);
    CHECK_EQ(CallByName(so, L"ReleaseDevice", {}), 0L);
    CHECK(GetModuleHandleA("mvlogics.dll") == nullptr);  // freed at release
    CHECK_EQ(CallByName(so, L"CloseService", {}), 0L);
    // The count after release is 0, so the service object holds no references to itself after
    // CloseService.
    CHECK_EQ(so->Release(), 0UL);

    // Only the three events, each as the control object expects it.
    const std::vector<std::string> calls = co.Calls();
    CHECK(!calls.empty());
    // With worker callbacks at least one event arrives on another thread; with inline callbacks
    // none do.
    if (workerThread)
        CHECK(co.ForeignCalls() > 0);
    else
        CHECK_EQ(co.ForeignCalls(), 0);
    // Each recorded call Invoke could not match starts with the 15 characters "unexpected call"
    // and fails the test with its text.
    for (const std::string& call : calls)
        if (call.compare(0, 15, "unexpected call") == 0) wine_check::Fail(__FILE__, __LINE__, call);

    const std::string trace = wine_support::TraceFilesText(g_logDir);
    // The header lines are compared whole, line by line, from this run's start.
    const std::vector<std::string> lines = wine_support::TraceLinesFrom(trace, traceStart);
    CHECK(Contains(lines, "## DLL Name: MV_Changer.dll"));
    CHECK(Contains(lines, "## DLL Path: " + dllFolder));
    CHECK(Contains(lines, "## Version: 1.6.7"));
    const char* expected[] = {
        "=> CMintVaultSO::ClaimDevice(Timeout=1000)",
        "-> CMintVaultSO::PerformEnableSO: Calling loginStrMV(cashRegId=4, cashierId=17)",
        "<- mvStatusEvent: amount=15000",
        "<= MVOposEvent::DeliverEvent: Calling Invoke, Event=DataEvent: Status (i.e. amount) = 15000",
        "-> CMintVaultSO::PerformDispenceChangeSO: Calling payoutMV(amountDispense=3000, amountDeposit=15000, "
        "transactId=DispenseChange-Deposit clear)",
        "-> CMintVaultSO::PerformReleaseSO: Calling exitMV()",
        "## Session Ending",
    };
    // The expected lines are only searched for as text after traceStart, so their order is not
    // checked.
    for (const char* line : expected) {
        if (trace.find(line, traceStart) == std::string::npos)
            wine_check::Fail(__FILE__, __LINE__, std::string("no trace line: ") + line);
    }
}

// Inline callbacks: every event reaches the recorder on this thread.
WINE_TEST(SaleThroughDispatchWithInlineCallbacks) { SaleThroughDispatch(false); }

// The events reach the control object's IDispatch on the simulator's
// worker thread.
WINE_TEST(SaleThroughDispatchWithCallbacksFromTheWorkerThread) { SaleThroughDispatch(true); }

}  // namespace

// The thread joins an apartment before any object exists. MVLOGS is set before the first test, so
// the service object's trace goes to g_logDir, which is removed after CoUninitialize.
int main(int argc, char** argv) {
    if (FAILED(CoInitialize(nullptr))) {
        std::printf("CoInitialize failed\n");
        return 1;
    }
    g_logDir = wine_support::MakeTempDir("so_com");
    SetEnvironmentVariableA("MVLOGS", g_logDir.c_str());
    const int result = wine_check::RunAllTests(argc, argv);
    CoUninitialize();
    wine_support::RemoveTree(g_logDir);
    return result;
}

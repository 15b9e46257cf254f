// The OPOS CashChanger control object (MVCashChangerCO.dll) under Wine (both builds), as
// the bridge meets it: registered by regsvr32 with MV_Changer.dll and the
// device entry of install/MVChanger.reg (the CTest fixture around this
// program), created by its CLSID in a single-threaded apartment, bound to the
// service object through the registry, its events raised through real window
// messages on this thread while the simulator's worker thread waits.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdio>
#include <string>

#include "devices/mvlogics-sim/mvsim.h"
#include "devices/mvlogics-sim/mvsim_host.h"
#include "interfaces/opos.h"
#include "platform/com_registry.h"
#include "platform/com_util.h"
#include "platform/dynlib.h"
#include "platform/message_pump.h"
#include "tests/wine/wine_check.h"
#include "tests/wine/wine_support.h"
#include "tools/opos-co/co_ids.h"
#include "tools/opos-co/testing/co_client.h"
#include "tools/opos-co/testing/opos_fake_so.h"

namespace {

using co_client::Bool;
using co_client::Call;
using co_client::Long;
using co_client::PumpUntil;
using co_client::Sink;
using co_client::Text;

using namespace co_client::dispids;

// The simulator's control entry points, filled in by mvsim_host::ResolveControls in main before
// any test runs; the tests drive the device only through its insert, flush and injectError.
mvsim_host::Controls g_sim;

// Exports of opos_fake_so.dll, resolved in main; main returns before the tests if either is null.
// Each call to g_configureFake takes the method name to leave out (nullptr for none), the version
// to report, and a third argument this file always passes as 0.
opos_fake_so::ConfigureFn g_configureFake = nullptr;
opos_fake_so::LogFn g_fakeLog = nullptr;

// Asks for IDispatch by the control object's CLSID; a failure is recorded by CHECK_EQ and leaves
// the pointer null, so every caller REQUIREs it non-null and releases its one reference at the end
// of the test.
IDispatch* NewControlObject() {
    IDispatch* co = nullptr;
    const HRESULT hr = platform::CreateInstanceByCLSID(opos_co_server::kClsidCashChanger, IID_IDispatch,
                                                       reinterpret_cast<void**>(&co));
    CHECK_EQ(hr, S_OK);
    return co;
}

// The Bstr owns the device name until Open returns; the result is the LONG that Open answers,
// compared against OPOS result codes.
LONG Open(IDispatch* co, const wchar_t* name) {
    platform::Bstr device(name);
    return Call(co, L"Open", {Text(device.Get())});
}

// Dispatches this thread's messages until flush(0) reports 0. Pumping is needed because the
// worker's events wait for this thread to dispatch them, so only waiting would never reach idle.
// False when PumpUntil gives up.
bool PumpUntilDeviceIdle() {
    return PumpUntil([] { return g_sim.flush(0) == 0; });
}

// Short-circuits on the first failing step, so false only says some step failed. A true result
// leaves the device claimed with a 10 timeout, enabled, with data events on, inside a deposit, and
// idle.
bool StartSession(IDispatch* co) {
    bool ok = Open(co, L"MVChanger.MintVaultSO") == opos::OPOS_SUCCESS;
    ok = ok && Call(co, L"ClaimDevice", {Long(10)}) == opos::OPOS_SUCCESS;
    ok = ok && co_client::Put(co, kDeviceEnabled, Bool(true)) == S_OK;
    ok = ok && co_client::Put(co, kDataEventEnabled, Bool(true)) == S_OK;
    ok = ok && Call(co, L"BeginDeposit", {}) == opos::OPOS_SUCCESS;
    return ok && PumpUntilDeviceIdle();
}

// Undoes StartSession: the deposit is fixed and ended with repay, the device disabled, released
// and closed. It waits for idle after ending and after disabling, so Release and Close start with
// no event pending.
bool EndSession(IDispatch* co) {
    bool ok = Call(co, L"FixDeposit", {}) == opos::OPOS_SUCCESS;
    ok = ok && Call(co, L"EndDeposit", {Long(opos::CHAN_DEPOSIT_REPAY)}) == opos::OPOS_SUCCESS;
    ok = ok && PumpUntilDeviceIdle();
    ok = ok && co_client::Put(co, kDeviceEnabled, Bool(false)) == S_OK && PumpUntilDeviceIdle();
    ok = ok && Call(co, L"ReleaseDevice", {}) == opos::OPOS_SUCCESS;
    return ok && Call(co, L"Close", {}) == opos::OPOS_SUCCESS;
}

// Before Open there is no service object, yet the control object answers by itself: ResultCode
// OPOS_E_CLOSED, State OPOS_S_CLOSED, and ClaimDevice returns OPOS_E_CLOSED.
WINE_TEST(ClosedControlObjectAnswersItself) {
    IDispatch* co = NewControlObject();
    REQUIRE(co != nullptr);
    CHECK_EQ(co_client::GetLong(co, kResultCode), opos::OPOS_E_CLOSED);
    CHECK_EQ(co_client::GetLong(co, kState), opos::OPOS_S_CLOSED);
    CHECK_EQ(Call(co, L"ClaimDevice", {Long(1)}), opos::OPOS_E_CLOSED);
    co->Release();
}

// The device name picks an entry under the device class key. No entry gives OPOS_E_NOEXIST, also
// kept in OpenResult. An entry without a ProgID, or with an unregistered one, gives
// OPOS_E_NOSERVICE; main writes both. The real entry binds and reports version 1006007.
WINE_TEST(BindsThroughTheDeviceEntry) {
    IDispatch* co = NewControlObject();
    REQUIRE(co != nullptr);
    CHECK_EQ(Open(co, L"NoSuchDevice"), opos::OPOS_E_NOEXIST);
    CHECK_EQ(co_client::GetLong(co, kOpenResult), opos::OPOS_E_NOEXIST);
    CHECK_EQ(Open(co, L"WineTest.NoProgId"), opos::OPOS_E_NOSERVICE);
    CHECK_EQ(Open(co, L"WineTest.Unregistered"), opos::OPOS_E_NOSERVICE);
    CHECK_EQ(Open(co, L"MVChanger.MintVaultSO"), opos::OPOS_SUCCESS);
    CHECK_EQ(co_client::GetLong(co, kServiceObjectVersion), 1006007);
    CHECK_EQ(Call(co, L"Close", {}), opos::OPOS_SUCCESS);
    co->Release();
}

// Each row configures the fake, then opens it through a fresh control object and compares the
// fake's call log. The complete fake at version 1006000 binds after OpenService and
// GetPropertyNumber(8). A missing CheckHealth fails with an empty log, so the fake is never
// called. A missing PauseDeposit, or version 1009000, fails after the fake was opened, and the log
// ends with CloseService.
WINE_TEST(BindingStopsAtTheFirstUnknownName) {
    const struct {
        const char* missing;
        std::int32_t version;
        LONG expected;
        const char* log;
    } cases[] = {
        {nullptr, 1006000, opos::OPOS_SUCCESS, "OpenService;GetPropertyNumber(8);"},
        {"CheckHealth", 1006000, opos::OPOS_E_NOSERVICE, ""},
        {"ReleaseDevice", 1006000, opos::OPOS_SUCCESS, "OpenService;GetPropertyNumber(8);"},  // "Release" stands in
        {"PauseDeposit", 1006000, opos::OPOS_E_NOSERVICE, "OpenService;GetPropertyNumber(8);CloseService;"},
        {nullptr, 1009000, opos::OPOS_E_NOSERVICE, "OpenService;GetPropertyNumber(8);CloseService;"},
    };
    for (const auto& c : cases) {
        g_configureFake(c.missing, c.version, 0);
        IDispatch* co = NewControlObject();
        REQUIRE(co != nullptr);
        CHECK_EQ(Open(co, L"WineTest.Fake"), c.expected);
        // The log buffer is 256 bytes, and g_fakeLog is told that size.
        char log[256];
        g_fakeLog(log, sizeof log);
        CHECK_EQ(std::string(log), std::string(c.log));
        co->Release();
    }
}

// Three sinks built with different Names settings. The checks below expect own to receive
// DataEvents on its own thread. notImplemented must see as many DataEvents as own, plus
// DirectIOEvents. failing is looked up but never called.
WINE_TEST(SessionWithEventsFromTheWorkerThread) {
    Sink own(Sink::Names::Own), notImplemented(Sink::Names::NotImplemented), failing(Sink::Names::Fail);
    IDispatch* co = NewControlObject();
    REQUIRE(co != nullptr);
    DWORD cookies[3] = {};
    CHECK_EQ(co_client::Connect(co, &own, &cookies[0]), S_OK);
    CHECK_EQ(co_client::Connect(co, &notImplemented, &cookies[1]), S_OK);
    CHECK_EQ(co_client::Connect(co, &failing, &cookies[2]), S_OK);
    REQUIRE(StartSession(co));
    VARIANT claimed = co_client::Get(co, kClaimed);
    CHECK_EQ(static_cast<int>(V_VT(&claimed)), static_cast<int>(VT_BOOL));
    CHECK_EQ(static_cast<int>(V_BOOL(&claimed)), static_cast<int>(VARIANT_TRUE));
    // Drops the events raised while the session started, so the checks below see only those caused
    // by the inserts.
    own.events.clear();
    notImplemented.events.clear();

    // The worker's event waits until this thread dispatches its messages.
    CHECK_EQ(g_sim.insert(20000), MVSIM_OK);
    // WaitForMessages returns once a message is queued. The event is already raised but not yet
    // delivered, because nothing has been dispatched, so own is still empty.
    CHECK(platform::WaitForMessages(platform::kWaitForever));
    CHECK(own.events.empty());
    CHECK(PumpUntilDeviceIdle());
    REQUIRE(!own.events.empty());
    CHECK_EQ(own.events.back().number, 20000);
    CHECK(own.events.back().onOwnThread);
    CHECK_EQ(notImplemented.Count(opos_co_server::kDataEvent), own.Count(opos_co_server::kDataEvent));
    CHECK(failing.events.empty());

    // Held through a freeze that begins while it waits.
    own.events.clear();
    CHECK_EQ(g_sim.insert(5000), MVSIM_OK);
    CHECK(platform::WaitForMessages(platform::kWaitForever));
    // The freeze is set while the 5000 event is queued. Pumping then delivers nothing. After
    // unfreezing, the held event arrives carrying the running total: 20000 + 5000 = 25000.
    CHECK_EQ(co_client::Put(co, kFreezeEvents, Bool(true)), S_OK);
    platform::PumpMessages();
    CHECK(own.events.empty());
    CHECK_EQ(co_client::Put(co, kFreezeEvents, Bool(false)), S_OK);
    CHECK(PumpUntilDeviceIdle());
    REQUIRE(!own.events.empty());
    CHECK_EQ(own.events.back().number, 25000);

    CHECK_EQ(Call(co, L"FixDeposit", {}), opos::OPOS_SUCCESS);
    // FixDeposit fixes the same running total of 25000. Ending with change then allows
    // DispenseChange of 5000 out of it.
    CHECK_EQ(co_client::GetLong(co, kDepositAmount), 25000);
    CHECK_EQ(Call(co, L"EndDeposit", {Long(opos::CHAN_DEPOSIT_CHANGE)}), opos::OPOS_SUCCESS);
    CHECK_EQ(Call(co, L"DispenseChange", {Long(5000)}), opos::OPOS_SUCCESS);
    CHECK(PumpUntilDeviceIdle());

    // A device error: DirectIOEvent with Data and String by reference.
    CHECK_EQ(g_sim.injectError(55, "boom", "more"), MVSIM_OK);
    CHECK(PumpUntilDeviceIdle());
    REQUIRE_EQ(notImplemented.Count(opos_co_server::kDirectIOEvent), static_cast<size_t>(1));
    CHECK(notImplemented.events.back().byReference);
    CHECK_EQ(notImplemented.events.back().data, 55);
    CHECK(failing.events.empty());
    CHECK(failing.lookups > 0);

    // Out of the error state, then the whole way down.
    CHECK_EQ(co_client::DirectIO(co, opos::COMMAND_RESET, L""), opos::OPOS_SUCCESS);
    CHECK(PumpUntilDeviceIdle());
    CHECK_EQ(co_client::Put(co, kDeviceEnabled, Bool(false)), S_OK);
    CHECK(PumpUntilDeviceIdle());
    CHECK_EQ(Call(co, L"ReleaseDevice", {}), opos::OPOS_SUCCESS);
    CHECK_EQ(Call(co, L"Close", {}), opos::OPOS_SUCCESS);
    // Every connection point made above is undone before the final Release.
    for (DWORD cookie : cookies) CHECK_EQ(co_client::Disconnect(co, cookie), S_OK);
    co->Release();
}

// Reopens after a complete round, without BeginDeposit. The 2000 insert leaves the worker waiting
// on a queued message when ReleaseDevice is called. Afterwards flush(-1) reports 0 and pumping
// delivers nothing: the waiting event is dropped, not delivered late.
WINE_TEST(ReleaseLetsTheWaitingWorkerGo) {
    Sink own(Sink::Names::Own);
    IDispatch* co = NewControlObject();
    REQUIRE(co != nullptr);
    DWORD cookie = 0;
    CHECK_EQ(co_client::Connect(co, &own, &cookie), S_OK);
    REQUIRE(StartSession(co));
    CHECK(EndSession(co));  // a whole round first
    CHECK_EQ(Open(co, L"MVChanger.MintVaultSO"), opos::OPOS_SUCCESS);
    CHECK_EQ(Call(co, L"ClaimDevice", {Long(10)}), opos::OPOS_SUCCESS);
    CHECK_EQ(co_client::Put(co, kDeviceEnabled, Bool(true)), S_OK);
    CHECK_EQ(co_client::Put(co, kDataEventEnabled, Bool(true)), S_OK);
    CHECK(PumpUntilDeviceIdle());
    own.events.clear();

    CHECK_EQ(g_sim.insert(2000), MVSIM_OK);
    CHECK(platform::WaitForMessages(platform::kWaitForever));
    CHECK_EQ(Call(co, L"ReleaseDevice", {}), opos::OPOS_SUCCESS);  // exitMV joins the worker
    CHECK_EQ(g_sim.flush(-1), 0);
    platform::PumpMessages();
    CHECK(own.events.empty());
    CHECK_EQ(Call(co, L"Close", {}), opos::OPOS_SUCCESS);
    CHECK_EQ(co_client::Disconnect(co, cookie), S_OK);
    co->Release();
}

}  // namespace

// The thread joins a single-threaded apartment before any object is created; the events the tests
// expect are delivered through this thread's messages.
int main(int argc, char** argv) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        std::printf("CoInitializeEx failed\n");
        return 1;
    }
    const std::string logs = wine_support::MakeTempDir("opos_co");
    // MVLOGS points at a fresh temporary folder, so the device libraries' logs land outside the
    // prefix and are removed at the end.
    SetEnvironmentVariableA("MVLOGS", logs.c_str());

    platform::LibraryHandle sim = platform::LoadDynamicLibrary("mvlogics.dll");
    platform::LibraryHandle fake = platform::LoadDynamicLibrary("opos_fake_so.dll");
    if (sim == nullptr || fake == nullptr) {
        std::printf("mvlogics.dll or opos_fake_so.dll is missing beside the program\n");
        return 1;
    }
    g_configureFake = reinterpret_cast<opos_fake_so::ConfigureFn>(platform::ResolveExport(fake, "FakeSOConfigure"));
    g_fakeLog = reinterpret_cast<opos_fake_so::LogFn>(platform::ResolveExport(fake, "FakeSOLog"));
    using RegisterFn = HRESULT(STDAPICALLTYPE*)();
    auto registerFake = reinterpret_cast<RegisterFn>(platform::ResolveExport(fake, "DllRegisterServer"));
    // Any missing export, or a failed registration of the fake, ends the program with 1 before any
    // test runs.
    if (!mvsim_host::ResolveControls(sim, &g_sim) || !g_configureFake || !g_fakeLog || !registerFake ||
        FAILED(registerFake())) {
        std::printf("cannot set up the simulator or the fake service object\n");
        return 1;
    }
    // Device entries of this test only: the fake, one without a ProgID, one
    // whose ProgID is not registered.
    const std::string classKey = opos_co_server::kDeviceClassKey;
    // The default value names the fake's ProgID; WineTest.Fake is the device name the binding test
    // opens.
    platform::WriteMachineRegistryText(classKey + "\\WineTest.Fake", "", opos_fake_so::kProgId);
    // Only a "Vendor" value is written, with no default value, which is the entry without a
    // ProgID.
    platform::WriteMachineRegistryText(classKey + "\\WineTest.NoProgId", "Vendor", "x");
    // The default value names a ProgID that is not registered.
    platform::WriteMachineRegistryText(classKey + "\\WineTest.Unregistered", "", "No.Such.ProgId");

    // The result is kept so that the registry entries, the fake's registration and the log folder
    // are cleaned up before returning it.
    const int result = wine_check::RunAllTests(argc, argv);

    for (const char* name : {"WineTest.Fake", "WineTest.NoProgId", "WineTest.Unregistered"})
        platform::DeleteMachineRegistryKey(classKey + "\\" + name);
    auto unregisterFake = reinterpret_cast<RegisterFn>(platform::ResolveExport(fake, "DllUnregisterServer"));
    if (unregisterFake != nullptr) unregisterFake();
    wine_support::RemoveTree(logs);
    CoUninitialize();
    return result;
}

// The OPOS CashChanger control object (MVCashChangerCO.so) as the bridge and
// the till meet it: created by its CLSID from the native registration store,
// bound to MV_Changer.so through the OPOS device entry, driven by name and
// DISPID, with the simulated recycler (mvlogics.so beside this program)
// sending events from its worker thread.  The binding rules are checked
// against a fake service object whose names and version the test chooses.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "devices/mvlogics-sim/mvsim.h"
#include "devices/mvlogics-sim/mvsim_host.h"
#include "interfaces/opos.h"
#include "platform/com.h"
#include "platform/com_registry.h"
#include "platform/com_util.h"
#include "platform/dynlib.h"
#include "platform/env.h"
#include "platform/message_pump.h"
#include "platform/thread.h"
#include "tests/unit/test_support.h"
#include "tools/opos-co/co_ids.h"
#include "tools/opos-co/native_setup.h"
#include "tools/opos-co/testing/co_client.h"
#include "tools/opos-co/testing/opos_fake_so.h"

#if !defined(MV_CHANGER_MODULE) || !defined(MV_CO_MODULE) || !defined(MV_FAKE_SO_MODULE)
#error "the build names the modules"
#endif

namespace {

using co_client::Bool;
using co_client::Call;
using co_client::Long;
using co_client::PumpUntil;
using co_client::Sink;
using co_client::Text;
using opos_co_server::kDataEvent;
using opos_co_server::kDirectIOEvent;
using opos_co_server::kStatusUpdateEvent;

using namespace co_client::dispids;

// Fixture whose statics are shared by the whole suite: the registration store, the simulator's
// controls and the fake service object's entry points. The instance members belong to one test: a
// fresh control object in co_ and three sinks. SetUp creates the control object with nothing open,
// and TearDown releases it.
class OposCoTest : public ::testing::Test {
protected:
    // The store must be chosen before RegisterChain and SelfRegister write into it. MVLOGS puts
    // the logs under the same temporary directory, so the RemoveTree in TearDownTestSuite takes
    // them too. A failed ASSERT here only returns from this function, so the statics set after it
    // stay null.
    static void SetUpTestSuite() {
        // Held by pointer so the path lives from suite set-up to suite tear-down; deleted and
        // reset there.
        dir_ = new std::string(test_support::MakeTempDir("opos_co"));
        ASSERT_FALSE(dir_->empty());
        opos_co_setup::UseRegistryStore(*dir_);
        platform::SetEnvironmentText("MVLOGS", (*dir_ + "/logs").c_str());
        std::string error;
        // RegisterChain registers the changer's service object and the control object together.
        // The fake only self-registers here: the tests that open "Fake" write its device entry
        // themselves.
        ASSERT_TRUE(opos_co_setup::RegisterChain(MV_CHANGER_MODULE, MV_CO_MODULE, &error)) << error;
        ASSERT_TRUE(opos_co_setup::SelfRegister(MV_FAKE_SO_MODULE, &error)) << error;

        // The service object claims "mvlogics.dll", which natively is the
        // mvlogics.so beside this program; the same library controls it.
        platform::LibraryHandle sim = platform::LoadDynamicLibrary("mvlogics.dll");
        ASSERT_NE(sim, nullptr);
        // Fills sim_ with the simulator's entry points; the tests reach the simulator only through
        // sim_.reset, flush, insert and injectError.
        ASSERT_TRUE(mvsim_host::ResolveControls(sim, &sim_));

        // Only the two exported functions are kept from this handle; the handle itself is neither
        // stored nor freed.
        platform::LibraryHandle fake = platform::LoadDynamicLibrary(MV_FAKE_SO_MODULE);
        ASSERT_NE(fake, nullptr);
        configureFake_ = reinterpret_cast<opos_fake_so::ConfigureFn>(platform::ResolveExport(fake, "FakeSOConfigure"));
        fakeLog_ = reinterpret_cast<opos_fake_so::LogFn>(platform::ResolveExport(fake, "FakeSOLog"));
        // Both must resolve, because the tests call configureFake_ and fakeLog_ without checking
        // them again.
        ASSERT_TRUE(configureFake_ && fakeLog_);
    }
    static void TearDownTestSuite() {
        if (dir_ != nullptr) test_support::RemoveTree(*dir_);
        delete dir_;
        dir_ = nullptr;
    }

    // Every test starts from a control object that is closed and has no sinks connected.
    void SetUp() override {
        ASSERT_EQ(platform::CreateInstanceByCLSID(opos_co_server::kClsidCashChanger, IID_IDispatch,
                                                  reinterpret_cast<void**>(&co_)),
                  S_OK);
        platform::PumpMessages();  // nothing of an earlier test
    }
    // The release happens first, so the pump then drains any calls that closing posted to this
    // thread. Only after that is the simulator reset for the next test. The null check covers a
    // suite set-up that failed before sim_ was filled.
    void TearDown() override {
        if (co_ != nullptr) co_->Release();  // closes what is still open
        co_ = nullptr;
        platform::PumpMessages();
        if (sim_.reset != nullptr) sim_.reset();
    }

    // Copies the fake's record of the methods it saw into a 512-byte buffer and returns it as
    // text, for example "OpenService;GetPropertyNumber(8);".
    static std::string FakeLog() {
        char buffer[512];
        fakeLog_(buffer, sizeof buffer);
        return buffer;
    }

    // The Bstr holds the device name only for the length of the call; the result is Open's LONG
    // return.
    LONG Open(const wchar_t* name) {
        platform::Bstr device(name);
        return Call(co_, L"Open", {Text(device.Get())});
    }

    // The simulator's worker has delivered everything (our pumping included).
    bool PumpUntilDeviceIdle() {
        // flush(0) returns 0 once the simulator has nothing left to deliver. Callers assert the
        // result of PumpUntil, so a device that never goes idle fails the test instead of letting
        // it pass.
        return PumpUntil([] { return sim_.flush(0) == 0; });
    }

    // A null dataOut or textOut means the caller does not read that answer back.
    LONG DirectIO(LONG command, const wchar_t* text, LONG* dataOut = nullptr, std::wstring* textOut = nullptr) {
        return co_client::DirectIO(co_, command, text, dataOut, textOut);
    }

    // Open, claim and enable with data events on.
    void StartSession() {
        // These ASSERTs sit in a void helper, so a failure returns only from StartSession; the
        // calling test goes on and its next check fails instead.
        ASSERT_EQ(Open(L"MVChanger.MintVaultSO"), opos::OPOS_SUCCESS);
        // ClaimDevice takes its timeout argument, here 10.
        ASSERT_EQ(Call(co_, L"ClaimDevice", {Long(10)}), opos::OPOS_SUCCESS);
        ASSERT_EQ(co_client::Put(co_, kDeviceEnabled, Bool(true)), S_OK);
        ASSERT_EQ(co_client::Put(co_, kDataEventEnabled, Bool(true)), S_OK);
        // Drains the events that enabling the device raises, so a test sees only the events that
        // come after this call.
        ASSERT_TRUE(PumpUntilDeviceIdle());
    }

    static std::string* dir_;
    static mvsim_host::Controls sim_;
    static opos_fake_so::ConfigureFn configureFake_;
    static opos_fake_so::LogFn fakeLog_;
    // The sinks outlive the control object, which a failed test leaves to TearDown.
    Sink own_{Sink::Names::Own};
    Sink notImplemented_{Sink::Names::NotImplemented};
    Sink failing_{Sink::Names::Fail};
    // Owned by the fixture: SetUp fills it, TearDown releases it and sets it back to null.
    IDispatch* co_ = nullptr;
};

std::string* OposCoTest::dir_ = nullptr;
mvsim_host::Controls OposCoTest::sim_;
opos_fake_so::ConfigureFn OposCoTest::configureFake_ = nullptr;
opos_fake_so::LogFn OposCoTest::fakeLog_ = nullptr;

// ---- binding ---------------------------------------------------------------------

TEST_F(OposCoTest, ClosedAnswersWithoutAServiceObject) {
    // With no service object bound, ResultCode and State both answer closed. ControlObjectVersion
    // comes from the control object itself.
    EXPECT_EQ(co_client::GetLong(co_, kResultCode), opos::OPOS_E_CLOSED);
    EXPECT_EQ(co_client::GetLong(co_, kState), opos::OPOS_S_CLOSED);
    EXPECT_EQ(co_client::GetLong(co_, kControlObjectVersion), opos_co_server::kControlObjectVersion);
    VARIANT claimed = co_client::Get(co_, kClaimed);
    EXPECT_EQ(V_VT(&claimed), VT_BOOL);
    EXPECT_EQ(V_BOOL(&claimed), VARIANT_FALSE);
    // These methods take one argument and those in the next loop take none. Each one answers
    // OPOS_E_CLOSED before the device is opened.
    for (const wchar_t* method : {L"ClaimDevice", L"CheckHealth", L"DispenseChange", L"EndDeposit"})
        EXPECT_EQ(Call(co_, method, {Long(1)}), opos::OPOS_E_CLOSED) << method;
    for (const wchar_t* method : {L"Close", L"ReleaseDevice", L"BeginDeposit", L"FixDeposit", L"ClearInput"})
        EXPECT_EQ(Call(co_, method, {}), opos::OPOS_E_CLOSED) << method;
}

// Open binds the service object named by the device entry, so the ServiceObjectVersion read next
// is the one that object reports.
TEST_F(OposCoTest, OpensMVChangerThroughTheDeviceEntry) {
    ASSERT_EQ(Open(L"MVChanger.MintVaultSO"), opos::OPOS_SUCCESS);
    EXPECT_EQ(co_client::GetLong(co_, kServiceObjectVersion), 1006007);
    EXPECT_EQ(co_client::GetLong(co_, kState), opos::OPOS_S_IDLE);
    EXPECT_EQ(co_client::GetLong(co_, kOpenResult), 0);
    // A second Open on an open control object is refused. After Close, the same object can be
    // opened again.
    EXPECT_EQ(Open(L"MVChanger.MintVaultSO"), opos::OPOS_E_ILLEGAL);  // already open
    EXPECT_EQ(Call(co_, L"Close", {}), opos::OPOS_SUCCESS);
    EXPECT_EQ(co_client::GetLong(co_, kState), opos::OPOS_S_CLOSED);
    // Open again after a close.
    EXPECT_EQ(Open(L"MVChanger.MintVaultSO"), opos::OPOS_SUCCESS);
}

// Three faulty entries are written: one key with only a "Vendor" value and no default, one whose
// default names an unregistered ProgID, and one with an empty default. A missing key, the empty
// name included, gives NOEXIST. A key present without a usable ProgID gives NOSERVICE.
TEST_F(OposCoTest, DeviceEntryFaults) {
    const std::string classKey = opos_co_server::kDeviceClassKey;
    ASSERT_EQ(platform::WriteMachineRegistryText(classKey + "\\NoProgId", "Vendor", "x"), S_OK);
    ASSERT_EQ(platform::WriteMachineRegistryText(classKey + "\\Unregistered", "", "No.Such.ProgId"), S_OK);
    ASSERT_EQ(platform::WriteMachineRegistryText(classKey + "\\Empty", "", ""), S_OK);
    const struct {
        const wchar_t* name;
        LONG result;
    } cases[] = {
        {L"NoSuchDevice", opos::OPOS_E_NOEXIST},  {L"", opos::OPOS_E_NOEXIST},
        {L"NoProgId", opos::OPOS_E_NOSERVICE},    {L"Unregistered", opos::OPOS_E_NOSERVICE},
        {L"Empty", opos::OPOS_E_NOSERVICE},
    };
    for (const auto& c : cases) {
        // The wide name goes back to ANSI only for the failure message.
        EXPECT_EQ(Open(c.name), c.result) << platform::BstrToAnsi(platform::Bstr(c.name).Get());
        // After each failure OpenResult keeps the reason, while ResultCode stays OPOS_E_CLOSED
        // because nothing was opened.
        EXPECT_EQ(co_client::GetLong(co_, kOpenResult), c.result);
        EXPECT_EQ(co_client::GetLong(co_, kResultCode), opos::OPOS_E_CLOSED);
    }
}

// A "Till" value under the class key itself names the MVChanger device key. Opening "Till"
// therefore reaches the same service object, which reports the same version.
TEST_F(OposCoTest, LogicalNameMapsToTheDeviceKey) {
    ASSERT_EQ(platform::WriteMachineRegistryText(opos_co_server::kDeviceClassKey, "Till", "MVChanger.MintVaultSO"),
              S_OK);
    EXPECT_EQ(Open(L"Till"), opos::OPOS_SUCCESS);
    EXPECT_EQ(co_client::GetLong(co_, kServiceObjectVersion), 1006007);
    // Removed at the end, because the other tests of the suite share the store.
    ASSERT_EQ(platform::DeleteMachineRegistryKey(opos_co_server::kDeviceClassKey + std::string("\\Till")), S_OK);
}

// The fake service object: which name it lacks, its version, its open result.
struct BindCase {
    const char* missing;
    std::int32_t version;
    std::int32_t openResult;
    LONG expected;
    const char* log;  // the methods it saw
};

// Each case configures the fake and then creates its own control object, so every Open binds
// afresh. The log shows how far binding got. An empty log means the object was rejected before
// OpenService. A log ending in CloseService means it was opened and then rejected by version. For
// example, a missing PauseDeposit passes at 1004000 but fails at 1006000.
TEST_F(OposCoTest, BindsByTheFixedOrderAndTheVersion) {
    ASSERT_EQ(platform::WriteMachineRegistryText(opos_co_server::kDeviceClassKey + std::string("\\Fake"), "",
                                                 opos_fake_so::kProgId),
              S_OK);
    const BindCase cases[] = {
        // All 24 names: release 1.6 needs 19 of the order.
        {nullptr, 1006000, 0, opos::OPOS_SUCCESS, "OpenService;GetPropertyNumber(8);"},
        // A name early in the order is missing: not even OpenService.
        {"CheckHealth", 1006000, 0, opos::OPOS_E_NOSERVICE, ""},
        {"COFreezeEvents", 1002000, 0, opos::OPOS_E_NOSERVICE, ""},
        // The older names stand in for ClaimDevice, CloseService, ReleaseDevice.
        {"ClaimDevice", 1006000, 0, opos::OPOS_SUCCESS, "OpenService;GetPropertyNumber(8);"},
        {"CloseService", 1006000, 0, opos::OPOS_SUCCESS, "OpenService;GetPropertyNumber(8);"},
        // 18 names: enough for 1.4, not for 1.6.
        {"PauseDeposit", 1004000, 0, opos::OPOS_SUCCESS, "OpenService;GetPropertyNumber(8);"},
        {"PauseDeposit", 1006000, 0, opos::OPOS_E_NOSERVICE, "OpenService;GetPropertyNumber(8);CloseService;"},
        // 19 names against releases that need 22 and 24; another major version.
        {nullptr, 1008000, 0, opos::OPOS_E_NOSERVICE, "OpenService;GetPropertyNumber(8);CloseService;"},
        {nullptr, 1010000, 0, opos::OPOS_E_NOSERVICE, "OpenService;GetPropertyNumber(8);CloseService;"},
        {nullptr, 2006000, 0, opos::OPOS_E_NOSERVICE, "OpenService;GetPropertyNumber(8);CloseService;"},
        // OpenService's own failure is Open's result.
        {nullptr, 1006000, opos::OPOS_E_ILLEGAL, opos::OPOS_E_ILLEGAL, "OpenService;"},
    };
    for (const BindCase& c : cases) {
        // Labels failures with the missing name, or "-", and the version.
        SCOPED_TRACE(std::string(c.missing != nullptr ? c.missing : "-") + " " + std::to_string(c.version));
        configureFake_(c.missing, c.version, c.openResult);
        IDispatch* co = nullptr;
        ASSERT_EQ(platform::CreateInstanceByCLSID(opos_co_server::kClsidCashChanger, IID_IDispatch,
                                                  reinterpret_cast<void**>(&co)),
                  S_OK);
        platform::Bstr device(L"Fake");
        // Release at the end of each case closes what this Open bound.
        EXPECT_EQ(Call(co, L"Open", {Text(device.Get())}), c.expected);
        EXPECT_EQ(FakeLog(), c.log);
        co->Release();
    }
}

TEST_F(OposCoTest, DirectIOWritesDataAndTextBack) {
    ASSERT_EQ(platform::WriteMachineRegistryText(opos_co_server::kDeviceClassKey + std::string("\\Fake"), "",
                                                 opos_fake_so::kProgId),
              S_OK);
    // Binds with every name present and version 1006000, as the first binding case does.
    configureFake_(nullptr, 1006000, 0);
    ASSERT_EQ(Open(L"Fake"), opos::OPOS_SUCCESS);
    LONG data = 0;
    std::wstring text;
    // Data and text come back through the out-pointers: the fake answers 1 and the question
    // prefixed by "echo:".
    EXPECT_EQ(DirectIO(2500, L"question", &data, &text), opos::OPOS_SUCCESS);
    EXPECT_EQ(data, 1);
    EXPECT_EQ(text, L"echo:question");
}

TEST_F(OposCoTest, ConnectionPointRefusals) {
    IConnectionPointContainer* container = nullptr;
    ASSERT_EQ(co_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)), S_OK);
    // The pointer starts non-null so the check below can see that the refused lookup wrote null
    // into it.
    IConnectionPoint* point = reinterpret_cast<IConnectionPoint*>(1);
    EXPECT_EQ(container->FindConnectionPoint(IID_IDispatch, &point), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point, nullptr);
    // Only the events interface has a connection point; IID_IDispatch was refused above.
    ASSERT_EQ(container->FindConnectionPoint(opos_co_server::kIidCashChangerEvents, &point), S_OK);
    IID iid = IID_NULL;
    EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
    EXPECT_TRUE(IsEqualIID(iid, opos_co_server::kIidCashChangerEvents));

    // A sink must answer the events interface.
    struct PlainUnknown : IUnknown {
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
        ULONG STDMETHODCALLTYPE Release() override { return 1; }
    } plain;
    // Set to 99 first to show that the refused Advise writes 0 into the cookie.
    DWORD cookie = 99;
    EXPECT_EQ(point->Advise(&plain, &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(cookie, 0u);
    // A null sink is E_POINTER, and a cookie that was never given out is NOCONNECTION.
    EXPECT_EQ(point->Advise(nullptr, &cookie), E_POINTER);
    EXPECT_EQ(point->Unadvise(12345), CONNECT_E_NOCONNECTION);
    point->Release();
    container->Release();
}

// The last entry is "devicestatus" in lower case, and it must map to 63 just as "DeviceStatus"
// does, so name lookup ignores case.
TEST_F(OposCoTest, MembersByNameAndDispid) {
    const struct {
        const wchar_t* name;
        DISPID id;
    } members[] = {{L"CheckHealth", 31},   {L"ClaimDevice", 32},     {L"ClearInput", 33},
                   {L"Close", 35},         {L"DirectIO", 36},        {L"Open", 37},
                   {L"ReleaseDevice", 38}, {L"DispenseCash", 70},    {L"DispenseChange", 71},
                   {L"ReadCashCounts", 72}, {L"BeginDeposit", 73},   {L"EndDeposit", 74},
                   {L"FixDeposit", 75},    {L"PauseDeposit", 76},    {L"Claimed", 14},
                   {L"DeviceEnabled", 17}, {L"ResultCodeExtended", 23}, {L"OpenResult", 49},
                   {L"AsyncMode", 50},     {L"DeviceStatus", 63},    {L"FullStatus", 65},
                   {L"DepositStatus", 88}, {L"devicestatus", 63}};
    for (const auto& m : members) {
        std::wstring name(m.name);
        // GetIDsOfNames takes non-const LPOLESTR, so the name is passed from a writable wstring
        // buffer.
        LPOLESTR names[1] = {&name[0]};
        DISPID id = 0;
        EXPECT_EQ(co_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
        EXPECT_EQ(id, m.id);
    }
    std::wstring unknown(L"NoSuchMember");
    LPOLESTR names[1] = {&unknown[0]};
    DISPID id = 0;
    EXPECT_EQ(co_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), DISP_E_UNKNOWNNAME);
    // A read-only property cannot be written; a method needs its arguments.
    EXPECT_EQ(co_client::Put(co_, kDeviceStatus, Long(1)), DISP_E_MEMBERNOTFOUND);
    HRESULT hr = S_OK;
    // ClaimDevice called with no arguments is refused at dispatch; the HRESULT comes back through
    // hr.
    Call(co_, L"ClaimDevice", {}, &hr);
    EXPECT_EQ(hr, DISP_E_BADPARAMCOUNT);
}

// ---- a session with the simulator behind it ---------------------------------------------

TEST_F(OposCoTest, WholeSessionWithDeviceThreadEvents) {
    Sink& sink = own_;
    DWORD cookie = 0;
    // Connecting before StartSession lets the events of enabling reach the sink; they are cleared
    // before the deposit.
    ASSERT_EQ(co_client::Connect(co_, &sink, &cookie), S_OK);
    StartSession();
    VARIANT claimed = co_client::Get(co_, kClaimed);
    EXPECT_EQ(V_VT(&claimed), VT_BOOL);
    EXPECT_EQ(V_BOOL(&claimed), VARIANT_TRUE);

    // DirectIO's data and text go by reference.
    EXPECT_EQ(DirectIO(opos::COMMAND_SET_CASHIER_ID, L"4711"), opos::OPOS_SUCCESS);

    ASSERT_EQ(Call(co_, L"BeginDeposit", {}), opos::OPOS_SUCCESS);
    ASSERT_TRUE(PumpUntilDeviceIdle());
    sink.events.clear();

    // The worker's data event waits for this thread: nothing arrives until it pumps.
    ASSERT_EQ(sim_.insert(20000), MVSIM_OK);
    ASSERT_TRUE(platform::WaitForMessages(platform::kWaitForever));
    EXPECT_TRUE(sink.events.empty());
    ASSERT_TRUE(PumpUntilDeviceIdle());
    ASSERT_FALSE(sink.events.empty());
    // Every delivered event is a DataEvent raised on the sink's own thread, and the last one
    // carries the full 20000.
    for (const Sink::Event& e : sink.events) {
        EXPECT_EQ(e.event, kDataEvent);
        EXPECT_TRUE(e.onOwnThread);
    }
    EXPECT_EQ(sink.events.back().number, 20000);

    ASSERT_EQ(Call(co_, L"FixDeposit", {}), opos::OPOS_SUCCESS);
    // After FixDeposit the deposit amount equals the 20000 inserted.
    EXPECT_EQ(co_client::GetLong(co_, kDepositAmount), 20000);
    ASSERT_EQ(Call(co_, L"EndDeposit", {Long(opos::CHAN_DEPOSIT_CHANGE)}), opos::OPOS_SUCCESS);
    ASSERT_EQ(Call(co_, L"DispenseChange", {Long(1500)}), opos::OPOS_SUCCESS);
    ASSERT_TRUE(PumpUntilDeviceIdle());
    ASSERT_EQ(co_client::Put(co_, kDeviceEnabled, Bool(false)), S_OK);
    ASSERT_TRUE(PumpUntilDeviceIdle());
    EXPECT_EQ(Call(co_, L"ReleaseDevice", {}), opos::OPOS_SUCCESS);
    EXPECT_EQ(Call(co_, L"Close", {}), opos::OPOS_SUCCESS);
    EXPECT_EQ(co_client::GetLong(co_, kState), opos::OPOS_S_CLOSED);
    EXPECT_EQ(co_client::Disconnect(co_, cookie), S_OK);
    // A cookie works once: the second Disconnect finds no connection.
    EXPECT_EQ(co_client::Disconnect(co_, cookie), CONNECT_E_NOCONNECTION);
}

TEST_F(OposCoTest, WaitingEventIsHeldThroughAFreeze) {
    Sink& sink = own_;
    DWORD cookie = 0;
    ASSERT_EQ(co_client::Connect(co_, &sink, &cookie), S_OK);
    StartSession();
    ASSERT_EQ(Call(co_, L"BeginDeposit", {}), opos::OPOS_SUCCESS);
    ASSERT_TRUE(PumpUntilDeviceIdle());
    sink.events.clear();

    // The event is already on its way to this thread when the freeze begins.
    ASSERT_EQ(sim_.insert(5000), MVSIM_OK);
    ASSERT_TRUE(platform::WaitForMessages(platform::kWaitForever));
    ASSERT_EQ(co_client::Put(co_, kFreezeEvents, Bool(true)), S_OK);
    // A true BOOL property reads back as VARIANT_TRUE through GetLong.
    EXPECT_EQ(co_client::GetLong(co_, kFreezeEvents), VARIANT_TRUE);
    // Two pumps while frozen deliver nothing; the queued event is held, not dropped.
    platform::PumpMessages();
    platform::PumpMessages();
    EXPECT_TRUE(sink.events.empty());
    EXPECT_NE(sim_.flush(0), 0);  // the worker still waits
    // The service object's queue operations take its lock: no hang while
    // the worker waits for this thread.
    EXPECT_EQ(Call(co_, L"ClearInput", {}), opos::OPOS_SUCCESS);

    // Unfreezing lets the held event through; its number is the 5000 inserted.
    ASSERT_EQ(co_client::Put(co_, kFreezeEvents, Bool(false)), S_OK);
    ASSERT_TRUE(PumpUntilDeviceIdle());
    ASSERT_FALSE(sink.events.empty());
    EXPECT_EQ(sink.events.back().number, 5000);

    // Events that the service object held while frozen arrive when it ends.
    ASSERT_EQ(co_client::Put(co_, kFreezeEvents, Bool(true)), S_OK);
    sink.events.clear();
    // While frozen the worker does not wait for this thread, so the device goes idle with nothing
    // delivered.
    ASSERT_EQ(sim_.insert(1000), MVSIM_OK);
    ASSERT_TRUE(PumpUntilDeviceIdle());
    EXPECT_TRUE(sink.events.empty());
    // The held events are raised inside this Put, with no pump needed. Their number, 6000, is the
    // 5000 already deposited plus the 1000 just inserted.
    ASSERT_EQ(co_client::Put(co_, kFreezeEvents, Bool(false)), S_OK);
    ASSERT_FALSE(sink.events.empty());
    EXPECT_EQ(sink.events.back().number, 6000);

    ASSERT_EQ(Call(co_, L"FixDeposit", {}), opos::OPOS_SUCCESS);
    ASSERT_EQ(Call(co_, L"EndDeposit", {Long(opos::CHAN_DEPOSIT_REPAY)}), opos::OPOS_SUCCESS);
    ASSERT_TRUE(PumpUntilDeviceIdle());
}

TEST_F(OposCoTest, AFreezeEndsWithItsSession) {
    DWORD cookie = 0;
    ASSERT_EQ(co_client::Connect(co_, &own_, &cookie), S_OK);
    StartSession();
    // The freeze is still on when Close runs.
    ASSERT_EQ(co_client::Put(co_, kFreezeEvents, Bool(true)), S_OK);
    ASSERT_EQ(Call(co_, L"Close", {}), opos::OPOS_SUCCESS);

    StartSession();
    // The new session starts unfrozen, and its deposit event arrives with 1000, counted from zero
    // again.
    EXPECT_EQ(co_client::GetLong(co_, kFreezeEvents), VARIANT_FALSE);
    ASSERT_EQ(Call(co_, L"BeginDeposit", {}), opos::OPOS_SUCCESS);
    ASSERT_TRUE(PumpUntilDeviceIdle());
    own_.events.clear();
    ASSERT_EQ(sim_.insert(1000), MVSIM_OK);
    ASSERT_TRUE(PumpUntilDeviceIdle());
    ASSERT_FALSE(own_.events.empty());
    EXPECT_EQ(own_.events.back().number, 1000);
    ASSERT_EQ(Call(co_, L"FixDeposit", {}), opos::OPOS_SUCCESS);
    ASSERT_EQ(Call(co_, L"EndDeposit", {Long(opos::CHAN_DEPOSIT_REPAY)}), opos::OPOS_SUCCESS);
    ASSERT_TRUE(PumpUntilDeviceIdle());
}

// Connected and enabled, but no BeginDeposit: the inserted coin still raises a data event that
// waits for this thread.
TEST_F(OposCoTest, ReleaseDropsTheWaitingEventAndDoesNotHang) {
    Sink& sink = own_;
    DWORD cookie = 0;
    ASSERT_EQ(co_client::Connect(co_, &sink, &cookie), S_OK);
    StartSession();
    sink.events.clear();

    // The data event waits for this thread; the release lets it go (dropped)
    // before the device library joins its worker at exitMV.
    ASSERT_EQ(sim_.insert(2000), MVSIM_OK);
    ASSERT_TRUE(platform::WaitForMessages(platform::kWaitForever));
    // After the release the simulator reports nothing pending, and a pump delivers nothing, so the
    // waiting event was dropped rather than held.
    EXPECT_EQ(Call(co_, L"ReleaseDevice", {}), opos::OPOS_SUCCESS);
    EXPECT_EQ(sim_.flush(-1), 0);
    platform::PumpMessages();
    EXPECT_TRUE(sink.events.empty());
    EXPECT_EQ(Call(co_, L"Close", {}), opos::OPOS_SUCCESS);
}

// Three sinks differ only in how they answer the name lookup. The sink that answers its own names
// and the one answering E_NOTIMPL both receive events, the latter by the fixed DISPIDs. The
// failing one receives none, though its lookup was tried.
TEST_F(OposCoTest, SinksByTheirAnswerToTheLookup) {
    Sink& own = own_;
    Sink& notImplemented = notImplemented_;
    Sink& failing = failing_;
    DWORD cookies[3] = {};
    ASSERT_EQ(co_client::Connect(co_, &own, &cookies[0]), S_OK);
    ASSERT_EQ(co_client::Connect(co_, &notImplemented, &cookies[1]), S_OK);
    ASSERT_EQ(co_client::Connect(co_, &failing, &cookies[2]), S_OK);
    StartSession();
    ASSERT_EQ(Call(co_, L"BeginDeposit", {}), opos::OPOS_SUCCESS);
    ASSERT_TRUE(PumpUntilDeviceIdle());

    ASSERT_EQ(sim_.insert(2000), MVSIM_OK);
    ASSERT_TRUE(PumpUntilDeviceIdle());
    for (Sink* sink : {&own, &notImplemented}) {
        ASSERT_GE(sink->Count(kDataEvent), 1u);
        EXPECT_EQ(sink->events.back().number, 2000);
    }
    EXPECT_TRUE(failing.events.empty());
    EXPECT_GT(failing.lookups, 0);

    // A device error: DirectIOEvent with Data and String by reference, to
    // the sinks still connected.
    ASSERT_EQ(co_client::Disconnect(co_, cookies[0]), S_OK);
    const size_t ownBefore = own.events.size();
    // The injected error arrives as one DirectIOEvent with DIO_EVENT_DEVICE_ERROR, Data 55 and a
    // String containing "boom", both passed by reference.
    ASSERT_EQ(sim_.injectError(55, "boom", "more"), MVSIM_OK);
    ASSERT_TRUE(PumpUntilDeviceIdle());
    EXPECT_EQ(own.events.size(), ownBefore);
    ASSERT_EQ(notImplemented.Count(kDirectIOEvent), 1u);
    const Sink::Event& e = notImplemented.events.back();
    EXPECT_EQ(e.number, opos::DIO_EVENT_DEVICE_ERROR);
    EXPECT_TRUE(e.byReference);
    EXPECT_EQ(e.data, 55);
    EXPECT_NE(e.text.find(L"boom"), std::wstring::npos);
    EXPECT_TRUE(e.onOwnThread);
    EXPECT_TRUE(failing.events.empty());

    // Out of the error state, and the deposit paid back.
    EXPECT_EQ(DirectIO(opos::COMMAND_RESET, L""), opos::OPOS_SUCCESS);
    ASSERT_TRUE(PumpUntilDeviceIdle());
    ASSERT_EQ(Call(co_, L"FixDeposit", {}), opos::OPOS_SUCCESS);
    ASSERT_EQ(Call(co_, L"EndDeposit", {Long(opos::CHAN_DEPOSIT_REPAY)}), opos::OPOS_SUCCESS);
    ASSERT_TRUE(PumpUntilDeviceIdle());
}

// Several device threads at once, each waiting in turn for this thread, and
// then a release while they still send.  Under TSan this is the check of the
// posted-call queues and of the control object's hand-over.
TEST_F(OposCoTest, ManySendersWhileTheOwnerPumpsThenARelease) {
    ASSERT_EQ(platform::WriteMachineRegistryText(opos_co_server::kDeviceClassKey + std::string("\\Fake"), "",
                                                 opos_fake_so::kProgId),
              S_OK);
    configureFake_(nullptr, 1006000, 0);
    // The fake service object is used so the test threads can raise events themselves through
    // SOData.
    ASSERT_EQ(Open(L"Fake"), opos::OPOS_SUCCESS);
    ASSERT_EQ(Call(co_, L"ClaimDevice", {Long(0)}), opos::OPOS_SUCCESS);
    DWORD cookie = 0;
    ASSERT_EQ(co_client::Connect(co_, &own_, &cookie), S_OK);

    constexpr int kThreads = 4;
    constexpr int kEach = 100;
    std::atomic<int> finished{0};
    IDispatch* co = co_;
    auto send = [&](int thread) {
        // Each call carries thread * 1000 + i; for example, thread 2's fifth call sends 2004.
        for (int i = 0; i < kEach; ++i) Call(co, L"SOData", {Long(thread * 1000 + i)});
        ++finished;
    };
    {
        platform::Thread threads[kThreads];
        // Each thread receives its own copy of t; send is shared by reference, and so is finished.
        for (int t = 0; t < kThreads; ++t) ASSERT_TRUE(threads[t].Start([&send, t] { send(t); }));
        EXPECT_TRUE(PumpUntil([&] { return finished.load() == kThreads; }));
        // The threads are joined before the checks, so none is still sending while the events are
        // read.
        for (platform::Thread& thread : threads) thread.Join();
    }
    // All 4 × 100 events arrive once the owner has pumped until every sender finished.
    ASSERT_EQ(own_.Count(kDataEvent), static_cast<size_t>(kThreads * kEach));
    int next[kThreads] = {};
    for (const Sink::Event& e : own_.events) {
        EXPECT_TRUE(e.onOwnThread);
        // number / 1000 recovers the sender, and number % 1000 must count up from 0 for each
        // sender, so no event of a sender is lost or reordered.
        const int thread = e.number / 1000;
        ASSERT_LT(thread, kThreads);
        EXPECT_EQ(e.number % 1000, next[thread]++);  // each sender's events in its order
    }

    // A release while they send: every sender returns, nothing hangs.
    finished = 0;
    own_.events.clear();
    {
        platform::Thread threads[kThreads];
        for (int t = 0; t < kThreads; ++t) ASSERT_TRUE(threads[t].Start([&send, t] { send(t); }));
        // At least 20 events arrive before the release, so it falls while the senders are still in
        // their loops.
        EXPECT_TRUE(PumpUntil([&] { return own_.events.size() >= 20; }));
        EXPECT_EQ(Call(co_, L"ReleaseDevice", {}), opos::OPOS_SUCCESS);
        for (platform::Thread& thread : threads) thread.Join();
    }
    // Every sender returned, even those whose events were waiting when the release came.
    EXPECT_EQ(finished.load(), kThreads);
    const size_t raised = own_.events.size();
    platform::PumpMessages();
    // A further pump raises nothing, and fewer than 400 events were raised: the release dropped
    // the rest instead of delivering them later.
    EXPECT_EQ(own_.events.size(), raised);  // the dropped ones never come
    EXPECT_LT(raised, static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(co_client::Disconnect(co_, cookie), S_OK);
}

}  // namespace

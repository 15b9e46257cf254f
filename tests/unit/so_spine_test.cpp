// A fresh service object: its initial values, its banner, the names of its
// states and events, and the error and busy entries.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/dynlib.h"
#include "platform/env.h"
#include "serviceobject/com/server_lock.h"
#include "serviceobject/so.h"
#include "tests/unit/test_support.h"

namespace {

class SpineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // SetUp points MVLOGS at a fresh folder and fixes the clock before the trace is reset, so
        // each test's trace lines land in one file whose weekday name is known in advance,
        // mvopos_Mon.log. The two state fields are class-wide, so a value left by an earlier test
        // would otherwise leak into this one.
        dir_ = test_support::MakeTempDir("spine");
        platform::SetEnvironmentText("MVLOGS", dir_.c_str());
        platform::SetTimeSource([] { return platform::MakeLocalTime(2024, 1, 8, 14, 3, 59, 42); });
        TraceResetForTests();
        CMintVaultSO::soState = SOStateClosed;
        CMintVaultSO::soStateBeforeError = SOStateClosed;
    }
    void TearDown() override {
        // The trace is reset before its folder is removed, and the clock and MVLOGS are put back
        // so later tests and fixtures see the process defaults again. Only soState is restored
        // here; tests that change other class-wide values put them back themselves.
        TraceResetForTests();
        platform::SetTimeSource(nullptr);
        platform::SetEnvironmentText("MVLOGS", nullptr);
        test_support::RemoveTree(dir_);
        CMintVaultSO::soState = SOStateClosed;
    }
    // The trace's lines without their time stamps.
    std::vector<std::string> Lines() const {
        // Reads the whole trace file and splits it at newlines; a last line without a newline is
        // still taken, and an empty file gives no lines.
        std::vector<std::string> lines;
        std::string content = test_support::ReadFile(dir_ + "/mvopos_Mon.log");
        std::size_t start = 0;
        while (start < content.size()) {
            std::size_t end = content.find('\n', start);
            if (end == std::string::npos) end = content.size();
            // Each line starts with a 17-character stamp, for example "w02 14:03:59.042 " (3 + 1 +
            // 12 + 1 characters), so the text starts at offset 17. Every line must carry that
            // stamp.
            lines.push_back(content.substr(start + 17, end - start - 17));
            start = end + 1;
        }
        return lines;
    }
    std::string dir_;
};

TEST_F(SpineTest, FreshInstanceAnswersItsInitialValues) {
    using SO = CMintVaultSO;
    const struct {
        const char* name;
        // A pointer to an int32 data member, so one loop can read every numeric property of the
        // same instance through so->*field.
        std::int32_t SO::*field;
        std::int32_t initial;
    } numbers[] = {
        {"AutoDisable", &SO::AutoDisable, 0},
        {"BinaryConversion", &SO::BinaryConversion, 0},
        {"CapPowerReporting", &SO::CapPowerReporting, 0},
        {"Claimed", &SO::Claimed, 0},
        {"DeviceEnabled", &SO::DeviceEnabled, 0},
        {"FreezeEvents", &SO::FreezeEvents, 0},
        {"OpenResult", &SO::OpenResult, 0},
        {"OutputID", &SO::OutputID, 0},
        {"PowerNotify", &SO::PowerNotify, 0},
        {"PowerState", &SO::PowerState, 2000},
        {"ResultCode", &SO::ResultCode, 101},
        {"ResultCodeExtended", &SO::ResultCodeExtended, 0},
        {"ServiceObjectVersion", &SO::ServiceObjectVersion, 1006007},
        {"AsyncMode", &SO::AsyncMode, 0},
        {"AsyncResultCode", &SO::AsyncResultCode, 0},
        {"AsyncResultCodeExtended", &SO::AsyncResultCodeExtended, 0},
        {"CapDeposit", &SO::CapDeposit, 1},
        {"CapDepositDataEvent", &SO::CapDepositDataEvent, 1},
        {"CapDiscrepancy", &SO::CapDiscrepancy, 0},
        {"CapEmptySensor", &SO::CapEmptySensor, 0},
        {"CapFullSensor", &SO::CapFullSensor, 0},
        {"CapNearEmptySensor", &SO::CapNearEmptySensor, 1},
        {"CapNearFullSensor", &SO::CapNearFullSensor, 1},
        {"CapPauseDeposit", &SO::CapPauseDeposit, 0},
        {"CapRepayDeposit", &SO::CapRepayDeposit, 1},
        {"CurrentExit", &SO::CurrentExit, 1},
        {"DepositAmount", &SO::DepositAmount, 0},
        {"DepositStatus", &SO::DepositStatus, 2},
        {"DeviceExits", &SO::DeviceExits, 1},
        {"coFreezeEvents", &SO::coFreezeEvents, 0},
    };
    const struct {
        const char* name;
        std::string SO::*field;
        const char* initial;
    } texts[] = {
        {"CheckHealthText", &SO::CheckHealthText, ""},
        {"DeviceDescription", &SO::DeviceDescription, "MintVault OPOS CashChanger"},
        {"DeviceName", &SO::DeviceName, "MintVault OPOS CashChanger"},
        {"CurrencyCashList", &SO::CurrencyCashList, ""},
        {"CurrencyCode", &SO::CurrencyCode, ""},
        {"CurrencyCodeList", &SO::CurrencyCodeList, ""},
        {"DepositCashList", &SO::DepositCashList, ""},
        {"DepositCodeList", &SO::DepositCodeList, ""},
        {"DepositCounts", &SO::DepositCounts, ""},
        {"ExitCashList", &SO::ExitCashList, ""},
        {"cashRegId", &SO::cashRegId, "1"},
        {"cashierId", &SO::cashierId, "1"},
        {"portSettings", &SO::portSettings, "Type:RS232;Name:COM1;"},
        {"initSettings", &SO::initSettings,
         "AskPayOutAmountLimit:100000;PayOutOkCheck:0;ChangeOkCheck:0;RegretOkCheck:0;"
         "ForwardCallbackChangeOnly:1;LoggEveryCallback:0;LoggSendEvents:0;"},
    };
    // The object is reference counted and is freed through Release, never with delete.
    auto* so = new CMintVaultSO;
    for (const auto& n : numbers) EXPECT_EQ(so->*n.field, n.initial) << n.name;
    for (const auto& t : texts) EXPECT_EQ(so->*t.field, t.initial) << t.name;
    // Its wording is free: one line that names the device class.
    EXPECT_NE(so->ServiceObjectDescription.find("OPOS CashChanger"), std::string::npos);
    // The description must be a single line: neither a carriage return nor a line feed may appear.
    EXPECT_EQ(so->ServiceObjectDescription.find_first_of("\r\n"), std::string::npos);
    so->Release();
}

TEST_F(SpineTest, BannerLinesInOrder) {
    auto* so = new CMintVaultSO;
    // The folder is read before Release, so the banner and constructor lines come first and
    // OnFinalRelease and the destructor line come last, as the expected list orders them.
    const std::string folder = so->getRuntimePath();
    so->Release();
    // The rule is 62 '=' characters and frames the DLL name, path and version lines on both sides.
    const std::string rule(62, '=');
    const std::vector<std::string> expected = {
        "## Session Starting", "## " + rule, "## DLL Name: MV_Changer.dll", "## DLL Path: " + folder,
        "## Version: 1.6.7",   "## " + rule, "== CMintVaultSO::CMintVaultSO",
        "== CMintVaultSO::OnFinalRelease", "== CMintVaultSO::~CMintVaultSO"};
    EXPECT_EQ(Lines(), expected);
    // Natively the tests are not inside MV_Changer, so the path is the executable's folder.
    const std::string executable = platform::ExecutableFileName();
    ASSERT_FALSE(executable.empty());
    // rfind('/') + 1 keeps the trailing separator. For example "/a/b/test" gives "/a/b/", matching
    // the folder form that RuntimeFolderOf returns.
    EXPECT_EQ(folder, executable.substr(0, executable.rfind('/') + 1));
}

// The folder part of the module's full file name, as _splitpath and
// _makepath would give drive and folder; both failures are traced and
// answer an empty text.
TEST_F(SpineTest, RuntimeFolderOfAFullFileName) {
    struct Case {
        const char* fullName;
        const char* folder;
        // For a case without an error line, the expected trace is empty.
        const char* errorLine;  // null: none
    };
    const Case cases[] = {
        {"C:\\Program Files (x86)\\MintVault\\MV_Changer.dll", "C:\\Program Files (x86)\\MintVault\\", nullptr},
        {"/opt/mv/MV_Changer.so", "/opt/mv/", nullptr},
        {"C:MV_Changer.dll", "C:", nullptr},
        {"\\\\server\\share\\MV_Changer.dll", "\\\\server\\share\\", nullptr},
        {"", "", "!! getRuntimePath: Failed to get full path for runtime module: MV_Changer.dll"},
        {"MV_Changer.dll", "", "!! getRuntimePath: Failed to extract path part from: MV_Changer.dll"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fullName);
        // The trace is reset and its file deleted before each case, so Lines() sees only what this
        // one call wrote.
        TraceResetForTests();
        std::remove((dir_ + "/mvopos_Mon.log").c_str());
        EXPECT_EQ(CMintVaultSO::RuntimeFolderOf(c.fullName), c.folder);
        const std::vector<std::string> expected =
            c.errorLine != nullptr ? std::vector<std::string>{c.errorLine} : std::vector<std::string>{};
        EXPECT_EQ(Lines(), expected);
    }
}

// Every class-wide value is first moved away from its initial value. Construction then puts the
// first six back to their initial values, while soState, soStateBeforeError, reportedAmount and
// deviceBeingDisabled keep what was set.
TEST_F(SpineTest, NewInstanceResetsSomeClassWideValuesOnly) {
    using SO = CMintVaultSO;
    const struct {
        const char* name;
        void (*set)();  // to a value other than the library's initial one
        std::int32_t (*get)();
        // For the last four entries this equals the value that set() wrote, which shows that the
        // constructor leaves them untouched.
        std::int32_t afterConstruction;
    } members[] = {
        {"State", [] { SO::State = 3; }, [] { return SO::State.load(); }, 1},
        {"DataCount", [] { SO::DataCount = 5; }, [] { return SO::DataCount.load(); }, 0},
        {"DataEventEnabled", [] { SO::DataEventEnabled = 1; }, [] { return SO::DataEventEnabled.load(); }, 0},
        {"DeviceStatus", [] { SO::DeviceStatus = 12; }, [] { return SO::DeviceStatus.load(); }, 0},
        {"FullStatus", [] { SO::FullStatus = 22; }, [] { return SO::FullStatus.load(); }, 0},
        {"eventsFrozen", [] { SO::eventsFrozen = 1; }, [] { return SO::eventsFrozen.load(); }, 0},
        {"soState", [] { SO::soState = SOStateEnabled; },
         [] { return static_cast<std::int32_t>(SO::soState.load()); }, SOStateEnabled},
        {"soStateBeforeError", [] { SO::soStateBeforeError = SOStateFixDeposit; },
         [] { return static_cast<std::int32_t>(SO::soStateBeforeError.load()); }, SOStateFixDeposit},
        {"reportedAmount", [] { SO::reportedAmount = 1234; }, [] { return SO::reportedAmount.load(); }, 1234},
        {"deviceBeingDisabled", [] { SO::deviceBeingDisabled = true; },
         [] { return static_cast<std::int32_t>(SO::deviceBeingDisabled.load()); }, 1},
    };
    for (const auto& m : members) m.set();
    auto* so = new CMintVaultSO;
    for (const auto& m : members) EXPECT_EQ(m.get(), m.afterConstruction) << m.name;
    so->Release();
    // Destroying the instance changes none of them either.
    for (const auto& m : members) EXPECT_EQ(m.get(), m.afterConstruction) << m.name << " after the release";

    // Construction did not reset these four, and TearDown restores only soState, so they are put
    // back here for the tests that follow.
    SO::soState = SOStateClosed;
    SO::soStateBeforeError = SOStateClosed;
    SO::reportedAmount = 0;
    SO::deviceBeingDisabled = false;
}

TEST_F(SpineTest, ApplicationLockIsHeldForTheObjectsLife) {
    // The server lock is counted per live object, not per reference. AddRef and the matching
    // Release leave the count at before + 1, and Release reports the one reference still left.
    const long before = server_lock::LockCount();
    auto* so = new CMintVaultSO;
    EXPECT_EQ(server_lock::LockCount(), before + 1);
    so->AddRef();
    EXPECT_EQ(so->Release(), 1u);
    EXPECT_EQ(server_lock::LockCount(), before + 1);
    so->Release();
    EXPECT_EQ(server_lock::LockCount(), before);
}

TEST(SONames, StatesAndEvents) {
    const char* const states[] = {"SOStateClosed",  "SOStateOpened",           "SOStateClaimed",
                                  "SOStateEnabled", "SOStateReceiptMoneyWait", "SOStateFixDeposit",
                                  "SOStateError"};
    const char* const events[] = {
        "SOEventOpen",           "SOEventClose",          "SOEventClaim",
        "SOEventRelease",        "SOEventEnableDevice",   "SOEventDisableDevice",
        "SOEventBeginDeposit",   "SOEventFixDeposit",     "SOEventEndDepositChange",
        "SOEventEndDepositNoChange", "SOEventEndDepositRepay", "SOEventDispenceChange",
        "SOEventDirectChange",   "SOEventDirectRegret",   "SOEventDirectReset",
        "SOEventDirectPayout"};
    // Names are looked up by enum value: 0 to 6 for states and 0 to 15 for events.
    for (int i = 0; i < 7; ++i) EXPECT_STREQ(CMintVaultSO::GetSOStateName(i), states[i]) << i;
    for (int i = 0; i < 16; ++i) EXPECT_STREQ(CMintVaultSO::GetSOEventName(i), events[i]) << i;
    // Any value outside the range gives the fixed text, including the extremes of int32 and the
    // value just past the last entry.
    for (std::int32_t outside : {7, 16, -1, INT32_MIN, INT32_MAX})
        EXPECT_STREQ(CMintVaultSO::GetSOStateName(outside), "Unknown State") << outside;
    for (std::int32_t outside : {16, 17, -1, INT32_MIN, INT32_MAX})
        EXPECT_STREQ(CMintVaultSO::GetSOEventName(outside), "Unknown Event") << outside;
}

TEST_F(SpineTest, PredicatesFollowTheState) {
    const struct {
        SOState state;
        bool opened, enabled;
    } cases[] = {{SOStateClosed, false, false},          {SOStateOpened, true, false},
                 {SOStateClaimed, true, false},          {SOStateEnabled, true, true},
                 {SOStateReceiptMoneyWait, true, true},  {SOStateFixDeposit, true, true},
                 {SOStateError, true, true}};
    // IsSOOpened is false only in Closed. IsSOEnabled is true from Enabled onward, and the Error
    // state counts as both opened and enabled.
    for (const auto& c : cases) {
        CMintVaultSO::soState = c.state;
        EXPECT_EQ(CMintVaultSO::IsSOOpened(), c.opened) << c.state;
        EXPECT_EQ(CMintVaultSO::IsSOEnabled(), c.enabled) << c.state;
    }
}

TEST_F(SpineTest, ErrorStateKeepsTheFirstSavedState) {
    CMintVaultSO::soState = SOStateReceiptMoneyWait;
    // The first call saves the current state and sets the OPOS State to 4.
    CMintVaultSO::SetErrorState();
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateError);
    EXPECT_EQ(CMintVaultSO::soStateBeforeError.load(), SOStateReceiptMoneyWait);
    EXPECT_EQ(CMintVaultSO::State.load(), 4);
    // A second call while already in Error keeps the state saved by the first call, so a reset
    // still returns to ReceiptMoneyWait. It also writes no second trace line.
    CMintVaultSO::SetErrorState();
    EXPECT_EQ(CMintVaultSO::soStateBeforeError.load(), SOStateReceiptMoneyWait);
    const std::vector<std::string> expected = {"== SetErrorState: Error state entered."};
    EXPECT_EQ(Lines(), expected);
}

TEST_F(SpineTest, BusyStateFollowsTheStatus) {
    // Status 1 gives OPOS State 3 with the busy line. Any other status, shown here with 2 and 0,
    // gives State 2 with the idle line, written each time even when the state is already idle.
    CMintVaultSO::SetBusyState(1);
    EXPECT_EQ(CMintVaultSO::State.load(), 3);
    CMintVaultSO::SetBusyState(2);
    EXPECT_EQ(CMintVaultSO::State.load(), 2);
    CMintVaultSO::SetBusyState(0);
    EXPECT_EQ(CMintVaultSO::State.load(), 2);
    const std::vector<std::string> expected = {"== SetBusyState: Busy status entered.",
                                               "== SetBusyState: Idle status entered.",
                                               "== SetBusyState: Idle status entered."};
    EXPECT_EQ(Lines(), expected);
}

}  // namespace

// A fresh service object: its initial values, its banner, the names of its
// states and events, and the error and busy entries.
#include <gtest/gtest.h>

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
        dir_ = test_support::MakeTempDir("spine");
        platform::SetEnvironmentText("MVLOGS", dir_.c_str());
        platform::SetTimeSource([] { return platform::MakeLocalTime(2024, 1, 8, 14, 3, 59, 42); });
        TraceResetForTests();
        CMintVaultSO::soState = SOStateClosed;
        CMintVaultSO::soStateBeforeError = SOStateClosed;
    }
    void TearDown() override {
        TraceResetForTests();
        platform::SetTimeSource(nullptr);
        platform::SetEnvironmentText("MVLOGS", nullptr);
        test_support::RemoveTree(dir_);
        CMintVaultSO::soState = SOStateClosed;
    }
    // The trace's lines without their time stamps.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::string content = test_support::ReadFile(dir_ + "/mvopos_Mon.log");
        std::size_t start = 0;
        while (start < content.size()) {
            std::size_t end = content.find('\n', start);
            if (end == std::string::npos) end = content.size();
            lines.push_back(content.substr(start + 17, end - start - 17));
            start = end + 1;
        }
        return lines;
    }
    std::string dir_;
};

TEST_F(SpineTest, FreshInstanceAnswersItsInitialValues) {
    auto* so = new CMintVaultSO;
    EXPECT_EQ(so->ResultCode, 101);
    EXPECT_EQ(so->ResultCodeExtended, 0);
    EXPECT_EQ(so->PowerState, 2000);
    EXPECT_EQ(CMintVaultSO::State.load(), 1);
    EXPECT_EQ(so->DepositStatus, 2);
    EXPECT_EQ(so->ServiceObjectVersion, 1006007);
    EXPECT_EQ(so->cashRegId, "1");
    EXPECT_EQ(so->cashierId, "1");
    EXPECT_EQ(so->portSettings, "Type:RS232;Name:COM1;");
    EXPECT_EQ(so->initSettings,
              "AskPayOutAmountLimit:100000;PayOutOkCheck:0;ChangeOkCheck:0;RegretOkCheck:0;"
              "ForwardCallbackChangeOnly:1;LoggEveryCallback:0;LoggSendEvents:0;");
    EXPECT_EQ(so->DeviceDescription, "MintVault OPOS CashChanger");
    EXPECT_EQ(so->DeviceName, "MintVault OPOS CashChanger");
    EXPECT_NE(so->ServiceObjectDescription.find("OPOS CashChanger"), std::string::npos);
    EXPECT_EQ(so->CapDeposit, 1);
    EXPECT_EQ(so->CapDepositDataEvent, 1);
    EXPECT_EQ(so->CapDiscrepancy, 0);
    EXPECT_EQ(so->CapNearEmptySensor, 1);
    EXPECT_EQ(so->CapNearFullSensor, 1);
    EXPECT_EQ(so->CapPauseDeposit, 0);
    EXPECT_EQ(so->CapRepayDeposit, 1);
    EXPECT_EQ(so->CurrentExit, 1);
    EXPECT_EQ(so->DeviceExits, 1);
    EXPECT_EQ(so->Claimed, 0);
    EXPECT_EQ(so->DeviceEnabled, 0);
    EXPECT_EQ(so->CheckHealthText, "");
    so->Release();
}

TEST_F(SpineTest, BannerLinesInOrder) {
    auto* so = new CMintVaultSO;
    const std::string folder = so->getRuntimePath();
    so->Release();
    const std::string rule(62, '=');
    const std::vector<std::string> expected = {
        "## Session Starting", "## " + rule, "## DLL Name: MV_Changer.dll", "## DLL Path: " + folder,
        "## Version: 1.6.7",   "## " + rule, "== CMintVaultSO::CMintVaultSO",
        "== CMintVaultSO::OnFinalRelease", "== CMintVaultSO::~CMintVaultSO"};
    EXPECT_EQ(Lines(), expected);
    // Natively the tests are not inside MV_Changer, so the path is the executable's folder.
    const std::string executable = platform::ExecutableFileName();
    ASSERT_FALSE(executable.empty());
    EXPECT_EQ(folder, executable.substr(0, executable.rfind('/') + 1));
}

TEST_F(SpineTest, NewInstanceResetsSomeClassWideValuesOnly) {
    CMintVaultSO::soState = SOStateEnabled;
    CMintVaultSO::reportedAmount = 1234;
    CMintVaultSO::State = 2;
    CMintVaultSO::DataCount = 5;
    CMintVaultSO::eventsFrozen = 1;
    auto* so = new CMintVaultSO;
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateEnabled);
    EXPECT_EQ(CMintVaultSO::reportedAmount.load(), 1234);
    EXPECT_EQ(CMintVaultSO::State.load(), 1);
    EXPECT_EQ(CMintVaultSO::DataCount.load(), 0);
    EXPECT_EQ(CMintVaultSO::eventsFrozen.load(), 0);
    so->Release();
    CMintVaultSO::reportedAmount = 0;
}

TEST_F(SpineTest, ApplicationLockIsHeldForTheObjectsLife) {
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
    EXPECT_STREQ(CMintVaultSO::GetSOStateName(SOStateClosed), "SOStateClosed");
    EXPECT_STREQ(CMintVaultSO::GetSOStateName(SOStateReceiptMoneyWait), "SOStateReceiptMoneyWait");
    EXPECT_STREQ(CMintVaultSO::GetSOStateName(SOStateError), "SOStateError");
    EXPECT_STREQ(CMintVaultSO::GetSOStateName(7), "Unknown State");
    EXPECT_STREQ(CMintVaultSO::GetSOStateName(-1), "Unknown State");
    EXPECT_STREQ(CMintVaultSO::GetSOEventName(SOEventOpen), "SOEventOpen");
    EXPECT_STREQ(CMintVaultSO::GetSOEventName(SOEventDispenceChange), "SOEventDispenceChange");
    EXPECT_STREQ(CMintVaultSO::GetSOEventName(SOEventDirectPayout), "SOEventDirectPayout");
    EXPECT_STREQ(CMintVaultSO::GetSOEventName(16), "Unknown Event");
}

TEST_F(SpineTest, PredicatesFollowTheState) {
    const struct {
        SOState state;
        bool opened, enabled;
    } cases[] = {{SOStateClosed, false, false},          {SOStateOpened, true, false},
                 {SOStateClaimed, true, false},          {SOStateEnabled, true, true},
                 {SOStateReceiptMoneyWait, true, true},  {SOStateFixDeposit, true, true},
                 {SOStateError, true, true}};
    for (const auto& c : cases) {
        CMintVaultSO::soState = c.state;
        EXPECT_EQ(CMintVaultSO::IsSOOpened(), c.opened) << c.state;
        EXPECT_EQ(CMintVaultSO::IsSOEnabled(), c.enabled) << c.state;
    }
}

TEST_F(SpineTest, ErrorStateKeepsTheFirstSavedState) {
    CMintVaultSO::soState = SOStateReceiptMoneyWait;
    CMintVaultSO::SetErrorState();
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateError);
    EXPECT_EQ(CMintVaultSO::soStateBeforeError.load(), SOStateReceiptMoneyWait);
    EXPECT_EQ(CMintVaultSO::State.load(), 4);
    CMintVaultSO::SetErrorState();
    EXPECT_EQ(CMintVaultSO::soStateBeforeError.load(), SOStateReceiptMoneyWait);
    const std::vector<std::string> expected = {"== SetErrorState: Error state entered."};
    EXPECT_EQ(Lines(), expected);
}

TEST_F(SpineTest, BusyStateFollowsTheStatus) {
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

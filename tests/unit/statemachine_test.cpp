// The state machine: which events each state accepts or refuses, the walk
// down on close and release, failures in the middle of it, the error state
// and its reset, and device callbacks that arrive during a transition.
#include <algorithm>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/device_fixture.h"

namespace {

using device_test::DeviceTest;

// The initMV call as the fake device records it, built from the default portSettings and
// initSettings that a new instance carries.
const char kDefaultInitCall[] =
    "initMV(Type:RS232;Name:COM1;, AskPayOutAmountLimit:100000;PayOutOkCheck:0;ChangeOkCheck:0;"
    "RegretOkCheck:0;ForwardCallbackChangeOnly:1;LoggEveryCallback:0;LoggSendEvents:0;)";

// Trace lines as the state machine and the adapter write them.
std::string SmInfo(const std::string& message) { return "== CMintVaultSO::RequestChangeSOState: " + message; }

// The trace lines are spelled exactly as the object writes them, including the "- >" in state
// changes, because the tests compare whole lines.
const char kLoadLine[] = "== CMintVaultSO::loadTheMVLogicsDll: Loading library mvlogics.dll";
const char kFreeLine[] = "== CMintVaultSO::freeTheMVLogicsDll: Freeing library mvlogics.dll";
const char kLogoutLine[] = "-> CMintVaultSO::PerformDisableSO: Calling logoutMV()";
const char kExitLine[] = "-> CMintVaultSO::PerformReleaseSO: Calling exitMV()";
const char kResetLine[] = "-> CMintVaultSO::PerformDirectResetSO: Calling resetMV(...)";
const std::string kToClosed = SmInfo("State change: Opened - > Closed");
const std::string kToOpened = SmInfo("State change: Claimed - > Opened");
const std::string kToClaimed = SmInfo("State change: Enabled - > Claimed");
const std::string kResetOk = SmInfo("(Event=SOEventDirectReset) Reset ok");

// The walks down, after the state machine's first line.
const std::vector<std::string> kCloseFromClaimed = {kExitLine, kFreeLine, kToOpened, kToClosed};
// A release from Enabled stops at Opened, so unlike a close it has no final change to Closed.
const std::vector<std::string> kReleaseFromEnabled = {kLogoutLine, kToClaimed, kExitLine, kFreeLine, kToOpened};
const std::vector<std::string> kCloseFromEnabled = {kLogoutLine, kToClaimed, kExitLine, kFreeLine, kToOpened,
                                                    kToClosed};

// ---- accepted events -------------------------------------------------------------

struct Accepted {
    SOState from;
    SOEvent event;
    // These are passed to Request as the event's numbers and appear in the device calls. For
    // example DirectPayout 50, 20 becomes payoutMV(amountDispense=50, amountDeposit=20). Rows
    // whose event takes no number use -1.
    std::int32_t value1, value2;
    const char* text;
    std::int32_t reported;  // the device's last reported amount, set before the state is reached
    SOState to;
    // The device entry points called during the request, in order, as the fake records them.
    std::vector<std::string> calls;
    std::vector<std::string> lines;  // after the state machine's first line
};

// Prints a parameter as "state + event", so a failing row is named in the test output.
std::ostream& operator<<(std::ostream& out, const Accepted& a) {
    return out << CMintVaultSO::GetSOStateName(a.from) << " + " << CMintVaultSO::GetSOEventName(a.event);
}

class AcceptedEventTest : public DeviceTest, public ::testing::WithParamInterface<Accepted> {};

TEST_P(AcceptedEventTest, SucceedsMovesAndCallsTheDevice) {
    const Accepted& a = GetParam();
    // Set before DriveTo, because reaching FixDeposit copies reportedAmount into DepositAmount,
    // and the end-of-deposit and regret rows depend on that amount.
    CMintVaultSO::reportedAmount = a.reported;
    DriveTo(a.from);
    // A stale non-zero value, so the test can see that a successful request writes 0.
    so_->ResultCodeExtended = 77;  // must be overwritten
    EXPECT_EQ(Request(a.event, a.value1, a.value2, a.text), 0);
    EXPECT_EQ(so_->ResultCode, 0);
    EXPECT_EQ(so_->ResultCodeExtended, 0);
    EXPECT_EQ(CMintVaultSO::soState.load(), a.to);
    EXPECT_EQ(NewCalls(), a.calls);
    // Every request writes its entry line first, and the row lists only the lines that follow.
    std::vector<std::string> expected = {DeviceTest::Entered(a.from, a.event)};
    expected.insert(expected.end(), a.lines.begin(), a.lines.end());
    EXPECT_EQ(NewLines(), expected);
}

// The table also decides what counts as refused: RefusedEventTest treats every event not listed
// here for a state as one that must be refused. Adding a row therefore removes that event from the
// refusal check for its state.
const Accepted kAccepted[] = {
    {SOStateClosed, SOEventOpen, -1, -1, "", 0, SOStateOpened, {}, {SmInfo("State change: Closed - > Opened")}},
    {SOStateOpened, SOEventClaim, -1, -1, "", 0, SOStateClaimed,
     {"registerEventsMV(status, error, cashLevel)", kDefaultInitCall},
     {kLoadLine,
      "-> CMintVaultSO::PerformClaimSO: Calling registerEventsMV(&mvStatusEvent, &mvErrorEvent, &mvCashLevelEvent)",
      "-> CMintVaultSO::PerformClaimSO: Calling initMV(portSettings=Type:RS232;Name:COM1;, "
      "initSettings=AskPayOutAmountLimit:100000;PayOutOkCheck:0;ChangeOkCheck:0;RegretOkCheck:0;"
      "ForwardCallbackChangeOnly:1;LoggEveryCallback:0;LoggSendEvents:0;)",
      SmInfo("State change: Opened - > Claimed")}},
    {SOStateOpened, SOEventClose, -1, -1, "", 0, SOStateClosed, {}, {kToClosed}},
    {SOStateClaimed, SOEventEnableDevice, -1, -1, "", 0, SOStateEnabled, {"loginStrMV(1, 1)"},
     {"-> CMintVaultSO::PerformEnableSO: Calling loginStrMV(cashRegId=1, cashierId=1)",
      SmInfo("State change: Claimed - > Enabled")}},
    {SOStateClaimed, SOEventRelease, -1, -1, "", 0, SOStateOpened, {"exitMV()"}, {kExitLine, kFreeLine, kToOpened}},
    {SOStateClaimed, SOEventClose, -1, -1, "", 0, SOStateClosed, {"exitMV()"}, kCloseFromClaimed},
    {SOStateClaimed, SOEventDirectReset, -1, -1, "", 0, SOStateClaimed, {"resetMV()"}, {kResetLine, kResetOk}},
    {SOStateEnabled, SOEventBeginDeposit, -1, -1, "", 0, SOStateReceiptMoneyWait, {},
     {SmInfo("State change: Enabled - > ReceiveMoneyWait")}},
    {SOStateEnabled, SOEventDispenceChange, 30, -1, "", 0, SOStateEnabled,
     {"payoutMV(30, 0, DispenseChange-Zero clear)"},
     {"-> CMintVaultSO::PerformDispenceChangeSO: Calling payoutMV(amountDispense=30, amountDeposit=0, "
      "transactId=DispenseChange-Zero clear)",
      SmInfo("(Event=SOEventDispenceChange) Dispenced Change ok")}},
    {SOStateEnabled, SOEventDirectPayout, 50, 20, "T-1", 0, SOStateEnabled, {"payoutMV(50, 20, T-1)"},
     {"-> CMintVaultSO::PerformDirectPayoutSO: Calling payoutMV(amountDispense=50, amountDeposit=20, transactId=T-1)",
      SmInfo("(Event=SOEventDirectPayout) Payout ok")}},
    {SOStateEnabled, SOEventDirectChange, -1, -1, "", 0, SOStateEnabled, {"changeMV()"},
     {"-> CMintVaultSO::PerformDirectChangeSO: Calling changeMV(...)", SmInfo("(Event=SOEventDirectChange) Change ok")}},
    {SOStateEnabled, SOEventDirectRegret, 1, -1, "", 60, SOStateEnabled, {"regretMV(1)"},
     {"-> CMintVaultSO::PerformDirectRegretSO: Calling regretMV(regretType=1), i.e. regret all cash",
      SmInfo("(Event=SOEventDirectRegret) Regret ok")}},
    {SOStateEnabled, SOEventDirectReset, -1, -1, "", 0, SOStateEnabled, {"resetMV()"}, {kResetLine, kResetOk}},
    {SOStateEnabled, SOEventDisableDevice, -1, -1, "", 0, SOStateClaimed, {"logoutMV()"},
     {SmInfo("Current State = SOStateEnabled. (eSOEvent == SOEventDisableDevice). Calling PerformDisableSO()"),
      kLogoutLine, kToClaimed}},
    {SOStateEnabled, SOEventRelease, -1, -1, "", 0, SOStateOpened, {"logoutMV()", "exitMV()"}, kReleaseFromEnabled},
    {SOStateEnabled, SOEventClose, -1, -1, "", 0, SOStateClosed, {"logoutMV()", "exitMV()"}, kCloseFromEnabled},
    {SOStateReceiptMoneyWait, SOEventFixDeposit, -1, -1, "", 0, SOStateFixDeposit, {},
     {SmInfo("State change: ReceiptMoneyWait - > FixDeposit")}},
    // Nothing reported yet: nothing to give back, and the device is not asked.
    {SOStateReceiptMoneyWait, SOEventDirectRegret, 0, -1, "", 0, SOStateReceiptMoneyWait, {},
     {SmInfo("(Event=SOEventDirectRegret) Regret ok")}},
    {SOStateReceiptMoneyWait, SOEventDirectReset, -1, -1, "", 0, SOStateReceiptMoneyWait, {"resetMV()"},
     {kResetLine, kResetOk}},
    {SOStateFixDeposit, SOEventFixDeposit, -1, -1, "", 0, SOStateFixDeposit, {}, {}},
    {SOStateFixDeposit, SOEventEndDepositChange, -1, -1, "", 60, SOStateEnabled, {},
     {"== CMintVaultSO::PerformEndDeposit - SOEventEndDepositChange", SmInfo("State change: FixDeposit - > Enabled")}},
    {SOStateFixDeposit, SOEventEndDepositNoChange, -1, -1, "", 60, SOStateEnabled,
     {"payoutMV(0, 60, EndDeposit-NoChange)"},
     {"-> CMintVaultSO::PerformEndDeposit: Calling payoutMV(amountDispense=0, amountDeposit=60, "
      "transactId=EndDeposit-NoChange)",
      SmInfo("State change: FixDeposit - > Enabled")}},
    {SOStateFixDeposit, SOEventEndDepositRepay, -1, -1, "", 60, SOStateEnabled, {"payoutMV(0, 0, EndDeposit-Repay)"},
     {"-> CMintVaultSO::PerformEndDeposit: Calling payoutMV(amountDispense=0, amountDeposit=0, "
      "transactId=EndDeposit-Repay)",
      SmInfo("State change: FixDeposit - > Enabled")}},
    {SOStateFixDeposit, SOEventDirectRegret, 0, -1, "", 60, SOStateFixDeposit, {"regretMV(0)"},
     {"-> CMintVaultSO::PerformDirectRegretSO: Calling regretMV(regretType=0), i.e. regret last note",
      SmInfo("(Event=SOEventDirectRegret) Regret ok")}},
    {SOStateFixDeposit, SOEventDirectReset, -1, -1, "", 0, SOStateFixDeposit, {"resetMV()"}, {kResetLine, kResetOk}},
    {SOStateError, SOEventDirectReset, -1, -1, "", 0, SOStateEnabled, {"resetMV()"},
     {kResetLine, SmInfo("State before error was: SOStateEnabled"),
      SmInfo("State after error reset is: SOStateEnabled")}},
};

// Gives one test per row of kAccepted.
INSTANTIATE_TEST_SUITE_P(Table, AcceptedEventTest, ::testing::ValuesIn(kAccepted));

// ---- refused events -------------------------------------------------------------

struct Refusal {
    SOState state;
    // The ResultCode that every refusal in this state answers.
    std::int32_t code;
    const char* message;
};

std::ostream& operator<<(std::ostream& out, const Refusal& r) {
    return out << CMintVaultSO::GetSOStateName(r.state);
}

class RefusedEventTest : public DeviceTest, public ::testing::WithParamInterface<Refusal> {};

// Every event that the accepted table does not list for the state is refused
// with the state's code and ResultCodeExtended 3, and nothing changes.
TEST_P(RefusedEventTest, EveryOtherEventIsRefusedAndChangesNothing) {
    const Refusal& r = GetParam();
    // Builds the set of events that the accepted table lists for this state. Every other event is
    // refused below.
    std::set<int> accepted;
    for (const auto& a : kAccepted)
        if (a.from == r.state) accepted.insert(a.event);
    // Non-zero amounts, so a refused event that touched the deposit would show up in
    // DepositAmount.
    CMintVaultSO::reportedAmount = 40;
    DriveTo(r.state);
    so_->DepositAmount = 40;

    int refused = 0;
    // Walks the events from Open to DirectPayout. This relies on the enum being contiguous, with
    // 16 values from 0 to 15 as the names test checks.
    for (int e = SOEventOpen; e <= SOEventDirectPayout; ++e) {
        if (accepted.count(e) != 0) continue;
        ++refused;
        const SOEvent event = static_cast<SOEvent>(e);
        SCOPED_TRACE(CMintVaultSO::GetSOEventName(event));
        // A snapshot of the state fields before the request. A refusal must leave every one of
        // them unchanged.
        const int claimed = so_->Claimed, enabled = so_->DeviceEnabled, depositStatus = so_->DepositStatus;
        const int state = CMintVaultSO::State.load();
        // Sets the point from which the lines and calls checked below are read, so they belong to
        // this request alone.
        Mark();
        EXPECT_EQ(Request(event, 5, 5, "x"), r.code);
        EXPECT_EQ(so_->ResultCode, r.code);
        // Every refusal answers ResultCodeExtended 3, whatever the state.
        EXPECT_EQ(so_->ResultCodeExtended, 3);
        EXPECT_EQ(CMintVaultSO::soState.load(), r.state);
        EXPECT_EQ(CMintVaultSO::State.load(), state);
        EXPECT_EQ(so_->Claimed, claimed);
        EXPECT_EQ(so_->DeviceEnabled, enabled);
        EXPECT_EQ(so_->DepositStatus, depositStatus);
        EXPECT_EQ(so_->DepositAmount, 40);
        EXPECT_TRUE(NewCalls().empty());
        const std::vector<std::string> expected = {DeviceTest::Entered(r.state, event),
                                                   DeviceTest::Error(r.message)};
        EXPECT_EQ(NewLines(), expected);
    }
    // Guards against a state whose every event is accepted, which would make the loop check
    // nothing.
    EXPECT_GT(refused, 0);
}

// Closed refuses with 101, Opened with 103, Claimed with 105, and every later state, Error
// included, with the shared 106.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedEventTest,
    ::testing::Values(
        Refusal{SOStateClosed, 101, "Before a successful Open no other methods may be invoked"},
        Refusal{SOStateOpened, 103, "Before a successful Claim no other methods (than Close) may be invoked"},
        Refusal{SOStateClaimed, 105,
                "Before a successful Enable no other methods (than Close,Release) may be invoked"},
        Refusal{SOStateEnabled, 106, "Invalid State event"},
        Refusal{SOStateReceiptMoneyWait, 106, "Invalid State event"},
        Refusal{SOStateFixDeposit, 106, "Invalid State event"}, Refusal{SOStateError, 106, "Invalid State event"}));

// ---- the normal path and the walk down ----------------------------------------------

class StateMachineTest : public DeviceTest {};

TEST_F(StateMachineTest, OpenSetsIdleClearsStatusAndOpenResult) {
    // Stale status values and OpenResult, so the test can see that Open clears all three and sets
    // the OPOS State to idle (2).
    CMintVaultSO::DeviceStatus = 12;
    CMintVaultSO::FullStatus = 22;
    so_->OpenResult = 99;
    EXPECT_EQ(Request(SOEventOpen), 0);
    EXPECT_EQ(CMintVaultSO::State.load(), 2);
    EXPECT_EQ(CMintVaultSO::DeviceStatus.load(), 0);
    EXPECT_EQ(CMintVaultSO::FullStatus.load(), 0);
    EXPECT_EQ(so_->OpenResult, 0);
    const std::vector<std::string> expected = {Entered(SOStateClosed, SOEventOpen),
                                               Info("State change: Closed - > Opened")};
    EXPECT_EQ(NewLines(), expected);
}

TEST_F(StateMachineTest, NormalPathSetsClaimedEnabledAndDepositStatus) {
    DriveTo(SOStateOpened);
    ASSERT_EQ(Request(SOEventClaim), 0);
    EXPECT_EQ(so_->Claimed, 1);
    ASSERT_EQ(Request(SOEventEnableDevice), 0);
    EXPECT_EQ(so_->DeviceEnabled, 1);
    // BeginDeposit must clear this amount and set DepositStatus 1. The fix that follows copies
    // reportedAmount (250) and sets status 4.
    so_->DepositAmount = 55;
    ASSERT_EQ(Request(SOEventBeginDeposit), 0);
    EXPECT_EQ(so_->DepositAmount, 0);
    EXPECT_EQ(so_->DepositStatus, 1);
    CMintVaultSO::reportedAmount = 250;
    ASSERT_EQ(Request(SOEventFixDeposit), 0);
    EXPECT_EQ(so_->DepositAmount, 250);
    EXPECT_EQ(so_->DepositStatus, 4);
    // Ending with no change sends the fixed 250 as amountDeposit to payoutMV and sets
    // DepositStatus to 2.
    ASSERT_EQ(Request(SOEventEndDepositNoChange), 0);
    EXPECT_EQ(so_->DepositStatus, 2);
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateEnabled);
    const std::vector<std::string> expected = {
        Entered(SOStateOpened, SOEventClaim),
        "== CMintVaultSO::loadTheMVLogicsDll: Loading library mvlogics.dll",
        "-> CMintVaultSO::PerformClaimSO: Calling registerEventsMV(&mvStatusEvent, &mvErrorEvent, &mvCashLevelEvent)",
        "-> CMintVaultSO::PerformClaimSO: Calling initMV(portSettings=Type:RS232;Name:COM1;, "
        "initSettings=AskPayOutAmountLimit:100000;PayOutOkCheck:0;ChangeOkCheck:0;RegretOkCheck:0;"
        "ForwardCallbackChangeOnly:1;LoggEveryCallback:0;LoggSendEvents:0;)",
        Info("State change: Opened - > Claimed"),
        Entered(SOStateClaimed, SOEventEnableDevice),
        "-> CMintVaultSO::PerformEnableSO: Calling loginStrMV(cashRegId=1, cashierId=1)",
        Info("State change: Claimed - > Enabled"),
        Entered(SOStateEnabled, SOEventBeginDeposit),
        Info("State change: Enabled - > ReceiveMoneyWait"),
        Entered(SOStateReceiptMoneyWait, SOEventFixDeposit),
        Info("State change: ReceiptMoneyWait - > FixDeposit"),
        Entered(SOStateFixDeposit, SOEventEndDepositNoChange),
        "-> CMintVaultSO::PerformEndDeposit: Calling payoutMV(amountDispense=0, amountDeposit=250, "
        "transactId=EndDeposit-NoChange)",
        Info("State change: FixDeposit - > Enabled")};
    EXPECT_EQ(NewLines(), expected);
}

struct WalkDown {
    SOState from;
    SOEvent event;
    SOState to;
    // Ending in Closed gives 1; ending in Opened gives 2.
    std::int32_t state;  // OPOS State afterwards
    // Points at one of the shared walk-down lists above, so the accepted table and this test check
    // the same lines.
    const std::vector<std::string>* lines;
};

std::ostream& operator<<(std::ostream& out, const WalkDown& w) {
    return out << CMintVaultSO::GetSOEventName(w.event) << " from " << CMintVaultSO::GetSOStateName(w.from);
}

class WalkDownTest : public DeviceTest, public ::testing::WithParamInterface<WalkDown> {};

TEST_P(WalkDownTest, WalksDownOneTracedStepAtATimeAndFreesTheLibrary) {
    const WalkDown& w = GetParam();
    DriveTo(w.from);
    EXPECT_EQ(Request(w.event), 0);
    std::vector<std::string> expected = {Entered(w.from, w.event)};
    expected.insert(expected.end(), w.lines->begin(), w.lines->end());
    EXPECT_EQ(NewLines(), expected);
    EXPECT_EQ(CMintVaultSO::soState.load(), w.to);
    // After any walk down both flags are cleared, the library handle is gone, and its function
    // pointers are null.
    EXPECT_EQ(so_->Claimed, 0);
    EXPECT_EQ(so_->DeviceEnabled, 0);
    EXPECT_EQ(CMintVaultSO::State.load(), w.state);
    EXPECT_EQ(CMintVaultSO::hMVLogics, nullptr);
    EXPECT_EQ(CMintVaultSO::fp_exitMV, nullptr);
    EXPECT_EQ(CMintVaultSO::fp_payoutMV, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, WalkDownTest,
                         ::testing::Values(WalkDown{SOStateClaimed, SOEventClose, SOStateClosed, 1, &kCloseFromClaimed},
                                           WalkDown{SOStateEnabled, SOEventRelease, SOStateOpened, 2,
                                                    &kReleaseFromEnabled},
                                           WalkDown{SOStateEnabled, SOEventClose, SOStateClosed, 1,
                                                    &kCloseFromEnabled}));

TEST_F(StateMachineTest, DisableWritesItsOwnLineBeforeTheCall) {
    DriveTo(SOStateEnabled);
    // Disable asked for directly writes its own "Calling PerformDisableSO()" line before logoutMV.
    // The same step inside a release or close (kReleaseFromEnabled) starts straight with the
    // logout line.
    EXPECT_EQ(Request(SOEventDisableDevice), 0);
    const std::vector<std::string> expected = {
        Entered(SOStateEnabled, SOEventDisableDevice),
        Info("Current State = SOStateEnabled. (eSOEvent == SOEventDisableDevice). Calling PerformDisableSO()"),
        "-> CMintVaultSO::PerformDisableSO: Calling logoutMV()", Info("State change: Enabled - > Claimed")};
    EXPECT_EQ(NewLines(), expected);
    EXPECT_EQ(so_->DeviceEnabled, 0);
    EXPECT_EQ(so_->Claimed, 1);
}

// ---- failures -----------------------------------------------------------------------

struct Failure {
    SOState from;
    SOEvent event;
    std::int32_t value1;
    // The entry point name that fake_.setResult makes fail.
    const char* entryPoint;  // the entry point that fails
    // The failing entry point's return code, which must reach ResultCodeExtended unchanged,
    // negative values included.
    std::int16_t result;
    // The state after the steps that succeeded before the failure. For example, a close from
    // Enabled whose exitMV fails has already logged out, so it stays in Claimed.
    SOState stays;  // the last state reached
    int claimed, enabled;
    const char* adapterLine;  // the failing operation's own line
    const char* message;      // then the state machine's
};

std::ostream& operator<<(std::ostream& out, const Failure& f) {
    return out << CMintVaultSO::GetSOStateName(f.from) << " + " << CMintVaultSO::GetSOEventName(f.event)
               << ", " << f.entryPoint << " fails";
}

class FailureTest : public DeviceTest, public ::testing::WithParamInterface<Failure> {};

// The failure ends the request: its two lines come last, no state change
// follows, and what the earlier steps did stays.  No failure frees the
// library, not even one during the claim (the next claim reuses it).
TEST_P(FailureTest, StopsAtTheLastStateReachedWithTheDevicesCode) {
    const Failure& f = GetParam();
    // A non-zero amount, so the FixDeposit rows can reach a payout.
    CMintVaultSO::reportedAmount = 10;
    DriveTo(f.from);
    const std::int32_t depositStatus = so_->DepositStatus;
    const std::int32_t state = CMintVaultSO::State.load();
    // The ASSERT stops the case if the fake refuses the entry point name.
    ASSERT_TRUE(fake_.setResult(f.entryPoint, f.result));
    // Every device failure answers ResultCode 111 and moves the device's own code into
    // ResultCodeExtended.
    EXPECT_EQ(Request(f.event, f.value1), 111);
    EXPECT_EQ(so_->ResultCode, 111);
    EXPECT_EQ(so_->ResultCodeExtended, f.result);
    EXPECT_EQ(CMintVaultSO::soState.load(), f.stays);
    EXPECT_EQ(so_->Claimed, f.claimed);
    EXPECT_EQ(so_->DeviceEnabled, f.enabled);
    EXPECT_EQ(so_->DepositStatus, depositStatus);
    EXPECT_EQ(CMintVaultSO::State.load(), state);
    // After a failure the library stays loaded with its entry points, even after a partial walk
    // down.
    EXPECT_NE(CMintVaultSO::hMVLogics, nullptr);
    EXPECT_NE(CMintVaultSO::fp_exitMV, nullptr);
    const auto lines = NewLines();
    // There must be at least the entry line plus the two failure lines.
    ASSERT_GE(lines.size(), 3u);
    // Only the last two lines are compared, because the steps that succeeded before the failure
    // write lines that differ from row to row.
    const std::vector<std::string> last(lines.end() - 2, lines.end());
    const std::vector<std::string> expected = {f.adapterLine, DeviceTest::Error(f.message)};
    EXPECT_EQ(last, expected);
}

// A close from Claimed walks down through the release step, so an exitMV failure there reports
// "Failed to Release SO" under SOEventClose.
INSTANTIATE_TEST_SUITE_P(
    Table, FailureTest,
    ::testing::Values(
        Failure{SOStateOpened, SOEventClaim, -1, "registerEventsMV", 4, SOStateOpened, 0, 0,
                "!! CMintVaultSO::PerformClaimSO - registerEvents failed - Returning",
                "(Event=SOEventClaim) Failed to Claim SO"},
        Failure{SOStateOpened, SOEventClaim, -1, "initMV", 5, SOStateOpened, 0, 0,
                "!! CMintVaultSO::PerformClaimSO - init failed - Returning", "(Event=SOEventClaim) Failed to Claim SO"},
        Failure{SOStateClaimed, SOEventEnableDevice, -1, "loginStrMV", 6, SOStateClaimed, 1, 0,
                "!! CMintVaultSO::PerformEnableSO - login failed - Returning",
                "(Event=SOEventEnableDevice) Failed to Enable SO"},
        Failure{SOStateClaimed, SOEventRelease, -1, "exitMV", 7, SOStateClaimed, 1, 0,
                "!! CMintVaultSO::PerformReleaseSO - exit failed - Returning",
                "(Event=SOEventRelease) Failed to Release SO"},
        Failure{SOStateClaimed, SOEventClose, -1, "exitMV", 7, SOStateClaimed, 1, 0,
                "!! CMintVaultSO::PerformReleaseSO - exit failed - Returning",
                "(Event=SOEventClose) Failed to Release SO"},
        Failure{SOStateClaimed, SOEventDirectReset, -1, "resetMV", -3, SOStateClaimed, 1, 0,
                "!! CMintVaultSO::PerformDirectResetSO - reset failed - Returning",
                "(Event=SOEventDirectReset) Failed to Reset"},
        Failure{SOStateEnabled, SOEventDisableDevice, -1, "logoutMV", 8, SOStateEnabled, 1, 1,
                "!! CMintVaultSO::PerformDisableSO - logout failed - Returning",
                "(Event=SOEventDisableDevice) Failed to Disable SO"},
        Failure{SOStateEnabled, SOEventRelease, -1, "logoutMV", 8, SOStateEnabled, 1, 1,
                "!! CMintVaultSO::PerformDisableSO - logout failed - Returning",
                "(Event=SOEventRelease) Failed to Disable SO"},
        Failure{SOStateEnabled, SOEventRelease, -1, "exitMV", 9, SOStateClaimed, 1, 0,
                "!! CMintVaultSO::PerformReleaseSO - exit failed - Returning",
                "(Event=SOEventRelease) Failed to Release SO"},
        Failure{SOStateEnabled, SOEventClose, -1, "logoutMV", 8, SOStateEnabled, 1, 1,
                "!! CMintVaultSO::PerformDisableSO - logout failed - Returning",
                "(Event=SOEventClose) Failed to Disable SO"},
        Failure{SOStateEnabled, SOEventClose, -1, "exitMV", 9, SOStateClaimed, 1, 0,
                "!! CMintVaultSO::PerformReleaseSO - exit failed - Returning",
                "(Event=SOEventClose) Failed to Release SO"},
        Failure{SOStateEnabled, SOEventDispenceChange, 30, "payoutMV", 10, SOStateEnabled, 1, 1,
                "!! CMintVaultSO::PerformDispenceChangeSO - payout failed - Returning",
                "(Event=SOEventDispenceChange) Failed to Dispence Change"},
        Failure{SOStateEnabled, SOEventDirectPayout, 30, "payoutMV", 11, SOStateEnabled, 1, 1,
                "!! CMintVaultSO::PerformDirectPayoutSO - payout failed - Returning",
                "(Event=SOEventDirectPayout) Failed to Payout"},
        Failure{SOStateEnabled, SOEventDirectChange, -1, "changeMV", 12, SOStateEnabled, 1, 1,
                "!! CMintVaultSO::PerformDirectChangeSO - change failed - Returning",
                "(Event=SOEventDirectChange) Failed to Change"},
        Failure{SOStateEnabled, SOEventDirectRegret, 0, "regretMV", 13, SOStateEnabled, 1, 1,
                "!! CMintVaultSO::PerformDirectRegretSO - regret failed - Returning",
                "(Event=SOEventDirectRegret) Failed to Regret"},
        Failure{SOStateEnabled, SOEventDirectReset, -1, "resetMV", 14, SOStateEnabled, 1, 1,
                "!! CMintVaultSO::PerformDirectResetSO - reset failed - Returning",
                "(Event=SOEventDirectReset) Failed to Reset"},
        Failure{SOStateReceiptMoneyWait, SOEventDirectRegret, 1, "regretMV", 15, SOStateReceiptMoneyWait, 1, 1,
                "!! CMintVaultSO::PerformDirectRegretSO - regret failed - Returning",
                "(Event=SOEventDirectRegret) Failed to Regret"},
        Failure{SOStateFixDeposit, SOEventEndDepositNoChange, -1, "payoutMV", 16, SOStateFixDeposit, 1, 1,
                "!! CMintVaultSO::PerformEndDeposit - failed",
                "(Event=SOEventEndDepositNoChange) Failed to End with no change"},
        Failure{SOStateFixDeposit, SOEventEndDepositRepay, -1, "payoutMV", 17, SOStateFixDeposit, 1, 1,
                "!! CMintVaultSO::PerformEndDeposit - failed",
                "(Event=SOEventEndDepositNoChange) Failed to End with no change"},
        Failure{SOStateFixDeposit, SOEventDirectReset, -1, "resetMV", 18, SOStateFixDeposit, 1, 1,
                "!! CMintVaultSO::PerformDirectResetSO - reset failed - Returning",
                "(Event=SOEventDirectReset) Failed to Reset"},
        Failure{SOStateError, SOEventDirectReset, -1, "resetMV", 19, SOStateError, 1, 1,
                "!! CMintVaultSO::PerformDirectResetSO - reset failed - Returning",
                "(Event=SOEventReset) Failed to Reset"}));

TEST_F(StateMachineTest, ExitFailingAfterLogoutKeepsTheLibraryAndTheClaim) {
    DriveTo(SOStateEnabled);
    // logoutMV succeeds and exitMV fails, so the close stops in Claimed with the library still
    // loaded.
    ASSERT_TRUE(fake_.setResult("exitMV", 9));
    EXPECT_EQ(Request(SOEventClose), 111);
    const std::vector<std::string> expected = {
        Entered(SOStateEnabled, SOEventClose),
        "-> CMintVaultSO::PerformDisableSO: Calling logoutMV()",
        Info("State change: Enabled - > Claimed"),
        "-> CMintVaultSO::PerformReleaseSO: Calling exitMV()",
        "!! CMintVaultSO::PerformReleaseSO - exit failed - Returning",
        Error("(Event=SOEventClose) Failed to Release SO")};
    EXPECT_EQ(NewLines(), expected);
    EXPECT_NE(CMintVaultSO::hMVLogics, nullptr);
    EXPECT_NE(CMintVaultSO::fp_exitMV, nullptr);

    // The device can be released once it lets go.
    ASSERT_TRUE(fake_.setResult("exitMV", 0));
    EXPECT_EQ(Request(SOEventRelease), 0);
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateOpened);
    EXPECT_EQ(so_->Claimed, 0);
    EXPECT_EQ(CMintVaultSO::hMVLogics, nullptr);
}

TEST_F(StateMachineTest, ClaimWithoutTheLibraryFailsWithTwo) {
    // An empty folder as the library search path, so loading the library fails before any device
    // entry point is called.
    const std::string empty = test_support::MakeTempDir("nolib");
    platform::SetLibrarySearchDirectory(empty.c_str());
    DriveTo(SOStateOpened);
    EXPECT_EQ(Request(SOEventClaim), 111);
    // A library that cannot be loaded answers ResultCodeExtended 2. The state stays Opened, the
    // handle stays null, and the fake records no calls.
    EXPECT_EQ(so_->ResultCodeExtended, 2);
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateOpened);
    EXPECT_EQ(so_->Claimed, 0);
    EXPECT_EQ(CMintVaultSO::hMVLogics, nullptr);
    const std::vector<std::string> expected = {Entered(SOStateOpened, SOEventClaim),
                                               "== CMintVaultSO::loadTheMVLogicsDll: Loading library mvlogics.dll",
                                               "!! CMintVaultSO::PerformClaimSO - loadTheMVLogicsDll failed",
                                               Error("(Event=SOEventClaim) Failed to Claim SO")};
    EXPECT_EQ(NewLines(), expected);
    EXPECT_TRUE(NewCalls().empty());
    test_support::RemoveTree(empty);
}

// ---- deposits -----------------------------------------------------------------------

TEST_F(StateMachineTest, FixDepositAgainCopiesTheReportedAmountAgain) {
    CMintVaultSO::reportedAmount = 70;
    DriveTo(SOStateFixDeposit);
    EXPECT_EQ(so_->DepositAmount, 70);
    // A second FixDeposit while already fixed copies reportedAmount again (70, then 90). It clears
    // the stale ResultCodeExtended and writes only its entry line.
    CMintVaultSO::reportedAmount = 90;
    so_->ResultCodeExtended = 5;
    EXPECT_EQ(Request(SOEventFixDeposit), 0);
    EXPECT_EQ(so_->ResultCodeExtended, 0);
    EXPECT_EQ(so_->DepositAmount, 90);
    EXPECT_EQ(so_->DepositStatus, 4);
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateFixDeposit);
    const std::vector<std::string> expected = {Entered(SOStateFixDeposit, SOEventFixDeposit)};
    EXPECT_EQ(NewLines(), expected);
}

TEST_F(StateMachineTest, BeginDepositKeepsTheLastReportedAmount) {
    CMintVaultSO::reportedAmount = 120;
    DriveTo(SOStateFixDeposit);
    // Ending the deposit and beginning a new one clear DepositAmount but leave reportedAmount at
    // 120.
    ASSERT_EQ(Request(SOEventEndDepositRepay), 0);
    ASSERT_EQ(Request(SOEventBeginDeposit), 0);
    EXPECT_EQ(so_->DepositAmount, 0);
    EXPECT_EQ(CMintVaultSO::reportedAmount.load(), 120);
    // No status report yet for the new deposit: the fix copies the old amount.
    ASSERT_EQ(Request(SOEventFixDeposit), 0);
    EXPECT_EQ(so_->DepositAmount, 120);
}

TEST_F(StateMachineTest, AmountReportedThroughTheStatusCallbackIsFixed) {
    DriveTo(SOStateReceiptMoneyWait);
    // The status callback's first value, 150, becomes the amount that the fix copies into
    // DepositAmount.
    ASSERT_TRUE(fake_.fireStatus(150, 0, 0));
    ASSERT_EQ(Request(SOEventFixDeposit), 0);
    EXPECT_EQ(so_->DepositAmount, 150);
}

// ---- the error state ---------------------------------------------------------------------

struct ErrorReset {
    SOState saved;
    // For a saved Closed state this is 1; for every other saved state it is 2.
    std::int32_t state;  // OPOS State after the reset
};

class ErrorResetTest : public DeviceTest, public ::testing::WithParamInterface<ErrorReset> {};

TEST_P(ErrorResetTest, ResetReturnsToTheSavedState) {
    const ErrorReset& r = GetParam();
    // The library must be there for the reset; the saved state is set as a
    // device error would have left it.
    CMintVaultSO::reportedAmount = 10;
    // The reset calls resetMV, which needs the library, so saved states below Claimed are reached
    // from Claimed instead. soState is then overwritten with the saved state.
    DriveTo(r.saved >= SOStateClaimed ? r.saved : SOStateClaimed);
    CMintVaultSO::soState = r.saved;
    // SetErrorState saves the state just written, as a device error would, and sets the OPOS State
    // to 4.
    CMintVaultSO::SetErrorState();
    ASSERT_EQ(CMintVaultSO::State.load(), 4);
    // Sets the point from which lines and calls are read, so only the reset's own output is
    // checked.
    Mark();

    EXPECT_EQ(Request(SOEventDirectReset), 0);
    EXPECT_EQ(so_->ResultCodeExtended, 0);
    EXPECT_EQ(CMintVaultSO::soState.load(), r.saved);
    EXPECT_EQ(CMintVaultSO::State.load(), r.state);
    const std::string name = CMintVaultSO::GetSOStateName(r.saved);
    const std::vector<std::string> expected = {Entered(SOStateError, SOEventDirectReset),
                                               "-> CMintVaultSO::PerformDirectResetSO: Calling resetMV(...)",
                                               Info("State before error was: " + name),
                                               Info("State after error reset is: " + name)};
    EXPECT_EQ(NewLines(), expected);
    const std::vector<std::string> calls = {"resetMV()"};
    EXPECT_EQ(NewCalls(), calls);
}

INSTANTIATE_TEST_SUITE_P(Table, ErrorResetTest,
                         ::testing::Values(ErrorReset{SOStateClosed, 1}, ErrorReset{SOStateOpened, 2},
                                           ErrorReset{SOStateClaimed, 2}, ErrorReset{SOStateEnabled, 2},
                                           ErrorReset{SOStateReceiptMoneyWait, 2},
                                           ErrorReset{SOStateFixDeposit, 2}));

TEST_F(StateMachineTest, DepositResumesAfterAnErrorAndItsReset) {
    CMintVaultSO::reportedAmount = 80;
    DriveTo(SOStateReceiptMoneyWait);
    CMintVaultSO::SetErrorState();
    // While in Error both the fix and the close are refused with 106. The reset then returns to
    // ReceiptMoneyWait with State 2, and the fix copies the 80 reported earlier.
    EXPECT_EQ(Request(SOEventFixDeposit), 106);
    EXPECT_EQ(Request(SOEventClose), 106);
    EXPECT_EQ(Request(SOEventDirectReset), 0);
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateReceiptMoneyWait);
    EXPECT_EQ(CMintVaultSO::State.load(), 2);
    EXPECT_EQ(Request(SOEventFixDeposit), 0);
    EXPECT_EQ(so_->DepositAmount, 80);
}

// ---- device callbacks during a transition ----------------------------------------------

// An error that the device reports through the error callback, on a thread
// of its own, while an entry point runs.
void ErrorFromDeviceThread(void* context) {
    auto* fake = static_cast<device_test::FakeControls*>(context);
    // The error callback runs on a separate thread, and join makes the hooked entry point return
    // only after the callback has finished. The request therefore sees the error before it ends.
    std::thread device([fake] { fake->fireError(42, "Jam in the note path", "x"); });
    device.join();
}

struct ErrorDuring {
    SOState from;
    SOEvent event;
    const char* entryPoint;
    SOState after;
    std::int32_t state;      // OPOS State afterwards
    // The saved state after the request: the state the request was moving to, or the state left
    // when it took the device out of service.
    SOState beforeError;     // where a reset returns to
    // True when the request ends in Error and writes the "State stays SOStateError" line once.
    bool keepsLine;          // the request itself keeps the error state, with its line
};

std::ostream& operator<<(std::ostream& out, const ErrorDuring& e) {
    return out << CMintVaultSO::GetSOEventName(e.event) << " with an error during " << e.entryPoint;
}

class ErrorDuringTransitionTest : public DeviceTest, public ::testing::WithParamInterface<ErrorDuring> {};

// A request that keeps the device in service does not write the error away:
// the object stays in the error state, and a reset returns to the state the
// request went to.  Taking the device out of service wins over the error.
TEST_P(ErrorDuringTransitionTest, AnErrorDuringARequestDecidesWhereItEnds) {
    const ErrorDuring& e = GetParam();
    DriveTo(e.from);
    // The hook runs inside the named entry point, with fake_ as its context.
    ASSERT_TRUE(fake_.setHook(e.entryPoint, &ErrorFromDeviceThread, &fake_));
    // The device error does not fail the request: it still answers 0.
    EXPECT_EQ(Request(e.event, 20), 0);
    EXPECT_EQ(CMintVaultSO::soState.load(), e.after);
    EXPECT_EQ(CMintVaultSO::State.load(), e.state);
    EXPECT_EQ(CMintVaultSO::soStateBeforeError.load(), e.beforeError);
    // Only a request that leaves the object in the error state says so; one
    // that moves it (a change, a dispense) has no state of its own to keep.
    const std::string kept = Error(std::string("Device error reported during the request. State stays SOStateError; "
                                               "state after error reset will be: ") +
                                   CMintVaultSO::GetSOStateName(e.beforeError));
    const auto lines = NewLines();
    // The line must appear exactly once when it is expected, and never otherwise.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kept), e.keepsLine ? 1 : 0);
    if (e.after != SOStateError) return;

    // The hook is removed first, so the reset's own entry point does not report another error.
    ASSERT_TRUE(fake_.setHook(e.entryPoint, nullptr, nullptr));
    EXPECT_EQ(Request(SOEventDirectReset), 0);
    EXPECT_EQ(CMintVaultSO::soState.load(), e.beforeError);
    // The reset returns to the saved state with the OPOS State idle (2).
    EXPECT_EQ(CMintVaultSO::State.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ErrorDuringTransitionTest,
    ::testing::Values(
        ErrorDuring{SOStateFixDeposit, SOEventEndDepositNoChange, "payoutMV", SOStateError, 4, SOStateEnabled, true},
        ErrorDuring{SOStateOpened, SOEventClaim, "initMV", SOStateError, 4, SOStateClaimed, true},
        ErrorDuring{SOStateClaimed, SOEventEnableDevice, "loginStrMV", SOStateError, 4, SOStateEnabled, true},
        ErrorDuring{SOStateEnabled, SOEventDispenceChange, "payoutMV", SOStateError, 4, SOStateEnabled, false},
        ErrorDuring{SOStateEnabled, SOEventDirectChange, "changeMV", SOStateError, 4, SOStateEnabled, false},
        ErrorDuring{SOStateEnabled, SOEventClose, "logoutMV", SOStateClosed, 1, SOStateEnabled, false}));

// An error reported while the reset itself runs keeps the object in the
// error state.
TEST_F(DeviceTest, AnErrorDuringTheResetKeepsTheErrorState) {
    DriveTo(SOStateEnabled);
    CMintVaultSO::SetErrorState();
    // The error arrives while resetMV itself runs. The reset still answers 0, but the object stays
    // in Error and keeps Enabled as its saved state.
    ASSERT_TRUE(fake_.setHook("resetMV", &ErrorFromDeviceThread, &fake_));
    EXPECT_EQ(Request(SOEventDirectReset), 0);
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateError);
    EXPECT_EQ(CMintVaultSO::soStateBeforeError.load(), SOStateEnabled);
    const auto lines = NewLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        Error("Device error reported during the request. State stays SOStateError; "
                              "state after error reset will be: SOStateEnabled")),
              lines.end());
}

}  // namespace

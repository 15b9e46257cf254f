// Opening, claiming, enabling, checking, clearing and closing through the
// OPOS methods, and the control object kept by the event queues.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interfaces/opos.h"
#include "tests/unit/fake_co.h"
#include "tests/unit/methods_support.h"

namespace {

using methods_test::kAllStates;
using methods_test::MethodsTest;
using methods_test::OwnedBstr;

// ---- the lifecycle requests in every state ------------------------------------

enum class Lifecycle { Open, Close, Claim, Release, Enable, Disable };

// The results and the state expected after one lifecycle request.
struct Outcome {
    std::int32_t resultCode;
    std::int32_t resultCodeExtended;
    SOState stateAfter;  // where the request leaves the service object
};

// One request with its expected outcome in each of the seven states.
struct LifecycleRow {
    Lifecycle request;
    const char* name;
    const char* failureLine;  // the method's own line when it does not succeed
    Outcome byState[7];       // indexed by the state the request is made in
};

// Short aliases for the table rows; they are separate from the same names in the DirectIO test
// file, each being in its own anonymous namespace.
constexpr SOState kClosed = SOStateClosed, kOpened = SOStateOpened, kClaimed = SOStateClaimed,
                  kEnabled = SOStateEnabled, kWait = SOStateReceiptMoneyWait, kFix = SOStateFixDeposit,
                  kError = SOStateError;

// Open succeeds only from closed; elsewhere it returns 106 and 2 and changes nothing. Close walks
// down to closed from opened, claimed or enabled, but is refused in the deposit states and in
// error. Claim succeeds only from opened, and a second claim gives 105. Release goes back to
// opened from claimed or enabled. Enable works only from claimed, and disable only from enabled.
const LifecycleRow kLifecycle[] = {
    {Lifecycle::Open,
     "OpenService",
     "!! CMintVaultSO::OpenService - Error: Device is already opened",
     {{0, 0, kOpened},
      {106, 2, kOpened},
      {106, 2, kClaimed},
      {106, 2, kEnabled},
      {106, 2, kWait},
      {106, 2, kFix},
      {106, 2, kError}}},
    {Lifecycle::Close,
     "CloseService",
     "!! CMintVaultSO::CloseService - ChangeSOState failed - Returning",
     {{101, 3, kClosed},
      {0, 0, kClosed},
      {0, 0, kClosed},
      {0, 0, kClosed},
      {106, 3, kWait},
      {106, 3, kFix},
      {106, 3, kError}}},
    {Lifecycle::Claim,
     "ClaimDevice",
     "!! CMintVaultSO::ClaimDevice - ChangeSOState failed - Returning",
     {{101, 3, kClosed},
      {0, 0, kClaimed},
      {105, 3, kClaimed},
      {106, 3, kEnabled},
      {106, 3, kWait},
      {106, 3, kFix},
      {106, 3, kError}}},
    {Lifecycle::Release,
     "ReleaseDevice",
     "!! CMintVaultSO::ReleaseDevice - ChangeSOState failed - Returning",
     {{101, 3, kClosed},
      {103, 3, kOpened},
      {0, 0, kOpened},
      {0, 0, kOpened},
      {106, 3, kWait},
      {106, 3, kFix},
      {106, 3, kError}}},
    {Lifecycle::Enable,
     "enable",
     "!! CMintVaultSO::SetPropertyNumber - EnableDevice - ChangeSOState failed - Returning",
     {{103, 3, kClosed},
      {103, 3, kOpened},
      {0, 0, kEnabled},
      {106, 3, kEnabled},
      {106, 3, kWait},
      {106, 3, kFix},
      {106, 3, kError}}},
    {Lifecycle::Disable,
     "disable",
     "!! CMintVaultSO::SetPropertyNumber - DisableDevice - ChangeSOState failed - Returning",
     {{103, 3, kClosed},
      {103, 3, kOpened},
      {105, 3, kClaimed},
      {0, 0, kClaimed},
      {106, 3, kWait},
      {106, 3, kFix},
      {106, 3, kError}}},
};

struct LifecycleCase {
    const LifecycleRow* row;
    SOState state;
};

// One case for each row and each state in kAllStates; the rows live for the whole program, so the
// pointers stay valid.
std::vector<LifecycleCase> AllLifecycleCases() {
    std::vector<LifecycleCase> cases;
    for (const auto& row : kLifecycle)
        for (SOState state : kAllStates) cases.push_back({&row, state});
    return cases;
}

// Adds the lifecycle parameter to MethodsTest's setup.
class LifecycleTest : public MethodsTest, public ::testing::WithParamInterface<LifecycleCase> {};

// Makes one request in one state. It checks the result, both result fields and the state that
// follows, then which lines were written: the method's own refusal, the state machine's refusal
// followed by the method's failure line, or no failure line on success.
TEST_P(LifecycleTest, ResultStateAndOwnFailureLine) {
    const LifecycleRow& row = *GetParam().row;
    const SOState state = GetParam().state;
    DriveTo(state);
    // Indexed with the SOState value, so the seven outcomes must follow the enumerator order.
    const Outcome& expected = row.byState[state];

    // Used only by the Open row; the logged entry line echoes both texts.
    OwnedBstr deviceClass("CashChanger");
    OwnedBstr deviceName("MVChanger.MintVaultSO");
    // Set to -1 so a case that forgot to assign it would not pass by matching 0.
    std::int32_t returned = -1;
    // SetPropertyNumber returns nothing, so for enable and disable only the result fields can show
    // the outcome.
    bool returnsResult = true;
    switch (row.request) {
    case Lifecycle::Open: returned = so_->OpenService(deviceClass.get(), deviceName.get(), nullptr); break;
    case Lifecycle::Close: returned = so_->CloseService(); break;
    case Lifecycle::Claim: returned = so_->ClaimDevice(1000); break;
    case Lifecycle::Release: returned = so_->ReleaseDevice(); break;
    case Lifecycle::Enable:
        so_->SetPropertyNumber(opos::PIDX_DeviceEnabled, 1);
        returnsResult = false;
        break;
    case Lifecycle::Disable:
        so_->SetPropertyNumber(opos::PIDX_DeviceEnabled, 0);
        returnsResult = false;
        break;
    }

    // For the methods that return their result, it must equal ResultCode.
    if (returnsResult) {
        EXPECT_EQ(returned, expected.resultCode);
    }
    EXPECT_EQ(so_->ResultCode, expected.resultCode);
    EXPECT_EQ(so_->ResultCodeExtended, expected.resultCodeExtended);
    EXPECT_EQ(CMintVaultSO::soState.load(), expected.stateAfter);
    // Refusals by the method's own check (an open when open, the setter
    // before the claim) never reach the state machine; the state machine's
    // refusals and failures are followed by the method's own line.
    const bool ownCheck = row.request == Lifecycle::Open
                              ? state != SOStateClosed
                              : (row.request == Lifecycle::Enable || row.request == Lifecycle::Disable) &&
                                    state < SOStateClaimed;
    // These refusals call no device entry point, and no state machine line appears.
    if (ownCheck) {
        EXPECT_TRUE(NewCalls().empty());
        // Open's own refusal writes its error line right after the entry line.
        if (row.request == Lifecycle::Open) {
            const std::vector<std::string> lines = {
                "=> CMintVaultSO::OpenService(DeviceClass=CashChanger, DeviceName=MVChanger.MintVaultSO)",
                row.failureLine};
            EXPECT_EQ(NewLines(), lines);
        } else {
            // The setter's own refusal writes nothing beyond its entry line.
            const std::vector<std::string> lines = {
                std::string("=> CMintVaultSO::SetPropertyNumber(PropIndex=3, Number=") +
                (row.request == Lifecycle::Enable ? "1" : "0") + ")"};
            EXPECT_EQ(NewLines(), lines);
        }
    } else if (expected.resultCode != 0) {
        ASSERT_FALSE(NewLines().empty());
        EXPECT_EQ(NewLines().back(), row.failureLine);
    } else {
        // A success must not write the failure line anywhere.
        EXPECT_FALSE(HasNewLine(row.failureLine));
    }
}

INSTANTIATE_TEST_SUITE_P(EveryState, LifecycleTest, ::testing::ValuesIn(AllLifecycleCases()),
                         [](const ::testing::TestParamInfo<LifecycleCase>& info) {
                             // Names each case from the row's name and the state's name, for
                             // example "ClaimDevice_" followed by the state's name.
                             return std::string(info.param.row->name) + "_" +
                                    CMintVaultSO::GetSOStateName(info.param.state);
                         });

// ---- OpenService -------------------------------------------------------------

TEST_F(MethodsTest, OpenServiceKeepsTheControlObjectAndOpens) {
    int coStandIn = 0;  // never called: no event is fired
    // The queues keep this pointer as given; with no event fired, it is only compared.
    IDispatch* const co = reinterpret_cast<IDispatch*>(&coStandIn);
    OwnedBstr deviceClass("CashChanger");
    OwnedBstr deviceName("MVChanger.MintVaultSO");

    EXPECT_EQ(so_->OpenService(deviceClass.get(), deviceName.get(), co), 0);
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateOpened);
    // State reads 2 after an open and 1 after a close (see
    // CloseFromEnabledWalksDownAndForgetsTheControlObject).
    EXPECT_EQ(CMintVaultSO::State.load(), 2);
    EXPECT_EQ(so_->ResultCodeExtended, 0);
    EXPECT_EQ(so_->OpenResult, 0);
    // Both event queues get the same control object from a successful open.
    EXPECT_EQ(CMintVaultSO::dataEventQueue.GetCODispatch(), co);
    EXPECT_EQ(CMintVaultSO::warnErrEventQueue.GetCODispatch(), co);
    // Entered and Info build the state machine's lines for the event it took and the change it
    // made.
    const std::vector<std::string> expected = {
        "=> CMintVaultSO::OpenService(DeviceClass=CashChanger, DeviceName=MVChanger.MintVaultSO)",
        Entered(SOStateClosed, SOEventOpen), Info("State change: Closed - > Opened")};
    EXPECT_EQ(NewLines(), expected);
    // Opening makes no device call; the device is first reached at the claim.
    EXPECT_TRUE(NewCalls().empty());
}

// A second open while open returns 106 and 2 and does not replace the control object.
// GetOpenResult reports 301 for it, and the service object can still be claimed.
TEST_F(MethodsTest, SecondOpenIsRefusedAndLeavesTheFirstControlObject) {
    int first = 0, second = 0;
    OwnedBstr deviceClass("CashChanger");
    ASSERT_EQ(so_->OpenService(deviceClass.get(), nullptr, reinterpret_cast<IDispatch*>(&first)), 0);
    Mark();

    // The second open fails on its own check, before any state change.
    EXPECT_EQ(so_->OpenService(deviceClass.get(), nullptr, reinterpret_cast<IDispatch*>(&second)), 106);
    EXPECT_EQ(so_->ResultCodeExtended, 2);
    // GetOpenResult writes its own entry line, which is the third line expected below.
    EXPECT_EQ(so_->GetOpenResult(), 301);
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateOpened);
    // The first control object is still the one kept.
    EXPECT_EQ(CMintVaultSO::dataEventQueue.GetCODispatch(), reinterpret_cast<IDispatch*>(&first));
    const std::vector<std::string> expected = {
        "=> CMintVaultSO::OpenService(DeviceClass=CashChanger, DeviceName=)",
        "!! CMintVaultSO::OpenService - Error: Device is already opened", "=> CMintVaultSO::GetOpenResult()"};
    EXPECT_EQ(NewLines(), expected);
    // Still usable as before.
    EXPECT_EQ(so_->ClaimDevice(0), 0);
}

// A device class that is null, empty or not exactly "CashChanger" returns 109 and 2 and sets
// OpenResult to 302. The state stays closed and neither queue gets the control object. Null and
// empty each have their own line; a wrong class gets two lines, the second naming the class given.
TEST_F(MethodsTest, BadDeviceClassesAreRefusedWithTheirLines) {
    struct Case {
        const char* label;
        bool null;
        std::wstring deviceClass;
        std::vector<std::string> lines;
    };
    // The comparison is exact and case-sensitive, so "cashchanger" is refused.
    const Case cases[] = {
        {"null", true, L"",
         {"=> CMintVaultSO::OpenService(DeviceClass=(null), DeviceName=x)",
          "!! CMintVaultSO::OpenService - Error: Device class string is null"}},
        {"empty", false, L"",
         {"=> CMintVaultSO::OpenService(DeviceClass=, DeviceName=x)",
          "!! CMintVaultSO::OpenService - Error: Device class string is empty"}},
        {"lower case", false, L"cashchanger",
         {"=> CMintVaultSO::OpenService(DeviceClass=cashchanger, DeviceName=x)",
          "!! CMintVaultSO::OpenService - Error: DeviceClass is not CashChanger",
          "!! CMintVaultSO::OpenService - Error: Device class in was: cashchanger"}},
        // Compared by length: a zero character does not end the text early.
        {"embedded zero", false, std::wstring(L"CashChanger\0x", 13),
         {"=> CMintVaultSO::OpenService(DeviceClass=CashChanger, DeviceName=x)",
          "!! CMintVaultSO::OpenService - Error: DeviceClass is not CashChanger",
          "!! CMintVaultSO::OpenService - Error: Device class in was: CashChanger"}},
    };
    OwnedBstr deviceName("x");
    int co = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Mark();
        OwnedBstr deviceClass(c.deviceClass);
        // The null row passes a null BSTR, not an empty one; that is what tells the null check
        // apart from the empty check.
        EXPECT_EQ(so_->OpenService(c.null ? nullptr : deviceClass.get(), deviceName.get(),
                                   reinterpret_cast<IDispatch*>(&co)),
                  109);
        EXPECT_EQ(so_->ResultCode, 109);
        EXPECT_EQ(so_->ResultCodeExtended, 2);
        // OpenResult is set by a refused open even though the state is unchanged.
        EXPECT_EQ(so_->OpenResult, 302);
        EXPECT_EQ(CMintVaultSO::soState.load(), SOStateClosed);
        EXPECT_EQ(CMintVaultSO::dataEventQueue.GetCODispatch(), nullptr);
        EXPECT_EQ(CMintVaultSO::warnErrEventQueue.GetCODispatch(), nullptr);
        // The embedded-zero row shows the log cut at the zero while the comparison used all 13
        // characters.
        EXPECT_EQ(NewLines(), c.lines);
    }
}

// GetOpenResult reports the outcome of the latest open: 0 before any open and after a good one,
// 302 after a bad class, and 301 after an open while already open. It also clears both result
// fields.
TEST_F(MethodsTest, GetOpenResultReportsTheLastOpen) {
    OwnedBstr good("CashChanger");
    OwnedBstr bad("Scanner");
    EXPECT_EQ(so_->GetOpenResult(), 0);  // works before any open

    // A class other than "CashChanger" is refused, which leaves the state closed.
    so_->OpenService(bad.get(), nullptr, nullptr);
    SetResult(109, 2);
    // GetOpenResult reports the open's code in its return value but sets ResultCode and
    // ResultCodeExtended to 0.
    EXPECT_EQ(so_->GetOpenResult(), 302);
    EXPECT_EQ(so_->ResultCode, 0);
    EXPECT_EQ(so_->ResultCodeExtended, 0);

    // The refused open left the state closed, so this one succeeds.
    so_->OpenService(good.get(), nullptr, nullptr);
    EXPECT_EQ(so_->GetOpenResult(), 0);
    // A second good open finds the service object already open.
    so_->OpenService(good.get(), nullptr, nullptr);
    EXPECT_EQ(so_->GetOpenResult(), 301);
}

// ---- aliases of older control objects -----------------------------------------

TEST_F(MethodsTest, OlderNamesWriteTheirOwnLinesThenDoTheSame) {
    // Claim, ReleaseOpos and Close each write their own entry line and a note, then go through
    // ClaimDevice, ReleaseDevice and CloseService. They return the same values, even on refusal.
    DriveTo(SOStateOpened);
    // A timeout of 500; the alias passes it on unchanged, as the third line shows.
    EXPECT_EQ(so_->Claim(500), 0);
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateClaimed);
    std::vector<std::string> lines = NewLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "=> CMintVaultSO::Claim(Timeout=500)");
    // The note line, written before the modern method runs.
    EXPECT_EQ(lines[1], "== CMintVaultSO::Claim - earlier than OPOS 1.5");
    EXPECT_EQ(lines[2], "=> CMintVaultSO::ClaimDevice(Timeout=500)");

    Mark();
    EXPECT_EQ(so_->ReleaseOpos(), 0);
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateOpened);
    lines = NewLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "=> CMintVaultSO::Release()");
    EXPECT_EQ(lines[1], "== CMintVaultSO::Release - earlier than OPOS 1.5");
    EXPECT_EQ(lines[2], "=> CMintVaultSO::ReleaseDevice()");

    Mark();
    EXPECT_EQ(so_->Close(), 0);
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateClosed);
    lines = NewLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "=> CMintVaultSO::Close()");
    EXPECT_EQ(lines[1], "== CMintVaultSO::Close - earlier than OPOS 1.5");
    EXPECT_EQ(lines[2], "=> CMintVaultSO::CloseService()");
    // A successful close ends the session with the "## Session Ending" line.
    EXPECT_EQ(lines.back(), "## Session Ending");

    // A refusal comes back through the alias too, with the lines of the
    // method it stands for.
    const std::string refused = Error("Before a successful Open no other methods may be invoked");
    Mark();
    // Called when closed: the refusal comes from the state machine through ClaimDevice and returns
    // 101 with 3.
    EXPECT_EQ(so_->Claim(0), 101);
    EXPECT_EQ(so_->ResultCodeExtended, 3);
    std::vector<std::string> expected = {"=> CMintVaultSO::Claim(Timeout=0)",
                                         "== CMintVaultSO::Claim - earlier than OPOS 1.5",
                                         "=> CMintVaultSO::ClaimDevice(Timeout=0)",
                                         Entered(SOStateClosed, SOEventClaim),
                                         refused,
                                         "!! CMintVaultSO::ClaimDevice - ChangeSOState failed - Returning"};
    EXPECT_EQ(NewLines(), expected);

    Mark();
    EXPECT_EQ(so_->ReleaseOpos(), 101);
    EXPECT_EQ(so_->ResultCodeExtended, 3);
    expected = {"=> CMintVaultSO::Release()",
                "== CMintVaultSO::Release - earlier than OPOS 1.5",
                "=> CMintVaultSO::ReleaseDevice()",
                Entered(SOStateClosed, SOEventRelease),
                refused,
                "!! CMintVaultSO::ReleaseDevice - ChangeSOState failed - Returning"};
    EXPECT_EQ(NewLines(), expected);

    Mark();
    EXPECT_EQ(so_->Close(), 101);
    EXPECT_EQ(so_->ResultCodeExtended, 3);
    expected = {"=> CMintVaultSO::Close()",
                "== CMintVaultSO::Close - earlier than OPOS 1.5",
                "=> CMintVaultSO::CloseService()",
                Entered(SOStateClosed, SOEventClose),
                refused,
                "!! CMintVaultSO::CloseService - ChangeSOState failed - Returning"};
    EXPECT_EQ(NewLines(), expected);
    EXPECT_TRUE(NewCalls().empty());
}

// ---- CloseService and ReleaseDevice -------------------------------------------

TEST_F(MethodsTest, CloseFromEnabledWalksDownAndForgetsTheControlObject) {
    // Closing from enabled goes down through claimed and opened to closed. It calls logoutMV and
    // then exitMV, clears Claimed and DeviceEnabled and takes the control object out of both
    // queues.
    int co = 0;
    OwnedBstr deviceClass("CashChanger");
    ASSERT_EQ(so_->OpenService(deviceClass.get(), nullptr, reinterpret_cast<IDispatch*>(&co)), 0);
    ASSERT_EQ(so_->ClaimDevice(0), 0);
    so_->SetPropertyNumber(opos::PIDX_DeviceEnabled, 1);
    ASSERT_EQ(so_->ResultCode, 0);
    Mark();

    // One CloseService walks all the way down; no separate disable or release is needed.
    EXPECT_EQ(so_->CloseService(), 0);
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateClosed);
    EXPECT_EQ(so_->Claimed, 0);
    EXPECT_EQ(so_->DeviceEnabled, 0);
    // State goes back to 1, the value before any open.
    EXPECT_EQ(CMintVaultSO::State.load(), 1);
    EXPECT_EQ(CMintVaultSO::dataEventQueue.GetCODispatch(), nullptr);
    EXPECT_EQ(CMintVaultSO::warnErrEventQueue.GetCODispatch(), nullptr);
    // Logout before exit, following the order of the walk down.
    const std::vector<std::string> calls = {"logoutMV()", "exitMV()"};
    EXPECT_EQ(NewCalls(), calls);
    const std::vector<std::string> lines = NewLines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "=> CMintVaultSO::CloseService()");
    // The last three lines: the queues' handlers being closed, a banner of 62 '=' characters, and
    // the session end.
    const std::vector<std::string> tail(lines.end() - 3, lines.end());
    const std::vector<std::string> expectedTail = {"== CMintVaultSO::CloseService - Closing event handlers",
                                                   "## " + std::string(62, '='), "## Session Ending"};
    EXPECT_EQ(tail, expectedTail);
}

// A close while a deposit is waiting returns 106 and 3. The state, and the control object in both
// queues, stay as they were.
TEST_F(MethodsTest, CloseDuringADepositKeepsTheControlObject) {
    int co = 0;
    OwnedBstr deviceClass("CashChanger");
    ASSERT_EQ(so_->OpenService(deviceClass.get(), nullptr, reinterpret_cast<IDispatch*>(&co)), 0);
    ASSERT_EQ(so_->ClaimDevice(0), 0);
    so_->SetPropertyNumber(opos::PIDX_DeviceEnabled, 1);
    ASSERT_EQ(so_->BeginDeposit(), 0);

    // The state machine turns the close away in SOStateReceiptMoneyWait.
    EXPECT_EQ(so_->CloseService(), 106);
    EXPECT_EQ(so_->ResultCodeExtended, 3);
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateReceiptMoneyWait);
    EXPECT_EQ(CMintVaultSO::dataEventQueue.GetCODispatch(), reinterpret_cast<IDispatch*>(&co));
    EXPECT_EQ(CMintVaultSO::warnErrEventQueue.GetCODispatch(), reinterpret_cast<IDispatch*>(&co));
}

// Release empties both event queues and resets DataCount, but only when it succeeds. A release
// refused during a deposit leaves them as they were.
TEST_F(MethodsTest, ReleaseEmptiesBothQueuesOnlyWhenItSucceeds) {
    DriveTo(SOStateEnabled);
    // While eventsFrozen is set, fired events stay queued instead of being delivered, so the
    // counts can be checked.
    CMintVaultSO::eventsFrozen = 1;
    EventItem data;
    data.number = 150;
    EventItem status;
    status.type = EventItem::StatusUpdate;
    status.number = 12;
    CMintVaultSO::FireDataEvent(data);
    CMintVaultSO::FireWarnErrEvent(status);
    // DataCount counts queued data events; only the data event adds to it.
    ASSERT_EQ(CMintVaultSO::DataCount.load(), 1);

    ASSERT_EQ(so_->BeginDeposit(), 0);
    EXPECT_EQ(so_->ReleaseDevice(), 106);  // refused: the queues stay
    EXPECT_EQ(CMintVaultSO::dataEventQueue.GetEventCount(), 1u);
    EXPECT_EQ(CMintVaultSO::warnErrEventQueue.GetEventCount(), 1u);

    // Fixing and ending the deposit with repay brings the state back to one from which a release
    // is accepted.
    ASSERT_EQ(so_->FixDeposit(), 0);
    ASSERT_EQ(so_->EndDeposit(opos::CHAN_DEPOSIT_REPAY), 0);
    // The successful release empties both queues and sets DataCount back to 0.
    EXPECT_EQ(so_->ReleaseDevice(), 0);
    EXPECT_EQ(CMintVaultSO::dataEventQueue.GetEventCount(), 0u);
    EXPECT_EQ(CMintVaultSO::warnErrEventQueue.GetEventCount(), 0u);
    EXPECT_EQ(CMintVaultSO::DataCount.load(), 0);
}

// A successful close neither delivers nor throws away queued events. Both queues keep their
// events, DataCount stays at 2, and the control object receives no call.
TEST_F(MethodsTest, CloseLeavesQueuedEventsQueued) {
    fake_co::FakeControlObject co;
    OwnedBstr deviceClass("CashChanger");
    ASSERT_EQ(so_->OpenService(deviceClass.get(), nullptr, &co), 0);
    ASSERT_EQ(so_->ClaimDevice(0), 0);
    so_->SetPropertyNumber(opos::PIDX_DeviceEnabled, 1);
    ASSERT_EQ(so_->ResultCode, 0);
    // Freezing through the property keeps the fired events queued.
    so_->SetPropertyNumber(opos::PIDX_FreezeEvents, 1);
    EventItem data;
    data.number = 150;
    EventItem status;
    status.type = EventItem::StatusUpdate;
    status.number = 12;
    CMintVaultSO::FireDataEvent(data);
    CMintVaultSO::FireDataEvent(data);
    CMintVaultSO::FireWarnErrEvent(status);
    ASSERT_EQ(CMintVaultSO::dataEventQueue.GetEventCount(), 2u);
    ASSERT_EQ(CMintVaultSO::warnErrEventQueue.GetEventCount(), 1u);

    // The close succeeds even though events are waiting.
    EXPECT_EQ(so_->CloseService(), 0);
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateClosed);
    EXPECT_EQ(CMintVaultSO::dataEventQueue.GetEventCount(), 2u);
    EXPECT_EQ(CMintVaultSO::warnErrEventQueue.GetEventCount(), 1u);
    EXPECT_EQ(CMintVaultSO::DataCount.load(), 2);
    // No call reached the control object, so nothing was delivered during the close.
    EXPECT_TRUE(co.Calls().empty());
}

// ---- failures at the device -------------------------------------------------------

TEST_F(MethodsTest, DeviceFailuresLeaveStateQueuesAndControlObject) {
    // Each case makes one entry point return 21 during a claim, close, release or enable. The
    // method returns 111 with 21 in ResultCodeExtended and stops at the failing step. It writes no
    // success lines, and both the control object and the queued events stay.
    enum class Call { Claim, Close, Release, Enable };
    struct Case {
        const char* label;
        SOState state;
        const char* failing;  // the entry point that returns 21
        Call call;
        SOState stateAfter;
        std::vector<std::string> calls;
        std::vector<std::string> tail;  // the last lines
    };
    // The claim's initMV call with the default texts, since no settings were stored.
    const std::string initCall =
        std::string("initMV(") + CMintVaultSO::kDefaultPortSettings + ", " + CMintVaultSO::kDefaultInitSettings + ")";
    // The two lines a failing exitMV writes, shared by the close and release cases.
    const std::vector<std::string> releaseFailed = {"-> CMintVaultSO::PerformReleaseSO: Calling exitMV()",
                                                    "!! CMintVaultSO::PerformReleaseSO - exit failed - Returning"};
    // Closing when enabled runs logoutMV first; that step succeeds and reaches claimed before
    // exitMV fails. So the state after that case is claimed, not enabled.
    const Case cases[] = {
        {"claim, init fails",
         SOStateOpened,
         "initMV",
         Call::Claim,
         SOStateOpened,
         {"registerEventsMV(status, error, cashLevel)", initCall},
         {"!! CMintVaultSO::PerformClaimSO - init failed - Returning", Error("(Event=SOEventClaim) Failed to Claim SO"),
          "!! CMintVaultSO::ClaimDevice - ChangeSOState failed - Returning"}},
        {"close when claimed, exit fails",
         SOStateClaimed,
         "exitMV",
         Call::Close,
         SOStateClaimed,
         {"exitMV()"},
         {releaseFailed[0], releaseFailed[1], Error("(Event=SOEventClose) Failed to Release SO"),
          "!! CMintVaultSO::CloseService - ChangeSOState failed - Returning"}},
        {"close when enabled, exit fails after the logout",
         SOStateEnabled,
         "exitMV",
         Call::Close,
         SOStateClaimed,
         {"logoutMV()", "exitMV()"},
         {Info("State change: Enabled - > Claimed"), releaseFailed[0], releaseFailed[1],
          Error("(Event=SOEventClose) Failed to Release SO"),
          "!! CMintVaultSO::CloseService - ChangeSOState failed - Returning"}},
        {"release, exit fails",
         SOStateClaimed,
         "exitMV",
         Call::Release,
         SOStateClaimed,
         {"exitMV()"},
         {releaseFailed[0], releaseFailed[1], Error("(Event=SOEventRelease) Failed to Release SO"),
          "!! CMintVaultSO::ReleaseDevice - ChangeSOState failed - Returning"}},
        {"enable, login fails",
         SOStateClaimed,
         "loginStrMV",
         Call::Enable,
         SOStateClaimed,
         {"loginStrMV(1, 1)"},
         {"-> CMintVaultSO::PerformEnableSO: Calling loginStrMV(cashRegId=1, cashierId=1)",
          "!! CMintVaultSO::PerformEnableSO - login failed - Returning",
          Error("(Event=SOEventEnableDevice) Failed to Enable SO"),
          "!! CMintVaultSO::SetPropertyNumber - EnableDevice - ChangeSOState failed - Returning"}},
    };
    fake_co::FakeControlObject co;  // must never be called: the events stay queued
    IDispatch* const coPointer = &co;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts clean: class-wide state, queued events and the device's preset results
        // are reset. Otherwise a failure set for an earlier case would still apply.
        device_test::ResetClassWideState();
        methods_test::ForgetEvents();
        fake_.reset();
        DriveTo(c.state);
        // Given to the queues directly after driving, so each case holds the same control object.
        CMintVaultSO::dataEventQueue.SetCODispatch(coPointer);
        CMintVaultSO::warnErrEventQueue.SetCODispatch(coPointer);
        // One event in each queue, to show that the failing method neither delivers nor empties
        // them.
        methods_test::QueueOneEventEach();
        // The named entry point now returns 21.
        fake_.setResult(c.failing, 21);
        SetResult(55, 66);

        switch (c.call) {
        case Call::Claim: EXPECT_EQ(so_->ClaimDevice(0), 111); break;
        case Call::Close: EXPECT_EQ(so_->CloseService(), 111); break;
        case Call::Release: EXPECT_EQ(so_->ReleaseDevice(), 111); break;
        case Call::Enable: so_->SetPropertyNumber(opos::PIDX_DeviceEnabled, 1); break;  // returns nothing
        }
        EXPECT_EQ(so_->ResultCode, 111);
        EXPECT_EQ(so_->ResultCodeExtended, 21);
        EXPECT_EQ(CMintVaultSO::soState.load(), c.stateAfter);
        // Claimed reads 1 for claimed and any later state, and 0 otherwise.
        EXPECT_EQ(so_->Claimed, c.stateAfter >= SOStateClaimed ? 1 : 0);
        EXPECT_EQ(so_->DeviceEnabled, 0);
        EXPECT_EQ(NewCalls(), c.calls);
        const std::vector<std::string> lines = NewLines();
        ASSERT_GE(lines.size(), c.tail.size());
        // Compares the last lines; the cast turns the tail size into the signed type used for
        // iterator arithmetic.
        EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(c.tail.size()), lines.end()), c.tail);
        // None of the lines of a successful close, release or enable may appear.
        EXPECT_FALSE(HasNewLine("== CMintVaultSO::CloseService - Closing event handlers"));
        EXPECT_TRUE(NewLinesOfKind("## ").empty());  // no banner
        EXPECT_FALSE(HasNewLine("== CMintVaultSO::SetPropertyNumber - set to = 1"));
        // The control object and the queued events stay.
        EXPECT_EQ(CMintVaultSO::dataEventQueue.GetCODispatch(), coPointer);
        EXPECT_EQ(CMintVaultSO::warnErrEventQueue.GetCODispatch(), coPointer);
        EXPECT_EQ(CMintVaultSO::dataEventQueue.GetEventCount(), 1u);
        EXPECT_EQ(CMintVaultSO::warnErrEventQueue.GetEventCount(), 1u);
        EXPECT_EQ(CMintVaultSO::DataCount.load(), 1);
        EXPECT_TRUE(co.Calls().empty());
    }
}

// ---- CheckHealth, ClearInput, ClearOutput ---------------------------------------

TEST_F(MethodsTest, HousekeepingBeforeTheClaimIsRefusedSilently) {
    // Before the claim, CheckHealth, COFreezeEvents, ClearInput and ClearOutput each return 103
    // and 3 and write only their entry line. They change none of what they would change after the
    // claim.
    struct Case {
        const char* entry;
        // A plain function pointer; the captureless lambdas below convert to it.
        std::int32_t (*call)(CMintVaultSO& so);
    };
    const Case cases[] = {
        {"=> CMintVaultSO::CheckHealth(Level=1)",
         [](CMintVaultSO& so) { return so.CheckHealth(opos::OPOS_CH_INTERNAL); }},
        {"=> CMintVaultSO::COFreezeEvents(Freeze=true)",
         [](CMintVaultSO& so) { return so.COFreezeEvents(VARIANT_TRUE); }},
        {"=> CMintVaultSO::ClearInput()", [](CMintVaultSO& so) { return so.ClearInput(); }},
        {"=> CMintVaultSO::ClearOutput()", [](CMintVaultSO& so) { return so.ClearOutput(); }},
    };
    // The two states before the claim.
    for (SOState state : {SOStateClosed, SOStateOpened}) {
        device_test::ResetClassWideState();
        DriveTo(state);
        // Seeded to show that a refused CheckHealth does not write its text.
        so_->CheckHealthText = "earlier";
        // Queued events, to show that a refused ClearInput does not empty the queues.
        methods_test::QueueOneEventEach();
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.entry) + " in " + CMintVaultSO::GetSOStateName(state));
            Mark();
            SetResult(55, 66);
            EXPECT_EQ(c.call(*so_), 103);
            EXPECT_EQ(so_->ResultCode, 103);
            EXPECT_EQ(so_->ResultCodeExtended, 3);
            // Only the entry line: these refusals write no error line of their own.
            EXPECT_EQ(NewLines(), std::vector<std::string>{c.entry});
        }
        // Nothing that the methods would change after the claim has changed.
        EXPECT_EQ(so_->CheckHealthText, "earlier");
        EXPECT_EQ(so_->coFreezeEvents, 0);
        EXPECT_EQ(CMintVaultSO::eventsFrozen.load(), 0);
        EXPECT_EQ(CMintVaultSO::dataEventQueue.GetEventCount(), 1u);
        EXPECT_EQ(CMintVaultSO::warnErrEventQueue.GetEventCount(), 1u);
        EXPECT_EQ(CMintVaultSO::soState.load(), state);
        // Drops the events queued for this state, so the next state starts with none.
        methods_test::ForgetEvents();
    }
    EXPECT_TRUE(NewCalls().empty());
}

// After the claim, CheckHealth writes a "Not supported" text for levels 1 to 3 and "[Error]" for
// any other level. It returns 106 and 3 every time and calls nothing on the device.
TEST_F(MethodsTest, CheckHealthAfterTheClaimReportsNotSupported) {
    struct Case {
        std::int32_t level;
        const char* line;
        const char* text;
    };
    // 7 and 0 lie outside the three levels and share the undefined-level line.
    const Case cases[] = {
        {1, "!! CMintVaultSO::CheckHealth - OPOS_CH_INTERNAL", "Internal HCheck: Not supported"},
        {2, "!! CMintVaultSO::CheckHealth - OPOS_CH_EXTERNAL", "External HCheck: Not supported"},
        {3, "!! CMintVaultSO::CheckHealth - OPOS_CH_INTERACTIVE", "Interactive HCheck: Not supported"},
        {7, "!! CMintVaultSO::CheckHealth - undefined input param", "[Error]"},
        {0, "!! CMintVaultSO::CheckHealth - undefined input param", "[Error]"},
    };
    DriveTo(SOStateClaimed);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        Mark();
        // The text is written even though the result is 106.
        EXPECT_EQ(so_->CheckHealth(c.level), 106);
        EXPECT_EQ(so_->ResultCode, 106);
        EXPECT_EQ(so_->ResultCodeExtended, 3);
        EXPECT_EQ(so_->CheckHealthText, c.text);
        const std::vector<std::string> expected = {
            "=> CMintVaultSO::CheckHealth(Level=" + std::to_string(c.level) + ")", c.line};
        EXPECT_EQ(NewLines(), expected);
    }
    EXPECT_TRUE(NewCalls().empty());
}

// ClearOutput returns 0 and leaves both queues alone. ClearInput returns 0, empties both queues
// and resets DataCount. Neither calls the device.
TEST_F(MethodsTest, ClearInputEmptiesBothQueuesAndClearOutputChangesNothing) {
    DriveTo(SOStateEnabled);
    // Keeps the fired events queued so the clearing can be seen.
    CMintVaultSO::eventsFrozen = 1;
    EventItem data;
    data.number = 150;
    EventItem directIO;
    directIO.type = EventItem::DirectIO;
    directIO.number = 3;
    CMintVaultSO::FireDataEvent(data);
    CMintVaultSO::FireDataEvent(data);
    CMintVaultSO::FireWarnErrEvent(directIO);
    ASSERT_EQ(CMintVaultSO::DataCount.load(), 2);

    SetResult(111, 7);
    // ClearOutput sets ResultCodeExtended to 0, but leaves the queued events where they are.
    EXPECT_EQ(so_->ClearOutput(), 0);
    EXPECT_EQ(so_->ResultCodeExtended, 0);
    EXPECT_EQ(CMintVaultSO::dataEventQueue.GetEventCount(), 2u);
    EXPECT_EQ(CMintVaultSO::warnErrEventQueue.GetEventCount(), 1u);

    SetResult(111, 7);
    // ClearInput empties the data queue and the error queue alike.
    EXPECT_EQ(so_->ClearInput(), 0);
    EXPECT_EQ(so_->ResultCodeExtended, 0);
    EXPECT_EQ(CMintVaultSO::dataEventQueue.GetEventCount(), 0u);
    EXPECT_EQ(CMintVaultSO::warnErrEventQueue.GetEventCount(), 0u);
    EXPECT_EQ(CMintVaultSO::DataCount.load(), 0);
    EXPECT_TRUE(NewCalls().empty());
}

// ---- the control object of an instance destroyed while open ---------------------

TEST_F(MethodsTest, InstanceDestroyedWhileOpenForgetsItsControlObject) {
    // The control object goes away together with the service object it
    // opened, without closing it first.
    auto* co = new fake_co::FakeControlObject;
    // The control object is allocated on the heap so it can be deleted after the service object,
    // as in the existing comment above.
    OwnedBstr deviceClass("CashChanger");
    ASSERT_EQ(so_->OpenService(deviceClass.get(), nullptr, co), 0);
    ASSERT_EQ(so_->ClaimDevice(0), 0);
    so_->SetPropertyNumber(opos::PIDX_DeviceEnabled, 1);
    ASSERT_EQ(CMintVaultSO::dataEventQueue.GetCODispatch(), co);

    so_->Release();  // no CloseService
    // The instance is gone, so the pointer is cleared and nothing uses it again.
    so_ = nullptr;
    // The destructor took the control object out of both queues before it was deleted, so neither
    // queue holds a freed object.
    ASSERT_EQ(CMintVaultSO::dataEventQueue.GetCODispatch(), nullptr);
    ASSERT_EQ(CMintVaultSO::warnErrEventQueue.GetCODispatch(), nullptr);
    delete co;
    // coDispatchOwner is cleared too, so no instance counts as the one that opened.
    EXPECT_EQ(CMintVaultSO::coDispatchOwner.load(), nullptr);
    EXPECT_TRUE(HasNewLine("== CMintVaultSO::~CMintVaultSO - Closing event handlers"));
    // Everything else stays as it was: no logout, no release.
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateEnabled);
    EXPECT_NE(CMintVaultSO::hMVLogics, nullptr);
    // The only device calls are those from open, claim and enable; the destructor adds no logout
    // and no exit.
    const std::vector<std::string> calls = {"registerEventsMV", "initMV", "loginStrMV"};
    std::vector<std::string> names;
    // Compares only the part before '(' so that the arguments do not matter.
    for (const auto& call : NewCalls()) names.push_back(call.substr(0, call.find('(')));
    EXPECT_EQ(names, calls);

    // A device report now finds no control object instead of a dangling one.
    Mark();
    // A cash-level report from the device now finds no control object, which the delivery path
    // logs and reports as false.
    ASSERT_TRUE(fake_.fireCashLevel(500, 3, "low"));
    EXPECT_TRUE(HasNewLine("!! MVOposEvent::DeliverImmediateEvent: CO Dispatch pointer is NULL. Returning false"));
}

// The control object is taken out of the queues only by the destruction of the instance that set
// it. A refused instance going away leaves it, and so does the first instance going away after a
// close and another instance's open.
TEST_F(MethodsTest, OnlyTheInstanceThatOpenedForgetsTheControlObject) {
    int first = 0, second = 0;
    OwnedBstr deviceClass("CashChanger");

    // An instance whose open was refused leaves the open one's pointer.
    ASSERT_EQ(so_->OpenService(deviceClass.get(), nullptr, reinterpret_cast<IDispatch*>(&first)), 0);
    // A second instance, whose open is refused because the first is still open.
    auto* refused = new CMintVaultSO;
    EXPECT_EQ(refused->OpenService(deviceClass.get(), nullptr, reinterpret_cast<IDispatch*>(&second)), 106);
    // Destroying the refused instance leaves the first control object in place.
    refused->Release();
    EXPECT_EQ(CMintVaultSO::dataEventQueue.GetCODispatch(), reinterpret_cast<IDispatch*>(&first));

    // After a close, a later open by another instance is not undone when the
    // first instance goes.
    ASSERT_EQ(so_->CloseService(), 0);
    auto* next = new CMintVaultSO;
    ASSERT_EQ(next->OpenService(deviceClass.get(), nullptr, reinterpret_cast<IDispatch*>(&second)), 0);
    // The first instance goes only after next has opened, and the queues keep next's control
    // object.
    so_->Release();
    so_ = nullptr;
    EXPECT_EQ(CMintVaultSO::dataEventQueue.GetCODispatch(), reinterpret_cast<IDispatch*>(&second));
    EXPECT_EQ(CMintVaultSO::warnErrEventQueue.GetCODispatch(), reinterpret_cast<IDispatch*>(&second));
    // Close and release next, so its control object, the address of a local, is out of the queues
    // before the test returns.
    EXPECT_EQ(next->CloseService(), 0);
    next->Release();
}

}  // namespace

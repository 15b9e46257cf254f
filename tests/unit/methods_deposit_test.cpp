// The deposit cycle and dispensing through the OPOS methods, and the three
// methods that this device does not support.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interfaces/opos.h"
#include "tests/unit/methods_support.h"

namespace {

using methods_test::kAllStates;
using methods_test::MethodsTest;
using methods_test::OwnedBstr;

// Begin sets DepositStatus to 1 and the amount to 0. Each Fix copies the latest reported amount
// and sets status 4. End without change pays nothing out, clears 300 at the device, zeroes the
// amount, sets status 2 and returns to Enabled.
TEST_F(MethodsTest, DepositCycleWithoutChange) {
    DriveTo(SOStateEnabled);
    EXPECT_EQ(so_->BeginDeposit(), 0);
    EXPECT_EQ(so_->DepositStatus, 1);
    EXPECT_EQ(so_->DepositAmount, 0);
    // The amounts come from the device's status reports; the last one counts.
    ASSERT_TRUE(fake_.fireStatus(100, 0, 0));
    // The second report replaces the first rather than adding to it, so the fix reads 250, not
    // 350.
    ASSERT_TRUE(fake_.fireStatus(250, 0, 0));
    EXPECT_EQ(so_->FixDeposit(), 0);
    EXPECT_EQ(so_->DepositAmount, 250);
    EXPECT_EQ(so_->DepositStatus, 4);
    // A later report and a second fix refresh the amount.
    ASSERT_TRUE(fake_.fireStatus(300, 0, 0));
    // A fix while already in FixDeposit stays in that state and refreshes the amount to 300.
    EXPECT_EQ(so_->FixDeposit(), 0);
    EXPECT_EQ(so_->DepositAmount, 300);
    EXPECT_EQ(so_->DepositStatus, 4);
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateFixDeposit);
    EXPECT_EQ(so_->EndDeposit(opos::CHAN_DEPOSIT_NOCHANGE), 0);
    EXPECT_EQ(so_->DepositAmount, 0);
    EXPECT_EQ(so_->DepositStatus, 2);
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateEnabled);
    // The recorded payoutMV holds the dispensed amount, then the deposit amount to clear (300,
    // from the second fix), then a label.
    EXPECT_EQ(NewCalls(), std::vector<std::string>{"payoutMV(0, 300, EndDeposit-NoChange)"});
    // Only the method entry lines; there is one for each fix.
    const auto entries = NewLinesOfKind("=> ");
    const std::vector<std::string> expected = {"=> CMintVaultSO::BeginDeposit()", "=> CMintVaultSO::FixDeposit()",
                                               "=> CMintVaultSO::FixDeposit()",
                                               "=> CMintVaultSO::EndDeposit(Success=2)"};
    EXPECT_EQ(entries, expected);
    EXPECT_TRUE(HasNewLine("== CMintVaultSO::EndDeposit - No Change"));
}

// Ending with change makes no device call and keeps 300. The following DispenseChange(50) pays out
// 50, clears the 300 and zeroes the amount.
TEST_F(MethodsTest, EndWithChangeThenDispenseChange) {
    DriveTo(SOStateEnabled);
    ASSERT_EQ(so_->BeginDeposit(), 0);
    // Set directly instead of through a status report; FixDeposit copies it into DepositAmount.
    CMintVaultSO::reportedAmount = 300;
    ASSERT_EQ(so_->FixDeposit(), 0);
    EXPECT_EQ(so_->EndDeposit(opos::CHAN_DEPOSIT_CHANGE), 0);
    EXPECT_TRUE(HasNewLine("== CMintVaultSO::EndDeposit - Change"));
    EXPECT_TRUE(HasNewLine("== CMintVaultSO::PerformEndDeposit - SOEventEndDepositChange"));
    EXPECT_EQ(so_->DepositAmount, 300);  // kept for the dispense that follows
    EXPECT_EQ(so_->DepositStatus, 2);
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateEnabled);
    EXPECT_TRUE(NewCalls().empty());

    EXPECT_EQ(so_->DispenseChange(50), 0);
    EXPECT_EQ(so_->DepositAmount, 0);
    EXPECT_EQ(so_->DepositStatus, 2);
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateEnabled);
    EXPECT_TRUE(HasNewLine("=> CMintVaultSO::DispenseChange(Amount=50)"));
    EXPECT_EQ(NewCalls(), std::vector<std::string>{"payoutMV(50, 300, DispenseChange-Deposit clear)"});

    // With no deposit amount left, nothing is cleared.
    Mark();
    // The amount is already 0, so 0 is cleared and the label changes to "Zero clear".
    EXPECT_EQ(so_->DispenseChange(50), 0);
    EXPECT_EQ(NewCalls(), std::vector<std::string>{"payoutMV(50, 0, DispenseChange-Zero clear)"});
}

TEST_F(MethodsTest, EndWithRepay) {
    DriveTo(SOStateFixDeposit);
    so_->DepositAmount = 300;
    // Puts stale nonzero codes in place, so the reset to 0 on success is visible.
    SetResult(55, 66);
    EXPECT_EQ(so_->EndDeposit(opos::CHAN_DEPOSIT_REPAY), 0);
    EXPECT_EQ(so_->ResultCodeExtended, 0);
    EXPECT_TRUE(HasNewLine("== CMintVaultSO::EndDeposit - Repay"));
    // The deposit goes back whole: nothing of it is cleared at the device.
    EXPECT_EQ(NewCalls(), std::vector<std::string>{"payoutMV(0, 0, EndDeposit-Repay)"});
    EXPECT_EQ(so_->DepositAmount, 0);
    EXPECT_EQ(so_->DepositStatus, 2);
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateEnabled);
}

TEST_F(MethodsTest, DispenseChangePassesTheAmountAsItComes) {
    DriveTo(SOStateEnabled);
    // A negative amount reaches the device call unchecked, and the method still reports success.
    EXPECT_EQ(so_->DispenseChange(-5), 0);
    EXPECT_EQ(NewCalls(), std::vector<std::string>{"payoutMV(-5, 0, DispenseChange-Zero clear)"});
    EXPECT_TRUE(HasNewLine("=> CMintVaultSO::DispenseChange(Amount=-5)"));
}

TEST_F(MethodsTest, DispenseChangeFailingAtTheDeviceStillClearsTheDepositAmount) {
    DriveTo(SOStateEnabled);
    // The device result 23 becomes ResultCode 111 with extended code 23. The amount is cleared
    // even so, and the state stays Enabled.
    so_->DepositAmount = 300;
    fake_.setResult("payoutMV", 23);
    SetResult(55, 66);
    EXPECT_EQ(so_->DispenseChange(50), 111);
    EXPECT_EQ(so_->ResultCode, 111);
    EXPECT_EQ(so_->ResultCodeExtended, 23);
    EXPECT_EQ(so_->DepositAmount, 0);
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateEnabled);
    EXPECT_EQ(NewCalls(), std::vector<std::string>{"payoutMV(50, 300, DispenseChange-Deposit clear)"});
    const std::vector<std::string> lines = NewLines();
    // Guards the end-minus-3 iterator arithmetic below.
    ASSERT_GE(lines.size(), 3u);
    const std::vector<std::string> tail(lines.end() - 3, lines.end());
    const std::vector<std::string> expected = {
        "!! CMintVaultSO::PerformDispenceChangeSO - payout failed - Returning",
        Error("(Event=SOEventDispenceChange) Failed to Dispence Change"),
        "!! CMintVaultSO::DispenseChange - ChangeSOState failed - Returning"};
    EXPECT_EQ(tail, expected);
}

// ---- the deposit methods in every state -----------------------------------------

enum class Deposit { Begin, Fix, EndChange, EndNoChange, EndRepay, Dispense };

// What one request does in one state.  Every case starts with DepositAmount
// 300 and reportedAmount 250, so that each copy or clear shows.
struct DepositOutcome {
    // Expected both as the method's return value and as ResultCode; 0 means success.
    std::int32_t resultCode;
    std::int32_t resultCodeExtended;
    SOState stateAfter;
    // 300 means untouched, 250 means copied from reportedAmount, and 0 means cleared.
    std::int32_t depositAmount;
    const char* lastLine = nullptr;  // null: the method's own failure line
    const char* call = nullptr;      // the device call, null when none
};

// One request across every state, with the failure line it logs and the DepositStatus it sets on
// success.
struct DepositRow {
    Deposit request;
    const char* name;
    const char* failureLine;
    // -1 marks a request that leaves DepositStatus as it was, even on success.
    std::int32_t depositStatusOnSuccess;  // -1: unchanged
    // Written in the order Closed, Opened, Claimed, Enabled, ReceiptMoneyWait, FixDeposit, Error.
    // The test indexes this array by the state's value, so the order must match the enum.
    DepositOutcome byState[7];
};

const char kBeginFailed[] = "!! CMintVaultSO::BeginDeposit - ChangeSOState failed - Returning";
const char kFixFailed[] = "!! CMintVaultSO::FixDeposit - ChangeSOState failed - Returning";
const char kEndFailed[] = "!! CMintVaultSO::EndDeposit - ChangeSOState failed - Returning";
const char kDispenseFailed[] = "!! CMintVaultSO::DispenseChange - ChangeSOState failed - Returning";
// The last log lines of the successful transitions, spelled exactly as the object logs them.
const char kToFixDeposit[] = "== CMintVaultSO::RequestChangeSOState: State change: ReceiptMoneyWait - > FixDeposit";
const char kFixAgain[] =
    "== CMintVaultSO::RequestChangeSOState: Current State: SOStateFixDeposit. Event signaled: SOEventFixDeposit";
const char kEnded[] = "== CMintVaultSO::RequestChangeSOState: State change: FixDeposit - > Enabled";

// Short aliases that keep each table entry on one line.
constexpr SOState kClosed = SOStateClosed, kOpened = SOStateOpened, kClaimed = SOStateClaimed,
                  kEnabled = SOStateEnabled, kWait = SOStateReceiptMoneyWait, kFix = SOStateFixDeposit,
                  kError = SOStateError;

// Example: Fix in ReceiptMoneyWait returns 0, enters FixDeposit and copies 250 into the amount.
// Fix in Enabled fails with 106/3 and leaves 300. Begin in Enabled zeroes the amount. EndChange
// keeps 300 and calls nothing.
const DepositRow kDepositRows[] = {
    {Deposit::Begin,
     "BeginDeposit",
     kBeginFailed,
     1,
     {{101, 3, kClosed, 300},
      {103, 3, kOpened, 300},
      {105, 3, kClaimed, 300},
      {0, 0, kWait, 0, "== CMintVaultSO::RequestChangeSOState: State change: Enabled - > ReceiveMoneyWait"},
      {106, 3, kWait, 300},
      {106, 3, kFix, 300},
      {106, 3, kError, 300}}},
    {Deposit::Fix,
     "FixDeposit",
     kFixFailed,
     4,
     {{101, 3, kClosed, 300},
      {103, 3, kOpened, 300},
      {105, 3, kClaimed, 300},
      {106, 3, kEnabled, 300},
      {0, 0, kFix, 250, kToFixDeposit},
      {0, 0, kFix, 250, kFixAgain},
      {106, 3, kError, 300}}},
    {Deposit::EndChange,
     "EndDepositChange",
     kEndFailed,
     2,
     {{101, 3, kClosed, 300},
      {103, 3, kOpened, 300},
      {105, 3, kClaimed, 300},
      {106, 3, kEnabled, 300},
      {106, 3, kWait, 300},
      {0, 0, kEnabled, 300, kEnded},
      {106, 3, kError, 300}}},
    {Deposit::EndNoChange,
     "EndDepositNoChange",
     kEndFailed,
     2,
     {{101, 3, kClosed, 300},
      {103, 3, kOpened, 300},
      {105, 3, kClaimed, 300},
      {106, 3, kEnabled, 300},
      {106, 3, kWait, 300},
      {0, 0, kEnabled, 0, kEnded, "payoutMV(0, 300, EndDeposit-NoChange)"},
      {106, 3, kError, 300}}},
    {Deposit::EndRepay,
     "EndDepositRepay",
     kEndFailed,
     2,
     {{101, 3, kClosed, 300},
      {103, 3, kOpened, 300},
      {105, 3, kClaimed, 300},
      {106, 3, kEnabled, 300},
      {106, 3, kWait, 300},
      {0, 0, kEnabled, 0, kEnded, "payoutMV(0, 0, EndDeposit-Repay)"},
      {106, 3, kError, 300}}},
    {Deposit::Dispense,
     "DispenseChange",
     kDispenseFailed,
     -1,
     {{101, 3, kClosed, 300},
      {103, 3, kOpened, 300},
      {105, 3, kClaimed, 300},
      {0, 0, kEnabled, 0,
       "== CMintVaultSO::RequestChangeSOState: (Event=SOEventDispenceChange) Dispenced Change ok",
       "payoutMV(30, 300, DispenseChange-Deposit clear)"},
      {106, 3, kWait, 300},
      {106, 3, kFix, 300},
      {106, 3, kError, 300}}},
};

struct DepositCase {
    const DepositRow* row;
    SOState state;
};

// The cross product of every row with kAllStates. Each case points into the static table, so the
// pointer outlives the test run.
std::vector<DepositCase> AllDepositCases() {
    std::vector<DepositCase> cases;
    for (const auto& row : kDepositRows)
        for (SOState state : kAllStates) cases.push_back({&row, state});
    return cases;
}

class DepositTest : public MethodsTest, public ::testing::WithParamInterface<DepositCase> {};

TEST_P(DepositTest, ResultStateAmountLastLineAndDeviceCall) {
    const DepositRow& row = *GetParam().row;
    const SOState state = GetParam().state;
    DriveTo(state);
    const DepositOutcome& expected = row.byState[state];
    // Set after DriveTo, right before the request, so every case starts from 300 and 250 as the
    // table assumes.
    so_->DepositAmount = 300;
    CMintVaultSO::reportedAmount = 250;
    const std::int32_t depositStatusBefore = so_->DepositStatus;
    // Nonzero starting codes make both a success reset to 0 and a failure's own code visible.
    SetResult(55, 66);

    // Stays -1 only if the switch misses a request, and then the result check fails.
    std::int32_t returned = -1;
    switch (row.request) {
    case Deposit::Begin: returned = so_->BeginDeposit(); break;
    case Deposit::Fix: returned = so_->FixDeposit(); break;
    case Deposit::EndChange: returned = so_->EndDeposit(opos::CHAN_DEPOSIT_CHANGE); break;
    case Deposit::EndNoChange: returned = so_->EndDeposit(opos::CHAN_DEPOSIT_NOCHANGE); break;
    case Deposit::EndRepay: returned = so_->EndDeposit(opos::CHAN_DEPOSIT_REPAY); break;
    case Deposit::Dispense: returned = so_->DispenseChange(30); break;
    }

    EXPECT_EQ(returned, expected.resultCode);
    EXPECT_EQ(so_->ResultCode, expected.resultCode);
    EXPECT_EQ(so_->ResultCodeExtended, expected.resultCodeExtended);
    EXPECT_EQ(CMintVaultSO::soState.load(), expected.stateAfter);
    EXPECT_EQ(so_->DepositAmount, expected.depositAmount);
    const bool succeeded = expected.resultCode == 0;
    // Example: a successful Fix expects 4. Dispense has -1, so it expects the value from before.
    // Any failure also expects the value from before.
    EXPECT_EQ(so_->DepositStatus,
              succeeded && row.depositStatusOnSuccess >= 0 ? row.depositStatusOnSuccess : depositStatusBefore);
    const std::vector<std::string> lines = NewLines();
    ASSERT_FALSE(lines.empty());
    // A null lastLine in the table means the row's failure line.
    EXPECT_EQ(lines.back(), expected.lastLine != nullptr ? expected.lastLine : row.failureLine);
    if (succeeded) {
        EXPECT_FALSE(HasNewLine(row.failureLine));
    }
    EXPECT_EQ(NewCalls(),
              expected.call != nullptr ? std::vector<std::string>{expected.call} : std::vector<std::string>{});
}

// Each instance is named by joining the row name and the state name with an underscore, which
// keeps every case name distinct.
INSTANTIATE_TEST_SUITE_P(EveryState, DepositTest, ::testing::ValuesIn(AllDepositCases()),
                         [](const ::testing::TestParamInfo<DepositCase>& info) {
                             return std::string(info.param.row->name) + "_" +
                                    CMintVaultSO::GetSOStateName(info.param.state);
                         });

// A failed payout at the end returns 111 with the device's 17 and zeroes the amount, yet stays in
// FixDeposit. A later fix can therefore copy the amount in again and retry.
TEST_F(MethodsTest, FailedPayoutAtTheEndKeepsTheDepositOpen) {
    DriveTo(SOStateFixDeposit);
    so_->DepositAmount = 300;
    fake_.setResult("payoutMV", 17);
    EXPECT_EQ(so_->EndDeposit(opos::CHAN_DEPOSIT_NOCHANGE), 111);
    EXPECT_EQ(so_->ResultCodeExtended, 17);
    EXPECT_EQ(so_->DepositAmount, 0);
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateFixDeposit);
    EXPECT_EQ(NewLines().back(), "!! CMintVaultSO::EndDeposit - ChangeSOState failed - Returning");

    // A second fix copies the reported amount in again before the next try.
    CMintVaultSO::reportedAmount = 300;
    fake_.setResult("payoutMV", 0);
    Mark();
    EXPECT_EQ(so_->FixDeposit(), 0);
    EXPECT_EQ(so_->DepositAmount, 300);
    EXPECT_EQ(so_->EndDeposit(opos::CHAN_DEPOSIT_NOCHANGE), 0);
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateEnabled);
    EXPECT_EQ(NewCalls(), std::vector<std::string>{"payoutMV(0, 300, EndDeposit-NoChange)"});
}

// The parameter check comes before the state check: even in Enabled, where EndDeposit fails
// anyway, the "Unsupported parameter value" line is logged.
TEST_F(MethodsTest, EndDepositWithAnUnknownSuccessValueIsIllegal) {
    for (std::int32_t success : {0, 4, -1}) {
        SCOPED_TRACE(success);
        for (SOState state : {SOStateEnabled, SOStateFixDeposit}) {
            // soState and the other class-wide values carry over between loop passes, so each pass
            // starts from a reset.
            device_test::ResetClassWideState();
            DriveTo(state);
            EXPECT_EQ(so_->EndDeposit(success), 106);
            EXPECT_EQ(so_->ResultCodeExtended, 3);
            EXPECT_EQ(CMintVaultSO::soState.load(), state);
            const std::vector<std::string> expected = {
                "=> CMintVaultSO::EndDeposit(Success=" + std::to_string(success) + ")",
                "!! CMintVaultSO::EndDeposit - Unsupported parameter value",
                "!! CMintVaultSO::EndDeposit - ChangeSOState failed - Returning"};
            EXPECT_EQ(NewLines(), expected);
            EXPECT_TRUE(NewCalls().empty());
        }
    }
}

// Pause, ReadCashCounts and DispenseCash each return 106 with extended code 3 in every state. They
// log their entry and "Not supported", change no state and make no device call.
TEST_F(MethodsTest, UnsupportedMethodsAreIllegalInEveryState) {
    for (SOState state : kAllStates) {
        SCOPED_TRACE(CMintVaultSO::GetSOStateName(state));
        device_test::ResetClassWideState();
        DriveTo(state);

        EXPECT_EQ(so_->PauseDeposit(1), 106);
        EXPECT_EQ(so_->ResultCodeExtended, 3);

        OwnedBstr counts("10:2,20:1");
        // The BSTR pointer is kept, so the test can show the method neither replaces nor frees it.
        const BSTR countsBefore = counts.get();
        VARIANT_BOOL discrepancy = VARIANT_TRUE;
        // Clears the codes before each call, so the 3 seen afterwards comes from that call.
        SetResult(0, 0);
        EXPECT_EQ(so_->ReadCashCounts(counts.address(), &discrepancy), 106);
        EXPECT_EQ(so_->ResultCodeExtended, 3);
        EXPECT_EQ(counts.get(), countsBefore);  // the same BSTR, untouched
        EXPECT_EQ(counts.text(), L"10:2,20:1");
        EXPECT_EQ(discrepancy, VARIANT_TRUE);

        SetResult(0, 0);
        EXPECT_EQ(so_->DispenseCash(counts.get()), 106);
        EXPECT_EQ(so_->ResultCodeExtended, 3);

        const std::vector<std::string> expected = {
            "=> CMintVaultSO::PauseDeposit(Control=1)",
            "!! CMintVaultSO::PauseDeposit - Not supported",
            "=> CMintVaultSO::ReadCashCounts(pCashCounts=10:2,20:1, pDiscrepancy=true)",
            "!! CMintVaultSO::ReadCashCounts - Not supported",
            "=> CMintVaultSO::DispenseCash(CashCounts=10:2,20:1)",
            "!! CMintVaultSO::DispenseCash - Not supported"};
        EXPECT_EQ(NewLines(), expected);
        EXPECT_EQ(CMintVaultSO::soState.load(), state);
        EXPECT_TRUE(NewCalls().empty());
    }
}

// Null pointers are accepted. The entry line prints "(null)" for a null pointer, and empty text
// for a pointer to a null BSTR.
TEST_F(MethodsTest, UnsupportedMethodsTakeNullArguments) {
    VARIANT_BOOL discrepancy = VARIANT_FALSE;
    BSTR nullText = nullptr;
    EXPECT_EQ(so_->ReadCashCounts(nullptr, nullptr), 106);
    EXPECT_EQ(so_->ReadCashCounts(&nullText, &discrepancy), 106);
    EXPECT_EQ(nullText, nullptr);
    EXPECT_EQ(so_->DispenseCash(nullptr), 106);
    const std::vector<std::string> expected = {
        "=> CMintVaultSO::ReadCashCounts(pCashCounts=(null), pDiscrepancy=(null))",
        "!! CMintVaultSO::ReadCashCounts - Not supported",
        "=> CMintVaultSO::ReadCashCounts(pCashCounts=, pDiscrepancy=false)",
        "!! CMintVaultSO::ReadCashCounts - Not supported",
        "=> CMintVaultSO::DispenseCash(CashCounts=)",
        "!! CMintVaultSO::DispenseCash - Not supported"};
    EXPECT_EQ(NewLines(), expected);
}

}  // namespace

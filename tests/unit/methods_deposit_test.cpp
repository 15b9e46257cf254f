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

TEST_F(MethodsTest, DepositCycleWithoutChange) {
    DriveTo(SOStateEnabled);
    EXPECT_EQ(so_->BeginDeposit(), 0);
    EXPECT_EQ(so_->DepositStatus, 1);
    EXPECT_EQ(so_->DepositAmount, 0);
    // The amounts come from the device's status reports; the last one counts.
    ASSERT_TRUE(fake_.fireStatus(100, 0, 0));
    ASSERT_TRUE(fake_.fireStatus(250, 0, 0));
    EXPECT_EQ(so_->FixDeposit(), 0);
    EXPECT_EQ(so_->DepositAmount, 250);
    EXPECT_EQ(so_->DepositStatus, 4);
    // A later report and a second fix refresh the amount.
    ASSERT_TRUE(fake_.fireStatus(300, 0, 0));
    EXPECT_EQ(so_->FixDeposit(), 0);
    EXPECT_EQ(so_->DepositAmount, 300);
    EXPECT_EQ(so_->DepositStatus, 4);
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateFixDeposit);
    EXPECT_EQ(so_->EndDeposit(opos::CHAN_DEPOSIT_NOCHANGE), 0);
    EXPECT_EQ(so_->DepositAmount, 0);
    EXPECT_EQ(so_->DepositStatus, 2);
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateEnabled);
    EXPECT_EQ(NewCalls(), std::vector<std::string>{"payoutMV(0, 300, EndDeposit-NoChange)"});
    const auto entries = NewLinesOfKind("=> ");
    const std::vector<std::string> expected = {"=> CMintVaultSO::BeginDeposit()", "=> CMintVaultSO::FixDeposit()",
                                               "=> CMintVaultSO::FixDeposit()",
                                               "=> CMintVaultSO::EndDeposit(Success=2)"};
    EXPECT_EQ(entries, expected);
    EXPECT_TRUE(HasNewLine("== CMintVaultSO::EndDeposit - No Change"));
}

TEST_F(MethodsTest, EndWithChangeThenDispenseChange) {
    DriveTo(SOStateEnabled);
    ASSERT_EQ(so_->BeginDeposit(), 0);
    CMintVaultSO::reportedAmount = 300;
    ASSERT_EQ(so_->FixDeposit(), 0);
    EXPECT_EQ(so_->EndDeposit(opos::CHAN_DEPOSIT_CHANGE), 0);
    EXPECT_TRUE(HasNewLine("== CMintVaultSO::EndDeposit - Change"));
    EXPECT_EQ(so_->DepositAmount, 300);
    EXPECT_TRUE(NewCalls().empty());

    EXPECT_EQ(so_->DispenseChange(50), 0);
    EXPECT_EQ(so_->DepositAmount, 0);
    EXPECT_TRUE(HasNewLine("=> CMintVaultSO::DispenseChange(Amount=50)"));
    EXPECT_EQ(NewCalls(), std::vector<std::string>{"payoutMV(50, 300, DispenseChange-Deposit clear)"});

    // With no deposit amount left, nothing is cleared.
    Mark();
    EXPECT_EQ(so_->DispenseChange(50), 0);
    EXPECT_EQ(NewCalls(), std::vector<std::string>{"payoutMV(50, 0, DispenseChange-Zero clear)"});
}

TEST_F(MethodsTest, EndWithRepay) {
    DriveTo(SOStateFixDeposit);
    EXPECT_EQ(so_->EndDeposit(opos::CHAN_DEPOSIT_REPAY), 0);
    EXPECT_TRUE(HasNewLine("== CMintVaultSO::EndDeposit - Repay"));
    EXPECT_EQ(NewCalls(), std::vector<std::string>{"payoutMV(0, 0, EndDeposit-Repay)"});
}

TEST_F(MethodsTest, RefusedOrFailedRequestsWriteTheMethodsLine) {
    struct Case {
        const char* label;
        SOState state;
        std::int32_t (*call)(CMintVaultSO& so);
        std::int32_t resultCode, resultCodeExtended;
        const char* line;
    };
    const Case cases[] = {
        {"begin when claimed", SOStateClaimed, [](CMintVaultSO& so) { return so.BeginDeposit(); }, 105, 3,
         "!! CMintVaultSO::BeginDeposit - ChangeSOState failed - Returning"},
        {"second begin", SOStateReceiptMoneyWait, [](CMintVaultSO& so) { return so.BeginDeposit(); }, 106, 3,
         "!! CMintVaultSO::BeginDeposit - ChangeSOState failed - Returning"},
        {"fix when enabled", SOStateEnabled, [](CMintVaultSO& so) { return so.FixDeposit(); }, 106, 3,
         "!! CMintVaultSO::FixDeposit - ChangeSOState failed - Returning"},
        {"end without fix", SOStateReceiptMoneyWait,
         [](CMintVaultSO& so) { return so.EndDeposit(opos::CHAN_DEPOSIT_CHANGE); }, 106, 3,
         "!! CMintVaultSO::EndDeposit - ChangeSOState failed - Returning"},
        {"dispense during a deposit", SOStateReceiptMoneyWait,
         [](CMintVaultSO& so) { return so.DispenseChange(50); }, 106, 3,
         "!! CMintVaultSO::DispenseChange - ChangeSOState failed - Returning"},
        {"dispense when closed", SOStateClosed, [](CMintVaultSO& so) { return so.DispenseChange(50); }, 101, 3,
         "!! CMintVaultSO::DispenseChange - ChangeSOState failed - Returning"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        device_test::ResetClassWideState();
        DriveTo(c.state);
        EXPECT_EQ(c.call(*so_), c.resultCode);
        EXPECT_EQ(so_->ResultCodeExtended, c.resultCodeExtended);
        EXPECT_EQ(CMintVaultSO::soState.load(), c.state);
        ASSERT_FALSE(NewLines().empty());
        EXPECT_EQ(NewLines().back(), c.line);
        EXPECT_TRUE(NewCalls().empty());
    }
}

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

TEST_F(MethodsTest, EndDepositWithAnUnknownSuccessValueIsIllegal) {
    for (std::int32_t success : {0, 4, -1}) {
        SCOPED_TRACE(success);
        for (SOState state : {SOStateEnabled, SOStateFixDeposit}) {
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

TEST_F(MethodsTest, UnsupportedMethodsAreIllegalInEveryState) {
    for (SOState state : kAllStates) {
        SCOPED_TRACE(CMintVaultSO::GetSOStateName(state));
        device_test::ResetClassWideState();
        DriveTo(state);

        EXPECT_EQ(so_->PauseDeposit(1), 106);
        EXPECT_EQ(so_->ResultCodeExtended, 3);

        OwnedBstr counts("10:2,20:1");
        const BSTR countsBefore = counts.get();
        VARIANT_BOOL discrepancy = VARIANT_TRUE;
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

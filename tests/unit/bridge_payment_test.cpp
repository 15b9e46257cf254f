// Ending a payment and a change transaction against the recording control
// object: the calls that move money, the pay-back rule, the guards.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "tests/unit/bridge_fixture.h"

namespace bridge_test {
namespace {

// The calls that move money or deposits, in order.
Lines Money(const Lines& calls) {
    // rfind(prefix, 0) == 0 is a prefix test. "DirectIO(1," keeps only command 1, and the comma
    // keeps commands such as 10 out. Get and Set lines are dropped.
    Lines money;
    for (const std::string& line : calls) {
        if (line.rfind("FixDeposit", 0) == 0 || line.rfind("EndDeposit", 0) == 0 ||
            line.rfind("DispenseChange", 0) == 0 || line.rfind("BeginDeposit", 0) == 0 ||
            line.rfind("DirectIO(1,", 0) == 0)
            money.push_back(line);
    }
    return money;
}

// Units(12345) is 1234500, which is 123.45 written with four decimals.
constexpr std::int64_t Units(std::int64_t hundredths) { return hundredths * 100; }  // to four decimals

class BridgePayment : public BridgeTest {
protected:
    // Logged in, with amount fed in by a data event.
    void Fed(std::int32_t hundredths) {
        // Forget runs after the data event, so a test sees only the calls, dialogs and host texts
        // of what it does next.
        LoginOk();
        DataEvent(hundredths);
        Forget();
    }
};

TEST_F(BridgePayment, ChangeIsPaidOutAndTheNextDepositBegun) {
    Fed(15000);
    // 15000 hundredths were fed in and 12345 are due, so the change is 15000 - 12345 = 2655. The
    // expected calls are EndDeposit(1), then DispenseChange(2655), then the steps that begin the
    // next deposit.
    EXPECT_EQ(TRONA_TRUE, TronaFinishPayment(Units(12345), 0));
    EXPECT_EQ((Lines{"Get Claimed", "FixDeposit()", "EndDeposit(1)", "DispenseChange(2655)", "Get Claimed",
                     "Get DepositStatus", "Set AsyncMode false", "Set DataEventEnabled true", "BeginDeposit()"}),
              changer->calls);
    EXPECT_TRUE(dialogs.empty());
}

TEST_F(BridgePayment, EndsAndPaysBackAsTheResultsSay) {
    // In these cases, a due amount at or above the total gives EndDeposit(2) and no payout.
    // Failures with 113, and a dispense that fails with 114, are followed by
    // DispenseChange(15000), which pays back everything fed in.
    const struct {
        const char* name;
        std::int64_t due;
        std::int64_t extra;
        const char* failingKey;  // null: nothing fails
        std::int32_t failure;
        Lines money;
        bool result;
    } cases[] = {
        {"due equals total", Units(15000), 0, nullptr, 0, {"FixDeposit()", "EndDeposit(2)", "BeginDeposit()"}, true},
        {"due above total", Units(20000), 0, nullptr, 0, {"FixDeposit()", "EndDeposit(2)", "BeginDeposit()"}, true},
        {"fix fails 112", Units(12345), 0, "FixDeposit", 112, {"FixDeposit()"}, false},
        {"fix fails 113", Units(12345), 0, "FixDeposit", 113, {"FixDeposit()", "DispenseChange(15000)"}, false},
        {"fix fails 106", Units(12345), 0, "FixDeposit", 106, {"FixDeposit()"}, false},
        {"fix fails 107", Units(12345), 0, "FixDeposit", 107, {"FixDeposit()"}, false},
        {"fix fails 108", Units(12345), 0, "FixDeposit", 108, {"FixDeposit()"}, false},
        {"fix fails 111", Units(12345), 0, "FixDeposit", 111, {"FixDeposit()"}, false},
        {"end with change fails 113", Units(12345), 0, "EndDeposit", 113,
         {"FixDeposit()", "EndDeposit(1)", "DispenseChange(15000)"}, false},
        {"end with change fails 108", Units(12345), 0, "EndDeposit", 108, {"FixDeposit()", "EndDeposit(1)"}, false},
        {"end without change fails 113", Units(15000), 0, "EndDeposit", 113,
         {"FixDeposit()", "EndDeposit(2)", "DispenseChange(15000)"}, false},
        {"end without change fails 112", Units(15000), 0, "EndDeposit", 112, {"FixDeposit()", "EndDeposit(2)"}, false},
        {"dispense fails 111", Units(12345), 0, "DispenseChange", 111,
         {"FixDeposit()", "EndDeposit(1)", "DispenseChange(2655)"}, false},
        {"dispense fails 106", Units(12345), 0, "DispenseChange", 106,
         {"FixDeposit()", "EndDeposit(1)", "DispenseChange(2655)"}, false},
        {"dispense fails 114", Units(12345), 0, "DispenseChange", 114,
         {"FixDeposit()", "EndDeposit(1)", "DispenseChange(2655)", "DispenseChange(15000)"}, false},
        {"extra paid counts", Units(8000), Units(5000), nullptr, 0,
         {"FixDeposit()", "EndDeposit(1)", "DispenseChange(2000)", "BeginDeposit()"}, true},
    };
    // The TEST_F's own SetUp runs once, so each case calls TearDown and SetUp to start from a
    // fresh bridge and a fresh double.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // This case feeds 5000 and pays 5000 extra, so the total is 10000. With 8000 due, the
        // change is 2000.
        Fed(c.name == std::string("extra paid counts") ? 5000 : 15000);
        // The queued failure answers only the first call of that key. Later calls, such as a
        // pay-back DispenseChange, answer 0.
        if (c.failingKey != nullptr) changer->Queue(c.failingKey, {c.failure});
        EXPECT_EQ(c.result ? TRONA_TRUE : TRONA_FALSE, TronaFinishPayment(c.due, c.extra));
        EXPECT_EQ(c.money, Money(changer->calls));
    }
}

// An EndDeposit failure while change is owed must produce exactly one error box. A second box for
// the same code would fail the comparison.
TEST_F(BridgePayment, FailuresAreShownOnce) {
    Fed(15000);
    changer->Queue("EndDeposit", {111});
    EXPECT_EQ(TRONA_FALSE, TronaFinishPayment(Units(12345), 0));
    EXPECT_EQ(std::vector<Dialog>{ErrorBox(L"Fatalt fel i MintVault. Felkod: 111")}, dialogs);
}

TEST_F(BridgePayment, GuardsCallNothingOrOnlyReadClaimed) {
    LoginOk();
    // With the latch set, neither export touches the control object, not even to read Claimed.
    bridge::ErrorLatched = 1;
    EXPECT_EQ(TRONA_FALSE, TronaFinishPayment(Units(100), 0));
    EXPECT_EQ(TRONA_FALSE, TronaFinishChange());
    EXPECT_TRUE(changer->calls.empty());
    EXPECT_TRUE(dialogs.empty());

    bridge::ErrorLatched = 0;
    // This overrides the Claimed = 1 that the model stored when login's ClaimDevice succeeded.
    // Each export then reads Claimed once and stops.
    changer->values["Claimed"] = 0;
    EXPECT_EQ(TRONA_FALSE, TronaFinishPayment(Units(100), 0));
    EXPECT_EQ(TRONA_FALSE, TronaFinishChange());
    EXPECT_EQ((Lines{"Get Claimed", "Get Claimed"}), changer->calls);
}

TEST_F(BridgePayment, NothingHappensBeforeAnyDepositWasBegun) {
    // Login's BeginDeposit fails, but ClaimDevice succeeded, so Claimed still reads 1. Only the
    // missing deposit stops both exports.
    changer->Queue("BeginDeposit", {114});
    EXPECT_EQ(TRONA_FALSE, Login(L"7", L"1"));
    ASSERT_EQ(0, bridge::DepositStarted);
    Forget();
    EXPECT_EQ(TRONA_FALSE, TronaFinishPayment(Units(100), 0));
    EXPECT_EQ(TRONA_FALSE, TronaFinishChange());
    EXPECT_EQ((Lines{"Get Claimed", "Get Claimed"}), changer->calls);
    EXPECT_TRUE(dialogs.empty());
}

TEST_F(BridgePayment, AmountFedInDuringFixDepositCounts) {
    Fed(15000);
    // The amount from this event replaces the earlier one instead of adding to it. The change is
    // therefore 20000 - 12345 = 7655, and the host receives "200".
    changer->During("FixDeposit", [] { BridgeTest::DataEvent(20000); });
    EXPECT_EQ(TRONA_TRUE, TronaFinishPayment(Units(12345), 0));
    EXPECT_EQ("DispenseChange(7655)", Money(changer->calls)[2]);
    EXPECT_EQ((std::vector<std::string>{"200"}), Host().texts);
}

TEST_F(BridgePayment, HostMayCallExportsFromItsCallbackDuringAPayment) {
    Fed(15000);
    std::vector<std::wstring> statuses;
    // The callback calls exports while the payment is still inside FixDeposit, including
    // TronaGetMoneyStatus with a null out-pointer. The payment must still finish with the same
    // money calls.
    Host().onCall = [&] {
        BSTR text = nullptr;
        TronaGetOverallStatus(&text);
        statuses.push_back(text == nullptr ? L"(null)" : text);
        SysFreeString(text);
        TronaGetMoneyStatus(nullptr);
    };
    changer->During("FixDeposit", [] {
        BridgeTest::StatusUpdateEvent(12);
        BridgeTest::DataEvent(20000);
    });
    EXPECT_EQ(TRONA_TRUE, TronaFinishPayment(Units(12345), 0));
    EXPECT_EQ((std::vector<std::wstring>{L"L\u00e5g", L"Ok"}), statuses);
    EXPECT_EQ((Lines{"FixDeposit()", "EndDeposit(1)", "DispenseChange(7655)", "BeginDeposit()"}),
              Money(changer->calls));
}

// No data event arrives between the two payments, so the second one again counts 15000: 15000 -
// 10000 = 5000.
TEST_F(BridgePayment, WithoutANewDataEventTheEarlierAmountCounts) {
    Fed(15000);
    EXPECT_EQ(TRONA_TRUE, TronaFinishPayment(Units(10000), 0));
    Forget();
    EXPECT_EQ(TRONA_TRUE, TronaFinishPayment(Units(10000), 0));
    EXPECT_EQ("DispenseChange(5000)", Money(changer->calls)[2]);
}

TEST_F(BridgePayment, ChangeThatDoesNotFitIsRefusedBeforeAnythingIsPaidOut) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const struct {
        const char* name;
        std::int64_t due;
        std::int64_t extra;
        Lines money;
        bool result;
    } cases[] = {
        // 1000 hundredths fed in; the change is total - due.
        {"largest change that fits", Units(1000) - Units(2147483647), 0,
         {"FixDeposit()", "EndDeposit(1)", "DispenseChange(2147483647)", "BeginDeposit()"}, true},
        {"one hundredth more", Units(1000) - Units(2147483648LL), 0, {"FixDeposit()", "DispenseChange(1000)"}, false},
        {"extra paid beyond 32 bits", 0, Units(10000000000LL), {"FixDeposit()", "DispenseChange(1000)"}, false},
        {"total beyond 64 bits", 0, kMax, {"FixDeposit()", "DispenseChange(1000)"}, false},
        {"change beyond 64 bits", kMin, 0, {"FixDeposit()", "DispenseChange(1000)"}, false},
        {"due beyond everything", kMax, kMax, {"FixDeposit()", "DispenseChange(1000)"}, false},
        {"huge due, nothing to change", kMax, 0, {"FixDeposit()", "EndDeposit(2)", "BeginDeposit()"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Fed(1000);
        EXPECT_EQ(c.result ? TRONA_TRUE : TRONA_FALSE, TronaFinishPayment(c.due, c.extra));
        EXPECT_EQ(c.money, Money(changer->calls));
    }
}

TEST_F(BridgePayment, ComCallFailureEndsThePaymentAtThatCall) {
    Fed(15000);
    // The count starts after Fed's Forget. Recording stops at the failing third call, and nothing
    // after it runs.
    changer->throwAt = 3;  // Get Claimed, FixDeposit, EndDeposit(1)
    EXPECT_EQ(TRONA_FALSE, TronaFinishPayment(Units(12345), 0));
    EXPECT_EQ((Lines{"Get Claimed", "FixDeposit()", "EndDeposit(1)"}), changer->calls);
}

TEST_F(BridgePayment, ANextDepositThatFailsAsAComCallLeavesTheTransactionDone) {
    // Money has moved once TronaReBegin runs: its failure, even as a COM
    // call, must not report the payment or the change as failed.
    for (std::size_t n = 5; n <= 9; ++n) {  // each call of TronaReBegin in turn
        SCOPED_TRACE(n);
        TearDown();
        SetUp();
        Fed(15000);
        changer->throwAt = n;
        EXPECT_EQ(TRONA_TRUE, TronaFinishPayment(Units(12345), 0));
        const Lines money = Money(changer->calls);
        ASSERT_LE(3u, money.size());
        EXPECT_EQ((Lines{"FixDeposit()", "EndDeposit(1)", "DispenseChange(2655)"}),
                  Lines(money.begin(), money.begin() + 3));
        EXPECT_EQ(n, changer->calls.size());

        Forget();
        // The change transaction puts DirectIO in DispenseChange's place, so its next-deposit
        // calls fall on the same numbers.
        changer->throwAt = n;
        EXPECT_EQ(TRONA_TRUE, TronaFinishChange());
        EXPECT_EQ(n, changer->calls.size());
    }
}

// When a pay-back follows a failed FixDeposit, as with 113, the pay-back's code is what the dialog
// shows. The queued DispenseChange answer matters only where a pay-back happens.
TEST_F(BridgePayment, FixDepositFailureAndPayBackResultAreShown) {
    const struct {
        const char* name;
        std::int32_t fixResult;
        std::int32_t payBackResult;
        std::vector<Dialog> dialogs;
    } cases[] = {
        {"fix 111, no pay-back", 111, 0, {ErrorBox(L"Fatalt fel i MintVault. Felkod: 111")}},
        {"fix 113, pay-back 108", 113, 108, {ErrorBox(L"MintVault offline. Felkod: 108")}},
        {"fix 107, no pay-back", 107, 0, {ErrorBox(L"Ingen kontakt med h\u00e5rdvaran MintVault. Felkod: 107")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Fed(15000);
        changer->Queue("FixDeposit", {c.fixResult});
        changer->Queue("DispenseChange", {c.payBackResult});
        EXPECT_EQ(TRONA_FALSE, TronaFinishPayment(Units(12345), 0));
        EXPECT_EQ(c.dialogs, dialogs);
    }
}

// This runs the same sequence as a payment, except that DirectIO command 1 with data 0 and empty
// text takes DispenseChange's place.
TEST_F(BridgePayment, ChangeTransaction) {
    LoginOk();
    EXPECT_EQ(TRONA_TRUE, TronaFinishChange());
    EXPECT_EQ((Lines{"Get Claimed", "FixDeposit()", "EndDeposit(1)", "DirectIO(1, 0, \"\")", "Get Claimed",
                     "Get DepositStatus", "Set AsyncMode false", "Set DataEventEnabled true", "BeginDeposit()"}),
              changer->calls);
}

TEST_F(BridgePayment, ChangeTransactionResults) {
    const struct {
        const char* name;
        const char* failingKey;
        std::int32_t failure;
        Lines money;
        std::size_t dialogs;
        bool result;
    } cases[] = {
        {"end deposit failure is not seen", "EndDeposit", 113,
         {"FixDeposit()", "EndDeposit(1)", "DirectIO(1, 0, \"\")", "BeginDeposit()"}, 0, true},
        {"change command fails", "DirectIO 1", 111, {"FixDeposit()", "EndDeposit(1)", "DirectIO(1, 0, \"\")"}, 1,
         false},
        {"fix fails", "FixDeposit", 113, {"FixDeposit()"}, 0, false},
        {"fix fails 108", "FixDeposit", 108, {"FixDeposit()"}, 1, false},
    };
    // The cases show that an EndDeposit failure in a change transaction is ignored. A failing
    // DirectIO 1 shows one dialog, and FixDeposit's 113 shows none while 108 shows one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        LoginOk();
        changer->Queue(c.failingKey, {c.failure});
        EXPECT_EQ(c.result ? TRONA_TRUE : TRONA_FALSE, TronaFinishChange());
        EXPECT_EQ(c.money, Money(changer->calls));
        EXPECT_EQ(c.dialogs, dialogs.size());
    }
}

TEST_F(BridgePayment, DeviceErrorDuringFixDepositStopsTheChangeCommand) {
    LoginOk();
    // The device-error event fires inside FixDeposit. The calls recorded after it come from the
    // event handler, and the change transaction stops before EndDeposit.
    changer->During("FixDeposit", [] { BridgeTest::DirectIOEvent(3, 42, L"Sedel fast"); });
    EXPECT_EQ(TRONA_FALSE, TronaFinishChange());
    EXPECT_EQ((Lines{"Get Claimed", "FixDeposit()", "Set DataEventEnabled true", "Get DeviceStatus",
                     "Get ResultCodeExtended"}),
              changer->calls);
    EXPECT_EQ(std::vector<Dialog>{PlainBox(L"Felkod: 42\rSedel fast")}, dialogs);
    EXPECT_EQ(-1, bridge::LastShownCode);
    EXPECT_EQ(1, bridge::ErrorLatched);
}

}  // namespace
}  // namespace bridge_test

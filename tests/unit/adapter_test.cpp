// The adapter to the device-logic library: loading and freeing it, the
// arguments and trace lines of every call, DepositAmount around payouts,
// regret, the identifiers after a logout, and what the device sees while an
// entry point runs.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/device_fixture.h"

namespace {

using device_test::DeviceTest;

// True while the file is loaded into the process (by anyone).
bool IsLoaded(const char* file) {
    // With RTLD_NOLOAD, dlopen loads nothing: it returns a handle only when the file is already in
    // the process, and then it adds a reference to that file.
    void* handle = dlopen(file, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    // Drops the reference the probe just took, so asking never keeps the file loaded and a later
    // IsLoaded can still report false.
    dlclose(handle);
    return true;
}

// Adds nothing to DeviceTest; the tests below use its fake_, DriveTo, Request and the call and
// trace logs directly.
class AdapterTest : public DeviceTest {};

// ---- loading and freeing ------------------------------------------------------------

TEST_F(AdapterTest, ClaimRegistersTheThreeCallbacksBeforeInit) {
    DriveTo(SOStateOpened);
    // Claiming from Opened is the step that registers the callbacks and calls initMV; 0 is
    // success.
    ASSERT_EQ(Request(SOEventClaim), 0);
    void* status = nullptr;
    void* error = nullptr;
    void* cashLevel = nullptr;
    // The fake hands back the function addresses it was given, which must be the service object's
    // own three event handlers.
    fake_.registeredCallbacks(&status, &error, &cashLevel);
    EXPECT_EQ(status, reinterpret_cast<void*>(&mvStatusEvent));
    EXPECT_EQ(error, reinterpret_cast<void*>(&mvErrorEvent));
    EXPECT_EQ(cashLevel, reinterpret_cast<void*>(&mvCashLevelEvent));
    // Exactly two device calls, callbacks first, so events are registered before initMV runs.
    // initMV is matched by prefix only, because its arguments are the port and init settings.
    const auto calls = NewCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "registerEventsMV(status, error, cashLevel)");
    EXPECT_EQ(calls[1].rfind("initMV(", 0), 0u);
    // Every entry point is resolved, also the two that are never called.
    EXPECT_NE(CMintVaultSO::fp_loginMV, nullptr);
    EXPECT_NE(CMintVaultSO::fp_askPayoutMV, nullptr);
}

TEST_F(AdapterTest, LibraryWithoutAskPayoutFailsTheClaimAndIsFreedAgain) {
    // Points the loader at the build of the fake library that lacks askPayoutMV, so resolving the
    // entry points fails after the file has been loaded.
    platform::SetLibrarySearchDirectory(MV_FAKE_NO_ASKPAYOUT_DIR);
    DriveTo(SOStateOpened);
    // A missing entry point fails the claim with 111 and extended code 2, the same 2 that the
    // methods below return for a null pointer; the state stays Opened.
    EXPECT_EQ(Request(SOEventClaim), 111);
    EXPECT_EQ(so_->ResultCodeExtended, 2);
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateOpened);
    // The library is freed before the failure is traced, so nothing of the failed load is left
    // behind.
    const std::vector<std::string> expected = {
        Entered(SOStateOpened, SOEventClaim), "== CMintVaultSO::loadTheMVLogicsDll: Loading library mvlogics.dll",
        "== CMintVaultSO::freeTheMVLogicsDll: Freeing library mvlogics.dll",
        "!! CMintVaultSO::PerformClaimSO - loadTheMVLogicsDll failed", Error("(Event=SOEventClaim) Failed to Claim SO")};
    EXPECT_EQ(NewLines(), expected);
    EXPECT_EQ(CMintVaultSO::hMVLogics, nullptr);
    EXPECT_EQ(CMintVaultSO::fp_initMV, nullptr);
    EXPECT_EQ(CMintVaultSO::fp_resetMV, nullptr);
    // Nothing else holds this file, so this shows that the claim's own reference was dropped.
    EXPECT_FALSE(IsLoaded(MV_FAKE_NO_ASKPAYOUT_FILE));
}

// A claim that fails after loading keeps the library; the next claim must not
// take a second reference, or the release would leave it loaded for good.
TEST_F(AdapterTest, ClaimAfterAFailedInitHoldsTheLibraryOnce) {
    DriveTo(SOStateOpened);
    // initMV fails with 5. The claim returns 111 and passes the device's code on as
    // ResultCodeExtended, while the library stays loaded.
    ASSERT_TRUE(fake_.setResult("initMV", 5));
    EXPECT_EQ(Request(SOEventClaim), 111);
    EXPECT_EQ(so_->ResultCodeExtended, 5);
    const platform::LibraryHandle first = CMintVaultSO::hMVLogics;
    EXPECT_NE(first, nullptr);

    ASSERT_TRUE(fake_.setResult("initMV", 0));
    EXPECT_EQ(Request(SOEventClaim), 0);
    // The second claim reuses the loaded handle instead of loading the file again.
    EXPECT_EQ(CMintVaultSO::hMVLogics, first);
    EXPECT_EQ(Request(SOEventRelease), 0);
    // One release is enough to free the handle.
    EXPECT_EQ(CMintVaultSO::hMVLogics, nullptr);

    fake_.Unload();  // the test's own reference
    // Had the second claim loaded the file again, it would hold two references. Release would drop
    // only one, leaving the file loaded after the test's own reference is gone.
    EXPECT_FALSE(IsLoaded(MV_FAKE_RECORDING_FILE));
}

// Has payoutMV's signature so its address can sit in fp_payoutMV. Only the pointer is checked; the
// body never runs.
std::int16_t MV_STDCALL NeverCalledPayout(std::int32_t, std::int32_t, const char*, char*) { return 0; }

TEST_F(AdapterTest, FreeWithoutALibraryClearsThePointersOnly) {
    // A pointer is set while hMVLogics is null. Freeing then returns 0, clears the pointer and
    // writes no trace line.
    CMintVaultSO::fp_payoutMV = &NeverCalledPayout;
    EXPECT_EQ(CMintVaultSO::freeTheMVLogicsDll(), 0);
    EXPECT_EQ(CMintVaultSO::fp_payoutMV, nullptr);
    EXPECT_TRUE(NewLines().empty());
}

TEST_F(AdapterTest, ReleaseWithoutALibrarySucceedsWithoutACall) {
    // Released with no library loaded, it returns 0 without a device call or a trace line.
    EXPECT_EQ(so_->PerformReleaseSO(), 0);
    EXPECT_TRUE(NewLines().empty());
    EXPECT_TRUE(NewCalls().empty());
}

TEST_F(AdapterTest, MissingEntryPointsFailWithTwoAndCallNothing) {
    // Each case pairs an operation with the trace text it writes when its entry point is missing.
    // No claim runs here, and each case expects its pointer to be null.
    const struct {
        std::function<std::int16_t(CMintVaultSO&)> operation;
        const char* line;
    } cases[] = {
        {[](CMintVaultSO& so) { return so.PerformEnableSO(); }, "CMintVaultSO::PerformEnableSO - fp_loginStrMV is NULL"},
        {[](CMintVaultSO& so) { return so.PerformDisableSO(); }, "CMintVaultSO::PerformDisableSO - fp_logoutMV is NULL"},
        {[](CMintVaultSO& so) { return so.PerformDispenceChangeSO(10); },
         "CMintVaultSO::PerformDispenceChangeSO - fp_payoutMV is NULL"},
        {[](CMintVaultSO& so) { return so.PerformEndDeposit(SOEventEndDepositChange); },
         "CMintVaultSO::PerformEndDeposit - fp_payoutMV is NULL"},
        {[](CMintVaultSO& so) { return so.PerformDirectChangeSO(); },
         "CMintVaultSO::PerformDirectChangeSO - fp_changeMV is NULL"},
        {[](CMintVaultSO& so) { return so.PerformDirectRegretSO(0); },
         "CMintVaultSO::PerformDirectRegretSO - fp_regretMV is NULL"},
        {[](CMintVaultSO& so) { return so.PerformDirectResetSO(); },
         "CMintVaultSO::PerformDirectResetSO - fp_resetMV is NULL"},
        {[](CMintVaultSO& so) { return so.PerformDirectPayoutSO(1, 2, "t"); },
         "CMintVaultSO::PerformDirectPayoutSO - fp_payoutMV is NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Known values go in before each case. Because a missing pointer returns before anything
        // else happens, all three must be unchanged afterwards, and deviceBeingDisabled must stay
        // false even for the disable case.
        CMintVaultSO::DeviceStatus = 12;
        so_->DepositAmount = 40;
        so_->cashRegId = "9";
        Mark();
        // 2 is the code for a missing entry point, and it comes with exactly one error line marked
        // by "!! ".
        EXPECT_EQ(c.operation(*so_), 2);
        const std::vector<std::string> expected = {std::string("!! ") + c.line};
        EXPECT_EQ(NewLines(), expected);
        EXPECT_EQ(CMintVaultSO::DeviceStatus.load(), 12);  // nothing was called, nothing cleared
        EXPECT_EQ(so_->DepositAmount, 40);
        EXPECT_EQ(so_->cashRegId, "9");
        EXPECT_FALSE(CMintVaultSO::deviceBeingDisabled.load());
    }
    // Checked once after the loop, since the call log is not marked per case: no case reached the
    // device.
    EXPECT_TRUE(NewCalls().empty());
}

// ---- settings and identifiers ---------------------------------------------------------

TEST_F(AdapterTest, LoginUsesTheIdentifiersAndLogoutResetsThem) {
    // From Claimed, enable logs in with the identifiers set here, and disable logs out.
    DriveTo(SOStateClaimed);
    so_->cashRegId = "17";
    so_->cashierId = "Anna";
    ASSERT_EQ(Request(SOEventEnableDevice), 0);
    ASSERT_EQ(Request(SOEventDisableDevice), 0);
    // A successful logout puts both identifiers back to "1". The next login, with nothing set in
    // between, therefore sends 1 and 1.
    EXPECT_EQ(so_->cashRegId, "1");
    EXPECT_EQ(so_->cashierId, "1");
    ASSERT_EQ(Request(SOEventEnableDevice), 0);
    const std::vector<std::string> calls = {"loginStrMV(17, Anna)", "logoutMV()", "loginStrMV(1, 1)"};
    EXPECT_EQ(NewCalls(), calls);
    // The trace names each argument of the login call.
    const auto lines = NewLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "-> CMintVaultSO::PerformEnableSO: Calling loginStrMV(cashRegId=17, cashierId=Anna)"),
              lines.end());
}

TEST_F(AdapterTest, FailedLogoutKeepsTheIdentifiers) {
    DriveTo(SOStateClaimed);
    so_->cashRegId = "17";
    so_->cashierId = "Anna";
    ASSERT_EQ(Request(SOEventEnableDevice), 0);
    // logoutMV fails with 3, so disable returns 111 and the identifiers from the login stay.
    ASSERT_TRUE(fake_.setResult("logoutMV", 3));
    Mark();
    EXPECT_EQ(Request(SOEventDisableDevice), 111);
    EXPECT_EQ(so_->cashRegId, "17");
    EXPECT_EQ(so_->cashierId, "Anna");
    // at() throws, and so fails the test, if fewer than four lines were traced since Mark.
    EXPECT_EQ(NewLines().at(3), "!! CMintVaultSO::PerformDisableSO - logout failed - Returning");
}

TEST_F(AdapterTest, SettingsReachInitWholeAndALongTraceLineIsCut) {
    DriveTo(SOStateOpened);
    // Settings of over 3000 characters, to show that the device call and the trace treat length
    // differently.
    so_->portSettings = "Type:RS232;Name:COM7;";
    so_->initSettings = "Big:" + std::string(3000, 'x') + ";";
    ASSERT_EQ(Request(SOEventClaim), 0);
    const auto calls = NewCalls();
    ASSERT_EQ(calls.size(), 2u);
    // The fake receives initSettings whole; only the trace line is shortened.
    EXPECT_EQ(calls[1], "initMV(Type:RS232;Name:COM7;, " + so_->initSettings + ")");
    const auto lines = NewLines();
    ASSERT_EQ(lines.size(), 5u);
    const std::string start =
        "-> CMintVaultSO::PerformClaimSO: Calling initMV(portSettings=Type:RS232;Name:COM7;, initSettings=Big:xxx";
    EXPECT_EQ(lines[3].rfind(start, 0), 0u);
    EXPECT_EQ(lines[3].size(), 3 + kTraceLineMax - 1);  // mark and blank, then the cut body
}

// ---- payouts and DepositAmount ----------------------------------------------------------

struct Payout {
    const char* name;
    std::int32_t reported;  // the amount that the fix copies
    SOEvent end;            // how the deposit ends; SOEventDispenceChange: no deposit at all
    std::int32_t change;    // dispensed afterwards when not 0
    // Device calls expected from the fake's log, in order.
    std::vector<std::string> calls;
    // Trace lines expected after filtering with CallLines.
    std::vector<std::string> callLines;
};

// Lets gtest print a failing case by its name.
std::ostream& operator<<(std::ostream& out, const Payout& p) { return out << p.name; }

class PayoutTest : public DeviceTest, public ::testing::WithParamInterface<Payout> {
protected:
    // Begins, fixes and ends a deposit as the case says, then dispenses the change.
    void Run(const Payout& p, std::int32_t expectedCode) {
        // Set before DriveTo, so the deposit fixed on the way to FixDeposit takes this amount, as
        // asserted below.
        CMintVaultSO::reportedAmount = p.reported;
        // SOEventDispenceChange as the end means the case never opens a deposit.
        if (p.end == SOEventDispenceChange) {
            DriveTo(SOStateEnabled);
        } else {
            DriveTo(SOStateFixDeposit);
            ASSERT_EQ(so_->DepositAmount, p.reported);
            // When change follows, ending the deposit calls nothing and must succeed, so only the
            // dispense can fail with the expected code. Otherwise the end itself calls payoutMV
            // and returns that code.
            EXPECT_EQ(Request(p.end), p.change != 0 ? 0 : expectedCode);
        }
        if (p.change != 0) {
            EXPECT_EQ(Request(SOEventDispenceChange, p.change), expectedCode);
        }
    }
    std::vector<std::string> CallLines() const {
        std::vector<std::string> out;
        for (const auto& line : NewLines()) {
            // Lines starting with "-> " trace device calls. The end-with-change line is kept as
            // well, because it marks a deposit that ended without a call.
            const bool call = line.rfind("-> ", 0) == 0;
            const bool endWithChange = line == "== CMintVaultSO::PerformEndDeposit - SOEventEndDepositChange";
            if (call || endWithChange) out.push_back(line);
        }
        return out;
    }
};

TEST_P(PayoutTest, PaysOutWithTheFixedTextsAndClearsTheDeposit) {
    const Payout& p = GetParam();
    Run(p, 0);
    EXPECT_EQ(NewCalls(), p.calls);
    EXPECT_EQ(CallLines(), p.callLines);
    // Every successful path leaves DepositAmount at 0 and the state back at Enabled.
    EXPECT_EQ(so_->DepositAmount, 0);
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateEnabled);
}

TEST_P(PayoutTest, AFailedPayoutClearsTheDepositToo) {
    const Payout& p = GetParam();
    // Every payoutMV call fails with 7, yet the case's expected calls are still made exactly as
    // listed.
    ASSERT_TRUE(fake_.setResult("payoutMV", 7));
    Run(p, 111);
    EXPECT_EQ(so_->ResultCodeExtended, 7);
    EXPECT_EQ(NewCalls(), p.calls);
    // The deposit is cleared even though the payout failed.
    EXPECT_EQ(so_->DepositAmount, 0);
    const auto lines = NewLines();
    // The failure is traced by whichever method called payoutMV: the dispense when change follows,
    // otherwise the end of the deposit.
    const std::string failed = p.change != 0 ? "!! CMintVaultSO::PerformDispenceChangeSO - payout failed - Returning"
                                             : "!! CMintVaultSO::PerformEndDeposit - failed";
    EXPECT_NE(std::find(lines.begin(), lines.end(), failed), lines.end());
}

// A deposit of 100 with 30 change gives payoutMV(30, 100, "DispenseChange-Deposit clear"). A
// deposit of 0, whether or not one was opened, gives the Zero clear text. Repay sends 0 as the
// deposit though 100 was reported, and NoChange sends 0 to dispense with the 100 deposit. Case
// names become test names.
INSTANTIATE_TEST_SUITE_P(
    Table, PayoutTest,
    ::testing::Values(
        Payout{"ChangeAfterDeposit", 100, SOEventEndDepositChange, 30,
               {"payoutMV(30, 100, DispenseChange-Deposit clear)"},
               {"== CMintVaultSO::PerformEndDeposit - SOEventEndDepositChange",
                "-> CMintVaultSO::PerformDispenceChangeSO: Calling payoutMV(amountDispense=30, amountDeposit=100, "
                "transactId=DispenseChange-Deposit clear)"}},
        Payout{"ChangeWithoutDeposit", 0, SOEventDispenceChange, 25,
               {"payoutMV(25, 0, DispenseChange-Zero clear)"},
               {"-> CMintVaultSO::PerformDispenceChangeSO: Calling payoutMV(amountDispense=25, amountDeposit=0, "
                "transactId=DispenseChange-Zero clear)"}},
        Payout{"ChangeAfterAnEmptyDeposit", 0, SOEventEndDepositChange, 25,
               {"payoutMV(25, 0, DispenseChange-Zero clear)"},
               {"== CMintVaultSO::PerformEndDeposit - SOEventEndDepositChange",
                "-> CMintVaultSO::PerformDispenceChangeSO: Calling payoutMV(amountDispense=25, amountDeposit=0, "
                "transactId=DispenseChange-Zero clear)"}},
        Payout{"EndWithoutChange", 100, SOEventEndDepositNoChange, 0,
               {"payoutMV(0, 100, EndDeposit-NoChange)"},
               {"-> CMintVaultSO::PerformEndDeposit: Calling payoutMV(amountDispense=0, amountDeposit=100, "
                "transactId=EndDeposit-NoChange)"}},
        Payout{"EndWithRepay", 100, SOEventEndDepositRepay, 0,
               {"payoutMV(0, 0, EndDeposit-Repay)"},
               {"-> CMintVaultSO::PerformEndDeposit: Calling payoutMV(amountDispense=0, amountDeposit=0, "
                "transactId=EndDeposit-Repay)"}}),
    [](const ::testing::TestParamInfo<Payout>& info) { return std::string(info.param.name); });

TEST_F(AdapterTest, EndWithChangeCallsNothingAndKeepsTheDeposit) {
    // With 100 reported, ending with change only records the deposit: DepositAmount stays 100 for
    // the later payout and DepositStatus is 2.
    CMintVaultSO::reportedAmount = 100;
    DriveTo(SOStateFixDeposit);
    EXPECT_EQ(Request(SOEventEndDepositChange), 0);
    EXPECT_EQ(so_->DepositAmount, 100);
    EXPECT_EQ(so_->DepositStatus, 2);
    EXPECT_TRUE(NewCalls().empty());
}

TEST_F(AdapterTest, EndDepositRefusesAnUnknownEventWithFour) {
    DriveTo(SOStateEnabled);
    CMintVaultSO::DeviceStatus = 12;
    so_->DepositAmount = 40;
    // Called directly with an event that ends no deposit, it returns 4, traces two errors and
    // changes neither DepositAmount nor DeviceStatus.
    EXPECT_EQ(so_->PerformEndDeposit(SOEventDispenceChange), 4);
    const std::vector<std::string> expected = {"!! CMintVaultSO::PerformEndDeposit - Unsupported input parameter",
                                               "!! CMintVaultSO::PerformEndDeposit - failed"};
    EXPECT_EQ(NewLines(), expected);
    EXPECT_TRUE(NewCalls().empty());
    EXPECT_EQ(so_->DepositAmount, 40);
    EXPECT_EQ(CMintVaultSO::DeviceStatus.load(), 12);
}

TEST_F(AdapterTest, DirectPayoutPassesTheTextAndLeavesTheDeposit) {
    // A deposit of 100 stays recorded through every case, showing that a direct payout neither
    // uses nor clears it.
    CMintVaultSO::reportedAmount = 100;
    DriveTo(SOStateFixDeposit);
    ASSERT_EQ(Request(SOEventEndDepositChange), 0);  // Enabled, DepositAmount still 100
    Mark();
    const struct {
        std::int32_t dispense, deposit;
        std::string text;
        const char* call;
        const char* line;
    } cases[] = {
        {40, 15, "Sale 12", "payoutMV(40, 15, Sale 12)",
         "-> CMintVaultSO::PerformDirectPayoutSO: Calling payoutMV(amountDispense=40, amountDeposit=15, "
         "transactId=Sale 12)"},
        {5, 0, "", "payoutMV(5, 0, )",
         "-> CMintVaultSO::PerformDirectPayoutSO: Calling payoutMV(amountDispense=5, amountDeposit=0, transactId=)"},
        {-1, -2, "100%s%n", "payoutMV(-1, -2, 100%s%n)",
         "-> CMintVaultSO::PerformDirectPayoutSO: Calling payoutMV(amountDispense=-1, amountDeposit=-2, "
         "transactId=100%s%n)"},
    };
    // Each case's arguments reach payoutMV unchanged: negative amounts, an empty text, and a text
    // with printf directives that appears literally in both the call log and the trace.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        Mark();
        EXPECT_EQ(Request(SOEventDirectPayout, c.dispense, c.deposit, c.text), 0);
        EXPECT_EQ(NewCalls(), std::vector<std::string>{c.call});
        // Exactly three lines: the state machine's entry, the call and the success, with the state
        // staying Enabled.
        const std::vector<std::string> expected = {Entered(SOStateEnabled, SOEventDirectPayout), c.line,
                                                   Info("(Event=SOEventDirectPayout) Payout ok")};
        EXPECT_EQ(NewLines(), expected);
        EXPECT_EQ(so_->DepositAmount, 100);
    }
}

// ---- regret -------------------------------------------------------------------------------

struct Regret {
    std::int32_t reported, type;
    // The code Request returns, and the ResultCodeExtended expected after it.
    std::int32_t code, extended;
    // Expected regretMV calls; empty where no call is made.
    std::vector<std::string> calls;
    std::vector<std::string> lines;  // after the state machine's first line
};

// Names a failing case by its amount and its type.
std::ostream& operator<<(std::ostream& out, const Regret& r) {
    return out << "reported " << r.reported << ", type " << r.type;
}

class RegretTest : public DeviceTest, public ::testing::WithParamInterface<Regret> {};

TEST_P(RegretTest, RegretsOnlyWhatWasReported) {
    const Regret& r = GetParam();
    // The amount reported so far decides whether regretMV is called at all.
    CMintVaultSO::reportedAmount = r.reported;
    DriveTo(SOStateReceiptMoneyWait);
    // Set after DriveTo, so the zeros checked below come from the regret itself.
    CMintVaultSO::DeviceStatus = 12;
    CMintVaultSO::FullStatus = 22;
    EXPECT_EQ(Request(SOEventDirectRegret, r.type), r.code);
    EXPECT_EQ(so_->ResultCodeExtended, r.extended);
    EXPECT_EQ(NewCalls(), r.calls);
    std::vector<std::string> expected = {Entered(SOStateReceiptMoneyWait, SOEventDirectRegret)};
    expected.insert(expected.end(), r.lines.begin(), r.lines.end());
    EXPECT_EQ(NewLines(), expected);
    // Every case clears both statuses and stays in ReceiptMoneyWait, even when no call is made or
    // the type is unknown.
    EXPECT_EQ(CMintVaultSO::DeviceStatus.load(), 0);
    EXPECT_EQ(CMintVaultSO::FullStatus.load(), 0);
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateReceiptMoneyWait);
}

// With nothing reported, regret succeeds without a call whatever the type, even 5. With 40
// reported, type 0 regrets the last note and type 1 all cash. Type 5 is refused as unknown with
// 111 and extended code 3, and regretMV is not called.
INSTANTIATE_TEST_SUITE_P(
    Table, RegretTest,
    ::testing::Values(
        Regret{0, 0, 0, 0, {}, {"== CMintVaultSO::RequestChangeSOState: (Event=SOEventDirectRegret) Regret ok"}},
        Regret{0, 5, 0, 0, {}, {"== CMintVaultSO::RequestChangeSOState: (Event=SOEventDirectRegret) Regret ok"}},
        Regret{40, 0, 0, 0, {"regretMV(0)"},
               {"-> CMintVaultSO::PerformDirectRegretSO: Calling regretMV(regretType=0), i.e. regret last note",
                "== CMintVaultSO::RequestChangeSOState: (Event=SOEventDirectRegret) Regret ok"}},
        Regret{40, 1, 0, 0, {"regretMV(1)"},
               {"-> CMintVaultSO::PerformDirectRegretSO: Calling regretMV(regretType=1), i.e. regret all cash",
                "== CMintVaultSO::RequestChangeSOState: (Event=SOEventDirectRegret) Regret ok"}},
        Regret{40, 5, 111, 3, {},
               {"!! CMintVaultSO::PerformDirectRegretSO - Unknown Regret Type",
                "!! CMintVaultSO::PerformDirectRegretSO - regret failed - Returning",
                "!! CMintVaultSO::RequestChangeSOState: (Event=SOEventDirectRegret) Failed to Regret"}}));

// ---- what the device sees while an entry point runs ----------------------------------------

struct Observation {
    // Stays false if the hook never ran, which the test asserts first.
    bool called = false;
    // -1 cannot be a cleared status, so a value the hook never wrote stands out from 0.
    std::int32_t deviceStatus = -1, fullStatus = -1;
    bool beingDisabled = false;
    bool lockFree = false;
};

// Runs inside the entry point: notes what the service object left behind,
// asks from another thread (as a callback would come) whether eventLock is
// free, and reports new cash levels as the cash-level callback would.
void Observe(void* context) {
    auto* seen = static_cast<Observation*>(context);
    seen->called = true;
    seen->deviceStatus = CMintVaultSO::DeviceStatus.load();
    seen->fullStatus = CMintVaultSO::FullStatus.load();
    seen->beingDisabled = CMintVaultSO::deviceBeingDisabled.load();
    // The lock is tried from a new thread, as a device callback would take it. The join makes the
    // result visible before the entry point returns.
    std::thread device([seen] {
        seen->lockFree = CMintVaultSO::eventLock.TryLock();
        // Releases only when TryLock succeeded, so the probe leaves the lock as it found it.
        if (seen->lockFree) CMintVaultSO::eventLock.Unlock();
    });
    device.join();
    // New values reported mid-call. The test then checks that the service object does not
    // overwrite them once the call returns.
    CMintVaultSO::DeviceStatus = 31;
    CMintVaultSO::FullStatus = 21;
}

struct DuringCall {
    SOState from;
    SOEvent event;
    // The value passed with the event; -1 where the event takes none.
    std::int32_t value1;
    // The fake's entry point that runs the hook.
    const char* entryPoint;
    // Whether both statuses are zero when the entry point starts.
    bool clearsStatus;
    // The deviceBeingDisabled value expected during the call.
    bool beingDisabled;
};

std::ostream& operator<<(std::ostream& out, const DuringCall& d) {
    // Names the case by its event and its entry point.
    return out << CMintVaultSO::GetSOEventName(d.event) << " -> " << d.entryPoint;
}

class DuringCallTest : public DeviceTest, public ::testing::WithParamInterface<DuringCall> {};

TEST_P(DuringCallTest, StatusIsClearedBeforeAndSurvivesTheCallAndNoLockIsHeld) {
    const DuringCall& d = GetParam();
    // A deposit of 50, so the cases that start from FixDeposit have one to end.
    CMintVaultSO::reportedAmount = 50;
    DriveTo(d.from);
    Observation seen;
    ASSERT_TRUE(fake_.setHook(d.entryPoint, &Observe, &seen));
    // Set after DriveTo, so only the requested event can clear them.
    CMintVaultSO::DeviceStatus = 12;
    CMintVaultSO::FullStatus = 22;

    // Every case succeeds, so the checks below describe the normal path.
    EXPECT_EQ(Request(d.event, d.value1), 0);
    ASSERT_TRUE(seen.called);
    EXPECT_EQ(seen.deviceStatus, d.clearsStatus ? 0 : 12);
    EXPECT_EQ(seen.fullStatus, d.clearsStatus ? 0 : 22);
    EXPECT_EQ(seen.beingDisabled, d.beingDisabled);
    EXPECT_TRUE(seen.lockFree);
    // The flag is down again once the request returns.
    EXPECT_FALSE(CMintVaultSO::deviceBeingDisabled.load());
    // What the device reported during the call stays.
    EXPECT_EQ(CMintVaultSO::DeviceStatus.load(), 31);
    EXPECT_EQ(CMintVaultSO::FullStatus.load(), 21);
}

// Claim clears the status before both of its calls, so registerEventsMV and initMV both see 0.
// Logout and exit see 12 and 22 kept, and only logout runs with deviceBeingDisabled set. Reset
// clears the status from Enabled and from Error alike.
INSTANTIATE_TEST_SUITE_P(
    Table, DuringCallTest,
    ::testing::Values(DuringCall{SOStateOpened, SOEventClaim, -1, "registerEventsMV", true, false},
                      DuringCall{SOStateOpened, SOEventClaim, -1, "initMV", true, false},
                      DuringCall{SOStateClaimed, SOEventEnableDevice, -1, "loginStrMV", true, false},
                      DuringCall{SOStateEnabled, SOEventDisableDevice, -1, "logoutMV", false, true},
                      DuringCall{SOStateClaimed, SOEventRelease, -1, "exitMV", false, false},
                      DuringCall{SOStateEnabled, SOEventDispenceChange, 10, "payoutMV", true, false},
                      DuringCall{SOStateFixDeposit, SOEventEndDepositNoChange, -1, "payoutMV", true, false},
                      DuringCall{SOStateFixDeposit, SOEventEndDepositRepay, -1, "payoutMV", true, false},
                      DuringCall{SOStateEnabled, SOEventDirectPayout, 10, "payoutMV", true, false},
                      DuringCall{SOStateEnabled, SOEventDirectChange, -1, "changeMV", true, false},
                      DuringCall{SOStateEnabled, SOEventDirectRegret, 0, "regretMV", true, false},
                      DuringCall{SOStateEnabled, SOEventDirectReset, -1, "resetMV", true, false},
                      DuringCall{SOStateError, SOEventDirectReset, -1, "resetMV", true, false}));

TEST_F(AdapterTest, DeviceBeingDisabledAlsoDuringAFailedLogoutOnly) {
    DriveTo(SOStateEnabled);
    Observation seen;
    ASSERT_TRUE(fake_.setHook("logoutMV", &Observe, &seen));
    // logoutMV fails with 6. Disable returns 111, yet the flag is still raised during the call and
    // lowered afterwards.
    ASSERT_TRUE(fake_.setResult("logoutMV", 6));
    EXPECT_EQ(Request(SOEventDisableDevice), 111);
    EXPECT_TRUE(seen.beingDisabled);
    EXPECT_FALSE(CMintVaultSO::deviceBeingDisabled.load());
}

}  // namespace

// The simulated cash recycler, loaded the way the service object loads the
// device-logic library: by its bare file name, entry points by name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/mvlogics-sim/mvsim.h"
#include "devices/mvlogics-sim/mvsim_host.h"
#include "interfaces/mvlogics.h"
#include "platform/dynlib.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// ---- what the callbacks received ------------------------------------------

struct Received {
    std::string text;  // "S(amount,status,mode)", "E(code|text|extra)", "L(denomination,count,text)"
    // The thread that ran the callback; tests compare it with the test thread to tell callbacks
    // made on the caller's thread from those made by the library's worker.
    std::thread::id thread;
};

// Guards gReceived and gHook, because in thread mode the callbacks append from the library's
// worker while the test thread reads, clears or swaps the hook.
std::mutex gMutex;
std::vector<Received> gReceived;
// Runs after each callback has been recorded, outside gMutex: lets a test
// act like a service object that calls back into the device.
std::function<void(const std::string&)> gHook;

// Passing nullptr removes the hook; SetUp, TearDown and the tests that install a hook all clear it
// before the locals the hook captured go out of scope.
void SetHook(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(gMutex);
    gHook = std::move(hook);
}

// Records first, then copies the hook under the lock and calls the copy after releasing it, so a
// hook that blocks, sleeps or calls back into the library never holds gMutex while it runs; the
// copy also stays valid if SetHook replaces the hook meanwhile.
void Record(const std::string& text) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gReceived.push_back({text, std::this_thread::get_id()});
        hook = gHook;
    }
    if (hook) hook(text);
}

// The status values seen in these tests are 1 while busy, 0 when idle and 2 on a jam or error, and
// the mode follows the operation: 0 insert, 1 regret, 2 payout, 3 change, 4 reset, 5 logout.
extern "C" void StatusCallback(std::int32_t amount, std::int16_t status, std::int16_t mode) {
    Record("S(" + std::to_string(amount) + "," + std::to_string(status) + "," + std::to_string(mode) + ")");
}

// A null pointer is written as "<null>", so a record like "E(9||)" shows that the library passed
// empty strings rather than nulls.
extern "C" void ErrorCallback(std::int32_t code, const char* text, const char* extra) {
    Record("E(" + std::to_string(code) + "|" + (text ? text : "<null>") + "|" + (extra ? extra : "<null>") + ")");
}

// Written the same way as the other callbacks, so level reports can be compared as plain strings
// in the order they arrived.
extern "C" void CashLevelCallback(std::int32_t denomination, std::int16_t count, const char* text) {
    Record("L(" + std::to_string(denomination) + "," + std::to_string(count) + "," + (text ? text : "<null>") + ")");
}

// Copies under the lock, so the caller can compare the result while a worker may still be
// appending.
std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(gMutex);
    std::vector<std::string> texts;
    for (const Received& r : gReceived) texts.push_back(r.text);
    return texts;
}

// Same order as Texts(), one entry per recorded callback.
std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> lock(gMutex);
    std::vector<std::thread::id> threads;
    for (const Received& r : gReceived) threads.push_back(r.thread);
    return threads;
}

// Tests call this after their setup steps so that only the callbacks of the step under test are
// compared.
void ClearReceived() {
    std::lock_guard<std::mutex> lock(gMutex);
    gReceived.clear();
}

// ---- the library ----------------------------------------------------------------

template <typename T>
T Resolve(platform::LibraryHandle library, const char* name) {
    // The untyped export address is cast to the entry point's type; a missing export yields
    // nullptr, which Load checks.
    return reinterpret_cast<T>(platform::ResolveExport(library, name));
}

// The entry points, and the control functions from mvsim_host.
struct Library : mvsim_host::Controls {
    // Stays null if the library could not be loaded; TearDown uses that to skip reset and free.
    platform::LibraryHandle handle = nullptr;
    PFN_initMV initMV = nullptr;
    PFN_registerEventsMV registerEventsMV = nullptr;
    PFN_exitMV exitMV = nullptr;
    PFN_loginMV loginMV = nullptr;
    PFN_loginStrMV loginStrMV = nullptr;
    PFN_logoutMV logoutMV = nullptr;
    PFN_payoutMV payoutMV = nullptr;
    PFN_changeMV changeMV = nullptr;
    PFN_regretMV regretMV = nullptr;
    PFN_resetMV resetMV = nullptr;
    PFN_askPayoutMV askPayoutMV = nullptr;

    // Loads the library by its bare file name and looks up each entry point by name. Returns false
    // if the library is absent, if any export is missing, or if the control functions cannot be
    // resolved. Members already set by a partial failure are left as they are.
    bool Load() {
        handle = platform::LoadDynamicLibrary(mvlogics::kLibraryFileName);
        if (handle == nullptr) return false;
        initMV = Resolve<PFN_initMV>(handle, "initMV");
        registerEventsMV = Resolve<PFN_registerEventsMV>(handle, "registerEventsMV");
        exitMV = Resolve<PFN_exitMV>(handle, "exitMV");
        loginMV = Resolve<PFN_loginMV>(handle, "loginMV");
        loginStrMV = Resolve<PFN_loginStrMV>(handle, "loginStrMV");
        logoutMV = Resolve<PFN_logoutMV>(handle, "logoutMV");
        payoutMV = Resolve<PFN_payoutMV>(handle, "payoutMV");
        changeMV = Resolve<PFN_changeMV>(handle, "changeMV");
        regretMV = Resolve<PFN_regretMV>(handle, "regretMV");
        resetMV = Resolve<PFN_resetMV>(handle, "resetMV");
        askPayoutMV = Resolve<PFN_askPayoutMV>(handle, "askPayoutMV");
        // Collects every entry point so that a single loop can reject the load if any one of them
        // is null; the casts serve only that null test.
        const void* all[] = {
            reinterpret_cast<const void*>(initMV),     reinterpret_cast<const void*>(registerEventsMV),
            reinterpret_cast<const void*>(exitMV),     reinterpret_cast<const void*>(loginMV),
            reinterpret_cast<const void*>(loginStrMV), reinterpret_cast<const void*>(logoutMV),
            reinterpret_cast<const void*>(payoutMV),   reinterpret_cast<const void*>(changeMV),
            reinterpret_cast<const void*>(regretMV),   reinterpret_cast<const void*>(resetMV),
            reinterpret_cast<const void*>(askPayoutMV)};
        for (const void* p : all) {
            if (p == nullptr) return false;
        }
        // Fills in the inherited control functions (insert, reset, getCount, the logs and the
        // like) from the same handle.
        return mvsim_host::ResolveControls(handle, this);
    }

    // Uses a two-call pattern: callLog(nullptr, 0) gives the full length, the buffer gets one more
    // byte for the terminator, and the second call returns the length again so resize drops the
    // terminator. For example, a 25-character log gives a 26-byte buffer, which is then resized to
    // 25.
    std::string CallLog() const {
        std::string text(static_cast<std::size_t>(callLog(nullptr, 0)) + 1, '\0');
        text.resize(static_cast<std::size_t>(callLog(&text[0], static_cast<std::int32_t>(text.size()))));
        return text;
    }

    // Same two-call pattern as CallLog, applied to the log of cash movements.
    std::string CashLog() const {
        std::string text(static_cast<std::size_t>(cashLog(nullptr, 0)) + 1, '\0');
        text.resize(static_cast<std::size_t>(cashLog(&text[0], static_cast<std::int32_t>(text.size()))));
        return text;
    }
};

class MvSimTest : public ::testing::Test {
protected:
    // The ASSERT ends the test if loading fails. reset() puts cassettes, deposit, logs, callbacks
    // and settings back to their defaults (see ResetRestoresEverything), so every test starts from
    // the stock of 50 and 20 pieces.
    void SetUp() override {
        ASSERT_TRUE(lib.Load()) << "mvlogics.dll (natively mvlogics.so) beside the test, with every export";
        ASSERT_EQ(lib.reset(), MVSIM_OK);
        ClearReceived();
        SetHook(nullptr);
    }

    // The hook is cleared before reset so that no hook from the ended test runs during it. EXPECT
    // is used instead of ASSERT so that freeing still happens if reset fails.
    void TearDown() override {
        if (lib.handle == nullptr) return;
        SetHook(nullptr);
        EXPECT_EQ(lib.reset(), MVSIM_OK);
        EXPECT_TRUE(platform::FreeDynamicLibrary(lib.handle));
    }

    // Registered, initialised with the given settings and logged in.
    void Start(const char* initSettings = "SimCallbacks:inline;") {
        // Registration, initialisation and login come in this order because cash operations fail
        // with NOT_INITIALISED or NOT_LOGGED_IN otherwise. The default inline mode delivers each
        // callback before the call returns, so Texts() is complete without a flush.
        ASSERT_EQ(lib.registerEventsMV(&StatusCallback, &ErrorCallback, &CashLevelCallback, reply), 0);
        // The reply text is printed if initialisation fails.
        ASSERT_EQ(lib.initMV("Type:RS232;Name:COM1;", initSettings, reply), 0) << reply;
        ASSERT_EQ(lib.loginStrMV("1", "1", reply), 0) << reply;
    }

    // The counts of all nine cassettes, smallest first.
    std::vector<std::int32_t> Counts() const {
        // Counts are in kAll order; a value that is not a denomination would read -1.
        std::vector<std::int32_t> counts;
        for (std::int32_t d : kAll) counts.push_back(lib.getCount(d));
        return counts;
    }

    // Amounts are in hundredths of a krona, matching the column note in the payout test: 100 is 1
    // kr and 50000 is 500 kr. The four smallest are coins, the rest notes.
    static constexpr std::int32_t kAll[9] = {100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000};
    Library lib;
    // Zeroed reply buffer of the size the interface defines, reused by every call and streamed
    // after a failed ASSERT.
    char reply[mvlogics::kMVReplySize] = {};
};

// ---- cassettes and deposit --------------------------------------------------------

TEST_F(MvSimTest, StartsWithDefaultCassettesAndAnEmptyDeposit) {
    // The defaults are 50 of each coin and 20 of each note; 2500 is not a denomination, so its
    // count reads -1.
    EXPECT_EQ(Counts(), (std::vector<std::int32_t>{50, 50, 50, 50, 20, 20, 20, 20, 20}));
    EXPECT_EQ(lib.depositAmount(), 0);
    EXPECT_EQ(lib.getCount(2500), -1);
}

TEST_F(MvSimTest, InsertedCashIsCountedWithBusyThenIdleReports) {
    Start();
    EXPECT_EQ(lib.insert(2000), MVSIM_OK);
    EXPECT_EQ(lib.insert(500), MVSIM_OK);
    EXPECT_EQ(lib.insert(10000), MVSIM_OK);
    // Each insert reports busy with the old total, then idle with the new one, all in mode 0: 0 to
    // 2000, then 2500, then 12500.
    EXPECT_THAT(Texts(), ElementsAre("S(0,1,0)", "S(2000,0,0)", "S(2000,1,0)", "S(2500,0,0)", "S(2500,1,0)",
                                     "S(12500,0,0)"));
    EXPECT_EQ(lib.depositAmount(), 12500);
    // Counted cash waits in the deposit; the cassettes are untouched.
    EXPECT_EQ(Counts(), (std::vector<std::int32_t>{50, 50, 50, 50, 20, 20, 20, 20, 20}));
    // Inline mode: every callback ran on the test thread itself.
    for (std::thread::id id : Threads()) EXPECT_EQ(id, std::this_thread::get_id());
}

// The refusals come in order: not initialised, then not logged in, then an unknown denomination,
// including zero and negative values.
TEST_F(MvSimTest, InsertIsRefusedWithoutCountingWhenItCannotBeTaken) {
    EXPECT_EQ(lib.insert(2000), MVSIM_E_NOT_INITIALISED);
    ASSERT_EQ(lib.registerEventsMV(&StatusCallback, &ErrorCallback, &CashLevelCallback, reply), 0);
    // An empty port text is still accepted by initMV.
    ASSERT_EQ(lib.initMV("", "SimCallbacks:inline;", reply), 0);
    EXPECT_EQ(lib.insert(2000), MVSIM_E_NOT_LOGGED_IN);
    ASSERT_EQ(lib.loginStrMV("1", "1", reply), 0);
    EXPECT_EQ(lib.insert(2500), MVSIM_E_UNKNOWN_DENOMINATION);
    EXPECT_EQ(lib.insert(0), MVSIM_E_UNKNOWN_DENOMINATION);
    EXPECT_EQ(lib.insert(-2000), MVSIM_E_UNKNOWN_DENOMINATION);
    // A cassette with one place left takes one more piece into the deposit.
    ASSERT_EQ(lib.setCount(50000, 999), MVSIM_OK);
    // With the default capacity of 1000, a count of 999 leaves room for one more piece, which
    // waits in the deposit.
    EXPECT_EQ(lib.insert(50000), MVSIM_OK);
    ClearReceived();
    // The waiting piece counts against the cassette, so 999 plus 1 is full. The second note is
    // refused with no status report, and the deposit stays at 50000.
    EXPECT_EQ(lib.insert(50000), MVSIM_E_CASSETTE_FULL);
    EXPECT_THAT(Texts(), IsEmpty());
    EXPECT_EQ(lib.depositAmount(), 50000);
    // Nor can the count be set above what the cassette can still hold.
    EXPECT_EQ(lib.setCount(50000, 1000), MVSIM_E_BAD_ARGUMENT);
    EXPECT_EQ(lib.setCount(50000, -1), MVSIM_E_BAD_ARGUMENT);
    EXPECT_EQ(lib.setCount(300, 1), MVSIM_E_UNKNOWN_DENOMINATION);
}

// ---- payout ------------------------------------------------------------------------------

TEST_F(MvSimTest, PayoutStoresTheDepositAndPaysExactChange) {
    Start();
    ASSERT_EQ(lib.insert(10000), MVSIM_OK);
    ClearReceived();
    lib.clearLogs();
    // The deposit text makes the 100 kr note be stored before change is paid.
    ASSERT_EQ(lib.payoutMV(3000, 10000, "DispenseChange-Deposit clear", reply), 0) << reply;
    EXPECT_EQ(lib.depositAmount(), 0);
    //                                          1   2   5  10  20  50 100 200 500 kr
    EXPECT_EQ(Counts(), (std::vector<std::int32_t>{50, 50, 50, 49, 19, 20, 21, 20, 20}));
    // One busy and one idle report in payout mode 2; the busy report carries the deposit amount.
    EXPECT_THAT(Texts(), ElementsAre("S(10000,1,2)", "S(0,0,2)"));
    // The cash log records the amounts, the pieces stored, paid and returned as denomination x
    // count, "-" for none, and the text.
    EXPECT_EQ(lib.CashLog(),
              "payoutMV: dispense=3000 deposit=10000 held=10000 stored=10000x1 paid=2000x1,1000x1 returned=- "
              "text=DispenseChange-Deposit clear\n");
    EXPECT_EQ(lib.CallLog(), "payoutMV(3000,10000,DispenseChange-Deposit clear)\n");
}

TEST_F(MvSimTest, PayoutBacksOffFromLargePiecesWhenSmallerCassettesRunShort) {
    Start();
    // 60 kr from one 50 and three 20s (no 10s): the 50 must be left in.
    for (std::int32_t d : kAll) ASSERT_EQ(lib.setCount(d, 0), MVSIM_OK);
    ASSERT_EQ(lib.setCount(5000, 1), MVSIM_OK);
    ASSERT_EQ(lib.setCount(2000, 3), MVSIM_OK);
    // Taking the 50 kr note first would leave 10 kr with no smaller pieces, so the search drops it
    // and pays 20 + 20 + 20.
    ASSERT_EQ(lib.payoutMV(6000, 0, "", reply), 0) << reply;
    EXPECT_EQ(lib.getCount(2000), 0);
    EXPECT_EQ(lib.getCount(5000), 1);
}

TEST_F(MvSimTest, DepositedPiecesCanBePaidOutAgain) {
    Start();
    for (std::int32_t d : kAll) ASSERT_EQ(lib.setCount(d, 0), MVSIM_OK);
    ASSERT_EQ(lib.insert(5000), MVSIM_OK);
    ASSERT_EQ(lib.insert(2000), MVSIM_OK);
    // Both notes are stored first; the 20 kr note just stored is then paid, which leaves the 50 kr
    // note and the 20 kr cassette back at zero.
    ASSERT_EQ(lib.payoutMV(2000, 7000, "DispenseChange-Deposit clear", reply), 0) << reply;
    EXPECT_EQ(lib.getCount(5000), 1);
    EXPECT_EQ(lib.getCount(2000), 0);
}

struct PayoutFailure {
    const char* name;
    const char* settings;
    // Inserts a 100 kr note before the payout, so the failure has an open deposit to leave alone.
    bool insertFirst;
    // Empties the 1 kr and 2 kr cassettes so that some amounts cannot be made.
    bool emptySmallCoins;
    std::int32_t dispense;
    std::int32_t deposit;
    // The code payoutMV should return, which the reply text must also contain.
    std::int16_t expected;
};

class MvSimPayoutFailure : public MvSimTest, public ::testing::WithParamInterface<PayoutFailure> {};

// Whatever fails, nothing is paid, the deposit stays open, the cassettes keep
// their counts and the device reports nothing.
TEST_P(MvSimPayoutFailure, LeavesDepositAndCassettesAsTheyWere) {
    const PayoutFailure& c = GetParam();
    Start(c.settings);
    if (c.emptySmallCoins) {
        ASSERT_EQ(lib.setCount(100, 0), MVSIM_OK);
        ASSERT_EQ(lib.setCount(200, 0), MVSIM_OK);
    }
    if (c.insertFirst) {
        ASSERT_EQ(lib.insert(10000), MVSIM_OK);
    }
    const std::vector<std::int32_t> before = Counts();
    const std::int32_t deposit = lib.depositAmount();
    ClearReceived();
    lib.clearLogs();
    // Filling the reply with 'x' lets the test see that the library writes a terminator inside the
    // buffer even on failure.
    std::memset(reply, 'x', sizeof reply);
    EXPECT_EQ(lib.payoutMV(c.dispense, c.deposit, "DispenseChange-Deposit clear", reply), c.expected);
    EXPECT_LT(std::strlen(reply), sizeof reply);
    EXPECT_THAT(reply, ::testing::HasSubstr(std::to_string(c.expected)));
    // Neither the stored deposit nor any payout touched the cassettes.
    EXPECT_EQ(Counts(), before);
    EXPECT_EQ(lib.depositAmount(), deposit);
    EXPECT_THAT(Texts(), IsEmpty());
    EXPECT_EQ(lib.CashLog(), "");
}

// 30 is 0.30 kr, below the smallest coin. 3 kr cannot be made from 5 kr coins alone. 1830100 is
// 18,301 kr, one krona more than the 900 + 17,400 kr stock, with the limit set to 0. 33400 exceeds
// 33300, and 100100 exceeds the default limit of 100000 that the settings cases show. The test
// names come from the name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, MvSimPayoutFailure,
    ::testing::Values(
        PayoutFailure{"OreCannotBePaid", "SimCallbacks:inline;", true, false, 30, 10000, MVSIM_E_CANNOT_MAKE_CHANGE},
        PayoutFailure{"ThreeKronorWithoutSmallCoins", "SimCallbacks:inline;", true, true, 300, 10000,
                      MVSIM_E_CANNOT_MAKE_CHANGE},
        // The stock is 900 kr in coins and 17,400 kr in notes; limit lifted.
        PayoutFailure{"MoreThanTheStock", "SimCallbacks:inline;AskPayOutAmountLimit:0;", false, false, 1830100, 0,
                      MVSIM_E_CANNOT_MAKE_CHANGE},
        PayoutFailure{"NegativeDispense", "SimCallbacks:inline;", true, false, -100, 10000, MVSIM_E_NEGATIVE_AMOUNT},
        PayoutFailure{"NegativeDeposit", "SimCallbacks:inline;", true, false, 100, -1, MVSIM_E_NEGATIVE_AMOUNT},
        PayoutFailure{"AboveTheLimit", "SimCallbacks:inline;AskPayOutAmountLimit:33300;", true, false, 33400, 10000,
                      MVSIM_E_ABOVE_LIMIT},
        PayoutFailure{"AboveTheDefaultLimit", "SimCallbacks:inline;", false, false, 100100, 0,
                      MVSIM_E_ABOVE_LIMIT}),
    [](const ::testing::TestParamInfo<PayoutFailure>& info) { return std::string(info.param.name); });

// The limit is inclusive: an amount equal to it is paid.
TEST_F(MvSimTest, PayoutAtTheLimitIsAllowed) {
    Start("SimCallbacks:inline;AskPayOutAmountLimit:33300;");
    EXPECT_EQ(lib.payoutMV(33300, 0, "", reply), 0) << reply;
}

TEST_F(MvSimTest, RepayReturnsTheDepositAndLeavesTheCassettes) {
    Start();
    ASSERT_EQ(lib.insert(2000), MVSIM_OK);
    ASSERT_EQ(lib.insert(1000), MVSIM_OK);
    const std::vector<std::int32_t> before = Counts();
    ClearReceived();
    // "EndDeposit-Repay" gives every deposited piece back instead of storing it.
    ASSERT_EQ(lib.payoutMV(0, 0, "EndDeposit-Repay", reply), 0) << reply;
    EXPECT_EQ(lib.depositAmount(), 0);
    EXPECT_EQ(Counts(), before);
    EXPECT_THAT(Texts(), ElementsAre("S(3000,1,2)", "S(0,0,2)"));
    // Returned pieces are listed in the order they were inserted.
    EXPECT_THAT(lib.CashLog(), ::testing::HasSubstr("stored=- paid=- returned=2000x1,1000x1 text=EndDeposit-Repay\n"));
}

TEST_F(MvSimTest, EndWithoutChangeKeepsTheDepositInTheCassettes) {
    Start();
    ASSERT_EQ(lib.insert(2000), MVSIM_OK);
    ASSERT_EQ(lib.insert(1000), MVSIM_OK);
    // "EndDeposit-NoChange" stores the deposit without paying anything: 20 kr goes from 20 to 21
    // and 10 kr from 50 to 51.
    ASSERT_EQ(lib.payoutMV(0, 3000, "EndDeposit-NoChange", reply), 0) << reply;
    EXPECT_EQ(lib.depositAmount(), 0);
    EXPECT_EQ(lib.getCount(2000), 21);
    EXPECT_EQ(lib.getCount(1000), 51);
}

// ---- regret and change ----------------------------------------------------------------

TEST_F(MvSimTest, RegretReturnsTheLastPieceOrAllCash) {
    Start();
    ASSERT_EQ(lib.insert(2000), MVSIM_OK);
    ASSERT_EQ(lib.insert(500), MVSIM_OK);
    ASSERT_EQ(lib.insert(1000), MVSIM_OK);
    const std::vector<std::int32_t> before = Counts();
    ClearReceived();
    // The last-note type returns only the last piece, the 10 kr coin, leaving 2500.
    ASSERT_EQ(lib.regretMV(mvlogics::kRegretLastNote, reply), 0) << reply;
    EXPECT_EQ(lib.depositAmount(), 2500);
    ASSERT_EQ(lib.regretMV(mvlogics::kRegretAllCash, reply), 0) << reply;
    EXPECT_EQ(lib.depositAmount(), 0);
    EXPECT_EQ(Counts(), before);
    // Regret reports run in mode 1, one busy/idle pair per call.
    EXPECT_THAT(Texts(), ElementsAre("S(3500,1,1)", "S(2500,0,1)", "S(2500,1,1)", "S(0,0,1)"));
    // The cash log shows the last-note type as 0 and all-cash as 1, and the pieces returned in
    // insertion order.
    EXPECT_EQ(lib.CashLog(), "regretMV: type=0 returned=1000x1\nregretMV: type=1 returned=2000x1,500x1\n");
}

TEST_F(MvSimTest, RegretRefusesUnknownTypesAndAnEmptyDeposit) {
    Start();
    // An empty deposit is refused before the type is examined, even for the valid type 0.
    EXPECT_EQ(lib.regretMV(0, reply), MVSIM_E_DEPOSIT_EMPTY);
    ASSERT_EQ(lib.insert(2000), MVSIM_OK);
    ClearReceived();
    // Types other than 0 and 1 are refused without reports and without touching the deposit.
    for (std::int32_t type : {2, -1, 1000}) {
        EXPECT_EQ(lib.regretMV(type, reply), MVSIM_E_UNKNOWN_REGRET_TYPE) << type;
    }
    EXPECT_EQ(lib.depositAmount(), 2000);
    EXPECT_THAT(Texts(), IsEmpty());
}

TEST_F(MvSimTest, ChangePaysTheDepositBackInSmallerPieces) {
    Start();
    ASSERT_EQ(lib.insert(10000), MVSIM_OK);
    ClearReceived();
    ASSERT_EQ(lib.changeMV(reply), 0) << reply;
    EXPECT_EQ(lib.depositAmount(), 0);
    // The 100 kr note is stored (20 to 21) and paid back as two 50 kr notes (20 to 18), in mode 3.
    EXPECT_EQ(lib.getCount(10000), 21);
    EXPECT_EQ(lib.getCount(5000), 18);
    EXPECT_THAT(Texts(), ElementsAre("S(10000,1,3)", "S(0,0,3)"));
    EXPECT_EQ(lib.CashLog(), "changeMV: stored=10000x1 paid=5000x2\n");
}

TEST_F(MvSimTest, ChangeThatCannotBeMadeKeepsTheDeposit) {
    Start();
    EXPECT_EQ(lib.changeMV(reply), MVSIM_E_DEPOSIT_EMPTY);
    // A 1 kr deposit cannot be split, so it stays in the deposit and is not stored; the 1 kr
    // cassette stays at 50.
    ASSERT_EQ(lib.insert(100), MVSIM_OK);  // nothing is smaller than 1 kr
    EXPECT_EQ(lib.changeMV(reply), MVSIM_E_CANNOT_MAKE_CHANGE);
    EXPECT_EQ(lib.depositAmount(), 100);
    EXPECT_EQ(lib.getCount(100), 50);
}

// ---- cash levels ---------------------------------------------------------------------------

struct LevelCase {
    const char* name;
    const char* settings;
    std::int32_t count20;  // 20 kr notes before
    bool deposit;          // true: a 20 kr note is deposited and stored; false: one is paid out
    const char* expected;  // the cash-level report, or "" for none
};

class MvSimCashLevel : public MvSimTest, public ::testing::WithParamInterface<LevelCase> {};

// The deposit path inserts a 20 kr note and stores it, so the count rises by one. The other path
// pays one 20 kr note, so it falls by one. Any level report follows the two status reports.
TEST_P(MvSimCashLevel, ReportsTheCountAtTheLevels) {
    const LevelCase& c = GetParam();
    Start(c.settings);
    ASSERT_EQ(lib.setCount(2000, c.count20), MVSIM_OK);
    if (c.deposit) {
        ASSERT_EQ(lib.insert(2000), MVSIM_OK);
        ClearReceived();
        ASSERT_EQ(lib.payoutMV(0, 2000, "EndDeposit-NoChange", reply), 0) << reply;
        std::vector<std::string> expected = {"S(2000,1,2)", "S(0,0,2)"};
        // An empty expected text means no level report may follow.
        if (*c.expected != '\0') expected.push_back(c.expected);
        EXPECT_EQ(Texts(), expected);
    } else {
        ClearReceived();
        ASSERT_EQ(lib.payoutMV(2000, 0, "DispenseChange-Zero clear", reply), 0) << reply;
        std::vector<std::string> expected = {"S(0,1,2)", "S(0,0,2)"};
        if (*c.expected != '\0') expected.push_back(c.expected);
        EXPECT_EQ(Texts(), expected);
    }
}

// The low level defaults to 10 and counts at or below it are reported: 12 to 11 is silent, 11 to
// 10 is reported, and 1 to 0 reads as empty. The high level reports only above it: 20 to 21 with
// level 21 is silent, 21 to 22 is reported, and by default 950 to 951 is reported. A count
// reaching capacity reads "Blocked - full" with the capacity, whether that is 1000 or a configured
// 30. A low level of 900 is accepted, so 901 to 900 is reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, MvSimCashLevel,
    ::testing::Values(
        LevelCase{"AboveLow", "SimCallbacks:inline;", 12, false, ""},
        LevelCase{"AtLow", "SimCallbacks:inline;", 11, false, "L(2000,10,10 left - low level: 20 kr notes)"},
        LevelCase{"Empty", "SimCallbacks:inline;", 1, false, "L(2000,0,0 left - empty: 20 kr notes)"},
        LevelCase{"ConfiguredLow", "SimCallbacks:inline;SimLowLevel:25;", 20, false,
                  "L(2000,19,19 left - low level: 20 kr notes)"},
        LevelCase{"AtHigh", "SimCallbacks:inline;SimHighLevel:21;", 20, true, ""},
        LevelCase{"AboveHigh", "SimCallbacks:inline;SimHighLevel:21;", 21, true,
                  "L(2000,22,22 stored - high level: 20 kr notes)"},
        LevelCase{"DefaultHighAbove900", "SimCallbacks:inline;", 950, true,
                  "L(2000,951,951 stored - high level: 20 kr notes)"},
        LevelCase{"Full", "SimCallbacks:inline;", 999, true, "L(2000,1000,Blocked - full: 20 kr notes (1000))"},
        LevelCase{"LowLevelAtItsCap", "SimCallbacks:inline;SimLowLevel:900;", 901, false,
                  "L(2000,900,900 left - low level: 20 kr notes)"},
        // A full cassette is reported as full even below the high level.
        LevelCase{"FullAtConfiguredCapacity", "SimCallbacks:inline;SimCapacity:30;", 29, true,
                  "L(2000,30,Blocked - full: 20 kr notes (30))"}),
    [](const ::testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

TEST_F(MvSimTest, OnlyCassettesThatChangedAreReportedSmallestFirst) {
    // A low level of 19 makes the 20 kr cassette low after one note leaves it.
    Start("SimCallbacks:inline;SimLowLevel:19;");
    // 30 kr takes a 20 kr note and a 10 kr coin; the 10 kr cassette goes
    // low, as does the 20 kr one; the other low cassettes stay silent.
    ASSERT_EQ(lib.setCount(1000, 5), MVSIM_OK);
    // The 200 kr cassette is already low at 3, but it is not touched by this payout, so it sends
    // no report.
    ASSERT_EQ(lib.setCount(20000, 3), MVSIM_OK);
    ClearReceived();
    ASSERT_EQ(lib.payoutMV(3000, 0, "", reply), 0) << reply;
    // The reports come after the status pair, the 10 kr cassette (5 to 4) before the 20 kr one (20
    // to 19).
    EXPECT_THAT(Texts(), ElementsAre("S(0,1,2)", "S(0,0,2)", "L(1000,4,4 left - low level: 10 kr coins)",
                                     "L(2000,19,19 left - low level: 20 kr notes)"));
}

// ---- jam and errors -------------------------------------------------------------------------

TEST_F(MvSimTest, JamWhileCountingBlocksCashUntilReset) {
    Start();
    ASSERT_EQ(lib.insert(1000), MVSIM_OK);
    // The jam is armed, not raised: it happens on the next insert.
    ASSERT_EQ(lib.injectJam(), MVSIM_OK);
    ClearReceived();
    EXPECT_EQ(lib.insert(2000), MVSIM_E_DEVICE_ERROR);
    // The jamming insert reports busy, then status 2, then error 31, whose texts name a note and
    // its path. The 10 kr already counted stays in the deposit.
    EXPECT_THAT(Texts(), ElementsAre("S(1000,1,0)", "S(1000,2,0)", "E(31|Note jam|20 kr note stuck in the note path)"));
    EXPECT_EQ(lib.depositAmount(), 1000);

    ClearReceived();
    EXPECT_EQ(lib.insert(100), MVSIM_E_DEVICE_ERROR);
    // While jammed, every cash operation and askPayoutMV fails with no reports at all.
    EXPECT_EQ(lib.payoutMV(0, 1000, "EndDeposit-NoChange", reply), MVSIM_E_DEVICE_ERROR);
    EXPECT_EQ(lib.regretMV(1, reply), MVSIM_E_DEVICE_ERROR);
    EXPECT_EQ(lib.changeMV(reply), MVSIM_E_DEVICE_ERROR);
    EXPECT_EQ(lib.askPayoutMV(100, reply), MVSIM_E_DEVICE_ERROR);
    EXPECT_THAT(Texts(), IsEmpty());

    ASSERT_EQ(lib.resetMV(reply), 0) << reply;
    // resetMV reports idle in mode 4 and keeps the open deposit, which then grows to 1100 with the
    // next coin.
    EXPECT_THAT(Texts(), ElementsAre("S(1000,0,4)"));
    EXPECT_EQ(lib.insert(100), MVSIM_OK);
    EXPECT_EQ(lib.depositAmount(), 1100);
}

TEST_F(MvSimTest, CoinJamNamesTheCoinPath) {
    Start();
    ASSERT_EQ(lib.injectJam(), MVSIM_OK);
    EXPECT_EQ(lib.insert(500), MVSIM_E_DEVICE_ERROR);
    // A coin denomination gives a coin jam and names the coin path.
    EXPECT_THAT(Texts(), ElementsAre("S(0,1,0)", "S(0,2,0)", "E(31|Coin jam|5 kr coin stuck in the coin path)"));
}

TEST_F(MvSimTest, InjectedErrorIsReportedAndClearedByReset) {
    // injectError needs an initialised device.
    EXPECT_EQ(lib.injectError(5, "x", "y"), MVSIM_E_NOT_INITIALISED);
    Start();
    ASSERT_EQ(lib.injectError(77, "Cassette door open", nullptr), MVSIM_OK);
    // The error is reported at once; the null extra text arrives as an empty string.
    EXPECT_THAT(Texts(), ElementsAre("E(77|Cassette door open|)"));
    // The error blocks payouts until resetMV clears it.
    EXPECT_EQ(lib.payoutMV(0, 0, "", reply), MVSIM_E_DEVICE_ERROR);
    ASSERT_EQ(lib.resetMV(reply), 0);
    EXPECT_EQ(lib.payoutMV(0, 0, "", reply), 0);
}

TEST_F(MvSimTest, ResetAlsoDisarmsAJamNotYetHappened) {
    Start();
    ASSERT_EQ(lib.injectJam(), MVSIM_OK);
    // resetMV also disarms a jam that has not yet happened, so the next insert succeeds.
    ASSERT_EQ(lib.resetMV(reply), 0);
    EXPECT_EQ(lib.insert(2000), MVSIM_OK);
}

// ---- order of calls -----------------------------------------------------------------------

TEST_F(MvSimTest, CallsOutOfOrderGiveTheirCodes) {
    // Every entry point except initMV refuses before initialisation, exitMV included.
    EXPECT_EQ(lib.payoutMV(0, 0, "", reply), MVSIM_E_NOT_INITIALISED);
    EXPECT_EQ(lib.loginStrMV("1", "1", reply), MVSIM_E_NOT_INITIALISED);
    EXPECT_EQ(lib.logoutMV(reply), MVSIM_E_NOT_INITIALISED);
    EXPECT_EQ(lib.resetMV(reply), MVSIM_E_NOT_INITIALISED);
    EXPECT_EQ(lib.askPayoutMV(0, reply), MVSIM_E_NOT_INITIALISED);
    EXPECT_EQ(lib.exitMV(reply), MVSIM_E_NOT_INITIALISED);
    ASSERT_EQ(lib.initMV("", "SimCallbacks:inline;", reply), 0);
    EXPECT_EQ(lib.initMV("", "SimCallbacks:inline;", reply), MVSIM_E_ALREADY_INITIALISED);
    // Once initialised, cash operations and logout also need a login.
    EXPECT_EQ(lib.payoutMV(0, 0, "", reply), MVSIM_E_NOT_LOGGED_IN);
    EXPECT_EQ(lib.changeMV(reply), MVSIM_E_NOT_LOGGED_IN);
    EXPECT_EQ(lib.regretMV(0, reply), MVSIM_E_NOT_LOGGED_IN);
    EXPECT_EQ(lib.logoutMV(reply), MVSIM_E_NOT_LOGGED_IN);
    // Asking and resetting need no login.
    EXPECT_EQ(lib.askPayoutMV(100, reply), 0);
    EXPECT_EQ(lib.resetMV(reply), 0);
    ASSERT_EQ(lib.exitMV(reply), 0);
    // After exitMV the device can be initialised again.
    EXPECT_EQ(lib.initMV("", "SimCallbacks:inline;", reply), 0);
}

// Logout returns the open deposit, reports idle in mode 5, and leaves the cassettes as they were.
TEST_F(MvSimTest, LogoutGivesAnOpenDepositBackAndEndsCashOperations) {
    Start();
    ASSERT_EQ(lib.insert(2000), MVSIM_OK);
    const std::vector<std::int32_t> before = Counts();
    ClearReceived();
    ASSERT_EQ(lib.logoutMV(reply), 0) << reply;
    EXPECT_THAT(Texts(), ElementsAre("S(0,0,5)"));
    EXPECT_EQ(lib.depositAmount(), 0);
    EXPECT_EQ(Counts(), before);
    EXPECT_EQ(lib.CashLog(), "logoutMV: returned=2000x1\n");
    EXPECT_EQ(lib.insert(2000), MVSIM_E_NOT_LOGGED_IN);
    // A new login (as after a change of cashier) opens the device again.
    ASSERT_EQ(lib.loginStrMV("1", "2", reply), 0);
    EXPECT_EQ(lib.insert(2000), MVSIM_OK);
}

TEST_F(MvSimTest, LogoutWhileInErrorReportsTheError) {
    Start();
    // An injected error makes the logout report status 2 instead of 0.
    ASSERT_EQ(lib.injectError(5, "Door open", ""), MVSIM_OK);
    ClearReceived();
    ASSERT_EQ(lib.logoutMV(reply), 0) << reply;
    EXPECT_THAT(Texts(), ElementsAre("S(0,2,5)"));
}

TEST_F(MvSimTest, SecondLoginWithoutLogoutKeepsTheOpenDeposit) {
    Start();
    ASSERT_EQ(lib.insert(2000), MVSIM_OK);
    // A login without a logout in between does not return the open deposit.
    ASSERT_EQ(lib.loginStrMV("1", "2", reply), 0) << reply;
    EXPECT_EQ(lib.depositAmount(), 2000);
    ASSERT_EQ(lib.payoutMV(0, 2000, "EndDeposit-NoChange", reply), 0) << reply;
    EXPECT_EQ(lib.getCount(2000), 21);
    EXPECT_EQ(lib.CashLog(), "payoutMV: dispense=0 deposit=2000 held=2000 stored=2000x1 paid=- returned=- "
                             "text=EndDeposit-NoChange\n");
}

TEST_F(MvSimTest, SimulatedInitFailureLeavesTheDeviceUninitialised) {
    // SimFailInit makes initMV return the given code and put it in the reply; the device stays
    // uninitialised, so a plain init afterwards succeeds.
    EXPECT_EQ(lib.initMV("", "SimFailInit:7;SimCallbacks:inline;", reply), 7);
    EXPECT_THAT(reply, ::testing::HasSubstr("7"));
    EXPECT_EQ(lib.loginStrMV("1", "1", reply), MVSIM_E_NOT_INITIALISED);
    EXPECT_EQ(lib.initMV("", "SimCallbacks:inline;", reply), 0);
}

TEST_F(MvSimTest, AskPayoutAnswersWithoutPaying) {
    Start("SimCallbacks:inline;AskPayOutAmountLimit:50000;");
    const std::vector<std::int32_t> before = Counts();
    // 123 kr is within both the limit and the stock; 501 kr exceeds the limit of 500 kr; a
    // negative amount is refused; 1.50 kr cannot be made from whole kronor.
    EXPECT_EQ(lib.askPayoutMV(12300, reply), 0);
    EXPECT_EQ(lib.askPayoutMV(50100, reply), MVSIM_E_ABOVE_LIMIT);
    EXPECT_EQ(lib.askPayoutMV(-1, reply), MVSIM_E_NEGATIVE_AMOUNT);
    EXPECT_EQ(lib.askPayoutMV(150, reply), MVSIM_E_CANNOT_MAKE_CHANGE);
    EXPECT_EQ(Counts(), before);
    EXPECT_THAT(Texts(), IsEmpty());
}

TEST_F(MvSimTest, AskPayoutDoesNotCountTheOpenDeposit) {
    Start();
    for (std::int32_t d : kAll) ASSERT_EQ(lib.setCount(d, 0), MVSIM_OK);
    ASSERT_EQ(lib.insert(5000), MVSIM_OK);
    // The 50 kr note is only in the deposit, and every cassette is empty, so the stock alone
    // cannot pay it.
    EXPECT_EQ(lib.askPayoutMV(5000, reply), MVSIM_E_CANNOT_MAKE_CHANGE);
    // The payout itself stores the deposit first and can pay it.
    EXPECT_EQ(lib.payoutMV(5000, 5000, "DispenseChange-Deposit clear", reply), 0) << reply;
}

// ---- the call log -----------------------------------------------------------------------

TEST_F(MvSimTest, CallLogHasOneLinePerEntryPointCall) {
    // Failed calls and calls with null arguments are logged too; insert and the other control
    // functions are not. Callback pointers appear as set or null, a null text as empty, and the
    // newline in "a\nb" as a space so that each call stays on one line.
    Start();
    ASSERT_EQ(lib.insert(10000), MVSIM_OK);
    EXPECT_EQ(lib.payoutMV(3000, 10000, "DispenseChange-Deposit clear", reply), 0);
    EXPECT_EQ(lib.regretMV(5, reply), MVSIM_E_UNKNOWN_REGRET_TYPE);
    EXPECT_EQ(lib.loginMV(3, 42, reply), 0);
    EXPECT_EQ(lib.askPayoutMV(500, reply), 0);
    EXPECT_EQ(lib.payoutMV(0, 0, nullptr, nullptr), 0);
    EXPECT_EQ(lib.registerEventsMV(nullptr, &ErrorCallback, nullptr, reply), 0);
    EXPECT_EQ(lib.initMV("a\nb", nullptr, reply), MVSIM_E_ALREADY_INITIALISED);
    EXPECT_EQ(lib.changeMV(reply), MVSIM_E_DEPOSIT_EMPTY);
    EXPECT_EQ(lib.resetMV(reply), 0);
    EXPECT_EQ(lib.logoutMV(reply), 0);
    EXPECT_EQ(lib.exitMV(reply), 0);
    EXPECT_EQ(lib.CallLog(),
              "registerEventsMV(set,set,set)\n"
              "initMV(Type:RS232;Name:COM1;,SimCallbacks:inline;)\n"
              "loginStrMV(1,1)\n"
              "payoutMV(3000,10000,DispenseChange-Deposit clear)\n"
              "regretMV(5)\n"
              "loginMV(3,42)\n"
              "askPayoutMV(500)\n"
              "payoutMV(0,0,)\n"
              "registerEventsMV(null,set,null)\n"
              "initMV(a b,)\n"
              "changeMV()\n"
              "resetMV()\n"
              "logoutMV()\n"
              "exitMV()\n");
}

TEST_F(MvSimTest, EachLogKeepsItsLast1000Lines) {
    Start();
    // The logs are cleared first, so after 1005 payouts exactly the first five lines, t0 to t4,
    // have been dropped from each log.
    lib.clearLogs();
    for (int i = 0; i < 1005; ++i) {
        ASSERT_EQ(lib.payoutMV(0, 0, ("t" + std::to_string(i)).c_str(), nullptr), 0);
    }
    const std::string calls = lib.CallLog();
    const std::string cash = lib.CashLog();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1000);
    EXPECT_EQ(std::count(cash.begin(), cash.end(), '\n'), 1000);
    EXPECT_EQ(calls.substr(0, calls.find('\n')), "payoutMV(0,0,t5)");
    EXPECT_THAT(calls, ::testing::EndsWith("\npayoutMV(0,0,t1004)\n"));
    EXPECT_THAT(cash.substr(0, cash.find('\n')), ::testing::EndsWith(" text=t5"));
    EXPECT_THAT(cash, ::testing::EndsWith(" text=t1004\n"));
}

TEST_F(MvSimTest, LogCopiesNeverOverrunTheCallersBuffer) {
    Start();
    const std::string whole = lib.CallLog();
    ASSERT_GT(whole.size(), 20u);
    const std::int32_t length = static_cast<std::int32_t>(whole.size());
    // A null buffer is never written, whatever size is passed; the full length is still returned.
    EXPECT_EQ(lib.callLog(nullptr, 100), length);
    char small[12];
    std::memset(small, '#', sizeof small);
    // A size of 10 copies 9 characters plus a terminator and leaves the bytes after it alone.
    EXPECT_EQ(lib.callLog(small, 10), length);
    EXPECT_EQ(std::string(small), whole.substr(0, 9));
    EXPECT_EQ(small[10], '#');
    EXPECT_EQ(small[11], '#');
    small[0] = '#';
    // A size of zero or less writes nothing, and a size of 1 writes only the terminator; every
    // call returns the full length.
    EXPECT_EQ(lib.callLog(small, 0), length);
    EXPECT_EQ(lib.callLog(small, -5), length);
    EXPECT_EQ(small[0], '#');
    EXPECT_EQ(lib.callLog(small, 1), length);
    EXPECT_EQ(small[0], '\0');
}

// ---- settings and arguments ----------------------------------------------------------------

struct SettingsCase {
    const char* name;
    std::string text;
    // A limit of 0 means no limit.
    std::int32_t limit;  // the payout limit in effect afterwards (0: none)
};

class MvSimSettings : public MvSimTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(MvSimSettings, InitAcceptsTheTextAndKeepsWhatDoesNotRead) {
    const SettingsCase& c = GetParam();
    std::memset(reply, 'x', sizeof reply);
    // initMV must succeed whatever the settings text contains, and its reply must stay terminated
    // within the buffer.
    ASSERT_EQ(lib.initMV("Type:RS232;Name:COM1;", c.text.c_str(), reply), 0);
    EXPECT_LT(std::strlen(reply), sizeof reply);
    ASSERT_EQ(lib.loginStrMV("1", "1", reply), 0);
    // The limit is probed exactly at its value, which succeeds, and 1 kr above it, which is
    // refused. With no limit, 10,000 kr is paid, which is within the stock.
    if (c.limit > 0) {
        EXPECT_EQ(lib.askPayoutMV(c.limit, reply), 0) << reply;
        EXPECT_EQ(lib.askPayoutMV(c.limit + 100, reply), MVSIM_E_ABOVE_LIMIT);
    } else {
        EXPECT_EQ(lib.askPayoutMV(1000000, reply), 0) << reply;
    }
}

// A value that does not read, a key without a value, an empty key, junk bytes and very long keys
// or values all leave the default of 100000 in place. A trailing semicolon is optional, blanks and
// letter case are ignored, the last repeated key wins, and 0 removes the limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, MvSimSettings,
    ::testing::Values(
        SettingsCase{"ServiceObjectDefaults",
                     "AskPayOutAmountLimit:100000;PayOutOkCheck:0;ChangeOkCheck:0;RegretOkCheck:0;"
                     "ForwardCallbackChangeOnly:1;LoggEveryCallback:0;LoggSendEvents:0;",
                     100000},
        SettingsCase{"BridgeLimit", "AskPayOutAmountLimit:33300;", 33300},
        SettingsCase{"Empty", "", 100000},
        SettingsCase{"OnlySeparators", ";;;:;:", 100000},
        SettingsCase{"KeyWithoutValue", "AskPayOutAmountLimit;", 100000},
        SettingsCase{"EmptyKey", ":500;", 100000},
        SettingsCase{"NotANumber", "AskPayOutAmountLimit:12abc;", 100000},
        SettingsCase{"TooLarge", "AskPayOutAmountLimit:99999999999999999999;", 100000},
        SettingsCase{"NoTrailingSemicolon", "AskPayOutAmountLimit:500", 500},
        SettingsCase{"BlanksAndCase", "  askpayoutamountlimit : 700 ;", 700},
        SettingsCase{"LastWins", "AskPayOutAmountLimit:500;AskPayOutAmountLimit:900;", 900},
        SettingsCase{"NoLimit", "AskPayOutAmountLimit:0;", 0},
        SettingsCase{"UnknownKeysAndBadSimValues",
                     "Foo:bar;SimCallbacks:maybe;SimLowLevel:-4;SimHighLevel:x;SimFailInit:abc;", 100000},
        SettingsCase{"BinaryJunk", std::string("\x01\xff:\xfe;\x7f;AskPayOutAmountLimit:\x80;"), 100000},
        SettingsCase{"VeryLong", std::string(100000, 'k') + ":" + std::string(100000, '9') + ";", 100000}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

// Every value that does not read or lies outside its range leaves its setting
// at the default: initMV succeeds, callbacks come from the worker, a count of
// 10 is low and 11 is not, 951 is high and 950 is not, a cassette holds 1000.
class MvSimBadValues : public MvSimTest, public ::testing::WithParamInterface<const char*> {};

// Checks each default in turn. Capacity is 1000, so setting 1001 fails. Paying 20 kr twice takes
// 12 to 10, silent at 11 and reported at 10. Storing 50 kr twice takes 949 to 951, silent at 950
// and reported at 951.
TEST_P(MvSimBadValues, KeepTheDefaults) {
    Start(GetParam());
    ASSERT_EQ(lib.setCount(20000, 1000), MVSIM_OK);
    EXPECT_EQ(lib.setCount(20000, 1001), MVSIM_E_BAD_ARGUMENT);
    ASSERT_EQ(lib.setCount(2000, 12), MVSIM_OK);
    ASSERT_EQ(lib.setCount(5000, 949), MVSIM_OK);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(lib.payoutMV(2000, 0, "", reply), 0) << reply;
        ASSERT_EQ(lib.insert(5000), MVSIM_OK);
        ASSERT_EQ(lib.payoutMV(0, 5000, "EndDeposit-NoChange", reply), 0) << reply;
    }
    // The bad callback mode leaves the worker thread in use, so flush(-1) waits until all queued
    // callbacks have been delivered before they are compared.
    ASSERT_EQ(lib.flush(-1), MVSIM_OK);
    EXPECT_THAT(Texts(), ElementsAre("S(0,1,2)", "S(0,0,2)", "S(0,1,0)", "S(5000,0,0)", "S(5000,1,2)", "S(0,0,2)",
                                     "S(0,1,2)", "S(0,0,2)", "L(2000,10,10 left - low level: 20 kr notes)",
                                     "S(0,1,0)", "S(5000,0,0)", "S(5000,1,2)", "S(0,0,2)",
                                     "L(5000,951,951 stored - high level: 50 kr notes)"));
    // Every callback came from a thread other than the test's, which confirms the worker default.
    for (std::thread::id id : Threads()) EXPECT_NE(id, std::this_thread::get_id());
}

// Each text gives every Sim key a value that fails either to read or to lie within range:
// negatives, non-numbers, 901, 32768, 0, fractions and unknown words.
INSTANTIATE_TEST_SUITE_P(
    BadTexts, MvSimBadValues,
    ::testing::Values("Foo:bar;SimCallbacks:maybe;SimLowLevel:-4;SimHighLevel:x;SimFailInit:abc;SimCapacity:0;",
                      "SimCallbacks:;SimLowLevel:901;SimHighLevel:-1;SimFailInit:1.5;SimCapacity:32768;",
                      "SimCallbacks:threads;SimLowLevel:12abc;SimHighLevel:32768;SimFailInit:99999;"
                      "SimCapacity:-1000;"));

TEST_F(MvSimTest, NullArgumentsAreHandled) {
    // No reply buffer anywhere, no texts, no callbacks.
    EXPECT_EQ(lib.registerEventsMV(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(lib.initMV(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(lib.loginStrMV(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(lib.insert(2000), MVSIM_OK);
    EXPECT_EQ(lib.regretMV(0, nullptr), 0);
    EXPECT_EQ(lib.insert(2000), MVSIM_OK);
    // The returned note (regret type 0) and the new note leave 2000 in the deposit, and a null
    // text stores it.
    EXPECT_EQ(lib.payoutMV(0, 2000, nullptr, nullptr), 0);  // an empty text: the deposit is stored
    EXPECT_EQ(lib.getCount(2000), 21);
    EXPECT_EQ(lib.askPayoutMV(100, nullptr), 0);
    EXPECT_EQ(lib.injectError(1, nullptr, nullptr), MVSIM_OK);
    EXPECT_EQ(lib.resetMV(nullptr), 0);
    EXPECT_EQ(lib.changeMV(nullptr), MVSIM_E_DEPOSIT_EMPTY);
    EXPECT_EQ(lib.logoutMV(nullptr), 0);
    EXPECT_EQ(lib.exitMV(nullptr), 0);
    // cashLog with a null buffer still returns the full length.
    EXPECT_EQ(lib.cashLog(nullptr, 50), static_cast<std::int32_t>(lib.CashLog().size()));
    EXPECT_THAT(Texts(), IsEmpty());
}

TEST_F(MvSimTest, NullErrorTextsArriveAsEmptyTexts) {
    Start();
    // Null error texts are passed on as empty strings rather than null pointers.
    ASSERT_EQ(lib.injectError(9, nullptr, nullptr), MVSIM_OK);
    EXPECT_THAT(Texts(), ElementsAre("E(9||)"));
}

TEST_F(MvSimTest, RepliesAreCutToTheBuffer) {
    const std::string port(2000, 'p');
    // The buffer is 8 bytes larger than the interface size, so the test can see that the library
    // writes no further than kMVReplySize bytes.
    char buffer[mvlogics::kMVReplySize + 8];
    std::memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(lib.initMV(port.c_str(), "SimCallbacks:inline;", buffer), 0);
    // The 2000-character port text makes the reply run to the maximum: kMVReplySize - 1 characters
    // plus a terminator, with the extra bytes left untouched.
    EXPECT_EQ(std::strlen(buffer), mvlogics::kMVReplySize - 1);
    for (std::size_t i = mvlogics::kMVReplySize; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], '#');
    std::memset(buffer, '#', sizeof buffer);
    const std::string text(1000, 't');
    ASSERT_EQ(lib.loginStrMV(text.c_str(), text.c_str(), buffer), 0);
    EXPECT_EQ(std::strlen(buffer), mvlogics::kMVReplySize - 1);
    EXPECT_EQ(buffer[mvlogics::kMVReplySize], '#');
}

// ---- the worker thread ---------------------------------------------------------------------

// One session: deposit, regret, payout with change, a low level, a jam and
// its reset, logout.
std::vector<std::string> RunSession(const Library& lib, char* reply) {
    // At 11 notes, paying one 20 kr note later reaches the default low level of 10.
    EXPECT_EQ(lib.setCount(2000, 11), MVSIM_OK);
    EXPECT_EQ(lib.insert(10000), MVSIM_OK);
    EXPECT_EQ(lib.insert(500), MVSIM_OK);
    // Regret type 0 gives back the last piece, the 5 kr coin, leaving 100 kr.
    EXPECT_EQ(lib.regretMV(0, reply), 0);
    // The 100 kr note is stored and the 20 kr is paid from the 20 kr cassette, which triggers the
    // low-level report.
    EXPECT_EQ(lib.payoutMV(2000, 10000, "DispenseChange-Deposit clear", reply), 0);
    EXPECT_EQ(lib.injectJam(), MVSIM_OK);
    // The 10 kr insert meets the armed jam, reported as a coin jam; resetMV then clears it, and
    // the logout has no deposit to return.
    EXPECT_EQ(lib.insert(1000), MVSIM_E_DEVICE_ERROR);
    EXPECT_EQ(lib.resetMV(reply), 0);
    EXPECT_EQ(lib.logoutMV(reply), 0);
    // The expected reports are returned so that the inline and thread tests compare the same
    // sequence.
    return {"S(0,1,0)",     "S(10000,0,0)", "S(10000,1,0)", "S(10500,0,0)", "S(10500,1,1)",
            "S(10000,0,1)", "S(10000,1,2)", "S(0,0,2)",     "L(2000,10,10 left - low level: 20 kr notes)",
            "S(0,1,0)",     "S(0,2,0)",     "E(31|Coin jam|10 kr coin stuck in the coin path)",
            "S(0,0,4)",     "S(0,0,5)"};
}

TEST_F(MvSimTest, InlineModeDeliversTheSessionOnTheCallingThread) {
    Start("SimCallbacks:inline;");
    const std::vector<std::string> expected = RunSession(lib, reply);
    EXPECT_EQ(Texts(), expected);
    for (std::thread::id id : Threads()) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(MvSimTest, ThreadModeDeliversTheSameSessionFromItsWorker) {
    Start("");  // the worker thread is the default
    const std::vector<std::string> expected = RunSession(lib, reply);
    // In thread mode the calls return before their callbacks arrive, so the queue has to be
    // drained before comparing.
    ASSERT_EQ(lib.flush(-1), MVSIM_OK);
    EXPECT_EQ(Texts(), expected);
    const std::vector<std::thread::id> threads = Threads();
    ASSERT_FALSE(threads.empty());
    for (std::thread::id id : threads) {
        EXPECT_NE(id, std::this_thread::get_id());
        // All callbacks come from a single worker, distinct from the test thread.
        EXPECT_EQ(id, threads.front());
    }
}

TEST_F(MvSimTest, ExitDeliversWhatIsQueuedAndJoinsTheWorker) {
    Start("SimCallbacks:thread;");
    // A slow receiver keeps requests queued when exitMV is called.
    SetHook([](const std::string&) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    for (int i = 0; i < 10; ++i) ASSERT_EQ(lib.insert(100), MVSIM_OK);
    ASSERT_EQ(lib.exitMV(reply), 0) << reply;
    // The 5 ms hook keeps reports queued, yet exitMV delivers all 20 (a busy/idle pair per insert)
    // before it returns; the last one is 10 x 1 kr.
    EXPECT_EQ(Texts().size(), 20u);
    EXPECT_EQ(Texts().back(), "S(1000,0,0)");
    // Nothing runs in the library any more: it can be freed and loaded again.
    SetHook(nullptr);
    ASSERT_TRUE(platform::FreeDynamicLibrary(lib.handle));
    ASSERT_TRUE(lib.Load());
    // A freshly loaded library has nothing queued, so a zero wait succeeds.
    EXPECT_EQ(lib.flush(0), MVSIM_OK);
}

TEST_F(MvSimTest, FlushTimesOutWhileACallbackIsBusy) {
    Start("SimCallbacks:thread;");
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    SetHook([&](const std::string&) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return release; });
    });
    ASSERT_EQ(lib.insert(100), MVSIM_OK);
    // The hook holds the worker inside the first callback, so a wait limited to 10 gives up with
    // TIMEOUT.
    EXPECT_EQ(lib.flush(10), MVSIM_E_TIMEOUT);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    // After release, an unlimited wait returns once both reports are delivered.
    EXPECT_EQ(lib.flush(-1), MVSIM_OK);
    SetHook(nullptr);
    EXPECT_THAT(Texts(), ElementsAre("S(0,1,0)", "S(100,0,0)"));
}

// A control object may hold a callback until its own thread services it (it
// posts the event to that thread and waits).  Meanwhile that thread calls the
// device, above all logoutMV when it disables it: no such call may wait for
// the worker, or the two would wait for each other.
struct HeldCall {
    const char* name;
    // The device call made while the worker is held inside a callback; it must return 0.
    std::function<std::int16_t(const Library&, char*)> call;
};

// Lets gtest print each parameter by its name rather than by its bytes.
void PrintTo(const HeldCall& c, std::ostream* os) { *os << c.name; }

class MvSimCallbackHeld : public MvSimTest, public ::testing::WithParamInterface<HeldCall> {};

TEST_P(MvSimCallbackHeld, CallDoesNotWaitForTheWorker) {
    Start("SimCallbacks:thread;");
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
    bool serviced = false;
    bool servicedInTime = false;
    // Only the first busy report of the insert holds the worker; it waits up to 20 s for the test
    // to mark the call as done.
    SetHook([&](const std::string& text) {
        if (text != "S(0,1,0)") return;
        std::unique_lock<std::mutex> lock(m);
        held = true;
        cv.notify_all();
        // Not a measure of speed: only a way out should the caller never come.
        servicedInTime = cv.wait_for(lock, std::chrono::seconds(20), [&] { return serviced; });
    });
    EXPECT_EQ(lib.insert(100), MVSIM_OK);
    bool wasHeld;
    {
        std::unique_lock<std::mutex> lock(m);
        // The test thread waits until the worker is inside the held callback before it makes the
        // call.
        wasHeld = cv.wait_for(lock, std::chrono::seconds(20), [&] { return held; });
    }
    EXPECT_TRUE(wasHeld);
    // Even if the callback never came, the worker is released below before
    // the hook's stack objects go.
    if (wasHeld) {
        // If this call waited for the worker, serviced would never be set in time, the hook's wait
        // would expire, and servicedInTime would stay false.
        EXPECT_EQ(GetParam().call(lib, reply), 0) << reply;
    }
    {
        std::lock_guard<std::mutex> lock(m);
        serviced = true;
    }
    cv.notify_all();
    // After the release the remaining idle report is delivered; flush waits for it before the hook
    // and the locals it captured go.
    EXPECT_EQ(lib.flush(-1), MVSIM_OK);
    SetHook(nullptr);
    // False only if the call under test kept the worker waiting for the full 20 s.
    EXPECT_TRUE(servicedInTime);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, MvSimCallbackHeld,
    ::testing::Values(HeldCall{"Logout", [](const Library& l, char* r) { return l.logoutMV(r); }},
                      HeldCall{"Payout", [](const Library& l, char* r) { return l.payoutMV(0, 100, "", r); }},
                      HeldCall{"Regret", [](const Library& l, char* r) { return l.regretMV(1, r); }},
                      HeldCall{"Reset", [](const Library& l, char* r) { return l.resetMV(r); }},
                      HeldCall{"AskPayout", [](const Library& l, char* r) { return l.askPayoutMV(100, r); }},
                      HeldCall{"Login", [](const Library& l, char* r) { return l.loginStrMV("1", "2", r); }},
                      HeldCall{"Insert", [](const Library& l, char*) { return l.insert(100); }}),
    [](const ::testing::TestParamInfo<HeldCall>& info) { return std::string(info.param.name); });

// A service object may call the device from inside a callback; the device
// holds no lock while it calls, and refuses only what would wait for itself.
class MvSimReentry : public MvSimTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MvSimReentry, CallbacksMayCallTheDevice) {
    Start(GetParam());
    // The pointer copy l lets the hook call the library without capturing the whole fixture.
    std::vector<std::int16_t> results;  // written on the delivering thread only
    const Library* l = &lib;
    SetHook([&results, l](const std::string& text) {
        // The hook acts only on the idle report after the insert; Record has already stored that
        // report, so the regret reports follow it in Texts().
        if (text != "S(2000,0,0)") return;
        char inner[mvlogics::kMVReplySize];
        // regretMV(0) from inside the callback returns the 20 kr note, producing the busy/idle
        // pair in mode 1.
        results.push_back(l->regretMV(0, inner));
        results.push_back(l->exitMV(inner));
        results.push_back(l->flush(-1));
    });
    ASSERT_EQ(lib.insert(2000), MVSIM_OK);
    // results is read only after this unlimited flush, once the worker has finished the hook.
    ASSERT_EQ(lib.flush(-1), MVSIM_OK);
    SetHook(nullptr);
    EXPECT_THAT(Texts(), ElementsAre("S(0,1,0)", "S(2000,0,0)", "S(2000,1,1)", "S(0,0,1)"));
    EXPECT_EQ(lib.depositAmount(), 0);
    if (std::string(GetParam()) == "SimCallbacks:inline;") {
        // On the caller's thread nothing waits for a worker: exit works.
        EXPECT_THAT(results, ElementsAre(0, 0, 0));
    } else {
        // On the worker, exitMV and flush would wait for the very thread that is running the
        // callback, so both refuse with WRONG_THREAD.
        EXPECT_THAT(results, ElementsAre(0, MVSIM_E_WRONG_THREAD, MVSIM_E_WRONG_THREAD));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, MvSimReentry, ::testing::Values("SimCallbacks:inline;", "SimCallbacks:thread;"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // The two modes are named Inline and Thread.
                             return std::string(info.param) == "SimCallbacks:inline;" ? "Inline" : "Thread";
                         });

TEST_F(MvSimTest, ResetRestoresEverything) {
    // The fixture's reset() is used here, not resetMV, while the worker runs, a jam is armed, the
    // 20 kr cassette is changed and a deposit is open.
    Start("SimCallbacks:thread;AskPayOutAmountLimit:500;");
    ASSERT_EQ(lib.setCount(2000, 3), MVSIM_OK);
    ASSERT_EQ(lib.insert(2000), MVSIM_OK);
    ASSERT_EQ(lib.injectJam(), MVSIM_OK);
    ASSERT_EQ(lib.reset(), MVSIM_OK);
    // Counts, deposit and both logs are back to their starting values.
    EXPECT_EQ(Counts(), (std::vector<std::int32_t>{50, 50, 50, 50, 20, 20, 20, 20, 20}));
    EXPECT_EQ(lib.depositAmount(), 0);
    EXPECT_EQ(lib.CallLog(), "");
    EXPECT_EQ(lib.CashLog(), "");
    // The callbacks are forgotten, the settings back at their defaults.
    ClearReceived();
    // The device can be initialised and logged into again, and the next insert succeeds, so the
    // armed jam is gone too.
    ASSERT_EQ(lib.initMV("", "SimCallbacks:inline;", reply), 0);
    ASSERT_EQ(lib.loginStrMV("1", "1", reply), 0);
    EXPECT_EQ(lib.insert(2000), MVSIM_OK);
    // Asking for 1000 kr succeeds, so the limit of 500 kr has returned to the default of 100000.
    EXPECT_EQ(lib.askPayoutMV(100000, reply), 0);
    // No callbacks arrive, because the ones registered earlier were forgotten and none were
    // registered after the reset.
    EXPECT_THAT(Texts(), IsEmpty());
}

}  // namespace

// Logging in and out, freeing the control object, the reporting of result
// codes and the small exports, against the recording control object.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/unit/bridge_fixture.h"

namespace bridge_test {
namespace {

using namespace std::string_literals;

const Lines kFirstLoginToClaim = {
    "HookEvents",
    "Set AsyncMode false",
    "Open(\"MVChanger.MintVaultSO\")",
    "DirectIO(5, 0, \"1\")",
    "DirectIO(6, 0, \"7\")",
    "DirectIO(7, 0, \"Type:RS232;Name:COM6;\")",
    "DirectIO(8, 0, \"AskPayOutAmountLimit:33300;\")",
    "ClaimDevice(10)",
};

// The end of every successful login: enable, then TronaReBegin on a
// device without a pending deposit.  A success right after the login's
// reset of LastShownCode is a repeat: no jam test.
const Lines kEnableAndBegin = {
    "Set DeviceEnabled true", "Get Claimed",  "Get DepositStatus", "Set AsyncMode false",
    "Set DataEventEnabled true", "BeginDeposit()",
};

// Takes the first list by value, so the call appends to its own copy and returns it; the constants
// above stay unchanged when expected call lists are built from them.
Lines Join(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using BridgeSession = BridgeTest;

// With no settings file the default connect and init texts are sent. The control object is made by
// one factory call and hooked once, and all three event holders are set. The first argument of
// Login goes out as DirectIO 6 and the second as DirectIO 5.
TEST_F(BridgeSession, FirstLoginWithoutSettingsFileSendsTheDefaults) {
    EXPECT_EQ(TRONA_TRUE, Login(L"7", L"1"));
    EXPECT_EQ(Join(kFirstLoginToClaim, kEnableAndBegin), changer->calls);
    EXPECT_TRUE(dialogs.empty());
    EXPECT_EQ(1, FactoryCalls());
    EXPECT_EQ(1, changer->hooked);
    EXPECT_EQ(1, bridge::DepositStarted);
    EXPECT_NE(nullptr, bridge::DataEventHolder);
    EXPECT_NE(nullptr, bridge::DIOEventHolder);
    EXPECT_NE(nullptr, bridge::StatusUpdateEventHolder);
}

// Case two shows that the section and key match in any case, that a ';' line is skipped, and that
// spaces, quotes and a trailing '\r' are trimmed. With no INIT key the default init is sent. An
// INIT key with an empty value sends no DirectIO 8 at all. Keys under another section are ignored.
TEST_F(BridgeSession, SettingsFileValuesAreSentAndAnEmptyInitIsNotSent) {
    const struct {
        const char* file;
        Lines settingsCalls;
    } cases[] = {
        {"[STANDARD]\nCONNECT=Type:RS232;Name:COM1;\nINIT=Limit:5;\n",
         {"DirectIO(7, 0, \"Type:RS232;Name:COM1;\")", "DirectIO(8, 0, \"Limit:5;\")"}},
        {"; till 4\n[standard]\n  connect = \"Type:TCP;Name:x;\"  \r\n", 
         {"DirectIO(7, 0, \"Type:TCP;Name:x;\")", "DirectIO(8, 0, \"AskPayOutAmountLimit:33300;\")"}},
        {"[STANDARD]\nINIT=\n", {"DirectIO(7, 0, \"Type:RS232;Name:COM6;\")"}},
        {"[OTHER]\nINIT=\n", {"DirectIO(7, 0, \"Type:RS232;Name:COM6;\")",
                              "DirectIO(8, 0, \"AskPayOutAmountLimit:33300;\")"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Each case restarts the fixture, so every login is a first login that reads the file just
        // written.
        TearDown();
        SetUp();
        WriteSettings(c.file);
        EXPECT_EQ(TRONA_TRUE, Login(L"7", L"1"));
        const Lines& calls = changer->calls;
        // Indices 0 to 4 hold HookEvents, Set AsyncMode, Open and DirectIO 5 and 6, so the
        // settings calls start at index 5 and ClaimDevice must come right after them.
        ASSERT_GE(calls.size(), 5u + c.settingsCalls.size());
        EXPECT_EQ(c.settingsCalls, Lines(calls.begin() + 5, calls.begin() + 5 + c.settingsCalls.size()));
        EXPECT_EQ("ClaimDevice(10)", calls[5 + c.settingsCalls.size()]);
    }
}

// Only the result of the last settings call sent decides whether the login goes on. For example,
// port 111 with init 0 still claims, but with an empty INIT no DirectIO 8 is sent, so the 111 ends
// the login. No case shows a dialog.
TEST_F(BridgeSession, TheResultOfInitSettingsTakesThePlaceOfPortSettings) {
    const struct {
        const char* file;
        std::int32_t portResult;
        std::int32_t initResult;
        bool claimed;
    } cases[] = {
        {"", 111, 0, true},                     // 8 succeeds after 7 failed: go on
        {"", 0, 111, false},                    // 8 fails: end, no dialog
        {"[STANDARD]\nINIT=\n", 111, 0, false}, // no 8: 7's failure ends it
        {"[STANDARD]\nINIT=\n", 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.portResult) + " " + std::to_string(c.initResult));
        TearDown();
        SetUp();
        WriteSettings(c.file);
        changer->Queue("DirectIO 7", {c.portResult});
        changer->Queue("DirectIO 8", {c.initResult});
        EXPECT_EQ(c.claimed ? TRONA_TRUE : TRONA_FALSE, Login(L"7", L"1"));
        EXPECT_EQ(c.claimed, std::find(changer->calls.begin(), changer->calls.end(), "ClaimDevice(10)") !=
                                 changer->calls.end());
        EXPECT_TRUE(dialogs.empty());
    }
}

// The data value is shared from call to call: 5's output 42 is the input of 6 and 7, and 7's
// output -3 is the input of 8. The text is not shared: 6 still sends "7" although 5 wrote
// "overwritten".
TEST_F(BridgeSession, OneDataVariableServesAllFourCommands) {
    changer->directIODataOut[5] = 42;
    changer->directIODataOut[7] = -3;
    changer->directIOTextOut[5] = L"overwritten";
    EXPECT_EQ(TRONA_TRUE, Login(L"7", L"1"));
    EXPECT_EQ("DirectIO(5, 0, \"1\")", changer->calls[3]);
    EXPECT_EQ("DirectIO(6, 42, \"7\")", changer->calls[4]);
    EXPECT_EQ("DirectIO(7, 42, \"Type:RS232;Name:COM6;\")", changer->calls[5]);
    EXPECT_EQ("DirectIO(8, -3, \"AskPayOutAmountLimit:33300;\")", changer->calls[6]);
}

// Null ids are sent as empty texts.
TEST_F(BridgeSession, IdsAreReadByTheirLengthAndNullIsEmpty) {
    EXPECT_EQ(TRONA_TRUE, Login(nullptr, nullptr));
    EXPECT_EQ("DirectIO(5, 0, \"\")", changer->calls[3]);
    EXPECT_EQ("DirectIO(6, 0, \"\")", changer->calls[4]);

    TearDown();
    SetUp();
    // A BSTR's length counts, not its first zero; "\xE5" is the ANSI form of a-ring.
    BSTR cashier = SysAllocStringLen(L"a\0b", 3);
    BSTR cashRegister = SysAllocString(L"Kassa \u00e5");
    EXPECT_EQ(TRONA_TRUE, TronaLogin(cashier, cashRegister));
    SysFreeString(cashier);
    SysFreeString(cashRegister);
    // The register text is converted to the ANSI code page before it is sent as DirectIO 5.
    EXPECT_EQ("DirectIO(5, 0, \"Kassa \xE5\")", changer->calls[3]);
    // The std::string literal keeps the embedded zero, so this checks that all three characters
    // were sent.
    EXPECT_EQ("DirectIO(6, 0, \"a\0b\")"s, changer->calls[4]);
}

// Codes 109 and 104 have texts of their own, and any other code (111, -5) gets the general text
// with the code appended. Open is the last call, so nothing runs after a failed Open.
TEST_F(BridgeSession, FailedOpenShowsItsDialogAndLeavesLastShownCodeAlone) {
    const struct {
        std::int32_t rc;
        std::wstring text;
    } cases[] = {
        {109, L"Kunde ej hitta MintVault enheten: 109"},
        {104, L"Kunde ej hitta MintVault SO service: 104"},
        {111, L"Fel vid \u00f6ppning av MintVault: 111"},
        {-5, L"Fel vid \u00f6ppning av MintVault: -5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rc);
        TearDown();
        SetUp();
        changer->Queue("Open", {c.rc});
        EXPECT_EQ(TRONA_FALSE, Login(L"7", L"1"));
        EXPECT_EQ(std::vector<Dialog>{ErrorBox(c.text)}, dialogs);
        EXPECT_EQ(0, bridge::LastShownCode);
        EXPECT_EQ("Open(\"MVChanger.MintVaultSO\")", changer->calls.back());
    }
}

// No dialog appears. A failed DirectIO 5 is the fourth call (after HookEvents, Set AsyncMode and
// Open) and a failed DirectIO 6 is the fifth, so the login stops at the failing call.
TEST_F(BridgeSession, ConfiguringFailuresEndTheLoginWithoutDialog) {
    for (const char* key : {"DirectIO 5", "DirectIO 6"}) {
        SCOPED_TRACE(key);
        TearDown();
        SetUp();
        changer->Queue(key, {106});
        EXPECT_EQ(TRONA_FALSE, Login(L"7", L"1"));
        EXPECT_TRUE(dialogs.empty());
        EXPECT_EQ(std::string(key) == "DirectIO 5" ? 4u : 5u, changer->calls.size());
    }
}

// The text of the error box depends on the code, and 106 shows no error box. The jam test then
// reads DeviceStatus. At 31 it skips ResultCodeExtended and warns and resets. Otherwise it reads
// ResultCodeExtended, and only 3 warns and resets, while 2 shows nothing more. The claim code is
// kept as LastShownCode.
TEST_F(BridgeSession, ClaimFailureIsShownAndRunsTheJamTest) {
    const struct {
        std::int32_t rc;
        std::int32_t deviceStatus;
        std::int32_t extended;
        std::vector<Dialog> dialogs;
        bool reset;
    } cases[] = {
        {112, 0, 0, {ErrorBox(L"Kunde inte boka MintVault.")}, false},
        {107, 0, 0, {ErrorBox(L"Ingen kontakt med h\u00e5rdvaran MintVault. Felkod: 107")}, false},
        {108, 0, 0, {ErrorBox(L"MintVault offline. Felkod: 108")}, false},
        {111, 0, 2, {ErrorBox(L"Fatalt fel i MintVault. Felkod: 111")}, false},
        {106, 0, 0, {}, false},
        {111, 31, 0, {ErrorBox(L"Fatalt fel i MintVault. Felkod: 111"), WarningBox(kJamWarning)}, true},
        {106, 0, 3, {WarningBox(kJamWarning)}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rc) + " " + std::to_string(c.deviceStatus) + " " + std::to_string(c.extended));
        TearDown();
        SetUp();
        changer->Queue("ClaimDevice", {c.rc});
        changer->values["DeviceStatus"] = c.deviceStatus;
        changer->values["ResultCodeExtended"] = c.extended;
        EXPECT_EQ(TRONA_FALSE, Login(L"7", L"1"));
        EXPECT_EQ(c.dialogs, dialogs);
        Lines tail = {"ClaimDevice(10)", "Get DeviceStatus"};
        if (c.deviceStatus != 31) tail.push_back("Get ResultCodeExtended");
        if (c.reset) tail.push_back("DirectIO(3, 0, \"\")");
        // Only the end of the call list is compared, because the calls before ClaimDevice are the
        // same in every case.
        EXPECT_EQ(tail, Lines(changer->calls.end() - static_cast<long>(tail.size()), changer->calls.end()));
        EXPECT_EQ(c.rc, bridge::LastShownCode);
    }
}

// A code equal to LastShownCode shows nothing. A 0 in between shows no box but still counts as
// another code: {107, 0, 107} shows 2 boxes, while {107, 107} shows 1.
TEST_F(BridgeSession, ResultCodesRepeatNoDialogUntilAnotherCodeCameBetween) {
    LoginOk();
    const struct {
        std::vector<std::int32_t> codes;
        std::size_t boxes;
    } cases[] = {
        {{107, 107}, 1}, {{107, 0, 107}, 2}, {{107, 111, 107}, 3}, {{112, 112, 112}, 1}, {{0, 0}, 0},
    };
    for (const auto& c : cases) {
        // Each case starts with no code shown and an empty dialog list, so the count belongs to
        // that case alone.
        bridge::LastShownCode = 0;
        Forget();
        for (std::int32_t code : c.codes) bridge::ShowResultCode(*changer, code);
        EXPECT_EQ(c.boxes, dialogs.size()) << ::testing::PrintToString(c.codes);
    }
}

// A repeat returns before any property is read, so even a jammed DeviceStatus of 31 goes
// unnoticed.
TEST_F(BridgeSession, RepeatedCodeSkipsEvenTheJamTest) {
    LoginOk();
    changer->values["DeviceStatus"] = 31;
    bridge::LastShownCode = 112;
    bridge::ShowResultCode(*changer, 112);
    EXPECT_TRUE(changer->calls.empty());
    EXPECT_TRUE(dialogs.empty());
}

// The hook on DirectIO 3 checks that the warning was already shown when the reset is sent. Since
// DeviceStatus is 31, ResultCodeExtended is not read. The success also clears ErrorLatched.
TEST_F(BridgeSession, SuccessAfterAFailureRunsTheJamTestAndResetsAJam) {
    LoginOk();
    bridge::LastShownCode = 112;
    bridge::ErrorLatched = 1;
    changer->values["DeviceStatus"] = 31;
    changer->During("DirectIO 3", [this] { EXPECT_EQ(1u, dialogs.size()) << "reset only after the warning"; });
    bridge::ShowResultCode(*changer, 0);
    EXPECT_EQ(std::vector<Dialog>{WarningBox(kJamWarning)}, dialogs);
    EXPECT_EQ((Lines{"Get DeviceStatus", "DirectIO(3, 0, \"\")"}), changer->calls);
    EXPECT_EQ(0, bridge::ErrorLatched);
}

// A second login neither calls the factory nor hooks again, and it sends no HookEvents or Set
// AsyncMode before Open. The settings read at the first login are used again, so "first" and the
// default init are sent although the file now says otherwise. Only the ids are new.
TEST_F(BridgeSession, SecondLoginReusesControlObjectAndSettings) {
    WriteSettings("[STANDARD]\nCONNECT=first\n");
    LoginOk();
    TronaLogout();
    WriteSettings("[STANDARD]\nCONNECT=second\nINIT=\n");
    Forget();
    EXPECT_EQ(TRONA_TRUE, Login(L"8", L"2"));
    EXPECT_EQ(1, FactoryCalls());
    EXPECT_EQ(1, changer->hooked);
    EXPECT_EQ(Join({"Open(\"MVChanger.MintVaultSO\")", "DirectIO(5, 0, \"2\")", "DirectIO(6, 0, \"8\")",
                    "DirectIO(7, 0, \"first\")", "DirectIO(8, 0, \"AskPayOutAmountLimit:33300;\")",
                    "ClaimDevice(10)"},
                   kEnableAndBegin),
              changer->calls);
}

// The first Claimed check decides whether to go on, and the second belongs to the repayment.
// FixDeposit's success differs from 5, so it is jam-tested once. The success of EndDeposit then
// repeats 0, so no jam test follows it.
TEST_F(BridgeSession, LogoutOfAClaimedDeviceRepaysThePendingDeposit) {
    LoginOk();
    bridge::LastShownCode = 5;  // so that each success is shown (and jam-tested) once
    TronaLogout();
    EXPECT_EQ((Lines{"Get Claimed", "Get Claimed", "Get DepositStatus", "FixDeposit()", "Get DeviceStatus",
                     "Get ResultCodeExtended", "EndDeposit(3)", "Set DeviceEnabled false", "ReleaseDevice()",
                     "Close()"}),
              changer->calls);
    EXPECT_TRUE(dialogs.empty());
}

// The release and close failures each get their own error box, in call order.
TEST_F(BridgeSession, LogoutShowsReleaseAndCloseFailures) {
    LoginOk();
    changer->values["DepositStatus"] = 2;
    changer->Queue("ReleaseDevice", {111});
    changer->Queue("Close", {108});
    TronaLogout();
    EXPECT_EQ((std::vector<Dialog>{ErrorBox(L"Fatalt fel i MintVault. Felkod: 111"),
                                   ErrorBox(L"MintVault offline. Felkod: 108")}),
              dialogs);
}

// A login that fails at the claim leaves the device open but unclaimed. Logout then stops after
// the Claimed check, without releasing or closing.
TEST_F(BridgeSession, LogoutOfAnUnclaimedDeviceDoesNothing) {
    changer->Queue("ClaimDevice", {106});
    EXPECT_EQ(TRONA_FALSE, Login(L"7", L"1"));  // open, not claimed
    Forget();
    TronaLogout();
    EXPECT_EQ(Lines{"Get Claimed"}, changer->calls);
}

// After login LastShownCode is 0, so the successes of the repayment are repeats and no jam test
// appears. Free then unhooks and clears every global.
TEST_F(BridgeSession, FreeClosesUnhooksAndLetsTheControlObjectGo) {
    LoginOk();
    std::weak_ptr<RecordingChanger> watch = changer;
    TronaFree();
    EXPECT_EQ((Lines{"Get Claimed", "Get Claimed", "Get DepositStatus", "FixDeposit()", "EndDeposit(3)",
                     "Set DeviceEnabled false", "ReleaseDevice()", "Close()", "UnhookEvents"}),
              changer->calls);
    EXPECT_EQ(0, changer->hooked);
    EXPECT_EQ(nullptr, bridge::Changer);
    EXPECT_EQ(nullptr, bridge::DataEventHolder);
    EXPECT_EQ(nullptr, bridge::DIOEventHolder);
    EXPECT_EQ(nullptr, bridge::StatusUpdateEventHolder);
    // After the test drops its own references, the object must be gone. This shows that the bridge
    // keeps no reference after TronaFree.
    changer.reset();
    Next().reset();
    EXPECT_TRUE(watch.expired());

    TronaFree();  // a second time: nothing left to do
}

// Without a claim the deposit steps are skipped, but disabling, releasing, closing and unhooking
// still run.
TEST_F(BridgeSession, FreeOfAnUnclaimedDeviceStillDisablesReleasesAndCloses) {
    changer->Queue("ClaimDevice", {106});
    EXPECT_EQ(TRONA_FALSE, Login(L"7", L"1"));
    Forget();
    TronaFree();
    EXPECT_EQ((Lines{"Get Claimed", "Set DeviceEnabled false", "ReleaseDevice()", "Close()", "UnhookEvents"}),
              changer->calls);
}

// TronaFree before any login neither calls the control object nor the factory.
TEST_F(BridgeSession, FreeWithoutLoginDoesNothingAndLoginAfterFreeStartsAfresh) {
    TronaFree();
    EXPECT_TRUE(changer->calls.empty());
    EXPECT_EQ(0, FactoryCalls());

    LoginOk();
    TronaFree();
    // After TronaFree the next login is a first login again. It calls the factory a second time,
    // uses the new object and reads the settings file anew, so "again" is at index 5 as in a first
    // login.
    auto second = std::make_shared<RecordingChanger>();
    Next() = second;
    WriteSettings("[STANDARD]\nCONNECT=again\n");
    EXPECT_EQ(TRONA_TRUE, Login(L"7", L"1"));
    EXPECT_EQ(2, FactoryCalls());
    EXPECT_EQ("DirectIO(7, 0, \"again\")", second->calls[5]);
}

// ReBegin first repays the pending deposit and then begins again. A failing BeginDeposit returns
// false, and its 114 differs from LastShownCode, so the jam test reads DeviceStatus and
// ResultCodeExtended. The latch is cleared either way.
TEST_F(BridgeSession, ReBeginRepaysAPendingDepositAndClearsTheLatch) {
    LoginOk();
    bridge::ErrorLatched = 1;
    changer->Queue("BeginDeposit", {114});
    EXPECT_EQ(TRONA_FALSE, TronaReBegin());
    EXPECT_EQ((Lines{"Get Claimed", "Get DepositStatus", "FixDeposit()", "EndDeposit(3)", "Set AsyncMode false",
                     "Set DataEventEnabled true", "BeginDeposit()", "Get DeviceStatus", "Get ResultCodeExtended"}),
              changer->calls);
    EXPECT_EQ(0, bridge::ErrorLatched);
    Forget();
    EXPECT_EQ(TRONA_TRUE, TronaReBegin());
    // The following success differs from 114 and is jam-tested, so BeginDeposit is followed by
    // exactly two reads.
    EXPECT_EQ("BeginDeposit()", changer->calls[changer->calls.size() - 3]);
}

TEST_F(BridgeSession, ReBeginClearsALatchSetWhileTheDepositBegins) {
    // A device error reported during a successful BeginDeposit is cleared
    // with it; one reported during a failing BeginDeposit stays.
    const struct {
        std::int32_t beginResult;
        std::uint8_t latched;
        TronaBool result;
    } cases[] = {{0, 0, TRONA_TRUE}, {114, 1, TRONA_FALSE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.beginResult);
        TearDown();
        SetUp();
        LoginOk();
        changer->Queue("BeginDeposit", {c.beginResult});
        // The DirectIO event is raised while BeginDeposit runs, so it latches after ReBegin has
        // already cleared the latch. Its box is shown in both cases.
        changer->During("BeginDeposit", [] { BridgeTest::DirectIOEvent(3, 42, L"Sedel fast"); });
        EXPECT_EQ(c.result, TronaReBegin());
        EXPECT_EQ(c.latched, bridge::ErrorLatched);
        EXPECT_EQ(std::vector<Dialog>{PlainBox(L"Felkod: 42\rSedel fast")}, dialogs);
    }
}

TEST_F(BridgeSession, LoginStartsWithNoCodeShown) {
    // A code shown in an earlier session neither hides the next failure
    // nor makes the login's first success run the jam test.
    bridge::LastShownCode = 112;
    // A failed Open still leaves LastShownCode reset to 0.
    changer->Queue("Open", {111});
    EXPECT_EQ(TRONA_FALSE, Login(L"7", L"1"));
    EXPECT_EQ(0, bridge::LastShownCode);

    Forget();
    bridge::LastShownCode = 112;
    changer->values["DeviceStatus"] = 31;
    // Because the login reset LastShownCode to 0, the first success is a repeat, so DeviceStatus
    // 31 is never read and no warning appears.
    EXPECT_EQ(TRONA_TRUE, Login(L"7", L"1"));
    EXPECT_EQ(Join({"Open(\"MVChanger.MintVaultSO\")", "DirectIO(5, 0, \"1\")", "DirectIO(6, 0, \"7\")",
                    "DirectIO(7, 0, \"Type:RS232;Name:COM6;\")", "DirectIO(8, 0, \"AskPayOutAmountLimit:33300;\")",
                    "ClaimDevice(10)"},
                   kEnableAndBegin),
              changer->calls);
    EXPECT_TRUE(dialogs.empty());

    Forget();
    bridge::LastShownCode = 112;
    changer->values["DeviceStatus"] = 0;
    // The 112 kept from before the login does not hide a claim failure with the same code.
    changer->Queue("ClaimDevice", {112});
    EXPECT_EQ(TRONA_FALSE, Login(L"7", L"1"));
    EXPECT_EQ(std::vector<Dialog>{ErrorBox(L"Kunde inte boka MintVault.")}, dialogs);
}

TEST_F(BridgeSession, SmallExports) {
    TronaDataEventCallBack(1234);
    EXPECT_EQ(1234, bridge::DataEventCallBackValue);

    // The export sets the text to null on every call and accepts a null address.
    BSTR status = SysAllocString(L"old");
    TronaGetMoneyStatus(&status);
    EXPECT_EQ(nullptr, status);
    TronaGetMoneyStatus(&status);
    EXPECT_EQ(nullptr, status);
    TronaGetMoneyStatus(nullptr);

    LoginOk();
    // TronaLoadCoins makes no call on the control object, even after a successful login.
    TronaLoadCoins(1, 2, 3, 4);
    EXPECT_TRUE(changer->calls.empty());
}

// ---- what the description leaves open, built soundly ----------------------

TEST_F(BridgeSession, ExportsBeforeLoginOrAfterFreeDoNothing) {
    // The first round runs before any login, the second after a login and a free. In both, each
    // export returns false, makes no call and shows nothing, and the status text is left
    // untouched.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "before login" : "after free");
        if (round == 1) {
            LoginOk();
            TronaFree();
            Forget();
        }
        BSTR status = SysAllocString(L"kept");
        EXPECT_EQ(TRONA_FALSE, TronaReBegin());
        EXPECT_EQ(TRONA_FALSE, TronaFinishPayment(10000, 0));
        EXPECT_EQ(TRONA_FALSE, TronaFinishChange());
        EXPECT_EQ(TRONA_FALSE, TronaResetJam());
        EXPECT_EQ(TRONA_FALSE, TronaPartEmpty());
        TronaGetOverallStatus(&status);
        TronaLogout();
        EXPECT_EQ(L"kept", std::wstring(status));
        SysFreeString(status);
        EXPECT_TRUE(changer->calls.empty());
        EXPECT_TRUE(dialogs.empty());
    }
}

TEST_F(BridgeSession, ComCallFailuresEndTheExportWithFalse) {
    // Every call of a full login, in turn, fails as a COM call.
    const std::size_t loginCalls = kFirstLoginToClaim.size() + kEnableAndBegin.size();
    for (std::size_t n = 1; n <= loginCalls; ++n) {
        SCOPED_TRACE(n);
        TearDown();
        SetUp();
        changer->throwAt = n;
        EXPECT_EQ(TRONA_FALSE, Login(L"7", L"1"));
        // A failure at HookEvents (n = 1) or Set AsyncMode (n = 2) is followed by UnhookEvents and
        // drops the object, so n + 1 calls are recorded. From Open on (n = 3), the login stops at
        // the failing call and keeps the object.
        if (n <= 2) {
            // A failure while setting up leaves nothing half set up.
            EXPECT_EQ(n + 1, changer->calls.size());
            EXPECT_EQ("UnhookEvents", changer->calls.back());
            EXPECT_EQ(nullptr, bridge::Changer);
            EXPECT_EQ(0, changer->hooked);
        } else {
            EXPECT_EQ(n, changer->calls.size());
            EXPECT_NE(nullptr, bridge::Changer);
        }
    }
}

TEST_F(BridgeSession, NoControlObjectFactoryMeansLoginFails) {
    // With no factory the login fails without keeping an object, and CreateChanger reports this by
    // throwing ComCallFailure.
    bridge::SetChangerFactory(nullptr);  // and no default in the core alone
    EXPECT_EQ(TRONA_FALSE, Login(L"7", L"1"));
    EXPECT_EQ(nullptr, bridge::Changer);
    EXPECT_THROW(bridge::CreateChanger(), bridge::ComCallFailure);
}

TEST_F(BridgeSession, FreeLetsTheObjectGoEvenWhenItsCallsFail) {
    LoginOk();
    // Even when Get Claimed throws, TronaFree still unhooks and drops the object.
    changer->throwAt = 1;  // the first call of TronaFree
    TronaFree();
    EXPECT_EQ(nullptr, bridge::Changer);
    EXPECT_EQ(0, changer->hooked);
    EXPECT_EQ("UnhookEvents", changer->calls.back());
}

// A data event raised during FixDeposit calls the host, and the host frees the bridge in the
// middle of TronaFinishChange.
TEST_F(BridgeSession, FreeFromInsideAHandlerDuringAnExportDestroysNothingUnderIt) {
    LoginOk();
    std::weak_ptr<RecordingChanger> watch = changer;
    bool aliveAfterNestedFree = false;
    Host().onCall = [&] {
        TronaFree();
        aliveAfterNestedFree = !watch.expired();
    };
    changer->During("FixDeposit", [] { BridgeTest::DataEvent(500); });
    Next().reset();
    // The test releases its own references, so only the export's reference can keep the object
    // alive during the nested free.
    changer.reset();  // the bridge's references are the only ones now
    TronaFinishChange();
    EXPECT_TRUE(aliveAfterNestedFree);  // the export still held it
    EXPECT_EQ(nullptr, bridge::Changer);
    EXPECT_TRUE(watch.expired());  // and let it go when it returned
}

}  // namespace
}  // namespace bridge_test

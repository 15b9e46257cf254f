// DirectIO: the device commands, the payout text, the settings texts per
// state, the immediate re-login of a new cashier, and commands it does not know.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interfaces/opos.h"
#include "tests/unit/methods_support.h"

namespace {

using methods_test::kAllStates;
using methods_test::MethodsTest;
using methods_test::OwnedBstr;

// The last DirectIO line a test expects when a payout or device command is turned away after being
// recognised; tests compare it exactly, so any change to the wording must be matched here.
const std::string kBadFormat = "!! CMintVaultSO::DirectIO - String param bad format - Returning";
const std::string kTooShort = "!! CMintVaultSO::DirectIO - String param too short - Returning";
const std::string kConversion = "!! CMintVaultSO::DirectIO - Conversion of AmtPay failed - Returning";
const std::string kRequestFailed = "!! CMintVaultSO::DirectIO - RequestChangeSOState failed - Returning";

// ---- the payout text -------------------------------------------------------------

struct PayoutCase {
    // Passed to SCOPED_TRACE so that a failing expectation names the row it came from.
    const char* label;
    // The amount fields are read in the manner of atol: a leading blank or sign is taken and
    // reading stops at the first non-digit, so "<0000015x>" gives 15 and "<-0000150>" gives -150.
    // A field of zeros is accepted, but one that reads as zero from anything else is refused with
    // kConversion: a trailing letter, all blanks, or "-0000000" in the second field.
    std::wstring text;
    const char* call;          // the payoutMV call, or null when none is made
    const std::string* error;  // the DirectIO line when the text is refused
};

// The layout rules these rows pin down: at least 20 characters, with '<' at positions 0 and 10 and
// '>' at 9 and 19. A text of 21 or 22 characters gives an empty id whatever the extra characters
// are. From 23 on, position 20 must be '<' and the last character '>', and what lies between is
// the id. For example "<00000150><00000000><7>" has 23 characters, so the id is "7".
const PayoutCase kPayouts[] = {
    {"20 characters", L"<00000150><00000000>", "payoutMV(150, 0, )", nullptr},
    {"21 characters", L"<00000150><00000000>x", "payoutMV(150, 0, )", nullptr},
    {"22 characters, whatever they are", L"<00000150><00000000>>x", "payoutMV(150, 0, )", nullptr},
    {"22 characters, brackets", L"<00000150><00000000><>", "payoutMV(150, 0, )", nullptr},
    {"23 characters", L"<00000150><00000000><7>", "payoutMV(150, 0, 7)", nullptr},
    {"transaction id", L"<00000150><00000300><TX-2024-0001>", "payoutMV(150, 300, TX-2024-0001)", nullptr},
    {"both zero", L"<00000000><00000000>", "payoutMV(0, 0, )", nullptr},
    {"leading blank", L"< 0000150><00000000>", "payoutMV(150, 0, )", nullptr},
    {"minus sign", L"<-0000150><00000000>", "payoutMV(-150, 0, )", nullptr},
    {"plus sign", L"<+0000150><00000000>", "payoutMV(150, 0, )", nullptr},
    {"digits up to a letter", L"<0000015x><00000000>", "payoutMV(15, 0, )", nullptr},
    {"empty", L"", nullptr, &kTooShort},
    {"19 characters", L"<00000150><0000000>", nullptr, &kTooShort},
    {"no bracket at 0", L"x00000150><00000000>", nullptr, &kBadFormat},
    {"no bracket at 9", L"<00000150x<00000000>", nullptr, &kBadFormat},
    {"no bracket at 10", L"<00000150>x00000000>", nullptr, &kBadFormat},
    {"no bracket at 19", L"<00000150><00000000x", nullptr, &kBadFormat},
    {"id without opening bracket", L"<00000150><00000000>x7>", nullptr, &kBadFormat},
    {"id without closing bracket", L"<00000150><00000000><7x", nullptr, &kBadFormat},
    {"amount reads as 0", L"<0000000A><00000000>", nullptr, &kConversion},
    {"amount of blanks", L"<        ><00000000>", nullptr, &kConversion},
    {"amount to clear unreadable", L"<00000150><abcdefgh>", nullptr, &kConversion},
    {"amount to clear minus zero", L"<00000150><-0000000>", nullptr, &kConversion},
};

// Every row runs in SOStateEnabled, the only state in which kDeviceCommands below lets a payout
// through. An accepted text must call payoutMV exactly once and reset both results to 0. A refused
// text must return 111, set ResultCodeExtended to 3, make no device call and end with the row's
// error line.
TEST_F(MethodsTest, PayoutTexts) {
    DriveTo(SOStateEnabled);
    for (const auto& c : kPayouts) {
        SCOPED_TRACE(c.label);
        // Each row starts a fresh window, so NewLines and NewCalls show only what this row's
        // DirectIO produced.
        Mark();
        OwnedBstr text(c.text);
        std::int32_t data = 0;
        // Both results are seeded with values no path sets, so the test shows that DirectIO itself
        // wrote 0 or 111 and 3.
        SetResult(55, 66);
        const std::int32_t result = so_->DirectIO(opos::COMMAND_PAYOUT, &data, text.address());
        if (c.call != nullptr) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(so_->ResultCode, 0);
            EXPECT_EQ(so_->ResultCodeExtended, 0);
            // The call text carries the parsed amounts and the id, so it checks the parsing and
            // the device call at once.
            EXPECT_EQ(NewCalls(), std::vector<std::string>{c.call});
        } else {
            EXPECT_EQ(result, 111);
            EXPECT_EQ(so_->ResultCode, 111);
            EXPECT_EQ(so_->ResultCodeExtended, 3);
            EXPECT_TRUE(NewCalls().empty());
            // Checked first because back() on an empty vector is undefined.
            ASSERT_FALSE(NewLines().empty());
            EXPECT_EQ(NewLines().back(), *c.error);
        }
        EXPECT_EQ(text.text(), c.text);  // input only
        // pData is not written by a payout, whether it is accepted or refused.
        EXPECT_EQ(data, 0);
        // Neither an accepted nor a refused text moves the state machine, so the next row starts
        // in the same state.
        EXPECT_EQ(CMintVaultSO::soState.load(), SOStateEnabled);
    }
}

// Only the first four lines are compared: the entry line with the raw arguments (pData printed as
// its value, 4), the command, the whole text, and the three fields cut out of it. The lines after
// these come from the state machine and are checked elsewhere.
TEST_F(MethodsTest, PayoutLines) {
    DriveTo(SOStateEnabled);
    OwnedBstr text("<00000150><00000300><TX1>");
    std::int32_t data = 4;
    EXPECT_EQ(so_->DirectIO(opos::COMMAND_PAYOUT, &data, text.address()), 0);
    const std::vector<std::string> lines = NewLines();
    // Guards the begin() + 4 below, which would run past the end of a shorter vector.
    ASSERT_GE(lines.size(), 4u);
    const std::vector<std::string> head(lines.begin(), lines.begin() + 4);
    const std::vector<std::string> expected = {
        "=> CMintVaultSO::DirectIO: Command=4, pData=4, pString=<00000150><00000300><TX1>",
        "== CMintVaultSO::DirectIO - COMMAND_PAYOUT requested",
        "== DIRECTIO_COMMAND_PAYOUT: pString value is: <00000150><00000300><TX1>",
        "== strAmtPay: 00000150. strAmtClear: 00000300. strTransactId: TX1."};
    EXPECT_EQ(head, expected);
    // A payout through DirectIO leaves the deposit amount alone.
    EXPECT_EQ(so_->DepositAmount, 0);
}

// DirectIO takes the BSTR's stored length, not the position of its first zero. So each text here
// is built with an explicit length that keeps an embedded zero inside it.
TEST_F(MethodsTest, PayoutTextsAreReadByTheirLength) {
    DriveTo(SOStateEnabled);
    struct Case {
        const char* label;
        std::wstring text;
        std::int32_t result;
        const char* call;
    };
    // How each row comes out: "<0000" then a zero reads as 0 and is refused. With 21 characters
    // the text is long enough and has an empty id. Inside the id, the zero cuts it to "AB".
    // Nineteen characters are too short even with a zero appended. 100000 '<' characters fail the
    // '>' expected at position 9.
    const Case cases[] = {
        // The zero ends the amount field as it would end atol's text.
        {"zero inside an amount", std::wstring(L"<0000\0" L"150><00000000>", 20), 111, nullptr},
        {"zero after the amounts", std::wstring(L"<00000150><00000000>\0", 21), 0, "payoutMV(150, 0, )"},
        {"zero inside the id", std::wstring(L"<00000150><00000000><AB\0CD>", 27), 0, "payoutMV(150, 0, AB)"},
        {"19 characters and a zero", std::wstring(L"<00000150><0000000\0", 19), 111, nullptr},
        {"long text without brackets", std::wstring(100000, L'<'), 111, nullptr},
    };
    // Accepted rows must show exactly their call; refused rows must show none, so a refusal that
    // still reached the device would fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Mark();
        OwnedBstr text(c.text);
        std::int32_t data = 0;
        EXPECT_EQ(so_->DirectIO(opos::COMMAND_PAYOUT, &data, text.address()), c.result);
        if (c.call != nullptr) {
            EXPECT_EQ(NewCalls(), std::vector<std::string>{c.call});
        }
        if (c.result != 0) {
            EXPECT_TRUE(NewCalls().empty());
        }
    }
    // A long id reaches the device whole.
    Mark();
    // An id of 100000 characters, to show that nothing in the path cuts the id to a fixed size.
    OwnedBstr longId(L"<00000150><00000000><" + std::wstring(100000, L'7') + L">");
    // A null pData is accepted for a payout, since the payout reads only the text.
    ASSERT_EQ(so_->DirectIO(opos::COMMAND_PAYOUT, nullptr, longId.address()), 0);
    const auto calls = NewCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], "payoutMV(150, 0, " + std::string(100000, '7') + ")");
}

// A well-formed text is not enough. In SOStateClaimed the state machine refuses with 105 and 3
// before any device call. Once enabled, a failing payoutMV returns 111 with the device's own code,
// 12, in ResultCodeExtended. Both cases end with kRequestFailed.
TEST_F(MethodsTest, PayoutIsDecidedByTheStateMachine) {
    OwnedBstr text("<00000150><00000000>");
    DriveTo(SOStateClaimed);
    EXPECT_EQ(so_->DirectIO(opos::COMMAND_PAYOUT, nullptr, text.address()), 105);
    EXPECT_EQ(so_->ResultCodeExtended, 3);
    EXPECT_EQ(NewLines().back(), kRequestFailed);
    EXPECT_TRUE(NewCalls().empty());

    // Sends SOEventEnableDevice directly, which moves the service object from claimed to enabled;
    // 0 means the request was taken.
    ASSERT_EQ(Request(SOEventEnableDevice), 0);
    Mark();
    // From here on payoutMV returns 12, so the call is made and its failure is reported.
    fake_.setResult("payoutMV", 12);
    EXPECT_EQ(so_->DirectIO(opos::COMMAND_PAYOUT, nullptr, text.address()), 111);
    EXPECT_EQ(so_->ResultCodeExtended, 12);
    EXPECT_EQ(NewLines().back(), kRequestFailed);
}

// ---- change, regret, reset ---------------------------------------------------------

// ---- change, regret, reset and payout in every state ----------------------------------

struct DeviceCommandOutcome {
    // Expected only when the device call succeeds or is never made. When the command is accepted
    // but the device fails, the test expects 111, the device's code and the state the command
    // began in instead.
    std::int32_t resultCode;
    std::int32_t resultCodeExtended;
    SOState stateAfter;
    const char* lastLine = nullptr;  // the state machine's success line; null: refused
};

struct DeviceCommandRow {
    std::int32_t command;
    const char* name;
    const char* entryPoint;
    const char* call;
    // Indexed with the SOState value itself. The seven entries must therefore follow the
    // enumerators in the order of the k-constants below, from kClosed to kError.
    DeviceCommandOutcome byState[7];
};

// Success lines written by RequestChangeSOState; a test finds one as the last line only when the
// command is accepted and the device call succeeds.
const char kChangeOk[] = "== CMintVaultSO::RequestChangeSOState: (Event=SOEventDirectChange) Change ok";
const char kRegretOk[] = "== CMintVaultSO::RequestChangeSOState: (Event=SOEventDirectRegret) Regret ok";
const char kResetOk[] = "== CMintVaultSO::RequestChangeSOState: (Event=SOEventDirectReset) Reset ok";
// Replaces kResetOk when a reset starts in SOStateError. That reset is the one transition in this
// table that ends in a different state: SOStateEnabled.
const char kErrorReset[] = "== CMintVaultSO::RequestChangeSOState: State after error reset is: SOStateEnabled";
const char kPayoutOk[] = "== CMintVaultSO::RequestChangeSOState: (Event=SOEventDirectPayout) Payout ok";

// Short aliases that keep each row of the table readable. The file for the open tests defines the
// same names in its own anonymous namespace, so the two never clash.
constexpr SOState kClosed = SOStateClosed, kOpened = SOStateOpened, kClaimed = SOStateClaimed,
                  kEnabled = SOStateEnabled, kWait = SOStateReceiptMoneyWait, kFix = SOStateFixDeposit,
                  kError = SOStateError;

// Closed and opened refuse every command with 101 and 103. Reset is accepted from claimed onward,
// and in error as well. Regret is accepted when enabled and in both deposit states. Change and
// payout are accepted only when enabled. Every other combination returns 106 and 3 and leaves the
// state as it was.
const DeviceCommandRow kDeviceCommands[] = {
    {opos::COMMAND_CHANGE,
     "change",
     "changeMV",
     "changeMV()",
     {{101, 3, kClosed},
      {103, 3, kOpened},
      {105, 3, kClaimed},
      {0, 0, kEnabled, kChangeOk},
      {106, 3, kWait},
      {106, 3, kFix},
      {106, 3, kError}}},
    {opos::COMMAND_REGRET,
     "regret",
     "regretMV",
     "regretMV(1)",
     {{101, 3, kClosed},
      {103, 3, kOpened},
      {105, 3, kClaimed},
      {0, 0, kEnabled, kRegretOk},
      {0, 0, kWait, kRegretOk},
      {0, 0, kFix, kRegretOk},
      {106, 3, kError}}},
    {opos::COMMAND_RESET,
     "reset",
     "resetMV",
     "resetMV()",
     {{101, 3, kClosed},
      {103, 3, kOpened},
      {0, 0, kClaimed, kResetOk},
      {0, 0, kEnabled, kResetOk},
      {0, 0, kWait, kResetOk},
      {0, 0, kFix, kResetOk},
      {0, 0, kEnabled, kErrorReset}}},
    {opos::COMMAND_PAYOUT,
     "payout",
     "payoutMV",
     "payoutMV(150, 300, T1)",
     {{101, 3, kClosed},
      {103, 3, kOpened},
      {105, 3, kClaimed},
      {0, 0, kEnabled, kPayoutOk},
      {106, 3, kWait},
      {106, 3, kFix},
      {106, 3, kError}}},
};

// One run of the parameterised test: which command, the state it is sent in, and whether its entry
// point returns a failure.
struct DeviceCommandCase {
    const DeviceCommandRow* row;
    SOState state;
    bool deviceFails;
};

// Builds every command for every state in kAllStates, once with a working device and once with a
// failing one. Each case points into kDeviceCommands, which lives for the whole program, so the
// pointers stay valid.
std::vector<DeviceCommandCase> AllDeviceCommandCases() {
    std::vector<DeviceCommandCase> cases;
    for (const auto& row : kDeviceCommands)
        for (SOState state : kAllStates)
            for (bool deviceFails : {false, true}) cases.push_back({&row, state, deviceFails});
    return cases;
}

// Adds gtest's parameter to MethodsTest, so each case gets the same setup as the plain tests.
class DeviceCommandTest : public MethodsTest, public ::testing::WithParamInterface<DeviceCommandCase> {};

TEST_P(DeviceCommandTest, ResultStateLastLineAndDeviceCall) {
    const DeviceCommandRow& row = *GetParam().row;
    const SOState state = GetParam().state;
    const bool deviceFails = GetParam().deviceFails;
    DriveTo(state);
    // The expected outcome for this command in the state it is sent in.
    const DeviceCommandOutcome& expected = row.byState[state];
    // A row without a success line stands for a refusal by the state machine.
    const bool accepted = expected.lastLine != nullptr;
    CMintVaultSO::reportedAmount = 100;  // money reported: a regret reaches the device
    so_->DepositAmount = 77;
    // Makes the entry point return 23. For a refused command the device is never reached, so the
    // failing variant must look just like the plain one.
    if (deviceFails) fake_.setResult(row.entryPoint, 23);
    std::int32_t data = 1;  // regret all cash; not looked at by the others
    OwnedBstr text("<00000150><00000300><T1>");
    // Seeded so that every branch shows DirectIO wrote both results itself.
    SetResult(55, 66);

    const std::int32_t result = so_->DirectIO(row.command, &data, text.address());

    if (accepted && deviceFails) {
        // The device's code comes back; the state is the one the command began in.
        EXPECT_EQ(result, 111);
        EXPECT_EQ(so_->ResultCode, 111);
        EXPECT_EQ(so_->ResultCodeExtended, 23);
        EXPECT_EQ(CMintVaultSO::soState.load(), state);
    } else {
        EXPECT_EQ(result, expected.resultCode);
        EXPECT_EQ(so_->ResultCode, expected.resultCode);
        EXPECT_EQ(so_->ResultCodeExtended, expected.resultCodeExtended);
        // Applies to refusals and to accepted commands whose device call succeeded.
        EXPECT_EQ(CMintVaultSO::soState.load(), expected.stateAfter);
    }
    const std::vector<std::string> lines = NewLines();
    ASSERT_FALSE(lines.empty());
    // A device failure ends with the same kRequestFailed line as a refusal. Only an accepted
    // command with a successful device call shows the state machine's success line.
    EXPECT_EQ(lines.back(), accepted && !deviceFails ? std::string(expected.lastLine) : kRequestFailed);
    // An accepted command calls its entry point exactly once, even when that call fails; a refused
    // one calls nothing.
    EXPECT_EQ(NewCalls(), accepted ? std::vector<std::string>{row.call} : std::vector<std::string>{});
    EXPECT_EQ(so_->DepositAmount, 77);  // only the deposit methods clear it
    EXPECT_EQ(data, 1);
    EXPECT_EQ(text.text(), L"<00000150><00000300><T1>");
}

// Names each case from the command, the state's name and an optional "_DeviceFails". gtest needs
// such names to be unique and made of letters, digits and underscores, and the three parts
// together give that.
INSTANTIATE_TEST_SUITE_P(EveryState, DeviceCommandTest, ::testing::ValuesIn(AllDeviceCommandCases()),
                         [](const ::testing::TestParamInfo<DeviceCommandCase>& info) {
                             return std::string(info.param.row->name) + "_" +
                                    CMintVaultSO::GetSOStateName(info.param.state) +
                                    (info.param.deviceFails ? "_DeviceFails" : "");
                         });

// Regret is accepted and returns 0 in each case here. regretMV, with pData as its type, is called
// only when reportedAmount is not zero. With 0 nothing is called and no "-> " calling line is
// written.
TEST_F(MethodsTest, RegretReachesTheDeviceOnlyWithAReportedAmount) {
    struct Case {
        const char* label;
        SOState state;
        std::int32_t type;
        std::int32_t reported;  // reportedAmount before the command
        const char* call;
    };
    const Case cases[] = {
        {"last note", SOStateReceiptMoneyWait, 0, 100, "regretMV(0)"},
        {"all cash", SOStateFixDeposit, 1, 100, "regretMV(1)"},
        {"nothing reported", SOStateEnabled, 1, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // soState, reportedAmount and the other class-wide values are static, so each case resets
        // them before driving to its own state.
        device_test::ResetClassWideState();
        DriveTo(c.state);
        // Set after DriveTo, so the command sees the case's own value whatever the driving steps
        // did.
        CMintVaultSO::reportedAmount = c.reported;
        std::int32_t data = c.type;
        SetResult(55, 66);
        EXPECT_EQ(so_->DirectIO(opos::COMMAND_REGRET, &data, nullptr), 0);
        EXPECT_EQ(so_->ResultCode, 0);
        EXPECT_EQ(so_->ResultCodeExtended, 0);
        EXPECT_EQ(NewCalls(), c.call != nullptr ? std::vector<std::string>{c.call} : std::vector<std::string>{});
        // "-> " lines come before each call to a device entry point, so their number follows the
        // number of calls.
        EXPECT_EQ(NewLinesOfKind("-> ").size(), c.call != nullptr ? 1u : 0u);
        EXPECT_EQ(data, c.type);
        EXPECT_EQ(CMintVaultSO::soState.load(), c.state);
    }
}

// Reset is the way out of SOStateError: it returns 0 and lands in SOStateEnabled. It needs neither
// pData nor pString.
TEST_F(MethodsTest, ResetLeavesTheErrorState) {
    DriveTo(SOStateError);
    EXPECT_EQ(so_->DirectIO(opos::COMMAND_RESET, nullptr, nullptr), 0);
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateEnabled);
    const std::vector<std::string> lines = NewLines();
    ASSERT_GE(lines.size(), 2u);
    // Null arguments are written as "(null)" in the entry line.
    EXPECT_EQ(lines[0], "=> CMintVaultSO::DirectIO: Command=3, pData=(null), pString=(null)");
    EXPECT_EQ(lines[1], "== CMintVaultSO::DirectIO - COMMAND_RESET requested");
}

// Only types 0 and 1 are known. Type 2 is turned away with "Unknown data param" followed by
// kRequestFailed. A null pData is turned away with "Data param is NULL" as the last line, without
// kRequestFailed. Both return 111 and 3.
TEST_F(MethodsTest, RegretNeedsAKnownType) {
    DriveTo(SOStateEnabled);
    CMintVaultSO::reportedAmount = 100;
    std::int32_t data = 2;
    EXPECT_EQ(so_->DirectIO(opos::COMMAND_REGRET, &data, nullptr), 111);
    EXPECT_EQ(so_->ResultCodeExtended, 3);
    std::vector<std::string> expected = {"=> CMintVaultSO::DirectIO: Command=2, pData=2, pString=(null)",
                                         "== CMintVaultSO::DirectIO - COMMAND_REGRET requested",
                                         "!! CMintVaultSO::DirectIO - Unknown data param", kRequestFailed};
    // The type check writes its own line first; kRequestFailed follows it.
    EXPECT_EQ(NewLines(), expected);

    Mark();
    // No device call is made in either refusal, even though reportedAmount is 100.
    EXPECT_EQ(so_->DirectIO(opos::COMMAND_REGRET, nullptr, nullptr), 111);
    EXPECT_EQ(so_->ResultCodeExtended, 3);
    expected = {"=> CMintVaultSO::DirectIO: Command=2, pData=(null), pString=(null)",
                "== CMintVaultSO::DirectIO - COMMAND_REGRET requested",
                "!! CMintVaultSO::DirectIO - Data param is NULL"};
    EXPECT_EQ(NewLines(), expected);
    EXPECT_TRUE(NewCalls().empty());
}

// ---- the settings texts --------------------------------------------------------------

struct SettingsCommand {
    std::int32_t command;
    const char* name;
    // A pointer to the member string the command stores its text in, read and written through
    // (*so_).*s.field.
    std::string CMintVaultSO::*field;
    // The last state, in enumerator order, in which the command is accepted; the test compares
    // with state <= lastAllowed.
    SOState lastAllowed;
};

// The register id is accepted up to claimed and the cashier id up to enabled. The port and init
// settings are accepted only up to opened, and the claim is when initMV receives them (see
// StoredSettingsReachTheDeviceAtTheClaimAndTheEnable).
const SettingsCommand kSettings[] = {
    {5, "COMMAND_SET_CASHREG_ID", &CMintVaultSO::cashRegId, SOStateClaimed},
    {6, "COMMAND_SET_CASHIER_ID", &CMintVaultSO::cashierId, SOStateEnabled},
    {7, "COMMAND_SET_PORTSETTINGS", &CMintVaultSO::portSettings, SOStateOpened},
    {8, "COMMAND_SET_INITSETTINGS", &CMintVaultSO::initSettings, SOStateOpened},
};

// Every settings command in every state. An accepted command stores the text, returns 0 and writes
// three lines. When enabled it also logs in at once. A refused command returns 111 and 3, keeps
// the old value and writes a refusal line. No case changes the state.
TEST_F(MethodsTest, SettingsCommandsInEveryState) {
    for (const auto& s : kSettings) {
        for (SOState state : kAllStates) {
            SCOPED_TRACE(std::string(s.name) + " in " + CMintVaultSO::GetSOStateName(state));
            device_test::ResetClassWideState();
            // The fields are reset because an earlier iteration may have stored "Key:Value;" in
            // them, which would hide whether this iteration stored anything.
            so_->cashRegId = CMintVaultSO::kDefaultId;
            so_->cashierId = CMintVaultSO::kDefaultId;
            so_->portSettings = CMintVaultSO::kDefaultPortSettings;
            so_->initSettings = CMintVaultSO::kDefaultInitSettings;
            DriveTo(state);
            // Taken after DriveTo, so a refusal can be shown to leave exactly this value.
            const std::string before = (*so_).*s.field;
            OwnedBstr text("Key:Value;");
            std::int32_t data = 3;
            const std::string entry = "=> CMintVaultSO::DirectIO: Command=" + std::to_string(s.command) +
                                      ", pData=3, pString=Key:Value;";
            const std::string requested = std::string("== CMintVaultSO::DirectIO - ") + s.name + " requested";
            SetResult(55, 66);
            const std::int32_t result = so_->DirectIO(s.command, &data, text.address());
            // This comparison relies on the enumerators running from SOStateClosed upward in the
            // order of kAllStates.
            if (state <= s.lastAllowed) {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(so_->ResultCode, 0);
                EXPECT_EQ(so_->ResultCodeExtended, 0);
                EXPECT_EQ((*so_).*s.field, "Key:Value;");
                std::vector<std::string> expected = {
                    entry, requested, std::string("== DIRECTIO_") + s.name + ": pString value is: Key:Value;"};
                // Only the cashier id gets here while enabled. It logs in at once with the stored
                // register id: the default, which the expected line shows as 1.
                if (state == SOStateEnabled) {
                    expected.push_back(
                        "-> CMintVaultSO::DirectIO: Calling loginStrMV(cashRegId=1, cashierId=Key:Value;)");
                    EXPECT_EQ(NewCalls(), std::vector<std::string>{"loginStrMV(1, Key:Value;)"});
                } else {
                    EXPECT_TRUE(NewCalls().empty());
                }
                EXPECT_EQ(NewLines(), expected);
            } else {
                // The refusal line reads "already claimed" in every state past lastAllowed,
                // whatever that state is.
                EXPECT_EQ(result, 111);
                EXPECT_EQ(so_->ResultCode, 111);
                EXPECT_EQ(so_->ResultCodeExtended, 3);
                EXPECT_EQ((*so_).*s.field, before);
                const std::vector<std::string> expected = {
                    entry, requested,
                    std::string("!! CMintVaultSO::DirectIO - ") + s.name + " failed. SO already claimed"};
                EXPECT_EQ(NewLines(), expected);
                EXPECT_TRUE(NewCalls().empty());
            }
            EXPECT_EQ(data, 3);
            EXPECT_EQ(text.text(), L"Key:Value;");
            // Storing a setting never moves the state machine.
            EXPECT_EQ(CMintVaultSO::soState.load(), state);
        }
    }
}

// A null pString is turned away with 111 and 3 before anything is stored. A pointer to a null BSTR
// is taken as an empty text: it returns 0 and stores "".
TEST_F(MethodsTest, SettingsCommandsWithoutTextAreRefused) {
    for (const auto& s : kSettings) {
        SCOPED_TRACE(s.name);
        Mark();
        const std::string before = (*so_).*s.field;
        // Null pData as well, which the settings commands do not read.
        EXPECT_EQ(so_->DirectIO(s.command, nullptr, nullptr), 111);
        EXPECT_EQ(so_->ResultCodeExtended, 3);
        EXPECT_EQ((*so_).*s.field, before);
        EXPECT_EQ(NewLines().back(), "!! CMintVaultSO::DirectIO - String param is NULL");

        // A null BSTR behind the pointer is an empty text.
        BSTR empty = nullptr;
        // The field ends up as "", which replaces whatever was stored before.
        EXPECT_EQ(so_->DirectIO(s.command, nullptr, &empty), 0);
        EXPECT_EQ((*so_).*s.field, "");
    }
    Mark();
    // The payout command runs the same null check on its text and writes the same line.
    EXPECT_EQ(so_->DirectIO(opos::COMMAND_PAYOUT, nullptr, nullptr), 111);
    EXPECT_EQ(so_->ResultCodeExtended, 3);
    EXPECT_EQ(NewLines().back(), "!! CMintVaultSO::DirectIO - String param is NULL");
}

// Shows when stored settings are used. The port and init texts set while opened go to initMV at
// the claim, after registerEventsMV. The ids set while claimed go to loginStrMV when the device is
// enabled.
TEST_F(MethodsTest, StoredSettingsReachTheDeviceAtTheClaimAndTheEnable) {
    DriveTo(SOStateOpened);
    OwnedBstr port("Type:TCP;Host:till7;");
    OwnedBstr init("PayOutOkCheck:1;");
    ASSERT_EQ(so_->DirectIO(opos::COMMAND_SET_PORTSETTINGS, nullptr, port.address()), 0);
    ASSERT_EQ(so_->DirectIO(opos::COMMAND_SET_INITSETTINGS, nullptr, init.address()), 0);
    // Claim with a timeout of 0; the two calls below are the claim's whole device traffic.
    ASSERT_EQ(so_->ClaimDevice(0), 0);
    EXPECT_EQ(NewCalls(), (std::vector<std::string>{"registerEventsMV(status, error, cashLevel)",
                                                    "initMV(Type:TCP;Host:till7;, PayOutOkCheck:1;)"}));
    EXPECT_TRUE(HasNewLine("-> CMintVaultSO::PerformClaimSO: Calling initMV(portSettings=Type:TCP;Host:till7;, "
                           "initSettings=PayOutOkCheck:1;)"));

    Mark();
    OwnedBstr cashReg("R12");
    OwnedBstr cashier("C34");
    ASSERT_EQ(so_->DirectIO(opos::COMMAND_SET_CASHREG_ID, nullptr, cashReg.address()), 0);
    ASSERT_EQ(so_->DirectIO(opos::COMMAND_SET_CASHIER_ID, nullptr, cashier.address()), 0);
    EXPECT_TRUE(NewCalls().empty());  // only claimed: no login yet
    // Enabling through the property setter is what makes the first login with the stored ids.
    so_->SetPropertyNumber(opos::PIDX_DeviceEnabled, 1);
    ASSERT_EQ(so_->ResultCode, 0);
    EXPECT_EQ(NewCalls(), std::vector<std::string>{"loginStrMV(R12, C34)"});
    EXPECT_TRUE(HasNewLine("-> CMintVaultSO::PerformEnableSO: Calling loginStrMV(cashRegId=R12, cashierId=C34)"));
}

// Setting a cashier id while enabled logs in at once with the stored register id. The rest of the
// test covers a refused login and a missing entry point; in both, the new id is still stored.
TEST_F(MethodsTest, NewCashierWhileEnabledLogsInAgain) {
    DriveTo(SOStateEnabled);
    // Set directly so the login text is known without a settings command.
    so_->cashRegId = "7";
    OwnedBstr cashier("42");

    SetResult(55, 66);
    EXPECT_EQ(so_->DirectIO(opos::COMMAND_SET_CASHIER_ID, nullptr, cashier.address()), 0);
    EXPECT_EQ(so_->ResultCode, 0);
    EXPECT_EQ(NewCalls(), std::vector<std::string>{"loginStrMV(7, 42)"});

    // A refused login returns the device's code, widened with its sign, and
    // leaves the result of the last method; the new id stays stored.
    Mark();
    // The login entry point now returns -3, which DirectIO hands back unchanged as its own result.
    fake_.setResult("loginStrMV", -3);
    OwnedBstr other("43");
    SetResult(55, 66);
    // The result is the device's value, not 111, and neither result field is written.
    EXPECT_EQ(so_->DirectIO(opos::COMMAND_SET_CASHIER_ID, nullptr, other.address()), -3);
    EXPECT_EQ(so_->ResultCode, 55);
    EXPECT_EQ(so_->ResultCodeExtended, 66);
    EXPECT_EQ(so_->cashierId, "43");
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateEnabled);
    EXPECT_EQ(NewLines().back(), "!! CMintVaultSO::DirectIO - login failed - Returning");

    // Without the entry point: 2, nothing called, results untouched.
    Mark();
    // fp_loginStrMV is class-wide. It is cleared only for the one call and put back right after,
    // so later tests find the entry point again even if an expectation below fails.
    const PFN_loginStrMV saved = CMintVaultSO::fp_loginStrMV;
    CMintVaultSO::fp_loginStrMV = nullptr;
    OwnedBstr third("44");
    EXPECT_EQ(so_->DirectIO(opos::COMMAND_SET_CASHIER_ID, nullptr, third.address()), 2);
    // Restored before any expectation, so no early exit from the test can leave it null.
    CMintVaultSO::fp_loginStrMV = saved;
    EXPECT_EQ(so_->ResultCode, 55);
    EXPECT_EQ(so_->ResultCodeExtended, 66);
    EXPECT_EQ(so_->cashierId, "44");
    EXPECT_EQ(NewLines().back(), "!! CMintVaultSO::DirectIO - fp_loginStrMV is NULL");
    EXPECT_TRUE(NewCalls().empty());
}

// ---- commands it does not know ------------------------------------------------------

TEST_F(MethodsTest, UnknownCommandsAreIllegalInEveryState) {
    // Every command outside the known set returns 106 and 3 in every state. It writes only the
    // entry line and "Unknown command param", and it leaves pData, the BSTR and the state alone.
    for (SOState state : kAllStates) {
        // Values close to the known commands on both sides, and values well outside them.
        for (std::int32_t command : {2500, 2503, 2504, 0, 9, -1}) {
            SCOPED_TRACE(std::string(CMintVaultSO::GetSOStateName(state)) + " " + std::to_string(command));
            device_test::ResetClassWideState();
            DriveTo(state);
            std::int32_t data = 1234;
            OwnedBstr text("Status?");
            // The BSTR pointer is kept to show that DirectIO neither freed nor replaced the
            // caller's string.
            const BSTR before = text.get();
            EXPECT_EQ(so_->DirectIO(command, &data, text.address()), 106);
            EXPECT_EQ(so_->ResultCode, 106);
            EXPECT_EQ(so_->ResultCodeExtended, 3);
            EXPECT_EQ(data, 1234);
            // Same pointer and same text: the string was not touched.
            EXPECT_EQ(text.get(), before);
            EXPECT_EQ(text.text(), L"Status?");
            const std::vector<std::string> expected = {
                "=> CMintVaultSO::DirectIO: Command=" + std::to_string(command) + ", pData=1234, pString=Status?",
                "!! CMintVaultSO::DirectIO - Unknown command param"};
            EXPECT_EQ(NewLines(), expected);
            EXPECT_TRUE(NewCalls().empty());
            EXPECT_EQ(CMintVaultSO::soState.load(), state);
        }
    }
    // With both pointers null the answer is still 106, so the unknown-command check does not read
    // pData or pString. It runs in the state the loop ended in.
    EXPECT_EQ(so_->DirectIO(2500, nullptr, nullptr), 106);
}

}  // namespace

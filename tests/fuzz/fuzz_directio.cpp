// Fuzz target: CMintVaultSO::DirectIO in front of the recording fake device
// library, above all the payout text of command 4, whose layout is parsed
// from outside input, and the settings texts of commands 5 to 8 in the
// states before and after the claim.
//
// Input layout: byte 0 holds flags,
//   bits 0-1  not 0: COMMAND_PAYOUT, and the rest of the input is the text;
//             0: a command (4 bytes), a data value (4 bytes), then the text
//   bit 2     the text's characters are two bytes wide (else one byte each)
//   bit 3     pData is a null pointer
//   bit 4     pString is a null pointer
//   bit 5     the device fails every call of this input with the code in
//             the next byte (1 to 127)
//   bits 6-7  the starting state: 0 enabled, 1 claimed, 2 opened, 3 closed
//
// Besides crashes and sanitizer reports, the target stops on a broken rule:
// DirectIO never writes *pData or *pString back, leaves the state as it was,
// returns ResultCode (except the cashier login, which leaves it alone),
// reaches the device only when enabled (or for a reset when claimed), stores
// a settings text exactly in the states that allow it and refuses it with
// 111/3 elsewhere, touches no other settings text, and a payout text reaches
// payoutMV exactly when its brackets and amounts read right, with the
// amounts as the C library's atol reads them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/com_util.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr std::int32_t kReset = 3;
constexpr std::int32_t kPayout = 4;
constexpr std::int32_t kSetCashRegId = 5;
constexpr std::int32_t kSetCashierId = 6;
constexpr std::int32_t kSetPortSettings = 7;
constexpr std::int32_t kSetInitSettings = 8;

struct Payout {
    bool valid = false;
    std::int32_t pay = 0;
    std::int32_t clear = 0;
    std::string transactId;
};

// An amount field: exactly "00000000" is zero; anything else is read by atol
// and must not come out as zero.
bool ReadAmount(const std::string& field, std::int32_t* amount) {
    if (field == "00000000") {
        *amount = 0;
        return true;
    }
    *amount = static_cast<std::int32_t>(std::atol(field.c_str()));
    return *amount != 0;
}

// What the payout text asks for, worked out independently of the service object.
Payout Expected(const std::string& text) {
    Payout payout;
    const std::size_t n = text.size();
    if (n < 20 || text[0] != '<' || text[9] != '>' || text[10] != '<' || text[19] != '>') return payout;
    if (n > 22) {
        if (text[20] != '<' || text[n - 1] != '>') return payout;
        payout.transactId = text.substr(21, n - 22);
    }
    if (!ReadAmount(text.substr(1, 8), &payout.pay) || !ReadAmount(text.substr(11, 8), &payout.clear)) return payout;
    payout.valid = true;
    return payout;
}

// The four settings texts, in the order of their commands (5 to 8).
struct Settings {
    std::string text[4];
    explicit Settings(const CMintVaultSO& so) : text{so.cashRegId, so.cashierId, so.portSettings, so.initSettings} {}
};

bool IsSettingsCommand(std::int32_t command) { return command >= kSetCashRegId && command <= kSetInitSettings; }

// The last state in which a settings command may store its text.
SOState LastAllowed(std::int32_t command) {
    switch (command) {
    case kSetCashRegId: return SOStateClaimed;
    case kSetCashierId: return SOStateEnabled;
    case kSetPortSettings:
    case kSetInitSettings: return SOStateOpened;
    default: return SOStateClosed;
    }
}

// What the state machine answers a device command it does not take.
std::int32_t RefusalIn(SOState state) {
    switch (state) {
    case SOStateClosed: return 101;
    case SOStateOpened: return 103;
    case SOStateClaimed: return 105;
    default: return 106;
    }
}

bool IsResultCode(std::int32_t code) {
    switch (code) {
    case 0: case 101: case 103: case 105: case 106: case 111: return true;
    default: return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t flags = in.Byte();
    const bool payoutForm = (flags & 0x03) != 0;
    const bool wide = (flags & 0x04) != 0;
    const bool nullData = (flags & 0x08) != 0;
    const bool nullString = (flags & 0x10) != 0;
    const SOState start = static_cast<SOState>(SOStateEnabled - ((flags >> 6) & 0x03));

    fuzz::Harness& harness = fuzz::Harness::Get();
    harness.BeginInput(start);
    CMintVaultSO& so = harness.So();

    std::int16_t deviceFailure = 0;
    if ((flags & 0x20) != 0) {
        deviceFailure = static_cast<std::int16_t>(in.Byte() % 127 + 1);
        for (const char* entry : {"payoutMV", "changeMV", "regretMV", "resetMV", "loginStrMV"})
            harness.Device().setResult(entry, deviceFailure);
    }
    std::int32_t command = kPayout;
    std::int32_t dataValue = 0;
    if (!payoutForm) {
        command = in.Int32();
        dataValue = in.Int32();
    }
    const std::wstring text = in.Rest(wide);

    std::int32_t pData = dataValue;
    fuzz::OwnedBstr string(&text);
    const BSTR passed = string.Get();
    const std::string narrow = platform::BstrToAnsi(passed);
    const Settings before(so);

    const std::int32_t result =
        so.DirectIO(command, nullData ? nullptr : &pData, nullString ? nullptr : string.Address());

    FUZZ_CHECK(pData == dataValue, "DirectIO leaves *pData alone");
    FUZZ_CHECK(string.Get() == passed && platform::BstrToWide(passed) == text, "DirectIO leaves *pString alone");
    FUZZ_CHECK(CMintVaultSO::soState.load() == start, "the state is unchanged");
    const bool relogin = command == kSetCashierId && !nullString && start == SOStateEnabled;
    if (relogin) {
        // The fresh login's own code comes back; ResultCode is set only on success.
        FUZZ_CHECK(result == deviceFailure, "the cashier login reports the device's code");
        if (result == 0) FUZZ_CHECK(so.ResultCode == 0, "a successful login sets ResultCode 0");
    } else {
        FUZZ_CHECK(result == so.ResultCode, "DirectIO returns ResultCode");
        FUZZ_CHECK(IsResultCode(result), "DirectIO returns an OPOS result code");
    }

    const std::string calls = harness.Device().Calls();
    if (start != SOStateEnabled && !(command == kReset && start == SOStateClaimed))
        FUZZ_CHECK(calls.empty(), "only an enabled device is called, but for a reset when claimed");

    // Each settings command stores its own text where its state allows it
    // and nowhere else; every other command stores nothing.
    const Settings after(so);
    for (std::int32_t setting = kSetCashRegId; setting <= kSetInitSettings; ++setting) {
        const std::string& was = before.text[setting - kSetCashRegId];
        const std::string& now = after.text[setting - kSetCashRegId];
        if (setting != command) FUZZ_CHECK(now == was, "DirectIO leaves the other settings texts alone");
    }
    if (IsSettingsCommand(command)) {
        const std::string& was = before.text[command - kSetCashRegId];
        const std::string& now = after.text[command - kSetCashRegId];
        if (start <= LastAllowed(command) && !nullString) {
            FUZZ_CHECK(now == narrow, "an allowed settings command stores the narrow text");
            if (!relogin) FUZZ_CHECK(result == 0 && so.ResultCodeExtended == 0, "a stored setting gives 0/0");
        } else {
            FUZZ_CHECK(now == was, "a refused settings command keeps the stored text");
            FUZZ_CHECK(result == 111 && so.ResultCodeExtended == 3, "a refused settings command gives 111/3");
        }
    }

    if (command == kPayout && !nullString) {
        const Payout expected = Expected(narrow);
        if (!expected.valid) {
            FUZZ_CHECK(result == 111 && so.ResultCodeExtended == 3, "a bad payout text gives 111/3");
            FUZZ_CHECK(calls.empty(), "a bad payout text reaches no device");
        } else if (start != SOStateEnabled) {
            FUZZ_CHECK(result == RefusalIn(start) && so.ResultCodeExtended == 3,
                       "a good payout text is refused by the state machine when not enabled");
        } else {
            // The device gets the id as a C string: up to an embedded zero.
            const std::string id = std::string(expected.transactId.c_str());
            const std::string call = "payoutMV(" + std::to_string(expected.pay) + ", " +
                                     std::to_string(expected.clear) + ", " + id + ")\n";
            FUZZ_CHECK(calls == call, "a good payout text reaches payoutMV with its amounts and id");
            FUZZ_CHECK(result == (deviceFailure == 0 ? 0 : 111), "the payout's result follows the device");
            FUZZ_CHECK(so.ResultCodeExtended == deviceFailure, "ResultCodeExtended carries the device's code");
        }
    }
    if (command < 1 || command > 8) FUZZ_CHECK(result == 106 && calls.empty(), "an unknown command is refused");
    return 0;
}

// Fuzz target: CMintVaultSO::DirectIO of an enabled service object in front
// of the recording fake device library, above all the payout text of
// command 4, whose layout is parsed from outside input.
//
// Input layout: byte 0 holds flags,
//   bits 0-1  not 0: COMMAND_PAYOUT, and the rest of the input is the text;
//             0: a command (4 bytes), a data value (4 bytes), then the text
//   bit 2     the text's characters are two bytes wide (else one byte each)
//   bit 3     pData is a null pointer
//   bit 4     pString is a null pointer
//   bit 5     the device fails every call of this input with the code in
//             the next byte (1 to 127)
//
// Besides crashes and sanitizer reports, the target stops on a broken rule:
// DirectIO never writes *pData or *pString back, keeps the device enabled,
// returns ResultCode (except the cashier login, which leaves it alone), and a
// payout text reaches payoutMV exactly when its brackets and amounts read
// right, with the amounts as the C library's atol reads them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/com_util.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr std::int32_t kPayout = 4;
constexpr std::int32_t kSetCashierId = 6;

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

bool IsResultCode(std::int32_t code) {
    switch (code) {
    case 0: case 101: case 103: case 105: case 106: case 111: return true;
    default: return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Harness& harness = fuzz::Harness::Get();
    harness.BeginInput(SOStateEnabled);
    CMintVaultSO& so = harness.So();

    fuzz::Input in(data, size);
    const std::uint8_t flags = in.Byte();
    const bool payoutForm = (flags & 0x03) != 0;
    const bool wide = (flags & 0x04) != 0;
    const bool nullData = (flags & 0x08) != 0;
    const bool nullString = (flags & 0x10) != 0;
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

    const std::int32_t result =
        so.DirectIO(command, nullData ? nullptr : &pData, nullString ? nullptr : string.Address());

    FUZZ_CHECK(pData == dataValue, "DirectIO leaves *pData alone");
    FUZZ_CHECK(string.Get() == passed && platform::BstrToWide(passed) == text, "DirectIO leaves *pString alone");
    FUZZ_CHECK(CMintVaultSO::soState.load() == SOStateEnabled, "the device stays enabled");
    if (command == kSetCashierId && !nullString) {
        // The fresh login's own code comes back; ResultCode is set only on success.
        FUZZ_CHECK(result == deviceFailure, "the cashier login reports the device's code");
        if (result == 0) FUZZ_CHECK(so.ResultCode == 0, "a successful login sets ResultCode 0");
    } else {
        FUZZ_CHECK(result == so.ResultCode, "DirectIO returns ResultCode");
        FUZZ_CHECK(IsResultCode(result), "DirectIO returns an OPOS result code");
    }

    const std::string calls = harness.Device().Calls();
    if (command == kPayout && !nullString) {
        const Payout expected = Expected(narrow);
        if (!expected.valid) {
            FUZZ_CHECK(result == 111 && so.ResultCodeExtended == 3, "a bad payout text gives 111/3");
            FUZZ_CHECK(calls.empty(), "a bad payout text reaches no device");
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

// Fuzz target: the property methods of CMintVaultSO (SetPropertyNumber,
// SetPropertyString, GetPropertyString, GetPropertyNumber) with arbitrary
// indices, numbers and texts, from the opened, claimed or enabled state.
//
// Input layout: byte 0 picks the starting state (opened, claimed, enabled);
// then operations until the input ends, each an operation byte
//   bits 0-1  0 SetPropertyNumber, 1 SetPropertyString, 2 GetPropertyString,
//             3 GetPropertyNumber
//   bit 2     the index is one of the known ones (next byte picks it), else
//             4 bytes of any value
//   bit 3     text characters are two bytes wide
//   bit 4     the device fails its login and logout with the code in the
//             next byte (1 to 127)
//   bit 5     the text is a null BSTR
// followed by the number (4 bytes) or the text (a length byte, then the
// characters).
//
// Rules checked besides crashes: before the claim every write is refused with
// 103/3; after it only DataEventEnabled, DeviceEnabled and FreezeEvents can
// be written, every other write is refused with 106/2 and changes nothing;
// DeviceEnabled follows the state machine; the getters never change
// ResultCode or ResultCodeExtended, and answer 0 or "[Error]" for an
// unknown index.
#include <cstdint>
#include <string>

#include "interfaces/opos.h"
#include "platform/com_util.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const std::int32_t kNumberIndices[] = {
    opos::PIDX_Claimed, opos::PIDX_DataEventEnabled, opos::PIDX_DeviceEnabled, opos::PIDX_FreezeEvents,
    opos::PIDX_OutputID, opos::PIDX_ResultCode, opos::PIDX_ResultCodeExtended, opos::PIDX_ServiceObjectVersion,
    opos::PIDX_State, opos::PIDX_AutoDisable, opos::PIDX_BinaryConversion, opos::PIDX_DataCount,
    opos::PIDX_PowerNotify, opos::PIDX_PowerState, opos::PIDX_CapPowerReporting, opos::PIDXChan_AsyncMode,
    opos::PIDXChan_AsyncResultCode, opos::PIDXChan_AsyncResultCodeExtended, opos::PIDXChan_CurrentExit,
    opos::PIDXChan_DeviceExits, opos::PIDXChan_DeviceStatus, opos::PIDXChan_FullStatus,
    opos::PIDXChan_DepositAmount, opos::PIDXChan_DepositStatus, opos::PIDXChan_CapDiscrepancy,
    opos::PIDXChan_CapEmptySensor, opos::PIDXChan_CapFullSensor, opos::PIDXChan_CapNearEmptySensor,
    opos::PIDXChan_CapNearFullSensor, opos::PIDXChan_CapDeposit, opos::PIDXChan_CapDepositDataEvent,
    opos::PIDXChan_CapPauseDeposit, opos::PIDXChan_CapRepayDeposit};
const std::int32_t kStringIndices[] = {
    opos::PIDX_CheckHealthText, opos::PIDX_DeviceDescription, opos::PIDX_DeviceName,
    opos::PIDX_ServiceObjectDescription, opos::PIDXChan_CurrencyCashList, opos::PIDXChan_CurrencyCode,
    opos::PIDXChan_CurrencyCodeList, opos::PIDXChan_ExitCashList, opos::PIDXChan_DepositCashList,
    opos::PIDXChan_DepositCodeList, opos::PIDXChan_DepositCounts};
constexpr std::size_t kNumberCount = sizeof kNumberIndices / sizeof kNumberIndices[0];
constexpr std::size_t kStringCount = sizeof kStringIndices / sizeof kStringIndices[0];
constexpr int kMaxOperations = 64;

template <std::size_t N>
bool Contains(const std::int32_t (&table)[N], std::int32_t index) {
    for (std::int32_t known : table)
        if (known == index) return true;
    return false;
}

void CheckResult(const CMintVaultSO& so, std::int32_t code, std::int32_t extended, const char* what) {
    FUZZ_CHECK(so.ResultCode == code && so.ResultCodeExtended == extended, what);
}

void SetNumber(CMintVaultSO& so, std::int32_t index, std::int32_t number, std::int16_t deviceFailure) {
    const SOState before = CMintVaultSO::soState.load();
    const std::int32_t oldValue = so.GetPropertyNumber(index);
    so.SetPropertyNumber(index, number);
    const SOState after = CMintVaultSO::soState.load();

    if (before < SOStateClaimed) {
        CheckResult(so, 103, 3, "a write before the claim is refused with 103/3");
        FUZZ_CHECK(after == before, "a refused write leaves the state");
        if (index != opos::PIDX_ResultCode && index != opos::PIDX_ResultCodeExtended)
            FUZZ_CHECK(so.GetPropertyNumber(index) == oldValue, "a refused write stores nothing");
        return;
    }
    switch (index) {
    case opos::PIDX_DataEventEnabled:
    case opos::PIDX_FreezeEvents:
        CheckResult(so, 0, 0, "DataEventEnabled and FreezeEvents are writable");
        FUZZ_CHECK(so.GetPropertyNumber(index) == number, "the written value reads back as it came");
        FUZZ_CHECK(after == before, "events settings leave the state");
        break;
    case opos::PIDX_DeviceEnabled:
        if (before == SOStateClaimed && number != 0) {
            if (deviceFailure != 0) {
                CheckResult(so, 111, deviceFailure, "a failed login gives 111 and the device's code");
                FUZZ_CHECK(after == SOStateClaimed, "a failed login stays claimed");
            } else {
                CheckResult(so, 0, 0, "enabling a claimed device works");
                FUZZ_CHECK(after == SOStateEnabled, "enabling moves to enabled");
            }
        } else if (before == SOStateClaimed) {
            CheckResult(so, 105, 3, "disabling a device that is not enabled gives 105/3");
            FUZZ_CHECK(after == before, "a refused disable leaves the state");
        } else if (number != 0) {
            CheckResult(so, 106, 3, "enabling an enabled device gives 106/3");
            FUZZ_CHECK(after == before, "a refused enable leaves the state");
        } else if (deviceFailure != 0) {
            CheckResult(so, 111, deviceFailure, "a failed logout gives 111 and the device's code");
            FUZZ_CHECK(after == SOStateEnabled, "a failed logout stays enabled");
        } else {
            CheckResult(so, 0, 0, "disabling an enabled device works");
            FUZZ_CHECK(after == SOStateClaimed, "disabling moves to claimed");
        }
        FUZZ_CHECK(so.DeviceEnabled == (after == SOStateEnabled ? 1 : 0), "DeviceEnabled follows the state");
        break;
    default:
        CheckResult(so, 106, 2, "any other write is refused with 106/2");
        FUZZ_CHECK(after == before, "a refused write leaves the state");
        if (index != opos::PIDX_ResultCode && index != opos::PIDX_ResultCodeExtended)
            FUZZ_CHECK(so.GetPropertyNumber(index) == oldValue, "a refused write stores nothing");
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Harness& harness = fuzz::Harness::Get();
    fuzz::Input in(data, size);
    static const SOState kStarts[] = {SOStateOpened, SOStateClaimed, SOStateEnabled};
    harness.BeginInput(kStarts[in.Byte() % 3]);
    CMintVaultSO& so = harness.So();

    for (int n = 0; n < kMaxOperations && !in.Empty(); ++n) {
        const std::uint8_t op = in.Byte();
        const int kind = op & 0x03;
        const bool wide = (op & 0x08) != 0;
        const bool nullText = (op & 0x20) != 0;
        std::int16_t deviceFailure = 0;
        if ((op & 0x10) != 0) deviceFailure = static_cast<std::int16_t>(in.Byte() % 127 + 1);
        harness.Device().setResult("loginStrMV", deviceFailure);
        harness.Device().setResult("logoutMV", deviceFailure);

        std::int32_t index;
        if ((op & 0x04) != 0) {
            const std::uint8_t pick = in.Byte();
            index = kind == 1 || kind == 2 ? kStringIndices[pick % kStringCount] : kNumberIndices[pick % kNumberCount];
        } else {
            index = in.Int32();
        }

        const std::int32_t code = so.ResultCode;
        const std::int32_t extended = so.ResultCodeExtended;
        switch (kind) {
        case 0:
            SetNumber(so, index, in.Int32(), deviceFailure);
            break;
        case 1: {
            const std::wstring text = in.Text(in.Byte(), wide);
            fuzz::OwnedBstr string(nullText ? nullptr : &text);
            const SOState before = CMintVaultSO::soState.load();
            so.SetPropertyString(index, string.Get());
            if (before < SOStateClaimed)
                CheckResult(so, 103, 3, "a write before the claim is refused with 103/3");
            else
                CheckResult(so, 106, 2, "no string property can be written");
            FUZZ_CHECK(CMintVaultSO::soState.load() == before, "a string write leaves the state");
            break;
        }
        case 2: {
            BSTR value = so.GetPropertyString(index);
            FUZZ_CHECK(value != nullptr, "GetPropertyString returns a BSTR");
            if (!Contains(kStringIndices, index))
                FUZZ_CHECK(platform::BstrToWide(value) == L"[Error]", "an unknown string index reads \"[Error]\"");
            SysFreeString(value);
            CheckResult(so, code, extended, "GetPropertyString leaves ResultCode alone");
            break;
        }
        default: {
            const std::int32_t value = so.GetPropertyNumber(index);
            if (!Contains(kNumberIndices, index)) FUZZ_CHECK(value == 0, "an unknown number index reads 0");
            CheckResult(so, code, extended, "GetPropertyNumber leaves ResultCode alone");
            break;
        }
        }
    }
    return 0;
}

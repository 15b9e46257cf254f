// DirectIO: the device commands (change, regret, reset, payout) and the
// settings texts handed to the device-logic library at claim and login.
// pData and pString are input only and are never written back.
#include <string>

#include "interfaces/opos.h"
#include "serviceobject/methods_text.h"
#include "serviceobject/so.h"

namespace {

// Payout text: "<" amount(8) ">" "<" amount to clear(8) ">", then, in a text
// longer than 22 characters, "<" transaction id ">".
constexpr std::size_t kPayoutMinLength = 20;
constexpr std::size_t kPayoutNoIdMaxLength = 22;
constexpr std::size_t kAmountLength = 8;
constexpr std::size_t kPayAmountPos = 1;
constexpr std::size_t kClearAmountPos = 11;
// The id starts just after the third '<' at position 20 and runs up to, but not including, the
// final '>'.
constexpr std::size_t kTransactIdPos = 21;
// ParseAmount compares against this exact text so that a genuine zero amount can be told apart
// from a field that merely reads as zero.
const char kZeroAmount[] = "00000000";

// Reads an amount field the way the C library's atol does (leading blanks,
// an optional sign, digits up to the first non-digit), without its locale
// and overflow corners: a field has 8 characters, far below 32 bits.
// "00000000" is zero; any other field that reads as zero is unreadable.
bool ParseAmount(const std::string& field, std::int32_t& amount) {
    // Only the exact eight-zero text counts as zero. A field such as "+0000000" or " 0000000" also
    // reads as 0, but falls through and is refused below.
    if (field == kZeroAmount) {
        amount = 0;
        return true;
    }
    std::size_t i = 0;
    while (i < field.size() && (field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
    // A 64-bit accumulator is used; eight digits reach at most 99999999, which also fits in 32
    // bits, so the cast below keeps the value.
    std::int64_t value = 0;
    // Reading stops at the first non-digit, so "0012x456" reads as 12 and "12345678" reads as
    // 12345678.
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) value = value * 10 + (field[i] - '0');
    if (negative) value = -value;
    amount = static_cast<std::int32_t>(value);
    // Any field that yields 0 is refused, for example "abcdefgh", "-0000000" or eight blanks.
    return amount != 0;
}

}  // namespace

std::int32_t CMintVaultSO::DirectIO(std::int32_t Command, std::int32_t* pData, BSTR* pString) {
    // When pString is null, text is empty. Every command that needs the string tests pString
    // itself rather than relying on text.
    const std::string text = pString == nullptr ? std::string() : platform::BstrToAnsi(*pString);
    {
        const std::string data = pData == nullptr ? std::string(so_methods::kNullArgument) : std::to_string(*pData);
        WriteTracef(TraceIn, "CMintVaultSO::DirectIO: Command=%d, pData=%s, pString=%s", static_cast<int>(Command),
                    data.c_str(), pString == nullptr ? so_methods::kNullArgument : text.c_str());
    }

    // The device commands go through RequestChangeSOState and return via FinishDeviceCommand. The
    // settings commands store their text and break to the shared success exit at the end.
    switch (Command) {
    case opos::COMMAND_CHANGE:
        WriteTrace("CMintVaultSO::DirectIO - COMMAND_CHANGE requested", TraceInfo);
        // The values -1, -1 and the empty string mean that the event carries no amounts and no
        // transaction id.
        RequestChangeSOState(SOEventDirectChange, -1, -1, std::string());
        return FinishDeviceCommand();

    case opos::COMMAND_REGRET:
        WriteTrace("CMintVaultSO::DirectIO - COMMAND_REGRET requested", TraceInfo);
        if (pData == nullptr) {
            WriteTrace("CMintVaultSO::DirectIO - Data param is NULL", TraceError);
            return FailDirectIO(opos::OPOS_E_FAILURE, 3);
        }
        // Only these two regret values reach the state machine; any other value is refused without
        // a request.
        if (*pData == mvlogics::kRegretLastNote || *pData == mvlogics::kRegretAllCash) {
            RequestChangeSOState(SOEventDirectRegret, *pData, -1, std::string());
        } else {
            WriteTrace("CMintVaultSO::DirectIO - Unknown data param", TraceError);
            // The failure codes are set here, and FinishDeviceCommand sees the non-success
            // ResultCode, traces it and returns it.
            ResultCode = opos::OPOS_E_FAILURE;
            ResultCodeExtended = 3;
        }
        return FinishDeviceCommand();

    case opos::COMMAND_RESET:
        WriteTrace("CMintVaultSO::DirectIO - COMMAND_RESET requested", TraceInfo);
        RequestChangeSOState(SOEventDirectReset, -1, -1, std::string());
        return FinishDeviceCommand();

    case opos::COMMAND_PAYOUT:
        WriteTrace("CMintVaultSO::DirectIO - COMMAND_PAYOUT requested", TraceInfo);
        if (pString == nullptr) {
            WriteTrace("CMintVaultSO::DirectIO - String param is NULL", TraceError);
            return FailDirectIO(opos::OPOS_E_FAILURE, 3);
        }
        return DirectPayout(text);

    case opos::COMMAND_SET_CASHREG_ID:
        WriteTrace("CMintVaultSO::DirectIO - COMMAND_SET_CASHREG_ID requested", TraceInfo);
        // The state values are compared by order, so the register id is accepted only while
        // soState is at most SOStateClaimed.
        if (soState.load() > SOStateClaimed) {
            WriteTrace("CMintVaultSO::DirectIO - COMMAND_SET_CASHREG_ID failed. SO already claimed", TraceError);
            return FailDirectIO(opos::OPOS_E_FAILURE, 3);
        }
        if (pString == nullptr) {
            WriteTrace("CMintVaultSO::DirectIO - String param is NULL", TraceError);
            return FailDirectIO(opos::OPOS_E_FAILURE, 3);
        }
        cashRegId = text;
        WriteTracef(TraceInfo, "DIRECTIO_COMMAND_SET_CASHREG_ID: pString value is: %s", cashRegId.c_str());
        break;

    case opos::COMMAND_SET_CASHIER_ID:
        WriteTrace("CMintVaultSO::DirectIO - COMMAND_SET_CASHIER_ID requested", TraceInfo);
        // The cashier id is accepted up to SOStateEnabled. In that state the library login is
        // repeated at once with the stored register id and the new cashier id.
        if (soState.load() > SOStateEnabled) {
            WriteTrace("CMintVaultSO::DirectIO - COMMAND_SET_CASHIER_ID failed. SO already claimed", TraceError);
            return FailDirectIO(opos::OPOS_E_FAILURE, 3);
        }
        if (pString == nullptr) {
            WriteTrace("CMintVaultSO::DirectIO - String param is NULL", TraceError);
            return FailDirectIO(opos::OPOS_E_FAILURE, 3);
        }
        cashierId = text;
        WriteTracef(TraceInfo, "DIRECTIO_COMMAND_SET_CASHIER_ID: pString value is: %s", cashierId.c_str());
        if (soState.load() == SOStateEnabled) {
            // Already logged in: the new cashier takes over at once.
            if (fp_loginStrMV == nullptr) {
                WriteTrace("CMintVaultSO::DirectIO - fp_loginStrMV is NULL", TraceError);
                return 2;
            }
            WriteTracef(TraceCall, "CMintVaultSO::DirectIO: Calling loginStrMV(cashRegId=%s, cashierId=%s)",
                        cashRegId.c_str(), cashierId.c_str());
            // The reply buffer is zero-filled and sized for the library's reply; its contents are
            // not read here.
            char reply[mvlogics::kMVReplySize] = {};
            const std::int16_t result = fp_loginStrMV(cashRegId.c_str(), cashierId.c_str(), reply);
            // A non-zero library result is returned directly as the method's result. The cashier
            // id has already been stored by this point.
            if (result != 0) {
                WriteTrace("CMintVaultSO::DirectIO - login failed - Returning", TraceError);
                return static_cast<std::int32_t>(result);
            }
        }
        break;

    case opos::COMMAND_SET_PORTSETTINGS:
        WriteTrace("CMintVaultSO::DirectIO - COMMAND_SET_PORTSETTINGS requested", TraceInfo);
        // Port and init settings can only be changed while soState is at most SOStateOpened, that
        // is, before the claim.
        if (soState.load() > SOStateOpened) {
            WriteTrace("CMintVaultSO::DirectIO - COMMAND_SET_PORTSETTINGS failed. SO already claimed", TraceError);
            return FailDirectIO(opos::OPOS_E_FAILURE, 3);
        }
        if (pString == nullptr) {
            WriteTrace("CMintVaultSO::DirectIO - String param is NULL", TraceError);
            return FailDirectIO(opos::OPOS_E_FAILURE, 3);
        }
        portSettings = text;
        WriteTracef(TraceInfo, "DIRECTIO_COMMAND_SET_PORTSETTINGS: pString value is: %s", portSettings.c_str());
        break;

    case opos::COMMAND_SET_INITSETTINGS:
        WriteTrace("CMintVaultSO::DirectIO - COMMAND_SET_INITSETTINGS requested", TraceInfo);
        if (soState.load() > SOStateOpened) {
            WriteTrace("CMintVaultSO::DirectIO - COMMAND_SET_INITSETTINGS failed. SO already claimed", TraceError);
            return FailDirectIO(opos::OPOS_E_FAILURE, 3);
        }
        if (pString == nullptr) {
            WriteTrace("CMintVaultSO::DirectIO - String param is NULL", TraceError);
            return FailDirectIO(opos::OPOS_E_FAILURE, 3);
        }
        initSettings = text;
        WriteTracef(TraceInfo, "DIRECTIO_COMMAND_SET_INITSETTINGS: pString value is: %s", initSettings.c_str());
        break;

    default:
        // The bridge also sends commands meant for other service objects
        // (2500, 2503, 2504); nothing is looked at, stored or called.
        WriteTrace("CMintVaultSO::DirectIO - Unknown command param", TraceError);
        // An unknown command gets OPOS_E_ILLEGAL rather than OPOS_E_FAILURE.
        return FailDirectIO(opos::OPOS_E_ILLEGAL, 3);
    }

    // Only the settings commands reach this point, through their break statements.
    ResultCode = opos::OPOS_SUCCESS;
    ResultCodeExtended = 0;
    return ResultCode;
}

std::int32_t CMintVaultSO::DirectPayout(const std::string& text) {
    WriteTracef(TraceInfo, "DIRECTIO_COMMAND_PAYOUT: pString value is: %s", text.c_str());
    // Twenty characters is the size of the two bracketed eight-character amount fields; a shorter
    // text cannot hold them.
    if (text.size() < kPayoutMinLength) {
        WriteTrace("CMintVaultSO::DirectIO - String param too short - Returning", TraceError);
        return FailDirectIO(opos::OPOS_E_FAILURE, 3);
    }
    // These are the fixed bracket positions around the two amounts; the amount characters
    // themselves are checked only by ParseAmount.
    if (text[0] != '<' || text[9] != '>' || text[10] != '<' || text[19] != '>') {
        WriteTrace("CMintVaultSO::DirectIO - String param bad format - Returning", TraceError);
        return FailDirectIO(opos::OPOS_E_FAILURE, 3);
    }
    const std::string amtPay = text.substr(kPayAmountPos, kAmountLength);
    const std::string amtClear = text.substr(kClearAmountPos, kAmountLength);
    std::string transactId;
    // 20 to 22 characters carry no transaction id; characters 20 and 21 of
    // such a text are not looked at.
    if (text.size() > kPayoutNoIdMaxLength) {
        // The id is taken as the text between position 21 and the last character. For
        // "<00001250><00000000><T42>" (25 characters) this gives 25 - 21 - 1 = 3 characters,
        // "T42". For a 22-character text such as "<00001250><00000000><>" no id is read, because
        // only texts over 22 characters are examined.
        if (text[20] != '<' || text.back() != '>') {
            WriteTrace("CMintVaultSO::DirectIO - String param bad format - Returning", TraceError);
            return FailDirectIO(opos::OPOS_E_FAILURE, 3);
        }
        transactId = text.substr(kTransactIdPos, text.size() - kTransactIdPos - 1);
    }
    WriteTracef(TraceInfo, "strAmtPay: %s. strAmtClear: %s. strTransactId: %s.", amtPay.c_str(), amtClear.c_str(),
                transactId.c_str());

    std::int32_t amountPay = 0;
    std::int32_t amountClear = 0;
    // If either amount is unreadable, the whole payout is refused and no state change is
    // requested.
    if (!ParseAmount(amtPay, amountPay) || !ParseAmount(amtClear, amountClear)) {
        WriteTrace("CMintVaultSO::DirectIO - Conversion of AmtPay failed - Returning", TraceError);
        return FailDirectIO(opos::OPOS_E_FAILURE, 3);
    }

    // The two amounts travel in the two integer slots of the request, and the id travels in the
    // string slot.
    RequestChangeSOState(SOEventDirectPayout, amountPay, amountClear, transactId);
    return FinishDeviceCommand();
}

// After a device command's request: the state machine has set ResultCode.
std::int32_t CMintVaultSO::FinishDeviceCommand() {
    // This relies on RequestChangeSOState having set ResultCode. On failure, ResultCodeExtended is
    // left as the state machine set it.
    if (ResultCode != opos::OPOS_SUCCESS) {
        WriteTrace("CMintVaultSO::DirectIO - RequestChangeSOState failed - Returning", TraceError);
        return ResultCode;
    }
    ResultCode = opos::OPOS_SUCCESS;
    ResultCodeExtended = 0;
    return ResultCode;
}

// FailDirectIO sets both result properties and returns the main code, so each refusal is a single
// return statement.
std::int32_t CMintVaultSO::FailDirectIO(std::int32_t resultCode, std::int32_t resultCodeExtended) {
    ResultCode = resultCode;
    ResultCodeExtended = resultCodeExtended;
    return ResultCode;
}

// The deposit cycle and dispensing: thin fronts for the state machine, plus
// the three CashChanger methods this device does not support.
#include <string>

#include "interfaces/opos.h"
#include "serviceobject/methods_text.h"
#include "serviceobject/so.h"

// Starts a deposit through the state machine; the outcome is whatever ResultCode holds after the
// request, which this method returns unchanged and traces only when it is not OPOS_SUCCESS.
std::int32_t CMintVaultSO::BeginDeposit() {
    WriteTrace("CMintVaultSO::BeginDeposit()", TraceIn);
    RequestChangeSOState(SOEventBeginDeposit, -1, -1, std::string());
    if (ResultCode != opos::OPOS_SUCCESS)
        WriteTrace("CMintVaultSO::BeginDeposit - ChangeSOState failed - Returning", TraceError);
    return ResultCode;
}

// Not supported: CashCounts is converted only for the entry trace, and the call ends with
// OPOS_E_ILLEGAL and ResultCodeExtended 3 without any request to the state machine.
std::int32_t CMintVaultSO::DispenseCash(BSTR CashCounts) {
    WriteTracef(TraceIn, "CMintVaultSO::DispenseCash(CashCounts=%s)", platform::BstrToAnsi(CashCounts).c_str());
    WriteTrace("CMintVaultSO::DispenseCash - Not supported", TraceError);
    ResultCode = opos::OPOS_E_ILLEGAL;
    ResultCodeExtended = 3;
    return ResultCode;
}

std::int32_t CMintVaultSO::DispenseChange(std::int32_t Amount) {
    WriteTracef(TraceIn, "CMintVaultSO::DispenseChange(Amount=%d)", static_cast<int>(Amount));
    // Passed on as it comes: the device decides what it can pay out.
    RequestChangeSOState(SOEventDispenceChange, Amount, -1, std::string());
    if (ResultCode != opos::OPOS_SUCCESS)
        WriteTrace("CMintVaultSO::DispenseChange - ChangeSOState failed - Returning", TraceError);
    return ResultCode;
}

// Each of the three deposit-end modes maps to its own state-machine event; for example
// CHAN_DEPOSIT_REPAY becomes SOEventEndDepositRepay.
std::int32_t CMintVaultSO::EndDeposit(std::int32_t Success) {
    WriteTracef(TraceIn, "CMintVaultSO::EndDeposit(Success=%d)", static_cast<int>(Success));
    switch (Success) {
    case opos::CHAN_DEPOSIT_CHANGE:
        WriteTrace("CMintVaultSO::EndDeposit - Change", TraceInfo);
        RequestChangeSOState(SOEventEndDepositChange, -1, -1, std::string());
        break;
    case opos::CHAN_DEPOSIT_NOCHANGE:
        WriteTrace("CMintVaultSO::EndDeposit - No Change", TraceInfo);
        RequestChangeSOState(SOEventEndDepositNoChange, -1, -1, std::string());
        break;
    case opos::CHAN_DEPOSIT_REPAY:
        WriteTrace("CMintVaultSO::EndDeposit - Repay", TraceInfo);
        RequestChangeSOState(SOEventEndDepositRepay, -1, -1, std::string());
        break;
    // Any other value requests no state change; ResultCode becomes OPOS_E_ILLEGAL, so the shared
    // check below also writes its failure line.
    default:
        WriteTrace("CMintVaultSO::EndDeposit - Unsupported parameter value", TraceError);
        ResultCode = opos::OPOS_E_ILLEGAL;
        ResultCodeExtended = 3;
        break;
    }
    if (ResultCode != opos::OPOS_SUCCESS)
        WriteTrace("CMintVaultSO::EndDeposit - ChangeSOState failed - Returning", TraceError);
    return ResultCode;
}

// Same pattern as BeginDeposit: one request, then ResultCode is returned as the request left it.
std::int32_t CMintVaultSO::FixDeposit() {
    WriteTrace("CMintVaultSO::FixDeposit()", TraceIn);
    RequestChangeSOState(SOEventFixDeposit, -1, -1, std::string());
    if (ResultCode != opos::OPOS_SUCCESS)
        WriteTrace("CMintVaultSO::FixDeposit - ChangeSOState failed - Returning", TraceError);
    return ResultCode;
}

// Control is only traced; nothing is paused and the call always fails with OPOS_E_ILLEGAL and
// ResultCodeExtended 3.
std::int32_t CMintVaultSO::PauseDeposit(std::int32_t Control) {
    WriteTracef(TraceIn, "CMintVaultSO::PauseDeposit(Control=%d)", static_cast<int>(Control));
    WriteTrace("CMintVaultSO::PauseDeposit - Not supported", TraceError);
    ResultCode = opos::OPOS_E_ILLEGAL;
    ResultCodeExtended = 3;
    return ResultCode;
}

std::int32_t CMintVaultSO::ReadCashCounts(BSTR* pCashCounts, VARIANT_BOOL* pDiscrepancy) {
    // Only looked at for the entry line; neither is written back.
    const std::string counts =
        pCashCounts == nullptr ? std::string(so_methods::kNullArgument) : platform::BstrToAnsi(*pCashCounts);
    // A null pDiscrepancy is traced as kNullArgument; any non-zero VARIANT_BOOL prints "true", not
    // only VARIANT_TRUE.
    const char* discrepancy =
        pDiscrepancy == nullptr ? so_methods::kNullArgument : (*pDiscrepancy != 0 ? "true" : "false");
    WriteTracef(TraceIn, "CMintVaultSO::ReadCashCounts(pCashCounts=%s, pDiscrepancy=%s)", counts.c_str(),
                discrepancy);
    // Like DispenseCash and PauseDeposit, it fails with OPOS_E_ILLEGAL and ResultCodeExtended 3
    // after tracing.
    WriteTrace("CMintVaultSO::ReadCashCounts - Not supported", TraceError);
    ResultCode = opos::OPOS_E_ILLEGAL;
    ResultCodeExtended = 3;
    return ResultCode;
}

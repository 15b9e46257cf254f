// Property access: the number and string properties by OPOS property index.
// Reads work in every state; writes need the claim, and only
// DataEventEnabled, DeviceEnabled and FreezeEvents can be written.
#include <string>

#include "interfaces/opos.h"
#include "serviceobject/methods_text.h"
#include "serviceobject/so.h"

namespace {

using SO = CMintVaultSO;

// Each table row binds an OPOS property index to its trace name, a reader and the trace line
// logged when a write is refused. The reader is a captureless lambda stored as a plain function
// pointer.
struct NumberProperty {
    std::int32_t index;
    const char* name;
    // Readers for DataEventEnabled, State, DataCount, DeviceStatus and FullStatus ignore the
    // instance argument. They load static atomic members, which all instances share.
    std::int32_t (*read)(const SO& so);
    const char* refusal;  // null for the three writable properties
};

// Every number property the service object answers for, with the line that
// refuses a write to it.
const NumberProperty kNumberProperties[] = {
    {opos::PIDX_Claimed, "PIDX_Claimed", [](const SO& so) { return so.Claimed; },
     "CMintVaultSO::SetPropertyNumber - PIDX_Claimed should be set by calling ClaimDevice method"},
    {opos::PIDX_DataEventEnabled, "PIDX_DataEventEnabled",
     [](const SO&) { return SO::DataEventEnabled.load(); }, nullptr},
    {opos::PIDX_DeviceEnabled, "PIDX_DeviceEnabled", [](const SO& so) { return so.DeviceEnabled; }, nullptr},
    {opos::PIDX_FreezeEvents, "PIDX_FreezeEvents", [](const SO& so) { return so.FreezeEvents; }, nullptr},
    {opos::PIDX_OutputID, "PIDX_OutputID", [](const SO& so) { return so.OutputID; },
     "CMintVaultSO::SetPropertyNumber - PIDX_OutputID - Not writable property"},
    {opos::PIDX_ResultCode, "PIDX_ResultCode", [](const SO& so) { return so.ResultCode; },
     "CMintVaultSO::SetPropertyNumber - PIDX_ResultCode - Not writable property"},
    {opos::PIDX_ResultCodeExtended, "PIDX_ResultCodeExtended", [](const SO& so) { return so.ResultCodeExtended; },
     "CMintVaultSO::SetPropertyNumber - PIDX_ResultCodeExtended - Not writable property"},
    {opos::PIDX_ServiceObjectVersion, "PIDX_ServiceObjectVersion",
     [](const SO& so) { return so.ServiceObjectVersion; },
     "CMintVaultSO::SetPropertyNumber - PIDX_ServiceObjectVersion - Not writable property"},
    {opos::PIDX_State, "PIDX_State", [](const SO&) { return SO::State.load(); },
     "CMintVaultSO::SetPropertyNumber - PIDX_State - Not writable property"},
    {opos::PIDX_AutoDisable, "PIDX_AutoDisable", [](const SO& so) { return so.AutoDisable; },
     "CMintVaultSO::SetPropertyNumber - PIDX_AutoDisable - not supported"},
    {opos::PIDX_BinaryConversion, "PIDX_BinaryConversion", [](const SO& so) { return so.BinaryConversion; },
     "CMintVaultSO::SetPropertyNumber - PIDX_BinaryConversion - not supported"},
    {opos::PIDX_DataCount, "PIDX_DataCount", [](const SO&) { return SO::DataCount.load(); },
     "CMintVaultSO::SetPropertyNumber - PIDX_DataCount - not writable property"},
    {opos::PIDX_PowerNotify, "PIDX_PowerNotify", [](const SO& so) { return so.PowerNotify; },
     "CMintVaultSO::SetPropertyNumber - PIDX_PowerNotify - Not writable property"},
    {opos::PIDX_PowerState, "PIDX_PowerState", [](const SO& so) { return so.PowerState; },
     "CMintVaultSO::SetPropertyNumber - PIDX_PowerState - Not writable property"},
    {opos::PIDX_CapPowerReporting, "PIDX_CapPowerReporting", [](const SO& so) { return so.CapPowerReporting; },
     "CMintVaultSO::SetPropertyNumber - PIDX_CapPowerReporting - not supported"},
    {opos::PIDXChan_AsyncMode, "PIDXChan_AsyncMode", [](const SO& so) { return so.AsyncMode; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_AsyncMode - Not writable property"},
    {opos::PIDXChan_AsyncResultCode, "PIDXChan_AsyncResultCode", [](const SO& so) { return so.AsyncResultCode; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_AsyncResultCode - Not writable property"},
    {opos::PIDXChan_AsyncResultCodeExtended, "PIDXChan_AsyncResultCodeExtended",
     [](const SO& so) { return so.AsyncResultCodeExtended; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_AsyncResultCodeExtended - Not writable property"},
    {opos::PIDXChan_CurrentExit, "PIDXChan_CurrentExit", [](const SO& so) { return so.CurrentExit; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_CurrentExit - Not writable property"},
    {opos::PIDXChan_DeviceExits, "PIDXChan_DeviceExits", [](const SO& so) { return so.DeviceExits; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_DeviceExits - Not writable property"},
    {opos::PIDXChan_DeviceStatus, "PIDXChan_DeviceStatus", [](const SO&) { return SO::DeviceStatus.load(); },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_DeviceStatus - Not writable property"},
    {opos::PIDXChan_FullStatus, "PIDXChan_FullStatus", [](const SO&) { return SO::FullStatus.load(); },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_FullStatus - Not writable property"},
    {opos::PIDXChan_DepositAmount, "PIDXChan_DepositAmount", [](const SO& so) { return so.DepositAmount; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_DepositAmount - Not writable property"},
    {opos::PIDXChan_DepositStatus, "PIDXChan_DepositStatus", [](const SO& so) { return so.DepositStatus; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_DepositStatus - Not writable property"},
    {opos::PIDXChan_CapDiscrepancy, "PIDXChan_CapDiscrepancy", [](const SO& so) { return so.CapDiscrepancy; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_CapDiscrepancy - Not writable property"},
    {opos::PIDXChan_CapEmptySensor, "PIDXChan_CapEmptySensor", [](const SO& so) { return so.CapEmptySensor; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_CapEmptySensor - Not writable property"},
    {opos::PIDXChan_CapFullSensor, "PIDXChan_CapFullSensor", [](const SO& so) { return so.CapFullSensor; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_CapFullSensor - Not writable property"},
    {opos::PIDXChan_CapNearEmptySensor, "PIDXChan_CapNearEmptySensor",
     [](const SO& so) { return so.CapNearEmptySensor; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_CapNearEmptySensor - Not writable property"},
    {opos::PIDXChan_CapNearFullSensor, "PIDXChan_CapNearFullSensor",
     [](const SO& so) { return so.CapNearFullSensor; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_CapNearFullSensor - Not writable property"},
    {opos::PIDXChan_CapDeposit, "PIDXChan_CapDeposit", [](const SO& so) { return so.CapDeposit; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_CapDeposit - Not writable property"},
    {opos::PIDXChan_CapDepositDataEvent, "PIDXChan_CapDepositDataEvent",
     [](const SO& so) { return so.CapDepositDataEvent; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_CapDepositDataEvent - Not writable property"},
    {opos::PIDXChan_CapPauseDeposit, "PIDXChan_CapPauseDeposit", [](const SO& so) { return so.CapPauseDeposit; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_CapPauseDeposit - Not writable property"},
    {opos::PIDXChan_CapRepayDeposit, "PIDXChan_CapRepayDeposit", [](const SO& so) { return so.CapRepayDeposit; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_CapRepayDeposit - Not writable property"},
};

// A pointer to a std::string member lets one lookup and one read path serve every string property.
struct StringProperty {
    std::int32_t index;
    const char* name;
    std::string SO::*field;
    const char* refusal;
};

// Every string property; none of them can be written.
const StringProperty kStringProperties[] = {
    {opos::PIDX_CheckHealthText, "PIDX_CheckHealthText", &SO::CheckHealthText,
     "CMintVaultSO::SetPropertyString - PIDX_CheckHealthText - Not writable property"},
    {opos::PIDX_DeviceDescription, "PIDX_DeviceDescription", &SO::DeviceDescription,
     "CMintVaultSO::SetPropertyString - PIDX_DeviceDescription - Not writable property"},
    {opos::PIDX_DeviceName, "PIDX_DeviceName", &SO::DeviceName,
     "CMintVaultSO::SetPropertyString - PIDX_DeviceName - Not writable property"},
    {opos::PIDX_ServiceObjectDescription, "PIDX_ServiceObjectDescription", &SO::ServiceObjectDescription,
     "CMintVaultSO::SetPropertyString - PIDX_ServiceObjectDescription - Not writable property"},
    {opos::PIDXChan_CurrencyCashList, "PIDXChan_CurrencyCashList", &SO::CurrencyCashList,
     "CMintVaultSO::SetPropertyString - PIDXChan_CurrencyCashList - Not writable property"},
    {opos::PIDXChan_CurrencyCode, "PIDXChan_CurrencyCode", &SO::CurrencyCode,
     "CMintVaultSO::SetPropertyString - PIDXChan_CurrencyCode - Not writable property"},
    {opos::PIDXChan_CurrencyCodeList, "PIDXChan_CurrencyCodeList", &SO::CurrencyCodeList,
     "CMintVaultSO::SetPropertyString - PIDXChan_CurrencyCodeList - Not writable property"},
    {opos::PIDXChan_ExitCashList, "PIDXChan_ExitCashList", &SO::ExitCashList,
     "CMintVaultSO::SetPropertyString - PIDXChan_ExitCashList - Not writable property"},
    {opos::PIDXChan_DepositCashList, "PIDXChan_DepositCashList", &SO::DepositCashList,
     "CMintVaultSO::SetPropertyString - PIDXChan_DepositCashList - Not writable property"},
    {opos::PIDXChan_DepositCodeList, "PIDXChan_DepositCodeList", &SO::DepositCodeList,
     "CMintVaultSO::SetPropertyString - PIDXChan_DepositCodeList - Not writable property"},
    {opos::PIDXChan_DepositCounts, "PIDXChan_DepositCounts", &SO::DepositCounts,
     "CMintVaultSO::SetPropertyString - PIDXChan_DepositCounts - Not writable property"},
};

// This is a linear scan in table order. If an index appeared twice, the first row would win, and a
// null result means the index is not answered.
const NumberProperty* FindNumberProperty(std::int32_t index) {
    for (const auto& p : kNumberProperties)
        if (p.index == index) return &p;
    return nullptr;
}

const StringProperty* FindStringProperty(std::int32_t index) {
    for (const auto& p : kStringProperties)
        if (p.index == index) return &p;
    return nullptr;
}

}  // namespace

// Reads have no state check and never touch ResultCode. An unknown index returns 0 and logs an
// error trace.
std::int32_t CMintVaultSO::GetPropertyNumber(std::int32_t PropIndex) {
    std::int32_t result = 0;
    if (const NumberProperty* p = FindNumberProperty(PropIndex)) {
        WriteTracef(TraceIn, "CMintVaultSO::GetPropertyNumber(%d): %s", static_cast<int>(PropIndex), p->name);
        // The reader is called on this instance; for the static fields, the value is the shared
        // one.
        result = p->read(*this);
    } else {
        WriteTracef(TraceIn, "CMintVaultSO::GetPropertyNumber(%d)", static_cast<int>(PropIndex));
        WriteTrace("CMintVaultSO::GetPropertyNumber - default (not handled)", TraceError);
    }
    WriteTracef(TraceInfo, "CMintVaultSO::GetPropertyNumber - nReturn = %d", static_cast<int>(result));
    return result;
}

// An unknown index returns the text "[Error]" instead of an empty string, and ResultCode is left
// unchanged.
BSTR CMintVaultSO::GetPropertyString(std::int32_t PropIndex) {
    std::string result;
    if (const StringProperty* p = FindStringProperty(PropIndex)) {
        WriteTracef(TraceIn, "CMintVaultSO::GetPropertyString(%d): %s", static_cast<int>(PropIndex), p->name);
        // The member selected by the table is copied before it is converted for return.
        result = this->*(p->field);
    } else {
        WriteTracef(TraceIn, "CMintVaultSO::GetPropertyString(%d)", static_cast<int>(PropIndex));
        WriteTrace("CMintVaultSO::GetPropertyString - default (not handled)", TraceError);
        result = "[Error]";
    }
    WriteTracef(TraceInfo, "CMintVaultSO::GetPropertyString - strResult = %s", result.c_str());
    return platform::AnsiToBstr(result);
}

// Only three indexes change anything here. Every other index, known or not, ends with
// OPOS_E_ILLEGAL and extended code 2.
void CMintVaultSO::SetPropertyNumber(std::int32_t PropIndex, std::int32_t Number) {
    WriteTracef(TraceIn, "CMintVaultSO::SetPropertyNumber(PropIndex=%d, Number=%d)", static_cast<int>(PropIndex),
                static_cast<int>(Number));
    // Below the claim, every write is refused with OPOS_E_NOTCLAIMED and extended code 3, and no
    // property changes.
    if (soState.load() < SOStateClaimed) {
        ResultCode = opos::OPOS_E_NOTCLAIMED;
        ResultCodeExtended = 3;
        return;
    }
    // Success is preset so that the three writable cases need not set it. The device-enable
    // requests overwrite it with the state machine's result.
    ResultCode = opos::OPOS_SUCCESS;
    ResultCodeExtended = 0;

    switch (PropIndex) {
    case opos::PIDX_DataEventEnabled:
        WriteTrace("CMintVaultSO::SetPropertyNumber - PIDX_DataEventEnabled", TraceInfo);
        DataEventEnabled = Number;  // stored as it comes: any non-zero value is true
        // Enabling data events hands out the queued data events at once, but only if no freeze
        // from either the application or the control object is in force.
        if (Number != 0 && eventsFrozen.load() == 0) DeliverEnqueuedDataEvents();
        break;
    case opos::PIDX_DeviceEnabled:
        WriteTrace("CMintVaultSO::SetPropertyNumber - PIDX_DeviceEnabled", TraceInfo);
        // DeviceEnabled itself is written by the state machine only.
        if (Number != 0) {
            // Whatever ResultCode the state machine leaves becomes the outcome of the write.
            RequestChangeSOState(SOEventEnableDevice, -1, -1, std::string());
            if (ResultCode != opos::OPOS_SUCCESS)
                WriteTrace("CMintVaultSO::SetPropertyNumber - EnableDevice - ChangeSOState failed - Returning",
                           TraceError);
        } else {
            RequestChangeSOState(SOEventDisableDevice, -1, -1, std::string());
            if (ResultCode != opos::OPOS_SUCCESS)
                WriteTrace("CMintVaultSO::SetPropertyNumber - DisableDevice - ChangeSOState failed - Returning",
                           TraceError);
        }
        break;
    case opos::PIDX_FreezeEvents:
        WriteTrace("CMintVaultSO::SetPropertyNumber - PIDX_FreezeEvents", TraceInfo);
        // Events are released only when both freezes are off. For example, FreezeEvents set to 0
        // while coFreezeEvents is 1 keeps eventsFrozen at 1.
        FreezeEvents = Number;
        if (Number == 0 && coFreezeEvents == 0)
            ReleaseFrozenEvents();
        else
            eventsFrozen = 1;
        break;
    default:
        // A known read-only property logs its own refusal line; an unknown index logs the generic
        // line. Both produce the same result codes.
        if (const NumberProperty* p = FindNumberProperty(PropIndex))
            WriteTrace(p->refusal, TraceError);
        else
            WriteTrace("CMintVaultSO::SetPropertyNumber - Default interpreted as an illegal setting", TraceError);
        ResultCode = opos::OPOS_E_ILLEGAL;
        ResultCodeExtended = 2;
        break;
    }

    // The success trace reports the number as it was passed in, even for DeviceEnabled, where the
    // state machine decides the actual value.
    if (ResultCode == opos::OPOS_SUCCESS)
        WriteTracef(TraceInfo, "CMintVaultSO::SetPropertyNumber - set to = %d", static_cast<int>(Number));
}

// No string property can be written. After the claim, every index gets OPOS_E_ILLEGAL with
// extended code 2; before the claim, OPOS_E_NOTCLAIMED with 3.
void CMintVaultSO::SetPropertyString(std::int32_t PropIndex, BSTR String) {
    WriteTracef(TraceIn, "CMintVaultSO::SetPropertyString(PropIndex=%d, String=%s)", static_cast<int>(PropIndex),
                platform::BstrToAnsi(String).c_str());
    if (soState.load() < SOStateClaimed) {
        ResultCode = opos::OPOS_E_NOTCLAIMED;
        ResultCodeExtended = 3;
        return;
    }
    // The table is used here only to choose the trace line; the refusal is the same whether or not
    // the index is known.
    if (const StringProperty* p = FindStringProperty(PropIndex))
        WriteTrace(p->refusal, TraceError);
    else
        WriteTrace("CMintVaultSO::SetPropertyString - Default interpreted as an illegal setting", TraceError);
    ResultCode = opos::OPOS_E_ILLEGAL;
    ResultCodeExtended = 2;
}

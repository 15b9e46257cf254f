// Names of states and events, and the status entries that the device
// callbacks use to move the service object between busy, idle and error.
#include "serviceobject/so.h"

namespace {
// Indexed by the SOState value, so the order must follow the enum; a state added there needs its
// name here at the same place.
const char* const kStateNames[] = {"SOStateClosed",  "SOStateOpened",           "SOStateClaimed",
                                   "SOStateEnabled", "SOStateReceiptMoneyWait", "SOStateFixDeposit",
                                   "SOStateError"};
// Indexed by the SOEvent value in the same way; a value past the last of these 16 names gives
// Unknown Event.
const char* const kEventNames[] = {
    "SOEventOpen",           "SOEventClose",          "SOEventClaim",
    "SOEventRelease",        "SOEventEnableDevice",   "SOEventDisableDevice",
    "SOEventBeginDeposit",   "SOEventFixDeposit",     "SOEventEndDepositChange",
    "SOEventEndDepositNoChange", "SOEventEndDepositRepay", "SOEventDispenceChange",
    "SOEventDirectChange",   "SOEventDirectRegret",   "SOEventDirectReset",
    "SOEventDirectPayout"};
}  // namespace

const char* CMintVaultSO::GetSOStateName(std::int32_t state) {
    // For example -1 or 7 fall outside the seven names and give Unknown State.
    if (state < 0 || state >= static_cast<std::int32_t>(sizeof kStateNames / sizeof kStateNames[0]))
        return "Unknown State";
    return kStateNames[state];
}

const char* CMintVaultSO::GetSOEventName(std::int32_t event) {
    if (event < 0 || event >= static_cast<std::int32_t>(sizeof kEventNames / sizeof kEventNames[0]))
        return "Unknown Event";
    return kEventNames[event];
}

// Compares enum order, so SOStateError, the last value, counts as opened here and as enabled in
// IsSOEnabled.
bool CMintVaultSO::IsSOOpened() { return soState.load() >= SOStateOpened; }

bool CMintVaultSO::IsSOEnabled() { return soState.load() >= SOStateEnabled; }

void CMintVaultSO::SetErrorState() {
    platform::LockGuard guard(eventLock);  // the check and the two stores belong together
    ++errorReports;
    // Every report is counted first; a repeat report then returns here, so soStateBeforeError
    // keeps the state from before the first error, the one a reset returns to.
    if (soState.load() == SOStateError) return;
    WriteTrace("SetErrorState: Error state entered.", TraceInfo);
    soStateBeforeError = soState.load();
    soState = SOStateError;
    State = 4;  // OPOS_S_ERROR
}

void CMintVaultSO::SetBusyState(std::int32_t status) {
    // Only 1 means busy; any other status, such as 0, sets idle.
    if (status == 1) {
        WriteTrace("SetBusyState: Busy status entered.", TraceInfo);
        State = 3;  // OPOS_S_BUSY
    } else {
        WriteTrace("SetBusyState: Idle status entered.", TraceInfo);
        State = 2;  // OPOS_S_IDLE
    }
}

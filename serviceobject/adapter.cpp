// The adapter to the device-logic library: loading and freeing it, and one
// Perform... operation per entry point that the service object uses.
//
// No lock is held here: the library calls the callbacks on a thread of its
// own, also while logoutMV and payoutMV run, and the callbacks take
// eventLock.  Every call gets a fresh zeroed reply buffer that is never read.
#include <atomic>
#include <cstdint>

#include "serviceobject/so.h"

namespace {

// Mirrors hMVLogics != nullptr for readers on other threads (DllCanUnloadNow
// may run on any thread while a claim or release changes the handle).
std::atomic<bool> g_deviceLibraryLoaded{false};

// The reply buffer handed to every entry point.
struct ReplyBuffer {
    // Zero-filled on each construction, so every call starts from a cleared buffer of kMVReplySize
    // characters.
    char text[mvlogics::kMVReplySize] = {};
};

// Transaction ids for payoutMV; each matches the id written in the trace line of its call.
const char kDepositClear[] = "DispenseChange-Deposit clear";
const char kZeroClear[] = "DispenseChange-Zero clear";
const char kEndNoChange[] = "EndDeposit-NoChange";
const char kEndRepay[] = "EndDeposit-Repay";

// Zeroes both class-wide status fields. Every device operation below calls it before reaching the
// library, except release, disable and the change case of end deposit.
void ClearDeviceStatus() {
    CMintVaultSO::DeviceStatus = 0;
    CMintVaultSO::FullStatus = 0;
}

}  // namespace

// The acquire load pairs with the release stores in loadTheMVLogicsDll and freeTheMVLogicsDll.
bool CMintVaultSO::DeviceLibraryLoaded() { return g_deviceLibraryLoaded.load(std::memory_order_acquire); }

// Returns 0 when the library is loaded and all eleven entry points resolve, and 2 otherwise.
std::int16_t CMintVaultSO::loadTheMVLogicsDll() {
    WriteTrace("CMintVaultSO::loadTheMVLogicsDll: Loading library mvlogics.dll", TraceInfo);
    // A claim that failed after loading keeps the library; reuse that handle
    // instead of taking a second reference that no release would give back.
    if (hMVLogics == nullptr) {
        hMVLogics = platform::LoadDynamicLibrary(mvlogics::kLibraryFileName);
        if (hMVLogics == nullptr) return 2;
        // Set only after a successful load, so a failed load leaves the flag false.
        g_deviceLibraryLoaded.store(true, std::memory_order_release);
    }
    // Every entry point must be there, also the two that are never called.
    if (!platform::ResolveFunction(hMVLogics, "initMV", &fp_initMV) ||
        !platform::ResolveFunction(hMVLogics, "registerEventsMV", &fp_registerEventsMV) ||
        !platform::ResolveFunction(hMVLogics, "exitMV", &fp_exitMV) ||
        !platform::ResolveFunction(hMVLogics, "loginMV", &fp_loginMV) ||
        !platform::ResolveFunction(hMVLogics, "loginStrMV", &fp_loginStrMV) ||
        !platform::ResolveFunction(hMVLogics, "logoutMV", &fp_logoutMV) ||
        !platform::ResolveFunction(hMVLogics, "payoutMV", &fp_payoutMV) ||
        !platform::ResolveFunction(hMVLogics, "changeMV", &fp_changeMV) ||
        !platform::ResolveFunction(hMVLogics, "regretMV", &fp_regretMV) ||
        !platform::ResolveFunction(hMVLogics, "resetMV", &fp_resetMV) ||
        !platform::ResolveFunction(hMVLogics, "askPayoutMV", &fp_askPayoutMV)) {
        // Freeing also nulls every pointer, so no pointer resolved before the failing one stays
        // behind. If FreeLibrary itself fails, the handle and pointers are kept and 2 is still
        // returned.
        freeTheMVLogicsDll();
        return 2;
    }
    return 0;
}

// With no library loaded it only nulls the pointers and returns 0, so a second call returns 0
// again.
std::int16_t CMintVaultSO::freeTheMVLogicsDll() {
    if (hMVLogics != nullptr) {
        WriteTrace("CMintVaultSO::freeTheMVLogicsDll: Freeing library mvlogics.dll", TraceInfo);
        // On failure the library stays mapped, so the kept pointers still refer to loaded code,
        // and 2 goes back to the caller.
        if (!platform::FreeDynamicLibrary(hMVLogics)) return 2;  // keep handle and pointers
        hMVLogics = nullptr;
        g_deviceLibraryLoaded.store(false, std::memory_order_release);
    }
    fp_initMV = nullptr;
    fp_registerEventsMV = nullptr;
    fp_exitMV = nullptr;
    fp_loginMV = nullptr;
    fp_loginStrMV = nullptr;
    fp_logoutMV = nullptr;
    fp_payoutMV = nullptr;
    fp_changeMV = nullptr;
    fp_regretMV = nullptr;
    fp_resetMV = nullptr;
    fp_askPayoutMV = nullptr;
    return 0;
}

// The order is load and resolve, then register the three callbacks, then initMV. Loading failures
// return 2, and library failures return the library's own nonzero code. In both cases a loaded
// library stays loaded for the next claim to reuse.
std::int16_t CMintVaultSO::PerformClaimSO() {
    if (loadTheMVLogicsDll() != 0) {
        WriteTrace("CMintVaultSO::PerformClaimSO - loadTheMVLogicsDll failed", TraceError);
        return 2;
    }
    if (fp_registerEventsMV == nullptr) {
        WriteTrace("CMintVaultSO::PerformClaimSO - fp_registerEventsMV is NULL", TraceError);
        return 2;
    }
    if (fp_initMV == nullptr) {
        WriteTrace("CMintVaultSO::PerformClaimSO - fp_initMV is NULL", TraceError);
        return 2;
    }
    ClearDeviceStatus();

    WriteTrace("CMintVaultSO::PerformClaimSO: Calling registerEventsMV(&mvStatusEvent, &mvErrorEvent, "
               "&mvCashLevelEvent)",
               TraceCall);
    ReplyBuffer registerReply;
    std::int16_t result =
        fp_registerEventsMV(&mvStatusEvent, &mvErrorEvent, &mvCashLevelEvent, registerReply.text);
    if (result != 0) {
        WriteTrace("CMintVaultSO::PerformClaimSO - registerEvents failed - Returning", TraceError);
        return result;
    }

    WriteTracef(TraceCall, "CMintVaultSO::PerformClaimSO: Calling initMV(portSettings=%s, initSettings=%s)",
                portSettings.c_str(), initSettings.c_str());
    ReplyBuffer initReply;
    result = fp_initMV(portSettings.c_str(), initSettings.c_str(), initReply.text);
    if (result != 0) {
        WriteTrace("CMintVaultSO::PerformClaimSO - init failed - Returning", TraceError);
        return result;
    }
    return 0;
}

// exitMV runs only when the library and its pointer are present. A failure there returns before
// freeing, so the library stays loaded. Without a claim, this reduces to freeTheMVLogicsDll, which
// returns 0.
std::int16_t CMintVaultSO::PerformReleaseSO() {
    if (hMVLogics != nullptr && fp_exitMV != nullptr) {
        WriteTrace("CMintVaultSO::PerformReleaseSO: Calling exitMV()", TraceCall);
        ReplyBuffer reply;
        const std::int16_t result = fp_exitMV(reply.text);
        if (result != 0) {
            WriteTrace("CMintVaultSO::PerformReleaseSO - exit failed - Returning", TraceError);
            return result;
        }
    }
    const std::int16_t result = freeTheMVLogicsDll();
    if (result != 0) {
        WriteTrace("CMintVaultSO::PerformReleaseSO - freeTheMVLogicsDll failed", TraceError);
        return result;
    }
    return 0;
}

// Logs in with the current register and cashier ids as C strings; a failure returns the library's
// code and leaves the ids as they are.
std::int16_t CMintVaultSO::PerformEnableSO() {
    if (fp_loginStrMV == nullptr) {
        WriteTrace("CMintVaultSO::PerformEnableSO - fp_loginStrMV is NULL", TraceError);
        return 2;
    }
    ClearDeviceStatus();
    WriteTracef(TraceCall, "CMintVaultSO::PerformEnableSO: Calling loginStrMV(cashRegId=%s, cashierId=%s)",
                cashRegId.c_str(), cashierId.c_str());
    ReplyBuffer reply;
    const std::int16_t result = fp_loginStrMV(cashRegId.c_str(), cashierId.c_str(), reply.text);
    if (result != 0) {
        WriteTrace("CMintVaultSO::PerformEnableSO - login failed - Returning", TraceError);
        return result;
    }
    return 0;
}

std::int16_t CMintVaultSO::PerformDisableSO() {
    if (fp_logoutMV == nullptr) {
        WriteTrace("CMintVaultSO::PerformDisableSO - fp_logoutMV is NULL", TraceError);
        return 2;
    }
    // Events that the device reports while it logs out are dropped.
    deviceBeingDisabled = true;
    WriteTrace("CMintVaultSO::PerformDisableSO: Calling logoutMV()", TraceCall);
    ReplyBuffer reply;
    const std::int16_t result = fp_logoutMV(reply.text);
    if (result != 0) {
        WriteTrace("CMintVaultSO::PerformDisableSO - logout failed - Returning", TraceError);
        // The flag is lowered on both paths, so a failed logout does not leave events suppressed.
        deviceBeingDisabled = false;
        return result;
    }
    // The ids go back to kDefaultId only after a successful logout; a failed one leaves them as
    // they were.
    cashRegId = kDefaultId;
    cashierId = kDefaultId;
    deviceBeingDisabled = false;
    return 0;
}

std::int16_t CMintVaultSO::PerformDispenceChangeSO(std::int32_t amountDispense) {
    if (fp_payoutMV == nullptr) {
        WriteTrace("CMintVaultSO::PerformDispenceChangeSO - fp_payoutMV is NULL", TraceError);
        return 2;
    }
    ClearDeviceStatus();
    ReplyBuffer reply;
    std::int16_t result;
    // Example: a DepositAmount of 500 with an amountDispense of 120 gives payoutMV(120, 500,
    // Deposit clear). A deposit of 0 or below gives payoutMV(120, 0, Zero clear).
    if (DepositAmount > 0) {
        WriteTracef(TraceCall,
                    "CMintVaultSO::PerformDispenceChangeSO: Calling payoutMV(amountDispense=%d, "
                    "amountDeposit=%d, transactId=DispenseChange-Deposit clear)",
                    static_cast<int>(amountDispense), static_cast<int>(DepositAmount));
        result = fp_payoutMV(amountDispense, DepositAmount, kDepositClear, reply.text);
    } else {
        WriteTracef(TraceCall,
                    "CMintVaultSO::PerformDispenceChangeSO: Calling payoutMV(amountDispense=%d, "
                    "amountDeposit=%d, transactId=DispenseChange-Zero clear)",
                    static_cast<int>(amountDispense), 0);
        result = fp_payoutMV(amountDispense, 0, kZeroClear, reply.text);
    }
    // The fixed deposit is handed over with this payout, whatever its result.
    DepositAmount = 0;
    if (result != 0) {
        WriteTrace("CMintVaultSO::PerformDispenceChangeSO - payout failed - Returning", TraceError);
        return result;
    }
    return 0;
}

std::int16_t CMintVaultSO::PerformEndDeposit(SOEvent eSOEvent) {
    // A null fp_payoutMV returns 2 before the event is looked at, even for the change case, which
    // makes no library call.
    if (fp_payoutMV == nullptr) {
        WriteTrace("CMintVaultSO::PerformEndDeposit - fp_payoutMV is NULL", TraceError);
        return 2;
    }
    ReplyBuffer reply;
    std::int16_t result;
    switch (eSOEvent) {
    case SOEventEndDepositNoChange:
        ClearDeviceStatus();
        WriteTracef(TraceCall,
                    "CMintVaultSO::PerformEndDeposit: Calling payoutMV(amountDispense=%d, amountDeposit=%d, "
                    "transactId=EndDeposit-NoChange)",
                    0, static_cast<int>(DepositAmount));
        result = fp_payoutMV(0, DepositAmount, kEndNoChange, reply.text);
        break;
    case SOEventEndDepositRepay:
        ClearDeviceStatus();
        WriteTracef(TraceCall,
                    "CMintVaultSO::PerformEndDeposit: Calling payoutMV(amountDispense=%d, amountDeposit=%d, "
                    "transactId=EndDeposit-Repay)",
                    0, 0);
        // Repay passes no deposit amount, yet DepositAmount is still cleared below, as with
        // NoChange.
        result = fp_payoutMV(0, 0, kEndRepay, reply.text);
        break;
    case SOEventEndDepositChange:
        // The change is paid out by the dispense that follows; it clears the deposit.
        WriteTrace("CMintVaultSO::PerformEndDeposit - SOEventEndDepositChange", TraceInfo);
        // DepositAmount is left as it is here for PerformDispenceChangeSO to use.
        return 0;
    default:
        WriteTrace("CMintVaultSO::PerformEndDeposit - Unsupported input parameter", TraceError);
        WriteTrace("CMintVaultSO::PerformEndDeposit - failed", TraceError);
        // An unknown event returns 4 without calling the library and leaves DepositAmount as it
        // was.
        return 4;
    }
    // Reached only from the NoChange and Repay cases, after the call, whatever its result.
    DepositAmount = 0;
    if (result != 0) {
        WriteTrace("CMintVaultSO::PerformEndDeposit - failed", TraceError);
        return result;
    }
    return 0;
}

std::int16_t CMintVaultSO::PerformDirectChangeSO() {
    if (fp_changeMV == nullptr) {
        WriteTrace("CMintVaultSO::PerformDirectChangeSO - fp_changeMV is NULL", TraceError);
        return 2;
    }
    ClearDeviceStatus();
    WriteTrace("CMintVaultSO::PerformDirectChangeSO: Calling changeMV(...)", TraceCall);
    ReplyBuffer reply;
    // The library's nonzero result is passed back unchanged.
    const std::int16_t result = fp_changeMV(reply.text);
    if (result != 0) {
        WriteTrace("CMintVaultSO::PerformDirectChangeSO - change failed - Returning", TraceError);
        return result;
    }
    return 0;
}

std::int16_t CMintVaultSO::PerformDirectRegretSO(std::int32_t regretType) {
    if (fp_regretMV == nullptr) {
        WriteTrace("CMintVaultSO::PerformDirectRegretSO - fp_regretMV is NULL", TraceError);
        return 2;
    }
    // Status is cleared even when the early return below skips the library.
    ClearDeviceStatus();
    // Nothing reported, nothing to give back.
    if (reportedAmount.load() == 0) return 0;

    ReplyBuffer reply;
    std::int16_t result;
    // Only the two known regret types reach regretMV. Any other value returns 3 without a library
    // call and is traced as a failed regret.
    if (regretType == mvlogics::kRegretLastNote) {
        WriteTracef(TraceCall,
                    "CMintVaultSO::PerformDirectRegretSO: Calling regretMV(regretType=%d), i.e. regret last note",
                    static_cast<int>(regretType));
        result = fp_regretMV(mvlogics::kRegretLastNote, reply.text);
    } else if (regretType == mvlogics::kRegretAllCash) {
        WriteTracef(TraceCall,
                    "CMintVaultSO::PerformDirectRegretSO: Calling regretMV(regretType=%d), i.e. regret all cash",
                    static_cast<int>(regretType));
        result = fp_regretMV(mvlogics::kRegretAllCash, reply.text);
    } else {
        WriteTrace("CMintVaultSO::PerformDirectRegretSO - Unknown Regret Type", TraceError);
        result = 3;
    }
    if (result != 0) {
        WriteTrace("CMintVaultSO::PerformDirectRegretSO - regret failed - Returning", TraceError);
        return result;
    }
    return 0;
}

std::int16_t CMintVaultSO::PerformDirectResetSO() {
    if (fp_resetMV == nullptr) {
        WriteTrace("CMintVaultSO::PerformDirectResetSO - fp_resetMV is NULL", TraceError);
        return 2;
    }
    ClearDeviceStatus();
    WriteTrace("CMintVaultSO::PerformDirectResetSO: Calling resetMV(...)", TraceCall);
    ReplyBuffer reply;
    // As with changeMV, a nonzero result from resetMV goes back to the caller as it is.
    const std::int16_t result = fp_resetMV(reply.text);
    if (result != 0) {
        WriteTrace("CMintVaultSO::PerformDirectResetSO - reset failed - Returning", TraceError);
        return result;
    }
    return 0;
}

// The caller's amounts and id go to payoutMV as given. Unlike the dispense and end-deposit paths,
// this one neither uses nor clears DepositAmount.
std::int16_t CMintVaultSO::PerformDirectPayoutSO(std::int32_t amountDispense, std::int32_t amountDeposit,
                                                 const std::string& transactId) {
    if (fp_payoutMV == nullptr) {
        WriteTrace("CMintVaultSO::PerformDirectPayoutSO - fp_payoutMV is NULL", TraceError);
        return 2;
    }
    ClearDeviceStatus();
    // The text goes to the library as a C string: it ends at an embedded NUL.
    WriteTracef(TraceCall,
                "CMintVaultSO::PerformDirectPayoutSO: Calling payoutMV(amountDispense=%d, amountDeposit=%d, "
                "transactId=%s)",
                static_cast<int>(amountDispense), static_cast<int>(amountDeposit), transactId.c_str());
    ReplyBuffer reply;
    const std::int16_t result = fp_payoutMV(amountDispense, amountDeposit, transactId.c_str(), reply.text);
    if (result != 0) {
        WriteTrace("CMintVaultSO::PerformDirectPayoutSO - payout failed - Returning", TraceError);
        return result;
    }
    return 0;
}

// For hosts that load LRVMintVault at run time: its 13 exports resolved by
// name from the loaded library, and the calls that pass BSTRs.  Header only, so that the till, the tests
// and the benchmarks use it without linking the bridge.
#pragma once

#include <string>
#include <vector>

#include "bridge/lrvmintvault.h"
#include "platform/com_util.h"
#include "platform/dynlib.h"

namespace lrv_host {

struct Exports {
    PFN_TronaLoadCoins loadCoins = nullptr;
    PFN_TronaPartEmpty partEmpty = nullptr;
    PFN_TronaResetJam resetJam = nullptr;
    PFN_TronaFinishChange finishChange = nullptr;
    PFN_GetCallBack getCallBack = nullptr;
    PFN_TronaDataEventCallBack dataEventCallBack = nullptr;
    PFN_TronaFinishPayment finishPayment = nullptr;
    PFN_TronaGetMoneyStatus getMoneyStatus = nullptr;
    PFN_TronaReBegin reBegin = nullptr;
    PFN_TronaGetOverallStatus getOverallStatus = nullptr;
    PFN_TronaFree free = nullptr;
    PFN_TronaLogout logout = nullptr;
    PFN_TronaLogin login = nullptr;
};

// Fills *exports from the loaded bridge (null where a name is missing) and
// adds the missing names to *missing (when given).  True when all 13 are there.
inline bool ResolveExports(platform::LibraryHandle bridge, Exports* exports,
                           std::vector<std::string>* missing = nullptr) {
    bool all = true;
    auto resolve = [&](const char* name, auto* out) {
        if (platform::ResolveFunction(bridge, name, out)) return;
        all = false;
        if (missing != nullptr) missing->push_back(name);
    };
    resolve("TronaLoadCoins", &exports->loadCoins);
    resolve("TronaPartEmpty", &exports->partEmpty);
    resolve("TronaResetJam", &exports->resetJam);
    resolve("TronaFinishChange", &exports->finishChange);
    resolve("GetCallBack", &exports->getCallBack);
    resolve("TronaDataEventCallBack", &exports->dataEventCallBack);
    resolve("TronaFinishPayment", &exports->finishPayment);
    resolve("TronaGetMoneyStatus", &exports->getMoneyStatus);
    resolve("TronaReBegin", &exports->reBegin);
    resolve("TronaGetOverallStatus", &exports->getOverallStatus);
    resolve("TronaFree", &exports->free);
    resolve("TronaLogout", &exports->logout);
    resolve("TronaLogin", &exports->login);
    return all;
}

// TronaLogin with the two texts as BSTRs, freed after the call as a host does.
inline TronaBool Login(const Exports& bridge, const wchar_t* cashier, const wchar_t* cashRegister) {
    BSTR cashierId = SysAllocString(cashier);
    BSTR cashRegisterId = SysAllocString(cashRegister);
    const TronaBool result = bridge.login(cashierId, cashRegisterId);
    SysFreeString(cashierId);
    SysFreeString(cashRegisterId);
    return result;
}

// The text of TronaGetOverallStatus.  The BSTR passed in holds `previous`
// (null: none), which the bridge frees before it writes.
inline std::wstring OverallStatus(const Exports& bridge, const wchar_t* previous = nullptr) {
    BSTR text = previous == nullptr ? nullptr : SysAllocString(previous);
    bridge.getOverallStatus(&text);
    std::wstring result = platform::BstrToWide(text);
    SysFreeString(text);
    return result;
}

}  // namespace lrv_host

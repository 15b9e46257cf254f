// For programs that load the simulated recycler at run time (tests, the
// till, the demo): its control functions resolved by name from the loaded
// library.  Header only.
#pragma once

#include <string>
#include <vector>

#include "devices/mvlogics-sim/mvsim.h"
#include "platform/dynlib.h"

namespace mvsim_host {

struct Controls {
    PFN_mvsimInsert insert = nullptr;
    PFN_mvsimInjectJam injectJam = nullptr;
    PFN_mvsimInjectError injectError = nullptr;
    PFN_mvsimSetCount setCount = nullptr;
    PFN_mvsimGetCount getCount = nullptr;
    PFN_mvsimGetDepositAmount depositAmount = nullptr;
    PFN_mvsimFlush flush = nullptr;
    PFN_mvsimGetCallLog callLog = nullptr;
    PFN_mvsimGetCashLog cashLog = nullptr;
    PFN_mvsimClearLogs clearLogs = nullptr;
    PFN_mvsimReset reset = nullptr;
};

// Fills *controls from the loaded simulator (null where a name is missing)
// and adds the missing names to *missing (when given).  True when all are there.
inline bool ResolveControls(platform::LibraryHandle simulator, Controls* controls,
                            std::vector<std::string>* missing = nullptr) {
    bool all = true;
    auto resolve = [&](const char* name, auto* out) {
        if (platform::ResolveFunction(simulator, name, out)) return;
        all = false;
        if (missing != nullptr) missing->push_back(name);
    };
    resolve("mvsimInsert", &controls->insert);
    resolve("mvsimInjectJam", &controls->injectJam);
    resolve("mvsimInjectError", &controls->injectError);
    resolve("mvsimSetCount", &controls->setCount);
    resolve("mvsimGetCount", &controls->getCount);
    resolve("mvsimGetDepositAmount", &controls->depositAmount);
    resolve("mvsimFlush", &controls->flush);
    resolve("mvsimGetCallLog", &controls->callLog);
    resolve("mvsimGetCashLog", &controls->cashLog);
    resolve("mvsimClearLogs", &controls->clearLogs);
    resolve("mvsimReset", &controls->reset);
    return all;
}

}  // namespace mvsim_host

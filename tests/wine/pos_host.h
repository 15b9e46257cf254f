// A test program under Wine in a till's POS host role: OLE initialised on
// its thread, the service object's trace in a folder of its own, the
// message boxes answered by a BoxWatcher, and this thread pumping while the
// chain's events arrive.  Link mv_platform.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <string>

#include "platform/message_pump.h"
#include "tests/wine/box_watcher.h"
#include "tests/wine/wine_check.h"
#include "tests/wine/wine_support.h"

namespace wine_support {

// Pumps this thread's messages and posted calls until done() holds, and once
// more after it; false when it does not hold within the time-out (so that a
// hang fails the test instead of stopping the run).
inline bool PumpUntil(bool (*done)(), ULONGLONG timeoutMs = 30000) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        platform::PumpMessages();
        if (done()) {
            platform::PumpMessages();
            return true;
        }
        if (GetTickCount64() > deadline) return false;
        platform::WaitForMessages(20);
    }
}

// Runs the registered tests as a POS host: OleInitialize, MVLOGS pointing at
// a new temporary folder named after `tag`, load() (the libraries, as the
// host loads them), then the tests with *watcher answering the boxes
// (whileOpen as for BoxWatcher).  Returns the program's exit status.
inline int RunAsPosHost(int argc, char** argv, const char* tag, bool (*load)(), BoxWatcher** watcher,
                        void (*whileOpen)() = nullptr) {
    // A POS host initialises OLE on its thread before it loads the bridge.
    OleInitialize(nullptr);
    const std::string logs = MakeTempDir(tag);
    SetEnvironmentVariableA("MVLOGS", logs.c_str());
    int result = 1;
    if (!load()) {
        std::printf("cannot load mvlogics.dll or LRVMintVault.dll, or an export is missing\n");
    } else {
        BoxWatcher boxes(whileOpen);
        *watcher = &boxes;
        result = wine_check::RunAllTests(argc, argv);
        *watcher = nullptr;
    }
    RemoveTree(logs);
    OleUninitialize();
    return result;
}

}  // namespace wine_support

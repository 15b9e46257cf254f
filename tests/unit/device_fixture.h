// A service object in front of the recording fake device-logic library: the
// trace in a temporary directory at a fixed time, the fake's controls, and
// helpers that drive the state machine and read what was traced and called.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/dynlib.h"
#include "platform/env.h"
#include "serviceobject/so.h"
#include "tests/fakes/mvlogics_fake_control.h"
#include "tests/unit/test_support.h"

#if !defined(MV_FAKE_RECORDING_DIR) || !defined(MV_FAKE_RECORDING_FILE) || \
    !defined(MV_FAKE_NO_ASKPAYOUT_DIR) || !defined(MV_FAKE_NO_ASKPAYOUT_FILE)
#error "the build names the fake device libraries"
#endif

namespace device_test {

// Puts every class-wide value that the state machine, the adapter and the
// event firing use back to how a freshly loaded library has it, with both
// event queues empty.
inline void ResetClassWideState() {
    CMintVaultSO::freeTheMVLogicsDll();
    CMintVaultSO::RemoveEnqueuedEvents();
    CMintVaultSO::soState = SOStateClosed;
    CMintVaultSO::soStateBeforeError = SOStateClosed;
    CMintVaultSO::State = 1;
    CMintVaultSO::DataCount = 0;
    CMintVaultSO::DataEventEnabled = 0;
    CMintVaultSO::eventsFrozen = 0;
    CMintVaultSO::DeviceStatus = 0;
    CMintVaultSO::FullStatus = 0;
    CMintVaultSO::reportedAmount = 0;
    CMintVaultSO::deviceBeingDisabled = false;
}

// The fake's controls, resolved from the very file that a claim loads.
struct FakeControls {
    platform::LibraryHandle handle = nullptr;
    PFN_fakeReset reset = nullptr;
    PFN_fakeSetResult setResult = nullptr;
    PFN_fakeCalls calls = nullptr;
    PFN_fakeSetHook setHook = nullptr;
    PFN_fakeFireStatus fireStatus = nullptr;
    PFN_fakeFireError fireError = nullptr;
    PFN_fakeFireCashLevel fireCashLevel = nullptr;
    PFN_fakeRegisteredCallbacks registeredCallbacks = nullptr;

    bool Load(const char* file) {
        handle = platform::LoadDynamicLibrary(file);
        if (handle == nullptr) return false;
        reset = reinterpret_cast<PFN_fakeReset>(platform::ResolveExport(handle, "fakeReset"));
        setResult = reinterpret_cast<PFN_fakeSetResult>(platform::ResolveExport(handle, "fakeSetResult"));
        calls = reinterpret_cast<PFN_fakeCalls>(platform::ResolveExport(handle, "fakeCalls"));
        setHook = reinterpret_cast<PFN_fakeSetHook>(platform::ResolveExport(handle, "fakeSetHook"));
        fireStatus = reinterpret_cast<PFN_fakeFireStatus>(platform::ResolveExport(handle, "fakeFireStatus"));
        fireError = reinterpret_cast<PFN_fakeFireError>(platform::ResolveExport(handle, "fakeFireError"));
        fireCashLevel =
            reinterpret_cast<PFN_fakeFireCashLevel>(platform::ResolveExport(handle, "fakeFireCashLevel"));
        registeredCallbacks = reinterpret_cast<PFN_fakeRegisteredCallbacks>(
            platform::ResolveExport(handle, "fakeRegisteredCallbacks"));
        return reset && setResult && calls && setHook && fireStatus && fireError && fireCashLevel &&
               registeredCallbacks;
    }
    void Unload() {
        if (handle != nullptr) platform::FreeDynamicLibrary(handle);
        handle = nullptr;
    }
};

inline std::vector<std::string> SplitLines(const std::string& content, std::size_t skip) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        const std::string line = content.substr(start, end - start);
        lines.push_back(line.size() >= skip ? line.substr(skip) : line);
        start = end + 1;
    }
    return lines;
}

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test_support::MakeTempDir("device");
        ASSERT_FALSE(dir_.empty());
        platform::SetEnvironmentText("MVLOGS", dir_.c_str());
        platform::SetTimeSource([] { return platform::MakeLocalTime(2024, 1, 8, 9, 30, 0, 0); });  // Monday
        TraceResetForTests();
        ResetClassWideState();
        ASSERT_TRUE(fake_.Load(MV_FAKE_RECORDING_FILE));
        fake_.reset();
        platform::SetLibrarySearchDirectory(MV_FAKE_RECORDING_DIR);
        so_ = new CMintVaultSO;
        Mark();
    }
    void TearDown() override {
        if (so_ != nullptr) so_->Release();
        ResetClassWideState();
        platform::SetLibrarySearchDirectory(nullptr);
        if (fake_.handle != nullptr) fake_.reset();
        fake_.Unload();
        TraceResetForTests();
        platform::SetTimeSource(nullptr);
        platform::SetEnvironmentText("MVLOGS", nullptr);
        test_support::RemoveTree(dir_);
    }

    // Every trace line without its time stamp ("== text", "!! text", ...).
    std::vector<std::string> Lines() const {
        return SplitLines(test_support::ReadFile(dir_ + "/mvopos_Mon.log"), 17);
    }
    // Every call recorded by the fake, as "payoutMV(30, 100, ...)".
    std::vector<std::string> Calls() const {
        std::string text(fake_.calls(nullptr, 0) + 1, '\0');
        text.resize(fake_.calls(&text[0], text.size()));
        return SplitLines(text, 0);
    }
    // From here on NewLines and NewCalls report only what follows.
    void Mark() {
        linesMark_ = Lines().size();
        callsMark_ = Calls().size();
    }
    std::vector<std::string> NewLines() const {
        const auto all = Lines();
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(linesMark_, all.size())),
                                        all.end());
    }
    std::vector<std::string> NewCalls() const {
        const auto all = Calls();
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(callsMark_, all.size())),
                                        all.end());
    }

    std::int32_t Request(SOEvent event, std::int32_t value1 = -1, std::int32_t value2 = -1,
                         const std::string& text = std::string()) {
        return so_->RequestChangeSOState(event, value1, value2, text);
    }

    // Brings the service object into the state through the ordinary
    // transitions (an error is entered from SOStateEnabled), then marks.
    void DriveTo(SOState target) {
        static const SOEvent path[] = {SOEventOpen, SOEventClaim, SOEventEnableDevice, SOEventBeginDeposit,
                                       SOEventFixDeposit};
        const SOState reach = target == SOStateError ? SOStateEnabled : target;
        for (int i = 0; i < static_cast<int>(reach); ++i) {
            ASSERT_EQ(Request(path[i]), 0) << "on the way to " << CMintVaultSO::GetSOStateName(target);
        }
        if (target == SOStateError) CMintVaultSO::SetErrorState();
        ASSERT_EQ(CMintVaultSO::soState.load(), target);
        Mark();
    }

    // "CMintVaultSO::RequestChangeSOState: " lines as the trace shows them.
    static std::string Info(const std::string& message) {
        return "== CMintVaultSO::RequestChangeSOState: " + message;
    }
    static std::string Error(const std::string& message) {
        return "!! CMintVaultSO::RequestChangeSOState: " + message;
    }
    static std::string Entered(SOState state, SOEvent event) {
        return Info(std::string("Current State: ") + CMintVaultSO::GetSOStateName(state) +
                    ". Event signaled: " + CMintVaultSO::GetSOEventName(event));
    }

    std::string dir_;
    FakeControls fake_;
    CMintVaultSO* so_ = nullptr;
    std::size_t linesMark_ = 0;
    std::size_t callsMark_ = 0;
};

}  // namespace device_test

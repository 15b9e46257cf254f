// The fixture of the event-path tests: an enabled service object's
// class-wide state, both queues empty and pointing at a fake control object,
// and the trace in a temporary directory at a fixed time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/env.h"
#include "serviceobject/events.h"
#include "serviceobject/so.h"
#include "tests/unit/fake_co.h"
#include "tests/unit/test_support.h"

namespace events_test {

// Both queues empty and without control object; nothing frozen.
inline void ResetEventState() {
    CMintVaultSO::RemoveEnqueuedEvents();
    CMintVaultSO::dataEventQueue.ClearCODispatch();
    CMintVaultSO::warnErrEventQueue.ClearCODispatch();
    CMintVaultSO::eventsFrozen = 0;
    CMintVaultSO::DataEventEnabled = 0;
    CMintVaultSO::DataCount = 0;
    CMintVaultSO::deviceBeingDisabled = false;
    CMintVaultSO::soState = SOStateClosed;
    CMintVaultSO::soStateBeforeError = SOStateClosed;
    CMintVaultSO::State = 1;
    CMintVaultSO::DeviceStatus = 0;
    CMintVaultSO::FullStatus = 0;
    CMintVaultSO::reportedAmount = 0;
}

inline EventItem MakeItem(std::int32_t type, std::int32_t number, std::int32_t data = 0,
                          const std::string& text = std::string()) {
    EventItem item;
    item.type = type;
    item.number = number;
    item.data = data;
    item.text = text;
    return item;
}

class EventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test_support::MakeTempDir("events");
        ASSERT_FALSE(dir_.empty());
        platform::SetEnvironmentText("MVLOGS", dir_.c_str());
        platform::SetTimeSource([] { return platform::MakeLocalTime(2024, 1, 8, 9, 30, 0, 0); });  // Monday
        TraceResetForTests();
        ResetEventState();
        CMintVaultSO::soState = SOStateEnabled;
        CMintVaultSO::DataEventEnabled = 1;
        CMintVaultSO::dataEventQueue.SetCODispatch(&co_);
        CMintVaultSO::warnErrEventQueue.SetCODispatch(&co_);
        Mark();
    }
    void TearDown() override {
        EXPECT_EQ(co_.Problems(), std::vector<std::string>());
        EXPECT_EQ(co_.References(), 0u) << "nobody keeps a reference to the control object";
        ResetEventState();
        TraceResetForTests();
        platform::SetTimeSource(nullptr);
        platform::SetEnvironmentText("MVLOGS", nullptr);
        test_support::RemoveTree(dir_);
    }

    // Every trace line without its time stamp ("== text", "!! text", ...).
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        const std::string content = test_support::ReadFile(dir_ + "/mvopos_Mon.log");
        std::size_t start = 0;
        while (start < content.size()) {
            std::size_t end = content.find('\n', start);
            if (end == std::string::npos) end = content.size();
            const std::string line = content.substr(start, end - start);
            lines.push_back(line.size() >= 17 ? line.substr(17) : line);
            start = end + 1;
        }
        return lines;
    }
    void Mark() { mark_ = Lines().size(); }
    // The lines written since the last Mark.
    std::vector<std::string> NewLines() const {
        const auto all = Lines();
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(mark_, all.size())), all.end());
    }

    // The items of a queue, first first.
    static std::vector<std::int32_t> Numbers(const MVOposEvent& queue) {
        std::vector<std::int32_t> numbers;
        for (const EventItem& item : queue.CopyEvents()) numbers.push_back(item.number);
        return numbers;
    }

    // What the control object's FreezeEvents(false) does, given that nothing
    // else holds events back.
    static void ReleaseFreeze() {
        CMintVaultSO::eventsFrozen = 0;
        CMintVaultSO::DeliverEnqueuedWarnErrEvents();
        if (CMintVaultSO::DataEventEnabled.load() != 0) CMintVaultSO::DeliverEnqueuedDataEvents();
    }

    std::string dir_;
    fake_co::FakeControlObject co_;
    std::size_t mark_ = 0;
};

}  // namespace events_test

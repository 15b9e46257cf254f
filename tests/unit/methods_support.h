// Shared pieces of the tests of the OPOS methods: a BSTR owner, the fixture
// (a service object in front of the recording fake device library, with
// both event queues emptied and without a control object), and the states
// in the order of their values.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/lock.h"
#include "serviceobject/events.h"
#include "serviceobject/so.h"
#include "tests/unit/device_fixture.h"

namespace methods_test {

// Owns one BSTR made from wide text of any content, embedded zeros included.
class OwnedBstr {
public:
    explicit OwnedBstr(const std::wstring& text)
        : bstr_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    explicit OwnedBstr(const std::string& narrow) : OwnedBstr(std::wstring(narrow.begin(), narrow.end())) {}
    explicit OwnedBstr(const char* narrow) : OwnedBstr(std::string(narrow)) {}
    ~OwnedBstr() { SysFreeString(bstr_); }
    OwnedBstr(const OwnedBstr&) = delete;
    OwnedBstr& operator=(const OwnedBstr&) = delete;

    BSTR get() const { return bstr_; }
    BSTR* address() { return &bstr_; }
    std::wstring text() const { return bstr_ == nullptr ? std::wstring() : std::wstring(bstr_, SysStringLen(bstr_)); }

private:
    BSTR bstr_;
};

// The text of a BSTR that the caller owns; frees it.
inline std::wstring TakeBstr(BSTR bstr) {
    std::wstring text = bstr == nullptr ? std::wstring() : std::wstring(bstr, SysStringLen(bstr));
    SysFreeString(bstr);
    return text;
}

constexpr SOState kAllStates[] = {SOStateClosed,           SOStateOpened,     SOStateClaimed, SOStateEnabled,
                                  SOStateReceiptMoneyWait, SOStateFixDeposit, SOStateError};

inline void ForgetEvents() {
    CMintVaultSO::RemoveEnqueuedEvents();
    CMintVaultSO::dataEventQueue.ClearCODispatch();
    CMintVaultSO::warnErrEventQueue.ClearCODispatch();
    CMintVaultSO::coDispatchOwner = nullptr;
}

// Puts one data event and one status-update event straight into the queues,
// as a freeze would have left them, in any state.
inline void QueueOneEventEach() {
    platform::LockGuard guard(CMintVaultSO::eventLock);
    EventItem data;
    data.number = 150;
    EventItem status;
    status.type = EventItem::StatusUpdate;
    status.number = 12;
    const char* outcome = nullptr;
    CMintVaultSO::dataEventQueue.EnqueueEvent(data, outcome);
    CMintVaultSO::warnErrEventQueue.EnqueueEvent(status, outcome);
    CMintVaultSO::DataCount = static_cast<std::int32_t>(CMintVaultSO::dataEventQueue.GetEventCount());
}

class MethodsTest : public device_test::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        ForgetEvents();
        Mark();
    }
    void TearDown() override {
        ForgetEvents();
        DeviceTest::TearDown();
    }

    bool HasNewLine(const std::string& line) const {
        const auto lines = NewLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // The new lines that begin with the mark ("!! ", "=> " ...).
    std::vector<std::string> NewLinesOfKind(const std::string& mark) const {
        std::vector<std::string> out;
        for (const auto& line : NewLines())
            if (line.compare(0, mark.size(), mark) == 0) out.push_back(line);
        return out;
    }
    void SetResult(std::int32_t resultCode, std::int32_t resultCodeExtended) {
        so_->ResultCode = resultCode;
        so_->ResultCodeExtended = resultCodeExtended;
    }
};

}  // namespace methods_test

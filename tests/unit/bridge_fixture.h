// The bridge's tests: a recording double of the control object, a recorder
// of dialogs and host-callback texts, and a fixture that puts the bridge's
// state back to its load-time values around every test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bridge/changer.h"
#include "bridge/lrvmintvault.h"
#include "bridge/state.h"
#include "platform/com.h"
#include "platform/dialog.h"
#include "platform/locale.h"
#include "platform/text.h"
#include "tests/unit/test_support.h"

namespace bridge_test {

// Records every call as one line ("FixDeposit()", "DirectIO(5, 0, \"12\")",
// "Get DeviceStatus", "Set AsyncMode false") and answers from a script:
// queued answers per key first (the key is the method's name, "DirectIO
// <command>" or the property's name), else the key's standing value (0
// unless set).  A light model keeps Claimed and DepositStatus as a device
// would after successful calls.  Actions queued for a key run inside that
// call (events fired in the middle of it); ThrowAt makes the n-th call fail
// as a COM call.
class RecordingChanger : public bridge::ChangerControl {
public:
    // Every call appends one line here in call order. A line is added before the throwAt check, so
    // a call that throws still appears as the last line.
    std::vector<std::string> calls;
    // These are the standing answers per key. Method reads them with operator[], so a key that was
    // never set answers 0 and is added to the map. ModelMethod also writes "Claimed" and
    // "DepositStatus" here.
    std::map<std::string, std::int32_t> values;
    // Each call of a key takes the front answer. Once the deque is empty, that key falls back to
    // its entry in values.
    std::map<std::string, std::deque<std::int32_t>> queued;
    // Each call of a key runs at most one action, the front one. The actions run in the order they
    // were added.
    std::map<std::string, std::deque<std::function<void()>>> actions;
    // DirectIO writes these back when set for its command.
    std::map<std::int32_t, std::wstring> directIOTextOut;
    // DirectIO copies these out only for commands that have an entry, and it does so even when its
    // answer is nonzero.
    std::map<std::int32_t, std::int32_t> directIODataOut;
    // When false, successful ClaimDevice, ReleaseDevice, Close, BeginDeposit and FixDeposit calls
    // leave values untouched, so Claimed and DepositStatus answer only what a test set.
    bool model = true;
    // This is compared with calls.size() after each line is recorded. The count therefore includes
    // Get and Set lines and HookEvents, and it restarts whenever calls is cleared, for example by
    // Forget.
    std::size_t throwAt = 0;  // 1-based call number; 0: never
    // This never drops below zero, because UnhookEvents with nothing hooked leaves it alone.
    int hooked = 0;           // HookEvents minus UnhookEvents

    // Answers are appended, so Queue("FixDeposit", {112}) makes only the next FixDeposit return
    // 112. Later FixDeposit calls return values["FixDeposit"] again.
    void Queue(const std::string& key, std::initializer_list<std::int32_t> answers) {
        for (std::int32_t a : answers) queued[key].push_back(a);
    }
    void During(const std::string& key, std::function<void()> action) { actions[key].push_back(std::move(action)); }

    // This goes through Enter like the other methods, so it is recorded, can throw at throwAt and
    // can run a queued action.
    void HookEvents() override {
        Enter("HookEvents", "HookEvents");
        ++hooked;
    }
    void UnhookEvents() override {
        Enter("UnhookEvents", "UnhookEvents");
        if (hooked > 0) --hooked;
    }
    std::int32_t Open(const std::wstring& deviceName) override {
        return Method("Open", "Open(\"" + platform::WideToAnsi(deviceName) + "\")");
    }
    // A ClaimDevice that answers 0 makes later "Get Claimed" calls answer 1 while model is on.
    std::int32_t ClaimDevice(std::int32_t timeout) override {
        return ModelMethod("ClaimDevice", "ClaimDevice(" + std::to_string(timeout) + ")", "Claimed", 1);
    }
    // Both pointers are dereferenced without a check, so callers must pass valid ones. The key
    // includes the command, so Queue("DirectIO 1", ...) affects only command 1.
    std::int32_t DirectIO(std::int32_t command, std::int32_t* data, std::wstring* text) override {
        const std::string key = "DirectIO " + std::to_string(command);
        // The line shows the inputs as they were before this call writes the outputs back. A throw
        // inside Method leaves *data and *text unchanged.
        const std::int32_t rc = Method(key, "DirectIO(" + std::to_string(command) + ", " + std::to_string(*data) +
                                                ", \"" + platform::WideToAnsi(*text) + "\")");
        if (directIOTextOut.count(command) != 0) *text = directIOTextOut[command];
        if (directIODataOut.count(command) != 0) *data = directIODataOut[command];
        return rc;
    }
    std::int32_t ReleaseDevice() override { return ModelMethod("ReleaseDevice", "ReleaseDevice()", "Claimed", 0); }
    // In the model, ReleaseDevice and Close both clear Claimed on success. EndDeposit and
    // DispenseChange change no modelled property.
    std::int32_t Close() override { return ModelMethod("Close", "Close()", "Claimed", 0); }
    std::int32_t BeginDeposit() override {
        return ModelMethod("BeginDeposit", "BeginDeposit()", "DepositStatus", 1);
    }
    std::int32_t FixDeposit() override { return ModelMethod("FixDeposit", "FixDeposit()", "DepositStatus", 2); }
    std::int32_t EndDeposit(std::int32_t success) override {
        return Method("EndDeposit", "EndDeposit(" + std::to_string(success) + ")");
    }
    std::int32_t DispenseChange(std::int32_t amount) override {
        return Method("DispenseChange", "DispenseChange(" + std::to_string(amount) + ")");
    }
    // GetNumber and GetBool share the key with the property's name, so values["Claimed"] answers
    // both of them.
    std::int32_t GetNumber(bridge::ChangerProperty property) override {
        return Method(Name(property), "Get " + Name(property));
    }
    bool GetBool(bridge::ChangerProperty property) override {
        return Method(Name(property), "Get " + Name(property)) != 0;
    }
    // A Set only records a line and may run an action. It consumes no queued answer and does not
    // change what a later Get of the same property returns.
    void SetBool(bridge::ChangerProperty property, bool value) override {
        Enter(Name(property), "Set " + Name(property) + (value ? " true" : " false"));
    }

    // This returns the string used both as a key and in recorded lines. Values outside the listed
    // enumerators fall through to a "property <number>" name.
    static std::string Name(bridge::ChangerProperty property) {
        switch (property) {
            case bridge::kClaimed: return "Claimed";
            case bridge::kDataEventEnabled: return "DataEventEnabled";
            case bridge::kDeviceEnabled: return "DeviceEnabled";
            case bridge::kResultCodeExtended: return "ResultCodeExtended";
            case bridge::kAsyncMode: return "AsyncMode";
            case bridge::kDeviceStatus: return "DeviceStatus";
            case bridge::kFullStatus: return "FullStatus";
            case bridge::kDepositStatus: return "DepositStatus";
        }
        return "property " + std::to_string(static_cast<int>(property));
    }

private:
    // The order is: record the line, then check throwAt, then run the action. A call that throws
    // is recorded, but its action does not run.
    void Enter(const std::string& key, const std::string& line) {
        calls.push_back(line);
        if (throwAt != 0 && calls.size() == throwAt) throw bridge::ComCallFailure{E_FAIL, "test"};
        auto found = actions.find(key);
        if (found != actions.end() && !found->second.empty()) {
            // The action is moved out and popped before it runs. If the action calls back into
            // this double with the same key, that nested call takes the next action instead of
            // running this one again.
            std::function<void()> action = std::move(found->second.front());
            found->second.pop_front();
            action();
        }
    }
    std::int32_t Method(const std::string& key, const std::string& line) {
        Enter(key, line);
        auto found = queued.find(key);
        if (found != queued.end() && !found->second.empty()) {
            const std::int32_t answer = found->second.front();
            found->second.pop_front();
            return answer;
        }
        return values[key];
    }
    // A method that, in the model, sets a property when it succeeds.
    std::int32_t ModelMethod(const std::string& key, const std::string& line, const char* property,
                             std::int32_t value) {
        // The model changes only on a zero answer. A queued failure such as 112 therefore leaves
        // Claimed or DepositStatus as they were.
        const std::int32_t rc = Method(key, line);
        if (model && rc == 0) values[property] = value;
        return rc;
    }
};

// This is one message box as the fixture saw it. Equality compares text and icon, so expected and
// recorded vectors can be compared with EXPECT_EQ.
struct Dialog {
    std::wstring text;
    platform::MessageIcon icon;
    bool operator==(const Dialog& other) const { return text == other.text && icon == other.icon; }
};

inline std::ostream& operator<<(std::ostream& out, const Dialog& d) {
    const char* icon = d.icon == platform::MessageIcon::Error     ? "error"
                       : d.icon == platform::MessageIcon::Warning ? "warning"
                                                                   : "none";
    std::string text;
    for (wchar_t c : d.text) {
        char escaped[16];
        std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
        text += c == L'\r' ? std::string("\\r") : c < 128 ? std::string(1, static_cast<char>(c)) : std::string(escaped);
    }
    return out << icon << " \"" << text << "\"";
}

inline Dialog ErrorBox(const std::wstring& text) { return {text, platform::MessageIcon::Error}; }
inline Dialog WarningBox(const std::wstring& text) { return {text, platform::MessageIcon::Warning}; }
inline Dialog PlainBox(const std::wstring& text) { return {text, platform::MessageIcon::None}; }

// This is the expected text of the warning box in wide characters, compared exactly, carriage
// return included.
const std::wstring kJamWarning = L"Sedel/mynt fastnat\rKorrigera och tryck sedan OK";

// What the host callback received: the text, or "(null)" for a null BSTR.
struct HostRecord {
    std::vector<std::string> texts;
    // This runs after the text has been recorded, so it can check texts or call exports from
    // inside the callback.
    std::function<void()> onCall;  // runs inside the callback, e.g. an export
};

// This is a function-local static so that RecordHostCallback, which is a plain function pointer
// with no context, can reach it. SetUp and TearDown assign a fresh record to empty it.
inline HostRecord& Host() {
    static HostRecord record;
    return record;
}

inline void MV_STDCALL RecordHostCallback(BSTR text) {
    Host().texts.push_back(text == nullptr ? std::string("(null)")
                                           : platform::WideToAnsi(std::wstring(text, SysStringLen(text))));
    if (Host().onCall) Host().onCall();
}

class BridgeTest : public ::testing::Test {
protected:
    // The steps run in this order. Bridge state is reset first, and Next is set before the factory
    // is installed, so whatever the bridge creates is the same instance that the test holds in
    // changer.
    void SetUp() override {
        bridge::ResetStateForTesting();
        dialogs.clear();
        onDialog = nullptr;
        changer = std::make_shared<RecordingChanger>();
        Next() = changer;
        FactoryCalls() = 0;
        bridge::SetChangerFactory(&Factory);
        platform::SetMessageBoxHandler(&RecordDialog, this);
        // A fixed comma makes the decimal separator independent of the machine's locale.
        platform::SetDecimalSeparatorOverride(',');
        settingsDir = test_support::MakeTempDir("bridge");
        bridge::SetSettingsDirectoryForTesting(settingsDir + "/");
        // The record is emptied before the callback is registered, so nothing from an earlier test
        // can be seen.
        Host() = HostRecord();
        GetCallBack(&RecordHostCallback);
    }

    // This reverses each seam that SetUp installed. Tests that loop over cases call TearDown and
    // then SetUp to give each case a fresh bridge and a fresh double.
    void TearDown() override {
        bridge::ResetStateForTesting();
        bridge::SetChangerFactory(nullptr);
        platform::SetMessageBoxHandler(nullptr, nullptr);
        platform::SetDecimalSeparatorOverride('\0');
        bridge::SetSettingsDirectoryForTesting(std::string());
        Host() = HostRecord();
        // Only the factory's reference is dropped. The fixture's changer still holds the object
        // until the next SetUp replaces it.
        Next().reset();
        test_support::RemoveTree(settingsDir);
    }

    // The file is written into the directory that SetUp handed to the bridge, under the name
    // LRVMintVault.INI.
    void WriteSettings(const std::string& content) {
        test_support::WriteFile(settingsDir + "/LRVMintVault.INI", content);
    }

    // A login that succeeds with the default answers; forgets its calls.
    void LoginOk() {
        // ASSERT_EQ returns only from LoginOk. The test body keeps running unless the caller
        // checks for a fatal failure.
        ASSERT_EQ(TRONA_TRUE, Login(L"7", L"1"));
        Forget();
    }

    // A null argument becomes a null BSTR. SysFreeString accepts null, and both copies are freed
    // as soon as TronaLogin returns.
    TronaBool Login(const wchar_t* cashier, const wchar_t* cashRegister) {
        BSTR a = cashier != nullptr ? SysAllocString(cashier) : nullptr;
        BSTR b = cashRegister != nullptr ? SysAllocString(cashRegister) : nullptr;
        const TronaBool result = TronaLogin(a, b);
        SysFreeString(a);
        SysFreeString(b);
        return result;
    }

    // Only the recordings are cleared. Queued answers, values, actions and throwAt stay, and
    // clearing calls restarts the throwAt count.
    void Forget() {
        changer->calls.clear();
        dialogs.clear();
        Host().texts.clear();
    }

    // A data event, as the control object would fire it.
    static void DataEvent(std::int32_t status) { bridge::TTronaDataEvent::HandleDataEvent(status); }
    static void StatusUpdateEvent(std::int32_t data) { bridge::TTronaStatusUpdateEvent::HandleStatusUpdateEvent(data); }
    // The BSTR is built with an explicit length. data is a local copy, so anything the handler
    // writes through the pointer is thrown away. Whatever string the handler leaves in place is
    // what gets freed.
    static void DirectIOEvent(std::int32_t number, std::int32_t data, const std::wstring& text) {
        BSTR string = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        bridge::TTronaDIOEvent::HandleDirectIOEvent(number, &data, &string);
        SysFreeString(string);
    }

    // Factory receives no context, so the changer to hand out lives in a static.
    static std::shared_ptr<RecordingChanger>& Next() {
        static std::shared_ptr<RecordingChanger> next;
        return next;
    }
    static int& FactoryCalls() {
        static int calls = 0;
        return calls;
    }
    // Each call counts one creation and returns the same shared instance. Repeated creations
    // therefore all reach one double.
    static std::shared_ptr<bridge::ChangerControl> Factory() {
        ++FactoryCalls();
        return Next();
    }

    // The context is the fixture passed in SetUp. onDialog runs while the box would still be open,
    // so a test can act in the middle of a dialog.
    static void RecordDialog(const std::wstring& text, platform::MessageIcon icon, void* context) {
        auto* self = static_cast<BridgeTest*>(context);
        self->dialogs.push_back({text, icon});
        if (self->onDialog) self->onDialog();
    }

    std::shared_ptr<RecordingChanger> changer;
    std::vector<Dialog> dialogs;
    std::function<void()> onDialog;  // runs while a dialog is "open"
    std::string settingsDir;
};

using Lines = std::vector<std::string>;

}  // namespace bridge_test

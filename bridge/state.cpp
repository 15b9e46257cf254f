// The library-wide state, the control-object factory and the host callback.
#include "bridge/state.h"

#include <string>

#include "bridge/text.h"
#include "platform/com_util.h"

namespace bridge {

// Shared by every export and handler, each of which takes its own copy through HeldChanger; only
// Free, a failed SetUpChanger and ResetStateForTesting clear it.
std::shared_ptr<ChangerControl> Changer;
std::unique_ptr<TTronaDataEvent> DataEventHolder;
std::unique_ptr<TTronaDIOEvent> DIOEventHolder;
std::unique_ptr<TTronaStatusUpdateEvent> StatusUpdateEventHolder;
TronaHostCallback HostCallback = nullptr;
std::int32_t DataEventCallBackValue = 0;
std::int32_t LastShownCode = 0;
// Set to 1 by a device-error DirectIO event, and back to 0 by ResetAfterJam and TronaReBegin;
// while it is 1, HandleDirectIOEvent drops every event.
std::uint8_t ErrorLatched = 0;
// Written by the status-update and level events and read by OverallStatus, which sets it back to
// 0, so an event's state is reported once.
std::int32_t LastStatus = 0;
std::int32_t DepositStarted = 0;
std::int32_t LastAmount = 0;
std::string ConnectSettings;
std::string InitSettings;

// ---- factory ---------------------------------------------------------------

namespace {
// Plain pointers, constant-initialised: the shared library installs its
// default from a static initializer that may run before ours.
ChangerFactory g_defaultFactory = nullptr;
// When set, it wins over the default factory in CreateChanger.
ChangerFactory g_testFactory = nullptr;
}  // namespace

void SetDefaultChangerFactory(ChangerFactory factory) { g_defaultFactory = factory; }

void SetChangerFactory(ChangerFactory factory) { g_testFactory = factory; }

std::shared_ptr<ChangerControl> CreateChanger() {
    const ChangerFactory factory = g_testFactory != nullptr ? g_testFactory : g_defaultFactory;
    // Throws ComCallFailure both with no factory at all and with a factory that returns null, so
    // callers never get an empty pointer back.
    if (factory == nullptr) throw ComCallFailure{E_FAIL, "no control object factory"};
    std::shared_ptr<ChangerControl> changer = factory();
    if (!changer) throw ComCallFailure{E_FAIL, "control object factory gave none"};
    return changer;
}

// ---- host callback ---------------------------------------------------------

void CallHost(const std::string& text) {
    // The callback is read once, so a host that registers another one during the call does not
    // change this call.
    const TronaHostCallback callback = HostCallback;
    if (callback == nullptr) return;
    platform::Bstr owned;
    // An empty text leaves owned null, so the host then gets a null BSTR.
    if (!text.empty()) owned.Reset(platform::AnsiToBstr(text));
    callback(owned.Get());  // freed when owned goes, also if the host throws
}

// ---- test seams ------------------------------------------------------------

namespace {
std::string& SettingsDirectoryOverride() {
    // A function-local static is constructed on first use, so a call made during another file's
    // static initialisation finds it ready.
    static std::string directory;
    return directory;
}
}  // namespace

void SetSettingsDirectoryForTesting(const std::string& directory) { SettingsDirectoryOverride() = directory; }

std::string SettingsDirectory() {
    const std::string& overridden = SettingsDirectoryOverride();
    // An empty override means no override, so a test cannot point the search at an empty folder.
    return overridden.empty() ? ExeDirectory() : overridden;
}

void ResetStateForTesting() {
    if (std::shared_ptr<ChangerControl> changer = Changer) {
        try {
            // Unhooked before the reset so no event reaches the handlers afterwards; a failure is
            // ignored so that the globals are still reset.
            changer->UnhookEvents();
        } catch (...) {
        }
    }
    Changer.reset();
    DataEventHolder.reset();
    DIOEventHolder.reset();
    StatusUpdateEventHolder.reset();
    HostCallback = nullptr;
    DataEventCallBackValue = 0;
    LastShownCode = 0;
    ErrorLatched = 0;
    LastStatus = 0;
    DepositStarted = 0;
    LastAmount = 0;
    ConnectSettings.clear();
    InitSettings.clear();
}

}  // namespace bridge

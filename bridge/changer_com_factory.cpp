// The shared library's control object: the COM client bound to the
// bridge's three event handlers, installed as the default factory when the
// library loads.  Kept apart from changer_com.cpp so that the client's tests
// run it against handlers of their own.
#include "bridge/changer.h"
#include "bridge/changer_com.h"
#include "bridge/handlers.h"

namespace bridge {

namespace {

const ChangerEventHandlers kTronaHandlers = {
    &TTronaDataEvent::HandleDataEvent,
    &TTronaDIOEvent::HandleDirectIOEvent,
    &TTronaStatusUpdateEvent::HandleStatusUpdateEvent,
};

// Runs at load, before the host can call an export.
[[maybe_unused]] const bool kInstalled = (SetDefaultChangerFactory(&CreateComChanger), true);

}  // namespace

std::shared_ptr<ChangerControl> CreateComChanger() { return CreateComChangerWith(kTronaHandlers); }

}  // namespace bridge

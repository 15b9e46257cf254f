// The bridge's three event handlers, one per holder class.  The handlers use
// only the library-wide state, never their holder, so they are static: the
// event sink calls them without an object.  They run on the host's thread,
// possibly in the middle of an export (inside a control-object call or while
// a dialog is open), and catch everything: nothing is thrown to the sink.
#pragma once

#include <cstdint>

#include "platform/com.h"

namespace bridge {

class TTronaDataEvent {
public:
    // DataEvent(Status).
    static void HandleDataEvent(std::int32_t status) noexcept;
};

class TTronaDIOEvent {
public:
    // DirectIOEvent(EventNumber, var Data, var String).  data and text are
    // the by-reference arguments; neither is written.  A null data reads as
    // 0, a null text (or a null BSTR) as the empty text.
    static void HandleDirectIOEvent(std::int32_t eventNumber, std::int32_t* data, BSTR* text) noexcept;
};

class TTronaStatusUpdateEvent {
public:
    // StatusUpdateEvent(Data).
    static void HandleStatusUpdateEvent(std::int32_t data) noexcept;
};

}  // namespace bridge

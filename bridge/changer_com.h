// The bridge's COM client of the OPOS CashChanger control object, and the
// event sink that the control object calls.  Private to the bridge's shared
// library and to the tests: the session code sees only bridge/changer.h.
//
// The client and the sink take the three event handlers as a table, so that
// a test can run them against its own handlers; the library passes the
// handlers of TTronaDataEvent, TTronaDIOEvent and TTronaStatusUpdateEvent.
#pragma once

#include <cstdint>
#include <memory>

#include "bridge/changer.h"
#include "platform/com.h"

namespace bridge {

// The control object's class and its events (source) interface.
extern const CLSID kChangerClsid;      // {CCB90032-B81E-11D2-AB74-0040054C3719}
extern const IID kChangerEventsIid;    // {CCB90033-B81E-11D2-AB74-0040054C3719}

// The sink's dispatch ids, those of the events interface.
enum ChangerEventDispid : DISPID {
    kDataEventDispid = 1,
    kDirectIOEventDispid = 2,
    kStatusUpdateEventDispid = 5
};

struct ChangerEventHandlers {
    void (*dataEvent)(std::int32_t status);
    // data and text are the handler's to change; what it leaves there goes
    // back to the caller of the event.  *text is null or a BSTR that the
    // handler may free and replace.
    void (*directIOEvent)(std::int32_t eventNumber, std::int32_t* data, BSTR* text);
    void (*statusUpdateEvent)(std::int32_t data);
};

// A new event sink with one reference, which the caller releases.  Its
// QueryInterface answers IUnknown, IDispatch and the events interface; its
// GetIDsOfNames "DataEvent", "DirectIOEvent" and "StatusUpdateEvent" (in
// any case); Invoke coerces the arguments and calls the handler.  A null
// handler ignores its event.  Null only when memory runs out.
IDispatch* CreateChangerEventSink(const ChangerEventHandlers& handlers);

// A ChangerControl over an existing control object's IDispatch, which it
// AddRefs and releases when destroyed; HookEvents connects a sink of these
// handlers.  Throws ComCallFailure for a null dispatch.
std::shared_ptr<ChangerControl> WrapChangerDispatch(IDispatch* dispatch, const ChangerEventHandlers& handlers);

// Creates the control object by its CLSID on the calling thread, which has
// entered its COM apartment (TronaLogin does that for the bridge), and wraps
// it.  Throws ComCallFailure when the object cannot be created.  CreateComChanger is this with the TTrona
// handlers.
std::shared_ptr<ChangerControl> CreateComChangerWith(const ChangerEventHandlers& handlers);

}  // namespace bridge

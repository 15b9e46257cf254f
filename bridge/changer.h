// What the bridge uses of the OPOS CashChanger control object: nine methods,
// eight properties by DISPID and the hook-up of its three events.  The
// session, payment and status code is written against this interface; the
// bridge's COM client (changer_com.cpp) implements it over IDispatch, and
// the unit tests implement it with a recording double.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/com.h"

namespace bridge {

// DISPIDs of the control object's properties that the bridge reads or writes.
enum ChangerProperty : DISPID {
    kClaimed = 14,
    kDataEventEnabled = 16,
    kDeviceEnabled = 17,
    kResultCodeExtended = 23,
    kAsyncMode = 50,
    kDeviceStatus = 63,
    kFullStatus = 65,
    kDepositStatus = 88
};

// Thrown by a ChangerControl when a call fails as a COM call (an error
// HRESULT from Invoke, a control object that cannot be created or hooked),
// which is not an OPOS result.  It ends the export that made the call: every
// export and every event handler entry catches it (and anything else), so
// nothing is ever thrown across the library's or a COM boundary.
struct ComCallFailure {
    HRESULT hr;
    const char* operation;  // a static text naming the call, for diagnostics
};

// The control object.  Methods return the OPOS result code; properties are
// read and written by DISPID.  Any member may throw ComCallFailure, and the
// control object's events may reach the bridge's handlers during any call.
class ChangerControl {
public:
    virtual ~ChangerControl() = default;

    // Connects the bridge's event sink, so that DataEvent, DirectIOEvent and
    // StatusUpdateEvent reach TTronaDataEvent::HandleDataEvent,
    // TTronaDIOEvent::HandleDirectIOEvent and
    // TTronaStatusUpdateEvent::HandleStatusUpdateEvent.
    virtual void HookEvents() = 0;
    // Disconnects it again; nothing happens when it is not connected.
    virtual void UnhookEvents() = 0;

    virtual std::int32_t Open(const std::wstring& deviceName) = 0;
    virtual std::int32_t ClaimDevice(std::int32_t timeout) = 0;
    // data and text are passed by reference and written back.
    virtual std::int32_t DirectIO(std::int32_t command, std::int32_t* data, std::wstring* text) = 0;
    virtual std::int32_t ReleaseDevice() = 0;
    virtual std::int32_t Close() = 0;
    virtual std::int32_t BeginDeposit() = 0;
    virtual std::int32_t FixDeposit() = 0;
    virtual std::int32_t EndDeposit(std::int32_t success) = 0;
    virtual std::int32_t DispenseChange(std::int32_t amount) = 0;

    virtual std::int32_t GetNumber(ChangerProperty property) = 0;
    // Any non-zero VARIANT_BOOL reads as true.
    virtual bool GetBool(ChangerProperty property) = 0;
    // Written as VT_BOOL (VARIANT_TRUE / VARIANT_FALSE).
    virtual void SetBool(ChangerProperty property, bool value) = 0;
};

// Creates a control object; throws ComCallFailure when it cannot.
using ChangerFactory = std::shared_ptr<ChangerControl> (*)();

// The bridge's own: CoCreateInstance of the OPOS CashChanger control object
// (natively platform::CreateInstanceByCLSID), driven through IDispatch.
// Defined in changer_com.cpp, which is part of the shared library but not of
// mv_bridge_core: a static initializer there installs it as the default
// factory, so the core (and its unit tests) link without COM client code.
std::shared_ptr<ChangerControl> CreateComChanger();
void SetDefaultChangerFactory(ChangerFactory factory);

// What TronaLogin uses to create the control object: a test's factory when
// one is installed, else the default factory; with neither it throws
// ComCallFailure.  SetChangerFactory(nullptr) restores the default.
void SetChangerFactory(ChangerFactory factory);
std::shared_ptr<ChangerControl> CreateChanger();

}  // namespace bridge

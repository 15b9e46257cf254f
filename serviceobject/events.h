// Events on their way from the device-logic library's callbacks to the
// control object: one item, one queue.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

struct IDispatch;

// One event, copied by value into and out of the queues.
struct EventItem {
    enum Type : std::int32_t { Data = 0, StatusUpdate = 1, DirectIO = 2 };

    std::int32_t type = Data;  // which control-object method receives it
    std::int32_t number = 0;   // the amount, the status, or the DirectIO event number
    std::int32_t data = 0;     // pData of a DirectIO event, else 0
    std::string text;          // pString of a DirectIO event, else empty

    // Calls "SOData", "SOStatusUpdate" or "SODirectIO" on the control object;
    // true when the call succeeded.  resultText receives the outcome.
    bool DeliverEvent(IDispatch* coDispatch, std::string& resultText) const;
};

// One event queue with the control object it delivers to.  The control
// object's IDispatch is not owned: no AddRef, no Release.
class MVOposEvent {
public:
    explicit MVOposEvent(std::uint32_t maxEvents);

    void SetCODispatch(IDispatch* coDispatch);
    void ClearCODispatch();
    IDispatch* GetCODispatch() const { return coDispatch; }

    std::uint32_t GetEventCount() const;
    bool EnqueueEvent(const EventItem& item, std::string& resultText);
    std::uint32_t RemoveAllEvents();
    bool DeliverImmediateEvent(const EventItem& item, std::string& resultText);
    bool DeliverEnqueuedEvent(std::string& resultText);

private:
    std::deque<EventItem> eventqueue;
    std::uint32_t maxEvents;
    IDispatch* coDispatch = nullptr;
};

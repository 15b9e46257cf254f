// Events on their way from the device-logic library's callbacks to the
// control object: one item, one queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "platform/lock.h"

struct IDispatch;

namespace event_detail {
// Runs `op` with a fixed-text outcome and copies that text into
// `resultText` when `op` gave one.
template <typename Op>
bool WithStringResult(std::string& resultText, Op op) {
    const char* text = nullptr;
    const bool result = op(text);
    if (text != nullptr) resultText = text;
    return result;
}
}  // namespace event_detail

// One event, copied by value into and out of the queues.
struct EventItem {
    enum Type : std::int32_t { Data = 0, StatusUpdate = 1, DirectIO = 2 };

    std::int32_t type = Data;  // which control-object method receives it
    std::int32_t number = 0;   // the amount, the status, or the DirectIO event number
    std::int32_t data = 0;     // pData of a DirectIO event, else 0
    std::string text;          // pString of a DirectIO event, else empty

    // Calls "SOData", "SOStatusUpdate" or "SODirectIO" on the control object;
    // true when the call succeeded.  resultText receives the outcome, a
    // fixed text: no allocation on the way of every event.
    bool DeliverEvent(IDispatch* coDispatch, const char*& resultText) const;
    bool DeliverEvent(IDispatch* coDispatch, std::string& resultText) const {
        return event_detail::WithStringResult(resultText,
                                              [&](const char*& text) { return DeliverEvent(coDispatch, text); });
    }
};

// One event queue with the control object it delivers to.  The control
// object's IDispatch is not owned: no AddRef, no Release.
//
// The queue operations are not locked here: the caller holds deliveryLock
// (the service object's eventLock) around them.  DeliverEnqueuedEvent
// releases that lock while it calls the control object, so the caller must
// hold it exactly once; DeliverImmediateEvent must be called without it.
// Every call of the control object is counted from the moment its pointer
// is taken, under deliveryLock, until the call returns, so that the owner
// can clear the pointer and wait for calls that are still on their way
// (WaitForCOCalls).
class MVOposEvent {
public:
    explicit MVOposEvent(std::uint32_t maxEvents, platform::RecursiveLock* deliveryLock = nullptr);

    void SetCODispatch(IDispatch* coDispatch);
    void ClearCODispatch();
    IDispatch* GetCODispatch() const { return coDispatch.load(); }

    // Waits until no other thread is inside a call of a control object that
    // it took from either queue, at most `milliseconds`; false on time-out.
    // Calls of the current thread (an event handler that releases us) are
    // not waited for.
    static bool WaitForCOCalls(std::uint32_t milliseconds);

    std::uint32_t GetEventCount() const;
    // Items that wait for delivery: queued, or taken out by a drain that is
    // delivering them right now.
    bool HasPendingEvents() const { return !eventqueue.empty() || inFlight != 0; }
    std::uint32_t RemoveAllEvents();
    // resultText receives the outcome, a fixed text.
    bool EnqueueEvent(const EventItem& item, const char*& resultText);
    bool DeliverImmediateEvent(const EventItem& item, const char*& resultText);
    bool DeliverEnqueuedEvent(const char*& resultText);

    // The same with the outcome as a std::string.
    bool EnqueueEvent(const EventItem& item, std::string& resultText) {
        return event_detail::WithStringResult(resultText, [&](const char*& text) { return EnqueueEvent(item, text); });
    }
    bool DeliverImmediateEvent(const EventItem& item, std::string& resultText) {
        return event_detail::WithStringResult(resultText,
                                              [&](const char*& text) { return DeliverImmediateEvent(item, text); });
    }
    bool DeliverEnqueuedEvent(std::string& resultText) {
        return event_detail::WithStringResult(resultText,
                                              [&](const char*& text) { return DeliverEnqueuedEvent(text); });
    }

    // A copy of the queued items, first first (tests and diagnostics).
    std::deque<EventItem> CopyEvents() const { return eventqueue; }

private:
    std::deque<EventItem> eventqueue;
    std::uint32_t maxEvents;
    std::atomic<IDispatch*> coDispatch{nullptr};
    platform::RecursiveLock* deliveryLock;
    // Items taken out by DeliverEnqueuedEvent and not yet delivered: they
    // still count against maxEvents, as if they were queued.
    std::uint32_t inFlight = 0;
    // Bumped by RemoveAllEvents, so that an item whose delivery fails after
    // a clear is not put back into the emptied queue.
    std::uint32_t clearGeneration = 0;
};

// The event queues and the firing of events: each event from the device
// callbacks is dropped, delivered at once, or queued until the control
// object lets events through again.
//
// Locking.  eventLock guards both queues, DataCount and every
// deliver-or-queue decision, but it is never held while the control object
// is called.  The standard control object, called from a thread other than
// its own, posts the call to its own thread and waits without a time-out; if
// its thread were meanwhile waiting for eventLock (ClearInput, FreezeEvents,
// a drain), both would hang.  So an immediate delivery is decided under the
// lock and made after releasing it, and a drain takes the first item out of
// the queue under the lock, releases the lock for the delivery and takes it
// again afterwards (a failed item goes back to the front).  Because the item
// is out of the queue while it is delivered, a drain started again from
// inside the control object's event handler cannot deliver it a second time.
//
// Order.  A new event never overtakes the events of its queue that wait for
// delivery: while any wait (a freeze was just released and its drain has not
// begun yet, a drain is running, or an earlier delivery failed), the new
// event is queued behind them, and the callback drains the queue itself
// unless a drain is already running.
#include "serviceobject/events.h"

#include "platform/thread.h"
#include "serviceobject/so.h"
#include "serviceobject/trace/trace.h"

// ---- the two class-wide queues ----------------------------------------------

MVOposEvent CMintVaultSO::dataEventQueue(100, &CMintVaultSO::eventLock);
MVOposEvent CMintVaultSO::warnErrEventQueue(100, &CMintVaultSO::eventLock);

namespace {

// Releases a held lock for the lifetime of the object and takes it again.
class ScopedUnlock {
public:
    explicit ScopedUnlock(platform::RecursiveLock* lock) : lock_(lock) {
        if (lock_ != nullptr) lock_->Unlock();
    }
    ~ScopedUnlock() {
        if (lock_ != nullptr) lock_->Lock();
    }
    ScopedUnlock(const ScopedUnlock&) = delete;
    ScopedUnlock& operator=(const ScopedUnlock&) = delete;

private:
    platform::RecursiveLock* lock_;
};

// Drains running on one queue.  `depth` (guarded by eventLock) counts the
// drains in progress on all threads; the thread-local counters count those of
// the current thread, so that a drain can tell a nested drain of its own
// thread (started from an event handler: allowed) from one on another thread.
struct DrainState {
    int depth = 0;
};
DrainState dataDrain;
DrainState warnErrDrain;
thread_local int dataDrainDepthHere = 0;
thread_local int warnErrDrainDepthHere = 0;

// Calls of a control object in progress: on all threads, and on this one.
std::atomic<int> coCallsInFlight{0};
thread_local int coCallsHere = 0;

void BeginCOCall() {
    ++coCallsInFlight;
    ++coCallsHere;
}

void EndCOCall() {
    --coCallsHere;
    --coCallsInFlight;
}

// Holds a queue's delivery lock, when it has one.
class DeliveryLockGuard {
public:
    explicit DeliveryLockGuard(platform::RecursiveLock* lock) : lock_(lock) {
        if (lock_ != nullptr) lock_->Lock();
    }
    ~DeliveryLockGuard() {
        if (lock_ != nullptr) lock_->Unlock();
    }
    DeliveryLockGuard(const DeliveryLockGuard&) = delete;
    DeliveryLockGuard& operator=(const DeliveryLockGuard&) = delete;

private:
    platform::RecursiveLock* lock_;
};

}  // namespace

// ---- MVOposEvent --------------------------------------------------------------

MVOposEvent::MVOposEvent(std::uint32_t maxEvents, platform::RecursiveLock* deliveryLock)
    : maxEvents(maxEvents), deliveryLock(deliveryLock) {}

void MVOposEvent::SetCODispatch(IDispatch* dispatch) {
    DeliveryLockGuard guard(deliveryLock);
    coDispatch.store(dispatch);
}

void MVOposEvent::ClearCODispatch() {
    DeliveryLockGuard guard(deliveryLock);
    coDispatch.store(nullptr);
}

bool MVOposEvent::WaitForCOCalls(std::uint32_t milliseconds) {
    constexpr std::uint32_t kStepMs = 5;
    for (std::uint32_t waited = 0;; waited += kStepMs) {
        if (coCallsInFlight.load() - coCallsHere <= 0) return true;
        if (waited >= milliseconds) return false;
        platform::SleepMs(kStepMs);
    }
}

std::uint32_t MVOposEvent::GetEventCount() const { return static_cast<std::uint32_t>(eventqueue.size()); }

bool MVOposEvent::EnqueueEvent(const EventItem& item, const char*& resultText) {
    if (eventqueue.size() + inFlight >= maxEvents) {
        resultText = "Max number of Events pushed to queue.";
        return false;
    }
    eventqueue.push_back(item);
    resultText = "Event was inserted into queue.";
    return true;
}

std::uint32_t MVOposEvent::RemoveAllEvents() {
    const std::uint32_t removed = GetEventCount();
    eventqueue.clear();
    ++clearGeneration;
    return removed;
}

bool MVOposEvent::DeliverImmediateEvent(const EventItem& item, const char*& resultText) {
    IDispatch* dispatch;
    {
        DeliveryLockGuard guard(deliveryLock);
        dispatch = coDispatch.load();
        if (dispatch != nullptr) BeginCOCall();
    }
    if (dispatch == nullptr) {
        WriteTrace("MVOposEvent::DeliverImmediateEvent: CO Dispatch pointer is NULL. Returning false", TraceError);
        resultText = "CO Dispatch pointer is NULL";
        return false;
    }
    const bool delivered = item.DeliverEvent(dispatch, resultText);
    EndCOCall();
    if (!delivered) {
        WriteTrace("MVOposEvent::DeliverImmediateEvent: DeliverEvent failed. Returning false", TraceError);
        return false;
    }
    return true;
}

bool MVOposEvent::DeliverEnqueuedEvent(const char*& resultText) {
    if (eventqueue.empty()) {
        WriteTrace("MVOposEvent::DeliverEnqueuedEvent: event queue is emtpy, returning false", TraceInfo);
        resultText = "Event queue is empty.";
        return false;
    }
    IDispatch* const dispatch = coDispatch.load();
    if (dispatch == nullptr) {
        WriteTrace("MVOposEvent::DeliverEnqueuedEvent: CO Dispatch pointer is NULL, returning false", TraceError);
        resultText = "CO Dispatch pointer is NULL.";
        return false;
    }

    EventItem item = std::move(eventqueue.front());
    eventqueue.pop_front();
    ++inFlight;
    const std::uint32_t generation = clearGeneration;
    bool delivered;
    BeginCOCall();
    {
        ScopedUnlock unlocked(deliveryLock);
        delivered = item.DeliverEvent(dispatch, resultText);
    }
    EndCOCall();
    --inFlight;

    if (!delivered) {
        WriteTrace("MVOposEvent::DeliverEnqueuedEvent: eventqueue.DeliverEvent failed, returning false", TraceError);
        // The failed item stays first, unless the queue was cleared while it
        // was out: then it goes the way of the items it was queued with.
        if (generation == clearGeneration) eventqueue.push_front(std::move(item));
        return false;
    }
    resultText = "Enqueued event delivered.";
    return true;
}

// ---- firing -------------------------------------------------------------------

void CMintVaultSO::FireDataEvent(const EventItem& item) {
    const char* resultText = "";
    bool drainNow = false;
    {
        platform::LockGuard guard(eventLock);
        if (!IsSOEnabled()) {
            WriteTrace("MintVaultSO:FireDataEvent: Device is not enabled. No enqueue or deliver", TraceInfo);
            return;
        }
        if (deviceBeingDisabled.load()) {
            WriteTrace("MintVaultSO:FireDataEvent: Device is being disabled. No enqueue or deliver performed.",
                       TraceInfo);
            return;
        }
        bool deliverNow = false;
        if (eventsFrozen.load() != 0) {
            WriteTrace("FireDataEvent: Some FreezeEvent is set. Enqueue event.", TraceInfo);
            dataEventQueue.EnqueueEvent(item, resultText);
        } else if (DataEventEnabled.load() == 0) {
            WriteTrace("FireDataEvent: DataEventEnabled property is FALSE. Data event is enqueued.", TraceInfo);
            dataEventQueue.EnqueueEvent(item, resultText);
        } else if (dataDrain.depth > 0 || dataEventQueue.HasPendingEvents()) {
            // Earlier events still wait: this one goes behind them, and a
            // drain delivers it, the running one or one started here.
            WriteTrace("FireDataEvent: Enqueued data events are being delivered. Enqueue event.", TraceInfo);
            drainNow = dataEventQueue.EnqueueEvent(item, resultText) && dataDrain.depth == 0;
        } else {
            WriteTrace("FireDataEvent: Data event is about to be delivered...", TraceInfo);
            deliverNow = true;
        }
        if (!deliverNow) {
            DataCount = static_cast<std::int32_t>(dataEventQueue.GetEventCount());
            WriteTrace(resultText, TraceInfo);
            if (!drainNow) return;
        }
    }
    if (drainNow) {
        DeliverEnqueuedDataEvents();
        return;
    }

    dataEventQueue.DeliverImmediateEvent(item, resultText);
    {
        platform::LockGuard guard(eventLock);
        DataCount = static_cast<std::int32_t>(dataEventQueue.GetEventCount());
    }
    WriteTrace(resultText, TraceInfo);
}

void CMintVaultSO::FireWarnErrEvent(const EventItem& item) {
    const char* resultText = "";
    bool drainNow = false;
    {
        platform::LockGuard guard(eventLock);
        if (!IsSOEnabled()) {
            WriteTrace("MintVaultSO:FireWarnErrEvent: Device is not enabled. No enqueue or deliver performed",
                       TraceInfo);
            return;
        }
        if (deviceBeingDisabled.load()) {
            WriteTrace("MintVaultSO:FireWarnErrEvent: Device is being disabled. No enqueue or deliver performed.",
                       TraceInfo);
            return;
        }
        // Frozen, or behind earlier events that still wait: queued without a
        // trace line.  Those are delivered by a drain, the running one or one
        // started here.
        if (eventsFrozen.load() != 0) {
            warnErrEventQueue.EnqueueEvent(item, resultText);
            return;
        }
        if (warnErrDrain.depth > 0 || warnErrEventQueue.HasPendingEvents()) {
            if (!warnErrEventQueue.EnqueueEvent(item, resultText) || warnErrDrain.depth > 0) return;
            drainNow = true;
        }
    }
    if (drainNow) {
        DeliverEnqueuedWarnErrEvents();
        return;
    }

    warnErrEventQueue.DeliverImmediateEvent(item, resultText);
    WriteTrace(resultText, TraceInfo);
}

// ---- draining and clearing ------------------------------------------------------

namespace {

struct DrainLines {
    const char* before;
    const char* frozen;
    const char* after;
};

// Hands the queued items to the control object, first first, until the
// queue is empty, events are frozen or a delivery fails.
//
// The end of a drain and a new event from another thread: a callback queues
// its event (instead of delivering it) exactly while state.depth is
// non-zero, and it decides that under eventLock.  The drain finds the queue
// empty and lowers state.depth in one and the same hold of eventLock (an
// empty queue makes DeliverEnqueuedEvent return without releasing the lock).
// So an event either was queued before that hold, and the drain finds it, or
// it comes after it, sees no drain and is delivered at once.  A drain that
// stops on a freeze leaves the rest for the release of the freeze, which
// drains again; events arriving meanwhile are queued because of the freeze.
// So nothing is stranded while events are not frozen.  A drain that stops
// on a failed delivery leaves the failed item and the rest queued, for the
// next release or the next event, which drains behind them.
void Drain(MVOposEvent& queue, DrainState& state, int& depthHere, const DrainLines& lines, bool setDataCount) {
    platform::LockGuard guard(CMintVaultSO::eventLock);
    WriteTracef(TraceInfo, lines.before, static_cast<int>(queue.GetEventCount()));

    if (state.depth > depthHere) {
        // A drain on another thread is between its deliveries.  It keeps
        // going until the queue is empty, so it delivers these too; two
        // drains side by side could hand items over out of order.
        WriteTracef(TraceInfo, lines.after, static_cast<int>(queue.GetEventCount()));
        return;
    }

    ++state.depth;
    ++depthHere;
    const char* resultText = "";  // the attempts' result texts are not traced
    bool delivered = queue.DeliverEnqueuedEvent(resultText);
    if (setDataCount) CMintVaultSO::DataCount = static_cast<std::int32_t>(queue.GetEventCount());
    for (;;) {
        if (CMintVaultSO::eventsFrozen.load() != 0) {
            WriteTrace(lines.frozen, TraceInfo);
            break;
        }
        if (!delivered) break;
        delivered = queue.DeliverEnqueuedEvent(resultText);
        if (setDataCount) CMintVaultSO::DataCount = static_cast<std::int32_t>(queue.GetEventCount());
    }
    --depthHere;
    --state.depth;

    WriteTracef(TraceInfo, lines.after, static_cast<int>(queue.GetEventCount()));
}

}  // namespace

void CMintVaultSO::DeliverEnqueuedDataEvents() {
    static const DrainLines lines = {
        "DeliverEnqueuedDataEvents: Number of events before delivering: %d.",
        "DeliverEnqueuedDataEvents: Events freezed while delivering enqueued events.",
        "DeliverEnqueuedDataEvents: Number of events after delivering: %d.",
    };
    Drain(dataEventQueue, dataDrain, dataDrainDepthHere, lines, true);
}

void CMintVaultSO::DeliverEnqueuedWarnErrEvents() {
    static const DrainLines lines = {
        "DeliverEnqueuedWarnErrEvents: Number of events before delivering: %d.",
        "DeliverEnqueuedWarnErrEvents: Events freezed while delivering enqueued events.",
        "DeliverEnqueuedWarnErrEvents: Number of events after delivering: %d.",
    };
    Drain(warnErrEventQueue, warnErrDrain, warnErrDrainDepthHere, lines, false);
}

void CMintVaultSO::RemoveEnqueuedEvents() {
    platform::LockGuard guard(eventLock);
    WriteTracef(TraceInfo, "RemoveEnqueuedEvents: Number of data events before removal: %d.",
                static_cast<int>(dataEventQueue.GetEventCount()));
    dataEventQueue.RemoveAllEvents();
    DataCount = static_cast<std::int32_t>(dataEventQueue.GetEventCount());
    WriteTracef(TraceInfo, "RemoveEnqueuedEvents: Number of data events after removal: %d.",
                static_cast<int>(dataEventQueue.GetEventCount()));
    WriteTracef(TraceInfo, "RemoveEnqueuedEvents: Number of Warning and/or Error events before removal: %d.",
                static_cast<int>(warnErrEventQueue.GetEventCount()));
    warnErrEventQueue.RemoveAllEvents();
    WriteTracef(TraceInfo, "RemoveEnqueuedEvents: Number of Warning and/or Error events after removal: %d.",
                static_cast<int>(warnErrEventQueue.GetEventCount()));
}

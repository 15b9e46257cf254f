// The event path: delivery of one event to the control object, the queues,
// the firing decisions, draining and clearing.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/unit/events_fixture.h"

namespace {

using events_test::EventsTest;
using events_test::MakeItem;
using fake_co::Call;
using fake_co::Data;
using fake_co::DirectIO;
using fake_co::Status;
using Texts = std::vector<std::string>;
using Calls = std::vector<Call>;

// Checks how an EventItem is handed to a fake control object, how an MVOposEvent queue bounds and
// releases its items, and how the static CMintVaultSO fire, drain and remove functions choose
// between delivering at once, queueing and dropping. Each test works on state shared through
// CMintVaultSO statics: DataEventEnabled, eventsFrozen, soState, deviceBeingDisabled, DataCount
// and the data and warning queues. The tests rely on starting with events enabled, unfrozen and
// both queues pointed at co_. Mark() sets a point in the trace and NewLines() returns what was
// written since. Hooks on the fake run code from inside a delivery, which tests reentrant drains,
// fires and clears. kInvoked is the result text of a successful delivery.
const char kInvoked[] = "CO Event method was invoked.";

// ---- delivery of one event -------------------------------------------------

struct DeliveryCase {
    // The item handed to DeliverEvent; expected is the one call the fake must record for it.
    EventItem item;
    Call expected;
    // The single trace line the delivery must write, starting with the "<= " prefix.
    const char* traceLine;
};

// MakeItem takes type, number and, for type 2, the data and text. Type 0 maps to Data(number),
// type 1 to Status(number), and type 2 to DirectIO(number, data, text). The last case shows that
// an empty text leaves nothing after "pString = ".
TEST_F(EventsTest, DeliverEventCallsTheMethodOfTheTypeWithItsArguments) {
    const DeliveryCase cases[] = {
        {MakeItem(0, 1500), Data(1500),
         "<= MVOposEvent::DeliverEvent: Calling Invoke, Event=DataEvent: Status (i.e. amount) = 1500"},
        {MakeItem(1, 12), Status(12),
         "<= MVOposEvent::DeliverEvent: Calling Invoke, Event=StatusUpdateEvent: Status = 12 (where 12 is low and "
         "22 is high level warning)"},
        {MakeItem(2, 3, 17, "Jam in note path"), DirectIO(3, 17, "Jam in note path"),
         "<= MVOposEvent::DeliverEvent: Calling Invoke, Event=DirectIOEvent: EventNumber = 3, pData = 17, "
         "pString = Jam in note path"},
        {MakeItem(2, 1, 500, ""), DirectIO(1, 500, ""),
         "<= MVOposEvent::DeliverEvent: Calling Invoke, Event=DirectIOEvent: EventNumber = 1, pData = 500, "
         "pString = "},
    };
    for (const DeliveryCase& c : cases) {
        // A new fake for each case, so Calls, Problems and References hold only this delivery's
        // effects.
        fake_co::FakeControlObject co;
        Mark();
        // Starting from "stale" shows that a successful delivery overwrites the result instead of
        // appending to it.
        std::string result = "stale";
        EXPECT_TRUE(c.item.DeliverEvent(&co, result));
        EXPECT_EQ(result, kInvoked);
        EXPECT_EQ(co.Calls(), Calls{c.expected});
        EXPECT_EQ(NewLines(), Texts{c.traceLine});
        EXPECT_EQ(co.Problems(), std::vector<std::string>());
        // A count of 0 after the call shows that the delivery leaves no reference held on the
        // fake.
        EXPECT_EQ(co.References(), 0u);
    }
}

TEST_F(EventsTest, DirectIOTextTravelsInTheAnsiCodePageAndIsCutOnlyInTheTrace) {
    // Windows-1252: 0xE4 is U+00E4, 0x80 is the euro sign U+20AC.
    const std::string ansi = "V\xe4xel 5 \x80";
    std::string result;
    ASSERT_TRUE(MakeItem(2, 1, 5, ansi).DeliverEvent(&co_, result));
    ASSERT_EQ(co_.Calls().size(), 1u);
    // The fake also records the text in wide form. This shows the bytes were converted through the
    // code page, not widened one by one.
    EXPECT_EQ(co_.Calls()[0].wideText, std::wstring(L"V\u00e4xel 5 \u20ac"));

    // A text far longer than the description buffer reaches the control
    // object whole; the trace line is cut at 255 characters.
    const std::string longText(5000, 'x');
    Mark();
    ASSERT_TRUE(MakeItem(2, 3, 17, longText).DeliverEvent(&co_, result));
    ASSERT_EQ(co_.Calls().size(), 2u);
    // The plain text field carries all 5000 characters, so the description buffer does not limit
    // what is sent.
    EXPECT_EQ(co_.Calls()[1].text, longText);
    const Texts lines = NewLines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string start =
        "<= MVOposEvent::DeliverEvent: Calling Invoke, Event=DirectIOEvent: EventNumber = 3, pData = 17, pString = x";
    EXPECT_EQ(lines[0].compare(0, start.size(), start), 0) << lines[0];
    // The three extra characters are the "<= " prefix. The rest of the line is cut to 255
    // characters, so the start shown above is followed by x's up to a length of 258.
    EXPECT_EQ(lines[0].size(), 3u + 255u);
}

// Types 5 and -1 are both refused, so values on either side of the 0 to 2 range count as unknown.
// A missing control object is checked before the type.
TEST_F(EventsTest, DeliverEventRefusesAMissingControlObjectAndAnUnknownType) {
    std::string result;
    EXPECT_FALSE(MakeItem(0, 1).DeliverEvent(nullptr, result));
    EXPECT_EQ(result, "No pointer to the Control Object.");
    EXPECT_FALSE(MakeItem(5, 1).DeliverEvent(&co_, result));
    EXPECT_EQ(result, "Unknown Event.");
    EXPECT_FALSE(MakeItem(-1, 1).DeliverEvent(&co_, result));
    EXPECT_EQ(result, "Unknown Event.");
    // None of the refused items reached the fake.
    EXPECT_TRUE(co_.Calls().empty());
    // Failures are written with the "!! " prefix. Only one line is written per refusal.
    EXPECT_EQ(NewLines(), (Texts{"!! MVOposEvent::DeliverEvent: No pointer to the Control Object. Returning false",
                                 "!! MVOposEvent::DeliverEvent: Event type unknown",
                                 "!! MVOposEvent::DeliverEvent: Event type unknown"}));
}

// Each case records a successful status delivery first, then makes the fake fail the name lookup
// with the given code. This shows how each code is turned into text.
TEST_F(EventsTest, AFailedLookupNamesItsResult) {
    const struct {
        HRESULT result;
        const char* text;
    } cases[] = {
        {DISP_E_UNKNOWNNAME, "Unknown name specified."},
        {E_OUTOFMEMORY, "Out of memory."},
        {DISP_E_UNKNOWNLCID, "Unknown LCID."},
        {E_FAIL, "Unknown error."},
        {S_FALSE, "Unknown error."},
    };
    for (const auto& c : cases) {
        fake_co::FakeControlObject co;
        std::string result;
        // Known at first; the name is looked up again at every delivery, so
        // a control object that stops knowing it is noticed at once.
        ASSERT_TRUE(MakeItem(1, 22).DeliverEvent(&co, result));
        // From here on, looking up SOStatusUpdate on this fake fails with c.result. Other names
        // are not affected.
        co.ForgetName("SOStatusUpdate", c.result);
        Mark();
        EXPECT_FALSE(MakeItem(1, 12).DeliverEvent(&co, result));
        // E_FAIL and S_FALSE both fall to "Unknown error." with a lower-case e, which differs from
        // the fallback for a failed Invoke.
        EXPECT_EQ(result, std::string("MVOposEvent::DeliverEvent: GetIDsOfNames failed: returned: ") + c.text);
        EXPECT_EQ(NewLines(), Texts{"!! MVOposEvent::DeliverEvent: GetIDsOfNames failed. Returning false"});
        // Only the earlier Status(22) is recorded, so a failed lookup never reaches the call.
        EXPECT_EQ(co.Calls(), Calls{Status(22)});
        // The other methods are still found.
        EXPECT_TRUE(MakeItem(0, 1).DeliverEvent(&co, result));
    }
}

// Each known Invoke failure must map to its own full sentence. Each must contain the key phrase
// listed for it and end with a period.
TEST_F(EventsTest, AFailedCallNamesItsResultInOneSentence) {
    // Each sentence names what its result means.
    const struct {
        HRESULT result;
        const char* says;
    } known[] = {
        {DISP_E_BADPARAMCOUNT, "number of"},
        {DISP_E_BADVARTYPE, "not a valid variant type"},
        {DISP_E_EXCEPTION, "exception"},
        {DISP_E_MEMBERNOTFOUND, "does not exist"},
        {DISP_E_NONAMEDARGS, "named arguments"},
        {DISP_E_OVERFLOW, "to the specified type"},
        {DISP_E_PARAMNOTFOUND, "parameter DISPID"},
        {DISP_E_TYPEMISMATCH, "index of the first"},
        {DISP_E_UNKNOWNINTERFACE, "IID_NULL"},
        {DISP_E_UNKNOWNLCID, "LCID"},
        {DISP_E_PARAMNOTOPTIONAL, "A required parameter was omitted."},
    };
    // The fixed part of the result. Only the text after it differs between codes.
    const std::string prefix = "MVOposEvent::DeliverEvent: Invoke failed: returned: ";
    std::set<std::string> texts;
    for (const auto& k : known) {
        const HRESULT hr = k.result;
        // DISP_E_EXCEPTION comes with allocated exception strings, which
        // must be freed (the leak checker watches this run).
        co_.FailCalls(hr);
        Mark();
        std::string result;
        EXPECT_FALSE(MakeItem(2, 3, 5, "Jam").DeliverEvent(&co_, result));
        ASSERT_EQ(result.compare(0, prefix.size(), prefix), 0) << result;
        const std::string text = result.substr(prefix.size());
        // The fallback sentence must not appear for any listed code.
        EXPECT_NE(text, "Unknown Error.") << std::hex << static_cast<unsigned>(hr);
        // Longer than 20 characters rules out a bare name or code in place of a sentence.
        EXPECT_GT(text.size(), 20u) << text;
        EXPECT_EQ(text.back(), '.') << text;
        EXPECT_NE(text.find(k.says), std::string::npos) << text;
        texts.insert(text);
        const Texts lines = NewLines();
        // The failure line is the second of exactly two lines written for the delivery.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], "!! MVOposEvent::DeliverEvent: Invoke failed. Returning false");
    }
    // Eleven codes must give eleven distinct sentences. A shared sentence would shrink the set.
    EXPECT_EQ(texts.size(), sizeof known / sizeof known[0]) << "each result has its own sentence";
    EXPECT_EQ(texts.count("A required parameter was omitted."), 1u);

    // Codes outside the list, including DISP_E_BADINDEX, give "Unknown Error." with a capital E.
    for (HRESULT other : {E_FAIL, S_FALSE, DISP_E_BADINDEX}) {
        co_.FailCalls(other);
        std::string result;
        EXPECT_FALSE(MakeItem(0, 1).DeliverEvent(&co_, result));
        EXPECT_EQ(result, prefix + "Unknown Error.");
    }
}

// ---- one queue -----------------------------------------------------------------

TEST(MVOposEventTest, AFullQueueDiscardsTheNewItem) {
    // The queue can hold at most 3 items.
    MVOposEvent queue(3);
    std::string result;
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(queue.EnqueueEvent(MakeItem(0, i), result));
        EXPECT_EQ(result, "Event was inserted into queue.");
    }
    // The fourth item is refused, and back() still holds number 3. So a full queue keeps its
    // oldest items and drops the newcomer.
    EXPECT_FALSE(queue.EnqueueEvent(MakeItem(0, 4), result));
    EXPECT_EQ(result, "Max number of Events pushed to queue.");
    ASSERT_EQ(queue.GetEventCount(), 3u);
    EXPECT_EQ(queue.CopyEvents().back().number, 3);
    // RemoveAllEvents returns how many items it removed: here 3.
    EXPECT_EQ(queue.RemoveAllEvents(), 3u);
    EXPECT_EQ(queue.GetEventCount(), 0u);
    // Once emptied, the queue takes items again.
    EXPECT_TRUE(queue.EnqueueEvent(MakeItem(0, 5), result));
}

TEST_F(EventsTest, QueueOperationsWithoutControlObject) {
    MVOposEvent queue(100);
    std::string result;
    // Emptiness is checked before the dispatch pointer, so an empty queue without a control object
    // reports that it is empty.
    EXPECT_FALSE(queue.DeliverEnqueuedEvent(result));
    EXPECT_EQ(result, "Event queue is empty.");
    ASSERT_TRUE(queue.EnqueueEvent(MakeItem(0, 1), result));
    EXPECT_FALSE(queue.DeliverEnqueuedEvent(result));
    EXPECT_EQ(result, "CO Dispatch pointer is NULL.");
    EXPECT_FALSE(queue.DeliverImmediateEvent(MakeItem(0, 2), result));
    // Unlike the queued path's result, this result has no final period. The comparison is exact.
    EXPECT_EQ(result, "CO Dispatch pointer is NULL");
    // The refused immediate item was not added, so only the first item waits.
    EXPECT_EQ(queue.GetEventCount(), 1u);
    EXPECT_EQ(NewLines(), (Texts{"== MVOposEvent::DeliverEnqueuedEvent: event queue is emtpy, returning false",
                                 "!! MVOposEvent::DeliverEnqueuedEvent: CO Dispatch pointer is NULL, returning false",
                                 "!! MVOposEvent::DeliverImmediateEvent: CO Dispatch pointer is NULL. Returning false"}));

    // Once a control object is set, the waiting item goes out and leaves the queue.
    queue.SetCODispatch(&co_);
    EXPECT_TRUE(queue.DeliverEnqueuedEvent(result));
    EXPECT_EQ(result, "Enqueued event delivered.");
    EXPECT_EQ(co_.Calls(), Calls{Data(1)});
    EXPECT_EQ(queue.GetEventCount(), 0u);
}

// ---- firing -----------------------------------------------------------------------

TEST_F(EventsTest, ADataEventIsDeliveredAtOnceWhileDataEventsAreEnabled) {
    CMintVaultSO::FireDataEvent(MakeItem(0, 1500));
    EXPECT_EQ(co_.Calls(), Calls{Data(1500)});
    // Nothing was queued, so DataCount stays 0.
    EXPECT_EQ(CMintVaultSO::DataCount.load(), 0);
    EXPECT_EQ(CMintVaultSO::DataEventEnabled.load(), 1) << "delivering does not clear DataEventEnabled";
    // The third line repeats DeliverEvent's result text after "== ".
    EXPECT_EQ(NewLines(),
              (Texts{"== FireDataEvent: Data event is about to be delivered...",
                     "<= MVOposEvent::DeliverEvent: Calling Invoke, Event=DataEvent: Status (i.e. amount) = 1500",
                     "== CO Event method was invoked."}));
}

TEST_F(EventsTest, DataEventsWaitForDataEventEnabledAndComeInArrivalOrder) {
    CMintVaultSO::DataEventEnabled = 0;
    for (int amount : {100, 250, 400}) CMintVaultSO::FireDataEvent(MakeItem(0, amount));
    EXPECT_TRUE(co_.Calls().empty());
    // DataCount counts queued data events: one per refused immediate delivery, 3 here.
    EXPECT_EQ(CMintVaultSO::DataCount.load(), 3);
    const Texts fired = NewLines();
    // Each queued fire writes two lines, the reason and the queue's result, so 3 fires give 6
    // lines.
    ASSERT_EQ(fired.size(), 6u);
    EXPECT_EQ(fired[0], "== FireDataEvent: DataEventEnabled property is FALSE. Data event is enqueued.");
    EXPECT_EQ(fired[1], "== Event was inserted into queue.");

    CMintVaultSO::DataEventEnabled = 1;
    Mark();
    CMintVaultSO::DeliverEnqueuedDataEvents();
    EXPECT_EQ(co_.Calls(), (Calls{Data(100), Data(250), Data(400)}));
    EXPECT_EQ(CMintVaultSO::DataCount.load(), 0);
    const Texts drained = NewLines();
    // Six lines: the count before, three delivery lines, the empty-queue line at index 4 from the
    // fourth attempt, and the count after. The drain keeps going until the queue reports empty.
    ASSERT_EQ(drained.size(), 6u);
    EXPECT_EQ(drained.front(), "== DeliverEnqueuedDataEvents: Number of events before delivering: 3.");
    EXPECT_EQ(drained[4], "== MVOposEvent::DeliverEnqueuedEvent: event queue is emtpy, returning false");
    EXPECT_EQ(drained.back(), "== DeliverEnqueuedDataEvents: Number of events after delivering: 0.");
}

TEST_F(EventsTest, FrozenEventsWaitAndTheWarningQueueGoesFirst) {
    CMintVaultSO::eventsFrozen = 1;
    CMintVaultSO::FireWarnErrEvent(MakeItem(1, 12));
    CMintVaultSO::FireDataEvent(MakeItem(0, 700));
    CMintVaultSO::FireWarnErrEvent(MakeItem(2, 1, 500, "low"));
    // While frozen, neither kind is delivered. Only the data event adds to DataCount.
    EXPECT_TRUE(co_.Calls().empty());
    EXPECT_EQ(CMintVaultSO::DataCount.load(), 1);
    // Warning and error events are queued without a word.
    EXPECT_EQ(NewLines(),
              (Texts{"== FireDataEvent: Some FreezeEvent is set. Enqueue event.", "== Event was inserted into queue."}));

    // Releasing the freeze sends the warning queue first, in arrival order, and then the data
    // event. That is why Data(700) comes last although it was fired second.
    ReleaseFreeze();
    EXPECT_EQ(co_.Calls(), (Calls{Status(12), DirectIO(1, 500, "low"), Data(700)}));
    EXPECT_EQ(CMintVaultSO::DataCount.load(), 0);
}

TEST_F(EventsTest, TheHundredAndFirstEventIsDiscarded) {
    CMintVaultSO::DataEventEnabled = 0;
    for (int i = 1; i <= 100; ++i) CMintVaultSO::FireDataEvent(MakeItem(0, i));
    Mark();
    // The 101st data event is refused, and DataCount stays at the limit of 100.
    CMintVaultSO::FireDataEvent(MakeItem(0, 101));
    EXPECT_EQ(CMintVaultSO::DataCount.load(), 100);
    EXPECT_EQ(NewLines(), (Texts{"== FireDataEvent: DataEventEnabled property is FALSE. Data event is enqueued.",
                                 "== Max number of Events pushed to queue."}));

    // The warning queue has the same limit, silently.
    CMintVaultSO::eventsFrozen = 1;
    // 101 warning fires leave 100 queued, so the warning queue also drops the newest item once
    // full.
    for (int i = 1; i <= 101; ++i) CMintVaultSO::FireWarnErrEvent(MakeItem(1, i));
    EXPECT_EQ(CMintVaultSO::warnErrEventQueue.GetEventCount(), 100u);

    CMintVaultSO::DataEventEnabled = 1;
    ReleaseFreeze();
    const Calls calls = co_.Calls();
    // 200 calls in all. Indices 0 to 99 are Status(1) to Status(100), and 100 to 199 are Data(1)
    // to Data(100). The warnings go first, and the 101st of each kind is absent.
    ASSERT_EQ(calls.size(), 200u);
    EXPECT_EQ(calls[99], Status(100));
    EXPECT_EQ(calls[100], Data(1));
    EXPECT_EQ(calls[199], Data(100));
}

struct DroppedCase {
    const char* name;
    SOState state;
    // Copied into CMintVaultSO::deviceBeingDisabled before firing.
    bool beingDisabled;
    // Type 0 goes through FireDataEvent; types 1 and 2 go through FireWarnErrEvent.
    std::int32_t type;
    // The only line the fire may write for this case.
    const char* line;
};

TEST_F(EventsTest, EventsOfADeviceNotEnabledOrBeingDisabledAreDropped) {
    const DroppedCase cases[] = {
        {"data, claimed", SOStateClaimed, false, 0,
         "== MintVaultSO:FireDataEvent: Device is not enabled. No enqueue or deliver"},
        {"data, disabling", SOStateEnabled, true, 0,
         "== MintVaultSO:FireDataEvent: Device is being disabled. No enqueue or deliver performed."},
        {"status, closed", SOStateClosed, false, 1,
         "== MintVaultSO:FireWarnErrEvent: Device is not enabled. No enqueue or deliver performed"},
        {"directio, disabling", SOStateFixDeposit, true, 2,
         "== MintVaultSO:FireWarnErrEvent: Device is being disabled. No enqueue or deliver performed."},
    };
    for (const DroppedCase& c : cases) {
        // Each case runs both unfrozen and frozen and must give the same single line. So the state
        // check comes before the freeze decides about queueing.
        for (int frozen : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + (frozen ? ", frozen" : ""));
            CMintVaultSO::soState = c.state;
            CMintVaultSO::deviceBeingDisabled = c.beingDisabled;
            CMintVaultSO::eventsFrozen = frozen;
            Mark();
            const EventItem item = MakeItem(c.type, 9);
            if (c.type == 0) {
                CMintVaultSO::FireDataEvent(item);
            } else {
                CMintVaultSO::FireWarnErrEvent(item);
            }
            EXPECT_EQ(NewLines(), Texts{c.line});
        }
    }
    // Nothing was queued, so nothing comes later.
    CMintVaultSO::soState = SOStateEnabled;
    CMintVaultSO::deviceBeingDisabled = false;
    // With the device enabled again and the freeze released, no calls arrive. This proves none of
    // the dropped items were queued.
    ReleaseFreeze();
    EXPECT_TRUE(co_.Calls().empty());
    EXPECT_EQ(CMintVaultSO::DataCount.load(), 0);
}

TEST_F(EventsTest, AnImmediateDeliveryThatFailsLosesTheEvent) {
    // Without a code, the lookup fails with the fake's default. The expected text below shows it
    // maps to "Unknown name specified.".
    co_.ForgetName("SOStatusUpdate");
    CMintVaultSO::FireWarnErrEvent(MakeItem(1, 22));
    EXPECT_EQ(NewLines(),
              (Texts{"!! MVOposEvent::DeliverEvent: GetIDsOfNames failed. Returning false",
                     "!! MVOposEvent::DeliverImmediateEvent: DeliverEvent failed. Returning false",
                     "== MVOposEvent::DeliverEvent: GetIDsOfNames failed: returned: Unknown name specified."}));
    // A failed immediate warning is not put into the queue, so the event is lost.
    EXPECT_EQ(CMintVaultSO::warnErrEventQueue.GetEventCount(), 0u);

    // Only the data queue loses its control object. FireDataEvent still tries to deliver at once.
    CMintVaultSO::dataEventQueue.ClearCODispatch();
    Mark();
    CMintVaultSO::FireDataEvent(MakeItem(0, 5));
    EXPECT_EQ(NewLines(), (Texts{"== FireDataEvent: Data event is about to be delivered...",
                                 "!! MVOposEvent::DeliverImmediateEvent: CO Dispatch pointer is NULL. Returning false",
                                 "== CO Dispatch pointer is NULL"}));
    // The refused data event was not queued either, so DataCount stays 0.
    EXPECT_EQ(CMintVaultSO::DataCount.load(), 0);
    EXPECT_TRUE(co_.Calls().empty());
}

// ---- draining -------------------------------------------------------------------------

TEST_F(EventsTest, DrainingEmptyQueuesWritesTheirCounts) {
    CMintVaultSO::DeliverEnqueuedDataEvents();
    CMintVaultSO::DeliverEnqueuedWarnErrEvents();
    // Each drain writes its counts before and after, with one empty-queue line from its first
    // attempt, even when there is nothing to deliver.
    EXPECT_EQ(NewLines(), (Texts{"== DeliverEnqueuedDataEvents: Number of events before delivering: 0.",
                                 "== MVOposEvent::DeliverEnqueuedEvent: event queue is emtpy, returning false",
                                 "== DeliverEnqueuedDataEvents: Number of events after delivering: 0.",
                                 "== DeliverEnqueuedWarnErrEvents: Number of events before delivering: 0.",
                                 "== MVOposEvent::DeliverEnqueuedEvent: event queue is emtpy, returning false",
                                 "== DeliverEnqueuedWarnErrEvents: Number of events after delivering: 0."}));
}

TEST_F(EventsTest, AFreezeDuringADrainStopsItAfterOneEvent) {
    const struct {
        const char* name;
        std::int32_t type;
        // The drain to run, so the same body tests the data and the warning queues.
        void (*drain)();
        const char* frozenLine;
        const char* afterLine;
    } cases[] = {
        {"data", 0, &CMintVaultSO::DeliverEnqueuedDataEvents,
         "== DeliverEnqueuedDataEvents: Events freezed while delivering enqueued events.",
         "== DeliverEnqueuedDataEvents: Number of events after delivering: 2."},
        {"warnings", 1, &CMintVaultSO::DeliverEnqueuedWarnErrEvents,
         "== DeliverEnqueuedWarnErrEvents: Events freezed while delivering enqueued events.",
         "== DeliverEnqueuedWarnErrEvents: Number of events after delivering: 2."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_co::FakeControlObject co;
        CMintVaultSO::dataEventQueue.SetCODispatch(&co);
        CMintVaultSO::warnErrEventQueue.SetCODispatch(&co);
        // Firing three items while frozen puts them in the queue.
        CMintVaultSO::eventsFrozen = 1;
        for (int i = 1; i <= 3; ++i) {
            if (c.type == 0) {
                CMintVaultSO::FireDataEvent(MakeItem(0, i));
            } else {
                CMintVaultSO::FireWarnErrEvent(MakeItem(1, i));
            }
        }
        // Clearing the flag directly, without ReleaseFreeze, starts no drain, so the three items
        // stay queued until c.drain().
        CMintVaultSO::eventsFrozen = 0;
        // The application freezes events from inside its handler.
        co.SetHook([](const Call&) { CMintVaultSO::eventsFrozen = 1; });
        Mark();
        // The drain checks eventsFrozen after each delivery. The hook sets it during item 1, so
        // the drain stops with 2 left.
        c.drain();
        EXPECT_EQ(co.Calls().size(), 1u);
        EXPECT_EQ(co.Calls()[0].number, 1);
        const Texts lines = NewLines();
        ASSERT_GE(lines.size(), 2u);
        // The freeze line comes just before the count after, which shows 2.
        EXPECT_EQ(lines[lines.size() - 2], c.frozenLine);
        EXPECT_EQ(lines.back(), c.afterLine);
        if (c.type == 0) {
            EXPECT_EQ(CMintVaultSO::DataCount.load(), 2);
        }

        co.SetHook(nullptr);
        // The hook is gone, so releasing the freeze delivers items 2 and 3.
        ReleaseFreeze();
        EXPECT_EQ(co.Calls().size(), 3u);
        EXPECT_EQ(co.Calls()[2].number, 3);
    }
    // The queues go back to the fixture's fake, because the local one is destroyed at the end of
    // each loop pass.
    CMintVaultSO::dataEventQueue.SetCODispatch(&co_);
    CMintVaultSO::warnErrEventQueue.SetCODispatch(&co_);
}

// A drain asked for while events are frozen still makes its first attempt;
// the freeze stops it after that one.
TEST_F(EventsTest, ADrainWhileFrozenDeliversOneEvent) {
    const struct {
        const char* name;
        std::int32_t type;
        void (*drain)();
        Texts lines;
    } cases[] = {
        {"data", 0, &CMintVaultSO::DeliverEnqueuedDataEvents,
         {"== DeliverEnqueuedDataEvents: Number of events before delivering: 2.",
          "<= MVOposEvent::DeliverEvent: Calling Invoke, Event=DataEvent: Status (i.e. amount) = 1",
          "== DeliverEnqueuedDataEvents: Events freezed while delivering enqueued events.",
          "== DeliverEnqueuedDataEvents: Number of events after delivering: 1."}},
        {"warnings", 1, &CMintVaultSO::DeliverEnqueuedWarnErrEvents,
         {"== DeliverEnqueuedWarnErrEvents: Number of events before delivering: 2.",
          "<= MVOposEvent::DeliverEvent: Calling Invoke, Event=StatusUpdateEvent: Status = 1 (where 12 is low and 22 "
          "is high level warning)",
          "== DeliverEnqueuedWarnErrEvents: Events freezed while delivering enqueued events.",
          "== DeliverEnqueuedWarnErrEvents: Number of events after delivering: 1."}},
    };
    // Set once for both cases, so each pass queues two items while frozen.
    CMintVaultSO::eventsFrozen = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 1; i <= 2; ++i) {
            if (c.type == 0) {
                CMintVaultSO::FireDataEvent(MakeItem(0, i));
            } else {
                CMintVaultSO::FireWarnErrEvent(MakeItem(1, i));
            }
        }
        // co_ is shared by both cases, so only the calls added by this drain are counted.
        const std::size_t before = co_.Calls().size();
        Mark();
        c.drain();
        const Calls calls = co_.Calls();
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back().number, 1);
        EXPECT_EQ(NewLines(), c.lines);
    }
    // Each queue keeps only item 2, so DataCount is 1.
    EXPECT_EQ(CMintVaultSO::DataCount.load(), 1);
    EXPECT_EQ(Numbers(CMintVaultSO::dataEventQueue), std::vector<std::int32_t>{2});
    EXPECT_EQ(Numbers(CMintVaultSO::warnErrEventQueue), std::vector<std::int32_t>{2});
}

TEST_F(EventsTest, AFailedDeliveryStopsTheDrainAndStaysFirst) {
    CMintVaultSO::DataEventEnabled = 0;
    for (int amount : {1, 2, 3}) CMintVaultSO::FireDataEvent(MakeItem(0, amount));
    CMintVaultSO::DataEventEnabled = 1;
    // Invoke on co_ fails with DISP_E_EXCEPTION, so the first queued item cannot be delivered.
    co_.FailCalls(DISP_E_EXCEPTION);
    Mark();
    CMintVaultSO::DeliverEnqueuedDataEvents();
    // The failed item stays at the head, and items 2 and 3 were not tried.
    EXPECT_EQ(Numbers(CMintVaultSO::dataEventQueue), (std::vector<std::int32_t>{1, 2, 3}));
    EXPECT_EQ(CMintVaultSO::DataCount.load(), 3);
    const Texts lines = NewLines();
    // Five lines: the three checked here follow two earlier lines. The count after is still 3.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], "!! MVOposEvent::DeliverEvent: Invoke failed. Returning false");
    EXPECT_EQ(lines[3], "!! MVOposEvent::DeliverEnqueuedEvent: eventqueue.DeliverEvent failed, returning false");
    EXPECT_EQ(lines[4], "== DeliverEnqueuedDataEvents: Number of events after delivering: 3.");

    // A new event does not overtake the ones left queued: it goes behind
    // them, and its callback drains the queue in order.
    CMintVaultSO::FireDataEvent(MakeItem(0, 4));
    // Data(1) appears twice: once for the failed attempt, which the fake records, and once when it
    // succeeds. Data(4) comes after the three queued items.
    EXPECT_EQ(co_.Calls(), (Calls{Data(1), Data(1), Data(2), Data(3), Data(4)}));
    EXPECT_EQ(CMintVaultSO::DataCount.load(), 0);
}

TEST_F(EventsTest, ANoControlObjectDrainKeepsTheItems) {
    CMintVaultSO::eventsFrozen = 1;
    CMintVaultSO::FireWarnErrEvent(MakeItem(1, 12));
    // The item is queued first, and then the warning queue loses its control object.
    CMintVaultSO::warnErrEventQueue.ClearCODispatch();
    CMintVaultSO::eventsFrozen = 0;
    Mark();
    CMintVaultSO::DeliverEnqueuedWarnErrEvents();
    // The drain stops at its first attempt and keeps the item: 1 before and 1 after.
    EXPECT_EQ(NewLines(),
              (Texts{"== DeliverEnqueuedWarnErrEvents: Number of events before delivering: 1.",
                     "!! MVOposEvent::DeliverEnqueuedEvent: CO Dispatch pointer is NULL, returning false",
                     "== DeliverEnqueuedWarnErrEvents: Number of events after delivering: 1."}));
    CMintVaultSO::warnErrEventQueue.SetCODispatch(&co_);
    // With the control object back, the same item is delivered.
    CMintVaultSO::DeliverEnqueuedWarnErrEvents();
    EXPECT_EQ(co_.Calls(), Calls{Status(12)});
}

// A handler that drains again must not see the item that is being
// delivered: each event reaches the application once.
TEST_F(EventsTest, ADrainStartedFromAHandlerDeliversEachEventOnce) {
    CMintVaultSO::DataEventEnabled = 0;
    for (int amount : {1, 2, 3}) CMintVaultSO::FireDataEvent(MakeItem(0, amount));
    CMintVaultSO::DataEventEnabled = 1;
    // The flag lets the hook start only one inner drain, from inside the first delivery.
    bool nested = false;
    co_.SetHook([&nested](const Call&) {
        if (nested) return;
        nested = true;
        CMintVaultSO::DeliverEnqueuedDataEvents();  // as the application setting DataEventEnabled does
    });
    CMintVaultSO::DeliverEnqueuedDataEvents();
    // Each amount arrives once and in order, although two drains ran over the same queue.
    EXPECT_EQ(co_.Calls(), (Calls{Data(1), Data(2), Data(3)}));
    EXPECT_EQ(CMintVaultSO::DataCount.load(), 0);
}

// An event that the device reports while queued events are handed over
// goes behind them instead of overtaking them.
TEST_F(EventsTest, AnEventFiredDuringADrainComesAfterTheQueuedOnes) {
    CMintVaultSO::eventsFrozen = 1;
    CMintVaultSO::FireDataEvent(MakeItem(0, 1));
    CMintVaultSO::FireDataEvent(MakeItem(0, 2));
    CMintVaultSO::FireWarnErrEvent(MakeItem(1, 12));
    CMintVaultSO::FireWarnErrEvent(MakeItem(2, 1, 500, "low"));
    // The flags keep each hook action to one fire, so the new events are not fired again when they
    // are delivered themselves.
    bool firedWarning = false;
    bool firedData = false;
    co_.SetHook([&](const Call& call) {
        if (call == Status(12) && !firedWarning) {
            firedWarning = true;
            // Fired while the warning queue is being drained, this item lands after "low" instead
            // of going out at once.
            CMintVaultSO::FireWarnErrEvent(MakeItem(2, 3, 7, "jam"));
        }
        if (call == Data(1) && !firedData) {
            firedData = true;
            // Fired during the delivery of Data(1), this item is queued behind Data(2), as the
            // trace line checked below shows.
            CMintVaultSO::FireDataEvent(MakeItem(0, 99));
        }
    });
    Mark();
    ReleaseFreeze();
    // All warnings, including the one added during the drain, come before any data. Each new item
    // follows the items queued before it.
    EXPECT_EQ(co_.Calls(), (Calls{Status(12), DirectIO(1, 500, "low"), DirectIO(3, 7, "jam"), Data(1), Data(2),
                                  Data(99)}));
    const Texts lines = NewLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "== FireDataEvent: Enqueued data events are being delivered. Enqueue event."),
              lines.end());
    // Once the drains are over, events go out at once again.
    co_.SetHook(nullptr);
    // With the drains over, a new data event goes out at once and is not queued, so the state set
    // during a drain is cleared.
    CMintVaultSO::FireDataEvent(MakeItem(0, 100));
    EXPECT_EQ(co_.Calls().back(), Data(100));
    EXPECT_EQ(CMintVaultSO::DataCount.load(), 0);
}

// ---- clearing ------------------------------------------------------------------------------

TEST_F(EventsTest, RemoveEnqueuedEventsEmptiesBothQueues) {
    CMintVaultSO::eventsFrozen = 1;
    CMintVaultSO::FireDataEvent(MakeItem(0, 1));
    CMintVaultSO::FireDataEvent(MakeItem(0, 2));
    // Three identical warnings are all queued. Duplicates are not merged, as the count of 3 below
    // shows.
    for (int i = 0; i < 3; ++i) CMintVaultSO::FireWarnErrEvent(MakeItem(1, 12));
    ASSERT_EQ(CMintVaultSO::DataCount.load(), 2);
    Mark();
    CMintVaultSO::RemoveEnqueuedEvents();
    // Data counts are written first, then warning counts, each before and after removal.
    EXPECT_EQ(NewLines(),
              (Texts{"== RemoveEnqueuedEvents: Number of data events before removal: 2.",
                     "== RemoveEnqueuedEvents: Number of data events after removal: 0.",
                     "== RemoveEnqueuedEvents: Number of Warning and/or Error events before removal: 3.",
                     "== RemoveEnqueuedEvents: Number of Warning and/or Error events after removal: 0."}));
    EXPECT_EQ(CMintVaultSO::DataCount.load(), 0);
    // Nothing is left for the release to deliver.
    ReleaseFreeze();
    EXPECT_TRUE(co_.Calls().empty());
}

// The application clears its input from inside the handler of an event
// that then fails: the cleared event must not come back.
TEST_F(EventsTest, AClearDuringAFailedDeliveryIsNotUndone) {
    CMintVaultSO::eventsFrozen = 1;
    for (int amount : {1, 2}) CMintVaultSO::FireDataEvent(MakeItem(0, amount));
    co_.FailCalls(DISP_E_EXCEPTION);
    // The hook clears both queues from inside the handler of Data(1), whose Invoke then fails.
    co_.SetHook([](const Call&) { CMintVaultSO::RemoveEnqueuedEvents(); });
    ReleaseFreeze();
    // Only Data(1) was tried. After the failure it was not put back at the head, and item 2 was
    // cleared as well.
    EXPECT_EQ(co_.Calls(), Calls{Data(1)});
    EXPECT_EQ(CMintVaultSO::dataEventQueue.GetEventCount(), 0u);
    EXPECT_EQ(CMintVaultSO::DataCount.load(), 0);
}

}  // namespace

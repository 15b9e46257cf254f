// The device-logic library's callbacks: their trace lines, the state they
// change and the events they fire.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/unit/events_fixture.h"

namespace {

using fake_co::Call;
using fake_co::Data;
using fake_co::DirectIO;
using fake_co::Status;
using Texts = std::vector<std::string>;
using Calls = std::vector<Call>;

class CallbacksTest : public events_test::EventsTest {};

// Status 1 sets State 3 and status 2 sets State 4, and every other value, 7 and -1 included, sets
// State 2. Status 2 still logs the idle line, then enters the error state and records in
// soStateBeforeError the state it left.
TEST_F(CallbacksTest, StatusCallbackSetsBusyIdleOrErrorAndReportsTheAmount) {
    const struct {
        std::int16_t status;
        std::int32_t state;  // OPOS State afterwards
        const char* busyLine;
    } cases[] = {
        {1, 3, "== SetBusyState: Busy status entered."},
        {0, 2, "== SetBusyState: Idle status entered."},
        {7, 2, "== SetBusyState: Idle status entered."},
        {-1, 2, "== SetBusyState: Idle status entered."},
        {2, 4, "== SetBusyState: Idle status entered."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Each case gets its own fake, so its calls list holds only that case's data event.
        fake_co::FakeControlObject co;
        CMintVaultSO::dataEventQueue.SetCODispatch(&co);
        CMintVaultSO::soState = SOStateReceiptMoneyWait;
        // Starting from Closed shows that the error case overwrites this field with the state held
        // when the error came.
        CMintVaultSO::soStateBeforeError = SOStateClosed;
        Mark();
        mvStatusEvent(1500, c.status, 3);
        EXPECT_EQ(CMintVaultSO::State.load(), c.state);
        EXPECT_EQ(CMintVaultSO::reportedAmount.load(), 1500);
        // The data event goes out in the error state too: it still counts as enabled.
        EXPECT_EQ(co.Calls(), Calls{Data(1500)});

        Texts expected = {"<- mvStatusEvent: amount=1500, status=" + std::to_string(c.status) + ", mode=3",
                          c.busyLine};
        // Only status 2 adds the two error lines, and they come before the data event lines.
        if (c.status == 2) {
            expected.push_back("== MV has Status Error");
            expected.push_back("== SetErrorState: Error state entered.");
            EXPECT_EQ(CMintVaultSO::soState.load(), SOStateError);
            EXPECT_EQ(CMintVaultSO::soStateBeforeError.load(), SOStateReceiptMoneyWait);
        } else {
            EXPECT_EQ(CMintVaultSO::soState.load(), SOStateReceiptMoneyWait);
        }
        expected.push_back("== FireDataEvent: Data event is about to be delivered...");
        expected.push_back(
            "<= MVOposEvent::DeliverEvent: Calling Invoke, Event=DataEvent: Status (i.e. amount) = 1500");
        expected.push_back("== CO Event method was invoked.");
        EXPECT_EQ(NewLines(), expected);
    }
    // The per-case fakes are gone after the loop, so the queue must not keep pointing at the last
    // one.
    CMintVaultSO::dataEventQueue.SetCODispatch(&co_);
}

// In the Claimed state the amount and the busy State are still recorded, and only the data event
// is skipped.
TEST_F(CallbacksTest, StatusCallbackOfADeviceNotEnabledKeepsTheAmountButDropsTheEvent) {
    CMintVaultSO::soState = SOStateClaimed;
    mvStatusEvent(250, 1, 0);
    EXPECT_EQ(CMintVaultSO::reportedAmount.load(), 250);
    EXPECT_EQ(CMintVaultSO::State.load(), 3);
    EXPECT_TRUE(co_.Calls().empty());
    EXPECT_EQ(NewLines().back(), "== MintVaultSO:FireDataEvent: Device is not enabled. No enqueue or deliver");
}

// The error code and text go out as DirectIO number 3, and extInfo shows only in the trace line.
TEST_F(CallbacksTest, ErrorCallbackEntersTheErrorStateAndSendsDirectIOThree) {
    CMintVaultSO::soState = SOStateFixDeposit;
    mvErrorEvent(5, "Note jam", "module 2");
    EXPECT_EQ(CMintVaultSO::soState.load(), SOStateError);
    EXPECT_EQ(CMintVaultSO::soStateBeforeError.load(), SOStateFixDeposit);
    EXPECT_EQ(CMintVaultSO::State.load(), 4);
    EXPECT_EQ(co_.Calls(), Calls{DirectIO(3, 5, "Note jam")});
    const Texts lines = NewLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "<- mvErrorEvent: errorCode=5, errorText=Note jam, extInfo=module 2");
    EXPECT_EQ(lines[1], "== SetErrorState: Error state entered.");
}

// A count of 900 and below, negatives included, counts as low: DeviceStatus becomes 12 and
// DirectIO number 1 goes out. Above 900, FullStatus becomes 22 and DirectIO number 2 goes out.
// Each time the status update comes before the DirectIO event.
TEST_F(CallbacksTest, CashLevelCallbackReportsLowUpToNineHundredAndHighAbove) {
    const struct {
        std::int16_t numberOf;
        bool low;
    } cases[] = {{900, true}, {901, false}, {0, true}, {-3, true}, {32767, false}, {-32768, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.numberOf);
        fake_co::FakeControlObject co;
        CMintVaultSO::warnErrEventQueue.SetCODispatch(&co);
        // Both statuses are reset so that each case can check that the other one stayed 0.
        CMintVaultSO::DeviceStatus = 0;
        CMintVaultSO::FullStatus = 0;
        Mark();
        mvCashLevelEvent(500, c.numberOf, "5 kr");
        if (c.low) {
            EXPECT_EQ(CMintVaultSO::DeviceStatus.load(), 12);
            EXPECT_EQ(CMintVaultSO::FullStatus.load(), 0);
            EXPECT_EQ(co.Calls(), (Calls{Status(12), DirectIO(1, 500, "5 kr")}));
        } else {
            EXPECT_EQ(CMintVaultSO::FullStatus.load(), 22);
            EXPECT_EQ(CMintVaultSO::DeviceStatus.load(), 0);
            EXPECT_EQ(co.Calls(), (Calls{Status(22), DirectIO(2, 500, "5 kr")}));
        }
        EXPECT_EQ(NewLines().front(), "<- mvCashLevelEvent: denomination=500, numberOf=" +
                                          std::to_string(c.numberOf) + ", addInfo=5 kr, SOState=3");
    }
    CMintVaultSO::warnErrEventQueue.SetCODispatch(&co_);
}

// A Claimed device, and an enabled one whose disable is under way, both stop the callback after
// its first trace line, before any status changes.
TEST_F(CallbacksTest, CashLevelCallbackOfADeviceNotEnabledOrBeingDisabledOnlyTraces) {
    const struct {
        SOState state;
        bool beingDisabled;
        const char* line;
    } cases[] = {
        {SOStateClaimed, false, "== MintVaultSO:mvCashLevelEvent: Device is not enabled. Not firing event."},
        {SOStateReceiptMoneyWait, true,
         "== MintVaultSO:mvCashLevelEvent: Device is being disabled. Not firing event."},
    };
    for (const auto& c : cases) {
        CMintVaultSO::soState = c.state;
        CMintVaultSO::deviceBeingDisabled = c.beingDisabled;
        CMintVaultSO::eventsFrozen = 1;  // not even queued
        Mark();
        mvCashLevelEvent(100, 10, "1 kr");
        EXPECT_EQ(NewLines(), (Texts{"<- mvCashLevelEvent: denomination=100, numberOf=10, addInfo=1 kr, SOState=" +
                                         std::to_string(static_cast<int>(c.state)),
                                     c.line}));
        EXPECT_EQ(CMintVaultSO::DeviceStatus.load(), 0);
        EXPECT_EQ(CMintVaultSO::warnErrEventQueue.GetEventCount(), 0u);
    }
    EXPECT_TRUE(co_.Calls().empty());
}

// The status and DirectIO events leave in the order their callbacks came. The data event of the
// third callback is delivered last, because status callbacks feed dataEventQueue and not the queue
// that the cash-level events use.
TEST_F(CallbacksTest, FrozenCallbackEventsKeepTheirOrder) {
    CMintVaultSO::eventsFrozen = 1;
    mvCashLevelEvent(2000, 950, "20 kr");
    mvErrorEvent(31, "Coin jam", "");
    mvStatusEvent(300, 0, 0);
    mvCashLevelEvent(100, 12, "1 kr");
    EXPECT_TRUE(co_.Calls().empty());
    ReleaseFreeze();
    EXPECT_EQ(co_.Calls(), (Calls{Status(22), DirectIO(2, 2000, "20 kr"), DirectIO(3, 31, "Coin jam"), Status(12),
                                  DirectIO(1, 100, "1 kr"), Data(300)}));
}

TEST_F(CallbacksTest, MissingAndOverlongTextsFromTheLibrary) {
    // Null texts come out as empty ones, both in the trace lines and in the events.
    mvErrorEvent(5, nullptr, nullptr);
    mvCashLevelEvent(100, 5, nullptr);
    EXPECT_EQ(co_.Calls(), (Calls{DirectIO(3, 5, ""), Status(12), DirectIO(1, 100, "")}));
    const Texts lines = Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "<- mvErrorEvent: errorCode=5, errorText=, extInfo="), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "<- mvCashLevelEvent: denomination=100, numberOf=5, addInfo=, SOState=6"),
              lines.end());

    // Texts longer than any line: the trace is cut, the event carries the text whole.
    const std::string longText(5000, 'e');
    Mark();
    mvErrorEvent(6, longText.c_str(), longText.c_str());
    mvCashLevelEvent(200, 1000, longText.c_str());
    const Calls calls = co_.Calls();
    // Three calls come from the null-text part and three from the long texts.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[3], DirectIO(3, 6, longText));
    EXPECT_EQ(calls[5], DirectIO(2, 200, longText));
    // Trace lines are capped at 1027 characters, while the events above carry all 5000.
    for (const std::string& line : NewLines()) EXPECT_LE(line.size(), 3u + 1024u);
}

}  // namespace

// Threads on the event path.  A device thread reports through the three
// callbacks while the control object's own thread freezes and releases
// events, switches data events on and off, clears input, drains the queues
// and drives deposits.  The fake control object behaves like the standard
// one: a call from the device thread waits, without a time-out, until the
// control object's thread services it.  Holding eventLock across such a call
// would hang this test; a lost, doubled or reordered event fails it.
//
// Every event carries a sequence number (a data event as its amount, a
// DirectIO event as its pData), so that each fired event can be traced to
// exactly one end: delivered once, still queued, removed by a clear, or
// (when the device is not enabled) dropped with its trace line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/opos.h"
#include "platform/com_util.h"
#include "tests/unit/device_fixture.h"
#include "tests/unit/events_fixture.h"

namespace {

using fake_co::Call;

// ---- identifying events --------------------------------------------------------

enum Kind { kData, kLowLevel, kHighLevel, kDeviceError, kStatusLow, kStatusHigh, kOther };

struct Key {
    Kind kind;
    std::int32_t seq;  // 0 for the status updates, which carry none
    bool operator<(const Key& other) const {
        return kind != other.kind ? kind < other.kind : seq < other.seq;
    }
};

bool IsDataKind(Kind kind) { return kind == kData; }
bool IsCounted(Kind kind) { return kind == kStatusLow || kind == kStatusHigh; }

Key KeyOf(std::int32_t type, std::int32_t number, std::int32_t data) {
    if (type == EventItem::Data) return {kData, number};
    if (type == EventItem::StatusUpdate) return {number == 12 ? kStatusLow : number == 22 ? kStatusHigh : kOther, 0};
    if (type == EventItem::DirectIO) {
        if (number == 1) return {kLowLevel, data};
        if (number == 2) return {kHighLevel, data};
        if (number == 3) return {kDeviceError, data};
    }
    return {kOther, number};
}
Key KeyOf(const EventItem& item) { return KeyOf(item.type, item.number, item.data); }
Key KeyOf(const Call& call) {
    const std::int32_t type = call.method == "SOData"           ? EventItem::Data
                              : call.method == "SOStatusUpdate" ? EventItem::StatusUpdate
                                                                : EventItem::DirectIO;
    return KeyOf(type, call.number, call.data);
}

// ---- what became of the events ------------------------------------------------------

struct Outcome {
    std::vector<Key> fired;                            // by the device thread, in order
    std::vector<Call> delivered;                       // as the control object got them
    std::vector<std::deque<EventItem>> cleared;        // each queue's content at each clear
    std::deque<EventItem> leftData, leftWarnings;      // queued at the end
};

// Removes both queues' content, remembering it; the snapshot and the clear
// happen under eventLock, so that no event slips in between.
template <typename ClearFn>
void ClearRemembering(Outcome& outcome, ClearFn clear) {
    platform::LockGuard guard(CMintVaultSO::eventLock);
    outcome.cleared.push_back(CMintVaultSO::dataEventQueue.CopyEvents());
    outcome.cleared.push_back(CMintVaultSO::warnErrEventQueue.CopyEvents());
    clear();
}

void RememberLeftovers(Outcome& outcome) {
    platform::LockGuard guard(CMintVaultSO::eventLock);
    outcome.leftData = CMintVaultSO::dataEventQueue.CopyEvents();
    outcome.leftWarnings = CMintVaultSO::warnErrEventQueue.CopyEvents();
}

// Checks that a sequence of keys is first-in first-out per queue: the
// sequence numbers of each queue's numbered events rise.
void ExpectRising(const std::vector<Key>& keys, const std::string& what) {
    std::int32_t lastData = 0;
    std::int32_t lastWarning = 0;
    for (const Key& key : keys) {
        if (IsCounted(key.kind)) continue;
        std::int32_t& last = IsDataKind(key.kind) ? lastData : lastWarning;
        ASSERT_GT(key.seq, last) << what << ": event " << key.seq << " after " << last;
        last = key.seq;
    }
}

std::vector<Key> Keys(const std::deque<EventItem>& items) {
    std::vector<Key> keys;
    for (const EventItem& item : items) keys.push_back(KeyOf(item));
    return keys;
}

// Events that the service object dropped on purpose (device not enabled or
// being disabled), counted from their trace lines.
struct Dropped {
    int data = 0;
    int warnings = 0;
};

void ExpectAccountedFor(const Outcome& outcome, const Dropped& dropped) {
    std::map<Key, int> fired;  // how often each event was fired: numbered ones once
    for (const Key& key : outcome.fired) ++fired[key];

    // Where each event ended; a numbered event may end in one place only.
    std::map<Key, int> ends;
    int unknown = 0;
    auto end = [&](const Key& key, const char* where) {
        if (fired.count(key) == 0) {
            ++unknown;
            ADD_FAILURE() << where << ": an event that was never fired, kind " << key.kind << " seq " << key.seq;
            return;
        }
        const int count = ++ends[key];
        if (!IsCounted(key.kind) && count > 1)
            ADD_FAILURE() << where << ": event " << key.seq << " of kind " << key.kind << " ended twice";
    };
    std::vector<Key> delivered;
    for (const Call& call : outcome.delivered) {
        const Key key = KeyOf(call);
        end(key, "delivered");
        delivered.push_back(key);
    }
    for (const auto& queue : outcome.cleared) {
        for (const EventItem& item : queue) end(KeyOf(item), "cleared");
        ExpectRising(Keys(queue), "a cleared queue");
    }
    for (const EventItem& item : outcome.leftData) end(KeyOf(item), "left queued");
    for (const EventItem& item : outcome.leftWarnings) end(KeyOf(item), "left queued");
    ExpectRising(Keys(outcome.leftData), "the data queue");
    ExpectRising(Keys(outcome.leftWarnings), "the warning queue");
    // Whether drained or delivered at once, on whichever thread, each
    // queue's events reach the control object in the order they were fired.
    ExpectRising(delivered, "deliveries");
    EXPECT_EQ(unknown, 0);

    // Every fired event that did not end anywhere was dropped with a line.
    int missingData = 0;
    int missingWarnings = 0;
    for (const auto& entry : fired) {
        const int endCount = ends.count(entry.first) != 0 ? ends.at(entry.first) : 0;
        const int missing = entry.second - endCount;
        ASSERT_GE(missing, 0) << "kind " << entry.first.kind;
        (IsDataKind(entry.first.kind) ? missingData : missingWarnings) += missing;
    }
    EXPECT_EQ(missingData, dropped.data);
    EXPECT_EQ(missingWarnings, dropped.warnings);
}

// ---- the two threads' meeting point ----------------------------------------------------

// The device thread fires in rounds: the control object's thread starts a
// round, works and pumps until the device thread has finished it, then
// makes sure that neither queue can fill up in the next round.
class Rounds {
public:
    void Start(int round) {
        std::lock_guard<std::mutex> guard(mutex_);
        started_ = round;
        changed_.notify_all();
    }
    void Stop() { Start(-1); }
    // Device side: the next round to run, or -1 when it is over.
    int Next(int last) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return started_ != last; });
        return started_;
    }
    void Finished(int round) {
        std::lock_guard<std::mutex> guard(mutex_);
        finished_ = round;
    }
    bool IsFinished(int round) const {
        std::lock_guard<std::mutex> guard(mutex_);
        return finished_ == round;
    }
    // The control object's thread counts its steps; the device thread lets
    // it take at least one whole step after each report, so that the two
    // really interleave instead of the device finishing its burst at once.
    void Tick() { ticks_.fetch_add(1); }
    void Pace() const {
        const unsigned start = ticks_.load();
        while (ticks_.load() - start < 2) std::this_thread::yield();
    }

private:
    std::atomic<unsigned> ticks_{0};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0;
    int finished_ = 0;
};

// Aborts the run if it hangs: a deadlock between the two threads would
// otherwise stop the whole test suite.  Not a speed check: the limit is far
// above any normal run, sanitizers included.
class HangGuard {
public:
    HangGuard() : thread_([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::minutes(5), [this] { return done_; })) {
            std::fprintf(stderr, "events stress test: no progress, the threads are deadlocked\n");
            std::abort();
        }
    }) {}
    ~HangGuard() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

constexpr int kRounds = 60;
constexpr int kBurst = 25;       // callbacks per round: at most 25 data or 50 warning events
constexpr unsigned kBound = 45;  // queue length above which a round ends with a release

int TraceLinesContaining(const std::vector<std::string>& lines, const std::string& text) {
    int count = 0;
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) ++count;
    return count;
}

// At a quiet moment (the device thread between rounds, nothing waiting in
// the control object) no event may sit in a queue that nothing holds back:
// that would be an event stranded by a drain that ended as it arrived.
void ExpectNothingStranded(int round) {
    platform::LockGuard guard(CMintVaultSO::eventLock);
    if (CMintVaultSO::eventsFrozen.load() != 0) return;
    EXPECT_EQ(CMintVaultSO::warnErrEventQueue.GetEventCount(), 0u) << "round " << round;
    if (CMintVaultSO::DataEventEnabled.load() != 0) {
        EXPECT_EQ(CMintVaultSO::dataEventQueue.GetEventCount(), 0u) << "round " << round;
    }
}

// ---- the event path alone ------------------------------------------------------------------

class EventsStressTest : public events_test::EventsTest {};

TEST_F(EventsStressTest, DeviceThreadAgainstFreezesClearsAndDrains) {
    HangGuard hangGuard;
    co_.SetBlocking(true);
    Outcome outcome;
    std::mt19937 random(20240108);
    std::mt19937 handlerRandom(7);

    // The application's handlers, on the control object's thread: now and
    // then they freeze events or, like the bridge, switch data events on
    // again, which drains the data queue from inside the handler.
    bool quiet = false;  // the handlers keep still while a round's end empties the queues
    co_.SetHook([&handlerRandom, &quiet](const Call& call) {
        if (quiet) return;
        const unsigned roll = handlerRandom() % 16;
        if (roll == 0) CMintVaultSO::eventsFrozen = 1;
        if (roll >= 12 && call.method == "SOData") {
            CMintVaultSO::DataEventEnabled = 1;
            if (CMintVaultSO::eventsFrozen.load() == 0) CMintVaultSO::DeliverEnqueuedDataEvents();
        }
    });

    Rounds rounds;
    std::thread device([&rounds, &outcome] {
        std::int32_t seq = 0;
        for (int round = 0; (round = rounds.Next(round)) > 0;) {
            for (int i = 0; i < kBurst; ++i) {
                ++seq;
                switch (seq % 3) {
                    case 0:
                        mvStatusEvent(seq, static_cast<std::int16_t>(seq % 2), 0);
                        outcome.fired.push_back({kData, seq});
                        break;
                    case 1: {
                        const bool low = seq % 4 == 1;
                        mvCashLevelEvent(seq, low ? 40 : 1200, "level");
                        outcome.fired.push_back({low ? kStatusLow : kStatusHigh, 0});
                        outcome.fired.push_back({low ? kLowLevel : kHighLevel, seq});
                        break;
                    }
                    default:
                        mvErrorEvent(seq, "device error", "");
                        outcome.fired.push_back({kDeviceError, seq});
                        break;
                }
                rounds.Pace();
            }
            rounds.Finished(round);
        }
    });

    for (int round = 1; round <= kRounds; ++round) {
        rounds.Start(round);
        while (!rounds.IsFinished(round)) {
            switch (random() % 12) {
                case 0: CMintVaultSO::eventsFrozen = 1; break;
                case 1: ReleaseFreeze(); break;
                case 2: CMintVaultSO::DataEventEnabled = 0; break;
                case 3:
                    CMintVaultSO::DataEventEnabled = 1;
                    if (CMintVaultSO::eventsFrozen.load() == 0) CMintVaultSO::DeliverEnqueuedDataEvents();
                    break;
                case 4: ClearRemembering(outcome, [] { CMintVaultSO::RemoveEnqueuedEvents(); }); break;
                case 5: CMintVaultSO::DeliverEnqueuedWarnErrEvents(); break;
                case 6: CMintVaultSO::DeliverEnqueuedDataEvents(); break;
                default: std::this_thread::yield(); break;
            }
            co_.Pump();
            rounds.Tick();
        }
        co_.Pump();
        ExpectNothingStranded(round);
        if (CMintVaultSO::dataEventQueue.GetEventCount() > kBound ||
            CMintVaultSO::warnErrEventQueue.GetEventCount() > kBound) {
            quiet = true;
            CMintVaultSO::DataEventEnabled = 1;
            ReleaseFreeze();
            quiet = false;
        }
        EXPECT_LE(CMintVaultSO::dataEventQueue.GetEventCount(), kBound);
        EXPECT_LE(CMintVaultSO::warnErrEventQueue.GetEventCount(), kBound);
    }
    rounds.Stop();
    device.join();
    co_.Pump();
    EXPECT_EQ(co_.Waiting(), 0u);

    outcome.delivered = co_.Calls();
    RememberLeftovers(outcome);
    EXPECT_EQ(CMintVaultSO::DataCount.load(), static_cast<std::int32_t>(outcome.leftData.size()));
    EXPECT_EQ(TraceLinesContaining(Lines(), "Max number of Events pushed to queue."), 0);
    // The device stayed enabled (the error state counts as enabled): nothing dropped.
    ExpectAccountedFor(outcome, Dropped{});
    EXPECT_FALSE(outcome.delivered.empty());
}

// The device reports while the control object's thread hands queued events
// over: the new event must neither overtake the queued ones nor wait for a
// lock that the drain holds while it calls the control object.
TEST_F(EventsStressTest, AnEventFromTheDeviceThreadDuringADrainWaitsBehindTheQueue) {
    HangGuard hangGuard;
    CMintVaultSO::eventsFrozen = 1;
    for (int amount : {1, 2, 3}) mvStatusEvent(amount, 0, 0);
    mvCashLevelEvent(10, 5, "first");
    bool reported = false;
    co_.SetHook([&reported](const Call& call) {
        if (reported || call.method != "SOStatusUpdate") return;
        reported = true;
        std::thread device([] {
            mvCashLevelEvent(20, 2000, "second");
            mvStatusEvent(4, 0, 0);
        });
        device.join();
    });
    CMintVaultSO::eventsFrozen = 0;
    CMintVaultSO::DeliverEnqueuedWarnErrEvents();
    CMintVaultSO::DeliverEnqueuedDataEvents();
    // The data event came while no data drain ran yet but older data events
    // still waited: it went behind them, and its callback drained them, from
    // inside the handler of the first status update.
    EXPECT_EQ(co_.Calls(), (std::vector<Call>{fake_co::Status(12), fake_co::Data(1), fake_co::Data(2),
                                              fake_co::Data(3), fake_co::Data(4), fake_co::DirectIO(1, 10, "first"),
                                              fake_co::Status(22), fake_co::DirectIO(2, 20, "second")}));

    // The same for the data queue, with the device thread's data event.
    CMintVaultSO::eventsFrozen = 1;
    for (int amount : {5, 6}) mvStatusEvent(amount, 0, 0);
    CMintVaultSO::eventsFrozen = 0;
    reported = false;
    co_.SetHook([&reported](const Call& call) {
        if (reported || call.method != "SOData") return;
        reported = true;
        std::thread device([] { mvStatusEvent(7, 0, 0); });
        device.join();
    });
    CMintVaultSO::DeliverEnqueuedDataEvents();
    const std::vector<Call> calls = co_.Calls();
    ASSERT_EQ(calls.size(), 11u);
    EXPECT_EQ(std::vector<Call>(calls.begin() + 8, calls.end()),
              (std::vector<Call>{fake_co::Data(5), fake_co::Data(6), fake_co::Data(7)}));
}

// A drain asked for on another thread while one is handing items over
// leaves them to the running drain, which delivers them in order, rather
// than racing it for the queue.
TEST_F(EventsStressTest, ADrainOnAnotherThreadLeavesTheItemsToTheRunningDrain) {
    HangGuard hangGuard;
    CMintVaultSO::DataEventEnabled = 0;
    for (int amount : {1, 2, 3}) mvStatusEvent(amount, 0, 0);
    CMintVaultSO::DataEventEnabled = 1;
    bool asked = false;
    co_.SetHook([this, &asked](const Call&) {
        if (asked) return;
        asked = true;
        Mark();
        std::thread other([] { CMintVaultSO::DeliverEnqueuedDataEvents(); });
        other.join();
        EXPECT_EQ(NewLines(), (std::vector<std::string>{
                                  "== DeliverEnqueuedDataEvents: Number of events before delivering: 2.",
                                  "== DeliverEnqueuedDataEvents: Number of events after delivering: 2."}));
    });
    CMintVaultSO::DeliverEnqueuedDataEvents();
    EXPECT_EQ(co_.Calls(), (std::vector<Call>{fake_co::Data(1), fake_co::Data(2), fake_co::Data(3)}));
    EXPECT_EQ(CMintVaultSO::DataCount.load(), 0);
}

// ---- with the service object's methods and the state machine -------------------------------

class ServiceStressTest : public device_test::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        events_test::ResetEventState();
        const platform::Bstr deviceClass("CashChanger");
        const platform::Bstr deviceName("MVChanger.MintVaultSO");
        ASSERT_EQ(so_->OpenService(deviceClass.Get(), deviceName.Get(), &co_), opos::OPOS_SUCCESS);
        ASSERT_EQ(so_->ClaimDevice(10), opos::OPOS_SUCCESS);
        so_->SetPropertyNumber(opos::PIDX_DeviceEnabled, 1);
        ASSERT_EQ(so_->ResultCode, opos::OPOS_SUCCESS);
        so_->SetPropertyNumber(opos::PIDX_DataEventEnabled, 1);
    }
    void TearDown() override {
        co_.SetHook(nullptr);
        if (so_ != nullptr) {  // not destroyed by the test
            so_->SetPropertyNumber(opos::PIDX_DeviceEnabled, 0);
            so_->ReleaseDevice();
            so_->CloseService();
        }
        EXPECT_EQ(co_.Problems(), std::vector<std::string>());
        events_test::ResetEventState();
        DeviceTest::TearDown();
    }

    // A reset through DirectIO, when the device is in the error state.
    void ResetAfterError() {
        if (CMintVaultSO::soState.load() != SOStateError) return;
        std::int32_t data = 0;
        platform::Bstr text("");
        BSTR textPointer = text.Get();
        so_->DirectIO(opos::COMMAND_RESET, &data, &textPointer);
    }

    // One step of a deposit cycle, whichever state the device is in.
    void DepositStep() {
        switch (CMintVaultSO::soState.load()) {
            case SOStateEnabled: so_->BeginDeposit(); break;
            case SOStateReceiptMoneyWait: so_->FixDeposit(); break;
            case SOStateFixDeposit: so_->EndDeposit(opos::CHAN_DEPOSIT_NOCHANGE); break;
            default: break;
        }
    }

    fake_co::FakeControlObject co_;
};

TEST_F(ServiceStressTest, DeviceThreadAgainstDepositsDisablingAndTheEventProperties) {
    HangGuard hangGuard;
    co_.SetBlocking(true);
    Outcome outcome;
    std::mt19937 random(42);
    std::mt19937 handlerRandom(3);
    CMintVaultSO* so = so_;
    bool quiet = false;  // the handlers keep still while a round's end empties the queues
    co_.SetHook([&handlerRandom, &quiet, so](const Call& call) {
        if (quiet) return;
        const unsigned roll = handlerRandom() % 32;
        if (call.method == "SOData" && roll < 8) so->SetPropertyNumber(opos::PIDX_DataEventEnabled, 1);
        if (roll == 31) so->SetPropertyNumber(opos::PIDX_FreezeEvents, 1);
    });

    Rounds rounds;
    const device_test::FakeControls fake = fake_;
    std::thread device([&rounds, &outcome, &fake] {
        std::int32_t seq = 0;
        for (int round = 0; (round = rounds.Next(round)) > 0;) {
            for (int i = 0; i < kBurst; ++i) {
                ++seq;
                if (seq % 40 == 7) {
                    // A jam now and then: the object enters the error state
                    // in the middle of whatever the other thread is doing.
                    fake.fireError(seq, "Jam in the note path", "stress");
                    outcome.fired.push_back({kDeviceError, seq});
                } else if (seq % 2 == 0) {
                    fake.fireStatus(seq, static_cast<std::int16_t>(seq % 4 == 0 ? 1 : 0), 0);
                    outcome.fired.push_back({kData, seq});
                } else {
                    const bool low = seq % 4 == 1;
                    fake.fireCashLevel(seq, low ? 900 : 901, "level");
                    outcome.fired.push_back({low ? kStatusLow : kStatusHigh, 0});
                    outcome.fired.push_back({low ? kLowLevel : kHighLevel, seq});
                }
                rounds.Pace();
            }
            rounds.Finished(round);
        }
    });

    for (int round = 1; round <= kRounds; ++round) {
        rounds.Start(round);
        while (!rounds.IsFinished(round)) {
            switch (random() % 16) {
                case 0: so_->SetPropertyNumber(opos::PIDX_FreezeEvents, 1); break;
                case 1: so_->SetPropertyNumber(opos::PIDX_FreezeEvents, 0); break;
                case 2: so_->COFreezeEvents(VARIANT_TRUE); break;
                case 3: so_->COFreezeEvents(VARIANT_FALSE); break;
                case 4: so_->SetPropertyNumber(opos::PIDX_DataEventEnabled, 0); break;
                case 5: so_->SetPropertyNumber(opos::PIDX_DataEventEnabled, 1); break;
                case 6: ClearRemembering(outcome, [this] { so_->ClearInput(); }); break;
                case 7:
                case 8: DepositStep(); break;
                case 11: ResetAfterError(); break;
                case 9: so_->SetPropertyNumber(opos::PIDX_DeviceEnabled, 0); break;
                case 10: so_->SetPropertyNumber(opos::PIDX_DeviceEnabled, 1); break;
                default: std::this_thread::yield(); break;
            }
            co_.Pump();
            rounds.Tick();
        }
        co_.Pump();
        ExpectNothingStranded(round);
        if (CMintVaultSO::dataEventQueue.GetEventCount() > kBound ||
            CMintVaultSO::warnErrEventQueue.GetEventCount() > kBound) {
            quiet = true;
            so_->SetPropertyNumber(opos::PIDX_FreezeEvents, 0);
            so_->COFreezeEvents(VARIANT_FALSE);
            so_->SetPropertyNumber(opos::PIDX_DataEventEnabled, 1);
            quiet = false;
        }
        EXPECT_LE(CMintVaultSO::dataEventQueue.GetEventCount(), kBound);
        EXPECT_LE(CMintVaultSO::warnErrEventQueue.GetEventCount(), kBound);
    }
    rounds.Stop();
    device.join();
    co_.Pump();
    EXPECT_EQ(co_.Waiting(), 0u);
    // The errors left the object resettable.
    ResetAfterError();
    EXPECT_NE(CMintVaultSO::soState.load(), SOStateError);

    outcome.delivered = co_.Calls();
    RememberLeftovers(outcome);
    const std::vector<std::string> lines = Lines();
    EXPECT_EQ(TraceLinesContaining(lines, "Max number of Events pushed to queue."), 0);
    Dropped dropped;
    dropped.data = TraceLinesContaining(lines, "MintVaultSO:FireDataEvent: Device is");
    dropped.warnings = TraceLinesContaining(lines, "MintVaultSO:FireWarnErrEvent: Device is") +
                       2 * TraceLinesContaining(lines, "MintVaultSO:mvCashLevelEvent: Device is");
    ExpectAccountedFor(outcome, dropped);
    EXPECT_FALSE(outcome.delivered.empty());
    // The run did go through deposits and disabled the device.
    EXPECT_GT(TraceLinesContaining(lines, "payoutMV"), 0);
    EXPECT_GT(TraceLinesContaining(lines, "logoutMV"), 0);
    EXPECT_GT(TraceLinesContaining(lines, "SetErrorState: Error state entered."), 0);
}

// ---- fixed interleavings ------------------------------------------------------------

// The device reports while its event is still on its way to a control object
// that serves cross-thread calls only when its own thread pumps: meanwhile
// that thread calls the service object, which must answer without waiting
// for the device thread.
TEST_F(ServiceStressTest, TheControlObjectsThreadIsServedWhileADeviceCallWaitsForIt) {
    HangGuard hangGuard;
    co_.SetBlocking(true);
    std::thread device([this] { fake_.fireStatus(5, 0, 0); });
    while (co_.Waiting() == 0) std::this_thread::yield();

    EXPECT_EQ(so_->ClearInput(), opos::OPOS_SUCCESS);
    so_->SetPropertyNumber(opos::PIDX_FreezeEvents, 1);
    EXPECT_EQ(so_->COFreezeEvents(VARIANT_TRUE), opos::OPOS_SUCCESS);
    so_->SetPropertyNumber(opos::PIDX_FreezeEvents, 0);
    EXPECT_EQ(so_->COFreezeEvents(VARIANT_FALSE), opos::OPOS_SUCCESS);
    so_->SetPropertyNumber(opos::PIDX_DataEventEnabled, 1);
    EXPECT_EQ(so_->GetPropertyNumber(opos::PIDX_DataCount), 0);
    EXPECT_EQ(co_.Waiting(), 1u);

    EXPECT_EQ(co_.Pump(), 1);
    device.join();
    EXPECT_EQ(co_.Calls(), std::vector<Call>{fake_co::Data(5)});
    EXPECT_EQ(CMintVaultSO::dataEventQueue.GetEventCount(), 0u);
}

// A freeze released: its drain has not begun when the device reports.  The
// new events must not overtake the ones that waited for the release.
TEST_F(ServiceStressTest, EventsReportedAsAFreezeEndsGoBehindTheWaitingOnes) {
    HangGuard hangGuard;
    so_->SetPropertyNumber(opos::PIDX_FreezeEvents, 1);
    for (int amount : {1, 2, 3}) fake_.fireStatus(amount, 0, 0);
    fake_.fireCashLevel(10, 5, "first");
    // What the release does first; its drains are still to come.
    CMintVaultSO::eventsFrozen = 0;
    std::thread device([this] {
        fake_.fireStatus(4, 0, 0);
        fake_.fireCashLevel(20, 2000, "second");
    });
    device.join();
    so_->SetPropertyNumber(opos::PIDX_FreezeEvents, 0);

    std::vector<Call> data;
    std::vector<Call> warnings;
    for (const Call& call : co_.Calls()) (call.method == "SOData" ? data : warnings).push_back(call);
    EXPECT_EQ(data, (std::vector<Call>{fake_co::Data(1), fake_co::Data(2), fake_co::Data(3), fake_co::Data(4)}));
    EXPECT_EQ(warnings, (std::vector<Call>{fake_co::Status(12), fake_co::DirectIO(1, 10, "first"),
                                           fake_co::Status(22), fake_co::DirectIO(2, 20, "second")}));
    EXPECT_EQ(CMintVaultSO::DataCount.load(), 0);
}

// The application freezes events from inside its handler, through the
// property or through the control object's own freeze: the drain stops after
// the event that is being handled.
TEST_F(ServiceStressTest, AFreezeFromTheHandlerStopsTheDrainAfterOneEvent) {
    struct Case {
        const char* label;
        std::function<void(CMintVaultSO*)> freeze;
        std::function<void(CMintVaultSO*)> thaw;
    };
    const Case cases[] = {
        {"FreezeEvents", [](CMintVaultSO* so) { so->SetPropertyNumber(opos::PIDX_FreezeEvents, 1); },
         [](CMintVaultSO* so) { so->SetPropertyNumber(opos::PIDX_FreezeEvents, 0); }},
        {"COFreezeEvents", [](CMintVaultSO* so) { so->COFreezeEvents(VARIANT_TRUE); },
         [](CMintVaultSO* so) { so->COFreezeEvents(VARIANT_FALSE); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        co_.SetHook(nullptr);
        so_->SetPropertyNumber(opos::PIDX_DataEventEnabled, 0);
        for (int amount : {1, 2, 3}) fake_.fireStatus(amount, 0, 0);
        const std::size_t before = co_.Calls().size();
        CMintVaultSO* so = so_;
        bool frozen = false;
        co_.SetHook([&c, &frozen, so](const Call&) {
            if (frozen) return;
            frozen = true;
            c.freeze(so);
        });
        Mark();
        so_->SetPropertyNumber(opos::PIDX_DataEventEnabled, 1);
        EXPECT_EQ(co_.Calls().size(), before + 1);
        EXPECT_EQ(CMintVaultSO::DataCount.load(), 2);
        const std::vector<std::string> lines = NewLines();
        EXPECT_EQ(TraceLinesContaining(lines, "DeliverEnqueuedDataEvents: Events freezed while delivering enqueued "
                                              "events."),
                  1);
        co_.SetHook(nullptr);
        c.thaw(so_);
        EXPECT_EQ(co_.Calls().size(), before + 3);
        EXPECT_EQ(CMintVaultSO::DataCount.load(), 0);
    }
}

// The instance that opened the device is destroyed without CloseService
// while the device thread is calling the control object, which may go away
// right after: the destruction waits for that call, and later reports do not
// reach the control object at all.
class DestroyWhileDeliveringTest : public ServiceStressTest {
protected:
    void Destroy() {
        so_->Release();
        so_ = nullptr;
    }
};

TEST_F(DestroyWhileDeliveringTest, TheDestructionWaitsForTheDevicesCall) {
    HangGuard hangGuard;
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    co_.SetHook([&entered, &finished](const Call&) {
        entered = true;
        // Long enough for a destruction that does not wait to finish first.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        finished = true;
    });
    std::thread device([this] { fake_.fireStatus(5, 0, 0); });
    while (!entered.load()) std::this_thread::yield();
    Destroy();
    EXPECT_TRUE(finished.load());
    device.join();

    co_.SetHook(nullptr);
    fake_.fireStatus(6, 0, 0);
    fake_.fireCashLevel(10, 5, "after");
    EXPECT_EQ(co_.Calls(), std::vector<Call>{fake_co::Data(5)});
}

// A call that cannot end until the destroying thread returns (the control
// object hands it to that very thread) is waited for only so long.
TEST_F(DestroyWhileDeliveringTest, AStuckCallIsWaitedForOnlySoLong) {
    HangGuard hangGuard;
    std::atomic<bool> entered{false};
    std::atomic<bool> destroyed{false};
    co_.SetHook([&entered, &destroyed](const Call&) {
        entered = true;
        while (!destroyed.load()) std::this_thread::yield();
    });
    std::thread device([this] { fake_.fireStatus(5, 0, 0); });
    while (!entered.load()) std::this_thread::yield();
    Mark();
    Destroy();
    destroyed = true;
    device.join();
    const std::vector<std::string> lines = NewLines();
    EXPECT_EQ(TraceLinesContaining(lines, "!! CMintVaultSO::~CMintVaultSO - An event delivery to the control object "
                                          "is still running"),
              1);
}

}  // namespace

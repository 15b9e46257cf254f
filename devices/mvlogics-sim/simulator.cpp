/*
 * Models a cash recycler as one process-wide Simulator: cassettes of fixed denominations with
 * counts and capacities, an open deposit of inserted pieces, login, error and armed-jam state, and
 * bounded call and cash logs, all guarded by mutex_. Each call takes mutex_, logs itself, checks
 * state, moves cash and queues callback requests into a local Batch. HandOver passes the batch to
 * the worker queue when a worker thread runs; otherwise Dispatch calls the callbacks inline once
 * the lock is released. initMV, exitMV and mvsimReset also hold lifecycle_, which serialises
 * starting and joining the worker, and refuse to run on the worker thread. Payouts and change pick
 * pieces with MakeChange.
 */
#include "devices/mvlogics-sim/simulator.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "devices/mvlogics-sim/change.h"
#include "devices/mvlogics-sim/mvsim.h"
#include "devices/mvlogics-sim/settings.h"
#include "platform/stack_check.h"

namespace mvsim {

namespace {

// Set on the worker thread: the calls that wait for the worker (exitMV,
// mvsimFlush, mvsimReset) would wait for themselves there.
thread_local bool tOnWorker = false;

// Longer log lines are cut to this many characters.
constexpr std::size_t kMaxLogLine = 1024;
// A payoutMV whose transaction text equals this gives the deposit back instead of storing it.
const char kRepayText[] = "EndDeposit-Repay";

void WriteReply(char* reply, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A null reply is skipped; the text is truncated to kMVReplySize including the terminator.
void WriteReply(char* reply, const char* format, ...) {
    if (reply == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(reply, mvlogics::kMVReplySize, format, args);
    va_end(args);
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Output is truncated to 511 characters by the buffer, so caller-supplied texts such as
// transaction ids and settings are appended with + outside Format.
std::string Format(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// Codes not listed here, such as a SimFailInit value, get "failed".
const char* ResultText(std::int16_t code) {
    switch (code) {
        case MVSIM_OK: return "OK";
        case MVSIM_E_CANNOT_MAKE_CHANGE: return "the cassettes cannot make the amount exactly";
        case MVSIM_E_NOT_LOGGED_IN: return "not logged in";
        case MVSIM_E_DEVICE_ERROR: return "device jammed or in error, reset first";
        case MVSIM_E_NEGATIVE_AMOUNT: return "negative amount";
        case MVSIM_E_ABOVE_LIMIT: return "amount above AskPayOutAmountLimit";
        case MVSIM_E_NOT_INITIALISED: return "not initialised";
        case MVSIM_E_ALREADY_INITIALISED: return "already initialised";
        case MVSIM_E_UNKNOWN_REGRET_TYPE: return "unknown regret type";
        case MVSIM_E_DEPOSIT_EMPTY: return "no cash in the deposit";
        case MVSIM_E_UNKNOWN_DENOMINATION: return "unknown denomination";
        case MVSIM_E_CASSETTE_FULL: return "cassette full";
        case MVSIM_E_BAD_ARGUMENT: return "bad argument";
        case MVSIM_E_WRONG_THREAD: return "not allowed on the callback thread";
        case MVSIM_E_TIMEOUT: return "timed out";
        case MVSIM_E_NO_WORKER: return "worker thread could not be started";
        default: return "failed";
    }
}

// Example: Fail(reply, "payoutMV", 14) writes "payoutMV failed, code 14: amount above
// AskPayOutAmountLimit" and returns 14.
std::int16_t Fail(char* reply, const char* operation, std::int16_t code) {
    WriteReply(reply, "%s failed, code %d: %s", operation, code, ResultText(code));
    return code;
}

// Splits the magnitude, not the signed value, so the remainder is never negative: -1250 becomes
// "-12.50 kr".
std::string Kronor(std::int64_t hundredths) {
    const bool negative = hundredths < 0;
    const std::int64_t magnitude = negative ? -hundredths : hundredths;
    return Format("%s%lld.%02lld kr", negative ? "-" : "", static_cast<long long>(magnitude / 100),
                  static_cast<long long>(magnitude % 100));
}

// "2000x1,1000x2" from the largest denomination down; "-" when empty.
std::string PiecesText(const std::int32_t pieces[kCassetteCount]) {
    std::string text;
    // Walks from the highest cassette down, so larger denominations come first, as in
    // "5000x1,2000x2".
    for (int i = kCassetteCount - 1; i >= 0; --i) {
        if (pieces[i] <= 0) continue;
        if (!text.empty()) text += ',';
        text += Format("%dx%d", kDenominations[i], pieces[i]);
    }
    return text.empty() ? std::string("-") : text;
}

// The plural form goes into cash-level texts, the singular form (PieceName) into jam texts;
// cassettes from kFirstNote up are notes.
std::string PluralName(int cassette) {
    return Format("%d kr %s", kDenominations[cassette] / 100, cassette >= kFirstNote ? "notes" : "coins");
}

// Adds a line to a log of the last kMaxLogLines lines; line feeds become
// blanks, so that a line of the log is always one call or movement.
void AppendLine(std::deque<std::string>& log, const std::string& line) {
    // Cut first, then CR and LF become blanks, so the "\n" that CallLog and CashLog put between
    // lines keeps one entry per line even when a transaction id or settings text holds line feeds.
    std::string clean = line.substr(0, kMaxLogLine);
    for (char& c : clean) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    log.push_back(std::move(clean));
    while (log.size() > kMaxLogLines) log.pop_front();
}

// Clamps rather than wraps: a count of 40000 is reported as 32767 in the 16-bit code of the
// cash-level callback.
std::int16_t ToInt16(std::int32_t value) {
    if (value > std::numeric_limits<std::int16_t>::max()) return std::numeric_limits<std::int16_t>::max();
    if (value < std::numeric_limits<std::int16_t>::min()) return std::numeric_limits<std::int16_t>::min();
    return static_cast<std::int16_t>(value);
}

}  // namespace

// Returns -1 for a denomination that is not one of kDenominations; every caller checks for this
// before indexing counts_.
int CassetteOf(std::int32_t denomination) {
    for (int i = 0; i < kCassetteCount; ++i) {
        if (kDenominations[i] == denomination) return i;
    }
    return -1;
}

std::string PieceName(int cassette) {
    if (cassette < 0 || cassette >= kCassetteCount) return "piece";
    return Format("%d kr %s", kDenominations[cassette] / 100, cassette >= kFirstNote ? "note" : "coin");
}

// Starts from SimSettings defaults and applies the pairs in order, so a later pair overrides an
// earlier one. Unknown keys are ignored, and a value that does not parse or is out of range is
// ignored too: "SimCapacity:0" leaves the capacity as it was.
SimSettings ReadSimSettings(const char* initSettings) {
    SimSettings settings;
    long long value = 0;
    for (const SettingPair& pair : ParseSettingsText(initSettings)) {
        if (SameKey(pair.key, "AskPayOutAmountLimit")) {
            if (ParseInteger(pair.value, std::numeric_limits<std::int32_t>::min(),
                             std::numeric_limits<std::int32_t>::max(), &value))
                settings.payoutLimit = static_cast<std::int32_t>(value);
        } else if (SameKey(pair.key, "SimCallbacks")) {
            // Values other than "thread" and "inline" (in any case) leave the mode unchanged.
            if (SameKey(pair.value, "thread"))
                settings.workerThread = true;
            else if (SameKey(pair.value, "inline"))
                settings.workerThread = false;
        } else if (SameKey(pair.key, "SimLowLevel")) {
            if (ParseInteger(pair.value, 0, kMaxLowLevel, &value)) settings.lowLevel = static_cast<std::int32_t>(value);
        } else if (SameKey(pair.key, "SimHighLevel")) {
            if (ParseInteger(pair.value, 0, std::numeric_limits<std::int16_t>::max(), &value))
                settings.highLevel = static_cast<std::int32_t>(value);
        } else if (SameKey(pair.key, "SimCapacity")) {
            if (ParseInteger(pair.value, 1, kMaxCapacity, &value)) settings.capacity = static_cast<std::int32_t>(value);
        } else if (SameKey(pair.key, "SimFailInit")) {
            if (ParseInteger(pair.value, std::numeric_limits<std::int16_t>::min(),
                             std::numeric_limits<std::int16_t>::max(), &value))
                settings.failInit = static_cast<std::int16_t>(value);
        }
    }
    return settings;
}

// A function-local static, constructed on first use; its destructor runs when the library is
// unloaded or the process ends.
Simulator& TheSimulator() {
    static Simulator simulator;
    return simulator;
}

Simulator::Simulator() { RestoreDefaultsLocked(); }

// Freeing the library without exitMV.  POSIX: stop and join the worker
// rather than leave it running in unmapped code.  Windows: this runs under
// the loader lock, which a thread needs to end, so joining would hang.  There
// the worker holds a reference to the library while it runs (platform::Thread
// of a DLL), so a FreeLibrary without exitMV leaves the library loaded and
// this runs with a live worker only at process exit, after Windows has ended
// every other thread: signal it and leave it (a leak, never a hang).
Simulator::~Simulator() {
    // The worker is moved out under mutex_ and joined after the lock is released, because
    // WorkerLoop needs mutex_ to deliver what is queued and leave.
    std::unique_ptr<platform::Thread> worker;
    {
        platform::MutexGuard guard(mutex_);
        stopping_ = true;
        workAvailable_.Broadcast();
        worker = std::move(worker_);
    }
#if defined(_WIN32)
    (void)worker.release();
#else
    if (worker) worker->Join();
#endif
}

// ---- helpers (mutex_ held) -------------------------------------------------

void Simulator::QueueStatus(Batch& batch, std::int32_t amount, std::int16_t status, std::int16_t mode) {
    // The callback pointer is captured when the request is queued, so a later registerEventsMV
    // does not redirect requests already waiting.
    Request request;
    request.kind = Kind::Status;
    request.status = statusCallback_;
    request.value = amount;
    request.code = status;
    request.mode = mode;
    batch.push_back(std::move(request));
}

void Simulator::QueueError(Batch& batch, std::int32_t code, const std::string& text, const std::string& extra) {
    Request request;
    request.kind = Kind::Error;
    request.error = errorCallback_;
    request.value = code;
    request.text = text;
    request.extra = extra;
    batch.push_back(std::move(request));
}

// Reports each cassette whose count changed and is now at or below the low
// level, at its capacity, or above the high level.  The first word of the
// text is the count (0 for empty), or "Blocked" for a full cassette, so that
// a reader that splits at blanks can tell empty from low and full from high.
void Simulator::QueueCashLevels(Batch& batch, const bool changed[kCassetteCount]) {
    // Only cassettes flagged as changed are considered, so a cassette that was already low stays
    // silent until its count moves.
    for (int i = 0; i < kCassetteCount; ++i) {
        if (!changed[i]) continue;
        const std::int32_t count = counts_[i];
        std::string text;
        // The low test comes first, then full, then high. With lowLevel 5, a count of 3 gives "3
        // left - low level: ..." and a count of 0 gives "0 left - empty: ...".
        if (count <= settings_.lowLevel) {
            text = count == 0 ? Format("0 left - empty: %s", PluralName(i).c_str())
                              : Format("%d left - low level: %s", count, PluralName(i).c_str());
        } else if (count >= capacity_[i]) {
            text = Format("Blocked - full: %s (%d)", PluralName(i).c_str(), count);
        } else if (count > settings_.highLevel) {
            text = Format("%d stored - high level: %s", count, PluralName(i).c_str());
        } else {
            continue;
        }
        Request request;
        request.kind = Kind::CashLevel;
        request.cashLevel = cashLevelCallback_;
        request.value = kDenominations[i];
        // The count rides in the 16-bit code argument; the denomination is in value.
        request.code = ToInt16(count);
        request.text = std::move(text);
        batch.push_back(std::move(request));
    }
}

std::int32_t Simulator::DepositAmountLocked() const {
    std::int64_t total = 0;
    // Summed in 64 bits, then narrowed to the int32 the callbacks and control functions use.
    for (int cassette : deposit_) total += kDenominations[cassette];
    return static_cast<std::int32_t>(total);
}

std::int32_t Simulator::InDeposit(int cassette) const {
    std::int32_t n = 0;
    for (int c : deposit_) n += c == cassette ? 1 : 0;
    return n;
}

// Deposit pieces were never added to counts_, so returning them only empties the deposit; the text
// is for the cash log.
std::string Simulator::ReturnDeposit() {
    std::int32_t pieces[kCassetteCount] = {};
    for (int cassette : deposit_) ++pieces[cassette];
    deposit_.clear();
    return PiecesText(pieces);
}

// The order fixes which code wins: not initialised before not logged in before device error.
std::int16_t Simulator::CheckCashOperation() const {
    if (!initialised_) return MVSIM_E_NOT_INITIALISED;
    if (!loggedIn_) return MVSIM_E_NOT_LOGGED_IN;
    if (deviceError_) return MVSIM_E_DEVICE_ERROR;
    return MVSIM_OK;
}

void Simulator::HandOver(Batch& batch) {
    // With a worker running, the requests move to queue_ and the batch is left empty, so the
    // caller's Dispatch does nothing. Without a worker, or while stopping, the batch stays and is
    // delivered inline by the caller.
    if (batch.empty() || !worker_ || stopping_) return;
    for (Request& request : batch) queue_.push_back(std::move(request));
    batch.clear();
    workAvailable_.Signal();
}

// Counts, capacities, deposit, logs and flags go back to load-time values; worker_, stopping_ and
// queue_ are left alone, so the worker must already be stopped.
void Simulator::RestoreDefaultsLocked() {
    statusCallback_ = nullptr;
    errorCallback_ = nullptr;
    cashLevelCallback_ = nullptr;
    initialised_ = false;
    loggedIn_ = false;
    deviceError_ = false;
    jamArmed_ = false;
    settings_ = SimSettings();
    portSettings_.clear();
    cashRegId_.clear();
    cashierId_.clear();
    for (int i = 0; i < kCassetteCount; ++i) {
        counts_[i] = i >= kFirstNote ? kDefaultNoteCount : kDefaultCoinCount;
        capacity_[i] = kDefaultCapacity;
    }
    deposit_.clear();
    callLog_.clear();
    cashLog_.clear();
    stackFaults_ = 0;
}

// ---- delivery (no lock held) ----------------------------------------------

void Simulator::Dispatch(Batch& batch) {
    // Runs without mutex_, so a callback may call back into entry points that take it.
    for (const Request& request : batch) Deliver(request);
    batch.clear();
}

// Each callback is called as __cdecl, with the stack pointer checked: a
// callback that removes its own arguments is counted (mvsimGetStackFaults)
// instead of corrupting this thread's stack.
void Simulator::Deliver(const Request& request) {
    // CallCheckingStack reports in `moved` how far the stack pointer differed after the call; zero
    // means the callback matched the __cdecl convention.
    std::int32_t moved = 0;
    try {
        switch (request.kind) {
            case Kind::Status:
                if (request.status != nullptr)
                    platform::CallCheckingStack(&moved, request.status, request.value, request.code, request.mode);
                break;
            case Kind::Error:
                if (request.error != nullptr)
                    platform::CallCheckingStack(&moved, request.error, request.value, request.text.c_str(),
                                                request.extra.c_str());
                break;
            case Kind::CashLevel:
                if (request.cashLevel != nullptr)
                    platform::CallCheckingStack(&moved, request.cashLevel, request.value, request.code,
                                                request.text.c_str());
                break;
        }
        if (moved != 0) ++stackFaults_;
    } catch (...) {
        // A callback that throws must not take the device down with it.
    }
}

void Simulator::WorkerLoop() {
    // Marks this thread so that initMV, exitMV, mvsimFlush and mvsimReset called from a callback
    // fail with MVSIM_E_WRONG_THREAD instead of waiting for this thread.
    tOnWorker = true;
    mutex_.Lock();
    for (;;) {
        while (queue_.empty() && !stopping_) workAvailable_.Wait(mutex_);
        // The loop exits only when stopping and empty, so requests queued before exitMV or
        // mvsimReset are still delivered before the join returns.
        if (queue_.empty()) break;  // stopping, and everything delivered
        Request request = std::move(queue_.front());
        queue_.pop_front();
        // Lets Flush keep waiting while a request is being delivered, even though queue_ is
        // already empty.
        delivering_ = true;
        mutex_.Unlock();
        Deliver(request);
        mutex_.Lock();
        delivering_ = false;
        // Wakes Flush each time the queue drains.
        if (queue_.empty()) workerIdle_.Broadcast();
    }
    workerIdle_.Broadcast();
    mutex_.Unlock();
}

// ---- entry points ------------------------------------------------------------

std::int16_t Simulator::Init(const char* portSettings, const char* initSettings, char* reply) {
    const std::string port = Text(portSettings);
    // Built before any check, so failing calls are logged too.
    const std::string line = "initMV(" + port + "," + Text(initSettings) + ")";
    // On the worker thread, only mutex_ is taken: StopDevice may hold lifecycle_ while joining
    // this very thread, so taking lifecycle_ here would deadlock.
    if (tOnWorker) {
        platform::MutexGuard guard(mutex_);
        AppendLine(callLog_, line);
        return Fail(reply, "initMV", MVSIM_E_WRONG_THREAD);
    }
    // Lock order: lifecycle_ before mutex_, the same as in StopDevice.
    platform::MutexGuard life(lifecycle_);
    platform::MutexGuard guard(mutex_);
    AppendLine(callLog_, line);
    if (initialised_) return Fail(reply, "initMV", MVSIM_E_ALREADY_INITIALISED);
    const SimSettings settings = ReadSimSettings(initSettings);
    // A non-zero SimFailInit is returned as the result (for example "SimFailInit:7" returns 7),
    // nothing else changes and the simulator stays uninitialised.
    if (settings.failInit != 0) {
        WriteReply(reply, "initMV failed, code %d: simulated failure (SimFailInit)", settings.failInit);
        return settings.failInit;
    }
    settings_ = settings;
    // A cassette that already holds more keeps its pieces and takes no more.
    for (std::int32_t& capacity : capacity_) capacity = settings_.capacity;
    portSettings_ = port;
    loggedIn_ = false;
    deviceError_ = false;
    jamArmed_ = false;
    if (settings_.workerThread) {
        // Started under mutex_: the worker's first step takes it, so it sees
        // the simulator fully set up.
        worker_.reset(new (std::nothrow) platform::Thread);
        // Both an allocation failure and a failed start give MVSIM_E_NO_WORKER, with initialised_
        // still false, so initMV can simply be retried.
        if (!worker_ || !worker_->Start([this] { WorkerLoop(); })) {
            worker_.reset();
            return Fail(reply, "initMV", MVSIM_E_NO_WORKER);
        }
    }
    // Set only once the worker is running, so no cash call can queue work before there is a thread
    // to take it.
    initialised_ = true;
    WriteReply(reply, "initMV OK: port %s, payout limit %s, callbacks %s", port.empty() ? "(none)" : port.c_str(),
               settings_.payoutLimit > 0 ? Kronor(settings_.payoutLimit).c_str() : "none",
               settings_.workerThread ? "on the worker thread" : "inline");
    return MVSIM_OK;
}

std::int16_t Simulator::RegisterEvents(MVStatusCallback status, MVErrorCallback error, MVCashLevelCallback cashLevel,
                                       char* reply) {
    platform::MutexGuard guard(mutex_);
    // Only whether each pointer is set is logged. This call is accepted in any state, even before
    // initMV.
    AppendLine(callLog_, Format("registerEventsMV(%s,%s,%s)", status != nullptr ? "set" : "null",
                                error != nullptr ? "set" : "null", cashLevel != nullptr ? "set" : "null"));
    statusCallback_ = status;
    errorCallback_ = error;
    cashLevelCallback_ = cashLevel;
    WriteReply(reply, "registerEventsMV OK");
    return MVSIM_OK;
}

std::int16_t Simulator::Exit(char* reply) { return StopDevice(false, reply); }

std::int16_t Simulator::ResetAll() { return StopDevice(true, nullptr); }

// exitMV and mvsimReset: the worker delivers what is already queued and is
// joined, so that nothing of the library runs once they return.
std::int16_t Simulator::StopDevice(bool resetAll, char* reply) {
    // The call log records exitMV but not mvsimReset, whose restore step clears the logs anyway.
    const char* name = resetAll ? "mvsimReset" : "exitMV";
    if (tOnWorker) {
        platform::MutexGuard guard(mutex_);
        if (!resetAll) AppendLine(callLog_, "exitMV()");
        return Fail(reply, name, MVSIM_E_WRONG_THREAD);
    }
    platform::MutexGuard life(lifecycle_);
    std::unique_ptr<platform::Thread> worker;
    {
        platform::MutexGuard guard(mutex_);
        if (!resetAll) {
            AppendLine(callLog_, "exitMV()");
            // mvsimReset goes ahead even when not initialised; exitMV fails.
            if (!initialised_) return Fail(reply, name, MVSIM_E_NOT_INITIALISED);
            // exitMV returns an open deposit and logs it, while mvsimReset drops the deposit
            // through RestoreDefaultsLocked.
            if (!deposit_.empty()) AppendLine(cashLog_, "exitMV: returned=" + ReturnDeposit());
        }
        initialised_ = false;
        loggedIn_ = false;
        stopping_ = true;
        workAvailable_.Broadcast();
        worker = std::move(worker_);
    }
    // Joined without mutex_, which the worker needs to finish delivering its queue.
    if (worker) worker->Join();
    platform::MutexGuard guard(mutex_);
    // Cleared after the join so that a worker started by a later initMV does not exit at once;
    // during the join, HandOver leaves batches for inline delivery.
    stopping_ = false;
    if (resetAll) RestoreDefaultsLocked();
    WriteReply(reply, "%s OK", name);
    return MVSIM_OK;
}

std::int16_t Simulator::Login(const char* cashRegId, const char* cashierId, const char* logName, char* reply) {
    platform::MutexGuard guard(mutex_);
    AppendLine(callLog_, Format("%s(", logName) + Text(cashRegId) + "," + Text(cashierId) + ")");
    // Login needs no logout first: a second login replaces the ids, and it is allowed while a
    // device error is pending.
    if (!initialised_) return Fail(reply, logName, MVSIM_E_NOT_INITIALISED);
    cashRegId_ = Text(cashRegId);
    cashierId_ = Text(cashierId);
    loggedIn_ = true;
    WriteReply(reply, "%s OK: till %s, cashier %s", logName, cashRegId_.c_str(), cashierId_.c_str());
    return MVSIM_OK;
}

std::int16_t Simulator::Logout(char* reply) {
    Batch batch;
    {
        platform::MutexGuard guard(mutex_);
        AppendLine(callLog_, "logoutMV()");
        if (!initialised_) return Fail(reply, "logoutMV", MVSIM_E_NOT_INITIALISED);
        if (!loggedIn_) return Fail(reply, "logoutMV", MVSIM_E_NOT_LOGGED_IN);
        // Taken before ReturnDeposit empties the deposit, for the reply text.
        const std::int32_t returned = DepositAmountLocked();
        if (!deposit_.empty()) AppendLine(cashLog_, "logoutMV: returned=" + ReturnDeposit());
        loggedIn_ = false;
        // The logout status is kStatusError while a device error is pending, otherwise 0, with
        // amount 0.
        QueueStatus(batch, 0, deviceError_ ? mvlogics::kStatusError : 0, MVSIM_MODE_LOGOUT);
        WriteReply(reply, "logoutMV OK: %s returned", Kronor(returned).c_str());
        HandOver(batch);
    }
    Dispatch(batch);
    return MVSIM_OK;
}

std::int16_t Simulator::Payout(std::int32_t amountDispense, std::int32_t amountDeposit, const char* transactId,
                               char* reply) {
    const std::string text = Text(transactId);
    Batch batch;
    {
        platform::MutexGuard guard(mutex_);
        AppendLine(callLog_, Format("payoutMV(%d,%d,", amountDispense, amountDeposit) + text + ")");
        std::int16_t rc = CheckCashOperation();
        // Checks in order: state, then sign of either amount, then the limit. A limit of 0 or less
        // means no limit, and only the dispensed amount is checked against it.
        if (rc == MVSIM_OK && (amountDispense < 0 || amountDeposit < 0)) rc = MVSIM_E_NEGATIVE_AMOUNT;
        if (rc == MVSIM_OK && settings_.payoutLimit > 0 && amountDispense > settings_.payoutLimit)
            rc = MVSIM_E_ABOVE_LIMIT;
        if (rc != MVSIM_OK) return Fail(reply, "payoutMV", rc);

        // A repayment gives the deposit back; every other payout first
        // stores it, so that the deposited pieces can be paid out again.
        const bool repay = text == kRepayText;
        std::int32_t available[kCassetteCount];
        // Outside a repayment, the deposit is stored before paying, so its pieces count as
        // available. For example, a cassette holding none of a denomination can still pay the one
        // piece of it that is in the deposit.
        for (int i = 0; i < kCassetteCount; ++i) available[i] = counts_[i] + (repay ? 0 : InDeposit(i));
        std::int32_t paid[kCassetteCount];
        // When no exact combination exists, nothing has changed yet and the deposit stays open.
        if (!MakeChange(amountDispense, kDenominations, available, kCassetteCount, paid))
            return Fail(reply, "payoutMV", MVSIM_E_CANNOT_MAKE_CHANGE);

        // The initializer names counts_[0] to counts_[8] one by one, so changing the number of
        // cassettes means changing this list.
        const std::int32_t before[kCassetteCount] = {counts_[0], counts_[1], counts_[2], counts_[3], counts_[4],
                                                     counts_[5], counts_[6], counts_[7], counts_[8]};
        // The deposit amount is recorded before it is stored or returned, for the busy status, the
        // cash log and the reply.
        const std::int32_t held = DepositAmountLocked();
        std::string stored = "-";
        std::string returned = "-";
        if (repay) {
            returned = ReturnDeposit();
        } else {
            std::int32_t pieces[kCassetteCount] = {};
            for (int cassette : deposit_) ++pieces[cassette];
            // Stored before the payout is subtracted. MakeChange kept each paid count within
            // counts_ plus the deposit, so no count goes negative.
            for (int i = 0; i < kCassetteCount; ++i) counts_[i] += pieces[i];
            stored = PiecesText(pieces);
            deposit_.clear();
        }
        bool changed[kCassetteCount];
        for (int i = 0; i < kCassetteCount; ++i) {
            counts_[i] -= paid[i];
            // Compared with the snapshot: when a 20 kr note is deposited and a 20 kr note is paid,
            // that cassette's count does not move and it is not reported.
            changed[i] = counts_[i] != before[i];
        }
        // Space-separated key=value fields that FieldOf in cash_log.h reads up to the next blank;
        // the transaction text comes last because it may itself contain blanks.
        AppendLine(cashLog_,
                   Format("payoutMV: dispense=%d deposit=%d held=%d stored=%s paid=%s returned=%s text=",
                          amountDispense, amountDeposit, held, stored.c_str(), PiecesText(paid).c_str(),
                          returned.c_str()) +
                       text);
        // Busy with the deposit amount, then idle with 0, then any cash-level reports, in that
        // order.
        QueueStatus(batch, held, mvlogics::kStatusBusy, MVSIM_MODE_PAYOUT);
        QueueStatus(batch, 0, 0, MVSIM_MODE_PAYOUT);
        QueueCashLevels(batch, changed);
        WriteReply(reply, "payoutMV OK: paid %s, deposit of %s %s", Kronor(amountDispense).c_str(),
                   Kronor(held).c_str(), repay ? "returned" : "stored");
        HandOver(batch);
    }
    Dispatch(batch);
    return MVSIM_OK;
}

// A change transaction: the deposit goes into the cassettes and its value
// comes back in denominations smaller than its largest piece (a 100 kr note
// as 50s and 20s ...).
std::int16_t Simulator::Change(char* reply) {
    Batch batch;
    {
        platform::MutexGuard guard(mutex_);
        AppendLine(callLog_, "changeMV()");
        std::int16_t rc = CheckCashOperation();
        if (rc == MVSIM_OK && deposit_.empty()) rc = MVSIM_E_DEPOSIT_EMPTY;
        if (rc != MVSIM_OK) return Fail(reply, "changeMV", rc);

        // Cassette indices follow kDenominations, which MakeChange needs in ascending order, so
        // the largest index held is the largest piece.
        int largest = 0;
        for (int cassette : deposit_) largest = cassette > largest ? cassette : largest;
        const std::int32_t value = DepositAmountLocked();
        std::int32_t deposited[kCassetteCount] = {};
        for (int cassette : deposit_) ++deposited[cassette];
        std::int32_t available[kCassetteCount];
        // Only cassettes below the largest piece may pay, including deposited pieces of those
        // smaller denominations. A single 100 kr note must come back in smaller pieces; with 100
        // kr plus a 20 kr piece in the deposit, that 20 kr piece can be part of the change.
        for (int i = 0; i < kCassetteCount; ++i) available[i] = i < largest ? counts_[i] + deposited[i] : 0;
        std::int32_t paid[kCassetteCount];
        // On failure, nothing is stored and the deposit stays open.
        if (!MakeChange(value, kDenominations, available, kCassetteCount, paid))
            return Fail(reply, "changeMV", MVSIM_E_CANNOT_MAKE_CHANGE);

        bool changed[kCassetteCount];
        for (int i = 0; i < kCassetteCount; ++i) {
            counts_[i] += deposited[i] - paid[i];
            // The net movement of each cassette is stored minus paid, and only a non-zero net is
            // reported.
            changed[i] = deposited[i] != paid[i];
        }
        deposit_.clear();
        AppendLine(cashLog_, "changeMV: stored=" + PiecesText(deposited) + " paid=" + PiecesText(paid));
        QueueStatus(batch, value, mvlogics::kStatusBusy, MVSIM_MODE_CHANGE);
        QueueStatus(batch, 0, 0, MVSIM_MODE_CHANGE);
        QueueCashLevels(batch, changed);
        WriteReply(reply, "changeMV OK: %s changed", Kronor(value).c_str());
        HandOver(batch);
    }
    Dispatch(batch);
    return MVSIM_OK;
}

std::int16_t Simulator::Regret(std::int32_t regretType, char* reply) {
    Batch batch;
    {
        platform::MutexGuard guard(mutex_);
        AppendLine(callLog_, Format("regretMV(%d)", regretType));
        std::int16_t rc = CheckCashOperation();
        // Only the last-piece and all-cash regret types are accepted; any other value fails before
        // anything is returned.
        if (rc == MVSIM_OK && regretType != mvlogics::kRegretLastNote && regretType != mvlogics::kRegretAllCash)
            rc = MVSIM_E_UNKNOWN_REGRET_TYPE;
        if (rc == MVSIM_OK && deposit_.empty()) rc = MVSIM_E_DEPOSIT_EMPTY;
        if (rc != MVSIM_OK) return Fail(reply, "regretMV", rc);

        const std::int32_t before = DepositAmountLocked();
        std::string returned;
        if (regretType == mvlogics::kRegretLastNote) {
            std::int32_t pieces[kCassetteCount] = {};
            // The last piece inserted, whether a coin or a note, is the one given back.
            ++pieces[deposit_.back()];
            deposit_.pop_back();
            returned = PiecesText(pieces);
        } else {
            returned = ReturnDeposit();
        }
        const std::int32_t after = DepositAmountLocked();
        AppendLine(cashLog_, Format("regretMV: type=%d returned=%s", regretType, returned.c_str()));
        // Busy with the amount before the regret, then idle with what remains in the deposit (0
        // after a full regret).
        QueueStatus(batch, before, mvlogics::kStatusBusy, MVSIM_MODE_REGRET);
        QueueStatus(batch, after, 0, MVSIM_MODE_REGRET);
        WriteReply(reply, "regretMV OK: %s returned, deposit now %s", Kronor(before - after).c_str(),
                   Kronor(after).c_str());
        HandOver(batch);
    }
    Dispatch(batch);
    return MVSIM_OK;
}

std::int16_t Simulator::Reset(char* reply) {
    Batch batch;
    {
        platform::MutexGuard guard(mutex_);
        AppendLine(callLog_, "resetMV()");
        // resetMV needs no login; it clears the error and any armed jam, keeps the deposit, and
        // reports the deposit amount in its status.
        if (!initialised_) return Fail(reply, "resetMV", MVSIM_E_NOT_INITIALISED);
        const bool hadError = deviceError_;
        deviceError_ = false;
        jamArmed_ = false;
        QueueStatus(batch, DepositAmountLocked(), 0, MVSIM_MODE_RESET);
        WriteReply(reply, "resetMV OK: %s", hadError ? "error cleared" : "no error was pending");
        HandOver(batch);
    }
    Dispatch(batch);
    return MVSIM_OK;
}

std::int16_t Simulator::AskPayout(std::int32_t amount, char* reply) {
    platform::MutexGuard guard(mutex_);
    AppendLine(callLog_, Format("askPayoutMV(%d)", amount));
    std::int16_t rc = MVSIM_OK;
    // Unlike payoutMV, this needs no login and uses only the cassettes, not the deposit. It
    // changes nothing, and the chosen pieces are discarded.
    if (!initialised_)
        rc = MVSIM_E_NOT_INITIALISED;
    else if (deviceError_)
        rc = MVSIM_E_DEVICE_ERROR;
    else if (amount < 0)
        rc = MVSIM_E_NEGATIVE_AMOUNT;
    else if (settings_.payoutLimit > 0 && amount > settings_.payoutLimit)
        rc = MVSIM_E_ABOVE_LIMIT;
    std::int32_t pieces[kCassetteCount];
    if (rc == MVSIM_OK && !MakeChange(amount, kDenominations, counts_, kCassetteCount, pieces))
        rc = MVSIM_E_CANNOT_MAKE_CHANGE;
    if (rc != MVSIM_OK) return Fail(reply, "askPayoutMV", rc);
    WriteReply(reply, "askPayoutMV OK: %s can be paid out", Kronor(amount).c_str());
    return MVSIM_OK;
}

// ---- control interface ---------------------------------------------------------

std::int16_t Simulator::Insert(std::int32_t denomination) {
    Batch batch;
    std::int16_t rc = MVSIM_OK;
    {
        platform::MutexGuard guard(mutex_);
        // A control function: it is not written to the call log and has no reply text, only the
        // returned code.
        rc = CheckCashOperation();
        const int cassette = CassetteOf(denomination);
        if (rc == MVSIM_OK && cassette < 0) rc = MVSIM_E_UNKNOWN_DENOMINATION;
        if (rc != MVSIM_OK) return rc;
        const std::int32_t before = DepositAmountLocked();
        // The jam takes the piece that was being inserted: it is not counted, error status and the
        // error callback follow the busy status, and deviceError_ blocks cash operations until
        // resetMV.
        if (jamArmed_) {
            // The piece sticks while being counted and is not added.
            jamArmed_ = false;
            deviceError_ = true;
            const bool note = cassette >= kFirstNote;
            QueueStatus(batch, before, mvlogics::kStatusBusy, MVSIM_MODE_DEPOSIT);
            QueueStatus(batch, before, mvlogics::kStatusError, MVSIM_MODE_DEPOSIT);
            QueueError(batch, MVSIM_JAM_ERROR_CODE, note ? "Note jam" : "Coin jam",
                       PieceName(cassette) + (note ? " stuck in the note path" : " stuck in the coin path"));
            rc = MVSIM_E_DEVICE_ERROR;
        } else if (counts_[cassette] + InDeposit(cassette) >= capacity_[cassette]) {
            return MVSIM_E_CASSETTE_FULL;
        } else {
            deposit_.push_back(cassette);
            QueueStatus(batch, before, mvlogics::kStatusBusy, MVSIM_MODE_DEPOSIT);
            // The idle status carries the new deposit total.
            QueueStatus(batch, before + denomination, 0, MVSIM_MODE_DEPOSIT);
        }
        HandOver(batch);
    }
    Dispatch(batch);
    return rc;
}

std::int16_t Simulator::InjectJam() {
    platform::MutexGuard guard(mutex_);
    if (!initialised_) return MVSIM_E_NOT_INITIALISED;
    // Armed without a login check; the jam happens on the next mvsimInsert.
    jamArmed_ = true;
    return MVSIM_OK;
}

std::int16_t Simulator::InjectError(std::int32_t errorCode, const char* errorText, const char* extInfo) {
    Batch batch;
    {
        platform::MutexGuard guard(mutex_);
        if (!initialised_) return MVSIM_E_NOT_INITIALISED;
        // Only the error callback is sent, with no status callback, unlike the jam in Insert.
        deviceError_ = true;
        QueueError(batch, errorCode, Text(errorText), Text(extInfo));
        HandOver(batch);
    }
    Dispatch(batch);
    return MVSIM_OK;
}

std::int16_t Simulator::SetCount(std::int32_t denomination, std::int32_t count) {
    platform::MutexGuard guard(mutex_);
    const int cassette = CassetteOf(denomination);
    if (cassette < 0) return MVSIM_E_UNKNOWN_DENOMINATION;
    // Allowed in any state. Pieces of this denomination in the deposit are subtracted from
    // capacity: with capacity 100 and 3 in the deposit, counts above 97 are rejected.
    if (count < 0 || count > capacity_[cassette] - InDeposit(cassette)) return MVSIM_E_BAD_ARGUMENT;
    counts_[cassette] = count;
    return MVSIM_OK;
}

std::int32_t Simulator::GetCount(std::int32_t denomination) {
    platform::MutexGuard guard(mutex_);
    const int cassette = CassetteOf(denomination);
    return cassette < 0 ? -1 : counts_[cassette];
}

std::int32_t Simulator::GetDepositAmount() {
    platform::MutexGuard guard(mutex_);
    return DepositAmountLocked();
}

std::int16_t Simulator::Flush(std::int32_t timeoutMs) {
    // Called on the worker, this would wait for its own delivery to finish.
    if (tOnWorker) return MVSIM_E_WRONG_THREAD;
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed before the lock is taken, so waiting for the lock counts against the
    // timeout. In inline mode queue_ stays empty and delivering_ false, so the loop is skipped.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    platform::MutexGuard guard(mutex_);
    while (!queue_.empty() || delivering_) {
        if (timeoutMs < 0) {
            workerIdle_.Wait(mutex_);
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return MVSIM_E_TIMEOUT;
        // A wait may end early on any broadcast, so the loop rechecks the queue and the time left.
        workerIdle_.WaitFor(mutex_, static_cast<std::uint32_t>(left));
    }
    return MVSIM_OK;
}

std::string Simulator::CallLog() {
    platform::MutexGuard guard(mutex_);
    std::string text;
    // Every line ends in "\n", so an empty log gives an empty text of length 0.
    for (const std::string& line : callLog_) text += line + "\n";
    return text;
}

std::string Simulator::CashLog() {
    platform::MutexGuard guard(mutex_);
    std::string text;
    for (const std::string& line : cashLog_) text += line + "\n";
    return text;
}

void Simulator::ClearLogs() {
    platform::MutexGuard guard(mutex_);
    // Stack faults, counts and the deposit are left as they are; only mvsimReset clears those.
    callLog_.clear();
    cashLog_.clear();
}

}  // namespace mvsim

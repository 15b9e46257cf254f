// The simulated cash recycler behind the exports of mvlogics.dll.  One
// instance per loaded library, as there is one device.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/mvlogics.h"
#include "platform/thread.h"

namespace mvsim {

constexpr int kCassetteCount = 9;
// Swedish kronor in hundredths: coins 1, 2, 5, 10 kr; notes 20 to 500 kr.
constexpr std::int32_t kDenominations[kCassetteCount] = {100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000};
constexpr int kFirstNote = 4;
constexpr std::int32_t kDefaultCoinCount = 50;
constexpr std::int32_t kDefaultNoteCount = 20;
constexpr std::int32_t kDefaultCapacity = 1000;
constexpr std::int32_t kMaxCapacity = 32767;  // counts travel as 16-bit numbers
constexpr std::int32_t kDefaultLowLevel = 10;
// The service object reads a cash-level count above 900 as "high": a low
// level above it would turn low reports into high ones there.
constexpr std::int32_t kMaxLowLevel = 900;
constexpr std::int32_t kDefaultHighLevel = 950;
constexpr std::int32_t kDefaultPayoutLimit = 100000;
constexpr std::size_t kMaxLogLines = 1000;

struct SimSettings {
    std::int32_t payoutLimit = kDefaultPayoutLimit;  // 0 or less: no limit
    bool workerThread = true;
    std::int32_t lowLevel = kDefaultLowLevel;
    std::int32_t highLevel = kDefaultHighLevel;
    std::int32_t capacity = kDefaultCapacity;  // of every cassette
    std::int16_t failInit = 0;
};

// Applies an init settings text to the defaults; unknown keys and values
// that do not read are ignored.
SimSettings ReadSimSettings(const char* initSettings);

class Simulator {
public:
    Simulator();
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // The entry points; reply may be null, texts may be null.
    std::int16_t Init(const char* portSettings, const char* initSettings, char* reply);
    std::int16_t RegisterEvents(MVStatusCallback status, MVErrorCallback error, MVCashLevelCallback cashLevel,
                                char* reply);
    std::int16_t Exit(char* reply);
    std::int16_t Login(const char* cashRegId, const char* cashierId, const char* logName, char* reply);
    std::int16_t Logout(char* reply);
    std::int16_t Payout(std::int32_t amountDispense, std::int32_t amountDeposit, const char* transactId,
                        char* reply);
    std::int16_t Change(char* reply);
    std::int16_t Regret(std::int32_t regretType, char* reply);
    std::int16_t Reset(char* reply);
    std::int16_t AskPayout(std::int32_t amount, char* reply);

    // The control interface of mvsim.h.
    std::int16_t Insert(std::int32_t denomination);
    std::int16_t InjectJam();
    std::int16_t InjectError(std::int32_t errorCode, const char* errorText, const char* extInfo);
    std::int16_t SetCount(std::int32_t denomination, std::int32_t count);
    std::int32_t GetCount(std::int32_t denomination);
    std::int32_t GetDepositAmount();
    std::int16_t Flush(std::int32_t timeoutMs);
    std::string CallLog();
    std::string CashLog();
    void ClearLogs();
    std::int16_t ResetAll();
    std::int32_t StackFaults() const { return stackFaults_.load(); }

private:
    enum class Kind { Status, Error, CashLevel };
    // One callback to make, with the callback registered when it was made.
    struct Request {
        Kind kind = Kind::Status;
        MVStatusCallback status = nullptr;
        MVErrorCallback error = nullptr;
        MVCashLevelCallback cashLevel = nullptr;
        std::int32_t value = 0;  // amount, error code or denomination
        std::int16_t code = 0;   // status or count
        std::int16_t mode = 0;
        std::string text;
        std::string extra;
    };
    using Batch = std::vector<Request>;

    // All below: hold mutex_.
    void QueueStatus(Batch& batch, std::int32_t amount, std::int16_t status, std::int16_t mode);
    void QueueError(Batch& batch, std::int32_t code, const std::string& text, const std::string& extra);
    void QueueCashLevels(Batch& batch, const bool changed[kCassetteCount]);
    std::int32_t DepositAmountLocked() const;
    std::int32_t InDeposit(int cassette) const;
    std::string ReturnDeposit();  // empties the deposit, returns its pieces as text
    std::int16_t CheckCashOperation() const;
    // Hands the batch to the worker when one runs; what is left is delivered
    // inline by Dispatch after the lock is released.
    void HandOver(Batch& batch);
    void RestoreDefaultsLocked();

    // Lock not held.
    void Dispatch(Batch& batch);
    void Deliver(const Request& request);
    void WorkerLoop();
    std::int16_t StopDevice(bool resetAll, char* reply);

    platform::Mutex lifecycle_;  // initMV, exitMV and reset one at a time
    platform::Mutex mutex_;      // everything below
    platform::ConditionVariable workAvailable_;
    platform::ConditionVariable workerIdle_;
    std::unique_ptr<platform::Thread> worker_;
    std::deque<Request> queue_;
    bool delivering_ = false;
    bool stopping_ = false;

    MVStatusCallback statusCallback_ = nullptr;
    MVErrorCallback errorCallback_ = nullptr;
    MVCashLevelCallback cashLevelCallback_ = nullptr;
    // Callbacks that left the stack pointer moved (i686: not __cdecl).
    std::atomic<std::int32_t> stackFaults_{0};

    bool initialised_ = false;
    bool loggedIn_ = false;
    bool deviceError_ = false;
    bool jamArmed_ = false;
    SimSettings settings_;
    std::string portSettings_;
    std::string cashRegId_;
    std::string cashierId_;
    std::int32_t counts_[kCassetteCount] = {};
    std::int32_t capacity_[kCassetteCount] = {};
    std::vector<int> deposit_;  // cassette index of each inserted piece, in order
    std::deque<std::string> callLog_;
    std::deque<std::string> cashLog_;
};

Simulator& TheSimulator();

// Index of a denomination in kDenominations, or -1.
int CassetteOf(std::int32_t denomination);

// "20 kr note", "5 kr coin".
std::string PieceName(int cassette);

}  // namespace mvsim

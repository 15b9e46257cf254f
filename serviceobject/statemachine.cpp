// The service object's state machine: every state-changing request becomes
// one SOEvent, checked against the current state and carried out through
// the adapter's Perform... operations.
//
// The current state is read once, at the start, and no lock is held while
// the device-logic library is called.  The device callbacks may report an
// error (SetErrorState) on their own thread while a request runs.  A request
// that keeps the device in service (claim, enable, deposit steps, the error
// reset) writes its new state under eventLock and, when an error was
// reported meanwhile, leaves the object in SOStateError with the new state
// as the one a reset returns to: the error is not lost.  The steps that take
// the device out of service (disable, release, close) still win over such an
// error, since nothing is left to reset.
#include <cstdint>

#include "serviceobject/so.h"

namespace {

const char kPrefix[] = "CMintVaultSO::RequestChangeSOState: ";

void Info(const char* message) { WriteTracef(TraceInfo, "%s%s", kPrefix, message); }
void Error(const char* message) { WriteTracef(TraceError, "%s%s", kPrefix, message); }

// OPOS result codes used here.
constexpr std::int32_t kSuccess = 0;
constexpr std::int32_t kClosed = 101;
constexpr std::int32_t kNotClaimed = 103;
constexpr std::int32_t kDisabled = 105;
constexpr std::int32_t kIllegal = 106;
constexpr std::int32_t kFailure = 111;
constexpr std::int32_t kOpenResultSpecific = 450;  // OPOS_ORS_SPECIFIC

// OPOS State values.
constexpr std::int32_t kStateClosed = 1;
constexpr std::int32_t kStateIdle = 2;

// DepositStatus values.
constexpr std::int32_t kDepositStart = 1;
constexpr std::int32_t kDepositEnd = 2;
constexpr std::int32_t kDepositCount = 4;

}  // namespace

std::int32_t CMintVaultSO::PerformOpenSO() {
    DeviceStatus = 0;
    FullStatus = 0;
    return 0;
}

std::int32_t CMintVaultSO::PerformCloseSO() { return 0; }

std::int32_t CMintVaultSO::RequestChangeSOState(SOEvent eSOEvent, std::int32_t value1, std::int32_t value2,
                                                const std::string& text) {
    const SOState current = soState.load();
    const std::uint32_t errorsAtStart = errorReports.load();
    WriteTracef(TraceInfo, "%sCurrent State: %s. Event signaled: %s", kPrefix, GetSOStateName(current),
                GetSOEventName(eSOEvent));

    // Runs one operation: its result becomes ResultCodeExtended; a failure
    // writes the message and ends the request with OPOS_E_FAILURE.
    auto run = [this](std::int32_t result, const char* failMessage) {
        ResultCodeExtended = result;
        if (result == 0) return true;
        Error(failMessage);
        ResultCode = kFailure;
        return false;
    };
    auto refuse = [this](std::int32_t code, const char* message) {
        Error(message);
        ResultCode = code;
        ResultCodeExtended = 3;
        return ResultCode;
    };
    auto succeed = [this]() {
        ResultCode = kSuccess;
        return ResultCode;
    };
    // Enters `target`, a state in which the device stays in service; false
    // when the device reported an error meanwhile and the object stays in
    // SOStateError, to return to `target` after a reset.
    auto enterInService = [errorsAtStart](SOState target) {
        platform::LockGuard guard(eventLock);
        if (errorReports.load() == errorsAtStart) {
            soState = target;
            return true;
        }
        soStateBeforeError = target;
        soState = SOStateError;
        WriteTracef(TraceError, "%sDevice error reported during the request. State stays SOStateError; "
                    "state after error reset will be: %s", kPrefix, GetSOStateName(target));
        return false;
    };
    auto closedStep = []() {
        Info("State change: Opened - > Closed");
        soState = SOStateClosed;
        State = kStateClosed;
    };
    auto releaseStep = [this]() {
        Info("State change: Claimed - > Opened");
        Claimed = 0;
        soState = SOStateOpened;
    };
    auto disableStep = [this]() {
        Info("State change: Enabled - > Claimed");
        DeviceEnabled = 0;
        soState = SOStateClaimed;
    };
    auto regretReply = [&]() {
        if (!run(PerformDirectRegretSO(value1), "(Event=SOEventDirectRegret) Failed to Regret")) return ResultCode;
        Info("(Event=SOEventDirectRegret) Regret ok");
        return succeed();
    };
    auto resetReply = [&]() {
        if (!run(PerformDirectResetSO(), "(Event=SOEventDirectReset) Failed to Reset")) return ResultCode;
        Info("(Event=SOEventDirectReset) Reset ok");
        return succeed();
    };

    switch (current) {
    case SOStateClosed:
        if (eSOEvent != SOEventOpen)
            return refuse(kClosed, "Before a successful Open no other methods may be invoked");
        ResultCodeExtended = PerformOpenSO();
        if (ResultCodeExtended != 0) {
            Error("(Event=SOEventOpen) Failed to Open SO");
            ResultCode = kFailure;
            OpenResult = kOpenResultSpecific + ResultCodeExtended;
            return ResultCode;
        }
        Info("State change: Closed - > Opened");
        soState = SOStateOpened;
        State = kStateIdle;
        OpenResult = 0;
        return succeed();

    case SOStateOpened:
        switch (eSOEvent) {
        case SOEventClaim:
            if (!run(PerformClaimSO(), "(Event=SOEventClaim) Failed to Claim SO")) return ResultCode;
            Info("State change: Opened - > Claimed");
            Claimed = 1;
            enterInService(SOStateClaimed);
            return succeed();
        case SOEventClose:
            if (!run(PerformCloseSO(), "(Event=SOEventClose) Failed to Close SO")) return ResultCode;
            closedStep();
            return succeed();
        default:
            return refuse(kNotClaimed, "Before a successful Claim no other methods (than Close) may be invoked");
        }

    case SOStateClaimed:
        switch (eSOEvent) {
        case SOEventEnableDevice:
            if (!run(PerformEnableSO(), "(Event=SOEventEnableDevice) Failed to Enable SO")) return ResultCode;
            Info("State change: Claimed - > Enabled");
            DeviceEnabled = 1;
            enterInService(SOStateEnabled);
            return succeed();
        case SOEventRelease:
            if (!run(PerformReleaseSO(), "(Event=SOEventRelease) Failed to Release SO")) return ResultCode;
            releaseStep();
            return succeed();
        case SOEventClose:
            if (!run(PerformReleaseSO(), "(Event=SOEventClose) Failed to Release SO")) return ResultCode;
            releaseStep();
            if (!run(PerformCloseSO(), "(Event=SOEventClose) Failed to Close SO")) return ResultCode;
            closedStep();
            return succeed();
        case SOEventDirectReset:
            return resetReply();
        default:
            return refuse(kDisabled,
                          "Before a successful Enable no other methods (than Close,Release) may be invoked");
        }

    case SOStateEnabled:
        switch (eSOEvent) {
        case SOEventBeginDeposit:
            Info("State change: Enabled - > ReceiveMoneyWait");
            DepositAmount = 0;
            enterInService(SOStateReceiptMoneyWait);
            DepositStatus = kDepositStart;
            ResultCodeExtended = 0;
            return succeed();
        case SOEventDispenceChange:
            if (!run(PerformDispenceChangeSO(value1), "(Event=SOEventDispenceChange) Failed to Dispence Change"))
                return ResultCode;
            Info("(Event=SOEventDispenceChange) Dispenced Change ok");
            return succeed();
        case SOEventDirectPayout:
            if (!run(PerformDirectPayoutSO(value1, value2, text), "(Event=SOEventDirectPayout) Failed to Payout"))
                return ResultCode;
            Info("(Event=SOEventDirectPayout) Payout ok");
            return succeed();
        case SOEventDirectChange:
            if (!run(PerformDirectChangeSO(), "(Event=SOEventDirectChange) Failed to Change")) return ResultCode;
            Info("(Event=SOEventDirectChange) Change ok");
            return succeed();
        case SOEventDirectRegret:
            return regretReply();
        case SOEventDirectReset:
            return resetReply();
        case SOEventDisableDevice:
            Info("Current State = SOStateEnabled. (eSOEvent == SOEventDisableDevice). Calling PerformDisableSO()");
            if (!run(PerformDisableSO(), "(Event=SOEventDisableDevice) Failed to Disable SO")) return ResultCode;
            disableStep();
            return succeed();
        case SOEventRelease:
            if (!run(PerformDisableSO(), "(Event=SOEventRelease) Failed to Disable SO")) return ResultCode;
            disableStep();
            if (!run(PerformReleaseSO(), "(Event=SOEventRelease) Failed to Release SO")) return ResultCode;
            releaseStep();
            return succeed();
        case SOEventClose:
            if (!run(PerformDisableSO(), "(Event=SOEventClose) Failed to Disable SO")) return ResultCode;
            disableStep();
            if (!run(PerformReleaseSO(), "(Event=SOEventClose) Failed to Release SO")) return ResultCode;
            releaseStep();
            if (!run(PerformCloseSO(), "(Event=SOEventClose) Failed to Close SO")) return ResultCode;
            closedStep();
            return succeed();
        default:
            return refuse(kIllegal, "Invalid State event");
        }

    case SOStateReceiptMoneyWait:
        switch (eSOEvent) {
        case SOEventFixDeposit:
            Info("State change: ReceiptMoneyWait - > FixDeposit");
            DepositAmount = reportedAmount.load();
            enterInService(SOStateFixDeposit);
            DepositStatus = kDepositCount;
            ResultCodeExtended = 0;
            return succeed();
        case SOEventDirectRegret:
            return regretReply();
        case SOEventDirectReset:
            return resetReply();
        default:
            return refuse(kIllegal, "Invalid State event");
        }

    case SOStateFixDeposit:
        switch (eSOEvent) {
        case SOEventFixDeposit:
            DepositAmount = reportedAmount.load();
            ResultCodeExtended = 0;
            return succeed();
        case SOEventEndDepositChange:
        case SOEventEndDepositNoChange:
        case SOEventEndDepositRepay:
            if (!run(PerformEndDeposit(eSOEvent), "(Event=SOEventEndDepositNoChange) Failed to End with no change"))
                return ResultCode;
            Info("State change: FixDeposit - > Enabled");
            DepositStatus = kDepositEnd;
            enterInService(SOStateEnabled);
            return succeed();
        case SOEventDirectRegret:
            return regretReply();
        case SOEventDirectReset:
            return resetReply();
        default:
            return refuse(kIllegal, "Invalid State event");
        }

    case SOStateError:
        if (eSOEvent != SOEventDirectReset) return refuse(kIllegal, "Invalid State event");
        if (!run(PerformDirectResetSO(), "(Event=SOEventReset) Failed to Reset")) return ResultCode;
        {
            const SOState saved = soStateBeforeError.load();
            WriteTracef(TraceInfo, "%sState before error was: %s", kPrefix, GetSOStateName(saved));
            if (enterInService(saved)) {
                WriteTracef(TraceInfo, "%sState after error reset is: %s", kPrefix, GetSOStateName(saved));
                State = saved > SOStateClosed ? kStateIdle : kStateClosed;
            }
        }
        return succeed();
    }

    // soState holds only the values above; anything else is refused like an
    // unknown event.
    return refuse(kIllegal, "Invalid State event");
}

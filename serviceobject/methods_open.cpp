// The OPOS methods that open, claim, check, clear and close the device, the
// control object's own freeze of events, and the open result.
#include <string>

#include "interfaces/opos.h"
#include "serviceobject/events.h"
#include "serviceobject/methods_text.h"
#include "serviceobject/so.h"

std::atomic<CMintVaultSO*> CMintVaultSO::coDispatchOwner{nullptr};

namespace {
const char kBannerRule[] = "==============================================================";  // 62
static_assert(sizeof kBannerRule == 63, "the banner rule is 62 characters");
const char kCashChanger[] = "CashChanger";
// How long a destroyed instance waits for a device thread's event delivery.
constexpr std::uint32_t kCOCallWaitMs = 2000;

bool ClaimedOrLater() { return CMintVaultSO::soState.load() >= SOStateClaimed; }
}  // namespace

std::int32_t CMintVaultSO::OpenService(BSTR DeviceClass, BSTR DeviceName, IDispatch* pDispatch) {
    const std::string deviceClass = platform::BstrToAnsi(DeviceClass);
    WriteTracef(TraceIn, "CMintVaultSO::OpenService(DeviceClass=%s, DeviceName=%s)",
                DeviceClass == nullptr ? so_methods::kNullArgument : deviceClass.c_str(),
                platform::BstrToAnsi(DeviceName).c_str());

    if (IsSOOpened()) {
        WriteTrace("CMintVaultSO::OpenService - Error: Device is already opened", TraceError);
        ResultCode = opos::OPOS_E_ILLEGAL;
        ResultCodeExtended = 2;
        OpenResult = opos::OPOS_OR_ALREADYOPEN;
        return ResultCode;
    }

    bool badClass = true;
    if (DeviceClass == nullptr) {
        WriteTrace("CMintVaultSO::OpenService - Error: Device class string is null", TraceError);
    } else if (deviceClass.empty()) {
        WriteTrace("CMintVaultSO::OpenService - Error: Device class string is empty", TraceError);
    } else if (deviceClass != kCashChanger) {
        WriteTrace("CMintVaultSO::OpenService - Error: DeviceClass is not CashChanger", TraceError);
        WriteTracef(TraceError, "CMintVaultSO::OpenService - Error: Device class in was: %s",
                    deviceClass.c_str());
    } else {
        badClass = false;
    }
    if (badClass) {
        ResultCode = opos::OPOS_E_NOEXIST;
        ResultCodeExtended = 2;
        OpenResult = opos::OPOS_OR_REGBADNAME;
        return ResultCode;
    }

    // The queues keep the control object's pointer without a reference of
    // their own: the control object holds us, and a reference back would
    // keep both alive.
    dataEventQueue.SetCODispatch(pDispatch);
    warnErrEventQueue.SetCODispatch(pDispatch);
    coDispatchOwner = this;

    RequestChangeSOState(SOEventOpen, -1, -1, std::string());
    if (ResultCode != opos::OPOS_SUCCESS)
        WriteTrace("CMintVaultSO::OpenService - ChangeSOState failed", TraceError);
    OpenResult = 0;
    ResultCodeExtended = 0;
    return ResultCode;
}

std::int32_t CMintVaultSO::CloseService() {
    WriteTrace("CMintVaultSO::CloseService()", TraceIn);
    RequestChangeSOState(SOEventClose, -1, -1, std::string());
    if (ResultCode == opos::OPOS_SUCCESS) {
        WriteTrace("CMintVaultSO::CloseService - Closing event handlers", TraceInfo);
        dataEventQueue.ClearCODispatch();
        warnErrEventQueue.ClearCODispatch();
        coDispatchOwner = nullptr;
        WriteTrace(kBannerRule, TraceBanner);
        WriteTrace("Session Ending", TraceBanner);
    } else {
        WriteTrace("CMintVaultSO::CloseService - ChangeSOState failed - Returning", TraceError);
    }
    return ResultCode;
}

std::int32_t CMintVaultSO::Close() {
    WriteTrace("CMintVaultSO::Close()", TraceIn);
    WriteTrace("CMintVaultSO::Close - earlier than OPOS 1.5", TraceInfo);
    return CloseService();
}

std::int32_t CMintVaultSO::ClaimDevice(std::int32_t Timeout) {
    // The claim waits as long as the device-logic library takes; Timeout is
    // only traced.
    WriteTracef(TraceIn, "CMintVaultSO::ClaimDevice(Timeout=%d)", static_cast<int>(Timeout));
    RequestChangeSOState(SOEventClaim, -1, -1, std::string());
    if (ResultCode != opos::OPOS_SUCCESS)
        WriteTrace("CMintVaultSO::ClaimDevice - ChangeSOState failed - Returning", TraceError);
    return ResultCode;
}

std::int32_t CMintVaultSO::Claim(std::int32_t Timeout) {
    WriteTracef(TraceIn, "CMintVaultSO::Claim(Timeout=%d)", static_cast<int>(Timeout));
    WriteTrace("CMintVaultSO::Claim - earlier than OPOS 1.5", TraceInfo);
    return ClaimDevice(Timeout);
}

std::int32_t CMintVaultSO::ReleaseDevice() {
    WriteTrace("CMintVaultSO::ReleaseDevice()", TraceIn);
    RequestChangeSOState(SOEventRelease, -1, -1, std::string());
    if (ResultCode != opos::OPOS_SUCCESS)
        WriteTrace("CMintVaultSO::ReleaseDevice - ChangeSOState failed - Returning", TraceError);
    else
        RemoveEnqueuedEvents();
    return ResultCode;
}

std::int32_t CMintVaultSO::ReleaseOpos() {
    WriteTrace("CMintVaultSO::Release()", TraceIn);
    WriteTrace("CMintVaultSO::Release - earlier than OPOS 1.5", TraceInfo);
    return ReleaseDevice();
}

std::int32_t CMintVaultSO::CheckHealth(std::int32_t Level) {
    WriteTracef(TraceIn, "CMintVaultSO::CheckHealth(Level=%d)", static_cast<int>(Level));
    if (!ClaimedOrLater()) {
        ResultCode = opos::OPOS_E_NOTCLAIMED;
        ResultCodeExtended = 3;
        return ResultCode;
    }
    switch (Level) {
    case opos::OPOS_CH_INTERNAL:
        WriteTrace("CMintVaultSO::CheckHealth - OPOS_CH_INTERNAL", TraceError);
        CheckHealthText = "Internal HCheck: Not supported";
        break;
    case opos::OPOS_CH_EXTERNAL:
        WriteTrace("CMintVaultSO::CheckHealth - OPOS_CH_EXTERNAL", TraceError);
        CheckHealthText = "External HCheck: Not supported";
        break;
    case opos::OPOS_CH_INTERACTIVE:
        WriteTrace("CMintVaultSO::CheckHealth - OPOS_CH_INTERACTIVE", TraceError);
        CheckHealthText = "Interactive HCheck: Not supported";
        break;
    default:
        WriteTrace("CMintVaultSO::CheckHealth - undefined input param", TraceError);
        CheckHealthText = "[Error]";
        break;
    }
    ResultCode = opos::OPOS_E_ILLEGAL;
    ResultCodeExtended = 3;
    return ResultCode;
}

std::int32_t CMintVaultSO::ClearInput() {
    WriteTrace("CMintVaultSO::ClearInput()", TraceIn);
    if (!ClaimedOrLater()) {
        ResultCode = opos::OPOS_E_NOTCLAIMED;
        ResultCodeExtended = 3;
        return ResultCode;
    }
    RemoveEnqueuedEvents();
    ResultCode = opos::OPOS_SUCCESS;
    ResultCodeExtended = 0;
    return ResultCode;
}

std::int32_t CMintVaultSO::ClearOutput() {
    WriteTrace("CMintVaultSO::ClearOutput()", TraceIn);
    if (!ClaimedOrLater()) {
        ResultCode = opos::OPOS_E_NOTCLAIMED;
        ResultCodeExtended = 3;
        return ResultCode;
    }
    // Nothing is ever held for output.
    ResultCode = opos::OPOS_SUCCESS;
    ResultCodeExtended = 0;
    return ResultCode;
}

std::int32_t CMintVaultSO::GetOpenResult() {
    WriteTrace("CMintVaultSO::GetOpenResult()", TraceIn);
    ResultCode = opos::OPOS_SUCCESS;
    ResultCodeExtended = 0;
    return OpenResult;
}

std::int32_t CMintVaultSO::COFreezeEvents(VARIANT_BOOL Freeze) {
    WriteTracef(TraceIn, "CMintVaultSO::COFreezeEvents(Freeze=%s)", Freeze != 0 ? "true" : "false");
    if (!ClaimedOrLater()) {
        ResultCode = opos::OPOS_E_NOTCLAIMED;
        ResultCodeExtended = 3;
        return ResultCode;
    }
    coFreezeEvents = Freeze != 0 ? 1 : 0;
    if (coFreezeEvents == 0 && FreezeEvents == 0) {
        WriteTrace("CMintVaultSO::COFreezeEvents - No FreezeEvent set", TraceInfo);
        ReleaseFrozenEvents();
    } else {
        WriteTrace("CMintVaultSO::COFreezeEvents - Some FreezeEvent set", TraceInfo);
        eventsFrozen = 1;
    }
    ResultCode = opos::OPOS_SUCCESS;
    ResultCodeExtended = 0;
    return ResultCode;
}

// Status-update and DirectIO events go out before the data events, and the
// data events only while the application lets them through.
void CMintVaultSO::ReleaseFrozenEvents() {
    eventsFrozen = 0;
    DeliverEnqueuedWarnErrEvents();
    if (DataEventEnabled.load() != 0) DeliverEnqueuedDataEvents();
}

// An instance destroyed while still open must not leave the queues pointing
// at its control object, which may go away with it: later callbacks would
// call through a dangling pointer.  Only the instance whose open set the
// pointer clears it, so a later open by another instance stays intact.
void CMintVaultSO::ForgetCODispatchOnDestroy() {
    CMintVaultSO* self = this;
    if (!coDispatchOwner.compare_exchange_strong(self, nullptr)) return;
    WriteTrace("CMintVaultSO::~CMintVaultSO - Closing event handlers", TraceInfo);
    {
        platform::LockGuard guard(eventLock);
        dataEventQueue.ClearCODispatch();
        warnErrEventQueue.ClearCODispatch();
    }
    // A device thread may have taken the pointer just before and still be
    // calling the control object; it may go away as soon as we return.  The
    // wait is bounded: a control object that hands such a call to the very
    // thread that destroys us would otherwise hang both.
    if (!MVOposEvent::WaitForCOCalls(kCOCallWaitMs))
        WriteTrace("CMintVaultSO::~CMintVaultSO - An event delivery to the control object is still running",
                   TraceError);
}

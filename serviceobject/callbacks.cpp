// The device-logic library's three callbacks: they update the class-wide
// state and turn the library's reports into events for the control object.
// They may run on a thread of the library's own; the firing functions
// serialise themselves with eventLock, and the values written here are
// atomics.  Nothing may escape into the library: no exception, no overrun
// from a long or missing text.
#include "serviceobject/events.h"
#include "serviceobject/so.h"
#include "serviceobject/trace/trace.h"

namespace {

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// Above this many notes or coins of a denomination the level counts as high.
constexpr std::int16_t kLowLevelLimit = 900;

constexpr std::int32_t kStatusNearEmpty = 12;  // CHAN_STATUS_NEAREMPTY
constexpr std::int32_t kStatusNearFull = 22;   // CHAN_STATUS_NEARFULL

// DirectIO event numbers sent to the application.
constexpr std::int32_t kDirectIOLowLevel = 1;
constexpr std::int32_t kDirectIOHighLevel = 2;
constexpr std::int32_t kDirectIODeviceError = 3;

}  // namespace

extern "C" void MV_CDECL mvStatusEvent(std::int32_t amount, std::int16_t status, std::int16_t mode) {
    try {
        WriteTracef(TraceCallback, "mvStatusEvent: amount=%d, status=%d, mode=%d", static_cast<int>(amount),
                    static_cast<int>(status), static_cast<int>(mode));
        CMintVaultSO::SetBusyState(status);
        if (status == mvlogics::kStatusError) {
            WriteTrace("MV has Status Error", TraceInfo);
            CMintVaultSO::SetErrorState();
        }
        CMintVaultSO::reportedAmount = amount;

        EventItem item;
        item.type = EventItem::Data;
        item.number = amount;
        CMintVaultSO::FireDataEvent(item);
    } catch (...) {
        WriteTrace("mvStatusEvent - unexpected failure", TraceError);
    }
}

extern "C" void MV_CDECL mvErrorEvent(std::int32_t errorCode, const char* errorText, const char* extInfo) {
    try {
        WriteTracef(TraceCallback, "mvErrorEvent: errorCode=%d, errorText=%s, extInfo=%s", static_cast<int>(errorCode),
                    OrEmpty(errorText), OrEmpty(extInfo));
        CMintVaultSO::SetErrorState();

        EventItem item;
        item.type = EventItem::DirectIO;
        item.number = kDirectIODeviceError;
        item.data = errorCode;
        item.text = OrEmpty(errorText);
        CMintVaultSO::FireWarnErrEvent(item);
    } catch (...) {
        WriteTrace("mvErrorEvent - unexpected failure", TraceError);
    }
}

extern "C" void MV_CDECL mvCashLevelEvent(std::int32_t denomination, std::int16_t numberOf, const char* addInfo) {
    try {
        WriteTracef(TraceCallback, "mvCashLevelEvent: denomination=%d, numberOf=%d, addInfo=%s, SOState=%d",
                    static_cast<int>(denomination), static_cast<int>(numberOf), OrEmpty(addInfo),
                    static_cast<int>(CMintVaultSO::soState.load()));
        if (!CMintVaultSO::IsSOEnabled()) {
            WriteTrace("MintVaultSO:mvCashLevelEvent: Device is not enabled. Not firing event.", TraceInfo);
            return;
        }
        if (CMintVaultSO::deviceBeingDisabled.load()) {
            WriteTrace("MintVaultSO:mvCashLevelEvent: Device is being disabled. Not firing event.", TraceInfo);
            return;
        }

        const bool low = numberOf <= kLowLevelLimit;
        EventItem status;
        status.type = EventItem::StatusUpdate;
        EventItem directIO;
        directIO.type = EventItem::DirectIO;
        directIO.data = denomination;
        directIO.text = OrEmpty(addInfo);
        if (low) {
            CMintVaultSO::DeviceStatus = kStatusNearEmpty;
            status.number = kStatusNearEmpty;
            directIO.number = kDirectIOLowLevel;
        } else {
            CMintVaultSO::FullStatus = kStatusNearFull;
            status.number = kStatusNearFull;
            directIO.number = kDirectIOHighLevel;
        }
        CMintVaultSO::FireWarnErrEvent(status);
        CMintVaultSO::FireWarnErrEvent(directIO);
    } catch (...) {
        WriteTrace("mvCashLevelEvent - unexpected failure", TraceError);
    }
}

// The three event handlers, the overall status text and the jam commands.
#include <string>

#include "bridge/state.h"
#include "bridge/text.h"
#include "platform/com_util.h"
#include "platform/dialog.h"
#include "platform/locale.h"
#include "platform/text.h"

namespace bridge {

namespace {

// Event numbers as HandleDirectIOEvent compares them with eventNumber.
constexpr std::int32_t kEventLowLevel = 1;
constexpr std::int32_t kEventHighLevel = 2;
constexpr std::int32_t kEventDeviceError = 3;
// A data event with this status carries no amount: the host gets null text and LastAmount keeps
// its value.
constexpr std::int32_t kNoAmount = -1;
constexpr std::int32_t kDirectIOJamQuery = 2500;
constexpr std::int32_t kDirectIOJamReset = 2503;
constexpr std::int32_t kDirectIOPartEmpty = 2504;
constexpr std::int32_t kExtendedJam = 3;

// What every handler ends with: data events on again, and the host told.
void EnableDataEventsAndCall(ChangerControl* changer, const std::string& text) {
    // changer is null when the event arrives after TronaFree; then only the host is told.
    if (changer != nullptr) changer->SetBool(kDataEventEnabled, true);
    CallHost(text);
}

void StoreStatusText(BSTR* statusText, const std::wstring& text) {
    // Frees whatever string the caller passed in before storing the new one; an empty text is
    // stored as null.
    SysFreeString(*statusText);
    *statusText = text.empty() ? nullptr : SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

bool OverallStatus(BSTR* statusText) {
    if (statusText == nullptr) return false;
    const std::shared_ptr<ChangerControl> changer = HeldChanger();
    if (!changer) return false;
    ChangerControl& c = *changer;
    std::wstring text;
    // The jam test comes first, so a jam outranks every level state; a failed jam query or the
    // answer "JAM" gives the jam text, and any other answer gives "Fatalt fel".
    if (c.GetNumber(kDeviceStatus) == CHAN_STATUS_JAM || c.GetNumber(kResultCodeExtended) == kExtendedJam) {
        std::int32_t data = 0;
        std::wstring answer;
        const std::int32_t rc = c.DirectIO(kDirectIOJamQuery, &data, &answer);
        text = rc != OPOS_SUCCESS || answer == L"JAM" ? L"Sedel/mynt fastnat" : L"Fatalt fel";
    } else if (c.GetNumber(kFullStatus) == CHAN_STATUS_FULL || LastStatus == CHAN_STATUS_FULL) {
        text = L"Full";
    } else if (c.GetNumber(kDeviceStatus) == CHAN_STATUS_EMPTY || LastStatus == CHAN_STATUS_EMPTY) {
        text = L"Tom";
    } else if (c.GetNumber(kDeviceStatus) == CHAN_STATUS_NEAREMPTY || LastStatus == CHAN_STATUS_NEAREMPTY) {
        text = L"L\u00e5g";
    } else if (c.GetNumber(kFullStatus) == CHAN_STATUS_NEARFULL || LastStatus == CHAN_STATUS_NEARFULL) {
        text = L"H\u00f6g";
    } else if (c.GetNumber(kDeviceStatus) == OPOS_E_OFFLINE || LastStatus == OPOS_E_OFFLINE) {
        text = L"Offline";
    } else {
        text = L"Ok";
    }
    StoreStatusText(statusText, text);
    // Cleared after reading, so a state reported by an event shows in one overall status only.
    LastStatus = 0;
    return true;
}

bool ResetJam() {
    const std::shared_ptr<ChangerControl> changer = HeldChanger();
    if (!changer) return false;
    // Only the device status counts here; a jam shown only in the extended result code gives
    // false.
    if (changer->GetNumber(kDeviceStatus) != CHAN_STATUS_JAM) return false;
    return SendJamReset(*changer) == OPOS_SUCCESS;
}

bool PartEmpty() {
    const std::shared_ptr<ChangerControl> changer = HeldChanger();
    if (!changer) return false;
    std::int32_t data = 0;
    std::wstring text = L"F";
    // The part-empty command is sent with the text "F", and the result is only whether the call
    // succeeded.
    return changer->DirectIO(kDirectIOPartEmpty, &data, &text) == OPOS_SUCCESS;
}

}  // namespace

void TTronaDataEvent::HandleDataEvent(std::int32_t status) noexcept {
    try {
        const std::shared_ptr<ChangerControl> changer = HeldChanger();
        std::string text;
        if (status != kNoAmount) {
            // Formatted with the locale's separator: a status of 12350 gives "123,5" with ','.
            text = AmountText(status, platform::DecimalSeparator());
            LastAmount = status;
        }
        EnableDataEventsAndCall(changer.get(), text);
    } catch (...) {
    }
}

void TTronaStatusUpdateEvent::HandleStatusUpdateEvent(std::int32_t data) noexcept {
    try {
        LastStatus = data;
        // A status update is only recorded and the host is told with null text, leaving data
        // events untouched.
        CallHost(std::string());
    } catch (...) {
    }
}

void TTronaDIOEvent::HandleDirectIOEvent(std::int32_t eventNumber, std::int32_t* data, BSTR* string) noexcept {
    try {
        // A latched error drops every DirectIO event, including this handler's host call, until
        // ResetAfterJam or TronaReBegin clears the latch.
        if (ErrorLatched == 1) return;
        const std::shared_ptr<ChangerControl> changer = HeldChanger();
        const std::string text = string != nullptr ? platform::BstrToAnsi(*string) : std::string();
        const std::int32_t code = data != nullptr ? *data : 0;
        if (eventNumber == kEventLowLevel) {
            std::int32_t count = 0;
            // The first space-separated field must read as an integer: "0 ..." gives
            // CHAN_STATUS_EMPTY (11), any other number gives CHAN_STATUS_NEAREMPTY (12), and a
            // non-number leaves LastStatus unchanged.
            if (ReadsAsInteger(ExtractField(text, 1, ' '), &count))
                LastStatus = count == 0 ? CHAN_STATUS_EMPTY : CHAN_STATUS_NEAREMPTY;
        } else if (eventNumber == kEventHighLevel) {
            // A first field containing "block" in any case means full; anything else means near
            // full.
            LastStatus = ContainsIgnoringCase(ExtractField(text, 1, ' '), "block") ? CHAN_STATUS_FULL
                                                                                    : CHAN_STATUS_NEARFULL;
        } else if (eventNumber == kEventDeviceError && code != 0) {
            // Latched before the box, so that DirectIO events arriving while
            // it is open are dropped.
            ErrorLatched = 1;
            // The box blocks this handler until it is closed; the latch set above stays on after
            // that.
            platform::ShowMessageBox(platform::AnsiToWide("Felkod: " + std::to_string(code) + "\r" + text),
                                     platform::MessageIcon::None);
        }
        // Every event that is not dropped ends the same way, with data events on again and a null
        // text to the host.
        EnableDataEventsAndCall(changer.get(), std::string());
    } catch (...) {
    }
}

std::int32_t SendJamReset(ChangerControl& changer) {
    std::int32_t data = 0;
    std::wstring text;
    const std::int32_t rc = changer.DirectIO(kDirectIOJamReset, &data, &text);
    // ShowResultCode may show its own box and, on a jam, send the reset command once more through
    // ResetAfterJam.
    ShowResultCode(changer, rc);
    return rc;
}

}  // namespace bridge

extern "C" {

void MV_STDCALL TronaGetOverallStatus(BSTR* statusText) {
    // The Guarded result is dropped, so a failure only shows as *statusText left as it was.
    bridge::Guarded([&] { return bridge::OverallStatus(statusText); });
}

TronaBool MV_STDCALL TronaResetJam(void) {
    return bridge::Guarded([] { return bridge::ResetJam(); });
}

TronaBool MV_STDCALL TronaPartEmpty(void) {
    return bridge::Guarded([] { return bridge::PartEmpty(); });
}

}  // extern "C"

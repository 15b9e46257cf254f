// Logging a cashier in and out, freeing the control object, the reporting
// of OPOS result codes and the small exports.
#include <string>

#include "bridge/state.h"
#include "bridge/text.h"
#include "platform/com_util.h"
#include "platform/dialog.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace bridge {

namespace {

constexpr wchar_t kDeviceName[] = L"MVChanger.MintVaultSO";
constexpr char kSettingsFile[] = "LRVMintVault.INI";
constexpr char kSettingsSection[] = "STANDARD";
constexpr char kDefaultConnect[] = "Type:RS232;Name:COM6;";
constexpr char kDefaultInit[] = "AskPayOutAmountLimit:33300;";
constexpr std::int32_t kClaimTimeout = 10;
constexpr std::int32_t kDirectIOReset = 3;
constexpr std::int32_t kDirectIOCashRegisterId = 5;
constexpr std::int32_t kDirectIOCashierId = 6;
constexpr std::int32_t kDirectIOPortSettings = 7;
constexpr std::int32_t kDirectIOInitSettings = 8;
constexpr std::int32_t kExtendedJam = 3;

void ShowError(const std::wstring& text) { platform::ShowMessageBox(text, platform::MessageIcon::Error); }

// The control object lives in a single-threaded apartment on the thread of
// the first login.  OLE is entered here, not at load (no COM calls under the
// loader lock), and left when the last reference to the control object has
// gone, which may be after TronaFree when an export further up the stack
// still holds it.  A thread already in the multi-threaded apartment
// (RPC_E_CHANGED_MODE) goes on without entering.
std::shared_ptr<ChangerControl> CreateInApartment() {
    const bool entered = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    std::shared_ptr<ChangerControl> inner;
    try {
        inner = CreateChanger();
    } catch (...) {
        if (entered) CoUninitialize();
        throw;
    }
    ChangerControl* raw = inner.get();
    return std::shared_ptr<ChangerControl>(raw, [inner, entered](ChangerControl*) mutable {
        inner.reset();
        if (entered) CoUninitialize();
    });
}

// The first part of a login: the control object, its hooks and the settings.
void SetUpChanger() {
    std::shared_ptr<ChangerControl> changer = CreateInApartment();
    Changer = changer;
    try {
        DataEventHolder.reset(new TTronaDataEvent);
        DIOEventHolder.reset(new TTronaDIOEvent);
        StatusUpdateEventHolder.reset(new TTronaStatusUpdateEvent);
        changer->HookEvents();
        changer->SetBool(kAsyncMode, false);
        const std::string file = SettingsDirectory() + kSettingsFile;
        ConnectSettings = platform::ReadProfileString(file, kSettingsSection, "CONNECT", kDefaultConnect);
        InitSettings = platform::ReadProfileString(file, kSettingsSection, "INIT", kDefaultInit);
    } catch (...) {
        // Half set up is not set up: the next login starts again from the
        // beginning instead of using a control object without its hooks.
        try {
            changer->UnhookEvents();
        } catch (...) {
        }
        if (Changer == changer) {
            DataEventHolder.reset();
            DIOEventHolder.reset();
            StatusUpdateEventHolder.reset();
            Changer.reset();
        }
        throw;
    }
}

std::wstring OpenFailureText(std::int32_t rc) {
    const std::wstring code = std::to_wstring(rc);
    if (rc == OPOS_E_NOEXIST) return L"Kunde ej hitta MintVault enheten: " + code;
    if (rc == OPOS_E_NOSERVICE) return L"Kunde ej hitta MintVault SO service: " + code;
    return L"Fel vid \u00f6ppning av MintVault: " + code;
}

bool Login(BSTR cashierId, BSTR cashRegisterId) {
    LastShownCode = 0;
    const std::wstring cashier = platform::BstrToWide(cashierId);
    const std::wstring cashRegister = platform::BstrToWide(cashRegisterId);

    if (!Changer) SetUpChanger();
    const std::shared_ptr<ChangerControl> changer = HeldChanger();
    if (!changer) return false;  // freed again by a callback during set-up

    std::int32_t rc = changer->Open(kDeviceName);
    if (rc != OPOS_SUCCESS) {
        ShowError(OpenFailureText(rc));
        return false;
    }

    // One Data for all four commands: what one writes back, the next gets.
    std::int32_t data = 0;
    std::wstring text = cashRegister;
    rc = changer->DirectIO(kDirectIOCashRegisterId, &data, &text);
    if (rc != OPOS_SUCCESS) return false;
    text = cashier;
    rc = changer->DirectIO(kDirectIOCashierId, &data, &text);
    if (rc != OPOS_SUCCESS) return false;
    text = platform::AnsiToWide(ConnectSettings);
    rc = changer->DirectIO(kDirectIOPortSettings, &data, &text);
    if (!InitSettings.empty()) {
        text = platform::AnsiToWide(InitSettings);
        rc = changer->DirectIO(kDirectIOInitSettings, &data, &text);
    }
    if (rc != OPOS_SUCCESS) return false;

    rc = changer->ClaimDevice(kClaimTimeout);
    ShowResultCode(*changer, rc);
    if (rc != OPOS_SUCCESS) return false;
    changer->SetBool(kDeviceEnabled, true);
    return TronaReBegin(*changer);
}

void Logout() {
    const std::shared_ptr<ChangerControl> changer = HeldChanger();
    if (!changer || !changer->GetBool(kClaimed)) return;
    EndPendingDeposit(*changer);
    changer->SetBool(kDeviceEnabled, false);
    ShowResultCode(*changer, changer->ReleaseDevice());
    ShowResultCode(*changer, changer->Close());
}

// Runs one step of TronaFree; a failed call does not keep the control
// object alive.
template <typename Step>
void Tolerant(Step&& step) {
    try {
        step();
    } catch (...) {
    }
}

void Free() {
    DataEventHolder.reset();
    DIOEventHolder.reset();
    StatusUpdateEventHolder.reset();
    const std::shared_ptr<ChangerControl> changer = HeldChanger();
    if (!changer) return;
    Tolerant([&] {
        if (changer->GetBool(kClaimed)) EndPendingDeposit(*changer);
    });
    Tolerant([&] { changer->SetBool(kDeviceEnabled, false); });
    Tolerant([&] { changer->ReleaseDevice(); });
    Tolerant([&] { changer->Close(); });
    // No event may reach the handlers once the object is let go.
    Tolerant([&] { changer->UnhookEvents(); });
    if (Changer == changer) Changer.reset();  // not a newer one from a nested login
}

}  // namespace

void ShowResultCode(ChangerControl& changer, std::int32_t code) {
    if (code == LastShownCode) return;
    LastShownCode = code;
    if (code != OPOS_SUCCESS) {
        const std::wstring number = std::to_wstring(code);
        switch (code) {
            case OPOS_E_NOHARDWARE:
                ShowError(L"Ingen kontakt med h\u00e5rdvaran MintVault. Felkod: " + number);
                break;
            case OPOS_E_OFFLINE:
                ShowError(L"MintVault offline. Felkod: " + number);
                break;
            case OPOS_E_FAILURE:
                ShowError(L"Fatalt fel i MintVault. Felkod: " + number);
                break;
            case OPOS_E_TIMEOUT:
                ShowError(L"Kunde inte boka MintVault.");
                break;
            default:
                break;
        }
    }
    // The jam test runs for a success too: a jam may be reported without
    // a failing call.
    bool jammed = changer.GetNumber(kDeviceStatus) == CHAN_STATUS_JAM;
    if (!jammed) jammed = changer.GetNumber(kResultCodeExtended) == kExtendedJam;
    if (jammed) {
        platform::ShowMessageBox(L"Sedel/mynt fastnat\rKorrigera och tryck sedan OK", platform::MessageIcon::Warning);
        ResetAfterJam(changer);
    }
}

void ResetAfterJam(ChangerControl& changer) {
    std::int32_t data = 0;
    std::wstring text;
    changer.DirectIO(kDirectIOReset, &data, &text);
    ErrorLatched = 0;
}

void EndPendingDeposit(ChangerControl& changer) {
    if (!changer.GetBool(kClaimed) || changer.GetNumber(kDepositStatus) != CHAN_STATUS_DEPOSIT_START) return;
    const std::int32_t rc = changer.FixDeposit();
    ShowResultCode(changer, rc);
    if (rc == OPOS_SUCCESS) ShowResultCode(changer, changer.EndDeposit(CHAN_DEPOSIT_REPAY));
}

bool TronaReBegin(ChangerControl& changer) {
    EndPendingDeposit(changer);
    ErrorLatched = 0;
    changer.SetBool(kAsyncMode, false);
    changer.SetBool(kDataEventEnabled, true);
    const std::int32_t rc = changer.BeginDeposit();
    ShowResultCode(changer, rc);
    if (rc != OPOS_SUCCESS) return false;
    DepositStarted = 1;
    ErrorLatched = 0;
    return true;
}

}  // namespace bridge

using bridge::Guarded;

extern "C" {

TronaBool MV_STDCALL TronaLogin(BSTR cashierId, BSTR cashRegisterId) {
    return Guarded([&] { return bridge::Login(cashierId, cashRegisterId); });
}

void MV_STDCALL TronaLogout(void) {
    Guarded([] {
        bridge::Logout();
        return true;
    });
}

void MV_STDCALL TronaFree(void) {
    Guarded([] {
        bridge::Free();
        return true;
    });
}

TronaBool MV_STDCALL TronaReBegin(void) {
    return Guarded([] {
        const std::shared_ptr<bridge::ChangerControl> changer = bridge::HeldChanger();
        return changer && bridge::TronaReBegin(*changer);
    });
}

void MV_STDCALL GetCallBack(TronaHostCallback callback) { bridge::HostCallback = callback; }

void MV_REGISTER1 TronaDataEventCallBack(std::int32_t value) { bridge::DataEventCallBackValue = value; }

void MV_STDCALL TronaGetMoneyStatus(BSTR* statusText) {
    if (statusText == nullptr) return;
    SysFreeString(*statusText);
    *statusText = nullptr;
}

void MV_STDCALL TronaLoadCoins(std::int32_t, std::int32_t, std::int32_t, std::int32_t) {}

}  // extern "C"

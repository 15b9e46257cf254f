// Ending a payment (with change or pay-back) and a change transaction.
#include <string>

#include "bridge/state.h"
#include "bridge/text.h"

namespace bridge {

namespace {

constexpr std::int32_t kDirectIOChange = 1;

// Failures that say the device cannot pay: nothing is paid back after them.
bool RefusesPayBack(std::int32_t rc) {
    return rc == OPOS_E_ILLEGAL || rc == OPOS_E_NOHARDWARE || rc == OPOS_E_OFFLINE || rc == OPOS_E_FAILURE ||
           rc == OPOS_E_TIMEOUT;
}

// Once money has moved the transaction is done: the next deposit not
// beginning, even as a failed COM call, does not turn it into a failure
// (a host told "failed" might take the payment again).
void BeginNextDeposit(ChangerControl& changer) {
    try {
        TronaReBegin(changer);
    } catch (const ComCallFailure&) {
    }
}

// Amounts with four implied decimals from hundredths; exact for every
// 32-bit count.
std::int64_t FourDecimals(std::int32_t hundredths) { return static_cast<std::int64_t>(hundredths) * 100; }

bool FinishPayment(std::int64_t amountDue, std::int64_t extraPaid) {
    if (ErrorLatched == 1) return false;
    const std::shared_ptr<ChangerControl> changer = HeldChanger();
    if (!changer) return false;
    if (!changer->GetBool(kClaimed) || DepositStarted != 1) return false;

    std::int32_t rc = changer->FixDeposit();
    ShowResultCode(*changer, rc);
    bool result = false;
    // The change cannot be paid as asked: an amount beyond 64 bits or
    // hundredths beyond 32 bits would reach DispenseChange as another amount.
    bool refused = false;
    if (rc == OPOS_SUCCESS) {
        // Read only now: a data event during FixDeposit counts.
        std::int64_t total = 0;
        std::int64_t change = 0;
        std::int32_t changeHundredths = 0;
        if (__builtin_add_overflow(FourDecimals(LastAmount), extraPaid, &total)) {
            refused = true;
        } else if (amountDue >= total) {
            rc = changer->EndDeposit(CHAN_DEPOSIT_NOCHANGE);
        } else if (__builtin_sub_overflow(total, amountDue, &change) || !ToHundredths(change, &changeHundredths)) {
            refused = true;
        } else {
            rc = changer->EndDeposit(CHAN_DEPOSIT_CHANGE);
            ShowResultCode(*changer, rc);
            if (rc == OPOS_SUCCESS) rc = changer->DispenseChange(changeHundredths);
        }
        if (!refused) {
            ShowResultCode(*changer, rc);
            if (rc == OPOS_SUCCESS) {
                result = true;
                BeginNextDeposit(*changer);
            }
        }
    }
    if (!result && (refused || !RefusesPayBack(rc))) {
        // The fed-in cash goes back: LastAmount in hundredths, which always fits.
        std::int32_t payBack = 0;
        ToHundredths(FourDecimals(LastAmount), &payBack);
        ShowResultCode(*changer, changer->DispenseChange(payBack));
    }
    return result;
}

bool FinishChange() {
    if (ErrorLatched == 1) return false;
    const std::shared_ptr<ChangerControl> changer = HeldChanger();
    if (!changer) return false;
    if (!changer->GetBool(kClaimed) || DepositStarted != 1) return false;
    std::int32_t rc = changer->FixDeposit();
    ShowResultCode(*changer, rc);
    if (rc != OPOS_SUCCESS) return false;
    rc = SendChangeCommand(*changer);
    ShowResultCode(*changer, rc);
    if (rc != OPOS_SUCCESS) return false;
    BeginNextDeposit(*changer);
    return true;
}

}  // namespace

std::int32_t SendChangeCommand(ChangerControl& changer) {
    // A device error reported while FixDeposit ran.
    if (ErrorLatched == 1) return -1;
    changer.EndDeposit(CHAN_DEPOSIT_CHANGE);  // its result is not looked at
    std::int32_t data = 0;
    std::wstring text;
    const std::int32_t rc = changer.DirectIO(kDirectIOChange, &data, &text);
    ShowResultCode(changer, rc);
    return rc;
}

}  // namespace bridge

extern "C" {

TronaBool MV_STDCALL TronaFinishPayment(std::int64_t amountDue, std::int64_t extraPaid) {
    return bridge::Guarded([&] { return bridge::FinishPayment(amountDue, extraPaid); });
}

TronaBool MV_STDCALL TronaFinishChange(void) {
    return bridge::Guarded([] { return bridge::FinishChange(); });
}

}  // extern "C"

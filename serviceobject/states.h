// States of the service object's state machine and the events it consumes.
#pragma once

#include <cstdint>

// Each state has an explicit value from 0 to 6 over a fixed 32-bit base, so a state keeps its
// number wherever it is stored as a plain integer.
enum SOState : std::int32_t {
    SOStateClosed = 0,
    SOStateOpened = 1,
    SOStateClaimed = 2,
    SOStateEnabled = 3,
    SOStateReceiptMoneyWait = 4,
    SOStateFixDeposit = 5,
    SOStateError = 6,
};

// Events take explicit values 0 to 15 on the same 32-bit base; their numbers are independent of
// the state numbers above.
enum SOEvent : std::int32_t {
    SOEventOpen = 0,
    SOEventClose = 1,
    SOEventClaim = 2,
    SOEventRelease = 3,
    SOEventEnableDevice = 4,
    SOEventDisableDevice = 5,
    SOEventBeginDeposit = 6,
    SOEventFixDeposit = 7,
    SOEventEndDepositChange = 8,
    SOEventEndDepositNoChange = 9,
    SOEventEndDepositRepay = 10,
    SOEventDispenceChange = 11,
    SOEventDirectChange = 12,
    SOEventDirectRegret = 13,
    SOEventDirectReset = 14,
    SOEventDirectPayout = 15,
};

// Control interface of the simulated cash recycler (mvlogics.dll built from
// devices/mvlogics-sim).  Besides the eleven device-logic entry points of
// interfaces/mvlogics.h the library exports these functions, which stand in
// for the customer and the service engineer: feed in notes and coins, make
// the device jam, look at the cassettes, wait for callbacks and read what
// the device was asked to do.  Tests and tools load them by name like the
// entry points (PFN_ types below) or link the import library.
//
// All amounts and denominations are in hundredths of a krona (100 = 1 kr).
// Like the entry points they are __stdcall on i686 Windows, exported with
// undecorated names.
#pragma once

#include <cstdint>

#include "platform/callconv.h"

#if defined(_WIN32)
#define MVSIM_API
#else
#define MVSIM_API __attribute__((visibility("default")))
#endif

// Result codes of the entry points and of the control functions.
enum MvSimResult {
    MVSIM_OK = 0,
    MVSIM_E_CANNOT_MAKE_CHANGE = 10,   // the cassettes cannot pay the amount exactly
    MVSIM_E_NOT_LOGGED_IN = 11,        // loginStrMV/loginMV first
    MVSIM_E_DEVICE_ERROR = 12,         // jammed or an injected error is pending: resetMV first
    MVSIM_E_NEGATIVE_AMOUNT = 13,
    MVSIM_E_ABOVE_LIMIT = 14,          // payout above AskPayOutAmountLimit
    MVSIM_E_NOT_INITIALISED = 15,      // initMV first (or again after exitMV)
    MVSIM_E_ALREADY_INITIALISED = 16,  // exitMV first
    MVSIM_E_UNKNOWN_REGRET_TYPE = 17,
    MVSIM_E_DEPOSIT_EMPTY = 18,        // nothing to regret or to change
    MVSIM_E_UNKNOWN_DENOMINATION = 19,
    MVSIM_E_CASSETTE_FULL = 20,        // the piece is refused, not counted
    MVSIM_E_BAD_ARGUMENT = 21,
    MVSIM_E_WRONG_THREAD = 22,         // not allowed from a callback on the worker thread
    MVSIM_E_TIMEOUT = 23,              // mvsimFlush ran out of time
    MVSIM_E_NO_WORKER = 24,            // the worker thread could not be started
    MVSIM_E_INTERNAL = 99
};

// The mode argument of the status callback: what the device is doing.
enum MvSimMode {
    MVSIM_MODE_DEPOSIT = 0,  // counting inserted cash, or a jam while counting
    MVSIM_MODE_REGRET = 1,
    MVSIM_MODE_PAYOUT = 2,
    MVSIM_MODE_CHANGE = 3,
    MVSIM_MODE_RESET = 4,
    MVSIM_MODE_LOGOUT = 5
};

// Error code of the error callback for a jam while counting.
enum { MVSIM_JAM_ERROR_CODE = 31 };

extern "C" {

// Feeds one note or coin into the open deposit (after login).  The device
// reports busy with the amount before and idle with the new total.  Returns
// 0, or 11, 12 (also when an armed jam happens now), 15, 19, 20.
MVSIM_API std::int16_t MV_STDCALL mvsimInsert(std::int32_t denomination);

// Arms a jam: the next inserted piece sticks.  That insertion reports busy,
// then status 2 (error), then the error callback with MVSIM_JAM_ERROR_CODE,
// and returns 12; cash operations fail with 12 until resetMV.  Returns 0 or 15.
MVSIM_API std::int16_t MV_STDCALL mvsimInjectJam(void);

// A device error now: the error callback with these values (null texts are
// sent as empty texts); cash operations fail with 12 until resetMV.
// Returns 0 or 15.
MVSIM_API std::int16_t MV_STDCALL mvsimInjectError(std::int32_t errorCode, const char* errorText,
                                                  const char* extInfo);

// Sets a cassette's count (0 up to its capacity less the pieces of that
// denomination in the open deposit).  No cash-level report.  Returns 0, 19 or 21.
MVSIM_API std::int16_t MV_STDCALL mvsimSetCount(std::int32_t denomination, std::int32_t count);

// A cassette's count, or -1 for an unknown denomination.
MVSIM_API std::int32_t MV_STDCALL mvsimGetCount(std::int32_t denomination);

// The amount of the open deposit (counted, not yet stored or returned).
MVSIM_API std::int32_t MV_STDCALL mvsimGetDepositAmount(void);

// Waits until the worker thread has delivered every queued callback and is
// idle; timeoutMs < 0 waits without limit.  Returns at once with 0 in the
// inline mode or when no worker runs.  Returns 0, 22 or 23.
MVSIM_API std::int16_t MV_STDCALL mvsimFlush(std::int32_t timeoutMs);

// The call log: one line per entry-point call, "name(arg,arg,...)" and a
// line feed.  The cash log: one line per movement of cash (stored, paid,
// returned).  Both copy at most size - 1 characters and a terminator into
// buffer (nothing when buffer is null or size < 1) and return the length of
// the whole text, so that a caller can size its buffer.
MVSIM_API std::int32_t MV_STDCALL mvsimGetCallLog(char* buffer, std::int32_t size);
MVSIM_API std::int32_t MV_STDCALL mvsimGetCashLog(char* buffer, std::int32_t size);
MVSIM_API void MV_STDCALL mvsimClearLogs(void);

// Back to the state after loading: stops the worker as exitMV does,
// forgets the callbacks and settings, restores the cassettes, clears the
// deposit, errors, logs and the stack faults.  Returns 0 or 22.
MVSIM_API std::int16_t MV_STDCALL mvsimReset(void);

// How many callbacks since loading (or mvsimReset) returned with the stack
// pointer elsewhere than where the call left it.  The library calls its
// callbacks as __cdecl: on i686 a callback that removes its own arguments
// (__stdcall) is such a fault.  Always 0 where there is one convention.
MVSIM_API std::int32_t MV_STDCALL mvsimGetStackFaults(void);

typedef std::int16_t(MV_STDCALL* PFN_mvsimInsert)(std::int32_t denomination);
typedef std::int16_t(MV_STDCALL* PFN_mvsimInjectJam)(void);
typedef std::int16_t(MV_STDCALL* PFN_mvsimInjectError)(std::int32_t errorCode, const char* errorText,
                                                       const char* extInfo);
typedef std::int16_t(MV_STDCALL* PFN_mvsimSetCount)(std::int32_t denomination, std::int32_t count);
typedef std::int32_t(MV_STDCALL* PFN_mvsimGetCount)(std::int32_t denomination);
typedef std::int32_t(MV_STDCALL* PFN_mvsimGetDepositAmount)(void);
typedef std::int16_t(MV_STDCALL* PFN_mvsimFlush)(std::int32_t timeoutMs);
typedef std::int32_t(MV_STDCALL* PFN_mvsimGetCallLog)(char* buffer, std::int32_t size);
typedef std::int32_t(MV_STDCALL* PFN_mvsimGetCashLog)(char* buffer, std::int32_t size);
typedef void(MV_STDCALL* PFN_mvsimClearLogs)(void);
typedef std::int16_t(MV_STDCALL* PFN_mvsimReset)(void);
typedef std::int32_t(MV_STDCALL* PFN_mvsimGetStackFaults)(void);

}  // extern "C"

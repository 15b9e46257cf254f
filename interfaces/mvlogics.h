// The device-logic library mvlogics.dll: its eleven entry points and the
// three callbacks it calls.  The service object loads the library at claim
// and resolves the entry points by these names; the simulated cash recycler
// under devices/ exports them.
//
// Entry points are __stdcall on i686 (the callee removes its arguments),
// return a 16-bit signed result (0 success, anything else a failure code)
// and take, last, a writable reply buffer of kMVReplySize characters that
// the caller supplies afresh and never reads.  Callbacks are __cdecl and
// return nothing.
#pragma once

#include <cstdint>
#include <type_traits>

#include "platform/callconv.h"

namespace mvlogics {

constexpr unsigned kMVReplySize = 256;
constexpr const char kLibraryFileName[] = "mvlogics.dll";

// Status codes of the status callback.
constexpr std::int16_t kStatusBusy = 1;
constexpr std::int16_t kStatusError = 2;

// Regret types of regretMV.
constexpr std::int32_t kRegretLastNote = 0;
constexpr std::int32_t kRegretAllCash = 1;

}  // namespace mvlogics

extern "C" {

typedef void(MV_CDECL* MVStatusCallback)(std::int32_t amount, std::int16_t status, std::int16_t mode);
typedef void(MV_CDECL* MVErrorCallback)(std::int32_t errorCode, const char* errorText, const char* extInfo);
typedef void(MV_CDECL* MVCashLevelCallback)(std::int32_t denomination, std::int16_t numberOf,
                                            const char* addInfo);

typedef std::int16_t(MV_STDCALL* PFN_initMV)(const char* portSettings, const char* initSettings, char* reply);
typedef std::int16_t(MV_STDCALL* PFN_registerEventsMV)(MVStatusCallback status, MVErrorCallback error,
                                                       MVCashLevelCallback cashLevel, char* reply);
typedef std::int16_t(MV_STDCALL* PFN_exitMV)(char* reply);
// Resolved at claim but never called: a login with numeric identifiers.
typedef std::int16_t(MV_STDCALL* PFN_loginMV)(std::int32_t cashRegId, std::int32_t cashierId, char* reply);
typedef std::int16_t(MV_STDCALL* PFN_loginStrMV)(const char* cashRegId, const char* cashierId, char* reply);
typedef std::int16_t(MV_STDCALL* PFN_logoutMV)(char* reply);
typedef std::int16_t(MV_STDCALL* PFN_payoutMV)(std::int32_t amountDispense, std::int32_t amountDeposit,
                                               const char* transactId, char* reply);
typedef std::int16_t(MV_STDCALL* PFN_changeMV)(char* reply);
typedef std::int16_t(MV_STDCALL* PFN_regretMV)(std::int32_t regretType, char* reply);
typedef std::int16_t(MV_STDCALL* PFN_resetMV)(char* reply);
// Resolved at claim but never called: asks whether an amount can be paid out.
typedef std::int16_t(MV_STDCALL* PFN_askPayoutMV)(std::int32_t amount, char* reply);

}  // extern "C"

// For a library that defines the entry points: checks at compile time that
// each has exactly the type through which the service object calls it (a
// mismatch would pass the claim and break the call).  askPayoutMV is checked
// apart, as a library may lack it.
#define MVLOGICS_CHECK_ENTRY_POINT_TYPE(name) \
    static_assert(std::is_same<decltype(&name), PFN_##name>::value, #name " has the wrong type")
#define MVLOGICS_CHECK_ENTRY_POINT_TYPES()                \
    MVLOGICS_CHECK_ENTRY_POINT_TYPE(initMV);              \
    MVLOGICS_CHECK_ENTRY_POINT_TYPE(registerEventsMV);    \
    MVLOGICS_CHECK_ENTRY_POINT_TYPE(exitMV);              \
    MVLOGICS_CHECK_ENTRY_POINT_TYPE(loginMV);             \
    MVLOGICS_CHECK_ENTRY_POINT_TYPE(loginStrMV);          \
    MVLOGICS_CHECK_ENTRY_POINT_TYPE(logoutMV);            \
    MVLOGICS_CHECK_ENTRY_POINT_TYPE(payoutMV);            \
    MVLOGICS_CHECK_ENTRY_POINT_TYPE(changeMV);            \
    MVLOGICS_CHECK_ENTRY_POINT_TYPE(regretMV);            \
    MVLOGICS_CHECK_ENTRY_POINT_TYPE(resetMV)

// The exports of the simulated mvlogics.dll: the eleven device-logic entry
// points and the control functions of mvsim.h.  On Windows the .def file
// exports them with undecorated names; natively they are the only symbols
// with default visibility.
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "devices/mvlogics-sim/mvsim.h"
#include "devices/mvlogics-sim/simulator.h"
#include "interfaces/mvlogics.h"

namespace {

// Nothing may escape through the C boundary, not even std::bad_alloc.
template <typename Result, typename Function>
Result Guarded(char* reply, Result failure, Function function) {
    // Runs the call and turns any exception into the failure value, so nothing unwinds across the
    // C boundary into a caller built by another compiler; `Result` is deduced from `failure`, so
    // that argument's type must match what the lambda returns.
    try {
        return function();
    } catch (...) {
        // Only the entry points pass a reply buffer; the control functions pass null and report
        // the failure through their return value alone.
        if (reply != nullptr) std::snprintf(reply, mvlogics::kMVReplySize, "failed, code %d: internal error", MVSIM_E_INTERNAL);
        return failure;
    }
}

// A 16-bit copy of the enum value: passing MVSIM_E_INTERNAL directly would deduce Result as the
// enum type, and the lambdas' std::int16_t results would not convert to it.
constexpr std::int16_t kInternal = MVSIM_E_INTERNAL;

// Copies as much of `text` as fits, always terminated, and returns the full length, so a caller
// can call once with a small or null buffer and again with size = length + 1. Example: text "ab\n"
// (3 characters) with size 2 gives n = 1, buffer "a" and returns 3.
std::int32_t CopyOut(const std::string& text, char* buffer, std::int32_t size) {
    if (buffer != nullptr && size > 0) {
        const std::size_t n = text.size() < static_cast<std::size_t>(size) ? text.size() : static_cast<std::size_t>(size) - 1;
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    // The length is clamped to the largest int32 so a very long log cannot come back as a negative
    // size.
    return text.size() > 0x7fffffff ? 0x7fffffff : static_cast<std::int32_t>(text.size());
}

}  // namespace

extern "C" {

MVSIM_API std::int16_t MV_STDCALL initMV(const char* portSettings, const char* initSettings, char* reply) {
    // Every entry point forwards to the one process-wide Simulator, which does its own locking and
    // writes its own reply text.
    return Guarded(reply, kInternal, [&] { return mvsim::TheSimulator().Init(portSettings, initSettings, reply); });
}

MVSIM_API std::int16_t MV_STDCALL registerEventsMV(MVStatusCallback status, MVErrorCallback error,
                                                   MVCashLevelCallback cashLevel, char* reply) {
    return Guarded(reply, kInternal,
                   [&] { return mvsim::TheSimulator().RegisterEvents(status, error, cashLevel, reply); });
}

MVSIM_API std::int16_t MV_STDCALL exitMV(char* reply) {
    return Guarded(reply, kInternal, [&] { return mvsim::TheSimulator().Exit(reply); });
}

MVSIM_API std::int16_t MV_STDCALL loginMV(std::int32_t cashRegId, std::int32_t cashierId, char* reply) {
    return Guarded(reply, kInternal, [&] {
        // The numeric ids become decimal text (7 becomes "7"), so both login forms share
        // Simulator::Login and differ only in the name recorded in the call log.
        const std::string till = std::to_string(cashRegId);
        const std::string cashier = std::to_string(cashierId);
        return mvsim::TheSimulator().Login(till.c_str(), cashier.c_str(), "loginMV", reply);
    });
}

MVSIM_API std::int16_t MV_STDCALL loginStrMV(const char* cashRegId, const char* cashierId, char* reply) {
    return Guarded(reply, kInternal,
                   [&] { return mvsim::TheSimulator().Login(cashRegId, cashierId, "loginStrMV", reply); });
}

MVSIM_API std::int16_t MV_STDCALL logoutMV(char* reply) {
    return Guarded(reply, kInternal, [&] { return mvsim::TheSimulator().Logout(reply); });
}

MVSIM_API std::int16_t MV_STDCALL payoutMV(std::int32_t amountDispense, std::int32_t amountDeposit,
                                           const char* transactId, char* reply) {
    return Guarded(reply, kInternal,
                   [&] { return mvsim::TheSimulator().Payout(amountDispense, amountDeposit, transactId, reply); });
}

MVSIM_API std::int16_t MV_STDCALL changeMV(char* reply) {
    return Guarded(reply, kInternal, [&] { return mvsim::TheSimulator().Change(reply); });
}

MVSIM_API std::int16_t MV_STDCALL regretMV(std::int32_t regretType, char* reply) {
    return Guarded(reply, kInternal, [&] { return mvsim::TheSimulator().Regret(regretType, reply); });
}

MVSIM_API std::int16_t MV_STDCALL resetMV(char* reply) {
    return Guarded(reply, kInternal, [&] { return mvsim::TheSimulator().Reset(reply); });
}

MVSIM_API std::int16_t MV_STDCALL askPayoutMV(std::int32_t amount, char* reply) {
    return Guarded(reply, kInternal, [&] { return mvsim::TheSimulator().AskPayout(amount, reply); });
}

#if defined(_WIN32) && defined(__i386__)
// On i686 a 16-bit result comes back in AX, and the upper half of EAX is
// undefined: a device-logic library built by another compiler may leave
// anything there.  The entry points are exported through these wrappers
// (mvlogics-i686.def), which return their result with the upper half set,
// so that a caller that reads more than 16 bits fails with the simulator as
// it would with such a library.
}  // extern "C"

namespace {
// Any non-zero upper half serves: the low 16 bits carry the real result.
constexpr std::uint32_t kUpperHalf = 0x5A5A0000u;
// Going through std::uint16_t keeps the 16 result bits without sign extension. For example, a
// result of 99 gives 0x0063 in the low half and a result of -1 gives 0xFFFF, with kUpperHalf above
// each.
std::int32_t WithUpperHalfSet(std::int16_t result) {
    return static_cast<std::int32_t>(kUpperHalf | static_cast<std::uint16_t>(result));
}
}  // namespace

extern "C" {

// Defines `<name>Wide`, which calls the export of the same name and widens its 16-bit result; the
// .def file maps the public names to these.
#define MVSIM_EXPORT_WIDE(name, params, args) \
    std::int32_t MV_STDCALL name##Wide params { return WithUpperHalfSet(name args); }
MVSIM_EXPORT_WIDE(initMV, (const char* port, const char* init, char* reply), (port, init, reply))
MVSIM_EXPORT_WIDE(registerEventsMV, (MVStatusCallback s, MVErrorCallback e, MVCashLevelCallback c, char* reply),
                  (s, e, c, reply))
MVSIM_EXPORT_WIDE(exitMV, (char* reply), (reply))
MVSIM_EXPORT_WIDE(loginMV, (std::int32_t till, std::int32_t cashier, char* reply), (till, cashier, reply))
MVSIM_EXPORT_WIDE(loginStrMV, (const char* till, const char* cashier, char* reply), (till, cashier, reply))
MVSIM_EXPORT_WIDE(logoutMV, (char* reply), (reply))
MVSIM_EXPORT_WIDE(payoutMV, (std::int32_t dispense, std::int32_t deposit, const char* id, char* reply),
                  (dispense, deposit, id, reply))
MVSIM_EXPORT_WIDE(changeMV, (char* reply), (reply))
MVSIM_EXPORT_WIDE(regretMV, (std::int32_t type, char* reply), (type, reply))
MVSIM_EXPORT_WIDE(resetMV, (char* reply), (reply))
MVSIM_EXPORT_WIDE(askPayoutMV, (std::int32_t amount, char* reply), (amount, reply))
#undef MVSIM_EXPORT_WIDE
#endif

// ---- control interface ------------------------------------------------------

MVSIM_API std::int16_t MV_STDCALL mvsimInsert(std::int32_t denomination) {
    // The control functions write no reply text, so the failure is only the returned code.
    return Guarded(nullptr, kInternal, [&] { return mvsim::TheSimulator().Insert(denomination); });
}

MVSIM_API std::int16_t MV_STDCALL mvsimInjectJam(void) {
    return Guarded(nullptr, kInternal, [&] { return mvsim::TheSimulator().InjectJam(); });
}

MVSIM_API std::int16_t MV_STDCALL mvsimInjectError(std::int32_t errorCode, const char* errorText, const char* extInfo) {
    return Guarded(nullptr, kInternal,
                   [&] { return mvsim::TheSimulator().InjectError(errorCode, errorText, extInfo); });
}

MVSIM_API std::int16_t MV_STDCALL mvsimSetCount(std::int32_t denomination, std::int32_t count) {
    return Guarded(nullptr, kInternal, [&] { return mvsim::TheSimulator().SetCount(denomination, count); });
}

MVSIM_API std::int32_t MV_STDCALL mvsimGetCount(std::int32_t denomination) {
    // On an internal failure this returns -1, the same value as for an unknown denomination.
    return Guarded(nullptr, std::int32_t{-1}, [&] { return mvsim::TheSimulator().GetCount(denomination); });
}

MVSIM_API std::int32_t MV_STDCALL mvsimGetDepositAmount(void) {
    return Guarded(nullptr, std::int32_t{0}, [&] { return mvsim::TheSimulator().GetDepositAmount(); });
}

MVSIM_API std::int16_t MV_STDCALL mvsimFlush(std::int32_t timeoutMs) {
    return Guarded(nullptr, kInternal, [&] { return mvsim::TheSimulator().Flush(timeoutMs); });
}

MVSIM_API std::int32_t MV_STDCALL mvsimGetCallLog(char* buffer, std::int32_t size) {
    // The log text is assembled under the simulator's lock, then copied out after the lock is
    // released.
    return Guarded(nullptr, std::int32_t{0}, [&] { return CopyOut(mvsim::TheSimulator().CallLog(), buffer, size); });
}

MVSIM_API std::int32_t MV_STDCALL mvsimGetCashLog(char* buffer, std::int32_t size) {
    return Guarded(nullptr, std::int32_t{0}, [&] { return CopyOut(mvsim::TheSimulator().CashLog(), buffer, size); });
}

MVSIM_API void MV_STDCALL mvsimClearLogs(void) {
    // Guarded needs a result type, so the lambda returns a dummy 0 that is discarded.
    Guarded(nullptr, 0, [&] {
        mvsim::TheSimulator().ClearLogs();
        return 0;
    });
}

MVSIM_API std::int16_t MV_STDCALL mvsimReset(void) {
    return Guarded(nullptr, kInternal, [&] { return mvsim::TheSimulator().ResetAll(); });
}

MVSIM_API std::int32_t MV_STDCALL mvsimGetStackFaults(void) { return mvsim::TheSimulator().StackFaults(); }

}  // extern "C"

// The exports have exactly the types through which they are called.
MVLOGICS_CHECK_ENTRY_POINT_TYPES();
MVLOGICS_CHECK_ENTRY_POINT_TYPE(askPayoutMV);
// Each control function is checked against its PFN_ typedef in mvsim.h, so a change of signature
// on one side fails the build instead of breaking callers that resolve by name.
static_assert(std::is_same<decltype(&mvsimInsert), PFN_mvsimInsert>::value, "mvsimInsert");
static_assert(std::is_same<decltype(&mvsimInjectJam), PFN_mvsimInjectJam>::value, "mvsimInjectJam");
static_assert(std::is_same<decltype(&mvsimInjectError), PFN_mvsimInjectError>::value, "mvsimInjectError");
static_assert(std::is_same<decltype(&mvsimSetCount), PFN_mvsimSetCount>::value, "mvsimSetCount");
static_assert(std::is_same<decltype(&mvsimGetCount), PFN_mvsimGetCount>::value, "mvsimGetCount");
static_assert(std::is_same<decltype(&mvsimGetDepositAmount), PFN_mvsimGetDepositAmount>::value, "mvsimGetDepositAmount");
static_assert(std::is_same<decltype(&mvsimGetCashLog), PFN_mvsimGetCashLog>::value, "mvsimGetCashLog");
static_assert(std::is_same<decltype(&mvsimClearLogs), PFN_mvsimClearLogs>::value, "mvsimClearLogs");
static_assert(std::is_same<decltype(&mvsimFlush), PFN_mvsimFlush>::value, "mvsimFlush");
static_assert(std::is_same<decltype(&mvsimGetCallLog), PFN_mvsimGetCallLog>::value, "mvsimGetCallLog");
static_assert(std::is_same<decltype(&mvsimReset), PFN_mvsimReset>::value, "mvsimReset");
static_assert(std::is_same<decltype(&mvsimGetStackFaults), PFN_mvsimGetStackFaults>::value, "mvsimGetStackFaults");

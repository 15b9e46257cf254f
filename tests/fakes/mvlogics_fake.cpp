// A recording stand-in for the device-logic library: exports the eleven
// entry points, records every call with its arguments, returns what a test
// sets, and calls the registered callbacks on request.  Built twice: with
// every entry point, and without askPayoutMV (MV_FAKE_NO_ASKPAYOUT).
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>

#include "interfaces/mvlogics.h"
#include "tests/fakes/mvlogics_fake_control.h"

namespace {

// A test's function and the opaque context handed back to it. A default Hook has a null function,
// which Enter treats as no hook at all.
struct Hook {
    FakeHook function = nullptr;
    void* context = nullptr;
};

// All of the fake's state, guarded by one mutex. It holds the call log as newline-terminated text,
// the results and hooks keyed by entry-point name, and the three callbacks from the last
// registerEventsMV.
struct FakeState {
    std::mutex lock;
    std::string calls;
    std::map<std::string, std::int16_t> results;
    std::map<std::string, Hook> hooks;
    MVStatusCallback status = nullptr;
    MVErrorCallback error = nullptr;
    MVCashLevelCallback cashLevel = nullptr;
};

// A function-local static is built on first use, so every entry point and every control works on
// the one shared instance.
FakeState& Fake() {
    static FakeState state;
    return state;
}

// These are exactly eleven names. IsEntryPoint checks control requests against them, so a result
// or hook can still be set for askPayoutMV in the build that does not export it.
const char* const kEntryPoints[] = {"initMV",   "registerEventsMV", "exitMV",   "loginMV",
                                    "loginStrMV", "logoutMV",       "payoutMV", "changeMV",
                                    "regretMV", "resetMV",          "askPayoutMV"};

bool IsEntryPoint(const char* name) {
    if (name == nullptr) return false;
    for (const char* known : kEntryPoints)
        if (std::strcmp(known, name) == 0) return true;
    return false;
}

// A null text is recorded as (null), so a missing argument stays visible in the call log.
std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string("(null)"); }

// Records the call, checks and scribbles over the whole reply buffer (the
// caller must neither hand over a shorter one nor read it), runs the hook
// outside the lock, and returns the result the test set.
std::int16_t Enter(const char* name, const std::string& arguments, char* reply) {
    // A null reply counts as not zeroed, so such a call is marked in the log as well.
    bool zeroed = reply != nullptr;
    if (reply != nullptr) {
        // All kMVReplySize bytes are read before being overwritten with 'R'. A caller that reads
        // the reply back therefore sees filler rather than an answer.
        for (unsigned i = 0; i < mvlogics::kMVReplySize; ++i)
            if (reply[i] != '\0') zeroed = false;
        std::memset(reply, 'R', mvlogics::kMVReplySize);
    }
    // The result and hook are copied out under the lock, and the hook runs after the lock is
    // released. A hook can then call the controls or fire callbacks without deadlocking on the
    // non-recursive mutex.
    Hook hook;
    std::int16_t result = 0;
    {
        FakeState& fake = Fake();
        std::lock_guard<std::mutex> guard(fake.lock);
        fake.calls += std::string(name) + "(" + arguments + ")";
        if (!zeroed) fake.calls += " [reply not zeroed]";
        fake.calls += "\n";
        // An entry point with no result set returns 0.
        auto found = fake.results.find(name);
        if (found != fake.results.end()) result = found->second;
        auto hooked = fake.hooks.find(name);
        if (hooked != fake.hooks.end()) hook = hooked->second;
    }
    if (hook.function != nullptr) hook.function(hook.context);
    return result;
}

}  // namespace

extern "C" {

// ---- the entry points -------------------------------------------------------

MV_EXPORT std::int16_t MV_STDCALL initMV(const char* portSettings, const char* initSettings, char* reply) {
    return Enter("initMV", Text(portSettings) + ", " + Text(initSettings), reply);
}

// The three callbacks are stored before the call is recorded, so a hook on registerEventsMV can
// already fire them. The log shows only which of them were null.
MV_EXPORT std::int16_t MV_STDCALL registerEventsMV(MVStatusCallback status, MVErrorCallback error,
                                                   MVCashLevelCallback cashLevel, char* reply) {
    {
        FakeState& fake = Fake();
        std::lock_guard<std::mutex> guard(fake.lock);
        fake.status = status;
        fake.error = error;
        fake.cashLevel = cashLevel;
    }
    std::string arguments = std::string(status != nullptr ? "status" : "null") + ", " +
                            (error != nullptr ? "error" : "null") + ", " +
                            (cashLevel != nullptr ? "cashLevel" : "null");
    return Enter("registerEventsMV", arguments, reply);
}

MV_EXPORT std::int16_t MV_STDCALL exitMV(char* reply) { return Enter("exitMV", "", reply); }

MV_EXPORT std::int16_t MV_STDCALL loginMV(std::int32_t cashRegId, std::int32_t cashierId, char* reply) {
    return Enter("loginMV", std::to_string(cashRegId) + ", " + std::to_string(cashierId), reply);
}

MV_EXPORT std::int16_t MV_STDCALL loginStrMV(const char* cashRegId, const char* cashierId, char* reply) {
    return Enter("loginStrMV", Text(cashRegId) + ", " + Text(cashierId), reply);
}

MV_EXPORT std::int16_t MV_STDCALL logoutMV(char* reply) { return Enter("logoutMV", "", reply); }

MV_EXPORT std::int16_t MV_STDCALL payoutMV(std::int32_t amountDispense, std::int32_t amountDeposit,
                                           const char* transactId, char* reply) {
    return Enter("payoutMV",
                 std::to_string(amountDispense) + ", " + std::to_string(amountDeposit) + ", " + Text(transactId),
                 reply);
}

MV_EXPORT std::int16_t MV_STDCALL changeMV(char* reply) { return Enter("changeMV", "", reply); }

MV_EXPORT std::int16_t MV_STDCALL regretMV(std::int32_t regretType, char* reply) {
    return Enter("regretMV", std::to_string(regretType), reply);
}

MV_EXPORT std::int16_t MV_STDCALL resetMV(char* reply) { return Enter("resetMV", "", reply); }

#if !defined(MV_FAKE_NO_ASKPAYOUT)
MV_EXPORT std::int16_t MV_STDCALL askPayoutMV(std::int32_t amount, char* reply) {
    return Enter("askPayoutMV", std::to_string(amount), reply);
}
#endif

// ---- controls for the tests -------------------------------------------------

MV_EXPORT void fakeReset() {
    FakeState& fake = Fake();
    std::lock_guard<std::mutex> guard(fake.lock);
    fake.calls.clear();
    fake.results.clear();
    fake.hooks.clear();
    fake.status = nullptr;
    fake.error = nullptr;
    fake.cashLevel = nullptr;
}

// An unknown name is refused before the lock is taken. Setting a result again for the same name
// replaces the earlier one.
MV_EXPORT bool fakeSetResult(const char* entryPoint, std::int16_t result) {
    if (!IsEntryPoint(entryPoint)) return false;
    FakeState& fake = Fake();
    std::lock_guard<std::mutex> guard(fake.lock);
    fake.results[entryPoint] = result;
    return true;
}

// snprintf cuts the log to size - 1 characters and terminates it. The returned full length lets a
// test detect a cut and retry with a larger buffer. A null buffer or a size of zero only measures.
MV_EXPORT std::size_t fakeCalls(char* buffer, std::size_t size) {
    FakeState& fake = Fake();
    std::lock_guard<std::mutex> guard(fake.lock);
    if (buffer != nullptr && size > 0) std::snprintf(buffer, size, "%s", fake.calls.c_str());
    return fake.calls.size();
}

// A null hook erases any hook for the name; erasing a name with no hook is harmless, and a new
// hook replaces an old one.
MV_EXPORT bool fakeSetHook(const char* entryPoint, FakeHook hook, void* context) {
    if (!IsEntryPoint(entryPoint)) return false;
    FakeState& fake = Fake();
    std::lock_guard<std::mutex> guard(fake.lock);
    if (hook == nullptr) {
        fake.hooks.erase(entryPoint);
    } else {
        fake.hooks[entryPoint] = Hook{hook, context};
    }
    return true;
}

// The callback pointer is read under the lock but called outside it, so the callback may re-enter
// the fake. The same pattern holds for the error and cash-level fires below.
MV_EXPORT bool fakeFireStatus(std::int32_t amount, std::int16_t status, std::int16_t mode) {
    MVStatusCallback callback;
    {
        FakeState& fake = Fake();
        std::lock_guard<std::mutex> guard(fake.lock);
        callback = fake.status;
    }
    if (callback == nullptr) return false;
    callback(amount, status, mode);
    return true;
}

MV_EXPORT bool fakeFireError(std::int32_t errorCode, const char* errorText, const char* extInfo) {
    MVErrorCallback callback;
    {
        FakeState& fake = Fake();
        std::lock_guard<std::mutex> guard(fake.lock);
        callback = fake.error;
    }
    if (callback == nullptr) return false;
    callback(errorCode, errorText, extInfo);
    return true;
}

MV_EXPORT bool fakeFireCashLevel(std::int32_t denomination, std::int16_t numberOf, const char* addInfo) {
    MVCashLevelCallback callback;
    {
        FakeState& fake = Fake();
        std::lock_guard<std::mutex> guard(fake.lock);
        callback = fake.cashLevel;
    }
    if (callback == nullptr) return false;
    callback(denomination, numberOf, addInfo);
    return true;
}

// Each null out-pointer is skipped. The function pointers are cast to void* so the export keeps a
// plain C signature.
MV_EXPORT void fakeRegisteredCallbacks(void** status, void** error, void** cashLevel) {
    FakeState& fake = Fake();
    std::lock_guard<std::mutex> guard(fake.lock);
    if (status != nullptr) *status = reinterpret_cast<void*>(fake.status);
    if (error != nullptr) *error = reinterpret_cast<void*>(fake.error);
    if (cashLevel != nullptr) *cashLevel = reinterpret_cast<void*>(fake.cashLevel);
}

}  // extern "C"

// The entry points have exactly the types through which the service object
// calls them.
MVLOGICS_CHECK_ENTRY_POINT_TYPES();
#if !defined(MV_FAKE_NO_ASKPAYOUT)
// This is checked only in the build that exports askPayoutMV.
MVLOGICS_CHECK_ENTRY_POINT_TYPE(askPayoutMV);
#endif
// The controls match the typedefs through which the tests resolve them.
static_assert(std::is_same<decltype(&fakeReset), PFN_fakeReset>::value, "fakeReset");
// Each assertion ties an export to the typedef the tests resolve it through, so a signature change
// fails the build here rather than at run time.
static_assert(std::is_same<decltype(&fakeSetResult), PFN_fakeSetResult>::value, "fakeSetResult");
static_assert(std::is_same<decltype(&fakeCalls), PFN_fakeCalls>::value, "fakeCalls");
static_assert(std::is_same<decltype(&fakeSetHook), PFN_fakeSetHook>::value, "fakeSetHook");
static_assert(std::is_same<decltype(&fakeFireStatus), PFN_fakeFireStatus>::value, "fakeFireStatus");
static_assert(std::is_same<decltype(&fakeFireError), PFN_fakeFireError>::value, "fakeFireError");
static_assert(std::is_same<decltype(&fakeFireCashLevel), PFN_fakeFireCashLevel>::value, "fakeFireCashLevel");
static_assert(std::is_same<decltype(&fakeRegisteredCallbacks), PFN_fakeRegisteredCallbacks>::value,
              "fakeRegisteredCallbacks");

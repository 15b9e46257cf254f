// Controls of the recording fake device-logic library (tests/fakes).  The
// fake exports these with C linkage next to the eleven entry points; tests
// resolve them from the same loaded file that the service object claims.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Forgets every recorded call, result, hook and registered callback.
typedef void (*PFN_fakeReset)();

// The result that the named entry point returns from now on (0 by default).
// False for a name that is not an entry point.
typedef bool (*PFN_fakeSetResult)(const char* entryPoint, std::int16_t result);

// The recorded calls, one per line ("payoutMV(30, 100, DispenseChange-Deposit clear)"),
// each line ending in '\n'; cut to size - 1 characters and terminated.  Returns
// the full length.  A call whose reply buffer was not handed over zeroed is
// recorded with " [reply not zeroed]" behind it.
typedef std::size_t (*PFN_fakeCalls)(char* buffer, std::size_t size);

// A function that the named entry point calls after recording itself and
// before returning; null removes it.  False for an unknown name.
typedef void (*FakeHook)(void* context);
typedef bool (*PFN_fakeSetHook)(const char* entryPoint, FakeHook hook, void* context);

// Call the callbacks that registerEventsMV received; false when none is registered.
typedef bool (*PFN_fakeFireStatus)(std::int32_t amount, std::int16_t status, std::int16_t mode);
typedef bool (*PFN_fakeFireError)(std::int32_t errorCode, const char* errorText, const char* extInfo);
typedef bool (*PFN_fakeFireCashLevel)(std::int32_t denomination, std::int16_t numberOf, const char* addInfo);

// The three addresses that registerEventsMV received (null before).
typedef void (*PFN_fakeRegisteredCallbacks)(void** status, void** error, void** cashLevel);

}  // extern "C"

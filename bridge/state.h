// The bridge's library-wide state, touched only on the host's thread, and
// the internal operations that the exports and the handlers share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bridge/changer.h"
#include "bridge/handlers.h"
#include "bridge/lrvmintvault.h"

namespace bridge {

// ---- global state ----------------------------------------------------------

extern std::shared_ptr<ChangerControl> Changer;
extern std::unique_ptr<TTronaDataEvent> DataEventHolder;
extern std::unique_ptr<TTronaDIOEvent> DIOEventHolder;
extern std::unique_ptr<TTronaStatusUpdateEvent> StatusUpdateEventHolder;
extern TronaHostCallback HostCallback;
extern std::int32_t DataEventCallBackValue;
extern std::int32_t LastShownCode;
extern std::uint8_t ErrorLatched;
extern std::int32_t LastStatus;
extern std::int32_t DepositStarted;
extern std::int32_t LastAmount;
extern std::string ConnectSettings;
extern std::string InitSettings;

// OPOS values the bridge compares with.
constexpr std::int32_t OPOS_SUCCESS = 0;
constexpr std::int32_t OPOS_E_NOSERVICE = 104;
constexpr std::int32_t OPOS_E_ILLEGAL = 106;
constexpr std::int32_t OPOS_E_NOHARDWARE = 107;
constexpr std::int32_t OPOS_E_OFFLINE = 108;
constexpr std::int32_t OPOS_E_NOEXIST = 109;
constexpr std::int32_t OPOS_E_FAILURE = 111;
constexpr std::int32_t OPOS_E_TIMEOUT = 112;
constexpr std::int32_t CHAN_DEPOSIT_CHANGE = 1;
constexpr std::int32_t CHAN_DEPOSIT_NOCHANGE = 2;
constexpr std::int32_t CHAN_DEPOSIT_REPAY = 3;
constexpr std::int32_t CHAN_STATUS_DEPOSIT_START = 1;
constexpr std::int32_t CHAN_STATUS_EMPTY = 11;
constexpr std::int32_t CHAN_STATUS_NEAREMPTY = 12;
constexpr std::int32_t CHAN_STATUS_FULL = 21;
constexpr std::int32_t CHAN_STATUS_NEARFULL = 22;
constexpr std::int32_t CHAN_STATUS_JAM = 31;

// The control object as it is now, as an owning copy: an export or handler
// keeps it for its whole run, so that a TronaFree from inside a callback
// never destroys it under the caller.  Null before TronaLogin / after TronaFree.
inline std::shared_ptr<ChangerControl> HeldChanger() { return Changer; }

// ---- shared operations -----------------------------------------------------
// Each works on the control object that its caller holds; any of them may
// throw ComCallFailure, which ends the export.

void ShowResultCode(ChangerControl& changer, std::int32_t code);
void ResetAfterJam(ChangerControl& changer);
void EndPendingDeposit(ChangerControl& changer);
bool TronaReBegin(ChangerControl& changer);
std::int32_t SendChangeCommand(ChangerControl& changer);
std::int32_t SendJamReset(ChangerControl& changer);

// Calls HostCallback (when one is registered) with text as a BSTR that is
// freed when the call returns; the empty text goes as null.
void CallHost(const std::string& text);

// Runs an export's body: a ComCallFailure or any other exception ends it
// with false, as does a body that returns false.
template <typename Body>
TronaBool Guarded(Body&& body) noexcept {
    try {
        return body() ? TRONA_TRUE : TRONA_FALSE;
    } catch (const ComCallFailure&) {
        return TRONA_FALSE;
    } catch (...) {
        return TRONA_FALSE;
    }
}

// ---- test seams ------------------------------------------------------------

// Where TronaLogin looks for "LRVMintVault.INI": a test's folder (with its
// trailing separator), or ExeDirectory() when empty.
void SetSettingsDirectoryForTesting(const std::string& directory);
std::string SettingsDirectory();

// Puts every global back to its value at load; a control object still held
// is unhooked and let go first.
void ResetStateForTesting();

}  // namespace bridge

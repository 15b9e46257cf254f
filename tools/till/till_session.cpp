/*
 * Drives the bridge library and the simulated recycler library for the till script and records
 * what they do. Start registers the components on non-Windows builds, writes the bridge's INI
 * file, loads the simulator and then the bridge, and gives the bridge HostCallback. Each export
 * wrapper prints the call and makes it, then Settle pumps messages until the simulator is idle,
 * and TakeCashLog adds the simulator's cash log to the running moved_ totals before the result is
 * judged. Dialogs and callback texts reach a process-wide Shared record under its mutex, which the
 * checks read. Say prints every line under one lock, since callbacks may come from the recycler's
 * thread.
 */
#include "tools/till/till_session.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "devices/mvlogics-sim/cash_log.h"
#include "platform/callconv.h"
#include "platform/com.h"
#include "platform/com_registry.h"
#include "platform/com_util.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/message_pump.h"
#include "platform/thread.h"
#include "tools/till/till_text.h"
#if !defined(_WIN32)
#include "tools/opos-co/native_setup.h"
#endif

namespace fs = std::filesystem;

namespace till {

namespace {

// Module and file names are looked up beside the program. The OPOS device name serves as both the
// entry's name and its value.
constexpr const char kBridgeName[] = "LRVMintVault.dll";
constexpr const char kSimulatorName[] = "mvlogics.dll";
constexpr const char kDeviceName[] = "MVChanger.MintVaultSO";
constexpr const char kSettingsFile[] = "LRVMintVault.INI";
// Longest wait for the recycler's callbacks after one step.
constexpr auto kSettleLimit = std::chrono::seconds(20);

// The mutex is allocated once and never deleted, so Say keeps working from any thread until the
// process exits.
platform::Mutex& PrintLock() {
    static platform::Mutex* lock = new platform::Mutex;  // used until exit
    return *lock;
}

// Dialogs and callbacks reach the session through these: the bridge calls
// plain functions.
struct Shared {
    // This lock guards the three fields below. HostCallback and the dialog functions write them;
    // the Session readers only read them.
    platform::Mutex lock;
    // This list only grows, so a count taken earlier works as a mark for DialogsSince.
    std::vector<Dialog> dialogs;
    std::string lastAmount;  // the last callback text that was not empty
    // Set once by the Session constructor and read by the native message box, which then either
    // waits for Enter or answers at once.
    bool waitForEnter = false;
};
// Never deleted, like the print lock, so dialogs and callbacks that arrive late still find it.
Shared& TheShared() {
    static Shared* shared = new Shared;
    return *shared;
}

// Every CR or LF starts a new line indented to the width of the prefix. With prefix "  [d] " and
// "A\rB" the result is "  [d] A" and then "B" under the A; a CR LF pair gives two breaks.
std::string Indented(const std::string& prefix, const std::string& text) {
    std::string out = prefix;
    for (char c : text) {
        if (c == '\r' || c == '\n')
            out += "\n" + std::string(prefix.size(), ' ');
        else
            out += c;
    }
    return out;
}

// Only the values 0, 1 and 2 have names; any other value is reported as not recognised.
const char* IconName(int icon) {
    switch (icon) {
        case 0: return "no icon";
        case 1: return "error icon";
        case 2: return "warning icon";
        default: return "icon not recognised";
    }
}

// What the bridge's Swedish texts tell an operator, for readers of the output.
const char* Gloss(const std::string& text) {
    // Matching is by prefix, so a dialog that continues with a code and a text after "Felkod: "
    // still finds its meaning. The first entry that matches is used.
    static const struct {
        const char* start;
        const char* meaning;
    } kGlosses[] = {
        {"Felkod: ", "the recycler reports an error: its code and text"},
        {"Sedel/mynt fastnat\r", "a note or coin is stuck: clear it, then press OK"},
        {"Kunde ej hitta MintVault enheten", "the device is not registered"},
        {"Kunde ej hitta MintVault SO service", "the service object cannot be created"},
        {"Fel vid \xc3\xb6ppning av MintVault", "the device could not be opened"},
        {"Ingen kontakt med h\xc3\xa5rdvaran", "no contact with the recycler"},
        {"MintVault offline", "the recycler is offline"},
        {"Fatalt fel i MintVault", "the recycler failed"},
        {"Kunde inte boka MintVault", "the recycler could not be claimed"},
    };
    for (const auto& gloss : kGlosses)
        if (text.rfind(gloss.start, 0) == 0) return gloss.meaning;
    // A null result makes RecordDialog leave out the meaning line.
    return nullptr;
}

// Unlike Gloss, this needs the whole status text to match one word exactly.
const char* StatusMeaning(const std::string& status) {
    static const struct {
        const char* word;
        const char* meaning;
    } kWords[] = {{"Ok", "ready"},
                  {"L\xc3\xa5g", "low: a cassette runs low"},
                  {"Tom", "empty: a cassette is empty"},
                  {"H\xc3\xb6g", "high: a cassette is nearly full"},
                  {"Full", "a cassette is full"},
                  {"Offline", "the recycler is offline"},
                  {"Sedel/mynt fastnat", "a note or coin is stuck, or a request was refused"},
                  {"Fatalt fel", "fatal error"}};
    for (const auto& word : kWords)
        if (status == word.word) return word.meaning;
    return "not a status word";
}

// A dialog shown, recorded for the checks; answered by the caller.
void RecordDialog(const std::wstring& text, int icon, const char* answer) {
    // A null answer means the caller waits for the operator after this returns.
    Dialog dialog{WideToUtf8(text), icon};
    {
        platform::MutexGuard guard(TheShared().lock);
        TheShared().dialogs.push_back(dialog);
    }
    Say(Indented("  [dialog, " + std::string(IconName(icon)) + "] ", dialog.text));
    if (const char* meaning = Gloss(dialog.text)) Say(std::string("  [dialog] (") + meaning + ")");
    if (answer != nullptr) Say(std::string("  [dialog] ") + answer);
}

#if defined(_WIN32)
// Windows message boxes are answered by the dialog answerer that Start set up, so they are
// recorded as OK pressed automatically.
void OnWindowsDialog(const std::wstring& text, int icon, void*) {
    RecordDialog(text, icon, "OK pressed automatically");
}
#endif

// The bridge's true is -1. Any value that is neither TRONA_TRUE nor TRONA_FALSE is printed with a
// question mark, though Truth still treats it as true.
std::string TruthText(TronaBool value) {
    return value == TRONA_TRUE ? "-1 (true)" : value == TRONA_FALSE ? "0 (false)" : std::to_string(value) + " (?)";
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The result keeps its trailing separator, so a file name can simply be appended. With no
// separator it is empty, and the path becomes relative to the working directory.
std::string ExecutableDirectory() {
    const std::string exe = platform::ExecutableFileName();
    const std::size_t slash = exe.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : exe.substr(0, slash + 1);
}

using mvsim_cash_log::FieldOf;
using mvsim_cash_log::PiecesValue;

// "5000x1,2000x2" as "1 x 50 kr note, 2 x 20 kr note".
std::string PiecesText(const std::string& field) {
    if (field.empty() || field == "-") return "nothing";
    std::string out;
    std::istringstream in(field);
    for (std::string piece; std::getline(in, piece, ',');) {
        const std::size_t x = piece.find('x');
        if (x == std::string::npos) continue;
        const std::string name = PieceName(std::atoi(piece.substr(0, x).c_str()));
        if (!out.empty()) out += ", ";
        out += piece.substr(x + 1) + " x " + (name.empty() ? piece.substr(0, x) : name);
    }
    return out;
}

}  // namespace

// The line and its newline are written and flushed under the lock, so callback lines from the
// worker thread never split a line of the main thread.
void Say(const std::string& line) {
    platform::MutexGuard guard(PrintLock());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The host's callback: an amount fed in so far, or a notice (null) that the
// recycler reported something (a status, a cash level, an error).
void MV_STDCALL HostCallback(BSTR text) {
    // A null text carries no amount, so lastAmount keeps the previous deposit's amount.
    if (text == nullptr) {
        Say("  [callback] (empty: the recycler reported a status, a cash level or an error)");
        return;
    }
    // The length comes from SysStringLen rather than from a terminating null.
    const std::string amount = WideToUtf8(text, SysStringLen(text));
    {
        platform::MutexGuard guard(TheShared().lock);
        TheShared().lastAmount = amount;
    }
    Say("  [callback] " + Quoted(amount) + " (the amount in the deposit, kr)");
}

// The sum is taken in 64 bits over each denomination times its count. For example, 10 notes of
// 2000 add 20000 (200,00 kr).
std::int64_t Cassettes::Value() const {
    std::int64_t total = 0;
    for (std::size_t i = 0; i < kCassettes; ++i) total += static_cast<std::int64_t>(kDenominations[i]) * count[i];
    return total;
}

// Only a typed session at a terminal waits for Enter on a dialog; scripted and piped sessions get
// their boxes answered at once.
Session::Session(const Options& options) : options_(options) {
    TheShared().waitForEnter = options.interactive && platform::StandardInputIsTerminal();
}

// Stops the Windows dialog answerer that Start may have begun.
Session::~Session() { platform::StopDialogAnswerer(); }

// The steps run in a fixed order and stop at the first failure: registration, the INI file, the
// simulator, then the bridge. The bridge gets its callback only at the end.
bool Session::Start() {
    platform::PrepareUtf8ConsoleOutput();
#if defined(_WIN32)
    // Real message boxes: a person answers them at a terminal, else this does.
    if (!TheShared().waitForEnter && !platform::StartDialogAnswerer(OnWindowsDialog, nullptr))
        Say("warning: the message boxes cannot be answered automatically");
#endif
    if (options_.registerComponents && !RegisterComponents()) return false;
    return WriteSettingsFile() && LoadSimulator() && LoadBridge();
}

// Natively there is no registry: the COM classes and the OPOS device entry
// go into the store named by MV_COM_REGISTRY (a file beside the program
// unless set), from the libraries' own DllRegisterServer, as regsvr32 does.
bool Session::RegisterComponents() {
#if defined(_WIN32)
    // On Windows the registrations and the device entry are made outside this program.
    return true;  // regsvr32 and the device entry of install/ (scripts/demo --wine)
#else
    std::string store;
    // When the variable is unset, the default store is written back into the environment, so the
    // libraries loaded later use the same file.
    if (!platform::GetEnvironmentText("MV_COM_REGISTRY", &store)) {
        store = ExecutableDirectory() + "till-com-registry";
        platform::SetEnvironmentText("MV_COM_REGISTRY", store.c_str());
    }
    Say("COM registrations: " + store);
    std::error_code error;
    // The store is a single file, so only its parent directory is created; a failure here shows up
    // later, when the registration fails.
    fs::create_directories(fs::u8path(store).parent_path(), error);  // the store is one file
    for (const char* name : {"MV_Changer.dll", "MVCashChangerCO.dll"}) {
        std::string failure;
        HRESULT hr = CO_E_DLLNOTFOUND;  // stays so unless the module loads
        // Only a module that could not be loaded stops with the "cannot load" message. Any other
        // failure leaves its own HRESULT, which is printed and then rejected below.
        if (!opos_co_setup::SelfRegister(name, &failure, &hr) && hr == CO_E_DLLNOTFOUND) {
            Say(std::string("cannot load ") + name + " beside the program");
            return false;
        }
        char line[160];
        std::snprintf(line, sizeof line, "  DllRegisterServer of %s: 0x%08X", name, static_cast<unsigned>(hr));
        Say(line);
        if (hr != S_OK) return false;
        // A registered server stays loaded, as COM keeps it once it has created an object.
    }
    std::string failure;
    // The device entry is written after both servers are registered. Its result is the last set-up
    // step before the settings file.
    const bool added = opos_co_setup::AddDeviceEntry(kDeviceName, kDeviceName, &failure);
    Say(std::string("  OPOS device entry HKEY_LOCAL_MACHINE\\") + opos_co_server::kDeviceClassKey + "\\" +
        kDeviceName + " = " + kDeviceName + (added ? "" : " FAILED"));
    return added;
#endif
}

// The bridge reads its settings beside the host's executable.  The INIT
// value is the service object's default with the simulator's callback mode.
bool Session::WriteSettingsFile() {
    const std::string path = ExecutableDirectory() + kSettingsFile;
#if defined(_WIN32)
    const char* eol = "\r\n";
#else
    const char* eol = "\n";
#endif
    // CONNECT and INIT are fixed apart from the callback mode, and the file is rewritten on every
    // run.
    const std::string connect = "Type:RS232;Name:COM1;";
    // "SimCallbacks:inline;" or "SimCallbacks:thread;" follows the --inline option.
    const std::string init = std::string("AskPayOutAmountLimit:33300;SimCallbacks:") +
                             (options_.inlineCallbacks ? "inline;" : "thread;");
    // Binary mode writes the chosen line ending exactly as given.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "[STANDARD]" << eol << "CONNECT=" << connect << eol << "INIT=" << init << eol;
    out.close();
    // The stream state is checked after close, so a failure in writing or in flushing on close is
    // caught.
    if (!out) {
        Say("cannot write the settings file " + path);
        return false;
    }
    Say("settings file: " + path);
    Say("  [STANDARD] CONNECT=" + connect + "  INIT=" + init);
    return true;
}

bool Session::LoadSimulator() {
    // The simulator's control functions come from this handle, and the session calls them
    // directly, not through the bridge.
    simulator_ = platform::LoadDynamicLibrary(kSimulatorName);
    if (simulator_ == nullptr) {
        Say(std::string("cannot load the simulated recycler ") + kSimulatorName + " beside the program");
        return false;
    }
    // device_ must be filled before any feed, injection, cassette read or Settle, since all of
    // them call through it.
    if (!mvsim_host::ResolveControls(simulator_, &device_)) {
        Say(std::string(kSimulatorName) + " lacks the simulator's control functions");
        return false;
    }
    // The path printed is the module that contains the resolved insert function.
    Say("simulated recycler: " + platform::ModuleFileNameOfAddress(reinterpret_cast<const void*>(device_.insert)));
    // Logs left from before the session are cleared, so the first TakeCashLog counts only this
    // session's cash.
    device_.clearLogs();
    return true;
}

bool Session::LoadBridge() {
    bridge_ = platform::LoadDynamicLibrary(kBridgeName);
    if (bridge_ == nullptr) {
        Say(std::string("cannot load ") + kBridgeName + " beside the program");
        return false;
    }
    std::vector<std::string> missing;
    // Every export must resolve. The missing names are listed together and loading fails.
    lrv_host::ResolveExports(bridge_, &bridgeExports_, &missing);
    if (!missing.empty()) {
        std::string names;
        for (const std::string& name : missing) names += " " + name;
        Say(std::string(kBridgeName) + " lacks the exports" + names);
        return false;
    }
    Say("bridge: " + platform::ModuleFileNameOfAddress(reinterpret_cast<const void*>(bridgeExports_.login)) +
        " (13 exports resolved)");
    Say("-> GetCallBack(HostCallback)");
    // The callback is registered before any Trona call, so the first login's amounts already reach
    // HostCallback.
    bridgeExports_.getCallBack(HostCallback);
    return true;
}

// lastResult_ treats any value other than TRONA_FALSE as true. Expected::True needs exactly
// TRONA_TRUE, so a 1 counts as unexpected. Expected::Any is not counted in results_.
bool Session::Truth(const char* name, TronaBool result, Expected expected) {
    const bool truth = result != TRONA_FALSE;
    lastResult_ = truth ? "true" : "false";
    std::string line = std::string("<- ") + name + " = " + TruthText(result);
    const bool unexpected = (expected == Expected::True && result != TRONA_TRUE) ||
                            (expected == Expected::False && result != TRONA_FALSE);
    if (expected != Expected::Any) results_.Add(!unexpected);
    if (unexpected) {
        line += "   UNEXPECTED: expected " + std::string(expected == Expected::True ? "true" : "false");
        ++failures_;
    }
    Say(line);
    return truth;
}

bool Session::Login(const std::string& cashier, const std::string& cashRegister, Expected expected) {
    Say("-> TronaLogin(CashierId=" + Quoted(cashier) + ", CashRegisterId=" + Quoted(cashRegister) + ")");
    // The two BSTRs are owned by these wrappers and outlive the call.
    platform::Bstr cashierText(cashier);
    platform::Bstr registerText(cashRegister);
    const TronaBool result = bridgeExports_.login(cashierText.Get(), registerText.Get());
    // Settling and draining the cash log before Truth prints the result puts the callbacks and
    // recycler lines above the "<-" line.
    Settle();
    TakeCashLog();
    // freed_ is cleared even when the login fails, so commands that need the recycler reach the
    // bridge rather than being refused locally.
    freed_ = false;
    loggedIn_ = result != TRONA_FALSE;
    return Truth("TronaLogin", result, expected);
}

bool Session::ReBegin(Expected expected) {
    Say("-> TronaReBegin()");
    const TronaBool result = bridgeExports_.reBegin();
    Settle();
    TakeCashLog();
    return Truth("TronaReBegin", result, expected);
}

// Each amount is multiplied by 100: 14200 hundredths is passed as 1420000.
bool Session::FinishPayment(std::int64_t dueHundredths, std::int64_t otherHundredths, Expected expected) {
    // Four implied decimals: 1,00 kr is 10000.
    const std::int64_t due = dueHundredths * 100;
    const std::int64_t other = otherHundredths * 100;
    Say("-> TronaFinishPayment(AmountDue=" + std::to_string(due) + " [" + Kronor(dueHundredths) +
        "], ExtraPaid=" + std::to_string(other) + " [" + Kronor(otherHundredths) + "])");
    const TronaBool result = bridgeExports_.finishPayment(due, other);
    Settle();
    TakeCashLog();
    return Truth("TronaFinishPayment", result, expected);
}

bool Session::FinishChange(Expected expected) {
    Say("-> TronaFinishChange()");
    const TronaBool result = bridgeExports_.finishChange();
    Settle();
    TakeCashLog();
    return Truth("TronaFinishChange", result, expected);
}

// A null `expected` only reports the status. Otherwise a mismatch is counted both in results_ and
// in failures_.
std::string Session::OverallStatus(const char* expected) {
    Say("-> TronaGetOverallStatus(&StatusText)");
    const std::string status = WideToUtf8(lrv_host::OverallStatus(bridgeExports_));
    Settle();
    TakeCashLog();
    lastResult_ = status;
    std::string line = "<- TronaGetOverallStatus: StatusText = " + Quoted(status) + " (" + StatusMeaning(status) + ")";
    if (expected != nullptr) results_.Add(status == expected);
    if (expected != nullptr && status != expected) {
        line += "   UNEXPECTED: expected " + Quoted(expected);
        ++failures_;
    }
    Say(line);
    return status;
}

bool Session::ResetJam(Expected expected) {
    Say("-> TronaResetJam()");
    const TronaBool result = bridgeExports_.resetJam();
    Settle();
    TakeCashLog();
    return Truth("TronaResetJam", result, expected);
}

bool Session::PartEmpty(Expected expected) {
    Say("-> TronaPartEmpty()");
    const TronaBool result = bridgeExports_.partEmpty();
    Settle();
    TakeCashLog();
    return Truth("TronaPartEmpty", result, expected);
}

std::string Session::MoneyStatus() {
    Say("-> TronaGetMoneyStatus(&StatusText)");
    // The BSTR is filled in beforehand, so the result shows whether the bridge replaced or cleared
    // it. No Settle follows this call.
    BSTR text = SysAllocString(L"left by the till");  // the bridge frees what is there
    bridgeExports_.getMoneyStatus(&text);
    const std::string status = text == nullptr ? std::string("(null)") : Quoted(WideToUtf8(text, SysStringLen(text)));
    // Whatever the bridge left in `text`, null included, is freed here.
    SysFreeString(text);
    lastResult_ = status;
    Say("<- TronaGetMoneyStatus: StatusText = " + status);
    return status;
}

void Session::LoadCoins() {
    // LoadCoins and DataEventCallBack return nothing, so lastResult_ becomes "done" and no
    // expectation is checked.
    Say("-> TronaLoadCoins(0, 0, 0, 0)");
    bridgeExports_.loadCoins(0, 0, 0, 0);
    lastResult_ = "done";
    Say("<- TronaLoadCoins (no result)");
}

void Session::DataEventCallBack(std::int32_t value) {
    Say("-> TronaDataEventCallBack(" + std::to_string(value) + ")");
    bridgeExports_.dataEventCallBack(value);
    lastResult_ = "done";
    Say("<- TronaDataEventCallBack (no result)");
}

void Session::Logout() {
    Say("-> TronaLogout()");
    bridgeExports_.logout();
    Settle();
    TakeCashLog();
    loggedIn_ = false;
    lastResult_ = "done";
    Say("<- TronaLogout (no result)");
}

// freed_ makes RunTyped refuse the commands that need the recycler until the next login.
void Session::Free() {
    Say("-> TronaFree()");
    bridgeExports_.free();
    Settle();
    TakeCashLog();
    loggedIn_ = false;
    freed_ = true;
    lastResult_ = "done";
    Say("<- TronaFree (no result)");
}

// The piece goes straight to the simulated recycler. The bridge hears of it only through the
// recycler's callbacks, which Settle lets arrive.
bool Session::Feed(std::int32_t denomination) {
    const std::string name = PieceName(denomination);
    Say("customer feeds a " + (name.empty() ? Kronor(denomination) + " piece" : name));
    const std::int16_t rc = device_.insert(denomination);
    Settle();
    TakeCashLog();
    if (rc != MVSIM_OK) {
        const char* why = rc == MVSIM_E_DEVICE_ERROR            ? "jammed or in error: reset first"
                          : rc == MVSIM_E_NOT_LOGGED_IN         ? "no cashier logged in"
                          : rc == MVSIM_E_UNKNOWN_DENOMINATION  ? "not a note or coin it takes"
                          : rc == MVSIM_E_CASSETTE_FULL         ? "its cassette is full: the piece comes back"
                          : rc == MVSIM_E_NOT_INITIALISED       ? "not started: log in first"
                                                                : "refused";
        Say("  recycler: the piece was not counted (code " + std::to_string(rc) + ": " + why + ")");
    }
    // RunTyped's expect command checks these words.
    lastResult_ = rc == MVSIM_OK ? "counted" : "refused";
    return rc == MVSIM_OK;
}

bool Session::ArmJam() {
    Say("service engineer: the next piece fed will stick in the recycler");
    // No Settle follows, since arming the jam causes nothing until the next piece is fed.
    const bool ok = device_.injectJam() == MVSIM_OK;
    if (!ok) Say("  recycler: not started (log in first)");
    lastResult_ = ok ? "armed" : "refused";
    return ok;
}

bool Session::InjectError(std::int32_t code, const std::string& text) {
    Say("recycler: device error " + std::to_string(code) + " \"" + text + "\"");
    // Settle lets the error's callback and the bridge's error box arrive before the caller
    // compares dialogs.
    const bool ok = device_.injectError(code, text.c_str(), "reported by the simulated recycler") == MVSIM_OK;
    Settle();
    if (!ok) Say("  recycler: not started (log in first)");
    lastResult_ = ok ? "reported" : "refused";
    return ok;
}

bool Session::SetCassette(std::int32_t denomination, std::int32_t count) {
    const std::string name = PieceName(denomination);
    Say("service engineer: the " + (name.empty() ? Kronor(denomination) : name) + " cassette now holds " +
        std::to_string(count));
    // The old count is read first so that adjusted_ gains the exact change in value. For example,
    // 20 kr notes going from 15 to 11 add 2000 x (11 - 15) = -8000; a refused setting adds
    // nothing.
    const std::int32_t old = device_.getCount(denomination);
    const bool ok = device_.setCount(denomination, count) == MVSIM_OK;
    if (ok) adjusted_ += static_cast<std::int64_t>(denomination) * (count - old);
    if (!ok) Say("  recycler: no such cassette, or the count does not fit");
    lastResult_ = ok ? "set" : "refused";
    return ok;
}

void Session::Settle() {
    // Each step has its own 20 s limit, counted from when Settle is entered.
    const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
    for (;;) {
        platform::PumpMessages();
        // Idle means every queued callback has been made, so its event has
        // reached this thread's queue or been delivered already.
        if (device_.flush(0) == MVSIM_OK && platform::PumpMessages() == 0) return;
        if (std::chrono::steady_clock::now() > deadline) {
            // A timeout is counted as a failure, but the session goes on.
            Fail("the recycler's callbacks did not settle within 20 s");
            return;
        }
        // When not yet settled, Settle waits briefly for new messages before checking again.
        platform::WaitForMessages(5);
    }
}

// The counts follow the order of kDenominations, which PrintCassettes' header assumes.
Cassettes Session::ReadCassettes() const {
    Cassettes cassettes;
    for (std::size_t i = 0; i < kCassettes; ++i) cassettes.count[i] = device_.getCount(kDenominations[i]);
    return cassettes;
}

void Session::PrintCassettes(const char* label, const Cassettes& now, const Cassettes* before) const {
    char line[256];
    // `at` only grows while it stays inside the buffer, so snprintf is never given a negative
    // size.
    int at = std::snprintf(line, sizeof line, "  cassettes %-7s", label);
    for (std::size_t i = 0; i < kCassettes && at < static_cast<int>(sizeof line); ++i)
        at += std::snprintf(line + at, sizeof line - static_cast<std::size_t>(at), " %5d", now.count[i]);
    std::string text = line;
    text += "   " + Kronor(now.Value());
    if (before != nullptr) {
        const std::int64_t gain = now.Value() - before->Value();
        text += std::string("  (") + (gain >= 0 ? "+" : "") + Kronor(gain) + ")";
    }
    // The header is printed when there is nothing to compare, or before a "before" line, so an
    // "after" line sits directly below its "before" line.
    if (before == nullptr || std::string(label) == "before")
        Say("  cassettes          1kr   2kr   5kr  10kr  20kr  50kr 100kr 200kr 500kr");
    Say(text);
}

// The first call asks for the size only. The second gets a buffer one larger for the terminator,
// and the text is cut to the length actually written.
CashMoved Session::TakeCashLog() {
    const std::int32_t size = device_.cashLog(nullptr, 0);
    std::string text;
    if (size > 0) {
        text.assign(static_cast<std::size_t>(size) + 1, '\0');
        text.resize(static_cast<std::size_t>(device_.cashLog(&text[0], size + 1)));
    }
    // The simulator's log is cleared after reading, so no line is counted twice in moved_.
    device_.clearLogs();
    // moved_ accumulates over the whole session, and the running totals are returned; callers take
    // differences with Since.
    CashMoved& moved = moved_;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // The operation name is the text before the first colon, or the whole line when there is
        // none.
        const std::string op = line.substr(0, line.find(':'));
        const std::string stored = FieldOf(line, "stored");
        const std::string paid = FieldOf(line, "paid");
        const std::string returned = FieldOf(line, "returned");
        moved.stored += PiecesValue(stored);
        moved.paid += PiecesValue(paid);
        moved.returned += PiecesValue(returned);
        std::string say = "  recycler " + op + ":";
        if (!stored.empty()) say += " kept " + PiecesText(stored) + ";";
        if (!paid.empty()) say += " paid out " + PiecesText(paid) + ";";
        if (!returned.empty()) say += " gave back " + PiecesText(returned) + ";";
        Say(say);
        Say("    (" + line + ")");
    }
    return moved;
}

std::string Session::LastAmountText() const {
    platform::MutexGuard guard(TheShared().lock);
    return TheShared().lastAmount;
}

std::size_t Session::DialogCount() const {
    platform::MutexGuard guard(TheShared().lock);
    return TheShared().dialogs.size();
}

// The mark is clamped to the list's size, so a mark beyond the end gives an empty list rather than
// an invalid range.
std::vector<Dialog> Session::DialogsSince(std::size_t mark) const {
    platform::MutexGuard guard(TheShared().lock);
    const std::vector<Dialog>& all = TheShared().dialogs;
    return std::vector<Dialog>(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end());
}

// Texts must match exactly, in order and in number. A mismatch is recorded once in dialogSteps_
// and once as a failure.
void Session::ExpectDialogs(std::size_t mark, const std::vector<std::string>& texts) {
    const std::vector<Dialog> shown = DialogsSince(mark);
    bool same = shown.size() == texts.size();
    for (std::size_t i = 0; same && i < texts.size(); ++i) same = shown[i].text == texts[i];
    dialogSteps_.Add(same);
    if (same) return;
    std::string what = "dialogs: expected " + std::to_string(texts.size()) + ", shown " + std::to_string(shown.size());
    for (const Dialog& dialog : shown) what += " [" + dialog.text + "]";
    // CRs are shown as '|' so that the failure stays on one output line.
    for (char& c : what)
        if (c == '\r') c = '|';
    Fail(what);
}

// Every check is printed and counted in checks_, and each failed one adds to failures_.
void Session::Check(bool holds, const std::string& what) {
    Say(std::string(holds ? "  check ok:     " : "  check FAILED: ") + what);
    checks_.Add(holds);
    if (!holds) ++failures_;
}

// The three tallies are kept apart: export results, dialog comparisons and checks.
void Session::PrintTally() const {
    auto line = [](const Count& count, const char* what) {
        Say("  " + std::to_string(count.total) + " " + what + ": " +
            (count.failed == 0 ? std::string("all as expected") : std::to_string(count.failed) + " NOT as expected"));
    };
    line(results_, "export results compared with the expected one");
    line(dialogSteps_, "steps whose dialogs were compared with the expected ones");
    line(checks_, "checks of cash, cassettes and texts");
}

// A Fail is not counted in any tally; it shows only in Failures().
void Session::Fail(const std::string& what) {
    Say("  FAILED: " + what);
    ++failures_;
}

// Looks in MVLOGS, else LOGFILE, else a fixed temporary directory for the most recently written
// file whose name starts with mvopos_ and ends in .log. A directory that cannot be read yields no
// file.
void Session::PrintTrace() const {
    std::string dir;
    if (!platform::GetEnvironmentText("MVLOGS", &dir) && !platform::GetEnvironmentText("LOGFILE", &dir)) {
#if defined(_WIN32)
        dir = "c:\\temp";
#else
        dir = "/tmp";
#endif
    }
    std::error_code error;
    fs::path newest;
    fs::file_time_type newestTime{};
    for (const auto& entry : fs::directory_iterator(fs::u8path(dir), error)) {
        const std::string name = entry.path().filename().u8string();
        if (name.rfind("mvopos_", 0) != 0 || name.size() < 4 || name.substr(name.size() - 4) != ".log") continue;
        const auto time = entry.last_write_time(error);
        if (newest.empty() || time > newestTime) {
            newest = entry.path();
            newestTime = time;
        }
    }
    if (newest.empty()) {
        Say("trace file: none found in " + dir + " (MVLOGS, else LOGFILE)");
        return;
    }
    Say("trace file of the service object: " + newest.u8string());
    std::ifstream in(newest, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    const std::size_t shown = std::min<std::size_t>(lines.size(), 10);
    Say("  its last " + std::to_string(shown) + " of " + std::to_string(lines.size()) + " lines:");
    for (std::size_t i = lines.size() - shown; i < lines.size(); ++i) Say("  | " + lines[i]);
}

}  // namespace till

// The bridge's dialogs, natively: it looks this function up in the process.
// At a terminal the box waits for Enter; otherwise (a command file, the
// scripted session) it is answered at once.
#if !defined(_WIN32)
extern "C" MV_EXPORT void MV_HostMessageBox(const wchar_t* text, int icon) {
    // A null text is recorded as an empty dialog, so it is still counted.
    const std::wstring wide = text == nullptr ? std::wstring() : std::wstring(text);
    // Without a waiting operator the box is recorded as answered OK and returns at once.
    if (!till::TheShared().waitForEnter) {
        till::RecordDialog(wide, icon, "OK");
        return;
    }
    till::RecordDialog(wide, icon, nullptr);
    till::Say("  [dialog] press Enter for OK");
    std::string line;
    // End of input also ends the wait, so a closed stdin cannot hang the bridge.
    std::getline(std::cin, line);
}
#endif

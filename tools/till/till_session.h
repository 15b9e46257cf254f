// The till: a POS host program over LRVMintVault.  It loads the bridge by
// name, resolves its 13 exports, registers its callback and drives it on
// this one thread, pumping the thread's messages between steps (events from
// the recycler's worker thread arrive only then).  The simulated recycler
// beside the program plays the customer: notes and coins fed in, a jam, a
// device error.  Everything is printed in order: each export with its
// arguments and result, each callback, each dialog, each status and the
// cash that moved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/lrvmintvault.h"
#include "bridge/lrvmintvault_host.h"
#include "devices/mvlogics-sim/mvsim.h"
#include "devices/mvlogics-sim/mvsim_host.h"
#include "platform/dynlib.h"

namespace till {

struct Options {
    bool interactive = false;      // read commands instead of the scripted session
    bool inlineCallbacks = false;  // the simulator calls back on the calling thread
    bool registerComponents = true;  // natively: register the COM pieces before the session
};

// What an export is expected to return; Any in a typed session.
enum class Expected { Any, True, False };

// The simulator's cassettes, smallest value first.
constexpr std::int32_t kDenominations[] = {100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000};
constexpr std::size_t kCassettes = sizeof kDenominations / sizeof kDenominations[0];
struct Cassettes {
    std::int32_t count[kCassettes] = {};
    std::int64_t Value() const;
};

// Cash that the recycler moved, summed from its cash log.
struct CashMoved {
    std::int64_t stored = 0;
    std::int64_t paid = 0;
    std::int64_t returned = 0;
};

struct Dialog {
    std::string text;  // UTF-8, a carriage return where the box breaks the line
    int icon = 0;      // 0 none, 1 error, 2 warning, -1 not recognised
};

class Session {
public:
    explicit Session(const Options& options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Registers the pieces (natively), writes the settings file, loads the
    // bridge and the simulator and registers the host callback.
    bool Start();

    // The exports, printed with their arguments and results; a result that
    // is not the expected one counts as a failure.
    bool Login(const std::string& cashier, const std::string& cashRegister, Expected expected);
    bool ReBegin(Expected expected);
    bool FinishPayment(std::int64_t dueHundredths, std::int64_t otherHundredths, Expected expected);
    bool FinishChange(Expected expected);
    std::string OverallStatus(const char* expected);  // null: any
    bool ResetJam(Expected expected);
    bool PartEmpty(Expected expected);
    std::string MoneyStatus();
    void LoadCoins();
    void DataEventCallBack(std::int32_t value);
    void Logout();
    void Free();

    // The customer and the service engineer at the simulated recycler.
    bool Feed(std::int32_t denomination);
    bool ArmJam();
    bool InjectError(std::int32_t code, const std::string& text);
    bool SetCassette(std::int32_t denomination, std::int32_t count);

    // Pumps this thread's messages until the recycler's worker has made
    // every callback and nothing more is posted.
    void Settle();

    Cassettes ReadCassettes() const;
    void PrintCassettes(const char* label, const Cassettes& now, const Cassettes* before) const;
    // Prints the recycler's cash log since the last call and adds it to the
    // running totals, which it returns.  Every step calls it.
    CashMoved TakeCashLog();
    const CashMoved& Moved() const { return moved_; }
    // Value put into (or taken out of) the cassettes by SetCassette.
    std::int64_t Adjusted() const { return adjusted_; }

    // The text of the last host callback that carried one.
    std::string LastAmountText() const;

    std::size_t DialogCount() const;
    std::vector<Dialog> DialogsSince(std::size_t mark) const;
    // Compares the dialogs shown since mark with the expected texts.
    void ExpectDialogs(std::size_t mark, const std::vector<std::string>& texts);

    // A check of the session's end; a false one counts as a failure.
    void Check(bool holds, const std::string& what);
    void Fail(const std::string& what);
    int Failures() const { return failures_; }
    // Prints how many results, checks and dialog steps there were and how
    // many of them failed.
    void PrintTally() const;

    // Where the service object writes its trace, and an excerpt.
    void PrintTrace() const;

    // The last result, as `expect` compares it: "true", "false", a status.
    const std::string& LastResult() const { return lastResult_; }
    void SetLastResult(const std::string& result) { lastResult_ = result; }

    bool LoggedIn() const { return loggedIn_; }
    bool Freed() const { return freed_; }

private:
    bool RegisterComponents();
    bool WriteSettingsFile();
    bool LoadBridge();
    bool LoadSimulator();
    bool Truth(const char* name, TronaBool result, Expected expected);

    Options options_;
    platform::LibraryHandle bridge_ = nullptr;
    platform::LibraryHandle simulator_ = nullptr;
    int failures_ = 0;
    struct Count {
        int total = 0;
        int failed = 0;
        void Add(bool ok) {
            ++total;
            failed += ok ? 0 : 1;
        }
    };
    Count results_;  // export results compared with the expected one
    Count checks_;
    Count dialogSteps_;
    CashMoved moved_;
    std::int64_t adjusted_ = 0;
    std::string lastResult_;
    bool loggedIn_ = false;
    bool freed_ = true;

    lrv_host::Exports bridgeExports_;

    mvsim_host::Controls device_;
};

// Printing shared by the session, the callbacks and the dialogs, which may
// come from another thread (the dialog answerer on Windows).
void Say(const std::string& line);

// The scripted session and the typed one; each returns the exit status.
int RunScript(Session& session);
int RunTyped(Session& session);

}  // namespace till

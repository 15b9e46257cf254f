// mv_demo: one cash sale at a simulated till.
//
// The program plays the OPOS control object.  It registers MV_Changer (its
// DllRegisterServer, into a registration store in a temporary directory),
// creates the service object by its ProgID, asks it for IDispatch, looks up
// the method names it uses and then drives it only through
// IDispatch::Invoke, as a control object does: locale 0x400, booleans as 1
// and 0, DirectIO's data and text by reference.  The simulated recycler
// (mvlogics.so beside this program, where the service object's claim finds
// it) stands in for the customer: notes and coins go in through its control
// exports, and its call and cash logs show what the device was asked to do.
//
// Usage: mv_demo [--inline]
//   --inline   the simulator calls back on the calling thread instead of its
//              worker thread (the default, as with a real device)
// The trace goes to $MVLOGS, or to demo-logs beside the program.
// Exit status: 0 when every step gave the expected result, else 1.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "devices/mvlogics-sim/cash_log.h"
#include "devices/mvlogics-sim/mvsim.h"
#include "interfaces/opos.h"
#include "platform/com.h"
#include "platform/com_registry.h"
#include "platform/com_util.h"
#include "platform/dynlib.h"
#include "platform/env.h"
#include "tools/demo/demo_co.h"

namespace fs = std::filesystem;

namespace {

// ProgID used twice: to create the service object through the registration store, and as the
// device name passed to OpenService.
constexpr const char kProgId[] = "MVChanger.MintVaultSO";
// Passed to mvsimFlush by Settle after every step. A flush that does not return MVSIM_OK within it
// counts as a failure but does not stop the sale.
constexpr std::int32_t kFlushTimeoutMs = 10000;

// The service object's default init settings with the simulator's callback
// mode added; the simulator ignores the keys it does not know.
constexpr const char kInitSettings[] =
    "AskPayOutAmountLimit:100000;PayOutOkCheck:0;ChangeOkCheck:0;RegretOkCheck:0;"
    "ForwardCallbackChangeOnly:1;LoggEveryCallback:0;LoggSendEvents:0;SimCallbacks:";

// The simulator's cassettes, in hundredths of a krona.
constexpr std::int32_t kDenominations[] = {100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000};

// The sale: 187.50 kr, paid with a 200 kr note, a 50 kr note and a 10 kr coin.
constexpr std::int32_t kSaleAmount = 18750;
// One piece of cash the customer hands over, as a denomination in hundredths and the label printed
// for its insert step.
struct Piece {
    std::int32_t denomination;
    const char* name;
};
// The pieces add up to 20000 + 5000 + 1000 = 26000 hundredths (260.00 kr). Run and main both sum
// this table to get the amount paid.
constexpr Piece kPayment[] = {{20000, "200 kr note"}, {5000, "50 kr note"}, {1000, "10 kr coin"}};

// Cash is paid in whole kronor: an amount is rounded to the nearest krona,
// 50 öre upwards.  The recycler holds no öre, so change of 72.50 kr could
// not be paid at all.
std::int32_t CashAmount(std::int32_t hundredths) { return (hundredths + 50) / 100 * 100; }

std::string Kronor(std::int32_t hundredths) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%d.%02d kr", hundredths < 0 ? "-" : "", std::abs(hundredths) / 100,
                  std::abs(hundredths) % 100);
    return text;
}

// Anything but S_OK is printed as eight hex digits. The cast to unsigned makes failure codes,
// which are negative HRESULTs, print as 0x8... rather than with a minus sign.
std::string HResultText(HRESULT hr) {
    if (hr == S_OK) return "S_OK";
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// std::getline drops each '\n' but keeps any '\r'. A final line end adds no empty last line, and
// empty text gives no lines. Used for the simulator's logs and the trace file.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

using mvsim_cash_log::FieldOf;
using mvsim_cash_log::PiecesValue;

// ---- the simulator's control exports ----------------------------------------

struct Simulator {
    // All members stay null until Load. Every other member function calls through these pointers,
    // so they assume Load returned true.
    platform::LibraryHandle handle = nullptr;
    PFN_mvsimInsert insert = nullptr;
    PFN_mvsimFlush flush = nullptr;
    PFN_mvsimGetCount getCount = nullptr;
    PFN_mvsimGetCallLog getCallLog = nullptr;
    PFN_mvsimGetCashLog getCashLog = nullptr;

    // By the same name and search order as the service object's claim, so
    // that both reach one loaded library.
    bool Load() {
        // The handle is kept even when an export is missing. In that case Load still returns false
        // and main never drives the simulator.
        handle = platform::LoadDynamicLibrary("mvlogics.dll");
        if (handle == nullptr) return false;
        insert = reinterpret_cast<PFN_mvsimInsert>(platform::ResolveExport(handle, "mvsimInsert"));
        flush = reinterpret_cast<PFN_mvsimFlush>(platform::ResolveExport(handle, "mvsimFlush"));
        getCount = reinterpret_cast<PFN_mvsimGetCount>(platform::ResolveExport(handle, "mvsimGetCount"));
        getCallLog = reinterpret_cast<PFN_mvsimGetCallLog>(platform::ResolveExport(handle, "mvsimGetCallLog"));
        getCashLog = reinterpret_cast<PFN_mvsimGetCashLog>(platform::ResolveExport(handle, "mvsimGetCashLog"));
        // All five exports must resolve. One missing export makes the simulator unusable for the
        // demo.
        return insert && flush && getCount && getCallLog && getCashLog;
    }
    // Two calls: the first, with no buffer, returns the text's length; the second gets length + 1
    // bytes, leaving room for a terminator. The string is then cut to the count that call returns.
    // The cash-log getter is passed through the same pointer type.
    static std::string Text(PFN_mvsimGetCallLog get) {
        const std::int32_t size = get(nullptr, 0);
        if (size <= 0) return std::string();
        std::string text(static_cast<std::size_t>(size) + 1, '\0');
        text.resize(static_cast<std::size_t>(get(&text[0], size + 1)));
        return text;
    }
    // Each call fetches the whole log again. Run uses the sizes of these vectors to mark where a
    // step's own lines begin.
    std::vector<std::string> CallLog() const { return SplitLines(Text(getCallLog)); }
    std::vector<std::string> CashLog() const { return SplitLines(Text(getCashLog)); }
    // The value of all nine cassettes: each denomination times its count, summed in 64 bits so
    // large counts of 500 kr notes cannot overflow. Run compares it before the deposit and after
    // the payout.
    std::int64_t CassetteValue() const {
        std::int64_t total = 0;
        for (std::int32_t d : kDenominations) total += static_cast<std::int64_t>(d) * getCount(d);
        return total;
    }
};

// ---- arguments for Invoke ------------------------------------------------------

VARIANT Long(std::int32_t value) {
    // Each helper builds a VARIANT by value without copying or owning what it points to. The
    // caller keeps every referenced object alive until Invoke returns.
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_I4;
    V_I4(&v) = value;
    return v;
}
VARIANT Text(BSTR text) {  // borrowed: the caller frees it
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = text;
    return v;
}
// No AddRef here: the VARIANT only carries the pointer. The control object's count therefore
// reflects only what the service object itself does with it, which Run checks at the end.
VARIANT Dispatch(IDispatch* dispatch) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_DISPATCH;
    V_DISPATCH(&v) = dispatch;
    return v;
}
// VT_BYREF | vt with a pointer to the caller's variable, so the callee can read or write that
// variable directly. DirectIO passes its data and text this way.
VARIANT Ref(VARTYPE vt, void* target) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = static_cast<VARTYPE>(VT_BYREF | vt);
    V_BYREF(&v) = target;
    return v;
}

// ---- the session -----------------------------------------------------------------

class Till {
public:
    // Stores the service object's pointer without AddRef. main keeps its own reference and
    // releases it after the Till is done with it.
    Till(IDispatch* so, Simulator& sim) : so_(so), sim_(sim) {}

    int Failures() const { return failures_; }
    demo::DemoControlObject& ControlObject() { return co_; }

    // Each name is looked up on its own, and a failure does not end the loop, so every missing
    // name is printed. Only resolved names go into ids_. A step that needs a missing name later
    // fails in Invoke with DISP_E_UNKNOWNNAME. However many names fail, only one failure is
    // counted.
    bool ResolveNames() {
        static const char* const kNames[] = {"OpenService",       "CloseService",      "ClaimDevice",
                                             "ReleaseDevice",     "DirectIO",          "GetPropertyNumber",
                                             "GetPropertyString", "SetPropertyNumber", "BeginDeposit",
                                             "FixDeposit",        "EndDeposit",        "DispenseChange"};
        std::vector<std::string> items;
        bool ok = true;
        for (const char* name : kNames) {
            platform::Bstr wide(name);
            LPOLESTR names[] = {wide.Get()};
            DISPID id = DISPID_UNKNOWN;
            const HRESULT hr = so_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
            if (hr != S_OK) {
                std::printf("  GetIDsOfNames(\"%s\") failed: %s\n", name, HResultText(hr).c_str());
                ok = false;
                continue;
            }
            ids_[name] = id;
            items.push_back(std::string(name) + "=" + std::to_string(id));
        }
        // Four names to a line.
        for (std::size_t i = 0; i < items.size(); i += 4) {
            std::string line;
            for (std::size_t j = i; j < items.size() && j < i + 4; ++j) line += (j == i ? "" : "  ") + items[j];
            // Only the first output line carries the "GetIDsOfNames" label; the following lines
            // are indented under it.
            std::printf("  %-26s %s\n", i == 0 ? "GetIDsOfNames" : "", line.c_str());
        }
        if (!ok) ++failures_;
        return ok;
    }

    // The sale, step by step; stops at the first unexpected result and then
    // closes what it opened.
    void Run(const std::string& cashRegId, const std::string& cashierId, const std::string& initSettings) {
        // With the constants: due = 18800 (188.00 kr), paid = 26000, change = 26000 - 18800 = 7200
        // (72.00 kr). This is the amount DispenseChange is asked for.
        const std::int32_t due = CashAmount(kSaleAmount);
        std::int32_t paid = 0;
        for (const Piece& piece : kPayment) paid += piece.denomination;
        const std::int32_t change = paid - due;

        std::printf("\n%-62s %8s %8s\n", "Session", "result", "extended");
        // Each later step is written as ok && step, so after the first false result no further
        // step runs. The steps' own failure counts still add up in failures_.
        bool ok = OpenService();
        ok = ok && ShowProperty("ServiceObjectVersion", opos::PIDX_ServiceObjectVersion);
        ok = ok && ShowText("ServiceObjectDescription", opos::PIDX_ServiceObjectDescription);
        ok = ok && DirectIO(opos::COMMAND_SET_CASHREG_ID, cashRegId, "cash-register id");
        ok = ok && DirectIO(opos::COMMAND_SET_CASHIER_ID, cashierId, "cashier id");
        ok = ok && DirectIO(opos::COMMAND_SET_INITSETTINGS, initSettings, "init settings");
        // The argument is ClaimDevice's timeout. The step expects result 0.
        ok = ok && Method("ClaimDevice(10)", "ClaimDevice", {Long(10)});
        ok = ok && SetNumber("DeviceEnabled", opos::PIDX_DeviceEnabled, 1);
        ok = ok && SetNumber("DataEventEnabled", opos::PIDX_DataEventEnabled, 1);

        // Taken before any cash goes in. After the 26000 deposit and the 7200 payout, the
        // cassettes should hold 18800 more, which is the cash due; ShowPayout checks this.
        const std::int64_t cassettesBefore = sim_.CassetteValue();
        ok = ok && Method("BeginDeposit()", "BeginDeposit", {});
        for (const Piece& piece : kPayment) ok = ok && Insert(piece);
        ok = ok && Method("FixDeposit()", "FixDeposit", {});
        std::int32_t depositAmount = 0;
        // These are checks, not steps: Check prints and counts a failure but leaves ok as it was,
        // so the sale goes on. lastAmount_ is the amount from the latest SOData event that
        // PrintEvents showed.
        if (ok) {
            depositAmount = GetNumber(opos::PIDXChan_DepositAmount);
            Check(depositAmount == paid, "DepositAmount after FixDeposit is " + Kronor(depositAmount) +
                                             ", the cash fed in");
            Check(lastAmount_ == paid, "the last SOData amount is " + Kronor(lastAmount_));
        }
        // CHAN_DEPOSIT_CHANGE ends the deposit in the mode where change is to be given. The payout
        // itself is the next step.
        ok = ok && Method("EndDeposit(CHAN_DEPOSIT_CHANGE)", "EndDeposit", {Long(opos::CHAN_DEPOSIT_CHANGE)});

        // The log lengths before DispenseChange, so that ShowPayout prints and inspects only the
        // lines this payout added.
        const std::size_t callsBefore = sim_.CallLog().size();
        const std::size_t cashBefore = sim_.CashLog().size();
        ok = ok && Method("DispenseChange(" + std::to_string(change) + ")", "DispenseChange", {Long(change)});
        if (ok) ShowPayout(callsBefore, cashBefore, change, cassettesBefore, due);

        ok = ok && SetNumber("DeviceEnabled", opos::PIDX_DeviceEnabled, 0);
        ok = ok && Method("ReleaseDevice()", "ReleaseDevice", {});
        ok = ok && Method("CloseService()", "CloseService", {});
        // Cleanup runs only when OpenService succeeded and some later step failed. The expected
        // value -1 makes Report accept any result of this CloseService.
        if (!ok && opened_) {
            std::printf("  -- stopped at the first unexpected result; closing --\n");
            Method("CloseService()", "CloseService", {}, -1);
        }
        // The control object's count starts at 0 and only AddRef, including the one inside
        // QueryInterface, raises it. A non-zero count here means the service object still holds an
        // AddRef it never released.
        Check(co_.References() == 0, "the service object keeps no reference to the control object");
    }

    // Prints one verdict line. Only failures change state, by counting in failures_; nothing else
    // depends on the outcome.
    void Check(bool condition, const std::string& what) {
        std::printf("  %-7s %s\n", condition ? "ok" : "FAILED", what.c_str());
        if (!condition) ++failures_;
    }

private:
    // Arguments are given in parameter order and reversed here, because DISPPARAMS holds the last
    // parameter first. Exception info and the argument-error index are supplied but never read.
    // The result is initialized before the call, so callers can always pass it to VariantClear.
    HRESULT Invoke(const char* name, std::vector<VARIANT> args, VARIANT* result) {
        auto id = ids_.find(name);
        if (id == ids_.end()) return DISP_E_UNKNOWNNAME;
        std::vector<VARIANT> reversed(args.rbegin(), args.rend());  // Invoke takes the last parameter first
        // Fields in order: the arguments (null when there are none), no named-argument ids, the
        // argument count, and zero named arguments.
        DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), nullptr,
                             static_cast<UINT>(reversed.size()), 0};
        EXCEPINFO exception = {};
        UINT argError = 0;
        if (result != nullptr) VariantInit(result);
        return so_->Invoke(id->second, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result, &exception,
                           &argError);
    }

    // A property read that is not a step of its own.
    std::int32_t GetNumber(std::int32_t index) {
        // On an HRESULT failure or a result that is not VT_I4, this prints, counts a failure and
        // returns -1. ShowProperty relies on that, treating any negative value as a failed read.
        VARIANT result;
        const HRESULT hr = Invoke("GetPropertyNumber", {Long(index)}, &result);
        if (hr != S_OK || V_VT(&result) != VT_I4) {
            std::printf("  GetPropertyNumber(%d) failed: %s\n", static_cast<int>(index), HResultText(hr).c_str());
            ++failures_;
            VariantClear(&result);
            return -1;
        }
        return V_I4(&result);
    }

    // Waits until the simulator's worker has made every callback queued so
    // far, so that each step's events are shown with that step.
    void Settle() {
        // With a worker thread, callbacks from a call can still be queued when the call returns.
        // Waiting here means PrintEvents, which runs next, shows them with the step that caused
        // them.
        const std::int16_t flushed = sim_.flush(kFlushTimeoutMs);
        if (flushed != MVSIM_OK) {
            std::printf("  mvsimFlush(%d) = %d: the device's callbacks did not finish\n",
                        static_cast<int>(kFlushTimeoutMs), static_cast<int>(flushed));
            ++failures_;
        }
    }

    // After a successful Invoke, ResultCodeExtended is read for the printed row; if that read
    // fails it adds a failure of its own. A row is UNEXPECTED only when expected >= 0 and the
    // result differs. An Invoke failure still prints pending events and then stops the sale.
    bool Report(const std::string& shown, HRESULT hr, std::int32_t result, std::int32_t expected) {
        if (hr != S_OK) {
            std::printf("  %-60s Invoke failed: %s\n", shown.c_str(), HResultText(hr).c_str());
            ++failures_;
            PrintEvents();
            return false;
        }
        const std::int32_t extended = GetNumber(opos::PIDX_ResultCodeExtended);
        const bool ok = expected < 0 || result == expected;
        std::printf("  %-60s %8d %8d%s\n", shown.c_str(), static_cast<int>(result), static_cast<int>(extended),
                    ok ? "" : "   UNEXPECTED");
        if (!ok) ++failures_;
        PrintEvents();
        return ok;
    }

    // A method that returns a long; expected < 0 accepts any result.
    bool Method(const std::string& shown, const char* name, std::vector<VARIANT> args, std::int32_t expected = 0) {
        // The return value is taken as a long. Settle comes before Report, so Report's PrintEvents
        // sees every callback the call queued.
        VARIANT result;
        const HRESULT hr = Invoke(name, std::move(args), &result);
        Settle();
        return Report(shown, hr, hr == S_OK ? V_I4(&result) : -1, expected);
    }

    // The BSTRs stay alive until Method returns, because Text only borrows them. opened_ tells
    // Run's cleanup whether a CloseService is owed.
    bool OpenService() {
        platform::Bstr deviceClass("CashChanger");
        platform::Bstr deviceName(kProgId);
        const bool ok = Method("OpenService(\"CashChanger\", \"" + std::string(kProgId) + "\", co)", "OpenService",
                               {Text(deviceClass.Get()), Text(deviceName.Get()), Dispatch(&co_)});
        opened_ = ok;
        return ok;
    }

    // Data starts at 0 and the text is passed as a BSTR by reference. Text longer than 24
    // characters is shown as its first 21 plus "...", which keeps the row within the 60-column
    // field.
    bool DirectIO(std::int32_t command, const std::string& text, const char* what) {
        LONG data = 0;
        platform::Bstr string(text);
        BSTR passed = string.Get();
        std::string shownText = text.size() > 24 ? text.substr(0, 21) + "..." : text;
        const bool ok = Method("DirectIO(" + std::to_string(command) + ", 0, \"" + shownText + "\")  " + what,
                               "DirectIO", {Long(command), Ref(VT_I4, &data), Ref(VT_BSTR, &passed)});
        // Afterwards both by-reference arguments must be unchanged: data still 0 and the same BSTR
        // pointer. Any change adds a failed check, but DirectIO's own result still decides ok.
        if (data != 0 || passed != string.Get()) Check(false, "DirectIO left its data and text as they were");
        return ok;
    }

    // SetPropertyNumber returns nothing: its outcome is in ResultCode.
    bool SetNumber(const char* property, std::int32_t index, std::int32_t value) {
        // Invoke is called with no result VARIANT. The outcome is read back from ResultCode, and
        // the step expects it to be 0.
        const std::string shown = "SetPropertyNumber(" + std::string(property) + ", " + std::to_string(value) + ")";
        const HRESULT hr = Invoke("SetPropertyNumber", {Long(index), Long(value)}, nullptr);
        Settle();
        return Report(shown, hr, hr == S_OK ? GetNumber(opos::PIDX_ResultCode) : -1, 0);
    }

    // Prints the value even when the read failed (-1). Only a non-negative value lets the sale go
    // on.
    bool ShowProperty(const char* property, std::int32_t index) {
        const std::int32_t value = GetNumber(index);
        std::printf("  GetPropertyNumber(%s) = %d\n", property, static_cast<int>(value));
        return value >= 0;
    }

    // A reply that is not a BSTR counts as a failure and prints as empty text. VariantClear frees
    // the string the service object returned, after it has been converted.
    bool ShowText(const char* property, std::int32_t index) {
        VARIANT result;
        const HRESULT hr = Invoke("GetPropertyString", {Long(index)}, &result);
        const bool ok = hr == S_OK && V_VT(&result) == VT_BSTR;
        const std::string text = ok ? platform::BstrToAnsi(V_BSTR(&result)) : std::string();
        VariantClear(&result);
        std::printf("  GetPropertyString(%s) = \"%s\"\n", property, text.c_str());
        if (!ok) ++failures_;
        return ok;
    }

    // The customer's action goes straight to the simulator's control export, not through the
    // service object. Any resulting SOData events reach the control object and are printed after
    // Settle.
    bool Insert(const Piece& piece) {
        const std::int16_t result = sim_.insert(piece.denomination);
        Settle();
        char shown[96];
        std::snprintf(shown, sizeof shown, "%-36s mvsimInsert(%d)", ("customer inserts a " + std::string(piece.name)).c_str(),
                      static_cast<int>(piece.denomination));
        const bool ok = result == MVSIM_OK;
        std::printf("  %-60s %8d%s\n", shown, static_cast<int>(result), ok ? "" : "            UNEXPECTED");
        if (!ok) ++failures_;
        PrintEvents();
        return ok;
    }

    // Drains the control object's queue, so each event prints once, in arrival order. Every SOData
    // amount updates lastAmount_. A status other than CHAN_STATUS_NEARFULL is labelled "low
    // level". An event whose arguments had the wrong types adds a failed check.
    void PrintEvents() {
        for (const demo::Event& event : co_.TakeEvents()) {
            char call[160];
            std::string meaning;
            if (event.method == "SOData") {
                std::snprintf(call, sizeof call, "SOData(%d)", static_cast<int>(event.number));
                meaning = "device holds " + Kronor(event.number);
                lastAmount_ = event.number;
            } else if (event.method == "SOStatusUpdate") {
                std::snprintf(call, sizeof call, "SOStatusUpdate(%d)", static_cast<int>(event.number));
                meaning = event.number == opos::CHAN_STATUS_NEARFULL ? "high level" : "low level";
            } else {
                std::snprintf(call, sizeof call, "SODirectIO(%d, %d, \"%s\")", static_cast<int>(event.number),
                              static_cast<int>(event.data), event.text.c_str());
                meaning = event.number == opos::DIO_EVENT_DEVICE_ERROR ? "device error" : "cash level";
            }
            std::printf("      event  %-34s %s, %s\n", call, meaning.c_str(),
                        event.onOwnThread ? "on the till's thread" : "from the device's thread");
            if (!event.wellFormed) Check(false, "the event's arguments have the types a control object expects");
        }
    }

    // Prints the device calls and cash lines added since DispenseChange began. The "paid" field of
    // the last "payoutMV:" cash line must be worth the change, 7200 with the constants. The
    // cassette gain since before the deposit must equal the cash due, 18800.
    void ShowPayout(std::size_t callsBefore, std::size_t cashBefore, std::int32_t change, std::int64_t cassettesBefore,
                    std::int32_t due) {
        const std::vector<std::string> calls = sim_.CallLog();
        const std::vector<std::string> cash = sim_.CashLog();
        std::string payoutCash;
        for (std::size_t i = callsBefore; i < calls.size(); ++i) std::printf("      device call  %s\n", calls[i].c_str());
        for (std::size_t i = cashBefore; i < cash.size(); ++i) {
            std::printf("      device cash  %s\n", cash[i].c_str());
            // When several payout lines were added, a later one replaces an earlier one, so the
            // last is checked.
            if (cash[i].compare(0, 9, "payoutMV:") == 0) payoutCash = cash[i];
        }
        const std::int64_t paidOut = PiecesValue(FieldOf(payoutCash, "paid"));
        Check(paidOut == change, "the recycler paid out " + Kronor(static_cast<std::int32_t>(paidOut)) +
                                     " (" + FieldOf(payoutCash, "paid") + "), the change");
        const std::int64_t gained = sim_.CassetteValue() - cassettesBefore;
        Check(gained == due, "the cassettes hold " + Kronor(static_cast<std::int32_t>(gained)) +
                                 " more than before the sale, the cash due");
    }

    // co_ lives and dies with the Till; DispenseChange-era events and the final reference check
    // all go through it. ids_ is filled by ResolveNames. failures_ counts every failed step, read
    // and check.
    IDispatch* so_;
    Simulator& sim_;
    demo::DemoControlObject co_;
    std::map<std::string, DISPID> ids_;
    int failures_ = 0;
    bool opened_ = false;
    std::int32_t lastAmount_ = 0;
};

// ---- the trace file ---------------------------------------------------------------

std::map<std::string, std::uintmax_t> TraceFileSizes(const std::string& directory) {
    // The error_code overloads mean an unreadable or missing directory gives an empty map instead
    // of throwing. Keys are full path strings, so the map built before the session and the one
    // built after can be matched.
    std::map<std::string, std::uintmax_t> sizes;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, 7, "mvopos_") == 0 && entry.path().extension() == ".log")
            sizes[entry.path().string()] = entry.file_size(error);
    }
    return sizes;
}

// The lines this session added to the trace: the file that grew, read from
// where it ended before (from its start when it was emptied meanwhile).
bool SessionTrace(const std::string& directory, const std::map<std::string, std::uintmax_t>& before,
                  std::string* path, std::vector<std::string>* lines) {
    // Takes the first file, in path order, that is new or whose size changed, and ignores any
    // others.
    for (const auto& [file, size] : TraceFileSizes(directory)) {
        auto old = before.find(file);
        if (old != before.end() && old->second == size) continue;
        std::ifstream in(file, std::ios::binary);
        // A file that grew is read from its old end, for example from offset 1200 when it went
        // from 1200 to 1850 bytes. A new file, or one that shrank, is read from offset 0.
        const std::uintmax_t from = old != before.end() && old->second < size ? old->second : 0;
        in.seekg(static_cast<std::streamoff>(from));
        std::ostringstream text;
        text << in.rdbuf();
        *path = file;
        *lines = SplitLines(text.str());
        return true;
    }
    return false;
}

// Returns 1 or 0, which main adds to its failure count.
int ShowTrace(const std::string& directory, const std::map<std::string, std::uintmax_t>& before) {
    std::string path;
    std::vector<std::string> lines;
    std::printf("\nTrace\n");
    if (!SessionTrace(directory, before, &path, &lines)) {
        std::printf("  FAILED  no trace file in %s grew during the session\n", directory.c_str());
        return 1;
    }
    std::printf("  file    %s\n  lines   %zu written by this session\n", path.c_str(), lines.size());

    // The payout as the service object traced it: from DispenseChange's
    // entry line up to the next method's.
    std::size_t begin = lines.size();
    // Finds the first line that enters DispenseChange. If there is none, begin stays at
    // lines.size() and the excerpt prints nothing.
    for (std::size_t i = 0; i < lines.size() && begin == lines.size(); ++i)
        if (lines[i].find("=> CMintVaultSO::DispenseChange(") != std::string::npos) begin = i;
    std::printf("  excerpt: the payout\n");
    constexpr std::size_t kMaxExcerpt = 24;
    for (std::size_t i = begin; i < lines.size() && i < begin + kMaxExcerpt; ++i) {
        // The excerpt stops at the next method entry (" => ") or after 24 lines, whichever comes
        // first. The entry line itself is never the stop, because i > begin is required.
        if (i > begin && lines[i].find(" => ") != std::string::npos) break;
        std::printf("    %s\n", lines[i].c_str());
    }
    // And its end: the closing banner and what follows it.
    std::size_t last = lines.size();
    // Searches backwards, so the last closing banner of the session is the one shown, followed by
    // up to five lines after it.
    for (std::size_t i = lines.size(); i > 0 && last == lines.size(); --i)
        if (lines[i - 1].find(" ## ====") != std::string::npos) last = i - 1;
    std::printf("    ...\n");
    for (std::size_t i = last; i < lines.size() && i < last + 6; ++i) std::printf("    %s\n", lines[i].c_str());

    // "Session Ending" may appear on any of the session's lines, not only after the banner.
    bool ended = false;
    for (const std::string& line : lines) ended = ended || line.find("## Session Ending") != std::string::npos;
    std::printf("  %-7s the trace records the payout and ends the session with \"Session Ending\"\n",
                begin < lines.size() && ended ? "ok" : "FAILED");
    // Passes only when both the DispenseChange entry and "Session Ending" were found.
    return begin < lines.size() && ended ? 0 : 1;
}

// "/a/b/mv_demo" gives "/a/b", and a name without any slash gives ".". A file directly under the
// root, such as "/mv_demo", gives an empty string.
std::string DirectoryOf(const std::string& file) {
    const std::size_t slash = file.find_last_of("/\\");
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

}  // namespace

// Any argument other than --inline stops the program: --help and -h exit with 0, anything else
// with 2.
int main(int argc, char** argv) {
    bool inlineCallbacks = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--inline") {
            inlineCallbacks = true;
        } else {
            std::fprintf(stderr, "usage: %s [--inline]\n", argv[0]);
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }
    // Line buffering makes each printed line appear as soon as it ends, including lines printed
    // between steps that touch other threads.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const std::string programDir = DirectoryOf(platform::ExecutableFileName());
    std::string traceDir;
    // MVLOGS is set here, before the service object is loaded, so that it writes its trace into
    // the same directory the demo reads afterwards.
    if (!platform::GetEnvironmentText("MVLOGS", &traceDir) || traceDir.empty()) {
        traceDir = programDir + "/demo-logs";
        platform::SetEnvironmentText("MVLOGS", traceDir.c_str());
    }
    std::error_code error;
    fs::create_directories(traceDir, error);
    // Made absolute and normalized once, so that the size snapshot and ShowTrace use the same path
    // strings as keys.
    traceDir = fs::absolute(traceDir, error).lexically_normal().string();
    const auto traceBefore = TraceFileSizes(traceDir);

    // mkdtemp replaces the XXXXXX with a unique suffix. MV_COM_REGISTRY then points at a store
    // inside it before DllRegisterServer runs.
    char storeDir[] = "/tmp/mv-demo-XXXXXX";
    if (mkdtemp(storeDir) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string store = std::string(storeDir) + "/registry";
    platform::SetEnvironmentText("MV_COM_REGISTRY", store.c_str());

    const std::int32_t due = CashAmount(kSaleAmount);
    std::int32_t paid = 0;
    for (const Piece& piece : kPayment) paid += piece.denomination;

    std::printf("MintVault main job: one cash sale at a simulated till\n");
    std::printf("=====================================================\n");
    std::printf("  %-26s %s, paid with a 200 kr note, a 50 kr note and a 10 kr coin\n", "sale",
                Kronor(kSaleAmount).c_str());
    std::printf("  %-26s %s (cash is rounded to whole kronor), change %s\n", "cash due", Kronor(due).c_str(),
                Kronor(paid - due).c_str());
    std::printf("  %-26s %s\n", "device callbacks",
                inlineCallbacks ? "inline, on the calling thread (SimCallbacks:inline)"
                                : "from the simulator's worker thread (SimCallbacks:thread)");
    std::printf("  %-26s %s (MVLOGS)\n", "trace directory", traceDir.c_str());

    int failures = 0;
    std::printf("\nRegistration\n");
    std::printf("  %-26s %s (MV_COM_REGISTRY)\n", "registration store", store.c_str());
    // Registration, creation and the QueryInterface for IDispatch are tried in order. Each one
    // runs only when the one before it succeeded.
    platform::LibraryHandle server = platform::LoadDynamicLibrary("MV_Changer.dll");
    using PFN_DllServer = HRESULT(STDAPICALLTYPE*)();
    auto registerServer = reinterpret_cast<PFN_DllServer>(platform::ResolveExport(server, "DllRegisterServer"));
    auto unregisterServer = reinterpret_cast<PFN_DllServer>(platform::ResolveExport(server, "DllUnregisterServer"));
    Simulator sim;
    IDispatch* so = nullptr;
    if (server == nullptr || registerServer == nullptr || unregisterServer == nullptr) {
        std::printf("  FAILED  MV_Changer with its DllRegisterServer was not found beside %s\n", argv[0]);
        ++failures;
    } else if (!sim.Load()) {
        std::printf("  FAILED  the simulated recycler (mvlogics) was not found beside %s\n", argv[0]);
        ++failures;
    } else {
        const HRESULT registered = registerServer();
        std::printf("  %-26s %s   %s\n", "DllRegisterServer()", HResultText(registered).c_str(),
                    platform::ModuleFileNameOfAddress(reinterpret_cast<const void*>(registerServer)).c_str());
        IUnknown* unknown = nullptr;
        // Creation is attempted only after a successful registration; otherwise the registration's
        // HRESULT is carried on and reported.
        const HRESULT created = registered == S_OK
                                    ? platform::CreateInstanceByProgID(kProgId, IID_IUnknown,
                                                                       reinterpret_cast<void**>(&unknown))
                                    : registered;
        std::printf("  %-26s %s   \"%s\"\n", "create by ProgID", HResultText(created).c_str(), kProgId);
        HRESULT asked = created;
        if (created == S_OK) {
            asked = unknown->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&so));
            // The IUnknown is released at once. From here on, so holds the only reference main
            // keeps.
            unknown->Release();
            std::printf("  %-26s %s\n", "QueryInterface(IDispatch)", HResultText(asked).c_str());
        }
        // A failed registration or creation shows up as a failed QueryInterface step, so each of
        // them is counted here exactly once.
        if (asked != S_OK) ++failures;
    }

    // so is non-null only when QueryInterface succeeded. Without it there is no session, but the
    // trace is still examined.
    if (so != nullptr) {
        Till till(so, sim);
        if (till.ResolveNames()) {
            std::string settings = kInitSettings;
            // Completes the init settings with "SimCallbacks:inline;" or "SimCallbacks:thread;",
            // which the simulator reads as its callback mode.
            settings += inlineCallbacks ? "inline;" : "thread;";
            // "3" and "17" are sent by DirectIO as the cash-register and cashier ids.
            till.Run("3", "17", settings);
        }
        // Released before the Till goes out of scope, so the Till and its control object outlive
        // the last reference main held.
        so->Release();
        failures += till.Failures();
    }
    // Unregisters whenever the export was found, even if creation failed. The temporary store is
    // then deleted.
    if (unregisterServer != nullptr) unregisterServer();
    fs::remove_all(storeDir, error);

    // The trace is examined even after earlier failures, since a failed session may still have
    // written one.
    failures += ShowTrace(traceDir, traceBefore);

    if (failures == 0) {
        std::printf("\nDemo PASSED: the sale was taken and the change paid out\n");
        return 0;
    }
    std::printf("\nDemo FAILED: %d unexpected result%s\n", failures, failures == 1 ? "" : "s");
    return 1;
}

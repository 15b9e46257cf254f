// The binary interface of the 32-bit release DLLs, seen at run time from
// their callers' side under 32-bit Wine.
//
// Every function is declared here the way its callers declare it, written
// out from the published interface and not taken from this project's
// headers, as a POS host has its own declarations of LRVMintVault's
// exports; so a header that is wrong on both sides of a call cannot hide
// the fault here.  Each call goes through a pointer of that exact
// type, and the stack pointer must be the same after the call as before
// it: a callee that removes more or fewer argument bytes than its caller
// pushed (a wrong calling convention or argument list in the DLL) moves it.
//
//   - mvlogics.dll (the simulator): the entry points are __stdcall, looked
//     up by their undecorated names, and return 16-bit results in AX (the
//     upper half of EAX is not cleared, as with any compiler); the three
//     callbacks that the library calls are __cdecl, ours and MV_Changer.dll's
//     (the library checks the stack pointer around each callback and counts
//     a callback that moved it: mvsimGetStackFaults).
//   - LRVMintVault.dll: all 13 exports, by name and at their ordinals,
//     __stdcall with 32-bit truth values, TronaDataEventCallBack with its one
//     argument in EAX; the host callback is __stdcall.  Driven through the
//     control object, MV_Changer.dll and the simulator (the CTest fixture
//     "opos_co_registered" registers them).
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/dynlib.h"
#include "platform/stack_check.h"
#include "tests/wine/pos_host.h"
#include "tests/wine/wine_check.h"
#include "tests/wine/wine_support.h"

#if !defined(__i386__)
#error "this program checks the i686 calling conventions"
#endif

namespace {

// ---- calls with the stack pointer checked ----------------------------------------

// Calls fn(args...) through fn's own type, as its caller's compiler calls
// it, and fails the test when the stack pointer after the call differs from
// before it.
template <typename Fn, typename... Args>
auto Checked(const char* name, Fn fn, Args... args) -> decltype(fn(args...)) {
    std::int32_t moved = 0;
    struct Report {
        const char* name;
        const std::int32_t& moved;
        ~Report() {
            if (moved == 0) return;
            char message[200];
            std::snprintf(message, sizeof message,
                          "%s: the stack pointer moved by %+ld bytes over the call (the callee removed %ld bytes "
                          "%s than its caller pushed)",
                          name, static_cast<long>(moved), static_cast<long>(moved < 0 ? -moved : moved),
                          moved > 0 ? "more" : "fewer");
            wine_check::Fail(__FILE__, __LINE__, message);
        }
    } report{name, moved};
    return platform::CallCheckingStack(&moved, fn, args...);
}

template <typename Fn>
bool Resolve(HMODULE module, const char* name, Fn* fn) {
    if (platform::ResolveFunction(module, name, fn)) return true;
    std::printf("missing export %s\n", name);
    return false;
}

// ---- the device-logic library ---------------------------------------------------

namespace device {

typedef void(__cdecl* StatusCallback)(long amount, short status, short mode);
typedef void(__cdecl* ErrorCallback)(long errorCode, const char* errorText, const char* extInfo);
typedef void(__cdecl* CashLevelCallback)(long denomination, short numberOf, const char* addInfo);

typedef short(__stdcall* InitMV)(const char* portSettings, const char* initSettings, char* reply);
typedef short(__stdcall* RegisterEventsMV)(StatusCallback, ErrorCallback, CashLevelCallback, char* reply);
typedef short(__stdcall* ReplyOnlyMV)(char* reply);  // exitMV, logoutMV, changeMV, resetMV
// exitMV as a caller that wrongly reads all of EAX would declare it.
typedef long(__stdcall* ExitMVRead32)(char* reply);
typedef short(__stdcall* LoginMV)(long cashRegId, long cashierId, char* reply);
typedef short(__stdcall* LoginStrMV)(const char* cashRegId, const char* cashierId, char* reply);
typedef short(__stdcall* PayoutMV)(long amountDispense, long amountDeposit, const char* transactId, char* reply);
typedef short(__stdcall* RegretMV)(long regretType, char* reply);
typedef short(__stdcall* AskPayoutMV)(long amount, char* reply);

// The simulator's own controls (the customer and the service engineer).
typedef short(__stdcall* Insert)(long denomination);
typedef short(__stdcall* InjectError)(long errorCode, const char* errorText, const char* extInfo);
typedef short(__stdcall* SetCount)(long denomination, long count);
typedef short(__stdcall* Flush)(long timeoutMs);
typedef short(__stdcall* Reset)();
typedef long(__stdcall* GetStackFaults)();

struct Library {
    InitMV initMV = nullptr;
    RegisterEventsMV registerEventsMV = nullptr;
    ReplyOnlyMV exitMV = nullptr;
    ExitMVRead32 exitMVRead32 = nullptr;
    LoginMV loginMV = nullptr;
    LoginStrMV loginStrMV = nullptr;
    ReplyOnlyMV logoutMV = nullptr;
    PayoutMV payoutMV = nullptr;
    ReplyOnlyMV changeMV = nullptr;
    RegretMV regretMV = nullptr;
    ReplyOnlyMV resetMV = nullptr;
    AskPayoutMV askPayoutMV = nullptr;
    Insert insert = nullptr;
    InjectError injectError = nullptr;
    SetCount setCount = nullptr;
    Flush flush = nullptr;
    Reset reset = nullptr;
    GetStackFaults stackFaults = nullptr;
};

bool Load(Library* lib) {
    const HMODULE module = LoadLibraryA("mvlogics.dll");
    if (module == nullptr) return false;
    bool all = Resolve(module, "initMV", &lib->initMV);
    all = Resolve(module, "registerEventsMV", &lib->registerEventsMV) && all;
    all = Resolve(module, "exitMV", &lib->exitMV) && all;
    all = Resolve(module, "exitMV", &lib->exitMVRead32) && all;
    all = Resolve(module, "loginMV", &lib->loginMV) && all;
    all = Resolve(module, "loginStrMV", &lib->loginStrMV) && all;
    all = Resolve(module, "logoutMV", &lib->logoutMV) && all;
    all = Resolve(module, "payoutMV", &lib->payoutMV) && all;
    all = Resolve(module, "changeMV", &lib->changeMV) && all;
    all = Resolve(module, "regretMV", &lib->regretMV) && all;
    all = Resolve(module, "resetMV", &lib->resetMV) && all;
    all = Resolve(module, "askPayoutMV", &lib->askPayoutMV) && all;
    all = Resolve(module, "mvsimInsert", &lib->insert) && all;
    all = Resolve(module, "mvsimInjectError", &lib->injectError) && all;
    all = Resolve(module, "mvsimSetCount", &lib->setCount) && all;
    all = Resolve(module, "mvsimFlush", &lib->flush) && all;
    all = Resolve(module, "mvsimReset", &lib->reset) && all;
    all = Resolve(module, "mvsimGetStackFaults", &lib->stackFaults) && all;
    return all;
}

// What the callbacks received, in order: "status 0 1 0", "error 42 text ext",
// "level 2000 1 addInfo".
std::vector<std::string> g_calls;

std::string Text(const char* text) { return text == nullptr ? "(null)" : text; }

void __cdecl OnStatus(long amount, short status, short mode) {
    g_calls.push_back("status " + std::to_string(amount) + " " + std::to_string(status) + " " + std::to_string(mode));
}
void __cdecl OnError(long errorCode, const char* errorText, const char* extInfo) {
    g_calls.push_back("error " + std::to_string(errorCode) + " " + Text(errorText) + " " + Text(extInfo));
}
void __cdecl OnCashLevel(long denomination, short numberOf, const char* addInfo) {
    g_calls.push_back("level " + std::to_string(denomination) + " " + std::to_string(numberOf) + " " + Text(addInfo));
}

// A status callback of the wrong convention: it removes its own arguments.
void __stdcall OnStatusStdcall(long amount, short status, short mode) { OnStatus(amount, status, mode); }

std::vector<std::string> TakeCalls() {
    std::vector<std::string> calls;
    calls.swap(g_calls);
    return calls;
}

std::string Describe(const std::vector<std::string>& calls) {
    std::string out;
    for (const std::string& call : calls) out += "[" + call + "] ";
    return out;
}

bool SameCalls(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
    if (actual == expected) return true;
    std::printf("    callbacks: %s\n    expected:  %s\n", Describe(actual).c_str(), Describe(expected).c_str());
    return false;
}

}  // namespace device

device::Library g_device;

WINE_TEST(DeviceLogicEntryPointsAreStdcallWith16BitResults) {
    using namespace device;
    char reply[256];
    // Only AX holds the result: the simulator, like a library built by
    // another compiler may, leaves the upper half of EAX set.  Read as 32
    // bits, "not initialised" (15) is not 15.
    const long wide = Checked("exitMV", g_device.exitMVRead32, reply);
    CHECK_EQ(wide & 0xFFFF, 15L);
    CHECK(wide != 15L);
    CHECK_EQ(Checked("exitMV", g_device.exitMV, reply), 15);
    // A failure code comes back whole, sign and all, in the 16-bit result.
    CHECK_EQ(Checked("initMV", g_device.initMV, "COM3", "SimFailInit:-2;", reply), static_cast<short>(-2));
    CHECK_EQ(Checked("initMV", g_device.initMV, "COM3", "SimFailInit:-32768;", reply), static_cast<short>(-32768));
    // Callbacks on this thread, inside the calls that cause them.
    REQUIRE_EQ(Checked("initMV", g_device.initMV, "COM3", "SimCallbacks:inline;SimLowLevel:2;", reply), 0);
    REQUIRE_EQ(Checked("registerEventsMV", g_device.registerEventsMV, &OnStatus, &OnError, &OnCashLevel, reply), 0);
    CHECK_EQ(Checked("initMV", g_device.initMV, "COM3", "", reply), 16);  // already initialised
    CHECK_EQ(Checked("payoutMV", g_device.payoutMV, 100L, 0L, "t0", reply), 11);  // not logged in
    CHECK_EQ(Checked("loginMV", g_device.loginMV, 1L, 7L, reply), 0);
    CHECK_EQ(Checked("logoutMV", g_device.logoutMV, reply), 0);
    CHECK_EQ(Checked("loginStrMV", g_device.loginStrMV, "Kassa 1", "Anna", reply), 0);
    TakeCalls();

    // A 100 kr note in: busy with the amount before, idle with the total.
    REQUIRE_EQ(Checked("mvsimInsert", g_device.insert, 10000L), 0);
    CHECK(SameCalls(TakeCalls(), {"status 0 1 0", "status 10000 0 0"}));
    CHECK_EQ(Checked("askPayoutMV", g_device.askPayoutMV, 3000L, reply), 0);
    CHECK_EQ(Checked("regretMV", g_device.regretMV, 9L, reply), 17);  // an unknown regret type
    // 70 kr back from the 100 kr, which leaves two 20 kr notes: the level
    // report after the payout names them.
    REQUIRE_EQ(Checked("mvsimSetCount", g_device.setCount, 2000L, 3L), 0);
    CHECK_EQ(Checked("payoutMV", g_device.payoutMV, 7000L, 10000L, "t1", reply), 0);
    const std::vector<std::string> payout = TakeCalls();
    REQUIRE(payout.size() >= 2u);
    CHECK_EQ(payout[0], std::string("status 10000 1 2"));
    CHECK_EQ(payout[1], std::string("status 0 0 2"));
    bool levelReported = false;
    for (const std::string& call : payout) levelReported = levelReported || call.rfind("level 2000 2 ", 0) == 0;
    if (!levelReported) std::printf("    callbacks: %s\n", Describe(payout).c_str());
    CHECK(levelReported);
    CHECK_EQ(Checked("changeMV", g_device.changeMV, reply), 18);  // nothing deposited to change

    // A device error: the error callback with its texts, then a reset.
    REQUIRE_EQ(Checked("mvsimInjectError", g_device.injectError, 42L, "Myntkassett saknas", "kassett 3"), 0);
    CHECK(SameCalls(TakeCalls(), {"error 42 Myntkassett saknas kassett 3"}));
    CHECK_EQ(Checked("changeMV", g_device.changeMV, reply), 12);  // refused while in error
    CHECK_EQ(Checked("resetMV", g_device.resetMV, reply), 0);
    CHECK(SameCalls(TakeCalls(), {"status 0 0 4"}));
    CHECK_EQ(Checked("logoutMV", g_device.logoutMV, reply), 0);
    CHECK_EQ(Checked("exitMV", g_device.exitMV, reply), 0);
    CHECK_EQ(Checked("mvsimFlush", g_device.flush, 0L), 0);
    // Every callback above left the library's stack as it found it.
    CHECK_EQ(Checked("mvsimGetStackFaults", g_device.stackFaults), 0L);
    // The library as loaded, for the service object that claims it next.
    CHECK_EQ(Checked("mvsimReset", g_device.reset), 0);
    g_calls.clear();
}

// The check behind mvsimGetStackFaults: a status callback declared
// __stdcall removes the 12 bytes of its arguments, which the library's
// caller-cleans call notices each time; the arguments still arrive.
WINE_TEST(ACallbackThatRemovesItsArgumentsIsCaught) {
    using namespace device;
    char reply[256];
    REQUIRE_EQ(Checked("initMV", g_device.initMV, "COM3", "SimCallbacks:inline;", reply), 0);
    REQUIRE_EQ(Checked("registerEventsMV", g_device.registerEventsMV,
                       reinterpret_cast<StatusCallback>(&OnStatusStdcall), &OnError, &OnCashLevel, reply),
               0);
    REQUIRE_EQ(Checked("loginStrMV", g_device.loginStrMV, "Kassa 1", "Anna", reply), 0);
    TakeCalls();
    REQUIRE_EQ(Checked("mvsimInsert", g_device.insert, 2000L), 0);
    CHECK(SameCalls(TakeCalls(), {"status 0 1 0", "status 2000 0 0"}));
    CHECK_EQ(Checked("mvsimGetStackFaults", g_device.stackFaults), 2L);
    CHECK_EQ(Checked("mvsimReset", g_device.reset), 0);
    CHECK_EQ(Checked("mvsimGetStackFaults", g_device.stackFaults), 0L);
    g_calls.clear();
}

// ---- LRVMintVault ---------------------------------------------------------------

namespace host {

typedef void(__stdcall* HostCallback)(BSTR text);

typedef void(__stdcall* TronaLoadCoins)(long, long, long, long);
typedef long(__stdcall* TronaPartEmpty)();
typedef long(__stdcall* TronaResetJam)();
typedef long(__stdcall* TronaFinishChange)();
typedef void(__stdcall* GetCallBack)(HostCallback);
typedef void(__attribute__((regparm(1)))* TronaDataEventCallBack)(long);
typedef long(__stdcall* TronaFinishPayment)(long long amountDue, long long extraPaid);
typedef void(__stdcall* TronaGetMoneyStatus)(BSTR*);
typedef long(__stdcall* TronaReBegin)();
typedef void(__stdcall* TronaGetOverallStatus)(BSTR*);
typedef void(__stdcall* TronaFree)();
typedef void(__stdcall* TronaLogout)();
typedef long(__stdcall* TronaLogin)(BSTR cashierId, BSTR cashRegisterId);

const long kTrue = -1;
const long kFalse = 0;

struct Bridge {
    TronaLoadCoins loadCoins = nullptr;
    TronaPartEmpty partEmpty = nullptr;
    TronaResetJam resetJam = nullptr;
    TronaFinishChange finishChange = nullptr;
    GetCallBack getCallBack = nullptr;
    TronaDataEventCallBack dataEventCallBack = nullptr;
    TronaFinishPayment finishPayment = nullptr;
    TronaGetMoneyStatus getMoneyStatus = nullptr;
    TronaReBegin reBegin = nullptr;
    TronaGetOverallStatus getOverallStatus = nullptr;
    TronaFree free = nullptr;
    TronaLogout logout = nullptr;
    TronaLogin login = nullptr;
};

HMODULE g_module = nullptr;

bool Load(Bridge* bridge) {
    g_module = LoadLibraryA("LRVMintVault.dll");
    if (g_module == nullptr) return false;
    bool all = Resolve(g_module, "TronaLoadCoins", &bridge->loadCoins);
    all = Resolve(g_module, "TronaPartEmpty", &bridge->partEmpty) && all;
    all = Resolve(g_module, "TronaResetJam", &bridge->resetJam) && all;
    all = Resolve(g_module, "TronaFinishChange", &bridge->finishChange) && all;
    all = Resolve(g_module, "GetCallBack", &bridge->getCallBack) && all;
    all = Resolve(g_module, "TronaDataEventCallBack", &bridge->dataEventCallBack) && all;
    all = Resolve(g_module, "TronaFinishPayment", &bridge->finishPayment) && all;
    all = Resolve(g_module, "TronaGetMoneyStatus", &bridge->getMoneyStatus) && all;
    all = Resolve(g_module, "TronaReBegin", &bridge->reBegin) && all;
    all = Resolve(g_module, "TronaGetOverallStatus", &bridge->getOverallStatus) && all;
    all = Resolve(g_module, "TronaFree", &bridge->free) && all;
    all = Resolve(g_module, "TronaLogout", &bridge->logout) && all;
    all = Resolve(g_module, "TronaLogin", &bridge->login) && all;
    return all;
}

std::vector<std::wstring> g_texts;  // what the host callback received; a null BSTR is "(null)"

void __stdcall OnHost(BSTR text) { g_texts.push_back(text == nullptr ? L"(null)" : std::wstring(text, SysStringLen(text))); }

}  // namespace host

host::Bridge g_bridge;
wine_support::BoxWatcher* g_watcher = nullptr;

// Lets the chain's events arrive: the simulator's worker waits until this
// thread has taken each one from its message queue.  Bounded.
bool Settle() {
    return wine_support::PumpUntil([] { return Checked("mvsimFlush", g_device.flush, 0L) == 0; });
}

WINE_TEST(EveryBridgeExportIsAtItsOrdinal) {
    struct Export {
        const char* name;
        WORD ordinal;
    };
    const Export exports[] = {
        {"TronaLoadCoins", 1},        {"TronaPartEmpty", 2}, {"TronaResetJam", 3},   {"TronaFinishChange", 4},
        {"GetCallBack", 5},           {"TronaDataEventCallBack", 6}, {"TronaFinishPayment", 7},
        {"TronaGetMoneyStatus", 8},   {"TronaReBegin", 9},   {"TronaGetOverallStatus", 10}, {"TronaFree", 11},
        {"TronaLogout", 12},          {"TronaLogin", 13},
    };
    for (const Export& e : exports) {
        const FARPROC byName = GetProcAddress(host::g_module, e.name);
        const FARPROC byOrdinal = GetProcAddress(host::g_module, MAKEINTRESOURCEA(e.ordinal));
        if (byName == nullptr || byName != byOrdinal)
            wine_check::Fail(__FILE__, __LINE__, std::string(e.name) + " is not export @" + std::to_string(e.ordinal));
    }
}

WINE_TEST(EveryBridgeExportLeavesTheHostsStackAsItWas) {
    using namespace host;
    const Bridge& b = g_bridge;
    Checked("GetCallBack", b.getCallBack, &OnHost);
    Checked("TronaDataEventCallBack", b.dataEventCallBack, 7L);
    Checked("TronaLoadCoins", b.loadCoins, 1L, 2L, 3L, 4L);
    BSTR cashier = SysAllocString(L"Anna");
    BSTR till = SysAllocString(L"Kassa 1");
    const long loggedIn = Checked("TronaLogin", b.login, cashier, till);
    SysFreeString(cashier);
    SysFreeString(till);
    REQUIRE_EQ(loggedIn, kTrue);
    REQUIRE(Settle());

    // A sale: 150 kr in for 123 kr due (four implied decimals), 27 kr back.
    // Few 20 kr notes, so that paying one out reports a low cash level.
    REQUIRE_EQ(Checked("mvsimSetCount", g_device.setCount, 2000L, 3L), 0);
    g_texts.clear();
    REQUIRE_EQ(Checked("mvsimInsert", g_device.insert, 10000L), 0);
    REQUIRE_EQ(Checked("mvsimInsert", g_device.insert, 5000L), 0);
    REQUIRE(Settle());
    CHECK(g_texts == (std::vector<std::wstring>{L"0", L"100", L"100", L"150"}));
    CHECK_EQ(Checked("TronaFinishPayment", b.finishPayment, 1230000LL, 0LL), kTrue);
    REQUIRE(Settle());

    BSTR text = nullptr;
    Checked("TronaGetOverallStatus", b.getOverallStatus, &text);
    CHECK(text != nullptr && std::wstring(text) == L"L\u00e5g");
    Checked("TronaGetMoneyStatus", b.getMoneyStatus, &text);  // frees the status text that is there
    CHECK(text == nullptr);

    // A change transaction: a 100 kr note in, two 50 kr notes out.
    REQUIRE_EQ(Checked("mvsimInsert", g_device.insert, 10000L), 0);
    REQUIRE(Settle());
    CHECK_EQ(Checked("TronaFinishChange", b.finishChange), kTrue);
    REQUIRE(Settle());
    CHECK_EQ(Checked("TronaPartEmpty", b.partEmpty), kFalse);
    CHECK_EQ(Checked("TronaResetJam", b.resetJam), kFalse);
    CHECK_EQ(Checked("TronaReBegin", b.reBegin), kTrue);
    REQUIRE(Settle());
    CHECK(g_watcher->Boxes().empty());
    // A device error, whose box the watcher answers.
    REQUIRE_EQ(Checked("mvsimInjectError", g_device.injectError, 42L, "Myntkassett saknas", "kassett 3"), 0);
    REQUIRE(Settle());
    // The logout that the device refuses while in error ends in the jam
    // warning; free closes all the same.
    Checked("TronaLogout", b.logout);
    REQUIRE(Settle());
    Checked("TronaFree", b.free);
    REQUIRE(Settle());
    const std::vector<wine_support::Box> boxes = g_watcher->Boxes();
    REQUIRE_EQ(boxes.size(), 2u);
    CHECK(boxes[0].text == L"Felkod: 42\rMyntkassett saknas");
    CHECK(boxes[1].text == L"Sedel/mynt fastnat\rKorrigera och tryck sedan OK");
    // MV_Changer.dll's three callbacks (status, cash level, error), called by
    // the library all along, are __cdecl.
    CHECK_EQ(Checked("mvsimGetStackFaults", g_device.stackFaults), 0L);
}

}  // namespace

int main(int argc, char** argv) {
    return wine_support::RunAsPosHost(argc, argv, "win32_abi",
                                      [] { return device::Load(&g_device) && host::Load(&g_bridge); }, &g_watcher);
}

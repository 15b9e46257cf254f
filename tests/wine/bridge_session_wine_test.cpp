// LRVMintVault.dll under Wine (both builds), loaded by this program as a till's POS host
// loads it: the bridge creates the OPOS control object (MVCashChangerCO.dll,
// registered by regsvr32 with MV_Changer.dll and the device entry of
// install/MVChanger.reg: the CTest fixture around this program), which
// binds MV_Changer.dll, which claims the simulator mvlogics.dll.  The
// simulator calls back from its own thread; the control object posts those
// events to this thread's window, and this thread pumps, between steps and
// inside every message box, as a till's message loop does.
//
// The bridge's message boxes are real MessageBoxW boxes: a watcher thread
// finds each box of this process (dialog class "#32770"), reads its text and
// icon and presses OK; once it first feeds a piece in, whose events must
// reach the host through the box's own message loop.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bridge/lrvmintvault.h"
#include "bridge/lrvmintvault_host.h"
#include "devices/mvlogics-sim/mvsim.h"
#include "devices/mvlogics-sim/mvsim_host.h"
#include "platform/com_util.h"
#include "tests/wine/pos_host.h"
#include "tests/wine/wine_check.h"
#include "tests/wine/wine_support.h"

namespace {

mvsim_host::Controls g_sim;

// Calls of the host callback so far (read by the watcher thread), and a
// piece that the customer feeds in while the next box is open (0: none).
volatile LONG g_hostCalls = 0;
volatile LONG g_insertDuringBox = 0;

// ---- message boxes --------------------------------------------------------------

using wine_support::Box;
using wine_support::BoxWatcher;
using wine_support::kErrorIcon;
using wine_support::kNoIcon;
using wine_support::kWarningIcon;

// The box's modal loop pumps: the piece's two data events reach the host
// while it is open (bounded).
void InsertWhileBoxOpen() {
    const LONG piece = InterlockedExchange(&g_insertDuringBox, 0);
    if (piece == 0) return;
    const LONG before = InterlockedCompareExchange(&g_hostCalls, 0, 0);
    g_sim.insert(piece);
    for (int i = 0; i < 2000 && InterlockedCompareExchange(&g_hostCalls, 0, 0) < before + 2; ++i) Sleep(10);
}

BoxWatcher* g_watcher = nullptr;

// ---- the host ---------------------------------------------------------------------

std::vector<std::wstring> g_hostTexts;  // a null BSTR is "(null)"

void MV_STDCALL OnHost(BSTR text) {
    g_hostTexts.push_back(text == nullptr ? L"(null)" : platform::BstrToWide(text));
    InterlockedIncrement(&g_hostCalls);
}

lrv_host::Exports g_bridge;

bool LoadBridge() {
    const HMODULE module = LoadLibraryA("LRVMintVault.dll");
    if (module == nullptr) return false;
    std::vector<std::string> missing;
    const bool all = lrv_host::ResolveExports(module, &g_bridge, &missing);
    for (const std::string& name : missing) std::printf("missing export %s\n", name.c_str());
    return all;
}

bool LoadSimulator() {
    // The module that the service object loads at claim: one instance.
    const HMODULE module = LoadLibraryA("mvlogics.dll");
    if (module == nullptr) return false;
    std::vector<std::string> missing;
    const bool all = mvsim_host::ResolveControls(module, &g_sim, &missing);
    for (const std::string& name : missing) std::printf("missing export %s\n", name.c_str());
    return all;
}

// Pumps until the simulator's worker has delivered every callback it queued
// (each waits until this thread has taken its event).  Bounded, so that a
// hang fails the test instead of stopping the run.
bool Settle() {
    return wine_support::PumpUntil([] { return g_sim.flush(0) == MVSIM_OK; });
}

std::string CallLog() {
    char buffer[8192];
    g_sim.callLog(buffer, sizeof buffer);
    return buffer;
}

bool Logged(const char* call) { return CallLog().find(call) != std::string::npos; }

std::wstring OverallStatus() {
    return lrv_host::OverallStatus(g_bridge, L"stale");  // the bridge frees what is there
}

TronaBool Login(const wchar_t* cashier, const wchar_t* till) { return lrv_host::Login(g_bridge, cashier, till); }

std::vector<std::wstring> HostTextsSince(std::size_t first) {
    return std::vector<std::wstring>(g_hostTexts.begin() + static_cast<std::ptrdiff_t>(first), g_hostTexts.end());
}

std::string Describe(const std::vector<std::wstring>& texts) {
    std::string out;
    for (const std::wstring& text : texts) out += wine_check::Describe(text) + " ";
    return out;
}

bool SameTexts(const std::vector<std::wstring>& actual, const std::vector<std::wstring>& expected) {
    if (actual == expected) return true;
    std::printf("    host texts: %s\n    expected:   %s\n", Describe(actual).c_str(), Describe(expected).c_str());
    return false;
}

void CheckBox(const Box& box, const wchar_t* text, int icon, const char* what, int line) {
    if (box.text != text || box.icon != icon)
        wine_check::Fail(__FILE__, line, std::string(what) + ": " + Describe(box) + ", expected " + Describe(Box{text, icon}));
}
#define CHECK_BOX(box, text, icon) CheckBox((box), (text), (icon), #box, __LINE__)

const wchar_t kJamWarning[] = L"Sedel/mynt fastnat\rKorrigera och tryck sedan OK";

WINE_TEST(ATillsDayThroughTheWholeChain) {
    g_bridge.getCallBack(&OnHost);
    g_bridge.dataEventCallBack(7);  // kept, never read
    g_bridge.loadCoins(1, 2, 3, 4);
    REQUIRE_EQ(Login(L"Anna", L"Kassa 1"), TRONA_TRUE);
    REQUIRE(Settle());
    CHECK(Logged("loginStrMV(Kassa 1,Anna)"));
    CHECK(g_watcher->Boxes().empty());

    // A sale with change: 150 kr fed in for 123 kr due, 27 kr back.  Few
    // 20 kr notes, so that paying one out reports a low cash level.
    REQUIRE_EQ(g_sim.setCount(2000, 3), MVSIM_OK);
    std::size_t mark = g_hostTexts.size();
    REQUIRE_EQ(g_sim.insert(10000), MVSIM_OK);
    REQUIRE_EQ(g_sim.insert(5000), MVSIM_OK);
    REQUIRE(Settle());
    CHECK(SameTexts(HostTextsSince(mark), {L"0", L"100", L"100", L"150"}));
    mark = g_hostTexts.size();
    CHECK_EQ(g_bridge.finishPayment(1230000, 0), TRONA_TRUE);
    REQUIRE(Settle());
    CHECK_EQ(g_sim.getCount(10000), 21);
    CHECK_EQ(g_sim.getCount(5000), 21);
    CHECK_EQ(g_sim.getCount(2000), 2);
    CHECK_EQ(g_sim.getCount(500), 49);
    CHECK_EQ(g_sim.getCount(200), 49);
    // The payout's busy and idle reports, then the low level (a status
    // update and a DirectIO event, each an empty text for the host).
    CHECK(SameTexts(HostTextsSince(mark), {L"150", L"0", L"(null)", L"(null)"}));
    CHECK_EQ(OverallStatus(), std::wstring(L"L\u00e5g"));
    CHECK_EQ(OverallStatus(), std::wstring(L"L\u00e5g"));

    // A change transaction: a 100 kr note changed into two 50s.
    REQUIRE_EQ(g_sim.insert(10000), MVSIM_OK);
    REQUIRE(Settle());
    CHECK_EQ(g_bridge.finishChange(), TRONA_TRUE);
    REQUIRE(Settle());
    CHECK_EQ(g_sim.getCount(10000), 22);
    CHECK_EQ(g_sim.getCount(5000), 19);
    CHECK_EQ(OverallStatus(), std::wstring(L"Ok"));
    BSTR money = SysAllocString(L"x");
    g_bridge.getMoneyStatus(&money);
    CHECK(money == nullptr);
    CHECK(g_watcher->Boxes().empty());

    // A payment whose change the device cannot make (no 1 kr coins): the
    // failure's box, no pay-back after it, and the next deposit begun by hand.
    REQUIRE_EQ(g_sim.setCount(100, 0), MVSIM_OK);
    REQUIRE_EQ(g_sim.insert(2000), MVSIM_OK);
    REQUIRE(Settle());
    g_sim.clearLogs();
    // While the box is open the customer feeds in 10 kr more: its data
    // events reach the host before the box closes.
    mark = g_hostTexts.size();
    g_insertDuringBox = 1000;
    CHECK_EQ(g_bridge.finishPayment(190000, 0), TRONA_FALSE);
    CHECK(SameTexts(HostTextsSince(mark), {L"20", L"30"}));
    REQUIRE(Settle());
    std::vector<Box> boxes = g_watcher->Boxes();
    REQUIRE_EQ(boxes.size(), 1u);
    CHECK_BOX(boxes[0], L"Fatalt fel i MintVault. Felkod: 111", kErrorIcon);
    CHECK_EQ(CallLog(), std::string("payoutMV(100,2000,DispenseChange-Deposit clear)\n"));
    CHECK_EQ(g_bridge.reBegin(), TRONA_TRUE);
    REQUIRE(Settle());

    // A device error: its box, and the latch: a payment is refused without
    // a call to the device.
    g_sim.clearLogs();
    mark = g_hostTexts.size();
    REQUIRE_EQ(g_sim.injectError(42, "Myntkassett saknas", "kassett 3"), MVSIM_OK);
    REQUIRE(Settle());
    boxes = g_watcher->Boxes();
    REQUIRE_EQ(boxes.size(), 2u);
    CHECK_BOX(boxes[1], L"Felkod: 42\rMyntkassett saknas", kNoIcon);
    CHECK(SameTexts(HostTextsSince(mark), {L"(null)"}));
    CHECK_EQ(g_bridge.finishPayment(100000, 0), TRONA_FALSE);
    CHECK_EQ(g_bridge.finishChange(), TRONA_FALSE);
    CHECK_EQ(CallLog(), std::string());

    // Beginning again: the device refuses to fix the deposit while in
    // error, which the bridge takes for a jam: the warning, then the reset;
    // the next begin repays the open deposit and begins a new one.
    CHECK_EQ(g_bridge.reBegin(), TRONA_FALSE);
    REQUIRE(Settle());
    boxes = g_watcher->Boxes();
    REQUIRE_EQ(boxes.size(), 3u);
    CHECK_BOX(boxes[2], kJamWarning, kWarningIcon);
    CHECK(Logged("resetMV()"));
    CHECK_EQ(g_bridge.reBegin(), TRONA_TRUE);
    REQUIRE(Settle());
    CHECK(Logged("payoutMV(0,0,EndDeposit-Repay)"));

    // A jam while counting: the error box with the jam's code, then the
    // reset through the jam warning, and the device takes cash again.
    g_sim.clearLogs();
    REQUIRE_EQ(g_sim.injectJam(), MVSIM_OK);
    CHECK_EQ(g_sim.insert(2000), MVSIM_E_DEVICE_ERROR);
    REQUIRE(Settle());
    boxes = g_watcher->Boxes();
    REQUIRE_EQ(boxes.size(), 4u);
    CHECK_BOX(boxes[3], L"Felkod: 31\rNote jam", kNoIcon);
    CHECK_EQ(g_bridge.resetJam(), TRONA_FALSE);  // the device status is not "jam": nothing sent
    CHECK_EQ(CallLog(), std::string());
    CHECK_EQ(g_bridge.reBegin(), TRONA_FALSE);
    REQUIRE(Settle());
    boxes = g_watcher->Boxes();
    REQUIRE_EQ(boxes.size(), 5u);
    CHECK_BOX(boxes[4], kJamWarning, kWarningIcon);
    CHECK(Logged("resetMV()"));
    CHECK_EQ(g_bridge.reBegin(), TRONA_TRUE);
    REQUIRE(Settle());
    mark = g_hostTexts.size();
    REQUIRE_EQ(g_sim.insert(2000), MVSIM_OK);
    REQUIRE(Settle());
    CHECK(SameTexts(HostTextsSince(mark), {L"0", L"20"}));
    CHECK_EQ(g_bridge.finishPayment(200000, 0), TRONA_TRUE);  // exactly paid: no change
    REQUIRE(Settle());
    CHECK_EQ(g_sim.getCount(2000), 3);
    CHECK_EQ(g_bridge.partEmpty(), TRONA_FALSE);  // a command this service object does not know

    // Logout, a second login with the same control object, and free.
    g_sim.clearLogs();
    g_bridge.logout();
    REQUIRE(Settle());
    CHECK(Logged("logoutMV()"));
    CHECK(Logged("exitMV()"));
    g_sim.clearLogs();
    REQUIRE_EQ(Login(L"Bo", L"Kassa 1"), TRONA_TRUE);
    REQUIRE(Settle());
    CHECK(Logged("loginStrMV(Kassa 1,Bo)"));
    mark = g_hostTexts.size();
    REQUIRE_EQ(g_sim.insert(1000), MVSIM_OK);
    REQUIRE(Settle());
    CHECK(SameTexts(HostTextsSince(mark), {L"0", L"10"}));
    g_sim.clearLogs();
    g_bridge.free();
    REQUIRE(Settle());
    // The deposit still being counted goes back to the customer.
    CHECK(Logged("payoutMV(0,0,EndDeposit-Repay)"));
    CHECK(Logged("exitMV()"));
    g_bridge.free();  // a second time: nothing
    CHECK_EQ(g_watcher->Boxes().size(), 5u);
}

}  // namespace

int main(int argc, char** argv) {
    return wine_support::RunAsPosHost(argc, argv, "bridge_session", [] { return LoadSimulator() && LoadBridge(); },
                                      &g_watcher, &InsertWhileBoxOpen);
}

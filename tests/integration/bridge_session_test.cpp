// The whole chain natively, as a till runs it: this program is the host.  It
// loads LRVMintVault.so, which creates the control object (MVCashChangerCO.so)
// by its CLSID from a registration store of a temporary directory; the
// control object opens MV_Changer.so through the OPOS device entry, and the
// service object claims the simulated cash recycler (mvlogics.so beside this
// program).  The simulator calls back from its own worker thread; the
// control object hands those events to this thread, which pumps between
// steps and inside every message box, as a till's message loop does.
//
// Message boxes reach MV_HostMessageBox below (exported from this program),
// which records text and icon and answers OK.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge/lrvmintvault.h"
#include "bridge/lrvmintvault_host.h"
#include "devices/mvlogics-sim/mvsim.h"
#include "devices/mvlogics-sim/mvsim_host.h"
#include "platform/text.h"
#include "platform/com.h"
#include "platform/com_util.h"
#include "platform/dynlib.h"
#include "platform/env.h"
#include "platform/message_pump.h"
#include "tools/opos-co/native_setup.h"

namespace {

// ---- what the host sees ------------------------------------------------------

struct Box {
    std::wstring text;
    int icon;  // 0 none, 1 error, 2 warning
};

std::vector<Box> g_boxes;
// Texts passed to the host callback; a null BSTR is recorded as "(null)".
std::vector<std::wstring> g_hostTexts;

void MV_STDCALL OnHost(BSTR text) {
    g_hostTexts.push_back(text == nullptr ? L"(null)" : platform::BstrToWide(text));
}

}  // namespace

namespace {
// A piece that the customer feeds in while the next box is open (0: none),
// and the simulator's entry that does it.
std::int32_t g_insertDuringBox = 0;
PFN_mvsimInsert g_insert = nullptr;
}  // namespace

// The bridge's native message box.  A modal box keeps the host's thread
// pumping, so device-thread events arrive while it is open: with a piece to
// feed in, the box stays open until its two data events have reached the
// host (bounded).
extern "C" __attribute__((visibility("default"))) void MV_HostMessageBox(const wchar_t* text, int icon) {
    g_boxes.push_back({text != nullptr ? std::wstring(text) : std::wstring(), icon});
    if (g_insertDuringBox != 0 && g_insert != nullptr) {
        const std::size_t before = g_hostTexts.size();
        g_insert(g_insertDuringBox);
        g_insertDuringBox = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (g_hostTexts.size() < before + 2 && std::chrono::steady_clock::now() < deadline) {
            platform::PumpMessages();
            platform::WaitForMessages(20);
        }
    }
    platform::PumpMessages();
}

namespace {

std::string Dir(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

std::string MakeTempDir() {
    char pattern[] = "/tmp/mv-bridge-session.XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir != nullptr ? dir : "";
}

class BridgeSession : public ::testing::Test {
protected:
    void SetUp() override {
        g_boxes.clear();
        g_hostTexts.clear();
        const std::string here = Dir(platform::ExecutableFileName());
        temp_ = MakeTempDir();
        ASSERT_FALSE(temp_.empty());
        opos_co_setup::UseRegistryStore(temp_);
        platform::SetEnvironmentText("MVLOGS", temp_.c_str());
        std::string error;
        ASSERT_TRUE(opos_co_setup::RegisterChain(here + "/MV_Changer.so", here + "/MVCashChangerCO.so", &error))
            << error;

        // The same file that the service object loads at claim: one instance.
        sim_ = platform::LoadDynamicLibrary((here + "/mvlogics.so").c_str());
        ASSERT_NE(sim_, nullptr);
        std::vector<std::string> missing;
        mvsim_host::ResolveControls(sim_, &device_, &missing);
        g_insert = device_.insert;

        bridge_ = platform::LoadDynamicLibrary((here + "/LRVMintVault.so").c_str());
        ASSERT_NE(bridge_, nullptr);
        lrv_host::ResolveExports(bridge_, &exports_, &missing);
        for (const std::string& name : missing) ADD_FAILURE() << "missing export " << name;
    }

    void TearDown() override {
        if (exports_.free != nullptr) exports_.free();
        Settle();
        if (!temp_.empty()) {
            std::error_code error;
            std::filesystem::remove_all(temp_, error);
        }
    }

    // Pumps until the simulator's worker has delivered every callback it
    // queued (each waits until this thread has taken its event) and nothing
    // more is posted here.  Bounded, so that a hang fails the test instead
    // of stopping the run.
    void Settle() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            platform::PumpMessages();
            if (device_.flush != nullptr && device_.flush(0) == MVSIM_OK) {
                platform::PumpMessages();
                return;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the device's callbacks were not delivered";
                return;
            }
            platform::WaitForMessages(20);
        }
    }

    std::wstring OverallStatus() {
        return lrv_host::OverallStatus(exports_, L"stale");  // the bridge frees what is there
    }

    std::string CallLog() {
        char buffer[8192];
        device_.callLog(buffer, sizeof buffer);
        return buffer;
    }

    TronaBool Login(const wchar_t* cashier, const wchar_t* till) { return lrv_host::Login(exports_, cashier, till); }

    std::vector<std::wstring> HostTextsSince(std::size_t first) {
        return std::vector<std::wstring>(g_hostTexts.begin() + static_cast<std::ptrdiff_t>(first), g_hostTexts.end());
    }

    std::string temp_;
    platform::LibraryHandle sim_ = nullptr;
    platform::LibraryHandle bridge_ = nullptr;
    mvsim_host::Controls device_;
    lrv_host::Exports exports_;
};

void PrintTranscript() {
    for (const Box& box : g_boxes) std::printf("box %d: %s\n", box.icon, platform::WideToAnsi(box.text).c_str());
    for (const std::wstring& text : g_hostTexts) std::printf("host: %s\n", platform::WideToAnsi(text).c_str());
}

TEST_F(BridgeSession, ATillsDayThroughTheWholeChain) {
    exports_.getCallBack(&OnHost);
    exports_.dataEventCallBack(7);  // kept, never read
    exports_.loadCoins(1, 2, 3, 4);
    ASSERT_EQ(Login(L"Anna", L"Kassa 1"), TRONA_TRUE);
    Settle();
    EXPECT_TRUE(g_boxes.empty());
    EXPECT_NE(CallLog().find("loginStrMV(Kassa 1,Anna)"), std::string::npos) << CallLog();

    // A sale with change: 150 kr fed in for 123 kr due, 27 kr back.  Few
    // 20 kr notes, so that paying one out reports a low cash level.
    ASSERT_EQ(device_.setCount(2000, 3), MVSIM_OK);
    std::size_t mark = g_hostTexts.size();
    ASSERT_EQ(device_.insert(10000), MVSIM_OK);
    ASSERT_EQ(device_.insert(5000), MVSIM_OK);
    Settle();
    EXPECT_EQ(HostTextsSince(mark), (std::vector<std::wstring>{L"0", L"100", L"100", L"150"}));
    mark = g_hostTexts.size();
    EXPECT_EQ(exports_.finishPayment(1230000, 0), TRONA_TRUE);
    Settle();
    EXPECT_EQ(device_.getCount(10000), 21);
    EXPECT_EQ(device_.getCount(5000), 21);
    EXPECT_EQ(device_.getCount(2000), 2);
    EXPECT_EQ(device_.getCount(500), 49);
    EXPECT_EQ(device_.getCount(200), 49);
    // The payout's busy and idle reports, then the low level (a status
    // update and a DirectIO event, each an empty text for the host).
    EXPECT_EQ(HostTextsSince(mark), (std::vector<std::wstring>{L"150", L"0", L"(null)", L"(null)"}));

    // The cash level as the host reads it: low, while the service object
    // still reports it.
    EXPECT_EQ(OverallStatus(), L"L\u00e5g");
    EXPECT_EQ(OverallStatus(), L"L\u00e5g");

    // A change transaction: a 100 kr note changed into two 50s.
    ASSERT_EQ(device_.insert(10000), MVSIM_OK);
    Settle();
    EXPECT_EQ(exports_.finishChange(), TRONA_TRUE);
    Settle();
    EXPECT_EQ(device_.getCount(10000), 22);
    EXPECT_EQ(device_.getCount(5000), 19);
    EXPECT_EQ(OverallStatus(), L"Ok");
    BSTR money = SysAllocString(L"x");
    exports_.getMoneyStatus(&money);
    EXPECT_EQ(money, nullptr);
    EXPECT_TRUE(g_boxes.empty());

    // A payment whose change the device cannot make (no 1 kr coins): the
    // failure's box, no pay-back after it, and the next deposit begun by hand.
    // While the box is open the customer feeds in 10 kr more: its data
    // events reach the host before the box closes.
    ASSERT_EQ(device_.setCount(100, 0), MVSIM_OK);
    ASSERT_EQ(device_.insert(2000), MVSIM_OK);
    Settle();
    device_.clearLogs();
    mark = g_hostTexts.size();
    g_insertDuringBox = 1000;
    EXPECT_EQ(exports_.finishPayment(190000, 0), TRONA_FALSE);
    EXPECT_EQ(HostTextsSince(mark), (std::vector<std::wstring>{L"20", L"30"}));
    Settle();
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0].text, L"Fatalt fel i MintVault. Felkod: 111");
    EXPECT_EQ(g_boxes[0].icon, 1);
    EXPECT_EQ(CallLog(), "payoutMV(100,2000,DispenseChange-Deposit clear)\n");
    EXPECT_EQ(exports_.reBegin(), TRONA_TRUE);
    Settle();
    g_boxes.clear();

    // A device error: its box (the code, a carriage return, the text), and
    // the latch: a payment is refused without a call to the device.
    device_.clearLogs();
    mark = g_hostTexts.size();
    ASSERT_EQ(device_.injectError(42, "Myntkassett saknas", "kassett 3"), MVSIM_OK);
    Settle();
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0].text, L"Felkod: 42\rMyntkassett saknas");
    EXPECT_EQ(g_boxes[0].icon, 0);
    EXPECT_EQ(HostTextsSince(mark), std::vector<std::wstring>{L"(null)"});
    EXPECT_EQ(exports_.finishPayment(100000, 0), TRONA_FALSE);
    EXPECT_EQ(exports_.finishChange(), TRONA_FALSE);
    EXPECT_EQ(CallLog(), "");
    EXPECT_EQ(g_boxes.size(), 1u);

    // Beginning again: the device refuses to fix the deposit while in
    // error, which the bridge takes for a jam: the warning, then the reset.
    EXPECT_EQ(exports_.reBegin(), TRONA_FALSE);
    Settle();
    ASSERT_EQ(g_boxes.size(), 2u);
    EXPECT_EQ(g_boxes[1].text, L"Sedel/mynt fastnat\rKorrigera och tryck sedan OK");
    EXPECT_EQ(g_boxes[1].icon, 2);
    EXPECT_NE(CallLog().find("resetMV()"), std::string::npos) << CallLog();
    // The deposit that was open is repaid, and a new one begins.
    EXPECT_EQ(exports_.reBegin(), TRONA_TRUE);
    Settle();
    EXPECT_NE(CallLog().find("payoutMV(0,0,EndDeposit-Repay)"), std::string::npos) << CallLog();
    EXPECT_EQ(g_boxes.size(), 2u);

    // A jam while counting: the error box with the jam's code, then the
    // reset through the jam warning, and the device takes cash again.
    device_.clearLogs();
    ASSERT_EQ(device_.injectJam(), MVSIM_OK);
    EXPECT_EQ(device_.insert(2000), MVSIM_E_DEVICE_ERROR);
    Settle();
    ASSERT_EQ(g_boxes.size(), 3u);
    EXPECT_EQ(g_boxes[2].text, L"Felkod: 31\rNote jam");
    EXPECT_EQ(g_boxes[2].icon, 0);
    EXPECT_EQ(exports_.resetJam(), TRONA_FALSE);  // the device status is not "jam": nothing sent
    EXPECT_EQ(CallLog(), "");
    EXPECT_EQ(exports_.reBegin(), TRONA_FALSE);
    Settle();
    ASSERT_EQ(g_boxes.size(), 4u);
    EXPECT_EQ(g_boxes[3].text, L"Sedel/mynt fastnat\rKorrigera och tryck sedan OK");
    EXPECT_EQ(g_boxes[3].icon, 2);
    EXPECT_NE(CallLog().find("resetMV()"), std::string::npos) << CallLog();
    EXPECT_EQ(exports_.reBegin(), TRONA_TRUE);
    Settle();
    mark = g_hostTexts.size();
    ASSERT_EQ(device_.insert(2000), MVSIM_OK);
    Settle();
    EXPECT_EQ(HostTextsSince(mark), (std::vector<std::wstring>{L"0", L"20"}));
    EXPECT_EQ(exports_.finishPayment(200000, 0), TRONA_TRUE);  // exactly paid: no change
    Settle();
    EXPECT_EQ(device_.getCount(2000), 3);
    // Commands that this service object does not know.
    EXPECT_EQ(exports_.partEmpty(), TRONA_FALSE);

    // Logout, a second login with the same control object, and free.
    device_.clearLogs();
    exports_.logout();
    Settle();
    EXPECT_NE(CallLog().find("logoutMV()"), std::string::npos) << CallLog();
    EXPECT_NE(CallLog().find("exitMV()"), std::string::npos) << CallLog();
    device_.clearLogs();
    ASSERT_EQ(Login(L"Bo", L"Kassa 1"), TRONA_TRUE);
    Settle();
    EXPECT_NE(CallLog().find("loginStrMV(Kassa 1,Bo)"), std::string::npos) << CallLog();
    mark = g_hostTexts.size();
    ASSERT_EQ(device_.insert(1000), MVSIM_OK);
    Settle();
    EXPECT_EQ(HostTextsSince(mark), (std::vector<std::wstring>{L"0", L"10"}));
    device_.clearLogs();
    exports_.free();
    Settle();
    // The deposit still being counted goes back to the customer.
    EXPECT_NE(CallLog().find("payoutMV(0,0,EndDeposit-Repay)"), std::string::npos) << CallLog();
    EXPECT_NE(CallLog().find("exitMV()"), std::string::npos) << CallLog();
    exports_.free();  // a second time: nothing
    EXPECT_EQ(g_boxes.size(), 4u);
    if (HasFailure()) PrintTranscript();
}

}  // namespace

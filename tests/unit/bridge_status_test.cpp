// The event handlers, the overall status text, jam reset and part empty.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/unit/bridge_fixture.h"

namespace bridge_test {
namespace {

using BridgeStatus = BridgeTest;
using Texts = std::vector<std::string>;

// The status is an amount in hundredths. A fraction of zero is dropped and a trailing zero is cut,
// for example 12350 becomes "123,5", 12300 becomes "123" and 5 becomes "0,05". A minus sign stays
// even below one: -2 becomes "-0,02". A status of -1 is not converted, so the host gets "(null)"
// and LastAmount keeps 777. Every event enables data events again.
TEST_F(BridgeStatus, DataEventPassesTheAmountAsText) {
    const struct {
        std::int32_t status;
        char separator;
        const char* text;
        std::int32_t lastAmount;
    } cases[] = {
        {12345, ',', "123,45", 12345}, {12345, '.', "123.45", 12345}, {12350, ',', "123,5", 12350},
        {12300, ',', "123", 12300},    {0, ',', "0", 0},               {-150, ',', "-1,5", -150},
        {5, ',', "0,05", 5},           {-1, ',', "(null)", 777},       {-2, ',', "-0,02", -2},
    };
    LoginOk();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        Forget();
        bridge::LastAmount = 777;
        platform::SetDecimalSeparatorOverride(c.separator);
        DataEvent(c.status);
        EXPECT_EQ(Texts{c.text}, Host().texts);
        EXPECT_EQ(c.lastAmount, bridge::LastAmount);
        EXPECT_EQ(Lines{"Set DataEventEnabled true"}, changer->calls);
    }
}

// For both DirectIO events and data events, data events must already be enabled again when the
// host callback runs.
TEST_F(BridgeStatus, DataEventsAreEnabledBeforeTheHostIsCalled) {
    LoginOk();
    Lines seenByHost;
    Host().onCall = [&] { seenByHost = changer->calls; };
    for (std::int32_t number : {1, 2, 3, 9}) {
        SCOPED_TRACE(number);
        changer->calls.clear();
        seenByHost.clear();
        DirectIOEvent(number, 0, L"5");
        EXPECT_EQ(Lines{"Set DataEventEnabled true"}, seenByHost);
    }
    changer->calls.clear();
    seenByHost.clear();
    DataEvent(100);
    EXPECT_EQ(Lines{"Set DataEventEnabled true"}, seenByHost);
    changer->calls.clear();
    seenByHost.clear();
    DataEvent(-1);
    EXPECT_EQ(Lines{"Set DataEventEnabled true"}, seenByHost);
}

// A status update calls the host but makes no call on the control object, so data events are not
// enabled again.
TEST_F(BridgeStatus, StatusUpdateKeepsTheStatusAndCallsTheHost) {
    LoginOk();
    StatusUpdateEvent(12);
    EXPECT_EQ(12, bridge::LastStatus);
    EXPECT_EQ(Texts{"(null)"}, Host().texts);
    EXPECT_TRUE(changer->calls.empty());
}

// Event 1 reads a leading whole number. 0 gives 11 and any other number gives 12. An empty text, a
// leading space or letter, a letter right after the digits or an overflowing number leaves the
// status at 99. Event 2 gives 21 if "block" appears anywhere in any case, and 22 otherwise. Event
// 3 latches and shows a box only when data is not 0. Other numbers change nothing.
TEST_F(BridgeStatus, DirectIOEvents) {
    const struct {
        std::int32_t number;
        std::int32_t data;
        const wchar_t* text;
        std::int32_t lastStatus;  // from 99
        bool latched;
    } cases[] = {
        {1, 0, L"0 KVAR", 11, false},     {1, 0, L"7 kvar", 12, false},    {1, 0, L"-0", 11, false},
        {1, 0, L"+12 x", 12, false},      {1, 0, L"x7 kvar", 99, false},   {1, 0, L"", 99, false},
        {1, 0, L" 0 kvar", 99, false},    {1, 0, L"7a", 99, false},        {1, 0, L"99999999999", 99, false},
        {2, 0, L"BLOCK", 21, false},      {2, 0, L"Block 5", 21, false},   {2, 0, L"xxbLoCkyy z", 21, false},
        {2, 0, L"12 block", 22, false},   {2, 0, L"", 22, false},          {3, 0, L"err", 99, false},
        {3, 42, L"Sedel fast", 99, true}, {7, 5, L"0 block", 99, false},
    };
    LoginOk();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.number) + " " + platform::WideToAnsi(c.text));
        Forget();
        bridge::LastStatus = 99;
        bridge::ErrorLatched = 0;
        DirectIOEvent(c.number, c.data, c.text);
        EXPECT_EQ(c.lastStatus, bridge::LastStatus);
        EXPECT_EQ(c.latched ? 1 : 0, bridge::ErrorLatched);
        EXPECT_EQ(Texts{"(null)"}, Host().texts);
        EXPECT_EQ(Lines{"Set DataEventEnabled true"}, changer->calls);
        if (c.latched)
            EXPECT_EQ(std::vector<Dialog>{PlainBox(L"Felkod: 42\rSedel fast")}, dialogs);
        else
            EXPECT_TRUE(dialogs.empty());
    }
}

// Once the latch is set, every DirectIO event is dropped whole: no host call, no re-enable and no
// status change. Data events and status updates still reach the host, and 100 hundredths becomes
// "1".
TEST_F(BridgeStatus, LatchedErrorDropsDirectIOEventsButNotOthers) {
    LoginOk();
    DirectIOEvent(3, 42, L"first");
    Forget();
    bridge::LastStatus = 99;
    DirectIOEvent(3, 43, L"second");
    DirectIOEvent(1, 0, L"0");
    EXPECT_TRUE(Host().texts.empty());
    EXPECT_TRUE(dialogs.empty());
    EXPECT_TRUE(changer->calls.empty());
    EXPECT_EQ(99, bridge::LastStatus);
    DataEvent(100);
    StatusUpdateEvent(22);
    EXPECT_EQ((Texts{"1", "(null)"}), Host().texts);
}

// The latch is set before the box opens, so the nested DirectIO event is dropped. The nested data
// event and status update are handled, and the outer event calls the host only after the box has
// closed, which makes its "(null)" come last.
TEST_F(BridgeStatus, EventsWhileTheErrorBoxIsOpen) {
    LoginOk();
    onDialog = [] {
        BridgeTest::DirectIOEvent(1, 0, L"0");  // dropped: the latch is already set
        BridgeTest::DataEvent(250);
        BridgeTest::StatusUpdateEvent(21);
    };
    DirectIOEvent(3, -7, L"Motor");
    EXPECT_EQ(std::vector<Dialog>{PlainBox(L"Felkod: -7\rMotor")}, dialogs);
    EXPECT_EQ((Texts{"2,5", "(null)", "(null)"}), Host().texts);
    EXPECT_EQ(21, bridge::LastStatus);
    EXPECT_EQ(250, bridge::LastAmount);
}

// A character that the ANSI code page lacks becomes '?'.
TEST_F(BridgeStatus, ErrorTextGoesThroughTheAnsiCodePage) {
    LoginOk();
    DirectIOEvent(3, 1, L"Sp\u00e4rr \u4e00");
    EXPECT_EQ(std::vector<Dialog>{PlainBox(L"Felkod: 1\rSp\u00e4rr ?")}, dialogs);
}

TEST_F(BridgeStatus, HandlersTakeNullArgumentsAndNoCallback) {
    LoginOk();
    // Null data counts as 0, so event 3 does not latch.
    bridge::TTronaDIOEvent::HandleDirectIOEvent(3, nullptr, nullptr);  // data 0: no latch
    EXPECT_EQ(0, bridge::ErrorLatched);
    BSTR none = nullptr;
    // A null text contains no "block", so event 2 sets 22.
    bridge::TTronaDIOEvent::HandleDirectIOEvent(2, nullptr, &none);
    EXPECT_EQ(22, bridge::LastStatus);
    EXPECT_EQ((Texts{"(null)", "(null)"}), Host().texts);

    // Without a callback the handlers still update LastAmount and LastStatus, but they call no
    // host.
    GetCallBack(nullptr);
    Forget();
    DataEvent(100);
    StatusUpdateEvent(11);
    DirectIOEvent(1, 0, L"0");
    EXPECT_TRUE(Host().texts.empty());
    EXPECT_EQ(100, bridge::LastAmount);
    EXPECT_EQ(11, bridge::LastStatus);
}

TEST_F(BridgeStatus, HandlerSurvivesAFailingControlObject) {
    LoginOk();
    changer->throwAt = 1;
    // The throw is caught inside the handler, and the amount was stored anyway.
    DataEvent(100);  // Set DataEventEnabled fails as a COM call
    EXPECT_EQ(100, bridge::LastAmount);
    EXPECT_EQ(Lines{"Set DataEventEnabled true"}, changer->calls);
}

// Without a login the handlers still call the host and update the status.
TEST_F(BridgeStatus, HandlersWithoutAControlObject) {
    DataEvent(100);
    DirectIOEvent(2, 0, L"block");
    EXPECT_EQ((Texts{"1", "(null)"}), Host().texts);
    EXPECT_EQ(21, bridge::LastStatus);
}

// The text starts out as "previous", so an export that writes nothing shows up. A null result maps
// to "(null)", and the text is read by its BSTR length.
std::wstring OverallStatus() {
    BSTR text = SysAllocString(L"previous");
    TronaGetOverallStatus(&text);
    std::wstring result = text == nullptr ? L"(null)" : std::wstring(text, SysStringLen(text));
    SysFreeString(text);
    return result;
}

// The first test that holds decides the text. DeviceStatus 31 or extended 3 sends query 2500, and
// the exact text "JAM" or a failed query gives the jam text, while any other text, even "jam",
// gives the fatal one. Then come full (21), empty (11), low (12), high (22) and offline (108),
// where FullStatus, DeviceStatus or LastStatus can match. With DeviceStatus 12 and FullStatus 21,
// full wins.
TEST_F(BridgeStatus, OverallStatusTakesTheFirstTestThatHolds) {
    const struct {
        const char* name;
        std::int32_t deviceStatus, extended, fullStatus, lastStatus, jamRc;
        const wchar_t* jamText;
        std::wstring text;
    } cases[] = {
        {"jam, device says JAM", 31, 0, 0, 0, 0, L"JAM", L"Sedel/mynt fastnat"},
        {"jam, other text", 31, 0, 0, 0, 0, L"jam", L"Fatalt fel"},
        {"jam, query fails", 31, 0, 0, 0, 106, L"", L"Sedel/mynt fastnat"},
        {"extended 3", 0, 3, 21, 0, 0, L"", L"Fatalt fel"},
        {"extended 3, JAM", 0, 3, 0, 0, 0, L"JAM", L"Sedel/mynt fastnat"},
        {"full before low", 12, 0, 21, 0, 0, L"", L"Full"},
        {"full by event", 12, 0, 0, 21, 0, L"", L"Full"},
        {"empty", 11, 0, 22, 0, 0, L"", L"Tom"},
        {"empty by event", 0, 0, 22, 11, 0, L"", L"Tom"},
        {"low", 12, 0, 22, 0, 0, L"", L"L\u00e5g"},
        {"low by event", 0, 0, 22, 12, 0, L"", L"L\u00e5g"},
        {"high", 108, 0, 22, 0, 0, L"", L"H\u00f6g"},
        {"high by event", 0, 0, 0, 22, 0, L"", L"H\u00f6g"},
        {"offline", 108, 0, 0, 0, 0, L"", L"Offline"},
        {"offline by event", 0, 0, 0, 108, 0, L"", L"Offline"},
        {"ok", 0, 2, 0, 0, 0, L"", L"Ok"},
        {"unknown event status", 0, 0, 0, 5, 0, L"", L"Ok"},
    };
    LoginOk();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Forget();
        changer->values["DeviceStatus"] = c.deviceStatus;
        changer->values["ResultCodeExtended"] = c.extended;
        changer->values["FullStatus"] = c.fullStatus;
        changer->Queue("DirectIO 2500", {c.jamRc});
        changer->directIOTextOut[2500] = c.jamText;
        bridge::LastStatus = c.lastStatus;
        EXPECT_EQ(c.text, OverallStatus());
        // Each call resets LastStatus to 0, so a status from an event counts only once.
        EXPECT_EQ(0, bridge::LastStatus);
        EXPECT_TRUE(dialogs.empty());
        // A queued result that the case did not use is dropped so it cannot reach the next case.
        changer->queued.clear();
    }
}

TEST_F(BridgeStatus, OverallStatusReadsEachPropertyAnew) {
    LoginOk();
    EXPECT_EQ(L"Ok", OverallStatus());
    // Each test in the order reads its property anew, so DeviceStatus is read four times and
    // FullStatus twice on the way to the Ok text.
    EXPECT_EQ((Lines{"Get DeviceStatus", "Get ResultCodeExtended", "Get FullStatus", "Get DeviceStatus",
                     "Get DeviceStatus", "Get FullStatus", "Get DeviceStatus"}),
              changer->calls);
    Forget();
    changer->values["DeviceStatus"] = 31;
    // With no queued result, query 2500 succeeds with an empty text, which is not "JAM", so the
    // fatal text is shown.
    EXPECT_EQ(L"Fatalt fel", OverallStatus());
    EXPECT_EQ((Lines{"Get DeviceStatus", "DirectIO(2500, 0, \"\")"}), changer->calls);
}

// The low and empty states from events show once, because the call that shows them resets
// LastStatus. A FullStatus of 22 is read anew each time, so it shows on every call.
TEST_F(BridgeStatus, EventStatusIsShownOnceAndPropertyStatusEveryTime) {
    LoginOk();
    StatusUpdateEvent(12);
    EXPECT_EQ(L"L\u00e5g", OverallStatus());
    EXPECT_EQ(L"Ok", OverallStatus());
    DirectIOEvent(1, 0, L"0 kvar");
    EXPECT_EQ(L"Tom", OverallStatus());
    EXPECT_EQ(L"Ok", OverallStatus());
    changer->values["FullStatus"] = 22;
    EXPECT_EQ(L"H\u00f6g", OverallStatus());
    EXPECT_EQ(L"H\u00f6g", OverallStatus());
}

TEST_F(BridgeStatus, OverallStatusIgnoresANullAddressAndKeepsTheTextOnFailure) {
    LoginOk();
    bridge::LastStatus = 12;
    // A null address returns before any call and keeps LastStatus.
    TronaGetOverallStatus(nullptr);
    EXPECT_TRUE(changer->calls.empty());
    EXPECT_EQ(12, bridge::LastStatus);

    // A failure partway through leaves the text and LastStatus as they were.
    changer->throwAt = 2;  // ResultCodeExtended
    EXPECT_EQ(L"previous", OverallStatus());
    EXPECT_EQ(12, bridge::LastStatus);
}

TEST_F(BridgeStatus, ResetJam) {
    LoginOk();
    // When DeviceStatus is not 31, the export returns false after reading only DeviceStatus.
    EXPECT_EQ(TRONA_FALSE, TronaResetJam());
    EXPECT_EQ(Lines{"Get DeviceStatus"}, changer->calls);

    Forget();
    changer->values["DeviceStatus"] = 31;
    EXPECT_EQ(TRONA_TRUE, TronaResetJam());
    EXPECT_EQ((Lines{"Get DeviceStatus", "DirectIO(2503, 0, \"\")"}), changer->calls);
    EXPECT_TRUE(dialogs.empty());

    // A refusal is shown through the result codes: here the jam warning and
    // its reset.
    Forget();
    // A refused reset returns false. Its 106 differs from LastShownCode, so the jam test runs,
    // finds 31, and warns and resets.
    changer->Queue("DirectIO 2503", {106});
    EXPECT_EQ(TRONA_FALSE, TronaResetJam());
    EXPECT_EQ((Lines{"Get DeviceStatus", "DirectIO(2503, 0, \"\")", "Get DeviceStatus", "DirectIO(3, 0, \"\")"}),
              changer->calls);
    EXPECT_EQ(std::vector<Dialog>{WarningBox(kJamWarning)}, dialogs);
}

// Each call sends DirectIO 2504 with "F". A failure only returns false: it shows no dialog and
// runs no jam test, even at DeviceStatus 31.
TEST_F(BridgeStatus, PartEmptySendsFAndShowsNothing) {
    LoginOk();
    EXPECT_EQ(TRONA_TRUE, TronaPartEmpty());
    changer->Queue("DirectIO 2504", {106});
    changer->values["DeviceStatus"] = 31;
    EXPECT_EQ(TRONA_FALSE, TronaPartEmpty());
    EXPECT_EQ((Lines{"DirectIO(2504, 0, \"F\")", "DirectIO(2504, 0, \"F\")"}), changer->calls);
    EXPECT_TRUE(dialogs.empty());
}

}  // namespace
}  // namespace bridge_test

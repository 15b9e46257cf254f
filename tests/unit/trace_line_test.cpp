// What a trace line is made of: the formatted text of WriteTracef, put
// together without vsnprintf for plain %d and %s; the data and status lines
// of a delivery, composed without it; and the system clock's reading, whose
// calendar part is worked out once per second.
#include <gtest/gtest.h>

#include <time.h>

#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/env.h"
#include "serviceobject/trace/trace.h"
#include "tests/unit/events_fixture.h"
#include "tests/unit/test_support.h"

// The cases hand WriteTracef and snprintf the very format under test.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wformat-security"
#endif
namespace {

class TraceLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test_support::MakeTempDir("trace-line");
        platform::SetEnvironmentText("LOGFILE", nullptr);
        platform::SetEnvironmentText("MVLOGS", dir_.c_str());
        const platform::LocalTime now = platform::MakeLocalTime(2024, 1, 8, 14, 3, 59, 42);  // Monday, week 02
        platform::SetTimeSource([now] { return now; });
        TraceResetForTests();
    }
    void TearDown() override {
        TraceResetForTests();
        platform::SetTimeSource(nullptr);
        platform::SetEnvironmentText("MVLOGS", nullptr);
        test_support::RemoveTree(dir_);
    }

    // The line WriteTracef writes, and the line vsnprintf's formatting of
    // the same arguments gives, cut where the trace cuts.
    template <typename... Args>
    void ExpectSameAsPrintf(const char* format, Args... args) {
        TraceResetForTests();
        std::remove((dir_ + "/mvopos_Mon.log").c_str());
        WriteTracef(TraceInfo, format, args...);
        char expected[kTraceLineMax];
        if (std::snprintf(expected, sizeof expected, format, args...) < 0) expected[0] = '\0';
        EXPECT_EQ(test_support::ReadFile(dir_ + "/mvopos_Mon.log"),
                  std::string("w02 14:03:59.042 == ") + expected + "\n")
            << format;
    }

    std::string dir_;
};

TEST_F(TraceLineTest, PlainNumbersAndTextsGiveWhatPrintfGives) {
    ExpectSameAsPrintf("no conversion at all");
    ExpectSameAsPrintf("mvStatusEvent: amount=%d, status=%d, mode=%d", 18800, 0, -1);
    ExpectSameAsPrintf("%d|%d|%d|%d", INT_MIN, INT_MAX, 0, -7);
    ExpectSameAsPrintf("%s=%s, %s.", "errorText", "", "ext info");
    ExpectSameAsPrintf("%d%%, %%s and %%d stay marks", 50);
    ExpectSameAsPrintf("%s", "V\xe4xel \x80");  // bytes of the ANSI code page pass as they are
}

TEST_F(TraceLineTest, OtherConversionsAndANullTextAreLeftToPrintf) {
    const char* none = nullptr;
    ExpectSameAsPrintf("%5d|%-4s|%x|%ld|%c", 42, "ab", 255u, 1234567890123L, 'z');
    ExpectSameAsPrintf("plain %d then %u", -1, 4000000000u);
    ExpectSameAsPrintf("%s", none);
}

TEST_F(TraceLineTest, ALongLineIsCutWhereTheBufferEnds) {
    const std::string nearlyFull(kTraceLineMax - 4, 'x');
    // The number is cut in the middle, and what follows it is dropped.
    ExpectSameAsPrintf("%s%d and more", nearlyFull.c_str(), -123456);
    ExpectSameAsPrintf("%d %s", 7, std::string(5000, 'y').c_str());
    ExpectSameAsPrintf("%s%%%s", nearlyFull.c_str(), "tail");
}

// A delivery's line for any amount or status reads as the formatted print of
// it would, down to the extremes of a long.
class DeliveryLineTest : public events_test::EventsTest {};

TEST_F(DeliveryLineTest, DataAndStatusLinesShowEveryNumberWhole) {
    for (const std::int32_t number : {0, 7, -1, 1500, 12, 22, INT_MIN, INT_MAX}) {
        Mark();
        const char* fixed = nullptr;
        ASSERT_TRUE(events_test::MakeItem(EventItem::Data, number).DeliverEvent(&co_, fixed));
        EXPECT_STREQ(fixed, "CO Event method was invoked.");
        std::string result;
        ASSERT_TRUE(events_test::MakeItem(EventItem::StatusUpdate, number).DeliverEvent(&co_, result));
        EXPECT_EQ(result, "CO Event method was invoked.");

        char data[256];
        char status[256];
        std::snprintf(data, sizeof data,
                      "<= MVOposEvent::DeliverEvent: Calling Invoke, Event=DataEvent: Status (i.e. amount) = %d",
                      static_cast<int>(number));
        std::snprintf(status, sizeof status,
                      "<= MVOposEvent::DeliverEvent: Calling Invoke, Event=StatusUpdateEvent: Status = %d (where 12 "
                      "is low and 22 is high level warning)",
                      static_cast<int>(number));
        EXPECT_EQ(NewLines(), (std::vector<std::string>{data, status})) << number;
    }
    ASSERT_EQ(co_.Calls().size(), 16u);
    EXPECT_EQ(co_.Calls()[12], fake_co::Data(INT_MIN));
    EXPECT_EQ(co_.Calls()[15], fake_co::Status(INT_MAX));
}

// The system clock's calendar fields are those of localtime for the same
// second, on every thread (each keeps its own copy of the second's fields).
TEST(ClockTest, SystemReadingMatchesLocaltimeOnEveryThread) {
    platform::SetTimeSource(nullptr);
    auto check = [](std::vector<std::string>* failures) {
        int compared = 0;
        for (int attempt = 0; attempt < 200 && compared < 20; ++attempt) {
            const time_t before = time(nullptr);
            const platform::LocalTime now = platform::Now();
            const time_t after = time(nullptr);
            if (before != after) continue;  // a second boundary in between: try again
            struct tm expected;
            localtime_r(&before, &expected);
            ++compared;
            const bool same = now.tm.tm_year == expected.tm_year && now.tm.tm_mon == expected.tm_mon &&
                              now.tm.tm_mday == expected.tm_mday && now.tm.tm_hour == expected.tm_hour &&
                              now.tm.tm_min == expected.tm_min && now.tm.tm_sec == expected.tm_sec &&
                              now.tm.tm_wday == expected.tm_wday && now.tm.tm_yday == expected.tm_yday;
            if (!same || now.millisecond < 0 || now.millisecond > 999) failures->push_back("differs from localtime");
        }
        if (compared == 0) failures->push_back("no reading within one second");
    };
    std::vector<std::string> failures[3];
    std::thread first(check, &failures[0]);
    std::thread second(check, &failures[1]);
    check(&failures[2]);
    first.join();
    second.join();
    for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();
}

// The test seam still replaces the system clock, and letting it go brings
// the system clock back.
TEST(ClockTest, TimeSourceReplacesTheSystemClockAndLetsItGo) {
    platform::SetTimeSource([] { return platform::MakeLocalTime(1999, 12, 31, 23, 59, 58, 7); });
    const platform::LocalTime set = platform::Now();
    EXPECT_EQ(set.tm.tm_year, 99);
    EXPECT_EQ(set.tm.tm_sec, 58);
    EXPECT_EQ(set.millisecond, 7);
    platform::SetTimeSource(nullptr);
    EXPECT_GT(platform::Now().tm.tm_year, 99);
}

}  // namespace

// The trace line's time stamp, which the writer composes digit by digit and
// whose week number and date it works out once per day: the stamp for
// clock values across the year, values that no clock gives, and a change of
// day that keeps the day of the year.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "platform/clock.h"
#include "platform/env.h"
#include "serviceobject/trace/trace.h"
#include "tests/unit/test_support.h"

namespace {

class TraceStampTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test_support::MakeTempDir("stamp");
        platform::SetEnvironmentText("MVLOGS", dir_.c_str());
        TraceResetForTests();
    }
    void TearDown() override {
        TraceResetForTests();
        platform::SetTimeSource(nullptr);
        platform::SetEnvironmentText("MVLOGS", nullptr);
        test_support::RemoveTree(dir_);
    }
    void SetTime(const platform::LocalTime& now) {
        now_ = now;
        platform::SetTimeSource([this] { return now_; });
    }
    std::string File(const char* weekday) const { return dir_ + "/mvopos_" + weekday + ".log"; }

    std::string dir_;
    platform::LocalTime now_;
};

TEST_F(TraceStampTest, StampsAcrossTheYear) {
    struct Case {
        int year, month, day, hour, minute, second, millisecond;
        const char* weekday;
        const char* line;
    };
    const Case cases[] = {
        {2024, 1, 8, 9, 5, 7, 9, "Mon", "w02 09:05:07.009 == x\n"},
        {2023, 1, 1, 0, 0, 0, 0, "Sun", "w00 00:00:00.000 == x\n"},  // before the year's first Monday
        {2024, 12, 31, 23, 59, 59, 999, "Tue", "w53 23:59:59.999 == x\n"},
        {2024, 6, 14, 12, 30, 45, 120, "Fri", "w24 12:30:45.120 == x\n"},
    };
    for (const Case& c : cases) {
        TraceResetForTests();
        test_support::RemoveTree(dir_);
        dir_ = test_support::MakeTempDir("stamp");
        platform::SetEnvironmentText("MVLOGS", dir_.c_str());
        SetTime(platform::MakeLocalTime(c.year, c.month, c.day, c.hour, c.minute, c.second, c.millisecond));
        WriteTrace("x", TraceInfo);
        EXPECT_EQ(test_support::ReadFile(File(c.weekday)), c.line) << c.line;
    }
}

// Values that no clock gives are printed as they are, and cut nothing.
TEST_F(TraceStampTest, ValuesOutsideAClocksRangeArePrintedAsTheyAre) {
    platform::LocalTime odd = platform::MakeLocalTime(2024, 1, 8, 0, 0, 0, 0);
    odd.tm.tm_hour = 123;
    odd.tm.tm_min = 7;
    odd.tm.tm_sec = 8;
    odd.millisecond = 1042;
    SetTime(odd);
    WriteTrace("hour", TraceInfo);
    EXPECT_EQ(test_support::ReadFile(File("Mon")), "w02 123:07:08.042 == hour\n");
}

// Values that cannot be printed in the stamp's room may be shown in any way,
// but the stamp stays within its buffer and the line stays one whole line.
TEST_F(TraceStampTest, ImpossibleValuesOverrunNothing) {
    const struct {
        int hour, minute, second, millisecond;
    } cases[] = {{1, 7, 8, -5},
                 {INT_MIN, INT_MIN, INT_MIN, INT_MIN},
                 {INT_MAX, INT_MAX, INT_MAX, INT_MAX},
                 {-1, 0, 0, 999}};
    for (const auto& c : cases) {
        platform::LocalTime odd = platform::MakeLocalTime(2024, 1, 8, 0, 0, 0, 0);
        odd.tm.tm_hour = c.hour;
        odd.tm.tm_min = c.minute;
        odd.tm.tm_sec = c.second;
        odd.millisecond = c.millisecond;
        SetTime(odd);
        WriteTrace("odd", TraceInfo);
    }
    const std::string content = test_support::ReadFile(File("Mon"));
    std::size_t start = 0;
    int lines = 0;
    while (start < content.size()) {
        const std::size_t end = content.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = content.substr(start, end - start);
        start = end + 1;
        ++lines;
        SCOPED_TRACE(line);
        const std::size_t mark = line.find(" == odd");
        ASSERT_NE(mark, std::string::npos);
        EXPECT_EQ(mark + 7, line.size());
        EXPECT_EQ(line.compare(0, 4, "w02 "), 0);
        EXPECT_LT(mark, 40u);  // the stamp's buffer, terminator included
    }
    EXPECT_EQ(lines, 4);
}

// 1 March 2023 and 29 February 2024 are both day 59 of their year: the
// second is still a new day, with its own file.
TEST_F(TraceStampTest, ANewDayWithTheSameDayOfTheYearRollsOver) {
    SetTime(platform::MakeLocalTime(2023, 3, 1, 8, 0, 0, 0));
    WriteTrace("2023", TraceInfo);
    SetTime(platform::MakeLocalTime(2024, 2, 29, 8, 0, 0, 0));
    WriteTrace("2024", TraceInfo);
    EXPECT_EQ(test_support::ReadFile(File("Wed")), "w09 08:00:00.000 == 2023\n");
    EXPECT_EQ(test_support::ReadFile(File("Thu")), "w09 08:00:00.000 == 2024\n");
}

}  // namespace

// The trace writer: file per weekday, line format, directory choice, weekly
// emptying, midnight roll-over, retrying an unusable directory, the longest
// usable path, and long lines from several threads at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "serviceobject/trace/trace.h"
#include "tests/unit/test_support.h"

namespace {

// Each test gets a fresh directory named by MVLOGS, with LOGFILE cleared and a clock fixed at
// Monday 2024-01-08 14:03:59.042, so lines land in mvopos_Mon.log with the stamp "w02
// 14:03:59.042". The writer is reset after the environment and clock are set, and reset again in
// TearDown before the clock and environment are put back.
class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test_support::MakeTempDir("trace");
        platform::SetEnvironmentText("MVLOGS", nullptr);
        platform::SetEnvironmentText("LOGFILE", nullptr);
        platform::SetEnvironmentText("MVLOGS", dir_.c_str());
        SetTime(2024, 1, 8, 14, 3, 59, 42);  // Monday, week 02
        TraceResetForTests();
    }
    void TearDown() override {
        TraceResetForTests();
        platform::SetTimeSource(nullptr);
        platform::SetEnvironmentText("MVLOGS", nullptr);
        platform::SetEnvironmentText("LOGFILE", nullptr);
        test_support::RemoveTree(dir_);
    }
    // The installed source reads now_ on every call, so the writer sees whichever time was set
    // last.
    void SetTime(int y, int mo, int d, int h, int mi, int s, int ms) {
        now_ = platform::MakeLocalTime(y, mo, d, h, mi, s, ms);
        platform::SetTimeSource([this] { return now_; });
    }
    std::string FileIn(const std::string& dir, const char* weekday) const {
        return dir + "/mvopos_" + weekday + ".log";
    }

    std::string dir_;
    platform::LocalTime now_;
};

// A line is the week, the time to the millisecond, the kind's mark, the text and a newline;
// TraceCurrentPath names the file in use.
TEST_F(TraceTest, WritesTheLineFormatIntoTheWeekdayFile) {
    WriteTrace("CMintVaultSO::ClearInput()", TraceIn);
    EXPECT_EQ(TraceCurrentPath(), FileIn(dir_, "Mon"));
    EXPECT_EQ(test_support::ReadFile(FileIn(dir_, "Mon")), "w02 14:03:59.042 => CMintVaultSO::ClearInput()\n");
}

TEST_F(TraceTest, EveryKindHasItsMarkAndUnknownKindsWriteNothing) {
    const struct {
        int kind;
        const char* expected;
    } cases[] = {{TraceIn, "=>"},   {TraceOut, "<="},   {TraceCall, "->"},   {TraceCallback, "<-"},
                 {TraceInfo, "=="}, {TraceError, "!!"}, {TraceBanner, "##"}, {7, nullptr},
                 {-1, nullptr}};
    // expected grows only for known kinds, and the file is compared after each write, so kinds 7
    // and -1 must leave it unchanged.
    std::string expected;
    for (const auto& c : cases) {
        WriteTrace("x", c.kind);
        if (c.expected != nullptr) expected += std::string("w02 14:03:59.042 ") + c.expected + " x\n";
        EXPECT_EQ(test_support::ReadFile(FileIn(dir_, "Mon")), expected) << "kind " << c.kind;
    }
}

TEST_F(TraceTest, FileNamePerWeekday) {
    const char* names[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    // 8 to 14 January 2024 run from Monday to Sunday, and the file follows the weekday without any
    // reset in between.
    for (int i = 0; i < 7; ++i) {
        SetTime(2024, 1, 8 + i, 10, 0, 0, 0);
        WriteTrace("day", TraceInfo);
        EXPECT_EQ(TraceCurrentPath(), FileIn(dir_, names[i]));
    }
    // Sunday 2024-01-14 is still week 02 (weeks start on Monday).
    EXPECT_EQ(test_support::ReadFile(FileIn(dir_, "Sun")), "w02 10:00:00.000 == day\n");
}

// MVLOGS is used even when LOGFILE is set; after a reset with MVLOGS gone, the LOGFILE directory
// is chosen.
TEST_F(TraceTest, DirectoryComesFromMvlogsThenLogfile) {
    const std::string other = test_support::MakeTempDir("logfile");
    platform::SetEnvironmentText("LOGFILE", other.c_str());
    WriteTrace("a", TraceInfo);
    EXPECT_EQ(TraceCurrentPath(), FileIn(dir_, "Mon"));  // MVLOGS wins

    TraceResetForTests();
    platform::SetEnvironmentText("MVLOGS", nullptr);
    WriteTrace("b", TraceInfo);
    EXPECT_EQ(TraceCurrentPath(), FileIn(other, "Mon"));
    test_support::RemoveTree(other);
}

TEST_F(TraceTest, TrailingSeparatorGetsNoSecondOne) {
    // Either separator ends the directory on every platform; natively the
    // backslash is also part of the folder's name (sub\).
    const struct {
        const char* mvlogsTail;
        const char* pathTail;
    } cases[] = {{"/", "/mvopos_Mon.log"}, {"/sub\\", "/sub\\mvopos_Mon.log"}};
    // Each case resets the writer so the new MVLOGS value is read; a trailing separator of either
    // kind is kept, and no slash is added after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mvlogsTail);
        TraceResetForTests();
        const std::string mvlogs = dir_ + c.mvlogsTail;
        platform::SetEnvironmentText("MVLOGS", mvlogs.c_str());
        WriteTrace("t", TraceInfo);
        EXPECT_EQ(TraceCurrentPath(), dir_ + c.pathTail);
        EXPECT_EQ(test_support::ReadFile(dir_ + c.pathTail), "w02 14:03:59.042 == t\n");
    }
}

// A file whose lines carry this week's number is appended to; on the next Monday, week 03, the w02
// content is dropped before writing.
TEST_F(TraceTest, SameWeekAppendsEarlierWeekEmpties) {
    test_support::WriteFile(FileIn(dir_, "Mon"), "w02 09:00:00.000 == old line\n");
    WriteTrace("same week", TraceInfo);
    EXPECT_EQ(test_support::ReadFile(FileIn(dir_, "Mon")),
              "w02 09:00:00.000 == old line\nw02 14:03:59.042 == same week\n");

    // The following Monday, week 03: last week's file is emptied first.
    SetTime(2024, 1, 15, 8, 0, 0, 5);
    TraceResetForTests();
    WriteTrace("next week", TraceInfo);
    EXPECT_EQ(test_support::ReadFile(FileIn(dir_, "Mon")), "w03 08:00:00.005 == next week\n");
}

TEST_F(TraceTest, OnlyTheWeekNumberIsCompared) {
    // Written in week 02 of another year: appended to.
    test_support::WriteFile(FileIn(dir_, "Mon"), "w02 09:00:00.000 == 2023\n");
    WriteTrace("2024", TraceInfo);
    // The 2023 line begins with w02, the same as this week, so it is kept.
    EXPECT_EQ(test_support::ReadFile(FileIn(dir_, "Mon")), "w02 09:00:00.000 == 2023\nw02 14:03:59.042 == 2024\n");
}

// An empty file and a file without a week stamp are both appended to, not emptied.
TEST_F(TraceTest, EmptyAndForeignFilesAreKept) {
    test_support::WriteFile(FileIn(dir_, "Mon"), "");
    WriteTrace("into empty", TraceInfo);
    EXPECT_EQ(test_support::ReadFile(FileIn(dir_, "Mon")), "w02 14:03:59.042 == into empty\n");

    TraceResetForTests();
    test_support::WriteFile(FileIn(dir_, "Mon"), "not a trace\n");
    WriteTrace("kept", TraceInfo);
    EXPECT_EQ(test_support::ReadFile(FileIn(dir_, "Mon")), "not a trace\nw02 14:03:59.042 == kept\n");
}

// There is no reset between the two writes: the change of date alone moves writing to the Tuesday
// file, still week 02, and leaves the Monday file read-only.
TEST_F(TraceTest, MidnightRollsOverAndLeavesTheOldFileReadOnly) {
    SetTime(2024, 1, 8, 23, 59, 59, 999);
    WriteTrace("before", TraceInfo);
    SetTime(2024, 1, 9, 0, 0, 0, 1);
    WriteTrace("after", TraceInfo);

    EXPECT_EQ(test_support::ReadFile(FileIn(dir_, "Mon")), "w02 23:59:59.999 == before\n");
    EXPECT_EQ(test_support::ReadFile(FileIn(dir_, "Tue")), "w02 00:00:00.001 == after\n");
    EXPECT_TRUE(platform::IsFileReadOnly(FileIn(dir_, "Mon")));
    EXPECT_FALSE(platform::IsFileReadOnly(FileIn(dir_, "Tue")));
}

// A read-only file from week 01 is made writable before it is emptied and written.
TEST_F(TraceTest, ReadOnlyFileFromLastWeekIsMadeWritableAndEmptied) {
    test_support::WriteFile(FileIn(dir_, "Mon"), "w01 10:00:00.000 == last week\n");
    ASSERT_TRUE(platform::MakeFileReadOnly(FileIn(dir_, "Mon")));
    WriteTrace("fresh", TraceInfo);
    EXPECT_FALSE(platform::IsFileReadOnly(FileIn(dir_, "Mon")));
    EXPECT_EQ(test_support::ReadFile(FileIn(dir_, "Mon")), "w02 14:03:59.042 == fresh\n");
}

// The first two lines are lost rather than kept for later: once the parent exists, the next call
// creates logs, and the file holds only the last line.
TEST_F(TraceTest, UnusableDirectoryIsRetriedOnEveryCall) {
    // Its parent does not exist yet, and only the last component is created.
    const std::string parent = dir_ + "/missing";
    const std::string logs = parent + "/logs";
    platform::SetEnvironmentText("MVLOGS", logs.c_str());
    WriteTrace("lost 1", TraceInfo);
    WriteTrace("lost 2", TraceInfo);
    EXPECT_EQ(TraceCurrentPath(), "");

    ASSERT_EQ(platform::CreateOneDirectory(parent), platform::CreateDirectoryResult::Created);
    WriteTrace("found", TraceInfo);
    EXPECT_EQ(test_support::ReadFile(FileIn(logs, "Mon")), "w02 14:03:59.042 == found\n");
}

TEST_F(TraceTest, FileThatCannotBeOpenedIsNotRetriedUntilTheDateChanges) {
    // A directory in the file's place: the directory is usable, the open fails.
    const std::string blocked = FileIn(dir_, "Mon");
    ASSERT_EQ(platform::CreateOneDirectory(blocked), platform::CreateDirectoryResult::Created);
    WriteTrace("lost", TraceInfo);
    EXPECT_EQ(TraceCurrentPath(), "");

    // Unblocked the same day: still nothing, the day's file is not tried again.
    test_support::RemoveTree(blocked);
    WriteTrace("still lost", TraceInfo);
    EXPECT_EQ(TraceCurrentPath(), "");
    // Nothing was written to the freed path on the same day; only a change of date makes the
    // writer try a file again.
    EXPECT_EQ(test_support::ReadFile(blocked), "");

    SetTime(2024, 1, 9, 0, 0, 0, 0);
    WriteTrace("next day", TraceInfo);
    EXPECT_EQ(test_support::ReadFile(FileIn(dir_, "Tue")), "w02 00:00:00.000 == next day\n");
}

// The path field holds kMaxPath characters with its terminator: a directory
// whose file path would need more is not used.  The folders are nested so
// that every component can be created; the writer creates the last one.
TEST_F(TraceTest, FilePathUpToTheLimitIsWrittenLongerIsNot) {
    const std::string fileName = "/mvopos_Mon.log";
    const struct {
        std::size_t pathLength;
        bool written;
    } cases[] = {{platform::kMaxPath - 2, true},
                 {platform::kMaxPath - 1, true},
                 {platform::kMaxPath, false},
                 {platform::kMaxPath + 1, false},
                 {600, false}};
    // The case lengths 258 to 261 are chosen around a limit of 260.
    ASSERT_EQ(platform::kMaxPath, 260u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pathLength);
        TraceResetForTests();
        const std::string base = dir_ + "/" + std::to_string(c.pathLength);
        ASSERT_EQ(platform::CreateOneDirectory(base), platform::CreateDirectoryResult::Created);
        std::string directory = base;
        const std::size_t directoryLength = c.pathLength - fileName.size();
        // Folders of 100 characters are added while more than 101 remain, so no component grows
        // too long. For example, 150 remaining gives one d folder (101 characters with its slash),
        // then a slash and 48 e's.
        while (directoryLength - directory.size() > 101) {
            directory += "/" + std::string(100, 'd');
            ASSERT_EQ(platform::CreateOneDirectory(directory), platform::CreateDirectoryResult::Created);
        }
        // The last folder is not created here; the writer creates it, as it does for logs in the
        // unusable-directory test.
        directory += "/" + std::string(directoryLength - directory.size() - 1, 'e');
        const std::string path = directory + fileName;
        ASSERT_EQ(path.size(), c.pathLength);
        platform::SetEnvironmentText("MVLOGS", directory.c_str());

        WriteTrace("deep", TraceInfo);
        // Paths of 258 and 259 characters fit in 260 with the terminator and are written; 260 and
        // longer leave no file and no current path.
        EXPECT_EQ(TraceCurrentPath(), c.written ? path : std::string());
        EXPECT_EQ(test_support::ReadFile(path), c.written ? "w02 14:03:59.042 == deep\n" : "");
    }
}

TEST_F(TraceTest, NullTextAndOverlongFormattedLines) {
    WriteTrace(nullptr, TraceInfo);
    const std::string big(5000, 'x');
    WriteTracef(TraceInfo, "long %s", big.c_str());
    const std::string content = test_support::ReadFile(FileIn(dir_, "Mon"));
    const std::string first = "w02 14:03:59.042 == \n";
    ASSERT_EQ(content.substr(0, first.size()), first);
    // The null text gives an empty line; the formatted text is cut to kTraceLineMax - 1
    // characters, of which "long " takes 5.
    const std::string second = content.substr(first.size());
    // Cut at the formatting buffer, still one whole line.
    EXPECT_EQ(second, "w02 14:03:59.042 == long " + std::string(kTraceLineMax - 1 - 5, 'x') + "\n");
}

// Lines too long for the writer's line buffer go out in several writes; four
// threads writing such lines at once must still leave whole lines behind.
TEST_F(TraceTest, LongLinesFromSeveralThreadsStayWhole) {
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 200;
    // Each line is 100 characters longer than kTraceLineMax, so every one needs more than one
    // write.
    constexpr std::size_t kLength = kTraceLineMax + 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string text(kLength, static_cast<char>('a' + t));
            for (int i = 0; i < kLinesEach; ++i) WriteTrace(text.c_str(), TraceInfo);
        });
    }
    for (auto& thread : threads) thread.join();

    const std::string content = test_support::ReadFile(FileIn(dir_, "Mon"));
    const std::string stamp = "w02 14:03:59.042 == ";
    int perThread[kThreads] = {};
    int lines = 0;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "the last line has no end";
        const std::string line = content.substr(start, end - start);
        start = end + 1;
        ++lines;
        // An exact length and a single letter after the stamp mean that no other thread's write
        // landed inside this line.
        ASSERT_EQ(line.size(), stamp.size() + kLength) << "line " << lines;
        ASSERT_EQ(line.compare(0, stamp.size(), stamp), 0) << "line " << lines;
        const char c = line[stamp.size()];
        ASSERT_TRUE(c >= 'a' && c < 'a' + kThreads) << "line " << lines;
        ASSERT_EQ(line.find_first_not_of(c, stamp.size()), std::string::npos) << "line " << lines;
        ++perThread[c - 'a'];
    }
    EXPECT_EQ(lines, kThreads * kLinesEach);
    // Exactly 200 lines per letter shows that no line was lost or written twice.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[t], kLinesEach) << static_cast<char>('a' + t);
}

}  // namespace

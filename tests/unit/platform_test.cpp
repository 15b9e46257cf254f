// The platform layer's lock, directory creation and text conversion, and
// the trace's default directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/text.h"
#include "serviceobject/trace/trace.h"
#include "tests/unit/test_support.h"

namespace {

// ---- RecursiveLock ------------------------------------------------------------------

// Whether another thread can take the lock right now (it gives it back at once).
bool FreeForAnotherThread(platform::RecursiveLock& lock) {
    bool taken = false;
    std::thread other([&] {
        taken = lock.TryLock();
        if (taken) lock.Unlock();
    });
    other.join();
    return taken;
}

TEST(PlatformLock, OwnerReentersAndOnlyTheLastUnlockFreesIt) {
    const struct {
        int depth;
        bool reenterWithTryLock;
    } cases[] = {{1, false}, {2, false}, {2, true}, {5, false}, {5, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.depth) + (c.reenterWithTryLock ? " by TryLock" : " by Lock"));
        platform::RecursiveLock lock;
        ASSERT_TRUE(FreeForAnotherThread(lock));
        lock.Lock();
        for (int i = 1; i < c.depth; ++i) {
            if (c.reenterWithTryLock)
                ASSERT_TRUE(lock.TryLock()) << "re-entry " << i;
            else
                lock.Lock();
        }
        for (int i = 0; i < c.depth; ++i) {
            EXPECT_FALSE(FreeForAnotherThread(lock)) << "with " << c.depth - i << " holds left";
            lock.Unlock();
        }
        EXPECT_TRUE(FreeForAnotherThread(lock));
    }
}

// ---- CreateOneDirectory -------------------------------------------------------------

TEST(PlatformFiles, CreateOneDirectoryCreatesTheLastComponentOnly) {
    using Result = platform::CreateDirectoryResult;
    const std::string dir = test_support::MakeTempDir("platform");
    ASSERT_FALSE(dir.empty());
    test_support::WriteFile(dir + "/file", "x");
    const struct {
        std::string path;
        Result result;
    } cases[] = {
        {dir + "/new", Result::Created},
        {dir + "/new", Result::AlreadyExists},  // the one just made
        {dir, Result::AlreadyExists},
        {dir + "/slash/", Result::Created},     // a trailing separator is allowed
        {dir + "/file", Result::AlreadyExists},  // a file of that name counts as there
        {dir + "/missing/child", Result::Failed},
        {dir + "/file/child", Result::Failed},
        {"", Result::Failed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::CreateOneDirectory(c.path), c.result) << "'" << c.path << "'";
    }
    // Created means usable: a file can be made inside it.
    test_support::WriteFile(dir + "/new/inside", "y");
    EXPECT_EQ(test_support::ReadFile(dir + "/new/inside"), "y");
    test_support::RemoveTree(dir);
}

// ---- Windows-1252 text ----------------------------------------------------------------

TEST(PlatformText, Windows1252PositionsBothWays) {
    const struct {
        unsigned char narrow;
        wchar_t wide;
    } cases[] = {
        {0x01, 0x0001}, {0x41, 0x0041}, {0x7F, 0x007F},
        // 0x80..0x9F: the code page's own characters.
        {0x80, 0x20AC}, {0x82, 0x201A}, {0x8A, 0x0160}, {0x8C, 0x0152}, {0x8E, 0x017D},
        {0x96, 0x2013}, {0x99, 0x2122}, {0x9C, 0x0153}, {0x9E, 0x017E}, {0x9F, 0x0178},
        // The five unassigned bytes pass through as the C1 characters of the same value.
        {0x81, 0x0081}, {0x8D, 0x008D}, {0x8F, 0x008F}, {0x90, 0x0090}, {0x9D, 0x009D},
        // 0xA0..0xFF: Latin-1.
        {0xA0, 0x00A0}, {0xC5, 0x00C5}, {0xE4, 0x00E4}, {0xF6, 0x00F6}, {0xFF, 0x00FF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.narrow));
        const std::string narrow(1, static_cast<char>(c.narrow));
        EXPECT_EQ(platform::AnsiToWide(narrow), std::wstring(1, c.wide));
        EXPECT_EQ(platform::AnsiToWide(narrow.c_str()), std::wstring(1, c.wide));
        const wchar_t wide[] = {c.wide, 0};
        EXPECT_EQ(platform::WideToAnsi(wide), narrow);
    }
    // Every byte comes back as it went.
    std::string all;
    for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
    EXPECT_EQ(platform::WideToAnsi(platform::AnsiToWide(all)), all);
}

TEST(PlatformText, CharactersWithoutANarrowFormBecomeQuestionMarks) {
    // U+0080 is not 0x80 (that is the euro sign); the others are outside the code page.
    std::wstring wide = {L'a', static_cast<wchar_t>(0x0080), static_cast<wchar_t>(0x0100),
                         static_cast<wchar_t>(0x20AD), static_cast<wchar_t>(0x4E2D),
                         static_cast<wchar_t>(0xFFFD), L'z'};
    std::string narrow = "a?????z";
    if (sizeof(wchar_t) > 2) {  // one wide character beyond the 16-bit range
        wide.push_back(static_cast<wchar_t>(0x1F600));
        narrow.push_back('?');
    }
    EXPECT_EQ(platform::WideToAnsi(wide), narrow);
    EXPECT_EQ(platform::WideToAnsi(wide.c_str(), wide.size()), narrow);
}

TEST(PlatformText, NullsAndEmbeddedZeros) {
    EXPECT_EQ(platform::AnsiToWide(static_cast<const char*>(nullptr)), L"");
    EXPECT_EQ(platform::WideToAnsi(static_cast<const wchar_t*>(nullptr)), "");
    EXPECT_EQ(platform::WideToAnsi(nullptr, 5), "");
    // With a length the zero is a character like any other; a C string ends there.
    EXPECT_EQ(platform::AnsiToWide(std::string("a\0\x80", 3)), std::wstring(L"a\0\x20AC", 3));
    EXPECT_EQ(platform::AnsiToWide("a\0\x80"), L"a");
    EXPECT_EQ(platform::WideToAnsi(L"a\0\x20AC", 3), std::string("a\0\x80", 3));
    EXPECT_EQ(platform::WideToAnsi(L"a\0\x20AC"), "a");
    EXPECT_EQ(platform::WideToAnsi(L"abc", 2), "ab");
}

// ---- the trace's default directory ----------------------------------------------------

// Neither MVLOGS nor LOGFILE: the trace goes to the default directory, /tmp
// natively.  The test puts a folder of its own in the default's place.
TEST(PlatformTraceDirectory, NeitherVariableMeansTheDefault) {
    EXPECT_STREQ(TraceDefaultDirectory(), "/tmp");

    std::string mvlogs;
    std::string logfile;
    const bool hadMvlogs = platform::GetEnvironmentText("MVLOGS", &mvlogs);
    const bool hadLogfile = platform::GetEnvironmentText("LOGFILE", &logfile);
    const std::string dir = test_support::MakeTempDir("default");
    platform::SetEnvironmentText("MVLOGS", nullptr);
    platform::SetEnvironmentText("LOGFILE", nullptr);
    platform::SetTimeSource([] { return platform::MakeLocalTime(2024, 1, 8, 14, 3, 59, 42); });
    TraceSetDefaultDirectoryForTests(dir.c_str());
    TraceResetForTests();

    WriteTrace("default directory", TraceInfo);
    const std::string path = TraceCurrentPath();
    const std::string content = test_support::ReadFile(dir + "/mvopos_Mon.log");

    TraceResetForTests();
    TraceSetDefaultDirectoryForTests(nullptr);
    platform::SetTimeSource(nullptr);
    platform::SetEnvironmentText("MVLOGS", hadMvlogs ? mvlogs.c_str() : nullptr);
    platform::SetEnvironmentText("LOGFILE", hadLogfile ? logfile.c_str() : nullptr);
    test_support::RemoveTree(dir);

    EXPECT_EQ(path, dir + "/mvopos_Mon.log");
    EXPECT_EQ(content, "w02 14:03:59.042 == default directory\n");
}

}  // namespace

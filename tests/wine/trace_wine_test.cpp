// The trace writer and the Windows side of the platform layer against the
// real API (run under Wine, both builds): CR LF lines in text mode, directory choice,
// weekday files, the read-only attribute at roll-over, directory creation,
// the ANSI code page, critical sections and module file names.
#include <windows.h>

#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/dynlib.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/text.h"
#include "serviceobject/trace/trace.h"
#include "tests/wine/wine_check.h"
#include "tests/wine/wine_support.h"

namespace {

// Every trace test starts with a fresh writer, an empty scratch directory in
// MVLOGS, no LOGFILE and the clock at Monday 2024-01-08 14:03:59.042 (week 02).
class TraceScope {
public:
    // The environment and the clock are set before TraceResetForTests, so the writer, once reset,
    // sees this scope's directory and time.
    TraceScope() : dir(wine_support::MakeTempDir("trace")) {
        platform::SetEnvironmentText("LOGFILE", nullptr);
        platform::SetEnvironmentText("MVLOGS", dir.c_str());
        SetTime(2024, 1, 8, 14, 3, 59, 42);
        TraceResetForTests();
    }
    // Resets the writer first, then clears the time source, the environment and the scratch
    // directory, so no later test inherits any of them.
    ~TraceScope() {
        TraceResetForTests();
        platform::SetTimeSource(nullptr);
        platform::SetEnvironmentText("MVLOGS", nullptr);
        platform::SetEnvironmentText("LOGFILE", nullptr);
        wine_support::RemoveTree(dir);
    }
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

    // Registers a lambda that reads now_ through this. A later SetTime only changes now_, and the
    // writer sees the new time at its next write. The destructor clears the source before now_
    // goes away.
    void SetTime(int y, int mo, int d, int h, int mi, int s, int ms) {
        now_ = platform::MakeLocalTime(y, mo, d, h, mi, s, ms);
        platform::SetTimeSource([this] { return now_; });
    }
    // Trace files are named mvopos_ plus the three-letter weekday, e.g. mvopos_Mon.log, joined to
    // the directory with one backslash.
    std::string FileIn(const std::string& directory, const char* weekday) const {
        return directory + "\\mvopos_" + weekday + ".log";
    }
    std::string File(const char* weekday) const { return FileIn(dir, weekday); }

    const std::string dir;

private:
    platform::LocalTime now_;
};

// Suffix test that ignores case. The size check comes first, so the pointer into text never starts
// before its beginning; "C:\X\TRACE_WINE_TEST.EXE" still matches "\trace_wine_test.exe".
bool EndsWithNoCase(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && _stricmp(text.c_str() + text.size() - tail.size(), tail.c_str()) == 0;
}

// The read-only attribute as the system sees it.  (Opening for writing is
// no test of it under Wine run as root, where Unix permissions do not bind;
// deleting is refused by the attribute itself.)
bool HasReadOnlyAttribute(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    // A missing file yields INVALID_FILE_ATTRIBUTES, which counts as not read-only rather than as
    // a set bit.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

}  // namespace

// ---- trace writer ----------------------------------------------------------

WINE_TEST(TraceLinesEndInCrLfWithTheirMarks) {
    TraceScope scope;
    REQUIRE(!scope.dir.empty());
    // The clock reads Monday, so this first line opens mvopos_Mon.log.
    WriteTrace("CMintVaultSO::ClearInput()", TraceIn);
    CHECK_EQ(TraceCurrentPath(), scope.File("Mon"));

    // Each kind with its two-character mark. Kinds 7 and -1 are none of the named ones and must
    // add nothing to the file.
    const struct {
        int kind;
        const char* mark;  // null: the kind writes nothing
    } cases[] = {{TraceOut, "<="},  {TraceCall, "->"}, {TraceCallback, "<-"}, {TraceInfo, "=="},
                 {TraceError, "!!"}, {TraceBanner, "##"}, {7, nullptr},         {-1, nullptr}};
    // A line is the week, the time to the millisecond, the mark, a space and the text, ended by CR
    // LF: week 02 and 14:03:59.042 here, from the scope's clock.
    std::string expected = "w02 14:03:59.042 => CMintVaultSO::ClearInput()\r\n";
    for (const auto& c : cases) {
        WriteTrace("text of the line", c.kind);
        if (c.mark != nullptr) expected += std::string("w02 14:03:59.042 ") + c.mark + " text of the line\r\n";
    }
    WriteTracef(TraceError, "CMintVaultSO::PerformClaimSO - %s failed (%d)", "loadTheMVLogicsDll", 2);
    WriteTrace(nullptr, TraceInfo);
    expected += "w02 14:03:59.042 !! CMintVaultSO::PerformClaimSO - loadTheMVLogicsDll failed (2)\r\n";
    // The null text written above still gives its stamp and mark, followed by the space and an
    // empty text.
    expected += "w02 14:03:59.042 == \r\n";
    CHECK_EQ(wine_support::ReadFile(scope.File("Mon")), expected);
}

WINE_TEST(TraceFileIsNamedAfterTheWeekday) {
    TraceScope scope;
    const char* const names[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    for (int i = 0; i < 7; ++i) {
        // 8 to 14 January 2024 run Monday to Sunday, all in week 02, so each write lands in the
        // next weekday's file and each file holds only its own line.
        scope.SetTime(2024, 1, 8 + i, 10, 0, 0, 0);
        WriteTrace("day", TraceInfo);
        CHECK_EQ(TraceCurrentPath(), scope.File(names[i]));
        CHECK_EQ(wine_support::ReadFile(scope.File(names[i])), std::string("w02 10:00:00.000 == day\r\n"));
    }
}

WINE_TEST(TraceDirectoryIsMvlogsThenLogfileThenDefault) {
    TraceScope scope;
    const std::string other = wine_support::MakeTempDir("logfile");
    REQUIRE(!other.empty());
    platform::SetEnvironmentText("LOGFILE", other.c_str());
    // MVLOGS wins while both are set; nothing is written under LOGFILE.
    WriteTrace("both set", TraceInfo);
    CHECK_EQ(TraceCurrentPath(), scope.File("Mon"));
    CHECK(!wine_support::FileExists(scope.FileIn(other, "Mon")));

    // Reset so that the writer chooses its directory again from the changed environment.
    TraceResetForTests();
    platform::SetEnvironmentText("MVLOGS", nullptr);
    WriteTrace("only LOGFILE", TraceInfo);
    CHECK_EQ(TraceCurrentPath(), scope.FileIn(other, "Mon"));
    CHECK_EQ(wine_support::ReadFile(scope.FileIn(other, "Mon")), std::string("w02 14:03:59.042 == only LOGFILE\r\n"));

    // Neither set: c:\temp, created when missing.  Leave the drive as found.
    TraceResetForTests();
    platform::SetEnvironmentText("LOGFILE", nullptr);
    const std::string defaultFile = "c:\\temp\\mvopos_Mon.log";
    const bool hadDirectory = GetFileAttributesA("c:\\temp") != INVALID_FILE_ATTRIBUTES;
    const bool hadFile = wine_support::FileExists(defaultFile);
    WriteTrace("default directory", TraceInfo);
    CHECK_EQ(TraceCurrentPath(), defaultFile);
    const std::string content = wine_support::ReadFile(defaultFile);
    const std::string line = "w02 14:03:59.042 == default directory\r\n";
    // Only the tail is checked, since c:\temp\mvopos_Mon.log may already hold earlier lines.
    CHECK(content.size() >= line.size() && content.compare(content.size() - line.size(), line.size(), line) == 0);
    TraceResetForTests();
    // Removes only what this test created, so a file or directory that was already there stays.
    if (!hadFile) DeleteFileA(defaultFile.c_str());
    if (!hadDirectory) RemoveDirectoryA("c:\\temp");
    wine_support::RemoveTree(other);
}

WINE_TEST(TraceDirectoryWithTrailingSeparatorGetsNoSecond) {
    TraceScope scope;
    // Both separators are tried. The path keeps the given one and adds none, and the file lands in
    // the same place as under the plain directory.
    for (const char* tail : {"\\", "/"}) {
        TraceResetForTests();
        const std::string withTail = scope.dir + tail;
        platform::SetEnvironmentText("MVLOGS", withTail.c_str());
        WriteTrace("tail", TraceInfo);
        CHECK_EQ(TraceCurrentPath(), withTail + "mvopos_Mon.log");
        CHECK(wine_support::FileExists(scope.File("Mon")));
    }
}

WINE_TEST(TraceFileOfTheSameWeekIsAppendedToAndOfAnEarlierWeekEmptied) {
    TraceScope scope;
    REQUIRE(wine_support::WriteFile(scope.File("Mon"), "w02 09:00:00.000 == earlier today\r\n"));
    // Same weekday and the same week 02, so the new line is appended after the existing one.
    WriteTrace("same week", TraceInfo);
    CHECK_EQ(wine_support::ReadFile(scope.File("Mon")),
             std::string("w02 09:00:00.000 == earlier today\r\nw02 14:03:59.042 == same week\r\n"));

    scope.SetTime(2024, 1, 15, 8, 0, 0, 5);  // the next Monday, week 03
    TraceResetForTests();
    // The existing content is from week 02 while the clock is in week 03, so the file is emptied
    // before the line is written.
    WriteTrace("next week", TraceInfo);
    CHECK_EQ(wine_support::ReadFile(scope.File("Mon")), std::string("w03 08:00:00.005 == next week\r\n"));
}

WINE_TEST(TraceRollsOverAtMidnightAndLeavesTheOldFileReadOnly) {
    TraceScope scope;
    scope.SetTime(2024, 1, 8, 23, 59, 59, 999);
    WriteTrace("before midnight", TraceInfo);
    // The clock crosses midnight between two writes with no reset, so the writer rolls over to the
    // Tuesday file; 9 January is still week 02.
    scope.SetTime(2024, 1, 9, 0, 0, 0, 1);
    WriteTrace("after midnight", TraceInfo);

    CHECK_EQ(TraceCurrentPath(), scope.File("Tue"));
    CHECK_EQ(wine_support::ReadFile(scope.File("Mon")), std::string("w02 23:59:59.999 == before midnight\r\n"));
    CHECK_EQ(wine_support::ReadFile(scope.File("Tue")), std::string("w02 00:00:00.001 == after midnight\r\n"));
    // The finished Monday file is left read-only, so deleting it is refused; the current Tuesday
    // file is not.
    CHECK(HasReadOnlyAttribute(scope.File("Mon")));
    CHECK(!DeleteFileA(scope.File("Mon").c_str()));
    CHECK(!HasReadOnlyAttribute(scope.File("Tue")));

    // A week later the read-only Monday file is made writable and emptied.
    scope.SetTime(2024, 1, 15, 7, 30, 0, 0);
    WriteTrace("a week later", TraceInfo);
    CHECK_EQ(TraceCurrentPath(), scope.File("Mon"));
    CHECK_EQ(wine_support::ReadFile(scope.File("Mon")), std::string("w03 07:30:00.000 == a week later\r\n"));
    // Rolling over from Tuesday to this Monday has left the Tuesday file read-only in turn.
    CHECK(platform::IsFileReadOnly(scope.File("Tue")));
}

WINE_TEST(TraceRetriesADirectoryThatCannotBeCreated) {
    TraceScope scope;
    const std::string parent = scope.dir + "\\missing";
    const std::string logs = parent + "\\logs";
    platform::SetEnvironmentText("MVLOGS", logs.c_str());
    // Only the last component is created. With both missing and logs absent, these lines are lost
    // and no path is current.
    WriteTrace("lost one", TraceInfo);
    WriteTrace("lost two", TraceError);
    CHECK_EQ(TraceCurrentPath(), std::string());
    CHECK(GetFileAttributesA(logs.c_str()) == INVALID_FILE_ATTRIBUTES);

    REQUIRE(CreateDirectoryA(parent.c_str(), nullptr));
    // Once the parent exists, the next write tries again and creates logs. The two lost lines are
    // never written, so the file holds only this one.
    WriteTrace("found", TraceInfo);
    CHECK_EQ(TraceCurrentPath(), logs + "\\mvopos_Mon.log");
    CHECK_EQ(wine_support::ReadFile(logs + "\\mvopos_Mon.log"), std::string("w02 14:03:59.042 == found\r\n"));
}

// ---- platform layer --------------------------------------------------------

WINE_TEST(CreateOneDirectoryTellsAlreadyExistsFromFailure) {
    const std::string base = wine_support::MakeTempDir("mkdir");
    REQUIRE(!base.empty());
    using R = platform::CreateDirectoryResult;
    // The cases run in order against the same directory. The first creates new, so the repeats
    // find it already there, also with a trailing backslash; '|' is not allowed in Windows file
    // names.
    const struct {
        std::string path;
        R expected;
    } cases[] = {
        {base + "\\new", R::Created},
        {base + "\\new", R::AlreadyExists},
        {base + "\\new\\", R::AlreadyExists},
        {base, R::AlreadyExists},
        {base + "\\no\\parent", R::Failed},  // only the last component is created
        {base + "\\bad|name", R::Failed},
    };
    for (const auto& c : cases) {
        const R result = platform::CreateOneDirectory(c.path);
        if (result != c.expected)
            wine_check::Fail(__FILE__, __LINE__,
                             "CreateOneDirectory(" + wine_check::Describe(c.path) + ") gave " +
                                 std::to_string(static_cast<int>(result)) + ", expected " +
                                 std::to_string(static_cast<int>(c.expected)));
    }
    // The first case did leave a real directory behind.
    CHECK(GetFileAttributesA((base + "\\new").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
    wine_support::RemoveTree(base);
}

WINE_TEST(ReadOnlyAttributeIsSetAndCleared) {
    const std::string base = wine_support::MakeTempDir("readonly");
    REQUIRE(!base.empty());
    const std::string file = base + "\\f.txt";
    REQUIRE(wine_support::WriteFile(file, "x"));
    CHECK(!platform::IsFileReadOnly(file));

    CHECK(platform::MakeFileReadOnly(file));
    CHECK(platform::IsFileReadOnly(file));
    CHECK(HasReadOnlyAttribute(file));
    // The attribute alone makes DeleteFileA fail; once it is cleared, the delete succeeds.
    CHECK(!DeleteFileA(file.c_str()));

    CHECK(platform::MakeFileWritable(file));
    CHECK(!platform::IsFileReadOnly(file));
    CHECK(!HasReadOnlyAttribute(file));
    CHECK(DeleteFileA(file.c_str()));

    const std::string missing = base + "\\missing.txt";
    // A missing file makes both setters fail and reads as not read-only.
    CHECK(!platform::MakeFileReadOnly(missing));
    CHECK(!platform::MakeFileWritable(missing));
    CHECK(!platform::IsFileReadOnly(missing));
    wine_support::RemoveTree(base);
}

WINE_TEST(AnsiTextConvertsThroughTheAnsiCodePage) {
    const wchar_t swedish[] = {0x00e5, 0x00e4, 0x00f6, 0};  // å ä ö
    // Exact bytes are checked only under code page 1252, where each of the three letters is one
    // byte.
    if (GetACP() == 1252) {
        CHECK_EQ(platform::AnsiToWide("\xe5\xe4\xf6"), std::wstring(swedish));
        CHECK_EQ(platform::WideToAnsi(swedish), std::string("\xe5\xe4\xf6"));
        // Both lengths are given explicitly, so the embedded NUL and the x after it are converted
        // instead of ending the text.
        CHECK_EQ(platform::AnsiToWide(std::string("K\xf6p\0x", 5)), std::wstring(L"K\u00f6p\0x", 5));
    } else {
        std::printf("note: ANSI code page is %u, not 1252; exact-byte checks skipped\n", GetACP());
    }
    // Whatever the code page, text that it can hold comes back unchanged.
    CHECK_EQ(platform::AnsiToWide(platform::WideToAnsi(swedish)), std::wstring(swedish));
    CHECK_EQ(platform::WideToAnsi(L"\u4e2dA"), std::string("?A"));  // no ANSI form
    // The count form converts only the first two characters, which gives two bytes here.
    CHECK_EQ(platform::WideToAnsi(swedish, 2), platform::WideToAnsi(std::wstring(swedish, 2)));
    CHECK_EQ(platform::WideToAnsi(swedish, 2).size(), static_cast<std::size_t>(2));
    // A null pointer, like an empty text, gives an empty result.
    CHECK_EQ(platform::AnsiToWide(static_cast<const char*>(nullptr)), std::wstring());
    CHECK_EQ(platform::WideToAnsi(static_cast<const wchar_t*>(nullptr)), std::string());
    CHECK_EQ(platform::WideToAnsi(nullptr, 5), std::string());
    CHECK_EQ(platform::AnsiToWide(""), std::wstring());
}

namespace {
// Runs on a new thread and exits 1 only when TryLock succeeded there. It releases the lock again,
// so the caller's hold count is unchanged.
DWORD WINAPI TryLockOnOtherThread(LPVOID parameter) {
    auto* lock = static_cast<platform::RecursiveLock*>(parameter);
    if (!lock->TryLock()) return 0;
    lock->Unlock();
    return 1;
}

bool OtherThreadCanTake(platform::RecursiveLock& lock) {
    // Waits for the thread to finish before reading its exit code. A thread that could not be
    // created counts as not taking the lock.
    HANDLE thread = CreateThread(nullptr, 0, &TryLockOnOtherThread, &lock, 0, nullptr);
    if (thread == nullptr) return false;
    WaitForSingleObject(thread, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    return code == 1;
}
}  // namespace

WINE_TEST(RecursiveLockIsReenteredByItsOwnerOnly) {
    platform::RecursiveLock lock;
    // While the lock is free, another thread can take it and release it.
    CHECK(OtherThreadCanTake(lock));
    lock.Lock();
    {
        platform::LockGuard again(lock);  // re-entry does not block
        // The owner now holds it three times: Lock, the guard and this TryLock.
        CHECK(lock.TryLock());
        CHECK(!OtherThreadCanTake(lock));
        // Back to two holds; the guard's end below takes it to one.
        lock.Unlock();
    }
    CHECK(!OtherThreadCanTake(lock));  // still held once
    lock.Unlock();
    // Fully released, so another thread gets it again.
    CHECK(OtherThreadCanTake(lock));
}

namespace {
// Its address lies in the executable's own image.
void FunctionOfThisProgram() {}
}  // namespace

WINE_TEST(ModuleFileNamesComeFromTheLoader) {
    char buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    // A result of MAX_PATH would mean a truncated name, so it must be below that.
    REQUIRE(n > 0 && n < MAX_PATH);
    const std::string exe(buffer, n);
    CHECK(EndsWithNoCase(exe, "\\trace_wine_test.exe"));
    CHECK_EQ(platform::ExecutableFileName(), exe);

    // A null, empty or unloaded module name falls back to the executable.
    CHECK_EQ(platform::LoadedModuleFileName(nullptr), exe);
    CHECK_EQ(platform::LoadedModuleFileName(""), exe);
    CHECK_EQ(platform::LoadedModuleFileName("no_such_module_mv.dll"), exe);

    // Used below as the expected file for an address inside kernel32.dll.
    const std::string kernel = platform::LoadedModuleFileName("kernel32.dll");
    CHECK(EndsWithNoCase(kernel, "\\kernel32.dll"));

    CHECK_EQ(platform::ModuleFileNameOfAddress(reinterpret_cast<const void*>(&FunctionOfThisProgram)), exe);
    const void* inKernel = reinterpret_cast<const void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetTickCount"));
    REQUIRE(inKernel != nullptr);
    CHECK_EQ(platform::ModuleFileNameOfAddress(inKernel), kernel);
    // A null address belongs to no module and gives an empty name.
    CHECK_EQ(platform::ModuleFileNameOfAddress(nullptr), std::string());
}

WINE_TEST(LibrariesLoadAndResolveByName) {
    platform::LibraryHandle kernel = platform::LoadDynamicLibrary("kernel32.dll");
    REQUIRE(kernel != nullptr);
    // The resolved export must be the very address the loader gives for that name.
    CHECK(platform::ResolveExport(kernel, "GetTickCount") ==
          reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetTickCount")));
    CHECK(platform::ResolveExport(kernel, "NoSuchExportMV") == nullptr);
    // Null names, null handles, empty names and unknown libraries all fail without yielding a
    // handle or an address.
    CHECK(platform::ResolveExport(kernel, nullptr) == nullptr);
    CHECK(platform::ResolveExport(nullptr, "GetTickCount") == nullptr);
    CHECK(platform::FreeDynamicLibrary(kernel));

    CHECK(platform::LoadDynamicLibrary("no_such_library_mv.dll") == nullptr);
    CHECK(platform::LoadDynamicLibrary(nullptr) == nullptr);
    CHECK(platform::LoadDynamicLibrary("") == nullptr);
    CHECK(!platform::FreeDynamicLibrary(nullptr));
}

WINE_TEST(EnvironmentTextsOfAnyLength) {
    const char* name = "MV_WINE_TEST_VARIABLE";
    std::string value = "unchanged";
    platform::SetEnvironmentText(name, "");
    CHECK(!platform::GetEnvironmentText(name, &value));  // empty counts as not set
    // The output keeps its old text when the variable reads as unset.
    CHECK_EQ(value, std::string("unchanged"));

    const std::string longText(1500, 'L');  // longer than the first buffer
    platform::SetEnvironmentText(name, longText.c_str());
    CHECK(platform::GetEnvironmentText(name, &value));
    CHECK_EQ(value, longText);
    // A null output still reports whether the variable is set.
    CHECK(platform::GetEnvironmentText(name, nullptr));

    // A null value removes the variable, and a null name never reads as set.
    platform::SetEnvironmentText(name, nullptr);
    CHECK(!platform::GetEnvironmentText(name, &value));
    CHECK(!platform::GetEnvironmentText(nullptr, &value));
}

// Only runs the registered tests; each trace test sets up its own directory and environment
// through TraceScope.
int main(int argc, char** argv) { return wine_check::RunAllTests(argc, argv); }

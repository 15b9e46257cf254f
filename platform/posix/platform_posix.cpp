// POSIX side of the platform layer.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <link.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <cwchar>
#include <strings.h>
#include <new>
#include <string>

#include "platform/clock.h"
#include "platform/dynlib.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/text.h"

namespace platform {

// ---- clock -----------------------------------------------------------------

// Every trace line reads the clock, and localtime_r costs more than the rest
// of the stamp: the broken-down time is worked out once per second and
// thread, and reused for the other lines of that second.
LocalTime SystemLocalTime() {
    struct CachedSecond {
        time_t second = 0;
        bool valid = false;
        std::tm tm{};
    };
    // Each thread keeps its own cached second, so no lock is needed between threads.
    thread_local CachedSecond cache;

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    LocalTime t;
    const time_t seconds = tv.tv_sec;
    // A failed conversion leaves valid false, so the next call retries even within the same
    // second.
    if (!cache.valid || cache.second != seconds) {
        cache.second = seconds;
        cache.valid = localtime_r(&seconds, &cache.tm) != nullptr;
        if (!cache.valid) cache.tm = std::tm{};  // as an unconverted reading always was
    }
    t.tm = cache.tm;
    // Only the milliseconds come from the current reading; for example, tv_usec 123456 gives 123.
    t.millisecond = static_cast<int>(tv.tv_usec / 1000);
    return t;
}

// ---- environment -----------------------------------------------------------

bool GetEnvironmentText(const char* name, std::string* value) {
    if (name == nullptr) return false;
    const char* v = getenv(name);
    // An empty value counts as unset, so callers see absence for both; value may be null to test
    // presence only.
    if (v == nullptr || *v == '\0') return false;
    if (value != nullptr) *value = v;
    return true;
}

void SetEnvironmentText(const char* name, const char* value) {
    if (name == nullptr) return;
    // A null value removes the variable; otherwise the last argument 1 replaces any existing
    // value.
    if (value == nullptr)
        unsetenv(name);
    else
        setenv(name, value, 1);
}

// ---- file system -----------------------------------------------------------

CreateDirectoryResult CreateOneDirectory(const std::string& path) {
    // Makes one level only, and mode 0777 is narrowed by the process umask. Any existing entry of
    // that name, a file included, gives AlreadyExists; every other error gives Failed.
    if (mkdir(path.c_str(), 0777) == 0) return CreateDirectoryResult::Created;
    return errno == EEXIST ? CreateDirectoryResult::AlreadyExists : CreateDirectoryResult::Failed;
}

bool MakeFileWritable(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    // Masking with 07777 drops the file-type bits that stat reports before chmod. Only the owner
    // write bit is added, and every other permission bit is kept.
    return chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0;
}

bool MakeFileReadOnly(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    // Clears the write bit for owner, group and others, keeping every other permission bit.
    return chmod(path.c_str(), (st.st_mode & 07777) & ~(S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

bool IsFileReadOnly(const std::string& path) {
    struct stat st;
    // A path that cannot be stat'ed is reported as not read-only. A file is read-only only when
    // none of the three write bits is set.
    if (stat(path.c_str(), &st) != 0) return false;
    return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// ---- libraries and modules -------------------------------------------------

namespace {

std::string NativeLibraryName(const char* fileName) {
    std::string name = fileName;
    const std::size_t n = name.size();
    // A trailing ".dll" in any case becomes ".so", so "Codec.DLL" gives "Codec.so"; a name of
    // exactly ".dll" (n == 4) is kept.
    if (n > 4 && strcasecmp(name.c_str() + n - 4, ".dll") == 0) name.replace(n - 4, 4, ".so");
    return name;
}

// Text after the last '/', or the whole path when it has none.
std::string BaseName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Clip(std::string path) {
    if (path.size() >= kMaxPath) path.clear();  // a name that does not fit is no name
    return path;
}

// Carries the base name looked for into MatchModule and the full path back out; found stays empty
// when nothing matched.
struct ModuleSearch {
    std::string wanted;
    std::string found;
};

// Callback of dl_iterate_phdr. It compares only the base name of each loaded object, skips objects
// without a name, and returns 1 on the first match to stop the walk.
int MatchModule(struct dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<ModuleSearch*>(data);
    if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
    if (BaseName(info->dlpi_name) == search->wanted) {
        search->found = info->dlpi_name;
        return 1;
    }
    return 0;
}

}  // namespace

std::string ExecutableFileName() {
    char buffer[PATH_MAX];
    // readlink adds no terminator, so the length n builds the string. One byte of the buffer is
    // held back, and a failure or empty result gives an empty name.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return std::string();
    return Clip(std::string(buffer, static_cast<std::size_t>(n)));
}

namespace {
// A function-local static is built on first use, so it exists even when SetLibrarySearchDirectory
// runs from another static initializer.
std::string& SearchDirectory() {
    static std::string directory;
    return directory;
}
}  // namespace

void SetLibrarySearchDirectory(const char* directory) {
    // A null directory clears the setting, which turns off the first search step of
    // LoadDynamicLibrary.
    SearchDirectory() = directory != nullptr ? directory : "";
}

LibraryHandle LoadDynamicLibrary(const char* fileName) {
    if (fileName == nullptr || *fileName == '\0') return nullptr;
    const std::string name = NativeLibraryName(fileName);
    // A name with a slash is a path and goes straight to dlopen. A bare name is tried first in the
    // set search directory, then beside the executable, then through dlopen's own search.
    if (name.find('/') == std::string::npos && !SearchDirectory().empty()) {
        std::string local = SearchDirectory();
        if (local.back() != '/') local += '/';
        local += name;
        // access is checked first so that a missing file falls through to the next place; a file
        // that exists but will not load falls through as well.
        if (access(local.c_str(), F_OK) == 0) {
            if (void* h = dlopen(local.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
        }
    }
    if (name.find('/') == std::string::npos) {
        // Windows looks in the application's directory first.
        const std::string exe = ExecutableFileName();
        const std::size_t slash = exe.find_last_of('/');
        if (slash != std::string::npos) {
            // Keeps the directory part with its slash, so "/opt/app/bin/tool" with "x.so" gives
            // "/opt/app/bin/x.so".
            const std::string local = exe.substr(0, slash + 1) + name;
            if (access(local.c_str(), F_OK) == 0) {
                if (void* h = dlopen(local.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
            }
        }
    }
    // RTLD_NOW resolves every symbol at load, so a missing one fails here rather than at a later
    // call. RTLD_LOCAL keeps the library's symbols out of the global scope.
    return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* ResolveExport(LibraryHandle library, const char* name) {
    if (library == nullptr || name == nullptr) return nullptr;
    return dlsym(library, name);
}

bool FreeDynamicLibrary(LibraryHandle library) {
    // A null handle is reported as failure without calling dlclose.
    if (library == nullptr) return false;
    return dlclose(library) == 0;
}

std::string LoadedModuleFileName(const char* moduleName) {
    if (moduleName != nullptr && *moduleName != '\0') {
        // The first pass looks for the name with ".dll" turned into ".so", the second for the name
        // as given. Each pass stops at the first object whose base name matches.
        ModuleSearch search{NativeLibraryName(moduleName), std::string()};
        dl_iterate_phdr(&MatchModule, &search);
        if (search.found.empty()) {
            search.wanted = moduleName;
            dl_iterate_phdr(&MatchModule, &search);
        }
        if (!search.found.empty()) {
            char resolved[PATH_MAX];
            // realpath resolves links into an absolute path; when it fails, the name as the loader
            // recorded it is returned.
            if (realpath(search.found.c_str(), resolved) != nullptr) return Clip(resolved);
            return Clip(search.found);
        }
    }
    // A null or empty name, or one matching no loaded object, gives the executable's path.
    return ExecutableFileName();
}

std::string ModuleFileNameOfAddress(const void* address) {
    Dl_info info;
    // dladdr returns 0 when the address lies in no loaded object; that case, a null address or a
    // missing file name gives an empty string.
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return std::string();
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved) != nullptr) return Clip(resolved);
    return Clip(info.dli_fname);
}

// ---- recursive lock --------------------------------------------------------

static_assert(sizeof(pthread_mutex_t) <= 64, "lock storage too small");

RecursiveLock::RecursiveLock() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    // The mutex is constructed in place in storage_, which the static_assert above keeps large
    // enough. The recursive type lets the owning thread lock again, and each Lock needs its own
    // Unlock.
    pthread_mutex_init(new (storage_) pthread_mutex_t, &attr);
    pthread_mutexattr_destroy(&attr);
}

RecursiveLock::~RecursiveLock() { pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(storage_)); }

void RecursiveLock::Lock() { pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(storage_)); }

void RecursiveLock::Unlock() { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(storage_)); }

bool RecursiveLock::TryLock() {
    // Returns at once, with false when another thread holds the lock.
    return pthread_mutex_trylock(reinterpret_cast<pthread_mutex_t*>(storage_)) == 0;
}

// ---- text: Windows-1252 ----------------------------------------------------

namespace {
// 0x80..0x9F of Windows-1252; 0 marks the five unassigned positions.
const wchar_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

wchar_t AnsiCharToWide(unsigned char c) {
    if (c >= 0x80 && c <= 0x9F) {
        // Only bytes 0x80..0x9F need the table; every other byte has the same value as its code
        // point.
        const wchar_t w = kCp1252High[c - 0x80];
        return w != 0 ? w : static_cast<wchar_t>(c);  // unassigned: kept as is, like Windows
    }
    return static_cast<wchar_t>(c);
}

char WideCharToAnsi(wchar_t w) {
    // Code points below 0x80 and from 0xA0 to 0xFF map straight to the byte of the same value.
    if (w < 0x80 || (w >= 0xA0 && w <= 0xFF)) return static_cast<char>(w);
    // A code point found at table index i becomes byte 0x80 + i, which reverses AnsiCharToWide.
    for (int i = 0; i < 32; ++i) {
        if (kCp1252High[i] == w && w != 0) return static_cast<char>(0x80 + i);
    }
    // A code point 0x80..0x9F at an unassigned position goes back to the same byte, so such bytes
    // survive a round trip.
    if (w >= 0x80 && w <= 0x9F && kCp1252High[w - 0x80] == 0) return static_cast<char>(w);
    return '?';
}
}  // namespace

std::wstring AnsiToWide(const char* text) {
    std::wstring out;
    if (text == nullptr) return out;
    // Stops at the first NUL byte; the string overload below converts embedded NULs as well.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p)
        out.push_back(AnsiCharToWide(*p));
    return out;
}

std::wstring AnsiToWide(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    for (unsigned char c : text) out.push_back(AnsiCharToWide(c));
    return out;
}

std::string WideToAnsi(const wchar_t* text, std::size_t length) {
    std::string out;
    if (text == nullptr) return out;
    out.reserve(length);
    // Converts exactly length characters, NULs included.
    for (std::size_t i = 0; i < length; ++i) out.push_back(WideCharToAnsi(text[i]));
    return out;
}

std::string WideToAnsi(const wchar_t* text) {
    return text == nullptr ? std::string() : WideToAnsi(text, wcslen(text));
}

std::string WideToAnsi(const std::wstring& text) { return WideToAnsi(text.data(), text.size()); }

}  // namespace platform

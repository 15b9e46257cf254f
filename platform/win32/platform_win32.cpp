// Windows side of the platform layer: each operation is a thin call of the
// Win32 API or the C run-time.
#include <windows.h>
#include <io.h>
#include <sys/stat.h>

#include <cstring>
#include <cwchar>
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

LocalTime SystemLocalTime() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    // SYSTEMTIME counts months from 1 and carries milliseconds; all fields are passed through
    // unchanged.
    LocalTime t = MakeLocalTime(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond,
                                st.wMilliseconds);
    return t;
}

// ---- environment -----------------------------------------------------------

bool GetEnvironmentText(const char* name, std::string* value) {
    if (name == nullptr) return false;
    char small[512];
    // On success the call returns the length without the terminator. A value too long for small
    // makes it return the size it needs, terminator included, so an n of 512 or more takes the
    // second path. Zero means the variable is absent or the call failed.
    DWORD n = GetEnvironmentVariableA(name, small, sizeof small);
    if (n == 0) return false;
    std::string result;
    if (n < sizeof small) {
        result.assign(small, n);
    } else {
        // Example: a 600-character value first returns 601, so big gets 601 characters and the
        // second call returns 600. A value that grew between the calls gives m >= n, and the
        // function returns false.
        std::string big(n, '\0');
        DWORD m = GetEnvironmentVariableA(name, &big[0], n);
        if (m == 0 || m >= n) return false;
        big.resize(m);
        result = big;
    }
    // value may be null to test only whether the variable exists.
    if (value != nullptr) *value = result;
    return true;
}

void SetEnvironmentText(const char* name, const char* value) {
    if (name == nullptr) return;
    // A null value removes the variable.
    SetEnvironmentVariableA(name, value);
}

// ---- file system -----------------------------------------------------------

CreateDirectoryResult CreateOneDirectory(const std::string& path) {
    if (CreateDirectoryA(path.c_str(), nullptr)) return CreateDirectoryResult::Created;
    // ERROR_ALREADY_EXISTS is reported for any existing entry of that name, a file included.
    return GetLastError() == ERROR_ALREADY_EXISTS ? CreateDirectoryResult::AlreadyExists
                                                  : CreateDirectoryResult::Failed;
}

// _chmod only sets or clears the read-only attribute; other attributes stay as they are.
bool MakeFileWritable(const std::string& path) { return _chmod(path.c_str(), _S_IREAD | _S_IWRITE) == 0; }

bool MakeFileReadOnly(const std::string& path) { return _chmod(path.c_str(), _S_IREAD) == 0; }

bool IsFileReadOnly(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    // A missing file, or attributes that cannot be read, count as not read-only.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// ---- libraries and modules -------------------------------------------------

namespace {
std::string FileNameOf(HMODULE module) {
    char buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameA(module, buffer, MAX_PATH);
    // A path that fills the buffer may have been cut off, so it gives an empty string, just like a
    // failure.
    if (n == 0 || n >= MAX_PATH) return std::string();
    return std::string(buffer, n);
}
}  // namespace

LibraryHandle LoadDynamicLibrary(const char* fileName) {
    // An empty name is refused before it reaches LoadLibraryA.
    if (fileName == nullptr || *fileName == '\0') return nullptr;
    return reinterpret_cast<LibraryHandle>(LoadLibraryA(fileName));
}

void SetLibrarySearchDirectory(const char* directory) {
    // A null or empty directory restores the standard DLL search order.
    SetDllDirectoryA(directory != nullptr && *directory != '\0' ? directory : nullptr);
}

void* ResolveExport(LibraryHandle library, const char* name) {
    if (library == nullptr || name == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

bool FreeDynamicLibrary(LibraryHandle library) {
    if (library == nullptr) return false;
    return FreeLibrary(static_cast<HMODULE>(library)) != FALSE;
}

std::string LoadedModuleFileName(const char* moduleName) {
    HMODULE module = nullptr;
    if (moduleName != nullptr && *moduleName != '\0') module = GetModuleHandleA(moduleName);
    return FileNameOf(module);  // a null module names the executable
}

std::string ModuleFileNameOfAddress(const void* address) {
    HMODULE module = nullptr;
    // FROM_ADDRESS finds the module that contains any address inside it; UNCHANGED_REFCOUNT takes
    // no reference, so nothing has to be freed afterwards.
    if (address == nullptr ||
        !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(address), &module))
        return std::string();
    return FileNameOf(module);
}

std::string ExecutableFileName() { return FileNameOf(nullptr); }

// ---- recursive lock --------------------------------------------------------

static_assert(sizeof(CRITICAL_SECTION) <= 64, "lock storage too small");

// The critical section is built in place in storage_, whose size the static_assert above checks.
// The owning thread may enter it again, and each Lock needs its own Unlock.
RecursiveLock::RecursiveLock() { InitializeCriticalSection(new (storage_) CRITICAL_SECTION); }

RecursiveLock::~RecursiveLock() { DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }

void RecursiveLock::Lock() { EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }

void RecursiveLock::Unlock() { LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }

// Also succeeds when the calling thread already holds the lock.
bool RecursiveLock::TryLock() {
    return TryEnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)) != FALSE;
}

// ---- text: the ANSI code page ----------------------------------------------

std::wstring AnsiToWide(const std::string& text) {
    if (text.empty()) return std::wstring();
    // Two passes: a size query, then the conversion into a string of exactly that size. The
    // explicit length means no terminator is counted, and embedded NULs are converted too.
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

std::wstring AnsiToWide(const char* text) {
    // Building a std::string from a C string stops at its first NUL.
    return text == nullptr ? std::wstring() : AnsiToWide(std::string(text));
}

std::string WideToAnsi(const wchar_t* text, std::size_t length) {
    if (text == nullptr || length == 0) return std::string();
    // Characters with no form in the ANSI code page are replaced by that code page's default
    // character.
    const int n = WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), &out[0], n, nullptr, nullptr);
    return out;
}

std::string WideToAnsi(const wchar_t* text) {
    return text == nullptr ? std::string() : WideToAnsi(text, wcslen(text));
}

std::string WideToAnsi(const std::wstring& text) { return WideToAnsi(text.data(), text.size()); }

}  // namespace platform

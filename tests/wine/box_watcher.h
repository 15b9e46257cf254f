// The message boxes of a test program under Wine: a watcher thread finds
// each box of this process (dialog class "#32770"), reads its text and icon
// and presses OK, as the person at the till would.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "tests/wine/wine_check.h"

namespace wine_support {

enum BoxIcon { kNoIcon = 0, kErrorIcon = 1, kWarningIcon = 2, kOtherIcon = 3 };

struct Box {
    std::wstring text;
    int icon;
};

inline std::string Describe(const Box& box) {
    return wine_check::Describe(box.text) + " icon " + std::to_string(box.icon);
}

// Finds the boxes of this process, records them and presses OK.  While a
// box is open, before OK, it calls whileOpen (when given): what the user or
// the device does while the box waits.
class BoxWatcher {
public:
    explicit BoxWatcher(void (*whileOpen)() = nullptr) : whileOpen_(whileOpen) {
        InitializeCriticalSection(&lock_);
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread_ = CreateThread(nullptr, 0, &BoxWatcher::Run, this, 0, nullptr);
    }
    ~BoxWatcher() {
        SetEvent(stop_);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        CloseHandle(stop_);
        DeleteCriticalSection(&lock_);
    }
    BoxWatcher(const BoxWatcher&) = delete;
    BoxWatcher& operator=(const BoxWatcher&) = delete;

    std::vector<Box> Boxes() {
        EnterCriticalSection(&lock_);
        std::vector<Box> copy = boxes_;
        LeaveCriticalSection(&lock_);
        return copy;
    }

private:
    struct Found {
        HWND box;
        std::wstring text;
        HICON icon;
        bool iconShown;
    };

    static BOOL CALLBACK FindBox(HWND window, LPARAM context) {
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        if (process != GetCurrentProcessId() || !IsWindowVisible(window)) return TRUE;
        wchar_t name[16];
        if (GetClassNameW(window, name, 16) == 0 || std::wstring(name) != L"#32770") return TRUE;
        reinterpret_cast<Found*>(context)->box = window;
        return FALSE;
    }

    // The box's text is its longest static text; its icon the static icon.
    static BOOL CALLBACK ReadChild(HWND child, LPARAM context) {
        Found* found = reinterpret_cast<Found*>(context);
        wchar_t name[16];
        if (GetClassNameW(child, name, 16) == 0 || lstrcmpiW(name, L"Static") != 0) return TRUE;
        const LONG_PTR style = GetWindowLongPtrW(child, GWL_STYLE);
        if ((style & SS_TYPEMASK) == SS_ICON) {
            found->icon = reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0));
            found->iconShown = IsWindowVisible(child) != FALSE;
            return TRUE;
        }
        const int length = GetWindowTextLengthW(child);
        std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
        text.resize(static_cast<std::size_t>(GetWindowTextW(child, &text[0], length + 1)));
        if (text.size() > found->text.size()) found->text = text;
        return TRUE;
    }

    static DWORD WINAPI Run(void* self) {
        static_cast<BoxWatcher*>(self)->Watch();
        return 0;
    }

    void Watch() {
        const HICON error = LoadIconA(nullptr, IDI_ERROR);
        const HICON warning = LoadIconA(nullptr, IDI_WARNING);
        while (WaitForSingleObject(stop_, 10) == WAIT_TIMEOUT) {
            Found found{nullptr, std::wstring(), nullptr, false};
            EnumWindows(&BoxWatcher::FindBox, reinterpret_cast<LPARAM>(&found));
            if (found.box == nullptr) continue;
            EnumChildWindows(found.box, &BoxWatcher::ReadChild, reinterpret_cast<LPARAM>(&found));
            int icon = kNoIcon;
            if (found.icon != nullptr && found.iconShown)
                icon = found.icon == error ? kErrorIcon : found.icon == warning ? kWarningIcon : kOtherIcon;
            EnterCriticalSection(&lock_);
            boxes_.push_back({found.text, icon});
            LeaveCriticalSection(&lock_);
            if (whileOpen_ != nullptr) whileOpen_();
            PostMessageW(found.box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(found.box, IDOK)));
            // One box is answered once: wait until it is gone.
            for (int i = 0; i < 500 && IsWindow(found.box); ++i) Sleep(10);
        }
    }

    void (*whileOpen_)();
    CRITICAL_SECTION lock_;
    HANDLE stop_ = nullptr;
    HANDLE thread_ = nullptr;
    std::vector<Box> boxes_;
};

}  // namespace wine_support

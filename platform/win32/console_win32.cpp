// Windows side of platform/console.h.
#include <windows.h>

#include <atomic>
#include <set>
#include <vector>

#include "platform/console.h"
#include "platform/thread.h"

namespace platform {

// SetConsoleOutputCP's return value is ignored, so a process without a console goes on as if the
// call had succeeded.
void PrepareUtf8ConsoleOutput() { SetConsoleOutputCP(CP_UTF8); }

// GetConsoleMode succeeds only for a console handle, so input redirected from a file or pipe gives
// false.
bool StandardInputIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

namespace {

// Shared by the starting thread and AnswerLoop: after the thread starts, the only field another
// thread writes is stop, and answered is touched by the loop thread alone.
struct Answerer {
    Thread thread;
    std::atomic<bool> stop{false};
    DialogSeen seen = nullptr;
    void* context = nullptr;
    std::set<HWND> answered;
};

// Non-null from a successful StartDialogAnswerer until StopDialogAnswerer, which keeps a second
// loop from starting.
Answerer* g_answerer = nullptr;

// Collects the visible top-level dialogs of this process; returning TRUE lets EnumWindows visit
// every window. A class name longer than the 16-character buffer is cut short and never compares
// equal to #32770.
BOOL CALLBACK CollectOwnDialog(HWND window, LPARAM param) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    wchar_t className[16] = {};
    if (process == GetCurrentProcessId() && IsWindowVisible(window) &&
        GetClassNameW(window, className, 16) > 0 && lstrcmpW(className, L"#32770") == 0)
        reinterpret_cast<std::vector<HWND>*>(param)->push_back(window);
    return TRUE;
}

struct BoxContents {
    std::wstring text;
    int icon = 0;
};

// Fills BoxContents from the box's Static controls. An icon control sets icon to 1 for error, 2
// for warning and -1 for any other icon; icon stays 0 when no visible icon is found. Text controls
// compete for text.
BOOL CALLBACK ReadBoxChild(HWND child, LPARAM param) {
    BoxContents& box = *reinterpret_cast<BoxContents*>(param);
    wchar_t className[16] = {};
    if (GetClassNameW(child, className, 16) == 0 || lstrcmpiW(className, L"Static") != 0) return TRUE;
    if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
        const HICON icon = reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0));
        if (!IsWindowVisible(child) || icon == nullptr) return TRUE;
        if (icon == LoadIconW(nullptr, MAKEINTRESOURCEW(32513)))  // IDI_ERROR
            box.icon = 1;
        else if (icon == LoadIconW(nullptr, MAKEINTRESOURCEW(32515)))  // IDI_WARNING
            box.icon = 2;
        else
            box.icon = -1;
        return TRUE;
    }
    const int length = GetWindowTextLengthW(child);
    if (length <= 0) return TRUE;
    // The extra character is room for the terminator that GetWindowTextW writes. The resize then
    // keeps only the characters actually copied, which can be fewer if the text changed in
    // between.
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(child, &text[0], length + 1)));
    // With several text controls the longest wins, and on a tie the first one seen stays.
    if (text.size() > box.text.size()) box.text = text;  // the message, not a caption
    return TRUE;
}

void AnswerLoop(void* argument) {
    Answerer& answerer = *static_cast<Answerer*>(argument);
    while (!answerer.stop.load()) {
        std::vector<HWND> boxes;
        EnumWindows(CollectOwnDialog, reinterpret_cast<LPARAM>(&boxes));
        for (HWND box : boxes) {
            // A box stays in answered while its window lives, so a dialog that is slow to close is
            // reported and clicked only once.
            if (answerer.answered.count(box) != 0) continue;
            BoxContents contents;
            EnumChildWindows(box, ReadBoxChild, reinterpret_cast<LPARAM>(&contents));
            answerer.answered.insert(box);
            // The callback runs on the answer thread, before the OK click is posted. PostMessageW
            // returns without waiting for the dialog's thread, so a busy dialog does not hold up
            // the loop.
            if (answerer.seen != nullptr) answerer.seen(contents.text, contents.icon, answerer.context);
            PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
        }
        // A handle is reused once its window is gone.
        for (auto it = answerer.answered.begin(); it != answerer.answered.end();)
            it = IsWindow(*it) ? std::next(it) : answerer.answered.erase(it);
        // The stop flag is checked once per pass, after this pause of about 30 ms.
        Sleep(30);
    }
}

}  // namespace

// Returns false when a loop already runs or the thread cannot start; in the second case the state
// object is freed and the global reset.
bool StartDialogAnswerer(DialogSeen seen, void* context) {
    if (g_answerer != nullptr) return false;
    g_answerer = new Answerer;
    g_answerer->seen = seen;
    g_answerer->context = context;
    if (!g_answerer->thread.Start(AnswerLoop, g_answerer)) {
        delete g_answerer;
        g_answerer = nullptr;
        return false;
    }
    return true;
}

// Join returns only after AnswerLoop has seen stop and ended, so nothing uses the Answerer when it
// is deleted.
void StopDialogAnswerer() {
    if (g_answerer == nullptr) return;
    g_answerer->stop.store(true);
    g_answerer->thread.Join();
    delete g_answerer;
    g_answerer = nullptr;
}

}  // namespace platform

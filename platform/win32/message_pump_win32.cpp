// Windows side of platform/message_pump.h: the thread's real message queue,
// and mailboxes that are message-only windows.
#include <windows.h>

#include "platform/message_pump.h"

namespace platform {

namespace {

// The message that carries a posted call: wParam the function, lParam its
// context.
constexpr UINT kPostedCallMessage = WM_APP + 0x4D56;
constexpr wchar_t kMailboxClass[] = L"MVCallMailbox";

LRESULT CALLBACK MailboxProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kPostedCallMessage) {
        const PostedCall call = reinterpret_cast<PostedCall>(wParam);
        if (call != nullptr) call(reinterpret_cast<void*>(lParam));
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// The module that holds this code (the program, or the DLL it is linked into):
// the window class belongs to it.
HINSTANCE OwnModule() {
    static const char anchor = 0;
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&anchor), &module))
        return GetModuleHandleW(nullptr);
    return module;
}

bool RegisterMailboxClass(HINSTANCE module) {
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &MailboxProc;
    windowClass.hInstance = module;
    windowClass.lpszClassName = kMailboxClass;
    return RegisterClassExW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

ThreadKey CurrentThreadKey() { return static_cast<ThreadKey>(GetCurrentThreadId()); }

bool PostCallToThread(ThreadKey, PostedCall, void*) { return false; }

std::size_t PumpMessages() {
    std::size_t ran = 0;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            // Not ours to take: the host's own loop must still see it.
            PostQuitMessage(static_cast<int>(message.wParam));
            break;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
        ++ran;
    }
    return ran;
}

bool WaitForMessages(std::uint32_t milliseconds) {
    const DWORD timeout = milliseconds == kWaitForever ? INFINITE : static_cast<DWORD>(milliseconds);
    return MsgWaitForMultipleObjectsEx(0, nullptr, timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE) == WAIT_OBJECT_0;
}

CallMailbox::CallMailbox() : owner_(CurrentThreadKey()) {
    const HINSTANCE module = OwnModule();
    if (!RegisterMailboxClass(module)) return;
    window_ = CreateWindowExW(0, kMailboxClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, nullptr);
}

CallMailbox::~CallMailbox() {
    const HWND window = static_cast<HWND>(window_);
    if (window == nullptr) return;
    // What is still queued for the window runs now: a destroyed window's
    // messages would be lost, and with them whatever their contexts hold.
    MSG message;
    while (PeekMessageW(&message, window, kPostedCallMessage, kPostedCallMessage, PM_REMOVE))
        MailboxProc(window, message.message, message.wParam, message.lParam);
    DestroyWindow(window);
    // A DLL's classes outlive its unloading unless it removes them, and a
    // later load would find the class with a stale window procedure.  While
    // other mailboxes of this module live, this fails and the class stays.
    UnregisterClassW(kMailboxClass, OwnModule());
}

bool CallMailbox::Valid() const { return window_ != nullptr; }

bool CallMailbox::Post(PostedCall call, void* context) {
    if (window_ == nullptr || call == nullptr) return false;
    return PostMessageW(static_cast<HWND>(window_), kPostedCallMessage, reinterpret_cast<WPARAM>(call),
                        reinterpret_cast<LPARAM>(context)) != 0;
}

}  // namespace platform

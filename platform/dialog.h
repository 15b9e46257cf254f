// Modal message boxes with one OK button, for the bridge's Swedish dialogs.
//
// On Windows: MessageBoxW(GetActiveWindow(), text, caption, MB_OK | icon), so
// the box is modal to the calling thread's active window (the host's), and
// the caption is the file name of the host executable without its extension
// ("MintVault" when it cannot be read), as a framework's default title is.
//
// Natively (no windows): unless a handler is installed, the process is asked
// for the C function
//
//     extern "C" void MV_HostMessageBox(const wchar_t* text, int icon);
//
// (icon: 0 none, 1 error, 2 warning), looked up in the whole process with
// dlsym(RTLD_DEFAULT, ...).  A host program that exports it (link with
// -rdynamic / ENABLE_EXPORTS) shows or prints the box and answers it; the
// call returning means OK was pressed.  The text is 0-terminated and valid
// only during the call; it may contain a carriage return (character 13) as a
// line break.  Without that function the text is printed to stderr as
// "[message box] <text>" (UTF-8, each carriage return as a line break) and
// the box counts as answered with OK.
#pragma once

#include <string>

namespace platform {

enum class MessageIcon { None, Error, Warning };

// Shows the box and returns when it has been closed.
void ShowMessageBox(const std::wstring& text, MessageIcon icon);

// Test seam: with a handler installed every box goes to it instead (in every
// build); null restores the default.  The handler may run anything the box's
// modal loop would, events included.
using MessageBoxHandler = void (*)(const std::wstring& text, MessageIcon icon, void* context);
void SetMessageBoxHandler(MessageBoxHandler handler, void* context);

namespace detail {
// The platform's own box, used when no handler is installed.
void ShowSystemMessageBox(const std::wstring& text, MessageIcon icon);
}  // namespace detail

}  // namespace platform

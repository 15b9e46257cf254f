// Native message boxes: the host program's MV_HostMessageBox when the
// process has one, else a line on stderr.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "platform/dialog.h"
#include "platform/text.h"

namespace platform {
namespace detail {

namespace {
using HostMessageBox = void (*)(const wchar_t* text, int icon);

int IconNumber(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::Error:
            return 1;
        case MessageIcon::Warning:
            return 2;
        case MessageIcon::None:
            break;
    }
    return 0;
}
// UTF-8 for the terminal, with the boxes' carriage returns as line breaks
// (a bare CR would overwrite the line).
std::string ForTerminal(std::wstring text) {
    for (wchar_t& c : text)
        if (c == L'\r') c = L'\n';
    return WideToUtf8(text);
}
}  // namespace

void ShowSystemMessageBox(const std::wstring& text, MessageIcon icon) {
    // Looked up at every box: the host may be loaded after the bridge.
    if (void* symbol = dlsym(RTLD_DEFAULT, "MV_HostMessageBox")) {
        reinterpret_cast<HostMessageBox>(symbol)(text.c_str(), IconNumber(icon));
        return;
    }
    std::fprintf(stderr, "[message box] %s\n", ForTerminal(text).c_str());
}

}  // namespace detail
}  // namespace platform

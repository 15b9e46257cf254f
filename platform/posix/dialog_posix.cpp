// Native message boxes: the host program's MV_HostMessageBox when the
// process has one, else a line on stderr.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/dialog.h"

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
std::string ForTerminal(const std::wstring& text) {
    std::string out;
    for (wchar_t w : text) {
        const std::uint32_t c = static_cast<std::uint32_t>(w) > 0x10FFFF ? 0xFFFD : static_cast<std::uint32_t>(w);
        if (c == '\r') {
            out += '\n';
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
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

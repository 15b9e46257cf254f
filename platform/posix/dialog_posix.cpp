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
}  // namespace

void ShowSystemMessageBox(const std::wstring& text, MessageIcon icon) {
    // Looked up at every box: the host may be loaded after the bridge.
    if (void* symbol = dlsym(RTLD_DEFAULT, "MV_HostMessageBox")) {
        reinterpret_cast<HostMessageBox>(symbol)(text.c_str(), IconNumber(icon));
        return;
    }
    std::fprintf(stderr, "[message box] %s\n", WideToAnsi(text).c_str());
}

}  // namespace detail
}  // namespace platform

// The message-box seam: a test's handler, else the platform's own box.
#include "platform/dialog.h"

namespace platform {

namespace {
// Set by tests on the thread that shows the boxes, before any box is shown.
MessageBoxHandler g_handler = nullptr;
void* g_context = nullptr;
}  // namespace

void SetMessageBoxHandler(MessageBoxHandler handler, void* context) {
    g_handler = handler;
    g_context = handler != nullptr ? context : nullptr;
}

void ShowMessageBox(const std::wstring& text, MessageIcon icon) {
    if (g_handler != nullptr) {
        g_handler(text, icon, g_context);
        return;
    }
    detail::ShowSystemMessageBox(text, icon);
}

}  // namespace platform

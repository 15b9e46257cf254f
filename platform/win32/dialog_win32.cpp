// Windows message boxes, modal to the calling thread's active window.
#include <windows.h>

#include <string>

#include "platform/dialog.h"

namespace platform {
namespace detail {

namespace {
// The executable's file name without folder and extension, as a framework's
// default application title.
std::wstring Caption() {
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return L"MintVault";
    std::wstring name(buffer, n);
    const std::size_t slash = name.find_last_of(L"\\/");
    if (slash != std::wstring::npos) name.erase(0, slash + 1);
    const std::size_t dot = name.find_last_of(L'.');
    if (dot != std::wstring::npos && dot > 0) name.erase(dot);
    return name.empty() ? std::wstring(L"MintVault") : name;
}
}  // namespace

void ShowSystemMessageBox(const std::wstring& text, MessageIcon icon) {
    UINT flags = MB_OK;
    if (icon == MessageIcon::Error) flags |= MB_ICONERROR;
    if (icon == MessageIcon::Warning) flags |= MB_ICONWARNING;
    MessageBoxW(GetActiveWindow(), text.c_str(), Caption().c_str(), flags);
}

}  // namespace detail
}  // namespace platform

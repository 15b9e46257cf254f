// The native message box of a process without MV_HostMessageBox (this test
// program exports none): a line on stderr, and the box counts as answered.
#include <gtest/gtest.h>

#include <string>

#include "platform/dialog.h"

namespace {

TEST(MessageBoxFallback, PrintsTheTextAsUtf8Lines) {
    platform::SetMessageBoxHandler(nullptr, nullptr);
    testing::internal::CaptureStderr();
    platform::ShowMessageBox(L"Felkod: 42\rKassett \u00e5", platform::MessageIcon::None);
    platform::ShowMessageBox(L"Kunde inte boka MintVault.", platform::MessageIcon::Error);
    EXPECT_EQ("[message box] Felkod: 42\nKassett \xC3\xA5\n[message box] Kunde inte boka MintVault.\n",
              testing::internal::GetCapturedStderr());
}

}  // namespace

// The platform seams that the bridge uses: the settings-file reader, the
// message-box seam and the decimal separator.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "platform/dialog.h"
#include "platform/locale.h"
#include "platform/profile.h"
#include "tests/unit/test_support.h"

// The host program's message box, as a till program exports it: the bridge
// test executable exports it too (ENABLE_EXPORTS).
namespace {
// MV_HostMessageBox records each box here, in the order the boxes are shown.
std::vector<std::wstring> g_hostBoxes;
std::vector<int> g_hostIcons;
}  // namespace

// C linkage and default visibility export the symbol from the test executable. The message-box
// seam falls back to it when no handler is set.
extern "C" __attribute__((visibility("default"))) void MV_HostMessageBox(const wchar_t* text, int icon) {
    g_hostBoxes.push_back(text);
    g_hostIcons.push_back(icon);
}

namespace {

class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = test_support::MakeTempDir("profile"); }
    void TearDown() override { test_support::RemoveTree(dir_); }
    // Each call overwrites s.ini with the given content and reads one key from it, with "default"
    // as the fallback.
    std::string Read(const std::string& content, const std::string& section, const std::string& key,
                     const std::string& fallback = "default") {
        test_support::WriteFile(dir_ + "/s.ini", content);
        return platform::ReadProfileString(dir_ + "/s.ini", section, key, fallback);
    }
    std::string dir_;
};

// The cases show these rules. Names match without regard to case, blanks are trimmed, and only a
// matching pair of quotes is removed. The first duplicate key wins, and a key without '=' is
// skipped. Only the first section with a given name is searched, a leading UTF-8 BOM is skipped,
// and a last line without a newline is still read.
TEST_F(ProfileTest, FollowsTheRulesOfTheWindowsReader) {
    const struct {
        const char* content;
        const char* value;
    } cases[] = {
        {"[STANDARD]\nCONNECT=abc\n", "abc"},
        {"[standard]\nconnect=abc\n", "abc"},
        {"  [ Standard ]  \r\n  Connect  =  a b c  \r\n", "a b c"},
        {"[STANDARD]\nCONNECT=\"quoted \"\n", "quoted "},
        {"[STANDARD]\nCONNECT='single'\n", "single"},
        {"[STANDARD]\nCONNECT=\"unmatched'\n", "\"unmatched'"},
        {"[STANDARD]\nCONNECT=\"\n", "\""},
        {"[STANDARD]\n;CONNECT=comment\nCONNECT=real\n", "real"},
        {"[STANDARD]\nCONNECT=first\nCONNECT=second\n", "first"},
        {"[STANDARD]\nCONNECT=\n", ""},
        {"[STANDARD]\nCONNECT=a=b;c\n", "a=b;c"},
        {"[STANDARD]\nCONNECT\nINIT=x\n", "default"},
        {"[OTHER]\nCONNECT=no\n[STANDARD]\nCONNECT=yes\n", "yes"},
        {"[STANDARD]\nINIT=x\n[OTHER]\nCONNECT=no\n", "default"},
        {"[STANDARD]\nINIT=x\n[STANDARD]\nCONNECT=later\n", "default"},
        {"CONNECT=outside\n", "default"},
        {"\xEF\xBB\xBF[STANDARD]\nCONNECT=marked\n", "marked"},
        {"[STANDARD]\nCONNECT=last line without end", "last line without end"},
        {"", "default"},
    };
    // Streaming the content names the failing case, because all cases run inside one test.
    for (const auto& c : cases) EXPECT_EQ(c.value, Read(c.content, "STANDARD", "CONNECT")) << c.content;
}

TEST_F(ProfileTest, MissingFileGivesTheDefaultWithoutTrailingBlanks) {
    EXPECT_EQ("Type:RS232;Name:COM6;",
              platform::ReadProfileString(dir_ + "/missing.ini", "STANDARD", "CONNECT", "Type:RS232;Name:COM6;"));
    // The trailing blanks of the fallback are removed, so "x  " comes back as "x".
    EXPECT_EQ("x", platform::ReadProfileString(dir_ + "/missing.ini", "S", "K", "x  "));
    EXPECT_EQ("", platform::ReadProfileString(dir_ + "/missing.ini", "S", "K", ""));
}

// Both file values and fallbacks are cut to 2047 characters, and a value of exactly 2047 comes
// back whole.
TEST_F(ProfileTest, ValuesAreCutTo2047Characters) {
    const std::string longValue(5000, 'v');
    EXPECT_EQ(std::string(2047, 'v'), Read("[S]\nK=" + longValue + "\n", "S", "K"));
    EXPECT_EQ(std::string(2047, 'd'), Read("", "S", "K", std::string(3000, 'd')));
    EXPECT_EQ(std::string(2047, 'w'), Read("[S]\nK=" + std::string(2047, 'w') + "\n", "S", "K"));
}

struct Recorded {
    std::vector<std::wstring> texts;
    std::vector<platform::MessageIcon> icons;
};

void Record(const std::wstring& text, platform::MessageIcon icon, void* context) {
    auto* r = static_cast<Recorded*>(context);
    r->texts.push_back(text);
    r->icons.push_back(icon);
}

TEST(MessageBoxSeam, HandlerReceivesEveryBoxAndNullRestoresTheHostBox) {
    Recorded recorded;
    platform::SetMessageBoxHandler(&Record, &recorded);
    platform::ShowMessageBox(L"Felkod: 1\rx", platform::MessageIcon::None);
    platform::ShowMessageBox(L"w", platform::MessageIcon::Warning);
    EXPECT_EQ((std::vector<std::wstring>{L"Felkod: 1\rx", L"w"}), recorded.texts);
    EXPECT_EQ((std::vector<platform::MessageIcon>{platform::MessageIcon::None, platform::MessageIcon::Warning}),
              recorded.icons);

    // With a null handler the context is ignored. recorded stays at two entries, and the three
    // boxes reach MV_HostMessageBox with Error, Warning and None as 1, 2 and 0.
    platform::SetMessageBoxHandler(nullptr, &recorded);
    g_hostBoxes.clear();
    g_hostIcons.clear();
    platform::ShowMessageBox(L"Fatalt fel i MintVault. Felkod: 111", platform::MessageIcon::Error);
    platform::ShowMessageBox(L"varning", platform::MessageIcon::Warning);
    platform::ShowMessageBox(L"ingen", platform::MessageIcon::None);
    EXPECT_EQ(2u, recorded.texts.size());
    EXPECT_EQ((std::vector<std::wstring>{L"Fatalt fel i MintVault. Felkod: 111", L"varning", L"ingen"}), g_hostBoxes);
    EXPECT_EQ((std::vector<int>{1, 2, 0}), g_hostIcons);
}

TEST(DecimalSeparator, OverrideAndTheCLocale) {
    platform::SetDecimalSeparatorOverride(',');
    EXPECT_EQ(',', platform::DecimalSeparator());
    // '\0' removes the override, so the separator comes from the numeric locale. setlocale changes
    // the locale for the whole process.
    platform::SetDecimalSeparatorOverride('\0');
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ('.', platform::DecimalSeparator());
}

}  // namespace

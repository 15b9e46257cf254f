// The bridge's platform seams against the real Windows calls under Wine:
// the settings-file rules that the native reader copies, as
// GetPrivateProfileStringA applies them; the executable's folder; the
// user's decimal separator; and logins of the bridge's core, driven with a
// small recording control object: the settings file beside this program,
// and OLE entered for the control object and left after TronaFree.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bridge/changer.h"
#include "bridge/lrvmintvault.h"
#include "bridge/state.h"
#include "bridge/text.h"
#include "platform/dialog.h"
#include "platform/dynlib.h"
#include "platform/locale.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "tests/wine/wine_check.h"

namespace {

std::string TempFile(const char* name) {
    char folder[MAX_PATH];
    const DWORD n = GetTempPathA(MAX_PATH, folder);
    if (n == 0 || n >= MAX_PATH) return name;
    return std::string(folder) + name;
}

// The rules of platform/profile.h, each as the system reader answers it.
WINE_TEST(ProfileReaderFollowsTheSystemRules) {
    const struct {
        const char* content;
        const char* value;
    } cases[] = {
        {"[STANDARD]\r\nCONNECT=abc\r\n", "abc"},
        {"[standard]\r\nconnect=abc\r\n", "abc"},
        {"  [ Standard ]  \r\n  Connect  =  a b c  \r\n", "a b c"},
        {"[STANDARD]\r\nCONNECT=\"quoted \"\r\n", "quoted "},
        {"[STANDARD]\r\nCONNECT='single'\r\n", "single"},
        {"[STANDARD]\r\n;CONNECT=comment\r\nCONNECT=real\r\n", "real"},
        {"[STANDARD]\r\nCONNECT=first\r\nCONNECT=second\r\n", "first"},
        {"[STANDARD]\r\nCONNECT=\r\n", ""},
        {"[STANDARD]\r\nCONNECT=a=b;c\r\n", "a=b;c"},
        {"[OTHER]\r\nCONNECT=no\r\n[STANDARD]\r\nCONNECT=yes\r\n", "yes"},
        {"[STANDARD]\r\nINIT=x\r\n[OTHER]\r\nCONNECT=no\r\n", "default"},
        {"CONNECT=outside\r\n", "default"},
        {"[STANDARD]\nCONNECT=unix lines\n", "unix lines"},
        {"[STANDARD]\r\nCONNECT=\"unmatched'\r\n", "\"unmatched'"},
        {"[STANDARD]\r\nCONNECT=\"\r\n", "\""},
        {"[STANDARD]\r\nCONNECT\r\nINIT=x\r\n", "default"},
        {"[STANDARD]\r\nINIT=x\r\n[STANDARD]\r\nCONNECT=later\r\n", "default"},
        {"\xEF\xBB\xBF[STANDARD]\r\nCONNECT=marked\r\n", "marked"},
        {"[STANDARD]\r\nCONNECT=last line without end", "last line without end"},
        {"", "default"},
    };
    const std::string file = TempFile("mv_profile_test.ini");
    for (const auto& c : cases) {
        FILE* out = std::fopen(file.c_str(), "wb");
        REQUIRE(out != nullptr);
        std::fputs(c.content, out);
        std::fclose(out);
        CHECK_EQ(platform::ReadProfileString(file, "STANDARD", "CONNECT", "default"), std::string(c.value));
    }
    DeleteFileA(file.c_str());
    CHECK_EQ(platform::ReadProfileString(file, "STANDARD", "CONNECT", "Type:RS232;Name:COM6;"),
             std::string("Type:RS232;Name:COM6;"));
    CHECK_EQ(platform::ReadProfileString(file, "S", "K", "x  "), std::string("x"));
    CHECK_EQ(platform::ReadProfileString(file, "S", "K", std::string(3000, 'd')), std::string(2047, 'd'));

    const std::string longFile = TempFile("mv_profile_long.ini");
    FILE* out = std::fopen(longFile.c_str(), "wb");
    REQUIRE(out != nullptr);
    std::fputs(("[S]\r\nK=" + std::string(5000, 'v') + "\r\n").c_str(), out);
    std::fclose(out);
    CHECK_EQ(platform::ReadProfileString(longFile, "S", "K", ""), std::string(2047, 'v'));
    DeleteFileA(longFile.c_str());
}

WINE_TEST(ExeDirectoryIsTheFolderOfThisProgram) {
    const std::string exe = platform::ExecutableFileName();
    const std::string folder = bridge::ExeDirectory();
    REQUIRE(!folder.empty());
    CHECK_EQ(folder.back(), '\\');
    CHECK_EQ(exe.compare(0, folder.size(), folder), 0);
    CHECK_EQ(exe.find('\\', folder.size()), std::string::npos);
}

WINE_TEST(DecimalSeparatorIsTheUsersAndCanBeOverridden) {
    char buffer[8] = {};
    REQUIRE(GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, buffer, sizeof buffer) > 0);
    CHECK_EQ(platform::DecimalSeparator(), buffer[0]);
    platform::SetDecimalSeparatorOverride(',');
    CHECK_EQ(platform::DecimalSeparator(), ',');
    platform::SetDecimalSeparatorOverride('\0');
    CHECK_EQ(platform::DecimalSeparator(), buffer[0]);
}

// Answers every call with success and keeps the DirectIO texts.
class TextsChanger : public bridge::ChangerControl {
public:
    std::vector<std::string> directIO;
    void HookEvents() override {}
    void UnhookEvents() override {}
    std::int32_t Open(const std::wstring&) override { return 0; }
    std::int32_t ClaimDevice(std::int32_t) override { return 0; }
    std::int32_t DirectIO(std::int32_t command, std::int32_t*, std::wstring* text) override {
        directIO.push_back(std::to_string(command) + " " + platform::WideToAnsi(*text));
        return 0;
    }
    std::int32_t ReleaseDevice() override { return 0; }
    std::int32_t Close() override { return 0; }
    std::int32_t BeginDeposit() override { return 0; }
    std::int32_t FixDeposit() override { return 0; }
    std::int32_t EndDeposit(std::int32_t) override { return 0; }
    std::int32_t DispenseChange(std::int32_t) override { return 0; }
    std::int32_t GetNumber(bridge::ChangerProperty) override { return 0; }
    bool GetBool(bridge::ChangerProperty) override { return false; }
    void SetBool(bridge::ChangerProperty, bool) override {}
};

std::shared_ptr<TextsChanger> g_changer;
// What CoInitializeEx(multi-threaded) answered while the control object was
// being created: RPC_E_CHANGED_MODE means the thread was in a
// single-threaded apartment then.
HRESULT g_apartmentAtCreation = E_UNEXPECTED;
std::shared_ptr<bridge::ChangerControl> MakeChanger() {
    g_apartmentAtCreation = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (SUCCEEDED(g_apartmentAtCreation)) CoUninitialize();
    return g_changer;
}

void NoBox(const std::wstring&, platform::MessageIcon, void*) { std::printf("unexpected message box\n"); }

std::vector<std::string> LoginTexts() {
    platform::SetMessageBoxHandler(&NoBox, nullptr);  // a real box would wait for a click
    bridge::ResetStateForTesting();
    g_changer = std::make_shared<TextsChanger>();
    bridge::SetChangerFactory(&MakeChanger);
    BSTR cashier = SysAllocString(L"7");
    BSTR cashRegister = SysAllocString(L"1");
    const TronaBool ok = TronaLogin(cashier, cashRegister);
    SysFreeString(cashier);
    SysFreeString(cashRegister);
    TronaFree();
    bridge::SetChangerFactory(nullptr);
    std::vector<std::string> texts = g_changer->directIO;
    g_changer.reset();
    if (ok != TRONA_TRUE) texts.push_back("login failed");
    return texts;
}

WINE_TEST(LoginReadsTheSettingsFileBesideTheProgram) {
    const std::string file = bridge::ExeDirectory() + "LRVMintVault.INI";
    REQUIRE(GetFileAttributesA(file.c_str()) == INVALID_FILE_ATTRIBUTES);  // never overwrite a real one
    CHECK(LoginTexts() == (std::vector<std::string>{"5 1", "6 7", "7 Type:RS232;Name:COM6;",
                                                     "8 AskPayOutAmountLimit:33300;"}));

    FILE* out = std::fopen(file.c_str(), "wb");
    REQUIRE(out != nullptr);
    std::fputs("[Standard]\r\nConnect=Type:RS232;Name:COM2;\r\nINIT=\r\n", out);
    std::fclose(out);
    const std::vector<std::string> texts = LoginTexts();
    DeleteFileA(file.c_str());
    CHECK(texts == (std::vector<std::string>{"5 1", "6 7", "7 Type:RS232;Name:COM2;"}));
}

DWORD WINAPI RunThreadBody(LPVOID parameter) {
    reinterpret_cast<void (*)()>(parameter)();
    return 0;
}

// Runs body on a new thread, whose apartment state is its own.
void OnNewThread(void (*body)()) {
    HANDLE thread = CreateThread(nullptr, 0, RunThreadBody, reinterpret_cast<LPVOID>(body), 0, nullptr);
    REQUIRE(thread != nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

WINE_TEST(OleIsEnteredAtLoginAndLeftAfterFree) {
    // A thread without COM: the bridge enters a single-threaded apartment
    // for the control object and leaves it after TronaFree.
    OnNewThread([] {
        CHECK_EQ(LoginTexts().size(), 4u);
        CHECK_EQ(g_apartmentAtCreation, RPC_E_CHANGED_MODE);
        const HRESULT after = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        CHECK_EQ(after, S_OK);
        if (SUCCEEDED(after)) CoUninitialize();
    });
    // A host thread already single-threaded keeps its apartment.
    OnNewThread([] {
        REQUIRE_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        CHECK_EQ(LoginTexts().size(), 4u);
        CHECK_EQ(g_apartmentAtCreation, RPC_E_CHANGED_MODE);
        const HRESULT after = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        CHECK_EQ(after, S_FALSE);
        if (SUCCEEDED(after)) CoUninitialize();
        CoUninitialize();
    });
    // A host thread in the multi-threaded apartment: the bridge goes on
    // without entering, and leaves the host's apartment alone.
    OnNewThread([] {
        REQUIRE_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CHECK_EQ(LoginTexts().size(), 4u);
        CHECK_EQ(g_apartmentAtCreation, S_FALSE);
        const HRESULT after = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        CHECK_EQ(after, S_FALSE);
        if (SUCCEEDED(after)) CoUninitialize();
        CoUninitialize();
    });
}

}  // namespace

int main(int argc, char** argv) { return wine_check::RunAllTests(argc, argv); }

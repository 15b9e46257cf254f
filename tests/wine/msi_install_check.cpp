// The installed package as a till meets it, under Wine: run by
// packaging/check-msi after msiexec /i (tests "Installed...") and after
// msiexec /x (tests "Removed...").  The first argument selects the group;
// MV_INSTALL_DIR names the folder the package installed to.
//
// Registry reads go to this program's own view, so the 32-bit build sees
// what a 32-bit control object and POS program see.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdio>
#include <string>

#include "interfaces/opos.h"
#include "interfaces/opos_methods.h"
#include "serviceobject/com/ids.h"
#include "tests/wine/wine_check.h"
#include "tests/wine/wine_support.h"

namespace {

const char kDeviceKey[] = "SOFTWARE\\OLEforRetail\\ServiceOPOS\\CashChanger\\MVChanger.MintVaultSO";
const char kClsidKey[] = "SOFTWARE\\Classes\\CLSID\\{E9C00F66-5F2D-419F-9F4F-59D05B4DA45C}";

// The 24 methods in the order in which the control object looks them up.
constexpr auto& kMethodNames = opos::kServiceObjectMethods;

std::string InstallDir() {
    char buffer[MAX_PATH];
    const DWORD n = GetEnvironmentVariableA("MV_INSTALL_DIR", buffer, sizeof buffer);
    if (n == 0 || n >= sizeof buffer) return std::string();
    std::string dir(buffer, n);
    while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    return dir;
}

std::string Lower(std::string text) {
    CharLowerBuffA(&text[0], static_cast<DWORD>(text.size()));
    return text;
}

// A text value of HKLM\key; "<no key>" or "<no value>" when missing.
std::string MachineText(const char* key, const char* name) {
    HKEY handle = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, &handle) != ERROR_SUCCESS) return "<no key>";
    char buffer[1024];
    DWORD size = sizeof buffer - 1;
    DWORD type = 0;
    const LONG status = RegQueryValueExA(handle, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(handle);
    if (status != ERROR_SUCCESS || type != REG_SZ) return "<no value>";
    buffer[size] = '\0';
    return buffer;
}

bool MachineKeyExists(const char* key) {
    HKEY handle = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, &handle) != ERROR_SUCCESS) return false;
    RegCloseKey(handle);
    return true;
}

bool DirectoryExists(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// ---- after msiexec /i ---------------------------------------------------------------

WINE_TEST(InstalledFilesAreInTheInstallFolder) {
    const std::string dir = InstallDir();
    REQUIRE(!dir.empty());
    for (const char* name : {"MV_Changer.dll", "LRVMintVault.dll", "LRVMintVault.INI.example", "INSTALL.txt"})
        CHECK(wine_support::FileExists(dir + "\\" + name));
    // mvlogics.dll comes with the recycler, and a till's own settings file is
    // never written.
    CHECK(!wine_support::FileExists(dir + "\\mvlogics.dll"));
    CHECK(!wine_support::FileExists(dir + "\\LRVMintVault.INI"));
    // The example reads as the bridge's defaults, with Windows line ends.
    const std::string ini = dir + "\\LRVMintVault.INI.example";
    char value[256];
    GetPrivateProfileStringA("STANDARD", "CONNECT", "<missing>", value, sizeof value, ini.c_str());
    CHECK_EQ(std::string(value), "Type:RS232;Name:COM6;");
    GetPrivateProfileStringA("STANDARD", "INIT", "<missing>", value, sizeof value, ini.c_str());
    CHECK_EQ(std::string(value), "AskPayOutAmountLimit:33300;");
    CHECK(wine_support::ReadFile(ini).find("[STANDARD]\r\n") != std::string::npos);
}

WINE_TEST(InstalledRegistrationIsThatOfDllRegisterServer) {
    const std::string dir = InstallDir();
    REQUIRE(!dir.empty());
    CHECK_EQ(MachineText(kDeviceKey, nullptr), "MVChanger.MintVaultSO");
    CHECK_EQ(MachineText("SOFTWARE\\Classes\\MVChanger.MintVaultSO", nullptr), "MVChanger.MintVaultSO");
    CHECK_EQ(MachineText("SOFTWARE\\Classes\\MVChanger.MintVaultSO\\CLSID", nullptr),
             "{E9C00F66-5F2D-419F-9F4F-59D05B4DA45C}");
    CHECK_EQ(MachineText(kClsidKey, nullptr), "MVChanger.MintVaultSO");
    const std::string clsidKey = kClsidKey;
    CHECK_EQ(MachineText((clsidKey + "\\ProgID").c_str(), nullptr), "MVChanger.MintVaultSO");
    CHECK_EQ(Lower(MachineText((clsidKey + "\\InprocServer32").c_str(), nullptr)),
             Lower(dir + "\\MV_Changer.dll"));
    CHECK_EQ(MachineText((clsidKey + "\\InprocServer32").c_str(), "ThreadingModel"), "Apartment");
}

// As the control object binds it: the device entry's ProgID, an object of
// that class through COM, the method names one by one.
WINE_TEST(InstalledServiceObjectIsCreatedByItsProgId) {
    const std::string dir = InstallDir();
    REQUIRE(!dir.empty());
    const std::string logs = wine_support::MakeTempDir("msi");
    REQUIRE(!logs.empty());
    SetEnvironmentVariableA("MVLOGS", logs.c_str());

    const std::string progId = MachineText(kDeviceKey, nullptr);
    REQUIRE_EQ(progId, "MVChanger.MintVaultSO");
    const std::wstring wideProgId(progId.begin(), progId.end());
    CLSID clsid;
    REQUIRE_EQ(CLSIDFromProgID(wideProgId.c_str(), &clsid), S_OK);
    CHECK(IsEqualCLSID(clsid, mv_com::kClsidMintVaultSO));

    IDispatch* so = nullptr;
    REQUIRE_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&so)),
               S_OK);
    REQUIRE(so != nullptr);

    // The object comes from the installed DLL, not from a copy elsewhere.
    HMODULE module = GetModuleHandleA("MV_Changer.dll");
    CHECK(module != nullptr);
    char path[MAX_PATH] = "";
    if (module != nullptr) GetModuleFileNameA(module, path, sizeof path);
    CHECK_EQ(Lower(path), Lower(dir + "\\MV_Changer.dll"));

    for (DISPID expected = 1; expected <= 24; ++expected) {
        LPOLESTR name = const_cast<LPOLESTR>(kMethodNames[expected - 1]);
        DISPID id = DISPID_UNKNOWN;
        CHECK_EQ(so->GetIDsOfNames(IID_NULL, &name, 1, 0x400, &id), S_OK);
        CHECK_EQ(id, expected);
    }

    // ServiceObjectVersion through GetPropertyNumber, as the control object
    // reads it after OpenService.
    DISPID getNumber = DISPID_UNKNOWN;
    LPOLESTR getNumberName = const_cast<LPOLESTR>(L"GetPropertyNumber");
    CHECK_EQ(so->GetIDsOfNames(IID_NULL, &getNumberName, 1, 0x400, &getNumber), S_OK);
    VARIANT argument;
    VariantInit(&argument);
    V_VT(&argument) = VT_I4;
    V_I4(&argument) = opos::PIDX_ServiceObjectVersion;
    DISPPARAMS params = {&argument, nullptr, 1, 0};
    VARIANT result;
    VariantInit(&result);
    CHECK_EQ(so->Invoke(getNumber, IID_NULL, 0x400, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK);
    CHECK_EQ(V_VT(&result), VT_I4);
    CHECK_EQ(V_I4(&result), 1006007);
    VariantClear(&result);

    so->Release();
    CoFreeUnusedLibraries();
    wine_support::RemoveTree(logs);
}

// The bridge loads as the POS program loads it, and offers its entry points.
WINE_TEST(InstalledBridgeLoads) {
    const std::string dir = InstallDir();
    REQUIRE(!dir.empty());
    HMODULE bridge = LoadLibraryA((dir + "\\LRVMintVault.dll").c_str());
    REQUIRE(bridge != nullptr);
    for (const char* name : {"TronaLogin", "TronaFinishPayment", "TronaGetOverallStatus", "TronaFree"})
        CHECK_EQ(std::string(GetProcAddress(bridge, name) != nullptr ? name : "<missing>"), name);
    FreeLibrary(bridge);
}

// ---- after msiexec /x ---------------------------------------------------------------

WINE_TEST(RemovedNothingOfThePackageIsLeft) {
    const std::string dir = InstallDir();
    REQUIRE(!dir.empty());
    CHECK(!DirectoryExists(dir));
    CHECK(!MachineKeyExists(kDeviceKey));
    CHECK(!MachineKeyExists(kClsidKey));
    CHECK(!MachineKeyExists("SOFTWARE\\Classes\\MVChanger.MintVaultSO"));

    CLSID clsid;
    CHECK(FAILED(CLSIDFromProgID(L"MVChanger.MintVaultSO", &clsid)));
    IDispatch* so = nullptr;
    CHECK_EQ(CoCreateInstance(mv_com::kClsidMintVaultSO, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                              reinterpret_cast<void**>(&so)),
             REGDB_E_CLASSNOTREG);
    CHECK(so == nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::printf("usage: msi_install_check Installed|Removed  (MV_INSTALL_DIR: the install folder)\n");
        return 2;
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const int rc = wine_check::RunAllTests(argc, argv);
    CoUninitialize();
    return rc;
}

// Construction, destruction, reference counting and the start-up banner of
// the service object, and the definitions of its class-wide members.
#include "serviceobject/so.h"

#include <cstdio>

#include "platform/dynlib.h"
#include "platform/fs.h"
#include "serviceobject/com/server_lock.h"

// ---- class-wide members, as they are when the library is loaded -------------

std::atomic<std::int32_t> CMintVaultSO::DataCount{0};
std::atomic<std::int32_t> CMintVaultSO::DataEventEnabled{0};
// Starts as 1, OPOS_S_CLOSED, the same value the constructor writes.
std::atomic<std::int32_t> CMintVaultSO::State{1};
std::atomic<std::int32_t> CMintVaultSO::DeviceStatus{0};
std::atomic<std::int32_t> CMintVaultSO::FullStatus{0};
std::atomic<std::int32_t> CMintVaultSO::eventsFrozen{0};
// The constructor does not reset soState or soStateBeforeError, so a new instance sees whatever
// state the previous one left.
std::atomic<SOState> CMintVaultSO::soState{SOStateClosed};
std::atomic<SOState> CMintVaultSO::soStateBeforeError{SOStateClosed};
// Only a change is read: RequestChangeSOState compares it with a copy taken at its start, so the
// starting value does not matter.
std::atomic<std::uint32_t> CMintVaultSO::errorReports{0};
std::atomic<bool> CMintVaultSO::deviceBeingDisabled{false};
std::atomic<std::int32_t> CMintVaultSO::reportedAmount{0};
// The module file name that getRuntimePath looks up among the loaded modules and that the banner
// shows.
const std::string CMintVaultSO::moduleName = "MV_Changer.dll";

platform::LibraryHandle CMintVaultSO::hMVLogics = nullptr;
PFN_initMV CMintVaultSO::fp_initMV = nullptr;
PFN_registerEventsMV CMintVaultSO::fp_registerEventsMV = nullptr;
PFN_exitMV CMintVaultSO::fp_exitMV = nullptr;
PFN_loginMV CMintVaultSO::fp_loginMV = nullptr;
PFN_loginStrMV CMintVaultSO::fp_loginStrMV = nullptr;
PFN_logoutMV CMintVaultSO::fp_logoutMV = nullptr;
PFN_payoutMV CMintVaultSO::fp_payoutMV = nullptr;
PFN_changeMV CMintVaultSO::fp_changeMV = nullptr;
PFN_regretMV CMintVaultSO::fp_regretMV = nullptr;
PFN_resetMV CMintVaultSO::fp_resetMV = nullptr;
PFN_askPayoutMV CMintVaultSO::fp_askPayoutMV = nullptr;

// Recursive: a thread that already holds it may take it again; SetErrorState and the state
// machine's enterInService both lock it.
platform::RecursiveLock CMintVaultSO::eventLock;

namespace {
const char kBannerRule[] = "==============================================================";  // 62
// sizeof counts the terminating zero, so 63 bytes mean 62 visible characters; changing the rule
// without this assert breaks the build.
static_assert(sizeof kBannerRule == 63, "the banner rule is 62 characters");
}  // namespace

// Writes the opening banner, gives the properties their starting values, resets the class-wide
// counters and takes the server lock that the destructor gives back.
CMintVaultSO::CMintVaultSO() {
    WriteTrace("Session Starting", TraceBanner);
    WriteTrace(kBannerRule, TraceBanner);

    AutoDisable = 0;
    BinaryConversion = 0;
    CapPowerReporting = 0;
    CheckHealthText.clear();
    Claimed = 0;
    DeviceDescription = kDeviceDescription;
    DeviceEnabled = 0;
    DeviceName = kDeviceDescription;
    FreezeEvents = 0;
    OpenResult = 0;
    OutputID = 0;
    PowerNotify = 0;
    PowerState = 2000;  // OPOS_PS_UNKNOWN
    ResultCode = 101;   // OPOS_E_CLOSED
    ResultCodeExtended = 0;
    ServiceObjectDescription = kServiceObjectDescription;
    ServiceObjectVersion = 1006007;
    AsyncMode = 0;
    AsyncResultCode = 0;
    AsyncResultCodeExtended = 0;
    CapDeposit = 1;
    CapDepositDataEvent = 1;
    CapDiscrepancy = 0;
    CapEmptySensor = 0;
    CapFullSensor = 0;
    CapNearEmptySensor = 1;
    CapNearFullSensor = 1;
    CapPauseDeposit = 0;
    CapRepayDeposit = 1;
    CurrencyCashList.clear();
    CurrencyCode.clear();
    CurrencyCodeList.clear();
    CurrentExit = 1;
    DepositAmount = 0;
    DepositCashList.clear();
    DepositCodeList.clear();
    DepositCounts.clear();
    DepositStatus = 2;  // CHAN_STATUS_DEPOSIT_END
    DeviceExits = 1;
    ExitCashList.clear();
    coFreezeEvents = 0;
    cashRegId = kDefaultId;
    cashierId = kDefaultId;
    portSettings = kDefaultPortSettings;
    initSettings = kDefaultInitSettings;

    // A new instance resets these class-wide values; the state machine's
    // state, the loaded device library and the queues stay as they were.
    DataCount = 0;
    DataEventEnabled = 0;
    State = 1;  // OPOS_S_CLOSED
    DeviceStatus = 0;
    FullStatus = 0;
    eventsFrozen = 0;

    WriteTracef(TraceBanner, "DLL Name: %s", moduleName.c_str());
    WriteTracef(TraceBanner, "DLL Path: %s", getRuntimePath().c_str());
    // ServiceObjectVersion packs major, minor and build as three-digit groups: 1006007 prints as
    // 1.6.7 (1006007 / 1000000 = 1, 1006 % 1000 = 6, 1006007 % 1000 = 7).
    WriteTracef(TraceBanner, "Version: %d.%d.%d", ServiceObjectVersion / 1000000,
                (ServiceObjectVersion / 1000) % 1000, ServiceObjectVersion % 1000);
    WriteTrace(kBannerRule, TraceBanner);
    WriteTrace("CMintVaultSO::CMintVaultSO", TraceInfo);

    server_lock::LockApp();
}

CMintVaultSO::~CMintVaultSO() {
    WriteTrace("CMintVaultSO::~CMintVaultSO", TraceInfo);
    ForgetCODispatchOnDestroy();
    // Balances the LockApp taken in the constructor.
    server_lock::UnlockApp();
}

// refCount_ starts at 1 for the creator; the atomic increment lets any thread add references.
ULONG STDMETHODCALLTYPE CMintVaultSO::AddRef() { return ++refCount_; }

ULONG STDMETHODCALLTYPE CMintVaultSO::Release() {
    // The count is copied to a local first: after the last Release the object is deleted, so
    // refCount_ may not be read again.
    const ULONG left = --refCount_;
    if (left == 0) OnFinalRelease();
    return left;
}

// Deletes the object; nothing of it may be touched after this returns.
void CMintVaultSO::OnFinalRelease() {
    WriteTrace("CMintVaultSO::OnFinalRelease", TraceInfo);
    delete this;
}

std::string CMintVaultSO::getRuntimePath() {
    // An empty name from the platform is passed on and logged as an error by RuntimeFolderOf.
    return RuntimeFolderOf(platform::LoadedModuleFileName(moduleName.c_str()));
}

// For C:\pos\MV_Changer.dll the last backslash is at index 6 and the result is C:\pos\; for
// c:MV_Changer.dll it is c:; a name with neither separator nor drive, such as MV_Changer.dll,
// gives empty text and an error line.
std::string CMintVaultSO::RuntimeFolderOf(const std::string& fullName) {
    if (fullName.empty()) {
        WriteTracef(TraceError, "getRuntimePath: Failed to get full path for runtime module: %s",
                    moduleName.c_str());
        return std::string();
    }
    // Drive and folder: everything up to and including the last separator
    // (a bare "c:" drive counts as the folder part too, as _splitpath does).
    std::string folder;
    const std::size_t sep = fullName.find_last_of("\\/");
    if (sep != std::string::npos) {
        folder = fullName.substr(0, sep + 1);
    } else if (fullName.size() >= 2 && fullName[1] == ':') {
        folder = fullName.substr(0, 2);
    }
    if (folder.empty()) {
        WriteTracef(TraceError, "getRuntimePath: Failed to extract path part from: %s", fullName.c_str());
        return std::string();
    }
    return folder;
}

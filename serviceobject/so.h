// CMintVaultSO: the OPOS CashChanger service object.
//
// One class with class-wide state: the device-logic library's callbacks are
// plain functions without an object pointer, so everything they read or
// change lives in static members.  One process serves one cash changer
// through one open service object at a time.
//
// Class-wide values that the callbacks share with the control object's
// calls are atomics: each is one 32-bit value read and written whole.
// Compound updates and event firing are serialised with eventLock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "interfaces/mvlogics.h"
#include "platform/com.h"
#include "platform/dynlib.h"
#include "platform/lock.h"
#include "serviceobject/states.h"
#include "serviceobject/trace/trace.h"

class MVOposEvent;  // event queue, serviceobject/events.h

// A COM object: IDispatch over the 24 OPOS methods (com/dispatch.cpp).
class CMintVaultSO : public IDispatch {
public:
    CMintVaultSO();
    virtual ~CMintVaultSO();

    // IUnknown.  A new object holds one reference for its creator; the last
    // Release calls OnFinalRelease, which destroys the object.
    // QueryInterface answers IUnknown, IDispatch and the service object's
    // own dispatch interface with this one implementation.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    virtual void OnFinalRelease();

    // IDispatch: no type information; the 24 methods by name and DISPID.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                            DISPID* rgDispId) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                     DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                                     UINT* puArgErr) override;

    // Directory (ending in a separator) of the file that moduleName was
    // loaded from; empty on failure.
    std::string getRuntimePath();
    // The drive and folder of the file name that the platform gave for
    // moduleName, or empty with an error line; getRuntimePath's second half.
    static std::string RuntimeFolderOf(const std::string& fullName);

    // ---- states and status entries (class-wide) ---------------------------
    static const char* GetSOStateName(std::int32_t state);
    static const char* GetSOEventName(std::int32_t event);
    static bool IsSOOpened();
    static bool IsSOEnabled();
    static void SetErrorState();
    static void SetBusyState(std::int32_t status);

    // ---- state machine (statemachine.cpp) ----------------------------------
    std::int32_t RequestChangeSOState(SOEvent eSOEvent, std::int32_t value1, std::int32_t value2,
                                      const std::string& text);
    std::int32_t PerformOpenSO();
    std::int32_t PerformCloseSO();

    // ---- device-logic adapter (adapter.cpp) --------------------------------
    static std::int16_t loadTheMVLogicsDll();
    static std::int16_t freeTheMVLogicsDll();
    // Whether the device-logic library is loaded; safe to ask from any thread.
    static bool DeviceLibraryLoaded();
    std::int16_t PerformClaimSO();
    std::int16_t PerformReleaseSO();
    std::int16_t PerformEnableSO();
    std::int16_t PerformDisableSO();
    std::int16_t PerformDispenceChangeSO(std::int32_t amountDispense);
    std::int16_t PerformEndDeposit(SOEvent eSOEvent);
    std::int16_t PerformDirectChangeSO();
    std::int16_t PerformDirectRegretSO(std::int32_t regretType);
    std::int16_t PerformDirectResetSO();
    std::int16_t PerformDirectPayoutSO(std::int32_t amountDispense, std::int32_t amountDeposit,
                                       const std::string& transactId);

    // ---- event queues and firing (events.cpp, class-wide) ------------------
    static void FireDataEvent(const struct EventItem& item);
    static void FireWarnErrEvent(const struct EventItem& item);
    static void DeliverEnqueuedDataEvents();
    static void DeliverEnqueuedWarnErrEvents();
    static void RemoveEnqueuedEvents();

    // ---- OPOS methods (methods_open.cpp, methods_properties.cpp, ---------------
    // ---- methods_deposit.cpp, methods_directio.cpp) ---------------------------
    // The 24 methods that the control object calls by name, in the order of
    // the dispatch table (DISPID = position, from 1).  Text parameters are
    // BSTRs, read by their length; a null BSTR counts as empty text, except
    // OpenService's DeviceClass, where it means "no class".  Null BSTR* and
    // LONG* arguments are never dereferenced; entry lines show "(null)".
    std::int32_t OpenService(BSTR DeviceClass, BSTR DeviceName, IDispatch* pDispatch);  // 1
    std::int32_t CloseService();                                                       // 2
    std::int32_t Close();                                                              // 3
    std::int32_t ClaimDevice(std::int32_t Timeout);                                    // 4
    std::int32_t Claim(std::int32_t Timeout);                                          // 5
    std::int32_t ReleaseDevice();                                                      // 6
    // 7, dispatched under the name "Release": Release() above is the
    // reference count.
    std::int32_t ReleaseOpos();
    std::int32_t CheckHealth(std::int32_t Level);                                      // 8
    std::int32_t ClearInput();                                                         // 9
    std::int32_t ClearOutput();                                                        // 10
    // 11; *pData and *pString are input only and never written back.
    std::int32_t DirectIO(std::int32_t Command, std::int32_t* pData, BSTR* pString);
    std::int32_t GetOpenResult();                                                      // 12
    std::int32_t GetPropertyNumber(std::int32_t PropIndex);                            // 13
    BSTR GetPropertyString(std::int32_t PropIndex);  // 14; a new BSTR that the caller frees
    void SetPropertyNumber(std::int32_t PropIndex, std::int32_t Number);               // 15
    void SetPropertyString(std::int32_t PropIndex, BSTR String);                       // 16
    std::int32_t BeginDeposit();                                                       // 17
    std::int32_t DispenseCash(BSTR CashCounts);                                        // 18
    std::int32_t DispenseChange(std::int32_t Amount);                                  // 19
    std::int32_t EndDeposit(std::int32_t Success);                                     // 20
    std::int32_t FixDeposit();                                                         // 21
    std::int32_t PauseDeposit(std::int32_t Control);                                   // 22
    // 23; an Automation boolean by reference (VT_BOOL | VT_BYREF) points at a
    // 16-bit VARIANT_BOOL, so that is what is read; neither is written.
    std::int32_t ReadCashCounts(BSTR* pCashCounts, VARIANT_BOOL* pDiscrepancy);
    // 24; the control object sends VT_BOOL (-1 / 0); any non-zero is true.
    std::int32_t COFreezeEvents(VARIANT_BOOL Freeze);

    // The instance whose OpenService gave the queues their control object;
    // null after CloseService.
    static std::atomic<CMintVaultSO*> coDispatchOwner;

private:
    void ReleaseFrozenEvents();
    void ForgetCODispatchOnDestroy();
    std::int32_t DirectPayout(const std::string& text);
    std::int32_t FinishDeviceCommand();
    std::int32_t FailDirectIO(std::int32_t resultCode, std::int32_t resultCodeExtended);

public:
    // ---- end of OPOS methods ----------------------------------------------------

    // ---- instance fields: OPOS properties, in the order of their names ------
    std::int32_t AutoDisable = 0;
    std::int32_t BinaryConversion = 0;
    std::int32_t CapPowerReporting = 0;
    std::string CheckHealthText;
    std::int32_t Claimed = 0;
    std::string DeviceDescription;
    std::int32_t DeviceEnabled = 0;
    std::string DeviceName;
    std::int32_t FreezeEvents = 0;
    std::int32_t OpenResult = 0;
    std::int32_t OutputID = 0;
    std::int32_t PowerNotify = 0;
    std::int32_t PowerState = 0;
    std::int32_t ResultCode = 0;
    std::int32_t ResultCodeExtended = 0;
    std::string ServiceObjectDescription;
    std::int32_t ServiceObjectVersion = 0;
    // CashChanger properties.
    std::int32_t AsyncMode = 0;
    std::int32_t AsyncResultCode = 0;
    std::int32_t AsyncResultCodeExtended = 0;
    std::int32_t CapDeposit = 0;
    std::int32_t CapDepositDataEvent = 0;
    std::int32_t CapDiscrepancy = 0;
    std::int32_t CapEmptySensor = 0;
    std::int32_t CapFullSensor = 0;
    std::int32_t CapNearEmptySensor = 0;
    std::int32_t CapNearFullSensor = 0;
    std::int32_t CapPauseDeposit = 0;
    std::int32_t CapRepayDeposit = 0;
    std::string CurrencyCashList;
    std::string CurrencyCode;
    std::string CurrencyCodeList;
    std::int32_t CurrentExit = 0;
    std::int32_t DepositAmount = 0;
    std::string DepositCashList;
    std::string DepositCodeList;
    std::string DepositCounts;
    std::int32_t DepositStatus = 0;
    std::int32_t DeviceExits = 0;
    std::string ExitCashList;
    // Own fields.
    std::int32_t coFreezeEvents = 0;
    std::string cashRegId;
    std::string cashierId;
    std::string portSettings;
    std::string initSettings;

    // ---- class-wide members -------------------------------------------------
    static std::atomic<std::int32_t> DataCount;
    static std::atomic<std::int32_t> DataEventEnabled;
    static std::atomic<std::int32_t> State;
    static std::atomic<std::int32_t> DeviceStatus;
    static std::atomic<std::int32_t> FullStatus;
    static std::atomic<std::int32_t> eventsFrozen;
    static std::atomic<SOState> soState;
    static std::atomic<SOState> soStateBeforeError;
    // Counts the device's error reports (SetErrorState), also those that find
    // the object in the error state already: a request that sees it change
    // while it runs knows that the device failed meanwhile.
    static std::atomic<std::uint32_t> errorReports;
    static std::atomic<bool> deviceBeingDisabled;
    static std::atomic<std::int32_t> reportedAmount;
    static const std::string moduleName;

    static platform::LibraryHandle hMVLogics;
    static PFN_initMV fp_initMV;
    static PFN_registerEventsMV fp_registerEventsMV;
    static PFN_exitMV fp_exitMV;
    static PFN_loginMV fp_loginMV;
    static PFN_loginStrMV fp_loginStrMV;
    static PFN_logoutMV fp_logoutMV;
    static PFN_payoutMV fp_payoutMV;
    static PFN_changeMV fp_changeMV;
    static PFN_regretMV fp_regretMV;
    static PFN_resetMV fp_resetMV;
    static PFN_askPayoutMV fp_askPayoutMV;

    static MVOposEvent dataEventQueue;
    static MVOposEvent warnErrEventQueue;
    static platform::RecursiveLock eventLock;

    // Fixed texts.
    static constexpr const char kDeviceDescription[] = "MintVault OPOS CashChanger";
    static constexpr const char kServiceObjectDescription[] =
        "MintVault OPOS CashChanger Service Object for the MintVault cash recycler";
    static constexpr const char kDefaultPortSettings[] = "Type:RS232;Name:COM1;";
    static constexpr const char kDefaultInitSettings[] =
        "AskPayOutAmountLimit:100000;PayOutOkCheck:0;ChangeOkCheck:0;RegretOkCheck:0;"
        "ForwardCallbackChangeOnly:1;LoggEveryCallback:0;LoggSendEvents:0;";
    static constexpr const char kDefaultId[] = "1";

private:
    CMintVaultSO(const CMintVaultSO&) = delete;
    CMintVaultSO& operator=(const CMintVaultSO&) = delete;

    std::atomic<ULONG> refCount_{1};
};

// Device-logic library callbacks (callbacks.cpp).
extern "C" {
void MV_CDECL mvStatusEvent(std::int32_t amount, std::int16_t status, std::int16_t mode);
void MV_CDECL mvErrorEvent(std::int32_t errorCode, const char* errorText, const char* extInfo);
void MV_CDECL mvCashLevelEvent(std::int32_t denomination, std::int16_t numberOf, const char* addInfo);
}

// OPOS constants used by the service object, the bridge and the tools, and
// what the system fixes about the standard CashChanger control object.
#pragma once

#include <cstdint>

namespace opos {

// Result codes.
constexpr std::int32_t OPOS_SUCCESS = 0;
constexpr std::int32_t OPOS_E_CLOSED = 101;
constexpr std::int32_t OPOS_E_NOTCLAIMED = 103;
constexpr std::int32_t OPOS_E_NOSERVICE = 104;
constexpr std::int32_t OPOS_E_DISABLED = 105;
constexpr std::int32_t OPOS_E_ILLEGAL = 106;
constexpr std::int32_t OPOS_E_NOHARDWARE = 107;
constexpr std::int32_t OPOS_E_OFFLINE = 108;
constexpr std::int32_t OPOS_E_NOEXIST = 109;
constexpr std::int32_t OPOS_E_FAILURE = 111;
constexpr std::int32_t OPOS_E_TIMEOUT = 112;

// Open results.
constexpr std::int32_t OPOS_OR_ALREADYOPEN = 301;
constexpr std::int32_t OPOS_OR_REGBADNAME = 302;
constexpr std::int32_t OPOS_ORS_SPECIFIC = 450;

// State.
constexpr std::int32_t OPOS_S_CLOSED = 1;
constexpr std::int32_t OPOS_S_IDLE = 2;
constexpr std::int32_t OPOS_S_BUSY = 3;
constexpr std::int32_t OPOS_S_ERROR = 4;

constexpr std::int32_t OPOS_PS_UNKNOWN = 2000;
constexpr std::int32_t OPOS_PR_NONE = 0;

// CheckHealth levels.
constexpr std::int32_t OPOS_CH_INTERNAL = 1;
constexpr std::int32_t OPOS_CH_EXTERNAL = 2;
constexpr std::int32_t OPOS_CH_INTERACTIVE = 3;

// CashChanger.
constexpr std::int32_t CHAN_DEPOSIT_CHANGE = 1;
constexpr std::int32_t CHAN_DEPOSIT_NOCHANGE = 2;
constexpr std::int32_t CHAN_DEPOSIT_REPAY = 3;
constexpr std::int32_t CHAN_STATUS_OK = 0;
constexpr std::int32_t CHAN_STATUS_DEPOSIT_START = 1;
constexpr std::int32_t CHAN_STATUS_DEPOSIT_END = 2;
constexpr std::int32_t CHAN_STATUS_DEPOSIT_COUNT = 4;
constexpr std::int32_t CHAN_STATUS_EMPTY = 11;
constexpr std::int32_t CHAN_STATUS_NEAREMPTY = 12;
constexpr std::int32_t CHAN_STATUS_FULL = 21;
constexpr std::int32_t CHAN_STATUS_NEARFULL = 22;
constexpr std::int32_t CHAN_STATUS_JAM = 31;

// Property indices: number properties.
constexpr std::int32_t PIDX_Claimed = 1;
constexpr std::int32_t PIDX_DataEventEnabled = 2;
constexpr std::int32_t PIDX_DeviceEnabled = 3;
constexpr std::int32_t PIDX_FreezeEvents = 4;
constexpr std::int32_t PIDX_OutputID = 5;
constexpr std::int32_t PIDX_ResultCode = 6;
constexpr std::int32_t PIDX_ResultCodeExtended = 7;
constexpr std::int32_t PIDX_ServiceObjectVersion = 8;
constexpr std::int32_t PIDX_State = 9;
constexpr std::int32_t PIDX_AutoDisable = 10;
constexpr std::int32_t PIDX_BinaryConversion = 11;
constexpr std::int32_t PIDX_DataCount = 12;
constexpr std::int32_t PIDX_PowerNotify = 13;
constexpr std::int32_t PIDX_PowerState = 14;
constexpr std::int32_t PIDX_CapPowerReporting = 501;
constexpr std::int32_t PIDXChan_AsyncMode = 13001;
constexpr std::int32_t PIDXChan_AsyncResultCode = 13002;
constexpr std::int32_t PIDXChan_AsyncResultCodeExtended = 13003;
constexpr std::int32_t PIDXChan_CurrentExit = 13004;
constexpr std::int32_t PIDXChan_DeviceExits = 13005;
constexpr std::int32_t PIDXChan_DeviceStatus = 13006;
constexpr std::int32_t PIDXChan_FullStatus = 13007;
constexpr std::int32_t PIDXChan_DepositAmount = 13008;
constexpr std::int32_t PIDXChan_DepositStatus = 13009;
constexpr std::int32_t PIDXChan_CapDiscrepancy = 13501;
constexpr std::int32_t PIDXChan_CapEmptySensor = 13502;
constexpr std::int32_t PIDXChan_CapFullSensor = 13503;
constexpr std::int32_t PIDXChan_CapNearEmptySensor = 13504;
constexpr std::int32_t PIDXChan_CapNearFullSensor = 13505;
constexpr std::int32_t PIDXChan_CapDeposit = 13506;
constexpr std::int32_t PIDXChan_CapDepositDataEvent = 13507;
constexpr std::int32_t PIDXChan_CapPauseDeposit = 13508;
constexpr std::int32_t PIDXChan_CapRepayDeposit = 13509;

// Property indices: string properties.
constexpr std::int32_t PIDX_CheckHealthText = 1000001;
constexpr std::int32_t PIDX_DeviceDescription = 1000002;
constexpr std::int32_t PIDX_DeviceName = 1000003;
constexpr std::int32_t PIDX_ServiceObjectDescription = 1000004;
constexpr std::int32_t PIDXChan_CurrencyCashList = 1013001;
constexpr std::int32_t PIDXChan_CurrencyCode = 1013002;
constexpr std::int32_t PIDXChan_CurrencyCodeList = 1013003;
constexpr std::int32_t PIDXChan_ExitCashList = 1013004;
constexpr std::int32_t PIDXChan_DepositCashList = 1013005;
constexpr std::int32_t PIDXChan_DepositCodeList = 1013006;
constexpr std::int32_t PIDXChan_DepositCounts = 1013007;

// DirectIO commands of the service object.
constexpr std::int32_t COMMAND_CHANGE = 1;
constexpr std::int32_t COMMAND_REGRET = 2;
constexpr std::int32_t COMMAND_RESET = 3;
constexpr std::int32_t COMMAND_PAYOUT = 4;
constexpr std::int32_t COMMAND_SET_CASHREG_ID = 5;
constexpr std::int32_t COMMAND_SET_CASHIER_ID = 6;
constexpr std::int32_t COMMAND_SET_PORTSETTINGS = 7;
constexpr std::int32_t COMMAND_SET_INITSETTINGS = 8;

// DirectIO event numbers sent to the application.
constexpr std::int32_t DIO_EVENT_LOW_LEVEL = 1;
constexpr std::int32_t DIO_EVENT_HIGH_LEVEL = 2;
constexpr std::int32_t DIO_EVENT_DEVICE_ERROR = 3;

}  // namespace opos

// The standard OPOS CashChanger control object, as the bridge creates it and
// as the service object calls it back.
namespace opos_co {

// {CCB90032-B81E-11D2-AB74-0040054C3719}: the control object's class.
constexpr const char kClassId[] = "{CCB90032-B81E-11D2-AB74-0040054C3719}";
// {CCB93031-B81E-11D2-AB74-0040054C3719}: its default interface.
constexpr const char kDefaultInterfaceId[] = "{CCB93031-B81E-11D2-AB74-0040054C3719}";
// {CCB90033-B81E-11D2-AB74-0040054C3719}: its event interface.
constexpr const char kEventInterfaceId[] = "{CCB90033-B81E-11D2-AB74-0040054C3719}";

// The logical device name the bridge opens; also the service object's ProgID.
constexpr const char kDeviceName[] = "MVChanger.MintVaultSO";

// Properties read and written by DISPID.
constexpr std::int32_t DISPID_Claimed = 14;
constexpr std::int32_t DISPID_DataEventEnabled = 16;
constexpr std::int32_t DISPID_DeviceEnabled = 17;
constexpr std::int32_t DISPID_ResultCodeExtended = 23;
constexpr std::int32_t DISPID_AsyncMode = 50;
constexpr std::int32_t DISPID_DeviceStatus = 63;
constexpr std::int32_t DISPID_FullStatus = 65;
constexpr std::int32_t DISPID_DepositStatus = 88;

// Events raised to the application.
constexpr std::int32_t DISPID_DataEvent = 1;
constexpr std::int32_t DISPID_DirectIOEvent = 2;
constexpr std::int32_t DISPID_StatusUpdateEvent = 5;

// Entry points through which the service object hands events to it.
constexpr const wchar_t kSOData[] = L"SOData";
constexpr const wchar_t kSOStatusUpdate[] = L"SOStatusUpdate";
constexpr const wchar_t kSODirectIO[] = L"SODirectIO";

// Its methods, by name.
constexpr const wchar_t* const kMethodNames[] = {L"Open",        L"ClaimDevice",  L"DirectIO",
                                                 L"ReleaseDevice", L"Close",      L"BeginDeposit",
                                                 L"FixDeposit",  L"EndDeposit",   L"DispenseChange"};

}  // namespace opos_co

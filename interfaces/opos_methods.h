// The methods of a CashChanger service object by name, in the order in
// which a control object looks them up.  MV_Changer's DISPIDs, and those of
// the control object's test fake, are their positions from 1.  Written out
// here for the clients and fakes, apart from the service object's own
// dispatch table, so that a change in either shows.
#pragma once

namespace opos {

constexpr const wchar_t* kServiceObjectMethods[] = {
    L"OpenService", L"CloseService", L"Close", L"ClaimDevice",
    L"Claim", L"ReleaseDevice", L"Release", L"CheckHealth",
    L"ClearInput", L"ClearOutput", L"DirectIO", L"GetOpenResult",
    L"GetPropertyNumber", L"GetPropertyString", L"SetPropertyNumber", L"SetPropertyString",
    L"BeginDeposit", L"DispenseCash", L"DispenseChange", L"EndDeposit",
    L"FixDeposit", L"PauseDeposit", L"ReadCashCounts", L"COFreezeEvents"};

}  // namespace opos

// The 13 exports of LRVMintVault, as a POS host declares them.  On i686
// Windows every export that takes arguments on the stack is __stdcall (the
// callee removes them); TronaDataEventCallBack takes its one argument in EAX
// (register convention) and removes nothing.  Truth results are 32-bit:
// -1 for true, 0 for false.  Amounts of TronaFinishPayment are signed 64-bit
// with four implied decimals (1.00 is 10000).
#pragma once

#include <cstdint>

#include "platform/callconv.h"
#include "platform/com.h"

#if defined(_WIN32) && defined(__i386__)
#define MV_REGISTER1 __attribute__((regparm(1)))
#else
#define MV_REGISTER1
#endif

#if defined(LRVMINTVAULT_BUILD)
#define LRV_API MV_EXPORT
#else
#define LRV_API
#endif

typedef std::int32_t TronaBool;
#define TRONA_TRUE ((TronaBool)-1)
#define TRONA_FALSE ((TronaBool)0)

// The host's callback: receives the BSTR itself (null for the empty text);
// the BSTR belongs to the bridge and is freed when the call returns.
typedef void(MV_STDCALL* TronaHostCallback)(BSTR text);

extern "C" {

LRV_API void MV_STDCALL TronaLoadCoins(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d);  // @1
LRV_API TronaBool MV_STDCALL TronaPartEmpty(void);                                                  // @2
LRV_API TronaBool MV_STDCALL TronaResetJam(void);                                                   // @3
LRV_API TronaBool MV_STDCALL TronaFinishChange(void);                                               // @4
LRV_API void MV_STDCALL GetCallBack(TronaHostCallback callback);                                    // @5
LRV_API void MV_REGISTER1 TronaDataEventCallBack(std::int32_t value);                               // @6
LRV_API TronaBool MV_STDCALL TronaFinishPayment(std::int64_t amountDue, std::int64_t extraPaid);    // @7
LRV_API void MV_STDCALL TronaGetMoneyStatus(BSTR* statusText);                                      // @8
LRV_API TronaBool MV_STDCALL TronaReBegin(void);                                                    // @9
LRV_API void MV_STDCALL TronaGetOverallStatus(BSTR* statusText);                                    // @10
LRV_API void MV_STDCALL TronaFree(void);                                                            // @11
LRV_API void MV_STDCALL TronaLogout(void);                                                          // @12
LRV_API TronaBool MV_STDCALL TronaLogin(BSTR cashierId, BSTR cashRegisterId);                       // @13

// For hosts that load the library and resolve the exports by name.
typedef void(MV_STDCALL* PFN_TronaLoadCoins)(std::int32_t, std::int32_t, std::int32_t, std::int32_t);
typedef TronaBool(MV_STDCALL* PFN_TronaPartEmpty)(void);
typedef TronaBool(MV_STDCALL* PFN_TronaResetJam)(void);
typedef TronaBool(MV_STDCALL* PFN_TronaFinishChange)(void);
typedef void(MV_STDCALL* PFN_GetCallBack)(TronaHostCallback);
typedef void(MV_REGISTER1* PFN_TronaDataEventCallBack)(std::int32_t);
typedef TronaBool(MV_STDCALL* PFN_TronaFinishPayment)(std::int64_t, std::int64_t);
typedef void(MV_STDCALL* PFN_TronaGetMoneyStatus)(BSTR*);
typedef TronaBool(MV_STDCALL* PFN_TronaReBegin)(void);
typedef void(MV_STDCALL* PFN_TronaGetOverallStatus)(BSTR*);
typedef void(MV_STDCALL* PFN_TronaFree)(void);
typedef void(MV_STDCALL* PFN_TronaLogout)(void);
typedef TronaBool(MV_STDCALL* PFN_TronaLogin)(BSTR, BSTR);

}  // extern "C"

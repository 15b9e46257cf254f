// The four exports of MVCashChangerCO.dll / MVCashChangerCO.so.  On Windows
// their names and ordinals come from MVCashChangerCO.def; natively they are
// the only symbols the library exports.
#include "platform/callconv.h"
#include "platform/com.h"
#include "tools/opos-co/co.h"

#if defined(_WIN32)
#define MV_CO_EXPORT
#else
#define MV_CO_EXPORT MV_EXPORT
#endif

extern "C" {

MV_CO_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    return opos_co_server::LiveReferences() == 0 ? S_OK : S_FALSE;
}

MV_CO_EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return opos_co_server::GetClassObject(rclsid, riid, ppv);
}

MV_CO_EXPORT HRESULT STDAPICALLTYPE DllRegisterServer() { return opos_co_server::RegisterServer(); }

MV_CO_EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer() { return opos_co_server::UnregisterServer(); }

}  // extern "C"

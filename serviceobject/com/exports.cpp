// The four exports of MV_Changer.dll.  On Windows their names and ordinals
// come from MV_Changer.def (undecorated, ordinals 1 to 4, kept out of the
// import library); natively they are the only symbols the library exports.
#include "platform/callconv.h"
#include "platform/com.h"
#include "serviceobject/com/class_factory.h"

#if defined(_WIN32)
#define MV_SERVER_EXPORT
#else
#define MV_SERVER_EXPORT MV_EXPORT
#endif

extern "C" {

MV_SERVER_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow() { return com_server::CanUnloadNow(); }

MV_SERVER_EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return com_server::GetClassObject(rclsid, riid, ppv);
}

MV_SERVER_EXPORT HRESULT STDAPICALLTYPE DllRegisterServer() { return com_server::RegisterServer(); }

MV_SERVER_EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer() { return com_server::UnregisterServer(); }

}  // extern "C"

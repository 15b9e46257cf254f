// Native set-up of the whole OPOS chain for tests and tools: MV_Changer, this
// control object and the OPOS device entry "MVChanger.MintVaultSO" in the
// native registration store of a directory of the caller's choosing.
//
//   std::string error;
//   opos_co_setup::UseRegistryStore(tempDir);          // sets MV_COM_REGISTRY
//   if (!opos_co_setup::RegisterChain(soModule, coModule, &error)) ...
//   platform::CreateInstanceByCLSID(opos_co_server::kClsidCashChanger, ...)
//
// Each module registers itself through its own DllRegisterServer, as
// regsvr32 would; the device entry is what install/MVChanger.reg adds on
// Windows.  Natively only (on Windows: regsvr32 and reg import).
#pragma once

#include <string>

#include "platform/com.h"
#include "platform/com_registry.h"
#include "platform/dynlib.h"
#include "platform/env.h"
#include "tools/opos-co/co_ids.h"

namespace opos_co_setup {

// The device name the bridge opens, and the service object's ProgID.
constexpr const char kDeviceName[] = "MVChanger.MintVaultSO";

// Points the native registration store at "<directory>/mv_com_registry".
inline std::string UseRegistryStore(const std::string& directory) {
    const std::string path = directory + "/mv_com_registry";
    platform::SetEnvironmentText("MV_COM_REGISTRY", path.c_str());
    return path;
}

// Loads the module and calls its DllRegisterServer; *result, when asked
// for, is what that answered.
inline bool SelfRegister(const std::string& modulePath, std::string* error, HRESULT* result = nullptr) {
    platform::LibraryHandle module = platform::LoadDynamicLibrary(modulePath.c_str());
    if (module == nullptr) {
        if (error != nullptr) *error = "cannot load " + modulePath;
        return false;
    }
    using RegisterFn = HRESULT(STDAPICALLTYPE*)();
    auto registerServer = reinterpret_cast<RegisterFn>(platform::ResolveExport(module, "DllRegisterServer"));
    const HRESULT answered = registerServer == nullptr ? CO_E_ERRORINDLL : registerServer();
    if (result != nullptr) *result = answered;
    if (FAILED(answered)) {
        if (error != nullptr) *error = "DllRegisterServer failed in " + modulePath;
        return false;
    }
    return true;  // stays loaded, as COM keeps it
}

// The OPOS device entry: the device's key, whose default value is the ProgID.
inline bool AddDeviceEntry(const std::string& deviceName, const std::string& progId, std::string* error) {
    const std::string key = std::string(opos_co_server::kDeviceClassKey) + "\\" + deviceName;
    if (FAILED(platform::WriteMachineRegistryText(key, "", progId))) {
        if (error != nullptr) *error = "cannot write the device entry " + key;
        return false;
    }
    return true;
}

// MV_Changer, the control object and the device entry "MVChanger.MintVaultSO".
inline bool RegisterChain(const std::string& serviceObjectModule, const std::string& controlObjectModule,
                          std::string* error) {
    return SelfRegister(serviceObjectModule, error) && SelfRegister(controlObjectModule, error) &&
           AddDeviceEntry(kDeviceName, kDeviceName, error);
}

}  // namespace opos_co_setup

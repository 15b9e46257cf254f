// Registration of an in-process COM server and creation of objects by ProgID.
//
// On Windows these are the system registry (HKEY_CLASSES_ROOT, falling back
// to HKEY_CURRENT_USER\Software\Classes when the machine-wide classes are
// not writable) and CLSIDFromProgID / CoCreateInstance; the caller has
// initialised COM on its thread.
//
// Natively there is no registry, so the same keys and values live in a small
// text file: the path named by the environment variable MV_COM_REGISTRY,
// else "$HOME/.mv_com_registry", else "/tmp/mv_com_registry".  Creating an
// object loads the registered module, resolves its DllGetClassObject and asks
// its class factory; a module once loaded stays loaded, as COM keeps it until
// CoFreeUnusedLibraries, which nothing here calls.
//
// Keys written (both platforms), with <CLSID> in registry form "{...}"
// (platform::GuidToString):
//   <ProgID>                              (default) = class name
//   <ProgID>\CLSID                        (default) = <CLSID>
//   CLSID\<CLSID>                         (default) = class name
//   CLSID\<CLSID>\ProgID                  (default) = <ProgID>
//   CLSID\<CLSID>\InprocServer32          (default) = module path
//                                         ThreadingModel = threading model
#pragma once

#include <string>

#include "platform/com.h"

namespace platform {

struct InprocServerRegistration {
    GUID clsid;
    std::string progId;
    std::string className;       // also the short and long type name
    std::string modulePath;      // full path of the server's module
    std::string threadingModel;  // e.g. "Apartment"; empty writes none
};

// S_OK when every key was written, else a failure (SELFREG_E_CLASS or the
// platform's error) with whatever was written left in place.
HRESULT RegisterInprocServer(const InprocServerRegistration& registration);

// Removes the CLSID key with everything under it, and the ProgID key when it
// still names that CLSID (a ProgID taken over by another class is left).
// A registration that is not there counts as removed: S_OK.  A failure
// only when keys remain that could not be removed.
HRESULT UnregisterInprocServer(const GUID& clsid, const std::string& progId);

// The CLSID registered for the ProgID: S_OK, or CO_E_CLASSSTRING when the
// ProgID is unknown or malformed.
HRESULT CLSIDFromProgIDText(const char* progId, CLSID* clsid);

// Creates an object of the class registered for the ProgID and asks it for
// riid; *ppv is null after any failure.  Errors: E_POINTER, E_INVALIDARG,
// CO_E_CLASSSTRING (unknown ProgID), REGDB_E_CLASSNOTREG (no in-process
// server registered), CO_E_DLLNOTFOUND / CO_E_ERRORINDLL (module missing, or
// without DllGetClassObject), or what the class factory answers.
HRESULT CreateInstanceByProgID(const char* progId, REFIID riid, void** ppv);

// Creates an object of the registered in-process class and asks it for riid;
// *ppv is null after any failure.  Windows: CoCreateInstance with
// CLSCTX_INPROC_SERVER (COM initialised on the thread by the caller).
// Natively: the module under CLSID\<clsid>\InprocServer32 of the store, with
// the errors of CreateInstanceByProgID (REGDB_E_CLASSNOTREG when the class is
// not registered).
HRESULT CreateInstanceByCLSID(REFCLSID clsid, REFIID riid, void** ppv);

// Machine-wide settings under HKEY_LOCAL_MACHINE (the OPOS device entries).
// keyPath is relative to HKEY_LOCAL_MACHINE, e.g.
// "SOFTWARE\OLEforRetail\ServiceOPOS\CashChanger\MVChanger.MintVaultSO";
// an empty valueName is the key's default value.  Natively these keys live
// in the same store as the COM classes, under "HKEY_LOCAL_MACHINE\...".
enum class RegistryRead {
    Found,    // *value holds the text
    NoValue,  // the key exists, the value does not (or is not a text)
    NoKey     // the key does not exist
};
RegistryRead ReadMachineRegistryText(const std::string& keyPath, const std::string& valueName,
                                     std::string* value);
// S_OK, or the platform's error.  Creates the key and its parents as needed.
HRESULT WriteMachineRegistryText(const std::string& keyPath, const std::string& valueName,
                                 const std::string& value);
// Removes the key with everything under it; a key that is not there: S_OK.
HRESULT DeleteMachineRegistryKey(const std::string& keyPath);

// Natively: the file that holds the registrations.  On Windows: empty.
std::string ComRegistryStorePath();

}  // namespace platform

// Registration and creation by ProgID against the Windows registry and COM.
#include <windows.h>
#include <objbase.h>

#include <string>
#include <vector>

#include "platform/com_registry.h"
#include "platform/com_util.h"
#include "platform/text.h"

namespace platform {

namespace {

// Describes one registry write: the subkey path under the chosen root and prefix, the value name,
// and its text.
struct Value {
    std::string key;
    std::string name;  // empty: the key's default value
    std::string data;
};

LONG WriteValue(HKEY root, const std::string& prefix, const Value& value) {
    HKEY key = nullptr;
    // RegCreateKeyExA opens the key or creates it, along with any missing parent keys.
    LONG status = RegCreateKeyExA(root, (prefix + value.key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return status;
    status = RegSetValueExA(key, value.name.empty() ? nullptr : value.name.c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(value.data.c_str()),
                            static_cast<DWORD>(value.data.size() + 1));
    RegCloseKey(key);
    return status;
}

// The default value of root\subKey, or false when there is none.
bool ReadDefault(HKEY root, const std::string& subKey, std::string* data) {
    char buffer[512];
    DWORD size = sizeof buffer;
    DWORD type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, subKey.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    const LONG status = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    // A value longer than the buffer fails the query itself. An empty or non-string value also
    // gives false, and size - 1 drops the terminator.
    if (status != ERROR_SUCCESS || type != REG_SZ || size == 0 || size > sizeof buffer) return false;
    data->assign(buffer, size - 1);
    return true;
}

LONG DeleteTree(HKEY root, const std::string& subKey) {
    const LONG status = RegDeleteTreeA(root, subKey.c_str());
    // A key that is already gone counts as deleted.
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

// A backslash would make the name a path into other keys, so only a single non-empty key name
// passes.
bool IsKeyName(const std::string& name) { return !name.empty() && name.find('\\') == std::string::npos; }

}  // namespace

std::string ComRegistryStorePath() { return std::string(); }

HRESULT RegisterInprocServer(const InprocServerRegistration& registration) {
    if (!IsKeyName(registration.progId) || registration.modulePath.empty()) return E_INVALIDARG;
    const std::string clsidKey = "CLSID\\" + GuidToString(registration.clsid);
    std::vector<Value> values = {
        {registration.progId, "", registration.className},
        {registration.progId + "\\CLSID", "", GuidToString(registration.clsid)},
        {clsidKey, "", registration.className},
        {clsidKey + "\\ProgID", "", registration.progId},
        {clsidKey + "\\InprocServer32", "", registration.modulePath},
    };
    if (!registration.threadingModel.empty())
        values.push_back({clsidKey + "\\InprocServer32", "ThreadingModel", registration.threadingModel});

    // Machine-wide when allowed (an administrator's regsvr32), else for the
    // current user only, where COM finds it as well.
    HKEY root = HKEY_CLASSES_ROOT;
    std::string prefix;
    // The first value doubles as the access probe. Only ERROR_ACCESS_DENIED moves registration to
    // HKEY_CURRENT_USER under Software\Classes, with the same key layout.
    LONG status = WriteValue(root, prefix, values.front());
    if (status == ERROR_ACCESS_DENIED) {
        root = HKEY_CURRENT_USER;
        prefix = "Software\\Classes\\";
        status = WriteValue(root, prefix, values.front());
    }
    // Stops at the first failed write, and values already written stay.
    for (std::size_t i = 1; i < values.size() && status == ERROR_SUCCESS; ++i)
        status = WriteValue(root, prefix, values[i]);
    // Any failed write, on either root, is reported as SELFREG_E_CLASS.
    return status == ERROR_SUCCESS ? S_OK : SELFREG_E_CLASS;
}

HRESULT UnregisterInprocServer(const GUID& clsid, const std::string& progId) {
    const std::string clsidText = GuidToString(clsid);
    bool failed = false;
    // Both places that registration may have written to.
    const struct {
        HKEY root;
        const char* prefix;
    } places[] = {{HKEY_LOCAL_MACHINE, "Software\\Classes\\"}, {HKEY_CURRENT_USER, "Software\\Classes\\"}};
    for (const auto& place : places) {
        const std::string prefix = place.prefix;
        // The CLSID tree is removed from both places. A failure marks the result, but the other
        // deletions still run.
        if (DeleteTree(place.root, prefix + "CLSID\\" + clsidText) != ERROR_SUCCESS) failed = true;
        if (!IsKeyName(progId)) continue;
        std::string named;
        const bool hasClsid = ReadDefault(place.root, prefix + progId + "\\CLSID", &named);
        GUID namedGuid;
        // The ProgID tree is removed only when it names no CLSID or names this one, so a ProgID
        // taken over by another class stays.
        const bool ours = !hasClsid || (GuidFromString(named, &namedGuid) && IsEqualGUID(namedGuid, clsid));
        if (ours && DeleteTree(place.root, prefix + progId) != ERROR_SUCCESS) failed = true;
    }
    return failed ? SELFREG_E_CLASS : S_OK;
}

HRESULT CLSIDFromProgIDText(const char* progId, CLSID* clsid) {
    if (clsid == nullptr) return E_INVALIDARG;
    if (progId == nullptr || *progId == '\0') return CO_E_CLASSSTRING;
    // The ProgID passes through the ANSI code page into wide text, the form CLSIDFromProgID takes.
    const std::wstring wide = AnsiToWide(progId);
    return CLSIDFromProgID(wide.c_str(), clsid);
}

HRESULT CreateInstanceByProgID(const char* progId, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (progId == nullptr) return E_INVALIDARG;
    CLSID clsid;
    const HRESULT hr = CLSIDFromProgIDText(progId, &clsid);
    if (FAILED(hr)) return hr;
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, riid, ppv);
}

HRESULT CreateInstanceByCLSID(REFCLSID clsid, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, riid, ppv);
}

RegistryRead ReadMachineRegistryText(const std::string& keyPath, const std::string& valueName, std::string* value) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return RegistryRead::NoKey;
    const char* name = valueName.empty() ? nullptr : valueName.c_str();
    DWORD type = 0;
    DWORD size = 0;
    // The first query learns only the type and size; the data is read by a second query into a
    // buffer one byte larger.
    LONG status = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
    std::string data;
    if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
        data.resize(size + 1);
        DWORD got = size;
        status = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data[0]), &got);
        // got is the byte count actually read, which may include a terminator.
        data.resize(status == ERROR_SUCCESS ? got : 0);
    } else if (status == ERROR_SUCCESS) {
        // Any other value type is reported as NoValue.
        status = ERROR_INVALID_DATA;  // not a text
    }
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return RegistryRead::NoValue;
    // The stored size counts the terminator, when the writer stored one.
    while (!data.empty() && data.back() == '\0') data.pop_back();
    // value may be null to test only whether the value exists.
    if (value != nullptr) *value = data;
    return RegistryRead::Found;
}

HRESULT WriteMachineRegistryText(const std::string& keyPath, const std::string& valueName,
                                 const std::string& value) {
    if (keyPath.empty()) return E_INVALIDARG;
    // An empty valueName writes the key's default value, and the key is created if missing.
    const LONG status = WriteValue(HKEY_LOCAL_MACHINE, "", Value{keyPath, valueName, value});
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status);
}

HRESULT DeleteMachineRegistryKey(const std::string& keyPath) {
    if (keyPath.empty()) return E_INVALIDARG;
    // Deletes the whole subtree; a missing key gives S_OK.
    const LONG status = DeleteTree(HKEY_LOCAL_MACHINE, keyPath);
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status);
}

}  // namespace platform

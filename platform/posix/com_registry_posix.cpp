// The native stand-in for the COM part of the registry: one text file of
// values, one per line,
//     <key> TAB <value name> TAB <data>
// with an empty value name for a key's default value.  '%', TAB, CR and LF
// inside a field are written as %25, %09, %0D and %0A.  Keys and value names
// compare without regard to ASCII case, as in the registry.  Every change
// rewrites the file through a temporary file and a rename, so a reader never
// sees half a file; two processes changing it at the same moment may lose
// one change, which registration by hand or by a test never does.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <strings.h>
#include <unistd.h>

#include "platform/com_registry.h"
#include "platform/com_util.h"
#include "platform/dynlib.h"
#include "platform/env.h"

#ifndef CO_E_DLLNOTFOUND
#define CO_E_DLLNOTFOUND MV_HRESULT_(0x800401F8)
#endif
#ifndef CO_E_ERRORINDLL
#define CO_E_ERRORINDLL MV_HRESULT_(0x800401F9)
#endif

namespace platform {

namespace {

struct Value {
    std::string key;
    std::string name;
    std::string data;
};

bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// key is `parent` itself or lies below it.
bool IsKeyOrBelow(const std::string& key, const std::string& parent) {
    if (key.size() < parent.size() || strncasecmp(key.c_str(), parent.c_str(), parent.size()) != 0)
        return false;
    return key.size() == parent.size() || key[parent.size()] == '\\';
}

std::string Escape(const std::string& field) {
    std::string out;
    for (char c : field) {
        switch (c) {
        case '%': out += "%25"; break;
        case '\t': out += "%09"; break;
        case '\r': out += "%0D"; break;
        case '\n': out += "%0A"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::string Unescape(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '%' && i + 2 < field.size()) {
            const std::string hex = field.substr(i + 1, 2);
            char* end = nullptr;
            const long v = std::strtol(hex.c_str(), &end, 16);
            if (end == hex.c_str() + 2) {
                out += static_cast<char>(v);
                i += 2;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// The values in the store; a missing file is an empty store.  Lines that do
// not have three fields are skipped.
std::vector<Value> Load(const std::string& path) {
    std::vector<Value> values;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return values;
    std::string content;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) content.append(buffer, n);
    std::fclose(f);

    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        const std::string line = content.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        const std::size_t tab1 = line.find('\t');
        const std::size_t tab2 = tab1 == std::string::npos ? std::string::npos : line.find('\t', tab1 + 1);
        if (tab2 == std::string::npos) continue;
        values.push_back({Unescape(line.substr(0, tab1)), Unescape(line.substr(tab1 + 1, tab2 - tab1 - 1)),
                          Unescape(line.substr(tab2 + 1))});
    }
    return values;
}

bool Save(const std::string& path, const std::vector<Value>& values) {
    const std::string temp = path + ".tmp" + std::to_string(static_cast<long>(getpid()));
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fputs("# COM class registrations (key TAB value name TAB data)\n", f) >= 0;
    for (const Value& v : values) {
        const std::string line = Escape(v.key) + "\t" + Escape(v.name) + "\t" + Escape(v.data) + "\n";
        ok = ok && std::fwrite(line.data(), 1, line.size(), f) == line.size();
    }
    ok = std::fclose(f) == 0 && ok;
    if (ok && std::rename(temp.c_str(), path.c_str()) == 0) return true;
    std::remove(temp.c_str());
    return false;
}

const Value* Find(const std::vector<Value>& values, const std::string& key, const std::string& name) {
    for (const Value& v : values)
        if (SameText(v.key, key) && SameText(v.name, name)) return &v;
    return nullptr;
}

void Set(std::vector<Value>& values, const std::string& key, const std::string& name, const std::string& data) {
    for (Value& v : values) {
        if (SameText(v.key, key) && SameText(v.name, name)) {
            v.data = data;
            return;
        }
    }
    values.push_back({key, name, data});
}

// Removes the key and everything below it; true when anything went.
bool RemoveTree(std::vector<Value>& values, const std::string& key) {
    const std::size_t before = values.size();
    std::vector<Value> kept;
    for (Value& v : values)
        if (!IsKeyOrBelow(v.key, key)) kept.push_back(std::move(v));
    values.swap(kept);
    return values.size() != before;
}

// A ProgID is one registry key name: not empty, no separator.
bool IsKeyName(const std::string& name) { return !name.empty() && name.find('\\') == std::string::npos; }

}  // namespace

std::string ComRegistryStorePath() {
    std::string path;
    if (GetEnvironmentText("MV_COM_REGISTRY", &path)) return path;
    std::string home;
    if (GetEnvironmentText("HOME", &home)) return home + (home.back() == '/' ? "" : "/") + ".mv_com_registry";
    return "/tmp/mv_com_registry";
}

HRESULT RegisterInprocServer(const InprocServerRegistration& registration) {
    if (!IsKeyName(registration.progId) || registration.modulePath.empty()) return E_INVALIDARG;
    const std::string path = ComRegistryStorePath();
    std::vector<Value> values = Load(path);
    const std::string clsidText = GuidToString(registration.clsid);
    const std::string clsidKey = "CLSID\\" + clsidText;
    Set(values, registration.progId, "", registration.className);
    Set(values, registration.progId + "\\CLSID", "", clsidText);
    Set(values, clsidKey, "", registration.className);
    Set(values, clsidKey + "\\ProgID", "", registration.progId);
    Set(values, clsidKey + "\\InprocServer32", "", registration.modulePath);
    if (!registration.threadingModel.empty())
        Set(values, clsidKey + "\\InprocServer32", "ThreadingModel", registration.threadingModel);
    return Save(path, values) ? S_OK : SELFREG_E_CLASS;
}

HRESULT UnregisterInprocServer(const GUID& clsid, const std::string& progId) {
    const std::string path = ComRegistryStorePath();
    std::vector<Value> values = Load(path);
    const std::string clsidText = GuidToString(clsid);
    bool changed = RemoveTree(values, "CLSID\\" + clsidText);
    if (IsKeyName(progId)) {
        const Value* named = Find(values, progId + "\\CLSID", "");
        if (named == nullptr || SameText(named->data, clsidText)) changed = RemoveTree(values, progId) || changed;
    }
    if (!changed) return S_OK;  // nothing was registered: nothing to write
    return Save(path, values) ? S_OK : SELFREG_E_CLASS;
}

HRESULT CLSIDFromProgIDText(const char* progId, CLSID* clsid) {
    if (clsid == nullptr) return E_INVALIDARG;
    if (progId == nullptr || !IsKeyName(progId)) return CO_E_CLASSSTRING;
    const std::vector<Value> values = Load(ComRegistryStorePath());
    const Value* named = Find(values, std::string(progId) + "\\CLSID", "");
    GUID parsed;
    if (named == nullptr || !GuidFromString(named->data, &parsed)) return CO_E_CLASSSTRING;
    *clsid = parsed;
    return S_OK;
}

namespace {

// The class's module from the store, its DllGetClassObject, its factory.
HRESULT CreateFromStore(const std::vector<Value>& values, REFCLSID clsid, REFIID riid, void** ppv) {
    const std::string serverKey = "CLSID\\" + GuidToString(clsid) + "\\InprocServer32";
    const Value* server = Find(values, serverKey, "");
    if (server == nullptr || server->data.empty()) return REGDB_E_CLASSNOTREG;

    // Kept loaded for the life of the process (see the header).
    LibraryHandle module = LoadDynamicLibrary(server->data.c_str());
    if (module == nullptr) return CO_E_DLLNOTFOUND;
    using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    auto getClassObject = reinterpret_cast<GetClassObjectFn>(ResolveExport(module, "DllGetClassObject"));
    if (getClassObject == nullptr) return CO_E_ERRORINDLL;

    IClassFactory* factory = nullptr;
    HRESULT result = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(result)) return result;
    if (factory == nullptr) return E_UNEXPECTED;
    result = factory->CreateInstance(nullptr, riid, ppv);
    factory->Release();
    if (FAILED(result)) *ppv = nullptr;
    return result;
}

const char kMachineRoot[] = "HKEY_LOCAL_MACHINE\\";

}  // namespace

HRESULT CreateInstanceByProgID(const char* progId, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (progId == nullptr) return E_INVALIDARG;
    CLSID clsid;
    const HRESULT hr = CLSIDFromProgIDText(progId, &clsid);
    if (FAILED(hr)) return hr;
    return CreateFromStore(Load(ComRegistryStorePath()), clsid, riid, ppv);
}

HRESULT CreateInstanceByCLSID(REFCLSID clsid, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    return CreateFromStore(Load(ComRegistryStorePath()), clsid, riid, ppv);
}

RegistryRead ReadMachineRegistryText(const std::string& keyPath, const std::string& valueName, std::string* value) {
    const std::vector<Value> values = Load(ComRegistryStorePath());
    const std::string key = kMachineRoot + keyPath;
    if (const Value* found = Find(values, key, valueName)) {
        if (value != nullptr) *value = found->data;
        return RegistryRead::Found;
    }
    // The store keeps values only: a key is there while anything lies in or below it.
    for (const Value& v : values)
        if (IsKeyOrBelow(v.key, key)) return RegistryRead::NoValue;
    return RegistryRead::NoKey;
}

HRESULT WriteMachineRegistryText(const std::string& keyPath, const std::string& valueName,
                                 const std::string& value) {
    if (keyPath.empty()) return E_INVALIDARG;
    const std::string path = ComRegistryStorePath();
    std::vector<Value> values = Load(path);
    Set(values, kMachineRoot + keyPath, valueName, value);
    return Save(path, values) ? S_OK : REGDB_E_WRITEREGDB;
}

HRESULT DeleteMachineRegistryKey(const std::string& keyPath) {
    if (keyPath.empty()) return E_INVALIDARG;
    const std::string path = ComRegistryStorePath();
    std::vector<Value> values = Load(path);
    if (!RemoveTree(values, kMachineRoot + keyPath)) return S_OK;
    return Save(path, values) ? S_OK : REGDB_E_WRITEREGDB;
}

}  // namespace platform

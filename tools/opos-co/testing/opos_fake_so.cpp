// A service object for the control object's binding tests: it knows the
// names of MV_Changer's 24 methods except one that the test chooses, reports
// the version the test chooses, answers OpenService with the result the test
// chooses, and logs the methods called; DirectIO answers through its
// references.  Registered by the test under its own
// class and the ProgID "MVTest.FakeCashChangerSO".
#include <atomic>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>

#include "interfaces/opos_methods.h"
#include "platform/callconv.h"
#include "platform/com.h"
#include "platform/class_factory.h"
#include "platform/com_registry.h"
#include "platform/dynlib.h"
#include "platform/thread.h"
#include "tools/opos-co/testing/opos_fake_so.h"

namespace {

// Each method's DISPID is its index in this table plus one, so the first name gets 1 and 0 is
// never handed out; the count comes from the array's size.
constexpr auto& kNames = opos::kServiceObjectMethods;
constexpr int kNameCount = static_cast<int>(sizeof kNames / sizeof kNames[0]);

// Guards every g_ value below, which the exported FakeSOConfigure and FakeSOLog and the object's
// own calls share, possibly from different threads.
platform::Mutex g_mutex;
// Empty means every name in kNames is known.
std::wstring g_missing;          // the name it does not know
std::int32_t g_version = 1006000;
std::int32_t g_openResult = 0;
std::string g_log;

// Compares without regard to case and is true only when both strings end together: "open" matches
// "Open", but "Open" does not match "OpenService".
bool SameName(const wchar_t* a, const wchar_t* b) {
    for (; *a != L'\0' && *b != L'\0'; ++a, ++b)
        if (std::towlower(static_cast<wint_t>(*a)) != std::towlower(static_cast<wint_t>(*b))) return false;
    return *a == *b;
}

// Keeps only the low byte of each wide character.
std::string Narrow(const wchar_t* text) {
    std::string out;
    for (; *text != L'\0'; ++text) out += static_cast<char>(*text);
    return out;
}

class FakeSO final : public IDispatch {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (count != nullptr) *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info != nullptr) *info = nullptr;
        return DISP_E_BADINDEX;
    }
    // The chosen missing name is checked before the table, so it is refused even though the table
    // holds it.
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        if (names == nullptr || ids == nullptr || count != 1) return E_INVALIDARG;
        platform::MutexGuard guard(g_mutex);
        ids[0] = DISPID_UNKNOWN;
        if (!g_missing.empty() && SameName(names[0], g_missing.c_str())) return DISP_E_UNKNOWNNAME;
        for (int i = 0; i < kNameCount; ++i) {
            if (SameName(names[0], kNames[i])) {
                ids[0] = i + 1;
                return S_OK;
            }
        }
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO*, UINT*) override {
        // Only DISPIDs that GetIDsOfNames can hand out, 1 to kNameCount, map back to a name.
        if (dispid < 1 || dispid > kNameCount) return DISP_E_MEMBERNOTFOUND;
        const std::string name = Narrow(kNames[dispid - 1]);
        std::int32_t answer = 0;
        {
            platform::MutexGuard guard(g_mutex);
            std::string entry = name;
            // Logs GetPropertyNumber with its argument, for example "GetPropertyNumber(8);", and
            // answers the configured version only when that argument is 8.
            if (name == "GetPropertyNumber" && params != nullptr && params->cArgs == 1 &&
                V_VT(&params->rgvarg[0]) == VT_I4) {
                entry += "(" + std::to_string(V_I4(&params->rgvarg[0])) + ")";
                if (V_I4(&params->rgvarg[0]) == 8) answer = g_version;
            }
            // Every other method answers 0.
            if (name == "OpenService") answer = g_openResult;
            g_log += entry + ";";
        }
        // DirectIO answers through its references: data + 1, "echo:" + text.
        if (name == "DirectIO" && params != nullptr && params->cArgs == 3 &&
            V_VT(&params->rgvarg[1]) == (VT_BYREF | VT_I4) && V_VT(&params->rgvarg[0]) == (VT_BYREF | VT_BSTR)) {
            *V_I4REF(&params->rgvarg[1]) += 1;
            // rgvarg holds the arguments last first, so rgvarg[1] is Data and rgvarg[0] is String;
            // the old BSTR is freed and replaced, so with Data 4 and "x" the caller gets back 5
            // and "echo:x".
            BSTR* text = V_BSTRREF(&params->rgvarg[0]);
            std::wstring echoed = L"echo:";
            if (*text != nullptr) echoed.append(*text, SysStringLen(*text));
            SysFreeString(*text);
            *text = SysAllocStringLen(echoed.data(), static_cast<UINT>(echoed.size()));
        }
        // Every method answers a VT_I4 when a result is asked for.
        if (result != nullptr) {
            VariantInit(result);
            V_VT(result) = VT_I4;
            V_I4(result) = answer;
        }
        return S_OK;
    }

private:
    std::atomic<ULONG> refs_{1};
};

// The object starts with one reference; QueryInterface adds the caller's and Release drops the
// first, so a failed QueryInterface deletes it.
HRESULT CreateFakeSO(REFIID riid, void** ppv) {
    FakeSO* object = new FakeSO;
    const HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

// No unload count: the fake stays loaded.
platform::ServerClassFactory g_factory(&CreateFakeSO, nullptr, nullptr);

}  // namespace

#if defined(_WIN32)
#define FAKE_EXPORT
#else
#define FAKE_EXPORT MV_EXPORT
#endif

extern "C" {

// Always refuses, so the library is never unloaded.
FAKE_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow() { return S_FALSE; }

// *ppv is cleared before the class is checked, so a refused request still leaves it null.
FAKE_EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(rclsid, opos_fake_so::kClsid)) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

// The module path is taken from the address of this function, so it names whichever file this code
// was loaded from.
FAKE_EXPORT HRESULT STDAPICALLTYPE DllRegisterServer() {
    platform::InprocServerRegistration registration;
    registration.clsid = opos_fake_so::kClsid;
    registration.progId = opos_fake_so::kProgId;
    registration.className = opos_fake_so::kProgId;
    registration.modulePath = platform::ModuleFileNameOfAddress(reinterpret_cast<const void*>(&DllRegisterServer));
    registration.threadingModel = "Apartment";
    return platform::RegisterInprocServer(registration);
}

FAKE_EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer() {
    return platform::UnregisterInprocServer(opos_fake_so::kClsid, opos_fake_so::kProgId);
}

// Resets the fake between tests: a null or empty missingName makes every name known, each byte
// becomes one wide character, and the log starts empty.
FAKE_EXPORT void MV_STDCALL FakeSOConfigure(const char* missingName, std::int32_t version, std::int32_t openResult) {
    platform::MutexGuard guard(g_mutex);
    g_missing.clear();
    for (const char* p = missingName; p != nullptr && *p != '\0'; ++p) g_missing += static_cast<wchar_t>(*p);
    g_version = version;
    g_openResult = openResult;
    g_log.clear();
}

// Copies at most size - 1 bytes and a terminator, but returns the full log length, so a caller can
// see truncation: a 20-byte log with size 8 copies 7 bytes and returns 20; with a null buffer it
// only returns the length.
FAKE_EXPORT std::int32_t MV_STDCALL FakeSOLog(char* buffer, std::int32_t size) {
    platform::MutexGuard guard(g_mutex);
    if (buffer != nullptr && size > 0) {
        const std::size_t n = g_log.size() < static_cast<std::size_t>(size - 1) ? g_log.size() : size - 1;
        std::memcpy(buffer, g_log.data(), n);
        buffer[n] = '\0';
    }
    return static_cast<std::int32_t>(g_log.size());
}

}  // extern "C"

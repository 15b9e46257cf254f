// A fake control object for the tests: an IDispatch that knows the three
// event methods "SOData", "SOStatusUpdate" and "SODirectIO", checks the shape
// of every call it gets, records the calls with their arguments, and can be
// told to fail a lookup or a call, or to run a hook inside a call.
//
// In blocking mode it behaves like the standard control object towards other
// threads: a call from a thread other than its owner's is handed to the
// owner and the caller waits, without a time-out, until the owner calls
// Pump.  Calls on the owner's own thread run at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/com.h"
#include "platform/text.h"

namespace fake_co {

// One event as the fake received it.
struct Call {
    std::string method;        // "SOData", "SOStatusUpdate" or "SODirectIO"
    std::int32_t number = 0;   // first parameter
    std::int32_t data = 0;     // SODirectIO: the value behind the reference
    std::string text;          // SODirectIO: the BSTR, as ANSI text
    std::wstring wideText;     // SODirectIO: the BSTR as it came
    bool crossThread = false;  // came from a thread other than the owner's

    bool operator==(const Call& other) const {
        return method == other.method && number == other.number && data == other.data && text == other.text;
    }
};

inline Call Data(std::int32_t amount) {
    Call call;
    call.method = "SOData";
    call.number = amount;
    return call;
}
inline Call Status(std::int32_t status) {
    Call call;
    call.method = "SOStatusUpdate";
    call.number = status;
    return call;
}
inline Call DirectIO(std::int32_t number, std::int32_t data, const std::string& text) {
    Call call;
    call.method = "SODirectIO";
    call.number = number;
    call.data = data;
    call.text = text;
    return call;
}

inline std::ostream& operator<<(std::ostream& out, const Call& call) {
    out << call.method << "(" << call.number;
    if (call.method == "SODirectIO") out << ", " << call.data << ", \"" << call.text << "\"";
    return out << ")";
}

class FakeControlObject : public IDispatch {
public:
    // Dispatch ids that the fake hands out: not 1, 2, 3, so that a caller
    // that does not use the looked-up id is caught.
    static constexpr DISPID kDispidData = 701;
    static constexpr DISPID kDispidStatusUpdate = 702;
    static constexpr DISPID kDispidDirectIO = 703;

    FakeControlObject() : owner_(std::this_thread::get_id()) {}
    virtual ~FakeControlObject() = default;
    FakeControlObject(const FakeControlObject&) = delete;
    FakeControlObject& operator=(const FakeControlObject&) = delete;

    // ---- configuration -------------------------------------------------

    // The name is not known from now on: its lookup fails with the result.
    void ForgetName(const std::string& name, HRESULT result = DISP_E_UNKNOWNNAME) {
        std::lock_guard<std::mutex> guard(mutex_);
        lookupFailures_[name] = result;
    }
    // The next `count` calls fail with the result; DISP_E_EXCEPTION fills the
    // exception information with allocated strings, as a control object does.
    void FailCalls(HRESULT result, int count = 1) {
        std::lock_guard<std::mutex> guard(mutex_);
        failResult_ = result;
        failCount_ = count;
    }
    // Runs inside every call, after it has been recorded, on the thread that
    // services the call.
    void SetHook(std::function<void(const Call&)> hook) {
        std::lock_guard<std::mutex> guard(mutex_);
        hook_ = std::move(hook);
    }
    void SetBlocking(bool blocking) { blocking_ = blocking; }

    // ---- what happened ---------------------------------------------------

    std::vector<Call> Calls() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }
    // Violations of the calling convention that the fake noticed; empty when
    // every call was well formed.
    std::vector<std::string> Problems() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return problems_;
    }
    ULONG References() const { return refs_.load(); }

    // Services the calls that other threads are waiting in; returns how many.
    // Only the owner's thread calls this.
    int Pump() {
        int served = 0;
        for (;;) {
            Pending* pending = nullptr;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                if (pending_.empty()) break;
                pending = pending_.front();
                pending_.pop_front();
            }
            pending->result = Serve(pending->dispid, pending->params, pending->excepInfo, true);
            {
                std::lock_guard<std::mutex> guard(mutex_);
                pending->done = true;
            }
            served_.notify_all();
            ++served;
        }
        return served;
    }
    // Number of calls waiting for Pump.
    std::size_t Waiting() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return pending_.size();
    }

    // ---- IUnknown ----------------------------------------------------------

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
            *object = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The test owns the object; the count only shows that nobody keeps one.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; }

    // ---- IDispatch ------------------------------------------------------------

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (count != nullptr) *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info != nullptr) *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                            DISPID* ids) override {
        if (!IsEqualIID(riid, IID_NULL)) Problem("GetIDsOfNames: riid is not IID_NULL");
        if (lcid != LOCALE_SYSTEM_DEFAULT) Problem("GetIDsOfNames: lcid is not LOCALE_SYSTEM_DEFAULT");
        if (count != 1 || names == nullptr || names[0] == nullptr || ids == nullptr) {
            Problem("GetIDsOfNames: not exactly one name");
            return E_INVALIDARG;
        }
        const std::string name = platform::WideToAnsi(names[0]);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            auto failure = lookupFailures_.find(name);
            if (failure != lookupFailures_.end()) {
                ids[0] = DISPID_UNKNOWN;
                return failure->second;
            }
        }
        if (name == "SOData") {
            ids[0] = kDispidData;
        } else if (name == "SOStatusUpdate") {
            ids[0] = kDispidStatusUpdate;
        } else if (name == "SODirectIO") {
            ids[0] = kDispidDirectIO;
        } else {
            Problem("GetIDsOfNames: asked for " + name);
            ids[0] = DISPID_UNKNOWN;
            return DISP_E_UNKNOWNNAME;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID dispid, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* excepInfo, UINT* argError) override {
        if (!IsEqualIID(riid, IID_NULL)) Problem("Invoke: riid is not IID_NULL");
        if (lcid != LOCALE_SYSTEM_DEFAULT) Problem("Invoke: lcid is not LOCALE_SYSTEM_DEFAULT");
        if (flags != DISPATCH_METHOD) Problem("Invoke: not DISPATCH_METHOD");
        if (result != nullptr) Problem("Invoke: a result variant was requested");
        if (argError == nullptr) Problem("Invoke: no place for the argument-error index");
        if (excepInfo == nullptr) Problem("Invoke: no exception information");
        if (excepInfo != nullptr &&
            (excepInfo->bstrSource != nullptr || excepInfo->bstrDescription != nullptr ||
             excepInfo->bstrHelpFile != nullptr))
            Problem("Invoke: exception information not cleared");

        if (!blocking_ || std::this_thread::get_id() == owner_) return Serve(dispid, params, excepInfo, false);

        // Like the standard control object: hand the call to the owner's
        // thread and wait for it, however long that takes.
        Pending pending{dispid, params, excepInfo};
        std::unique_lock<std::mutex> lock(mutex_);
        pending_.push_back(&pending);
        served_.wait(lock, [&pending] { return pending.done; });
        return pending.result;
    }

private:
    struct Pending {
        DISPID dispid;
        DISPPARAMS* params;
        EXCEPINFO* excepInfo;
        HRESULT result = S_OK;
        bool done = false;
    };

    void Problem(const std::string& text) {
        std::lock_guard<std::mutex> guard(mutex_);
        problems_.push_back(text);
    }

    static bool IsI4(const VARIANTARG& arg) { return arg.vt == VT_I4; }

    HRESULT Serve(DISPID dispid, DISPPARAMS* params, EXCEPINFO* excepInfo, bool crossThread) {
        Call call;
        call.crossThread = crossThread;
        UINT expected = 0;
        switch (dispid) {
            case kDispidData: call.method = "SOData"; expected = 1; break;
            case kDispidStatusUpdate: call.method = "SOStatusUpdate"; expected = 1; break;
            case kDispidDirectIO: call.method = "SODirectIO"; expected = 3; break;
            default: Problem("Invoke: unknown dispid " + std::to_string(dispid)); return DISP_E_MEMBERNOTFOUND;
        }
        if (params == nullptr || params->cArgs != expected || params->rgvarg == nullptr) {
            Problem("Invoke: " + call.method + " with a wrong argument count");
            return DISP_E_BADPARAMCOUNT;
        }
        if (params->cNamedArgs != 0) {
            Problem("Invoke: " + call.method + " with named arguments");
            return DISP_E_NONAMEDARGS;
        }
        // Arguments stand last first.
        const VARIANTARG* args = params->rgvarg;
        if (expected == 1) {
            if (!IsI4(args[0])) {
                Problem("Invoke: " + call.method + " argument is not VT_I4");
                return DISP_E_BADVARTYPE;
            }
            call.number = args[0].lVal;
        } else {
            if (!IsI4(args[2]) || args[1].vt != (VT_BYREF | VT_I4) || args[1].plVal == nullptr ||
                args[0].vt != VT_BSTR) {
                Problem("Invoke: SODirectIO arguments are not (VT_I4, VT_BYREF|VT_I4, VT_BSTR)");
                return DISP_E_BADVARTYPE;
            }
            call.number = args[2].lVal;
            call.data = *args[1].plVal;
            *args[1].plVal = -7777;  // an application may write it; the service object must not care
            BSTR text = args[0].bstrVal;
            if (text == nullptr) {
                Problem("Invoke: SODirectIO text is a null BSTR");
            } else {
                const UINT length = SysStringLen(text);
                if (text[length] != 0) Problem("Invoke: SODirectIO BSTR is not terminated");
                call.wideText.assign(text, length);
                call.text = platform::WideToAnsi(text, length);
            }
        }

        std::function<void(const Call&)> hook;
        HRESULT outcome = S_OK;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            calls_.push_back(call);
            hook = hook_;
            if (failCount_ > 0) {
                --failCount_;
                outcome = failResult_;
            }
        }
        if (hook) hook(call);
        if (outcome == DISP_E_EXCEPTION && excepInfo != nullptr) {
            excepInfo->scode = E_FAIL;
            excepInfo->bstrSource = SysAllocString(L"FakeControlObject");
            excepInfo->bstrDescription = SysAllocString(L"The application's event handler failed.");
            excepInfo->bstrHelpFile = SysAllocString(L"fake.hlp");
        }
        return outcome;
    }

    const std::thread::id owner_;
    std::atomic<bool> blocking_{false};
    std::atomic<ULONG> refs_{0};

    mutable std::mutex mutex_;
    std::condition_variable served_;
    std::deque<Pending*> pending_;
    std::vector<Call> calls_;
    std::vector<std::string> problems_;
    std::map<std::string, HRESULT> lookupFailures_;
    HRESULT failResult_ = S_OK;
    int failCount_ = 0;
    std::function<void(const Call&)> hook_;
};

}  // namespace fake_co

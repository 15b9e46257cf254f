// The OPOS CashChanger control object: binds a service object through the
// OPOS device entry, forwards methods and properties to it by name, and
// raises its events to connected sinks on the thread that created it.
//
// Threads.  The object belongs to its creating thread.  The service object's
// entry points ("SOData", "SOStatusUpdate", "SODirectIO") called on that
// thread raise the event at once, inside the call.  Called on any other
// thread, the event is put in the relay's list, a call is posted to the
// creating thread's mailbox, and the caller waits without a time-out until
// that thread pumps and the sinks have run.  While FreezeEvents is set the
// waiting events are held (the posted call leaves them in the list) and
// posted again when the freeze ends.  ReleaseDevice and Close first let every
// waiting caller go (their events are dropped, the callers return success),
// the caller whose event the sinks are handling at that moment too (a
// handler may release), refuse new ones, and only then call the service
// object: a device library whose release joins its callback thread cannot
// hang them.  So the sinks get a copy of a cross-thread event, and what they
// answer goes back only to a caller that still waits.
//
// The relay is the only thing the device threads touch: it is reference
// counted apart from the control object, so that a posted call that runs
// after the control object is gone finds no owner and does nothing.
#include "tools/opos-co/co.h"

#include <atomic>
#include <cwctype>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "interfaces/opos.h"
#include "platform/class_factory.h"
#include "platform/com_registry.h"
#include "platform/com_util.h"
#include "platform/dynlib.h"
#include "platform/message_pump.h"
#include "platform/thread.h"
#include "tools/opos-co/co_ids.h"

namespace opos_co_server {

namespace {

// Counts live control objects plus module locks: the constructor and LockModule add one, the
// destructor and UnlockModule take one away, and LiveReferences reports the sum.
std::atomic<long> g_liveReferences{0};

// Used for every GetIDsOfNames and Invoke sent to the service object and to the sinks.
constexpr LCID kLocale = LOCALE_USER_DEFAULT;

// ---- the binding order of the service object's methods ------------------------

enum SOMethod {
    // The values index both kSONames and soIds_. Bind resolves names in this order and stops at
    // the first unknown one, so a service object counts only by how long a prefix of this order it
    // knows. NamesNeeded is measured against that prefix, so new methods must go at the end.
    kCOFreezeEvents,
    kGetPropertyNumber,
    kSetPropertyNumber,
    kGetPropertyString,
    kSetPropertyString,
    kOpenService,
    kCheckHealth,
    kClaimDevice,
    kCloseService,
    kDirectIO,
    kReleaseDevice,
    kDispenseCash,
    kDispenseChange,
    kReadCashCounts,
    kClearInput,
    kBeginDeposit,
    kEndDeposit,
    kFixDeposit,
    kPauseDeposit,
    kResetStatistics,
    kRetrieveStatistics,
    kUpdateStatistics,
    kCompareFirmwareVersion,
    kUpdateFirmware,
    kAdjustCashCounts,
    // Sizes kSONames and soIds_; it is not a method.
    kSOMethodCount
};

// One entry per SOMethod value: the name that is tried first and, when the service object does not
// know it, the older spelling.
struct SOName {
    const wchar_t* name;
    const wchar_t* olderName;  // the name before release 1.5, tried when the first is unknown
};

// Entry i belongs to SOMethod i. Only ClaimDevice, CloseService and ReleaseDevice carry an older
// name, so a service object that knows "Claim" still binds kClaimDevice.
const SOName kSONames[kSOMethodCount] = {
    {L"COFreezeEvents", nullptr},  {L"GetPropertyNumber", nullptr},  {L"SetPropertyNumber", nullptr},
    {L"GetPropertyString", nullptr}, {L"SetPropertyString", nullptr}, {L"OpenService", nullptr},
    {L"CheckHealth", nullptr},     {L"ClaimDevice", L"Claim"},       {L"CloseService", L"Close"},
    {L"DirectIO", nullptr},        {L"ReleaseDevice", L"Release"},   {L"DispenseCash", nullptr},
    {L"DispenseChange", nullptr},  {L"ReadCashCounts", nullptr},     {L"ClearInput", nullptr},
    {L"BeginDeposit", nullptr},    {L"EndDeposit", nullptr},         {L"FixDeposit", nullptr},
    {L"PauseDeposit", nullptr},    {L"ResetStatistics", nullptr},    {L"RetrieveStatistics", nullptr},
    {L"UpdateStatistics", nullptr}, {L"CompareFirmwareVersion", nullptr}, {L"UpdateFirmware", nullptr},
    {L"AdjustCashCounts", nullptr},
};

// How many names of the order a service object of release 1.minor must have.
int NamesNeeded(long minor) {
    // Each answer is a prefix length of SOMethod. For minor 4 or lower it is 14, which is
    // kCOFreezeEvents through kReadCashCounts. Minor 5 to 7 adds ClearInput through PauseDeposit
    // (19). Minor 8 adds the three statistics methods (22). Minor 9 and 10 add the two firmware
    // methods (24), and anything later needs all 25. Bind first asks with 0, before the version is
    // known.
    if (minor <= 4) return 14;
    if (minor <= 7) return 19;
    if (minor == 8) return 22;
    if (minor <= 10) return 24;
    return 25;
}

// ---- the default interface's members ------------------------------------------

enum class Member { Method, Property, Entry };
// The value type of a property: it picks the coercion used on a put and the VARIANT type returned
// on a get.
enum class Type { None, Long, Bool, Text };
// Properties with this pidx are never sent to the service object; InvokeProperty answers them from
// constants or openResult_.
constexpr LONG kOwn = -1;  // answered by the control object itself

// One row of the dispatch table: lookups by name and by DISPID both return a pointer to a row.
struct MemberInfo {
    const wchar_t* name;
    DISPID dispid;
    Member member;
    Type type;      // properties: the value's type
    LONG pidx;      // properties: the service object's index, or kOwn
    bool writable;  // properties
};

// Each DISPID must appear once, because FindMember returns the first match. Method DISPIDs must
// also appear in InvokeMethod's kShapes, or the call answers DISP_E_MEMBERNOTFOUND. The Entry rows
// are the calls the service object makes back into this object to report events; the CO-side
// methods reach the service object through soIds_, never through this table.
const MemberInfo kMembers[] = {
    {L"CheckHealth", 31, Member::Method, Type::Long, 0, false},
    {L"ClaimDevice", 32, Member::Method, Type::Long, 0, false},
    {L"ClearInput", 33, Member::Method, Type::Long, 0, false},
    {L"Close", 35, Member::Method, Type::Long, 0, false},
    {L"DirectIO", 36, Member::Method, Type::Long, 0, false},
    {L"Open", 37, Member::Method, Type::Long, 0, false},
    {L"ReleaseDevice", 38, Member::Method, Type::Long, 0, false},
    {L"DispenseCash", 70, Member::Method, Type::Long, 0, false},
    {L"DispenseChange", 71, Member::Method, Type::Long, 0, false},
    {L"ReadCashCounts", 72, Member::Method, Type::Long, 0, false},
    {L"BeginDeposit", 73, Member::Method, Type::Long, 0, false},
    {L"EndDeposit", 74, Member::Method, Type::Long, 0, false},
    {L"FixDeposit", 75, Member::Method, Type::Long, 0, false},
    {L"PauseDeposit", 76, Member::Method, Type::Long, 0, false},
    {L"BinaryConversion", 11, Member::Property, Type::Bool, opos::PIDX_BinaryConversion, true},
    {L"CapPowerReporting", 12, Member::Property, Type::Long, opos::PIDX_CapPowerReporting, false},
    {L"CheckHealthText", 13, Member::Property, Type::Text, opos::PIDX_CheckHealthText, false},
    {L"Claimed", 14, Member::Property, Type::Bool, opos::PIDX_Claimed, false},
    {L"DataCount", 15, Member::Property, Type::Long, opos::PIDX_DataCount, false},
    {L"DataEventEnabled", 16, Member::Property, Type::Bool, opos::PIDX_DataEventEnabled, true},
    {L"DeviceEnabled", 17, Member::Property, Type::Bool, opos::PIDX_DeviceEnabled, true},
    {L"FreezeEvents", 18, Member::Property, Type::Bool, opos::PIDX_FreezeEvents, true},
    {L"PowerNotify", 20, Member::Property, Type::Long, opos::PIDX_PowerNotify, true},
    {L"PowerState", 21, Member::Property, Type::Long, opos::PIDX_PowerState, false},
    {L"ResultCode", 22, Member::Property, Type::Long, opos::PIDX_ResultCode, false},
    {L"ResultCodeExtended", 23, Member::Property, Type::Long, opos::PIDX_ResultCodeExtended, false},
    {L"State", 24, Member::Property, Type::Long, opos::PIDX_State, false},
    {L"ControlObjectDescription", 25, Member::Property, Type::Text, kOwn, false},
    {L"ControlObjectVersion", 26, Member::Property, Type::Long, kOwn, false},
    {L"ServiceObjectDescription", 27, Member::Property, Type::Text, opos::PIDX_ServiceObjectDescription, false},
    {L"ServiceObjectVersion", 28, Member::Property, Type::Long, opos::PIDX_ServiceObjectVersion, false},
    {L"DeviceDescription", 29, Member::Property, Type::Text, opos::PIDX_DeviceDescription, false},
    {L"DeviceName", 30, Member::Property, Type::Text, opos::PIDX_DeviceName, false},
    {L"OpenResult", 49, Member::Property, Type::Long, kOwn, false},
    {L"AsyncMode", 50, Member::Property, Type::Bool, opos::PIDXChan_AsyncMode, true},
    {L"AsyncResultCode", 51, Member::Property, Type::Long, opos::PIDXChan_AsyncResultCode, false},
    {L"AsyncResultCodeExtended", 52, Member::Property, Type::Long, opos::PIDXChan_AsyncResultCodeExtended, false},
    {L"CapDiscrepancy", 53, Member::Property, Type::Bool, opos::PIDXChan_CapDiscrepancy, false},
    {L"CapEmptySensor", 54, Member::Property, Type::Bool, opos::PIDXChan_CapEmptySensor, false},
    {L"CapFullSensor", 55, Member::Property, Type::Bool, opos::PIDXChan_CapFullSensor, false},
    {L"CapNearEmptySensor", 56, Member::Property, Type::Bool, opos::PIDXChan_CapNearEmptySensor, false},
    {L"CapNearFullSensor", 57, Member::Property, Type::Bool, opos::PIDXChan_CapNearFullSensor, false},
    {L"CurrencyCashList", 58, Member::Property, Type::Text, opos::PIDXChan_CurrencyCashList, false},
    {L"CurrencyCode", 59, Member::Property, Type::Text, opos::PIDXChan_CurrencyCode, true},
    {L"CurrencyCodeList", 60, Member::Property, Type::Text, opos::PIDXChan_CurrencyCodeList, false},
    {L"CurrentExit", 61, Member::Property, Type::Long, opos::PIDXChan_CurrentExit, true},
    {L"DeviceExits", 62, Member::Property, Type::Long, opos::PIDXChan_DeviceExits, false},
    {L"DeviceStatus", 63, Member::Property, Type::Long, opos::PIDXChan_DeviceStatus, false},
    {L"ExitCashList", 64, Member::Property, Type::Text, opos::PIDXChan_ExitCashList, false},
    {L"FullStatus", 65, Member::Property, Type::Long, opos::PIDXChan_FullStatus, false},
    {L"CapDeposit", 80, Member::Property, Type::Bool, opos::PIDXChan_CapDeposit, false},
    {L"CapDepositDataEvent", 81, Member::Property, Type::Bool, opos::PIDXChan_CapDepositDataEvent, false},
    {L"CapPauseDeposit", 82, Member::Property, Type::Bool, opos::PIDXChan_CapPauseDeposit, false},
    {L"CapRepayDeposit", 83, Member::Property, Type::Bool, opos::PIDXChan_CapRepayDeposit, false},
    {L"DepositAmount", 84, Member::Property, Type::Long, opos::PIDXChan_DepositAmount, false},
    {L"DepositCashList", 85, Member::Property, Type::Text, opos::PIDXChan_DepositCashList, false},
    {L"DepositCodeList", 86, Member::Property, Type::Text, opos::PIDXChan_DepositCodeList, false},
    {L"DepositCounts", 87, Member::Property, Type::Text, opos::PIDXChan_DepositCounts, false},
    {L"DepositStatus", 88, Member::Property, Type::Long, opos::PIDXChan_DepositStatus, false},
    {L"SOData", kSOData, Member::Entry, Type::None, 0, false},
    {L"SODirectIO", kSODirectIO, Member::Entry, Type::None, 0, false},
    {L"SOStatusUpdate", kSOStatusUpdate, Member::Entry, Type::None, 0, false},
};

// A linear scan over kMembers; an unknown DISPID gives null, which Invoke turns into
// DISP_E_MEMBERNOTFOUND.
const MemberInfo* FindMember(DISPID dispid) {
    for (const MemberInfo& m : kMembers)
        if (m.dispid == dispid) return &m;
    return nullptr;
}

// Automation names compare without regard to case.
bool SameName(const wchar_t* a, const wchar_t* b) {
    // Compares character by character after towlower and stops at the first terminator on either
    // side.
    for (; *a != L'\0' && *b != L'\0'; ++a, ++b)
        if (std::towlower(static_cast<wint_t>(*a)) != std::towlower(static_cast<wint_t>(*b))) return false;
    // Both strings must end together, so "Open" does not match "OpenResult": the loop stops with
    // *a at L'\0' and *b at L'R'.
    return *a == *b;
}

const MemberInfo* FindMember(const wchar_t* name) {
    // A null name matches nothing, so GetIDsOfNames reports DISPID_UNKNOWN and DISP_E_UNKNOWNNAME.
    if (name == nullptr) return nullptr;
    for (const MemberInfo& m : kMembers)
        if (SameName(m.name, name)) return &m;
    return nullptr;
}

// ---- VARIANT helpers -----------------------------------------------------------

VARIANT LongArg(LONG value) {
    // A VT_I4 holds no allocation, so the VARIANTs built here need no VariantClear.
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_I4;
    V_I4(&v) = value;
    return v;
}

// A scalar argument at position `index` (first parameter 0), coerced to vt.
HRESULT ArgAs(DISPPARAMS* params, UINT index, VARTYPE vt, VARIANT* out, UINT* argErr) {
    // DISPPARAMS lists the arguments last first, so parameter index i lives at rgvarg[cArgs - 1 -
    // i]. For DirectIO with three arguments, index 0 (Command) is rgvarg[2] and index 2 (String)
    // is rgvarg[0]. Callers must already have checked that cArgs is greater than index.
    // VariantChangeType also follows VT_BYREF sources. A BSTR result is a new copy that the caller
    // must clear.
    VariantInit(out);
    VARIANTARG* source = &params->rgvarg[params->cArgs - 1 - index];
    const HRESULT hr = VariantChangeType(out, source, 0, vt);
    if (FAILED(hr)) {
        // argErr gets the rgvarg position of the failing argument, not the parameter index, as
        // IDispatch defines it.
        if (argErr != nullptr) *argErr = params->cArgs - 1 - index;
        return DISP_E_TYPEMISMATCH;
    }
    return S_OK;
}

// A by-reference argument: the caller's VT_BYREF|vt, or the variant that a
// VT_BYREF|VT_VARIANT points at.  Null when the argument has another type.
VARIANT* RefTarget(VARIANTARG* arg, VARTYPE vt) {
    // Two caller shapes are accepted. One is a direct VT_BYREF of the type. The other is
    // VT_BYREF|VT_VARIANT, which a script's ByRef Variant produces; the inner variant is returned
    // when it holds the type by value or by reference. For example, a Variant holding a VT_I4
    // comes back as the inner VARIANT, and callers then write into its V_I4.
    if (V_VT(arg) == (VT_BYREF | vt)) return arg;
    if (V_VT(arg) == (VT_BYREF | VT_VARIANT) && V_VARIANTREF(arg) != nullptr) {
        VARIANT* inner = V_VARIANTREF(arg);
        if (V_VT(inner) == vt || V_VT(inner) == (VT_BYREF | vt)) return inner;
    }
    return nullptr;
}

// Reads either shape RefTarget returns. A null target, or a by-reference slot with a null pointer,
// reads as 0.
LONG ReadLongRef(VARIANT* target) {
    if (target == nullptr) return 0;
    if (V_VT(target) & VT_BYREF) return V_I4REF(target) != nullptr ? *V_I4REF(target) : 0;
    return V_I4(target);
}

// A null target is ignored, so callers can write back unconditionally even when the argument came
// by value and RefTarget gave null.
void WriteLongRef(VARIANT* target, LONG value) {
    if (target == nullptr) return;
    if (V_VT(target) & VT_BYREF) {
        if (V_I4REF(target) != nullptr) *V_I4REF(target) = value;
    } else {
        V_I4(target) = value;
    }
}

// Gives the address of the caller's BSTR in either shape, so callers free the old string and store
// the new one in place.
BSTR* BstrSlot(VARIANT* target) {
    if (target == nullptr) return nullptr;
    if (V_VT(target) & VT_BYREF) return V_BSTRREF(target);
    return &V_BSTR(target);
}

// SysFreeString accepts null, so a zero-initialised EXCEPINFO that no one filled can be cleared
// too. Resetting it afterwards keeps a second clear from freeing the strings twice.
void ClearExcepInfo(EXCEPINFO& info) {
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    info = EXCEPINFO();
}

// ---- events on their way to the sinks --------------------------------------------

struct EventCall {
    DISPID event;  // kDataEvent, kDirectIOEvent, kStatusUpdateEvent
    // The first argument of the service object's call; every sink receives it by value.
    LONG number = 0;
    LONG data = 0;      // DirectIOEvent: in and out
    std::wstring text;  // DirectIOEvent: in and out
    bool done = false;  // cross-thread calls: guarded by the relay's mutex
};

class CashChangerCO;

// What device threads share with the creating thread.
class EventRelay {
public:
    // The reference count starts at 1, and that reference belongs to the control object, which
    // drops it in its destructor. accepting_ stays false until a claim succeeds, so cross-thread
    // events before that are dropped.
    explicit EventRelay(CashChangerCO* owner, platform::CallMailbox* mailbox) : owner_(owner), mailbox_(mailbox) {}

    // The count is shared by the control object, every pending post of Service and every
    // InvokeEntry caller on a device thread. Whichever releases last deletes the relay.
    void AddRef() { ++refs_; }
    void Release() {
        if (--refs_ == 0) delete this;
    }

    // On a device thread: hands the event to the creating thread and waits
    // until it has been raised or dropped.
    void RaiseFromOtherThread(EventCall& call) {
        // The mutex is held from the push through the post. The wait below releases it, so Service
        // and DropWaitingLocked can take it and set done. The EventCall lives on the caller's
        // stack and waiting_ holds its address, so this function must not return while the address
        // is still listed.
        platform::MutexGuard guard(mutex_);
        if (owner_ == nullptr || !accepting_) return;  // dropped: the sender goes on
        waiting_.push_back(&call);
        // This is the reference of the posted Service call, and Service drops it when it ends.
        AddRef();
        if (!mailbox_->Post(&EventRelay::Service, this)) {
            waiting_.pop_back();
            refs_--;  // the post's reference; ours is held by the caller
            return;
        }
        while (!call.done) changed_.Wait(mutex_);
    }

    // On the creating thread.
    void SetAccepting(bool accepting) {
        // A successful claim turns this on. Close and ReleaseDevice turn it off before they call
        // the service object, and turning it off lets every waiting caller go at once.
        platform::MutexGuard guard(mutex_);
        accepting_ = accepting;
        if (!accepting) DropWaitingLocked();
    }
    // Freezing needs nothing more, because Service already leaves events in waiting_ while frozen_
    // is set. Thawing with events held needs a fresh post, because the earlier posts found frozen_
    // and returned without raising anything.
    void SetFrozen(bool frozen) {
        platform::MutexGuard guard(mutex_);
        frozen_ = frozen;
        if (frozen || waiting_.empty() || owner_ == nullptr) return;
        // The held events go out at the next pump, as the posts that held
        // them would have.
        AddRef();
        // Without a post the held events would never be served, so their callers are let go
        // instead of waiting forever.
        if (!mailbox_->Post(&EventRelay::Service, this)) {
            refs_--;
            DropWaitingLocked();
        }
    }
    // The control object is going: nothing more is raised.
    void Detach() {
        // Called from the control object's destructor. With owner_ null, RaiseFromOtherThread
        // returns before it touches the mailbox, and Service stops at its first check. The cleared
        // mailbox_ is therefore never used again.
        platform::MutexGuard guard(mutex_);
        owner_ = nullptr;
        accepting_ = false;
        mailbox_ = nullptr;
        DropWaitingLocked();
    }

private:
    ~EventRelay() = default;

    // The caller must hold mutex_. Removing the raising_ entries as well means that when the sinks
    // of an event in flight finish, Service finds no entry and writes no answer into a caller that
    // has already returned.
    void DropWaitingLocked() {
        for (EventCall* call : waiting_) call->done = true;
        waiting_.clear();
        for (const Raising& r : raising_) r.call->done = true;
        raising_.clear();
        changed_.Broadcast();
    }

    // A posted call, on the creating thread.
    static void Service(void* context);

    // An event whose sinks run now (several with nested pumps); the number
    // tells it from a later event at the same address.
    struct Raising {
        // Points at the waiting caller's EventCall, which is valid only while the entry is listed.
        EventCall* call;
        // Comes from ++lastRaising_. A released caller's stack slot can be reused by a later event
        // at the same address, and the number keeps Service from answering the wrong one.
        unsigned long long number;
    };

    std::atomic<long> refs_{1};
    platform::Mutex mutex_;
    platform::ConditionVariable changed_;
    // Events in arrival order; Service raises them from the front.
    std::deque<EventCall*> waiting_;
    // A vector, not a single slot: a sink that pumps messages can run Service again inside
    // FireToSinks, which stacks several entries.
    std::vector<Raising> raising_;
    // Increased only under mutex_. It is 64 bits wide, so the numbers do not repeat in practice.
    unsigned long long lastRaising_ = 0;
    CashChangerCO* owner_;
    platform::CallMailbox* mailbox_;
    bool accepting_ = false;
    // Follows the service object's FreezeEvents as read back after each put, and is cleared when a
    // session closes.
    bool frozen_ = false;
};

// ---- the control object ------------------------------------------------------------

class CashChangerCO final : public IDispatch, public IConnectionPointContainer {
public:
    // refs_ starts at 1 for the creator; CreateControlObject drops that reference after
    // QueryInterface. The mailbox is made here, and OnCreatingThread compares the current thread
    // with the mailbox's owner. If either allocation fails, relay_ stays null and Ready reports
    // false.
    CashChangerCO() : point_(this) {
        ++g_liveReferences;
        mailbox_ = new (std::nothrow) platform::CallMailbox;
        if (mailbox_ != nullptr && mailbox_->Valid()) relay_ = new (std::nothrow) EventRelay(this, mailbox_);
    }

    // CreateControlObject refuses an object that is not Ready, so every other method may assume
    // that relay_ and mailbox_ are set.
    bool Ready() const { return relay_ != nullptr; }

    // ---- IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        // The CashChanger interface IID is answered with the IDispatch pointer: the interface is
        // reached only through Invoke.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, kIidCashChanger)) {
            *ppv = static_cast<IDispatch*>(this);
        } else if (IsEqualIID(riid, IID_IConnectionPointContainer)) {
            *ppv = static_cast<IConnectionPointContainer*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    // The count is read into left before any delete, so the object's memory is not touched after
    // it is freed.
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    // ---- IDispatch
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        // No type information is offered, so clients bind members through GetIDsOfNames.
        if (count == nullptr) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info != nullptr) *info = nullptr;
        return DISP_E_BADINDEX;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID,
                                            DISPID* ids) override {
        // IDispatch requires IID_NULL here, and Invoke checks the same thing.
        if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        // With no names there is nothing to look up.
        if (count == 0) return S_OK;
        if (names == nullptr || ids == nullptr) return E_POINTER;
        // No member has named parameters.
        for (UINT i = 1; i < count; ++i) ids[i] = DISPID_UNKNOWN;
        // ids[0] is filled even on failure. Extra parameter names make the call answer
        // DISP_E_UNKNOWNNAME, with their ids set to DISPID_UNKNOWN.
        const MemberInfo* member = FindMember(names[0]);
        ids[0] = member != nullptr ? member->dispid : DISPID_UNKNOWN;
        return member != nullptr && count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID dispid, REFIID riid, LCID, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO*, UINT* argErr) override;

    // ---- IConnectionPointContainer
    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override {
        // Connections are found only through FindConnectionPoint with the events IID.
        if (ppEnum != nullptr) *ppEnum = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
        if (ppCP == nullptr) return E_POINTER;
        if (!IsEqualIID(riid, kIidCashChangerEvents)) {
            *ppCP = nullptr;
            return CONNECT_E_NOCONNECTION;
        }
        *ppCP = &point_;
        AddRef();
        return S_OK;
    }

    // Raises one event to every sink, on the creating thread.
    void FireToSinks(EventCall& call);
    // Called by the relay's posted call.
    friend class EventRelay;

private:
    // An open device is closed with force first, so the service object is released while the relay
    // still exists. The relay is then detached before its reference is dropped: device threads
    // that still hold it raise nothing, and the mailbox, deleted next, is no longer referenced by
    // it. The sinks are released last.
    ~CashChangerCO() {
        if (open_) CloseDevice(true);
        if (relay_ != nullptr) {
            relay_->Detach();
            relay_->Release();
        }
        delete mailbox_;
        for (Sink& sink : sinks_) sink.dispatch->Release();
        --g_liveReferences;
    }

    // The connection point of the events interface; its references are the
    // control object's.
    class EventPoint final : public IConnectionPoint {
    public:
        // Holds the owner without a reference, because it is a member of that owner and shares its
        // lifetime.
        explicit EventPoint(CashChangerCO* owner) : owner_(owner) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
            if (ppv == nullptr) return E_POINTER;
            if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IConnectionPoint)) {
                *ppv = static_cast<IConnectionPoint*>(this);
                AddRef();
                return S_OK;
            }
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        // Counting is forwarded, so handing out this connection point keeps the whole control
        // object alive.
        ULONG STDMETHODCALLTYPE AddRef() override { return owner_->AddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return owner_->Release(); }
        HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override {
            if (iid == nullptr) return E_POINTER;
            *iid = kIidCashChangerEvents;
            return S_OK;
        }
        HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** container) override {
            if (container == nullptr) return E_POINTER;
            *container = owner_;
            // The container is the owner itself, so the owner's count is raised for the pointer
            // handed out.
            owner_->AddRef();
            return S_OK;
        }
        HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override {
            return owner_->Advise(sink, cookie);
        }
        HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override { return owner_->Unadvise(cookie); }
        HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) override {
            if (ppEnum != nullptr) *ppEnum = nullptr;
            return E_NOTIMPL;
        }

    private:
        CashChangerCO* owner_;
    };

    struct Sink {
        // Cookies start at 1 and grow by one for each Advise.
        DWORD cookie;
        // The reference obtained through QueryInterface for the events IID; Unadvise or the
        // destructor releases it.
        IDispatch* dispatch;
    };

    // The cookie is zeroed first, so every failure leaves 0. A sink must answer the events IID,
    // and the reference that comes back is the one stored, not the IUnknown that was passed in.
    HRESULT Advise(IUnknown* sink, DWORD* cookie) {
        if (cookie == nullptr) return E_POINTER;
        *cookie = 0;
        if (sink == nullptr) return E_POINTER;
        IDispatch* events = nullptr;
        if (FAILED(sink->QueryInterface(kIidCashChangerEvents, reinterpret_cast<void**>(&events))) ||
            events == nullptr)
            return CONNECT_E_CANNOTCONNECT;
        try {
            // The cookie number is taken before push_back. When the push throws, that number is
            // used up and the next Advise gets the one after it.
            sinks_.push_back({++lastCookie_, events});
        } catch (...) {
            events->Release();
            return E_OUTOFMEMORY;
        }
        *cookie = lastCookie_;
        return S_OK;
    }
    // The entry is erased before the release, so sinks_ no longer lists a pointer that the release
    // may free. An unknown cookie answers CONNECT_E_NOCONNECTION. A handler can unadvise during an
    // event because FireToSinks works on its own copy of the list.
    HRESULT Unadvise(DWORD cookie) {
        for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
            if (it->cookie != cookie) continue;
            IDispatch* gone = it->dispatch;
            sinks_.erase(it);
            gone->Release();
            return S_OK;
        }
        return CONNECT_E_NOCONNECTION;
    }

    // Compares the current thread with the mailbox's owner, which is the thread that built this
    // object.
    bool OnCreatingThread() const { return mailbox_->Owner() == platform::CurrentThreadKey(); }

    // Calls the service object's method; *answer (may be null) gets its result.
    HRESULT CallSO(SOMethod method, VARIANTARG* argsReversed, UINT count, VARIANT* answer) {
        // A method beyond the prefix Bind resolved keeps DISPID_UNKNOWN, so calling it answers
        // DISP_E_MEMBERNOTFOUND, just as every call does while so_ is null.
        if (so_ == nullptr || soIds_[method] == DISPID_UNKNOWN) return DISP_E_MEMBERNOTFOUND;
        // The arguments are already in DISPPARAMS order, last first. SetNumber, for example,
        // passes {value, pidx} for SetPropertyNumber(pidx, value).
        DISPPARAMS params = {argsReversed, nullptr, count, 0};
        EXCEPINFO info = EXCEPINFO();
        UINT argErr = 0;
        VARIANT local;
        VariantInit(&local);
        const HRESULT hr = so_->Invoke(soIds_[method], IID_NULL, kLocale, DISPATCH_METHOD, &params,
                                       answer != nullptr ? answer : &local, &info, &argErr);
        VariantClear(&local);
        ClearExcepInfo(info);
        return hr;
    }
    // A method of the service object that returns an OPOS result; a failed
    // call is OPOS_E_FAILURE.
    LONG CallSOResult(SOMethod method, VARIANTARG* argsReversed, UINT count) {
        // Either a failed Invoke or an answer that will not convert to VT_I4 yields
        // OPOS_E_FAILURE.
        VARIANT answer;
        VariantInit(&answer);
        HRESULT hr = CallSO(method, argsReversed, count, &answer);
        LONG value = opos::OPOS_E_FAILURE;
        if (SUCCEEDED(hr)) {
            VARIANT asLong;
            VariantInit(&asLong);
            if (SUCCEEDED(VariantChangeType(&asLong, &answer, 0, VT_I4))) value = V_I4(&asLong);
            VariantClear(&asLong);
        }
        VariantClear(&answer);
        return value;
    }
    // The service object's answer is the property value itself, so a failed call reads as the
    // OPOS_E_FAILURE code.
    LONG GetNumber(LONG pidx) {
        VARIANT arg = LongArg(pidx);
        return CallSOResult(kGetPropertyNumber, &arg, 1);
    }
    void SetNumber(LONG pidx, LONG value) {
        // args[1] is the first parameter (the index) and args[0] is the second (the value).
        VARIANT args[2] = {LongArg(value), LongArg(pidx)};
        CallSO(kSetPropertyNumber, args, 2, nullptr);
    }
    // Any failure, of the call or of the conversion, still returns S_OK with an empty string. Only
    // a failed allocation of that empty string gives E_OUTOFMEMORY.
    HRESULT GetText(LONG pidx, BSTR* text) {
        VARIANT arg = LongArg(pidx);
        VARIANT answer;
        VariantInit(&answer);
        VARIANT asText;
        VariantInit(&asText);
        HRESULT hr = CallSO(kGetPropertyString, &arg, 1, &answer);
        if (SUCCEEDED(hr)) hr = VariantChangeType(&asText, &answer, 0, VT_BSTR);
        VariantClear(&answer);
        if (FAILED(hr)) {
            *text = SysAllocString(L"");
            return *text != nullptr ? S_OK : E_OUTOFMEMORY;
        }
        *text = V_BSTR(&asText);  // ownership moves
        return S_OK;
    }
    void SetText(LONG pidx, BSTR text) {
        VARIANT args[2];
        VariantInit(&args[0]);
        V_VT(&args[0]) = VT_BSTR;
        // The caller keeps ownership of text, so args is never passed to VariantClear.
        V_BSTR(&args[0]) = text;  // borrowed: not cleared
        args[1] = LongArg(pidx);
        CallSO(kSetPropertyString, args, 2, nullptr);
    }

    LONG Open(BSTR deviceName);
    LONG Bind(const std::string& name, BSTR deviceName);
    LONG CloseDevice(bool force);
    // Releases the service object and marks the control object closed. It does not call
    // CloseService, so callers do that first where it is needed.
    void ForgetSO() {
        if (so_ != nullptr) so_->Release();
        so_ = nullptr;
        open_ = false;
    }

    HRESULT InvokeMethod(const MemberInfo& member, DISPPARAMS* params, VARIANT* result, UINT* argErr);
    HRESULT InvokeProperty(const MemberInfo& member, WORD flags, DISPPARAMS* params, VARIANT* result,
                           UINT* argErr);
    HRESULT InvokeEntry(const MemberInfo& member, DISPPARAMS* params, UINT* argErr);

    std::atomic<ULONG> refs_{1};
    // Initialised in the constructor's list with this, and handed out by FindConnectionPoint.
    EventPoint point_;
    platform::CallMailbox* mailbox_ = nullptr;
    EventRelay* relay_ = nullptr;
    std::vector<Sink> sinks_;
    DWORD lastCookie_ = 0;

    IDispatch* so_ = nullptr;
    // Filled by Bind. Entries past the resolved prefix stay DISPID_UNKNOWN, which CallSO treats as
    // a missing method.
    DISPID soIds_[kSOMethodCount];
    // Optional: looked up in Bind and used only by the OpenResult property.
    DISPID getOpenResultId_ = DISPID_UNKNOWN;
    bool open_ = false;
    // The result of the last Open call, success or not; OpenResult reports it when the service
    // object has no GetOpenResult to ask.
    LONG openResult_ = 0;
};

// The posted call's reference to the relay is carried in context and released at the end. Several
// posts can be pending at once, and later ones may find waiting_ empty and only release.
void EventRelay::Service(void* context) {
    EventRelay* relay = static_cast<EventRelay*>(context);
    // Serves one event per round. The lock is taken to take the event and again to answer it, but
    // never held while sinks run, because a handler may call ReleaseDevice or Close, and those
    // take mutex_ through SetAccepting.
    for (;;) {
        EventCall copy;
        Raising raising;
        CashChangerCO* owner;
        {
            platform::MutexGuard guard(relay->mutex_);
            owner = relay->owner_;
            // While frozen the events stay in waiting_, and SetFrozen(false) posts again for them.
            if (owner == nullptr || relay->frozen_ || relay->waiting_.empty()) break;
            EventCall* call = relay->waiting_.front();
            relay->waiting_.pop_front();
            try {
                // The sinks work on this copy, so a caller that is let go meanwhile, whose
                // EventCall then ceases to exist, is never written through.
                copy = *call;
                raising = {call, ++relay->lastRaising_};
                relay->raising_.push_back(raising);
            } catch (...) {
                // Only this event is dropped; the loop goes on with the next.
                call->done = true;  // dropped: no memory to raise it
                relay->changed_.Broadcast();
                continue;
            }
            owner->AddRef();  // a sink may let go of the control object
        }
        owner->FireToSinks(copy);
        owner->Release();
        // The number is searched because DropWaitingLocked may have cleared the entry meanwhile.
        // When it is not found the caller has already returned, and the sinks' answer in copy is
        // discarded.
        platform::MutexGuard guard(relay->mutex_);
        std::vector<Raising>& list = relay->raising_;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->number != raising.number) continue;
            // Still waiting (not let go meanwhile): the sinks' answer goes back.
            it->call->data = copy.data;
            it->call->text.swap(copy.text);
            it->call->done = true;
            list.erase(it);
            relay->changed_.Broadcast();
            break;
        }
    }
    // This can delete the relay when the control object is gone and no caller still holds it.
    relay->Release();
}

// Raises one event on the creating thread. For DirectIOEvent each sink sees the previous sink's
// answer: if the first sink sets Data to 5, the second receives 5, and call ends holding the last
// answer.
void CashChangerCO::FireToSinks(EventCall& call) {
    const wchar_t* eventName = call.event == kDataEvent       ? L"DataEvent"
                               : call.event == kDirectIOEvent ? L"DirectIOEvent"
                                                              : L"StatusUpdateEvent";
    // The sinks of this moment: a handler may advise or unadvise.
    std::vector<IDispatch*> sinks;
    try {
        // If the copy cannot be made, the event is raised to no sink.
        for (const Sink& sink : sinks_) sinks.push_back(sink.dispatch);
    } catch (...) {
        return;
    }
    // Each sink is kept alive for the whole round, even if a handler unadvises it.
    for (IDispatch* sink : sinks) sink->AddRef();

    for (IDispatch* sink : sinks) {
        // Rebuilt for every sink, because GetIDsOfNames takes a writable LPOLESTR. Twenty-four
        // characters hold "StatusUpdateEvent" (17) and its terminator, and the copy never fills
        // the last slot.
        OLECHAR name[24] = {};
        for (std::size_t i = 0; eventName[i] != L'\0' && i + 1 < sizeof name / sizeof name[0]; ++i)
            name[i] = static_cast<OLECHAR>(eventName[i]);
        LPOLESTR names[1] = {name};
        DISPID id = DISPID_UNKNOWN;
        const HRESULT lookup = sink->GetIDsOfNames(IID_NULL, names, 1, kLocale, &id);
        // A sink without name lookup is called with the event's own DISPID from call.event.
        if (lookup == E_NOTIMPL) {
            id = call.event;
        } else if (lookup != S_OK) {
            continue;  // a sink that does not know the event gets none
        }

        // Arguments are last first: args[2] is EventNumber, args[1] is Data and args[0] is String.
        // Other events use only args[0].
        VARIANTARG args[3];
        for (VARIANTARG& arg : args) VariantInit(&arg);
        DISPPARAMS params = {args, nullptr, 1, 0};
        LONG data = call.data;
        BSTR text = nullptr;
        if (call.event == kDirectIOEvent) {
            text = SysAllocStringLen(call.text.data(), static_cast<UINT>(call.text.size()));
            // EventNumber, Data by reference, String by reference.
            V_VT(&args[0]) = VT_BYREF | VT_BSTR;
            V_BSTRREF(&args[0]) = &text;
            V_VT(&args[1]) = VT_BYREF | VT_I4;
            V_I4REF(&args[1]) = &data;
            args[2] = LongArg(call.number);
            params.cArgs = 3;
        } else {
            args[0] = LongArg(call.number);
        }
        EXCEPINFO info = EXCEPINFO();
        UINT argErr = 0;
        // The HRESULT is ignored, so one failing sink does not keep the event from the rest.
        sink->Invoke(id, IID_NULL, kLocale, DISPATCH_METHOD, &params, nullptr, &info, &argErr);
        ClearExcepInfo(info);
        if (call.event == kDirectIOEvent) {
            call.data = data;
            // The sink may have replaced the BSTR through the reference, so the current string is
            // copied first and only then freed.
            call.text = platform::BstrToWide(text);
            SysFreeString(text);
        }
    }
    for (IDispatch* sink : sinks) sink->Release();
}

// ---- Open and Close ----------------------------------------------------------------

LONG CashChangerCO::Open(BSTR deviceName) {
    // Open while open is refused without touching openResult_. Every other attempt records its
    // result for OpenResult.
    if (open_) return opos::OPOS_E_ILLEGAL;
    const LONG result = Bind(platform::BstrToAnsi(deviceName), deviceName);
    openResult_ = result;
    return result;
}

LONG CashChangerCO::Bind(const std::string& name, BSTR deviceName) {
    const std::string classKey = kDeviceClassKey;
    // The name becomes part of a machine registry key path, so an empty name, or one containing a
    // backslash, is refused as OPOS_E_NOEXIST.
    if (name.empty() || name.find('\\') != std::string::npos) return opos::OPOS_E_NOEXIST;
    // A logical name maps to the device's key first.
    std::string device = name;
    std::string mapped;
    // A value named after the logical name under the class key redirects to a device key. It is
    // used only when it is non-empty and has no backslash; otherwise the name itself is the key.
    if (platform::ReadMachineRegistryText(classKey, name, &mapped) == platform::RegistryRead::Found &&
        !mapped.empty() && mapped.find('\\') == std::string::npos)
        device = mapped;
    std::string progId;
    // The device key's default value holds the service object's ProgID. No key means
    // OPOS_E_NOEXIST; a key without a value, or with an empty one, means OPOS_E_NOSERVICE.
    switch (platform::ReadMachineRegistryText(classKey + "\\" + device, "", &progId)) {
        case platform::RegistryRead::NoKey: return opos::OPOS_E_NOEXIST;
        case platform::RegistryRead::NoValue: return opos::OPOS_E_NOSERVICE;
        case platform::RegistryRead::Found: break;
    }
    if (progId.empty()) return opos::OPOS_E_NOSERVICE;

    IDispatch* so = nullptr;
    if (FAILED(platform::CreateInstanceByProgID(progId.c_str(), IID_IDispatch, reinterpret_cast<void**>(&so))) ||
        so == nullptr)
        return opos::OPOS_E_NOSERVICE;

    // The names one by one, in the fixed order, up to the first unknown one.
    int found = 0;
    // Cleared first, so ids left over from an earlier bind cannot lengthen the prefix.
    for (DISPID& id : soIds_) id = DISPID_UNKNOWN;
    // found ends as the length of the known prefix. A service object that answers "Claim" but not
    // "ClaimDevice" still gets soIds_[7]; one that knows neither stops the count at 7.
    for (int i = 0; i < kSOMethodCount; ++i) {
        const wchar_t* tries[2] = {kSONames[i].name, kSONames[i].olderName};
        for (const wchar_t* candidate : tries) {
            if (candidate == nullptr) continue;
            std::wstring copy(candidate);
            LPOLESTR names[1] = {&copy[0]};
            DISPID id = DISPID_UNKNOWN;
            if (so->GetIDsOfNames(IID_NULL, names, 1, kLocale, &id) == S_OK) {
                soIds_[i] = id;
                break;
            }
        }
        if (soIds_[i] == DISPID_UNKNOWN) break;
        ++found;
    }
    // Before the version is known, at least the release 1.0 to 1.4 set of 14 names is required.
    if (found < NamesNeeded(0)) {
        so->Release();
        return opos::OPOS_E_NOSERVICE;
    }
    {
        // A copy is made because GetIDsOfNames takes a writable string.
        std::wstring copy(L"GetOpenResult");
        LPOLESTR names[1] = {&copy[0]};
        if (so->GetIDsOfNames(IID_NULL, names, 1, kLocale, &getOpenResultId_) != S_OK)
            getOpenResultId_ = DISPID_UNKNOWN;
    }
    // Set before OpenService, because CallSO reads so_.
    so_ = so;

    // OpenService(DeviceClass, DeviceName, our IDispatch).
    platform::Bstr deviceClass(L"CashChanger");
    // Arguments are last first: args[2] is DeviceClass, args[1] is DeviceName and args[0] is this
    // control object's IDispatch, which the service object calls back for events.
    VARIANT args[3];
    for (VARIANT& arg : args) VariantInit(&arg);
    V_VT(&args[0]) = VT_DISPATCH;
    V_DISPATCH(&args[0]) = static_cast<IDispatch*>(this);
    V_VT(&args[1]) = VT_BSTR;
    V_BSTR(&args[1]) = deviceName;
    V_VT(&args[2]) = VT_BSTR;
    V_BSTR(&args[2]) = deviceClass.Get();
    VARIANT answer;
    VariantInit(&answer);
    const HRESULT hr = CallSO(kOpenService, args, 3, &answer);
    VARIANT asLong;
    VariantInit(&asLong);
    // A failed call, or an answer that will not convert, counts as OPOS_E_NOSERVICE.
    LONG opened = opos::OPOS_E_NOSERVICE;
    if (SUCCEEDED(hr) && SUCCEEDED(VariantChangeType(&asLong, &answer, 0, VT_I4))) opened = V_I4(&asLong);
    VariantClear(&answer);
    // OpenService did not succeed, so the service object is released without CloseService.
    if (opened != opos::OPOS_SUCCESS) {
        ForgetSO();
        return opened;
    }

    const LONG version = GetNumber(opos::PIDX_ServiceObjectVersion);
    // The version reads as major * 1000000 + minor * 1000 + build. For example 1014000 has major 1
    // and minor 14, so all 25 names are needed; 1008000 needs 22. Any major other than 1 is
    // refused, and because OpenService succeeded, CloseService is called first.
    if (version / 1000000 != 1 || found < NamesNeeded(version / 1000 % 1000)) {
        CallSO(kCloseService, nullptr, 0, nullptr);
        ForgetSO();
        return opos::OPOS_E_NOSERVICE;
    }
    open_ = true;
    return opos::OPOS_SUCCESS;
}

// Close, or the release of a control object that is still open (force: the
// service object goes even when it refuses to close, and clears its pointer
// to us as it is destroyed).
LONG CashChangerCO::CloseDevice(bool force) {
    // Waiting device-thread callers are let go before CloseService, so a device library whose
    // close waits for its callback thread does not wait on them.
    relay_->SetAccepting(false);
    const LONG result = CallSOResult(kCloseService, nullptr, 0);
    if (result != opos::OPOS_SUCCESS && !force) {
        // Still open (a deposit runs): its events keep coming.
        if (GetNumber(opos::PIDX_Claimed) != 0) relay_->SetAccepting(true);
        return result;
    }
    // Reached on success, or on any result when forced; the result is still returned to the
    // caller.
    ForgetSO();
    // A freeze belongs to the session: the next open starts unfrozen, as a
    // new service object does.
    relay_->SetFrozen(false);
    return result;
}

// ---- Invoke ------------------------------------------------------------------------

HRESULT CashChangerCO::Invoke(DISPID dispid, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                              EXCEPINFO*, UINT* argErr) {
    // Every call with an interface IID other than IID_NULL is refused, as IDispatch requires.
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    const MemberInfo* member = FindMember(dispid);
    if (member == nullptr) return DISP_E_MEMBERNOTFOUND;
    // A null DISPPARAMS is treated as a call with no arguments.
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    if (params == nullptr) params = &none;
    // Later code indexes rgvarg whenever cArgs is above zero, so that combination is refused here.
    if (params->cArgs > 0 && params->rgvarg == nullptr) return E_INVALIDARG;
    // Allocation failures from strings and vectors below become E_OUTOFMEMORY instead of leaving
    // through the COM call.
    try {
        switch (member->member) {
            case Member::Method:
                if ((flags & DISPATCH_METHOD) == 0) return DISP_E_MEMBERNOTFOUND;
                if (params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
                return InvokeMethod(*member, params, result, argErr);
            case Member::Property: return InvokeProperty(*member, flags, params, result, argErr);
            case Member::Entry:
                if ((flags & DISPATCH_METHOD) == 0) return DISP_E_MEMBERNOTFOUND;
                if (params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
                return InvokeEntry(*member, params, argErr);
        }
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    // The switch returns for every Member value, so this answers only a value outside the enum.
    return DISP_E_MEMBERNOTFOUND;
}

// kShapes gives each method's exact argument count and, when the first parameter is by value, its
// type. For example DirectIO (36) takes 3 arguments with Command as VT_I4, and its Data and String
// are handled by reference in its case. ReadCashCounts (72) takes 2 output arguments, so its first
// type is VT_EMPTY and nothing is coerced up front.
HRESULT CashChangerCO::InvokeMethod(const MemberInfo& member, DISPPARAMS* params, VARIANT* result, UINT* argErr) {
    struct Shape {
        DISPID dispid;
        UINT count;
        VARTYPE first;  // type of a by-value first argument, or VT_EMPTY
    };
    static const Shape kShapes[] = {
        {31, 1, VT_I4}, {32, 1, VT_I4}, {33, 0, VT_EMPTY}, {35, 0, VT_EMPTY}, {36, 3, VT_I4},
        {37, 1, VT_BSTR}, {38, 0, VT_EMPTY}, {70, 1, VT_BSTR}, {71, 1, VT_I4}, {72, 2, VT_EMPTY},
        {73, 0, VT_EMPTY}, {74, 1, VT_I4}, {75, 0, VT_EMPTY}, {76, 1, VT_I4},
    };
    const Shape* shape = nullptr;
    for (const Shape& s : kShapes)
        if (s.dispid == member.dispid) shape = &s;
    if (shape == nullptr) return DISP_E_MEMBERNOTFOUND;
    // There are no optional parameters: a short or long argument list answers
    // DISP_E_BADPARAMCOUNT.
    if (params->cArgs != shape->count) return DISP_E_BADPARAMCOUNT;

    VARIANT first;
    VariantInit(&first);
    if (shape->first != VT_EMPTY) {
        const HRESULT hr = ArgAs(params, 0, shape->first, &first, argErr);
        if (FAILED(hr)) return hr;
    }
    // Frees the coerced first argument, a BSTR for Open and DispenseCash, on every return path.
    struct ClearOnExit {
        VARIANT* v;
        ~ClearOnExit() { VariantClear(v); }
    } clearFirst{&first};

    // Only Open (37) runs while closed. Every other method then answers OPOS_E_CLOSED without a
    // call to the service object.
    LONG code = opos::OPOS_E_CLOSED;
    if (member.dispid == 37) {
        code = Open(V_BSTR(&first));
    } else if (!open_) {
        code = opos::OPOS_E_CLOSED;
    } else {
        switch (member.dispid) {
            case 31: {
                VARIANT a = LongArg(V_I4(&first));
                code = CallSOResult(kCheckHealth, &a, 1);
                break;
            }
            case 32: {
                VARIANT a = LongArg(V_I4(&first));
                code = CallSOResult(kClaimDevice, &a, 1);
                // Cross-thread events are accepted only after a successful claim.
                if (code == opos::OPOS_SUCCESS) relay_->SetAccepting(true);
                break;
            }
            case 33: code = CallSOResult(kClearInput, nullptr, 0); break;
            case 35: code = CloseDevice(false); break;
            case 38: {
                // As in CloseDevice, waiting callers are let go before the service object
                // releases. Accepting resumes only if the release failed and the device is still
                // claimed.
                relay_->SetAccepting(false);
                code = CallSOResult(kReleaseDevice, nullptr, 0);
                if (code != opos::OPOS_SUCCESS && GetNumber(opos::PIDX_Claimed) != 0) relay_->SetAccepting(true);
                break;
            }
            case 36: {
                // Data and String by reference, written back.
                VARIANT* dataRef = RefTarget(&params->rgvarg[1], VT_I4);
                VARIANT* textRef = RefTarget(&params->rgvarg[0], VT_BSTR);
                LONG data = 0;
                platform::Bstr text;
                if (dataRef != nullptr) {
                    data = ReadLongRef(dataRef);
                } else {
                    VARIANT v;
                    if (FAILED(ArgAs(params, 1, VT_I4, &v, argErr))) return DISP_E_TYPEMISMATCH;
                    data = V_I4(&v);
                }
                if (textRef != nullptr) {
                    BSTR* slot = BstrSlot(textRef);
                    // A copy, so the service object gets a string of its own that it may replace
                    // through the reference.
                    text = platform::Bstr::Copy(slot != nullptr ? *slot : nullptr);
                } else {
                    VARIANT v;
                    if (FAILED(ArgAs(params, 2, VT_BSTR, &v, argErr))) return DISP_E_TYPEMISMATCH;
                    text.Reset(V_BSTR(&v));
                }
                // sent is now owned here. After the call it either replaces the caller's string or
                // is freed.
                BSTR sent = text.Detach();
                VARIANT a[3];
                for (VARIANT& v : a) VariantInit(&v);
                V_VT(&a[0]) = VT_BYREF | VT_BSTR;
                V_BSTRREF(&a[0]) = &sent;
                V_VT(&a[1]) = VT_BYREF | VT_I4;
                V_I4REF(&a[1]) = &data;
                a[2] = LongArg(V_I4(&first));
                code = CallSOResult(kDirectIO, a, 3);
                // Does nothing when Data came by value, because dataRef is null then.
                WriteLongRef(dataRef, data);
                BSTR* slot = BstrSlot(textRef);
                if (slot != nullptr) {
                    SysFreeString(*slot);
                    *slot = sent;
                } else {
                    SysFreeString(sent);
                }
                break;
            }
            case 70: {
                VARIANT a;
                VariantInit(&a);
                V_VT(&a) = VT_BSTR;
                V_BSTR(&a) = V_BSTR(&first);
                code = CallSOResult(kDispenseCash, &a, 1);
                break;
            }
            case 71: {
                VARIANT a = LongArg(V_I4(&first));
                code = CallSOResult(kDispenseChange, &a, 1);
                break;
            }
            // Both parameters are outputs only. The service object starts from a null string and
            // VARIANT_FALSE, and its answers replace the caller's values when they came by
            // reference; otherwise they are freed or dropped.
            case 72: {
                VARIANT* countsRef = RefTarget(&params->rgvarg[1], VT_BSTR);
                VARIANT* flagRef = RefTarget(&params->rgvarg[0], VT_BOOL);
                BSTR counts = nullptr;
                VARIANT_BOOL discrepancy = VARIANT_FALSE;
                // a[1] is CashCounts, the first parameter, and a[0] is Discrepancy.
                VARIANT a[2];
                V_VT(&a[0]) = VT_BYREF | VT_BOOL;
                V_BOOLREF(&a[0]) = &discrepancy;
                V_VT(&a[1]) = VT_BYREF | VT_BSTR;
                V_BSTRREF(&a[1]) = &counts;
                code = CallSOResult(kReadCashCounts, a, 2);
                BSTR* slot = BstrSlot(countsRef);
                if (slot != nullptr) {
                    SysFreeString(*slot);
                    *slot = counts;
                } else {
                    SysFreeString(counts);
                }
                if (flagRef != nullptr) {
                    if (V_VT(flagRef) & VT_BYREF) {
                        if (V_BOOLREF(flagRef) != nullptr) *V_BOOLREF(flagRef) = discrepancy;
                    } else {
                        V_BOOL(flagRef) = discrepancy;
                    }
                }
                break;
            }
            case 73: code = CallSOResult(kBeginDeposit, nullptr, 0); break;
            case 74: {
                VARIANT a = LongArg(V_I4(&first));
                code = CallSOResult(kEndDeposit, &a, 1);
                break;
            }
            case 75: code = CallSOResult(kFixDeposit, nullptr, 0); break;
            case 76: {
                VARIANT a = LongArg(V_I4(&first));
                code = CallSOResult(kPauseDeposit, &a, 1);
                break;
            }
            default: return DISP_E_MEMBERNOTFOUND;
        }
    }
    // The OPOS code always comes back as a VT_I4 with S_OK; a failed device call is reported
    // through the code, not the HRESULT.
    if (result != nullptr) {
        VariantClear(result);
        *result = LongArg(code);
    }
    return S_OK;
}

HRESULT CashChangerCO::InvokeProperty(const MemberInfo& member, WORD flags, DISPPARAMS* params, VARIANT* result,
                                      UINT* argErr) {
    // A put takes exactly one value. The only named argument allowed is DISPID_PROPERTYPUT, which
    // callers pass for a put.
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
        if (!member.writable) return DISP_E_MEMBERNOTFOUND;
        if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
        if (params->cNamedArgs > 1 ||
            (params->cNamedArgs == 1 &&
             (params->rgdispidNamedArgs == nullptr || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)))
            return DISP_E_PARAMNOTFOUND;
        VARIANT value;
        const HRESULT hr = ArgAs(params, 0, member.type == Type::Text ? VT_BSTR : VT_I4, &value, argErr);
        if (FAILED(hr)) return hr;
        // While closed the put is accepted and dropped, and S_OK is still returned.
        if (open_) {
            if (member.type == Type::Text) {
                SetText(member.pidx, V_BSTR(&value));
            } else {
                // Booleans go to the service object as 1 or 0.
                const LONG number = member.type == Type::Bool ? (V_I4(&value) != 0 ? 1 : 0) : V_I4(&value);
                SetNumber(member.pidx, number);
                // The value is read back, so the relay follows what the service object accepted
                // rather than what was asked.
                if (member.pidx == opos::PIDX_FreezeEvents)
                    relay_->SetFrozen(GetNumber(opos::PIDX_FreezeEvents) != 0);
            }
        }
        VariantClear(&value);
        return S_OK;
    }
    if ((flags & DISPATCH_PROPERTYGET) == 0) return DISP_E_MEMBERNOTFOUND;
    if (params->cArgs != 0) return DISP_E_BADPARAMCOUNT;
    // A get with nowhere to put the value succeeds and does nothing.
    if (result == nullptr) return S_OK;
    VariantClear(result);

    if (member.type == Type::Text) {
        BSTR text = nullptr;
        // A constant string, the same while open or closed.
        if (member.pidx == kOwn) {
            text = SysAllocString(L"OPOS CashChanger control object (MintVault tests and demo)");
        } else if (open_) {
            GetText(member.pidx, &text);
        } else {
            text = SysAllocString(L"");
        }
        if (text == nullptr) return E_OUTOFMEMORY;
        V_VT(result) = VT_BSTR;
        V_BSTR(result) = text;
        return S_OK;
    }

    LONG number = 0;
    // In kMembers, 26 is ControlObjectVersion and 49 is OpenResult.
    if (member.dispid == 26) {
        number = kControlObjectVersion;
    } else if (member.dispid == 49) {
        number = openResult_;
        // While open, the service object's GetOpenResult is asked when it exists; if it fails, or
        // is missing, the result stored at Open is reported.
        if (open_ && getOpenResultId_ != DISPID_UNKNOWN) {
            DISPPARAMS noArgs = {nullptr, nullptr, 0, 0};
            VARIANT answer;
            VARIANT asLong;
            VariantInit(&answer);
            VariantInit(&asLong);
            EXCEPINFO info = EXCEPINFO();
            UINT err = 0;
            if (SUCCEEDED(so_->Invoke(getOpenResultId_, IID_NULL, kLocale, DISPATCH_METHOD, &noArgs, &answer, &info,
                                      &err)) &&
                SUCCEEDED(VariantChangeType(&asLong, &answer, 0, VT_I4)))
                number = V_I4(&asLong);
            VariantClear(&answer);
            ClearExcepInfo(info);
        }
    } else if (!open_) {
        // Closed: nobody to ask.
        if (member.pidx == opos::PIDX_ResultCode) number = opos::OPOS_E_CLOSED;
        // Every other numeric property reads 0 while closed.
        if (member.pidx == opos::PIDX_State) number = opos::OPOS_S_CLOSED;
    } else {
        number = GetNumber(member.pidx);
    }
    if (member.type == Type::Bool) {
        // Any non-zero number reads as VARIANT_TRUE.
        V_VT(result) = VT_BOOL;
        V_BOOL(result) = number != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    } else {
        *result = LongArg(number);
    }
    return S_OK;
}

// The service object calls this on any thread. The event's arguments are copied into a local
// EventCall; only the thread that created the object raises it to the sinks, and its answer is
// written back to the caller's reference arguments.
HRESULT CashChangerCO::InvokeEntry(const MemberInfo& member, DISPPARAMS* params, UINT* argErr) {
    EventCall call;
    call.event = member.dispid == kSOData ? kDataEvent : member.dispid == kSODirectIO ? kDirectIOEvent
                                                                                       : kStatusUpdateEvent;
    // DirectIO passes EventNumber, Data and String; SOData and SOStatusUpdate pass one number.
    const UINT expected = call.event == kDirectIOEvent ? 3 : 1;
    if (params->cArgs != expected) return DISP_E_BADPARAMCOUNT;
    VARIANT number;
    HRESULT hr = ArgAs(params, 0, VT_I4, &number, argErr);
    if (FAILED(hr)) return hr;
    call.number = V_I4(&number);
    VARIANT* dataRef = nullptr;
    VARIANT* textRef = nullptr;
    if (call.event == kDirectIOEvent) {
        // Last-first order: rgvarg[1] is Data and rgvarg[0] is String.
        dataRef = RefTarget(&params->rgvarg[1], VT_I4);
        textRef = RefTarget(&params->rgvarg[0], VT_BSTR);
        if (dataRef != nullptr) {
            call.data = ReadLongRef(dataRef);
        } else {
            VARIANT v;
            hr = ArgAs(params, 1, VT_I4, &v, argErr);
            if (FAILED(hr)) return hr;
            call.data = V_I4(&v);
        }
        VARIANT text;
        // String is always read through ArgAs, which also follows a by-reference argument; textRef
        // is kept only for the write-back.
        hr = ArgAs(params, 2, VT_BSTR, &text, argErr);
        if (FAILED(hr)) return hr;
        call.text = platform::BstrToWide(V_BSTR(&text));
        VariantClear(&text);
    }

    if (OnCreatingThread()) {
        FireToSinks(call);
    } else {
        // The relay is held for the whole wait, so it outlives a control object destroyed
        // meanwhile. Detach then lets this caller go.
        EventRelay* relay = relay_;
        relay->AddRef();
        relay->RaiseFromOtherThread(call);
        relay->Release();
    }
    // A dropped event leaves call unchanged, so the caller gets its own Data and String back.
    WriteLongRef(dataRef, call.data);
    // The sinks' answer in String goes back too, when it came by reference.
    if (BSTR* slot = BstrSlot(textRef)) {
        // When this allocation fails, the caller keeps its original string.
        BSTR answer = SysAllocStringLen(call.text.data(), static_cast<UINT>(call.text.size()));
        if (answer != nullptr) {
            SysFreeString(*slot);
            *slot = answer;
        }
    }
    // S_OK even when the event was dropped, as the relay's release rules promise the service
    // object.
    return S_OK;
}

// ---- the class factory ---------------------------------------------------------------

platform::ServerClassFactory g_factory(&CreateControlObject, &LockModule, &UnlockModule);

}  // namespace

// The constructor's reference is dropped after QueryInterface, so an object that was refused, or
// not Ready, is deleted here, and a granted one is held only by *ppv.
HRESULT CreateControlObject(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    CashChangerCO* object = new (std::nothrow) CashChangerCO;
    if (object == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = object->Ready() ? object->QueryInterface(riid, ppv) : E_FAIL;
    object->Release();
    return hr;
}

// The sum of live control objects and module locks.
long LiveReferences() { return g_liveReferences.load(); }
void LockModule() { ++g_liveReferences; }
void UnlockModule() { --g_liveReferences; }

// Only the CashChanger CLSID is served, and always by the one module-wide factory.
HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(rclsid, kClsidCashChanger)) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

HRESULT RegisterServer() {
    try {
        platform::InprocServerRegistration registration;
        registration.clsid = kClsidCashChanger;
        registration.progId = kProgId;
        registration.className = kProgId;
        // The path is found from the address of this function, so it is the module that holds this
        // code.
        registration.modulePath = platform::ModuleFileNameOfAddress(reinterpret_cast<const void*>(&RegisterServer));
        registration.threadingModel = kThreadingModel;
        // Without a module path no registration is written.
        if (registration.modulePath.empty()) return SELFREG_E_CLASS;
        return platform::RegisterInprocServer(registration);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT UnregisterServer() {
    // Undoes RegisterServer by CLSID and ProgID; allocation failures become E_OUTOFMEMORY.
    try {
        return platform::UnregisterInprocServer(kClsidCashChanger, kProgId);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace opos_co_server

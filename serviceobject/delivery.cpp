// Delivery of one event to the control object: its "SOData",
// "SOStatusUpdate" or "SODirectIO" method, looked up by name and called
// through IDispatch on every delivery (late binding; nothing is cached).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/com.h"
#include "platform/com_util.h"
#include "serviceobject/events.h"
#include "serviceobject/trace/trace.h"

namespace {

// Trace lines are composed in buffers of this size; a long DirectIO text is
// cut there.
constexpr std::size_t kTextBufferSize = 256;

// The outcomes of a failed lookup and of a failed call, each one whole
// sentence: the result text of every event is a fixed text.
#define MV_LOOKUP_FAILED "MVOposEvent::DeliverEvent: GetIDsOfNames failed: returned: "
#define MV_CALL_FAILED "MVOposEvent::DeliverEvent: Invoke failed: returned: "

const char* LookupFailedText(HRESULT result) {
    switch (result) {
        case S_OK: return MV_LOOKUP_FAILED "Ok.";
        case E_OUTOFMEMORY: return MV_LOOKUP_FAILED "Out of memory.";
        case DISP_E_UNKNOWNNAME: return MV_LOOKUP_FAILED "Unknown name specified.";
        case DISP_E_UNKNOWNLCID: return MV_LOOKUP_FAILED "Unknown LCID.";
        default: return MV_LOOKUP_FAILED "Unknown error.";
    }
}

const char* CallFailedText(HRESULT result) {
    switch (result) {
        case S_OK: return MV_CALL_FAILED "Ok.";
        case DISP_E_BADPARAMCOUNT:
            return MV_CALL_FAILED
                "The number of elements provided to DISPPARAMS is different from the number of arguments accepted by "
                "the method or property.";
        case DISP_E_BADVARTYPE:
            return MV_CALL_FAILED "One of the arguments in DISPPARAMS is not a valid variant type.";
        case DISP_E_EXCEPTION:
            return MV_CALL_FAILED
                "The application needs to raise an exception; the structure passed in pExcepInfo should be filled in.";
        case DISP_E_MEMBERNOTFOUND:
            return MV_CALL_FAILED
                "The requested member does not exist, or the call to Invoke tried to set the value of a read-only "
                "property.";
        case DISP_E_NONAMEDARGS:
            return MV_CALL_FAILED "This implementation of IDispatch does not support named arguments.";
        case DISP_E_OVERFLOW:
            return MV_CALL_FAILED "One of the arguments in DISPPARAMS could not be coerced to the specified type.";
        case DISP_E_PARAMNOTFOUND:
            return MV_CALL_FAILED "One of the parameter DISPIDs does not correspond to a parameter on the method.";
        case DISP_E_TYPEMISMATCH:
            return MV_CALL_FAILED
                "One or more of the arguments could not be coerced; the index of the first such argument is returned "
                "in puArgErr.";
        case DISP_E_UNKNOWNINTERFACE:
            return MV_CALL_FAILED "The interface identifier passed in riid is not IID_NULL.";
        case DISP_E_UNKNOWNLCID:
            return MV_CALL_FAILED
                "The member being invoked interprets string arguments according to the LCID, and the LCID is not "
                "recognized.";
        case DISP_E_PARAMNOTOPTIONAL: return MV_CALL_FAILED "A required parameter was omitted.";
        default: return MV_CALL_FAILED "Unknown Error.";
    }
}

#undef MV_LOOKUP_FAILED
#undef MV_CALL_FAILED

// "<head><number><tail>", cut where the buffer ends as snprintf cuts.  The
// data and status lines come with every event, and a formatted print of
// them costs more than the rest of the delivery.
void ComposeLine(char (&line)[kTextBufferSize], const char* head, std::int32_t number, const char* tail) {
    char digits[12];
    std::size_t count = sizeof digits;
    std::uint32_t magnitude = number < 0 ? 0u - static_cast<std::uint32_t>(number) : static_cast<std::uint32_t>(number);
    do {
        digits[--count] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (number < 0) digits[--count] = '-';

    std::size_t n = 0;
    const auto put = [&](const char* text, std::size_t length) {
        const std::size_t taken = std::min(length, sizeof line - 1 - n);
        std::memcpy(line + n, text, taken);
        n += taken;
    };
    put(head, std::strlen(head));
    put(digits + count, sizeof digits - count);
    put(tail, std::strlen(tail));
    line[n] = '\0';
}

// Frees what a control object may leave in the exception information.
void ClearExcepInfo(EXCEPINFO& info) {
    if (info.bstrSource != nullptr) SysFreeString(info.bstrSource);
    if (info.bstrDescription != nullptr) SysFreeString(info.bstrDescription);
    if (info.bstrHelpFile != nullptr) SysFreeString(info.bstrHelpFile);
    info.bstrSource = nullptr;
    info.bstrDescription = nullptr;
    info.bstrHelpFile = nullptr;
}

}  // namespace

bool EventItem::DeliverEvent(IDispatch* coDispatch, const char*& resultText) const {
    if (coDispatch == nullptr) {
        WriteTrace("MVOposEvent::DeliverEvent: No pointer to the Control Object. Returning false", TraceError);
        resultText = "No pointer to the Control Object.";
        return false;
    }

    const wchar_t* methodName;
    switch (type) {
        case Data: methodName = L"SOData"; break;
        case StatusUpdate: methodName = L"SOStatusUpdate"; break;
        case DirectIO: methodName = L"SODirectIO"; break;
        default:
            WriteTrace("MVOposEvent::DeliverEvent: Event type unknown", TraceError);
            resultText = "Unknown Event.";
            return false;
    }

    // GetIDsOfNames takes non-const names; the callee only reads them.
    OLECHAR nameBuffer[16] = {};
    for (std::size_t i = 0; methodName[i] != L'\0' && i + 1 < sizeof nameBuffer / sizeof nameBuffer[0]; ++i)
        nameBuffer[i] = static_cast<OLECHAR>(methodName[i]);
    LPOLESTR names[1] = {nameBuffer};
    DISPID dispid = 0;
    const HRESULT lookup = coDispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &dispid);
    if (lookup != S_OK) {
        WriteTrace("MVOposEvent::DeliverEvent: GetIDsOfNames failed. Returning false", TraceError);
        resultText = LookupFailedText(lookup);
        return false;
    }

    // The arguments, last parameter first, as Invoke expects them.
    VARIANTARG args[3];
    for (VARIANTARG& arg : args) VariantInit(&arg);
    DISPPARAMS params = {};
    params.rgvarg = args;
    params.rgdispidNamedArgs = nullptr;
    params.cNamedArgs = 0;
    LONG dataCopy = data;  // what the control object writes through the reference is not read back
    platform::Bstr textBstr;  // freed on return, after Invoke
    // The trace line is its prefix and the event's description text,
    // composed in one go and cut at the buffer's end (a separate cut of the
    // description text at the same size could never show behind the prefix).
    char line[kTextBufferSize];
    int formatted = 0;
    if (type == DirectIO) {
        textBstr = platform::Bstr(text);  // through the ANSI code page
        if (textBstr.IsNull()) {
            WriteTrace("MVOposEvent::DeliverEvent: Out of memory for the event text. Returning false", TraceError);
            resultText = "Out of memory.";
            return false;
        }
        args[2].vt = VT_I4;
        args[2].lVal = number;
        args[1].vt = VT_BYREF | VT_I4;
        args[1].plVal = &dataCopy;
        args[0].vt = VT_BSTR;
        args[0].bstrVal = textBstr.Get();
        params.cArgs = 3;
        formatted = std::snprintf(line, sizeof line,
                                  "MVOposEvent::DeliverEvent: Calling Invoke, Event=DirectIOEvent: EventNumber = %d, "
                                  "pData = %d, pString = %s",
                                  static_cast<int>(number), static_cast<int>(data), text.c_str());
    } else {
        args[0].vt = VT_I4;
        args[0].lVal = number;
        params.cArgs = 1;
        if (type == Data) {
            ComposeLine(line, "MVOposEvent::DeliverEvent: Calling Invoke, Event=DataEvent: Status (i.e. amount) = ",
                        number, "");
        } else {
            ComposeLine(line, "MVOposEvent::DeliverEvent: Calling Invoke, Event=StatusUpdateEvent: Status = ", number,
                        " (where 12 is low and 22 is high level warning)");
        }
    }
    if (formatted < 0)  // no description: the prefix alone, as an empty description gives
        std::snprintf(line, sizeof line, "%s", "MVOposEvent::DeliverEvent: Calling Invoke, Event=");
    WriteTrace(line, TraceOut);

    EXCEPINFO excepInfo = {};
    UINT argError = 0;
    const HRESULT call = coDispatch->Invoke(dispid, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, &params,
                                            nullptr, &excepInfo, &argError);
    ClearExcepInfo(excepInfo);
    textBstr.Reset();

    if (call != S_OK) {
        WriteTrace("MVOposEvent::DeliverEvent: Invoke failed. Returning false", TraceError);
        resultText = CallFailedText(call);
        return false;
    }
    resultText = "CO Event method was invoked.";
    return true;
}

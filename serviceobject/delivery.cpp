// Delivery of one event to the control object: its "SOData",
// "SOStatusUpdate" or "SODirectIO" method, looked up by name and called
// through IDispatch on every delivery (late binding; nothing is cached).
#include <cstdio>
#include <string>

#include "platform/com.h"
#include "platform/com_util.h"
#include "serviceobject/events.h"
#include "serviceobject/trace/trace.h"

namespace {

// Description texts and trace lines are composed in buffers of this size; a
// long DirectIO text is cut there.
constexpr std::size_t kTextBufferSize = 256;

const char* LookupErrorText(HRESULT result) {
    switch (result) {
        case S_OK: return "Ok.";
        case E_OUTOFMEMORY: return "Out of memory.";
        case DISP_E_UNKNOWNNAME: return "Unknown name specified.";
        case DISP_E_UNKNOWNLCID: return "Unknown LCID.";
        default: return "Unknown error.";
    }
}

const char* CallErrorText(HRESULT result) {
    switch (result) {
        case S_OK: return "Ok.";
        case DISP_E_BADPARAMCOUNT:
            return "The number of elements provided to DISPPARAMS is different from the number of arguments "
                   "accepted by the method or property.";
        case DISP_E_BADVARTYPE: return "One of the arguments in DISPPARAMS is not a valid variant type.";
        case DISP_E_EXCEPTION:
            return "The application needs to raise an exception; the structure passed in pExcepInfo should be "
                   "filled in.";
        case DISP_E_MEMBERNOTFOUND:
            return "The requested member does not exist, or the call to Invoke tried to set the value of a "
                   "read-only property.";
        case DISP_E_NONAMEDARGS: return "This implementation of IDispatch does not support named arguments.";
        case DISP_E_OVERFLOW: return "One of the arguments in DISPPARAMS could not be coerced to the specified type.";
        case DISP_E_PARAMNOTFOUND:
            return "One of the parameter DISPIDs does not correspond to a parameter on the method.";
        case DISP_E_TYPEMISMATCH:
            return "One or more of the arguments could not be coerced; the index of the first such argument is "
                   "returned in puArgErr.";
        case DISP_E_UNKNOWNINTERFACE: return "The interface identifier passed in riid is not IID_NULL.";
        case DISP_E_UNKNOWNLCID:
            return "The member being invoked interprets string arguments according to the LCID, and the LCID is "
                   "not recognized.";
        case DISP_E_PARAMNOTOPTIONAL: return "A required parameter was omitted.";
        default: return "Unknown Error.";
    }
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

bool EventItem::DeliverEvent(IDispatch* coDispatch, std::string& resultText) const {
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
        resultText = std::string("MVOposEvent::DeliverEvent: GetIDsOfNames failed: returned: ") +
                     LookupErrorText(lookup);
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
    char description[kTextBufferSize];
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
        if (std::snprintf(description, sizeof description, "DirectIOEvent: EventNumber = %d, pData = %d, pString = %s",
                          static_cast<int>(number), static_cast<int>(data), text.c_str()) < 0)
            description[0] = '\0';
    } else {
        args[0].vt = VT_I4;
        args[0].lVal = number;
        params.cArgs = 1;
        if (type == Data) {
            std::snprintf(description, sizeof description, "DataEvent: Status (i.e. amount) = %d",
                          static_cast<int>(number));
        } else {
            std::snprintf(description, sizeof description,
                          "StatusUpdateEvent: Status = %d (where 12 is low and 22 is high level warning)",
                          static_cast<int>(number));
        }
    }

    char line[kTextBufferSize];
    // Cut where the buffer ends (the result is checked so that the compiler
    // knows the cut is intended).
    if (std::snprintf(line, sizeof line, "MVOposEvent::DeliverEvent: Calling Invoke, Event=%s", description) < 0)
        line[0] = '\0';
    WriteTrace(line, TraceOut);

    EXCEPINFO excepInfo = {};
    UINT argError = 0;
    const HRESULT call = coDispatch->Invoke(dispid, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, &params,
                                            nullptr, &excepInfo, &argError);
    ClearExcepInfo(excepInfo);
    textBstr.Reset();

    if (call != S_OK) {
        WriteTrace("MVOposEvent::DeliverEvent: Invoke failed. Returning false", TraceError);
        resultText = std::string("MVOposEvent::DeliverEvent: Invoke failed: returned: ") + CallErrorText(call);
        return false;
    }
    resultText = "CO Event method was invoked.";
    return true;
}

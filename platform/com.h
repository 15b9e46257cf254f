// COM and OLE Automation: the subset that the service object, the bridge and
// their tests use.  On Windows these are the system's own headers.  Elsewhere
// a small layer of our own with the same names, shapes and semantics, so that
// dispatch tables, event delivery and fake control objects are one source.
//
// Natively OLECHAR is wchar_t (4 bytes), so a BSTR's byte length is four
// times its character count; code that needs a count uses SysStringLen.
// LONG, ULONG, DWORD and HRESULT are 32-bit on both sides but are 'long' on
// Windows and 'int' here: print them through a cast.
#pragma once

#if defined(_WIN32)

#include <windows.h>
#include <objbase.h>
#include <ole2.h>
#include <oleauto.h>
#include <oaidl.h>
#include <olectl.h>  // SELFREG_E_*

#else  // POSIX

#include <cstddef>
#include <cstdint>

// ---- basic types -----------------------------------------------------------

typedef std::int32_t HRESULT;
// Fixed widths keep struct layouts and union members the same size as the 32-bit Windows types, so
// the VARIANT and DISPPARAMS shapes match.
typedef std::int32_t LONG;
typedef std::uint32_t ULONG;
typedef std::uint32_t DWORD;
typedef std::uint16_t WORD;
typedef std::int16_t SHORT;
typedef std::uint16_t USHORT;
typedef std::uint8_t BYTE;
typedef char CHAR;
typedef int BOOL;
typedef int INT;
typedef unsigned int UINT;
typedef std::int64_t LONGLONG;
typedef std::uint64_t ULONGLONG;
typedef float FLOAT;
typedef double DOUBLE;
typedef void* LPVOID;
typedef void* PVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef wchar_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef DWORD LCID;
typedef LONG SCODE;
typedef LONG DISPID;
typedef DISPID MEMBERID;
typedef wchar_t OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef OLECHAR* BSTR;
typedef short VARIANT_BOOL;
typedef unsigned short VARTYPE;
typedef double DATE;

// Currency: a 64-bit integer scaled by 10000.
union CY {
    // Lo and Hi are the low and high 32-bit halves of int64 only on a little-endian target. The
    // value is scaled by 10000, so 1.5 currency units is stored as 15000.
    struct {
        ULONG Lo;
        LONG Hi;
    };
    LONGLONG int64;
};

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// A true VARIANT_BOOL is -1, all bits set, not TRUE (1), so comparing a VARIANT_BOOL with TRUE
// fails for a true value.
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

// ---- calling conventions and declaration helpers ---------------------------

#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
// These expand to plain virtual declarations and definitions because STDMETHODCALLTYPE is empty
// natively, so an interface declared with them compiles on both platforms.
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
// extern "C" linkage keeps exported entry points such as DllGetClassObject unmangled, so a loader
// can resolve them by name.
#define STDAPI extern "C" HRESULT STDAPICALLTYPE
#define STDAPI_(type) extern "C" type STDAPICALLTYPE

// ---- HRESULT values --------------------------------------------------------

#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
// Only the sign bit decides. S_FALSE (1) counts as success, and any code with the top bit set
// counts as failure.
#define FAILED(hr) (((HRESULT)(hr)) < 0)
// Pasting a u suffix makes hex codes above INT32_MAX unsigned literals, which the cast wraps to
// negative HRESULTs. For example, 0x80004005u becomes -2147467259.
#define MV_HRESULT_(value) ((HRESULT)(value##u))

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL MV_HRESULT_(0x80004001)
#define E_NOINTERFACE MV_HRESULT_(0x80004002)
#define E_POINTER MV_HRESULT_(0x80004003)
#define E_ABORT MV_HRESULT_(0x80004004)
#define E_FAIL MV_HRESULT_(0x80004005)
#define E_UNEXPECTED MV_HRESULT_(0x8000FFFF)
#define E_ACCESSDENIED MV_HRESULT_(0x80070005)
#define E_OUTOFMEMORY MV_HRESULT_(0x8007000E)
#define E_INVALIDARG MV_HRESULT_(0x80070057)
#define CLASS_E_NOAGGREGATION MV_HRESULT_(0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE MV_HRESULT_(0x80040111)
#define REGDB_E_CLASSNOTREG MV_HRESULT_(0x80040154)
#define CO_E_NOTINITIALIZED MV_HRESULT_(0x800401F0)
#define CO_E_CLASSSTRING MV_HRESULT_(0x800401F3)
#define CO_E_DLLNOTFOUND MV_HRESULT_(0x800401F8)
#define CO_E_ERRORINDLL MV_HRESULT_(0x800401F9)
#define REGDB_E_READREGDB MV_HRESULT_(0x80040150)
#define REGDB_E_WRITEREGDB MV_HRESULT_(0x80040151)
#define REGDB_E_KEYMISSING MV_HRESULT_(0x80040152)
#define SELFREG_E_TYPELIB MV_HRESULT_(0x80040200)
#define SELFREG_E_CLASS MV_HRESULT_(0x80040201)
#define DISP_E_UNKNOWNINTERFACE MV_HRESULT_(0x80020001)
#define DISP_E_MEMBERNOTFOUND MV_HRESULT_(0x80020003)
#define DISP_E_PARAMNOTFOUND MV_HRESULT_(0x80020004)
#define DISP_E_TYPEMISMATCH MV_HRESULT_(0x80020005)
#define DISP_E_UNKNOWNNAME MV_HRESULT_(0x80020006)
#define DISP_E_NONAMEDARGS MV_HRESULT_(0x80020007)
#define DISP_E_BADVARTYPE MV_HRESULT_(0x80020008)
#define DISP_E_EXCEPTION MV_HRESULT_(0x80020009)
#define DISP_E_OVERFLOW MV_HRESULT_(0x8002000A)
#define DISP_E_BADINDEX MV_HRESULT_(0x8002000B)
#define DISP_E_UNKNOWNLCID MV_HRESULT_(0x8002000C)
#define DISP_E_BADPARAMCOUNT MV_HRESULT_(0x8002000E)
#define DISP_E_PARAMNOTOPTIONAL MV_HRESULT_(0x8002000F)

// ---- GUIDs -----------------------------------------------------------------

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

// Field-by-field comparison: two GUIDs are equal only when all of Data1, Data2, Data3 and the
// eight Data4 bytes match.
inline bool IsEqualGUID(REFGUID a, REFGUID b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
inline bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
// Lets code write riid == IID_IUnknown, as it can with the Windows headers.
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }

extern const IID GUID_NULL;
#define IID_NULL GUID_NULL
#define CLSID_NULL GUID_NULL
extern const IID IID_IUnknown;
extern const IID IID_IDispatch;
extern const IID IID_IClassFactory;

// ---- interfaces ------------------------------------------------------------

struct IUnknown {
    // IUnknown has no virtual destructor, so an object is ended through its own Release, never by
    // deleting an interface pointer.
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown* LPUNKNOWN;

// Type information is never served or read here; only the pointer type.
struct ITypeInfo : public IUnknown {};

// Forward declarations let DISPPARAMS and IDispatch name VARIANT before its definition further
// down.
struct IDispatch;
struct VARIANT;
typedef VARIANT VARIANTARG;
typedef VARIANT* LPVARIANT;
typedef VARIANT* LPVARIANTARG;

// By Automation convention, rgvarg holds the arguments in reverse order, last argument first. The
// first cNamedArgs entries are the named ones, with their DISPIDs in rgdispidNamedArgs.
struct DISPPARAMS {
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    PVOID pvReserved;
    // When this is non-null, the callee left the other fields to be filled in later by calling it
    // with this structure.
    HRESULT(STDMETHODCALLTYPE* pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};
typedef EXCEPINFO* LPEXCEPINFO;

struct IDispatch : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames,
                                                    LCID lcid, DISPID* rgDispId) = 0;
    // wFlags takes the DISPATCH_ bits defined below. A property put passes its new value as a
    // named argument with id DISPID_PROPERTYPUT.
    virtual HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                             DISPPARAMS* pDispParams, VARIANT* pVarResult,
                                             EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;
};
typedef IDispatch* LPDISPATCH;

struct IClassFactory : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};
typedef IClassFactory* LPCLASSFACTORY;

// ---- connection points -----------------------------------------------------
// The outgoing-interface plumbing that a control object offers and an event
// sink's client uses: find the point by the events interface's IID, Advise,
// Unadvise.  Enumeration is declared for shape only; nothing here serves it.

struct IConnectionPointContainer;
// Empty on purpose, so that EnumConnections and EnumConnectionPoints type-check without any
// enumeration being served.
struct IEnumConnections : public IUnknown {};
struct IEnumConnectionPoints : public IUnknown {};

struct CONNECTDATA {
    IUnknown* pUnk;
    DWORD dwCookie;
};

struct IConnectionPoint : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
    // The cookie written to *pdwCookie is the only handle the client has; Unadvise takes the same
    // cookie back to drop that sink.
    virtual HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) = 0;
};

struct IConnectionPointContainer : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;
};

extern const IID IID_IConnectionPoint;
extern const IID IID_IConnectionPointContainer;

// These share their values with SELFREG_E_TYPELIB and SELFREG_E_CLASS, so only the call that
// returned the code tells which meaning applies.
#define CONNECT_E_NOCONNECTION MV_HRESULT_(0x80040200)
#define CONNECT_E_ADVISELIMIT MV_HRESULT_(0x80040201)
#define CONNECT_E_CANNOTCONNECT MV_HRESULT_(0x80040202)

// Only the in-process context is defined, because only in-process servers are created.
#define CLSCTX_INPROC_SERVER 0x1

// ---- VARIANT ---------------------------------------------------------------

enum VARENUM {
    // The numbers match the Windows type tags, so a vt value means the same type on both
    // platforms.
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_RECORD = 36,
    VT_CLSID = 72,
    // Flag bits combined with a base type. VT_TYPEMASK strips them: for example, VT_BYREF|VT_I4 is
    // 0x4003, and masking it gives VT_I4 (3).
    VT_VECTOR = 0x1000,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_RESERVED = 0x8000,
    VT_ILLEGAL = 0xffff,
    VT_ILLEGALMASKED = 0x0fff,
    VT_TYPEMASK = 0x0fff
};

// vt names the live union member. vt and the three reserved words fill 8 bytes, so the union,
// whose widest members are 8 bytes, starts at offset 8.
struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    // Anonymous union, so members are reached directly as v.lVal, which is how the V_ macros below
    // name them.
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        CY cyVal;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        LONGLONG* pllVal;
        FLOAT* pfltVal;
        DOUBLE* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        CY* pcyVal;
        DATE* pdate;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        VARIANT* pvarVal;
        PVOID byref;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        CHAR* pcVal;
        USHORT* puiVal;
        ULONG* pulVal;
        ULONGLONG* pullVal;
        INT* pintVal;
        UINT* puintVal;
    };
};

// Each accessor takes a pointer to a VARIANT. V_ISBYREF and V_ISARRAY yield the masked flag bit,
// which is nonzero when set, not a bool.
#define V_VT(X) ((X)->vt)
#define V_ISBYREF(X) (V_VT(X) & VT_BYREF)
#define V_ISARRAY(X) (V_VT(X) & VT_ARRAY)
#define V_BYREF(X) ((X)->byref)
#define V_UI1(X) ((X)->bVal)
#define V_UI1REF(X) ((X)->pbVal)
#define V_I1(X) ((X)->cVal)
#define V_I1REF(X) ((X)->pcVal)
#define V_I2(X) ((X)->iVal)
#define V_I2REF(X) ((X)->piVal)
#define V_UI2(X) ((X)->uiVal)
#define V_UI2REF(X) ((X)->puiVal)
#define V_I4(X) ((X)->lVal)
#define V_I4REF(X) ((X)->plVal)
#define V_UI4(X) ((X)->ulVal)
#define V_UI4REF(X) ((X)->pulVal)
#define V_I8(X) ((X)->llVal)
#define V_UI8(X) ((X)->ullVal)
#define V_INT(X) ((X)->intVal)
#define V_INTREF(X) ((X)->pintVal)
#define V_UINT(X) ((X)->uintVal)
#define V_UINTREF(X) ((X)->puintVal)
#define V_R4(X) ((X)->fltVal)
#define V_R4REF(X) ((X)->pfltVal)
#define V_R8(X) ((X)->dblVal)
#define V_R8REF(X) ((X)->pdblVal)
#define V_CY(X) ((X)->cyVal)
#define V_DATE(X) ((X)->date)
#define V_BOOL(X) ((X)->boolVal)
#define V_BOOLREF(X) ((X)->pboolVal)
#define V_ERROR(X) ((X)->scode)
#define V_ERRORREF(X) ((X)->pscode)
#define V_BSTR(X) ((X)->bstrVal)
#define V_BSTRREF(X) ((X)->pbstrVal)
#define V_UNKNOWN(X) ((X)->punkVal)
#define V_UNKNOWNREF(X) ((X)->ppunkVal)
#define V_DISPATCH(X) ((X)->pdispVal)
#define V_DISPATCHREF(X) ((X)->ppdispVal)
#define V_VARIANTREF(X) ((X)->pvarVal)

// IDispatch::Invoke flags and well-known dispatch identifiers.
#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8
// DISPID_UNKNOWN (-1) is what GetIDsOfNames stores for a name it cannot map.
#define DISPID_UNKNOWN (-1)
#define DISPID_VALUE 0
// DISPID_PROPERTYPUT is the named-argument id that marks the new value in a property put.
#define DISPID_PROPERTYPUT (-3)
#define DISPID_NEWENUM (-4)

#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_SYSTEM_DEFAULT 0x0800

// VariantChangeType flags.
#define VARIANT_NOVALUEPROP 0x01
#define VARIANT_ALPHABOOL 0x02
#define VARIANT_NOUSEROVERRIDE 0x04
#define VARIANT_LOCALBOOL 0x10

#define COINIT_MULTITHREADED 0x0
#define COINIT_APARTMENTTHREADED 0x2

// ---- functions -------------------------------------------------------------
// As on Windows, without exceptions.  BSTRs live in the process heap: one
// allocation of a 32-bit byte length, the characters and a 0 character.

BSTR SysAllocString(const OLECHAR* psz);
BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
BSTR SysAllocStringByteLen(LPCSTR psz, UINT len);
INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
void SysFreeString(BSTR bstrString);
UINT SysStringLen(BSTR pbstr);
UINT SysStringByteLen(BSTR bstr);

// VariantInit sets vt to VT_EMPTY. VariantClear releases whatever the variant owns, such as a BSTR
// or an interface reference, and leaves it VT_EMPTY, so every variant passed to it must first have
// been initialised.
void VariantInit(VARIANTARG* pvarg);
HRESULT VariantClear(VARIANTARG* pvarg);
// The sources are not const, as in MinGW's headers: code that builds here
// then builds there too.
HRESULT VariantCopy(VARIANTARG* pvargDest, VARIANTARG* pvargSrc);
// VariantCopyInd follows a VT_BYREF source and copies the referenced value, so the destination
// never holds the source's pointer.
HRESULT VariantCopyInd(VARIANT* pvarDest, VARIANTARG* pvargSrc);
// The destination and source may be the same variant, which converts in place. VARIANT_ALPHABOOL
// and the other flags above change how text and booleans convert.
HRESULT VariantChangeType(VARIANTARG* pvargDest, VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt);

// There is no apartment to enter natively.
HRESULT CoInitialize(LPVOID pvReserved);
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
void CoUninitialize();

#endif  // POSIX

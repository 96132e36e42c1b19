// WMI (wbemcli) over Linux facts: the locator, namespace services, enumerators and class
// objects, with the WQL that the system's queries use.
//
// Namespaces "root\CIMV2" and "root\WMI" (either case). Each class is answered from Linux
// (see Classes.cpp) unless the platform root holds a test file "wmi/<Class>.txt", which then
// answers it alone:
//
//     ; a comment. One instance per block; blocks are separated by blank lines.
//     Index=3
//     MACAddress=52:54:00:12:34:56
//     Model:sint32=5          a value of another type than the class gives (CIM type names,
//                             "[]" for arrays: string[], sint32[], uint8[] ...; arrays are
//                             comma-separated, uint8[] also as hex "0x0a0b")
//
//     ----                    the next answer: each query of the class takes the next one,
//                             the last one repeats
//
//     !ExecQuery=0x80041010   every query of the class is refused with this result
//     !Next=0x80041003        the facts cannot be had: the query fails with it, at ExecQuery
//                             without WBEM_FLAG_RETURN_IMMEDIATELY, else at the first Next
//
// A property that a block leaves out is null. From Linux, a class whose facts are missing
// fails the same way with WBEM_E_NOT_FOUND (no /sys/class/dmi/id for the firmware classes, no
// SMBIOS tables), and with WBEM_E_ACCESS_DENIED when the fact it is about cannot be read (the
// UUID and serial number are for root only); other missing facts are null properties.
//
// Methods of Win32_NetworkAdapterConfiguration are recorded in "wmi/methods.log" under the
// root, never performed, and answer ReturnValue 0 (a "!ReturnValue=n" line in the class's
// test file changes that).
#pragma once
#include "platform/com/Com.h"
#include "platform/com/OleAuto.h"

#include <string>
#include <vector>

namespace win {

inline constexpr CLSID CLSID_WbemLocator = {0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
inline constexpr CLSID CLSID_WbemAdministrativeLocator = {
    0xCB8555CC, 0x9128, 0x11D1, {0xAD, 0x9B, 0x00, 0xC0, 0x4F, 0xD8, 0xFD, 0xFF}};
inline constexpr IID IID_IWbemLocator = {0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
inline constexpr IID IID_IWbemServices = {0x9556DC99, 0x828C, 0x11CF, {0xA3, 0x7E, 0x00, 0xAA, 0x00, 0x32, 0x40, 0xC7}};
inline constexpr IID IID_IEnumWbemClassObject = {
    0x027947E1, 0xD731, 0x11CE, {0xA3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
inline constexpr IID IID_IWbemClassObject = {
    0xDC12A681, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

constexpr HRESULT WBEM_S_NO_ERROR = 0;
constexpr HRESULT WBEM_S_FALSE = 1;
constexpr HRESULT WBEM_S_TIMEDOUT = 0x00040004;
constexpr HRESULT WBEM_E_FAILED = static_cast<HRESULT>(0x80041001u);
constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002u);
constexpr HRESULT WBEM_E_ACCESS_DENIED = static_cast<HRESULT>(0x80041003u);
constexpr HRESULT WBEM_E_PROVIDER_FAILURE = static_cast<HRESULT>(0x80041004u);
constexpr HRESULT WBEM_E_TYPE_MISMATCH = static_cast<HRESULT>(0x80041005u);
constexpr HRESULT WBEM_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80041008u);
constexpr HRESULT WBEM_E_NOT_SUPPORTED = static_cast<HRESULT>(0x8004100Cu);
constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100Eu);
constexpr HRESULT WBEM_E_INVALID_CLASS = static_cast<HRESULT>(0x80041010u);
constexpr HRESULT WBEM_E_INVALID_OPERATION = static_cast<HRESULT>(0x80041016u);
constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017u);
constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = static_cast<HRESULT>(0x80041018u);
constexpr HRESULT WBEM_E_INVALID_METHOD = static_cast<HRESULT>(0x8004102Eu);
constexpr HRESULT WBEM_E_INVALID_METHOD_PARAMETERS = static_cast<HRESULT>(0x8004102Fu);
constexpr HRESULT WBEM_E_INVALID_OBJECT_PATH = static_cast<HRESULT>(0x8004103Au);
constexpr HRESULT WBEM_E_LOCAL_CREDENTIALS = static_cast<HRESULT>(0x80041064u);

constexpr LONG WBEM_FLAG_RETURN_WBEM_COMPLETE = 0;
constexpr LONG WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
constexpr LONG WBEM_FLAG_FORWARD_ONLY = 0x20;
constexpr LONG WBEM_INFINITE = -1;

// CIM types as Get reports them.
using CIMTYPE = LONG;
constexpr CIMTYPE CIM_EMPTY = 0;
constexpr CIMTYPE CIM_SINT16 = 2;
constexpr CIMTYPE CIM_SINT32 = 3;
constexpr CIMTYPE CIM_REAL32 = 4;
constexpr CIMTYPE CIM_REAL64 = 5;
constexpr CIMTYPE CIM_STRING = 8;
constexpr CIMTYPE CIM_BOOLEAN = 11;
constexpr CIMTYPE CIM_OBJECT = 13;
constexpr CIMTYPE CIM_SINT8 = 16;
constexpr CIMTYPE CIM_UINT8 = 17;
constexpr CIMTYPE CIM_UINT16 = 18;
constexpr CIMTYPE CIM_UINT32 = 19;
constexpr CIMTYPE CIM_SINT64 = 20;
constexpr CIMTYPE CIM_UINT64 = 21;
constexpr CIMTYPE CIM_DATETIME = 101;
constexpr CIMTYPE CIM_REFERENCE = 102;
constexpr CIMTYPE CIM_FLAG_ARRAY = 0x2000;

struct IWbemContext;
struct IWbemCallResult;

struct IWbemClassObject : IUnknown {
    // The value as a VARIANT (VT_NULL for a null value) and its CIM type; WBEM_E_NOT_FOUND for a
    // property the object does not have (also one a query's SELECT list left out).
    virtual HRESULT Get(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) = 0;
    // Sets a property of an instance (a method's input parameters); a null value or type 0
    // keeps the property's type.
    virtual HRESULT Put(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE type) = 0;
    // On a class object: the input and output parameter definitions of a method.
    virtual HRESULT GetMethod(LPCWSTR name, LONG flags, IWbemClassObject** inSignature,
                              IWbemClassObject** outSignature) = 0;
    virtual HRESULT SpawnInstance(LONG flags, IWbemClassObject** instance) = 0;

protected:
    ~IWbemClassObject() = default;
};

struct IEnumWbemClassObject : IUnknown {
    // Up to `count` objects; WBEM_S_NO_ERROR when all came, WBEM_S_FALSE when fewer (the end),
    // or the failure of the enumeration. The answers are ready at once, so no wait is needed.
    virtual HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) = 0;

protected:
    ~IEnumWbemClassObject() = default;
};

struct IWbemServices : IUnknown {
    virtual HRESULT GetObject(const BSTR objectPath, LONG flags, IWbemContext* context, IWbemClassObject** object,
                              IWbemCallResult** callResult) = 0;
    virtual HRESULT CreateInstanceEnum(const BSTR className, LONG flags, IWbemContext* context,
                                       IEnumWbemClassObject** enumerator) = 0;
    // "WQL": SELECT <* | properties> FROM <class> [WHERE ...] with =, <>, !=, <, >, <=, >=, LIKE,
    // IS [NOT] NULL, AND, OR, NOT and parentheses; ASSOCIATORS OF {<path>} [WHERE AssocClass=<class>
    // ResultClass=<class>].
    virtual HRESULT ExecQuery(const BSTR language, const BSTR query, LONG flags, IWbemContext* context,
                              IEnumWbemClassObject** enumerator) = 0;
    virtual HRESULT ExecMethod(const BSTR objectPath, const BSTR methodName, LONG flags, IWbemContext* context,
                               IWbemClassObject* inParams, IWbemClassObject** outParams,
                               IWbemCallResult** callResult) = 0;

protected:
    ~IWbemServices() = default;
};

struct IWbemLocator : IUnknown {
    // Local namespaces only ("root\CIMV2", "\\.\root\WMI"); WBEM_E_INVALID_NAMESPACE otherwise.
    virtual HRESULT ConnectServer(const BSTR networkResource, const BSTR user, const BSTR password, const BSTR locale,
                                  LONG securityFlags, const BSTR authority, IWbemContext* context,
                                  IWbemServices** services) = 0;

protected:
    ~IWbemLocator() = default;
};

namespace detail {
HRESULT CreateWbemLocator(REFIID riid, LPVOID* object);
}

namespace test {
// Queries (ExecQuery and CreateInstanceEnum) made in this process so far.
unsigned long WmiQueryCount();
// The method calls recorded so far under the current root, one line each
// ("EnableStatic Win32_NetworkAdapterConfiguration.Index=2 IPAddress={10.0.0.5} ...").
std::vector<std::string> WmiMethodCalls();
// Reads the Linux facts below this folder instead of "/" ("" for the real system), so that a
// test can lay out /sys and /proc files of its own.
void SetWmiFactRoot(const std::string& folder);
}  // namespace test

}  // namespace win

/*
 * Reads facts about the machine through WMI and changes its network adapter settings. A query goes
 * through Exec, its objects come from NextObject, and each VARIANT is turned into a plain value;
 * m_lastResult keeps the latest COM result and m_errorText a message for some failures. Values
 * that stay the same are kept in one process-wide cache shared by all objects. The adapter methods
 * do not connect by themselves: call Connect first, then PrepareMethods before EnableStatic or
 * SetGateways, and SelectAdapter to choose the configuration they work on.
 */
#include "shared/devices/KSWmi.h"

#include "platform/process/Thread.h"
#include "platform/text/Text.h"

#include <new>

using namespace win;

namespace {

// Process-wide: values that do not change while the machine runs. The first calls that fill
// them must not run at the same time (callers hold their own lock where that can happen).
struct Caches {
    std::int32_t clockSpeed = 0;  // valid when nonzero
    DWORD chassisType = 0;        // valid when nonzero
    CKSString macAddress;         // valid when not empty
    CKSString serialNumber;
    CKSString model;
    KSDiskDriveList drives;  // valid when not empty
    KSGpuList gpus;
};

// Allocated once and not freed, so no destructor runs for it at exit and late callers still find
// it.
Caches& Cache() {
    static Caches* caches = new Caches;  // lives for the process
    return *caches;
}

// The query call returns before its results are ready, and the objects can be read once, going
// forward. A query error may therefore show only when the first object is fetched.
constexpr LONG kImmediateForward = WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY;  // 48
// Milliseconds to wait for one object.
constexpr LONG kWait = 10000;

// A null text becomes an empty string, so a null from SysAllocString can only mean that memory ran
// out.
BSTR ComString(const WCHAR* text) {
    BSTR b = SysAllocString(text ? text : u"");
    if (!b) throw std::bad_alloc();
    return b;
}

// A COM string held for one call.
class ScopedBstr {
public:
    explicit ScopedBstr(const WCHAR* text) : m_text(ComString(text)) {}
    ~ScopedBstr() { SysFreeString(m_text); }
    ScopedBstr(const ScopedBstr&) = delete;
    ScopedBstr& operator=(const ScopedBstr&) = delete;
    operator BSTR() const { return m_text; }

private:
    BSTR m_text;
};

template <typename T>
void ReleaseRef(T*& p) {
    if (p) p->Release();
    // Cleared so that a second release does nothing, such as the destructor's after a failed
    // Connect has already let the locator go.
    p = nullptr;
}

// A reference released when the scope ends.
template <typename T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* p) : m_p(p) {}
    ~Ref() { ReleaseRef(m_p); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    // Meant for COM out parameters. It does not release what is held, so it must be used on an
    // empty Ref, or the old reference is lost.
    T** operator&() { return &m_p; }
    T* operator->() const { return m_p; }
    T* get() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

class ScopedVariant {
public:
    // VariantClear reads the type tag, so the value must be initialised even when no call ever
    // fills it.
    ScopedVariant() { VariantInit(&v); }
    ~ScopedVariant() { VariantClear(&v); }
    ScopedVariant(const ScopedVariant&) = delete;
    ScopedVariant& operator=(const ScopedVariant&) = delete;
    VARIANT v;
};

// Decimal digits up to the first other character.
std::uint64_t DecimalOf(const VARIANT& v) {
    // WMI hands 64-bit integers over as strings; a value of another type, null included, counts as
    // 0.
    if (v.vt != VT_BSTR || !v.bstrVal) return 0;
    std::uint64_t n = 0;
    // A text of 1204x gives 1204, and one that begins with another character gives 0.
    for (const WCHAR* p = v.bstrVal; *p >= u'0' && *p <= u'9'; ++p) n = n * 10 + static_cast<unsigned>(*p - u'0');
    return n;
}

// A counter that must fit in 32 bits: larger values stay at the 32-bit maximum.
std::uint32_t Decimal32Of(const VARIANT& v) {
    if (v.vt != VT_BSTR || !v.bstrVal) return 0;
    std::uint64_t n = 0;
    for (const WCHAR* p = v.bstrVal; *p >= u'0' && *p <= u'9'; ++p) {
        n = n * 10 + static_cast<unsigned>(*p - u'0');
        // Tested after each digit, so n stays far below the 64-bit limit however long the text is:
        // 4294967296 returns 4294967295 at its last digit.
        if (n > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    }
    return static_cast<std::uint32_t>(n);
}

// The first text of a string array, when the value is one.
bool FirstText(const VARIANT& v, CKSString& text) {
    if (v.vt != (VT_ARRAY | VT_BSTR) || !v.parray) return false;
    // The bounds start as an empty range, so if neither call writes them the test below returns
    // false.
    LONG low = 0, high = -1;
    SafeArrayGetLBound(v.parray, 1, &low);
    SafeArrayGetUBound(v.parray, 1, &high);
    if (high < low) return false;
    BSTR first = nullptr;
    if (FAILED(SafeArrayGetElement(v.parray, &low, &first))) return false;
    text = first ? first : u"";
    // SafeArrayGetElement gives out a copy of the string, which has to be freed here.
    SysFreeString(first);
    return true;
}

// A one-element string array.
bool OneTextArray(const WCHAR* text, VARIANT& v) {
    SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 0, 1);
    if (!a) return false;
    LONG index = 0;
    BSTR b = ComString(text);
    const HRESULT hr = SafeArrayPutElement(a, &index, b);
    // The array took its own copy, so this one is freed whether or not the put worked.
    SysFreeString(b);
    if (FAILED(hr)) {
        SafeArrayDestroy(a);
        return false;
    }
    // From here the variant owns the array; the callers pass the value of a ScopedVariant, which
    // destroys it.
    v.vt = VT_ARRAY | VT_BSTR;
    v.parray = a;
    return true;
}

// "S" followed by one or more "-<digits>" groups, nothing else.
bool IsSidText(const WCHAR* sid) {
    if (!sid || sid[0] != u'S') return false;
    const WCHAR* p = sid + 1;
    // An S alone is refused. S-1-5-32 passes, while S-1- fails for want of a digit after the dash
    // and S-1-5x at the x.
    if (*p == 0) return false;
    while (*p) {
        if (*p != u'-') return false;
        ++p;
        if (*p < u'0' || *p > u'9') return false;
        while (*p >= u'0' && *p <= u'9') ++p;
    }
    return true;
}

// The text inserted as the content of a WQL string: quotes and backslashes escaped.
CKSString WqlContent(const WCHAR* text) {
    CKSString out;
    for (const WCHAR* p = text; p && *p; ++p) {
        // The text a'b becomes a\'b, so the quote cannot end the string literal it is placed in.
        if (*p == u'\'' || *p == u'"' || *p == u'\\') out += u'\\';
        out += *p;
    }
    return out;
}

}  // namespace

// With ownsCom the object initialises COM on the calling thread; without it the caller must have
// done so. A COM failure is not thrown: m_lastResult and m_errorText record it, and Connect then
// returns false.
CKSWmi::CKSWmi(const WCHAR* nameSpace, bool ownsCom)
    : m_adapterConfigClass(ComString(u"Win32_NetworkAdapterConfiguration")),
      m_enableStaticName(ComString(u"EnableStatic")),
      m_enableDHCPName(ComString(u"EnableDHCP")),
      m_setGatewaysName(ComString(u"SetGateways")),
      m_namespace(ComString(nameSpace)),
      m_ownsCom(ownsCom) {
    if (!m_ownsCom) return;
    m_lastResult = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(m_lastResult)) {
        m_errorText = u"WMI CoInitializeEx failed";
        return;
    }
    m_lastResult = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                        RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    // RPC_E_TOO_LATE means that the process has its COM security set already, which is no failure
    // here; the settings in force are used.
    if (FAILED(m_lastResult) && m_lastResult != RPC_E_TOO_LATE) {
        m_errorText = u"WMI CoInitializeSecurity failed";
        CoUninitialize();  // not ready: the destructor will not undo the initialisation
        return;
    }
    // Set only after both steps went well, so the destructor calls CoUninitialize just for an
    // initialisation that is still open.
    m_comReady = true;
}

CKSWmi::~CKSWmi() {
    // The COM pointers must go before CoUninitialize, which may unload the code behind them.
    ReleaseRef(m_pLocator);
    ReleaseRef(m_pStaticParams);
    ReleaseRef(m_pGatewayParams);
    ReleaseRef(m_pServices);
    if (m_ownsCom && m_comReady) CoUninitialize();
    // SysFreeString accepts null, so strings that were not set need no test.
    for (BSTR b : {m_adapterConfigClass, m_enableStaticName, m_enableDHCPName, m_setGatewaysName, m_adapterQuery,
                   m_namespace})
        SysFreeString(b);
}

bool CKSWmi::Connect() {
    if (m_ownsCom && !m_comReady) return false;
    if (m_pLocator) return true;
    m_lastResult = CoCreateInstance(CLSID_WbemAdministrativeLocator, nullptr,
                                    CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IWbemLocator,
                                    reinterpret_cast<void**>(&m_pLocator));
    if (FAILED(m_lastResult)) {
        m_pLocator = nullptr;
        m_errorText = u"WMI CoCreateInstance(CLSID_WbemAdministrativeLocator) instance failed";
        return false;
    }
    m_lastResult = m_pLocator->ConnectServer(m_namespace, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &m_pServices);
    if (FAILED(m_lastResult)) {
        // The locator is let go because a locator that is set makes Connect return early; without
        // this the next call would not try again.
        ReleaseRef(m_pLocator);
        m_pServices = nullptr;
        m_errorText.Format(u"WMI ConnectServer failed, namespace: %s", static_cast<const WCHAR*>(m_namespace));
        return false;
    }
    // Lets WMI act with the caller's identity on calls through this proxy. The setting belongs to
    // the proxy, so it can only be made after ConnectServer has returned one.
    m_lastResult = CoSetProxyBlanket(m_pServices, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                     RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(m_lastResult)) {
        m_errorText = u"Failed to set security on WMI proxy";
        return false;
    }
    return true;
}

IEnumWbemClassObject* CKSWmi::Exec(const WCHAR* query, LONG flags) {
    // Without a connection no query is sent, and m_lastResult keeps its older value.
    if (!m_pServices) return nullptr;
    IEnumWbemClassObject* enumerator = nullptr;
    const ScopedBstr language(u"WQL");
    BSTR text = query && *query ? SysAllocString(query) : nullptr;  // an empty query stays empty (and is refused)
    // A null string is right for an empty query, so only a non-empty query that yields null means
    // that memory ran out.
    if (query && *query && !text) throw std::bad_alloc();
    m_lastResult = m_pServices->ExecQuery(language, text, flags, nullptr, &enumerator);
    SysFreeString(text);
    if (FAILED(m_lastResult)) return nullptr;
    return enumerator;
}

// Returns the first object, which the caller must release; the enumerator is dropped with the rest
// of the results. The text refusedText is used only when the query itself was refused, so a null
// result without a new message can mean that no object came within the wait.
IWbemClassObject* CKSWmi::QueryFirst(const WCHAR* query, const WCHAR* refusedText) {
    Ref<IEnumWbemClassObject> enumerator(Exec(query, kImmediateForward));
    if (!enumerator) {
        if (refusedText) m_errorText = refusedText;
        return nullptr;
    }
    return NextObject(enumerator.get(), kWait);
}

IWbemClassObject* CKSWmi::NextObject(IEnumWbemClassObject* enumerator, LONG wait) {
    IWbemClassObject* object = nullptr;
    ULONG returned = 0;
    m_lastResult = enumerator->Next(wait, 1, &object, &returned);
    // Next can report success without an object, at the end of the results or on a timeout, so the
    // count decides. The caller sees null for both.
    return returned == 1 ? object : nullptr;
}

// A null or missing value is a success with an empty text. Another type is a failure, and its
// number goes into typeText, which must therefore hold one %d. On failure the caller's text is
// left as it was.
bool CKSWmi::ReadText(IWbemClassObject* object, const WCHAR* property, const WCHAR* typeText, CKSString& text) {
    ScopedVariant value;
    m_lastResult = object->Get(property, 0, &value.v, nullptr, nullptr);
    if (FAILED(m_lastResult)) return false;
    if (value.v.vt == VT_NULL || value.v.vt == VT_EMPTY) {
        text.Empty();
        return true;
    }
    if (value.v.vt == VT_BSTR) {
        text = value.v.bstrVal ? value.v.bstrVal : u"";
        return true;
    }
    m_errorText.Format(typeText, static_cast<int>(value.v.vt));
    return false;
}

bool CKSWmi::GetMaxClockSpeed(std::int32_t& megahertz) {
    if (Cache().clockSpeed != 0) {
        megahertz = Cache().clockSpeed;
        return true;
    }
    if (!Connect()) return false;
    Ref<IWbemClassObject> object(QueryFirst(u"SELECT MaxClockSpeed FROM Win32_Processor", nullptr));
    if (!object) return false;
    ScopedVariant value;
    m_lastResult = object->Get(u"MaxClockSpeed", 0, &value.v, nullptr, nullptr);
    if (FAILED(m_lastResult)) return false;
    // Both types lie in the same 32 bits of the variant, so lVal serves for either.
    if (value.v.vt == VT_I4 || value.v.vt == VT_UI4) {
        megahertz = value.v.lVal;
    } else if (value.v.vt == VT_NULL || value.v.vt == VT_EMPTY) {
        megahertz = 0;
    } else {
        return false;
    }
    // Zero is the sign for a cache not yet filled, so a speed reported as 0 is returned but asked
    // for again next time.
    if (megahertz != 0) Cache().clockSpeed = megahertz;
    return true;
}

bool CKSWmi::GetOSManufacturer(CKSString& manufacturer) {
    // This getter does not connect by itself: without an earlier Connect it returns false.
    if (!m_pServices) return false;
    Ref<IWbemClassObject> object(QueryFirst(u"SELECT * FROM Win32_OperatingSystem", nullptr));
    if (!object) return false;
    return ReadText(object.get(), u"Manufacturer", u"Unsupported data type for Manufacturer, type %d", manufacturer);
}

bool CKSWmi::GetComputerModel(CKSString& model) {
    if (!Cache().model.IsEmpty()) {
        model = Cache().model;
        return true;
    }
    if (!Connect()) return false;
    Ref<IWbemClassObject> object(QueryFirst(u"SELECT Model FROM Win32_ComputerSystem", nullptr));
    if (!object) return false;
    if (!ReadText(object.get(), u"Model", u"Unsupported data type for Computer Model, type %d", model)) return false;
    // Kept only when not empty, since an empty text is how the cache shows that it has not been
    // filled.
    if (!model.IsEmpty()) Cache().model = model;
    return true;
}

bool CKSWmi::GetBIOSSerialNumber(CKSString& serialNumber) {
    if (!Cache().serialNumber.IsEmpty()) {
        serialNumber = Cache().serialNumber;
        return true;
    }
    if (!Connect()) return false;
    Ref<IWbemClassObject> object(QueryFirst(u"SELECT SerialNumber FROM Win32_BIOS", u"Failed to execute Win32_BIOS query"));
    if (!object) return false;
    if (!ReadText(object.get(), u"SerialNumber", u"Unsupported data type for SerialNumber, type %d", serialNumber))
        return false;
    if (!serialNumber.IsEmpty()) Cache().serialNumber = serialNumber;
    return true;
}

// Has no cache entry, so each call runs the query.
bool CKSWmi::GetComputerUUID(CKSString& uuid) {
    if (!Connect()) return false;
    Ref<IWbemClassObject> object(QueryFirst(u"SELECT UUID FROM Win32_ComputerSystemProduct", nullptr));
    if (!object) return false;
    return ReadText(object.get(), u"UUID", u"Unsupported data type for Computer UUID, type %d", uuid);
}

bool CKSWmi::GetMACAddress(CKSString& macAddress) {
    if (!Cache().macAddress.IsEmpty()) {
        macAddress = Cache().macAddress;
        return true;
    }
    if (!Connect()) return false;
    Ref<IEnumWbemClassObject> enumerator(
        Exec(u"SELECT MACAddress,Index FROM Win32_NetworkAdapter where (NetConnectionStatus=2 or "
             u"NetConnectionStatus=9) and (AdapterTypeID=0 or AdapterTypeID=1)",
             kImmediateForward));
    if (!enumerator) {
        m_errorText = u"Failed to execute Win32_NetworkAdapter query";
        return false;
    }
    // The adapter with the lowest Index wins, whatever order they come in: for 7, 2, 5 the address
    // of 7 is taken, then replaced by that of 2, and 5 is passed over. An Index of 9999 or more is
    // not taken.
    LONG best = 9999;
    bool found = false;
    for (;;) {
        Ref<IWbemClassObject> object(NextObject(enumerator.get(), kWait));
        if (!object) break;
        ScopedVariant index;
        m_lastResult = object->Get(u"Index", 0, &index.v, nullptr, nullptr);
        if (FAILED(m_lastResult) || index.v.vt != VT_I4 || index.v.lVal >= best) continue;
        best = index.v.lVal;
        ScopedVariant mac;
        m_lastResult = object->Get(u"MACAddress", 0, &mac.v, nullptr, nullptr);
        if (FAILED(m_lastResult)) continue;
        // An adapter without an address still counts as found: the answer is an empty text with
        // success, and the emptied cache makes the next call ask again.
        if (mac.v.vt == VT_NULL || mac.v.vt == VT_EMPTY || (mac.v.vt == VT_BSTR && SysStringLen(mac.v.bstrVal) == 0)) {
            Cache().macAddress.Empty();
            macAddress.Empty();
            found = true;
        } else if (mac.v.vt == VT_BSTR) {
            Cache().macAddress = mac.v.bstrVal;
            macAddress = mac.v.bstrVal;
            found = true;
        } else {
            m_errorText.Format(u"Unsupported data type for MAC address, type %d", static_cast<int>(mac.v.vt));
        }
    }
    if (found) return true;
    m_errorText = u"Mac address not found";
    return false;
}

bool CKSWmi::GetDiskDrives(KSDiskDriveList& drives) {
    if (!Cache().drives.IsEmpty()) {
        drives = Cache().drives;
        return true;
    }
    if (!Connect()) return false;
    Ref<IEnumWbemClassObject> driveEnum(Exec(u"SELECT * FROM Win32_DiskDrive", kImmediateForward));
    if (!driveEnum) {
        m_errorText = u"Query for drives failed";
        return false;
    }
    // Built aside and kept only when complete, so that a failure part-way leaves no partial
    // list for later callers to take as the whole.
    KSDiskDriveList found;
    // The nested loops go from drive to partition to logical disk, each step by an Associators
    // query built from the DeviceID of the object above. They wait without a limit, so a slow
    // provider holds the caller here.
    for (;;) {
        Ref<IWbemClassObject> drive(NextObject(driveEnum.get(), WBEM_INFINITE));
        if (!drive) break;
        ScopedVariant deviceId, index;
        drive->Get(u"DeviceID", 0, &deviceId.v, nullptr, nullptr);
        drive->Get(u"Index", 0, &index.v, nullptr, nullptr);
        const CKSString id = deviceId.v.vt == VT_BSTR && deviceId.v.bstrVal ? CKSString(deviceId.v.bstrVal) : CKSString();
        CKSString query = CKSString(u"Associators of {Win32_DiskDrive.DeviceID='\\\\.\\") + id.Mid(4) +
                          u"'} where AssocClass=Win32_DiskDriveToDiskPartition";
        Ref<IEnumWbemClassObject> partEnum(Exec(query, kImmediateForward));
        if (!partEnum) {
            m_errorText = u"Query for partitions failed";
            return false;
        }
        KSDiskDrive d;
        // Names count from 1, so Index 0 gives drive1. Partitions below are named the same way,
        // from part1.
        d.m_name.Format(u"drive%d", (index.v.vt == VT_I4 ? index.v.lVal : 0) + 1);
        for (;;) {
            Ref<IWbemClassObject> partition(NextObject(partEnum.get(), WBEM_INFINITE));
            if (!partition) break;
            ScopedVariant partId, partIndex;
            partition->Get(u"DeviceID", 0, &partId.v, nullptr, nullptr);
            partition->Get(u"Index", 0, &partIndex.v, nullptr, nullptr);
            KSDiskPartition p;
            p.m_name.Format(u"part%d", (partIndex.v.vt == VT_I4 ? partIndex.v.lVal : 0) + 1);
            const WCHAR* pid = partId.v.vt == VT_BSTR && partId.v.bstrVal ? partId.v.bstrVal : u"";
            CKSString diskQuery = CKSString(u"Associators of {Win32_DiskPartition.DeviceID='") + pid +
                                  u"'} where AssocClass=Win32_LogicalDiskToPartition";
            Ref<IEnumWbemClassObject> diskEnum(Exec(diskQuery, kImmediateForward));
            if (!diskEnum) {
                m_errorText = u"Query for logical disk to partition failed";
                return false;
            }
            for (;;) {
                Ref<IWbemClassObject> disk(NextObject(diskEnum.get(), WBEM_INFINITE));
                if (!disk) break;
                ScopedVariant diskId;
                disk->Get(u"DeviceID", 0, &diskId.v, nullptr, nullptr);
                // When several logical disks belong to the partition, the last one read is kept.
                if (diskId.v.vt == VT_BSTR) p.m_mountPoint = diskId.v.bstrVal ? diskId.v.bstrVal : u"";
            }
            d.m_partitions.Add(p);
        }
        found.Add(d);
    }
    // An empty list cannot be told from an unfilled cache, so a machine that reports no drives is
    // queried on each call.
    Cache().drives = found;
    drives = found;
    return true;
}

bool CKSWmi::GetGPUs(KSGpuList& gpus) {
    if (!Cache().gpus.IsEmpty()) {
        gpus = Cache().gpus;
        return true;
    }
    if (!Connect()) return false;
    Ref<IEnumWbemClassObject> enumerator(Exec(u"SELECT * FROM Win32_VideoController", kImmediateForward));
    if (!enumerator) {
        m_errorText = u"Query for GPUs failed";
        return false;
    }
    for (;;) {
        Ref<IWbemClassObject> adapter(NextObject(enumerator.get(), WBEM_INFINITE));
        if (!adapter) break;
        ScopedVariant name, ram;
        adapter->Get(u"Name", 0, &name.v, nullptr, nullptr);
        adapter->Get(u"AdapterRAM", 0, &ram.v, nullptr, nullptr);
        KSGpuInfo info;
        if (name.v.vt == VT_BSTR && name.v.bstrVal) info.m_name = name.v.bstrVal;  // a null name stays empty
        // The cast keeps sizes of 2 GiB and more from turning negative: an lVal of -2147483648
        // becomes 2147483648.
        if (ram.v.vt == VT_I4 || ram.v.vt == VT_UI4) info.m_adapterMemory = static_cast<std::uint32_t>(ram.v.lVal);
        Cache().gpus.Add(info);
    }
    gpus = Cache().gpus;
    return true;
}

bool CKSWmi::GetChassisType(DWORD& chassisType) {
    if (Cache().chassisType != 0) {
        chassisType = Cache().chassisType;
        return true;
    }
    if (!Connect()) return false;
    Ref<IWbemClassObject> object(QueryFirst(u"SELECT ChassisTypes FROM Win32_SystemEnclosure", nullptr));
    if (!object) return false;
    ScopedVariant value;
    m_lastResult = object->Get(u"ChassisTypes", 0, &value.v, nullptr, nullptr);
    // The property is an array of numbers, of which only the first entry is used below.
    if (FAILED(m_lastResult) || value.v.vt != (VT_ARRAY | VT_I4) || !value.v.parray) return false;
    LONG low = 0, high = -1;
    SafeArrayGetLBound(value.v.parray, 1, &low);
    SafeArrayGetUBound(value.v.parray, 1, &high);
    if (high < low) return false;  // no first entry
    LONG first = 0;
    m_lastResult = SafeArrayGetElement(value.v.parray, &low, &first);
    if (FAILED(m_lastResult)) return false;
    // Values from 1 to 24 pass through, and others, such as 0 or 30, become 2. The result is
    // therefore never 0, so one success is enough to fill the cache.
    chassisType = first >= 1 && first <= 24 ? static_cast<DWORD>(first) : 2;
    Cache().chassisType = chassisType;
    return true;
}

bool CKSWmi::GetGroupNameBySid(const WCHAR* sid, CKSString& name) {
    // Only an S, digits and dashes get past this check, so the SID can stand between the quotes of
    // the query without escaping.
    if (!IsSidText(sid)) {
        m_errorText.Format(u"SID(%s) not not found", sid);
        return false;
    }
    if (!Connect()) return false;
    CKSString query;
    query.Format(u"SELECT Name FROM Win32_Group where SID='%s'", sid);
    Ref<IEnumWbemClassObject> enumerator(Exec(query, kImmediateForward));
    if (!enumerator) return false;
    Ref<IWbemClassObject> group(NextObject(enumerator.get(), kWait));
    if (!group) {
        m_errorText.Format(u"SID(%s) not not found", sid);
        return false;
    }
    ScopedVariant value;
    m_lastResult = group->Get(u"Name", 0, &value.v, nullptr, nullptr);
    // A null or empty name counts as not found; another type gets its own message below with the
    // type number.
    if (SUCCEEDED(m_lastResult) && value.v.vt == VT_BSTR && SysStringLen(value.v.bstrVal) > 0) {
        name = value.v.bstrVal;
        return true;
    }
    if (SUCCEEDED(m_lastResult) && value.v.vt != VT_BSTR && value.v.vt != VT_NULL && value.v.vt != VT_EMPTY)
        m_errorText.Format(u"Unsupported data type for group(%s), type %d", sid, static_cast<int>(value.v.vt));
    else
        m_errorText.Format(u"SID(%s) not not found", sid);
    return false;
}

// Adds one entry to both arrays for each instance, so equal positions belong together. It needs a
// connection made earlier, and leaves the arrays as they were when the query is refused.
void CKSWmi::GetProcessorTimes(CKSArray<std::uint64_t>& times, CKSArray<std::uint64_t>& stamps) {
    Ref<IEnumWbemClassObject> enumerator(Exec(u"SELECT * FROM Win32_PerfRawData_PerfOS_Processor", kImmediateForward));
    if (!enumerator) return;
    for (;;) {
        Ref<IWbemClassObject> processor(NextObject(enumerator.get(), WBEM_INFINITE));
        if (!processor) break;
        ScopedVariant time, stamp;
        processor->Get(u"PercentProcessorTime", 0, &time.v, nullptr, nullptr);
        processor->Get(u"TimeStamp_Sys100NS", 0, &stamp.v, nullptr, nullptr);
        times.Add(DecimalOf(time.v));
        stamps.Add(DecimalOf(stamp.v));
    }
}

CKSArray<double> CKSWmi::GetCpuUsage() {
    CKSArray<double> usage;
    if (!Connect() || !m_pServices) return usage;
    CKSArray<std::uint64_t> times1, stamps1, times2, stamps2;
    // One reading of these raw counters says nothing about the load, so two are taken a second
    // apart and subtracted. The calling thread is blocked for that time.
    GetProcessorTimes(times1, stamps1);
    Sleep(1000);
    GetProcessorTimes(times2, stamps2);
    // The shorter sample sets the count, so neither is read past its end if the two differ in
    // length.
    const std::int32_t count = times1.GetSize() < times2.GetSize() ? times1.GetSize() : times2.GetSize();
    // A single row would be the total alone, with no processor to report. Five rows give four
    // results.
    if (count < 2) return usage;
    for (std::int32_t i = 0; i < count - 1; ++i) {  // the last instance is the total
        // The counter is taken as idle time in the unit of the stamp: 2,500,000 idle out of
        // 10,000,000 elapsed gives (1 - 0.25) * 100, a load of 75 percent.
        const std::uint64_t idle = times2[i] - times1[i];
        const std::uint64_t elapsed = stamps2[i] - stamps1[i];
        // No time between the samples gives no load rather than a division by zero.
        usage.Add(elapsed == 0 ? 0.0
                               : (1.0 - static_cast<double>(idle) / static_cast<double>(elapsed)) * 100.0);
    }
    return usage;
}

double CKSWmi::GetMaxCpuUsage() {
    const CKSArray<double> usage = GetCpuUsage();
    // Stays at -1 when no processor could be measured, which keeps that apart from a real load of
    // 0.
    double max = -1.0;
    for (std::int32_t i = 0; i < usage.GetSize(); ++i)
        if (i == 0 || usage[i] > max) max = usage[i];
    return max;
}

KSNetworkRates CKSWmi::GetNetworkRates() {
    KSNetworkRates rates;
    if (!Connect()) return rates;
    // Without the return-immediately flag, the query call itself waits for the results.
    Ref<IEnumWbemClassObject> enumerator(
        Exec(u"SELECT * FROM Win32_PerfFormattedData_Tcpip_NetworkInterface", WBEM_FLAG_FORWARD_ONLY));
    if (!enumerator) return rates;
    // This is a factor and not a divisor: 3145728 bytes per second times 1/1048576 gives 3.0.
    constexpr double kMebibyte = 1.0 / 1048576.0;
    for (;;) {
        Ref<IWbemClassObject> nic(NextObject(enumerator.get(), kWait));
        if (!nic) break;
        ScopedVariant received, sent;
        nic->Get(u"BytesReceivedPerSec", 0, &received.v, nullptr, nullptr);
        nic->Get(u"BytesSentPerSec", 0, &sent.v, nullptr, nullptr);
        // Each counter is capped at 4294967295 before scaling, so a rate stays just below 4096.
        rates.Add({Decimal32Of(received.v) * kMebibyte, Decimal32Of(sent.v) * kMebibyte});
    }
    return rates;
}

// The two maxima are found separately and may come from different adapters. Both are 0 when no
// rates could be read.
void CKSWmi::GetMaxNetworkRates(double& received, double& sent) {
    received = 0.0;
    sent = 0.0;
    const KSNetworkRates rates = GetNetworkRates();
    for (std::int32_t i = 0; i < rates.GetSize(); ++i) {
        if (rates[i].first > received) received = rates[i].first;
        if (rates[i].second > sent) sent = rates[i].second;
    }
}

// A MAC address goes before a caption, and with neither the query takes all configurations.
// Nothing is run here; the adapter methods use the stored text later.
void CKSWmi::SelectAdapter(const WCHAR* macAddress, const WCHAR* caption) {
    CKSString query;
    if (macAddress && *macAddress)
        query = CKSString(u"Select * from Win32_NetworkAdapterConfiguration where MACAddress='") +
                WqlContent(macAddress) + u"'";
    else if (caption && *caption)
        query = CKSString(u"Select * from Win32_NetworkAdapterConfiguration where Caption like '%") +
                WqlContent(caption) + u"%'";
    else
        query = u"Select * from Win32_NetworkAdapterConfiguration";
    SysFreeString(m_adapterQuery);
    m_adapterQuery = ComString(query);
}

void CKSWmi::EnsureAdapterQuery() {
    // SysStringLen gives 0 for a null string too, so this covers a query that was not set as well
    // as an empty one.
    if (SysStringLen(m_adapterQuery) == 0) {
        SysFreeString(m_adapterQuery);
        m_adapterQuery = ComString(u"Select * from Win32_NetworkAdapterConfiguration");
    }
}

// Fetches the input parameter objects that EnableStatic and SetGateways fill in and send; each of
// those returns false while its own object is null.
bool CKSWmi::PrepareMethods() {
    if (!m_pServices) return false;
    Ref<IWbemClassObject> adapterClass;
    m_lastResult = m_pServices->GetObject(m_adapterConfigClass, 0, nullptr, &adapterClass, nullptr);
    if (FAILED(m_lastResult)) return false;
    Ref<IWbemClassObject> staticIn, gatewayIn;
    m_lastResult = adapterClass->GetMethod(m_enableStaticName, 0, &staticIn, nullptr);
    if (SUCCEEDED(m_lastResult) && staticIn) {
        // An object from an earlier call is released first, since SpawnInstance overwrites the
        // pointer.
        ReleaseRef(m_pStaticParams);
        m_lastResult = staticIn->SpawnInstance(0, &m_pStaticParams);
    }
    const HRESULT staticResult = m_lastResult;
    m_lastResult = adapterClass->GetMethod(m_setGatewaysName, 0, &gatewayIn, nullptr);
    if (SUCCEEDED(m_lastResult) && gatewayIn) {
        ReleaseRef(m_pGatewayParams);
        m_lastResult = gatewayIn->SpawnInstance(0, &m_pGatewayParams);
    }
    // A later success would hide the failure of the first half, so that failure is put back into
    // m_lastResult.
    if (FAILED(staticResult) && SUCCEEDED(m_lastResult)) m_lastResult = staticResult;
    return m_pStaticParams && m_pGatewayParams;
}

// Goes through the selected configurations, looks up the adapter with the same Index for each, and
// stops at the first of type Ethernet 802.3. The path is written on each round, so without such a
// match it holds the last path read, and the result is true once one configuration was read.
bool CKSWmi::GetNetworkAdapter(CKSString& relativePath) {
    if (!m_pServices) return false;
    const WCHAR* adapterQuery = m_adapterQuery ? m_adapterQuery : u"";
    Ref<IEnumWbemClassObject> configs(Exec(adapterQuery, WBEM_FLAG_FORWARD_ONLY));
    if (!configs) {
        m_errorText.Format(u"'%s' ExecQuery failed", adapterQuery);
        return false;
    }
    bool read = false;
    for (;;) {
        Ref<IWbemClassObject> config(NextObject(configs.get(), 1000));
        if (!config) {
            m_errorText = u"GetNetworkAdapter, no more devices found";
            break;
        }
        read = true;
        ScopedVariant index, path;
        config->Get(u"Index", 0, &index.v, nullptr, nullptr);
        // __RELPATH names the object within its namespace; the callers pass it to ExecMethod to
        // say which configuration to change.
        config->Get(u"__RELPATH", 0, &path.v, nullptr, nullptr);
        if (path.v.vt == VT_BSTR) relativePath = path.v.bstrVal ? path.v.bstrVal : u"";
        CKSString query;
        query.Format(u"Select * from Win32_NetworkAdapter where Index=%d", index.v.vt == VT_I4 ? index.v.lVal : 0);
        Ref<IEnumWbemClassObject> adapters(Exec(query, WBEM_FLAG_FORWARD_ONLY));
        if (!adapters) {
            m_errorText.Format(u"'%s' ExecQuery failed", static_cast<const WCHAR*>(query));
            break;
        }
        Ref<IWbemClassObject> adapter(NextObject(adapters.get(), 1000));
        if (!adapter) continue;
        ScopedVariant type;
        adapter->Get(u"AdapterType", 0, &type.v, nullptr, nullptr);
        if (type.v.vt == VT_BSTR && type.v.bstrVal && _wcsicmp(type.v.bstrVal, u"Ethernet 802.3") == 0) return true;
    }
    return read;
}

bool CKSWmi::GetDefaultGateway(CKSString& gateway) {
    if (!m_pServices) return false;
    EnsureAdapterQuery();
    Ref<IEnumWbemClassObject> configs(Exec(m_adapterQuery, WBEM_FLAG_FORWARD_ONLY));
    if (!configs) return false;
    Ref<IWbemClassObject> config(NextObject(configs.get(), 1000));
    if (!config) return false;
    ScopedVariant value;
    config->Get(u"DefaultIPGateway", 0, &value.v, nullptr, nullptr);
    // The result is not needed: a configuration without a gateway leaves the caller's text as it
    // was and still counts as success.
    FirstText(value.v, gateway);
    return true;
}

bool CKSWmi::GetIPConfiguration(CKSString& address, CKSString* subnet, CKSString* gateway, bool* dhcpEnabled) {
    if (!m_pServices) return false;
    EnsureAdapterQuery();
    Ref<IEnumWbemClassObject> configs(Exec(m_adapterQuery, WBEM_FLAG_FORWARD_ONLY));
    if (!configs) return false;
    Ref<IWbemClassObject> config(NextObject(configs.get(), 1000));
    if (!config) return gateway ? GetDefaultGateway(*gateway) : false;
    ScopedVariant dhcp;
    config->Get(u"DHCPEnabled", 0, &dhcp.v, nullptr, nullptr);
    // VARIANT_TRUE is -1, so the value is compared with false and not with 1.
    const bool on = dhcp.v.vt == VT_BOOL && dhcp.v.boolVal != VARIANT_FALSE;
    if (dhcpEnabled) *dhcpEnabled = on;
    // With DHCP on, the address, subnet and gateway are not written although the call succeeds, so
    // a caller should look at dhcpEnabled before using them.
    if (on) return true;
    ScopedVariant addresses, subnets;
    config->Get(u"IPAddress", 0, &addresses.v, nullptr, nullptr);
    FirstText(addresses.v, address);
    if (subnet) {
        config->Get(u"IPSubnet", 0, &subnets.v, nullptr, nullptr);
        FirstText(subnets.v, *subnet);
    }
    // The gateway comes from a second run of the same adapter query.
    return gateway ? GetDefaultGateway(*gateway) : true;
}

// A method call that WMI carried out may still have been refused by the method itself, which says
// so in ReturnValue. Only 0 counts as success here; a missing object or a value of another type
// does not.
bool CKSWmi::ReturnValueIsZero(IWbemClassObject* out) {
    if (!out) return false;
    ScopedVariant value;
    m_lastResult = out->Get(u"ReturnValue", 0, &value.v, nullptr, nullptr);
    return SUCCEEDED(m_lastResult) && value.v.vt == VT_I4 && value.v.lVal == 0;
}

bool CKSWmi::EnableDHCP() {
    CKSString path;
    if (!GetNetworkAdapter(path)) return false;
    const ScopedBstr objectPath(path);
    Ref<IWbemClassObject> out;
    // The method has no input, hence the null parameter object. m_pServices is set at this point,
    // because GetNetworkAdapter returns false without it.
    m_lastResult = m_pServices->ExecMethod(objectPath, m_enableDHCPName, 0, nullptr, nullptr, &out, nullptr);
    if (FAILED(m_lastResult)) {
        m_errorText = u"Set DHCP failed";
        return false;
    }
    return ReturnValueIsZero(out.get());
}

bool CKSWmi::SetGateways(const WCHAR* gateway) {
    if (!m_pGatewayParams || !m_pServices) return false;
    CKSString path;
    if (!GetNetworkAdapter(path)) return false;
    ScopedVariant gateways;
    if (!OneTextArray(gateway, gateways.v)) return false;
    // The parameter object is used again on later calls, and Put replaces the gateway of the call
    // before.
    m_lastResult = m_pGatewayParams->Put(u"DefaultIPGateway", 0, &gateways.v, 0);
    if (FAILED(m_lastResult)) return false;
    const ScopedBstr objectPath(path);
    Ref<IWbemClassObject> out;
    m_lastResult = m_pServices->ExecMethod(objectPath, m_setGatewaysName, 0, nullptr, m_pGatewayParams, &out, nullptr);
    if (FAILED(m_lastResult)) {
        m_errorText = u"SetGateway failed";
        return false;
    }
    return ReturnValueIsZero(out.get());
}

bool CKSWmi::EnableStatic(const WCHAR* address, const WCHAR* mask, const WCHAR* gateway) {
    if (!m_pStaticParams || !m_pServices) return false;
    CKSString path;
    if (!GetNetworkAdapter(path)) return false;
    bool ok = false;
    ScopedVariant addresses, masks;
    // WMI takes lists of addresses and masks, so one of each goes in as an array with one element.
    if (OneTextArray(address, addresses.v) && OneTextArray(mask, masks.v)) {
        m_lastResult = m_pStaticParams->Put(u"IPAddress", 0, &addresses.v, 0);
        if (SUCCEEDED(m_lastResult)) m_lastResult = m_pStaticParams->Put(u"SubNetMask", 0, &masks.v, 0);
        if (SUCCEEDED(m_lastResult)) {
            const ScopedBstr objectPath(path);
            Ref<IWbemClassObject> out;
            m_lastResult =
                m_pServices->ExecMethod(objectPath, m_enableStaticName, 0, nullptr, m_pStaticParams, &out, nullptr);
            ok = SUCCEEDED(m_lastResult) && ReturnValueIsZero(out.get());
        }
    }
    if (!ok) {
        m_errorText = u"SetStaticIP failed";
        return false;  // a gateway set afterwards must not turn a refused address into success
    }
    // The gateway comes last, once the address has been accepted. A null gateway leaves the
    // present one alone.
    if (gateway) return SetGateways(gateway);
    return true;
}

namespace kes::test {
// Puts the cache back to its unfilled state, so the next getter queries again; no other thread may
// be using the cache meanwhile.
void ResetWmiCaches() { Cache() = Caches{}; }
}  // namespace kes::test

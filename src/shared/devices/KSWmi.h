// One WMI connection to one namespace and the machine facts the system asks it for.
#pragma once
#include "platform/wmi/Wbem.h"
#include "shared/foundation/KSArray.h"
#include "shared/foundation/KSString.h"

#include <cstdint>
#include <utility>

struct KSDiskPartition {
    CKSString m_name;        // "part<Index + 1>"
    CKSString m_mountPoint;  // DeviceID of the partition's logical disk, empty when none
};

struct KSDiskDrive {
    CKSString m_name;  // "drive<Index + 1>"
    CKSArray<KSDiskPartition> m_partitions;
};

using KSDiskDriveList = CKSArray<KSDiskDrive>;

struct KSGpuInfo {
    CKSString m_name;                  // the adapter's Name
    std::uint64_t m_adapterMemory = 0; // bytes: AdapterRAM widened
};

using KSGpuList = CKSArray<KSGpuInfo>;

// Per interface: (received, sent) in mebibytes per second.
using KSNetworkRates = CKSArray<std::pair<double, double>>;

class CKSWmi {
public:
    // With ownsCom the object initialises COM for the calling thread (multithreaded) and the
    // process security; it must then be used and destroyed on that thread.
    CKSWmi(const win::WCHAR* nameSpace, bool ownsCom);
    virtual ~CKSWmi();
    CKSWmi(const CKSWmi&) = delete;
    CKSWmi& operator=(const CKSWmi&) = delete;

    // Connects once per object: locator, namespace, proxy security.
    bool Connect();

    bool GetMaxClockSpeed(std::int32_t& megahertz);
    bool GetOSManufacturer(CKSString& manufacturer);  // needs an earlier connection
    bool GetComputerModel(CKSString& model);
    bool GetBIOSSerialNumber(CKSString& serialNumber);
    bool GetComputerUUID(CKSString& uuid);
    bool GetMACAddress(CKSString& macAddress);
    bool GetDiskDrives(KSDiskDriveList& drives);
    bool GetGPUs(KSGpuList& gpus);
    bool GetChassisType(win::DWORD& chassisType);
    bool GetGroupNameBySid(const win::WCHAR* sid, CKSString& name);

    // Raw idle-time and time-stamp counters of every processor instance, the total last;
    // needs an earlier connection.
    void GetProcessorTimes(CKSArray<std::uint64_t>& times, CKSArray<std::uint64_t>& stamps);
    // Busy percentage of each processor over one second (the calling thread sleeps).
    CKSArray<double> GetCpuUsage();
    double GetMaxCpuUsage();  // -1.0 without any value
    KSNetworkRates GetNetworkRates();
    void GetMaxNetworkRates(double& received, double& sent);

    // Network adapter configuration; these need an earlier connection.
    void SelectAdapter(const win::WCHAR* macAddress, const win::WCHAR* caption);
    bool PrepareMethods();
    bool GetNetworkAdapter(CKSString& relativePath);
    bool GetIPConfiguration(CKSString& address, CKSString* subnet = nullptr, CKSString* gateway = nullptr,
                            bool* dhcpEnabled = nullptr);
    bool GetDefaultGateway(CKSString& gateway);
    bool EnableDHCP();
    bool EnableStatic(const win::WCHAR* address, const win::WCHAR* mask, const win::WCHAR* gateway = nullptr);
    bool SetGateways(const win::WCHAR* gateway);

    const CKSString& GetErrorText() const { return m_errorText; }
    win::HRESULT GetLastResult() const { return m_lastResult; }

protected:
    // The first object of a WQL query (flags 48, wait 10000 ms); null when refused or empty.
    win::IWbemClassObject* QueryFirst(const win::WCHAR* query, const win::WCHAR* refusedText);
    // A text property: empty for null, the text for a string, else the type text (with the
    // variant type) and false.
    bool ReadText(win::IWbemClassObject* object, const win::WCHAR* property, const win::WCHAR* typeText,
                  CKSString& text);
    // The next object of an enumeration; null at its end or when it fails (the last result says).
    win::IWbemClassObject* NextObject(win::IEnumWbemClassObject* enumerator, win::LONG wait);
    win::IEnumWbemClassObject* Exec(const win::WCHAR* query, win::LONG flags);
    void EnsureAdapterQuery();
    bool ReturnValueIsZero(win::IWbemClassObject* out);

    win::BSTR m_adapterConfigClass;
    win::BSTR m_enableStaticName;
    win::BSTR m_enableDHCPName;
    win::BSTR m_setGatewaysName;
    win::BSTR m_adapterQuery = nullptr;
    win::BSTR m_namespace;
    win::IWbemServices* m_pServices = nullptr;
    win::IWbemClassObject* m_pStaticParams = nullptr;
    win::IWbemClassObject* m_pGatewayParams = nullptr;
    win::IWbemLocator* m_pLocator = nullptr;
    bool m_comReady = false;
    CKSString m_errorText;
    win::HRESULT m_lastResult = 0;
    bool m_ownsCom;
};

namespace kes::test {
// Forgets the process-wide WMI caches, as a fresh process would start.
void ResetWmiCaches();
}

// The local machine's disks and CD-ROM units shaped as the device list of a virtual machine:
// each becomes a virtual SCSI or IDE device at a controller position, with its capacity, boot
// flag and, on request, its MBR partitions; the list converts to and from DEVICE_LIST arrays.
#pragma once
#include "platform/file/Devices.h"
#include "shared/broker/rpc/KSRpcArgsArray.h"
#include "shared/broker/rpc/KSRpcValue.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSString.h"

#include <cstdint>
#include <memory>

constexpr std::int32_t KS_BUS_SCSI = 1;
constexpr std::int32_t KS_BUS_IDE = 2;

constexpr std::int32_t KS_DEVICE_NONE = 0;
constexpr std::int32_t KS_DEVICE_HARDDISK = 1;
constexpr std::int32_t KS_DEVICE_CDROM = 2;
constexpr std::int32_t KS_DEVICE_PASSTHROUGH = 3;
constexpr std::int32_t KS_DEVICE_CDROM_IMAGE = 4;
constexpr std::int32_t KS_DEVICE_CDROM_RAW = 5;

constexpr std::int32_t KS_DRIVE_PERSISTENT = 1;
constexpr std::int32_t KS_DRIVE_NONPERSISTENT = 2;
constexpr std::int32_t KS_DRIVE_UNDOABLE = 3;

constexpr std::int32_t KS_SCSI_BUSLOGIC = 1;
constexpr std::int32_t KS_SCSI_LSILOGIC = 2;

struct KSPARTITIONINFO {
    bool bData = false;  // off for an extended-partition container
    std::int32_t nNumber = 0;  // MBR entry 0-3, 4 + n for the n-th logical partition, -1 unallocated
    bool bBootable = false;
    std::uint8_t nType = 0;
    std::uint64_t nSize = 0;  // bytes
    CKSString strLabel;
};

// A growable array of partition entries (each growth adds an eighth of the count, 4 to 1024
// entries) with the counts of data and logical partitions and the unallocated entry's index.
class KSPARTITIONTABLE {
public:
    KSPARTITIONTABLE() = default;
    KSPARTITIONTABLE(const KSPARTITIONTABLE& other) { *this = other; }
    KSPARTITIONTABLE& operator=(const KSPARTITIONTABLE& other);
    ~KSPARTITIONTABLE() = default;

    int GetSize() const { return m_nSize; }
    int GetCapacity() const { return m_nMaxSize; }
    int Add(const KSPARTITIONINFO& entry);
    void RemoveAll();
    KSPARTITIONINFO& operator[](int index) { return m_pData[index]; }
    const KSPARTITIONINFO& operator[](int index) const { return m_pData[index]; }

    std::int32_t m_nDataPartitions = 0;
    std::int32_t m_nLogicalPartitions = 0;
    std::int32_t m_nUnallocatedIndex = -1;

private:
    std::unique_ptr<KSPARTITIONINFO[]> m_pData;
    int m_nSize = 0;
    int m_nMaxSize = 0;
};

struct tagDeviceInfo {
    bool bIncluded = true;  // goes into a DEVICE_LIST array
    std::int32_t nDriveNumber = 0;
    bool bBootDrive = false;
    std::int32_t nController = 0;  // SCSI controller or IDE channel
    std::int32_t nUnit = 0;        // SCSI target or IDE device
    bool bStartConnected = true;
    std::int32_t nCapacity = 0;  // MiB, rounded up
    std::uint64_t nSize = 0;     // bytes
    std::int32_t nBus = KS_BUS_SCSI;
    std::int32_t nDeviceType = KS_DEVICE_NONE;
    std::int32_t nDriveMode = 0;
    std::int32_t nScsiDriver = 0;
    CKSString strFileName;
    CKSString strLabel;
    KSPARTITIONTABLE partitions;
};

class CKSDeviceList : public CKSList<tagDeviceInfo> {
public:
    // Appends a copy and counts hard disks and raw CD-ROM units.
    POSITION AddDevice(const tagDeviceInfo& device);
    void RemoveAll();

    std::int32_t m_nHardDisks = 0;
    std::int32_t m_nCdRoms = 0;
};

struct KSPhysicalDrive {
    explicit KSPhysicalDrive(std::int32_t number = 0) : nDriveNumber(number) {}
    ~KSPhysicalDrive() { Close(); }
    KSPhysicalDrive(const KSPhysicalDrive&) = delete;
    KSPhysicalDrive& operator=(const KSPhysicalDrive&) = delete;

    // 0 or the Win32 error of the open.
    win::DWORD Open();
    // 0, the Win32 error, or -1 when the drive is not open.
    win::DWORD GetGeometry(win::DISK_GEOMETRY* geometry, std::uint64_t* size);
    // BusType of the storage device descriptor; 0 when not open or the query fails.
    win::DWORD GetBusType();
    void Close();

    win::HANDLE hDrive = win::INVALID_HANDLE_VALUE;
    std::int32_t nDriveNumber;
};

class KSDriveLayout {
public:
    static constexpr win::DWORD kBufferSize = 4800;

    explicit KSDriveLayout(std::int32_t driveNumber);
    // A root path "C:\" reads the layout through the volume "\\.\C:".
    explicit KSDriveLayout(const win::WCHAR* rootPath);
    ~KSDriveLayout() = default;
    KSDriveLayout(const KSDriveLayout&) = delete;
    KSDriveLayout& operator=(const KSDriveLayout&) = delete;

    win::DWORD GetPartitionCount() const;
    bool GetPartitionExtent(win::DWORD index, std::uint64_t* start, std::uint64_t* length) const;
    bool GetPartitionType(win::DWORD index, std::uint8_t* type) const;
    bool IsPartitionBootable(win::DWORD index) const;
    bool IsBootable() const;
    bool IsDynamic() const;
    bool GetPartitionedLength(std::uint64_t* length) const;

    CKSString m_strPath;
    bool m_bOpenFailed = false;
    win::DWORD m_dwError = 0;

private:
    void Read();
    const win::DRIVE_LAYOUT_INFORMATION_EX* Layout() const;
    const win::PARTITION_INFORMATION_EX* Entry(win::DWORD index) const;

    std::unique_ptr<std::uint64_t[]> m_buffer;  // kBufferSize bytes, 8-byte aligned; none after a failure
};

bool KSGetDriveGeometry(const win::WCHAR* path, win::DISK_GEOMETRY* geometry, std::uint64_t* size);
bool KSGetPhysicalDriveGeometry(std::int32_t driveNumber, win::DISK_GEOMETRY* geometry, std::uint64_t* size);
// False as well for a root path too long for the device path ("\\.\" and 20 characters).
bool KSGetVolumeGeometry(const win::WCHAR* rootPath, win::DISK_GEOMETRY* geometry, std::uint64_t* size);
// False as well for a volume name too long for the device path ("\\.\" and 28 characters).
bool KSGetVolumeDeviceNumber(const win::WCHAR* volume, win::DWORD* deviceNumber, win::DWORD* partitionNumber);

KSPARTITIONTABLE KSGetDiskPartitions(std::int32_t driveNumber, std::int32_t diskMiB);
bool KSGetDiskDeviceList(CKSDeviceList& list, bool withPartitions);
bool KSGetSysDeviceList2(CKSDeviceList& list, bool withPartitions);
bool KSGetScsiDeviceList(CKSDeviceList& list, bool withCdRoms, bool withPartitions);
bool KSAddDeviceListToArray(const CKSDeviceList& list, CKSRpcArgsArray& array, bool withPartitions);
bool KSReadDeviceList(const CKSRpcValue& value, CKSDeviceList& list);

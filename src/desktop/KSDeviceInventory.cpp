/*
 * Finds the machine's disks and CD-ROM drives, reads their size, bus and partitions through device
 * control calls, and converts device lists to RPC arrays and back. KSGetScsiDeviceList follows the
 * registry's SCSI map, while the two other enumerators probe drive numbers upwards through
 * WalkDrives. They share MakeDisk, which builds a disk record with the help of KSDriveLayout and
 * KSGetDiskPartitions, and a Positions object that hands out controller and unit numbers per bus.
 * KSAddDeviceListToArray and KSReadDeviceList use common member names and type names, so a change
 * in one has to be matched in the other.
 */
#include "desktop/KSDeviceInventory.h"

#include "desktop/KSVMRecords.h"
#include "platform/file/File.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/text/Text.h"
#include "shared/broker/rpc/KSRpcArgs.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/logging/Log.h"

#include <xmlrpc-c/base.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <utility>

using kes::Log;
using namespace kes::desktop::detail;

namespace {

constexpr std::uint64_t kMiB = 1048576;
// Sharing for both reading and writing is needed because the system itself keeps its disks and
// volumes open.
constexpr win::DWORD kShare = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE;
// Unexpected open errors after which the drive list is taken to be over.
constexpr int kMaxOpenErrors = 5;
constexpr int kRegistryName = 260;

// Rounds up to whole MiB: 1048576 bytes give 1 and 1048577 give 2, so nothing with a length above
// 0 is counted as 0.
std::int32_t CapacityMiB(std::uint64_t bytes) { return static_cast<std::int32_t>((bytes + 0xFFFFF) >> 20); }

// The two partition types that hold other partitions instead of data. Callers treat them
// separately so that space isn't counted twice.
bool IsContainer(std::uint8_t type) { return type == 0x05 || type == 0x0F; }

CKSString DrivePath(std::int32_t number) {
    CKSString path;
    path.Format(u"\\\\.\\PHYSICALDRIVE%d", number);
    return path;
}

// A null on either side never matches, so the null that DeviceTypeName returns for an unnamed type
// can be passed in directly.
bool Same(const win::WCHAR* a, const win::WCHAR* b) { return a && b && win::_wcsicmp(a, b) == 0; }

// The position sequence of one bus: units 0..lastUnit on controllers 0..lastController.
class BusPositions {
public:
    BusPositions(std::int32_t lastController, std::int32_t lastUnit)
        : m_lastController(lastController), m_lastUnit(lastUnit) {}
    static BusPositions Scsi() { return BusPositions(3, 6); }
    static BusPositions Ide() { return BusPositions(1, 1); }

    // The current position, then moves on; false when none is left.
    bool Take(std::int32_t& controller, std::int32_t& unit) {
        if (m_controller > m_lastController) return false;
        controller = m_controller;
        unit = m_unit;
        Skip();
        return true;
    }
    void Skip() {
        // Skipping past the end has no effect, so KSGetDiskDeviceList may skip once per existing
        // device without checking how many places there are.
        if (m_controller > m_lastController) return;
        // Units advance first, then controllers. The IDE sequence is 0/0, 0/1, 1/0, 1/1 and then
        // ends, which makes 4 places against 28 on SCSI.
        if (++m_unit > m_lastUnit) {
            m_unit = 0;
            ++m_controller;
        }
    }

private:
    std::int32_t m_lastController;
    std::int32_t m_lastUnit;
    std::int32_t m_controller = 0;
    std::int32_t m_unit = 0;
};

// One sequence per bus, kept for a whole enumeration so that devices on the same bus get different
// places. Any bus other than IDE draws from the SCSI sequence.
struct Positions {
    BusPositions scsi = BusPositions::Scsi();
    BusPositions ide = BusPositions::Ide();
    BusPositions& Of(std::int32_t bus) { return bus == KS_BUS_IDE ? ide : scsi; }
};

// A disk record of drive number at the next position of its bus; false when none is left.
bool MakeDisk(std::int32_t number, std::uint64_t size, std::int32_t bus, Positions& positions, bool withPartitions,
              tagDeviceInfo& device) {
    device = tagDeviceInfo();
    device.nDriveNumber = number;
    device.nBus = bus;
    device.nDeviceType = KS_DEVICE_HARDDISK;
    device.nDriveMode = KS_DRIVE_PERSISTENT;
    device.nScsiDriver = 0;
    device.strLabel.Format(u"Disk %d", number);
    // The place is taken before the drive is read again, so a full bus costs no further device
    // access. The record is incomplete on false and callers drop it.
    if (!positions.Of(bus).Take(device.nController, device.nUnit)) return false;
    // The layout is opened for reading and writing, while the geometry needed no access rights. It
    // can therefore fail for a disk whose size is known; such a disk is still listed, without its
    // boot flag being set.
    KSDriveLayout layout(number);
    if (layout.m_dwError != 0)
        Log::Err(u"Unable to determine if drive is bootable, error {}", layout.m_dwError);
    else
        device.bBootDrive = layout.IsBootable();
    device.nSize = size;
    device.nCapacity = CapacityMiB(size);
    // Passes the rounded capacity, because the free space is worked out in whole MiB.
    if (withPartitions) device.partitions = KSGetDiskPartitions(number, device.nCapacity);
    return true;
}

// The drive walk both disk enumerators share.
bool WalkDrives(CKSDeviceList& list, bool withPartitions, bool quiet, bool busFromDrive, Positions& positions) {
    int openErrors = 0;
    std::int32_t bus = KS_BUS_IDE;
    std::int32_t number = 0;
    // Numbers are probed from 0 upwards until one doesn't exist. A drive that is skipped still
    // uses up its number, which keeps nDriveNumber equal to the number in the device path.
    for (;; ++number) {
        KSPhysicalDrive drive(number);
        const win::DWORD error = drive.Open();
        // A drive that isn't ready exists all the same, so it doesn't count towards the error
        // limit and the walk goes on.
        if (error == win::ERROR_NOT_READY) {
            if (!quiet) Log::Wrn(u"Drive {} Not Ready. Skipping", number);
            continue;
        }
        if (error == win::ERROR_FILE_NOT_FOUND) {
            if (!quiet) Log::Trc(u"Found end of drive list");
            break;
        }
        if (error != 0) {
            if (!quiet) Log::Err(u"Drive {}, error {}; skipping", number, error);
            // The count covers the whole walk and isn't reset by a drive that opens. It ends the
            // loop when drive numbers keep failing with something other than "not found".
            if (++openErrors >= kMaxOpenErrors) break;
            continue;
        }
        win::DISK_GEOMETRY geometry{};
        std::uint64_t size = 0;
        const win::DWORD geometryError = drive.GetGeometry(&geometry, &size);
        if (geometryError != 0) {
            Log::Err(u"Drive {}: Failed to get Geometry, error {} Skipping", number, geometryError);
            continue;
        }
        if (busFromDrive) {
            // A bus type in neither group, or a failed query, leaves bus as the previous drive set
            // it; before any drive has set it, it is IDE.
            const win::DWORD type = drive.GetBusType();
            if (type == win::BusTypeScsi || type == win::BusTypeRAID)
                bus = KS_BUS_SCSI;
            else if (type == win::BusTypeAtapi || type == win::BusTypeAta)
                bus = KS_BUS_IDE;
        } else {
            // Without asking the drive, every disk is listed as SCSI.
            bus = KS_BUS_SCSI;
        }
        drive.Close();
        tagDeviceInfo device;
        // With no place left on this drive's bus the disk is left out, but the walk continues, as
        // a later drive may sit on the other bus.
        if (!MakeDisk(number, size, bus, positions, withPartitions, device)) continue;
        list.AddDevice(device);
        Log::Trc(u"Added device to list");
    }
    // False just when drive 0 was not found. True doesn't promise that a disk was added, since
    // drives may have been skipped.
    return number > 0;
}

// The sub-key names of an open key in index order.
std::vector<CKSString> SubKeys(CKSRegistry& key) {
    std::vector<CKSString> names;
    // EnumKey has no count to go by, so the first index that fails, for whatever reason, ends the
    // list.
    for (win::DWORD index = 0;; ++index) {
        win::WCHAR name[kRegistryName + 1] = {};
        if (key.EnumKey(index, name, kRegistryName + 1) != win::ERROR_SUCCESS) break;
        names.emplace_back(name);
    }
    return names;
}

std::vector<CKSString> SubKeysOf(const CKSString& path) {
    CKSRegistry key;
    // A key that can't be opened looks the same as one without sub-keys, so the nested loops of
    // KSGetScsiDeviceList simply don't run for it.
    if (!key.Open(path, win::HKEY_LOCAL_MACHINE, false, true, false)) return {};
    return SubKeys(key);
}

CKSString ReadText(CKSRegistry& key, const win::WCHAR* name, int chars, bool* found = nullptr) {
    // The buffer is one character longer than the size given to ReadString and starts out zeroed,
    // so the text is terminated even if the value fills the whole size.
    std::u16string buffer(static_cast<std::size_t>(chars) + 1, u'\0');
    const bool ok = key.ReadString(name, buffer.data(), static_cast<win::DWORD>(chars * sizeof(win::WCHAR)));
    if (found) *found = ok;
    return ok ? CKSString(buffer.c_str()) : CKSString();
}

// Drivers whose disks may show up in the registry with an empty type. KSGetScsiDeviceList takes
// such an entry for a disk if its driver is listed here.
const win::WCHAR* const kRaidDrivers[] = {u"elxstor", u"nfrd960", u"mraid35x", u"ql2300", u"arcsas",
                                          u"HpCISSs2", u"i2oscsi", u"Lsi_scsi", u"percsas", u"lsi_sas"};

bool IsRaidDriver(const CKSString& driver) {
    return std::any_of(std::begin(kRaidDrivers), std::end(kRaidDrivers),
                       [&driver](const win::WCHAR* name) { return Same(driver, name); });
}

// "Initiator Id <n>": the id, or -1 for another name.
int InitiatorId(const CKSString& name) {
    const std::u16string text(static_cast<const win::WCHAR*>(name));
    const std::u16string prefix = u"Initiator Id ";
    // The prefix alone, without anything after it, doesn't count as an initiator.
    if (text.compare(0, prefix.size(), prefix) != 0 || text.size() == prefix.size()) return -1;
    int id = 0;
    // "Initiator Id 255" gives 255. Reading stops at the first character that is no digit, and the
    // limit on id keeps the result at or below 999999, so it can't overflow.
    for (std::size_t i = prefix.size(); i < text.size() && id < 100000; ++i) {
        if (text[i] < u'0' || text[i] > u'9') break;
        id = id * 10 + (text[i] - u'0');
    }
    return id;
}

// Names used on the wire in both directions: KSAddDeviceListToArray writes them and
// KSReadDeviceList finds the type by comparing against them. Null means that the type has no name.
const win::WCHAR* DeviceTypeName(std::int32_t type) {
    switch (type) {
        case KS_DEVICE_HARDDISK: return u"HARDDISK";
        case KS_DEVICE_CDROM: return u"CDROM";
        case KS_DEVICE_PASSTHROUGH: return u"PASSTHROUGH";
        case KS_DEVICE_CDROM_IMAGE: return u"CDROM_IMAGE";
        case KS_DEVICE_CDROM_RAW: return u"CDROM_RAW";
        default: return nullptr;
    }
}

}  // namespace

// ---- partition table

KSPARTITIONTABLE& KSPARTITIONTABLE::operator=(const KSPARTITIONTABLE& other) {
    // Without this check RemoveAll would throw away the entries that are about to be copied.
    if (this == &other) return *this;
    RemoveAll();
    for (int i = 0; i < other.m_nSize; ++i) Add(other.m_pData[i]);
    // Add doesn't touch the counters or the index of the unallocated entry, so they are copied on
    // their own.
    m_nDataPartitions = other.m_nDataPartitions;
    m_nLogicalPartitions = other.m_nLogicalPartitions;
    m_nUnallocatedIndex = other.m_nUnallocatedIndex;
    return *this;
}

int KSPARTITIONTABLE::Add(const KSPARTITIONINFO& entry) {
    if (m_nSize == m_nMaxSize) {
        // Growth is an eighth of the size, but at least 4 and at most 1024 entries. An empty table
        // gets room for 4, a full one of 64 grows by 8.
        const int grow = std::min(1024, std::max(4, m_nSize / 8));
        auto bigger = std::make_unique<KSPARTITIONINFO[]>(static_cast<std::size_t>(m_nMaxSize + grow));
        for (int i = 0; i < m_nSize; ++i) bigger[i] = std::move(m_pData[i]);
        m_pData = std::move(bigger);
        m_nMaxSize += grow;
    }
    m_pData[m_nSize] = entry;
    // Returns the index of the new entry, which KSGetDiskPartitions stores for the unallocated
    // space.
    return m_nSize++;
}

void KSPARTITIONTABLE::RemoveAll() {
    m_pData.reset();
    m_nSize = m_nMaxSize = 0;
}

// ---- device list

POSITION CKSDeviceList::AddDevice(const tagDeviceInfo& device) {
    // The counters follow devices added through here; adding to the underlying list directly would
    // leave them behind.
    if (device.nDeviceType == KS_DEVICE_HARDDISK) ++m_nHardDisks;
    if (device.nDeviceType == KS_DEVICE_CDROM_RAW) ++m_nCdRoms;
    return AddTail(device);
}

void CKSDeviceList::RemoveAll() {
    // Qualified because an unqualified call would recurse into this same method.
    CKSList<tagDeviceInfo>::RemoveAll();
    m_nHardDisks = m_nCdRoms = 0;
}

// ---- physical drive

win::DWORD KSPhysicalDrive::Open() {
    // Closes a handle from an earlier Open, so that opening again doesn't leak it.
    Close();
    // Asks for no access rights, which is enough for the queries below and works where reading the
    // disk would be denied.
    hDrive = win::CreateFileW(DrivePath(nDriveNumber), 0, kShare, nullptr, win::OPEN_EXISTING, 0, nullptr);
    return hDrive == win::INVALID_HANDLE_VALUE ? win::GetLastError() : 0;
}

win::DWORD KSPhysicalDrive::GetGeometry(win::DISK_GEOMETRY* geometry, std::uint64_t* size) {
    // Not a system error code but a mark that Open was not called or failed.
    if (hDrive == win::INVALID_HANDLE_VALUE) return static_cast<win::DWORD>(-1);
    win::DISK_GEOMETRY_EX answer{};
    win::DWORD returned = 0;
    if (!win::DeviceIoControl(hDrive, win::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &answer, sizeof(answer),
                              &returned, nullptr))
        return win::GetLastError();
    if (geometry) *geometry = answer.Geometry;
    if (size) *size = static_cast<std::uint64_t>(answer.DiskSize.QuadPart);
    return 0;
}

win::DWORD KSPhysicalDrive::GetBusType() {
    // 0 stands for an unknown bus and is also the answer when the query fails. WalkDrives then
    // keeps the bus it had.
    if (hDrive == win::INVALID_HANDLE_VALUE) return 0;
    win::STORAGE_PROPERTY_QUERY query{win::StorageDeviceProperty, win::PropertyStandardQuery, {0}};
    // Room for the fixed front part of the descriptor, which holds BusType; the strings that may
    // follow it are not wanted.
    win::BYTE answer[40] = {};
    win::DWORD returned = 0;
    if (!win::DeviceIoControl(hDrive, win::IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), answer,
                              sizeof(answer), &returned, nullptr))
        return 0;
    win::STORAGE_DEVICE_DESCRIPTOR descriptor{};
    std::memcpy(&descriptor, answer, sizeof(answer));
    return descriptor.BusType;
}

void KSPhysicalDrive::Close() {
    if (hDrive == win::INVALID_HANDLE_VALUE) return;
    win::CloseHandle(hDrive);
    hDrive = win::INVALID_HANDLE_VALUE;
}

// ---- drive layout

KSDriveLayout::KSDriveLayout(std::int32_t driveNumber) : m_strPath(DrivePath(driveNumber)) { Read(); }

KSDriveLayout::KSDriveLayout(const win::WCHAR* rootPath) {
    CKSString path(u"\\\\.\\");
    path += rootPath ? rootPath : u"";
    // Cuts at the last backslash, so the root path has to end in one: "C:\" becomes "\\.\C:",
    // which names the volume and not its root directory.
    m_strPath = path.Left(path.ReverseFind(u'\\'));
    Read();
}

void KSDriveLayout::Read() {
    win::HANDLE device = win::CreateFileW(m_strPath, win::GENERIC_READ | win::GENERIC_WRITE, kShare, nullptr,
                                          win::OPEN_EXISTING, 0, nullptr);
    if (device == win::INVALID_HANDLE_VALUE) {
        // Lets a caller tell a drive that couldn't be opened from one that opened but gave no
        // layout; both set m_dwError.
        m_bOpenFailed = true;
        m_dwError = win::GetLastError();
        return;
    }
    // Allocated as 64-bit words so that the layout structure, which has 64-bit members, is
    // correctly aligned when Layout casts the pointer.
    m_buffer = std::make_unique<std::uint64_t[]>(kBufferSize / sizeof(std::uint64_t));
    win::DWORD returned = 0;
    if (!win::DeviceIoControl(device, win::IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, m_buffer.get(), kBufferSize,
                              &returned, nullptr)) {
        // The error is fetched before CloseHandle can change it. Dropping the buffer marks the
        // layout as missing, and the query methods then report no partitions.
        m_dwError = win::GetLastError();
        m_buffer.reset();
    }
    win::CloseHandle(device);
}

const win::DRIVE_LAYOUT_INFORMATION_EX* KSDriveLayout::Layout() const {
    return reinterpret_cast<const win::DRIVE_LAYOUT_INFORMATION_EX*>(m_buffer.get());
}

const win::PARTITION_INFORMATION_EX* KSDriveLayout::Entry(win::DWORD index) const {
    // Null for an index past the end or without a layout. Loops bounded by GetPartitionCount can
    // use the result without testing it.
    if (!m_buffer || index >= GetPartitionCount()) return nullptr;
    return &Layout()->PartitionEntry[index];
}

win::DWORD KSDriveLayout::GetPartitionCount() const {
    if (!m_buffer) return 0;
    // Never past the buffer, whatever the count says.
    constexpr win::DWORD fits = (kBufferSize - offsetof(win::DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry)) /
                                sizeof(win::PARTITION_INFORMATION_EX);
    // Takes the smaller of the drive's own count and what fits, so that PartitionEntry is never
    // read beyond the allocated buffer.
    return std::min(Layout()->PartitionCount, fits);
}

bool KSDriveLayout::GetPartitionExtent(win::DWORD index, std::uint64_t* start, std::uint64_t* length) const {
    const auto* entry = Entry(index);
    if (!entry) return false;
    if (start) *start = static_cast<std::uint64_t>(entry->StartingOffset.QuadPart);
    if (length) *length = static_cast<std::uint64_t>(entry->PartitionLength.QuadPart);
    return true;
}

bool KSDriveLayout::GetPartitionType(win::DWORD index, std::uint8_t* type) const {
    const auto* entry = Entry(index);
    // The one-byte type exists for MBR entries alone, and in a GPT entry the same memory holds
    // something else. KSGetDiskPartitions therefore leaves GPT entries out.
    if (!entry || entry->PartitionStyle != win::PARTITION_STYLE_MBR) return false;
    if (type) *type = entry->Mbr.PartitionType;
    return true;
}

bool KSDriveLayout::IsPartitionBootable(win::DWORD index) const {
    const auto* entry = Entry(index);
    // The boot indicator is likewise an MBR field, so a GPT entry never counts as bootable here.
    return entry && entry->PartitionStyle == win::PARTITION_STYLE_MBR && entry->Mbr.BootIndicator;
}

bool KSDriveLayout::IsBootable() const {
    for (win::DWORD i = 0; i < GetPartitionCount(); ++i)
        if (IsPartitionBootable(i)) return true;
    return false;
}

bool KSDriveLayout::IsDynamic() const {
    static const win::GUID ldm = {0xAF9B60A0, 0x1431, 0x4F62, {0xBC, 0x68, 0x33, 0x11, 0x71, 0x4A, 0x69, 0xAD}};
    // One matching entry makes the whole disk dynamic. The style is tested before the type because
    // the MBR and GPT details share a union.
    for (win::DWORD i = 0; i < GetPartitionCount(); ++i) {
        const auto* entry = Entry(i);
        if (entry->PartitionStyle == win::PARTITION_STYLE_MBR && entry->Mbr.PartitionType == 0x42) return true;
        if (entry->PartitionStyle == win::PARTITION_STYLE_GPT &&
            std::memcmp(&entry->Gpt.PartitionType, &ldm, sizeof(ldm)) == 0)
            return true;
    }
    return false;
}

bool KSDriveLayout::GetPartitionedLength(std::uint64_t* length) const {
    // A missing layout also returns false, with the length set to 0. A layout that was read but
    // holds no partitions returns true and 0.
    if (!length) return false;
    *length = 0;
    if (!m_buffer) return false;
    for (win::DWORD i = 0; i < GetPartitionCount(); ++i) {
        const auto* entry = Entry(i);
        if (entry->PartitionLength.QuadPart == 0) continue;
        if (i >= 4 && entry->PartitionStyle == win::PARTITION_STYLE_MBR && IsContainer(entry->Mbr.PartitionType))
            continue;
        *length += static_cast<std::uint64_t>(entry->PartitionLength.QuadPart);
    }
    return true;
}

// ---- geometry and device numbers

bool KSGetDriveGeometry(const win::WCHAR* path, win::DISK_GEOMETRY* geometry, std::uint64_t* size) {
    if (!geometry) return false;
    win::HANDLE device = win::CreateFileW(path, 0, kShare, nullptr, win::OPEN_EXISTING, 0, nullptr);
    if (device == win::INVALID_HANDLE_VALUE) return false;
    win::DISK_GEOMETRY_EX answer{};
    win::DWORD returned = 0;
    const bool ok = win::DeviceIoControl(device, win::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &answer,
                                         sizeof(answer), &returned, nullptr);
    // Read straight after the query, because CloseHandle may replace the value.
    const win::DWORD error = win::GetLastError();
    win::CloseHandle(device);
    win::SetLastError(error);  // for the caller's log line
    if (!ok) return false;
    *geometry = answer.Geometry;
    if (size) *size = static_cast<std::uint64_t>(answer.DiskSize.QuadPart);
    return true;
}

bool KSGetPhysicalDriveGeometry(std::int32_t driveNumber, win::DISK_GEOMETRY* geometry, std::uint64_t* size) {
    return KSGetDriveGeometry(DrivePath(driveNumber), geometry, size);
}

bool KSGetVolumeGeometry(const win::WCHAR* rootPath, win::DISK_GEOMETRY* geometry, std::uint64_t* size) {
    constexpr int kBuffer = 24;  // characters, terminator included
    if (!geometry) return false;
    CKSString path(u"\\\\.\\");
    path += rootPath ? rootPath : u"";
    // The limit leaves 19 characters for the root path after the 4 of the prefix and the
    // terminator. "C:\" needs 8 in total.
    if (path.GetLength() + 1 > kBuffer) {
        win::SetLastError(win::ERROR_INVALID_PARAMETER);
        return false;
    }
    // The root path must end in a backslash, as the text is cut at the last one: "\\.\C:\" becomes
    // "\\.\C:".
    return KSGetDriveGeometry(path.Left(path.ReverseFind(u'\\')), geometry, size);
}

bool KSGetVolumeDeviceNumber(const win::WCHAR* volume, win::DWORD* deviceNumber, win::DWORD* partitionNumber) {
    constexpr int kBuffer = 32;  // characters, terminator included
    CKSString path(u"\\\\.\\");
    path += volume ? volume : u"";
    // With its trailing backslash the path would name the root directory instead of the volume.
    // The length test protects the 4-character prefix, which also ends in a backslash, when volume
    // is null or empty.
    if (path.GetLength() > 4 && path.GetAt(path.GetLength() - 1) == u'\\') path = path.Left(path.GetLength() - 1);
    if (path.GetLength() + 1 > kBuffer) {
        win::SetLastError(win::ERROR_INVALID_PARAMETER);
        return false;
    }
    win::HANDLE device =
        win::CreateFileW(path, win::GENERIC_READ, kShare, nullptr, win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (device == win::INVALID_HANDLE_VALUE) return false;
    win::STORAGE_DEVICE_NUMBER number{};
    win::DWORD returned = 0;
    // A short answer counts as a failure too, so the outputs are never set from a partly filled
    // structure.
    const bool ok = win::DeviceIoControl(device, win::IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                                         sizeof(number), &returned, nullptr) &&
                    returned == sizeof(number);
    win::CloseHandle(device);
    if (!ok) return false;
    if (deviceNumber) *deviceNumber = number.DeviceNumber;
    if (partitionNumber) *partitionNumber = number.PartitionNumber;
    return true;
}

// ---- partitions

KSPARTITIONTABLE KSGetDiskPartitions(std::int32_t driveNumber, std::int32_t diskMiB) {
    KSPARTITIONTABLE table;
    KSDriveLayout layout(driveNumber);
    std::int64_t sumMiB = 0;
    int label = 0;
    for (win::DWORD i = 0; i < layout.GetPartitionCount(); ++i) {
        std::uint8_t type = 0;
        std::uint64_t length = 0;
        // Type 0 marks an unused slot. Slots are skipped without using up a label number, so the
        // labels run on without gaps.
        if (!layout.GetPartitionType(i, &type) || type == 0) continue;
        if (!layout.GetPartitionExtent(i, nullptr, &length) || length == 0) continue;
        const bool container = IsContainer(type);
        if (container && i >= 4) continue;  // links between extended boot records
        KSPARTITIONINFO entry;
        // The first four slots keep their index. Logical partitions are counted from 4 on, since
        // the links skipped above leave holes: with logical ones at indexes 4 and 8 the numbers
        // are 4 and 5.
        entry.nNumber = i < 4 ? static_cast<std::int32_t>(i) : 4 + table.m_nLogicalPartitions++;
        entry.strLabel.Format(u"Partition %d", label++);
        entry.nSize = length;
        entry.bBootable = layout.IsPartitionBootable(i);
        entry.nType = type;
        entry.bData = !container;
        // A container is listed but not summed, because the partitions inside it are counted
        // themselves.
        if (!container) {
            ++table.m_nDataPartitions;
            sumMiB += CapacityMiB(length);
        }
        table.Add(entry);
    }
    // Each length was rounded up, so the sum can exceed the disk's size; the comparison keeps the
    // subtraction below from going negative.
    if (sumMiB < diskMiB) {
        KSPARTITIONINFO unallocated;
        unallocated.bData = true;
        // No slot belongs to this space. Its place in the table is remembered in
        // m_nUnallocatedIndex instead.
        unallocated.nNumber = -1;
        unallocated.nSize = static_cast<std::uint64_t>(diskMiB - sumMiB) * kMiB;
        unallocated.strLabel = u"Unallocated";
        table.m_nUnallocatedIndex = table.Add(unallocated);
    }
    return table;
}

// ---- enumerators

bool KSGetDiskDeviceList(CKSDeviceList& list, bool withPartitions) {
    Log::Trc(u"Entering KSGetDiskDeviceList");
    Positions positions;
    // Passes over one SCSI place per SCSI device in the list: after a CD-ROM drive at 0/0 the
    // first disk gets 0/1. IDE entries don't matter, as this walk lists its disks as SCSI.
    for (POSITION at = list.GetHeadPosition(); at;)
        if (list.GetNext(at).nBus == KS_BUS_SCSI) positions.scsi.Skip();
    return WalkDrives(list, withPartitions, false, false, positions);
}

// Starts from an empty list, asks each drive for its bus and logs less than KSGetDiskDeviceList.
// It returns true even if no drive is found, so callers must look at the list.
bool KSGetSysDeviceList2(CKSDeviceList& list, bool withPartitions) {
    Log::Trc(u"Entering KSGetSysDeviceList2");
    Log::Trc(u"Empty device list");
    list.RemoveAll();
    Positions positions;
    WalkDrives(list, withPartitions, true, true, positions);
    return true;
}

// Goes down the registry's map from port to bus, target and logical unit, and lists the disks and,
// if wanted, the CD-ROM drives. The map gives no drive numbers, so the disks are numbered in the
// order they are met.
bool KSGetScsiDeviceList(CKSDeviceList& list, bool withCdRoms, bool withPartitions) {
    Log::Trc(u"Empty device list");
    list.RemoveAll();
    std::int32_t disks = 0;
    Positions positions;
    const CKSString root(u"HARDWARE\\DEVICEMAP\\Scsi");
    Log::Trc(u"Enumerate \"{}\" reg key", root);
    for (const CKSString& port : SubKeysOf(root)) {
        CKSString portPath;
        portPath.Format(u"HARDWARE\\DEVICEMAP\\Scsi\\%s", static_cast<const win::WCHAR*>(port));
        Log::Trc(u"Open \"{}\" reg key", portPath);
        CKSRegistry portKey;
        // A port that can't be opened is passed over, and the remaining ones are still read.
        if (!portKey.Open(portPath, win::HKEY_LOCAL_MACHINE, false, true, false)) continue;
        bool found = false;
        const CKSString driver = ReadText(portKey, u"Driver", kRegistryName, &found);
        if (found)
            Log::Trc(u"Obtained driver name: \"{}\"", driver);
        else
            Log::Trc(u"Undable to get driver name");
        const bool atapi = found && Same(driver, u"atapi");
        Log::Trc(u"Enumerate SCSI Bus subkeys");
        for (const CKSString& busName : SubKeys(portKey)) {
            const CKSString busPath = portPath + CKSString(u"\\") + busName;
            Log::Trc(u"Enumerate SCSI device, reg key \"{}\"", busPath);
            // The initiator entry sits beside the targets and decides the bus for those enumerated
            // after it; without one the bus stays SCSI.
            std::int32_t bus = KS_BUS_SCSI;
            for (const CKSString& child : SubKeysOf(busPath)) {
                const int initiator = InitiatorId(child);
                if (initiator >= 0) {
                    // IDE needs both the atapi driver and initiator 255. Either one alone is taken
                    // for SCSI.
                    bus = atapi && initiator == 255 ? KS_BUS_IDE : KS_BUS_SCSI;
                    Log::Trc(u"Found {} device", CKSString(bus == KS_BUS_IDE ? u"IDE" : u"SCSI"));
                    continue;
                }
                if (child.Find(u"Target Id") < 0) continue;
                Log::Trc(u"Found Target Id");
                const CKSString targetPath = busPath + CKSString(u"\\") + child;
                Log::Trc(u"Enumerate all Target ID's, reg key \"{}\"", targetPath);
                for (const CKSString& unitName : SubKeysOf(targetPath)) {
                    const CKSString unitPath = targetPath + CKSString(u"\\") + unitName;
                    Log::Trc(u"Open \"{}\" reg key", unitPath);
                    CKSRegistry unitKey;
                    if (!unitKey.Open(unitPath, win::HKEY_LOCAL_MACHINE, false, true, false)) continue;
                    CKSString type = ReadText(unitKey, u"Type", 64);
                    Log::Trc(u"Device type is {}", type);
                    const CKSString identifier = ReadText(unitKey, u"Identifier", 64);
                    // Trimmed before the comparisons below, which would fail on padding, and
                    // before the test for an empty type.
                    type.Trim();
                    const bool disk = (IsRaidDriver(driver) && type.IsEmpty()) || Same(type, u"DiskPeripheral");
                    if (disk) {
                        Log::Trc(u"Get disk {} layout information; type: {}, identifier: {}, driver: {}", disks, type,
                                 identifier, driver);
                        // The number is used up before the checks that follow. A disk rejected by
                        // them still counts, so later disks keep the right drive number.
                        const std::int32_t number = disks++;
                        win::DISK_GEOMETRY geometry{};
                        std::uint64_t size = 0;
                        if (!KSGetPhysicalDriveGeometry(number, &geometry, &size)) {
                            Log::Trc(u"Unable to get disk geometry, error {}", win::GetLastError());
                            continue;
                        }
                        // A medium of unknown type is given a chance, but one known to be
                        // something other than fixed is left out.
                        if (geometry.MediaType == win::Unknown)
                            Log::Wrn(u"Disk peripheral is of unknown type, trying anyway");
                        else if (geometry.MediaType != win::FixedMedia) {
                            Log::Trc(u"Disk peripheral is not fixed media, type: {}", geometry.MediaType);
                            continue;
                        }
                        tagDeviceInfo device;
                        if (!MakeDisk(number, size, bus, positions, withPartitions, device)) continue;
                        list.AddDevice(device);
                        Log::Trc(u"Added device to list");
                    } else if (withCdRoms && Same(type, u"CdRomPeripheral")) {
                        Log::Trc(u"Found CDROM peripheral: {}", identifier);
                        tagDeviceInfo device;
                        device.nBus = bus;
                        device.nDeviceType = KS_DEVICE_CDROM_RAW;
                        // CD-ROM drives and disks draw from the same sequence. On IDE the 4 places
                        // are shared, and a drive that finds none left is dropped.
                        if (!positions.Of(bus).Take(device.nController, device.nUnit)) continue;
                        list.AddDevice(device);
                        Log::Trc(u"Added device to list");
                    } else {
                        Log::Trc(u"Found unsupported peripheral; type: {}, identifier: {}, driver: {}", type, identifier,
                                 driver);
                    }
                }
            }
        }
    }
    // Counts the disk entries met, not those added. If disks were found but all were rejected, the
    // backup method isn't tried.
    if (disks == 0) {
        Log::Trc(u"Unable to detect disk devices, using backup method");
        return KSGetDiskDeviceList(list, withPartitions);
    }
    return true;
}

// ---- DEVICE_LIST arrays

bool KSAddDeviceListToArray(const CKSDeviceList& list, CKSRpcArgsArray& array, bool withPartitions) {
    for (POSITION at = list.GetHeadPosition(); at;) {
        const tagDeviceInfo& device = list.GetNext(at);
        // Tested ahead of bIncluded, so even a device that is left out makes the conversion fail
        // if it has no type.
        if (device.nDeviceType == KS_DEVICE_NONE) return false;
        if (!device.bIncluded) continue;
        const bool disk = device.nDeviceType == KS_DEVICE_HARDDISK;
        CKSRpcArgs item;
        item.SetInt(u"CONTROLLER_ID", static_cast<std::uint32_t>(device.nController));
        item.SetInt(u"ID", static_cast<std::uint32_t>(device.nUnit));
        item.SetString(u"DEVICE_BUS_TYPE", device.nBus == KS_BUS_SCSI ? u"SCSI" : u"IDE");
        // A capacity of 0 and an empty file name are left out instead of sent. KSReadDeviceList
        // would read the missing capacity as 4096.
        if (device.nCapacity != 0) item.SetInt(u"DEVICE_CAPACITY", static_cast<std::uint32_t>(device.nCapacity));
        if (!device.strFileName.IsEmpty()) item.SetString(u"DEVICE_FILENAME", device.strFileName);
        if (disk) {
            item.SetString(u"DEVICE_DRIVE_MODE", device.nDriveMode == KS_DRIVE_NONPERSISTENT ? u"NONPERSISTENT"
                                                 : device.nDriveMode == KS_DRIVE_UNDOABLE  ? u"UNDOABLE"
                                                                                           : u"PERSISTENT");
        }
        // A type without a name is sent without DEVICE_TYPE, and KSReadDeviceList ignores such an
        // item.
        if (const win::WCHAR* type = DeviceTypeName(device.nDeviceType)) item.SetString(u"DEVICE_TYPE", type);
        if (disk) {
            item.SetString(u"DEVICE_SCSI_DRIVER", device.nScsiDriver == KS_SCSI_LSILOGIC   ? u"LSILOGIC"
                                                  : device.nScsiDriver == KS_SCSI_BUSLOGIC ? u"BUSLOGIC"
                                                                                           : u"UNKNOWN");
        }
        // A range test on the numeric values, so it depends on the order in which the device types
        // are declared.
        if (device.nDeviceType >= KS_DEVICE_CDROM && device.nDeviceType <= KS_DEVICE_CDROM_RAW)
            item.SetBool(u"DEVICE_START_CONNECTED", device.bStartConnected);
        // Partition details go out for disks that have some; otherwise the drive number, boot flag
        // and label are left out as well.
        if (disk && withPartitions && device.partitions.GetSize() > 0) {
            item.SetInt(u"DRIVE_NUMBER", static_cast<std::uint32_t>(device.nDriveNumber));
            item.SetBool(u"BOOT_DRIVE", device.bBootDrive);
            item.SetString(u"DRIVE_LABEL", device.strLabel);
            item.SetInt(u"UNALLOCATED_SPACE_INDEX", static_cast<std::uint32_t>(device.partitions.m_nUnallocatedIndex));
            CKSRpcArgsArray partitions;
            for (int i = 0; i < device.partitions.GetSize(); ++i) {
                const KSPARTITIONINFO& partition = device.partitions[i];
                CKSRpcArgs entry;
                entry.SetInt(u"PARTITION_NUMBER", static_cast<std::uint32_t>(partition.nNumber));
                entry.SetBool(u"BOOT_PARTITION", partition.bBootable);
                entry.SetInt(u"PARTITION_TYPE", partition.nType);
                entry.SetString(u"PARTITION_LABEL", partition.strLabel);
                // As text: XML-RPC integers hold 32 bits.
                entry.SetStringA(u"PARTITION_SIZE", std::to_string(partition.nSize).c_str());
                partitions.Append(entry.GetStruct());
            }
            item.SetValue(u"PARTITION_LIST", partitions.GetArray());
        }
        array.Append(item.GetStruct());
    }
    return true;
}

// Appends the devices of a received array to the list. A device at 0/0 may simply have named no
// position, so the first one on a bus keeps that place and later ones are moved. Three IDE devices
// without positions end up at 0/0, 0/1 and 1/0.
bool KSReadDeviceList(const CKSRpcValue& value, CKSDeviceList& list) {
    // Positions taken per bus, and whether a device already sits at 0/0 there.
    std::set<std::pair<std::int32_t, std::int32_t>> taken[3];
    bool zeroSeen[3] = {false, false, false};
    for (POSITION at = list.GetHeadPosition(); at;) {
        const tagDeviceInfo& device = list.GetNext(at);
        // The value indexes taken and zeroSeen, so both bus constants must stay below 3. Anything
        // but IDE is filed under SCSI, as it is for new items.
        const int bus = device.nBus == KS_BUS_IDE ? KS_BUS_IDE : KS_BUS_SCSI;
        taken[bus].insert({device.nController, device.nUnit});
        if (device.nController == 0 && device.nUnit == 0) zeroSeen[bus] = true;
    }
    return ForEachStruct(value, [&](CKSRpcArgs& item) {
        tagDeviceInfo device;
        const CKSString type = MemberText(item, u"DEVICE_TYPE");
        // Also a numeric range: a new device type has to lie between these two and have a name in
        // DeviceTypeName to be recognised.
        for (std::int32_t t = KS_DEVICE_HARDDISK; t <= KS_DEVICE_CDROM_RAW; ++t)
            if (Same(type, DeviceTypeName(t))) device.nDeviceType = t;
        // Leaves this one item out; the items after it are still read.
        if (device.nDeviceType == KS_DEVICE_NONE) return;
        device.nController = MemberNumber(item, u"CONTROLLER_ID");
        device.nUnit = MemberNumber(item, u"ID");
        if (device.nDeviceType == KS_DEVICE_HARDDISK) {
            // Set for disks whatever the item says, since KSAddDeviceListToArray writes this
            // member for other types alone.
            device.bStartConnected = true;
            const CKSString mode = MemberText(item, u"DEVICE_DRIVE_MODE");
            device.nDriveMode = Same(mode, u"NONPERSISTENT") ? KS_DRIVE_NONPERSISTENT
                                : Same(mode, u"UNDOABLE")    ? KS_DRIVE_UNDOABLE
                                                             : KS_DRIVE_PERSISTENT;
            // When the member is present, anything but LSILOGIC becomes BUSLOGIC, including
            // "UNKNOWN". When it is absent the record's default stays.
            if (HasMember(item, u"DEVICE_SCSI_DRIVER"))
                device.nScsiDriver =
                    Same(MemberText(item, u"DEVICE_SCSI_DRIVER"), u"LSILOGIC") ? KS_SCSI_LSILOGIC : KS_SCSI_BUSLOGIC;
        } else {
            device.nDriveMode = 0;
            device.bStartConnected = item.GetMember(u"DEVICE_START_CONNECTED").GetBool();
        }
        device.strFileName = MemberText(item, u"DEVICE_FILENAME");
        device.nCapacity = HasMember(item, u"DEVICE_CAPACITY") ? MemberNumber(item, u"DEVICE_CAPACITY") : 4096;
        // A missing or unrecognised bus name is read as SCSI.
        device.nBus = Same(MemberText(item, u"DEVICE_BUS_TYPE"), u"IDE") ? KS_BUS_IDE : KS_BUS_SCSI;
        const int bus = device.nBus;
        // Positions other than 0/0 are accepted as sent and not compared with those already taken.
        if (device.nController == 0 && device.nUnit == 0) {
            if (zeroSeen[bus]) {
                // Several devices that name no position: each takes the next free one.
                BusPositions positions = bus == KS_BUS_IDE ? BusPositions::Ide() : BusPositions::Scsi();
                // The search starts at the beginning for each device and passes over places in
                // taken, so it also fills gaps left by devices with explicit positions.
                std::int32_t controller = 0, unit = 0;
                bool placed = false;
                while (positions.Take(controller, unit))
                    if (!taken[bus].count({controller, unit})) {
                        placed = true;
                        break;
                    }
                // The bus is full: a fifth IDE device without a position is dropped, and no error
                // is reported for it.
                if (!placed) return;
                device.nController = controller;
                device.nUnit = unit;
            }
            zeroSeen[bus] = true;
        }
        // Recorded for explicit positions too, so that devices placed later in the same array
        // avoid them.
        taken[bus].insert({device.nController, device.nUnit});
        list.AddDevice(device);
    });
}

// The host's hardware and Windows facts of the registration and of the agent's information reply.
#include "shared/broker/calls/KSRegistrationData.h"

#include "platform/net/NetBios.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/sysinfo/Domain.h"
#include "platform/sysinfo/SystemFacts.h"
#include "shared/broker/calls/KSClientFacts.h"
#include "shared/broker/calls/KSRegistrationDataInternal.h"
#include "shared/broker/rpc/KSRpcArgsArray.h"
#include "shared/devices/KSWmi.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSNetwork.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/foundation/KSSystem.h"
#include "shared/logging/Log.h"

#include <cstdlib>
#include <vector>

using win::DWORD;
using win::WCHAR;

namespace {

// Opened under HKEY_LOCAL_MACHINE by KSAddHostInfo, which takes only the agent's HTTPS port from
// it.
constexpr const WCHAR* kVmwareXmlApi = u"SOFTWARE\\VMware, Inc.\\VMware VDM\\Agent\\Configuration\\XMLAPI";

// A null log instance counts as off, and both the enabled flag and the kDig bit must be set.
bool DigOn() {
    auto log = kes::Log::Instance();
    return log && log->enabled && (log->levelMask & kes::Log::kDig);
}

// DRIVE_LIST, read from WMI the first time it gives something (under the registration lock).
void AddDrives(CKSWmi& wmi, CKSRpcArgs& args) {
    // Held until the function returns, so the check for an empty list, the WMI query, the appends
    // and the final read of the shared list form one step. Two callers at once therefore cannot
    // both fill it and list each drive twice.
    CKSAutoLock lock(kes::registration::Lock());
    CKSRpcArgsArray& list = *kes::registration::Shared().drives;
    // The item count doubles as the "already read" mark. A failed query or a host without drives
    // leaves it at 0, so the next call asks WMI again, while a filled list is not refreshed here
    // and a drive added later does not show.
    if (list.GetItemCount() == 0) {
        kes::Log::Trc(u"Getting drive information");
        KSDiskDriveList drives;
        if (wmi.GetDiskDrives(drives)) {
            CKSString text;
            for (std::int32_t i = 0; i < drives.GetSize(); ++i) {
                const KSDiskDrive& drive = drives[i];
                CKSRpcArgsArray partitions;
                CKSString line = drive.m_name;
                for (std::int32_t j = 0; j < drive.m_partitions.GetSize(); ++j) {
                    const KSDiskPartition& partition = drive.m_partitions.GetAt(j);
                    CKSRpcArgs item;
                    item.SetString(u"NAME", partition.m_name);
                    item.SetString(u"MOUNTPOINT", partition.m_mountPoint);
                    partitions.Append(item.GetStruct());
                    // The log line takes a colon before the first partition and commas after it. A
                    // drive D with P1 mounted at C: and P2 not mounted gives "D: P1(C:), P2".
                    line += j == 0 ? u": " : u", ";
                    line += partition.m_name;
                    if (!partition.m_mountPoint.IsEmpty()) {
                        line += u"(";
                        line += partition.m_mountPoint;
                        line += u")";
                    }
                }
                CKSRpcArgs item;
                item.SetString(u"NAME", drive.m_name);
                // Set even when the drive has no partitions, so each drive entry carries the
                // member, if need be with an empty array.
                item.SetValue(u"PARTITION_LIST", partitions.GetArray());
                list.Append(item.GetStruct());
                if (i) text += u"\r\n";
                text += line;
            }
            if (drives.IsEmpty())
                kes::Log::Wrn(u"No drives found in system");
            else if (DigOn())
                kes::Log::Dig(u"Found {} drive{}:\n   {}", drives.GetSize(), drives.GetSize() == 1 ? u"" : u"s", text);
        } else {
            kes::Log::Err(u"Unable to get drive information, error {:#010x}, {}",
                          static_cast<std::uint32_t>(wmi.GetLastResult()), wmi.GetErrorText());
        }
    }
    // Reached on every path, including a failed query, so DRIVE_LIST is then sent as an empty
    // array rather than left out.
    args.SetValue(u"DRIVE_LIST", list.GetArray());
}

// GPU_LIST, likewise.
void AddGpus(CKSWmi& wmi, CKSRpcArgs& args) {
    CKSAutoLock lock(kes::registration::Lock());
    CKSRpcArgsArray& list = *kes::registration::Shared().gpus;
    // Works as in AddDrives: a host on which no GPU is found keeps an empty list and is queried
    // again on each call.
    if (list.GetItemCount() == 0) {
        kes::Log::Trc(u"Getting GPU information");
        KSGpuList gpus;
        if (wmi.GetGPUs(gpus)) {
            CKSString text;
            for (std::int32_t i = 0; i < gpus.GetSize(); ++i) {
                const KSGpuInfo& gpu = gpus[i];
                // Shifting by 30 divides by 1,073,741,824 and drops the remainder: 8,589,934,592
                // gives 8, and 536,870,912 gives 0.
                const std::uint64_t gigabytes = gpu.m_adapterMemory >> 30;
                CKSRpcArgs item;
                item.SetString(u"MODEL", gpu.m_name);
                item.SetUInt64(u"RAM_GB", gigabytes);
                list.Append(item.GetStruct());
                CKSString entry;
                entry.Format(u"%s   %s, %d GB of RAM", i ? u"\n" : u"", static_cast<const WCHAR*>(gpu.m_name),
                             static_cast<int>(gigabytes));
                text += entry;
            }
            // Finding no GPU is logged only at the Dig level, whereas a host without drives gets a
            // warning.
            if (gpus.IsEmpty())
                kes::Log::Dig(u"No GPUs found in system");
            else if (DigOn())
                kes::Log::Dig(u"Found {} GPU{}:\n{}", gpus.GetSize(), gpus.GetSize() == 1 ? u"" : u"s", text);
        } else {
            kes::Log::Err(u"Unable to get GPU information, error {:#010x}, {}",
                          static_cast<std::uint32_t>(wmi.GetLastResult()), wmi.GetErrorText());
        }
    }
    args.SetValue(u"GPU_LIST", list.GetArray());
}

// Adds the join name and type first, then the directory name. If the join query fails or gives no
// name, it returns early and NEW_DN is left out along with the other two members.
void AddJoinInformation(CKSRpcArgs& args) {
    win::LPWSTR name = nullptr;
    win::NETSETUP_JOIN_STATUS status = win::NetSetupUnknownStatus;
    const win::NET_API_STATUS result = win::NetGetJoinInformation(nullptr, &name, &status);
    if (result != win::NERR_Success) {
        kes::Log::Wrn(u"Unable to determine computer domain membership, error {}", result);
        return;
    }
    if (!name) return;
    args.SetString(u"COMPUTER_JOIN", name);
    const WCHAR* type = status == win::NetSetupUnjoined         ? u"Unjoined"
                        : status == win::NetSetupWorkgroupName ? u"Workgroup"
                        : status == win::NetSetupDomainName    ? u"Domain"
                                                               : u"Unknown";
    args.SetString(u"JOIN_TYPE", type);
    // NetGetJoinInformation allocates the name and leaves it to the caller to free. This has to
    // stay after the last use of the name, and a new early return above it would leak the buffer.
    win::NetApiBufferFree(name);

    CKSString distinguishedName;
    win::ULONG size = 0;
    // The first call passes no buffer and only asks for the needed length in characters. If it
    // leaves size at 0, the second call is skipped and NEW_DN goes out as empty text; the vector
    // still gets one element, so its data is never a zero-length buffer.
    win::GetComputerObjectNameW(win::NameFullyQualifiedDN, nullptr, &size);
    std::vector<WCHAR> buffer(size ? size : 1);
    if (size && win::GetComputerObjectNameW(win::NameFullyQualifiedDN, buffer.data(), &size)) {
        distinguishedName = buffer.data();
        kes::Log::Trc(u"Retrieved machine distinguishedName = {}", distinguishedName);
    } else {
        kes::Log::Trc(u"Failed to retrieve machine distinguishedName, error {}", win::GetLastError());
    }
    args.SetString(u"NEW_DN", distinguishedName);
}

}  // namespace

// Gathers the facts one by one, and none depends on another having succeeded: a failed lookup
// leaves its member out or sends a fallback, and the rest still follow. Nothing is returned, so a
// caller learns of a gap only from the missing member. The one WMI object serves the model, serial
// number and clock speed here and is then lent to AddDrives and AddGpus, so it must outlive both
// calls.
void KSAddHostInfo(CKSRpcArgs& args) {
    CKSWmi wmi(u"root\\CIMV2", false);

    CKSString hostName;
    KSGetFullHostName(hostName);
    args.SetString(u"HOST_NAME", hostName);

    win::SYSTEM_INFO system{};
    win::GetSystemInfo(&system);
    args.SetInt(u"NUMBER_PROCESSORS", system.dwNumberOfProcessors);
    // The mask is as wide as a pointer, hence the 64-bit setter; the processor count fits the
    // plain one.
    args.SetUInt64(u"ACTIVEPROCESSOR_MASK", system.dwActiveProcessorMask);

    CKSString model;
    if (wmi.GetComputerModel(model)) args.SetString(u"COMPUTER_MODEL", model);
    CKSString serial;
    if (wmi.GetBIOSSerialNumber(serial))
        args.SetString(u"SERIAL_NUMBER", serial);
    else
        kes::Log::Wrn(u"Unable to get computer serial number. {}", wmi.GetErrorText());
    std::int32_t megahertz = 0;
    // A speed of 0 is treated like a failed query, and the member is left out.
    if (wmi.GetMaxClockSpeed(megahertz) && megahertz != 0)
        args.SetInt(u"MAX_CLOCK_SPEED", static_cast<std::uint32_t>(megahertz));

    args.SetString(u"OS", KSGetOSFamilyName());
    CKSVersion version;
    KSGetWindowsVersion(version);
    if (version.m_major || version.m_minor || version.m_build || version.m_revision) {
        CKSString text;
        text.Format(u"%d.%d.%d.%d", version.m_major, version.m_minor, version.m_build, version.m_revision);
        args.SetString(u"OS_VERSION", text);
    } else {
        kes::Log::Err(u"Unable to get OS version information");
    }
    CKSString product;
    if (KSGetWindowsProductName(product) && !product.IsEmpty()) args.SetString(u"OS_VERSION_DESCRIPTION", product);

    win::MEMORYSTATUSEX memory{};
    // GlobalMemoryStatusEx fails unless dwLength holds the size of the structure beforehand.
    memory.dwLength = sizeof memory;
    if (!win::GlobalMemoryStatusEx(&memory)) {
        // Clearing the structure makes all four memory members go out as 0 after a failure, so
        // they are present in either case.
        memory = win::MEMORYSTATUSEX{};
        memory.dwLength = sizeof memory;
    }
    args.SetUInt64(u"LARGE_AVAILABLE_RAM", memory.ullAvailPhys);
    args.SetUInt64(u"LARGE_AVAILABLE_VIRTUAL_RAM", memory.ullAvailVirtual);
    args.SetUInt64(u"LARGE_TOTAL_RAM", memory.ullTotalPhys);
    args.SetUInt64(u"LARGE_TOTAL_VIRTUAL_RAM", memory.ullTotalVirtual);

    win::LARGE_INTEGER count{}, frequency{};
    std::uint64_t uptime = 0;
    // Whole seconds since the counter started: a count of 1,234,567,890 at 10,000,000 ticks a
    // second gives 123. Testing the frequency last keeps a 0 from becoming the divisor.
    if (win::QueryPerformanceCounter(&count) && win::QueryPerformanceFrequency(&frequency) && frequency.QuadPart) {
        uptime = static_cast<std::uint64_t>(count.QuadPart / frequency.QuadPart);
    } else {
        // GetTickCount64 counts milliseconds, so this also yields seconds.
        uptime = win::GetTickCount64() / 1000;
        kes::Log::Wrn(u"Using low resolution timer to determine system uptime, time {}", uptime);
    }
    args.SetUInt64(u"UPTIME", uptime);

    CKSRegistry vmware;
    if (vmware.Open(kVmwareXmlApi, win::HKEY_LOCAL_MACHINE, false, true, true)) {
        WCHAR port[65] = {};
        // The size passed is in bytes, 130 for the 65 characters. The text is read as a decimal
        // number up to the first character that is not a digit, so "8443x" gives 8443 and a text
        // without digits gives 0.
        if (vmware.ReadString(u"httpsPortNumber", port, sizeof port))
            args.SetInt(u"VMWARE_VDM_AGENT_PORT", static_cast<std::uint32_t>(std::strtol(CKSString(port).ToStdString().c_str(), nullptr, 10)));
    }

    AddJoinInformation(args);
    AddDrives(wmi, args);
    AddGpus(wmi, args);
}

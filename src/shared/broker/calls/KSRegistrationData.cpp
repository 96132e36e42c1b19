/*
 * Gathers facts about the machine and adds them as members to a request struct that the caller
 * passes in. PCoIP devices come from a process-wide store behind one critical section: the first
 * call searches, through the agent program and then on the PCI bus, and later calls reuse the
 * result. The lock is released before that list goes into the caller's struct. The process list is
 * not kept: it is built afresh from two CPU time samples a second apart, so that call blocks for
 * at least that long.
 */
#include "shared/broker/calls/KSRegistrationData.h"

#include "platform/file/File.h"
#include "platform/file/FileStream.h"
#include "platform/process/Environment.h"
#include "platform/process/Psapi.h"
#include "platform/process/Thread.h"
#include "platform/registry/Registry.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/sysinfo/SystemFacts.h"
#include "shared/broker/calls/KSRegistrationDataInternal.h"
#include "shared/broker/rpc/KSRpcArgsArray.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSCriticalSectionRegistry.h"
#include "shared/foundation/KSFile.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/foundation/KSSystem.h"
#include "shared/foundation/SystemCommandWindows.h"
#include "shared/logging/Log.h"

#include <cstdio>
#include <cstring>
#include <vector>

using win::DWORD;
using win::WCHAR;

namespace kes::registration {

// The initialiser of a local static runs once even when several threads arrive together, so no
// caller gets the section before it is initialised.
win::CRITICAL_SECTION* Lock() {
    static win::CRITICAL_SECTION* section = [] {
        auto* made = new win::CRITICAL_SECTION;  // lives until exit: builders may run late in shutdown
        KSInitializeCriticalSection(made);
        return made;
    }();
    return section;
}

// Allocated and not freed, so no destructor runs at exit while a late caller may still read the
// data.
Data& Shared() {
    static Data* data = new Data;
    return *data;
}

}  // namespace kes::registration

namespace {

using kes::registration::Lock;
using kes::registration::Shared;

constexpr const WCHAR* kPCoIPAgentService = u"SYSTEM\\CurrentControlSet\\services\\PCoIP Agent Service";
constexpr const WCHAR* kPCoIPHostCardService = u"SYSTEM\\CurrentControlSet\\services\\PCoIP Host Card Service";
constexpr const WCHAR* kPciEnum = u"SYSTEM\\CurrentControlSet\\Enum\\PCI";
constexpr const WCHAR* kPCoIPVendor = u"6549";

CKSString VersionText(const CKSVersion& v) {
    CKSString text;
    text.Format(u"%d.%d.%d.%d", v.m_major, v.m_minor, v.m_build, v.m_revision);
    return text;
}

// The service's program: "ImagePath" without its service switch, expanded when it is stored
// as an expandable text, and without the quotes that a command-line text puts around a path
// with blanks, since the program is started from its path alone.
CKSString PCoIPProgram(CKSRegistry& key) {
    WCHAR image[win::MAX_PATH + 1] = {};
    // A missing value gives an empty text, which the caller treats as no program.
    if (!key.ReadString(u"ImagePath", image, sizeof image)) return CKSString();
    DWORD type = 0;
    DWORD size = 0;
    // Asks for the type alone, with no data buffer. When this query fails the type stays 0 and the
    // text is used unexpanded.
    win::RegQueryValueExW(key.m_hKey, u"ImagePath", nullptr, &type, nullptr, &size);
    CKSString path(image);
    if (type == win::REG_EXPAND_SZ) {
        WCHAR expanded[win::MAX_PATH + 1] = {};
        const DWORD n = win::ExpandEnvironmentStringsW(image, expanded, win::MAX_PATH + 1);
        // The returned count includes the terminator; 0 means failure and a count above the buffer
        // size means the text did not fit. In both cases the unexpanded path stays.
        if (n > 0 && n <= win::MAX_PATH + 1) path = expanded;
    }
    // The switch has to go first: only then, after the trim, is the closing quote the last
    // character. "C:\A B\p.exe" -service_run, with its quotes, ends as C:\A B\p.exe without them.
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    path.Replace(u"-service_run", u"");
    path.Trim();
    if (path.GetLength() >= 2 && path[0] == u'"' && path[path.GetLength() - 1] == u'"')
        path = path.Mid(1, path.GetLength() - 2);
    return path;
}

// The text after `marker` up to the next '&' (or to the end).
CKSString After(const CKSString& name, const WCHAR* marker) {
    // For "VEN_6549&DEV_1100&REV_02" and the marker "DEV_" the start is just behind the marker,
    // the next '&' ends the part and the result is "1100". A name without the marker gives an
    // empty text.
    const int at = name.Find(marker);
    if (at < 0) return CKSString();
    const int start = at + static_cast<int>(std::char_traits<char16_t>::length(marker));
    const int amp = name.Find(u'&', start);
    return amp < 0 ? name.Mid(start) : name.Mid(start, amp - start);
}

// Reads the host cards from the PCoIP agent program's output file.
void ReadPCoIPOutput(const CKSString& file, CKSRpcArgsArray& devices) {
    FILE* in = win::_wfopen(file, u"rt");
    if (!in) {
        kes::Log::Wrn(u"pcoip_agent failed to generate output file");
        return;
    }
    CKSString output;
    auto card = std::make_unique<CKSRpcArgs>();
    // State of the card being read: how many members it has, and whether one of them is its MAC.
    // Both start over with each new card.
    int members = 0;
    bool macSeen = false;
    char buffer[win::MAX_PATH + 1];
    while (std::fgets(buffer, sizeof buffer, in)) {
        std::size_t length = std::strlen(buffer);
        // Only the line feed is cut here; a carriage return before it goes with the later Trim.
        if (length > 0 && buffer[length - 1] == '\n') buffer[--length] = 0;
        CKSString line(buffer);
        if (!output.IsEmpty()) output += u"\r\n";
        output += line;
        CKSString trimmed = line;
        trimmed.Trim();
        // A blank line closes the card, with or without a MAC. Several blank lines in a row add
        // nothing, because the count is 0 again after the first.
        if (trimmed.IsEmpty()) {
            if (members > 0) devices.Append(card->GetStruct());
            card = std::make_unique<CKSRpcArgs>();
            members = 0;
            macSeen = false;
            continue;
        }
        if (line.Find(u"PCoIP Host card MAC:") >= 0) {
            line.Replace(u"PCoIP Host card MAC:", u"");
            // The MAC is sent with colons: "00-11-22-33-44-55" becomes "00:11:22:33:44:55". A
            // label with nothing behind it adds no member and does not count as a MAC.
            line.Replace(u'-', u':');
            line.Trim();
            if (!line.IsEmpty()) {
                card->SetString(u"MAC_ADDRESS", line);
                ++members;
                macSeen = true;
            }
        } else if (line.Find(u"PCoIP Host card IP:") >= 0) {
            line.Replace(u"PCoIP Host card IP:", u"");
            line.Trim();
            card->SetString(u"HOST_IP", line);
            ++members;
        } else if (line.Find(u"PCoIP Host SW Version:") >= 0) {
            line.Replace(u"PCoIP Host SW Version:", u"");
            line.Trim();
            card->SetString(u"REVISION", line);
            ++members;
        }
    }
    std::fclose(in);
    // A last card without an empty line after it counts only when it named its MAC.
    if (members > 0 && macSeen) devices.Append(card->GetStruct());
    kes::Log::Dig(u"pcoip_agent output:\r\n{}", output);
}

// Runs the PCoIP agent program for its host cards (steps of the first search only).
void SearchPCoIPAgent(CKSRpcArgsArray& devices) {
    // The agent service is preferred; the host card service is tried when the first key does not
    // exist. If neither is there, the Open below fails and the search ends.
    const WCHAR* service = CKSRegistry::KeyExists(win::HKEY_LOCAL_MACHINE, kPCoIPAgentService) ? kPCoIPAgentService
                                                                                               : kPCoIPHostCardService;
    CKSRegistry key;
    if (!key.Open(service, win::HKEY_LOCAL_MACHINE, false, true, true)) {
        kes::Log::Trc(u"PCoIP agent not installed");
        return;
    }
    const CKSString program = PCoIPProgram(key);
    if (program.IsEmpty()) {
        kes::Log::Wrn(u"PCoIP agent path missing");
        return;
    }
    CKSVersion version;
    DWORD error = 0;
    // The version is wanted for the log alone, so failing to read it does not stop the search.
    if (KSGetFileVersion(version, program, &error)) {
        kes::Log::Trc(u"Found PCoIP agent({}), version({})", program, VersionText(version));
    } else {
        kes::Log::Trc(u"Found PCoIP agent({})", program);
        kes::Log::Wrn(u"Unable to get pcoip_agent version, error {}", error);
    }
    WCHAR temp[520] = {};
    if (!KSGetTempFileName(u"_pc", nullptr, temp, 520, nullptr)) {
        kes::Log::Err(u"Unable to create pcoip temp filename, error {}", win::GetLastError());
        return;
    }
    SystemCommand::Options options;
    options.returnCommandLine = 1;
    options.captureOutput = 1;
    options.log = 1;
    options.timeout = 30000;
    SystemCommand::Command command(options);
    command.SetProgram(program).AddArgument(u"-info").AddArgument(temp);
    const SystemCommand::Result result = SystemCommandWindows::GetInstance()->Execute(command);
    // After a nonzero exit code the file is not read even if the program wrote one. The device
    // list stays empty, which makes the caller go on to the PCI bus.
    if (result.exitCode != 0)
        kes::Log::Err(u"Unable to execute({}), error {}", result.commandLine, win::GetLastError());
    else
        ReadPCoIPOutput(temp, devices);
    // Whatever the program did, its file must not stay behind.
    win::DeleteFileW(temp);
}

// PCoIP devices on the PCI bus, from the device keys of the vendor.
void SearchPciBus(CKSRpcArgsArray& devices) {
    CKSRegistry pci;
    if (!pci.Open(kPciEnum, win::HKEY_LOCAL_MACHINE, false, true, true)) return;
    CKSString vendorText;
    vendorText.Format(u"VEN_%s", kPCoIPVendor);
    for (DWORD index = 0;; ++index) {
        WCHAR buffer[win::MAX_PATH + 1] = {};
        // The first result other than success ends the loop, whether the keys have run out or the
        // call failed; devices found so far are kept.
        if (pci.EnumKey(index, buffer, win::MAX_PATH + 1) != win::ERROR_SUCCESS) break;
        const CKSString name(buffer);
        if (name.Find(vendorText) < 0) continue;
        const CKSString model = After(name, u"DEV_");
        CKSString ownSubsystem;
        // A device whose subsystem is its own model number followed by the vendor is skipped: for
        // model 1100 the text looked for is "&SUBSYS_11006549". It is a substring search, so
        // longer subsystem texts that begin this way are skipped too.
        ownSubsystem.Format(u"&SUBSYS_%s%s", static_cast<const WCHAR*>(model), kPCoIPVendor);
        if (name.Find(ownSubsystem) >= 0) continue;
        const CKSString deviceId = After(name, u"SUBSYS_");
        const int rev = name.Find(u"REV_");
        // The 4 is the length of "REV_". The revision runs to the end of the name, not to the next
        // '&'.
        const CKSString revision = rev < 0 ? CKSString() : name.Mid(rev + 4);
        kes::Log::Dig(u"Found PCoIP device, vedord_id({}), model_number({}), device_id({}), revision({})", kPCoIPVendor,
                      model, deviceId, revision);
        CKSRpcArgs device;
        device.SetString(u"VENDOR_ID", kPCoIPVendor);
        device.SetString(u"MODEL_NUMBER", model);
        device.SetString(u"DEVICE_ID", deviceId);
        device.SetString(u"REVISION", revision);
        devices.Append(device.GetStruct());
    }
}

}  // namespace

void KSAddPCoIPInfo(CKSRpcArgs& args) {
    xmlrpc_value* list = nullptr;
    {
        CKSAutoLock lock(Lock());
        kes::registration::Data& data = Shared();
        if (!data.pcoipDone) {
            // Set before the search, so a search that fails or finds nothing is not repeated
            // either. The lock is held throughout, so a second caller waits for the result instead
            // of seeing an empty list.
            data.pcoipDone = true;
            SearchPCoIPAgent(*data.pcoipDevices);
            if (data.pcoipDevices->GetItemCount() == 0) SearchPciBus(*data.pcoipDevices);
        }
        if (data.pcoipDevices->GetItemCount() > 0) {
            list = data.pcoipDevices->GetArray();
            // The extra reference is taken under the lock and keeps the array alive after the lock
            // is released, even if the shared data is replaced meanwhile. It is given back once
            // the list has been set.
            xmlrpc_INCREF(list);
        }
    }
    if (list) {
        args.SetValue(u"PCOIP_DEVICE_ID_LIST", list);
        xmlrpc_DECREF(list);
    }
}

void KSAddMetadata(const KSMetadataMap& metadata, CKSRpcArgs& args) {
    if (metadata.empty()) return;
    CKSRpcArgs members;
    for (const auto& [name, value] : metadata) members.SetString(name, value);
    args.SetValue(u"METADATA", members.GetStruct());
}

// The result is also 0 when the process opens but its times cannot be read, so a caller cannot
// tell that from a process that has used no time yet.
std::uint64_t KSGetProcessCpuTime(DWORD processId) {
    win::HANDLE process = win::OpenProcess(win::PROCESS_QUERY_INFORMATION | win::PROCESS_VM_READ, win::FALSE, processId);
    if (!process) return 0;
    win::FILETIME creation{}, exit{}, kernel{}, user{};
    std::uint64_t total = 0;
    if (win::GetProcessTimes(process, &creation, &exit, &kernel, &user)) {
        auto value = [](const win::FILETIME& t) {
            // The high half must be widened before the shift, since shifting a 32-bit value by 32
            // is undefined. High 1 and low 0 give 4294967296 units, about 429 seconds.
            return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
        };
        total = value(kernel) + value(user);
    }
    win::CloseHandle(process);
    return total;
}

void KSAddProcessList(CKSRpcArgs& args) {
    // Asked again with a larger buffer while it comes back full, so no process is cut off.
    std::vector<DWORD> ids(1024);
    DWORD bytes = 0;
    for (;;) {
        // On failure the function returns with no PROCESS_LIST member at all, rather than an empty
        // list.
        if (!win::EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes)) return;
        if (bytes < ids.size() * sizeof(DWORD)) break;
        ids.resize(ids.size() * 2);
    }
    ids.resize(bytes / sizeof(DWORD));

    std::vector<KSProcessInfo> processes;
    for (DWORD id : ids) {
        win::HANDLE process = win::OpenProcess(win::PROCESS_QUERY_INFORMATION | win::PROCESS_VM_READ, win::FALSE, id);
        if (!process) continue;
        KSProcessInfo info;
        info.processId = id;
        win::HMODULE module = nullptr;
        DWORD needed = 0;
        // There is room for one handle, and the first module is the program itself. If this fails
        // the process is still listed, with an empty name.
        if (win::EnumProcessModules(process, &module, sizeof module, &needed)) {
            WCHAR name[win::MAX_PATH] = {};
            if (win::GetModuleBaseNameW(process, module, name, win::MAX_PATH) > 0) info.baseName = name;
        }
        win::PROCESS_MEMORY_COUNTERS counters{};
        counters.cb = sizeof counters;
        if (win::GetProcessMemoryInfo(process, &counters, sizeof counters)) info.workingSet = counters.WorkingSetSize;
        win::CloseHandle(process);
        info.cpuTime = KSGetProcessCpuTime(id);
        processes.push_back(info);
    }

    // One wait serves the whole list, between the first sample taken above and the second one
    // below.
    win::Sleep(1000);

    for (KSProcessInfo& info : processes) {
        const std::uint64_t second = KSGetProcessCpuTime(info.processId);
        // A second sample of 0 means the process has most likely ended, so its share becomes 0. A
        // first sample of 0 is left alone, since it gives no starting point for a difference.
        if (second == 0)
            info.cpuTime = 0;
        else if (info.cpuTime != 0)
            info.cpuTime = second - info.cpuTime;
    }
    win::SYSTEM_INFO system{};
    win::GetSystemInfo(&system);
    const double processors = system.dwNumberOfProcessors ? system.dwNumberOfProcessors : 1;

    CKSRpcArgsArray list;
    for (KSProcessInfo& info : processes) {
        // Units of 100 ns become whole milliseconds, then seconds, then a percentage of the
        // machine's total capacity. 5000000 units are 500 ms, or 50 percent of one processor; with
        // 4 processors that is 12.5.
        info.cpuPercent = static_cast<double>(info.cpuTime / 10000) / 1000.0 * 100.0 / processors;
        CKSRpcArgs item;
        item.SetString(u"NAME", info.baseName);
        item.SetInt(u"PID", info.processId);
        item.SetUInt64(u"RAM_USAGE", info.workingSet);
        item.SetDouble(u"CPU_PERCENT", info.cpuPercent);
        list.Append(item.GetStruct());
    }
    args.SetValue(u"PROCESS_LIST", list.GetArray());
}

namespace kes::test {

void ResetRegistrationData() {
    CKSAutoLock lock(kes::registration::Lock());
    // Assigning a fresh object clears the identity, the lists and the search flag in one step. The
    // lock object lives outside the data and stays valid.
    kes::registration::Shared() = kes::registration::Data();
}

}  // namespace kes::test

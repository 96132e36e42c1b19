/*
 * Launches the Remote Desktop client for one connection. Initialize settles the program's path,
 * WriteConfigFile turns the configuration text into a temporary .rdp file, and Start prepares the
 * client's registry settings, builds the command line and runs it. Start then polls the TCP table
 * until the client is connected and deletes the temporary file. If the program is really xfreerdp,
 * the command line is translated first. The info structure carries the file's path from
 * WriteConfigFile to Start, and an empty path means that no file is passed.
 */
#include "connect/launch/KSRdpViewer.h"

#include "platform/com/Com.h"
#include "platform/file/Devices.h"
#include "platform/file/File.h"
#include "platform/file/KnownFolders.h"
#include "platform/file/Path.h"
#include "platform/net/IpTables.h"
#include "platform/process/CommandLine.h"
#include "platform/registry/Registry.h"
#include "platform/process/Thread.h"
#include "platform/rt/Clock.h"
#include "platform/file/TempFile.h"
#include "platform/rt/WinError.h"
#include "platform/shell/ShellItem.h"
#include "platform/text/Text.h"
#include "platform/sync/Handle.h"
#include "shared/foundation/KSFile.h"
#include "shared/foundation/KSHostAddress.h"
#include "shared/foundation/KSSystem.h"
#include "shared/logging/Log.h"

#include <climits>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

using namespace win;

namespace {

constexpr int kPathChars = 260;
constexpr DWORD kMediaTypesBuffer = 5080;
constexpr DWORD kLocalDevices = 237;
// Milliseconds between two looks at the TCP table.
constexpr DWORD kPortPause = 50;
const WCHAR* const kClientKey = u"Software\\Microsoft\\Terminal Server Client";

// How xfreerdp takes the Remote Desktop client's switches: the same name, another one, or none.
struct SwitchMapping {
    const char16_t* name;  // with its colon when it takes a value
    const char16_t* xfreerdp;  // null: no equivalent
};
// Arguments that aren't listed pass through unchanged, while those listed with null are dropped. A
// switch that xfreerdp would reject therefore needs an entry here.
const SwitchMapping kSwitches[] = {
    {u"/v:", u"/v:"},
    {u"/g:", u"/g:"},
    {u"/f", u"/f"},
    {u"/w:", u"/w:"},
    {u"/h:", u"/h:"},
    {u"/admin", u"/admin"},
    {u"/span", u"/span"},
    {u"/multimon", u"/multimon"},
    {u"/restrictedAdmin", u"/restricted-admin"},
    {u"/public", nullptr},
    {u"/edit", nullptr},
    {u"/prompt", nullptr},
    {u"/remoteGuard", nullptr},
    {u"/shadow:", nullptr},
    {u"/control", nullptr},
    {u"/noConsentPrompt", nullptr},
};

const SwitchMapping* FindSwitch(const std::u16string& argument) {
    for (const SwitchMapping& entry : kSwitches) {
        const std::u16string name(entry.name);
        const bool takesValue = name.back() == u':';
        // With a colon just the name is compared, so "/V:host" matches "/v:" on its first three
        // characters. Without one the whole argument must match, which keeps "/f" from catching
        // every switch that starts with f. Case is ignored in both.
        if (takesValue ? _wcsnicmp(argument.c_str(), name.c_str(), name.size()) == 0
                       : _wcsicmp(argument.c_str(), name.c_str()) == 0)
            return &entry;
    }
    return nullptr;
}

// "CD" or "DVD" list entry of an optical drive: the letter and colon, or the shell's name of the
// volume for clients that show volumes by name.
CKSString DriveEntry(WCHAR letter, bool byName) {
    CKSString entry;
    entry.Format(u"%c:", letter);
    // The letter is also the fallback: each failure below returns it, so a drive is never left out
    // of the list.
    if (!byName) return entry;
    // A successful call, S_FALSE included, is balanced by the CoUninitialize at the end; after a
    // failure there is nothing to balance.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(init)) {
        kes::Log::Err(u"RDP handler CoInitializeEx() failed, error {:#010x}", static_cast<DWORD>(init));
        return entry;
    }
    if (init == S_FALSE) kes::Log::Inf(u"CoInitializeEx already invoked on this thread");
    IShellItem* item = nullptr;
    if (SUCCEEDED(KSCreateItemFromParsingName(entry, nullptr, IID_IShellItem, reinterpret_cast<void**>(&item))) &&
        item) {
        LPWSTR name = nullptr;
        if (SUCCEEDED(item->GetDisplayName(SIGDN_NORMALDISPLAY, &name)) && name) entry = name;
        // The shell allocates the name and the caller frees it; CoTaskMemFree accepts null.
        CoTaskMemFree(name);
        item->Release();
    }
    CoUninitialize();
    return entry;
}

void Append(CKSString& list, const CKSString& entry) {
    // Puts the separator between entries and not at the ends: "D:" and then "E:" give "D:;E:".
    if (!list.IsEmpty()) list += u";";
    list += entry;
}

// The text after "full address:s:" up to the end of its line, trimmed; empty without one.
CKSString FullAddress(const CKSString& text) {
    static const WCHAR kKey[] = u"full address:s:";
    const int at = text.Find(kKey);
    if (at < 0) return CKSString();
    // The length excludes the terminating null, which sizeof would count. The key has 15
    // characters, so a key found at 0 has its value starting at 15.
    const int start = at + static_cast<int>(std::char_traits<char16_t>::length(kKey));
    int end = start;
    while (end < text.GetLength() && text.GetAt(end) != u'\r' && text.GetAt(end) != u'\n') ++end;
    CKSString value = text.Mid(start, end - start);
    value.Trim();
    return value;
}

std::u16string DottedAddress(DWORD networkOrder) {
    const auto* b = reinterpret_cast<const unsigned char*>(&networkOrder);
    const std::string text = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) +
                             "." + std::to_string(b[3]);
    return std::u16string(text.begin(), text.end());
}

KSViewerType RdpType() {
    KSViewerType type;
    type.m_type = 1;
    return type;
}

}  // namespace

CKSRdpViewer::CKSRdpViewer() : CKSRemoteViewer(RdpType(), u"Remote Desktop Connection") {}

// A configured path wins, then mstsc.exe in the system directory if it exists there, then the one
// below the Windows directory. That last path is set without a check, and the base class's
// Initialize runs in every case.
bool CKSRdpViewer::Initialize() {
    if (GetConfiguredPath()) return CKSRemoteViewer::Initialize();
    WCHAR folder[kPathChars] = {};
    const UINT length = GetSystemDirectoryW(folder, kPathChars);
    // Zero means failure, and a length of at least the buffer's size means that the path didn't
    // fit; in neither case is there a path to use.
    if (length > 0 && length < static_cast<UINT>(kPathChars)) {
        m_command.Format(u"%s\\mstsc.exe", folder);
        if (KSFileExists(m_command)) return CKSRemoteViewer::Initialize();
    } else {
        kes::Log::Err(u"Failed to get system directory, error {}", win::GetLastError());
    }
    const UINT windows = GetSystemWindowsDirectoryW(folder, kPathChars);
    if (windows > 0 && windows < static_cast<UINT>(kPathChars)) {
        kes::Log::Inf(u"Retrieved system windows directory: {}", folder);
        m_command.Format(u"%s\\system32\\mstsc.exe", folder);
    } else {
        kes::Log::Err(u"Failed to get system windows directory, error {}", win::GetLastError());
    }
    return CKSRemoteViewer::Initialize();
}

// Leaves the file's path in info.m_connectionFile for Start. An empty configuration isn't an
// error: the path is cleared and the client starts without a file.
bool CKSRdpViewer::WriteConfigFile(KSCONNECTIONINFO& info, const WCHAR* displayName) {
    if (info.m_configFile.IsEmpty()) {
        info.m_connectionFile.Empty();
        return true;
    }
    CKSString text = info.m_configFile;
    if (text.Find(u"{DRIVE:") >= 0) {
        CKSString cds, dvds;
        // The first call asks just for the size. The buffer gets one more character and is filled
        // with zeros, so the list ends properly even if the second call writes nothing.
        const DWORD needed = GetLogicalDriveStringsW(0, nullptr);
        if (needed == 0) {
            kes::Log::Err(u"Unable to read logical drive information, error {}", win::GetLastError());
        } else {
            std::vector<WCHAR> drives(needed + 1, 0);
            GetLogicalDriveStringsW(needed + 1, drives.data());
            kes::Log::Dmp(u"LogicalDriveStrings:", drives.data(), static_cast<DWORD>(drives.size() * sizeof(WCHAR)));
            // True from version 6.1 on: 6.0 gives false, 6.1 and 10.0 give true.
            const bool byName = m_version.m_major > 6 || (m_version.m_major == 6 && m_version.m_minor >= 1);
            // The list holds null-terminated roots and ends with an empty one. "D:\" has three
            // characters, so the next root starts four further on.
            for (const WCHAR* root = drives.data(); *root; root += std::char_traits<char16_t>::length(root) + 1) {
                if (GetDriveTypeW(root) != DRIVE_CDROM) continue;
                CKSString device;
                // The device form without a trailing backslash opens the volume itself, as
                // DeviceIoControl needs, and not its root directory.
                device.Format(u"\\\\.\\%c:", root[0]);
                bool dvd = false;
                HANDLE handle = CreateFileW(device, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, 0, nullptr);
                // A drive that can't be opened or queried keeps dvd false and is listed as a CD
                // drive.
                if (handle == INVALID_HANDLE_VALUE) {
                    kes::Log::Err(u"Unable to determine CDROM type, drive({}), volume({}) handle, error {}", root,
                                  device, win::GetLastError());
                } else {
                    std::vector<BYTE> media(kMediaTypesBuffer, 0);
                    DWORD returned = 0;
                    if (DeviceIoControl(handle, IOCTL_STORAGE_GET_MEDIA_TYPES_EX, nullptr, 0, media.data(),
                                        kMediaTypesBuffer, &returned, nullptr))
                        dvd = reinterpret_cast<const GET_MEDIA_TYPES*>(media.data())->DeviceType == FILE_DEVICE_DVD;
                    CloseHandle(handle);
                }
                const CKSString entry = DriveEntry(root[0], byName);
                kes::Log::Inf(u"Volume({}), {}, {} a DVD", device, entry, dvd ? u"is" : u"is not");
                Append(dvd ? dvds : cds, entry);
            }
        }
        text.Replace(u"{DRIVE:CD}", cds);
        text.Replace(u"{DRIVE:DVD}", dvds);
        // An empty drive list leaves neighbouring separators behind. Two passes are needed when
        // both are empty: "C:;{DRIVE:CD};{DRIVE:DVD};E:" becomes "C:;;;E:", then "C:;;E:", then
        // "C:;E:".
        text.Replace(u";;", u";");
        text.Replace(u";;", u";");
    }

    CKSString name(displayName ? displayName : u"");
    // The display name becomes a file name, so characters that Windows forbids there turn into
    // blanks: "a/b:c" becomes "a b c".
    for (const WCHAR reserved : std::u16string(u"\\/:*?\"<>|")) name.Replace(reserved, u' ');
    // xfreerdp takes a connection file only by its extension.
    name += u".rdp";
    if (!KSWriteTempTextFile(text, name, false, info.m_connectionFile, false, nullptr)) {
        // Read first, because GetTempPathW may replace the last error before it is logged.
        const DWORD error = win::GetLastError();
        WCHAR temp[kPathChars] = {};
        GetTempPathW(kPathChars, temp);
        kes::Log::Err(u"Unable to write file({}), error {}", CKSString(temp) + name, error);
        // Keeps Start from passing a file that wasn't written.
        info.m_connectionFile.Empty();
        return false;
    }
    return true;
}

// Needs the path from Initialize and, for a connection file, WriteConfigFile before it. It blocks
// for up to about five seconds after the launch, and returns true once the program runs, whether
// or not a connection was seen.
bool CKSRdpViewer::Start(KSCONNECTIONINFO& info, CRITICAL_SECTION* /*launchLock*/) {
    m_lastError = 0;
    if (m_command.IsEmpty()) return false;
    const CKSString fullAddress = FullAddress(info.m_configFile);
    if (!info.m_hostAddress.IsEmpty()) PrepareServerSettings(info.m_hostAddress);
    // The configuration may name the server differently from the host address. The client keeps
    // its settings by server name, so both names are prepared, but an equal one isn't done twice.
    if (!fullAddress.IsEmpty() && fullAddress != info.m_hostAddress) PrepareServerSettings(fullAddress);

    const bool withFile = !info.m_connectionFile.IsEmpty();
    CKSString commandLine;
    // The file comes directly after the program; ToXfreerdpCommandLine relies on that place.
    if (withFile)
        commandLine.Format(u"\"%s\" \"%s\" %s", static_cast<const WCHAR*>(m_command),
                           static_cast<const WCHAR*>(info.m_connectionFile), static_cast<const WCHAR*>(info.m_commandParams));
    else
        commandLine.Format(u"\"%s\" %s", static_cast<const WCHAR*>(m_command),
                           static_cast<const WCHAR*>(info.m_commandParams));
    if (IsXfreerdp(m_command)) commandLine = ToXfreerdpCommandLine(commandLine, withFile);

    if (!RunProgram(commandLine)) {
        kes::Log::Err(u"Unable to start '{}', error {}", m_command, win::GetLastError());
        return false;
    }
    // An established connection shows that the client has read the file, so it can go. After a
    // timeout it stays, as the client may still need it.
    if (WaitForPort(info.m_hostAddress, 3389, 5000)) DeleteConfigFile(info);
    return true;
}

void CKSRdpViewer::PrepareServerSettings(const WCHAR* address) {
    const CKSString server(address ? address : u"");
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, CKSString(kClientKey) + u"\\LocalDevices", 0, nullptr, 0,
                        KEY_READ | KEY_WRITE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
        // Without buffers the query just tests whether the value exists. It is written when
        // missing, so a choice the user has already made for this server is kept.
        if (RegQueryValueExW(key, server, nullptr, nullptr, nullptr, nullptr) == ERROR_FILE_NOT_FOUND) {
            const DWORD devices = kLocalDevices;
            RegSetValueExW(key, server, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&devices), sizeof(devices));
        }
        RegCloseKey(key);
    }
    CKSString servers;
    servers.Format(u"%s\\Servers\\%s", kClientKey, static_cast<const WCHAR*>(server));
    key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, servers, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr) ==
        ERROR_SUCCESS) {
        // The same rule holds here: a hash that is already stored is left alone.
        if (RegQueryValueExW(key, u"CertHash", nullptr, nullptr, nullptr, nullptr) == ERROR_FILE_NOT_FOUND) {
            const BYTE hash[20] = {};
            RegSetValueExW(key, u"CertHash", 0, REG_BINARY, hash, sizeof(hash));
        }
        // Removed on each launch, so that the client doesn't offer the name of an earlier
        // connection.
        RegDeleteValueW(key, u"UsernameHint");
        RegCloseKey(key);
    }
}

// Looks before it checks the time, so there is at least one look even with a timeout of 0. With
// 5000 ms and pauses of 50 ms there are about 100 at most.
bool CKSRdpViewer::WaitForPort(const WCHAR* host, std::uint16_t port, DWORD milliseconds) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        bool found = false;
        // False means that looking again is pointless, so the wait ends at once and without the
        // timeout message.
        if (!IsConnectionEstablished(host, port, found)) return false;
        if (found) return true;
        if (GetTickCount64() - start >= milliseconds) break;
        Sleep(kPortPause);
    }
    kes::Log::Err(u"Timeout waiting to establish remote connection on port: {}", port);
    return false;
}

// The return value says whether polling makes sense, and found carries the answer. True with found
// false means "not yet".
bool CKSRdpViewer::IsConnectionEstablished(const WCHAR* host, std::uint16_t port, bool& found) {
    found = false;
    std::vector<BYTE> buffer;
    // Room for the row count and a single row: 4 bytes and five DWORDs of 20 bytes make 24.
    ULONG size = 24;
    try {
        buffer.assign(size, 0);
    } catch (const std::bad_alloc&) {
        kes::Log::Err(u"Failed to allocate memory for TCP table");
        return false;
    }
    // Only established connections to the port are asked for, so the kernel answers with the
    // few rows that can match instead of the machine's whole table.
    const TcpTableFilter filter{1u << MIB_TCP_STATE_ESTAB, port};
    DWORD result = GetTcpTableFiltered(reinterpret_cast<PMIB_TCPTABLE>(buffer.data()), &size, TRUE, filter);
    // The table can grow between the size asked and the rows read (a busy machine opens
    // connections all the time): the buffer grows with room to spare, a few times at most.
    for (int attempt = 0; result == ERROR_INSUFFICIENT_BUFFER && attempt < 4; ++attempt) {
        // Adds room for 64 rows of 20 bytes, 1280 bytes, to the current size. The buffer is then
        // allocated anew, so the table pointer has to be taken after the loop.
        size += static_cast<ULONG>(64 * sizeof(MIB_TCPROW));
        try {
            buffer.assign(size, 0);
        } catch (const std::bad_alloc&) {
            kes::Log::Err(u"Failed to allocate memory for TCP table, size({})", size);
            return false;
        }
        result = GetTcpTableFiltered(reinterpret_cast<PMIB_TCPTABLE>(buffer.data()), &size, TRUE, filter);
    }
    if (result != NO_ERROR) {
        kes::Log::Err(u"Failed to get TCP table, error {}", result);
        // A table that couldn't be read counts as "not yet": the caller tries again until its time
        // is up.
        return true;
    }
    const auto* table = reinterpret_cast<const MIB_TCPTABLE*>(buffer.data());
    // While the client has no connection to the port there is nothing to compare: the host is
    // resolved only when a row could match.
    if (table->dwNumEntries == 0) return true;
    CKSString address;
    // An empty address equals no dotted address, so a host that can't be resolved leaves found
    // false.
    if (!KSResolveHostAddress(host, &address)) address.Empty();
    for (DWORD i = 0; i < table->dwNumEntries && !found; ++i) {
        const MIB_TCPROW& row = table->table[i];
        // The port sits in the low 16 bits in network order, so its bytes are swapped. Port 3389
        // is 0x0D3D and reads as 0x3D0D; 0x0D moves up, 0x3D moves down, and the result is 0x0D3D
        // again.
        const auto remotePort = static_cast<std::uint16_t>(((row.dwRemotePort & 0xFF) << 8) | ((row.dwRemotePort >> 8) & 0xFF));
        if (row.dwState == MIB_TCP_STATE_ESTAB && remotePort == port &&
            DottedAddress(row.dwRemoteAddr) == static_cast<const WCHAR*>(address))
            found = true;
    }
    return true;
}

// Judges the file behind the path and not the path's own name: realpath follows links, so a link
// called mstsc.exe that leads to xfreerdp is recognized. A path that doesn't resolve gives false.
bool CKSRdpViewer::IsXfreerdp(const WCHAR* path) {
    const std::string linux = ToLinuxPath(path ? path : u"");
    if (linux.empty()) return false;
    char* real = ::realpath(linux.c_str(), nullptr);
    if (!real) return false;
    std::string target(real);
    // With a null buffer realpath allocates the result, which the caller has to free.
    std::free(real);
    const std::string file = target.substr(target.find_last_of('/') + 1);
    // Tests the start of the name, so names with a suffix such as "xfreerdp3" count as well.
    return file.rfind("xfreerdp", 0) == 0;
}

// Splits the line, translates each argument and joins them again. With a file, "/restrictedAdmin
// /prompt /V:host" after it becomes "/restricted-admin /v:host": renamed, dropped and matched
// without regard to case.
CKSString CKSRdpViewer::ToXfreerdpCommandLine(const WCHAR* commandLine, bool withFile) {
    const std::vector<std::u16string> arguments = SplitCommandLine(commandLine ? commandLine : u"");
    if (arguments.empty()) return CKSString(commandLine);
    std::u16string line = QuoteCommandLineProgram(arguments[0]);
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        std::u16string argument = arguments[i];
        // The file is handled before the switch look-up. Its Windows path means nothing to a Linux
        // program, so it becomes the Linux one.
        if (i == 1 && withFile) {
            const std::string linux = ToLinuxPath(argument);
            argument = std::u16string(linux.begin(), linux.end());
        } else if (const SwitchMapping* mapping = FindSwitch(argument)) {
            const std::u16string name(mapping->name);
            if (!mapping->xfreerdp) {
                kes::Log::Dig(u"xfreerdp has no equivalent of '{}', left out", name.back() == u':' ? name.substr(0, name.size() - 1) : name);
                continue;
            }
            // Replaces the name and keeps the value: for "/W:1280" the name has three characters,
            // so "/w:" is joined with "1280".
            argument = mapping->xfreerdp + argument.substr(name.size());
        }
        // Splitting removed the quotes, so an argument with blanks has to be quoted again or it
        // would fall apart.
        line += u" " + QuoteCommandLineArgument(argument);
    }
    return CKSString(line.c_str());
}

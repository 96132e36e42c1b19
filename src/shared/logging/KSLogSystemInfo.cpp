// The program log's lines about the system, the network and the displays.
#include "platform/file/KnownFolders.h"
#include "platform/net/Winsock.h"
#include "platform/sysinfo/ComputerName.h"
#include "platform/sysinfo/Display.h"
#include "platform/sysinfo/Locale.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSNetwork.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/foundation/KSSystem.h"
#include "shared/foundation/KSVersion.h"
#include "shared/foundation/SystemUtils.h"
#include "shared/logging/KSLog.h"
#include "shared/logging/Log.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// LogNetworkInfo stores the real host name and addresses here, and only if the key exists already;
// it does not create it.
constexpr const win::WCHAR* kAgentParametersKey = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";

// Reads the text as UTF-8; null gives an empty string.
std::u16string Wide(const char* text) { return text ? win::Utf8ToUtf16(text) : std::u16string(); }

}  // namespace

// Both bits are needed: level 0x000F writes these lines, 0x000E (logging off) and 0x0007 (no
// information lines) do not.
bool CKSLog::SystemLinesOn() const { return (m_dwTraceLevel & kLogOn) && (m_dwTraceLevel & kes::Log::kInf); }

void CKSLog::LogSystemInfo() {
    // The mark does not depend on the log level: the agent's identity step reads it.
    const bool microsoftVm = KSIsMicrosoftVirtualMachine();
    // Set for VMware only. Under a Microsoft virtual machine it stays false and the VMware check
    // is not even made.
    m_bVirtualMachine = !microsoftVm && KSIsVMwareVirtualMachine();
    if (!SystemLinesOn()) return;
    CKSVersion version;
    KSGetWindowsVersion(version);
    CKSString versionText;
    versionText.Format(u"%d.%d.%d.%d", version.m_major, version.m_minor, version.m_build, version.m_revision);
    kes::Log::Inf(u"Running on Windows version {}", versionText);
    if (version.m_major == 0 && version.m_minor == 0 && version.m_build == 0 && version.m_revision == 0)
        kes::Log::Wrn(u"Unable to get OS version information");

    win::WCHAR folder[260] = {};
    win::GetSystemWindowsDirectoryW(folder, 260);
    kes::Log::Inf(u"Windows directory: {}", folder);
    // Emptied so that a failing second call logs an empty path and not the Windows directory
    // again.
    folder[0] = 0;
    win::GetSystemDirectoryW(folder, 260);
    kes::Log::Inf(u"System directory: {}", folder);
    kes::Log::Inf(u"Running 64 bit windows");
    kes::Log::Inf(u"Running 64 bit application instance");

    if (microsoftVm)
        kes::Log::Inf(u"Running inside Microsoft Virtual Machine");
    else if (m_bVirtualMachine)
        kes::Log::Inf(u"Running inside VMware Virtual Machine");
    else
        kes::Log::Inf(u"Running on a physical machine");

    win::WCHAR locale[128] = {};
    // The result is the number of characters written including the final null, so 0 means failure.
    if (win::GetLocaleInfoW(win::LOCALE_SYSTEM_DEFAULT, win::LOCALE_SENGLISHDISPLAYNAME, locale, 128) > 0)
        kes::Log::Inf(u"System locale: {}", locale);
    else
        kes::Log::Wrn(u"Unable to get locale information, error {}", win::GetLastError());

    win::WCHAR mac[64] = {};
    // KSGetMacAddress hands its error back through this variable, so GetLastError is not asked.
    win::DWORD macError = 0;
    if (KSGetMacAddress(mac, 64, &macError))
        kes::Log::Inf(u"MAC Address: {}", mac);
    else
        kes::Log::Err(u"Unable to get MAC address, error {}", macError);

    // Tells the reader of the log why the names below appear as letter codes.
    if (m_dwTraceLevel & kObfuscate) kes::Log::Inf(u"Log obfuscation is enabled");

    win::WCHAR computer[16] = {};
    // In characters, with room for the final null: a NetBIOS name has at most 15.
    win::DWORD computerChars = 16;
    if (win::GetComputerNameW(computer, &computerChars))
        kes::Log::Inf(u"NetBIOS Name: {}", kes::Log::Obfuscate(computer));
    else
        kes::Log::Err(u"Unable to get NetBIOS Name, error {}", win::GetLastError());

    CKSString user;
    CKSString domain;
    KSGetTokenUser(user, domain, nullptr);
    CKSString primary;
    // The primary domain replaces the one from the user's token only when the call succeeds with a
    // name; otherwise the token's domain is logged.
    if (KSGetPrimaryDomain(primary) == 0 && !primary.IsEmpty()) domain = primary;
    kes::Log::Inf(u"Local user: {}, Domain: {}", kes::Log::Obfuscate(static_cast<const win::WCHAR*>(user)),
                  kes::Log::Obfuscate(static_cast<const win::WCHAR*>(domain)));
}

// A successful WSAStartup must be matched by WSACleanup at the end, so a new early return after
// the start would have to call it too.
void CKSLog::LogNetworkInfo() {
    if (!SystemLinesOn()) return;
    win::WSADATA data{};
    const int started = win::WSAStartup(win::MAKEWORD(2, 2), &data);
    if (started != 0) {
        // WSAStartup returns its error directly; the usual last socket error cannot be asked for
        // when the start failed.
        kes::Log::Err(u"Socket error: {}, Winsock startup failed", started);
        return;
    }
    // The low byte is the major number and the high byte the minor one: 0x0102 is logged as 2.1.
    kes::Log::Inf(u"{} {} Version {}.{}", Wide(data.szDescription), Wide(data.szSystemStatus),
                  static_cast<int>(win::LOBYTE(data.wVersion)), static_cast<int>(win::HIBYTE(data.wVersion)));

    char host[256] = {};
    if (win::gethostname(host, sizeof host) == 0) {
        // A name that just fills the buffer may come without a final null.
        host[sizeof host - 1] = 0;
        if (win::HOSTENT* named = win::gethostbyname(host); named && named->h_name) {
            // Copied because the HOSTENT belongs to Winsock and the next lookup may overwrite it.
            // The cut to 255 characters leaves room for the null in the 256 of host.
            std::string official = named->h_name;
            official.resize(std::min<std::size_t>(official.size(), 255));
            std::copy(official.begin(), official.end(), host);
            host[official.size()] = 0;
        }
    }
    kes::Log::Inf(u"Hostname: {}", kes::Log::Obfuscate(Wide(host)));

    // An empty name asks Winsock for the addresses of this computer.
    win::HOSTENT* local = win::gethostbyname("");
    if (!local) {
        kes::Log::Err(u"Socket error: {}, gethostbyname: unable to log any host addresses",
                      kes::SystemUtils::GetInstance()->GetLastSocketError());
    } else {
        // Declared outside the try block because the catch block uses it to choose between warning
        // and error.
        int logged = 0;
        try {
            std::u16string forLog;
            std::u16string real;
            for (char** address = local->h_addr_list; address && *address; ++address) {
                in_addr in{};
                // The list holds plain char pointers, so the four bytes are copied and not read
                // through a cast pointer, which might be misaligned.
                std::memcpy(&in, *address, sizeof in);
                // The text lies in a buffer that the next inet_ntoa call reuses, so it is
                // converted within this pass.
                const char* text = ::inet_ntoa(in);
                if (!text) {
                    kes::Log::Err(u"Socket error: {}, inet_ntoa: unable to convert address",
                                  kes::SystemUtils::GetInstance()->GetLastSocketError());
                    continue;
                }
                // Both strings grow together, so testing one is enough. An address that was
                // skipped leaves no stray comma.
                if (!real.empty()) {
                    forLog += u", ";
                    real += u", ";
                }
                // Each address is masked by itself, so the log still shows how many there are,
                // while the registry gets them in plain form.
                forLog += kes::Log::Obfuscate(Wide(text));
                real += Wide(text);
                ++logged;
            }
            kes::Log::Inf(u"IP Address(es): {}", forLog);
            CKSRegistry parameters(kAgentParametersKey, win::HKEY_LOCAL_MACHINE, false, false);
            if (parameters.m_hKey) {
                parameters.WriteStringA(u"Hostname", host);
                parameters.WriteString(u"IpAddresses", real.c_str());
            }
        } catch (...) {
            // With at least one address converted the failure counts as partial and is only a
            // warning.
            if (logged > 0)
                kes::Log::Wrn(u"Unable to log all host addresses");
            else
                kes::Log::Err(u"Failed to log all host addresses");
        }
    }
    win::WSACleanup();
}

// Only fields whose bit is set in dmFields are named; the others may hold leftover values. With no
// bit set the line is just "Display(name)".
CKSString CKSLog::DisplayModeText(const win::WCHAR* deviceName, const win::DEVMODEW& mode) {
    CKSString line;
    line.Format(u"Display(%s)", deviceName ? deviceName : u"");
    CKSString part;
    if (mode.dmFields & win::DM_BITSPERPEL) {
        part.Format(u", bitsPerPel(%d)", static_cast<int>(mode.dmBitsPerPel));
        line += part;
    }
    if (mode.dmFields & win::DM_PELSHEIGHT) {
        part.Format(u", pelsHeight(%d)", static_cast<int>(mode.dmPelsHeight));
        line += part;
    }
    if (mode.dmFields & win::DM_PELSWIDTH) {
        part.Format(u", pelsWidth(%d)", static_cast<int>(mode.dmPelsWidth));
        line += part;
    }
    // Coordinates are signed: a monitor 1920 pixels to the left of the primary one gives
    // position(-1920,0).
    if (mode.dmFields & win::DM_POSITION) {
        part.Format(u", position(%d,%d)", static_cast<int>(mode.display.dmPosition.x),
                    static_cast<int>(mode.display.dmPosition.y));
        line += part;
    }
    if (mode.dmFields & win::DM_DISPLAYORIENTATION) {
        const win::DWORD o = mode.display.dmDisplayOrientation;
        // The values 1 to 3 are quarter turns; whatever else is stored, such as 4, prints as 0
        // degrees.
        part.Format(u", displayOrientation(%s degrees)", o == 1 ? u"90" : o == 2 ? u"180" : o == 3 ? u"270" : u"0");
        line += part;
    }
    return line;
}

void CKSLog::LogDisplaySettings(const win::WCHAR* deviceName) {
    if (!SystemLinesOn()) return;
    win::DEVMODEW mode{};
    // The call reads dmSize to learn which layout the caller uses, so it is set beforehand.
    mode.dmSize = sizeof mode;
    // A null name asks for the display of the calling thread; the error line then shows it as
    // empty.
    if (!win::EnumDisplaySettingsW(deviceName, win::ENUM_CURRENT_SETTINGS, &mode)) {
        kes::Log::Err(u"Unable to get display({}) settings, error {}", deviceName ? deviceName : u"",
                      win::GetLastError());
        return;
    }
    // Passed as an argument and not as the format, so braces in a device name would be printed as
    // they are.
    kes::Log::Inf(u"{}", DisplayModeText(deviceName, mode));
}

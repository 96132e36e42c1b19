/*
 * Wraps Windows system queries and a few system-wide actions in free functions: version and
 * edition, domain, printers, display modes, process counts, shutdown, plus number formatting and
 * hex parsing. The functions keep no shared state, so they can be called in any order; each
 * fetches fresh data from the operating system and hands it back through out parameters or a
 * numeric code. Registry reads go through one small scoped key class, and some system functions
 * are looked up by name at run time, so a missing export becomes an ordinary failure result.
 * Success conventions differ: some return bool, others a Win32 error, a display-change code, or 0
 * for unknown.
 */
#include "shared/foundation/KSSystem.h"

#include "shared/foundation/KSSystemInternal.h"

#include "platform/process/Thread.h"
#include "platform/process/Wow64.h"
#include "platform/registry/Registry.h"
#include "platform/rt/Module.h"
#include "platform/security/Security.h"
#include "platform/sync/Handle.h"
#include "platform/sysinfo/Display.h"
#include "platform/sysinfo/Domain.h"
#include "platform/sysinfo/Performance.h"
#include "platform/sysinfo/Printers.h"
#include "platform/sysinfo/Shutdown.h"
#include "platform/sysinfo/Version.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSLibraryScope.h"
#include "shared/foundation/KSNetwork.h"

#include <cstring>
#include <vector>

using namespace win;

namespace {

const WCHAR* const kCurrentVersionKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// A registry key opened for reading, closed with the scope.
class ReadKey {
public:
    // A failed open is not reported here; the key stays null and the read methods then return
    // false, which lets callers open and read in a single expression.
    ReadKey(HKEY root, const WCHAR* path) {
        if (RegOpenKeyExW(root, path, 0, KEY_READ, &m_key) != ERROR_SUCCESS) m_key = nullptr;
    }
    ~ReadKey() {
        if (m_key) RegCloseKey(m_key);
    }
    // Copying is disabled because two objects holding the same key would both close it.
    ReadKey(const ReadKey&) = delete;
    ReadKey& operator=(const ReadKey&) = delete;
    explicit operator bool() const { return m_key != nullptr; }
    // Succeeds only for a REG_DWORD of exactly four bytes. The query writes straight into the
    // caller's variable before the type is checked, so the value is meaningful only when this
    // returns true.
    bool Dword(const WCHAR* name, DWORD& value) const {
        DWORD type = 0, size = sizeof value;
        return m_key && RegQueryValueExW(m_key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
                            ERROR_SUCCESS &&
               type == REG_DWORD && size == sizeof value;
    }
    // A string value of at most `chars` characters.
    bool String(const WCHAR* name, int chars, CKSString& value) const {
        if (!m_key) return false;
        // One element more than the query may fill leaves room for a terminator, since registry
        // strings are not guaranteed to be stored with one. A value that does not fit in the limit
        // makes the query fail, so it is rejected and not truncated; a stored terminator counts
        // toward that limit.
        std::vector<WCHAR> buffer(chars + 1, 0);
        DWORD type = 0, size = static_cast<DWORD>(chars * sizeof(WCHAR));
        if (RegQueryValueExW(m_key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS ||
            (type != REG_SZ && type != REG_EXPAND_SZ))
            return false;
        // The returned size is in bytes. Seven characters stored without a terminator give 14 / 2
        // = 7, so index 7 is zeroed; if the terminator was stored, this writes just behind it. The
        // clamp keeps the index inside the buffer.
        buffer[std::min<std::size_t>(size / sizeof(WCHAR), chars)] = 0;
        value = buffer.data();
        return true;
    }

private:
    HKEY m_key = nullptr;
};

using kes::detail::HandleScope;

// Compares only the product type, for equality, so servers and domain controllers both yield
// false. The version fields of the structure play no part because the mask does not name them.
bool IsWorkstation() {
    OSVERSIONINFOEXW want{};
    want.dwOSVersionInfoSize = sizeof want;
    want.wProductType = VER_NT_WORKSTATION;
    return VerifyVersionInfoW(&want, VER_PRODUCT_TYPE, VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL)) != FALSE;
}

}  // namespace

bool KSGetWindowsVersion(CKSVersion& version) {
    version.m_major = version.m_minor = version.m_build = version.m_revision = 0;
    CKSLibraryScope ntdll(u"ntdll.dll");
    auto rtlGetVersion = ntdll.Get<NTSTATUS (*)(PRTL_OSVERSIONINFOW)>("RtlGetVersion");
    if (!rtlGetVersion) return false;
    RTL_OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (rtlGetVersion(&info) != STATUS_SUCCESS) return false;
    version.m_major = static_cast<std::int32_t>(info.dwMajorVersion);
    version.m_minor = static_cast<std::int32_t>(info.dwMinorVersion);
    version.m_build = static_cast<std::int32_t>(info.dwBuildNumber);
    DWORD ubr = 0;
    // The revision comes from the registry, as the version structure has no field for it. It is
    // optional: if the value cannot be read the revision stays 0 and the call still succeeds.
    if (ReadKey(HKEY_LOCAL_MACHINE, kCurrentVersionKey).Dword(u"UBR", ubr))
        version.m_revision = static_cast<std::int32_t>(ubr);
    return true;
}

// Maps version and product type to this program's own numbering, with 0 for unknown. These codes
// are not interchangeable with those of KSGetLegacyWindowsVersion: a 6.1 server is 6 here but 5
// there.
int KSGetWindowsVersionId() {
    CKSVersion v;
    KSGetWindowsVersion(v);
    if (v.m_major == 0 && v.m_minor == 0 && v.m_build == 0 && v.m_revision == 0) return 0;
    const bool workstation = IsWorkstation();
    auto pick = [workstation](int w, int s) { return workstation ? w : s; };
    if (v.m_major == 6) {
        switch (v.m_minor) {
            case 0: return pick(4, 5);
            case 1: return pick(7, 6);
            case 2: return pick(8, 10);
            case 3: return pick(9, 11);
            default: return 0;
        }
    }
    // Major version 10 covers several releases, so the build number separates them: a workstation
    // at build 19045 gives 12 and one at 22000 gives 15, while a server at 17763 gives 13 and one
    // at 20348 gives 14.
    if (v.m_major == 10) return v.m_build < 20000 ? pick(12, 13) : pick(15, 14);
    return 0;
}

bool KSGetWindowsProductName(CKSString& name) {
    name.Empty();
    return ReadKey(HKEY_LOCAL_MACHINE, kCurrentVersionKey).String(u"ProductName", MAX_PATH, name);
}

// Returns a version code and, if asked, a separate product code; both use 0 for unknown. The
// version comes from GetVersionExW and is therefore subject to the manifest-dependent reporting
// that KSGetWindowsVersion avoids. Versions above 6.2 return 0, though the product code may
// already have been set.
int KSGetLegacyWindowsVersion(int* product) {
    if (product) *product = 0;
    OSVERSIONINFOEXW ex{};
    ex.dwOSVersionInfoSize = sizeof ex;
    bool extended = GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex)) != FALSE;
    if (!extended) {
        // The extended structure begins with the same fields as the basic one, so the same memory
        // is retried with the smaller size. Clearing it first drops whatever the failed call may
        // have left.
        std::memset(&ex, 0, sizeof ex);
        ex.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
        if (!GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex))) return 0;
    }
    if (ex.dwPlatformId != VER_PLATFORM_WIN32_NT) return 0;
    // Without the extended record the product type is unknown and the system counts as a server.
    const bool workstation = extended && ex.wProductType == VER_NT_WORKSTATION;
    if (product) {
        if (extended) {
            // Several suite bits can be set together, so the order of the tests decides:
            // datacenter wins over blade, and blade over enterprise.
            if (ex.wProductType == VER_NT_WORKSTATION)
                *product = (ex.wSuiteMask & VER_SUITE_PERSONAL) ? 8 : 7;
            else if (ex.wProductType == VER_NT_SERVER)
                *product = (ex.wSuiteMask & VER_SUITE_DATACENTER) ? 3
                           : (ex.wSuiteMask & VER_SUITE_BLADE)    ? 5
                           : (ex.wSuiteMask & VER_SUITE_ENTERPRISE) ? 6
                                                                    : 4;
            else
                *product = 0;  // a domain controller
        } else {
            CKSString type;
            // The basic record carries no product type, so it is taken from the registry text
            // instead.
            ReadKey(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions").String(u"ProductType", 80, type);
            *product = _wcsicmp(type, u"WINNT") == 0      ? 7
                       : _wcsicmp(type, u"LANMANNT") == 0 ? 4
                       : _wcsicmp(type, u"SERVERNT") == 0 ? 6
                                                          : 0;
        }
    }
    const DWORD major = ex.dwMajorVersion, minor = ex.dwMinorVersion;
    if (major == 5) return minor == 0 ? 2 : (minor == 1 || minor == 2) ? 1 : 0;
    if (major == 6) {
        if (minor == 0) return workstation ? 4 : 5;
        if (minor == 1) return workstation ? 7 : 5;
        if (minor == 2) return workstation ? 8 : 10;
    }
    return 0;
}

// Takes the first run of digits in the service pack text, so "Service Pack 3" gives 3. Text
// without digits gives 0, as does a failed query.
int KSGetServicePackNumber() {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExW(&info)) return 0;
    const WCHAR* p = info.szCSDVersion;
    while (*p && !(*p >= u'0' && *p <= u'9')) ++p;
    // The bound is tested before each digit is added, so the result can reach 999999 at most and
    // cannot overflow.
    int n = 0;
    while (*p >= u'0' && *p <= u'9' && n < 100000) n = n * 10 + (*p++ - u'0');
    return n;
}

// Prefers the DNS domain name and falls back to the forest name. If neither is present the call
// still returns ERROR_SUCCESS and leaves the argument as it was, so callers should not take
// success as proof of a name.
DWORD KSGetPrimaryDomain(CKSString& domain) {
    BYTE* raw = nullptr;
    DWORD e = DsRoleGetPrimaryDomainInformation(nullptr, DsRolePrimaryDomainInfoBasic, &raw);
    if (e != ERROR_SUCCESS) return e;
    auto* info = reinterpret_cast<DSROLE_PRIMARY_DOMAIN_INFO_BASIC*>(raw);
    if (info->DomainNameDns)
        domain = info->DomainNameDns;
    else if (info->DomainForestName)
        domain = info->DomainForestName;
    // The names point into this same block, so it may be released only after the assignment above.
    DsRoleFreeMemory(raw);
    return ERROR_SUCCESS;
}

// The size counts characters including the terminator. A longer name is cut to size - 1 characters
// and still terminated; on failure the buffer is not touched.
bool KSGetLanGroup(WCHAR* buffer, int size) {
    if (!buffer || size <= 0) return false;
    LPBYTE raw = nullptr;
    if (NetWkstaGetInfo(nullptr, 100, &raw) != NERR_Success || !raw) return false;
    const WCHAR* group = reinterpret_cast<WKSTA_INFO_100*>(raw)->wki100_langroup;
    const std::size_t n = group ? std::min<std::size_t>(wcslen(group), size - 1) : 0;
    std::memcpy(buffer, group, n * sizeof(WCHAR));
    buffer[n] = 0;
    NetApiBufferFree(raw);
    return true;
}

// Appends to the list without clearing it, so entries already there remain. Returns false both
// when the enumeration fails and when there are no printers.
bool KSGetPrinters(CKSList<KSPRINTERINFO>& printers) {
    // The default printer's name; without one the printers are listed all the same.
    std::vector<WCHAR> defaultName(512, 0);
    DWORD chars = static_cast<DWORD>(defaultName.size());
    if (!GetDefaultPrinterW(defaultName.data(), &chars)) {
        if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && chars > defaultName.size()) {
            // On this error the call has stored the required length, terminator included, so one
            // retry with that size is enough unless the default changes meanwhile. An empty name
            // then means that no printer gets marked as default.
            defaultName.assign(chars, 0);
            if (!GetDefaultPrinterW(defaultName.data(), &chars)) defaultName.assign(1, 0);
        } else {
            defaultName.assign(1, 0);
        }
    }
    const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    DWORD needed = 0, returned = 0;
    // This first call is expected to fail; it only reports how many bytes the second one needs.
    EnumPrintersW(flags, nullptr, 2, nullptr, 0, &needed, &returned);
    if (needed == 0) return false;
    std::vector<BYTE> buffer(needed);
    if (!EnumPrintersW(flags, nullptr, 2, buffer.data(), needed, &needed, &returned) || returned == 0) return false;
    // The strings behind these records live in the same buffer, after the array, so it must
    // outlive the loop. Their pointers can be null, hence the substitution of empty text.
    const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
    for (DWORD i = 0; i < returned; ++i) {
        KSPRINTERINFO p;
        p.printerName = info[i].pPrinterName ? info[i].pPrinterName : u"";
        p.location = info[i].pLocation ? info[i].pLocation : u"";
        p.comment = info[i].pComment ? info[i].pComment : u"";
        p.serverName = info[i].pServerName ? info[i].pServerName : u"";
        p.shareName = info[i].pShareName ? info[i].pShareName : u"";
        p.isDefault = defaultName[0] && _wcsicmp(p.printerName, defaultName.data()) == 0 ? 1 : 0;
        printers.AddTail(p);
    }
    return true;
}

// Either pointer may be null if that count is not wanted. On failure neither is written.
bool KSGetProcessAndThreadCounts(DWORD* processes, DWORD* threads) {
    CKSLibraryScope kernel32(u"kernel32.dll");
    auto get = kernel32.Get<BOOL (*)(PPERFORMANCE_INFORMATION, DWORD)>("K32GetPerformanceInfo");
    PERFORMANCE_INFORMATION info{};
    if (!get || !get(&info, sizeof info)) return false;
    if (processes) *processes = info.ProcessCount;
    if (threads) *threads = info.ThreadCount;
    return true;
}

namespace {

// The first display device that is primary (any device with the flag), by index walk.
bool FindDisplay(bool anyDisplay, DISPLAY_DEVICEW& device) {
    for (DWORD i = 0;; ++i) {
        // The structure is reset on each pass because the call requires its size field to be set
        // beforehand.
        std::memset(&device, 0, sizeof device);
        device.cb = sizeof device;
        if (!EnumDisplayDevicesW(nullptr, i, &device, 0)) return false;
        if (anyDisplay || (device.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE)) return true;
    }
}

// The first device with a current mode that is the primary one or not, as the selector says;
// its current mode in `mode`.
bool FindSelectedDisplay(KSDisplaySelector selector, DISPLAY_DEVICEW& device, DEVMODEW& mode) {
    for (DWORD i = 0;; ++i) {
        std::memset(&device, 0, sizeof device);
        device.cb = sizeof device;
        if (!EnumDisplayDevicesW(nullptr, i, &device, 0)) return false;
        std::memset(&mode, 0, sizeof mode);
        mode.dmSize = sizeof mode;
        // Devices without a current mode, such as adapters not attached to the desktop, are passed
        // over.
        if (!EnumDisplaySettingsW(device.DeviceName, ENUM_CURRENT_SETTINGS, &mode)) continue;
        const bool primary = (device.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE) != 0;
        // Both sides are booleans, so any selector other than Primary accepts the first
        // non-primary device.
        if (primary == (selector == KSDisplaySelector::Primary)) return true;
    }
}

}  // namespace

bool KSGetDisplayResolution(KSDisplaySelector selector, DWORD& width, DWORD& height) {
    DISPLAY_DEVICEW device;
    DEVMODEW mode{};
    if (!FindSelectedDisplay(selector, device, mode)) return false;
    width = mode.dmPelsWidth;
    height = mode.dmPelsHeight;
    return true;
}

// Returns -1 if no matching display exists, which is also the value of DISP_CHANGE_FAILED;
// otherwise the result is a DISP_CHANGE code.
LONG KSSetDisplayResolution(KSDisplaySelector selector, DWORD width, DWORD height) {
    DISPLAY_DEVICEW device;
    DEVMODEW mode{};
    if (!FindSelectedDisplay(selector, device, mode)) return -1;
    mode.dmPelsWidth = width;
    mode.dmPelsHeight = height;
    // Only the fields flagged here are applied, so colour depth, refresh rate and position are not
    // requested even though the structure still holds their current values.
    mode.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT;
    // A trial run that changes nothing: an unsupported size is reported here before the screen is
    // touched.
    LONG test = ChangeDisplaySettingsExW(device.DeviceName, &mode, nullptr, CDS_TEST, nullptr);
    if (test != DISP_CHANGE_SUCCESSFUL) return test;
    // For this session only: not stored as the registry mode.
    return ChangeDisplaySettingsExW(device.DeviceName, &mode, nullptr, 0, nullptr);
}

// Unlike the selector overload, this settles on one device before asking for its mode. With
// anyDisplay set that is the device at index 0, and if it has no current mode the call fails
// without trying the next one.
bool KSGetDisplayResolution(bool anyDisplay, DWORD& width, DWORD& height) {
    DISPLAY_DEVICEW device;
    if (!FindDisplay(anyDisplay, device)) return false;
    DEVMODEW mode{};
    mode.dmSize = sizeof mode;
    if (!EnumDisplaySettingsW(device.DeviceName, ENUM_CURRENT_SETTINGS, &mode)) return false;
    width = mode.dmPelsWidth;
    height = mode.dmPelsHeight;
    return true;
}

LONG KSSetDisplayResolution(bool anyDisplay, DWORD width, DWORD height) {
    DISPLAY_DEVICEW device;
    if (!FindDisplay(anyDisplay, device)) return -1;
    DEVMODEW mode{};
    mode.dmSize = sizeof mode;
    if (!EnumDisplaySettingsW(device.DeviceName, ENUM_CURRENT_SETTINGS, &mode)) return -1;
    mode.dmPelsWidth = width;
    mode.dmPelsHeight = height;
    mode.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT;
    LONG test = ChangeDisplaySettingsExW(device.DeviceName, &mode, nullptr, CDS_TEST, nullptr);
    if (test != DISP_CHANGE_SUCCESSFUL) return test;
    // For this session only: not stored as the registry mode.
    return ChangeDisplaySettingsExW(device.DeviceName, &mode, nullptr, 0, nullptr);
}

// The return value says whether the query worked; the answer itself goes through the pointer and
// is FALSE after a failed query.
BOOL KSIsWow64Process(BOOL* isWow64) {
    BOOL answer = FALSE;
    BOOL result = IsWow64Process(GetCurrentProcess(), &answer);
    if (isWow64) *isWow64 = answer;
    return result;
}

bool KSIsMicrosoftVirtualMachine() { return false; }

// Tests whether the network address begins with the bytes 00 50 56. For example 00:50:56:12:34:56
// becomes 0x005056123456, which lies between the bounds; the two end values themselves are
// excluded.
bool KSIsVMwareVirtualMachine() {
    CKSString mac;
    DWORD error = 0;
    if (!KSGetMacAddress(mac, &error) || mac.IsEmpty()) return false;
    // The hex parser stops at the first character that is not a hex digit, so with the colons left
    // in, only the first byte would be read.
    mac.Replace(u":", u"");
    const LONGLONG value = KSHexToInt64(mac);
    return value > 0x005056000000LL && value < 0x005056FFFFFFLL;
}

// Looks the shell function up at run time and returns E_NOTIMPL, leaving the output pointer
// unwritten, where the export is absent.
HRESULT KSCreateItemFromParsingName(const WCHAR* path, void* bindContext, REFIID iid, void** item) {
    CKSLibraryScope shell32(u"Shell32.dll");
    auto create = shell32.Get<HRESULT (*)(const WCHAR*, void*, REFIID, void**)>("SHCreateItemFromParsingName");
    if (!create) return E_NOTIMPL;
    return create(path, bindContext, iid, item);
}

// Returns true once a shutdown has been accepted or is already under way, not when it has
// finished. The shutdown privilege it enables stays enabled in the process token afterwards, even
// if the request fails.
bool KSShutdownSystem(UINT flags, DWORD reason, bool useExitWindows) {
    // Processes with a higher level are shut down earlier, so this moves the calling process
    // toward the front of the order.
    SetProcessShutdownParameters(1023, SHUTDOWN_NORETRY);
    {
        HandleScope token;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token.h)) return false;
        TOKEN_PRIVILEGES tp{};
        tp.PrivilegeCount = 1;
        tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (!LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &tp.Privileges[0].Luid)) return false;
        // AdjustTokenPrivileges reports success even when the account does not hold the privilege;
        // only the last error reveals that, so it must be read directly after the call.
        if (!AdjustTokenPrivileges(token.h, FALSE, &tp, 0, nullptr, nullptr) || GetLastError() == ERROR_NOT_ALL_ASSIGNED)
            return false;
    }
    if (useExitWindows) return ExitWindowsEx(flags, reason) != FALSE;
    // On this route only the force and reboot bits of the flags count; without the reboot bit the
    // machine shuts down.
    const BOOL force = (flags & (EWX_FORCE | EWX_FORCEIFHUNG)) ? TRUE : FALSE;
    const BOOL reboot = (flags & EWX_REBOOT) ? TRUE : FALSE;
    if (reason == 0) reason = SHTDN_REASON_FLAG_PLANNED;
    // ERROR_NOT_READY is treated as temporary: up to six tries with a one-second pause between
    // them, so the caller can block for about five seconds. Other errors end the loop at once.
    for (int attempt = 1; attempt <= 6; ++attempt) {
        if (InitiateSystemShutdownExW(nullptr, nullptr, 0, force, reboot, reason)) return true;
        const DWORD e = GetLastError();
        if (e == ERROR_SHUTDOWN_IN_PROGRESS) return true;
        if (e != ERROR_NOT_READY) return false;
        if (attempt < 6) Sleep(1000);
    }
    return false;
}

// Returns the text length without the terminator, whether or not it was written. The buffer is
// filled only if the whole text and its terminator fit, so a null buffer can be used to measure.
// With thousands set, -1234567 gives "-1,234,567", length 10; a width of 12 puts two spaces in
// front.
int KSFormatNumber(LONGLONG value, int width, WCHAR* buffer, int size, bool thousands) {
    const bool negative = value < 0;
    // Negating in unsigned arithmetic also handles the smallest 64-bit value, whose magnitude does
    // not fit in the signed type.
    unsigned long long magnitude = negative ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    std::u16string digits;
    int count = 0;
    do {
        // Digits are built from the right, and the comma is added only when another digit follows,
        // so 123456 gives "123,456" without a leading comma.
        if (thousands && count > 0 && count % 3 == 0) digits.insert(digits.begin(), u',');
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + magnitude % 10));
        magnitude /= 10;
        ++count;
    } while (magnitude);
    if (negative) digits.insert(digits.begin(), u'-');
    if (width > 0 && static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), u' ');
    const int length = static_cast<int>(digits.size());
    if (buffer && size > length) std::memcpy(buffer, digits.c_str(), (length + 1) * sizeof(WCHAR));
    return length;
}

// Reads hex digits with an optional 0x prefix and stops at the first other character, so "0x1F"
// gives 1 * 16 + 15 = 31. Null or text without hex digits gives 0, which cannot be told apart from
// a real zero.
LONGLONG KSHexToInt64(const WCHAR* text) {
    if (!text) return 0;
    if (text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) text += 2;
    unsigned long long v = 0;
    for (;; ++text) {
        const WCHAR c = *text;
        int d;
        if (c >= u'0' && c <= u'9')
            d = c - u'0';
        else if (c >= u'a' && c <= u'f')
            d = c - u'a' + 10;
        else if (c >= u'A' && c <= u'F')
            d = c - u'A' + 10;
        else
            break;
        // Beyond 16 digits the highest ones are shifted out and the low 64 bits remain. Sixteen
        // digits starting with 8 or higher come back as a negative number.
        v = (v << 4) | static_cast<unsigned>(d);
    }
    return static_cast<LONGLONG>(v);
}

// The Windows version the system reports: ntdll's RtlGetVersion, kernel32's GetVersionExW and
// VerifyVersionInfoW. The version is 10.0.19045 workstation unless <root>/sysinfo/version or
// a test says otherwise.
#pragma once
#include "platform/rt/WinError.h"
#include "platform/rt/WinTypes.h"
#include "platform/sysinfo/SystemInformation.h"  // NTSTATUS

#include <optional>
#include <string>

namespace win {

constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);

struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
};
struct OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
using LPOSVERSIONINFOW = OSVERSIONINFOW*;
using LPOSVERSIONINFOEXW = OSVERSIONINFOEXW*;
using RTL_OSVERSIONINFOW = OSVERSIONINFOW;
using RTL_OSVERSIONINFOEXW = OSVERSIONINFOEXW;
using PRTL_OSVERSIONINFOW = OSVERSIONINFOW*;
static_assert(sizeof(OSVERSIONINFOW) == 276 && sizeof(OSVERSIONINFOEXW) == 284);

constexpr DWORD VER_PLATFORM_WIN32s = 0;
constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

constexpr BYTE VER_NT_WORKSTATION = 1;
constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
constexpr BYTE VER_NT_SERVER = 3;

constexpr WORD VER_SUITE_SMALLBUSINESS = 0x0001;
constexpr WORD VER_SUITE_ENTERPRISE = 0x0002;
constexpr WORD VER_SUITE_BACKOFFICE = 0x0004;
constexpr WORD VER_SUITE_TERMINAL = 0x0010;
constexpr WORD VER_SUITE_DATACENTER = 0x0080;
constexpr WORD VER_SUITE_SINGLEUSERTS = 0x0100;
constexpr WORD VER_SUITE_PERSONAL = 0x0200;
constexpr WORD VER_SUITE_BLADE = 0x0400;

constexpr DWORD VER_MINORVERSION = 0x0000001;
constexpr DWORD VER_MAJORVERSION = 0x0000002;
constexpr DWORD VER_BUILDNUMBER = 0x0000004;
constexpr DWORD VER_PLATFORMID = 0x0000008;
constexpr DWORD VER_SERVICEPACKMINOR = 0x0000010;
constexpr DWORD VER_SERVICEPACKMAJOR = 0x0000020;
constexpr DWORD VER_SUITENAME = 0x0000040;
constexpr DWORD VER_PRODUCT_TYPE = 0x0000080;

constexpr BYTE VER_EQUAL = 1;
constexpr BYTE VER_GREATER = 2;
constexpr BYTE VER_GREATER_EQUAL = 3;
constexpr BYTE VER_LESS = 4;
constexpr BYTE VER_LESS_EQUAL = 5;
constexpr BYTE VER_AND = 6;
constexpr BYTE VER_OR = 7;


// Fills the short or the extended record, whichever dwOSVersionInfoSize names.
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW info);
// The same; FALSE with ERROR_INSUFFICIENT_BUFFER for another size (or when a test has taken
// the extended record away, as the oldest systems had no such thing).
BOOL GetVersionExW(LPOSVERSIONINFOW info);
// TRUE when the system meets every condition; FALSE with ERROR_OLD_WIN_VERSION when it does
// not, ERROR_BAD_ARGUMENTS when no condition is given. Major, minor and the service-pack
// numbers are compared as one ordered version, as Windows does.
BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD typeMask, DWORDLONG conditionMask);
ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition);

namespace detail {
// What the machine is. Setting file <root>/sysinfo/version, keys: major, minor, build,
// platform, product ("workstation", "server", "domaincontroller" or the number), suite,
// servicepack (the text), spmajor, spminor, extended (0: only the short record exists).
struct WindowsVersion {
    DWORD major = 10;
    DWORD minor = 0;
    DWORD build = 19045;
    DWORD platformId = VER_PLATFORM_WIN32_NT;
    BYTE productType = VER_NT_WORKSTATION;
    WORD suiteMask = VER_SUITE_SINGLEUSERTS;
    std::u16string servicePack;
    WORD servicePackMajor = 0;
    WORD servicePackMinor = 0;
    bool extendedRecord = true;
};
WindowsVersion CurrentWindowsVersion();
}  // namespace detail

namespace test {
// Overrides the setting in this process until reset (nullopt).
void SetWindowsVersion(std::optional<detail::WindowsVersion> version);
// Writes the setting file of the current root.
bool WriteWindowsVersionSetting(const detail::WindowsVersion& version);

class ScopedWindowsVersion {
public:
    explicit ScopedWindowsVersion(const detail::WindowsVersion& v) { SetWindowsVersion(v); }
    ~ScopedWindowsVersion() { SetWindowsVersion(std::nullopt); }
    ScopedWindowsVersion(const ScopedWindowsVersion&) = delete;
    ScopedWindowsVersion& operator=(const ScopedWindowsVersion&) = delete;
};
}  // namespace test

}  // namespace win

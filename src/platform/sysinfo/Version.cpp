/*
 * Works out which Windows version to report and serves it to the query and comparison functions.
 * Each call takes a fresh copy from CurrentWindowsVersion, which prefers the in-process override,
 * then the settings file, then the built-in defaults. Queries copy that into the caller's record,
 * while VerifyVersionInfoW compares it using conditions packed three bits apiece by
 * VerSetConditionMask. The override is the only state shared between threads, and a mutex guards
 * it.
 */
#include "platform/sysinfo/Version.h"

#include "platform/sysinfo/Settings.h"
#include "platform/text/Text.h"

#include <cstring>
#include <mutex>

namespace win {
namespace {

std::mutex g_lock;
std::optional<detail::WindowsVersion> g_override;

// Text that is none of the three names is parsed as a number, with the fallback handed to the
// parser.
BYTE ProductFromText(const std::string& text, BYTE fallback) {
    if (text == "workstation") return VER_NT_WORKSTATION;
    if (text == "server") return VER_NT_SERVER;
    if (text == "domaincontroller") return VER_NT_DOMAIN_CONTROLLER;
    return static_cast<BYTE>(detail::ParseNumber(text, fallback));
}

// Null means the type has no name; WriteWindowsVersionSetting then writes the number, which
// ProductFromText can read back.
const char* ProductText(BYTE type) {
    switch (type) {
        case VER_NT_WORKSTATION: return "workstation";
        case VER_NT_SERVER: return "server";
        case VER_NT_DOMAIN_CONTROLLER: return "domaincontroller";
        default: return nullptr;
    }
}

// Both records have the same layout up to szCSDVersion, so one pointer serves for the common part.
// Extended may be true only if the caller's buffer is the 284-byte record, since the fields after
// the text lie beyond the 276-byte one. The size field stays as the caller set it.
void Fill(const detail::WindowsVersion& v, OSVERSIONINFOW* info, bool extended) {
    info->dwMajorVersion = v.major;
    info->dwMinorVersion = v.minor;
    info->dwBuildNumber = v.build;
    info->dwPlatformId = v.platformId;
    std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
    // At most 127 of the 128 units are copied, so the zeroed last one always ends the text.
    std::size_t n = std::min<std::size_t>(v.servicePack.size(), 127);
    std::memcpy(info->szCSDVersion, v.servicePack.data(), n * sizeof(WCHAR));
    if (extended) {
        auto* ex = reinterpret_cast<OSVERSIONINFOEXW*>(info);
        ex->wServicePackMajor = v.servicePackMajor;
        ex->wServicePackMinor = v.servicePackMinor;
        ex->wSuiteMask = v.suiteMask;
        ex->wProductType = v.productType;
        ex->wReserved = 0;
    }
}

// Codes with no ordering meaning, including 0 for no condition given, do not hold.
bool Holds(BYTE condition, long long system, long long wanted) {
    switch (condition) {
        case VER_EQUAL: return system == wanted;
        case VER_GREATER: return system > wanted;
        case VER_GREATER_EQUAL: return system >= wanted;
        case VER_LESS: return system < wanted;
        case VER_LESS_EQUAL: return system <= wanted;
        default: return false;
    }
}

// The position of the type bit picks a three-bit group in the mask: VER_BUILDNUMBER is bit 2, so
// its condition sits in bits 6 to 8.
BYTE ConditionOf(DWORDLONG mask, DWORD typeBit) {
    int index = 0;
    while (index < 8 && !(typeBit & (1u << index))) ++index;
    return static_cast<BYTE>((mask >> (3 * index)) & 7);
}

}  // namespace

detail::WindowsVersion detail::CurrentWindowsVersion() {
    {
        // The lock covers only the copy of the override and is released before the settings are
        // read.
        std::lock_guard<std::mutex> g(g_lock);
        if (g_override) return *g_override;
    }
    WindowsVersion v;
    auto sections = ReadSettings("version");
    if (sections.empty()) return v;
    // Only the first section counts. Each default is passed as the fallback for its number, so a
    // file may name just the keys it changes.
    const SettingSection& s = sections.front();
    v.major = ParseNumber(s.Get("major"), v.major);
    v.minor = ParseNumber(s.Get("minor"), v.minor);
    v.build = ParseNumber(s.Get("build"), v.build);
    v.platformId = ParseNumber(s.Get("platform"), v.platformId);
    v.productType = ProductFromText(s.Get("product"), v.productType);
    v.suiteMask = static_cast<WORD>(ParseNumber(s.Get("suite"), v.suiteMask));
    v.servicePack = Utf8ToUtf16(s.Get("servicepack"));
    v.servicePackMajor = static_cast<WORD>(ParseNumber(s.Get("spmajor"), 0));
    v.servicePackMinor = static_cast<WORD>(ParseNumber(s.Get("spminor"), 0));
    v.extendedRecord = ParseNumber(s.Get("extended"), 1) != 0;
    return v;
}

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW info) {
    if (!info) return STATUS_INVALID_PARAMETER;
    // The caller must set the size beforehand, as it alone tells which record the buffer holds.
    // The extendedRecord setting is not consulted here, unlike in GetVersionExW.
    const bool extended = info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW);
    if (!extended && info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) return STATUS_INVALID_PARAMETER;
    Fill(detail::CurrentWindowsVersion(), info, extended);
    return STATUS_SUCCESS;
}

BOOL GetVersionExW(LPOSVERSIONINFOW info) {
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // One copy serves both the size check and the fill, so the two cannot disagree if the version
    // changes meanwhile.
    const detail::WindowsVersion v = detail::CurrentWindowsVersion();
    const bool extended = info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW);
    if ((!extended && info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) || (extended && !v.extendedRecord)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    Fill(v, info, extended);
    return TRUE;
}

// Conditions are merged by OR and old bits are not cleared, so build from a zero mask and set each
// type once: VER_EQUAL (1) followed by VER_LESS (4) on the same type would read as 5,
// VER_LESS_EQUAL. One call may set several types to the same condition.
ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition) {
    condition &= 7;
    if (typeMask == 0 || condition == 0) return conditionMask;
    for (int index = 0; index < 8; ++index)
        if (typeMask & (1u << index)) conditionMask |= static_cast<ULONGLONG>(condition) << (3 * index);
    return conditionMask;
}

BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD typeMask, DWORDLONG conditionMask) {
    if (!info || typeMask == 0 || conditionMask == 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return FALSE;
    }
    const detail::WindowsVersion v = detail::CurrentWindowsVersion();
    bool ok = true;

    // Major, minor, service-pack major and minor form one version: the first part that differs
    // decides, with the condition given for that part.
    struct Part {
        DWORD bit;
        long long system;
        long long wanted;
    } parts[] = {
        {VER_MAJORVERSION, v.major, info->dwMajorVersion},
        {VER_MINORVERSION, v.minor, info->dwMinorVersion},
        {VER_SERVICEPACKMAJOR, v.servicePackMajor, info->wServicePackMajor},
        {VER_SERVICEPACKMINOR, v.servicePackMinor, info->wServicePackMinor},
    };
    DWORD lastBit = 0;
    bool decided = false;
    for (const Part& p : parts) {
        if (!(typeMask & p.bit)) continue;
        lastBit = p.bit;
        if (p.system != p.wanted) {
            // With system 10.0 and wanted 6.1 under VER_GREATER_EQUAL, 10 against 6 settles it,
            // and the minor numbers 0 and 1 are not compared.
            ok = Holds(ConditionOf(conditionMask, p.bit), p.system, p.wanted);
            decided = true;
            break;
        }
    }
    // All requested parts were equal, so the condition of the last one decides on a tie: the
    // equal, greater-or-equal and less-or-equal conditions hold, while strictly greater or less
    // fail.
    if (lastBit && !decided) ok = Holds(ConditionOf(conditionMask, lastBit), 0, 0);

    // From here each field is tested on its own and all requested ones must pass; the build number
    // is not part of the ordered version above.
    if (ok && (typeMask & VER_BUILDNUMBER))
        ok = Holds(ConditionOf(conditionMask, VER_BUILDNUMBER), v.build, info->dwBuildNumber);
    if (ok && (typeMask & VER_PLATFORMID))
        ok = Holds(ConditionOf(conditionMask, VER_PLATFORMID), v.platformId, info->dwPlatformId);
    if (ok && (typeMask & VER_PRODUCT_TYPE))
        ok = Holds(ConditionOf(conditionMask, VER_PRODUCT_TYPE), v.productType, info->wProductType);
    if (ok && (typeMask & VER_SUITENAME)) {
        const BYTE c = ConditionOf(conditionMask, VER_SUITENAME);
        const WORD want = info->wSuiteMask;
        // VER_AND wants every requested suite bit, VER_OR at least one, or none requested. With
        // system mask 0x0100 and 0x0300 wanted, VER_AND fails and VER_OR holds.
        if (c == VER_AND)
            ok = (v.suiteMask & want) == want;
        else if (c == VER_OR)
            ok = (v.suiteMask & want) != 0 || want == 0;
        else
            ok = false;
    }
    if (!ok) {
        SetLastError(ERROR_OLD_WIN_VERSION);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace test {

// Takes the same lock as the reader, so a concurrent query copies either the old override or the
// new one whole.
void SetWindowsVersion(std::optional<detail::WindowsVersion> version) {
    std::lock_guard<std::mutex> g(g_lock);
    g_override = std::move(version);
}

// The keys must match those read in CurrentWindowsVersion, so a new field has to be added in both
// places. What is written has no effect on queries while an override is set.
bool WriteWindowsVersionSetting(const detail::WindowsVersion& v) {
    detail::SettingSection s;
    s.values = {{"major", std::to_string(v.major)},
                {"minor", std::to_string(v.minor)},
                {"build", std::to_string(v.build)},
                {"platform", std::to_string(v.platformId)},
                {"product", ProductText(v.productType) ? ProductText(v.productType) : std::to_string(v.productType)},
                {"suite", std::to_string(v.suiteMask)},
                {"servicepack", Utf16ToUtf8(v.servicePack)},
                {"spmajor", std::to_string(v.servicePackMajor)},
                {"spminor", std::to_string(v.servicePackMinor)},
                {"extended", v.extendedRecord ? "1" : "0"}};
    return detail::WriteSettings("version", {s});
}

}  // namespace test
}  // namespace win

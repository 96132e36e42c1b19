/*
 * Makes GUID and random texts, reads the current user, domain facts and processor load, and copies
 * counted strings. The GUID functions share one maker, whose empty result means failure and
 * becomes an empty text or null for the caller. The domain functions treat a name with a dot as a
 * DNS name already and ask the domain-controller locator about flat names. Buffers handed out by
 * the system are freed here before returning, while the copy made by KSCopyLsaString passes to the
 * caller. The process-wide state changed here is the C library's random generator.
 */
#include "shared/foundation/KSIdentifiers.h"

#include "platform/com/Com.h"
#include "platform/process/Thread.h"
#include "platform/rt/Memory.h"
#include "platform/rt/WinError.h"
#include "platform/sysinfo/Domain.h"
#include "platform/sysinfo/SystemInformation.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSSystem.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

using namespace win;

namespace {

// Both formats take the same eleven arguments in the same order, so one snprintf call serves
// either.
constexpr const char* kDigits = "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X";
constexpr const char* kRegistry = "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}";

// A new GUID in one of the two forms; empty when none can be made.
std::string NewGuidText(bool braces) {
    GUID g{};
    if (FAILED(CoCreateGuid(&g))) return {};
    // The registry form is the longer one: 38 characters and the terminator fit in 40.
    char text[40];
    std::snprintf(text, sizeof text, braces ? kRegistry : kDigits, static_cast<unsigned>(g.Data1), g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// The text must not be null; KSGetDnsDomainName tests for that before it calls.
bool HasDot(const WCHAR* s) {
    for (; *s; ++s)
        if (*s == u'.') return true;
    return false;
}

// The DNS name of the flat domain name from the domain-controller locator; its error when
// the locator does not know the name, the name then left alone.
DWORD DnsNameOfFlatName(const WCHAR* flat, CKSString& dnsName) {
    PDOMAIN_CONTROLLER_INFOW info = nullptr;
    const DWORD status = DsGetDcNameW(nullptr, flat, nullptr, nullptr, DS_IS_FLAT_NAME | DS_RETURN_DNS_NAME, &info);
    // Copied before the release below, because DomainName points into the buffer that is freed
    // there.
    if (status == ERROR_SUCCESS && info && info->DomainName) dnsName = info->DomainName;
    if (info) NetApiBufferFree(info);
    return status;
}

}  // namespace

void KSGenerateId(CKSString& id, int n) {
    const std::string digits = NewGuidText(false);
    if (digits.empty() || n <= 0) {
        id.Empty();
        return;
    }
    // The cap at the full length keeps the subtraction below from wrapping: n = 8 starts at offset
    // 24, n = 40 at offset 0.
    const std::size_t keep = n >= 32 ? digits.size() : static_cast<std::size_t>(n);
    id = CKSString(digits.substr(digits.size() - keep));
}

void KSCreateGuidString(CKSString& text) {
    const std::string digits = NewGuidText(false);
    if (digits.empty())
        text.Empty();
    else
        text = CKSString(digits);
}

void KSCreateGuidStringA(std::string& text) { text = NewGuidText(false); }

WCHAR* KSCreateGuidText(WCHAR* buffer, int size, bool braces) {
    if (!buffer || size < 1) return nullptr;
    const std::string text = NewGuidText(braces);
    if (text.empty()) return nullptr;
    // One place is kept for the terminator: size 10 takes nine characters, size 1 none.
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(size) - 1);
    // Widening character by character is enough, as the text holds ASCII alone.
    for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<WCHAR>(text[i]);
    buffer[n] = 0;
    return buffer;
}

char* KSCreateGuidTextA(char* buffer, int size, bool braces) {
    if (!buffer || size < 1) return nullptr;
    const std::string text = NewGuidText(braces);
    if (text.empty()) return nullptr;
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(size) - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
    return buffer;
}

void KSGenerateRandomString(int minimum, int maximum, CKSString& text) {
    static const char kPunctuation[] = "^@!*$#<>:;?[]{}\\/\"'+-=&%,.()";
    // Ties the table to the 28 in the draw below; a changed table must change both.
    static_assert(sizeof kPunctuation - 1 == 28);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // A maximum below the minimum would divide by zero or less: the minimum length then.
    const int span = maximum >= minimum ? maximum - minimum + 1 : 1;
    // For 8 to 16 the span is 9, so the draw adds 0 to 8. A negative minimum gives an empty text
    // whatever the maximum is.
    const int length = minimum < 0 ? 0 : minimum + std::rand() % span;
    std::string narrow;
    narrow.reserve(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i) {
        // The kind is drawn first, with about equal odds, then the character within it. A given
        // digit therefore turns up more often than a given letter.
        switch (std::rand() % 4) {
        case 0: narrow += static_cast<char>('a' + std::rand() % 26); break;
        case 1: narrow += static_cast<char>('A' + std::rand() % 26); break;
        case 2: narrow += static_cast<char>('0' + std::rand() % 10); break;
        default: narrow += kPunctuation[std::rand() % 28]; break;
        }
    }
    text = CKSString(narrow);
}

bool KSGetCurrentUser(CKSString& user, CKSString& domain, HANDLE process) {
    if (!KSGetTokenUser(user, domain, process)) return false;
    // The same string is input and output; that works because it is assigned after the locator has
    // finished with the name. The locator's error is dropped, since a flat name is a valid answer
    // too.
    if (!HasDot(static_cast<const WCHAR*>(domain))) DnsNameOfFlatName(static_cast<const WCHAR*>(domain), domain);
    return true;
}

void KSGetDnsDomainName(CKSString& dnsName, const WCHAR* domain, DWORD* error) {
    if (!domain) {
        dnsName.Empty();
        if (error) *error = ERROR_INVALID_PARAMETER;
        return;
    }
    // Copied first, so that a failed look-up leaves the caller with the name as given.
    dnsName = domain;
    const DWORD status = HasDot(domain) ? ERROR_SUCCESS : DnsNameOfFlatName(domain, dnsName);
    if (error) *error = status;
}

int KSGetDomainMembership() {
    LPBYTE raw = nullptr;
    if (NetWkstaGetInfo(nullptr, 100, &raw) != NERR_Success || !raw) return 0;
    // The group name is copied here because the next call frees the buffer it lives in.
    const std::u16string group = reinterpret_cast<WKSTA_INFO_100*>(raw)->wki100_langroup
                                     ? reinterpret_cast<WKSTA_INFO_100*>(raw)->wki100_langroup
                                     : u"";
    NetApiBufferFree(raw);

    LSA_HANDLE policy = nullptr;
    if (KSOpenPolicy(nullptr, POLICY_VIEW_LOCAL_INFORMATION, &policy) != STATUS_SUCCESS) return 0;
    PVOID answer = nullptr;
    const NTSTATUS status = LsaQueryInformationPolicy(policy, PolicyPrimaryDomainInformation, &answer);
    // The policy handle can go at once: the answer is a separate buffer with its own release
    // below.
    LsaClose(policy);
    if (status != STATUS_SUCCESS || !answer) return 0;
    const auto* primary = static_cast<POLICY_PRIMARY_DOMAIN_INFO*>(answer);
    int membership = 1;
    if (!primary->Sid) {
        // The policy's name is counted, not terminated: it matches when it holds the LAN group
        // in its first characters.
        const std::size_t chars = primary->Name.Buffer ? primary->Name.Length / sizeof(WCHAR) : 0;
        const std::u16string name(primary->Name.Buffer ? primary->Name.Buffer : u"", chars);
        // The comparison ignores case and covers the group's length alone: group "TEAM" matches
        // "team" and "TEAMS" and gives 0, while "OTHER" gives 2.
        membership = name.size() >= group.size() && _wcsnicmp(name.c_str(), group.c_str(), group.size()) == 0 ? 0 : 2;
    }
    LsaFreeMemory(answer);
    return membership;
}

double KSGetCpuUsage() {
    SYSTEM_BASIC_INFORMATION basic{};
    if (!NT_SUCCESS(NtQuerySystemInformation(SystemBasicInformation, &basic, sizeof basic, nullptr))) return 0;
    // Idle time adds up over the processors, so the share computed below is divided by the number
    // of active ones.
    int processors = 0;
    for (int i = 0; i < basic.NumberOfProcessors; ++i)
        if (basic.ActiveProcessorsAffinityMask & (KAFFINITY(1) << (i % 32))) ++processors;
    if (processors == 0) return 0;

    SYSTEM_TIMEOFDAY_INFORMATION time1{}, time2{};
    SYSTEM_PERFORMANCE_INFORMATION perf1{}, perf2{};
    if (!NT_SUCCESS(NtQuerySystemInformation(SystemTimeOfDayInformation, &time1, sizeof time1, nullptr)) ||
        !NT_SUCCESS(NtQuerySystemInformation(SystemPerformanceInformation, &perf1, sizeof perf1, nullptr)))
        return 0;
    // Blocks the calling thread for the sample. Both samples read the clock before the counters,
    // so the two intervals match closely.
    Sleep(1000);
    if (!NT_SUCCESS(NtQuerySystemInformation(SystemTimeOfDayInformation, &time2, sizeof time2, nullptr)) ||
        !NT_SUCCESS(NtQuerySystemInformation(SystemPerformanceInformation, &perf2, sizeof perf2, nullptr)))
        return 0;
    const double system = static_cast<double>(time2.CurrentTime.QuadPart - time1.CurrentTime.QuadPart);
    const double idle = static_cast<double>(perf2.IdleProcessTime.QuadPart - perf1.IdleProcessTime.QuadPart);
    // A clock that stood still or was set back would make the division meaningless.
    if (system <= 0) return 0;
    // With 4 processors, 10,000,000 clock ticks and 30,000,000 idle ticks, the load is 100 - 300 /
    // 4 = 25.
    double load = 100.0 - idle / system * 100.0 / processors;
    // The idle counter ticks coarser than the clock: keep the result a percentage.
    if (load < 0) load = 0;
    if (load > 100) load = 100;
    // The load is not negative here, so adding 0.5 and cutting rounds to the nearest hundredth:
    // 12.346 becomes 1235, then 12.35.
    return static_cast<double>(static_cast<long long>(load * 100 + 0.5)) / 100;
}

bool KSCopyLsaString(LPWSTR* target, const LSA_UNICODE_STRING& source) {
    if (!target) return false;
    // Length counts bytes: 6 means three characters. A null buffer counts as empty and still gets
    // an allocated, terminated copy.
    const std::size_t chars = source.Buffer ? source.Length / sizeof(WCHAR) : 0;
    auto* copy = static_cast<LPWSTR>(LocalAlloc(LPTR, (chars + 1) * sizeof(WCHAR)));
    if (!copy) return false;
    if (chars) std::memcpy(copy, source.Buffer, chars * sizeof(WCHAR));
    copy[chars] = 0;
    *target = copy;
    return true;
}

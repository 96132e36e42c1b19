/*
 * Answers the machine's names and records a requested new one. Names are built from gethostname:
 * the part before the first dot is the host label, cut and upper-cased for the NetBIOS form, while
 * a joined domain's setting takes precedence for the domain part. Both query functions pass their
 * text to one helper that handles the buffer and size, and differ in the error for a short buffer.
 * Setting a name writes a settings entry that neither query function reads.
 */
#include "platform/sysinfo/ComputerName.h"

#include "platform/security/Identity.h"
#include "platform/sysinfo/Domain.h"
#include "platform/sysinfo/ScriptedResults.h"
#include "platform/sysinfo/Settings.h"
#include "platform/text/Text.h"

#include <unistd.h>

#include <cstring>

namespace win {
namespace {

std::string FullHostName() {
    char name[256] = {};
    // One byte less than the zeroed array is offered, so the text stays terminated even when a
    // long name is cut.
    if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

detail::ScriptedResults g_injected;
constexpr std::size_t kMaxDnsLabel = 63;

bool IsDnsLabel(const std::u16string& name) {
    if (name.empty() || name.size() > kMaxDnsLabel) return false;
    for (const WCHAR c : name) {
        const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
        const bool digit = c >= u'0' && c <= u'9';
        if (!letter && !digit && c != u'-') return false;
    }
    return true;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// In numbers: HOST needs 5 units, so a *size of 5 or more copies the text with its terminator and
// returns 4, while a *size of 4 or a null buffer returns 5 with shortError.
BOOL Answer(const std::u16string& text, LPWSTR buffer, LPDWORD size, DWORD shortError) {
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD need = static_cast<DWORD>(text.size() + 1);
    if (!buffer || *size < need) {
        *size = need;
        SetLastError(shortError);
        return FALSE;
    }
    std::memcpy(buffer, text.c_str(), need * sizeof(WCHAR));
    *size = need - 1;
    return TRUE;
}

}  // namespace

std::u16string detail::HostName() {
    std::string full = FullHostName();
    return Utf8ToUtf16(full.substr(0, full.find('.')));
}

std::u16string detail::NetBiosName() {
    // The cut comes before the upper-casing: build-server-frankfurt gives BUILD-SERVER-FR.
    std::u16string name = HostName().substr(0, MAX_COMPUTERNAME_LENGTH);
    for (auto& c : name) c = towupper(c);
    return name;
}

std::u16string detail::DnsDomain() {
    const DomainSetting d = CurrentDomainSetting();
    // A joined domain wins over whatever the host name carries after its first dot.
    if (d.joined && !d.dnsName.empty()) return d.dnsName;
    std::string full = FullHostName();
    std::size_t dot = full.find('.');
    return dot == std::string::npos ? std::u16string() : Utf8ToUtf16(full.substr(dot + 1));
}

BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size) {
    return Answer(detail::NetBiosName(), buffer, size, ERROR_BUFFER_OVERFLOW);
}

BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, LPDWORD size) {
    std::u16string text;
    switch (format) {
        case ComputerNameNetBIOS:
        case ComputerNamePhysicalNetBIOS: text = detail::NetBiosName(); break;
        case ComputerNameDnsHostname:
        case ComputerNamePhysicalDnsHostname: text = detail::HostName(); break;
        case ComputerNameDnsDomain:
        case ComputerNamePhysicalDnsDomain: text = detail::DnsDomain(); break;
        case ComputerNameDnsFullyQualified:
        case ComputerNamePhysicalDnsFullyQualified: {
            text = detail::HostName();
            std::u16string domain = detail::DnsDomain();
            // Without a domain the bare label is the answer, with no trailing dot.
            if (!domain.empty()) text += u"." + domain;
            break;
        }
        default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
    }
    return Answer(text, buffer, size, ERROR_MORE_DATA);
}

BOOL SetComputerNameExW(COMPUTER_NAME_FORMAT format, LPCWSTR name) {
    if (format != ComputerNamePhysicalDnsHostname || !name) return Fail(ERROR_INVALID_PARAMETER);
    const std::u16string text(name);
    // The name is checked before the caller's rights, so a bad name gives ERROR_INVALID_PARAMETER
    // to a non-administrator too.
    if (!IsDnsLabel(text)) return Fail(ERROR_INVALID_PARAMETER);
    if (!detail::CurrentIdentity().administrator) return Fail(ERROR_ACCESS_DENIED);
    // Drawn only after the checks, so a call they reject uses up no injected error.
    if (const DWORD injected = g_injected.Next()) return Fail(injected);
    detail::SettingSection s;
    s.values = {{"pending", Utf16ToUtf8(text)}};
    if (!detail::WriteSettings("computername", {s})) return Fail(ERROR_WRITE_FAULT);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace test {

void InjectComputerNameErrors(std::vector<DWORD> errors) { g_injected.Assign(errors); }

std::u16string PendingComputerName() {
    const std::vector<detail::SettingSection> sections = detail::ReadSettings("computername");
    return sections.empty() ? std::u16string() : Utf8ToUtf16(sections.front().Get("pending"));
}

}  // namespace test
}  // namespace win

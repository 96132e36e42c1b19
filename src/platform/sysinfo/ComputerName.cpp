#include "platform/sysinfo/ComputerName.h"

#include "platform/sysinfo/Domain.h"
#include "platform/text/Text.h"

#include <unistd.h>

#include <cstring>

namespace win {
namespace {

std::string FullHostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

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
    std::u16string name = HostName().substr(0, MAX_COMPUTERNAME_LENGTH);
    for (auto& c : name) c = towupper(c);
    return name;
}

std::u16string detail::DnsDomain() {
    const DomainSetting d = CurrentDomainSetting();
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
            if (!domain.empty()) text += u"." + domain;
            break;
        }
        default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
    }
    return Answer(text, buffer, size, ERROR_MORE_DATA);
}

}  // namespace win

// The machine's names, from the Linux host name (and the DNS domain of the domain setting).
#pragma once
#include "platform/rt/WinError.h"
#include "platform/rt/WinTypes.h"

#include <string>

namespace win {

constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;

enum COMPUTER_NAME_FORMAT {
    ComputerNameNetBIOS,
    ComputerNameDnsHostname,
    ComputerNameDnsDomain,
    ComputerNameDnsFullyQualified,
    ComputerNamePhysicalNetBIOS,
    ComputerNamePhysicalDnsHostname,
    ComputerNamePhysicalDnsDomain,
    ComputerNamePhysicalDnsFullyQualified,
    ComputerNameMax
};

// The NetBIOS name: the host name's first label in upper case, at most 15 characters.
// *size is in characters; a short buffer gives FALSE, ERROR_BUFFER_OVERFLOW and the size needed
// with the terminator.
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);
// Short buffer (or null buffer): FALSE, ERROR_MORE_DATA and the size needed with the terminator.
BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, LPDWORD size);

namespace detail {
std::u16string HostName();     // first label, case kept
std::u16string NetBiosName();  // GetComputerNameW's answer
std::u16string DnsDomain();    // the joined domain's DNS name, else the host name's domain part
}  // namespace detail

}  // namespace win

// The machine's names, from the Linux host name (and the DNS domain of the domain setting).
// A new name is only recorded as pending (<root>/sysinfo/computername), as Windows keeps it
// until the restart; the Linux host name is never changed.
#pragma once
#include "platform/rt/WinError.h"
#include "platform/rt/WinTypes.h"

#include <string>
#include <vector>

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
// ComputerNamePhysicalDnsHostname only (ERROR_INVALID_PARAMETER for the other formats), by an
// administrator (ERROR_ACCESS_DENIED). The name is a DNS label: 1 to 63 letters, digits and
// hyphens (ERROR_INVALID_PARAMETER otherwise). It becomes the pending name; GetComputerNameExW
// goes on answering the active one.
BOOL SetComputerNameExW(COMPUTER_NAME_FORMAT format, LPCWSTR name);

namespace detail {
std::u16string HostName();     // first label, case kept
std::u16string NetBiosName();  // GetComputerNameW's answer
std::u16string DnsDomain();    // the joined domain's DNS name, else the host name's domain part
}  // namespace detail

namespace test {
// The next SetComputerNameExW calls fail with these errors, one per call, in order (0 lets a
// call through).
void InjectComputerNameErrors(std::vector<DWORD> errors);
// The name a SetComputerNameExW of the current root left pending; empty when none.
std::u16string PendingComputerName();
}  // namespace test

}  // namespace win

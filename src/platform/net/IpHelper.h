// The IP helper (iphlpapi) over the Linux adapter list: getifaddrs for addresses, /sys/class/net
// for type, wireless, operational state, index and hardware address, and resolv.conf for the DNS
// suffix and servers (the same for every adapter but loopback). Adapter names are the Linux
// interface names ("eth0"); descriptions are the same names.
//
// Records are laid out as the 64-bit Windows structures; every pointer of an answer points into
// the caller's buffer. A test can replace the whole adapter list (win::test::SetAdapters).
#pragma once
#include "platform/rt/WinError.h"
#include "platform/rt/WinTypes.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace win {

// ERROR_BUFFER_OVERFLOW (111) lives in WinError.h with the other codes.

constexpr int MAX_ADAPTER_NAME_LENGTH = 256;
constexpr int MAX_ADAPTER_DESCRIPTION_LENGTH = 128;
constexpr int MAX_ADAPTER_ADDRESS_LENGTH = 8;
constexpr int MAX_ADAPTER_NAME = 128;

// Interface types (IANA ifType).
constexpr UINT MIB_IF_TYPE_OTHER = 1;
constexpr UINT MIB_IF_TYPE_ETHERNET = 6;
constexpr UINT MIB_IF_TYPE_PPP = 23;
constexpr UINT MIB_IF_TYPE_LOOPBACK = 24;
constexpr UINT IF_TYPE_IEEE80211 = 71;
constexpr UINT IF_TYPE_TUNNEL = 131;

enum IF_OPER_STATUS : int {
    IfOperStatusUp = 1,
    IfOperStatusDown = 2,
    IfOperStatusTesting = 3,
    IfOperStatusUnknown = 4,
    IfOperStatusDormant = 5,
    IfOperStatusNotPresent = 6,
    IfOperStatusLowerLayerDown = 7,
};

struct IP_ADDRESS_STRING {
    char String[4 * 4];
};
using IP_MASK_STRING = IP_ADDRESS_STRING;

struct IP_ADDR_STRING {
    IP_ADDR_STRING* Next;
    IP_ADDRESS_STRING IpAddress;
    IP_MASK_STRING IpMask;
    DWORD Context;
};
using PIP_ADDR_STRING = IP_ADDR_STRING*;

struct IP_ADAPTER_INFO {
    IP_ADAPTER_INFO* Next;
    DWORD ComboIndex;
    char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
    char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
    UINT AddressLength;
    BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
    DWORD Index;
    UINT Type;
    UINT DhcpEnabled;
    PIP_ADDR_STRING CurrentIpAddress;
    IP_ADDR_STRING IpAddressList;
    IP_ADDR_STRING GatewayList;
    IP_ADDR_STRING DhcpServer;
    BOOL HaveWins;
    IP_ADDR_STRING PrimaryWinsServer;
    IP_ADDR_STRING SecondaryWinsServer;
    std::int64_t LeaseObtained;  // time_t
    std::int64_t LeaseExpires;
};
using PIP_ADAPTER_INFO = IP_ADAPTER_INFO*;
static_assert(sizeof(IP_ADAPTER_INFO) == 704, "callers size their buffers in adapter records");

struct SOCKET_ADDRESS {
    ::sockaddr* lpSockaddr;
    INT iSockaddrLength;
};

struct IP_ADAPTER_UNICAST_ADDRESS {
    union {
        ULONGLONG Alignment;
        struct {
            ULONG Length;
            DWORD Flags;
        };
    };
    IP_ADAPTER_UNICAST_ADDRESS* Next;
    SOCKET_ADDRESS Address;
    int PrefixOrigin;
    int SuffixOrigin;
    int DadState;
    ULONG ValidLifetime;
    ULONG PreferredLifetime;
    ULONG LeaseLifetime;
};
using PIP_ADAPTER_UNICAST_ADDRESS = IP_ADAPTER_UNICAST_ADDRESS*;

struct IP_ADAPTER_DNS_SERVER_ADDRESS {
    union {
        ULONGLONG Alignment;
        struct {
            ULONG Length;
            DWORD Reserved;
        };
    };
    IP_ADAPTER_DNS_SERVER_ADDRESS* Next;
    SOCKET_ADDRESS Address;
};
using PIP_ADAPTER_DNS_SERVER_ADDRESS = IP_ADAPTER_DNS_SERVER_ADDRESS*;

struct IP_ADAPTER_ANYCAST_ADDRESS;
struct IP_ADAPTER_MULTICAST_ADDRESS;
struct IP_ADAPTER_PREFIX;

// The first (Windows XP) form of the record; Length gives its size.
struct IP_ADAPTER_ADDRESSES {
    union {
        ULONGLONG Alignment;
        struct {
            ULONG Length;
            DWORD IfIndex;
        };
    };
    IP_ADAPTER_ADDRESSES* Next;
    char* AdapterName;
    PIP_ADAPTER_UNICAST_ADDRESS FirstUnicastAddress;
    IP_ADAPTER_ANYCAST_ADDRESS* FirstAnycastAddress;
    IP_ADAPTER_MULTICAST_ADDRESS* FirstMulticastAddress;
    PIP_ADAPTER_DNS_SERVER_ADDRESS FirstDnsServerAddress;
    WCHAR* DnsSuffix;
    WCHAR* Description;
    WCHAR* FriendlyName;
    BYTE PhysicalAddress[MAX_ADAPTER_ADDRESS_LENGTH];
    DWORD PhysicalAddressLength;
    DWORD Flags;
    DWORD Mtu;
    DWORD IfType;
    IF_OPER_STATUS OperStatus;
    DWORD Ipv6IfIndex;
    DWORD ZoneIndices[16];
    IP_ADAPTER_PREFIX* FirstPrefix;
};
using PIP_ADAPTER_ADDRESSES = IP_ADAPTER_ADDRESSES*;

constexpr ULONG GAA_FLAG_SKIP_UNICAST = 0x0001;
constexpr ULONG GAA_FLAG_SKIP_DNS_SERVER = 0x0008;
constexpr ULONG IP_ADAPTER_DHCP_ENABLED = 0x0004;

struct IP_ADAPTER_INDEX_MAP {
    ULONG Index;
    WCHAR Name[MAX_ADAPTER_NAME];
};
using PIP_ADAPTER_INDEX_MAP = IP_ADAPTER_INDEX_MAP*;

struct IP_INTERFACE_INFO {
    LONG NumAdapters;
    IP_ADAPTER_INDEX_MAP Adapter[1];
};
using PIP_INTERFACE_INFO = IP_INTERFACE_INFO*;

// Adapters other than loopback, in index order. ERROR_BUFFER_OVERFLOW with the size needed;
// ERROR_NO_DATA when there is none.
DWORD GetAdaptersInfo(PIP_ADAPTER_INFO info, ULONG* size);
// AF_INET (2) only; AF_UNSPEC and AF_INET6 answer ERROR_INVALID_PARAMETER. Loopback included.
ULONG GetAdaptersAddresses(ULONG family, ULONG flags, PVOID reserved, PIP_ADAPTER_ADDRESSES addresses,
                           ULONG* size);
// ERROR_INSUFFICIENT_BUFFER with the size needed; names are "\DEVICE\TCPIP_<adapter name>".
DWORD GetInterfaceInfo(PIP_INTERFACE_INFO info, ULONG* size);
// Linux leases belong to the DHCP client, not to us: ERROR_NOT_SUPPORTED (a test list answers
// what the test says).
DWORD IpReleaseAddress(PIP_ADAPTER_INDEX_MAP adapter);
DWORD IpRenewAddress(PIP_ADAPTER_INDEX_MAP adapter);
// Asks to be told once when an IPv4 address of this machine appears or goes: answers
// ERROR_IO_PENDING (also as the last socket error) with the request pending in `overlapped`,
// whose event is set when it completes (GetOverlappedResult collects it). The changes are watched
// over a netlink socket of the caller's network namespace; a new test adapter list completes
// every pending request too. `handle` receives a handle for GetOverlappedResult that is not
// closed. Only the overlapped form exists: without an OVERLAPPED and its event
// ERROR_INVALID_PARAMETER.
DWORD NotifyAddrChange(PHANDLE handle, LPOVERLAPPED overlapped);
// Completes a pending request as cancelled (ERROR_OPERATION_ABORTED) and sets its event; FALSE
// with ERROR_INVALID_PARAMETER without an OVERLAPPED, ERROR_NOT_FOUND when none is pending in it.
BOOL CancelIPChangeNotify(LPOVERLAPPED overlapped);

namespace test {

// One adapter of a test list.
struct NetAdapter {
    std::string name;
    std::string description;
    DWORD index = 0;  // 0: its position in the list, from 1
    UINT type = MIB_IF_TYPE_ETHERNET;
    std::vector<BYTE> mac;
    std::vector<std::string> addresses;  // IPv4 texts, the adapter's first address first
    std::string mask = "255.255.255.0";
    IF_OPER_STATUS operStatus = IfOperStatusUp;
    std::string dnsSuffix;
    std::vector<std::string> dnsServers;  // IPv4 texts
    bool dhcpEnabled = false;
    std::int64_t leaseObtained = 0;
    std::int64_t leaseExpires = 0;
};

// Replaces the system's adapter list for this process until cleared (or the root changes), and
// completes every pending address-change request.
void SetAdapters(const std::vector<NetAdapter>& adapters);
void ClearAdapters();
// How often any of the adapter functions has read the list since the last SetAdapters.
unsigned AdapterListReads();

// Release and renew calls made on a test list, in order; they answer `status`.
struct DhcpCall {
    bool renew;
    ULONG index;
    std::u16string name;
};
std::vector<DhcpCall> DhcpCalls();
void SetDhcpStatus(DWORD status);

}  // namespace test

namespace net {
// Completes every pending address-change request successfully.
void CompleteAddrChangeRequests();
// The IPv4 addresses of the adapters that are up, loopback left out, in adapter order.
std::vector<std::uint32_t> LocalIPv4Addresses();
}  // namespace net

}  // namespace win

// What every program learns about the local network: the usable adapters with their IPv4 and MAC
// addresses, the MAC that identifies the machine, the full host name, TCP reachability, and waits
// for the network and for a port.
#pragma once
#include "platform/net/IpHelper.h"
#include "platform/rt/WinTypes.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSString.h"

#include <functional>

// One usable network adapter.
struct _tagKSNetworkAddress {
    win::DWORD address = 0;  // IPv4, network byte order (as inet_addr gives it)
    win::DWORD mask = 0;     // the address's subnet mask, network byte order
    CKSString addressText;   // dotted decimal, as the system reports it
    CKSString macText;       // "%02X:%02X:%02X:%02X:%02X:%02X"
};
using KSNetworkAddress = _tagKSNetworkAddress;
using KSNetworkAddressList = CKSList<_tagKSNetworkAddress>;

// The process-wide adapter list, refilled when `refresh` is set or it is empty. The list is kept
// under a lock and the caller gets a copy, so a refill on one thread never disturbs a reader.
KSNetworkAddressList KSGetNetworkAddresses(bool refresh);
// The address texts joined with single blanks, in list order.
CKSString KSGetNetworkAddressText(const KSNetworkAddressList& list);

// The machine's MAC: the first adapter's that is not all zero ("00:00:00:00:00:00" when all are).
// The buffer form copies at most size-1 characters and a terminator.
bool KSGetMacAddress(win::WCHAR* buffer, int size, win::DWORD* error);
bool KSGetMacAddress(CKSString& mac, win::DWORD* error);
// True when an adapter has exactly this description; `mac` then holds its MAC (otherwise the
// last adapter's).
bool KSGetAdapterMacAddress(const win::WCHAR* description, CKSString& mac);
// The local host's fully qualified name.
bool KSGetFullHostName(CKSString& name);
// The host of "host:port" (and of "[v6]:port"); a text without a colon, or a bare IPv6
// address, is returned whole.
CKSString KSGetHostPart(const win::WCHAR* text);

// GetAdaptersAddresses of Iphlpapi.dll, bound at the call; 232 when it cannot be bound.
win::ULONG KSGetAdaptersAddresses(win::ULONG family, win::ULONG flags, win::PVOID reserved,
                                  win::PIP_ADAPTER_ADDRESSES addresses, win::ULONG* size);
// CancelIPChangeNotify of Iphlpapi.dll, bound at the call; false when it cannot be bound.
bool KSCancelIPChangeNotify(win::LPOVERLAPPED overlapped);

// True when a TCP connection to host:port succeeds; timeoutSeconds 0 connects blocking. The
// socket error goes to `socketError` on failure (10060 for a time-out).
bool KSTestTcpConnection(const char* host, win::USHORT port, int timeoutSeconds, int* socketError);
// The same test with a wide host name, passed on in the ANSI code page.
bool KSCheckTcpPortW(const win::WCHAR* host, win::USHORT port, int timeoutSeconds, int* socketError);
// True as soon as an Ethernet or wireless adapter is up; polls once a second. On failure the
// error code and one of four fixed texts.
bool KSWaitForNetwork(win::DWORD timeoutMs, win::DWORD* error, CKSString* errorText);
// The same wait, given up (false, error 0 and no text) as soon as `stopping` answers true, so a
// caller that is being ended is not held for the whole time-out.
bool KSWaitForNetwork(win::DWORD timeoutMs, win::DWORD* error, CKSString* errorText,
                      const std::function<bool()>& stopping);
// True as soon as a TCP connection to the port succeeds (host null or empty: "localhost").
bool KSWaitForTcpPort(win::USHORT port, win::DWORD timeoutMs, int* socketError, const char* host);
// Renews the DHCP lease of every Ethernet or wireless adapter that has one; true when the adapter
// lists could be read.
bool KSRenewDhcpLeases();

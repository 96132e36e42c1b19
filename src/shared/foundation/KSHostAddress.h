// IPv4 and IPv6 addresses as text, and host names resolved through the system resolver.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/foundation/KSString.h"

// AF_INET: the dotted text of `ipv4` (network byte order). Otherwise `ipv6Text` parsed and
// printed back in canonical form. Empty when the conversion fails.
CKSString KSAddressToString(win::DWORD ipv4, const win::WCHAR* ipv6Text, int family);

// True for the strict four-part dotted form only.
bool KSIsIPv4Address(const win::WCHAR* text);

// True when the name resolves for a stream socket.
bool KSCanResolveHost(const char* host);

// A dotted address is the only entry; a name gives its IPv4 addresses in resolver order, up
// to `capacity`, with repeats replaced by INADDR_NONE (the count still includes them).
bool KSResolveIPv4Addresses(const win::WCHAR* name, win::DWORD* addresses, win::DWORD capacity,
                            win::DWORD* count);

// True when the name resolves for TCP in any family; the first address is written as text
// when `address` is given.
bool KSResolveHostAddress(const win::WCHAR* host, CKSString* address);

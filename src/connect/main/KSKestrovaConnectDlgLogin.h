// Helpers of the client's login flow: the firewall exception of the USB redirector's port and
// the service checks it needs.
#pragma once
#include "platform/rt/WinTypes.h"

#include <cstdint>

// Adds (add true) or removes the Windows Firewall exception of a TCP port.
void KSUpdateFirewallPort(std::uint16_t port, const win::WCHAR* label, bool add);
// True when the service exists.
bool IsService(const win::WCHAR* serviceName);
// True when the service's current state is the given one.
bool CheckService(const win::WCHAR* serviceName, win::DWORD state);

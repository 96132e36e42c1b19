// The broker error texts that the start-up, the offer list, the logon and the broker-address
// windows show.
#pragma once
#include "platform/mfc/collections/MfcString.h"
#include "platform/rt/WinTypes.h"

#include <cstdint>

// 302: a web server that is not a broker; 403 and 10060: no server; else the code and text.
mfc::CString KSFormatBrokerCheckError(const win::WCHAR* address, std::int32_t code, const win::WCHAR* text);
// The format string (an id of the string table, one %s) filled with the text; -503 fills it
// with the rebooting broker's text, and 405 gives the no-valid-address text alone.
mfc::CString KSFormatBrokerCallError(win::UINT formatId, std::int32_t code, const win::WCHAR* text);
// The login failure with the address and the text (the rebooting broker's text for -503).
mfc::CString KSFormatLoginError(const win::WCHAR* address, std::int32_t code, const win::WCHAR* text);

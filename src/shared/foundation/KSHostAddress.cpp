/*
 * Converts IPv4 and IPv6 addresses to text and resolves host names through the C library. Wide
 * text is narrowed to UTF-8 first, and the library's own parsers decide what counts as an address.
 * The list of IPv4 addresses comes from gethostbyname_r, which keeps the resolver's order; the
 * other look-ups use getaddrinfo. The functions share no state, and their buffers belong to the
 * call.
 */
#include "shared/foundation/KSHostAddress.h"

#include "platform/text/Text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

// Null becomes an empty string, so KSResolveIPv4Addresses can pass a null name on without a check
// of its own.
std::string Narrow(const win::WCHAR* text) { return text ? win::Utf16ToUtf8(text) : std::string(); }

// The IPv4 addresses of a name, in the order the resolver gives them. gethostbyname_r keeps
// that order (getaddrinfo would sort it) and its result is ours alone.
bool HostAddresses(const std::string& name, std::vector<in_addr_t>& out) {
    struct hostent entry;
    struct hostent* result = nullptr;
    // The entry's address list points into this buffer, so it must live until the addresses have
    // been copied out.
    std::vector<char> buffer(8192);
    int error = 0;
    for (;;) {
        int rc = ::gethostbyname_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result, &error);
        // ERANGE means the buffer was too small. It doubles from 8192 bytes up to 1 MiB; if that
        // is still too small, the look-up fails below.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // An unknown name can come back with rc 0 and a null result, so both are tested.
        if (rc != 0 || !result) return false;
        break;
    }
    if (result->h_addrtype != AF_INET || result->h_length != 4) return false;
    for (char** p = result->h_addr_list; p && *p; ++p) {
        in_addr_t a;
        std::memcpy(&a, *p, 4);
        out.push_back(a);
    }
    return true;
}

}  // namespace

CKSString KSAddressToString(win::DWORD ipv4, const win::WCHAR* ipv6Text, int family) {
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET) {
        in_addr a;
        a.s_addr = ipv4;
        if (!::inet_ntop(AF_INET, &a, text, sizeof text)) return CKSString();
        return CKSString(text);
    }
    in6_addr a6;
    if (!ipv6Text || ::inet_pton(AF_INET6, Narrow(ipv6Text).c_str(), &a6) != 1) return CKSString();
    if (!::inet_ntop(AF_INET6, &a6, text, sizeof text)) return CKSString();
    return CKSString(text);
}

bool KSIsIPv4Address(const win::WCHAR* text) {
    if (!text) return false;
    in_addr a;
    return ::inet_pton(AF_INET, Narrow(text).c_str(), &a) == 1;
}

bool KSCanResolveHost(const char* host) {
    if (!host) return false;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &list) != 0) return false;
    ::freeaddrinfo(list);
    return true;
}

bool KSResolveIPv4Addresses(const win::WCHAR* name, win::DWORD* addresses, win::DWORD capacity,
                            win::DWORD* count) {
    // A null array passes with capacity 0; a name can then still succeed with a count of 0, as the
    // copy loop stops before it writes.
    if (!addresses && capacity >= 1) return false;
    std::string narrow = Narrow(name);
    in_addr_t dotted = ::inet_addr(narrow.c_str());
    if (dotted == INADDR_NONE) {
        std::vector<in_addr_t> found;
        if (!HostAddresses(narrow, found) || found.empty()) return false;
        win::DWORD n = 0;
        for (in_addr_t a : found) {
            if (n >= capacity) break;
            addresses[n++] = a;
        }
        // Repeats are marked in place, so the positions and the count stay: A, B, A becomes A, B,
        // INADDR_NONE. The list was already cut to capacity, so a repeat uses up a slot.
        for (win::DWORD i = 1; i < n; ++i)
            for (win::DWORD j = 0; j < i; ++j)
                if (addresses[i] != INADDR_NONE && addresses[i] == addresses[j]) addresses[i] = INADDR_NONE;
        if (count) *count = n;
        return true;
    }
    int parts[4];
    // inet_addr also takes short forms such as "10.1"; the scan demands four numbers. Its parts
    // are only counted, the address itself comes from inet_addr.
    if (dotted == 0 || std::sscanf(narrow.c_str(), "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]) != 4 ||
        capacity < 1)
        return false;
    addresses[0] = dotted;
    if (count) *count = 1;
    return true;
}

bool KSResolveHostAddress(const win::WCHAR* host, CKSString* address) {
    if (!host) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    if (::getaddrinfo(Narrow(host).c_str(), nullptr, &hints, &list) != 0 || !list) return false;
    if (address) {
        char text[INET6_ADDRSTRLEN + 16] = {};
        if (list->ai_family == AF_INET) {
            auto* sin = reinterpret_cast<sockaddr_in*>(list->ai_addr);
            if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) *address = CKSString(text);
        } else if (list->ai_family == AF_INET6) {
            // As the address-to-string call writes it: the scope follows a '%'; 46 characters at most.
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(list->ai_addr);
            if (::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text)) {
                std::string s = text;
                // Scope 2 turns "fe80::1" into "fe80::1%2"; scope 0 adds nothing.
                if (sin6->sin6_scope_id) s += "%" + std::to_string(sin6->sin6_scope_id);
                if (s.size() <= 46) *address = CKSString(s.c_str());
            }
        }
    }
    ::freeaddrinfo(list);
    // True reports that the name resolved, whether or not text was asked for.
    return true;
}

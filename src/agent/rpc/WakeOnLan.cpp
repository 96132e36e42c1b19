/*
 * Sends one Wake-on-LAN packet as a single UDP broadcast datagram. SendWakeOnLan turns the MAC
 * text and then the address and mask into bytes before it opens a socket, so a refused text costs
 * no socket and sends nothing. Once the socket is open, every way out closes it, and only a sendto
 * that succeeded leads to the success line and true. The calls share no state.
 */
#include "agent/rpc/WakeOnLan.h"

#include "platform/net/Winsock.h"
#include "platform/text/Text.h"
#include "shared/logging/Log.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsSeparator(char c) { return c == ':' || c == '-'; }

// A null text becomes an empty one, so a broadcast sent without an address can still be logged.
std::u16string Wide(const char* text) { return win::Utf8ToUtf16(text ? text : ""); }

// The destination in network byte order; false for an address text that is no IPv4 address.
bool BroadcastAddress(const char* address, const char* mask, std::uint32_t& destination) {
    // Without an address the mask is not looked at.
    if (!address) {
        destination = htonl(INADDR_BROADCAST);
        return true;
    }
    in_addr host{};
    if (std::strlen(address) > 15 || ::inet_pton(AF_INET, address, &host) != 1) return false;
    in_addr netmask{};
    netmask.s_addr = htonl(0xFFFFFF00u);
    if (mask && ::inet_pton(AF_INET, mask, &netmask) != 1) return false;
    destination = host.s_addr | ~netmask.s_addr;
    return true;
}

}  // namespace

bool IsMacAddressText(const char* text) {
    if (!text || std::strlen(text) != 17) return false;
    for (int i = 0; i < 17; ++i) {
        // Counting from 1, positions 3, 6, 9, 12 and 15 separate the pairs.
        if (i % 3 == 2) {
            if (!IsSeparator(text[i])) return false;
        } else if (HexDigit(text[i]) < 0) {
            return false;
        }
    }
    return true;
}

bool ParseMacAddress(const char* text, win::BYTE mac[6]) {
    if (!text) return false;
    win::BYTE bytes[6] = {};
    std::size_t read = 0;
    for (int i = 0; i < 6; ++i) {
        const int high = HexDigit(text[read]);
        // The second digit is read only after a valid first one, so a text that ends early is
        // never read past its terminator.
        const int low = high < 0 ? -1 : HexDigit(text[read + 1]);
        if (low < 0) return false;
        bytes[i] = static_cast<win::BYTE>(high << 4 | low);
        read += 2;
        if (i < 5) {
            if (!IsSeparator(text[read])) return false;
            ++read;
        }
    }
    if (read != 17 || text[read] != '\0') return false;
    // Copied only after the whole text has passed, so a refused text leaves the caller's bytes as
    // they were.
    std::memcpy(mac, bytes, sizeof bytes);
    return true;
}

bool SendWakeOnLan(const char* macText, const char* address, std::uint16_t port, const char* mask) {
    win::BYTE mac[6] = {};
    if (!ParseMacAddress(macText, mac)) {
        kes::Log::Wrn(u"Inavlid MAC address: {}", Wide(macText));
        return false;
    }
    std::uint32_t destination = 0;
    if (!BroadcastAddress(address, mask, destination)) {
        kes::Log::Wrn(u"Unable to broadcast packet, error {}", win::WSAEINVAL);
        return false;
    }
    const win::SOCKET s = win::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == win::INVALID_SOCKET) {
        kes::Log::Err(u"Unable to create broadcast socket");
        return false;
    }
    const int on = 1;
    if (win::setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        // Fetched before closesocket, which could replace the last error.
        const int error = win::WSAGetLastError();
        win::closesocket(s);
        kes::Log::Wrn(u"Unable to set broadcast socket option, error {}", error);
        return false;
    }
    win::BYTE packet[KS_WOL_PACKET_SIZE];
    std::memset(packet, 0xFF, 6);
    // Six bytes of 0xFF and 16 copies of the six-byte MAC make 6 + 96 = 102 bytes, exactly
    // KS_WOL_PACKET_SIZE.
    for (int i = 0; i < 16; ++i) std::memcpy(packet + 6 + 6 * i, mac, 6);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = destination;
    if (win::sendto(s, reinterpret_cast<const char*>(packet), sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to) == win::SOCKET_ERROR) {
        const int error = win::WSAGetLastError();
        win::closesocket(s);
        kes::Log::Wrn(u"Unable to broadcast packet, error {}", error);
        return false;
    }
    kes::Log::Dig(u"Broadcast WOL({}, {})", Wide(macText), kes::Log::Obfuscate(Wide(address)));
    win::closesocket(s);
    return true;
}

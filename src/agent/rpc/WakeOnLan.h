// Wake-on-LAN magic packets and the MAC address texts they are made from.
#pragma once
#include "platform/rt/WinTypes.h"

#include <cstdint>

constexpr std::uint16_t KS_WOL_DEFAULT_PORT = 60000;
constexpr int KS_WOL_PACKET_SIZE = 102;

// Exactly 17 characters: six pairs of hex digits, a ':' or '-' after each of the first five.
bool IsMacAddressText(const char* text);
// Fills six bytes from a text of that form; false for any other text.
bool ParseMacAddress(const char* text, win::BYTE mac[6]);

// Sends one magic packet to the broadcast address of the adapter address `address` under
// `mask` (dotted texts; without a mask a /24 network), or to 255.255.255.255 without an
// address. True when it was sent.
bool SendWakeOnLan(const char* macText, const char* address, std::uint16_t port, const char* mask = nullptr);

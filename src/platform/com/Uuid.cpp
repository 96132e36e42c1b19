/*
 * Parses the 36-character text form of a UUID into its binary fields. The characters are first
 * checked and turned into digit values, and the fields are filled after the whole text has passed,
 * so malformed text leaves the caller's UUID as it was.
 */
#include "platform/com/Uuid.h"

#include "platform/rt/WinError.h"

namespace win {
namespace {

int Hex(WCHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

}  // namespace

RPC_STATUS UuidFromStringW(const WCHAR* text, UUID* uuid) {
    if (!uuid) return static_cast<RPC_STATUS>(ERROR_INVALID_PARAMETER);
    if (!text) {
        *uuid = UUID{};
        return RPC_S_OK;
    }
    // 32 digits in groups of 8-4-4-4-12.
    BYTE digits[32];
    int n = 0;
    int i = 0;
    // The terminator also ends the loop, so a short text is not read past its end; the check after
    // the loop then refuses both short and long texts.
    for (; text[i] && i < 36; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != u'-') return static_cast<RPC_STATUS>(RPC_S_INVALID_STRING_UUID);
            continue;
        }
        const int d = Hex(text[i]);
        if (d < 0) return static_cast<RPC_STATUS>(RPC_S_INVALID_STRING_UUID);
        digits[n++] = static_cast<BYTE>(d);
    }
    if (i != 36 || text[36] != 0 || n != 32) return static_cast<RPC_STATUS>(RPC_S_INVALID_STRING_UUID);
    auto value = [&](int from, int count) {
        std::uint32_t v = 0;
        for (int k = 0; k < count; ++k) v = v * 16 + digits[from + k];
        return v;
    };
    uuid->Data1 = value(0, 8);
    uuid->Data2 = static_cast<std::uint16_t>(value(8, 4));
    uuid->Data3 = static_cast<std::uint16_t>(value(12, 4));
    // Two digits make a byte, high half first: "9C" gives 9 * 16 + 12 = 156.
    for (int b = 0; b < 8; ++b) uuid->Data4[b] = static_cast<BYTE>(value(16 + 2 * b, 2));
    return RPC_S_OK;
}

}  // namespace win

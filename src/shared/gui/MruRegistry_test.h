// Test helpers: the values of the client's address list as the registry holds them.
#pragma once
#include "platform/registry/Registry.h"
#include "platform/rt/WinError.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kes::test {

// The default key of PutValue and GetValue; the caller chooses the hive.
inline constexpr char16_t kAddressKey[] = u"Software\\Kestrova\\Kestrova Connect\\AddrMRU";

// Type and raw bytes, kept as read, so a test can tell a text with a terminator from one without.
struct StoredValue {
    win::DWORD type = 0;
    std::vector<win::BYTE> bytes;
};

// The bytes of a text, with or without its terminator.
inline std::vector<win::BYTE> TextBytes(const std::u16string& text, bool terminator = true) {
    // c_str() has a terminator behind the last character, so reading one more is within bounds.
    // "ab" gives 6 bytes with it and 4 without.
    const auto* begin = reinterpret_cast<const win::BYTE*>(text.c_str());
    return std::vector<win::BYTE>(begin, begin + (text.size() + (terminator ? 1 : 0)) * sizeof(char16_t));
}

// Creates the key when it is missing. If that fails, the ASSERT leaves before the null handle is
// used.
inline void PutValue(win::HKEY hive, const char16_t* name, win::DWORD type, const std::vector<win::BYTE>& bytes,
                     const char16_t* key = kAddressKey) {
    win::HKEY opened = nullptr;
    ASSERT_EQ(win::RegCreateKeyExW(hive, key, 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, &opened, nullptr),
              win::ERROR_SUCCESS);
    EXPECT_EQ(win::RegSetValueExW(opened, name, 0, type, bytes.data(), static_cast<win::DWORD>(bytes.size())),
              win::ERROR_SUCCESS);
    win::RegCloseKey(opened);
}

inline void PutText(win::HKEY hive, const char16_t* name, const std::u16string& text, bool terminator = true) {
    PutValue(hive, name, win::REG_SZ, TextBytes(text, terminator));
}

// Nothing is returned for a missing key or value; a value without data comes back with empty
// bytes.
inline std::optional<StoredValue> GetValue(win::HKEY hive, const std::u16string& name,
                                           const char16_t* key = kAddressKey) {
    win::HKEY opened = nullptr;
    if (win::RegOpenKeyExW(hive, key, 0, win::KEY_READ, &opened) != win::ERROR_SUCCESS) return std::nullopt;
    StoredValue value;
    win::DWORD size = 0;
    // The first query, without a buffer, gives the size; the second reads that many bytes.
    win::LSTATUS status = win::RegQueryValueExW(opened, name.c_str(), nullptr, &value.type, nullptr, &size);
    if (status == win::ERROR_SUCCESS) {
        value.bytes.resize(size);
        status = win::RegQueryValueExW(opened, name.c_str(), nullptr, &value.type, value.bytes.data(), &size);
    }
    win::RegCloseKey(opened);
    if (status != win::ERROR_SUCCESS) return std::nullopt;
    return value;
}

// The value name of a position, "Addr_<n>".
inline std::u16string Position(int n) {
    std::u16string name = u"Addr_";
    // The digits are ASCII, so each can be widened alone: 12 gives Addr_12.
    for (char c : std::to_string(n)) name += static_cast<char16_t>(c);
    return name;
}

}  // namespace kes::test

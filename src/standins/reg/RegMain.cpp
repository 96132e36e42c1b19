// The registry console tool as scripts use it: "reg add" writes one value, "reg query" prints
// one, or every value of the key and then its sub-keys. Only the forms below; the words are
// matched without regard to case, as on Windows.
//
//   reg add   HKLM\<key> /v <name> /t REG_SZ|REG_EXPAND_SZ|REG_DWORD /d <data> [/f]
//   reg query HKLM\<key> [/v <name>]
//
// HKLM may be written HKEY_LOCAL_MACHINE, and HKCU or HKEY_CURRENT_USER select that hive.
#include "platform/registry/Registry.h"
#include "platform/text/Text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace win;

namespace {

// Only ASCII letters change; the bytes of multi-byte UTF-8 characters pass through, and the locale
// plays no part. The result serves for matching, while names and data are used as typed.
std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Returns the exit code, so a caller can report and leave in one statement.
int Fail(const std::string& text) {
    std::fprintf(stderr, "ERROR: %s\n", text.c_str());
    return 1;
}

// rootName is the long form whichever way the hive was typed, and it is what Query prints. path
// has no hive and no separating backslash, and is empty when the hive itself is named.
struct KeyName {
    HKEY root = nullptr;
    std::string rootName;
    std::u16string path;
};

std::optional<KeyName> ParseKey(const std::string& text) {
    // For "hklm\Software\Test" the head is "HKLM" and the path "Software\Test". Without a
    // backslash, slash is npos and substr takes the whole text as the head.
    const std::size_t slash = text.find('\\');
    const std::string head = Upper(text.substr(0, slash));
    KeyName key;
    if (head == "HKLM" || head == "HKEY_LOCAL_MACHINE") {
        key.root = HKEY_LOCAL_MACHINE;
        key.rootName = "HKEY_LOCAL_MACHINE";
    } else if (head == "HKCU" || head == "HKEY_CURRENT_USER") {
        key.root = HKEY_CURRENT_USER;
        key.rootName = "HKEY_CURRENT_USER";
    } else {
        return std::nullopt;
    }
    // The check matters because npos + 1 wraps to 0, which would make the hive name itself the
    // path.
    if (slash != std::string::npos) key.path = Utf8ToUtf16(text.substr(slash + 1));
    return key;
}

// The switches after the key: /v, /t and /d take the next word, /f stands alone.
struct Switches {
    // An absent optional means the switch was not given, which differs from an empty one: /v ""
    // names the key's default value.
    std::optional<std::string> name, type, data;
    bool force = false;
};

// Switches may come in any order, and a repeated one keeps its last value. problem is set only
// when nothing is returned.
std::optional<Switches> ParseSwitches(const std::vector<std::string>& words, std::string& problem) {
    Switches s;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string word = Upper(words[i]);
        // Points at the field the next word fills; it stays null for /f and for unknown words.
        std::optional<std::string>* target = word == "/V" ? &s.name : word == "/T" ? &s.type : word == "/D" ? &s.data : nullptr;
        if (word == "/F") {
            s.force = true;
        } else if (target) {
            // Tested before the index moves on. The next word is taken whatever it looks like, so
            // "/d /f" stores "/f" as the data.
            if (i + 1 >= words.size()) {
                problem = "Invalid syntax: " + words[i] + " needs a value.";
                return std::nullopt;
            }
            *target = words[++i];
        } else {
            problem = "Invalid syntax: " + words[i];
            return std::nullopt;
        }
    }
    return s;
}

int Add(const KeyName& key, const Switches& s) {
    if (!s.name || !s.data) return Fail("Invalid syntax: reg add needs /v and /d.");
    const std::string type = Upper(s.type.value_or("REG_SZ"));
    std::vector<BYTE> bytes;
    DWORD kind = 0;
    if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
        kind = type == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ;
        const std::u16string text = Utf8ToUtf16(*s.data);
        const auto* begin = reinterpret_cast<const BYTE*>(text.c_str());
        // The terminating null is stored with the string, so "ab" becomes 6 bytes.
        bytes.assign(begin, begin + (text.size() + 1) * sizeof(char16_t));
    } else if (type == "REG_DWORD") {
        kind = REG_DWORD;
        char* end = nullptr;
        // Base 0 lets the prefix choose the notation: "16", "0x10" and "020" all give 16.
        const unsigned long long value = std::strtoull(s.data->c_str(), &end, 0);
        // Empty data needs its own test, because end then already points at a null. "12x" is
        // caught by *end, and "-1" by the range, since strtoull turns it into the largest 64-bit
        // value.
        if (s.data->empty() || *end || value > 0xFFFFFFFFull) return Fail("Invalid REG_DWORD data: " + *s.data);
        const DWORD dword = static_cast<DWORD>(value);
        const auto* begin = reinterpret_cast<const BYTE*>(&dword);
        bytes.assign(begin, begin + sizeof dword);
    } else {
        // Reading s.type is valid here: when /t is missing, the type defaults to REG_SZ and this
        // branch isn't reached.
        return Fail("Unsupported type: " + *s.type);
    }
    HKEY handle = nullptr;
    // Opens the key when it exists and creates it otherwise.
    LSTATUS status = RegCreateKeyExW(key.root, key.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr);
    if (status != ERROR_SUCCESS) return Fail("Unable to open the key, error " + std::to_string(status));
    status = RegSetValueExW(handle, Utf8ToUtf16(*s.name).c_str(), 0, kind, bytes.data(), static_cast<DWORD>(bytes.size()));
    // Closed before the status is looked at, so a failed write releases the handle too.
    RegCloseKey(handle);
    if (status != ERROR_SUCCESS) return Fail("Unable to write the value, error " + std::to_string(status));
    std::printf("The operation completed successfully.\n");
    return 0;
}

// A value's type name and its text: a string as it stands, a DWORD in hex, the strings of a
// REG_MULTI_SZ joined by "\0" as reg.exe shows them, anything else as hex bytes.
std::pair<const char*, std::string> Shown(DWORD type, const BYTE* data, DWORD size) {
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
        // The division drops an odd last byte. Nulls at the end are then stripped, because stored
        // strings usually carry their terminator, and a REG_MULTI_SZ carries two.
        std::u16string text(reinterpret_cast<const char16_t*>(data), size / sizeof(char16_t));
        while (!text.empty() && text.back() == u'\0') text.pop_back();
        if (type != REG_MULTI_SZ) return {type == REG_SZ ? "REG_SZ" : "REG_EXPAND_SZ", Utf16ToUtf8(text)};
        std::string joined;
        // For "a", null, "b" the text has 3 characters: the first pass takes 0 to 1, the second
        // takes 2 to 3 because min turns npos into the size, and start becomes 4, which ends the
        // loop.
        for (std::size_t start = 0; start <= text.size();) {
            const std::size_t end = std::min(text.find(u'\0', start), text.size());
            // start > 0 keeps the separator even when the strings before it were empty.
            if (!joined.empty() || start > 0) joined += "\\0";
            joined += Utf16ToUtf8(text.substr(start, end - start));
            start = end + 1;
        }
        return {"REG_MULTI_SZ", joined};
    }
    // A REG_DWORD of any other size falls through to the hex form and is shown as REG_BINARY.
    if (type == REG_DWORD && size == sizeof(DWORD)) {
        DWORD value = 0;
        std::memcpy(&value, data, sizeof value);
        char text[16];
        std::snprintf(text, sizeof text, "0x%x", value);
        return {"REG_DWORD", text};
    }
    static const char* hex = "0123456789ABCDEF";
    std::string shown;
    for (DWORD i = 0; i < size; ++i) {
        // High half first, so the byte 0x3F is shown as "3F".
        shown += hex[data[i] >> 4];
        shown += hex[data[i] & 15];
    }
    return {"REG_BINARY", shown};
}

int Query(const KeyName& key, const Switches& s) {
    HKEY handle = nullptr;
    if (RegOpenKeyExW(key.root, key.path.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return Fail("The system was unable to find the specified registry key or value.");
    const std::string keyName = key.rootName + (key.path.empty() ? "" : "\\" + Utf16ToUtf8(key.path));
    if (s.name) {
        const std::u16string name = Utf8ToUtf16(*s.name);
        DWORD type = 0, size = 0;
        LSTATUS status = RegQueryValueExW(handle, name.c_str(), nullptr, &type, nullptr, &size);
        // The two spare bytes give an empty value a real buffer as well. size still holds the
        // value's own length, so a value that grew between the two calls makes the second one
        // fail.
        std::vector<BYTE> data(size + sizeof(char16_t));
        if (status == ERROR_SUCCESS) status = RegQueryValueExW(handle, name.c_str(), nullptr, &type, data.data(), &size);
        RegCloseKey(handle);
        if (status != ERROR_SUCCESS) return Fail("The system was unable to find the specified registry key or value.");
        const auto [typeName, shown] = Shown(type, data.data(), size);
        std::printf("\n%s\n    %s    %s    %s\n\n", keyName.c_str(), s.name->c_str(), typeName, shown.c_str());
        return 0;
    }
    std::printf("\n%s\n", keyName.c_str());
    for (DWORD i = 0;; ++i) {
        // A value name has at most 16383 characters; one more is for the terminator.
        char16_t name[16384];
        DWORD nameChars = 16384, type = 0, size = 0;
        // The loop ends at the first error of any kind; running out of values is the usual one.
        if (RegEnumValueW(handle, i, name, &nameChars, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
        std::vector<BYTE> data(size + sizeof(char16_t));
        // The first call replaced the capacity with the name's length, without its null. Left like
        // that, the second call would find the buffer too small.
        nameChars = 16384;
        if (RegEnumValueW(handle, i, name, &nameChars, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) break;
        const auto [typeName, shown] = Shown(type, data.data(), size);
        // A key's default value has an empty name.
        const std::string shownName = nameChars ? Utf16ToUtf8(std::u16string(name, nameChars)) : "(Default)";
        std::printf("    %s    %s    %s\n", shownName.c_str(), typeName, shown.c_str());
    }
    std::printf("\n");
    for (DWORD i = 0;; ++i) {
        // A key name has at most 255 characters, plus the terminator.
        char16_t name[256];
        DWORD nameChars = 256;
        if (RegEnumKeyExW(handle, i, name, &nameChars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        std::printf("%s\\%s\n", keyName.c_str(), Utf16ToUtf8(std::u16string(name, nameChars)).c_str());
    }
    RegCloseKey(handle);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Fail("Invalid syntax. Use reg add KEY /v NAME /t TYPE /d DATA /f, or reg query KEY [/v NAME].");
    const std::string operation = Upper(argv[1]);
    const std::optional<KeyName> key = ParseKey(argv[2]);
    if (!key) return Fail("Invalid key name: " + std::string(argv[2]));
    std::string problem;
    // With nothing after the key the range is empty, and Query then lists the whole key.
    const std::optional<Switches> switches = ParseSwitches(std::vector<std::string>(argv + 3, argv + argc), problem);
    if (!switches) return Fail(problem);
    // The operation is looked at last, so a bad key or switch is reported before an unknown
    // operation.
    if (operation == "ADD") return Add(*key, *switches);
    if (operation == "QUERY") return Query(*key, *switches);
    return Fail("Invalid operation: " + std::string(argv[1]));
}

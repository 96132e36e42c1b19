/*
 * Builds the version block of a file in a private byte layout and answers queries from those bytes
 * alone. A block comes from the texts a module registered or, failing that, from a sidecar text
 * file; the size call and the copy call both build it afresh and keep nothing between them.
 * Callers ask for the size, fetch the block into their own buffer, then query it. The answers
 * point into that buffer, so it must outlive them. The registry of modules is the shared state
 * here and is guarded by its own lock.
 */
#include "platform/resources/Version.h"

#include "platform/file/File.h"
#include "platform/file/Path.h"
#include "platform/rt/Module.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace win {
namespace {

constexpr DWORD kMagic = 0x3152564Bu;  // "KVR1"
// Bytes 0 to 3 hold the magic and 4 to 7 the size of the block. With a 52-byte fixed record the
// translation lands at 60, the string count at 64 and the strings at 68. Builder and reader share
// these offsets, so they move together.
constexpr std::size_t kFixedAt = 8;
constexpr std::size_t kTranslationAt = kFixedAt + sizeof(VS_FIXEDFILEINFO);
constexpr std::size_t kCountAt = kTranslationAt + 4;
constexpr std::size_t kStringsAt = kCountAt + 4;
constexpr DWORD kTranslation = 0x04B00409u;  // US English, Unicode: words 0x0409, 0x04B0

struct Registered {
    LPCWSTR file;
    LPCWSTR product;
};
// Texts by module, in order of registration; the last of a list is the one that lookups use. Hold
// the lock for every access to the map.
struct Modules {
    std::mutex lock;
    std::map<HMODULE, std::vector<Registered>> versions;
};
Modules& Own() {
    static Modules* modules = new Modules;  // entries may be released after exit starts
    return *modules;
}

struct Record {
    std::u16string fileVersion;
    std::u16string productVersion;
    std::vector<std::pair<std::u16string, std::u16string>> strings;
};

std::u16string Trim(std::u16string s) {
    while (!s.empty() && (iswspace(s.back()) || s.back() == u'\r')) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && iswspace(s[i])) ++i;
    return s.substr(i);
}

// "1.2.3.4" (or "1, 2, 3, 4") into the two DWORDs of a fixed record.
bool ParseVersion(const std::u16string& text, DWORD& ms, DWORD& ls) {
    // Missing parts stay 0. The outputs are written only once the whole text has passed, so a
    // refused text leaves them as they were.
    DWORD parts[4] = {0, 0, 0, 0};
    int count = 0;
    std::size_t i = 0;
    const std::u16string t = Trim(text);
    if (t.empty()) return false;
    while (i < t.size()) {
        // There is text left after four parts, so a fifth one refuses the whole version.
        if (count == 4) return false;
        while (i < t.size() && t[i] == u' ') ++i;
        std::size_t start = i;
        DWORD value = 0;
        while (i < t.size() && t[i] >= u'0' && t[i] <= u'9') {
            value = value * 10 + (t[i] - u'0');
            // Checked after each digit, so the value cannot overflow and a part fits its 16-bit
            // half.
            if (value > 0xFFFF) return false;
            ++i;
        }
        if (i == start) return false;
        parts[count++] = value;
        while (i < t.size() && t[i] == u' ') ++i;
        if (i < t.size()) {
            if (t[i] != u'.' && t[i] != u',') return false;
            ++i;
            // A separator needs a part after it: "1." is refused.
            if (i == t.size()) return false;
        }
    }
    ms = MAKELONG(static_cast<WORD>(parts[1]), static_cast<WORD>(parts[0]));
    ls = MAKELONG(static_cast<WORD>(parts[3]), static_cast<WORD>(parts[2]));
    return true;
}

// Resolves links and dots so that two spellings of one path compare equal; the end of the path
// need not exist. On an error the path is used as it came.
std::string Canonical(const std::string& linux) {
    std::error_code ec;
    std::string c = std::filesystem::weakly_canonical(linux, ec).string();
    return ec ? linux : c;
}

std::optional<Record> OwnModuleRecord(const std::string& linux) {
    std::vector<std::pair<HMODULE, Registered>> candidates;
    {
        Modules& m = Own();
        // The entries are copied out so that the path lookups below run without holding the lock.
        std::lock_guard<std::mutex> g(m.lock);
        for (const auto& [module, list] : m.versions)
            if (!list.empty()) candidates.emplace_back(module, list.back());
    }
    const std::string wanted = Canonical(linux);
    for (const auto& [module, r] : candidates) {
        WCHAR path[MAX_PATH];
        const HMODULE asked = module == GetModuleHandleW(nullptr) ? nullptr : module;
        const DWORD n = GetModuleFileNameW(asked, path, MAX_PATH);
        // A result of MAX_PATH means the name was cut off, and a cut name cannot be compared.
        if (n == 0 || n >= static_cast<DWORD>(MAX_PATH)) continue;
        if (Canonical(ToLinuxPath(path)) != wanted) continue;
        Record record;
        record.fileVersion = r.file;
        record.productVersion = r.product ? r.product : r.file;
        return record;
    }
    return std::nullopt;
}

std::optional<Record> SidecarRecord(const std::string& linux) {
    std::ifstream in(linux + ".version", std::ios::binary);
    if (!in) return std::nullopt;
    Record record;
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        // The file is read in binary, so a line ending in "\r\n" still carries its "\r" here; Trim
        // takes it off.
        std::u16string text = Trim(Utf8ToUtf16(line));
        if (first) {
            if (text.size() >= 1 && text[0] == 0xFEFF) text.erase(0, 1);  // a byte-order mark
            record.fileVersion = text;
            first = false;
            continue;
        }
        const std::size_t eq = text.find(u'=');
        // Lines without a name are skipped. The first "=" splits the line, so "A=b=c" gives the
        // value "b=c".
        if (eq == std::u16string::npos || eq == 0) continue;
        std::u16string name = Trim(text.substr(0, eq));
        std::u16string value = Trim(text.substr(eq + 1));
        // A repeated ProductVersion replaces the earlier one. Other names are kept in order,
        // duplicates included, and a query finds the first.
        if (_wcsicmp(name.c_str(), u"ProductVersion") == 0)
            record.productVersion = value;
        else
            record.strings.emplace_back(std::move(name), std::move(value));
    }
    if (record.productVersion.empty()) record.productVersion = record.fileVersion;
    return record;
}

DWORD FileTypeOf(const std::u16string& name) {
    auto ends = [&](const char16_t* ext) {
        const std::size_t n = std::char_traits<char16_t>::length(ext);
        // The length is checked first, since a shorter name would put the start before its text.
        // For "tool.exe" the comparison starts at index 4.
        return name.size() >= n && _wcsicmp(name.c_str() + name.size() - n, ext) == 0;
    };
    if (ends(u".exe")) return VFT_APP;
    if (ends(u".dll") || ends(u".cpl")) return VFT_DLL;
    return VFT_UNKNOWN;
}

// Low byte first, which is how the query code's memcpy reads a WORD back on a little-endian
// machine.
void Put16(std::vector<BYTE>& out, WORD v) {
    out.push_back(static_cast<BYTE>(v & 0xFF));
    out.push_back(static_cast<BYTE>(v >> 8));
}
void PutText(std::vector<BYTE>& out, const std::u16string& s) {
    for (WCHAR c : s) Put16(out, c);
    Put16(out, 0);
}

// The block of a file, or empty with the last error set.
std::vector<BYTE> BuildBlock(LPCWSTR fileName) {
    std::string linux;
    if (!fileName || !*fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return {};
    }
    linux = ToLinuxPath(fileName);
    if (linux.empty()) return {};
    // Our own modules first: a program's Windows name carries an ".exe" its file lacks.
    std::optional<Record> record = OwnModuleRecord(linux);
    if (!record) {
        const DWORD attributes = GetFileAttributesW(fileName);
        if (attributes == INVALID_FILE_ATTRIBUTES) return {};  // its error stands
        record = SidecarRecord(linux);
    }
    VS_FIXEDFILEINFO fixed{};
    // A product version that cannot be parsed refuses the record too, even when the file version
    // is good.
    if (!record || !ParseVersion(record->fileVersion, fixed.dwFileVersionMS, fixed.dwFileVersionLS) ||
        !ParseVersion(record->productVersion, fixed.dwProductVersionMS, fixed.dwProductVersionLS)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return {};
    }
    const std::u16string name = [&] {
        const std::u16string whole(fileName);
        const std::size_t slash = whole.find_last_of(u"\\/");
        return slash == std::u16string::npos ? whole : whole.substr(slash + 1);
    }();
    fixed.dwSignature = VS_FFI_SIGNATURE;
    fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
    fixed.dwFileFlagsMask = VS_FFI_FILEFLAGSMASK;
    fixed.dwFileOS = VOS_NT_WINDOWS32;
    fixed.dwFileType = FileTypeOf(name);

    // These two go first, so a sidecar line named FileVersion cannot hide the real one: queries
    // stop at the first match.
    std::vector<std::pair<std::u16string, std::u16string>> strings = {
        {u"FileVersion", record->fileVersion},
        {u"ProductVersion", record->productVersion},
    };
    bool hasOriginal = false;
    for (const auto& s : record->strings) {
        if (_wcsicmp(s.first.c_str(), u"OriginalFilename") == 0) hasOriginal = true;
        strings.push_back(s);
    }
    if (!hasOriginal) strings.emplace_back(u"OriginalFilename", name);

    // Starts as the 68 zeroed header bytes. Strings are appended behind them, and the total is
    // filled in last, when it is known.
    std::vector<BYTE> block(kStringsAt, 0);
    std::memcpy(block.data(), &kMagic, 4);
    std::memcpy(block.data() + kFixedAt, &fixed, sizeof fixed);
    std::memcpy(block.data() + kTranslationAt, &kTranslation, 4);
    const auto count = static_cast<DWORD>(strings.size());
    std::memcpy(block.data() + kCountAt, &count, 4);
    for (const auto& [key, value] : strings) {
        // Lengths are stored as 16-bit counts that include the terminator. A text too long for
        // that is left out although the count includes it, so a reader must also stop at the
        // total.
        if (key.size() >= 0xFFFF || value.size() >= 0xFFFF) continue;
        Put16(block, static_cast<WORD>(key.size() + 1));
        Put16(block, static_cast<WORD>(value.size() + 1));
        PutText(block, key);
        PutText(block, value);
    }
    const auto total = static_cast<DWORD>(block.size());
    std::memcpy(block.data() + 4, &total, 4);
    return block;
}

// Takes the next name off the front of the query path and returns false when none is left. Runs of
// backslashes count as one and trailing ones are ignored, so "\VarFileInfo\Translation" yields two
// names and then false.
bool Segment(std::u16string_view& rest, std::u16string& segment) {
    while (!rest.empty() && rest.front() == u'\\') rest.remove_prefix(1);
    if (rest.empty()) return false;
    const std::size_t end = rest.find(u'\\');
    segment = std::u16string(rest.substr(0, end));
    rest.remove_prefix(end == std::u16string_view::npos ? rest.size() : end);
    return true;
}

}  // namespace

// The address of the version text tells which module the entry belongs to, so pass a literal of
// that module. Only the pointers are kept; the texts must live as long as this object.
VersionResource::VersionResource(LPCWSTR fileVersion, LPCWSTR productVersion)
    : m_module(detail::ModuleOfAddress(fileVersion)), m_file(fileVersion), m_product(productVersion) {
    Modules& m = Own();
    std::lock_guard<std::mutex> g(m.lock);
    m.versions[m_module].push_back({m_file, m_product});
}

VersionResource::~VersionResource() {
    Modules& m = Own();
    std::lock_guard<std::mutex> g(m.lock);
    auto it = m.versions.find(m_module);
    if (it == m.versions.end()) return;
    auto& v = it->second;
    // Searches from the newest entry and compares pointers, not text. A reverse iterator's base is
    // one element further on, hence std::next before base() to erase the entry found; the erase
    // invalidates the iterators, so the loop ends there.
    for (auto at = v.rbegin(); at != v.rend(); ++at) {
        if (at->file == m_file && at->product == m_product) {
            v.erase(std::next(at).base());
            break;
        }
    }
    if (v.empty()) m.versions.erase(it);
}

// Builds the whole block just to measure it. On failure the last error is the one BuildBlock left.
DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle) {
    if (handle) *handle = 0;
    const std::vector<BYTE> block = BuildBlock(fileName);
    if (block.empty()) return 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(block.size());
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD length, LPVOID data) {
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<BYTE> block = BuildBlock(fileName);
    if (block.empty()) return FALSE;
    // The header with the fixed record, translation and count must fit whole; only the strings may
    // be cut.
    if (length < kStringsAt) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const auto copied = static_cast<DWORD>(std::min<std::size_t>(length, block.size()));
    std::memcpy(block.data() + 4, &copied, 4);  // what a reader may look at
    std::memcpy(data, block.data(), copied);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, PUINT length) {
    if (buffer) *buffer = nullptr;
    if (length) *length = 0;
    if (!block || !subBlock || !buffer || !length) return FALSE;
    const auto* bytes = static_cast<const BYTE*>(block);
    DWORD magic = 0, total = 0;
    // Copied out rather than read through a DWORD pointer, so the block needs no particular
    // alignment.
    std::memcpy(&magic, bytes, 4);
    std::memcpy(&total, bytes + 4, 4);
    if (magic != kMagic || total < kStringsAt) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    std::u16string_view rest(subBlock);
    std::u16string first, second, third, extra;
    // A path with no names, such as "\", asks for the fixed record. Its length and the
    // translation's are in bytes, unlike that of a string value.
    if (!Segment(rest, first)) {
        *buffer = const_cast<BYTE*>(bytes + kFixedAt);
        *length = sizeof(VS_FIXEDFILEINFO);
        return TRUE;
    }
    if (_wcsicmp(first.c_str(), u"VarFileInfo") == 0 && Segment(rest, second) &&
        _wcsicmp(second.c_str(), u"Translation") == 0 && !Segment(rest, extra)) {
        *buffer = const_cast<BYTE*>(bytes + kTranslationAt);
        *length = 4;
        return TRUE;
    }
    // The first name is compared before Segment takes more off the path, so the failed VarFileInfo
    // test above has left the rest of a StringFileInfo path untouched.
    if (_wcsicmp(first.c_str(), u"StringFileInfo") == 0 && Segment(rest, second) && Segment(rest, third) &&
        !Segment(rest, extra) && _wcsicmp(second.c_str(), u"040904b0") == 0) {
        DWORD count = 0;
        std::memcpy(&count, bytes + kCountAt, 4);
        std::size_t at = kStringsAt;
        for (DWORD i = 0; i < count; ++i) {
            // The total bounds the walk as well as the count, because a shortened block still
            // carries its full count.
            if (at + 4 > total) break;
            WORD keyChars = 0, valueChars = 0;
            std::memcpy(&keyChars, bytes + at, 2);
            std::memcpy(&valueChars, bytes + at + 2, 2);
            const std::size_t keyAt = at + 4;
            const std::size_t valueAt = keyAt + keyChars * 2u;
            const std::size_t next = valueAt + valueChars * 2u;
            // An entry cut off by the end of the block counts as absent. An entry at 68 with
            // lengths 12 and 8 has its key at 72, its value at 96 and its end at 112.
            if (next > total) break;
            std::u16string key(keyChars ? keyChars - 1u : 0u, u'\0');
            std::memcpy(key.data(), bytes + keyAt, key.size() * 2);
            if (_wcsicmp(key.c_str(), third.c_str()) == 0) {
                *buffer = const_cast<BYTE*>(bytes + valueAt);
                *length = valueChars;
                return TRUE;
            }
            at = next;
        }
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return FALSE;
}

}  // namespace win

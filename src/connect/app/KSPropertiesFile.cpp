#include "connect/app/KSPropertiesFile.h"

#include "platform/file/File.h"
#include "platform/sync/Handle.h"

#include <string>
#include <string_view>
#include <vector>

using namespace win;

namespace {

// Closes the file when the scope ends.
class FileHandle {
public:
    explicit FileHandle(HANDLE handle) : m_handle(handle) {}
    ~FileHandle() {
        if (IsOpen()) CloseHandle(m_handle);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    bool IsOpen() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }
    HANDLE Get() const { return m_handle; }

private:
    HANDLE m_handle;
};

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view TrimBlanks(std::u16string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

CKSString ToString(std::u16string_view text) { return CKSString(std::u16string(text)); }

// One line by the read rules; false for a line that yields no entry.
bool ParseLine(std::u16string_view line, CKSString& key, CKSString& value) {
    // A line ends at LF; the CR of a CR LF file goes with the surrounding blanks.
    while (!line.empty() && (IsBlank(line.back()) || line.back() == u'\r')) line.remove_suffix(1);
    line = TrimBlanks(line);
    if (line.empty() || line.front() == u'#') return false;
    const std::size_t equals = line.find(u'=');
    if (equals == std::u16string_view::npos) return false;

    std::u16string keyText(TrimBlanks(line.substr(0, equals)));
    for (char16_t& c : keyText)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');

    std::u16string_view valueText = TrimBlanks(line.substr(equals + 1));
    if (!valueText.empty() && valueText.front() == u'"') valueText.remove_prefix(1);
    if (!valueText.empty() && valueText.back() == u'"') valueText.remove_suffix(1);

    key = ToString(keyText);
    value = ToString(valueText);
    return true;
}

// Every code unit of the text as its one byte; false for one that a line cannot hold.
bool AppendBytes(const CKSString& text, std::string& out) {
    const WCHAR* p = text;
    for (int i = 0; i < text.GetLength(); ++i) {
        const char16_t c = p[i];
        if (c == 0 || c == u'\r' || c == u'\n' || c > 0xFF) return false;
        out += static_cast<char>(static_cast<unsigned char>(c));
    }
    return true;
}

}  // namespace

CKSPropertiesFile::CKSPropertiesFile(const WCHAR* fileName) : m_fileName(fileName) {}

bool CKSPropertiesFile::Load() {
    // Shared with readers and writers, so a file being written can still be read.
    FileHandle file(CreateFileW(m_fileName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsOpen()) return false;

    std::string bytes;
    char buffer[4096];
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file.Get(), buffer, sizeof buffer, &read, nullptr)) return false;
        if (read == 0) break;
        bytes.append(buffer, read);
    }

    // ISO 8859-1: each byte is the code of its character.
    std::u16string text;
    text.reserve(bytes.size());
    for (unsigned char b : bytes) text += static_cast<char16_t>(b);

    m_entries.clear();
    std::u16string_view rest(text);
    while (!rest.empty()) {
        const std::size_t end = rest.find(u'\n');
        const std::u16string_view line = rest.substr(0, end);
        rest = end == std::u16string_view::npos ? std::u16string_view() : rest.substr(end + 1);
        CKSString key;
        CKSString value;
        if (ParseLine(line, key, value)) m_entries[key] = value;  // a later line wins
    }
    return true;
}

bool CKSPropertiesFile::Save() const {
    // The whole text is made first, so a refused entry leaves no file behind.
    std::string bytes;
    if (!AppendBytes(m_header, bytes)) return false;
    bytes += "\r\n\r\n";
    for (const auto& [key, value] : m_entries) {
        if (!AppendBytes(key, bytes)) return false;
        bytes += '=';
        if (!AppendBytes(value, bytes)) return false;
        bytes += "\r\n";
    }

    FileHandle file(CreateFileW(m_fileName, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsOpen()) return false;
    DWORD written = 0;
    return WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

const CKSString* CKSPropertiesFile::GetValue(const WCHAR* key) const {
    if (!key) return nullptr;
    const auto found = m_entries.find(CKSString(key));
    return found == m_entries.end() ? nullptr : &found->second;
}

void CKSPropertiesFile::SetValue(const WCHAR* key, const WCHAR* value) {
    if (!key) return;
    m_entries[CKSString(key)] = CKSString(value);
}

/*
 * Finds and creates temporary files, writes texts, reads whole files, detects changed files, reads
 * version resources and checks the characters of a path. For temporary files the prefix is first
 * checked to be a plain name, then joined to the temporary folder. KSWriteTempTextFile claims its
 * target by creating it empty, and only then fills it through WriteText, whereas KSGetTempFileName
 * merely proposes a free name. The functions keep no state between calls; what has to be
 * remembered, such as the last write time and size, is held by the caller.
 */
#include "shared/foundation/KSSystem.h"

#include "platform/file/File.h"
#include "platform/file/FileStream.h"
#include "platform/file/Path.h"
#include "platform/file/TempFile.h"
#include "platform/process/Environment.h"
#include "platform/rt/Clock.h"
#include "platform/text/Printf.h"
#include "platform/text/Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace win;

namespace {

// Bounds the searches for a free name, so that a run of taken names ends in failure and not in an
// endless loop.
constexpr int kMaxAttempts = 1000;

// Exists tells the caller to try another name, Failed to give up, because a different name would
// not help.
enum class Created { Yes, Exists, Failed };

// Makes an empty file that nobody else placed: exclusive, never through a link, mode 0600.
Created CreateExclusive(const std::u16string& path) {
    const std::string linux = ToLinuxPath(path);
    if (linux.empty()) return Created::Failed;
    // O_EXCL makes the test and the creation one step: of two processes trying the same name, one
    // gets Yes and the other Exists. A link under that name also yields Exists, even if it points
    // nowhere.
    int fd = ::open(linux.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return Created::Yes;
    }
    return errno == EEXIST ? Created::Exists : Created::Failed;
}

// lstat looks at the link and not at its target, so a dangling link counts as taken. A path that
// cannot be examined counts as free.
bool Exists(const std::u16string& path) {
    struct stat st;
    const std::string linux = ToLinuxPath(path);
    return !linux.empty() && ::lstat(linux.c_str(), &st) == 0;
}

// A prefix names a file in the temporary folder, never a place outside it.
bool PlainName(const WCHAR* prefix) {
    if (!prefix) return true;
    for (const WCHAR* p = prefix; *p; ++p)
        if (*p == u'\\' || *p == u'/' || *p == u':') return false;
    return true;
}

bool TempFolder(std::u16string& folder) {
    WCHAR buffer[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, buffer);
    // On success n excludes the terminator; when the buffer is too small it is the size needed, so
    // n >= MAX_PATH means nothing usable was written. The folder ends in a backslash, which is why
    // callers append names directly.
    if (n == 0 || n >= static_cast<DWORD>(MAX_PATH)) return false;
    folder.assign(buffer, n);
    return true;
}

// The text in the ANSI code page, written in text mode (LF as CR LF). False only when the file
// cannot be opened; a text that cannot be converted leaves the file empty.
bool WriteText(const WCHAR* text, const std::u16string& path) {
    FILE* f = _wfopen(path.c_str(), u"w");
    if (!f) return false;
    if (text && *text) {
        // A length of -1 makes the count include the terminator: "abc" gives 4, of which 3 bytes
        // are written below.
        int bytes = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
        if (bytes > 1) {
            std::vector<char> narrow(bytes);
            if (WideCharToMultiByte(CP_ACP, 0, text, -1, narrow.data(), bytes, nullptr, nullptr) == bytes)
                std::fwrite(narrow.data(), 1, bytes - 1, f);
        }
    }
    std::fclose(f);
    return true;
}

// Folding the case lets KSWriteTempTextFile find the .tmp ending in whatever case it is written.
std::u16string Lower(std::u16string s) {
    for (auto& c : s) c = towlower(c);
    return s;
}

// The search resumes behind the inserted text, so a replacement containing the searched text, such
// as ".tmpx" for ".tmp", is not replaced again. from must not be empty, or the loop would not end.
void ReplaceAll(std::u16string& s, const std::u16string& from, const std::u16string& to) {
    for (std::size_t at = s.find(from); at != std::u16string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// Owns a CreateFileW handle, whose failure value is INVALID_HANDLE_VALUE and not null. Copying is
// deleted so that the handle is closed just once.
class FileScope {
public:
    explicit FileScope(HANDLE h) : m_h(h) {}
    ~FileScope() {
        if (m_h != INVALID_HANDLE_VALUE) CloseHandle(m_h);
    }
    FileScope(const FileScope&) = delete;
    FileScope& operator=(const FileScope&) = delete;
    HANDLE Get() const { return m_h; }
    bool Ok() const { return m_h != INVALID_HANDLE_VALUE; }

private:
    HANDLE m_h;
};

}  // namespace

// Only looks for a free name: no file is made and nothing reserves the name, so creating the file
// is left to the caller. A null folder means the temporary folder.
bool KSGetTempFileName(const WCHAR* prefix, const WCHAR* folder, WCHAR* buffer, DWORD size, const WCHAR* extension) {
    if (!buffer || !PlainName(prefix)) return false;
    std::u16string dir;
    if (folder) {
        dir = folder;
    } else {
        if (!TempFolder(dir) || size < dir.size()) return false;
    }
    std::srand(static_cast<unsigned>(GetTickCount64()));
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        // GetTempFileNameW uses 16 bits of the number. With a nonzero number it just builds the
        // name without testing it, hence the Exists call below.
        UINT number = static_cast<UINT>(std::rand()) & 0xFFFF;
        if (number == 0) continue;  // zero would create the file
        WCHAR name[MAX_PATH];
        if (GetTempFileNameW(dir.c_str(), prefix, number, name) == 0) return false;
        std::u16string result(name);
        if (extension && *extension) {
            // Drive, folder and base name with the new extension.
            const std::size_t slash = result.find_last_of(u"\\/");
            const std::size_t dot = result.rfind(u'.');
            // Only a dot behind the last separator starts an extension: "C:\my.dir\ab" keeps its
            // folder intact, while "C:\t\ab.tmp" is cut to "C:\t\ab". The new extension may come
            // with or without its dot.
            if (dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash)) result.erase(dot);
            result += (extension[0] == u'.' ? u"" : u".") + std::u16string(extension);
        }
        if (Exists(result)) continue;
        // size includes the terminator, so a name of 20 characters needs a size of 21.
        if (result.size() >= size) return false;
        std::memcpy(buffer, result.c_str(), (result.size() + 1) * sizeof(WCHAR));
        return true;
    }
    return false;
}

// Checks that the path can be written to. With unique set, GetTempFileNameW has already made the
// file and it stays; otherwise a missing file is missing again afterwards.
bool KSGetTempFilePath(const WCHAR* prefix, bool unique, CKSString& path) {
    if (!PlainName(prefix)) return false;
    std::u16string temp;
    if (!TempFolder(temp)) return false;
    std::u16string candidate;
    if (unique) {
        WCHAR name[MAX_PATH];
        if (GetTempFileNameW(temp.c_str(), prefix, 0, name) == 0) return false;
        candidate = name;
    } else {
        candidate = temp + (prefix ? prefix : u"");
    }
    // The caller gets the name as it was before expansion, and gets it even when a later step
    // fails.
    path = candidate.c_str();
    DWORD need = ExpandEnvironmentStringsW(candidate.c_str(), nullptr, 0);
    std::vector<WCHAR> expanded(need ? need : 1, 0);
    // The first call gave the size including the terminator; a larger result now means the
    // environment grew in between and the text did not fit.
    if (need == 0 || ExpandEnvironmentStringsW(candidate.c_str(), expanded.data(), need) > need) return false;
    const std::u16string target(expanded.data());
    if (Exists(target)) {
        // Append mode proves that the file can be written without cutting its contents.
        FILE* f = _wfopen(target.c_str(), u"a+");
        if (!f) return false;
        std::fclose(f);
        return true;
    }
    // A missing file is made (never over one that appears meanwhile), closed and removed.
    if (CreateExclusive(target) != Created::Yes) return false;
    DeleteFileW(target.c_str());
    return true;
}

// Replaces the contents of an existing file. A null or empty text leaves an empty file.
bool KSWriteTextFile(const WCHAR* text, const WCHAR* path) {
    if (!path) return false;
    return WriteText(text, path);
}

bool KSWriteTempTextFile(const WCHAR* text, const WCHAR* prefix, bool unique, CKSString& path, bool keepExisting,
                         const WCHAR* extension) {
    // Existing files are never overwritten, so keeping them is what always happens.
    (void)keepExisting;
    if (!PlainName(prefix)) return false;
    std::u16string temp;
    if (!TempFolder(temp)) return false;
    std::u16string target;
    if (unique) {
        for (int attempt = 0; attempt < kMaxAttempts && target.empty(); ++attempt) {
            WCHAR name[MAX_PATH];
            if (GetTempFileNameW(temp.c_str(), prefix, 0, name) == 0) return false;
            std::u16string candidate(name);
            if (!extension || !*extension) {
                target = candidate;  // made by GetTempFileNameW
                break;
            }
            // The empty ".tmp" file stays; the text goes to the name with the extension. Only the
            // file name is changed: a ".tmp" in a folder name would lead elsewhere.
            candidate = Lower(candidate);
            // Without a separator, npos + 1 wraps to 0 and the whole text is taken as the file
            // name.
            const std::size_t slash = candidate.find_last_of(u"\\/") + 1;
            std::u16string file = candidate.substr(slash);
            // The dot is added here, so the extension is expected without one, unlike in
            // KSGetTempFileName.
            ReplaceAll(file, u".tmp", u"." + std::u16string(extension));
            candidate = candidate.substr(0, slash) + file;
            switch (CreateExclusive(candidate)) {
                case Created::Yes: target = candidate; break;
                // This break leaves only the switch; the loop then asks for a fresh name.
                case Created::Exists: break;
                case Created::Failed: return false;
            }
        }
    } else {
        const std::u16string name = prefix ? prefix : u"";
        // Splits at the last dot so that the counter goes before the extension: "log.txt" is tried
        // as log.txt, log-1.txt, log-2.txt and so on up to log-999.txt.
        const std::size_t dot = name.rfind(u'.');
        const std::u16string base = dot == std::u16string::npos ? name : name.substr(0, dot);
        const std::u16string ext = dot == std::u16string::npos ? u"" : name.substr(dot);
        std::u16string candidate = temp + name;
        for (int counter = 1; counter <= kMaxAttempts && target.empty(); ++counter) {
            switch (CreateExclusive(candidate)) {
                case Created::Yes: target = candidate; break;
                case Created::Exists: {
                    WCHAR numbered[MAX_PATH];
                    swprintf_s(numbered, MAX_PATH, u"%s-%d", base.c_str(), counter);
                    candidate = temp + numbered + ext;
                    break;
                }
                case Created::Failed: return false;
            }
        }
    }
    if (target.empty()) return false;
    // Set before the text is written, so the caller knows the file even if writing fails.
    path = target.c_str();
    return WriteText(text, target);
}

// *buffer must be null or a new[] block on entry. size is set only on success.
bool KSReadFile(const WCHAR* path, BYTE** buffer, DWORD& size) {
    if (!path || !buffer) return false;
    FileScope file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                               nullptr));
    if (!file.Ok()) return false;
    DWORD high = 0;
    const DWORD length = GetFileSize(file.Get(), &high);
    // An empty file counts as a failure, as does one of 4 GB or more, whose size needs the high
    // part.
    if (length == 0 || length == INVALID_FILE_SIZE || high != 0) return false;
    BYTE* data = new (std::nothrow) BYTE[length];
    if (!data) return false;
    // The old block is given up only once the new one exists. If the read then fails, *buffer
    // already holds the new block, while size keeps its old value.
    delete[] *buffer;
    *buffer = data;
    DWORD read = 0;
    if (!ReadFile(file.Get(), data, length, &read, nullptr) || read != length) return false;
    size = read;
    return true;
}

// Returns the new position from the start of the file, or -1 on failure. A distance of 0 with
// FILE_CURRENT just reads the position.
LONGLONG KSSeekFile(HANDLE file, LONGLONG distance, DWORD moveMethod) {
    LARGE_INTEGER move{}, position{};
    move.QuadPart = distance;
    if (!SetFilePointerEx(file, move, &position, moveMethod)) return -1;
    return position.QuadPart;
}

// lastWrite and size carry the state from call to call, and both are brought up to date when they
// differ. False can also mean that the file could not be opened; the state is then unchanged, so a
// later call still notices the change.
bool KSHasFileChanged(const WCHAR* path, FILETIME& lastWrite, DWORD& size) {
    if (!path) return false;
    // Share mode 0 makes the open fail while another handle to the file is in use.
    FileScope file(CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file.Ok()) return false;
    FILETIME written{};
    if (!GetFileTime(file.Get(), nullptr, nullptr, &written)) return false;
    const DWORD length = GetFileSize(file.Get(), nullptr);
    bool changed = false;
    if (written.dwLowDateTime != lastWrite.dwLowDateTime || written.dwHighDateTime != lastWrite.dwHighDateTime) {
        lastWrite = written;
        changed = true;
    }
    if (length != size) {
        size = length;
        changed = true;
    }
    return changed;
}

bool KSGetOriginalFileName(const WCHAR* path, WCHAR* buffer, int size) {
    if (!path || !buffer || size <= 0) return false;
    DWORD handle = 0;
    const DWORD length = GetFileVersionInfoSizeW(path, &handle);
    if (length == 0) return false;
    std::vector<BYTE> block(2 * static_cast<std::size_t>(length));
    if (!GetFileVersionInfoW(path, 0, static_cast<DWORD>(block.size()), block.data())) return false;
    void* value = nullptr;
    UINT valueLength = 0;
    // Each translation is a pair of 16-bit words, language then code page, so at least 4 bytes are
    // needed. Only the first pair is used.
    if (!VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &value, &valueLength) || valueLength < 4)
        return false;
    WORD language, codePage;
    std::memcpy(&language, value, 2);
    std::memcpy(&codePage, static_cast<BYTE*>(value) + 2, 2);
    WCHAR query[64];
    // Language 0x0409 with code page 0x04b0 gives the block name 040904b0.
    swprintf_s(query, 64, u"\\StringFileInfo\\%04x%04x\\OriginalFilename", language, codePage);
    if (!VerQueryValueW(block.data(), query, &value, &valueLength) || !value) return false;
    const auto* text = static_cast<const WCHAR*>(value);
    const std::size_t n = wcslen(text);
    // A name that does not fit with its terminator is refused, not cut, and buffer stays as it
    // was.
    if (n >= static_cast<std::size_t>(size)) return false;
    std::memcpy(buffer, text, (n + 1) * sizeof(WCHAR));
    return true;
}

bool KSGetFixedFileInfo(VS_FIXEDFILEINFO& info, const WCHAR* path, DWORD* error) {
    DWORD ignored = 0;
    // Bound to a local when the caller passes no error pointer, so the lines below can assign
    // without testing.
    DWORD& e = error ? *error : ignored;
    DWORD handle = 0;
    const DWORD length = path ? GetFileVersionInfoSizeW(path, &handle) : 0;
    if (length == 0) {
        e = path ? GetLastError() : ERROR_INVALID_PARAMETER;
        return false;
    }
    std::vector<BYTE> block(length);
    if (!GetFileVersionInfoW(path, 0, length, block.data())) {
        e = GetLastError();
        return false;
    }
    void* value = nullptr;
    UINT valueLength = 0;
    if (!VerQueryValueW(block.data(), u"\\", &value, &valueLength) || valueLength < sizeof(VS_FIXEDFILEINFO) ||
        static_cast<VS_FIXEDFILEINFO*>(value)->dwSignature != VS_FFI_SIGNATURE) {
        // The resource was read but has no valid fixed block. No Windows call supplies a code for
        // that, so 1 is reported.
        e = 1;
        return false;
    }
    std::memcpy(&info, value, sizeof info);
    e = 0;
    return true;
}

// Examines characters only; whether the path exists does not matter, and an empty path passes.
// "C:\a\b?.txt" fails on its name "b?.txt".
bool KSIsValidFilePath(const WCHAR* path) {
    if (!path) return false;
    static const char16_t kBad[] = u"\\/:*?\"<>|";
    auto clean = [](const std::u16string& s) { return s.find_first_of(kBad) == std::u16string::npos; };
    std::u16string rest(path);
    if (rest.size() >= 2 && rest[1] == u':') rest.erase(0, 2);  // the drive is not examined
    const std::size_t last = rest.find_last_of(u"\\/");
    const std::u16string name = last == std::u16string::npos ? rest : rest.substr(last + 1);
    const std::u16string folder = last == std::u16string::npos ? u"" : rest.substr(0, last + 1);
    if (!clean(name)) return false;
    std::size_t start = 0;
    while (start < folder.size()) {
        // Pieces are cut at backslashes only, so a forward slash stays inside its piece and the
        // path is refused: "a/b.txt" gives false. Empty pieces, as in a leading "\\", pass.
        std::size_t end = folder.find(u'\\', start);
        if (end == std::u16string::npos) end = folder.size();
        if (!clean(folder.substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

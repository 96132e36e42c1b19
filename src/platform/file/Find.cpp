// FindFirstFileW / FindNextFileW / FindClose: a listing taken when the search starts.
#include "platform/file/File.h"
#include "platform/file/FileInternal.h"
#include "platform/file/Path.h"
#include "platform/sync/Handle.h"
#include "platform/text/Text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace win {
namespace {

// Star takes any run of characters. The Dos kinds treat dots and the end of the name specially,
// and Compile picks them by looking at the next pattern character.
enum class Token { Literal, Star, DosStar, DosQm, DosDot };

struct Piece {
    Token token;
    // Used by Literal alone and already upper-cased; the other tokens carry 0.
    WCHAR ch;
};

// The matcher's expression, as kernel32 prepares a search pattern: "?" may match nothing at a
// dot or at the end, "*" before a dot stops at the name's last dot, and a dot at the end or
// before a wildcard may match the end of the name.
std::vector<Piece> Compile(std::u16string_view pattern) {
    // "*.pem" becomes DosStar and the literals ".PEM", "*.*" becomes DosStar, DosDot, Star, and
    // "*." becomes DosStar, DosDot.
    std::vector<Piece> out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const WCHAR c = pattern[i];
        // 0 stands for the end of the pattern.
        const WCHAR next = i + 1 < pattern.size() ? pattern[i + 1] : 0;
        if (c == u'*')
            out.push_back({next == u'.' ? Token::DosStar : Token::Star, 0});
        else if (c == u'?')
            out.push_back({Token::DosQm, 0});
        else if (c == u'.' && (next == 0 || next == u'?' || next == u'*'))
            out.push_back({Token::DosDot, 0});
        else
            out.push_back({Token::Literal, towupper(c)});
    }
    return out;
}

class Matcher {
public:
    Matcher(const std::vector<Piece>& pattern, std::u16string_view name)
        : m_p(pattern), m_n(name), m_memo((pattern.size() + 1) * (name.size() + 1), 0) {
        // A name without a dot gets a position past every index the matcher can reach, so DosStar
        // is not held back in it.
        const std::size_t dot = name.find_last_of(u'.');
        m_lastDot = dot == std::u16string_view::npos ? name.size() + 1 : dot;
    }
    bool Run() { return Match(0, 0); }

private:
    bool Match(std::size_t p, std::size_t n) {
        // Results are kept per pair of pattern and name position, both counted up to and including
        // the end. Without this, several stars would try the same pairs again and again. The
        // reference stays good through the recursion because the vector is not resized.
        char& memo = m_memo[p * (m_n.size() + 1) + n];
        if (memo) return memo == 1;
        const bool result = Step(p, n);
        memo = result ? 1 : 2;
        return result;
    }

    bool Step(std::size_t p, std::size_t n) {
        if (p == m_p.size()) return n == m_n.size();
        switch (m_p[p].token) {
        case Token::Star:
            for (std::size_t k = n; k <= m_n.size(); ++k)
                if (Match(p + 1, k)) return true;
            return false;
        case Token::DosStar:
            // Everything up to, not including, the name's last dot.
            for (std::size_t k = n; k <= m_n.size(); ++k) {
                // For "*." and "readme.txt" the last dot is at 6, so k stops there; DosDot takes
                // the dot and "txt" is left over, so there is no match. Going on to the end would
                // let DosDot match there. A star that starts behind the last dot has no such
                // limit.
                if (m_lastDot >= n && m_lastDot < k) break;
                if (Match(p + 1, k)) return true;
            }
            return false;
        case Token::DosQm:
            if (n == m_n.size() || m_n[n] == u'.') {
                std::size_t q = p;
                while (q < m_p.size() && m_p[q].token == Token::DosQm) ++q;
                return Match(q, n);
            }
            return Match(p + 1, n + 1);
        case Token::DosDot:
            if (n == m_n.size()) return Match(p + 1, n);
            return m_n[n] == u'.' && Match(p + 1, n + 1);
        case Token::Literal:
            return n < m_n.size() && towupper(m_n[n]) == m_p[p].ch && Match(p + 1, n + 1);
        }
        return false;
    }

    // A reference, like the view below it: the caller's pattern and name must outlive the matcher.
    const std::vector<Piece>& m_p;
    std::u16string_view m_n;
    std::vector<char> m_memo;  // 0 unknown, 1 match, 2 no match
    std::size_t m_lastDot;
};

bool Matches(const std::vector<Piece>& compiled, std::u16string_view pattern, std::u16string_view name) {
    if (pattern == u"*" || pattern == u"*.*") return true;
    return Matcher(compiled, name).Run();
}

class FindObject : public KernelObject {
public:
    const char* TypeName() const override { return "Find"; }
    // The full listing, copied out before the handle is given away, so later changes in the folder
    // do not affect a running search.
    std::vector<WIN32_FIND_DATAW> entries;
    std::size_t next = 0;
};

bool IsSeparator(WCHAR c) { return c == u'\\' || c == u'/'; }

std::u16string Upper(std::u16string s) {
    for (auto& c : s) c = towupper(c);
    return s;
}

bool FillEntry(int dirFd, const std::string& folder, const std::string& name, WIN32_FIND_DATAW& data) {
    const std::u16string wide = Utf8ToUtf16(name);
    if (wide.size() >= static_cast<std::size_t>(MAX_PATH)) return false;  // cannot be named here
    std::memset(&data, 0, sizeof data);
    std::copy(wide.begin(), wide.end(), data.cFileName);
    struct stat st;
    // Looks at a link itself and not its target, so a link that leads nowhere is still listed. An
    // entry that vanished since the folder was read is left out.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const std::string full = folder == "/" ? "/" + name : folder + "/" + name;
    data.dwFileAttributes = detail::AttributesOf(full, st);
    if (S_ISLNK(st.st_mode)) {
        data.dwReserved0 = IO_REPARSE_TAG_SYMLINK;
    } else if (!S_ISDIR(st.st_mode)) {
        const auto size = static_cast<ULONGLONG>(st.st_size);
        // A file of 5 GiB, 0x140000000 bytes, gives high 1 and low 0x40000000. Folders and links
        // keep the zero from memset.
        data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
        data.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFF);
    }
    detail::FileTimes times;
    if (detail::TimesAt(dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW, times)) {
        data.ftCreationTime = times.creation;
        data.ftLastAccessTime = times.lastAccess;
        data.ftLastWriteTime = times.lastWrite;
    }
    return true;
}

}  // namespace

bool detail::MatchesFileWildcard(const WCHAR* pattern, const WCHAR* name) {
    if (!pattern || !name) return false;
    const std::u16string_view p(pattern), n(name);
    return Matches(Compile(p), p, n);
}

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData) {
    if (!fileName || !findData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::u16string_view whole(fileName);
    // Splits behind the last separator: "C:\t\d\*.pem" gives the folder "C:\t\d\" and the pattern
    // "*.pem". Wildcards in the folder part are not expanded.
    std::size_t cut = whole.size();
    while (cut > 0 && !IsSeparator(whole[cut - 1])) --cut;
    std::u16string folderPart(whole.substr(0, cut));
    const std::u16string pattern(whole.substr(cut));
    if (folderPart.empty() && whole.size() >= 2 && whole[1] == u':') {
        // "C:name": the drive's top folder.
        folderPart = std::u16string(whole.substr(0, 2)) + u"\\";
    }
    if (pattern.size() >= 2 && pattern[1] == u':' && folderPart.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (pattern.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::string folder;
    if (!detail::MapPath(folderPart.empty() ? u"." : folderPart.c_str(), folder)) return INVALID_HANDLE_VALUE;

    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        // Saved at once, as later calls may change errno. A file in the folder's place gives
        // ENOTDIR and counts as a missing path too.
        const int error = errno;
        SetLastError(error == ENOENT || error == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                         : detail::ErrorFromErrno(error, folder));
        return INVALID_HANDLE_VALUE;
    }
    std::vector<std::pair<std::u16string, std::string>> names;
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        // The upper-case form is the sort key, so "a.txt" comes before "B.txt". The name as on
        // disk goes along because fstatat needs its exact case.
        names.emplace_back(Upper(Utf8ToUtf16(e->d_name)), e->d_name);
    }
    std::sort(names.begin(), names.end());
    // Put in front after sorting, ".." first and then "." before it, so they lead the list
    // whatever else sorts low.
    names.insert(names.begin(), {{u"..", ".."}});
    names.insert(names.begin(), {{u".", "."}});

    auto find = std::make_shared<FindObject>();
    const auto compiled = Compile(pattern);
    for (const auto& [upper, name] : names) {
        if (!Matches(compiled, pattern, Utf8ToUtf16(name))) continue;
        WIN32_FIND_DATAW data;
        // Uses the descriptor of the open folder, so closedir has to wait until the loop is done.
        if (FillEntry(::dirfd(dir), folder, name, data)) find->entries.push_back(data);
    }
    ::closedir(dir);
    if (find->entries.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    *findData = find->entries[0];
    // Entry 0 has just been handed out.
    find->next = 1;
    HANDLE handle = InsertHandle(find);
    // Callers test for INVALID_HANDLE_VALUE, so a null handle is translated.
    if (!handle) return INVALID_HANDLE_VALUE;
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW findData) {
    auto find = ReferenceHandleAs<FindObject>(handle);
    if (!find) return FALSE;
    if (!findData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // next stays where it is at the end, so further calls keep failing the same way.
    if (find->next >= find->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *findData = find->entries[find->next++];
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL FindClose(HANDLE handle) {
    // Makes sure that this is a find handle, since CloseHandle would close other kinds as well.
    if (!ReferenceHandleAs<FindObject>(handle)) return FALSE;
    return CloseHandle(handle);
}

}  // namespace win

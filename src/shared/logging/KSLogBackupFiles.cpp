#include "shared/logging/KSLogBackupFiles.h"

#include "platform/file/File.h"
#include "platform/rt/Clock.h"
#include "platform/sync/Handle.h"
#include "platform/text/Printf.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <string>

namespace {

constexpr std::size_t kFolderChars = 261;
constexpr std::size_t kPathChars = 262;

void CopyText(win::WCHAR* out, std::size_t capacity, const std::u16string& text) {
    const std::size_t n = std::min(text.size(), capacity - 1);
    std::char_traits<win::WCHAR>::copy(out, text.data(), n);
    out[n] = 0;
}

bool Exists(const std::u16string& path) {
    return win::GetFileAttributesW(path.c_str()) != win::INVALID_FILE_ATTRIBUTES;
}

bool IsDigit(win::WCHAR c) { return c >= u'0' && c <= u'9'; }

}  // namespace

KSLogBackupFiles::KSLogBackupFiles(int filesToKeep, const win::WCHAR* folder, const win::WCHAR* prefix)
    : m_filesToKeep(filesToKeep) {
    std::u16string f = folder ? folder : u"";
    if (f.size() > kFolderChars - 2) f.resize(kFolderChars - 2);
    if (f.empty() || f.back() != u'\\') f += u'\\';
    CopyText(m_folder, kFolderChars, f);
    if (prefix) CopyText(m_prefix, sizeof m_prefix / sizeof m_prefix[0], prefix);
}

KSLogBackupFiles::~KSLogBackupFiles() = default;

void KSLogBackupFiles::Clear() { m_entries.clear(); }

bool KSLogBackupFiles::IsBackupName(const win::WCHAR* name) const {
    if (!name) return false;
    const std::size_t prefixLength = win::wcslen(m_prefix);
    const std::size_t length = win::wcslen(name);
    if (length < prefixLength + 14 + 4) return false;
    if (win::_wcsnicmp(name, m_prefix, prefixLength) != 0) return false;
    const win::WCHAR* p = name + prefixLength;
    for (int i = 0; i < 14; ++i, ++p)
        if (!IsDigit(*p)) return false;
    if (win::_wcsnicmp(p, u".bak", 4) != 0) return false;
    p += 4;
    if (!*p) return true;
    if (*p == u'0') return false;  // the counter starts at 1
    for (; *p; ++p)
        if (!IsDigit(*p)) return false;
    return true;
}

int KSLogBackupFiles::NameOrder(const win::WCHAR* a, const win::WCHAR* b) const {
    // Both are folder + a backup name: compare the 14 digits, then the counter as a number.
    const std::size_t skip = win::wcslen(m_folder) + win::wcslen(m_prefix);
    const std::u16string_view na = std::u16string_view(a).substr(std::min(skip, win::wcslen(a)));
    const std::u16string_view nb = std::u16string_view(b).substr(std::min(skip, win::wcslen(b)));
    const int stamp = na.substr(0, 14).compare(nb.substr(0, 14));
    if (stamp != 0) return stamp;
    auto counter = [](std::u16string_view name) {
        long long n = 0;
        for (std::size_t i = std::min<std::size_t>(18, name.size()); i < name.size() && IsDigit(name[i]); ++i)
            n = std::min<long long>(n * 10 + (name[i] - u'0'), 1LL << 40);
        return n;
    };
    const long long ca = counter(na);
    const long long cb = counter(nb);
    return ca < cb ? -1 : ca > cb ? 1 : 0;
}

bool KSLogBackupFiles::Scan() {
    Clear();
    if (m_archiveType != 1) return true;
    m_entries.reserve(static_cast<std::size_t>(std::max(m_filesToKeep, 0)) + 1);

    // Only this list's own names: other programs' backups in the same folder are never ours to
    // delete. The counter may pass 9, so the name test does the matching, not the pattern.
    std::u16string pattern = std::u16string(m_folder) + m_prefix + u"*";
    win::WIN32_FIND_DATAW data;
    win::HANDLE find = win::FindFirstFileW(pattern.c_str(), &data);
    if (find == win::INVALID_HANDLE_VALUE) return false;
    std::vector<std::unique_ptr<Entry>> found;
    do {
        if (data.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) continue;
        if (!IsBackupName(data.cFileName)) continue;
        const std::u16string path = std::u16string(m_folder) + data.cFileName;
        if (path.size() >= kPathChars) continue;
        auto entry = std::make_unique<Entry>();
        CopyText(entry->path, kPathChars, path);
        entry->created = data.ftCreationTime;
        found.push_back(std::move(entry));
    } while (win::FindNextFileW(find, &data));
    win::FindClose(find);
    if (found.empty()) return false;
    // Added oldest first, so the trimming in Add removes the oldest backups and never a newer
    // one that the search happened to list earlier. Files made within one tick of the file
    // system's clock share a creation time; their names (time stamp, then counter) order them.
    std::stable_sort(found.begin(), found.end(), [this](const auto& a, const auto& b) {
        const win::LONG byTime = win::CompareFileTime(&a->created, &b->created);
        if (byTime != 0) return byTime < 0;
        return NameOrder(a->path, b->path) < 0;
    });
    for (auto& entry : found) Add(std::move(entry));
    return true;
}

void KSLogBackupFiles::DropOldest() {
    if (m_entries.empty()) return;
    win::DeleteFileW(m_entries.front()->path);  // dropped from the list even when this fails
    m_entries.erase(m_entries.begin());
}

bool KSLogBackupFiles::Add(std::unique_ptr<Entry> entry) {
    if (!entry) return true;
    if (m_filesToKeep > 0)
        while (!m_entries.empty() && static_cast<int>(m_entries.size()) >= m_filesToKeep) DropOldest();
    // After entries of the same creation time: the list is filled oldest first, so among equal
    // times the one added later is the newer backup and must not be the first to go.
    auto at = std::upper_bound(m_entries.begin(), m_entries.end(), entry,
                               [](const std::unique_ptr<Entry>& added, const std::unique_ptr<Entry>& listed) {
                                   return win::CompareFileTime(&added->created, &listed->created) < 0;
                               });
    m_entries.insert(at, std::move(entry));
    return true;
}

void KSLogBackupFiles::SetFilesToKeep(int count) {
    // Keeps `count` backups: the list holds exactly as many as Add leaves.
    if (count > 0)
        while (static_cast<int>(m_entries.size()) > count) DropOldest();
    m_entries.reserve(static_cast<std::size_t>(std::max(count, 0)) + 1);
    m_filesToKeep = count;
}

bool KSLogBackupFiles::Rotate(win::HANDLE* file, const win::WCHAR* logPath, bool overwrite) {
    if (!file || !logPath) return false;
    if (*file && *file != win::INVALID_HANDLE_VALUE) win::CloseHandle(*file);
    *file = win::INVALID_HANDLE_VALUE;
    bool backedUp = true;
    if (!overwrite) backedUp = Backup(logPath);
    *file = win::CreateFileW(logPath, win::GENERIC_WRITE,
                             win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE, nullptr,
                             overwrite ? win::TRUNCATE_EXISTING : win::OPEN_ALWAYS, win::FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    if (*file != win::INVALID_HANDLE_VALUE) {
        win::LARGE_INTEGER zero{};
        win::SetFilePointerEx(*file, zero, nullptr, win::FILE_END);
    }
    return backedUp && *file != win::INVALID_HANDLE_VALUE;
}

bool KSLogBackupFiles::Backup(const win::WCHAR* logPath) {
    if (!logPath) return false;
    win::SYSTEMTIME t;
    win::GetLocalTime(&t);
    win::WCHAR stamp[32];
    win::_snwprintf(stamp, 32, u"%.4d%0.2d%0.2d%0.2d%0.2d%0.2d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                    t.wSecond);
    const std::u16string base = std::u16string(m_folder) + m_prefix + stamp + u".bak";
    std::u16string path = base;
    for (int n = 1; Exists(path); ++n) {
        win::WCHAR counter[16];
        win::_snwprintf(counter, 16, u"%d", n);
        path = base + counter;
    }
    if (path.size() >= kPathChars) return false;
    if (!win::MoveFileW(logPath, path.c_str())) return false;

    win::HANDLE backup = win::CreateFileW(path.c_str(), win::GENERIC_READ,
                                          win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                                          nullptr, win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (backup == win::INVALID_HANDLE_VALUE) return false;
    auto entry = std::make_unique<Entry>();
    CopyText(entry->path, kPathChars, path);
    const bool timed = win::GetFileTime(backup, &entry->created, nullptr, nullptr);
    win::CloseHandle(backup);
    if (!timed) return false;
    if (m_archiveType == 1) Add(std::move(entry));
    return true;
}

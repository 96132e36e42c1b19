#include "platform/file/Path.h"

#include "platform/file/FileInternal.h"

#include "platform/rt/Module.h"
#include "platform/rt/Root.h"
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace win {
namespace {

bool IsSeparator(WCHAR c) { return c == u'\\' || c == u'/'; }

bool IsDriveLetter(WCHAR c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string Join(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// The entry of a folder whose name matches without case, or empty; folderMissing tells when the
// folder itself could not be read.
std::string FindNoCase(const std::string& folder, const std::string& name, bool* folderMissing = nullptr) {
    DIR* dir = ::opendir(folder.empty() ? "/" : folder.c_str());
    if (folderMissing) *folderMissing = dir == nullptr && (errno == ENOENT || errno == ENOTDIR);
    if (!dir) return {};
    const std::u16string wanted = Utf8ToUtf16(name);
    std::string found;
    while (dirent* e = ::readdir(dir)) {
        const std::u16string candidate = Utf8ToUtf16(e->d_name);
        if (_wcsicmp(candidate.c_str(), wanted.c_str()) == 0) {
            found = e->d_name;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

std::string CurrentFolder() {
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    return ec ? std::string("/") : cwd;
}

// Root without a trailing separator, lexically normal, so prefixes compare reliably.
std::string NormalRoot() {
    std::string root = std::filesystem::path(PlatformRoot()).lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

// Components that opens found before: the folder found plus the name as asked, mapped to the
// path found. Opening a file would otherwise look at every folder on its way, and read whole
// folders for names of another case. Small: dropped whole when full. An entry can go out of date
// (a file or folder removed, renamed, made anew with another case); an open that then misses
// its file forgets the entries on its way and maps the path afresh (MapPathForOpen).
class FoundComponents {
public:
    bool Find(const std::string& asked, std::string& found) {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_found.find(asked);
        if (it == m_found.end()) return false;
        found = it->second;
        return true;
    }
    void Keep(const std::string& asked, const std::string& found) {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_found.size() >= kMaxEntries) m_found.clear();
        m_found.insert_or_assign(asked, found);
    }
    // Drops every entry that found a folder on the path's way, or the path itself.
    void ForgetOnWay(const std::string& path) {
        std::lock_guard<std::mutex> g(m_lock);
        for (auto it = m_found.begin(); it != m_found.end();) {
            const std::string& f = it->second;
            const bool onWay = path.compare(0, f.size(), f) == 0 &&
                               (path.size() == f.size() || path[f.size()] == '/' || f.back() == '/');
            it = onWay ? m_found.erase(it) : std::next(it);
        }
    }
private:
    static constexpr std::size_t kMaxEntries = 256;
    std::mutex m_lock;
    std::unordered_map<std::string, std::string> m_found;
};

FoundComponents& Found() {
    static auto* found = new FoundComponents;  // opens run until the very end of the process
    return *found;
}

enum class Mapping {
    plain,   // look at the file system only
    cached,  // take what the cache holds, keep what is found
    afresh,  // look at the file system, keep what is found
};

struct Mapped {
    std::string path;  // empty: cannot be mapped (last error set)
    bool lastFromCache = false;  // the last component came from the cache, unchecked
    bool staleFolder = false;    // a folder taken from the cache is no longer there
};

Mapped MapWindowsPath(std::u16string_view path, Mapping how);

std::mutex& ModuleLock() {
    static std::mutex m;
    return m;
}
std::u16string& ModuleOverride() {
    static std::u16string path;
    return path;
}

// The running program's Z: path under its image name, read once: a process's program file stays
// the same for its life, and the logger asks for it on every line. Empty when it cannot be read.
const std::u16string& ProgramPath() {
    static const std::u16string path = [] {
        std::error_code ec;
        std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        const std::string deleted = " (deleted)";
        if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
            exe.resize(exe.size() - deleted.size());
        if (ec || exe.empty()) return std::u16string();
        std::u16string z = ToZPath(exe);
        const std::size_t slash = z.find_last_of(u'\\');
        return z.substr(0, slash + 1) + ImageNameOf(z.substr(slash + 1));
    }();
    return path;
}

}  // namespace

std::string DriveFolder(WCHAR letter) {
    const char lower = static_cast<char>(towlower(letter));
    if (lower == 'z') return "/";
    return NormalRoot() + "/drive_" + lower;
}

std::string ToLinuxPath(std::u16string_view path) { return MapWindowsPath(path, Mapping::plain).path; }

namespace {

Mapped MapWindowsPath(std::u16string_view path, Mapping how) {
    // Win32 file-namespace prefixes: "\\?\C:\x" and "\??\C:\x" mean "C:\x".
    if (path.size() >= 4 && IsSeparator(path[0]) && (IsSeparator(path[1]) || path[1] == u'?') &&
        path[2] == u'?' && IsSeparator(path[3])) {
        path.remove_prefix(4);
        if (path.size() >= 4 && _wcsnicmp(std::u16string(path.substr(0, 4)).c_str(), u"UNC\\", 4) == 0) {
            SetLastError(ERROR_BAD_NETPATH);
            return {};
        }
    }
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        // \\server\share and \\.\device have no Linux counterpart here.
        SetLastError(path.size() >= 3 && path[2] == u'.' ? ERROR_INVALID_NAME : ERROR_BAD_NETPATH);
        return {};
    }

    std::string base;
    std::u16string relative;  // a path without a drive, put under the current folder
    std::u16string_view rest = path;
    bool fromCache = false;  // some folder of the result came from the cache
    if (path.size() >= 2 && path[1] == u':' && IsDriveLetter(path[0])) {
        base = DriveFolder(path[0]);
        if (towlower(path[0]) == u'c') {
            std::string known;
            if (how == Mapping::cached && Found().Find(base, known)) {
                fromCache = true;
            } else {
                std::error_code ec;
                std::filesystem::create_directories(base, ec);
                if (!ec && how != Mapping::plain) Found().Keep(base, base);
            }
        }
        rest = path.substr(2);
    } else if (!path.empty() && IsSeparator(path[0])) {
        base = "/";
    } else {
        base = "/";
        relative = Utf8ToUtf16(CurrentFolder()) + u"/" + std::u16string(path);
        rest = relative;
    }

    // Fold the components first, so ".." stops at the drive's top as Windows does.
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && IsSeparator(rest[i])) ++i;
        std::size_t j = i;
        while (j < rest.size() && !IsSeparator(rest[j])) ++j;
        if (j > i) {
            std::u16string_view part = rest.substr(i, j - i);
            if (part == u"..") {
                if (!parts.empty()) parts.pop_back();
            } else if (part != u".") {
                parts.push_back(Utf16ToUtf8(part));
            }
        }
        i = j;
    }

    Mapped result;
    result.lastFromCache = fromCache;  // a drive's folder alone
    std::string out = base;
    bool lookup = true;  // once a component is missing, nothing below it can exist
    for (const std::string& part : parts) {
        std::string next = Join(out, part);
        result.lastFromCache = false;
        std::string known;
        if (lookup && how == Mapping::cached && Found().Find(next, known)) {
            next = std::move(known);
            fromCache = result.lastFromCache = true;
        } else if (lookup) {
            const std::string asked = next;
            if (Exists(next)) {
                if (how != Mapping::plain) Found().Keep(asked, next);
            } else {
                bool folderMissing = false;
                const std::string real = FindNoCase(out, part, &folderMissing);
                if (folderMissing && fromCache) {
                    result.staleFolder = true;
                    result.path = out;
                    return result;
                }
                if (real.empty()) {
                    lookup = false;
                } else {
                    next = Join(out, real);
                    if (how != Mapping::plain) Found().Keep(asked, next);
                }
            }
        }
        out = std::move(next);
    }
    result.path = std::move(out);
    return result;
}

}  // namespace

namespace detail {

bool MapPathForOpen(LPCWSTR path, OpenTarget& target) {
    target = OpenTarget{};
    if (!PathGiven(path)) return false;
    Mapped mapped = MapWindowsPath(path, Mapping::cached);
    bool again = mapped.staleFolder;
    if (!again && !mapped.path.empty()) {
        if (::stat(mapped.path.c_str(), &target.st) == 0) {
            target.exists = true;
        } else {
            target.error = errno;
            // Only a component taken from the cache went unchecked by the mapping itself.
            again = mapped.lastFromCache && (target.error == ENOENT || target.error == ENOTDIR);
        }
    }
    if (again) {
        Found().ForgetOnWay(mapped.path);
        mapped = MapWindowsPath(path, Mapping::afresh);
        if (!mapped.path.empty()) {
            target.exists = ::stat(mapped.path.c_str(), &target.st) == 0;
            target.error = target.exists ? 0 : errno;
        }
    }
    target.path = std::move(mapped.path);
    return !target.path.empty();  // the mapping has set the error
}

}  // namespace detail

std::u16string ToZPath(std::string_view linuxPath) {
    std::filesystem::path p(linuxPath);
    if (p.is_relative()) p = std::filesystem::path(CurrentFolder()) / p;
    std::string text = p.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    std::u16string out = u"Z:" + Utf8ToUtf16(text);
    std::replace(out.begin(), out.end(), u'/', u'\\');
    return out;
}

std::u16string ToWindowsPath(std::string_view linuxPath) {
    std::u16string z = ToZPath(linuxPath);
    const std::u16string root = ToZPath(NormalRoot()) + u"\\drive_";
    // "Z:\<root>\drive_x" or "Z:\<root>\drive_x\..." with x a drive letter other than z.
    if (z.size() >= root.size() + 1 && z.compare(0, root.size(), root) == 0) {
        const WCHAR letter = z[root.size()];
        const bool ends = z.size() == root.size() + 1 || z[root.size() + 1] == u'\\';
        if (letter >= u'a' && letter < u'z' && ends) {
            std::u16string out(1, towupper(letter));
            out += u':';
            std::u16string tail = z.substr(root.size() + 1);
            out += tail.empty() ? u"\\" : tail;
            return out;
        }
    }
    return z;
}

std::u16string ImageNameOf(std::u16string_view fileName) {
    std::u16string name(fileName);
    if (name.size() < 4 || _wcsicmp(name.c_str() + name.size() - 4, u".exe") != 0) name += u".exe";
    return name;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    std::u16string path;
    if (module != nullptr && module != GetModuleHandleW(nullptr)) {
        // A shared library of ours: its file as it is named (they carry .dll or .cpl).
        Dl_info info{};
        if (::dladdr(module, &info) == 0 || info.dli_fbase != module || !info.dli_fname || !*info.dli_fname) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        std::error_code ec;
        const std::string file = std::filesystem::weakly_canonical(info.dli_fname, ec).string();
        path = ToZPath(ec ? std::string(info.dli_fname) : file);
    } else {
        std::lock_guard<std::mutex> g(ModuleLock());
        path = ModuleOverride();
    }
    if (path.empty()) {
        path = ProgramPath();
        if (path.empty()) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return 0;
        }
    }
    if (fileName == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() >= size) {
        std::copy_n(path.data(), size - 1, fileName);
        fileName[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::copy(path.begin(), path.end(), fileName);
    fileName[path.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}

namespace test {
void SetModuleFileName(std::u16string_view path) {
    std::lock_guard<std::mutex> g(ModuleLock());
    ModuleOverride() = std::u16string(path);
}
}  // namespace test

}  // namespace win

#include "platform/file/Path.h"

#include "platform/rt/Module.h"
#include "platform/rt/Root.h"
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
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

// The entry of a folder whose name matches without case, or empty.
std::string FindNoCase(const std::string& folder, const std::string& name) {
    DIR* dir = ::opendir(folder.empty() ? "/" : folder.c_str());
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

std::mutex& ModuleLock() {
    static std::mutex m;
    return m;
}
std::u16string& ModuleOverride() {
    static std::u16string path;
    return path;
}

}  // namespace

std::string DriveFolder(WCHAR letter) {
    const char lower = static_cast<char>(towlower(letter));
    if (lower == 'z') return "/";
    return NormalRoot() + "/drive_" + lower;
}

std::string ToLinuxPath(std::u16string_view path) {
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
    if (path.size() >= 2 && path[1] == u':' && IsDriveLetter(path[0])) {
        base = DriveFolder(path[0]);
        if (towlower(path[0]) == u'c') {
            std::error_code ec;
            std::filesystem::create_directories(base, ec);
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

    std::string out = base;
    bool lookup = true;  // once a component is missing, nothing below it can exist
    for (const std::string& part : parts) {
        std::string next = Join(out, part);
        if (lookup && !Exists(next)) {
            const std::string real = FindNoCase(out, part);
            if (real.empty())
                lookup = false;
            else
                next = Join(out, real);
        }
        out = std::move(next);
    }
    return out;
}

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
        std::error_code ec;
        std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        const std::string deleted = " (deleted)";
        if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
            exe.resize(exe.size() - deleted.size());
        if (ec || exe.empty()) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return 0;
        }
        path = ToZPath(exe);
        const std::size_t slash = path.find_last_of(u'\\');
        path = path.substr(0, slash + 1) + ImageNameOf(path.substr(slash + 1));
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

/*
 * Turns each known folder into a fixed Windows-form path under C:, makes the matching Linux folder
 * and hands the path back, as a string or through Win32-style buffer calls. The per-user folders
 * hang off one profile path worked out from the effective user id. Creation is tried again on
 * every call, so a folder removed while the program runs comes back at the next request. A
 * creation error is dropped, so a returned path is no proof that the folder exists.
 */
#include "platform/file/KnownFolders.h"

#include "platform/file/Path.h"
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace win {
namespace {

std::u16string ProfileFolder() {
    const uid_t uid = ::geteuid();
    if (uid == 0) return u"C:\\Windows\\System32\\config\\systemprofile";
    std::string name;
    // Holds the strings that pw points to, so the name is copied out before the buffer goes.
    std::vector<char> buffer(16384);
    passwd pw;
    passwd* found = nullptr;
    // A user without an entry gives 0 with found left null, so both are tested; uid 1234 would
    // then get C:\Users\1234.
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found)
        name = found->pw_name;
    else
        name = std::to_string(uid);
    return u"C:\\Users\\" + Utf8ToUtf16(name);
}

}  // namespace

std::u16string KnownFolderPath(KnownFolder folder) {
    std::u16string path;
    switch (folder) {
        case KnownFolder::Windows: path = u"C:\\Windows"; break;
        case KnownFolder::System: path = u"C:\\Windows\\System32"; break;
        case KnownFolder::ProgramFiles: path = u"C:\\Program Files"; break;
        case KnownFolder::ProgramFilesX86: path = u"C:\\Program Files (x86)"; break;
        case KnownFolder::ProgramFilesCommon: path = u"C:\\Program Files\\Common Files"; break;
        case KnownFolder::ProgramData: path = u"C:\\ProgramData"; break;
        case KnownFolder::Profile: path = ProfileFolder(); break;
        case KnownFolder::RoamingAppData: path = ProfileFolder() + u"\\AppData\\Roaming"; break;
        case KnownFolder::LocalAppData: path = ProfileFolder() + u"\\AppData\\Local"; break;
        case KnownFolder::Temp:
            path = ::geteuid() == 0 ? u"C:\\Windows\\Temp" : ProfileFolder() + u"\\AppData\\Local\\Temp";
            break;
    }
    std::error_code ec;
    std::filesystem::create_directories(ToLinuxPath(path), ec);
    return path;
}

namespace {

UINT CopyFolder(KnownFolder folder, LPWSTR buffer, UINT size) {
    const std::u16string path = KnownFolderPath(folder);
    const auto length = static_cast<UINT>(path.size());
    // A size equal to length lacks room for the terminator: for the 10 characters of C:\Windows,
    // size 10 returns 11, and size 11 copies and returns 10.
    if (!buffer || size <= length) return length + 1;
    std::char_traits<WCHAR>::copy(buffer, path.data(), path.size());
    buffer[length] = 0;
    return length;
}

}  // namespace

UINT GetSystemWindowsDirectoryW(LPWSTR buffer, UINT size) { return CopyFolder(KnownFolder::Windows, buffer, size); }

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) { return CopyFolder(KnownFolder::System, buffer, size); }

BOOL GetProfilesDirectoryW(LPWSTR buffer, LPDWORD size) {
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::u16string path = u"C:\\Users";
    std::error_code ec;
    std::filesystem::create_directories(ToLinuxPath(path), ec);
    const auto need = static_cast<DWORD>(path.size() + 1);
    if (!buffer || *size < need) {
        *size = need;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // need is 9 for the 8 characters of C:\Users, so this copy brings the terminator along.
    std::char_traits<WCHAR>::copy(buffer, path.c_str(), need);
    *size = need;
    return TRUE;
}

}  // namespace win

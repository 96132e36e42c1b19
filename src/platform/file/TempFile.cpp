/*
 * Finds the account's temporary folder and makes names for files in it, following the kernel32
 * calls. GetTempPathW tightens the folder's mode and returns its path. GetTempFileNameW either
 * just formats a name from a given number or, for 0, tries numbers until it has created a new
 * file, so that the file's existence reserves the name.
 */
#include "platform/file/TempFile.h"

#include "platform/file/KnownFolders.h"
#include "platform/file/Path.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace win {
namespace {

constexpr DWORD kErrorDirectory = 267;  // ERROR_DIRECTORY

// Uppercase hex without padding, built from the lowest digit up: 0x1F puts down F, then 1 before
// it. The do loop makes 0 come out as "0" instead of an empty string.
std::u16string Hex(UINT n) {
    static const char16_t digits[] = u"0123456789ABCDEF";
    std::u16string s;
    do {
        s.insert(s.begin(), digits[n & 15]);
        n >>= 4;
    } while (n);
    return s;
}

}  // namespace

DWORD GetTempPathW(DWORD bufferChars, LPWSTR buffer) {
    const std::u16string folder = KnownFolderPath(KnownFolder::Temp);
    // Private to its account: nobody else may list it or place files in it.
    const std::string linux = ToLinuxPath(folder);
    struct stat st;
    // lstat does not follow a link, so a link in the folder's place is left alone, as is a folder
    // owned by another account.
    if (::lstat(linux.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777) != 0700)
        ::chmod(linux.c_str(), 0700);
    const std::u16string path = folder + u"\\";
    // Counts the terminator, while the length returned on success does not.
    const DWORD need = static_cast<DWORD>(path.size() + 1);
    if (!buffer || bufferChars < need) return need;
    std::memcpy(buffer, path.c_str(), need * sizeof(WCHAR));
    return need - 1;
}

UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR tempFileName) {
    if (!path || !tempFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string base(path);
    if (base.empty() || (base.back() != u'\\' && base.back() != u'/')) base += u'\\';
    if (prefix) base += std::u16string(prefix).substr(0, 3);
    auto nameOf = [&](UINT n) { return base + Hex(n) + u".TMP"; };
    auto put = [&](const std::u16string& name) {
        if (name.size() >= static_cast<std::size_t>(MAX_PATH)) {
            SetLastError(ERROR_BUFFER_OVERFLOW);
            return false;
        }
        std::memcpy(tempFileName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
        return true;
    };
    if (unique != 0) {
        // As 0 is the failure result, a number whose low 16 bits are 0, such as 0x10000, becomes
        // 1.
        unique &= 0xFFFF;
        if (unique == 0) unique = 1;
        return put(nameOf(unique)) ? unique : 0;
    }
    const std::string folder = ToLinuxPath(path);
    struct stat st;
    if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(kErrorDirectory);
        return 0;
    }
    UINT n = static_cast<UINT>(GetTickCount64() & 0xFFFF);
    // Each try takes the next nonzero number, wrapping from 0xFFFF to 1, so 0xFFFF tries go once
    // through every possible number.
    for (UINT tries = 0; tries < 0xFFFF; ++tries, n = (n + 1) & 0xFFFF) {
        if (n == 0) n = 1;
        const std::u16string name = nameOf(n);
        if (name.size() >= static_cast<std::size_t>(MAX_PATH)) {
            SetLastError(ERROR_BUFFER_OVERFLOW);
            return 0;
        }
        const std::string linux = ToLinuxPath(name);
        if (linux.empty()) {
            SetLastError(ERROR_INVALID_NAME);
            return 0;
        }
        // With O_CREAT and O_EXCL, an existing name fails with EEXIST, even a dangling link.
        // Testing and creating are one step, so two callers cannot both get the same name.
        int fd = ::open(linux.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            put(name);
            return n;
        }
        // Only a taken name is worth another number; other errors would most likely meet the next
        // name too.
        if (errno != EEXIST) {
            SetLastError(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
            return 0;
        }
    }
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}

}  // namespace win

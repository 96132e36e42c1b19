#include "platform/file/AppendFile.h"

#include "platform/file/FileInternal.h"
#include "platform/file/Path.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace win {
namespace {

bool Missing(int error) { return error == ENOENT || error == ENOTDIR; }

// A read-only file is not written, even by an administrator, as on Windows.
bool Writable(const struct stat& st) { return !S_ISREG(st.st_mode) || (st.st_mode & 0222) != 0; }

}  // namespace

AppendFile::~AppendFile() { Close(); }

void AppendFile::SetPath(std::u16string path) {
    Close();
    m_path = std::move(path);
    m_linux.clear();
}

int AppendFile::OpenMapped(int flags) {
    if (m_path.empty()) {
        errno = ENOENT;
        return -1;
    }
    bool fresh = false;
    if (m_linux.empty()) {
        m_linux = ToLinuxPath(m_path);
        fresh = true;
    }
    for (;;) {
        if (m_linux.empty()) {
            errno = ENOENT;  // cannot be mapped
            return -1;
        }
        const int fd = ::open(m_linux.c_str(), flags | O_WRONLY | O_APPEND | O_CLOEXEC, 0666);
        if (fd >= 0 || fresh || !Missing(errno)) return fd;
        // Gone since it was mapped: it may be back under another case, or its folder may be.
        m_linux = ToLinuxPath(m_path);
        fresh = true;
    }
}

std::optional<std::uint64_t> AppendFile::OpenExisting() {
    Close();
    const int fd = OpenMapped(0);
    struct stat st;
    if (fd < 0) {
        // There but not to be opened for writing: measured by its name.
        if (Missing(errno) || m_linux.empty() || ::stat(m_linux.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            return std::nullopt;
        return static_cast<std::uint64_t>(st.st_size);
    }
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    if (Writable(st))
        Keep(fd, st);
    else
        ::close(fd);
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::uint64_t> AppendFile::Reopen() {
    // While the file is open its inode cannot be reused, so the same device and inode at the
    // path is this very file: not renamed, deleted or replaced meanwhile.
    struct stat st;
    if (m_fd >= 0 && !m_linux.empty() && ::stat(m_linux.c_str(), &st) == 0 &&
        static_cast<std::uint64_t>(st.st_dev) == m_device && static_cast<std::uint64_t>(st.st_ino) == m_inode &&
        Writable(st))
        return static_cast<std::uint64_t>(st.st_size);
    return OpenExisting();
}

void AppendFile::Keep(int fd, const struct stat& st) {
    m_fd = fd;
    m_device = static_cast<std::uint64_t>(st.st_dev);
    m_inode = static_cast<std::uint64_t>(st.st_ino);
}

bool AppendFile::Open() {
    Close();
    const int fd = OpenMapped(O_CREAT);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !Writable(st)) {
        ::close(fd);
        return false;
    }
    Keep(fd, st);
    return true;
}

bool AppendFile::Append(std::u16string_view text) {
    if (m_fd < 0) return false;
    std::string bytes;
    detail::AppendBytes(bytes, text, true);
    return detail::WriteAll(m_fd, bytes.data(), bytes.size());
}

bool AppendFile::AppendBytes(std::string_view bytes, std::size_t& written) {
    written = 0;
    return m_fd >= 0 && detail::WriteAll(m_fd, bytes.data(), bytes.size(), written);
}

void AppendFile::ToBytes(std::string& out, std::u16string_view text) { detail::AppendBytes(out, text, true); }

void AppendFile::Close() {
    if (m_fd < 0) return;
    ::close(m_fd);
    m_fd = -1;
}

}  // namespace win

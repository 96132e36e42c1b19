/*
 * Implements the Win32 file calls on Linux paths and descriptors. Names are first mapped to Linux
 * paths, and errno values are turned into Win32 errors. CreateFileW opens a descriptor, enters it
 * in a share table kept for the process and wraps it in a FileObject behind a handle; the object's
 * destructor takes the entry out and closes the descriptor. Calls on a handle look the object up
 * again, while deleting and moving by name ask the same table whether an open handle forbids it.
 * Openings made by other processes are not in that table.
 */
#include "platform/file/File.h"

#include "platform/file/Devices.h"

#include "platform/file/FileInternal.h"
#include "platform/file/Path.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Stream.h"
#include "platform/text/Text.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace win {

// ---- shared helpers ----------------------------------------------------------------------

namespace detail {

// Unix time starts 11644473600 seconds after 1601, so second 0 becomes 116444736000000000 ticks.
// Nanoseconds are cut to whole ticks: 250 ns adds 2.
FILETIME ToFileTime(std::int64_t seconds, std::int64_t nanoseconds) {
    // 100-ns intervals since 1601-01-01.
    const std::int64_t ticks = (seconds + 11644473600LL) * 10000000LL + nanoseconds / 100;
    // A time before 1601 would wrap to a huge unsigned value, so it becomes 0.
    const auto u = static_cast<std::uint64_t>(ticks < 0 ? 0 : ticks);
    return FILETIME{static_cast<DWORD>(u & 0xFFFFFFFFu), static_cast<DWORD>(u >> 32)};
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
std::string ParentOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Takes the error by value because the ENOENT case calls stat, which can overwrite errno. The path
// matters for that case alone, so calls that have just a handle pass an empty one.
DWORD ErrorFromErrno(int error, const std::string& path) {
    switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: {
        struct stat st;
        // Windows tells a missing file in an existing folder from a missing folder.
        const std::string parent = ParentOf(path);
        return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                        : ERROR_PATH_NOT_FOUND;
    }
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF: return ERROR_ACCESS_DENIED;
    default: return ERROR_INVALID_FUNCTION;
    }
}

bool PathGiven(LPCWSTR path) {
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (*path == 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    return true;
}

// An empty result stands for failure. The last error is then already set, so callers return at
// once without setting their own.
bool MapPath(LPCWSTR path, std::string& linux) {
    if (!PathGiven(path)) return false;
    linux = ToLinuxPath(path);
    return !linux.empty();  // ToLinuxPath has set the error
}

// Expects st from lstat; with stat a link would look like its target and lose the reparse flag.
// The target is looked up just to add the directory flag, so a dangling link is a plain reparse
// point.
DWORD AttributesOf(const std::string& path, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) {
        struct stat target;
        const bool folder = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        return FILE_ATTRIBUTE_REPARSE_POINT | (folder ? FILE_ATTRIBUTE_DIRECTORY : 0);
    }
    DWORD attributes = 0;
    if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
    // Read-only means that nobody has a write bit: 0444 counts, 0644 does not.
    if ((st.st_mode & 0222) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

}  // namespace detail

namespace {

using detail::AttributesOf;
using detail::ErrorFromErrno;
using detail::MapPath;

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Reads errno, so it has to come straight after the failed call.
BOOL FailErrno(const std::string& path) { return Fail(ErrorFromErrno(errno, path)); }

// ---- share modes -------------------------------------------------------------------------

constexpr DWORD kReadRights = GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL | FILE_READ_DATA;
constexpr DWORD kWriteRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
// GENERIC_ALL is in all three sets, so that single bit counts as reading, writing and deleting.
constexpr DWORD kDeleteRights = DELETE | GENERIC_ALL;

// Both fields use the FILE_SHARE_* bits, so what one opening does can be masked directly against
// what another allows.
struct Opening {
    DWORD access;  // FILE_SHARE_* bits of what it does: read, write, delete
    DWORD share;
};

// What the process has open, by file identity.
struct ShareTable {
    std::mutex lock;
    // Keyed by device and inode, so two names of one file, such as hard links, meet in the same
    // entries. It is a multimap because a file can be open several times at once.
    std::multimap<std::pair<dev_t, ino_t>, Opening> open;
};

ShareTable& Shares() {
    static ShareTable* table = new ShareTable;  // outlives handles closed at exit
    return *table;
}

// GENERIC_READ with DELETE gives FILE_SHARE_READ and FILE_SHARE_DELETE; a mask with none of these
// rights gives 0.
DWORD UsageOf(DWORD access) {
    DWORD usage = 0;
    if (access & kReadRights) usage |= FILE_SHARE_READ;
    if (access & kWriteRights) usage |= FILE_SHARE_WRITE;
    if (access & kDeleteRights) usage |= FILE_SHARE_DELETE;
    return usage;
}

// Each side must allow what the other does, whichever came first. A reader that shares only
// reading (access 1, share 1) clashes with a writer that shares everything (access 2, share 7),
// because 2 & ~1 is not 0.
bool Compatible(const Opening& a, const Opening& b) {
    return (a.access & ~b.share) == 0 && (b.access & ~a.share) == 0;
}

// Opens that neither read, write nor delete (attributes only) take no part in sharing.
bool CompatibleLocked(ShareTable& t, std::pair<dev_t, ino_t> key, const Opening& wanted) {
    if (wanted.access == 0) return true;
    // The caller holds the table's lock, since another thread could otherwise change the entries
    // during the walk.
    auto range = t.open.equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
        if (!Compatible(it->second, wanted)) return false;
    return true;
}

// May the process delete or rename this file, as DELETE access with every sharing allowed?
bool MayDelete(const struct stat& st) {
    // The wanted opening shares everything, so its half of the test passes and the answer depends
    // on whether each existing opening allows FILE_SHARE_DELETE.
    ShareTable& t = Shares();
    std::lock_guard<std::mutex> g(t.lock);
    return CompatibleLocked(t, {st.st_dev, st.st_ino},
                            Opening{FILE_SHARE_DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE});
}

bool ReadAll(int fd, char* data, std::size_t size, std::size_t& done);

// A file is a stream too: ReadFile/WriteFile reach it through StreamObject, and CreateProcessW
// can give its descriptor to a child as a standard handle.
class FileObject : public KernelObject, public StreamObject {
public:
    // Takes over the descriptor. An opening with any access must already be in the share table,
    // because the destructor takes one such entry out.
    FileObject(int fd, std::string path, dev_t dev, ino_t ino, Opening opening, DWORD access, bool deleteOnClose)
        : m_fd(fd), m_path(std::move(path)), m_key(dev, ino), m_opening(opening), m_access(access),
          m_deleteOnClose(deleteOnClose) {}
    // The descriptor is closed last: while it is open, the inode number cannot pass to a new file,
    // so the identity check before the deletion holds.
    ~FileObject() override {
        if (m_opening.access != 0) {
            ShareTable& t = Shares();
            std::lock_guard<std::mutex> g(t.lock);
            auto range = t.open.equal_range(m_key);
            for (auto it = range.first; it != range.second; ++it) {
                // Entries with equal bits are interchangeable, so any one of them may go. The loop
                // must stop there, as the erased iterator is no longer valid.
                if (it->second.access == m_opening.access && it->second.share == m_opening.share) {
                    t.open.erase(it);
                    break;
                }
            }
        }
        if (m_deleteOnClose) {
            struct stat st;
            // The path may name another file by now, for example after a rename. Only the file
            // that was opened is deleted.
            if (::lstat(m_path.c_str(), &st) == 0 && st.st_dev == m_key.first && st.st_ino == m_key.second)
                S_ISDIR(st.st_mode) ? ::rmdir(m_path.c_str()) : ::unlink(m_path.c_str());
        }
        ::close(m_fd);
    }
    const char* TypeName() const override { return "File"; }
    int Fd() const { return m_fd; }
    int Descriptor() const override { return m_fd; }
    // The count pointer must not be null; ReadFile passes a local one. A null buffer is accepted
    // for 0 bytes, and the end of the file is a success with a short or zero count.
    BOOL Read(void* buffer, DWORD bytesToRead, DWORD* bytesRead) override {
        if (!CanRead()) return Fail(ERROR_ACCESS_DENIED);
        if (!buffer && bytesToRead) return Fail(ERROR_INVALID_PARAMETER);
        std::size_t done = 0;
        if (!ReadAll(m_fd, static_cast<char*>(buffer), bytesToRead, done))
            return Fail(errno == EISDIR ? ERROR_INVALID_FUNCTION : ErrorFromErrno(errno, {}));
        *bytesRead = static_cast<DWORD>(done);
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    // The count is stored before the result is tested, so a write that fails halfway still reports
    // the bytes that went out.
    BOOL Write(const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten) override {
        if (!CanWrite()) return Fail(ERROR_ACCESS_DENIED);
        if (!buffer && bytesToWrite) return Fail(ERROR_INVALID_PARAMETER);
        std::size_t done = 0;
        const bool ok = detail::WriteAll(m_fd, static_cast<const char*>(buffer), bytesToWrite, done);
        *bytesWritten = static_cast<DWORD>(done);
        if (!ok) return Fail(ErrorFromErrno(errno, {}));
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    // Tests the access that was asked for, not the descriptor, which can allow more: a file
    // created for reading alone is opened with O_RDWR.
    bool CanRead() const { return (m_access & kReadRights) != 0; }
    bool CanWrite() const { return (m_access & kWriteRights) != 0; }

private:
    int m_fd;
    std::string m_path;
    std::pair<dev_t, ino_t> m_key;
    // Must stay equal to the entry in the share table, or the destructor will not find it.
    Opening m_opening;
    DWORD m_access;
    bool m_deleteOnClose;
};

// The shared pointer keeps the object, and so its descriptor, alive during a call even if another
// thread closes the handle.
std::shared_ptr<FileObject> FileOf(HANDLE file) { return ReferenceHandleAs<FileObject>(file); }

// Joins short reads until the size is reached or the file ends. Asked for 10 bytes of a 7-byte
// file, it reads 7, then 0, and returns true with done at 7. On failure errno is left for the
// caller.
bool ReadAll(int fd, char* data, std::size_t size, std::size_t& done) {
    done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// ---- handles -----------------------------------------------------------------------------

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) {
    // Device names branch off before any path mapping; access, sharing and disposition play no
    // part for them.
    if (detail::IsDevicePath(fileName)) return detail::OpenDevice(fileName);
    detail::OpenTarget target;
    if (!detail::MapPathForOpen(fileName, target)) return INVALID_HANDLE_VALUE;
    const std::string path = std::move(target.path);
    if (creationDisposition < CREATE_NEW || creationDisposition > TRUNCATE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const bool deleteOnClose = (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    // Adding DELETE makes the opening count as a deletion in the share table, so it is refused
    // while another handle does not share deleting.
    if (deleteOnClose) desiredAccess |= DELETE;
    const bool wantRead = (desiredAccess & kReadRights) != 0;
    const bool wantWrite = (desiredAccess & kWriteRights) != 0;
    // Append mode applies only if no wider write right is given; with FILE_WRITE_DATA the caller
    // may write at any position.
    const bool appendOnly = (desiredAccess & FILE_APPEND_DATA) &&
                            !(desiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA));
    const bool truncates = creationDisposition == CREATE_ALWAYS || creationDisposition == TRUNCATE_EXISTING;

    struct stat st = target.st;
    const bool exists = target.exists;
    // Only a missing file may go on to be created; other lookup errors end the call here.
    if (!exists && target.error != ENOENT) {
        SetLastError(ErrorFromErrno(target.error, path));
        return INVALID_HANDLE_VALUE;
    }
    bool created = false;
    int fd = -1;
    if (exists) {
        if (creationDisposition == CREATE_NEW) {
            SetLastError(ERROR_FILE_EXISTS);
            return INVALID_HANDLE_VALUE;
        }
        if (S_ISDIR(st.st_mode)) {
            // Folders open only for their handle's sake, and never for writing.
            if (!(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) || wantWrite || truncates) {
                SetLastError(ERROR_ACCESS_DENIED);
                return INVALID_HANDLE_VALUE;
            }
            // O_DIRECTORY makes the open fail if something other than a folder has taken the name
            // since the lookup.
            fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } else {
            // The bits are tested here because open would let a process running as root write to
            // the file in spite of them.
            const bool readOnly = (st.st_mode & 0222) == 0;
            if (readOnly && (wantWrite || truncates || deleteOnClose)) {
                SetLastError(ERROR_ACCESS_DENIED);
                return INVALID_HANDLE_VALUE;
            }
            int flags = O_CLOEXEC;
            // Truncating needs a writable descriptor even if the caller only reads, so
            // GENERIC_READ with CREATE_ALWAYS opens with O_RDWR.
            if (wantRead && (wantWrite || truncates))
                flags |= O_RDWR;
            else if (wantWrite || truncates)
                flags |= O_WRONLY;
            else if (wantRead)
                flags |= O_RDONLY;
            else
                flags |= O_PATH;  // attributes only
            if (appendOnly) flags |= O_APPEND;
            fd = ::open(path.c_str(), flags);
        }
    } else {
        if (creationDisposition == OPEN_EXISTING || creationDisposition == TRUNCATE_EXISTING) {
            SetLastError(ErrorFromErrno(ENOENT, path));
            return INVALID_HANDLE_VALUE;
        }
        // O_EXCL makes a file that appeared in the meantime fail with EEXIST instead of being
        // taken for a new one.
        int flags = O_CREAT | O_EXCL | O_CLOEXEC | (wantRead ? O_RDWR : O_WRONLY);
        if (appendOnly) flags |= O_APPEND;
        // Mode 0444 binds later openings only; this descriptor can still write the new file.
        const mode_t mode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
        fd = ::open(path.c_str(), flags, mode);
        created = fd >= 0;
        // Another process made the file since it was looked at: OPEN_ALWAYS and CREATE_ALWAYS
        // open it as the existing file they are on Windows, where the check and the creation
        // are one step.
        static thread_local int retries = 0;
        // The counter lives across the nested calls and stops them after three. Each level takes
        // its step back, so it is 0 again once the outermost call returns.
        if (fd < 0 && errno == EEXIST && retries < 3 &&
            (creationDisposition == OPEN_ALWAYS || creationDisposition == CREATE_ALWAYS)) {
            ++retries;
            HANDLE again = CreateFileW(fileName, desiredAccess, shareMode, nullptr, creationDisposition,
                                       flagsAndAttributes, nullptr);
            --retries;
            return again;
        }
    }
    if (fd < 0) {
        FailErrno(path);
        return INVALID_HANDLE_VALUE;
    }
    // Reads the identity from the descriptor, since the name may have come to mean another file
    // after the first lookup. The share table depends on this being the opened file.
    if (::fstat(fd, &st) != 0) {
        // The error is worked out first because close can change errno.
        const DWORD error = ErrorFromErrno(errno, path);
        ::close(fd);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }

    const Opening opening{UsageOf(desiredAccess), shareMode & (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)};
    {
        // The test and the new entry share one lock; otherwise two threads could both pass and
        // hold clashing openings.
        ShareTable& t = Shares();
        std::lock_guard<std::mutex> g(t.lock);
        if (!CompatibleLocked(t, {st.st_dev, st.st_ino}, opening)) {
            ::close(fd);
            SetLastError(ERROR_SHARING_VIOLATION);
            return INVALID_HANDLE_VALUE;
        }
        if (opening.access != 0) t.open.emplace(std::make_pair(st.st_dev, st.st_ino), opening);
    }
    // From here the object owns the descriptor and the table entry, so a failure drops the object
    // and must not close the descriptor itself.
    auto object = std::make_shared<FileObject>(fd, path, st.st_dev, st.st_ino, opening, desiredAccess, deleteOnClose);
    // Emptying waits until the share test has passed, so a refused opening leaves the content
    // alone. O_TRUNC in the open would have wiped it already.
    if (exists && truncates && ::ftruncate(fd, 0) != 0) {
        const DWORD error = ErrorFromErrno(errno, path);
        object.reset();
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // An existing file keeps its other mode bits and loses the write bits: 0644 becomes 0444. The
    // open descriptor stays writable.
    if (exists && creationDisposition == CREATE_ALWAYS && (flagsAndAttributes & FILE_ATTRIBUTE_READONLY))
        ::fchmod(fd, st.st_mode & ~0222 & 07777);
    HANDLE handle = InsertHandle(object);
    if (!handle) {
        const DWORD error = GetLastError();
        // Removes the file only if this call made it.
        if (created) ::unlink(path.c_str());
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // Success also sets the last error, which is how a caller learns that the file was there
    // before. OPEN_ALWAYS reports this too, though it keeps the content.
    const bool replaced = exists && (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS);
    SetLastError(replaced ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

// Files, pipes and any other stream kind.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
    // Cleared first, so the early failures below report 0 bytes.
    if (bytesRead) *bytesRead = 0;
    if (overlapped) return Fail(ERROR_NOT_SUPPORTED);
    // An unknown handle and an object that is no stream both end as a null pointer here and get
    // the same error.
    auto stream = std::dynamic_pointer_cast<StreamObject>(ReferenceHandle(file));
    if (!stream) return Fail(ERROR_INVALID_HANDLE);
    DWORD done = 0;
    const BOOL ok = stream->Read(buffer, bytesToRead, &done);
    if (bytesRead) *bytesRead = done;
    return ok;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped) {
    if (bytesWritten) *bytesWritten = 0;
    if (overlapped) return Fail(ERROR_NOT_SUPPORTED);
    auto stream = std::dynamic_pointer_cast<StreamObject>(ReferenceHandle(file));
    if (!stream) return Fail(ERROR_INVALID_HANDLE);
    DWORD done = 0;
    const BOOL ok = stream->Write(buffer, bytesToWrite, &done);
    // Copied on failure too, which passes on the count of a partial write.
    if (bytesWritten) *bytesWritten = done;
    return ok;
}

// Works out the absolute position before moving, so a refused seek leaves the pointer where it
// was. In a file of 100 bytes, -10 from the end gives 90, and -101 gives ERROR_NEGATIVE_SEEK.
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPointer, DWORD moveMethod) {
    auto f = FileOf(file);
    if (!f) return FALSE;
    off_t base = 0;
    if (moveMethod == FILE_CURRENT) {
        base = ::lseek(f->Fd(), 0, SEEK_CUR);
    } else if (moveMethod == FILE_END) {
        struct stat st;
        base = ::fstat(f->Fd(), &st) == 0 ? st.st_size : -1;
    } else if (moveMethod != FILE_BEGIN) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (base < 0) return Fail(ERROR_INVALID_FUNCTION);
    const long long target = static_cast<long long>(base) + distance.QuadPart;
    if (target < 0) return Fail(ERROR_NEGATIVE_SEEK);
    const off_t at = ::lseek(f->Fd(), static_cast<off_t>(target), SEEK_SET);
    if (at < 0) return Fail(ErrorFromErrno(errno, {}));
    if (newPointer) newPointer->QuadPart = at;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
    auto f = FileOf(file);
    if (!f) return FALSE;
    if (!size) return Fail(ERROR_INVALID_PARAMETER);
    struct stat st;
    if (::fstat(f->Fd(), &st) != 0) return Fail(ErrorFromErrno(errno, {}));
    // Linux gives folders a size of their own, which is hidden as 0.
    size->QuadPart = S_ISDIR(st.st_mode) ? 0 : st.st_size;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Splits the size in two: 5 GiB is 0x140000000, so the high part is 1 and the result 0x40000000. A
// low part of 0xFFFFFFFF looks like INVALID_FILE_SIZE; the last error, set to ERROR_SUCCESS on
// success, tells them apart.
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
    if (sizeHigh) *sizeHigh = static_cast<DWORD>(static_cast<ULONGLONG>(size.QuadPart) >> 32);
    return static_cast<DWORD>(size.QuadPart & 0xFFFFFFFF);
}

BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite) {
    auto f = FileOf(file);
    if (!f) return FALSE;
    detail::FileTimes times;
    if (!detail::TimesOfFd(f->Fd(), times)) return Fail(ErrorFromErrno(errno, {}));
    if (creation) *creation = times.creation;
    if (lastAccess) *lastAccess = times.lastAccess;
    if (lastWrite) *lastWrite = times.lastWrite;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace detail {

// With AT_EMPTY_PATH the empty name makes statx describe the descriptor itself.
bool TimesOfFd(int fd, FileTimes& times) { return TimesAt(fd, "", AT_EMPTY_PATH, times); }

bool TimesAt(int dirFd, const char* path, int flags, FileTimes& times) {
    struct statx sx {};
    if (::statx(dirFd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
    times.lastAccess = ToFileTime(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
    times.lastWrite = ToFileTime(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    // Not every file system records a creation time; the mask tells, and the last write time
    // stands in.
    times.creation = (sx.stx_mask & STATX_BTIME) ? ToFileTime(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec)
                                                 : times.lastWrite;
    return true;
}

}  // namespace detail

// ---- names -------------------------------------------------------------------------------

BOOL DeleteFileW(LPCWSTR fileName) {
    std::string path;
    if (!MapPath(fileName, path)) return FALSE;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return FailErrno(path);
    // unlink looks at the folder's permissions, not the file's, so read-only must be enforced
    // here. A link to a folder counts as a directory and is refused; RemoveDirectoryW takes it.
    if (AttributesOf(path, st) & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))
        return Fail(ERROR_ACCESS_DENIED);
    // Unlinking a link leaves its target alone, so openings of the target do not matter.
    if (!S_ISLNK(st.st_mode) && !MayDelete(st)) return Fail(ERROR_SHARING_VIOLATION);
    if (::unlink(path.c_str()) != 0) return FailErrno(path);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL MoveFileW(LPCWSTR existingName, LPCWSTR newName) {
    std::string from, to;
    if (!MapPath(existingName, from) || !MapPath(newName, to)) return FALSE;
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return FailErrno(from);
    if (!S_ISLNK(st.st_mode) && !MayDelete(st)) return Fail(ERROR_SHARING_VIOLATION);
    // A plain rename would silently replace an existing target. With RENAME_NOREPLACE the kernel
    // refuses in the same step, which becomes ERROR_ALREADY_EXISTS. A move to another file system
    // fails as well, since nothing is copied.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return FailErrno(to);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CopyFileW(LPCWSTR existingName, LPCWSTR newName, BOOL failIfExists) {
    std::string from, to;
    if (!MapPath(existingName, from) || !MapPath(newName, to)) return FALSE;
    struct stat st;
    if (::stat(from.c_str(), &st) != 0) return FailErrno(from);
    if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    // Going through CreateFileW applies the share rules. Copying a file onto itself thus fails
    // with a sharing violation before the target is emptied.
    HANDLE source = CreateFileW(existingName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (source == INVALID_HANDLE_VALUE) return FALSE;
    const DWORD attributes = (st.st_mode & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    HANDLE target = CreateFileW(newName, GENERIC_WRITE, 0, nullptr, failIfExists ? CREATE_NEW : CREATE_ALWAYS,
                                attributes, nullptr);
    if (target == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        CloseHandle(source);
        return Fail(error);
    }
    // The descriptors stay valid after these temporary pointers are gone because both handles
    // remain open until the copy ends.
    const int in = FileOf(source)->Fd();
    const int out = FileOf(target)->Fd();
    DWORD error = ERROR_SUCCESS;
    char block[65536];
    // A file of 150000 bytes goes in blocks of 65536, 65536 and 18928; the next read gives 0 and
    // ends the loop.
    for (;;) {
        std::size_t got = 0, put = 0;
        if (!ReadAll(in, block, sizeof block, got)) {
            error = ErrorFromErrno(errno, from);
            break;
        }
        if (got == 0) break;
        if (!detail::WriteAll(out, block, got, put)) {
            error = ErrorFromErrno(errno, to);
            break;
        }
    }
    if (error == ERROR_SUCCESS) {
        // Set after the last write, which would otherwise move the modification time again.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
        if (attributes == FILE_ATTRIBUTE_READONLY) {
            struct stat now;
            if (::fstat(out, &now) == 0) ::fchmod(out, now.st_mode & ~0222 & 07777);
        }
    }
    CloseHandle(source);
    CloseHandle(target);
    // An incomplete target is removed, even one that existed before, as its old content was
    // already cut off.
    if (error != ERROR_SUCCESS) {
        ::unlink(to.c_str());
        return Fail(error);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES) {
    std::string path;
    if (!MapPath(pathName, path)) return FALSE;
    // Makes one level only: a missing parent gives ERROR_PATH_NOT_FOUND, an existing name
    // ERROR_ALREADY_EXISTS.
    if (::mkdir(path.c_str(), 0777) != 0) return FailErrno(path);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR pathName) {
    std::string path;
    if (!MapPath(pathName, path)) return FALSE;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return FailErrno(path);
    const DWORD attributes = AttributesOf(path, st);
    // A link to a folder carries the directory flag and passes; a dangling link or one to a file
    // does not.
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return Fail(ERROR_DIRECTORY);
    if (S_ISLNK(st.st_mode)) {
        // The link goes, whatever it points at.
        if (::unlink(path.c_str()) != 0) return FailErrno(path);
    } else {
        if (attributes & FILE_ATTRIBUTE_READONLY) return Fail(ERROR_ACCESS_DENIED);
        if (::rmdir(path.c_str()) != 0) return FailErrno(path);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR fileName) {
    std::string path;
    if (!MapPath(fileName, path)) return INVALID_FILE_ATTRIBUTES;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        FailErrno(path);
        return INVALID_FILE_ATTRIBUTES;
    }
    SetLastError(ERROR_SUCCESS);
    return AttributesOf(path, st);
}

BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes) {
    std::string path;
    if (!MapPath(fileName, path)) return FALSE;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return FailErrno(path);
    // chmod follows links and would change the target, so a link is left as it is and the call
    // succeeds.
    if (!S_ISLNK(st.st_mode)) {
        mode_t mode = st.st_mode & 07777;
        // Only the read-only flag has an effect. Clearing it gives back the owner's write bit
        // alone, so 0666 set to read-only and back ends as 0644.
        if (attributes & FILE_ATTRIBUTE_READONLY)
            mode &= ~0222;
        else if ((mode & 0222) == 0)
            mode |= 0200;
        // An unchanged mode skips chmod, which would fail for a file of another owner.
        if (mode != (st.st_mode & 07777) && ::chmod(path.c_str(), mode) != 0) return FailErrno(path);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// There is no redirection to switch off, so this reports success and hands out a null token that
// the revert call ignores.
BOOL Wow64DisableWow64FsRedirection(PVOID* oldValue) {
    if (oldValue) *oldValue = nullptr;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL Wow64RevertWow64FsRedirection(PVOID) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace win

namespace win {
namespace {

std::mutex g_freeSpaceLock;
// Empty means that the real figures of the file system are reported.
std::optional<ULONGLONG> g_freeSpace;

}  // namespace

BOOL GetDiskFreeSpaceExW(LPCWSTR directoryName, PULARGE_INTEGER freeBytesAvailableToCaller,
                         PULARGE_INTEGER totalNumberOfBytes, PULARGE_INTEGER totalNumberOfFreeBytes) {
    std::string path;
    if (directoryName == nullptr || directoryName[0] == 0) {
        path = ".";
    } else if (!MapPath(directoryName, path)) {
        return FALSE;
    }
    struct statvfs fs{};
    if (::statvfs(path.c_str(), &fs) != 0) {
        // The name given here is itself the folder, so its absence is a missing path;
        // ErrorFromErrno would call it a missing file if the parent exists.
        const DWORD error = errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno, path);
        SetLastError(error);
        return FALSE;
    }
    // Widened before multiplying, as 2000000 blocks of 4096 bytes already exceed 32 bits. f_bavail
    // leaves out the blocks reserved for root, which f_bfree includes.
    ULONGLONG available = static_cast<ULONGLONG>(fs.f_bavail) * fs.f_frsize;
    ULONGLONG total = static_cast<ULONGLONG>(fs.f_blocks) * fs.f_frsize;
    ULONGLONG free = static_cast<ULONGLONG>(fs.f_bfree) * fs.f_frsize;
    {
        std::lock_guard<std::mutex> hold(g_freeSpaceLock);
        if (g_freeSpace) {
            available = free = *g_freeSpace;
            // Keeps the total from falling below the set free space.
            if (total < free) total = free;
        }
    }
    if (freeBytesAvailableToCaller != nullptr) freeBytesAvailableToCaller->QuadPart = available;
    if (totalNumberOfBytes != nullptr) totalNumberOfBytes->QuadPart = total;
    if (totalNumberOfFreeBytes != nullptr) totalNumberOfFreeBytes->QuadPart = free;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Passing an empty optional brings the real figures back.
void test::SetDiskFreeSpace(std::optional<ULONGLONG> freeBytes) {
    std::lock_guard<std::mutex> hold(g_freeSpaceLock);
    g_freeSpace = freeBytes;
}

}  // namespace win

/*
 * Turns Windows-form paths into open Linux files and hands them out as FILE*, wide stream buffers
 * or narrow standard streams. FILE* and wide opens share one routine that refuses folders and
 * writes to read-only files; the narrow streams get a mapped path and open it themselves. A binary
 * FILE* sits straight on the descriptor, while a text one goes through cookie callbacks that fold
 * CR LF on reading and expand LF on writing. The wide buffer does the same conversion in its own
 * refill and flush steps. Both readers hold back a CR that ends a read until they know what
 * follows.
 */
#include "platform/file/FileStream.h"

#include "platform/file/FileInternal.h"
#include "platform/file/Path.h"
#include "platform/text/Text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace win {
namespace {

// Opens the Linux file behind a Windows-form path; -1 and errno on failure. Folders cannot be
// opened as files on Windows, so they are refused here too.
int OpenMapped(LPCWSTR path, int flags) {
    if (path == nullptr || *path == 0) {
        errno = ENOENT;
        return -1;
    }
    detail::OpenTarget target;
    if (!detail::MapPathForOpen(path, target)) {
        // Callers look at errno, so a path that cannot be mapped is reported as ENOENT.
        errno = ENOENT;
        return -1;
    }
    // A read-only file is not written, even by an administrator, as on Windows.
    if ((flags & O_ACCMODE) != O_RDONLY && target.exists && S_ISREG(target.st.st_mode) &&
        (target.st.st_mode & 0222) == 0) {
        // Root could open the file in spite of its mode, and O_TRUNC would empty it at once, so
        // this is settled before the open.
        errno = EACCES;
        return -1;
    }
    int fd = ::open(target.path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) {
        // Linux answers EISDIR when a folder is opened for writing.
        if (errno == EISDIR) errno = EACCES;
        return -1;
    }
    struct stat st;
    // Opening a folder for reading succeeds on Linux, so it shows only here.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        // Set after the close, which may change errno itself.
        errno = EACCES;
        return -1;
    }
    return fd;
}

// One read, repeated only when a signal interrupts it. It may give fewer bytes than asked for; 0
// is the end of the file.
ssize_t ReadSome(int fd, void* data, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, data, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// ---- C runtime text mode over a cookie stream ----

struct TextCookie {
    // Owned by the cookie: TextClose closes it and frees the cookie.
    int fd;
    std::string pending;  // bytes read, not yet handed out (at most a lone CR between calls)
};

// Drops a CR only when LF follows: a CR LF b CR c comes out as a LF b CR c.
ssize_t TextRead(void* cookie, char* buffer, std::size_t size) {
    auto* c = static_cast<TextCookie*>(cookie);
    if (size == 0) return 0;
    bool eof = false;
    for (;;) {
        // A lone CR cannot be judged without the next byte, so it asks for a read too; other
        // leftover bytes are handed out first.
        if (!eof && (c->pending.empty() || c->pending == "\r")) {
            char raw[4096];
            ssize_t n = ReadSome(c->fd, raw, std::min(size, sizeof(raw)));
            if (n < 0) return -1;
            if (n == 0)
                eof = true;
            else
                c->pending.append(raw, static_cast<std::size_t>(n));
        }
        std::size_t out = 0, i = 0;
        while (i < c->pending.size() && out < size) {
            const char ch = c->pending[i];
            if (ch == '\r') {
                if (i + 1 < c->pending.size()) {
                    if (c->pending[i + 1] == '\n') {
                        ++i;
                        continue;
                    }
                } else if (!eof) {
                    break;  // wait for the next byte
                }
            }
            // A CR gets here when something other than LF follows it or the file has ended.
            buffer[out++] = ch;
            ++i;
        }
        c->pending.erase(0, i);
        // A result of 0 would mean end of file, so a pass that only held back a CR goes round
        // again. With size 1 on CR LF, the first pass yields nothing and the second yields the LF.
        if (out > 0) return static_cast<ssize_t>(out);
        if (eof && c->pending.empty()) return 0;
    }
}

// On success the count is the caller's, not that of the longer output: "a\n" puts 3 bytes in the
// file and answers 2. An LF that already follows a CR gets another CR.
ssize_t TextWrite(void* cookie, const char* buffer, std::size_t size) {
    auto* c = static_cast<TextCookie*>(cookie);
    std::string out;
    out.reserve(size + size / 16 + 1);
    for (std::size_t i = 0; i < size; ++i) {
        if (buffer[i] == '\n') out += '\r';
        out += buffer[i];
    }
    return detail::WriteAll(c->fd, out.data(), out.size()) ? static_cast<ssize_t>(size) : -1;
}

// Offsets count the raw bytes of the file, CRs included, not the translated characters.
int TextSeek(void* cookie, off64_t* offset, int whence) {
    auto* c = static_cast<TextCookie*>(cookie);
    off64_t pos = ::lseek64(c->fd, *offset, whence);
    if (pos < 0) return -1;
    c->pending.clear();
    *offset = pos;
    return 0;
}

int TextClose(void* cookie) {
    auto* c = static_cast<TextCookie*>(cookie);
    int rc = ::close(c->fd);
    delete c;
    return rc;
}

}  // namespace

// The whole mode is checked before the path is touched, so an unsupported letter never creates or
// truncates a file.
FILE* _wfsopen(LPCWSTR path, LPCWSTR mode, int /*shareFlag*/) {
    if (mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    int flags = 0;
    bool plus = false, binary = false, exclusive = false;
    const WCHAR kind = mode[0];
    // When both b and t are given, the last one wins.
    for (LPCWSTR m = mode + 1; *m; ++m) {
        switch (*m) {
            case u'+': plus = true; break;
            case u'b': binary = true; break;
            case u't': binary = false; break;
            case u'x': exclusive = true; break;
            case u'N': case u'c': case u'n': case u'S': case u'R': case u'T': case u'D': break;
            case u' ': break;
            default:  // ",ccs=" encodings and anything else are not supported
                errno = EINVAL;
                return nullptr;
        }
    }
    // The mode for the FILE* carries no b or x: the descriptor is already open by then, and O_EXCL
    // has done its work.
    const char* fdMode = nullptr;
    switch (kind) {
        case u'r': flags = plus ? O_RDWR : O_RDONLY; fdMode = plus ? "r+" : "r"; break;
        case u'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; fdMode = plus ? "w+" : "w"; break;
        case u'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; fdMode = plus ? "a+" : "a"; break;
        default: errno = EINVAL; return nullptr;
    }
    if (exclusive) {
        if (kind != u'w') {
            errno = EINVAL;
            return nullptr;
        }
        flags |= O_EXCL;
    }
    const int fd = OpenMapped(path, flags);
    if (fd < 0) return nullptr;
    if (binary) {
        FILE* f = ::fdopen(fd, fdMode);
        if (!f) ::close(fd);
        return f;
    }
    // Once fopencookie succeeds, fclose releases the cookie and descriptor through TextClose; if
    // it fails, both are still ours to release.
    auto* cookie = new TextCookie{fd, {}};
    FILE* f = ::fopencookie(cookie, fdMode, cookie_io_functions_t{TextRead, TextWrite, TextSeek, TextClose});
    if (!f) {
        ::close(fd);
        delete cookie;
    }
    return f;
}

FILE* _wfopen(LPCWSTR path, LPCWSTR mode) { return _wfsopen(path, mode, _SH_DENYNO); }

namespace detail {

bool WriteAll(int fd, const char* data, std::size_t size, std::size_t& done) {
    done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        // A short write moves the start: if 4 of 10 bytes were taken, the next write offers the
        // last 6.
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    std::size_t done = 0;
    return WriteAll(fd, data, size, done);
}

void AppendBytes(std::string& out, std::u16string_view text, bool textMode) {
    // Line ends are counted first so that the string grows once, to its exact size. Text mode
    // turns "a\n" and a euro sign, 3 characters, into 4 bytes: a, CR, LF, '?'.
    std::size_t lineEnds = 0;
    if (textMode)
        for (const char16_t c : text) lineEnds += c == u'\n';
    std::size_t at = out.size();
    out.resize(at + text.size() + lineEnds);
    char* p = out.data() + at;
    for (const char16_t c : text) {
        if (textMode && c == u'\n') *p++ = '\r';
        *p++ = c <= 0xFF ? static_cast<char>(c) : '?';
    }
}

}  // namespace detail

// ---- wide file buffer ----

wfilebuf::wfilebuf() = default;

// A failed last flush goes unnoticed here; call close() to learn of it.
wfilebuf::~wfilebuf() { close(); }

wfilebuf* wfilebuf::open(LPCWSTR path, std::ios_base::openmode mode) {
    using std::ios_base;
    if (is_open()) return nullptr;
    // binary and ate do not affect the choice of open flags, so they are masked out before
    // comparing.
    const ios_base::openmode what = mode & ~(ios_base::binary | ios_base::ate);
    int flags;
    if (what == ios_base::in)
        flags = O_RDONLY;
    else if (what == ios_base::out || what == (ios_base::out | ios_base::trunc))
        flags = O_WRONLY | O_CREAT | O_TRUNC;
    else if (what == ios_base::app || what == (ios_base::out | ios_base::app))
        flags = O_WRONLY | O_CREAT | O_APPEND;
    else
        return nullptr;  // reading and writing one buffer is not supported
    const int fd = OpenMapped(path, flags);
    if (fd < 0) return nullptr;
    if ((mode & ios_base::ate) && ::lseek(fd, 0, SEEK_END) < 0) {
        ::close(fd);
        return nullptr;
    }
    m_fd = fd;
    m_text = !(mode & ios_base::binary);
    m_reading = flags == O_RDONLY;
    m_writing = !m_reading;
    // A CR held back from a file opened earlier must not leak into this one.
    m_carryCR = false;
    // The get area starts empty, so the first read calls underflow. The unused direction has no
    // room either, and underflow or overflow then refuses it.
    setg(m_in, m_in, m_in);
    if (m_writing)
        setp(m_out, m_out + sizeof(m_out) / sizeof(m_out[0]));
    else
        setp(nullptr, nullptr);
    return this;
}

wfilebuf* wfilebuf::close() {
    if (!is_open()) return nullptr;
    // Flushing needs the descriptor, so it comes first; the descriptor is closed even if that
    // fails.
    bool ok = !m_writing || Flush();
    if (::close(m_fd) != 0) ok = false;
    m_fd = -1;
    m_reading = m_writing = false;
    setg(nullptr, nullptr, nullptr);
    setp(nullptr, nullptr);
    return ok ? this : nullptr;
}

bool wfilebuf::Flush() {
    std::string bytes;
    // Converted before setp, which moves pptr back and so loses the length.
    detail::AppendBytes(bytes, std::u16string_view(pbase(), static_cast<std::size_t>(pptr() - pbase())), m_text);
    // Emptied before writing, so characters of a failed write are not sent again by a later flush.
    setp(m_out, m_out + sizeof(m_out) / sizeof(m_out[0]));
    return detail::WriteAll(m_fd, bytes.data(), bytes.size());
}

// Called when the put area is full. The flush makes room, so c can be stored without another
// check.
wfilebuf::int_type wfilebuf::overflow(int_type c) {
    if (!m_writing) return traits_type::eof();
    if (!Flush()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }
    return traits_type::not_eof(c);
}

int wfilebuf::sync() {
    if (m_writing) return Flush() ? 0 : -1;
    return 0;
}

wfilebuf::int_type wfilebuf::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (!m_reading) return traits_type::eof();
    unsigned char raw[sizeof(m_in) / sizeof(m_in[0])];
    for (;;) {
        std::size_t have = 0;
        if (m_carryCR) {
            // The held-back CR goes in front of the new bytes, so the loop below sees it beside
            // its successor. If the read finds the end, the CR is passed on as it is.
            raw[have++] = '\r';
            m_carryCR = false;
        }
        ssize_t n = ReadSome(m_fd, raw + have, sizeof(raw) - have);
        if (n < 0) return traits_type::eof();
        const bool atEnd = n == 0;
        have += static_cast<std::size_t>(n);
        if (have == 0) return traits_type::eof();
        std::size_t out = 0;
        for (std::size_t i = 0; i < have; ++i) {
            if (m_text && raw[i] == '\r') {
                if (i + 1 < have) {
                    if (raw[i + 1] == '\n') continue;
                } else if (!atEnd) {
                    m_carryCR = true;
                    continue;
                }
            }
            // raw is unsigned, so byte 0xFF becomes character 0x00FF and is not sign-extended.
            m_in[out++] = raw[i];
        }
        // Nothing comes out when the read held only a CR; reading on avoids reporting a false end.
        if (out > 0) {
            setg(m_in, m_in, m_in + out);
            return traits_type::to_int_type(m_in[0]);
        }
    }
}

namespace {
template <typename Stream>
void OpenNarrow(Stream& stream, LPCWSTR path, std::ios_base::openmode mode, bool reading) {
    detail::OpenTarget target;
    // Linux would let a folder be opened for reading, so it is refused here; for writing, the
    // stream's own open fails.
    if (!path || !detail::MapPathForOpen(path, target) || (reading && target.exists && S_ISDIR(target.st.st_mode))) {
        stream.setstate(std::ios_base::failbit);
        return;
    }
    stream.open(target.path, mode);
}
}  // namespace

// The direction is added here, so passing binary alone is enough.
void OpenFileStream(std::ifstream& stream, LPCWSTR path, std::ios_base::openmode mode) {
    OpenNarrow(stream, path, mode | std::ios_base::in, true);
}

void OpenFileStream(std::ofstream& stream, LPCWSTR path, std::ios_base::openmode mode) {
    OpenNarrow(stream, path, mode | std::ios_base::out, false);
}

}  // namespace win

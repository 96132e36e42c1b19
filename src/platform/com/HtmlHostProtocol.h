// What the browser control and its page program (kes_htmlhost) say to each other over their
// socket pair: frames of a 32-bit length, a kind byte and length-prefixed text fields (UTF-8).
// A picture frame carries the descriptor of a shared-memory block of its pixels (SCM_RIGHTS).
// Header only: the page program shares it without linking the platform.
#pragma once
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace win::htmlhost {

enum class Kind : std::uint8_t {
    // control -> page program
    Navigate = 1,     // url
    LoadHtml = 2,     // html, base address
    Stop = 3,
    Quit = 4,
    RunScript = 5,    // id, script text
    Decide = 6,       // id, "1" go on / "0" cancel
    DialogAnswer = 7, // id, "1" confirmed / "0" not
    Resize = 8,       // width, height
    Key = 9,          // id, key value, "1" down / "0" up
    MenuAnswer = 10,  // id, "1" show the page's own menu / "0" suppress it
    // page program -> control
    Ready = 64,
    BeforeNavigate = 65,  // id, url, "1" main frame / "0" sub-frame
    Document = 66,        // url, title
    Title = 67,           // title
    Dialog = 68,          // id, "alert"/"confirm", text
    CertificateProblem = 69,  // url, GTlsCertificateFlags as a number
    NewWindow = 70,       // url
    ScriptResult = 71,    // id, "string"/"none"/"error", text
    Picture = 72,         // width, height, stride; with the block's descriptor
    LoadFailed = 73,      // url, reason
    ContextMenu = 74,     // id, x, y
    KeyTaken = 75,        // id
};

struct Frame {
    Kind kind{};
    std::vector<std::string> fields;
    int fd = -1;  // a received descriptor (pictures), owned by whoever takes the frame

    const std::string& Field(std::size_t i) const {
        static const std::string empty;
        return i < fields.size() ? fields[i] : empty;
    }
};

inline void PutU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline std::uint32_t GetU32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

inline std::string Encode(Kind kind, const std::vector<std::string>& fields) {
    std::string body;
    body.push_back(static_cast<char>(kind));
    for (const std::string& f : fields) {
        PutU32(body, static_cast<std::uint32_t>(f.size()));
        body += f;
    }
    std::string out;
    PutU32(out, static_cast<std::uint32_t>(body.size()));
    return out + body;
}

// Writes one frame whole (with a descriptor when fd >= 0); false when the peer is gone.
inline bool Send(int socket, Kind kind, const std::vector<std::string>& fields, int fd = -1) {
    const std::string data = Encode(kind, fields);
    std::size_t sent = 0;
    while (sent < data.size()) {
        iovec io{const_cast<char*>(data.data() + sent), data.size() - sent};
        msghdr msg{};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        if (fd >= 0 && sent == 0) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
        }
        const ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Collects bytes and descriptors as they arrive and cuts them into frames.
class Reader {
public:
    ~Reader() {
        for (int fd : m_fds) ::close(fd);
    }
    // Reads what the socket has (blocking once); false at the end of the stream or on an error.
    bool Fill(int socket) {
        char buffer[65536];
        iovec io{buffer, sizeof buffer};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
        msghdr msg{};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n;
        do n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
        while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                m_fds.push_back(fd);
            }
        }
        m_bytes.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    // The next whole frame; false when none is complete yet (or the data is malformed: bad).
    bool Next(Frame& frame) {
        if (m_bytes.size() < 4) return false;
        const std::uint32_t length = GetU32(m_bytes.data());
        if (length == 0 || length > (64u << 20)) {
            m_bad = true;
            return false;
        }
        if (m_bytes.size() < 4 + static_cast<std::size_t>(length)) return false;
        frame = Frame{};
        frame.kind = static_cast<Kind>(m_bytes[4]);
        std::size_t at = 5;
        const std::size_t end = 4 + length;
        while (at < end) {
            if (end - at < 4) {
                m_bad = true;
                return false;
            }
            const std::uint32_t size = GetU32(m_bytes.data() + at);
            at += 4;
            if (size > end - at) {
                m_bad = true;
                return false;
            }
            frame.fields.emplace_back(m_bytes, at, size);
            at += size;
        }
        m_bytes.erase(0, end);
        if (frame.kind == Kind::Picture && !m_fds.empty()) {
            frame.fd = m_fds.front();
            m_fds.pop_front();
        }
        return true;
    }
    bool Bad() const { return m_bad; }

private:
    std::string m_bytes;
    std::deque<int> m_fds;
    bool m_bad = false;
};

}  // namespace win::htmlhost

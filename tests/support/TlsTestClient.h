// A TLS client in the test process for the agent's listener: many connections held at once
// (more than peer processes could be), each connected, hand-shaken, made to call and watched for
// the server's close, every step bounded. Certificates are not checked (the agent's is
// self-signed); a session of an earlier connection can be offered for resumption.
#pragma once
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace kes::test {

class TlsTestClient {
public:
    // One context for any number of clients. maxVersion 0: whatever both sides have.
    static std::shared_ptr<SSL_CTX> MakeContext(int maxVersion = 0, const char* groups = nullptr) {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
        if (maxVersion) SSL_CTX_set_max_proto_version(context, maxVersion);
        if (groups) SSL_CTX_set1_groups_list(context, groups);
        return std::shared_ptr<SSL_CTX>(context, SSL_CTX_free);
    }

    explicit TlsTestClient(std::shared_ptr<SSL_CTX> context = MakeContext()) : m_context(std::move(context)) {}
    ~TlsTestClient() { Close(); }
    TlsTestClient(const TlsTestClient&) = delete;
    TlsTestClient& operator=(const TlsTestClient&) = delete;

    // TCP connection and handshake within the bound; `session` (may be null) is offered.
    bool Connect(std::uint16_t port, std::chrono::milliseconds bound, SSL_SESSION* session = nullptr) {
        Close();
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) return false;
        SetTimeout(bound);
        const int on = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        m_ssl = SSL_new(m_context.get());
        SSL_set_fd(m_ssl, m_fd);
        if (session) SSL_set_session(m_ssl, session);
        return SSL_connect(m_ssl) == 1;
    }
    // Sends the bytes; false when the connection failed.
    bool Send(const std::string& bytes) {
        return m_ssl && SSL_write(m_ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }
    // One HTTP reply read by its Content-length; empty when none came within the bound.
    std::string ReadReply(std::chrono::milliseconds bound) {
        if (!m_ssl) return {};
        SetTimeout(bound);
        std::string reply;
        std::size_t headEnd = std::string::npos, length = 0;
        char buffer[16384];
        while (headEnd == std::string::npos || reply.size() < headEnd + length) {
            const int n = SSL_read(m_ssl, buffer, sizeof buffer);
            if (n <= 0) return {};
            reply.append(buffer, static_cast<std::size_t>(n));
            if (headEnd == std::string::npos && (headEnd = reply.find("\r\n\r\n")) != std::string::npos) {
                headEnd += 4;
                std::string head = reply.substr(0, headEnd);
                for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const std::size_t at = head.find("content-length:");
                length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
            }
        }
        return reply;
    }
    std::string Call(const std::string& request, std::chrono::milliseconds bound) {
        return Send(request) ? ReadReply(bound) : std::string();
    }
    // Whether the server closed the connection within the bound.
    bool WaitClosed(std::chrono::milliseconds bound) {
        if (!m_ssl) return true;
        SetTimeout(bound);
        char buffer[4096];
        for (;;) {
            errno = 0;
            const int n = SSL_read(m_ssl, buffer, sizeof buffer);
            if (n > 0) continue;
            const int error = SSL_get_error(m_ssl, n);
            ERR_clear_error();
            // A blocking read that ran out of time reads as "wants more".
            return !(error == SSL_ERROR_WANT_READ || (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)));
        }
    }
    bool Resumed() const { return m_ssl && SSL_session_reused(m_ssl) == 1; }
    // The session to offer next time (the caller frees it); null before the server sent one.
    SSL_SESSION* Session() const { return m_ssl ? SSL_get1_session(m_ssl) : nullptr; }
    SSL* Ssl() const { return m_ssl; }
    void Close() {
        if (m_ssl) {
            // Marked as shut down (nothing sent), so that its session stays resumable.
            SSL_set_quiet_shutdown(m_ssl, 1);
            SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
        }
        m_ssl = nullptr;
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

    // An HTTP/1.1 POST of the body to "/RPC2".
    static std::string Post(const std::string& body) {
        return "POST /RPC2 HTTP/1.1\r\nHost: agent\r\nContent-Type: text/xml\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    static std::string CallOf(const std::string& method) {
        return Post("<?xml version=\"1.0\"?><methodCall><methodName>" + method + "</methodName><params/></methodCall>");
    }

private:
    void SetTimeout(std::chrono::milliseconds bound) {
        timeval t{};
        t.tv_sec = static_cast<time_t>(bound.count() / 1000);
        t.tv_usec = static_cast<suseconds_t>((bound.count() % 1000) * 1000);
        if (t.tv_sec == 0 && t.tv_usec == 0) t.tv_usec = 1000;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    }

    std::shared_ptr<SSL_CTX> m_context;
    int m_fd = -1;
    SSL* m_ssl = nullptr;
};

}  // namespace kes::test

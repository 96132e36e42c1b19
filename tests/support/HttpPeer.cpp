#include "support/HttpPeer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace kes::test {
namespace {

using namespace std::chrono_literals;
constexpr auto kAcceptBound = 30s;
constexpr int kIoBoundSeconds = 10;

sockaddr_in Endpoint(const std::string& address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// One accepted connection, plain or TLS.
class Connection {
public:
    Connection(int fd, SSL_CTX* context) : m_fd(fd) {
        timeval limit{kIoBoundSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (context) {
            m_ssl = SSL_new(context);
            SSL_set_fd(m_ssl, fd);
        }
    }
    ~Connection() {
        if (m_ssl) {
            SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
        }
        ::close(m_fd);
    }
    bool Handshake(std::string& error) {
        if (!m_ssl || SSL_accept(m_ssl) == 1) return true;
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        error = text;
        return false;
    }
    int Read(char* buffer, int size) {
        if (m_ssl) return SSL_read(m_ssl, buffer, size);
        return static_cast<int>(::recv(m_fd, buffer, static_cast<std::size_t>(size), 0));
    }
    bool Write(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 20));
            const int n = m_ssl ? SSL_write(m_ssl, bytes.data() + sent, chunk)
                                : static_cast<int>(::send(m_fd, bytes.data() + sent, static_cast<std::size_t>(chunk),
                                                          MSG_NOSIGNAL));
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The head through its blank line and as many body bytes as Content-Length says.
    std::string ReadRequest() {
        std::string request;
        char buffer[4096];
        std::size_t wanted = std::string::npos;
        while (request.size() < wanted) {
            const int n = Read(buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
            const std::size_t headEnd = request.find("\r\n\r\n");
            if (wanted == std::string::npos && headEnd != std::string::npos) {
                wanted = headEnd + 4;
                std::size_t at = 0;
                while ((at = request.find("\r\n", at)) != std::string::npos && at < headEnd) {
                    at += 2;
                    if (::strncasecmp(request.c_str() + at, "Content-Length:", 15) == 0)
                        wanted += std::strtoull(request.c_str() + at + 15, nullptr, 10);
                }
            }
        }
        return request;
    }

private:
    int m_fd;
    SSL* m_ssl = nullptr;
};

}  // namespace

std::string HttpReply(int status, const std::vector<std::string>& headerLines, const std::string& body) {
    std::string reply = "HTTP/1.0 " + std::to_string(status) + " X\r\n";
    for (const std::string& line : headerLines) reply += line + "\r\n";
    return reply + "\r\n" + body;
}

HttpPeer::HttpPeer(const std::string& address, std::uint16_t port, const Tls* tls) : m_address(address) {
    if (::pipe2(m_stopPipe, O_CLOEXEC) != 0) return;
    if (tls) {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        if (!context || SSL_CTX_use_certificate_chain_file(context, tls->certificate.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
            if (context) SSL_CTX_free(context);
            return;
        }
        m_context = context;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in a = Endpoint(address, port);
    socklen_t length = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        ::close(fd);
        return;
    }
    m_fd = fd;
    m_port = ntohs(a.sin_port);
}

HttpPeer::~HttpPeer() {
    if (m_stopPipe[1] >= 0) {
        const char stop = 1;
        (void)!::write(m_stopPipe[1], &stop, 1);
    }
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) ::close(m_fd);
    for (int fd : m_stopPipe)
        if (fd >= 0) ::close(fd);
    if (m_context) SSL_CTX_free(static_cast<SSL_CTX*>(m_context));
}

void HttpPeer::Start(std::vector<HttpPeerStep> steps) {
    m_thread = std::thread([this, steps = std::move(steps)]() mutable { Run(std::move(steps)); });
}

bool HttpPeer::WaitForStop(std::chrono::milliseconds bound) const {
    pollfd p{m_stopPipe[0], POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
}

void HttpPeer::Run(std::vector<HttpPeerStep> steps) {
    // A client that leaves early must not end the test process through this thread's writes.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    for (std::size_t index = 0;; ++index) {
        pollfd p[2] = {{m_fd, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        if (::poll(p, 2, static_cast<int>(std::chrono::milliseconds(kAcceptBound).count())) <= 0) return;
        if (p[1].revents) return;
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        {
            std::lock_guard lock(m_lock);
            ++m_connections;
        }
        m_changed.notify_all();
        if (index >= steps.size() || steps[index].kind == HttpPeerStep::CloseAtOnce) {
            ::close(fd);
            continue;
        }
        const HttpPeerStep& step = steps[index];
        Connection connection(fd, static_cast<SSL_CTX*>(m_context));
        if (step.kind == HttpPeerStep::SilentBeforeHandshake) {
            WaitForStop(kAcceptBound);
            return;
        }
        std::string error;
        if (!connection.Handshake(error)) {
            std::lock_guard lock(m_lock);
            m_tlsError = error;
            continue;
        }
        std::string request = connection.ReadRequest();
        {
            std::lock_guard lock(m_lock);
            m_requests.push_back(std::move(request));
        }
        m_changed.notify_all();
        switch (step.kind) {
            case HttpPeerStep::Reply: connection.Write(step.reply); break;
            case HttpPeerStep::CloseAfterRequest: break;
            case HttpPeerStep::SilentAfterRequest: WaitForStop(kAcceptBound); return;
            case HttpPeerStep::SilentBeforeHandshake:
            case HttpPeerStep::CloseAtOnce: break;
        }
    }
}

std::vector<std::string> HttpPeer::Requests() const {
    std::lock_guard lock(m_lock);
    return m_requests;
}

bool HttpPeer::WaitForRequests(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, bound, [&] { return m_requests.size() >= count; });
}

std::size_t HttpPeer::Connections() const {
    std::lock_guard lock(m_lock);
    return m_connections;
}

std::string HttpPeer::TlsError() const {
    std::lock_guard lock(m_lock);
    return m_tlsError;
}

std::vector<std::unique_ptr<HttpPeer>> MakePeersOnOnePort(const std::vector<std::string>& addresses,
                                                          const HttpPeer::Tls* tls) {
    for (int attempt = 0; attempt < 50 && !addresses.empty(); ++attempt) {
        std::vector<std::unique_ptr<HttpPeer>> peers;
        peers.push_back(std::make_unique<HttpPeer>(addresses[0], 0, tls));
        if (!peers[0]->Listening()) return {};
        for (std::size_t i = 1; i < addresses.size(); ++i) {
            peers.push_back(std::make_unique<HttpPeer>(addresses[i], peers[0]->Port(), tls));
            if (!peers.back()->Listening()) break;
        }
        if (peers.size() == addresses.size() && peers.back()->Listening()) return peers;
    }
    return {};
}

}  // namespace kes::test

// The HTTP client's cost per request on loopback: connect, send the head, read the whole reply
// (small, 1 MiB, 16 MiB) and cut the header block, against a peer that answers at once.
#include "shared/broker/transport/KSHttp.h"
#include "support/TempRoot.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

// Answers every request with the same reply until stopped.
class AnsweringPeer {
public:
    // The port in the address stays zero, so the kernel picks a free one at bind and getsockname
    // reads it back for Port. The thread starts last because Run uses the listening socket.
    explicit AnsweringPeer(std::string reply) : m_reply(std::move(reply)) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_fd, 64);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &length);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    // The socket may be closed only after the join, since Run still polls it until it sees m_stop.
    // An idle peer notices within about 50 ms, the poll timeout.
    ~AnsweringPeer() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    win::USHORT Port() const { return m_port; }

private:
    void Run() {
        while (!m_stop) {
            win::WSAPOLLFD p{static_cast<win::SOCKET>(m_fd), win::POLLRDNORM, 0};
            // A timeout or an error goes back to the loop condition, so a stop request is seen
            // even if no client ever connects.
            if (win::WSAPoll(&p, 1, 50) != 1) continue;
            const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            char buffer[4096];
            // TCP may deliver the head in pieces, so the search runs over all bytes gathered so
            // far, until the blank line that ends the head or until the client closes.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            // send may take only part of a large reply, so sent tracks the offset of the rest.
            // MSG_NOSIGNAL turns a connection closed by the client into an error return instead of
            // a SIGPIPE that would end the process.
            for (std::size_t sent = 0; sent < m_reply.size();) {
                const ssize_t n = ::send(c, m_reply.data() + sent, m_reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::close(c);
        }
    }

    std::string m_reply;
    int m_fd = -1;
    win::USHORT m_port = 0;
    // Atomic because the destructor sets it on one thread while Run reads it on another.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void BM_HttpGet(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    // The reply has no Content-Length, so the peer's close after sending is what marks the end of
    // the body.
    AnsweringPeer peer("HTTP/1.0 200 OK\r\nServer: bench\r\n\r\n" + std::string(size, 'b'));
    CKSHttp http(u"bench");
    for (auto _ : state) {
        std::uint64_t length = 0;
        const char* body = http.Get("127.0.0.1", "/", peer.Port(), &length, false, true, nullptr, nullptr, false);
        // The length must equal the body alone, without the header block, so a truncated reply or
        // a wrongly cut head ends the run as an error.
        if (!body || length != size) {
            state.SkipWithError("the request failed");
            break;
        }
        benchmark::DoNotOptimize(body);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HttpGet)->Arg(256)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

// Test helper: a raw HTTP peer on a loopback address, plain or TLS. Each accepted connection
// takes the next step of its script: read the request and answer given bytes, close without
// a word (or before reading anything), or stay silent (before or after the TLS handshake) until the peer is destroyed.
// Every request is recorded byte for byte. Every wait is bounded.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kes::test {

struct HttpPeerStep {
    enum Kind { Reply, CloseAfterRequest, SilentAfterRequest, SilentBeforeHandshake, CloseAtOnce };
    Kind kind = Reply;
    std::string reply;  // for Reply: sent whole, then the connection is closed
};

// "HTTP/1.0 <status> X\r\n" + each header line + "\r\n" + body.
std::string HttpReply(int status, const std::vector<std::string>& headerLines = {}, const std::string& body = {});

class HttpPeer {
public:
    struct Tls {
        std::string certificate;  // PEM files
        std::string key;
    };
    // port 0: a free port. With tls, every connection is TLS.
    HttpPeer(const std::string& address, std::uint16_t port = 0, const Tls* tls = nullptr);
    ~HttpPeer();
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    bool Listening() const { return m_fd >= 0; }
    std::uint16_t Port() const { return m_port; }
    const std::string& Address() const { return m_address; }

    // Serves the steps, one per connection, in a thread of its own; connections beyond the
    // script are closed at once.
    void Start(std::vector<HttpPeerStep> steps);
    std::vector<std::string> Requests() const;
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds bound) const;
    // Connections accepted so far.
    std::size_t Connections() const;
    // Set when the TLS handshake with a client failed.
    std::string TlsError() const;

private:
    void Run(std::vector<HttpPeerStep> steps);
    bool WaitForStop(std::chrono::milliseconds bound) const;

    int m_fd = -1;
    int m_stopPipe[2] = {-1, -1};
    std::string m_address;
    std::uint16_t m_port = 0;
    void* m_context = nullptr;  // SSL_CTX
    std::thread m_thread;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_requests;
    std::size_t m_connections = 0;
    std::string m_tlsError;
};

// Peers on each of the addresses, all on one port (the redirect target keeps the port).
// Empty when no common free port was found.
std::vector<std::unique_ptr<HttpPeer>> MakePeersOnOnePort(const std::vector<std::string>& addresses,
                                                          const HttpPeer::Tls* tls = nullptr);

}  // namespace kes::test

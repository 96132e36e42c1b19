// Test peers for the network code: a DNS server (dnsmasq) that the platform's DNS queries go to,
// and TCP listeners on loopback addresses of their own.
#pragma once
#include "support/PeerProcess.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kes::test {

// dnsmasq on 127.0.0.1 at a free port, answering only from the given configuration lines
// ("srv-host=...", "local=/test/"); names it does not know are refused. While it runs,
// KESTROVA_DNS_SERVER points the platform's DNS queries (and those of children) at it.
class DnsServer {
public:
    explicit DnsServer(const std::vector<std::string>& configLines);
    ~DnsServer();
    DnsServer(const DnsServer&) = delete;
    DnsServer& operator=(const DnsServer&) = delete;

    bool Started() const { return m_started; }
    const std::string& Address() const { return m_address; }  // "127.0.0.1:port"
    std::string Output() { return m_peer ? m_peer->Output() : std::string(); }

private:
    std::unique_ptr<PeerProcess> m_peer;
    std::string m_confFile;
    std::string m_address;
    std::string m_previous;
    bool m_hadPrevious = false;
    bool m_started = false;
};

// A loopback address that no other test process is likely to use at the same time
// (127.x.y.z, x from 100 to 199); `host` picks one of 250 hosts in the same block.
std::string PrivateLoopback(int host);

// A listening TCP socket. backlog 0 with connections never accepted makes a full accept queue.
class TcpListener {
public:
    TcpListener(const std::string& address, std::uint16_t port, int backlog = 16);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    bool Listening() const { return m_fd >= 0; }
    std::uint16_t Port() const { return m_port; }
    const std::string& Address() const { return m_address; }
    // Connects clients until one stays pending (the queue is full); true when that happened.
    bool FillAcceptQueue();

private:
    int m_fd = -1;
    std::string m_address;
    std::uint16_t m_port = 0;
    std::vector<int> m_clients;
};

// A TCP port on the address that nothing listens on (bound and closed again), below the range
// the kernel gives out itself, so no outgoing connection or bind to port 0 takes it meanwhile.
std::uint16_t ClosedPort(const std::string& address);

// Whether a TCP connection to the address and port is accepted (something listens there).
bool CanConnect(const std::string& address, std::uint16_t port);

}  // namespace kes::test

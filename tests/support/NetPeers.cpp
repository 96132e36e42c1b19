/*
 * Gives network tests local peers and addresses: a dnsmasq process on a free loopback port, TCP
 * listeners whose accept queue can be filled, loopback addresses private to the process, and ports
 * where nothing listens. Ports are found by binding a socket and reading back what the kernel
 * assigned. Such a probe is closed before its port is used, so another process may take it in
 * between; the DNS server therefore retries. A running DNS server is announced through an
 * environment variable shared by the whole process.
 */
#include "support/NetPeers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace kes::test {
namespace {

// The address must be dotted IPv4 text, since inet_pton resolves no names. Port 0 leaves the
// choice to the kernel at bind.
sockaddr_in Endpoint(const std::string& address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

std::uint16_t FreeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Endpoint("127.0.0.1", 0);
    socklen_t length = sizeof a;
    std::uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

}  // namespace

DnsServer::DnsServer(const std::vector<std::string>& configLines) {
    char name[] = "/tmp/kes-dnsmasq-XXXXXX";
    // mkstemp creates the file under a unique name, so test processes running side by side do not
    // share a configuration. Only the name is needed; the lines are written through a stream.
    const int fd = ::mkstemp(name);
    if (fd < 0) return;
    ::close(fd);
    m_confFile = name;
    {
        // The inner scope closes the stream, so the lines are flushed to the file before dnsmasq
        // reads it.
        std::ofstream conf(m_confFile);
        for (const std::string& line : configLines) conf << line << "\n";
    }
    // The text is copied because the pointer from getenv may not survive the setenv below.
    if (const char* previous = std::getenv("KESTROVA_DNS_SERVER")) {
        m_hadPrevious = true;
        m_previous = previous;
    }
    // A port taken between our probe and dnsmasq's bind makes it exit; try a few.
    for (int attempt = 0; attempt < 5 && !m_started; ++attempt) {
        const std::uint16_t port = FreeUdpPort();
        // A failed probe uses up one of the five attempts.
        if (port == 0) continue;
        m_peer = std::make_unique<PeerProcess>(std::vector<std::string>{
            "/usr/sbin/dnsmasq", "--keep-in-foreground", "--log-facility=-", "--conf-file=" + m_confFile,
            "--no-resolv", "--no-hosts", "--listen-address=127.0.0.1", "--bind-interfaces",
            "--port=" + std::to_string(port), "--user=root", "--pid-file="});
        if (m_peer->Started() && m_peer->WaitForOutput("started,", std::chrono::seconds(10))) {
            // "started" is logged once its sockets are bound; a failed bind ends it instead.
            if (m_peer->WaitForExit(std::chrono::milliseconds(0)) < 0) {
                m_started = true;
                m_address = "127.0.0.1:" + std::to_string(port);
            }
        }
    }
    // Set only once a server is up; if every attempt failed, the variable keeps the value it had.
    if (m_started) ::setenv("KESTROVA_DNS_SERVER", m_address.c_str(), 1);
}

DnsServer::~DnsServer() {
    // The process object goes first, so the configuration file is removed only after its user has
    // been dropped.
    m_peer.reset();
    if (m_hadPrevious)
        ::setenv("KESTROVA_DNS_SERVER", m_previous.c_str(), 1);
    else
        ::unsetenv("KESTROVA_DNS_SERVER");
    if (!m_confFile.empty()) std::remove(m_confFile.c_str());
}

// The block is drawn once per process, so the same host number gives the same address throughout a
// run, while parallel processes rarely share one. Host must not be negative; numbers wrap after
// 250: 0 gives .1, 249 gives .250 and 250 gives .1 again.
std::string PrivateLoopback(int host) {
    static const std::string block = [] {
        std::mt19937 random(static_cast<unsigned>(::getpid()) ^
                            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
        return "127." + std::to_string(100 + random() % 100) + "." + std::to_string(random() % 256) + ".";
    }();
    return block + std::to_string(1 + (host % 250));
}

TcpListener::TcpListener(const std::string& address, std::uint16_t port, int backlog) : m_address(address) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return;
    // Lets a test listen again on a fixed port while old connections to it are still in TIME_WAIT.
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = Endpoint(address, port);
    socklen_t length = sizeof a;
    // getsockname replaces the requested port in a with the bound one, which is how port 0 becomes
    // a real number in m_port.
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, backlog) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        ::close(m_fd);
        // Marks the listener as failed and keeps the destructor from closing the descriptor twice.
        m_fd = -1;
        return;
    }
    m_port = ntohs(a.sin_port);
}

TcpListener::~TcpListener() {
    for (int c : m_clients) ::close(c);
    if (m_fd >= 0) ::close(m_fd);
}

// Opens connections that are not accepted here until one stays pending, which shows that the queue
// is full. The clients stay open until the destructor, so their places remain taken. False means a
// socket error or that 256 connections did not fill it.
bool TcpListener::FillAcceptQueue() {
    for (int i = 0; i < 256; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (c < 0) return false;
        // Recorded before connecting, so the destructor closes it whichever way the loop ends.
        m_clients.push_back(c);
        sockaddr_in a = Endpoint(m_address, m_port);
        if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
        if (errno != EINPROGRESS) return false;
        pollfd p{c, POLLOUT, 0};
        // A connection the queue still takes completes at once on loopback; one that stays
        // pending for this long has had its SYN dropped.
        if (::poll(&p, 1, 300) == 0) return true;
    }
    return false;
}

// Taken below the range the kernel hands out by itself (a bind to port 0, every outgoing
// connection's own end): a port from that range, free when looked at, could be another
// process's by the time the test listens on it, and on a loaded machine it was.
std::uint16_t ClosedPort(const std::string& address) {
    // First port of the kernel's own range; this value stands if the file cannot be opened.
    unsigned low = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
    // Seeded from process id and clock, so parallel test processes try different ports; one
    // generator per thread needs no lock.
    static thread_local std::minstd_rand pick(static_cast<unsigned>(::getpid()) * 7919u +
                                              static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 200; ++attempt) {
        // With low at 32768 the pick is 20000 + pick() % 12768, that is 20000 to 32767. If low is
        // 21000 or less there is too little room below it, and the kernel chooses. It also chooses
        // on the last attempt, when 199 picks have failed.
        const bool below = low > 21000 && attempt < 199;
        const std::uint16_t wanted = below ? static_cast<std::uint16_t>(20000 + pick() % (low - 20000)) : 0;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return 0;
        sockaddr_in a = Endpoint(address, wanted);
        socklen_t length = sizeof a;
        std::uint16_t port = 0;
        // SO_REUSEADDR is left unset, so a port still in use makes bind fail and the loop tries
        // another.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
            port = ntohs(a.sin_port);
        ::close(fd);
        if (port != 0) return port;
    }
    return 0;
}

// The connect blocks: a refused port answers at once, but a listener with a full queue holds the
// caller until the kernel gives up. On success the listener sees a connection that closes without
// sending data.
bool CanConnect(const std::string& address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in to = Endpoint(address, port);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return connected;
}

}  // namespace kes::test

// poll()'s own bit values, kept before the Winsock header gives the names Winsock's values.
#include <poll.h>
namespace {
constexpr short kPollIn = POLLIN;
constexpr short kPollOut = POLLOUT;
constexpr short kPollHup = POLLHUP;
constexpr short kPollErr = POLLERR;
}  // namespace

#include "agent/rpc/AbyssServer.h"

#include "platform/rt/Clock.h"
#include "shared/foundation/SystemUtils.h"
#include "shared/logging/Log.h"

#include <xmlrpc-c/server_abyss.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

// The library's own release of the texts it hands out (exported, not in its public headers).
extern "C" void xmlrpc_strfree(const char* text);

KSAbyssServer::~KSAbyssServer() { kes::rpc::ServerFree(*this); }

namespace kes::rpc {
namespace {

using Clock = std::chrono::steady_clock;

int LastSocketError() { return kes::SystemUtils::GetInstance()->GetLastSocketError(); }

// Abyss writes into its end of the pair with plain writes; a pump that gave up must turn those
// into errors, never into a SIGPIPE for the process.
class BlockSigpipe {
public:
    BlockSigpipe() {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous);
    }
    ~BlockSigpipe() {
        if (!m_wasPending) {
            const timespec none{0, 0};
            while (sigtimedwait(&m_pipe, nullptr, &none) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    BlockSigpipe(const BlockSigpipe&) = delete;
    BlockSigpipe& operator=(const BlockSigpipe&) = delete;

private:
    sigset_t m_pipe;
    sigset_t m_previous;
    bool m_wasPending = false;
};

// One read from the client into the connection's buffer: the bytes read, 0 when a record held no
// application data, -1 when the peer closed (readable without bytes) or the read failed.
int ReadOnce(KSAbyssConnection& connection) {
    const std::uint32_t available = connection.channel->AvailableReadBytes();
    if (available == 0) return -1;
    const int room = static_cast<int>(sizeof connection.buffer - 1 - connection.fill);
    const int want = std::min<int>(room, static_cast<int>(std::min<std::uint32_t>(available, 4095)));
    const int got = connection.channel->Read(connection.buffer + connection.fill, want);
    if (got <= 0) return got;
    connection.fill += static_cast<std::size_t>(got);
    connection.bytesRead += static_cast<std::uint64_t>(got);
    connection.buffer[connection.fill] = 0;
    return got;
}

int MillisecondsUntil(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Moves the bytes of one connection between the TLS channel and Abyss's end of the pair.
class Pump {
public:
    Pump(const std::shared_ptr<SSLAbyssSocket>& channel, int abyssEnd) : m_abyss(abyssEnd) {
        m_connection.channel = channel;
    }

    void Run() {
        const auto start = Clock::now();
        const auto firstByteDeadline = start + win::rt::ScaledDuration(kFirstByteTimeoutMs);
        const auto requestDeadline = start + win::rt::ScaledDuration(kWholeRequestTimeoutMs);
        bool inputOpen = true;
        char reply[4096];
        for (;;) {
            const bool haveRequestBytes = m_connection.fill > m_connection.position;
            const bool wantClient = inputOpen && !haveRequestBytes;
            if (inputOpen && Clock::now() >= (m_connection.bytesRead ? requestDeadline : firstByteDeadline)) {
                // Too slow: Abyss sees the end of its input and the request fails.
                ::shutdown(m_abyss, SHUT_WR);
                inputOpen = false;
                continue;
            }
            pollfd fds[2] = {{static_cast<int>(m_connection.channel->GetSocket()), 0, 0},
                             {m_abyss, static_cast<short>(kPollIn | (haveRequestBytes ? kPollOut : 0)), 0}};
            if (wantClient) fds[0].events = kPollIn;
            int timeout = -1;  // the reply takes as long as it takes
            if (inputOpen) timeout = MillisecondsUntil(m_connection.bytesRead ? requestDeadline : firstByteDeadline);
            // Bytes the TLS layer decrypted already are there without waiting.
            const bool pending = wantClient && m_connection.channel->AvailableReadBytes() > 0;
            if (pending) timeout = 0;
            const int n = ::poll(fds, 2, timeout);
            if (n < 0 && errno != EINTR) return;
            if (wantClient && (fds[0].revents || pending)) {
                m_connection.fill = m_connection.position = 0;
                if (!ReadStep()) {
                    ::shutdown(m_abyss, SHUT_WR);
                    inputOpen = false;
                }
            }
            if (haveRequestBytes && (fds[1].revents & kPollOut)) {
                const ssize_t w = ::send(m_abyss, m_connection.buffer + m_connection.position,
                                         m_connection.fill - m_connection.position, MSG_NOSIGNAL);
                if (w > 0) m_connection.position += static_cast<std::size_t>(w);
                if (w < 0 && errno == EPIPE) {
                    // Abyss takes no more requests on this connection: what came after is dropped.
                    m_connection.fill = m_connection.position = 0;
                    inputOpen = false;
                }
            }
            if (fds[1].revents & (kPollIn | kPollHup | kPollErr)) {
                const ssize_t r = ::recv(m_abyss, reply, sizeof reply, 0);
                if (r <= 0) return;  // Abyss is done with the connection
                if (!ConnWrite(m_connection, reply, static_cast<std::size_t>(r))) return;
            }
        }
    }

private:
    // One read from the client: true when bytes came or a record held none; false at the
    // peer's end or on failure.
    bool ReadStep() { return ReadOnce(m_connection) >= 0; }

    KSAbyssConnection m_connection;
    int m_abyss;
};

}  // namespace

namespace {
std::atomic<MethodRegistrar> g_registrar{nullptr};
// The pump's end of the pair of the connection the calling thread serves, -1 while none.
thread_local int t_servedPumpEnd = -1;
std::atomic<MethodRegistrar> g_defaultRegistrar{nullptr};
}  // namespace

void SetMethodRegistrar(MethodRegistrar registrar) { g_registrar = registrar; }
void SetDefaultMethodRegistrar(MethodRegistrar registrar) { g_defaultRegistrar = registrar; }

void RegisterRpcMethods(xmlrpc_registry* registry, void* agent) {
    MethodRegistrar registrar = g_registrar.load();
    if (!registrar) registrar = g_defaultRegistrar.load();
    if (registrar) registrar(registry, agent);
}

bool EndConnectionAfterReply() {
    if (t_servedPumpEnd < 0) return false;
    // Abyss reads the end of its input after this request and closes once its reply is out.
    ::shutdown(t_servedPumpEnd, SHUT_WR);
    return true;
}

void SetXmlSizeLimit() { xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, kXmlSizeLimit); }

bool ServerCreate(KSAbyssServer& server, const char* name, win::USHORT port, const char* documentFolder,
                  xmlrpc_registry* registry) {
    if (!::ServerCreateNoAccept(&server.abyss, name, documentFolder, nullptr)) return false;
    server.created = true;
    server.port = port;
    server.acceptsConnections = true;
    ::ServerSetKeepaliveTimeout(&server.abyss, kKeepaliveTimeoutSeconds);
    ::ServerSetKeepaliveMaxConn(&server.abyss, kKeepaliveMaxConnections);
    ::ServerSetTimeout(&server.abyss, kTimeoutSeconds);
    ::ServerSetAdvertise(&server.abyss, false);
    // "/RPC2" and the library's 404 for everything else: no file of the folder is ever served.
    xmlrpc_server_abyss_set_handlers2(&server.abyss, "/RPC2", registry);
    return true;
}

void createAndBindSocket(KSAbyssServer& server) {
    kes::KesSSL::RearmClientBundleWarning();
    win::WSADATA data;
    if (win::WSAStartup(win::MAKEWORD(2, 2), &data) != 0) {
        kes::Log::Err(u"Socket error: {}, Failed to initialize TCP sockets", LastSocketError());
        return;
    }
    server.listenSocket = std::make_shared<SSLAbyssSocket>(SSLAbyssSocket::kCipherList);
    if (!server.listenSocket->Create()) {
        kes::Log::Err(u"Socket error: {}, Failed to create TCP socket", LastSocketError());
        return;
    }
    if (!server.listenSocket->Bind(0, server.port)) {
        kes::Log::Err(u"Socket error: {}, Failed to bind", LastSocketError());
        return;
    }
    if (!server.listenSocket->Listen(kListenBacklog)) {
        kes::Log::Err(u"Socket error: {}, Unable to listen", LastSocketError());
        return;
    }
    server.acceptsConnections = true;
    server.socketBound = true;
    server.madeOwnSocket = false;
}

bool ServerInit(KSAbyssServer& server) {
    if (!server.acceptsConnections) {
        kes::Log::Dig(u"ServerInit() is not valid on a server that doesn't accept connections (i.e. created with "
                      u"ServerCreateNoAccept)");
        return false;
    }
    if (!server.socketBound) createAndBindSocket(server);
    if (!server.socketBound) return false;
    if (!server.listenSocket->Listen(kListenBacklog)) {
        kes::Log::Err(u"Socket error: {}, Unable to listen", LastSocketError());
        kes::Log::Dig(u"Failed to listen on bound socket");
        return false;
    }
    return true;
}

void ServerFree(KSAbyssServer& server) {
    if (server.created) ::ServerFree(&server.abyss);
    server.created = false;
    if (server.registry) xmlrpc_registry_free(server.registry);
    server.registry = nullptr;
    if (server.madeOwnSocket && server.listenSocket) server.listenSocket->Close();
}

bool ConnRead(KSAbyssConnection& connection, win::DWORD timeoutMs) {
    const auto deadline = Clock::now() + win::rt::ScaledDuration(timeoutMs);
    while (Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The channel's waits run on the platform clock already: give it unscaled time.
        const double scale = win::rt::TimeScale();
        const auto wait = static_cast<win::DWORD>(std::max<double>(1, static_cast<double>(left) * scale));
        if (connection.channel->Wait(true, false, wait) != 1) return false;
        const int got = ReadOnce(connection);
        if (got < 0) return false;
        if (got == 0) continue;  // a record without application data
        if (connection.trace) kes::Log::Trc(u"READ FROM SOCKET");
        return true;
    }
    return false;
}

bool ConnWrite(KSAbyssConnection& connection, const void* data, std::size_t length) {
    const bool written = connection.channel->Write(data, static_cast<int>(length));
    if (connection.trace) kes::Log::Trc(written ? u"WROTE TO SOCKET" : u"FAILED TO WRITE TO SOCKET");
    if (written) connection.bytesWritten += length;
    return written;
}

void ServeChannel(KSAbyssServer& server, const std::shared_ptr<SSLAbyssSocket>& channel) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    // Small buffers keep the pump close behind Abyss: little is read ahead of what Abyss takes.
    const int small = 4096;
    for (int fd : pair) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    const int pumpEnd = pair[1];
    ::fcntl(pumpEnd, F_SETFL, ::fcntl(pumpEnd, F_GETFL) | O_NONBLOCK);
    TChannel* abyssChannel = nullptr;
    struct abyss_unix_chaninfo* info = nullptr;
    const char* error = nullptr;
    ::ChannelUnixCreateFd(pair[0], &abyssChannel, &info, &error);
    if (error) {
        kes::Log::Err(u"Unable to serve a connection: {}", error);
        xmlrpc_strfree(error);
        ::close(pair[0]);
        ::close(pair[1]);
        return;
    }
    std::thread pump([channel, pumpEnd] {
        Pump(channel, pumpEnd).Run();
        // Abyss's next write or read then fails at once instead of waiting on a pump that left.
        ::shutdown(pumpEnd, SHUT_RDWR);
    });
    {
        BlockSigpipe guard;
        struct Served {
            explicit Served(int end) { t_servedPumpEnd = end; }
            ~Served() { t_servedPumpEnd = -1; }
        } served(pumpEnd);
        ::ServerRunChannel(&server.abyss, abyssChannel, info, &error);
        if (error) {
            kes::Log::Dig(u"Connection ended: {}", error);
            xmlrpc_strfree(error);
        }
        ::ChannelDestroy(abyssChannel);
        std::free(info);
    }
    // The pump sends what Abyss left in the pair, then sees its end.
    ::shutdown(pair[0], SHUT_RDWR);
    pump.join();
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace kes::rpc

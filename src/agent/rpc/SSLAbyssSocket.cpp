#include "agent/rpc/SSLAbyssSocket.h"

#include <arpa/inet.h>

#include <vector>

SSLAbyssSocket::SSLAbyssSocket(const char* cipherList) {
    // Every accepted connection's object shares one server context while its settings stay.
    auto tls = std::make_shared<kes::KesSSL>(kes::KesSSL::kSharedServer, cipherList);
    if (!kes::KesSSL::IsLibraryInitialized() || !tls->HasContext()) return;
    m_tls = std::move(tls);
}

SSLAbyssSocket::~SSLAbyssSocket() { Close(); }

bool SSLAbyssSocket::Create() {
    if (m_socket != win::INVALID_SOCKET) win::closesocket(m_socket);
    m_socket = win::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (m_socket == win::INVALID_SOCKET) return false;
    // A restarted agent binds its port again at once.
    const int on = 1;
    win::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    return true;
}

bool SSLAbyssSocket::Bind(std::uint32_t address, win::USHORT port) {
    if (m_socket == win::INVALID_SOCKET) return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address);
    local.sin_port = htons(port);
    return win::bind(m_socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

bool SSLAbyssSocket::Listen(int backlog) { return m_socket != win::INVALID_SOCKET && win::listen(m_socket, backlog) == 0; }

win::USHORT SSLAbyssSocket::GetLocalPort() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (m_socket == win::INVALID_SOCKET || ::getsockname(static_cast<int>(m_socket), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}

bool SSLAbyssSocket::Accept(const std::shared_ptr<SSLAbyssSocket>& target, std::uint32_t& clientAddress) {
    m_accepting = true;
    if (m_socket == win::INVALID_SOCKET) return false;
    sockaddr_in peer{};
    int length = sizeof peer;
    const win::SOCKET accepted = win::accept(m_socket, reinterpret_cast<sockaddr*>(&peer), &length);
    if (accepted == win::INVALID_SOCKET) return false;
    clientAddress = peer.sin_addr.s_addr;
    if (!target) {
        win::closesocket(accepted);
        return false;
    }
    target->Adopt(accepted);
    if (!target->m_tls) return false;
    return target->m_tls->Accept(accepted, kHandshakeTimeoutMs);
}

// An accepted connection becomes this channel's socket, served without blocking from here on.
void SSLAbyssSocket::Adopt(win::SOCKET accepted) {
    if (m_socket != win::INVALID_SOCKET) win::closesocket(m_socket);
    m_socket = accepted;
    win::u_long on = 1;
    win::ioctlsocket(accepted, win::FIONBIO, &on);
    // Each reply goes out in one write; without this, a reply that follows the TLS library's own
    // small record (the session tickets after a handshake) waits for the client's delayed ACK.
    constexpr int kIpProtoTcp = 6, kTcpNoDelay = 1;  // Winsock's IPPROTO_TCP and TCP_NODELAY
    const int noDelay = 1;
    win::setsockopt(accepted, kIpProtoTcp, kTcpNoDelay, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
}

int SSLAbyssSocket::AcceptConnection(const std::shared_ptr<SSLAbyssSocket>& target, std::uint32_t& clientAddress) {
    m_accepting = true;
    if (m_socket == win::INVALID_SOCKET || !target) {
        win::WSASetLastError(win::WSAENOTSOCK);
        return -1;
    }
    sockaddr_in peer{};
    int length = sizeof peer;
    const win::SOCKET accepted = win::accept(m_socket, reinterpret_cast<sockaddr*>(&peer), &length);
    if (accepted == win::INVALID_SOCKET) {
        const int error = win::WSAGetLastError();
        // Gone before it was taken, or nothing there: nothing to report.
        return error == win::WSAEWOULDBLOCK || error == win::WSAECONNABORTED ? 0 : -1;
    }
    clientAddress = peer.sin_addr.s_addr;
    target->Adopt(accepted);
    return 1;
}

bool SSLAbyssSocket::BeginHandshake() {
    if (m_socket == win::INVALID_SOCKET || !m_tls) return false;
    return m_tls->BeginAccept(m_socket);
}

int SSLAbyssSocket::HandshakeStep() {
    if (m_socket == win::INVALID_SOCKET || !m_tls) return -1;
    return m_tls->AcceptStep();
}

int SSLAbyssSocket::PeekRequest() {
    if (m_socket == win::INVALID_SOCKET || !m_tls) return -1;
    return m_tls->PeekNonBlocking();
}

int SSLAbyssSocket::Read(void* buffer, int length) {
    if (m_socket == win::INVALID_SOCKET || !m_tls) return -1;
    return m_tls->ReadNonBlocking(buffer, length);
}

bool SSLAbyssSocket::Write(const void* data, int length) {
    if (m_socket == win::INVALID_SOCKET || !m_tls || length < 0) return false;
    // A retried TLS write is given the same bytes at the same place: the caller's, for the call.
    const char* bytes = static_cast<const char*>(data);
    int written = 0;
    while (written < length) {
        const int n = m_tls->WriteNonBlocking(bytes + written, length - written);
        if (n < 0) return false;
        if (n > 0) {
            written += n;
            continue;
        }
        const bool read = m_tls->WantsRead();
        if (Wait(read, !read, kWriteStallMs) != 1) return false;
    }
    return true;
}

int SSLAbyssSocket::Wait(bool forRead, bool forWrite, win::DWORD timeoutMs) {
    if (m_socket == win::INVALID_SOCKET) return -1;
    if (forRead && m_tls && m_tls->Pending() > 0) return 1;
    win::WSAPOLLFD fd{m_socket, static_cast<win::SHORT>((forRead ? win::POLLRDNORM : 0) | (forWrite ? win::POLLWRNORM : 0)), 0};
    const int n = win::WSAPoll(&fd, 1, static_cast<win::INT>(timeoutMs));
    if (n < 0) return -1;
    if (n == 0) return 0;
    // A closed or failed socket is "ready": the read that follows tells.
    return 1;
}

std::uint32_t SSLAbyssSocket::AvailableReadBytes() {
    if (m_socket == win::INVALID_SOCKET) return 0;
    if (m_tls && m_tls->Pending() > 0) return static_cast<std::uint32_t>(m_tls->Pending());
    win::u_long readable = 0;
    if (win::ioctlsocket(m_socket, win::FIONREAD, &readable) != 0) return 0;
    return readable;
}

void SSLAbyssSocket::Close() {
    if (m_tls) m_tls->Shutdown();
    if (m_socket != win::INVALID_SOCKET) {
        win::shutdown(m_socket, win::SD_BOTH);  // also wakes a thread blocked in accept on it
        win::closesocket(m_socket);
        m_socket = win::INVALID_SOCKET;
    }
}

std::int64_t SSLAbyssSocket::GetErrorCode() const { return m_tls ? m_tls->GetErrorCode() : 0; }

std::u16string SSLAbyssSocket::GetErrorText() const { return m_tls ? m_tls->GetErrorText() : std::u16string(); }

std::string SSLAbyssSocket::GetCipherName(int index) { return m_tls ? m_tls->GetCipherName(index) : std::string(); }

bool SSLAbyssSocket::AcceptOnOwnSocket() {
    if (m_socket == win::INVALID_SOCKET || !m_tls) return false;
    return m_tls->Accept(m_socket);
}

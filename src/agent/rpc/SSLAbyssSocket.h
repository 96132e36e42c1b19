// The agent's TLS channel: one TCP socket and one server-side TLS wrapper. The listening socket
// of the agent's XML-RPC listener and every connection it accepts are such channels, always
// held through shared pointers.
#pragma once
#include "platform/net/Winsock.h"
#include "shared/broker/transport/KesSSL.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class SSLAbyssSocket {
public:
    // The cipher suites the agent's listener offers (TLS 1.2 and below; TLS 1.3 keeps its own).
    static constexpr const char* kCipherList =
        "AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA256:AES256-SHA256:AES128-SHA256";
    // How long a client may take over its handshake before the listener gives up on it.
    static constexpr win::DWORD kHandshakeTimeoutMs = 15000;
    // How long a peer may leave reply bytes untaken before a write fails.
    static constexpr win::DWORD kWriteStallMs = 15000;

    explicit SSLAbyssSocket(const char* cipherList);
    ~SSLAbyssSocket();
    SSLAbyssSocket(const SSLAbyssSocket&) = delete;
    SSLAbyssSocket& operator=(const SSLAbyssSocket&) = delete;

    bool Create();
    bool Bind(std::uint32_t address, win::USHORT port);  // address in host order; 0: all interfaces
    bool Listen(int backlog);
    // Accepts one connection on this listening channel into the target and runs the TLS
    // handshake there; true only when both succeeded. The client's IPv4 address is in network order.
    bool Accept(const std::shared_ptr<SSLAbyssSocket>& target, std::uint32_t& clientAddress);
    // Decrypted application data: bytes read, 0 when none was decrypted, -1 on failure or close.
    int Read(void* buffer, int length);
    // True only when every byte was written; a peer that takes nothing for kWriteStallMs fails it.
    bool Write(const void* data, int length);
    // 1 ready, 0 time-out, -1 failure. Bytes already decrypted count as readable at once.
    int Wait(bool forRead, bool forWrite, win::DWORD timeoutMs);
    std::uint32_t AvailableReadBytes();
    void Close();
    std::int64_t GetErrorCode() const;
    std::u16string GetErrorText() const;
    std::string GetCipherName(int index);
    bool AcceptOnOwnSocket();

    // The listener's non-blocking form of Accept, for a loop that runs several handshakes at
    // once. AcceptConnection takes one waiting connection into the target (1), finds none
    // waiting (0) or fails (-1, the socket error as the last error); the listening socket must
    // be non-blocking. BeginHandshake and HandshakeStep then run the target's TLS handshake:
    // 1 done, 0 waiting for the socket (HandshakeWantsRead tells which way), -1 failed.
    int AcceptConnection(const std::shared_ptr<SSLAbyssSocket>& target, std::uint32_t& clientAddress);
    bool BeginHandshake();
    int HandshakeStep();
    bool HandshakeWantsRead() const { return m_tls && m_tls->WantsRead(); }
    // A kept connection between requests: 1 when its next request has begun to arrive (nothing
    // of it is taken), 0 while it waits (HandshakeWantsRead tells for what), -1 when it closed.
    int PeekRequest();
    // OpenSSL's packed code of the first error of a failed handshake, 0 for none.
    unsigned long GetHandshakeLibraryError() const { return m_tls ? m_tls->GetHandshakeLibraryError() : 0; }
    // The accepting flag: set by the first accept on this listening channel, never cleared.
    void MarkAccepting() { m_accepting = true; }
    // Whether the TLS wrapper could be made (a channel without one cannot hand-shake).
    bool HasTls() const { return m_tls != nullptr; }

    win::SOCKET GetSocket() const { return m_socket; }
    bool IsAccepting() const { return m_accepting.load(); }
    // The local port once bound (for a port the system chose).
    win::USHORT GetLocalPort() const;

private:
    void Adopt(win::SOCKET accepted);

    win::SOCKET m_socket = win::INVALID_SOCKET;
    std::shared_ptr<kes::KesSSL> m_tls;
    std::atomic<bool> m_accepting{false};
};

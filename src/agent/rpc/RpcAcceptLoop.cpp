#include "agent/rpc/RpcAcceptLoop.h"

#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "shared/logging/Log.h"

#include <openssl/err.h>
#include <openssl/sslerr.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>

namespace {

std::string DottedAddress(std::uint32_t networkOrder) {
    in_addr address{};
    address.s_addr = networkOrder;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// A client that does not speak TLS at all: what the TLS library says of its first bytes.
bool IsNotTls(unsigned long libraryError) {
    if (ERR_GET_LIB(libraryError) != ERR_LIB_SSL) return false;
    const int reason = ERR_GET_REASON(libraryError);
    return reason == SSL_R_HTTP_REQUEST || reason == SSL_R_UNKNOWN_PROTOCOL || reason == SSL_R_WRONG_VERSION_NUMBER;
}

// The TLS library's "system call" class, and a peer that closed in the middle of its handshake,
// which OpenSSL 3 tells apart as its own error: a client that went away is not worth a line.
constexpr std::int64_t kSyscallClass = 5;
bool PeerWentAway(std::int64_t code, unsigned long libraryError) {
    if (code == kSyscallClass) return true;
    return ERR_GET_LIB(libraryError) == ERR_LIB_SSL && ERR_GET_REASON(libraryError) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

void LogFailedHandshake(const SSLAbyssSocket& channel, std::uint32_t address) {
    const std::int64_t code = channel.GetErrorCode();
    if (code == 0) return;
    const std::u16string text = channel.GetErrorText();
    const unsigned long libraryError = channel.GetHandshakeLibraryError();
    if (IsNotTls(libraryError)) {
        if (text.empty())
            kes::Log::Dig(u"non-SSL connection attempt on an SSL socket, ip({}), error {}", DottedAddress(address).c_str(), libraryError);
        else
            kes::Log::Dig(u"non-SSL connection attempt on an SSL socket, ip({}), error {}, {}", DottedAddress(address).c_str(),
                          libraryError, text);
        return;
    }
    if (PeerWentAway(code, libraryError)) return;
    if (text.empty())
        kes::Log::Err(u"RPC Listener error {}", code);
    else
        kes::Log::Err(u"RPC Listener error {}, {}", code, text);
}

}  // namespace

RpcAcceptLoop::RpcAcceptLoop(std::shared_ptr<SSLAbyssSocket> listening, Owner owner)
    : m_listening(std::move(listening)), m_owner(std::move(owner)) {
    if (!m_owner.makeChannel)
        m_owner.makeChannel = [] { return std::make_shared<SSLAbyssSocket>(SSLAbyssSocket::kCipherList); };
}

void RpcAcceptLoop::RequestStop() {
    m_stopRequested = true;
    m_wake.Signal();
}

// The channel the next connection goes into, made before it arrives.
bool RpcAcceptLoop::PrepareSpare() {
    if (m_spare) return true;
    kes::Log::Dig(u"RPCListenerThread: preparing Accept() call");
    std::shared_ptr<SSLAbyssSocket> channel = m_owner.makeChannel();
    if (!channel || !channel->HasTls()) {
        const win::DWORD error = win::GetLastError();
        kes::Log::Err(u"RPC Listener socket memory allocation, error {}", error);
        m_pauseUntil = win::GetTickCount64() + kAllocationPauseMs;
        return false;
    }
    m_spare = std::move(channel);
    kes::Log::Dig(u"RPCListenerThread: calling Accept()");
    return true;
}

bool RpcAcceptLoop::CanTakeHandshake(win::ULONGLONG now) const {
    return m_pending.size() < kMaxPendingHandshakes || now >= m_pending.front().since + kHandshakeGraceMs;
}

void RpcAcceptLoop::AcceptWaiting(win::ULONGLONG now) {
    while (CanTakeHandshake(now) && PrepareSpare()) {
        std::uint32_t address = 0;
        const int taken = m_listening->AcceptConnection(m_spare, address);
        if (taken == 0) return;
        if (taken < 0) {
            kes::Log::Err(u"RPC Listener error {}", win::WSAGetLastError());
            m_pauseUntil = now + kAcceptFailurePauseMs;
            return;
        }
        if (m_pending.size() >= kMaxPendingHandshakes) {
            kes::Log::Dig(u"RPC Listener closed the longest pending handshake, ip({}), {} handshakes pending",
                          DottedAddress(m_pending.front().address).c_str(), m_pending.size());
            m_pending.erase(m_pending.begin());
        }
        Pending pending{std::move(m_spare), address, now, now + SSLAbyssSocket::kHandshakeTimeoutMs};
        m_spare.reset();
        // The client's first flight is often there already.
        const int step = pending.channel->BeginHandshake() ? pending.channel->HandshakeStep() : -1;
        if (step == 0)
            m_pending.push_back(std::move(pending));
        else
            Finish(pending, step, now);
        if (m_stopRequested || m_owner.stopping()) return;
    }
}

void RpcAcceptLoop::Finish(Pending& pending, int step, win::ULONGLONG now) {
    kes::Log::Dig(u"RPCListenerThread: Accept() finished");
    if (m_owner.stopping()) return;  // the loop notices and says so
    if (!m_ciphersLogged) {
        m_ciphersLogged = true;
        LogSupportedCipherSuites(pending.channel);
    }
    if (step == 1)
        Hold({std::move(pending.channel), pending.address, 0, now + kIdleTimeoutMs});
    else
        LogFailedHandshake(*pending.channel, pending.address);
}

// A worker is taken only by a request that has begun to arrive: a peer that sends nothing holds
// a descriptor here, never a worker.
void RpcAcceptLoop::Hold(Idle idle) {
    const int ready = idle.channel->PeekRequest();
    if (ready > 0) {
        m_owner.dispatch(std::move(idle.channel), idle.address, idle.served);
    } else if (ready == 0) {
        m_idle.push_back(std::move(idle));  // bounded once the loop's round is done
    }
    // Closed by the peer: dropped, which closes it here too.
}

void RpcAcceptLoop::Park(std::shared_ptr<SSLAbyssSocket> channel, std::uint32_t address, unsigned served) {
    {
        std::lock_guard<std::mutex> hold(m_parkedLock);
        if (m_ended) return;  // the channel goes with this call
        m_parked.push_back({std::move(channel), address, served, win::GetTickCount64() + kIdleTimeoutMs});
    }
    m_wake.Signal();
}

void RpcAcceptLoop::TakeParked() {
    std::vector<Idle> parked;
    {
        std::lock_guard<std::mutex> hold(m_parkedLock);
        parked.swap(m_parked);
    }
    // What arrived while the worker handed the connection over is served at once.
    for (Idle& idle : parked) Hold(std::move(idle));
    BoundIdle();
}

void RpcAcceptLoop::BoundIdle() {
    const std::size_t limit = std::max<std::size_t>(m_owner.maxIdle, 1);
    while (m_idle.size() > limit) {
        kes::Log::Dig(u"RPC Listener closed the longest idle connection, ip({}), {} connections idle",
                      DottedAddress(m_idle.front().address).c_str(), m_idle.size());
        m_idle.pop_front();
    }
    m_idleCount = m_idle.size();
}

void RpcAcceptLoop::CloseAll() {
    {
        std::lock_guard<std::mutex> hold(m_parkedLock);
        m_ended = true;
        m_parked.clear();
    }
    m_pending.clear();
    m_idle.clear();
    m_idleCount = 0;
    m_spare.reset();
}

bool RpcAcceptLoop::Run() {
    if (!m_wake.IsValid()) {
        kes::Log::Err(u"RPC Listener error {}", win::GetLastError());
        CloseAll();
        return true;
    }
    // Accept never waits: the poll below does.
    win::u_long on = 1;
    win::ioctlsocket(m_listening->GetSocket(), win::FIONBIO, &on);
    m_listening->MarkAccepting();
    std::vector<win::WSAPOLLFD> fds;
    for (;;) {
        if (m_stopRequested) break;
        if (m_owner.stopping()) {
            kes::Log::Dig(u"Not listening on RPC port, agent stopping");
            break;
        }
        TakeParked();
        // The throttle is looked at when a connection waits to be taken (below): requests that
        // end meanwhile make room for it.
        win::ULONGLONG now = win::GetTickCount64();
        const bool paused = now < m_pauseUntil;
        const bool accepting = !paused && CanTakeHandshake(now) && PrepareSpare();

        fds.assign(1, win::WSAPOLLFD{m_wake.Descriptor(), win::POLLRDNORM, 0});
        if (accepting) fds.push_back({m_listening->GetSocket(), win::POLLRDNORM, 0});
        win::ULONGLONG until = now < m_pauseUntil ? m_pauseUntil : ~0ull;
        // A full set is looked at again when its oldest may give way.
        if (!paused && !accepting && !m_pending.empty() && m_pending.size() >= kMaxPendingHandshakes)
            until = std::min(until, m_pending.front().since + kHandshakeGraceMs);
        for (const Pending& p : m_pending) {
            fds.push_back({p.channel->GetSocket(), p.channel->HandshakeWantsRead() ? win::POLLRDNORM : win::POLLWRNORM, 0});
            until = std::min(until, p.deadline);
        }
        for (const Idle& idle : m_idle) {
            fds.push_back({idle.channel->GetSocket(), idle.channel->HandshakeWantsRead() ? win::POLLRDNORM : win::POLLWRNORM, 0});
            until = std::min(until, idle.deadline);
        }
        // No time limit but the pause's, the handshakes' and the idle connections': the owner
        // wakes the loop when its state changes, a worker when it gives a connection back.
        const int timeout = until == ~0ull ? -1 : static_cast<int>(std::min<win::ULONGLONG>(until > now ? until - now : 0, INT32_MAX));
        if (win::WSAPoll(fds.data(), static_cast<win::ULONG>(fds.size()), timeout) < 0) {
            const int error = win::WSAGetLastError();
            if (error == win::WSAEINTR) continue;
            kes::Log::Err(u"RPC Listener error {}", error);
            break;
        }
        if (fds[0].revents) m_wake.Reset();
        if (m_stopRequested) break;
        if (m_owner.stopping()) continue;  // said at the top

        now = win::GetTickCount64();
        const std::size_t first = accepting ? 2 : 1;
        std::vector<Pending> pending;
        pending.swap(m_pending);
        std::deque<Idle> idle;
        idle.swap(m_idle);
        // The waiting connections first, so they stay ahead of those that join below.
        const std::size_t idleFirst = first + pending.size();
        for (std::size_t i = 0; i < idle.size(); ++i) {
            Idle& waiting = idle[i];
            const int ready = fds[idleFirst + i].revents ? waiting.channel->PeekRequest() : 0;
            if (ready > 0)
                m_owner.dispatch(std::move(waiting.channel), waiting.address, waiting.served);
            else if (ready == 0 && now < waiting.deadline)
                m_idle.push_back(std::move(waiting));
            // Closed, failed or silent past the keep-alive time-out: closed without a reply.
        }
        for (std::size_t i = 0; i < pending.size(); ++i) {
            Pending& p = pending[i];
            const int step = fds[first + i].revents ? p.channel->HandshakeStep() : 0;
            if (step != 0) {
                Finish(p, step, now);
            } else if (now >= p.deadline) {
                kes::Log::Dig(u"RPC Listener handshake timed out, ip({})", DottedAddress(p.address).c_str());
            } else {
                m_pending.push_back(std::move(p));
            }
        }
        if (accepting && fds[1].revents) {
            // Workers may have taken up requests since the loop last looked.
            if (m_owner.requestsInProgress() >= kMaxRequestsInProgress) {
                kes::Log::Dig(u"RPC Listener throttling connections, maximum limit exceeded");
                m_pauseUntil = now + kThrottlePauseMs;
            } else {
                AcceptWaiting(now);
            }
        }
        BoundIdle();
    }
    CloseAll();
    return !m_stopRequested;
}

void LogCipherSuiteList(const std::string& joined) {
    constexpr const char16_t* kName = u"Supported Cipher Suites";
    if (joined.size() <= 56) {
        kes::Log::Dig(u"{}: [{}]", kName, joined.c_str());
        return;
    }
    kes::Log::Dig(u"{}: [", kName);
    std::size_t position = 0;
    while (position < joined.size()) {
        std::string piece = joined.substr(position, 80);
        std::size_t next = position + piece.size();
        const std::size_t colon = piece.rfind(':');
        if (piece.size() == 80 && colon != std::string::npos && colon > 0) {
            piece.resize(colon);
            next = position + colon + 1;
        }
        kes::Log::Dig(u"{}", piece.c_str());
        position = next;
    }
    kes::Log::Dig(u"]");
}

void LogSupportedCipherSuites(const std::shared_ptr<SSLAbyssSocket>& channel) {
    if (!channel) return;
    std::string joined;
    for (int index = 0;; ++index) {
        const std::string name = channel->GetCipherName(index);
        if (name.empty()) break;
        if (index > 0) joined += ':';
        joined += name;
    }
    LogCipherSuiteList(joined);
}

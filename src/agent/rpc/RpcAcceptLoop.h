// The accept loop of the agent's XML-RPC listener: one thread accepts connections on the
// listening channel and runs their TLS handshakes without blocking, several at once in one poll
// loop, each with its deadline. A handshaken connection, and a kept connection between its
// requests, waits in the same poll without a thread; once its next request begins to arrive it
// goes to the caller's workers. It stops accepting while the caller reports 16 or more requests
// in progress, and a wake descriptor in its poll set lets another thread end it at once. When 16
// handshakes are pending and another connection waits, the one pending longest gives way to it.
#pragma once
#include "agent/rpc/SSLAbyssSocket.h"
#include "platform/net/WakeDescriptor.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class RpcAcceptLoop {
public:
    static constexpr long kMaxRequestsInProgress = 16;
    static constexpr std::size_t kMaxPendingHandshakes = 16;
    // A full set of pending handshakes makes room for a waiting connection by closing the one
    // pending longest, once it has been pending this long: an honest client's handshake, a round
    // trip, is left to end; a peer that sends nothing holds its place only while no one waits.
    static constexpr win::DWORD kHandshakeGraceMs = 1000;
    static constexpr win::DWORD kThrottlePauseMs = 15000;
    static constexpr win::DWORD kAllocationPauseMs = 15000;
    // After an accept the system refused (out of descriptors, say): the next try.
    static constexpr win::DWORD kAcceptFailurePauseMs = 1000;
    // Connections that wait for their next request (or their first) hold a descriptor each: past
    // this many the one that has waited longest is closed.
    static constexpr std::size_t kMaxIdleConnections = 256;
    // The keep-alive time-out: the longest wait for the first bytes of a connection's next request.
    static constexpr win::DWORD kIdleTimeoutMs = 15000;

    // What the loop takes from its owner.
    struct Owner {
        // The owner's run state says stopping or stopped.
        std::function<bool()> stopping;
        // Requests in progress now (read without a lock), looked at when a connection waits.
        std::function<long()> requestsInProgress;
        // Hands a connection whose next request has begun to arrive to a worker: the channel, its
        // client address (IPv4, network order) and the number of requests it has served. The
        // worker gives it back with Park when it waits for its next request again.
        std::function<void(std::shared_ptr<SSLAbyssSocket>, std::uint32_t, unsigned)> dispatch;
        // Makes the channel for the next connection; null when it cannot be had. Unset: one with
        // the listener's cipher list.
        std::function<std::shared_ptr<SSLAbyssSocket>()> makeChannel;
        std::size_t maxIdle = kMaxIdleConnections;
    };

    RpcAcceptLoop(std::shared_ptr<SSLAbyssSocket> listening, Owner owner);
    RpcAcceptLoop(const RpcAcceptLoop&) = delete;
    RpcAcceptLoop& operator=(const RpcAcceptLoop&) = delete;

    // Runs on the calling thread until the owner is stopping or RequestStop was called; pending
    // handshakes are dropped then. True when it ended because the owner is stopping (or on a
    // failure of its own), false when a stop request ended it.
    bool Run();
    // From any thread: the loop ends at once, without accepting or serving anything more.
    void RequestStop();
    bool StopRequested() const { return m_stopRequested.load(); }
    // From any thread: the loop looks at the owner's run state again. The loop never polls for
    // it: an owner wakes the loop whenever the state it reports as stopping changes.
    void Wake() { m_wake.Signal(); }
    // From a worker: a kept connection waits for its next request in the loop's poll again, for
    // the keep-alive time-out from now, with the number of requests it has served. Once the loop
    // has ended the connection is closed instead.
    void Park(std::shared_ptr<SSLAbyssSocket> channel, std::uint32_t address, unsigned served);
    // Connections waiting for a request now (read by tests).
    std::size_t IdleCount() const { return m_idleCount.load(); }

private:
    struct Pending {
        std::shared_ptr<SSLAbyssSocket> channel;
        std::uint32_t address;
        win::ULONGLONG since;     // platform ticks: accepted
        win::ULONGLONG deadline;  // platform ticks
    };

    struct Idle {
        std::shared_ptr<SSLAbyssSocket> channel;
        std::uint32_t address;
        unsigned served;          // requests answered on it so far
        win::ULONGLONG deadline;  // platform ticks: the keep-alive time-out
    };

    bool PrepareSpare();
    void AcceptWaiting(win::ULONGLONG now);
    // The set of pending handshakes has room, or the one pending longest may give way.
    bool CanTakeHandshake(win::ULONGLONG now) const;
    // A handshake that ended (step 1 or -1): logged, then waiting for its request or dropped.
    void Finish(Pending& pending, int step, win::ULONGLONG now);
    // A connection between requests: to a worker when its next request has begun, else it waits.
    void Hold(Idle idle);
    void TakeParked();
    void BoundIdle();
    void CloseAll();

    std::shared_ptr<SSLAbyssSocket> m_listening;
    Owner m_owner;
    win::WakeDescriptor m_wake;
    std::atomic<bool> m_stopRequested{false};
    std::vector<Pending> m_pending;  // oldest first
    std::deque<Idle> m_idle;  // oldest first
    std::atomic<std::size_t> m_idleCount{0};
    std::mutex m_parkedLock;  // guards the two below, filled by workers
    std::vector<Idle> m_parked;
    bool m_ended = false;
    std::shared_ptr<SSLAbyssSocket> m_spare;  // made before the connection it will take
    win::ULONGLONG m_pauseUntil = 0;          // no accepting before this tick
    bool m_ciphersLogged = false;
};

// Logs the cipher suites a channel offers, joined with ':', at DIG: on one line when short,
// else in pieces of at most 80 characters cut after a suite.
void LogSupportedCipherSuites(const std::shared_ptr<SSLAbyssSocket>& channel);
// The same for a joined list.
void LogCipherSuiteList(const std::string& joined);

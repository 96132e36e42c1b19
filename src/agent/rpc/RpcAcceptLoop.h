// The accept loop of the agent's XML-RPC listener: one thread accepts connections on the
// listening channel and runs their TLS handshakes without blocking, several at once in one poll
// loop, each with its deadline; handshaken channels go to the caller's workers. It stops
// accepting while the caller reports 16 or more requests in progress, and a wake descriptor in
// its poll set lets another thread end it at once.
#pragma once
#include "agent/rpc/SSLAbyssSocket.h"
#include "platform/net/WakeDescriptor.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class RpcAcceptLoop {
public:
    static constexpr long kMaxRequestsInProgress = 16;
    static constexpr std::size_t kMaxPendingHandshakes = 16;
    static constexpr win::DWORD kThrottlePauseMs = 15000;
    static constexpr win::DWORD kAllocationPauseMs = 15000;
    // After an accept the system refused (out of descriptors, say): the next try.
    static constexpr win::DWORD kAcceptFailurePauseMs = 1000;

    // What the loop takes from its owner.
    struct Owner {
        // The owner's run state says stopping or stopped.
        std::function<bool()> stopping;
        // Requests in progress now (read without a lock), looked at when a connection waits.
        std::function<long()> requestsInProgress;
        // Hands one handshaken channel and its client address (IPv4, network order) to a worker.
        std::function<void(std::shared_ptr<SSLAbyssSocket>, std::uint32_t)> dispatch;
        // Makes the channel for the next connection; null when it cannot be had. Unset: one with
        // the listener's cipher list.
        std::function<std::shared_ptr<SSLAbyssSocket>()> makeChannel;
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

private:
    struct Pending {
        std::shared_ptr<SSLAbyssSocket> channel;
        std::uint32_t address;
        win::ULONGLONG deadline;  // platform ticks
    };

    bool PrepareSpare();
    void AcceptWaiting(win::ULONGLONG now);
    // A handshake that ended (step 1 or -1): logged, then served or dropped.
    void Finish(Pending& pending, int step);

    std::shared_ptr<SSLAbyssSocket> m_listening;
    Owner m_owner;
    win::WakeDescriptor m_wake;
    std::atomic<bool> m_stopRequested{false};
    std::vector<Pending> m_pending;
    std::shared_ptr<SSLAbyssSocket> m_spare;  // made before the connection it will take
    win::ULONGLONG m_pauseUntil = 0;          // no accepting before this tick
    bool m_ciphersLogged = false;
};

// Logs the cipher suites a channel offers, joined with ':', at DIG: on one line when short,
// else in pieces of at most 80 characters cut after a suite.
void LogSupportedCipherSuites(const std::shared_ptr<SSLAbyssSocket>& channel);
// The same for a joined list.
void LogCipherSuiteList(const std::string& joined);

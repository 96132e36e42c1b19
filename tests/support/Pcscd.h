// Test helper: a private smart-card resource manager. pcscd runs in a mount and network
// namespace of its own (never as a system service): its /run/pcscd is a private folder, its
// readers come from vsmartcard's vpcd driver, and cards are VpcdCard peers that join its
// network namespace. The daemon's client reads PCSCLITE_CSOCK_NAME once per process, so one
// socket path serves the whole test program: call UsePrivatePcscdSocket before any thread
// starts. Needs root; Skip says why when it cannot run.
#pragma once
#include "support/PeerProcess.h"

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kes::test {

// Points the process's daemon client at the private socket path (nothing listens there until a
// Pcscd starts). Returns the path.
const std::string& UsePrivatePcscdSocket();

class Pcscd {
public:
    // One vpcd entry per name: readers "<name> 00 00" and "<name> 00 01" on ports p and p + 1,
    // p counting from 35963 in steps of 2.
    explicit Pcscd(const std::vector<std::string>& entries);
    ~Pcscd();
    Pcscd(const Pcscd&) = delete;
    Pcscd& operator=(const Pcscd&) = delete;

    // Empty when the daemon runs; otherwise why it does not.
    const std::string& Skip() const { return m_skip; }
    pid_t Pid() const { return m_pid; }
    // The port of reader `index` in the order the entries give them (2 per entry).
    static int Port(int index) { return 35963 + index; }
    // The daemon's own output (its log with -d).
    std::string Log() const;

private:
    std::string m_folder;
    std::string m_skip;
    pid_t m_pid = -1;
};

// A card in a vpcd reader: python3 stdlib peer tests/peers/vpcd_card.py. Made, it connects
// and answers; destroyed (its input closed), it disconnects and the card is removed.
class VpcdCard {
public:
    VpcdCard(const Pcscd& daemon, int port);
    // True once the reader asked the card for its ATR, i.e. the card is in.
    bool WaitInserted(std::chrono::milliseconds timeout);

private:
    std::unique_ptr<PeerProcess> m_peer;
};

}  // namespace kes::test

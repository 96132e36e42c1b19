// Test peers for the RDP viewer: Debian's xrdp as the server, and Debian's xfreerdp standing in
// for the Remote Desktop client of the platform root.
#pragma once
#include "support/PeerProcess.h"

#include <memory>
#include <string>
#include <vector>

namespace kes::test {

// xrdp without a session manager (the login screen is the session a client reaches), started as
// "xrdp -n -c <ini>" with an ini of its own: TLS with a certificate made now for the address, its
// log at DEBUG in the folder, channels rdpdr, rdpsnd and cliprdr on and drdynvc off.
class XrdpServer {
public:
    XrdpServer(const std::string& address, const std::string& folder);
    ~XrdpServer();
    XrdpServer(const XrdpServer&) = delete;
    XrdpServer& operator=(const XrdpServer&) = delete;

    // Empty once the port accepts; otherwise why the server is not there (for GTEST_SKIP).
    const std::string& Skip() const { return m_skip; }
    const std::string& Address() const { return m_address; }
    // The server's log as written so far.
    std::string Log() const;
    // True once the log holds every one of the texts, within the bound.
    bool WaitForLog(const std::vector<std::string>& texts, int milliseconds) const;

private:
    std::string m_address;
    std::string m_log;
    std::string m_skip;
    std::unique_ptr<PeerProcess> m_peer;
};

// Puts "mstsc.exe" into the current root's system folder as a link to /usr/bin/xfreerdp, with a
// version sidecar of the installed package's version; false when xfreerdp is not installed.
bool InstallXfreerdpAsRdpClient();

}  // namespace kes::test

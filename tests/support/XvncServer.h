// Test peer for the VNC viewers: Xvnc of TigerVNC (tigervnc-standalone-server) on a display it
// picks itself, serving one loopback address with X509None security and a certificate made now
// for that address. Its log is its standard error.
#pragma once
#include "support/PeerProcess.h"
#include "support/TestPki.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kes::test {

class XvncServer {
public:
    XvncServer(const std::string& address, const std::string& folder);
    ~XvncServer();
    XvncServer(const XvncServer&) = delete;
    XvncServer& operator=(const XvncServer&) = delete;

    // Empty once the port accepts; otherwise why the server is not there (for GTEST_SKIP).
    const std::string& Skip() const { return m_skip; }
    const std::string& Address() const { return m_address; }
    std::uint16_t Port() const { return m_port; }
    // ":N" of the server's own X display.
    const std::string& Display() const { return m_display; }
    // The authority that signed the server's certificate (what a viewer trusts it by).
    const std::string& AuthorityPath() const { return m_authority.certificate; }
    // True once the log holds every one of the texts, within the bound.
    bool WaitForLog(const std::vector<std::string>& texts, int milliseconds);
    std::string Log();

private:
    std::string m_address;
    std::uint16_t m_port = 0;
    std::string m_display;
    std::string m_skip;
    TestCertificate m_authority;
    std::unique_ptr<PeerProcess> m_peer;
};

// Installs TigerVNC's viewer where its viewer class looks for it in the current root: a link
// "C:\Program Files\TigerVNC\vncviewer.exe" to /usr/bin/vncviewer and the installer's
// uninstall entry naming that folder; false when tigervnc-viewer is not installed.
bool InstallTigerVncViewer();

}  // namespace kes::test

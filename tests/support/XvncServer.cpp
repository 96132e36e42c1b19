#include "support/XvncServer.h"

#include "support/NetPeers.h"
#include "support/WaitUntil.h"

#include <filesystem>
#include <regex>
#include <unistd.h>

namespace kes::test {
namespace {
constexpr const char* kXvnc = "/usr/bin/Xtigervnc";
}

XvncServer::XvncServer(const std::string& address, const std::string& folder) : m_address(address) {
    if (::access(kXvnc, X_OK) != 0) {
        m_skip = "Xvnc (tigervnc-standalone-server) is not installed";
        return;
    }
    std::filesystem::create_directories(folder);
    TestPki pki(folder + "/pki");
    m_authority = pki.MakeAuthority("vnc-ca");
    const TestCertificate leaf = pki.MakeLeaf("xvnc", "/CN=" + address, "IP:" + address, m_authority);
    if (leaf.certificate.empty()) {
        m_skip = "no certificate for Xvnc";
        return;
    }
    m_port = ClosedPort(address);
    // The display number comes on standard output (-displayfd 1), the log on standard error.
    m_peer = std::make_unique<PeerProcess>(std::vector<std::string>{
        kXvnc, "-displayfd", "1", "-nolisten", "tcp", "-interface", address, "-rfbport", std::to_string(m_port),
        "-SecurityTypes", "X509None", "-X509Cert", leaf.certificate, "-X509Key", leaf.key, "-desktop",
        "Kestrova test", "-geometry", "800x600"});
    if (!m_peer->Started()) {
        m_skip = "Xvnc did not start";
        return;
    }
    if (!WaitUntil([&] { return CanConnect(address, m_port) || m_peer->WaitForExit(std::chrono::milliseconds(0)) >= 0; },
                   std::chrono::seconds(20)) ||
        !CanConnect(address, m_port)) {
        m_skip = "Xvnc does not listen: " + m_peer->Output();
        return;
    }
    std::smatch number;
    const std::string output = m_peer->Output();
    if (std::regex_search(output, number, std::regex("(^|\\n)([0-9]+)\\n"))) m_display = ":" + number[2].str();
}

XvncServer::~XvncServer() = default;

std::string XvncServer::Log() { return m_peer ? m_peer->Output() : std::string(); }

bool XvncServer::WaitForLog(const std::vector<std::string>& texts, int milliseconds) {
    if (!m_peer) return false;
    for (const std::string& text : texts)
        if (!m_peer->WaitForOutput(text, std::chrono::milliseconds(milliseconds))) return false;
    return true;
}

}  // namespace kes::test

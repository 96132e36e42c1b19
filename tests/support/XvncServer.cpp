/*
 * Runs TigerVNC's server on a chosen port of one address, and installs the viewer into the
 * platform root as a link plus a registry entry. The constructor makes an authority and a
 * certificate signed by it, starts the process, waits for the port and then reads the display
 * number from the captured output. Each failure on the way leaves a skip text and ends
 * construction, so the log methods must cope with a process that was never created.
 */
#include "support/XvncServer.h"

#include "platform/file/Path.h"
#include "platform/registry/Registry.h"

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
    // An exit of the process ends the wait early; the connection test after it decides whether the
    // server is usable.
    if (!WaitUntil([&] { return CanConnect(address, m_port) || m_peer->WaitForExit(std::chrono::milliseconds(0)) >= 0; },
                   std::chrono::seconds(20)) ||
        !CanConnect(address, m_port)) {
        m_skip = "Xvnc does not listen: " + m_peer->Output();
        return;
    }
    std::smatch number;
    const std::string output = m_peer->Output();
    // The captured output also holds log lines, so only a line made up of digits alone counts: a
    // line "5" gives ":5". Without such a line the display stays empty, and the skip text stays
    // empty too.
    if (std::regex_search(output, number, std::regex("(^|\\n)([0-9]+)\\n"))) m_display = ":" + number[2].str();
}

XvncServer::~XvncServer() = default;

std::string XvncServer::Log() { return m_peer ? m_peer->Output() : std::string(); }

bool XvncServer::WaitForLog(const std::vector<std::string>& texts, int milliseconds) {
    if (!m_peer) return false;
    // The texts are waited for one after the other, each with the full time: three texts with 1000
    // ms can take about 3 seconds before the last one fails.
    for (const std::string& text : texts)
        if (!m_peer->WaitForOutput(text, std::chrono::milliseconds(milliseconds))) return false;
    return true;
}

bool InstallTigerVncViewer() {
    if (::access("/usr/bin/xtigervncviewer", X_OK) != 0) return false;
    const std::u16string folder = u"C:\\Program Files\\TigerVNC";
    const std::string path = win::ToLinuxPath(folder.c_str());
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    std::filesystem::remove(path + "/vncviewer.exe", ec);
    std::filesystem::create_symlink("/usr/bin/vncviewer", path + "/vncviewer.exe", ec);
    if (ec) return false;
    win::HKEY key = nullptr;
    if (win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE,
                             u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TigerVNC 64-bit_is1", 0,
                             nullptr, 0, win::KEY_WRITE, nullptr, &key, nullptr) != win::ERROR_SUCCESS)
        return false;
    // The registry counts a string's size in bytes with its terminator: the 25 characters of this
    // folder give (25 + 1) * 2 = 52.
    const auto size = static_cast<win::DWORD>((folder.size() + 1) * sizeof(char16_t));
    const bool written = win::RegSetValueExW(key, u"InstallLocation", 0, win::REG_SZ,
                                             reinterpret_cast<const win::BYTE*>(folder.c_str()), size) == win::ERROR_SUCCESS;
    // The result was kept before this, so the key is closed whether or not the value was written.
    win::RegCloseKey(key);
    return written;
}

}  // namespace kes::test

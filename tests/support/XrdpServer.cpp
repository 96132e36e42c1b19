/*
 * Runs a real xrdp on port 3389 of one address and links xfreerdp into the platform root under the
 * name of the Windows client. The constructor makes a certificate, writes the ini, starts the
 * process and waits for the port; the first step that fails leaves its reason in the skip text and
 * ends construction. Log checks read the file named in that ini afresh. Since the port is fixed,
 * servers that run at once need different addresses.
 */
#include "support/XrdpServer.h"

#include "platform/file/KnownFolders.h"
#include "platform/file/Path.h"
#include "support/NetPeers.h"
#include "support/TestPki.h"
#include "support/WaitUntil.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace kes::test {
namespace {

constexpr const char* kXrdp = "/usr/sbin/xrdp";
constexpr const char* kXfreerdp = "/usr/bin/xfreerdp";

// "2.11.7+dfsg1-6~deb12u2" -> "2.11.7.0": the leading numbers, four parts.
std::string FourPartVersion(const std::string& package) {
    int parts[4] = {};
    int count = 0;
    std::size_t at = 0;
    while (count < 4 && at < package.size() && std::isdigit(static_cast<unsigned char>(package[at]))) {
        std::size_t end = at;
        while (end < package.size() && std::isdigit(static_cast<unsigned char>(package[end]))) ++end;
        parts[count++] = std::stoi(package.substr(at, end - at));
        if (end >= package.size() || package[end] != '.') break;
        at = end + 1;
    }
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) + "." +
           std::to_string(parts[3]);
}

}  // namespace

XrdpServer::XrdpServer(const std::string& address, const std::string& folder) : m_address(address) {
    if (::access(kXrdp, X_OK) != 0) {
        m_skip = "xrdp is not installed";
        return;
    }
    std::filesystem::create_directories(folder);
    TestPki pki(folder + "/pki");
    const TestCertificate leaf = pki.MakeLeaf("xrdp", "/CN=" + address, "IP:" + address, TestCertificate{});
    if (leaf.certificate.empty()) {
        m_skip = "no certificate for xrdp";
        return;
    }
    m_log = folder + "/xrdp.log";
    const std::string ini = folder + "/xrdp.ini";
    {
        // The block closes the stream, so the ini is complete on disk before xrdp is started with
        // it.
        std::ofstream out(ini);
        out << "[Globals]\nini_version=1\nfork=false\nport=tcp://" << address << ":3389\nuse_vsock=false\n"
            << "security_layer=tls\ncrypt_level=high\ncertificate=" << leaf.certificate << "\nkey_file=" << leaf.key
            << "\nssl_protocols=TLSv1.2, TLSv1.3\nautorun=\nallow_channels=true\nallow_multimon=true\n"
            << "max_bpp=32\nnew_cursors=true\nuse_fastpath=both\n\n"
            << "[Logging]\nLogFile=" << m_log << "\nLogLevel=DEBUG\nEnableSyslog=false\nEnableConsole=false\n\n"
            // xrdp 0.9.21 fails its display-control channel over drdynvc.
            << "[Channels]\nrdpdr=true\nrdpsnd=true\ndrdynvc=false\ncliprdr=true\nrail=false\nxrdpvr=false\n\n"
            << "[Xvnc]\nname=Xvnc\nlib=libvnc.so\nusername=ask\npassword=ask\nip=127.0.0.1\nport=-1\n";
    }
    m_peer = std::make_unique<PeerProcess>(std::vector<std::string>{kXrdp, "-n", "-c", ini});
    if (!m_peer->Started()) {
        m_skip = "xrdp did not start";
        return;
    }
    // The wait also ends when the process exits, so a server that dies at once does not cost the
    // full 20 seconds. The second connection test then tells an open port from an exit or a
    // timeout.
    if (!WaitUntil([&] { return CanConnect(address, 3389) || m_peer->WaitForExit(std::chrono::milliseconds(0)) >= 0; },
                   std::chrono::seconds(20)) ||
        !CanConnect(address, 3389))
        m_skip = "xrdp does not listen: " + m_peer->Output() + Log();
}

XrdpServer::~XrdpServer() = default;

std::string XrdpServer::Log() const {
    std::ifstream in(m_log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool XrdpServer::WaitForLog(const std::vector<std::string>& texts, int milliseconds) const {
    // The file is read again on each look, and the bound covers all texts together; they may
    // appear in any order.
    return WaitUntil(
        [&] {
            const std::string log = Log();
            for (const std::string& text : texts)
                if (log.find(text) == std::string::npos) return false;
            return true;
        },
        std::chrono::milliseconds(milliseconds));
}

bool InstallXfreerdpAsRdpClient() {
    if (::access(kXfreerdp, X_OK) != 0) return false;
    win::WCHAR system[260] = {};
    if (win::GetSystemDirectoryW(system, 260) == 0) return false;
    const std::string folder = win::ToLinuxPath(system);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::string link = folder + "/mstsc.exe";
    // An existing link has to go first, because creating a symlink fails when the name is taken.
    // Only the error of the last call is tested: each call with the error code overwrites it, and
    // a missing folder shows up as a failed link.
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(kXfreerdp, link, ec);
    if (ec) return false;
    std::string package;
    RunProgram({"/usr/bin/dpkg-query", "-W", "-f=${Version}", "freerdp2-x11"}, &package);
    std::ofstream(link + ".version") << FourPartVersion(package);
    return true;
}

}  // namespace kes::test

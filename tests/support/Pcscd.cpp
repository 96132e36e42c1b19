/*
 * Runs pcscd in mount and network namespaces split off in a forked child, and lets python card
 * peers join that network namespace. The constructor writes one configuration file and driver copy
 * per entry, forks, and polls until both the log and the socket show that the daemon is up; a
 * missing requirement or a daemon that does not come up is kept as a reason text. Client, daemon
 * and log meet in one folder under /tmp named after this process, so only one daemon can use it at
 * a time. The destructor stops the daemon before it removes that folder.
 */
#include "support/Pcscd.h"

#include <cerrno>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kes::test {
namespace {

namespace fs = std::filesystem;

const char* const kPcscd = "/usr/sbin/pcscd";
const char* const kVpcd = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";

std::string SocketFolder() { return "/tmp/kes-pcscd-" + std::to_string(::getpid()); }

// In the child, between fork and exec: system calls only.
[[noreturn]] void RunDaemon(const char* runFolder, const char* log, char* const argv[]) {
    int out = ::open(log, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
    }
    // The namespaces come before the mounts and the loopback change, so that these belong to the
    // daemon alone. The exit codes from 120 to 127 tell which step failed.
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) ::_exit(120);
    // Private first, so that no mount made here reaches the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(121);
    struct stat st {};
    if (::stat("/run/pcscd", &st) != 0) {
        // The host has no /run/pcscd: a fresh /run in this namespace holds one.
        if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) ::_exit(122);
        if (::mkdir("/run/pcscd", 0755) != 0) ::_exit(123);
    }
    // The bound folder is the one that holds pcscd.comm on the host side, so a socket the daemon
    // makes in /run/pcscd shows up there. The target must exist before the bind.
    if (::mount(runFolder, "/run/pcscd", nullptr, MS_BIND, nullptr) != 0) ::_exit(124);
    // A new network namespace starts with its loopback down, and the card peers connect over it.
    // The flags are read first so that adding IFF_UP keeps the others.
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq request {};
    std::strcpy(request.ifr_name, "lo");
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &request) != 0) ::_exit(125);
    request.ifr_flags |= IFF_UP;
    if (::ioctl(s, SIOCSIFFLAGS, &request) != 0) ::_exit(126);
    ::close(s);
    ::execv(kPcscd, argv);
    ::_exit(127);
}

// Whether the daemon listens on the socket: the file is there from its bind on, but a client's
// connect is refused until its listen, which comes a moment later.
bool Listens(const std::string& socket) {
    sockaddr_un address{};
    // The path must leave room for its terminating zero, which the copy below includes: with the
    // 108 bytes Linux has here, 107 characters still fit.
    if (socket.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

const std::string& UsePrivatePcscdSocket() {
    // Set up once per process; later calls return the same string and leave the environment alone.
    static const std::string path = [] {
        std::string p = SocketFolder() + "/pcscd.comm";
        ::setenv("PCSCLITE_CSOCK_NAME", p.c_str(), 1);
        return p;
    }();
    return path;
}

Pcscd::Pcscd(const std::vector<std::string>& entries) {
    const std::string& socket = UsePrivatePcscdSocket();
    if (::geteuid() != 0) {
        m_skip = "pcscd in a namespace of its own needs root";
        return;
    }
    if (!fs::exists(kPcscd) || !fs::exists(kVpcd)) {
        m_skip = "pcscd or vsmartcard-vpcd is not installed";
        return;
    }
    m_folder = SocketFolder();
    std::error_code ignored;
    // Clears what an earlier daemon of this process, or an earlier process with the same id, left
    // here, so that an old log cannot pass for a ready daemon.
    fs::remove_all(m_folder, ignored);
    fs::create_directories(m_folder + "/conf");
    fs::create_directories(m_folder + "/run");
    ::chmod(m_folder.c_str(), 0755);
    fs::create_directories(m_folder + "/drivers");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // vpcd keeps its two slots in one table per loaded copy, so each entry loads a copy of
        // its own; entries sharing one would share their cards.
        const std::string driver = m_folder + "/drivers/vpcd" + std::to_string(i) + ".so";
        fs::copy_file(kVpcd, driver, fs::copy_options::overwrite_existing);
        std::ofstream conf(m_folder + "/conf/reader" + std::to_string(i));
        // Two ports per entry, one for each slot: entry 0 has 35963 and 35964, entry 2 has 35967
        // and 35968.
        int port = Port(static_cast<int>(2 * i));
        conf << "FRIENDLYNAME \"" << entries[i] << "\"\nDEVICENAME /dev/null:" << port << "\nLIBPATH " << driver
             << "\nCHANNELID " << port << "\n";
    }
    // The socket is the one the client looks for: <folder>/pcscd.comm.
    const std::string run = m_folder;
    const std::string log = m_folder + "/conf.log";
    const std::string conf = m_folder + "/conf";
    // The strings and pointers are made before the fork, because the child must not allocate. With
    // -f pcscd stays in the foreground, so the forked pid remains the daemon's own and can be
    // waited for.
    std::vector<std::string> args{kPcscd, "-f", "-d", "-c", conf};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    fs::remove(socket, ignored);
    pid_t pid = ::fork();
    if (pid == 0) RunDaemon(run.c_str(), log.c_str(), argv.data());
    if (pid < 0) {
        m_skip = std::string("fork failed: ") + std::strerror(errno);
        return;
    }
    m_pid = pid;
    // Ready once it has set up every reader and listens on its socket.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::string ready = "daemon ready";
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // The child is reaped by now and its pid may be reused, so -1 keeps the destructor
            // from signalling it. The text gives the raw wait status: exit code 124 shows as 124 *
            // 256 = 31744.
            m_pid = -1;
            m_skip = "pcscd ended at start, status " + std::to_string(status) + ": " + Log();
            return;
        }
        if (Log().find(ready) != std::string::npos && Listens(socket)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The child still runs at this point and m_pid stays set, so the destructor stops it.
    m_skip = "pcscd did not become ready: " + Log();
}

Pcscd::~Pcscd() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::waitpid(m_pid, &status, WNOHANG) != m_pid) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Empty when the constructor gave up before it chose a folder; then there is nothing to
    // remove.
    if (!m_folder.empty()) {
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }
}

// A log that does not exist yet reads as empty text, so polling can start before the child has
// opened it.
std::string Pcscd::Log() const {
    std::ifstream in(m_folder + "/conf.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The daemon must be running, since its pid names the namespace to join. Only the network
// namespace is entered, so the peer still sees the script under its usual path.
VpcdCard::VpcdCard(const Pcscd& daemon, int port) {
    m_peer = std::make_unique<PeerProcess>(std::vector<std::string>{
        "/usr/bin/nsenter", "--net=/proc/" + std::to_string(daemon.Pid()) + "/ns/net", "/usr/bin/python3",
        KES_TEST_PEERS_PATH "/vpcd_card.py", "--port", std::to_string(port)});
}

bool VpcdCard::WaitInserted(std::chrono::milliseconds timeout) { return m_peer->WaitForOutput("atr sent", timeout); }

}  // namespace kes::test

// TLS connections against real peers: openssl s_server and s_client, with certificates made at
// test time, and the server certificate a program makes or loads.
#include "shared/broker/transport/KesSSL.h"

#include "platform/file/Path.h"
#include "platform/text/Text.h"
#include "shared/logging/Log.h"
#include "support/PeerProcess.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"
#include "support/TestPki.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kes::KesSSL;
using kes::test::PeerProcess;
using kes::test::TestCertificate;

// An upper bound for a peer to connect, print or exit; the waits end as soon as the event comes,
// so a passing test does not spend it.
constexpr auto kPeerWait = 20s;

std::string Narrow(const std::u16string& text) { return win::Utf16ToUtf8(text); }
// KesSSL takes Windows-form paths while the openssl tool and std::filesystem take Linux ones, so
// paths are converted just where they are handed to the class.
std::u16string WinPath(const std::string& linuxPath) { return win::ToZPath(linuxPath); }

// A socket whose blocking calls end after a bound, so a silent peer cannot hang a test.
class Socket {
public:
    explicit Socket(int fd = -1) : m_fd(fd) {
        // -1 stands for no socket: no options are set and the destructor closes nothing. Callers
        // test Fd() to see whether a connection was made.
        if (m_fd < 0) return;
        timeval limit{10, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    ~Socket() {
        if (m_fd >= 0) close(m_fd);
    }
    // The source is set to -1 so that the descriptor is closed once, by its new owner.
    Socket(Socket&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    Socket& operator=(Socket&&) = delete;
    int Fd() const { return m_fd; }
    // The descriptor stays owned by this Socket, so the Socket has to outlive the connection that
    // uses the handle.
    KesSSL::Socket Handle() const { return static_cast<KesSSL::Socket>(m_fd); }

private:
    int m_fd;
};

// Port 0 asks the system to choose a free port when the address is bound.
sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

Socket ConnectTo(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(port);
    // On failure the descriptor is closed by hand, since no Socket owns it yet, and an empty
    // Socket is returned.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return Socket();
    }
    return Socket(fd);
}

// A listener on 127.0.0.1 with a port of the system's choosing.
class Listener {
public:
    Listener() : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address = Loopback(0);
        socklen_t size = sizeof address;
        bind(m_fd.Fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        // From here on the kernel completes and queues connections by itself. A peer can therefore
        // connect before Accept is called, which lets Handshake start its client first and accept
        // afterwards on the same thread.
        listen(m_fd.Fd(), 4);
        // The address was bound with port 0, so the port is known only after bind; getsockname
        // overwrites the structure with the one chosen.
        getsockname(m_fd.Fd(), reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
    }
    int Port() const { return m_port; }
    Socket Accept() {
        // Polling bounds the wait to kPeerWait, 20000 milliseconds, when no peer connects. An
        // empty Socket then tells the caller.
        pollfd p{m_fd.Fd(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPeerWait).count())) != 1) return Socket();
        return Socket(accept4(m_fd.Fd(), nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    Socket m_fd;
    int m_port = 0;
};

// openssl s_server on a free port, answering "GET /" with its status page.
class SServer {
public:
    explicit SServer(std::vector<std::string> args) {
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-www"};
        argv.insert(argv.end(), args.begin(), args.end());
        m_peer = std::make_unique<PeerProcess>(argv);
        // When the server does not come up the port stays 0, which the tests check with ASSERT_NE
        // before connecting.
        if (!m_peer->WaitForOutput("ACCEPT 127.0.0.1:", kPeerWait)) return;
        m_peer->WaitForOutput("\n", 1s);
        const std::string& out = m_peer->Output();
        const std::size_t at = out.find("ACCEPT 127.0.0.1:") + 17;
        m_port = std::stoi(out.substr(at));
    }
    int Port() const { return m_port; }
    std::string Output() { return m_peer->Output(); }

private:
    std::unique_ptr<PeerProcess> m_peer;
    int m_port = 0;
};

// Everything the server sends until it closes.
std::string ReadToEnd(KesSSL& ssl) {
    std::string all;
    char buffer[1024];
    for (;;) {
        const int n = ssl.Read(buffer, sizeof buffer);
        // The end of the stream (0) and an error (-1) both end the loop; a test that must tell
        // them apart has to read once more or look at the error.
        if (n <= 0) break;
        all.append(buffer, static_cast<std::size_t>(n));
    }
    return all;
}

std::unique_ptr<X509, decltype(&X509_free)> ParseCertificate(const std::string& pem) {
    // The BIO reads the string's memory in place, so the string must stay alive while parsing; the
    // certificate returned has its own storage. Text without a certificate gives null, which the
    // callers check.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    return {PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free};
}

std::string NameEntry(X509_NAME* name, int nid) {
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) return "<none>";
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    // Length and data are taken separately because an ASN.1 string need not end in a zero byte.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<std::size_t>(ASN1_STRING_length(value)));
}

class KesSSLTest : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        // The generated certificate, the shared context and the identity belong to the process,
        // not to an object, so what an earlier test left has to go before this one makes a server.
        kes::test::ResetServerCertificate();
        m_pki = std::make_unique<kes::test::TestPki>(RootPath() + "/pki");
        m_programFolder = RootPath() + "/program";
        fs::create_directories(m_programFolder);
        // Makes m_programFolder the program's folder; the tests that need a client-certificate
        // bundle put gd_bundle.crt there.
        win::test::SetModuleFileName(WinPath(m_programFolder + "/KestrovaAgent"));
        fs::create_directories(win::ToLinuxPath(u"C:\\logs"));
        m_log = kes::Log::Instance();
        m_log->SetFileName(u"C:\\logs\\tls.log");
        // 0x7e sets bits 1 to 6, where the 14 that TearDown restores sets bits 1 to 3. The tests
        // search the file for DIG, WRN and ERR lines.
        m_log->levelMask = 0x7e;
        m_log->enabled = true;
    }
    void TearDown() override {
        // Process-wide settings are undone before the base class ends the temporary root, since
        // the log file and the module name point into it.
        m_log->enabled = false;
        m_log->levelMask = 14;
        m_log->SetFileName(u"");
        win::test::SetModuleFileName(u"");
        kes::test::ResetServerCertificate();
        TempRoot::TearDown();
    }

    // What a server object presents: s_client connects, the server accepts, and the certificate
    // s_client printed is returned (null when the handshake failed).
    struct Presented {
        // Stays false when no client connected, so a client that did not start looks like a
        // refused handshake; clientOutput then stays empty.
        bool accepted = false;
        std::string certificatePem;
        std::string clientOutput;
    };
    Presented Handshake(KesSSL& server, std::vector<std::string> clientArgs = {}) {
        Listener listener;
        std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                         "127.0.0.1:" + std::to_string(listener.Port()), "-showcerts"};
        argv.insert(argv.end(), clientArgs.begin(), clientArgs.end());
        // The client may connect right away because the listener is already queueing. It runs as a
        // process of its own, so the blocking Accept below has a peer that makes progress.
        PeerProcess client(argv);
        Socket connection = listener.Accept();
        Presented result;
        if (connection.Fd() < 0) return result;
        result.accepted = server.Accept(connection.Handle());
        server.Shutdown();
        // s_client ends when its input does; waiting for its exit afterwards makes sure its output
        // is complete before it is searched.
        client.CloseInput();
        client.WaitForExit(kPeerWait);
        result.clientOutput = client.Output();
        // With -showcerts the server's own certificate is printed first, so the first pair of
        // markers encloses it.
        const std::size_t begin = result.clientOutput.find("-----BEGIN CERTIFICATE-----");
        const std::size_t end = result.clientOutput.find("-----END CERTIFICATE-----");
        // 25 is the length of the end marker, which is kept in the result. After a refused
        // handshake the text stays empty even if s_client had printed a certificate.
        if (result.accepted && begin != std::string::npos && end != std::string::npos)
            result.certificatePem = result.clientOutput.substr(begin, end + 25 - begin) + "\n";
        return result;
    }

    // The file is read anew on each call, so a later call sees the lines of all earlier steps of
    // the test as well, and counts grow.
    std::string LogText() const {
        std::ifstream in(win::ToLinuxPath(u"C:\\logs\\tls.log"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static std::size_t Count(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        // The search resumes one character after a match, so overlapping matches count too: "aa"
        // occurs twice in "aaa".
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }

    std::shared_ptr<kes::Log> m_log;
    std::unique_ptr<kes::test::TestPki> m_pki;
    std::string m_programFolder;
};

// ---- client objects against openssl s_server ----

TEST_F(KesSSLTest, ClientVerifiesChainHostNameAndSni) {
    const TestCertificate ca = m_pki->MakeAuthority("Test CA");
    const TestCertificate localhost = m_pki->MakeLeaf("localhost", "/CN=localhost", "DNS:localhost", ca);
    const TestCertificate other = m_pki->MakeLeaf("other", "/CN=other.test", "DNS:other.test", ca);
    const TestCertificate selfSigned = m_pki->MakeLeaf("self", "/CN=localhost", "DNS:localhost", {});
    ASSERT_FALSE(localhost.certificate.empty() || other.certificate.empty() || selfSigned.certificate.empty());

    // The default certificate names other.test; the one for SNI "localhost" names localhost.
    SServer byName({"-cert", other.certificate, "-key", other.key, "-servername", "localhost", "-cert2",
                    localhost.certificate, "-key2", localhost.key});
    SServer self({"-cert", selfSigned.certificate, "-key", selfSigned.key});
    ASSERT_NE(0, byName.Port());
    ASSERT_NE(0, self.Port());

    const struct {
        const char* name;
        int port;
        kes::KesSSLClientTrust trust;
        std::string host;
        bool connects;
        const char* errorPart;
    } cases[] = {
        {"unknown authority", byName.Port(), {}, "localhost", false, "unable to get local issuer certificate"},
        {"authority configured, SNI picks localhost", byName.Port(), {true, WinPath(ca.certificate)}, "localhost",
         true, ""},
        {"authority configured, SNI picks the default", byName.Port(), {true, WinPath(ca.certificate)},
         "other.test", true, ""},
        {"name not in the certificate", byName.Port(), {true, WinPath(ca.certificate)}, "wrong.test", false,
         "hostname mismatch"},
        {"address not in the certificate", byName.Port(), {true, WinPath(ca.certificate)}, "127.0.0.1", false,
         "IP address mismatch"},
        {"self-signed, verified", self.Port(), {}, "localhost", false, "self-signed certificate"},
        {"self-signed, verification off", self.Port(), {false, u""}, "", true, ""},
        {"verification needs a host name", self.Port(), {true, WinPath(ca.certificate)}, "", false,
         "no host name"},
        {"authority file missing", byName.Port(), {true, WinPath(RootPath() + "/missing.crt")}, "localhost",
         false, "Connect error: SSL context uninitialized (KesSSL:verify_locations:["},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The constructor does not report a missing authority file by throwing; the object is left
        // without a context and Connect fails with the stored reason, as the last case expects.
        KesSSL client(false, u"", c.trust);
        Socket socket = ConnectTo(c.port);
        ASSERT_GE(socket.Fd(), 0);
        const bool connected = client.Connect(socket.Handle(), c.host);
        const std::string error = Narrow(client.GetErrorText());
        EXPECT_EQ(c.connects, connected) << error;
        if (!connected) {
            EXPECT_NE(std::string::npos, error.find(c.errorPart)) << error;
            EXPECT_NE(0, client.GetErrorCode());
            // Without a connection there is nothing to exchange; the remaining cases still run.
            continue;
        }
        // An HTTP/1.0 request makes s_server close after its answer, which is what ends ReadToEnd.
        const std::string request = "GET / HTTP/1.0\r\n\r\n";
        EXPECT_EQ(static_cast<int>(request.size()), client.Write(request.data(), static_cast<int>(request.size())));
        EXPECT_NE(std::string::npos, ReadToEnd(client).find("HTTP/1.0 200 ok"));
        client.Shutdown();
        EXPECT_EQ(0, client.Read(nullptr, 0));  // no connection any more
    }
}

// The system's roots come from its folder of hashed names (SSL_CERT_DIR stands in for it), the
// configured file adds the broker's authority, and the system's bundle file is never read.
TEST_F(KesSSLTest, ClientTrustsTheCaFileAndTheSystemFolderOfHashedNames) {
    const TestCertificate ca = m_pki->MakeAuthority("Broker CA");
    const TestCertificate other = m_pki->MakeAuthority("Other CA");
    const TestCertificate localhost = m_pki->MakeLeaf("localhost", "/CN=localhost", "DNS:localhost", ca);
    ASSERT_FALSE(localhost.certificate.empty() || other.certificate.empty());
    SServer server({"-cert", localhost.certificate, "-key", localhost.key});
    ASSERT_NE(0, server.Port());

    // A folder as the system keeps it: each authority under the hash of its subject.
    int folders = 0;
    auto systemFolder = [&](const std::vector<const TestCertificate*>& authorities) {
        // A new folder for each call, so that an authority from an earlier case cannot make a
        // later one succeed.
        const std::string folder = RootPath() + "/system-certs-" + std::to_string(++folders);
        fs::create_directories(folder);
        for (const TestCertificate* authority : authorities) {
            std::ifstream in(authority->certificate);
            const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            auto certificate = ParseCertificate(pem);
            char name[32];
            // OpenSSL looks an issuer up by file name: the subject hash as eight hex digits, then
            // ".0" for the first certificate with that hash. A copy under another name would not
            // be found.
            std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate.get()));
            fs::copy_file(authority->certificate, folder + "/" + name);
        }
        return folder;
    };
    const struct {
        const char* name;
        std::vector<const TestCertificate*> system;
        // Null configures no CA file, which leaves the system folder as the only source of
        // authorities.
        const TestCertificate* caFile;
        bool connects;
    } cases[] = {
        {"the system folder alone holds the authority", {&ca}, nullptr, true},
        {"the CA file alone holds it", {}, &ca, true},
        {"the CA file holds it, the system folder another", {&other}, &ca, true},
        {"the system folder holds it, the CA file another", {&other, &ca}, &other, true},
        {"neither holds it", {&other}, &other, false},
    };
    // A bundle file holding the authority, which the store must not read.
    kes::test::ScopedEnv bundle("SSL_CERT_FILE", ca.certificate.c_str());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the client object is made and kept until after it is destroyed, so the folder
        // applies to the creation of its context as well as to the handshake.
        kes::test::ScopedEnv folder("SSL_CERT_DIR", systemFolder(c.system).c_str());
        KesSSL client(false, u"", {true, c.caFile ? WinPath(c.caFile->certificate) : u""});
        Socket socket = ConnectTo(server.Port());
        ASSERT_GE(socket.Fd(), 0);
        const bool connected = client.Connect(socket.Handle(), "localhost");
        EXPECT_EQ(c.connects, connected) << Narrow(client.GetErrorText());
        if (!connected) {
            // The refusal must come from the missing issuer; a name mismatch or a failed context
            // would also fail to connect but prove nothing about the store.
            EXPECT_NE(std::string::npos, Narrow(client.GetErrorText()).find("unable to get local issuer certificate"));
        }
        client.Shutdown();
    }
}

// Every object connecting to the same server under the same trust resumes the session the
// last one was granted; another trust, another name or a server that grants none does not.
TEST_F(KesSSLTest, ClientsResumeTheSessionOfTheLastConnectionToTheSameServer) {
    const TestCertificate ca = m_pki->MakeAuthority("Session CA");
    const TestCertificate leaf =
        m_pki->MakeLeaf("session", "/CN=localhost", "DNS:localhost,DNS:broker.test", ca);
    // The certificate carries both localhost and broker.test, so the request under the second name
    // connects and differs from the first in the session alone.
    ASSERT_FALSE(leaf.certificate.empty());
    const kes::KesSSLClientTrust verified{true, WinPath(ca.certificate)};
    const kes::KesSSLClientTrust unverified{false, u""};

    // One request on a fresh object; whether it resumed.
    auto request = [&](int port, const kes::KesSSLClientTrust& trust, const std::string& host) {
        // The object ends with the request, so a later request can resume only through sessions
        // kept outside the objects.
        KesSSL client(false, u"", trust);
        Socket socket = ConnectTo(port);
        if (socket.Fd() < 0 || !client.Connect(socket.Handle(), host)) {
            ADD_FAILURE() << "no connection: " << Narrow(client.GetErrorText());
            return false;
        }
        // Asked while the connection exists, because Shutdown gives it up.
        const bool reused = client.IsSessionReused();
        const std::string get = "GET / HTTP/1.0\r\n\r\n";
        // In TLS 1.3 the session tickets follow the handshake, so the client has to read something
        // before it closes. Without this exchange the next request would have no session to offer.
        client.Write(get.data(), static_cast<int>(get.size()));
        EXPECT_NE(std::string::npos, ReadToEnd(client).find("HTTP/1.0 200 ok"));  // the tickets come with it
        client.Shutdown();
        return reused;
    };
    for (const char* version : {"-tls1_3", "-tls1_2"}) {
        SCOPED_TRACE(version);
        // Each version has a server of its own, whose first client has no session to resume; this
        // is why the first request below must be a full handshake.
        SServer server({"-cert", leaf.certificate, "-key", leaf.key, version});
        ASSERT_NE(0, server.Port());
        EXPECT_FALSE(request(server.Port(), verified, "localhost"));
        EXPECT_TRUE(request(server.Port(), verified, "localhost"));
        EXPECT_TRUE(request(server.Port(), verified, "localhost"));
        EXPECT_FALSE(request(server.Port(), verified, "broker.test"));   // a name of its own
        EXPECT_FALSE(request(server.Port(), unverified, "localhost"));   // checked otherwise
        // The connection just before was full but left a session under this trust, which is now
        // found; the sessions of the verifying clients stay separate.
        EXPECT_TRUE(request(server.Port(), unverified, "localhost"));
    }
    // Clients of several threads share the kept sessions. A TLS 1.2 session resumes any number
    // of times, so every connection does. A TLS 1.3 ticket is spent once a connection that
    // resumed it receives its successor: a thread that took it just before connects in full,
    // and the ticket it is then granted is kept as well. Which of them that happens to depends
    // on the threads' order, so for TLS 1.3 only what holds in every order is checked: every
    // connection succeeds, the first one the server answers resumes (nothing was spent yet),
    // and the kept session is fresh again once they are done.
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(std::string("four threads, ") + version);
        SServer server({"-cert", leaf.certificate, "-key", leaf.key, version});
        ASSERT_NE(0, server.Port());
        // Leaves one session for the threads to find, so that the first of them can resume
        // already.
        EXPECT_FALSE(request(server.Port(), verified, "localhost"));
        // Atomic because the four threads add to it concurrently; it is compared after they are
        // joined.
        std::atomic<int> reused{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                // Four threads with two requests each make 8 connections, the exact count expected
                // for TLS 1.2.
                for (int i = 0; i < 2; ++i) reused += request(server.Port(), verified, "localhost") ? 1 : 0;
            });
        for (auto& thread : threads) thread.join();
        if (std::string(version) == "-tls1_2")
            EXPECT_EQ(reused.load(), 8);
        else
            EXPECT_GE(reused.load(), 1);
        EXPECT_TRUE(request(server.Port(), verified, "localhost"));
    }
    // Without tickets and without a server-side cache nothing can be resumed. The second request
    // is the real check: it must connect in full even though the first connection has just
    // succeeded.
    SServer grantsNone({"-cert", leaf.certificate, "-key", leaf.key, "-no_ticket", "-no_cache"});
    ASSERT_NE(0, grantsNone.Port());
    EXPECT_FALSE(request(grantsNone.Port(), verified, "localhost"));
    EXPECT_FALSE(request(grantsNone.Port(), verified, "localhost"));
}

TEST_F(KesSSLTest, ClientRefusesTls10And11) {
    const TestCertificate self = m_pki->MakeLeaf("self", "/CN=localhost", "DNS:localhost", {});
    const struct {
        const char* version;
        bool connects;
    } cases[] = {{"-tls1", false}, {"-tls1_1", false}, {"-tls1_2", true}, {"-tls1_3", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        // The peer lowers its security level so that only our side can refuse.
        SServer server({"-cert", self.certificate, "-key", self.key, c.version, "-cipher", "DEFAULT:@SECLEVEL=0"});
        ASSERT_NE(0, server.Port());
        // Verification is off, so the self-signed certificate cannot be the reason for a refusal.
        KesSSL client(false, u"", {false, u""});
        ASSERT_TRUE(client.SetCipherList("DEFAULT:@SECLEVEL=0"));  // and so do we, but for the version floor
        Socket socket = ConnectTo(server.Port());
        EXPECT_EQ(c.connects, client.Connect(socket.Handle())) << Narrow(client.GetErrorText());
        if (!c.connects) {
            EXPECT_EQ("SSL connection failed", Narrow(client.GetErrorText()));
        }
    }
}

TEST_F(KesSSLTest, ServerClosingWithoutCloseNotifyEndsTheStream) {
    const TestCertificate self = m_pki->MakeLeaf("self", "/CN=localhost", "DNS:localhost", {});
    const std::string pemFolder = RootPath() + "/certs";
    fs::create_directories(pemFolder);
    // Certificate and key go into one file because the server object loads both from a single .pem
    // file of its folder.
    m_pki->MakeCombinedPem(self, pemFolder + "/server.pem");

    Listener listener;
    KesSSL server(true, WinPath(pemFolder));
    // Both handshakes block until the other side answers, so the server needs a thread of its own.
    std::thread serverThread([&] {
        Socket connection = listener.Accept();
        // Returning closes the socket, so after a failed accept the client is not left waiting and
        // the join below is reached.
        if (!server.Accept(connection.Handle())) return;
        server.Write("bye", 3);
        // Gone without close_notify, as Python's ssl servers do.
        ::shutdown(connection.Fd(), SHUT_RDWR);
    });
    KesSSL client(false, u"", {false, u""});
    Socket socket = ConnectTo(listener.Port());
    const bool connected = client.Connect(socket.Handle());
    std::string received;
    if (connected) received = ReadToEnd(client);
    // Joined before the first ASSERT: an ASSERT returns from the test, and destroying a thread
    // that is still joinable terminates the program.
    serverThread.join();
    ASSERT_TRUE(connected) << Narrow(client.GetErrorText());
    EXPECT_EQ("bye", received);
    char byte;
    EXPECT_EQ(0, client.Read(&byte, 1));  // the end, not an error
}

TEST_F(KesSSLTest, WritingToAPeerThatWentAwayIsAnErrorNotASignal) {
    Listener listener;
    // The empty folder name gives the server a generated certificate, and the client accepts it
    // because its verification is off.
    KesSSL server(true, u"");
    std::thread clientThread([&] {
        KesSSL client(false, u"", {false, u""});
        Socket socket = ConnectTo(listener.Port());
        client.Connect(socket.Handle());
        // The socket closes here without a word; the client object then has nowhere to write.
        ::shutdown(socket.Fd(), SHUT_RDWR);
    });
    Socket connection = listener.Accept();
    const bool accepted = server.Accept(connection.Handle());
    // Once the thread is joined the peer's socket is shut down and closed, so the writes below go
    // to a connection that is already gone.
    clientThread.join();
    ASSERT_TRUE(accepted) << Narrow(server.GetErrorText());
    // 16384 bytes is the largest payload of one TLS record.
    const std::string block(16384, 'x');
    int result = 0;
    // The first writes can still succeed, since the kernel takes the data before it learns that
    // the peer is gone. The loop goes on until one fails, but for at most 100 blocks, about 1.6
    // MB.
    for (int i = 0; i < 100 && result >= 0; ++i) result = server.Write(block.data(), static_cast<int>(block.size()));
    EXPECT_EQ(-1, result);
    EXPECT_EQ(0u, Narrow(server.GetErrorText()).rfind("SSL write failed", 0)) << Narrow(server.GetErrorText());
}

// ---- server objects against openssl s_client ----

TEST_F(KesSSLTest, ServerRefusesTls10And11) {
    const struct {
        const char* version;
        bool accepted;
    } cases[] = {{"-tls1", false}, {"-tls1_1", false}, {"-tls1_2", true}, {"-tls1_3", true}};
    // One object serves all four versions, so the two refused handshakes also must not spoil the
    // accepted ones that follow.
    KesSSL server(true, u"");
    // Lowered so that the refusal comes from the protocol options, not from the security level.
    ASSERT_TRUE(server.SetCipherList("DEFAULT:@SECLEVEL=0")) << Narrow(server.GetErrorText());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        const Presented result = Handshake(server, {c.version, "-cipher", "DEFAULT:@SECLEVEL=0"});
        EXPECT_EQ(c.accepted, result.accepted) << Narrow(server.GetErrorText());
        if (!c.accepted) {
            const std::string error = Narrow(server.GetErrorText());
            // The rest of the text is the library's own; the protocol reason is searched for
            // separately, so that a refusal for a missing cipher would not pass.
            EXPECT_EQ(0u, error.rfind("SSL accept failed [", 0)) << error;
            EXPECT_NE(std::string::npos, error.find("unsupported protocol")) << error;
        }
    }
}

TEST_F(KesSSLTest, ServerReadsWritesAndReportsPendingBytes) {
    KesSSL server(true, u"");
    Listener listener;
    PeerProcess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.Port()),
                        "-quiet"});
    // Written before the handshake, the line waits in the client's input and is sent as soon as
    // the connection stands.
    client.Write("hello\n");
    Socket connection = listener.Accept();
    ASSERT_TRUE(server.Accept(connection.Handle())) << Narrow(server.GetErrorText());
    EXPECT_FALSE(server.GetCipherName(0).empty());

    char first = 0;
    // Reading a single byte makes the library decrypt the whole record of "hello\n", 6 bytes, and
    // keep the other 5 for the next call.
    ASSERT_EQ(1, server.Read(&first, 1));
    EXPECT_EQ('h', first);
    EXPECT_EQ(5, server.Pending());  // the rest of the record is already decrypted
    // Zero-filled, so that the 5 bytes read end in a zero and can be compared as a string.
    char rest[16] = {};
    EXPECT_EQ(5, server.Read(rest, sizeof rest));
    EXPECT_EQ("ello\n", std::string(rest));
    EXPECT_EQ(0, server.Pending());
    EXPECT_EQ(6, server.Write("world\n", 6));
    // The TLS connection is given up here, but the descriptor stays open; the two calls below must
    // answer as for an object without a connection.
    server.Shutdown();
    EXPECT_TRUE(server.GetCipherName(0).empty());
    EXPECT_EQ(0, server.Write("x", 1));
    ::shutdown(connection.Fd(), SHUT_RDWR);
    EXPECT_TRUE(client.WaitForOutput("world", kPeerWait)) << client.Output();
}

TEST_F(KesSSLTest, GeneratedCertificateIsSelfSignedForAYearAndShared) {
    kes::KesSSLIdentity identity;
    identity.state = "Oregon";
    identity.locality = "Portland";
    identity.organisationName = "Kestrova Test";
    identity.organisationalName = "Agents";
    // Has to come before the first server object, because the certificate is made then with the
    // identity of that moment and is reused afterwards.
    KesSSL::SetIdentity(identity);

    // A folder that does not exist is no error: the object goes on to generate a certificate and
    // leaves its error code at 0.
    KesSSL first(true, WinPath(RootPath() + "/no such folder"));
    EXPECT_EQ(0, first.GetErrorCode()) << Narrow(first.GetErrorText());
    const Presented presented = Handshake(first);
    ASSERT_TRUE(presented.accepted) << Narrow(first.GetErrorText()) << presented.clientOutput;
    auto certificate = ParseCertificate(presented.certificatePem);
    ASSERT_TRUE(certificate);
    // Borrowed from certificate, as are the name, key and times taken from it below; none of them
    // is freed separately.
    X509* x = certificate.get();

    EXPECT_EQ(2, X509_get_version(x));  // version 3
    X509_NAME* subject = X509_get_subject_name(x);
    EXPECT_EQ("US", NameEntry(subject, NID_countryName));
    EXPECT_EQ("Oregon", NameEntry(subject, NID_stateOrProvinceName));
    EXPECT_EQ("Portland", NameEntry(subject, NID_localityName));
    EXPECT_EQ("Kestrova Test", NameEntry(subject, NID_organizationName));
    EXPECT_EQ("Agents", NameEntry(subject, NID_organizationalUnitName));
    EXPECT_EQ("Agents", NameEntry(subject, NID_commonName));
    // Issuer and subject are the same name, as a self-signed certificate requires; the signature
    // itself is checked with its own key below.
    EXPECT_EQ(0, X509_NAME_cmp(subject, X509_get_issuer_name(x)));

    int days = 0;
    int seconds = 0;
    // The difference is split into whole days and remaining seconds, so 365 and 0 mean exactly
    // 31,536,000 seconds.
    ASSERT_TRUE(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x), X509_get0_notAfter(x)));
    EXPECT_EQ(365, days);
    EXPECT_EQ(0, seconds);
    EXPECT_LE(std::abs(X509_cmp_current_time(X509_get0_notBefore(x))), 1);

    EVP_PKEY* key = X509_get0_pubkey(x);
    EXPECT_TRUE(EVP_PKEY_is_a(key, "RSA"));
    EXPECT_EQ(2048, EVP_PKEY_get_bits(key));
    EXPECT_EQ(NID_sha256WithRSAEncryption, X509_get_signature_nid(x));
    EXPECT_EQ(1, X509_verify(x, key));  // self-signed

    // The conversion allocates a new number, unlike the get0 calls around it, so it needs an
    // owner.
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr),
                                                       BN_free);
    // 159 bits leave the sign bit clear in 20 bytes, the longest serial number X.509 certificates
    // may carry; one more bit would need a 21st byte to stay positive.
    EXPECT_LE(BN_num_bits(serial.get()), 159);
    EXPECT_FALSE(BN_is_negative(serial.get()));

    // Exactly one extension, the critical basic constraints, and it does not mark the certificate
    // as an authority.
    EXPECT_EQ(1, X509_get_ext_count(x));
    const int index = X509_get_ext_by_NID(x, NID_basic_constraints, -1);
    ASSERT_GE(index, 0);
    EXPECT_EQ(1, X509_EXTENSION_get_critical(X509_get_ext(x, index)));
    EXPECT_FALSE(X509_get_extension_flags(x) & EXFLAG_CA);

    // A second server object of the program presents the very same certificate.
    KesSSL second(true, u"");
    const Presented again = Handshake(second);
    ASSERT_TRUE(again.accepted);
    EXPECT_EQ(presented.certificatePem, again.certificatePem);
    // One log line for two server objects shows that the second took the existing certificate and
    // did not make another.
    EXPECT_EQ(1u, Count(LogText(), " DIG: Generated X509 certificate\r\n")) << LogText();
}

TEST_F(KesSSLTest, ServerObjectsMadeAtOnceShareOneGeneratedCertificate) {
    std::vector<std::unique_ptr<KesSSL>> servers(4);
    std::vector<std::thread> threads;
    // Each thread fills its own element and the vector is not resized, so no lock is needed here.
    // The objects race for the process's certificate, which is the point of the test.
    for (auto& server : servers) threads.emplace_back([&server] { server = std::make_unique<KesSSL>(true, u""); });
    for (auto& thread : threads) thread.join();
    std::string first;
    for (auto& server : servers) {
        ASSERT_EQ(0, server->GetErrorCode()) << Narrow(server->GetErrorText());
        const Presented presented = Handshake(*server);
        ASSERT_TRUE(presented.accepted);
        // The first server's certificate becomes the measure for the other three; if two threads
        // had each made one, a later comparison would fail.
        if (first.empty()) first = presented.certificatePem;
        EXPECT_EQ(first, presented.certificatePem);
    }
}

TEST_F(KesSSLTest, ServerLoadsTheFirstPemFileOfItsFolder) {
    const std::string folder = RootPath() + "/certs";
    fs::create_directories(folder + "/folder.pem");  // not a regular file
    const TestCertificate a = m_pki->MakeLeaf("a", "/CN=first.test", "", {});
    const TestCertificate b = m_pki->MakeLeaf("b", "/CN=second.test", "", {});
    const TestCertificate c = m_pki->MakeLeaf("c", "/CN=upper.test", "", {});
    m_pki->MakeCombinedPem(a, folder + "/a.pem");
    m_pki->MakeCombinedPem(b, folder + "/b.pem");
    m_pki->MakeCombinedPem(c, folder + "/c.PEM");  // the extension must be exactly ".pem"

    // Directory order is unspecified, so the test walks the folder by the same rule and expects
    // whichever of a.pem and b.pem comes first. The folder must not change between this walk and
    // the server's.
    std::string expected;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().extension() == ".pem") {
            expected = entry.path().filename() == "a.pem" ? "first.test" : "second.test";
            break;
        }

    KesSSL server(true, WinPath(folder));
    EXPECT_EQ(0, server.GetErrorCode()) << Narrow(server.GetErrorText());
    const Presented presented = Handshake(server);
    ASSERT_TRUE(presented.accepted);
    auto certificate = ParseCertificate(presented.certificatePem);
    ASSERT_TRUE(certificate);
    EXPECT_EQ(expected, NameEntry(X509_get_subject_name(certificate.get()), NID_commonName));
    const std::string path = Narrow(WinPath(folder)) + "\\" + (expected == "first.test" ? "a.pem" : "b.pem");
    const std::string log = LogText();
    // The log gives the path in Windows form, so the file name is joined to the converted folder
    // with a backslash.
    EXPECT_EQ(1u, Count(log, " DIG: Found PEM file '" + path + "'\r\n")) << log;
    EXPECT_EQ(1u, Count(log, " DIG: Loaded certificate and key from '" + path + "'\r\n")) << log;
    EXPECT_EQ(0u, Count(log, "Generated X509 certificate")) << log;
}

TEST_F(KesSSLTest, PemFileWithoutKeyFallsBackToAGeneratedCertificate) {
    const std::string folder = RootPath() + "/certs";
    fs::create_directories(folder);
    const TestCertificate a = m_pki->MakeLeaf("a", "/CN=first.test", "", {});
    // The file has the right extension and a valid certificate but no key, so loading gets as far
    // as the key and fails there.
    fs::copy_file(a.certificate, folder + "/only-certificate.pem");

    KesSSL server(true, WinPath(folder));
    EXPECT_NE(0, server.GetErrorCode());  // the decoder's error
    // The match is exact, including the O before the bracket.
    EXPECT_EQ(0u, Narrow(server.GetErrorText()).rfind("Unable to read private keyO[", 0))
        << Narrow(server.GetErrorText());
    // The failed load stays visible in the object's error, yet the object has a generated
    // certificate and must complete a handshake.
    const Presented presented = Handshake(server);
    ASSERT_TRUE(presented.accepted);
    auto certificate = ParseCertificate(presented.certificatePem);
    ASSERT_TRUE(certificate);
    // SetUp restored the default identity and this test sets none, so the default name tells the
    // generated certificate from the one in the file, first.test.
    EXPECT_EQ(kes::KesSSLIdentity().organisationalName,
              NameEntry(X509_get_subject_name(certificate.get()), NID_commonName));
    // The expected line below is built from the code and text the object still holds, so it relies
    // on the successful handshake having left both alone.
    const std::string log = LogText();
    const std::string path = Narrow(WinPath(folder)) + "\\only-certificate.pem";
    EXPECT_EQ(1u, Count(log, " ERR: Unable to load key from '" + path + "', '" +
                                 std::to_string(server.GetErrorCode()) + "': '" + Narrow(server.GetErrorText()) +
                                 "'\r\n"))
        << log;
    EXPECT_EQ(1u, Count(log, " DIG: Generated X509 certificate\r\n")) << log;
}

TEST_F(KesSSLTest, WithTheBundleClientsNeedACertificateForTheBrokerDomain) {
    const TestCertificate ca = m_pki->MakeAuthority("Broker CA");
    // The bundle must be in place before the server object is made, as it decides whether that
    // object's context asks clients for a certificate.
    fs::copy_file(ca.certificate, m_programFolder + "/gd_bundle.crt");
    kes::KesSSLIdentity identity;
    // With this domain the one accepted name is "*.broker.test".
    identity.brokerCertificateDomain = "broker.test";
    KesSSL::SetIdentity(identity);

    const TestCertificate good = m_pki->MakeLeaf("good", "/CN=*.broker.test", "", ca);
    // Starts with the accepted name and goes on, so a comparison of the beginning alone would let
    // it in.
    const TestCertificate longer = m_pki->MakeLeaf("longer", "/CN=*.broker.test.evil", "", ca);
    // The wildcard name sits in another entry; only the CN entry may count.
    const TestCertificate hidden = m_pki->MakeLeaf("hidden", "/O=\\/CN=*.broker.test/CN=evil", "", ca);
    // The right name without the authority: no issuer is given, so it is self-signed and the chain
    // check has to refuse it.
    const TestCertificate stranger = m_pki->MakeLeaf("stranger", "/CN=*.broker.test", "", {});
    ASSERT_FALSE(good.certificate.empty() || hidden.certificate.empty() || stranger.certificate.empty());

    const struct {
        const char* name;
        const TestCertificate* client;
        bool accepted;
        // Refusals in the handshake itself, for a missing certificate or an unknown issuer, give
        // 1. A certificate with a good chain but the wrong name is refused by the class with its
        // own code, kErrorBadClientCertificate.
        std::int64_t code;
        const char* errorStart;
    } cases[] = {
        {"broker certificate", &good, true, 0, ""},
        {"no certificate", nullptr, false, 1, "SSL accept failed ["},
        {"one label more", &longer, false, KesSSL::kErrorBadClientCertificate,
         "KS:SSL routines:SSL3_READ_BYTES:sslv3 alert bad certificate"},
        {"name in another entry", &hidden, false, KesSSL::kErrorBadClientCertificate,
         "KS:SSL routines:SSL3_READ_BYTES:sslv3 alert bad certificate"},
        {"unknown authority", &stranger, false, 1, "SSL accept failed ["},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KesSSL server(true, u"");
        ASSERT_EQ(0, server.GetErrorCode()) << Narrow(server.GetErrorText());
        std::vector<std::string> args;
        if (c.client) args = {"-cert", c.client->certificate, "-key", c.client->key};
        const Presented result = Handshake(server, args);
        EXPECT_EQ(c.accepted, result.accepted);
        // Checked on the server side, since under TLS 1.3 a client can consider the handshake
        // finished before the server has judged its certificate.
        EXPECT_EQ(c.code, server.GetErrorCode());
        EXPECT_EQ(0u, Narrow(server.GetErrorText()).rfind(c.errorStart, 0)) << Narrow(server.GetErrorText());
    }
    EXPECT_EQ(0u, Count(LogText(), "No client certificate bundle")) << LogText();
}

TEST_F(KesSSLTest, UnreadableFolderOrBundleStatusIsRaised) {
    // A symbolic-link loop: the status exists but cannot be read.
    const std::string loop = RootPath() + "/loop";
    // The link points to itself, so resolving it fails with an error other than "not found"; a
    // folder that is merely missing is tolerated.
    fs::create_symlink(loop, loop);
    EXPECT_THROW(KesSSL(true, WinPath(loop)), fs::filesystem_error);
    fs::create_symlink(m_programFolder + "/gd_bundle.crt", m_programFolder + "/gd_bundle.crt");
    // The empty folder name takes the first loop out of play, which leaves the bundle's status as
    // the cause of the exception.
    EXPECT_THROW(KesSSL(true, u""), fs::filesystem_error);
}

TEST_F(KesSSLTest, ClientCertificatesAreNotAskedForWithoutTheBundle) {
    const TestCertificate self = m_pki->MakeLeaf("self", "/CN=anyone", "", {});
    KesSSL::RearmClientBundleWarning();
    KesSSL server(true, u"");
    KesSSL second(true, u"");  // the warning comes once, not once per context
    // This client has a self-signed certificate at hand, which a server that asked for one and
    // checked it would refuse.
    const Presented withCertificate = Handshake(server, {"-cert", self.certificate, "-key", self.key});
    EXPECT_TRUE(withCertificate.accepted) << Narrow(server.GetErrorText());
    const Presented without = Handshake(server);
    EXPECT_TRUE(without.accepted) << Narrow(server.GetErrorText());
    // The server still runs, but says that it does not know who its clients are.
    const std::string bundle = Narrow(WinPath(m_programFolder)) + "\\gd_bundle.crt";
    EXPECT_EQ(1u, Count(LogText(), " WRN: No client certificate bundle '" + bundle +
                                       "': client certificates are not requested and clients are not "
                                       "authenticated\r\n"))
        << LogText();
}

// Server objects on the shared context serve what a server object of their own would, also
// after the bundle, the certificate or the cipher list changed between two of them.
TEST_F(KesSSLTest, SharedServerContextFollowsTheBundleTheCertificateAndTheCipherList) {
    constexpr const char* kCiphers = "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256";
    const TestCertificate ca = m_pki->MakeAuthority("Broker CA");
    const TestCertificate client = m_pki->MakeLeaf("client", "/CN=*.broker.test", "", ca);
    kes::KesSSLIdentity identity;
    identity.brokerCertificateDomain = "broker.test";
    KesSSL::SetIdentity(identity);
    const std::vector<std::string> withCertificate = {"-cert", client.certificate, "-key", client.key};
    // A cipher list set this way governs TLS 1.2 and older, not the TLS 1.3 suites. The client is
    // therefore held to TLS 1.2 and one suite where the list has to matter.
    const std::vector<std::string> tls12 = {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"};
    const std::string bundle = m_programFolder + "/gd_bundle.crt";
    struct Step {
        const char* name;
        std::function<void()> change;
        const char* ciphers;
        std::vector<std::string> clientArgs;
        bool accepted;
        // Used only when the step's handshake is accepted, because a refused one yields no
        // certificate to compare.
        int certificate;  // against the step before: 0 either, 1 the same, 2 another
    };
    // Kept apart from the servers under test: a later step uses it to replace the process's
    // certificate while a shared context made with the old one exists.
    KesSSL maker(true, u"");
    // The order matters, as each step starts from what the earlier ones left: the bundle copied in
    // the third step stays until it is replaced and finally removed, and both the rebuilt and the
    // reused context are met.
    const Step steps[] = {
        {"first", [] {}, kCiphers, {}, true, 0},
        {"nothing changed", [] {}, kCiphers, {}, true, 1},
        {"bundle added, no client certificate", [&] { fs::copy_file(ca.certificate, bundle); }, kCiphers, {}, false, 0},
        {"bundle added, client certificate", [] {}, kCiphers, withCertificate, true, 1},
        {"bundle replaced", [&] {
             const TestCertificate other = m_pki->MakeAuthority("Other CA");
             // copy_file does not overwrite an existing file by default, so the old bundle is
             // removed first. The client's certificate then has an issuer that the new bundle
             // lacks.
             fs::remove(bundle);
             fs::copy_file(other.certificate, bundle);
         },
         kCiphers, withCertificate, false, 0},
        {"bundle removed", [&] { fs::remove(bundle); }, kCiphers, {}, true, 1},
        {"certificate made anew", [&] { ASSERT_TRUE(maker.GenerateKeyAndCertificate()); }, kCiphers, {}, true, 2},
        {"TLS 1.2 suite listed", [] {}, kCiphers, tls12, true, 1},
        {"TLS 1.2 suite no longer listed", [] {}, "ECDHE-RSA-AES256-GCM-SHA384", tls12, false, 0},
    };
    std::string before;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // The change comes before the object is made, since a server object looks for differences
        // when it is constructed.
        step.change();
        // Made anew in each step and destroyed at its end, so a context that is reused has been
        // kept by the process and not by the previous object.
        KesSSL server(KesSSL::kSharedServer, step.ciphers);
        ASSERT_TRUE(server.HasContext());
        const Presented presented = Handshake(server, step.clientArgs);
        EXPECT_EQ(step.accepted, presented.accepted) << presented.clientOutput;
        if (presented.accepted && step.certificate == 1) EXPECT_EQ(before, presented.certificatePem);
        if (presented.accepted && step.certificate == 2) EXPECT_NE(before, presented.certificatePem);
        // Refused steps leave the old value, so "bundle removed" is compared with the certificate
        // of the last accepted step, two steps earlier.
        if (presented.accepted) before = presented.certificatePem;
    }
    // The context built for one list is not taken for another.
    EXPECT_FALSE(KesSSL(KesSSL::kSharedServer, "no such cipher").HasContext());
}

// The warning of a listener start comes with its first server object also when that object
// takes the context the listener before it made.
TEST_F(KesSSLTest, SharedServerContextStillWarnsOfTheMissingBundleOncePerListenerStart) {
    constexpr const char* kCiphers = "ECDHE-RSA-AES128-GCM-SHA256";
    const std::string warning = " WRN: No client certificate bundle '";
    KesSSL::RearmClientBundleWarning();
    KesSSL first(KesSSL::kSharedServer, kCiphers);
    KesSSL second(KesSSL::kSharedServer, kCiphers);
    // Two objects after one arming give one line; the second finds the warning already given.
    EXPECT_EQ(1u, Count(LogText(), warning)) << LogText();
    KesSSL::RearmClientBundleWarning();
    // Nothing the context depends on has changed, so this object can take the existing one; the
    // warning must not hang on making a context.
    KesSSL third(KesSSL::kSharedServer, kCiphers);
    KesSSL fourth(KesSSL::kSharedServer, kCiphers);
    // The log is not cleared in between, so 2 is the total of both starts, one line each.
    EXPECT_EQ(2u, Count(LogText(), warning)) << LogText();
    EXPECT_TRUE(Handshake(fourth).accepted);
}

TEST_F(KesSSLTest, ObjectsWithoutAConnectionAnswerQuietly) {
    KesSSL ssl(false, u"");
    char buffer[4];
    // 0 and not -1: without a connection the calls report that there is nothing, not an error, and
    // the buffer is left alone.
    EXPECT_EQ(0, ssl.Read(buffer, sizeof buffer));
    EXPECT_EQ(0, ssl.Write(buffer, sizeof buffer));
    EXPECT_EQ(0, ssl.Pending());
    EXPECT_EQ("", ssl.GetCipherName(0));
    ssl.Shutdown();
    EXPECT_TRUE(KesSSL::IsLibraryInitialized());
    // The failed call needs no connection, only the object's context, and leaves its reason in the
    // error text; the part after the bracket is the library's.
    EXPECT_FALSE(ssl.SetCipherList("no such cipher"));
    EXPECT_EQ(0u, Narrow(ssl.GetErrorText()).rfind("KesSSL:set_cipher_list:[", 0)) << Narrow(ssl.GetErrorText());
}

}  // namespace

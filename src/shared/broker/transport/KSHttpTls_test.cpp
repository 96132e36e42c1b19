// The HTTP client over TLS: raw TLS peers with certificates made at test time, and openssl
// s_server's status page.
#include "shared/broker/transport/KSHttp.h"

#include "platform/file/Path.h"
#include "platform/text/Text.h"
#include "support/HttpPeer.h"
#include "support/ScopedEnv.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"
#include "support/TestPki.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

namespace {

using namespace std::chrono_literals;
using kes::test::HttpPeer;
using kes::test::HttpPeerStep;
using kes::test::HttpReply;
using kes::test::ScopedEnv;

// Upper limit for waiting on the test peers and the openssl process; the client's own time-out is
// set separately through m_timeout.
constexpr auto kBound = 20s;

// The client keeps its error text in UTF-16; UTF-8 lets the tests search it as a std::string and
// print it on failure.
std::string Narrow(const CKSString& text) { return win::Utf16ToUtf8(static_cast<const win::WCHAR*>(text)); }

// Fixture for the TLS tests. The certificates are made once and shared through the static members,
// while m_tls is filled again for each test. Serve starts a peer that presents the server
// certificate by default, and Client returns a client that trusts its issuer, so the two connect
// without further set-up.
class HttpTlsTest : public kes::test::TempRoot {
protected:
    // One authority and one server certificate for the three loopback hosts, made once.
    static void SetUpTestSuite() {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array, not a
        // pointer to a literal.
        char folder[] = "/tmp/kes-http-tls-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        s_folder = folder;
        kes::test::TestPki pki(s_folder + "/pki");
        s_authority = pki.MakeAuthority("ca");
        s_server = pki.MakeLeaf("server", "/CN=127.0.0.1", "IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3", s_authority);
        // Carries a matching address but is not issued by s_authority, so a client that trusts
        // only that authority rejects it for its issuer, not for its name.
        s_stranger = pki.MakeLeaf("stranger", "/CN=127.0.0.1", "IP:127.0.0.1", {});
    }
    static void TearDownTestSuite() {
        // The error_code overload reports a failed removal without throwing, so leftover files do
        // not fail the suite.
        std::error_code ignored;
        std::filesystem::remove_all(s_folder, ignored);
    }
    void SetUp() override {
        TempRoot::SetUp();
        // Stops the test before its body runs if the suite set-up left no certificate; otherwise
        // the peers would start with empty paths.
        ASSERT_FALSE(s_server.certificate.empty());
        m_tls = {s_server.certificate, s_server.key};
    }
    // Port 0 lets the system choose a free port, which tests read back with Port(). The client
    // opens a new connection for each request, so a test lists one step per expected connection.
    std::unique_ptr<HttpPeer> Serve(std::vector<HttpPeerStep> steps, const HttpPeer::Tls* tls = nullptr) {
        auto peer = std::make_unique<HttpPeer>("127.0.0.1", 0, tls ? tls : &m_tls);
        EXPECT_TRUE(peer->Listening());
        peer->Start(std::move(steps));
        return peer;
    }
    // A TLS client that trusts the test authority.
    static std::unique_ptr<CKSHttp> Client() {
        auto http = std::make_unique<CKSHttp>(u"UA");
        http->SetUseSsl(true);
        http->m_trust.caFile = win::ToZPath(s_authority.certificate);
        return http;
    }

    static inline std::string s_folder;
    static inline kes::test::TestCertificate s_authority, s_server, s_stranger;
    HttpPeer::Tls m_tls;
};

TEST_F(HttpTlsTest, GetAndPostCarryTheSameBytesOverTls) {
    auto peer = Serve({{HttpPeerStep::Reply, HttpReply(200, {}, "version 9")},
                       {HttpPeerStep::Reply, HttpReply(200, {}, "<ok/>")}});
    auto http = Client();
    std::uint64_t length = 0;
    // The body belongs to the client and lasts only until its next request, so it is compared
    // before Post is called on the same object.
    const char* body =
        http->Get("127.0.0.1", "/index.pl?action=cb_version", peer->Port(), &length, false, true, nullptr, nullptr, false);
    ASSERT_NE(body, nullptr) << Narrow(http->GetErrorText());
    EXPECT_EQ(std::string(body, length), "version 9");
    EXPECT_EQ(http->Post("127.0.0.1", "/RPC2", peer->Port(), "0123456789", 10), 200);
    ASSERT_TRUE(peer->WaitForRequests(2, kBound));
    // The whole request is compared, so an added header, such as Host, or a changed order fails
    // the test. Headers come out sorted by name, which puts Content-Length and Content-Type
    // between Accept and User-Agent in the post.
    EXPECT_EQ(peer->Requests()[0], "GET /index.pl?action=cb_version HTTP/1.0\r\nAccept: */*\r\nUser-Agent: UA\r\n\r\n");
    EXPECT_EQ(peer->Requests()[1],
              "POST /RPC2 HTTP/1.0\r\nAccept: */*\r\nContent-Length: 10\r\nContent-Type: text/xml\r\n"
              "User-Agent: UA\r\n\r\n0123456789");
    EXPECT_FALSE(http->IsSslFailure());
}

TEST_F(HttpTlsTest, ARedirectKeepsTlsAndItsTrust) {
    // Both peers share one port because the Location below names none and the client keeps the
    // port of the first request.
    auto peers = kes::test::MakePeersOnOnePort({"127.0.0.1", "127.0.0.2"}, &m_tls);
    ASSERT_EQ(peers.size(), 2u);
    peers[0]->Start({{HttpPeerStep::Reply, HttpReply(302, {"Location: http://127.0.0.2/"})}});
    peers[1]->Start({{HttpPeerStep::Reply, HttpReply(200, {}, "moved here")}});
    auto http = Client();
    std::uint64_t length = 0;
    const char* body = http->Get("127.0.0.1", "/x", peers[0]->Port(), &length, false, true, nullptr, nullptr, false);
    ASSERT_NE(body, nullptr) << Narrow(http->GetErrorText());
    EXPECT_EQ(std::string(body, length), "moved here");
    EXPECT_TRUE(http->GetUseSsl());
    ASSERT_TRUE(peers[1]->WaitForRequests(1, kBound));
    // The path is still /x although the Location ends in "/": the redirect changes the host, while
    // path, port and TLS stay as they were.
    EXPECT_EQ(peers[1]->Requests()[0], "GET /x HTTP/1.0\r\nAccept: */*\r\nUser-Agent: UA\r\n\r\n");
}

TEST_F(HttpTlsTest, AnUntrustedServerIsATlsFailureUnlessVerificationIsOff) {
    const HttpPeer::Tls stranger{s_stranger.certificate, s_stranger.key};
    auto peer = Serve({{HttpPeerStep::Reply, HttpReply(200, {}, "x")}, {HttpPeerStep::Reply, HttpReply(200, {}, "y")}},
                      &stranger);
    auto http = Client();
    EXPECT_EQ(http->Post("127.0.0.1", "/RPC2", peer->Port(), "b", 1), 0);
    EXPECT_TRUE(http->IsSslFailure());
    EXPECT_NE(http->GetErrorCode(), 0);
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with this prefix.
    EXPECT_EQ(Narrow(http->GetErrorText()).rfind("Unable to connect using SSL client, ", 0), 0u)
        << Narrow(http->GetErrorText());

    // Changed on the same client: the trust settings are applied at each new connection, so the
    // next Post already uses this one.
    http->m_trust.verifyServer = false;
    EXPECT_EQ(http->Post("127.0.0.1", "/RPC2", peer->Port(), "b", 1), 200) << Narrow(http->GetErrorText());
    EXPECT_FALSE(http->IsSslFailure());  // cleared by the next good connection
}

// A pinned peer (the local agent's listener) is the certificate of its PEM file, key first as
// the agent keeps it, whoever issued it and whatever name it carries; any other is refused,
// also one the system or a CA file would trust.
TEST_F(HttpTlsTest, APinnedCertificateIsAcceptedAloneAndWithoutAName) {
    auto slurp = [](const std::string& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string pem = RootPath() + "/agent.pem";
    {
        // The inner scope closes the stream, so the file is completely written before the client
        // reads it.
        std::ofstream out(pem);
        out << slurp(s_stranger.key) << slurp(s_stranger.certificate);
    }
    const HttpPeer::Tls stranger{s_stranger.certificate, s_stranger.key};
    auto pinnedPeer = Serve({{HttpPeerStep::Reply, HttpReply(200, {}, "x")}}, &stranger);
    auto otherPeer = Serve({{HttpPeerStep::Reply, HttpReply(200, {}, "y")}});

    auto http = Client();
    http->m_trust.pinnedCertificateFile = win::ToZPath(pem);
    EXPECT_EQ(http->Post("localhost", "/RPC2", pinnedPeer->Port(), "b", 1), 200) << Narrow(http->GetErrorText());
    // Issuer and address would both satisfy the CA file that Client() set; the refusal shows that
    // a pin replaces that check instead of adding to it.
    EXPECT_EQ(http->Post("127.0.0.1", "/RPC2", otherPeer->Port(), "b", 1), 0);
    EXPECT_TRUE(http->IsSslFailure());
    EXPECT_NE(Narrow(http->GetErrorText()).find("certificate rejected"), std::string::npos)
        << Narrow(http->GetErrorText());

    // A pin that cannot be read trusts nothing.
    http->m_trust.pinnedCertificateFile = win::ToZPath(RootPath() + "/missing.pem");
    EXPECT_EQ(http->Post("127.0.0.1", "/RPC2", pinnedPeer->Port(), "b", 1), 0);
}

// The time-outs run on the platform clock, 5 times faster than real time here: 2 s of real time
// is room enough for a handshake on a busy machine.
TEST_F(HttpTlsTest, TheTimeOutHoldsForTheHandshakeAndEveryRead) {
    ScopedEnv scale("KESTROVA_TIME_SCALE", "5");
    {
        auto peer = Serve({{HttpPeerStep::SilentBeforeHandshake, {}}});
        auto http = Client();
        http->m_useTimeout = true;
        // Ten seconds on the platform clock, which at a scale of 5 is 10 / 5 = 2 s of real time.
        http->m_timeout = 10;
        EXPECT_EQ(http->Post("127.0.0.1", "/RPC2", peer->Port(), "b", 1), 0);
        EXPECT_EQ(http->GetErrorCode(), win::WSAETIMEDOUT);
        EXPECT_TRUE(http->IsSslFailure());
        EXPECT_EQ(Narrow(http->GetErrorText()).rfind("Unable to connect using SSL client, ", 0), 0u);
    }
    {
        auto peer = Serve({{HttpPeerStep::SilentAfterRequest, {}}});
        auto http = Client();
        http->m_useTimeout = true;
        http->m_timeout = 10;
        std::uint64_t length = 0;
        EXPECT_EQ(http->Get("127.0.0.1", "/", peer->Port(), &length, false, true, nullptr, nullptr, false), nullptr);
        EXPECT_EQ(http->GetErrorCode(), win::WSAETIMEDOUT);
        // 10060 is the numeric value of WSAETIMEDOUT.
        EXPECT_EQ(Narrow(http->GetErrorText()).rfind("Unable to receive on SSL, error 10060, ", 0), 0u)
            << Narrow(http->GetErrorText());
        // The handshake had succeeded, so a time-out while reading is not counted as a TLS
        // failure, unlike the one during the handshake above.
        EXPECT_FALSE(http->IsSslFailure());
    }
}

TEST_F(HttpTlsTest, OpensslStatusPage) {
    // s_server needs its port on the command line, so a number is picked first; the probe is
    // destroyed when the lambda returns, which releases the port.
    const std::uint16_t port = [] {
        HttpPeer probe("127.0.0.1");  // a free port, given back at once
        return probe.Port();
    }();
    kes::test::PeerProcess server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-www",
                                   "-cert", s_server.certificate, "-key", s_server.key});
    // s_server prints ACCEPT once it is listening; connecting earlier could be refused.
    ASSERT_TRUE(server.WaitForOutput("ACCEPT", kBound)) << server.Output();
    auto http = Client();
    std::uint64_t length = 0;
    const char* body = http->Get("127.0.0.1", "/", port, &length, false, true, nullptr, nullptr, false);
    ASSERT_NE(body, nullptr) << Narrow(http->GetErrorText());
    const std::string page(body, length);
    EXPECT_EQ(page.rfind("<HTML>", 0), 0u) << page.substr(0, 200);
    EXPECT_NE(page.find("s_server"), std::string::npos);
    // The parsed header stays available although Get was asked for the body alone.
    EXPECT_EQ(http->GetResponseHeader().GetValue(CKSResponseHeader::kStatusLine), "HTTP/1.0 200 ok");
}

}  // namespace

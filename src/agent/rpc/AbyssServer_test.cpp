// The agent's TLS channel and its bridge to Abyss, against real TLS clients (python3's ssl and
// openssl s_client) and a probe method of the test's own.
#include "agent/rpc/AbyssServer.h"

#include "platform/file/Path.h"
#include "platform/rt/Clock.h"
#include "platform/text/Text.h"
#include "shared/broker/rpc/KSRpcArgs.h"
#include "shared/broker/rpc/KSRpcValue.h"
#include "shared/logging/Log.h"
#include "support/BrokerStub.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"
#include "support/TlsTestClient.h"

#include <gtest/gtest.h>

#include <openssl/obj_mac.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kes::test::PeerProcess;

const std::string kClient = KES_TEST_PEERS_DIR "/tls_probe_client.py";

xmlrpc_value* Probe(xmlrpc_env* env, xmlrpc_value*, void*) { return xmlrpc_build_value(env, "s", "probe answered"); }

// The length of its string parameter, for requests far larger than a read buffer.
xmlrpc_value* Length(xmlrpc_env* env, xmlrpc_value* params, void*) {
    const char* text = nullptr;
    xmlrpc_decompose_value(env, params, "(s)", &text);
    if (env->fault_occurred) return nullptr;
    const int length = static_cast<int>(std::strlen(text));
    std::free(const_cast<char*>(text));
    return xmlrpc_build_value(env, "i", length);
}

// A reply far larger than the socket buffers, for a client that never reads it.
xmlrpc_value* Big(xmlrpc_env* env, xmlrpc_value*, void*) {
    const std::string text(16 * 1024 * 1024, 'x');
    return xmlrpc_build_value(env, "s", text.c_str());
}

// Its struct's NAME member back, read and written as the agent's methods do.
xmlrpc_value* Echo(xmlrpc_env* env, xmlrpc_value* params, void*) {
    xmlrpc_value* request = nullptr;
    xmlrpc_array_read_item(env, params, 0, &request);
    if (env->fault_occurred) return nullptr;
    CKSRpcArgs in;
    in.Attach(request);
    xmlrpc_DECREF(request);
    CKSRpcValue name = in.GetMember(u"NAME");
    const win::WCHAR* text = name.GetString();
    CKSRpcArgs out;
    out.SetString(u"NAME", text ? text : u"");
    xmlrpc_INCREF(out.GetStruct());
    return out.GetStruct();
}

class AbyssServerTest : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        kes::test::ResetServerCertificate();
        m_program = RootPath() + "/program";
        fs::create_directories(m_program);
        win::test::SetModuleFileName(win::ToZPath(m_program + "/KestrovaAgent"));
        fs::create_directories(win::ToLinuxPath(u"C:\\logs"));
        m_log = kes::Log::Instance();
        m_log->SetFileName(u"C:\\logs\\rpc.log");
        m_log->levelMask = 0x3e;
        m_log->enabled = true;
        kes::rpc::SetXmlSizeLimit();

        xmlrpc_env env;
        xmlrpc_env_init(&env);
        m_registry = xmlrpc_registry_new(&env);
        xmlrpc_registry_disable_introspection(m_registry);
        xmlrpc_registry_add_method(&env, m_registry, nullptr, "Test.Probe", &Probe, nullptr);
        xmlrpc_registry_add_method(&env, m_registry, nullptr, "Test.Big", &Big, nullptr);
        xmlrpc_registry_add_method(&env, m_registry, nullptr, "Test.Length", &Length, nullptr);
        xmlrpc_registry_add_method(&env, m_registry, nullptr, "Test.Echo", &Echo, nullptr);
        ASSERT_FALSE(env.fault_occurred);
        xmlrpc_env_clean(&env);

        // A file in the document folder that no request may ever get.
        std::ofstream(m_program + "/secret.txt") << "not for clients";
        ASSERT_TRUE(kes::rpc::ServerCreate(m_server, "KestrovaAgent", 0, m_program.c_str(), m_registry));
        ASSERT_TRUE(kes::rpc::ServerInit(m_server));
        m_port = m_server.listenSocket->GetLocalPort();
        ASSERT_NE(m_port, 0);
        m_thread = std::thread([this] { Serve(); });
    }
    void TearDown() override {
        if (m_thread.joinable()) {
            m_stop = true;
            Wake();
            m_thread.join();
        }
        if (m_server.listenSocket) m_server.listenSocket->Close();
        kes::rpc::ServerFree(m_server);
        if (m_registry) xmlrpc_registry_free(m_registry);
        ::unsetenv("KESTROVA_TIME_SCALE");
        m_log->enabled = false;
        m_log->levelMask = 14;
        m_log->SetFileName(u"");
        win::test::SetModuleFileName(u"");
        kes::test::ResetServerCertificate();
        TempRoot::TearDown();
    }

    // The listener's loop, reduced: accept, hand-shake, serve on this thread. It always takes
    // one more connection, the one that wakes it to stop.
    void Serve() {
        for (;;) {
            auto channel = std::make_shared<SSLAbyssSocket>(SSLAbyssSocket::kCipherList);
            std::uint32_t address = 0;
            const bool accepted = m_server.listenSocket->Accept(channel, address);
            if (m_stop) break;
            if (accepted) {
                kes::rpc::ServeChannel(m_server, channel);
                ++m_served;
            } else {
                std::lock_guard lock(m_lock);
                m_failures.emplace_back(channel->GetErrorCode(), win::Utf16ToUtf8(channel->GetErrorText()));
            }
        }
    }
    void Wake() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(m_port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::close(fd);
    }
    // Runs the client to its end and gives its output.
    std::string Client(std::vector<std::string> args, int* status = nullptr) {
        std::vector<std::string> argv{"/usr/bin/python3", kClient, "127.0.0.1", std::to_string(m_port)};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string output;
        const int s = kes::test::RunProgram(argv, &output, 120s);
        if (status) *status = s;
        return output;
    }
    bool WaitForServed(int count, std::chrono::milliseconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (m_served.load() < count) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    std::string m_program;
    std::shared_ptr<kes::Log> m_log;
    xmlrpc_registry* m_registry = nullptr;
    KSAbyssServer m_server;
    win::USHORT m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_served{0};
    std::mutex m_lock;
    std::vector<std::pair<std::int64_t, std::string>> m_failures;
};

TEST_F(AbyssServerTest, OnlyTheListedSuitesAreOfferedBelowTls13) {
    struct Case {
        const char* cipher;
        bool accepted;
    } cases[] = {{"ECDHE-RSA-AES128-GCM-SHA256", false}, {"ECDHE-RSA-AES128-SHA256", true}, {"AES256-SHA256", true}};
    int served = 0;
    for (const Case& c : cases) {
        int status = 0;
        const std::string out = Client({"post", "--tls12", "--cipher", c.cipher}, &status);
        if (c.accepted) {
            ++served;
            EXPECT_EQ(status, 0) << c.cipher << "\n" << out;
            EXPECT_NE(out.find(std::string("cipher ") + c.cipher), std::string::npos) << out;
            EXPECT_NE(out.find("probe answered"), std::string::npos) << out;
        } else {
            EXPECT_EQ(status, 3) << c.cipher << "\n" << out;
        }
    }
    EXPECT_TRUE(WaitForServed(served, 10s));
    std::lock_guard lock(m_lock);
    ASSERT_EQ(m_failures.size(), 1u);
    EXPECT_EQ(m_failures[0].first, 1);  // the TLS library's error class
    EXPECT_EQ(m_failures[0].second.rfind("SSL accept failed [", 0), 0u) << m_failures[0].second;
}

TEST_F(AbyssServerTest, RpcPathIsServedOnceAndNothingElseIs) {
    const std::string reply = Client({"post"});
    EXPECT_EQ(reply.find("HTTP/1.1 200 OK"), reply.find("\n") + 1) << reply;
    EXPECT_NE(reply.find("probe answered"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Connection: Keep-Alive\r\nKeep-Alive: timeout=15, max=30\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("Server:"), std::string::npos) << reply;  // not advertised

    for (const char* path : {"/secret.txt", "/", "/RPC2/../secret.txt", "/rpc2"}) {
        const std::string other = Client({"post", path, "--get"});
        EXPECT_NE(other.find(" 404 "), std::string::npos) << path << "\n" << other;
        EXPECT_EQ(other.find("not for clients"), std::string::npos) << path << "\n" << other;
    }
}

// Requests from the broker that must not reach the parser, and names from every plane, sent by
// the test broker as a caller.
TEST_F(AbyssServerTest, DeepOrDeclaringRequestsAreParseFaultsAndNamesCrossWhole) {
    kes::test::BrokerStub broker;
    kes::test::BrokerStubOptions options;
    options.tls = false;
    ASSERT_TRUE(broker.Start(options));
    const std::string url = "https://127.0.0.1:" + std::to_string(m_port) + "/RPC2";

    const std::string call = "<?xml version=\"1.0\"?><methodCall><methodName>Test.Echo</methodName><params>";
    const std::string name = "<param><value><struct><member><name>NAME</name><value>x</value></member></struct>"
                             "</value></param></params></methodCall>";
    std::string deep = call;
    for (int i = 0; i < 500000; ++i) deep += "<a>";  // 1.5 MB, inside the size bound
    std::string nested = call + "<param>";
    for (int i = 0; i < 70; ++i) nested += "<value><array><data>";
    std::string entities = "<?xml version=\"1.0\"?><!DOCTYPE methodCall [<!ENTITY a0 \"lol\">";
    for (int i = 1; i < 20; ++i) {
        std::string refs;
        for (int k = 0; k < 10; ++k) refs += "&a" + std::to_string(i - 1) + ";";
        entities += "<!ENTITY a" + std::to_string(i) + " \"" + refs + "\">";
    }
    entities += "]>" + call.substr(21) + "<param><value>&a19;</value></param></params></methodCall>";
    struct Case {
        const std::string* body;
        const char* why;
    } cases[] = {{&deep, "deeper"}, {&nested, ""}, {&entities, "document type"}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body->substr(0, 80));
        const std::string path = RootPath() + "/request-" + std::to_string(++n) + ".xml";
        std::ofstream(path, std::ios::binary) << *c.body;
        const kes::test::Json reply = broker.CallWithBody(url, path);
        EXPECT_EQ(reply["status"].Int(), 200) << kes::test::CanonicalJson(reply);
        EXPECT_EQ(reply["fault"]["code"].Int(), XMLRPC_PARSE_ERROR) << kes::test::CanonicalJson(reply);
        EXPECT_NE(reply["fault"]["string"].Str().find(c.why), std::string::npos) << kes::test::CanonicalJson(reply);
    }

    for (const std::u16string& text : {std::u16string(u"Desk \u00e9"), std::u16string(u"Desk \U0001F600"),
                                       std::u16string(u"\U00020000\U000E0041\U0010FFFD"),
                                       std::u16string(u"\ue000\ue400\ue800")}) {
        const std::string utf8 = win::Utf16ToUtf8(text);
        SCOPED_TRACE(utf8);
        std::string json;
        for (char16_t unit : text) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(unit));
            json += escaped;
        }
        const kes::test::Json reply = broker.Call(url, "Test.Echo", R"({"NAME": ")" + json + R"("})");
        ASSERT_EQ(reply["result"]["members"].Size(), 1u) << kes::test::CanonicalJson(reply);
        EXPECT_EQ(reply["result"]["members"][0]["value"].Str(), utf8) << kes::test::CanonicalJson(reply);
    }
    EXPECT_EQ(xmlrpc_limit_get(XMLRPC_NESTING_LIMIT_ID), 64u);
}

// One connection carries 30 requests, answered in order whether sent one by one or all at once;
// the 30th reply closes it, and a 31st sent after it gets no answer there.
TEST_F(AbyssServerTest, ThirtyRequestsShareOneConnectionAndTheThirtiethClosesIt) {
    for (const bool pipeline : {false, true}) {
        std::vector<std::string> args{"keepalive", "--count", "31"};
        if (pipeline) args.push_back("--pipeline");
        const int before = m_served.load();
        const std::string out = Client(args);
        for (int n = 1; n <= 29; ++n)
            EXPECT_NE(out.find("reply " + std::to_string(n) + ": HTTP/1.1 200 OK | Keep-Alive | timeout=15, max=30\n"),
                      std::string::npos) << n << "\n" << out;
        EXPECT_NE(out.find("reply 30: HTTP/1.1 200 OK | close | \n"), std::string::npos) << out;
        EXPECT_NE(out.find("reply 31: none"), std::string::npos) << out;
        EXPECT_TRUE(WaitForServed(before + 1, 10s));
        EXPECT_EQ(m_served.load(), before + 1) << "one connection, one handshake";
    }
    std::lock_guard lock(m_lock);
    EXPECT_TRUE(m_failures.empty());
}

// The listener's own key-exchange groups, cheapest first, and resumption: a TLS 1.3 client
// resumes with its ticket, a TLS 1.2 client by its session ID (no ticket), each on a connection
// of its own with a TLS context of its own on the server.
TEST_F(AbyssServerTest, HandshakesUseTheCheapGroupsAndResume) {
    struct Case {
        const char* name;
        int maxVersion;
        const char* groups;  // the client's, in its order; null: this machine's defaults
        int group;           // the group negotiated (TLS 1.3)
    } cases[] = {
        {"this machine's defaults", 0, nullptr, NID_X25519},
        {"a key share for P-384 first", 0, "P-384:P-256:X25519", NID_X25519},
        {"P-256 before X25519", 0, "P-256:X25519", NID_X9_62_prime256v1},
        {"P-384 alone", 0, "P-384", NID_secp384r1},
        {"TLS 1.2", TLS1_2_VERSION, nullptr, 0},
    };
    const std::string call = kes::test::TlsTestClient::CallOf("Test.Probe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto context = kes::test::TlsTestClient::MakeContext(c.maxVersion, c.groups);
        kes::test::TlsTestClient first(context);
        ASSERT_TRUE(first.Connect(m_port, 20s));
        EXPECT_FALSE(first.Resumed());
        if (c.group) {
            EXPECT_EQ(SSL_get_negotiated_group(first.Ssl()), c.group) << OBJ_nid2sn(SSL_get_negotiated_group(first.Ssl()));
        }
        ASSERT_NE(first.Call(call, 20s).find("probe answered"), std::string::npos);
        SSL_SESSION* session = first.Session();
        ASSERT_NE(session, nullptr);
        first.Close();  // this server serves one connection at a time
        EXPECT_EQ(SSL_SESSION_has_ticket(session), c.maxVersion == 0 ? 1 : 0);
        for (int again = 0; again < 2; ++again) {
            kes::test::TlsTestClient next(context);
            ASSERT_TRUE(next.Connect(m_port, 20s, session));
            EXPECT_TRUE(next.Resumed()) << again;
            EXPECT_NE(next.Call(call, 20s).find("probe answered"), std::string::npos);
            next.Close();
        }
        SSL_SESSION_free(session);
    }
}

// The ticket key is replaced after an hour; tickets of the key before are still taken for an hour
// (and renewed), those of older keys are not: their client has a full handshake.
TEST_F(AbyssServerTest, TicketKeysAreReplacedHourlyAndTheOneBeforeIsStillRead) {
    const std::string call = kes::test::TlsTestClient::CallOf("Test.Probe");
    const auto context = kes::test::TlsTestClient::MakeContext();
    // A connection offering the session (or none); the session it got back; whether it resumed.
    auto connect = [&](SSL_SESSION* offered, SSL_SESSION** received) {
        kes::test::TlsTestClient client(context);
        EXPECT_TRUE(client.Connect(m_port, 20s, offered));
        EXPECT_NE(client.Call(call, 20s).find("probe answered"), std::string::npos);
        if (received) *received = client.Session();
        return client.Resumed();
    };
    SSL_SESSION* first = nullptr;
    EXPECT_FALSE(connect(nullptr, &first));
    ASSERT_NE(first, nullptr);
    win::test::AdvanceTicks(3600 * 1000 + 1000);
    SSL_SESSION* second = nullptr;
    EXPECT_TRUE(connect(first, &second)) << "the key is still the current one when the ticket is read";
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(connect(first, nullptr)) << "the key before is still read";
    win::test::AdvanceTicks(3600 * 1000 + 1000);
    EXPECT_TRUE(connect(second, nullptr));
    EXPECT_FALSE(connect(first, nullptr)) << "two keys back";
    SSL_SESSION_free(first);
    SSL_SESSION_free(second);
}

// A client that asks to close, or speaks HTTP/1.0 without asking to keep the connection, gets
// its one reply; an error reply always closes.
TEST_F(AbyssServerTest, KeepAliveIsGrantedOnlyWhereTheClientAsksForItAndNeverAfterAnError) {
    struct Case {
        const char* head;
        const char* status;
        const char* connection;
    } cases[] = {
        {"POST /RPC2 HTTP/1.1\r\nConnection: close\r\n", "200 OK", "Connection: close\r\n"},
        {"POST /RPC2 HTTP/1.0\r\n", "200 OK", "Connection: close\r\n"},
        {"POST /RPC2 HTTP/1.0\r\nConnection: Keep-Alive\r\n", "200 OK", "Connection: Keep-Alive\r\n"},
        {"POST /RPC3 HTTP/1.1\r\n", "404 Not Found", "Connection: close\r\n"},
        {"POST /RPC2 HTTP/2.0\r\n", "505 HTTP Version Not Supported", "Connection: close\r\n"},
        {"POST /RPC2 HTTP/1.1\r\nContent-Length: 12x\r\n", "400 Bad Request", "Connection: close\r\n"},
    };
    for (const Case& c : cases) {
        const std::string body = "<?xml version=\"1.0\"?><methodCall><methodName>Test.Probe</methodName><params/></methodCall>";
        const std::string script = std::string("import socket, ssl, sys\n"
            "c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); c.check_hostname = False; c.verify_mode = ssl.CERT_NONE\n"
            "s = c.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1]))))\n"
            "s.settimeout(1)\n"
            "s.sendall(sys.argv[2].encode())\n"
            "data = b''\n"
            "try:\n"
            "    while True:\n"
            "        chunk = s.recv(65536)\n"
            "        if not chunk: break\n"
            "        data += chunk\n"
            "    print(data.decode('latin-1') + '<closed>')\n"
            "except socket.timeout:\n"
            "    print(data.decode('latin-1') + '<open>')\n");
        const std::string request = std::string(c.head) + "Content-Type: text/xml\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        std::string out;
        kes::test::RunProgram({"/usr/bin/python3", "-c", script, std::to_string(m_port), request}, &out, 60s);
        EXPECT_EQ(out.find(std::string("HTTP/1.1 ") + c.status + "\r\n"), 0u) << c.head << "\n" << out;
        EXPECT_NE(out.find(c.connection), std::string::npos) << c.head << "\n" << out;
        const bool kept = std::string(c.connection).find("Keep-Alive") != std::string::npos;
        EXPECT_NE(out.find(kept ? "<open>" : "<closed>"), std::string::npos) << c.head << "\n" << out;
    }
}

// A 3 MiB member arrives whole (read in large blocks straight into the request).
TEST_F(AbyssServerTest, LargeRequestBodiesArriveWhole) {
    const std::string reply = Client({"post", "--method", "Test.Length", "--size", std::to_string(3 << 20)});
    EXPECT_NE(reply.find("<i4>3145728</i4>"), std::string::npos) << reply.substr(0, 400);
}

TEST_F(AbyssServerTest, OversizedRequestIsAnsweredWithoutItsBody) {
    const std::string reply = Client({"oversize", "--length", "5000000"});
    EXPECT_NE(reply.find(" 500 "), std::string::npos) << reply;
    EXPECT_NE(reply.find("XML-RPC request too large (5000000 bytes)"), std::string::npos) << reply;
}

// The same at a time scale of 100, set before the server's thread runs: 15 s are 150 ms and 30 s
// are 300 ms.
class ScaledAbyssServerTest : public AbyssServerTest {
protected:
    void SetUp() override {
        ::setenv("KESTROVA_TIME_SCALE", "100", 1);
        AbyssServerTest::SetUp();
    }
};

TEST_F(ScaledAbyssServerTest, SlowClientsAreCutOff) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(Client({"silent"}).find("closed after 0 bytes"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    // One byte every 50 ms: the request is not whole after 300 ms.
    const std::string trickled = Client({"trickle", "--interval", "0.05"});
    EXPECT_NE(trickled.find("closed after sending"), std::string::npos) << trickled;
    EXPECT_EQ(trickled.find("probe answered"), std::string::npos) << trickled;
    EXPECT_TRUE(WaitForServed(2, 10s));
}

// The idle and trickle limits hold for every request of a kept connection, not only the first.
TEST_F(ScaledAbyssServerTest, LaterRequestsOfAKeptConnectionHaveTheSameLimits) {
    const std::string idle = Client({"keepalive", "--count", "2"});
    EXPECT_NE(idle.find("reply 2: HTTP/1.1 200 OK | Keep-Alive"), std::string::npos) << idle;
    EXPECT_NE(idle.find("closed by server"), std::string::npos) << idle;  // 15 s are 150 ms here

    const std::string trickled = Client({"trickle", "--warmup", "2", "--interval", "0.05"});
    EXPECT_NE(trickled.find("warm-up reply 2: HTTP/1.1 200 OK"), std::string::npos) << trickled;
    EXPECT_NE(trickled.find("closed after sending"), std::string::npos) << trickled;
    EXPECT_EQ(trickled.find("probe answered"), std::string::npos) << trickled;
}

TEST_F(ScaledAbyssServerTest, ClientThatStopsReadingIsClosedAndTheWorkerReturns) {
    PeerProcess client({"/usr/bin/python3", kClient, "127.0.0.1", std::to_string(m_port), "noread", "--method", "Test.Big"});
    ASSERT_TRUE(client.WaitForOutput("sent", 20s)) << client.Output();
    EXPECT_TRUE(WaitForServed(1, 30s));
}

// The channel alone: two records arrive at once and the first read takes part of the first.
TEST_F(AbyssServerTest, DecryptedBytesPendingCountAsReadable) {
    m_stop = true;
    Wake();
    m_thread.join();
    PeerProcess client({"/usr/bin/python3", kClient, "127.0.0.1", std::to_string(m_port), "two-records"});
    auto channel = std::make_shared<SSLAbyssSocket>(SSLAbyssSocket::kCipherList);
    std::uint32_t address = 0;
    ASSERT_TRUE(m_server.listenSocket->Accept(channel, address)) << win::Utf16ToUtf8(channel->GetErrorText());
    EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
    ASSERT_TRUE(client.WaitForOutput("sent", 20s));
    char bytes[16] = {};
    int n = 0;
    while (n == 0) {
        ASSERT_EQ(channel->Wait(true, false, 5000), 1);
        n = channel->Read(bytes, 3);  // a part of the first record
    }
    ASSERT_EQ(n, 3);
    // The rest of the record waits inside TLS: readable at once, and counted.
    EXPECT_EQ(channel->AvailableReadBytes(), 7u);
    EXPECT_EQ(channel->Wait(true, false, 0), 1);
    EXPECT_EQ(channel->Read(bytes + 3, 7), 7);
    EXPECT_EQ(std::string(bytes, 10), std::string(10, 'A'));
    KSAbyssConnection connection;
    connection.channel = channel;
    ASSERT_TRUE(kes::rpc::ConnRead(connection, 5000));
    EXPECT_EQ(std::string(connection.buffer, connection.fill), std::string(10, 'B'));
    client.CloseInput();
}

TEST_F(AbyssServerTest, ServerFreeLeavesTheListeningChannelOpen) {
    m_stop = true;
    Wake();
    m_thread.join();
    kes::rpc::ServerFree(m_server);
    EXPECT_NE(m_server.listenSocket->GetSocket(), win::INVALID_SOCKET);
    EXPECT_EQ(m_server.listenSocket->GetLocalPort(), m_port);
    m_server.listenSocket->Close();
    EXPECT_EQ(m_server.listenSocket->GetSocket(), win::INVALID_SOCKET);
}

}  // namespace

// The test broker as later broker tests use it: started over HTTPS by the fixture, spoken to
// with a raw socket and OpenSSL, checked through its replies and its request records.
#include "support/BrokerStub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kes::test {
namespace {

// Result of one Talk(). The defaults mean "did not get that far", so a failed connect or handshake
// leaves `verified` false and says why in `error`. A read that ends badly sets no `error`; the two
// flags cleanClose and timedOut tell those endings apart, and at most one of them is true.
struct Exchange {
    bool connected = false;
    bool verified = false;    // TLS handshake with chain and host name checked
    bool cleanClose = false;  // the stub ended with close_notify (TLS) or FIN (plain)
    bool timedOut = false;    // the receive bound ran out
    std::string reply;
    std::string error;
};

// Takes the oldest entry off this thread's OpenSSL error queue, so a second call would give the
// next entry, not the same text.
std::string OpenSslError() {
    char buf[256] = {};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return buf;
}

// One connection to the stub: send `request`, read until the stub closes or the bound ends.
// `checkName` is the host name the certificate must carry (an IP text or a DNS name).
Exchange Talk(const BrokerStub& stub, const std::string& request, const std::string& caFile,
              const std::string& checkName, int receiveBoundMs = 10000) {
    Exchange ex;
    // Close-on-exec keeps the socket out of child processes, where an inherited copy would hold
    // the connection open.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(stub.Port());
    ::inet_pton(AF_INET, stub.Address().c_str(), &addr.sin_addr);
    // Splits milliseconds into seconds and microseconds: 300 becomes {0, 300000} and 10000 becomes
    // {10, 0}. The bound applies to each receive, the handshake's included, not to the exchange as
    // a whole.
    timeval tv{receiveBoundMs / 1000, (receiveBoundMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ex.error = "connect failed";
        ::close(fd);
        return ex;
    }
    ex.connected = true;

    // Declared before `ssl`, so the connection object is freed before its context.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    // With peer verification on, a bad chain or a wrong name makes SSL_connect itself fail, and
    // the request is never sent.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // An empty path loads no trust anchors at all, so the stub's certificate is refused even under
    // its right name.
    if (!caFile.empty()) SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    in_addr probe{};
    // An IP text must match an IP entry of the certificate, a name a DNS entry. Only a name is
    // sent as SNI, which does not allow literal addresses.
    if (::inet_pton(AF_INET, checkName.c_str(), &probe) == 1) {
        X509_VERIFY_PARAM_set1_ip_asc(param, checkName.c_str());
    } else {
        X509_VERIFY_PARAM_set1_host(param, checkName.c_str(), 0);
        SSL_set_tlsext_host_name(ssl.get(), checkName.c_str());
    }
    // SSL_set_fd does not hand over ownership, so each way out of this function closes the
    // descriptor itself.
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) != 1) {
        ex.error = "handshake: " + OpenSslError();
        ::close(fd);
        return ex;
    }
    ex.verified = SSL_get_verify_result(ssl.get()) == X509_V_OK;
    // Without partial-write mode SSL_write reports success only once the whole request is written,
    // so one call is enough.
    if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) !=
        static_cast<int>(request.size())) {
        ex.error = "write failed";
        ::close(fd);
        return ex;
    }
    char buf[16384];
    // Any result of zero or less ends the loop, including a retry request, because that is how the
    // receive bound shows up.
    for (;;) {
        int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n > 0) {
            ex.reply.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // Must follow SSL_read directly: it looks at the error queue, and the errno test below
        // depends on nothing having run in between.
        int err = SSL_get_error(ssl.get(), n);
        // Only a received close_notify counts here. A connection that just drops gives another
        // error code and leaves this false.
        ex.cleanClose = err == SSL_ERROR_ZERO_RETURN;
        // SO_RCVTIMEO running out reads as a retry to OpenSSL
        ex.timedOut = err == SSL_ERROR_WANT_READ ||
                      (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
        break;
    }
    ::close(fd);
    return ex;
}

// The ordinary case: trusts the stub's own CA and expects its address in the certificate, so
// `verified` should come out true.
Exchange Talk(const BrokerStub& stub, const std::string& request) {
    return Talk(stub, request, stub.CaFile(), stub.Address());
}

std::string Post(const std::string& body, const std::string& path = "/RPC2") {
    return "POST " + path + " HTTP/1.0\r\nUser-Agent: KestrovaClient\r\nHost: broker\r\n"
           "Content-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// `members` is inserted as it stands and must already be XML, normally from Member(). An empty
// string gives a call with an empty struct.
std::string Call(const std::string& method, const std::string& members) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodCall><methodName>" + method +
           "</methodName>\r\n<params><param><value><struct>" + members +
           "</struct></value></param></params></methodCall>\r\n";
}

// The value is not escaped here; the caller writes "z &amp; z" when the stub should see "z & z".
std::string Member(const std::string& name, const std::string& type, const std::string& v) {
    return "<member><name>" + name + "</name><value><" + type + ">" + v + "</" + type +
           "></value></member>";
}

struct HttpReply {
    std::string statusLine, head, body;
    // Finds a header by its exact spelling and returns "" if there is none. The status line comes
    // first, so even the first header has a line break before it to match.
    std::string Header(const std::string& name) const {
        auto at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) return "";
        // Steps over the line break, the name and ": ", so "Location" with 8 characters advances
        // 12.
        at += name.size() + 4;
        // The last header has no line break after it, as Split() cuts the head before the blank
        // line. The end is then npos, and substr stops at the end of the string.
        return head.substr(at, head.find("\r\n", at) - at);
    }
};

HttpReply Split(const std::string& reply) {
    HttpReply r;
    // Without a blank line the whole reply counts as head and the body stays empty; an empty reply
    // gives an empty status line.
    auto end = reply.find("\r\n\r\n");
    r.head = reply.substr(0, end == std::string::npos ? reply.size() : end);
    r.body = end == std::string::npos ? "" : reply.substr(end + 4);
    r.statusLine = r.head.substr(0, r.head.find("\r\n"));
    return r;
}

// faultCode of an XML-RPC fault response, or 0 when the body is not a fault.
int FaultCode(const std::string& body) {
    if (body.find("<fault>") == std::string::npos) return 0;
    auto at = body.find("<name>faultCode</name><value><int>");
    // 34 is the length of the searched text, so atoi starts at the first digit or sign and stops
    // at the next tag. A fault without this exact int member also gives 0.
    return at == std::string::npos ? 0 : std::atoi(body.c_str() + at + 34);
}

using BrokerStubFixture = BrokerStubTest;

// The scenario lists two replies and the same request is sent three times, so the third answer
// shows what happens once the list is used up.
TEST_F(BrokerStubFixture, AnswersInOrderRepeatsTheLastAndRecordsTheExactRequest) {
    ASSERT_TRUE(Stub().SetScenario(R"({"methods": {"Quillane.get_policy": [
        {"result": {"ERROR": 0, "POLICY": "first", "COUNT": 3}},
        {"fault": {"code": 7, "string": "later"}}]}})"));
    // Members deliberately out of alphabetical order: the record must keep wire order.
    std::string body = Call("Quillane.get_policy", Member("ZETA", "string", "z &amp; z") +
                                                       Member("CALL_GUID", "string", "0A1B2C3") +
                                                       Member("ALPHA", "i4", "42"));
    std::string request = Post(body);

    std::vector<Exchange> replies;
    // Each request uses a new connection, so the stub must keep its place in the reply list across
    // connections.
    for (int i = 0; i < 3; ++i) replies.push_back(Talk(Stub(), request));
    for (auto& ex : replies) {
        ASSERT_TRUE(ex.verified) << ex.error;
        EXPECT_TRUE(ex.cleanClose);
    }
    HttpReply first = Split(replies[0].reply);
    EXPECT_EQ(first.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(first.Header("Content-Length"), std::to_string(first.body.size()));
    // Searching for both members as one piece of text also checks that they are sent in the
    // scenario's order.
    EXPECT_NE(first.body.find("<member><name>POLICY</name><value><string>first</string></value>"
                              "</member><member><name>COUNT</name><value><int>3</int>"),
              std::string::npos)
        << first.body;
    EXPECT_EQ(FaultCode(first.body), 0);
    EXPECT_EQ(FaultCode(Split(replies[1].reply).body), 7);
    EXPECT_EQ(FaultCode(Split(replies[2].reply).body), 7) << "the last reply repeats";

    auto requests = Stub().Requests();
    ASSERT_EQ(requests.size(), 3u);
    const Json& r = requests[0];
    // Byte-for-byte comparison, headers included; the checks below read the stub's parsed view of
    // the same request.
    EXPECT_EQ(RequestRaw(r), request);
    EXPECT_EQ(r["http_method"].Str(), "POST");
    EXPECT_EQ(r["path"].Str(), "/RPC2");
    EXPECT_EQ(r["method"].Str(), "Quillane.get_policy");
    EXPECT_TRUE(r["tls"].Bool());
    ASSERT_EQ(r["headers"][0][0].Str(), "User-Agent");
    EXPECT_EQ(r["headers"][0][1].Str(), "KestrovaClient");
    const auto& members = r["members"].Items();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0]["name"].Str(), "ZETA");
    // The record holds the value after XML unescaping, while the raw request above keeps the
    // entity.
    EXPECT_EQ(members[0]["value"].Str(), "z & z");
    EXPECT_EQ(members[1]["name"].Str(), "CALL_GUID");
    EXPECT_EQ(members[2]["name"].Str(), "ALPHA");
    EXPECT_EQ(members[2]["type"].Str(), "i4");
    EXPECT_EQ(members[2]["value"].Str(), "42");
    EXPECT_EQ(RequestMember(r, "CALL_GUID")["value"].Str(), "0A1B2C3");
    EXPECT_EQ(requests[1]["answer"]["index"].Int(), 1);
    // The index counts from 0, so the third request shows the second reply being used again.
    EXPECT_EQ(requests[2]["answer"]["index"].Int(), 1);
}

TEST_F(BrokerStubFixture, UnknownMethodIsFault506KnownOneGetsTheDefault) {
    auto unknown = Split(Talk(Stub(), Post(Call("Quillane.no_such_call", ""))).reply);
    // A fault travels in an ordinary 200 response; only the body tells it from a result.
    EXPECT_EQ(unknown.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(FaultCode(unknown.body), -506);
    // A broker method the scenario does not list answers ERROR 0.
    auto known = Split(Talk(Stub(), Post(Call("Quillane.logout", ""))).reply);
    EXPECT_EQ(FaultCode(known.body), 0);
    EXPECT_NE(known.body.find("<name>ERROR</name><value><int>0</int>"), std::string::npos);
    // Malformed XML is a parse fault, a request to another path a 404.
    EXPECT_EQ(FaultCode(Split(Talk(Stub(), Post("<methodCall><oops")).reply).body), -503);
    EXPECT_EQ(Split(Talk(Stub(), Post(Call("Quillane.logout", ""), "/RPC3")).reply).statusLine,
              "HTTP/1.0 404 Not Found");
}

// Covers both ways to script the page: `version` fills the stub's own page, while `pages` replaces
// the answers for one path with a list that is worked through in order.
TEST_F(BrokerStubFixture, VersionPageComesFromTheScenario) {
    ASSERT_TRUE(Stub().SetScenario(R"({"version": "9.1.0.12"})"));
    // The query string is part of the key under `pages` and of the recorded path, so the three
    // spellings in this test have to agree.
    std::string get = "GET /index.pl?action=cb_version HTTP/1.0\r\nUser-Agent: KestrovaClient\r\n\r\n";
    auto page = Split(Talk(Stub(), get).reply);
    EXPECT_EQ(page.statusLine, "HTTP/1.0 200 OK");
    EXPECT_NE(page.body.find("<body>9.1.0.12</body>"), std::string::npos) << page.body;
    EXPECT_EQ(page.Header("Content-Length"), std::to_string(page.body.size()));

    ASSERT_TRUE(Stub().SetScenario(
        R"({"pages": {"/index.pl?action=cb_version": [{"status": 503}, {"body": "<body>1.2.3.4</body>"}]}})"));
    EXPECT_EQ(Split(Talk(Stub(), get).reply).statusLine, "HTTP/1.0 503 Service Unavailable");
    EXPECT_EQ(Split(Talk(Stub(), get).reply).body, "<body>1.2.3.4</body>");
    auto requests = Stub().Requests();
    // One request from before the second SetScenario and two after it: changing the scenario does
    // not clear the records.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["http_method"].Str(), "GET");
    EXPECT_EQ(requests[0]["path"].Str(), "/index.pl?action=cb_version");
}

TEST_F(BrokerStubFixture, CertificateChainsToTheCaAndNamesTheStubAddress) {
    struct Case { std::string name; bool withCa; bool verifies; } cases[] = {
        {Stub().Address(), true, true},
        {"localhost", true, true},
        {"127.0.0.9", true, false},
        {"broker.example", true, false},
        {Stub().Address(), false, false},
    };
    std::string request = Post(Call("Quillane.logout", ""));
    for (const auto& c : cases) {
        Exchange ex = Talk(Stub(), request, c.withCa ? Stub().CaFile() : "", c.name);
        EXPECT_EQ(ex.verified, c.verifies) << c.name << " with CA " << c.withCa << ": " << ex.error;
    }
    // Refused handshakes are recorded as such; the name sent as SNI reaches the record
    // (none for an IP address).
    ASSERT_TRUE(Stub().WaitForRecords(5, std::chrono::seconds(10)));
    auto requests = Stub().Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0]["sni"].IsNull());
    EXPECT_EQ(requests[1]["sni"].Str(), "localhost");
    std::size_t refused = 0;
    // Each comparison adds 0 or 1, so this counts the records of kind "tls_error".
    for (auto& r : Stub().Records()) refused += r["kind"].Str() == "tls_error";
    EXPECT_EQ(refused, 3u);
}

TEST_F(BrokerStubFixture, ScriptedTransportFailures) {
    struct Case {
        const char* what;
        const char* reply;  // the scenario's reply for the call
        const char* expectedStart;
        bool cleanClose;
    } cases[] = {
        {"HTTP status", R"({"status": 500})", "HTTP/1.0 500 Internal Server Error\r\n", true},
        {"redirect", R"({"redirect": "http://127.0.0.3/RPC2"})", "HTTP/1.0 302 Found\r\n", true},
        {"raw bytes", R"({"raw": "HTTP/1.0 200 OK\r\n\r\nnot xml"})",
         "HTTP/1.0 200 OK\r\n\r\nnot xml", true},
        {"close without answer", R"({"close": true})", "", false},
    };
    std::string request = Post(Call("Quillane.get_policy", ""));
    for (const auto& c : cases) {
        // `reply` is pasted into the JSON unchanged, so it must be a complete object. Each case
        // installs its own scenario with this single reply.
        ASSERT_TRUE(Stub().SetScenario(std::string(R"({"methods": {"Quillane.get_policy": [)") +
                                       c.reply + "]}}"));
        Exchange ex = Talk(Stub(), request);
        // Compares only the beginning, as long as the expected text. An empty expectation matches
        // anything, which is why the case without an answer checks for an empty reply separately
        // below.
        EXPECT_EQ(ex.reply.substr(0, std::string(c.expectedStart).size()), c.expectedStart)
            << c.what;
        EXPECT_EQ(ex.cleanClose, c.cleanClose) << c.what;
        if (std::string(c.what) == "redirect") {
            EXPECT_EQ(Split(ex.reply).Header("Location"), "http://127.0.0.3/RPC2");
        }
        if (std::string(c.what) == "close without answer") {
            EXPECT_TRUE(ex.reply.empty());
        }
    }
}

TEST_F(BrokerStubFixture, StallKeepsTheConnectionWithoutAnswer) {
    ASSERT_TRUE(Stub().SetScenario(R"({"methods": {"Quillane.get_policy": [{"stall": true}]}})"));
    // The record is written before the stall, so the short bound below only has to outlast
    // the stub's silence, not its reading of the request.
    Exchange ex = Talk(Stub(), Post(Call("Quillane.get_policy", "")), Stub().CaFile(),
                       Stub().Address(), 300);
    ASSERT_TRUE(Stub().WaitForRequests(1, std::chrono::seconds(10)));
    EXPECT_TRUE(ex.timedOut);
    EXPECT_TRUE(ex.reply.empty());
    EXPECT_EQ(Stub().Requests()[0]["answer"]["kind"].Str(), "stall");
}

// ---- message tokens and encrypted passwords, made and checked with OpenSSL on this side

class Crypto {
public:
    // Blowfish lives in the legacy provider. Loading a provider explicitly turns off OpenSSL's
    // automatic loading of the default one, so that has to be loaded by name too, or SHA-256 and
    // the rest would be gone.
    Crypto() {
        m_legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        m_default = OSSL_PROVIDER_load(nullptr, "default");
    }
    ~Crypto() {
        if (m_legacy) OSSL_PROVIDER_unload(m_legacy);
        if (m_default) OSSL_PROVIDER_unload(m_default);
    }
    // To be checked before any other use; without the legacy provider Blowfish() can only return
    // an empty string.
    bool Ready() const { return m_legacy && m_default; }

    // CBC with standard padding, in either direction. Returns "" on failure, so callers that
    // encrypt check for an empty result.
    static std::string Blowfish(const std::string& key, const std::string& iv,
                                const std::string& data, bool encrypt) {
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
        EVP_CIPHER* bf = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
        if (!bf) return "";
        // Padding adds 1 to 8 bytes, so 16 spare bytes are enough. A token of 32 + 32 + 32 = 96
        // characters becomes 104 bytes in a buffer of 112.
        std::string out(data.size() + 16, '\0');
        int n = 0, tail = 0;
        // Initialised in two steps because Blowfish keys vary in length: first the cipher, then
        // the key length, then key and IV. Given together, the key would be read at the cipher's
        // default length.
        bool ok = EVP_CipherInit_ex2(ctx.get(), bf, nullptr, nullptr, encrypt, nullptr) &&
                  EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) &&
                  EVP_CipherInit_ex2(ctx.get(), nullptr,
                                     reinterpret_cast<const unsigned char*>(key.data()),
                                     reinterpret_cast<const unsigned char*>(iv.data()), encrypt,
                                     nullptr) &&
                  EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                                   reinterpret_cast<const unsigned char*>(data.data()),
                                   static_cast<int>(data.size())) &&
                  EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n,
                                     &tail);
        // A fetched cipher is owned by the caller, so it is released before the result is looked
        // at, on success and failure alike.
        EVP_CIPHER_free(bf);
        if (!ok) return "";
        out.resize(static_cast<std::size_t>(n + tail));
        return out;
    }

    static std::string Base64(const std::string& bytes) {
        // Four characters for each started group of three bytes, plus the terminator
        // EVP_EncodeBlock writes: 104 bytes need 140 + 1. The returned count leaves the terminator
        // out, and resize drops it.
        std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
        out.resize(static_cast<std::size_t>(n));
        return out;
    }

    // True only if the signature matches; an unreadable key file counts as false.
    static bool VerifySha256(const std::string& pemFile, const std::string& data,
                             const std::string& signature) {
        FILE* f = std::fopen(pemFile.c_str(), "r");
        if (!f) return false;
        EVP_PKEY* key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        if (!key) return false;
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        // Compared with 1 because OpenSSL may report errors as negative values, which would pass
        // as true.
        bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()),
                                   signature.size(),
                                   reinterpret_cast<const unsigned char*>(data.data()),
                                   data.size()) == 1;
        EVP_MD_CTX_free(md);
        EVP_PKEY_free(key);
        return ok;
    }

private:
    OSSL_PROVIDER* m_legacy = nullptr;
    OSSL_PROVIDER* m_default = nullptr;
};

// Works in both directions: the stub has to read a token and password encrypted here, and this
// side has to read and verify the token the stub makes.
TEST_F(BrokerStubFixture, TokensAndPasswordsInteroperateWithOpenSsl) {
    Crypto crypto;
    ASSERT_TRUE(crypto.Ready()) << "OpenSSL legacy provider (Blowfish) not available";
    const std::string guid = "00112233445566778899AABBCCDDEEFF";
    const std::string peer = "FEDCBA9876543210FEDCBA9876543210";
    std::string token = Crypto::Blowfish(Stub().Secret("token_key"), Stub().Secret("token_iv"),
                                         Stub().Secret("token_prefix") + peer + guid, true);
    // Prefix, text and GUID are joined without separators, so the stub has to find the text by the
    // lengths around it. The non-ASCII characters show that it cuts by UTF-8 bytes correctly.
    std::string password = Crypto::Blowfish(
        Stub().Secret("password_key"), Stub().Secret("password_iv"),
        Stub().Secret("password_prefix") + "p\xC3\xA4ss \xF0\x9F\x94\x91" + guid, true);
    ASSERT_FALSE(token.empty());
    ASSERT_FALSE(password.empty());

    // The "$" objects are placeholders the stub fills in while answering: a new token, the
    // signature over it, and its public key.
    ASSERT_TRUE(Stub().SetScenario(R"({"methods": {"Server.Register": [{"result": {
        "ERROR": 0, "MEJXA77E479ZP7C6R": {"$token": {"peer": "BROKERID"}},
        "TOKEN6_SIG": {"$token_signature": null}, "TOKEN6_PUBLIC_KEY": {"$public_key": null}}}]}})"));
    std::string body = Call("Server.Register",
                            Member("MEJXA77E479ZP7C6R", "base64", Crypto::Base64(token)) +
                                Member("SECURE_PASSWORD", "base64", Crypto::Base64(password)));
    auto reply = Split(Talk(Stub(), Post(body)).reply);

    // What the stub made of our token and password.
    auto requests = Stub().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0]["token"]["valid"].Bool()) << requests[0]["token"]["error"].Str();
    EXPECT_EQ(requests[0]["token"]["peer_id"].Str(), peer);
    const Json& pw = requests[0]["passwords"]["SECURE_PASSWORD"];
    EXPECT_TRUE(pw["valid"].Bool());
    EXPECT_EQ(pw["text"].Str(), "p\xC3\xA4ss \xF0\x9F\x94\x91");
    EXPECT_EQ(pw["guid"].Str(), guid);

    // What we make of the stub's token, signature and public key.
    auto field = [&](const std::string& name) {
        std::string open = "<name>" + name + "</name><value><base64>";
        auto at = reply.body.find(open);
        // An absent member gives an empty string, which then fails the comparisons below instead
        // of reading out of range.
        if (at == std::string::npos) return std::string();
        at += open.size();
        return Base64Decode(reply.body.substr(at, reply.body.find("</base64>", at) - at));
    };
    std::string theirToken = field("MEJXA77E479ZP7C6R");
    std::string plain = Crypto::Blowfish(Stub().Secret("token_key"), Stub().Secret("token_iv"),
                                         theirToken, false);
    // The 32-character prefix comes first, then the peer name, which is used at its own length of
    // 8 and not padded.
    EXPECT_EQ(plain.substr(0, 32 + 8), Stub().Secret("token_prefix") + "BROKERID");
    // 32 for the prefix, 8 for "BROKERID" and 32 for the rest, 72 characters after the padding is
    // removed.
    EXPECT_EQ(plain.size(), 32u + 8u + 32u);
    // The signature covers the encrypted token bytes, neither the plain text nor the base64 form.
    EXPECT_TRUE(Crypto::VerifySha256(Stub().PublicKeyFile(), theirToken, field("TOKEN6_SIG")));
    // rfind with position 0 can match only at the start, so this means "begins with".
    EXPECT_EQ(field("TOKEN6_PUBLIC_KEY").rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
}

TEST_F(BrokerStubFixture, CallsAsTheBrokerWithASignedToken) {
    // The stub posting to itself stands in for a broker calling an agent.
    Json reply = Stub().Call(Stub().Url(), "Server.OperationStatus",
                             R"({"MEJXA77E479ZP7C6R": {"$token": {"peer": "BROKER"}},
                                 "TOKEN6_SIG": {"$token_signature": null}, "STATUS": 1})",
                             Stub().CaFile());
    // Anything but an object means the call gave no usable report, so the stub's log is shown
    // instead.
    ASSERT_TRUE(reply.IsObject()) << Stub().Log();
    EXPECT_EQ(reply["status"].Int(), 200) << reply["error"].Str();
    EXPECT_EQ(reply["status_line"].Str(), "HTTP/1.0 200 OK");
    EXPECT_EQ(reply["result"]["members"][0]["name"].Str(), "ERROR");
    EXPECT_TRUE(reply["fault"].IsNull());

    ASSERT_TRUE(Stub().WaitForRequests(1, std::chrono::seconds(10)));
    auto requests = Stub().Requests();
    const Json& request = requests[0];
    // The caller's copy of what it sent and the receiver's record must be the same bytes, which
    // ties the two views to one request.
    EXPECT_EQ(RequestRaw(request), Base64Decode(reply["request_b64"].Str()));
    EXPECT_TRUE(request["token"]["valid"].Bool());
    EXPECT_EQ(request["token"]["peer_id"].Str().substr(0, 6), "BROKER");
    EXPECT_TRUE(request["signature"]["valid"].Bool());
    // The plain JSON number in the arguments goes out as an XML-RPC int.
    EXPECT_EQ(RequestMember(request, "STATUS")["type"].Str(), "int");

    Json unknown = Stub().Call(Stub().Url(), "No.such", "{}", Stub().CaFile());
    EXPECT_EQ(unknown["fault"]["code"].Int(), -506);
}

TEST(BrokerStubPort, StubsShareOnePortOnTheirOwnAddressesAndOneCa) {
    // This test does not use the fixture, so it brings its own root. Declared first, it outlives
    // both stubs.
    ScopedTempRoot root;
    BrokerStub first, second;
    BrokerStubOptions options;
    options.address = "auto";
    options.port = 443;
    std::string error;
    ASSERT_TRUE(first.Start(options, &error)) << error;
    // Can be set only after the first stub has started, since its directory holds the CA that the
    // second one is to use.
    options.caDir = first.Dir();
    ASSERT_TRUE(second.Start(options, &error)) << error;
    EXPECT_EQ(first.Port(), 443);
    // Two listeners can hold the same port because each is bound to its own loopback address.
    EXPECT_EQ(second.Port(), 443);
    EXPECT_NE(first.Address(), second.Address());
    // In the peers' block, 127.0.200.1 to 127.0.253.254.
    unsigned a = 0, b = 0;
    ASSERT_EQ(std::sscanf(first.Address().c_str(), "127.0.%u.%u", &a, &b), 2) << first.Address();
    EXPECT_TRUE(a >= 200 && a <= 253 && b >= 1 && b <= 254) << first.Address();
    EXPECT_EQ(second.Url(), "https://" + second.Address() + ":443/RPC2");

    // Talks to the second stub while trusting the first one's CA file, so a verified handshake
    // proves that both certificates come from one CA.
    Exchange ex = Talk(second, Post(Call("Quillane.logout", "")), first.CaFile(), second.Address());
    EXPECT_TRUE(ex.verified) << ex.error;
    EXPECT_TRUE(second.WaitForRequests(1, std::chrono::seconds(10)));
    // The request reached only the stub whose address was used, although the port is the same.
    EXPECT_TRUE(first.Requests().empty());
    EXPECT_TRUE(first.Stop());
    EXPECT_TRUE(second.Stop());
}

}  // namespace
}  // namespace kes::test

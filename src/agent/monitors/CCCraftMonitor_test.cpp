/*
 * Runs the CCCraft monitor against a Python stub of the sender's web service. The configuration
 * file tells the monitor the port and whether to use TLS, and the agent key holds the sign-in. A
 * poll then signs in, reads the user list and turns a change of the first user into an event.
 * Tests look at three results: the events the test agent recorded, the requests the stub wrote to
 * its file, and the captured log. The session cache, the sign-in values and the stub's user list
 * have to be in place before the poll that uses them.
 */
#include "agent/core/KSTSManager.h"
#include "agent/monitors/AgentMonitors.h"
#include "agent/monitors/JsonValue.h"
#include "agent/monitors/MonitorCCCraft.h"
#include "agent/monitors/MonitorList.h"
#include "agent/monitors/MonitorTestAgent.h"
#include "platform/file/Path.h"
#include "platform/rt/Memory.h"
#include "platform/security/DataProtection.h"
#include "platform/session/Wts.h"
#include "platform/text/Text.h"
#include "shared/broker/transport/KSHttp.h"
#include "shared/foundation/KSRegistry.h"
#include "support/CapturedLog.h"
#include "support/Json.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"
#include "support/TestPki.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char16_t* kAgentKey = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";
constexpr const char* kUser = "kestrova-broker";
constexpr const char* kPassword = "Xq7#pL2mN9vR4tW8zK";
// Has the shape of a SHA-512 crypt hash: the $6$ mark, a salt of 16 characters, and 86 characters
// of digest.
const std::string kShadow = "$6$AbCdEfGhIjKlMnOp$" + std::string(86, 'h');

std::string Text(const CKSString& s) { return win::Utf16ToUtf8(static_cast<const win::WCHAR*>(s)); }

// A file that does not exist reads as an empty text, so asking for records before the first
// request gives an empty list.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
// The stream is a temporary, so the file is flushed and closed by the time the function returns.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The sender's web service (tests/peers/cccraft_stub.py) for one account.
class CCCraftStub {
public:
    // Starts the stub and waits until it names its port. When that fails the port stays 0, which
    // is why tests assert Port() > 0 before they go on.
    CCCraftStub(const std::string& dir, const kes::test::TestCertificate* tls = nullptr) : m_dir(dir) {
        std::filesystem::create_directories(dir);
        std::vector<std::string> argv{"/usr/bin/python3", std::string(KES_TEST_PEERS_DIR) + "/cccraft_stub.py",
                                      "--dir", dir, "--user", kUser, "--password", kPassword};
        // With a certificate the stub is given the TLS arguments; without one the tests reach it
        // over plain HTTP.
        if (tls) argv.insert(argv.end(), {"--cert", tls->certificate, "--key", tls->key});
        m_process = std::make_unique<kes::test::PeerProcess>(argv);
        // Waiting for the line end ensures that the port number is complete before it is parsed.
        if (m_process->WaitForOutput("\n", std::chrono::seconds(30))) {
            const std::string& out = m_process->Output();
            const std::size_t at = out.find("READY ");
            // Skips the six characters of "READY ", so "READY 43210" gives 43210.
            if (at != std::string::npos) m_port = std::stoi(out.substr(at + 6));
        }
    }
    int Port() const { return m_port; }
    // Writes a second file and renames it over the first, so that the stub reads either the old
    // list or the new one, not half of one.
    void SetUsers(const std::string& json) const {
        WriteFile(m_dir + "/users.json.new", json);
        std::filesystem::rename(m_dir + "/users.json.new", m_dir + "/users.json");
    }
    // Every record so far, in order; each is written before its request is answered.
    std::vector<kes::test::Json> Records() const {
        std::vector<kes::test::Json> records;
        std::istringstream in(ReadFile(m_dir + "/requests.jsonl"));
        for (std::string line; std::getline(in, line);) {
            kes::test::Json j;
            // A line that is not complete JSON is left out, not reported.
            if (kes::test::Json::Parse(line, j)) records.push_back(std::move(j));
        }
        return records;
    }
    // Compares the name with its exact case and returns the first match. The marker text keeps a
    // missing header apart from an empty one.
    static std::string Header(const kes::test::Json& record, const std::string& name) {
        for (const auto& h : record["headers"].Items())
            if (h[0].Str() == name) return h[1].Str();
        return "<none>";
    }

private:
    std::string m_dir;
    std::unique_ptr<kes::test::PeerProcess> m_process;
    int m_port = 0;
};

// The console is session 1, cached with bob; the agent key holds the sign-in of the sender's
// broker account, its password sealed for the machine.
class CCCraftMonitor : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        // Skipping leaves SetUp here, but TearDown still runs; resetting the pointers that are
        // still null does nothing.
        if (::geteuid() != 0) GTEST_SKIP() << "the sign-in password is sealed with root's machine key";
        // The cache is static and outlives a test, so the sessions of the test before are dropped
        // first.
        CKSTSManager::ClearSessionCache();
        log = std::make_unique<kes::test::CapturedLog>(kes::Log::kErr | kes::Log::kWrn | kes::Log::kTrc |
                                                       kes::Log::kDig | kes::Log::kInf);
        // The session has to exist before it can be made the console, and both must be done before
        // the cache is loaded from them.
        ASSERT_TRUE(win::test::AddSession(win::test::MakeSession(1, u"Console", win::WTSActive, u"bob", u"CORP", 0)));
        ASSERT_TRUE(win::test::SetConsoleSession(1));
        ASSERT_TRUE(CKSTSManager::LoadSessionCache());
        agent = std::make_unique<MonitorTestAgent>();
        CKSRegistry key(kAgentKey, win::HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteString(u"CCCraftSignInUser", win::Utf8ToUtf16(kUser).c_str()));
        ASSERT_TRUE(key.WriteString(u"CCCraftShadowPassword", win::Utf8ToUtf16(kShadow).c_str()));
        SetPassword(kPassword);
    }
    // Takes things down in reverse: the list with its monitors goes before the agent that records
    // their events, and the registry root goes last.
    void TearDown() override {
        list.reset();
        agent.reset();
        // This state is static as well and would otherwise carry over into the next test.
        CKSTSManager::SetProtocolSession(0, u"");
        CKSTSManager::ClearSessionCache();
        log.reset();
        TempRoot::TearDown();
    }
    // Stores the password as the monitor expects it: UTF-16 text, sealed for the machine. Calling
    // it again replaces the stored value.
    static void SetPassword(const std::string& password) {
        std::u16string text = win::Utf8ToUtf16(password);
        // The size counts bytes without a terminator, so a password of 18 characters makes a blob
        // of 36 bytes.
        win::DATA_BLOB in{static_cast<win::DWORD>(text.size() * sizeof(char16_t)),
                          reinterpret_cast<win::BYTE*>(text.data())};
        win::DATA_BLOB out{};
        // Sealing for the machine does not tie the blob to one user's key, and the second flag
        // rules out a prompt.
        ASSERT_TRUE(win::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                                          win::CRYPTPROTECT_LOCAL_MACHINE | win::CRYPTPROTECT_UI_FORBIDDEN, &out));
        CKSRegistry key(kAgentKey, win::HKEY_LOCAL_MACHINE, true);
        EXPECT_TRUE(key.WriteBinary(u"CCCraftSignInPassword", out.pbData, out.cbData));
        // CryptProtectData allocates the output and leaves it to the caller to free, which has to
        // wait until the value is written.
        win::LocalFree(out.pbData);
    }
    // A configuration file under the root; the monitor gets its Windows form.
    std::string Config(const std::string& xml, const std::string& name = "cccraft.xml") const {
        const std::string path = RootPath() + "/" + name;
        WriteFile(path, xml);
        return path;
    }
    static std::string Server(const std::string& inner) { return "<config>\n  <Server>\n" + inner + "  </Server>\n</config>\n"; }
    static std::string ZPath(const std::string& path) { return win::Utf16ToUtf8(win::ToZPath(path)); }
    // Replaces the list of an earlier start, so a test can go on with a new monitor after changing
    // a setting. The result is whether the monitor counts as installed.
    bool Start(std::shared_ptr<MonitorCCCraft> monitor) {
        list = std::make_unique<MonitorList>();
        list->Add(u"CCCraft", monitor);
        return list->contexts.front()->monitor->IsInstalled();
    }
    // Secure has to be switched off explicitly, because a file without it means TLS.
    std::shared_ptr<MonitorCCCraft> Plain(const CCCraftStub& stub) {
        const std::string path = Config(Server("    <Secure>false</Secure>\n    <Port>" + std::to_string(stub.Port()) +
                                               "</Port>\n"));
        return std::make_shared<MonitorCCCraft>(u"SCYLD", ZPath(path));
    }
    // Polls once and hands over what was recorded since the last call, so a test sees the events
    // of this poll alone.
    std::vector<MonitorTestAgent::Recorded> Poll() {
        list->PollAll();
        return agent->Take();
    }
    // Counts the lines that hold both the text and the level tag; the comparison adds 1 for a
    // match and 0 otherwise.
    int Lines(const char* tag, const std::string& text) const {
        int n = 0;
        for (const auto& line : log->Containing(text)) n += line.find(tag) != std::string::npos;
        return n;
    }

    // Declared so that destruction, which runs backwards, also ends the list before the agent and
    // the agent before the log.
    std::unique_ptr<kes::test::CapturedLog> log;
    std::unique_ptr<MonitorTestAgent> agent;
    std::unique_ptr<MonitorList> list;
};

TEST_F(CCCraftMonitor, SignsInWithTheFormAndReadsTheListWithItsCookie) {
    CCCraftStub stub(RootPath() + "/stub");
    ASSERT_GT(stub.Port(), 0);
    // An empty list causes no event, yet the monitor still has to sign in and fetch it.
    stub.SetUsers(R"({"service": []})");
    ASSERT_TRUE(Start(Plain(stub)));
    EXPECT_EQ(Lines("DIG", "MonitorCCCraft (SCYLD): installed"), 1);
    EXPECT_TRUE(Poll().empty());

    const auto records = stub.Records();
    // One poll makes exactly two requests: the sign-in, then the list.
    ASSERT_EQ(records.size(), 2u);
    const kes::test::Json& post = records[0];
    EXPECT_EQ(post["method"].Str(), "POST");
    EXPECT_EQ(post["path"].Str(), "/auth/signin");
    EXPECT_EQ(post["answer"].Int(), 200);
    const std::string hostPort = "localhost:" + std::to_string(stub.Port());
    EXPECT_EQ(CCCraftStub::Header(post, "Host"), hostPort);
    // The Origin header is host and port without a scheme, the same text as Host.
    EXPECT_EQ(CCCraftStub::Header(post, "Origin"), hostPort);
    // The boundary named here has to match the delimiter lines of the body below.
    EXPECT_EQ(CCCraftStub::Header(post, "Content-Type"), "multipart/form-data; boundary=5055");
    EXPECT_EQ(CCCraftStub::Header(post, "User-Agent"), "KestrovaAgent");
    // The stub records the body in base64, so the comparison covers the exact bytes, line ends
    // included.
    const std::vector<win::BYTE> body = KSBase64Decode(post["body_b64"].Str().c_str());
    // A part is a delimiter line, its header, an empty line and the value; the closing delimiter
    // has two more dashes at its end.
    EXPECT_EQ(std::string(body.begin(), body.end()),
              std::string("--5055\r\n"
                          "Content-Disposition: form-data; name=\"inputUserName\"\r\n"
                          "\r\n") +
                  kUser +
                  "\r\n"
                  "--5055\r\n"
                  "Content-Disposition: form-data; name=\"inputPassword\"\r\n"
                  "\r\n" +
                  kPassword +
                  "\r\n"
                  "--5055--\r\n");
    const kes::test::Json& get = records[1];
    EXPECT_EQ(get["method"].Str(), "GET");
    EXPECT_EQ(get["path"].Str(), "/api/users");
    EXPECT_EQ(get["answer"].Int(), 200);
    // The cookie comes from the answer to the sign-in, so finding it here shows that the session
    // was carried over.
    EXPECT_NE(CCCraftStub::Header(get, "Cookie").find("cccraft_session="), std::string::npos);
    EXPECT_EQ(CCCraftStub::Header(get, "Host"), hostPort);

    // None of the sign-in values reaches the log.
    const std::string text = log->Text();
    // The hash is searched for too, since the monitor handles it when it loads the configuration
    // file.
    for (const std::string& secret : {std::string(kUser), std::string(kPassword), kShadow})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// Nobody -> alice -> bob: a connect, then the change is a disconnect at one poll and a connect at
// the next; anything but a list whose first entry names a user counts as nobody.
TEST_F(CCCraftMonitor, TheFirstListedUserDrivesConnectsAndDisconnects) {
    CCCraftStub stub(RootPath() + "/stub");
    ASSERT_GT(stub.Port(), 0);
    stub.SetUsers("{}");
    ASSERT_TRUE(Start(Plain(stub)));
    EXPECT_TRUE(Poll().empty());

    // Polls once and expects a single event for console session 1. A failed ASSERT leaves just
    // this lambda, so the text passed in says which step it was.
    auto expectOne = [&](AgentEventType type, const std::string& what) {
        const auto events = Poll();
        ASSERT_EQ(events.size(), 1u) << what;
        EXPECT_EQ(events[0].type, type) << what;
        // The event has to be delivered with no lock held.
        EXPECT_EQ(events[0].locksHeld, 0) << what;
        EXPECT_EQ(events[0].session.sessionId, 1u) << what;
        EXPECT_EQ(Text(events[0].session.userName), "bob") << what;  // the cached record, not the list's name
        EXPECT_EQ(Text(events[0].session.sessionType), "SCYLD") << what;
    };
    // Alice counts because she comes first; carol is ignored.
    stub.SetUsers(R"({"service": [{"username": "alice"}, {"username": "carol"}], "console": []})");
    expectOne(AgentEventRemoteConnect, "alice after nobody");
    EXPECT_EQ(Lines("DIG", "SCYLD session(1) connection detected, info: 'userName: alice, from remote'"), 1);
    EXPECT_TRUE(Poll().empty());  // alice still listed

    // Bob takes alice's place between two polls. The first poll reports her leaving, and his
    // connect waits for the one after.
    stub.SetUsers(R"({"service": [{"username": "bob"}]})");
    expectOne(AgentEventRemoteDisconnect, "alice to bob");
    // The line names the user who left, not the one now listed.
    EXPECT_EQ(Lines("DIG", "SCYLD session(1) disconnection detected, info: 'userName: alice, from remote'"), 1);
    expectOne(AgentEventRemoteConnect, "bob at the next poll");
    EXPECT_EQ(Lines("DIG", "SCYLD session(1) connection detected, info: 'userName: bob, from remote'"), 1);

    const char* nobody[] = {
        R"({"users": [{"username": "bob"}]})",              // no "service"
        R"({"service": {"username": "bob"}})",              // not an array
        R"({"service": [{"name": "x"}, {"username": "bob"}]})",  // first element without "username"
        R"({"service": ["bob"]})",                          // first element no object
        R"({"service": [{"username": 7}]})",                // no string
        R"([{"username": "bob"}])",                         // no object
        R"({"service": [{"username": "bob"})",              // not JSON
    };
    // Bob is connected when the loop begins. A row must disconnect him, and listing him again
    // restores that state for the next row.
    for (const char* users : nobody) {
        stub.SetUsers(users);
        expectOne(AgentEventRemoteDisconnect, users);
        stub.SetUsers(R"({"service": [{"username": "bob"}]})");
        expectOne(AgentEventRemoteConnect, users);
    }
}

TEST_F(CCCraftMonitor, ARefusedSignInCountsAsNobodyAndReadsNoList) {
    CCCraftStub stub(RootPath() + "/stub");
    ASSERT_GT(stub.Port(), 0);
    stub.SetUsers(R"({"service": [{"username": "alice"}]})");
    // Replaces the password stored by SetUp before the monitor starts; it is sealed properly, so
    // it can be read and sent, and the service refuses it.
    SetPassword("Wrong7#password000");
    ASSERT_TRUE(Start(Plain(stub)));
    // Alice is listed, so an event here would mean that the list was used in spite of the refusal.
    EXPECT_TRUE(Poll().empty());
    const auto records = stub.Records();
    // The refused sign-in is the single request; no GET follows it.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["path"].Str(), "/auth/signin");
    EXPECT_EQ(records[0]["answer"].Int(), 401);

    // A password value that is no sealed blob (say, written in the clear) is never sent.
    CKSRegistry key(kAgentKey, win::HKEY_LOCAL_MACHINE, true);
    // Writes the 18 characters of the password as plain bytes, which cannot be unsealed.
    ASSERT_TRUE(key.WriteBinary(u"CCCraftSignInPassword", kPassword, 18));
    ASSERT_TRUE(Start(Plain(stub)));
    EXPECT_TRUE(Poll().empty());
    // A second poll meets the same unreadable value; the check below still expects one ERR line,
    // so the error is not repeated.
    EXPECT_TRUE(Poll().empty());
    // The one record is the refused sign-in from above, so neither poll contacted the service.
    EXPECT_EQ(stub.Records().size(), 1u);
    EXPECT_EQ(Lines("ERR", "MonitorCCCraft (SCYLD): the sign-in password can't be read"), 1);
}

// The service's certificate is checked as the broker's: a test authority the agent does not
// trust fails the sign-in; the same service passes once the agent's CA file names it.
TEST_F(CCCraftMonitor, TlsToTheServiceIsVerified) {
    kes::test::TestPki pki(RootPath() + "/pki");
    const kes::test::TestCertificate ca = pki.MakeAuthority("ca");
    // The monitor connects to localhost, so the certificate has to carry that name; what fails at
    // first is the unknown authority.
    const kes::test::TestCertificate leaf = pki.MakeLeaf("svc", "/CN=localhost", "DNS:localhost,IP:127.0.0.1", ca);
    ASSERT_FALSE(leaf.certificate.empty());
    CCCraftStub stub(RootPath() + "/stub", &leaf);
    ASSERT_GT(stub.Port(), 0);
    stub.SetUsers(R"({"service": [{"username": "alice"}]})");
    const std::string path = Config(Server("    <Secure>true</Secure>\n    <Port>" + std::to_string(stub.Port()) +
                                           "</Port>\n"));

    // Starting succeeds even though the certificate is not trusted yet; the failure comes with the
    // poll and shows as nobody listed.
    ASSERT_TRUE(Start(std::make_shared<MonitorCCCraft>(u"SCYLD", ZPath(path))));
    EXPECT_TRUE(Poll().empty());
    // The stub notes the refused handshake once the agent has gone.
    ASSERT_TRUE(kes::test::WaitUntil([&] { return !stub.Records().empty(); }, std::chrono::seconds(30)));
    auto records = stub.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].Has("tls_error"));

    CKSRegistry key(kAgentKey, win::HKEY_LOCAL_MACHINE, true);
    // The setting takes a Windows-form path, hence the conversion. A new monitor is started
    // afterwards.
    ASSERT_TRUE(key.WriteString(u"BrokerCAFile", win::ToZPath(ca.certificate).c_str()));
    ASSERT_TRUE(Start(std::make_shared<MonitorCCCraft>(u"SCYLD", ZPath(path))));
    const auto events = Poll();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, AgentEventRemoteConnect);
    records = stub.Records();
    // The refused handshake, the sign-in and the list make three records; the last one is the
    // list.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2]["answer"].Int(), 200);
}

// Each row is a whole file with the secure flag and port expected from it. The default is TLS on
// 443; switching secure off without giving a port moves the port to 80.
TEST_F(CCCraftMonitor, TheConfigurationFileGivesSecureAndPort) {
    struct Case {
        const char* what;
        std::string xml;
        bool secure;
        int port;
        bool cannotRead;
    };
    // In the entity row &#102; is "f", giving "false", and &#56;&#48;81 is "8", "0" and "81",
    // giving 8081. Texts that do not convert and empty elements leave the defaults, without an
    // error line.
    const Case cases[] = {
        {"secure false, no port: plain HTTP on 80", Server("    <Secure>false</Secure>\n"), false, 80, false},
        {"secure, no port", Server("    <Secure>true</Secure>\n"), true, 443, false},
        {"no secure, a port", Server("    <Port>8443</Port>\n"), true, 8443, false},
        {"entities processed", Server("    <Secure>&#102;alse</Secure>\n    <Port>&#56;&#48;81</Port>\n"), false,
         8081, false},
        {"texts that do not convert", Server("    <Secure>maybe</Secure>\n    <Port>eighty</Port>\n"), true, 443,
         false},
        {"empty elements", Server("    <Secure/>\n    <Port></Port>\n"), true, 443, false},
        {"no Server", "<config><Other/></config>", true, 443, false},
        {"another root", "<settings><Server><Port>81</Port></Server></settings>", true, 443, false},
        {"not XML", "<config><Server>", true, 443, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Empties the log, so the counts below belong to this row.
        log->Take();
        const MonitorCCCraft::Config config = MonitorCCCraft::LoadConfig(u"SCYLD", ZPath(Config(c.xml)));
        EXPECT_EQ(config.host, u"localhost");
        EXPECT_EQ(config.secure, c.secure);
        EXPECT_EQ(config.port, c.port);
        EXPECT_EQ(Text(config.name), "SCYLD");
        EXPECT_EQ(Lines("TRC", "Loading SCYLD config file"), 1);
        // Well-formed XML without the expected elements is no read error; only the row that is not
        // XML logs one.
        EXPECT_EQ(Lines("ERR", "Can't read SCYLD config file, using default settings"), c.cannotRead ? 1 : 0);
    }
    log->Take();
    // A file that does not exist ends like one that is not XML: the defaults and one ERR line.
    const MonitorCCCraft::Config missing = MonitorCCCraft::LoadConfig(u"SCYLD", ZPath(RootPath() + "/none.xml"));
    EXPECT_TRUE(missing.secure);
    EXPECT_EQ(missing.port, 443);
    EXPECT_EQ(Lines("ERR", "Can't read SCYLD config file, using default settings"), 1);
}

// Loading can write to the file: an empty ShadowPassword gets the hash from the agent key, while a
// hash already there is left as it is.
TEST_F(CCCraftMonitor, AnEmptyShadowPasswordIsFilledAndADifferentOneIsOnlyReported) {
    // Laid out as the XML writer lays out what it saves.
    const std::string before = "<?xml version=\"1.0\"?>\n<config>\n    <Server>\n        <Port>8443</Port>\n"
                               "        <Broker>\n            <Name>  spaced  name </Name>\n"
                               "            <ShadowPassword></ShadowPassword>\n        </Broker>\n    </Server>\n</config>\n";
    const std::string path = Config(before);
    MonitorCCCraft::LoadConfig(u"SCYLD", ZPath(path));
    const std::string filled = ReadFile(path);
    std::string expected = before;
    // 33 is the length of the empty element, 16 characters for the opening tag and 17 for the
    // closing one.
    expected.replace(expected.find("<ShadowPassword></ShadowPassword>"), 33,
                     "<ShadowPassword>" + kShadow + "</ShadowPassword>");
    EXPECT_EQ(filled, expected);  // only the hash is new; the spaces of a text stay
    // A second start finds it equal and leaves the file alone.
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    const auto stamp = std::filesystem::last_write_time(path);
    const MonitorCCCraft::Config again = MonitorCCCraft::LoadConfig(u"SCYLD", ZPath(path));
    EXPECT_EQ(again.port, 8443);
    EXPECT_EQ(std::filesystem::last_write_time(path), stamp);
    EXPECT_EQ(ReadFile(path), filled);
    EXPECT_TRUE(log->Containing("ERR").empty());

    // A hash other than the setting's: one ERR line, the file unchanged, the monitor still made.
    std::string changed = expected;
    // The same shape as the setting's hash but with another salt and digest, so the two differ
    // although both are well formed.
    changed.replace(changed.find(kShadow), kShadow.size(), "$6$OtherSaltOtherSa$" + std::string(86, 'z'));
    WriteFile(path, changed);
    auto monitor = std::make_shared<MonitorCCCraft>(u"SCYLD", ZPath(path));
    EXPECT_EQ(monitor->GetConfig().port, 8443);
    EXPECT_EQ(ReadFile(path), changed);
    const auto errors = log->Containing("ERR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("SCYLD"), std::string::npos);
    EXPECT_NE(errors[0].find("shadow password"), std::string::npos);
    // The message must not carry a hash, neither the file's nor the setting's.
    EXPECT_EQ(errors[0].find("$6$"), std::string::npos);
    // The mismatch is reported but does not stop the monitor from starting.
    EXPECT_TRUE(monitor->Start());
}

TEST(CCCraftUserList, EntriesAndLastLine) {
    std::vector<CCCraftUserEntry> list;
    // Three kinds of element: one with a user name, an object without one, and no object at all.
    const std::unique_ptr<JsonValue> value = ParseJson(u"[{\"username\": \"ann\"}, {\"user\": \"x\"}, 3]");
    ASSERT_TRUE(value);
    // The flag tells which array is parsed: true marks named users as console, false as remote. An
    // element without a name still adds an entry, with both marks off, so two calls of three
    // elements give six.
    MonitorCCCraft::ParseUserArray(value.get(), list, true);
    MonitorCCCraft::ParseUserArray(value.get(), list, false);
    ASSERT_EQ(list.size(), 6u);
    const struct {
        const char16_t* name;
        bool remote, console;
    } expected[] = {{u"ann", false, true}, {u"", false, false}, {u"", false, false},
                    {u"ann", true, false}, {u"", false, false}, {u"", false, false}};
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].userName, expected[i].name) << i;
        EXPECT_EQ(list[i].remote, expected[i].remote) << i;
        EXPECT_EQ(list[i].console, expected[i].console) << i;
    }
    // Neither an object nor null is an array, so both calls add nothing and leave the entries
    // already there.
    const std::unique_ptr<JsonValue> object = ParseJson(u"{}");
    MonitorCCCraft::ParseUserArray(object.get(), list, false);
    MonitorCCCraft::ParseUserArray(nullptr, list, false);
    EXPECT_EQ(list.size(), 6u);

    // Whatever follows the last line feed is returned, which cuts a one-line body off its headers.
    // Without a feed the whole text comes back, and a text ending in one gives an empty result.
    EXPECT_EQ(LastLine(u"HTTP/1.0 200 OK\r\nA: b\r\n\r\n{\"service\":[]}"), u"{\"service\":[]}");
    EXPECT_EQ(LastLine(u"no feed"), u"no feed");
    EXPECT_EQ(LastLine(u"ends\n"), u"");
}

}  // namespace

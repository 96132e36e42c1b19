// The agent's upgrade against the broker stub: which setups are refused and how, the command
// line of one that is started, the service's end, and the way back when a setup cannot start.
#include "agent/core/KSAgentUpgrade.h"

#include "agent/core/RunningAgent_test.h"
#include "agent/core/KSAgent.h"
#include "agent/core/KSAgentService.h"
#include "platform/file/KnownFolders.h"
#include "platform/file/Path.h"
#include "platform/net/IpHelper.h"
#include "platform/process/Process.h"
#include "platform/rt/Clock.h"
#include "platform/sync/Sync.h"
#include "platform/text/Text.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WinUser.h"
#include "platform/wmi/Wbem.h"
#include "shared/broker/rpc/KSPublicKeyStore.h"
#include "shared/foundation/KSRegistry.h"
#include "support/AgentClient.h"
#include "support/BrokerStub.h"
#include "support/CodeSigning.h"
#include "support/NetPeers.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace {

using namespace win;
using namespace std::chrono_literals;

constexpr const WCHAR* kAgentKey = kes::test::kAgentParametersKey;
// Carries both bits that Upgrade looks for, 0x01 and 0x20, so at this level a started setup also
// gets a /LOG argument.
constexpr DWORD kFullTrace = 0x803F;  // logging on, up to DIG
constexpr const char* kSetupName = "KestrovaAgentSetup.exe";

// ASSERT_TRUE returns only from this helper. A failed write marks the test as failed, but the
// caller goes on to its next line.
void AgentValue(const WCHAR* name, DWORD number) {
    CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
    ASSERT_TRUE(key.WriteDWORD(name, number));
}
void AgentValue(const WCHAR* name, const std::u16string& text) {
    CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
    ASSERT_TRUE(key.WriteString(name, text.c_str()));
}

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails rather than throws.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string Narrow(const CKSString& text) { return Utf16ToUtf8(static_cast<const WCHAR*>(text)); }

test::NetAdapter TestAdapter() {
    test::NetAdapter a;
    a.name = "eth0";
    a.description = "Test Ethernet";
    a.type = MIB_IF_TYPE_ETHERNET;
    a.mac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    a.addresses = {"10.0.0.5"};
    return a;
}

// The exit code of the second-process probe: 0 when it made the mutex, 4 when it was there.
int SecondProcessMakesTheMutex() {
    // The named mutex lives as long as some process has a handle to it. A 0 from here therefore
    // also proves that this process closed its own handle.
    return kes::test::RunProgram({KES_SYNC_PEER, "create-mutex", Utf16ToUtf8(KS_AGENT_INSTANCE_MUTEX)});
}

// A service module in debug mode whose broker is an HTTPS stub on port 443, with a code-signing
// PKI that trusts the publisher.
class AgentUpgradeTest : public kes::test::TempRoot {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char folder[] = "/tmp/kes-upgrade-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        s_folder = folder;
        // The keys and certificates are made once and shared by the suite; SetUp puts what is
        // trusted into each test's own root.
        s_pki = std::make_unique<kes::test::CodeSigningPki>(s_folder + "/pki");
    }
    static void TearDownTestSuite() {
        s_pki.reset();
        std::filesystem::remove_all(s_folder);
    }

    void SetUp() override {
        TempRoot::SetUp();
        // A skip returns from SetUp here, yet TearDown still runs, so TearDown has to cope with no
        // service and no loop thread.
        if (::geteuid() != 0) GTEST_SKIP() << "the stub broker needs port 443";
        ASSERT_TRUE(s_pki->Ok());
        test::SetWmiFactRoot(RootPath() + "/facts");
        test::SetAdapters({TestAdapter()});
        test::SetModuleFileName(u"C:\\Program Files\\Kestrova\\KestrovaAgent.exe");
        kes::test::ResetPublicKeyStore();
        kes::test::BrokerStubOptions options;
        options.address = "auto";
        options.port = 443;
        // The stub starts before the registry is filled, because the broker address and CA file
        // written below are asked of the running stub.
        ASSERT_TRUE(m_stub.Start(options));
        AgentValue(u"MetadataEndpointAWS", u"127.0.0.1");
        AgentValue(u"MetadataEndpointGoogleCloud", u"127.0.0.1");
        AgentValue(u"BrokerAddress", Utf8ToUtf16(m_stub.Address()));
        AgentValue(u"BrokerCAFile", ToWindowsPath(m_stub.CaFile()));
        AgentValue(u"AutoDiscover", DWORD(0));
        AgentValue(u"TraceLevel", kFullTrace);
        AgentValue(u"RpcPort", DWORD(kes::test::ClosedPort("0.0.0.0")));
        ASSERT_TRUE(s_pki->Trust(RootPath() + "/trust", true, true));
        // Registrations carry their token whether or not an earlier test left tokens switched on.
        ASSERT_TRUE(kes::test::AgentClient::WriteSecrets());
        // The setup script creates this file when it runs, so its absence shows that no setup ran.
        m_record = RootPath() + "/setup-arguments";
    }
    void TearDown() override {
        // Still joinable when the test left the service running. A test whose setup started has
        // already joined the loop, and then there is no thread to post to.
        if (m_loop.joinable()) {
            PostThreadMessageW(m_service->GetServiceThreadId(), WM_QUIT, 0, 0);
            m_loop.join();
        }
        // Only after the join, since the loop's thread calls into this object; and before the stub
        // stops, so that the broker is still there while the service is taken down.
        m_service.reset();
        m_stub.Stop();
        test::SetModuleFileName(u"");
        test::ClearAdapters();
        test::SetWmiFactRoot("");
        TempRoot::TearDown();
    }

    // The module with its loop on a thread of its own, the agent started, holding the
    // single-instance mutex as the program's entry leaves it.
    void StartService() {
        m_service = std::make_unique<CKSAgentService>();
        m_service->SetDebug(true);
        ASSERT_TRUE(m_service->Init(nullptr, nullptr));
        auto record = std::make_unique<KSInstanceMutex>();
        ASSERT_TRUE(KSCreateInstanceMutex(*record));
        // Fails if another handle still keeps the mutex alive, for instance from an earlier
        // service in the same test. The later checks on who holds the mutex rest on this one.
        ASSERT_TRUE(record->created);
        m_service->GetInstanceMutex() = std::move(record);
        // Taken before the loop starts. The log may already hold an AGENT_START line from an
        // earlier service of the same test, and the search must not find that one.
        const std::size_t startAt = LogText().size();
        m_loop = std::thread([this] { m_service->Start(); });
        const auto started = [&] {
            const std::string text = LogText();
            return text.size() > startAt && text.find("Process event(AGENT_START)", startAt) != std::string::npos;
        };
        ASSERT_TRUE(kes::test::WaitUntil(started, 60s));
        ASSERT_NE(m_service->GetAgent(), nullptr);
        // Start-up lines count as seen, so the first NewLines() of a test returns only what came
        // after the start.
        m_seen = LogText().size();
    }
    std::string LogText() {
        std::ifstream in(ToLinuxPath(m_service->GetLog().GetLogPath()), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Returns what the log gained since the last call and moves the mark: with 500 bytes seen and
    // 620 now, the last 120. Each call uses up its lines, so a test keeps the result if it has
    // several checks. A log that became shorter than the mark is returned whole.
    std::string NewLines() {
        const std::string text = LogText();
        std::string fresh = text.size() >= m_seen ? text.substr(m_seen) : text;
        m_seen = text.size();
        return fresh;
    }

    // A setup that records its arguments, one a line, then ends.
    std::string SetupScript() const {
        // Writes to a .part file and renames it, so a test that waits for the record to exist
        // never reads half of it. The first line is $0, the path the setup was started by. The
        // paths stand in single quotes, so the test root must not contain one.
        return "#!/bin/sh\n{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" +
               m_record + ".part' && mv '" + m_record + ".part' '" + m_record + "'\nexit 0\n";
    }
    // Serves the file's bytes at the path.
    void Serve(const std::string& urlPath, const std::string& file) {
        ASSERT_TRUE(m_stub.SetScenario("{\"pages\": {" + Quoted(urlPath) + ": [{\"file\": " + Quoted(file) + "}]}}"));
    }
    // Makes a JSON string by escaping quotes and backslashes: a"b becomes "a\"b". The URL path
    // with backslashes needs this, or the scenario would hold invalid escapes. Control characters
    // are passed through as they are.
    static std::string Quoted(const std::string& text) {
        std::string out = "\"";
        for (const char c : text) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    }
    // The name is only that of the source file the stub reads. The name the agent saves under
    // comes from the URL path, so several setups can be served in turn under one URL. EXPECT is
    // used because ASSERT cannot return from a function with a result.
    std::string SignedSetup(const kes::test::TestCertificate& signer, const std::string& name = "setup") {
        const std::string path = RootPath() + "/" + name;
        EXPECT_TRUE(kes::test::WriteSignedFile(SetupScript(), signer, path));
        return path;
    }

    struct Outcome {
        bool started = false;
        std::int32_t code = 0;
        std::string text;
    };
    // Calls Upgrade on the test's thread while the service loop runs on its own. The code is
    // preset to -1, and since Upgrade sets code and text only on failure, a successful start
    // leaves -1 and an empty text.
    Outcome Upgrade(const std::string& urlPath, bool allowReboot = false) {
        Outcome out;
        CKSString text;
        out.code = -1;
        out.started = m_service->GetAgent()->Upgrade(Utf8ToUtf16(m_stub.Address()).c_str(), m_stub.Port(), allowReboot,
                                                     CKSString(Utf8ToUtf16(urlPath).c_str()), &out.code, &text);
        out.text = Narrow(text);
        return out;
    }

    // Must stay equal to the folder Upgrade builds, as the tests look there for the saved file and
    // plant links and folders in its place.
    static std::u16string SetupFolder() {
        return KnownFolderPath(KnownFolder::ProgramData) + u"\\Kestrova\\AgentSetup";
    }
    static std::string SetupFile(const char* name = kSetupName) { return ToLinuxPath(SetupFolder()) + "/" + name; }

    // A string member of a recorded call; "-" when absent.
    static std::string Member(const kes::test::Json& request, const std::string& name) {
        const kes::test::Json& typed = kes::test::RequestMember(request, name);
        return typed.IsNull() ? "-" : typed["value"].Str();
    }
    std::vector<kes::test::Json> Calls(const std::string& method) {
        std::vector<kes::test::Json> calls;
        for (const kes::test::Json& r : m_stub.Requests())
            if (r["method"].Str() == method) calls.push_back(r);
        return calls;
    }

    static inline std::string s_folder;
    static inline std::unique_ptr<kes::test::CodeSigningPki> s_pki;
    kes::test::BrokerStub m_stub;
    std::unique_ptr<CKSAgentService> m_service;
    std::thread m_loop;
    std::size_t m_seen = 0;
    std::string m_record;
};

// Setups that are refused before anything of the shutdown: the answer, the line, the file gone,
// the service still running and the mutex still this process's.
TEST_F(AgentUpgradeTest, RefusedSetupsLeaveTheServiceRunning) {
    const kes::test::CodeSigningPki& pki = *s_pki;
    const std::string tampered = SignedSetup(pki.Publisher(), "tampered");
    {
        std::string bytes = ReadAll(tampered);
        // One byte changes and the length stays, so what is refused is content that no longer
        // matches its signature.
        bytes[3] = 'X';
        WriteAll(tampered, bytes);
    }
    const std::string unsigned_ = RootPath() + "/unsigned";
    WriteAll(unsigned_, SetupScript());
    struct Case {
        const char* name;
        std::string file;
        // When false, the setup is one the publisher signed properly, and the refusal comes only
        // from having no revocation list to check the signer against.
        bool crl = true;  // the CA's CRL in the trust folder
    } cases[] = {
        {"unsigned", unsigned_},
        {"foreign signer", SignedSetup(pki.Foreign(), "foreign")},
        {"revoked signer", SignedSetup(pki.Revoked(), "revoked")},
        {"another signer of the trusted CA", SignedSetup(pki.Other(), "other")},
        {"tampered after signing", tampered},
        {"signed by the publisher, no CRL", SignedSetup(pki.Publisher(), "good"), false},
    };
    StartService();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken away before each case and put back only where the case wants it, so the result
        // doesn't depend on the order of the cases. The service keeps running meanwhile, so the
        // change has to take effect at the next check.
        std::filesystem::remove(RootPath() + "/trust/ca.crl");
        if (c.crl) {
            ASSERT_TRUE(pki.Trust(RootPath() + "/trust", true, true));
        }
        Serve(std::string("/files/") + kSetupName, c.file);
        const Outcome out = Upgrade(std::string("/files/") + kSetupName);
        EXPECT_FALSE(out.started);
        EXPECT_EQ(out.code, 112);
        EXPECT_EQ(out.text, "Failed to validate upgrade file checksum");
        const std::string lines = NewLines();
        EXPECT_NE(lines.find("ERR: Failed to validate upgrade file checksum"), std::string::npos) << lines;
        // The signature is checked before the windows are closed and the stop is begun, so a
        // refusal must leave no trace of a shutdown in the log.
        EXPECT_EQ(lines.find("SERVICE_CONTROL_START_SHUTDOWN"), std::string::npos) << lines;
        EXPECT_FALSE(std::filesystem::exists(SetupFile()));
        EXPECT_FALSE(m_service->IsStopRequested());
        EXPECT_EQ(m_service->GetAgent()->GetState(), KS_AGENT_RUNNING);
        ASSERT_TRUE(m_service->GetInstanceMutex());
    }
    EXPECT_TRUE(Calls("Server.Unregister").empty());
    EXPECT_FALSE(std::filesystem::exists(m_record));  // no setup ever ran
    // 4 means the second process found the mutex there: Upgrade gives it up only after the
    // signature has passed.
    EXPECT_EQ(SecondProcessMakesTheMutex(), 4);
}

// Downloads and names that fail: 112 with the retrieve text, or 1000 without a text.
TEST_F(AgentUpgradeTest, DownloadAndSaveFailures) {
    StartService();
    const std::string good = SignedSetup(s_pki->Publisher());
    // The three pages with unusable names all serve a properly signed setup, so the download
    // succeeds and only the name can be the reason for 1000. The names left after the last slash
    // are an empty one, "..", and one with a quote, which would end the quoted path in the setup's
    // command line early.
    ASSERT_TRUE(m_stub.SetScenario("{\"pages\": {\"/files/\": [{\"file\": \"" + good + "\"}],"
                                   " \"/files/..\": [{\"file\": \"" + good + "\"}],"
                                   " \"/files/a\\\"b\": [{\"file\": \"" + good + "\"}],"
                                   " \"/files/empty\": [{\"body\": \"\"}]}}"));
    const std::string host = m_stub.Address();
    const std::string port = std::to_string(m_stub.Port());
    struct Case {
        const char* path;
        std::int32_t code;
        std::string text;
    } cases[] = {
        {"/files/missing.exe", 112,
         "Unable to retrieve Kestrova Agent setup file(" + host + ":" + port + "///files/missing.exe), error 404, "
         "Not Found"},
        {"/files/empty", 112,
         "Unable to retrieve Kestrova Agent setup file(" + host + ":" + port + "///files/empty), error 0, "},
        {"/files/", 1000, ""},
        {"/files/..", 1000, ""},
        {"/files/a\"b", 1000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Outcome out = Upgrade(c.path);
        EXPECT_FALSE(out.started);
        EXPECT_EQ(out.code, c.code);
        EXPECT_EQ(out.text, c.text);
        const std::string lines = NewLines();
        if (c.code == 112) {
            EXPECT_NE(lines.find("ERR: " + c.text), std::string::npos) << lines;
        } else {
            // With 1000 the caller gets an empty text, so the path and the system error are found
            // only in the log.
            EXPECT_NE(lines.find("ERR: Unable to save Kestrova Agent setup file("), std::string::npos) << lines;
        }
        EXPECT_EQ(lines.find("SERVICE_CONTROL_START_SHUTDOWN"), std::string::npos) << lines;
    }
    EXPECT_EQ(m_service->GetAgent()->GetState(), KS_AGENT_RUNNING);
    EXPECT_FALSE(std::filesystem::exists(m_record));
}

// A started setup: its exact arguments by reboot permission and trace level, the service's end,
// and a mutex that a second process can make.
TEST_F(AgentUpgradeTest, AStartedSetupEndsTheService) {
    const std::string plain = std::string("/files/") + kSetupName;
    struct Case {
        const char* name;
        bool allowReboot;
        // Upgrade adds /LOG only if the level has both 0x01 and 0x20. 0x801F has just 0x01 and
        // 0x803E just 0x20, so neither gets it; 0x803F has both.
        DWORD traceLevel;
        std::vector<std::string> arguments;  // after the program
        std::string urlPath;
    } cases[] = {
        {"no reboot, no DIG", false, 0x801F, {"/SP-", "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}, plain},
        {"reboot, no DIG", true, 0x801F, {"/SP-", "/VERYSILENT", "/SUPPRESSMSGBOXES"}, plain},
        {"reboot, DIG without logging", true, 0x803E, {"/SP-", "/VERYSILENT", "/SUPPRESSMSGBOXES"}, plain},
        // Only the text after the last separator of either kind names the file.
        {"no reboot, DIG, a path with backslashes and dot-dots", false, kFullTrace,
         {"/SP-", "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/LOG=<log>KestrovaAgentUpgrade.log"},
         std::string("/files/x\\..\\..\\") + kSetupName},
    };
    const std::string setup = SignedSetup(s_pki->Publisher());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record of the case before would satisfy the wait below at once, and its arguments
        // would be compared instead of the new ones.
        std::filesystem::remove(m_record);
        // StartService waits for a line in the log, so the service starts with full tracing. The
        // case's own level is written afterwards and taken up through the control code.
        AgentValue(u"TraceLevel", kFullTrace);
        StartService();
        AgentValue(u"TraceLevel", c.traceLevel);
        EXPECT_EQ(m_service->Handler(SERVICE_CONTROL_CHANGETRACELEVEL, 0, nullptr), 0u);
        const std::string logFolder = Narrow(m_service->GetSettings().m_logFolder);
        Serve(c.urlPath, setup);
        // The stub's list of requests grows over all the cases, so each case checks that it added
        // exactly one stop.
        const std::size_t stopsBefore = Calls("Server.Unregister").size();
        const Outcome out = Upgrade(c.urlPath, c.allowReboot);
        EXPECT_TRUE(out.started);
        // Upgrade returns once the setup is started and does not wait for it to end, so the record
        // may appear later.
        ASSERT_TRUE(kes::test::WaitUntil([&] { return std::filesystem::exists(m_record); }, 30s));
        std::vector<std::string> expected = {SetupFile()};
        for (std::string a : c.arguments) {
            const std::size_t at = a.find("<log>");
            // The folder goes directly before the file name, as in Upgrade, so m_logFolder has to
            // end with a separator. The quotes around the path in the command line are gone by the
            // time the script sees its arguments.
            if (at != std::string::npos) a.replace(at, 5, logFolder);
            expected.push_back(a);
        }
        std::vector<std::string> got;
        std::istringstream lines(ReadAll(m_record));
        for (std::string line; std::getline(lines, line);) got.push_back(line);
        EXPECT_EQ(got, expected);
        // The file that ran stays, read-only, in the private folder.
        struct stat st;
        ASSERT_EQ(::stat(SetupFile().c_str(), &st), 0);
        // Read and execute for the owner and nothing for others; the execute bit is what lets the
        // file be started.
        EXPECT_EQ(st.st_mode & 0777, 0500u);
        ASSERT_EQ(::stat(ToLinuxPath(SetupFolder()).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // Code 137 ended the loop; the mutex is free for the setup and the new agent.
        m_loop.join();
        EXPECT_TRUE(m_service->IsStopRequested());
        EXPECT_FALSE(m_service->GetInstanceMutex());
        EXPECT_EQ(SecondProcessMakesTheMutex(), 0);
        // The loop's end waited for the brokers to hear of the stop.
        const std::vector<kes::test::Json> stops = Calls("Server.Unregister");
        ASSERT_EQ(stops.size(), stopsBefore + 1);
        EXPECT_EQ(Member(stops.back(), "REASON"), "AGENT_STOP");
        // The level without 0x01 switches logging off, so the two control lines can be expected
        // only in the other cases.
        if (c.traceLevel & 1) {
            const std::string log = LogText();
            EXPECT_NE(log.find("TRC: Handling SERVICE_CONTROL_START_SHUTDOWN"), std::string::npos);
            EXPECT_NE(log.find("TRC: Handling SERVICE_CONTROL_FINISH_SHUTDOWN"), std::string::npos);
        }
        m_service.reset();
    }
}

// A link planted under the setup's name is replaced, not written through.
TEST_F(AgentUpgradeTest, ALinkUnderTheSetupNameIsNotFollowed) {
    StartService();
    const std::string victim = RootPath() + "/victim";
    WriteAll(victim, "keep me");
    ASSERT_EQ(::mkdir(ToLinuxPath(KnownFolderPath(KnownFolder::ProgramData) + u"\\Kestrova").c_str(), 0755), 0);
    // Made in advance with the mode the agent itself uses and owned by the test's account, so the
    // folder is accepted and only the link inside it is in question.
    ASSERT_EQ(::mkdir(ToLinuxPath(SetupFolder()).c_str(), 0700), 0);
    ASSERT_EQ(::symlink(victim.c_str(), SetupFile().c_str()), 0);
    // Refused for its signature: the download itself is what matters here.
    const std::string unsigned_ = RootPath() + "/unsigned";
    WriteAll(unsigned_, SetupScript());
    Serve(std::string("/files/") + kSetupName, unsigned_);
    const Outcome out = Upgrade(std::string("/files/") + kSetupName);
    // 112 and not 1000: saving succeeded despite the link, and the refusal came later, from the
    // signature.
    EXPECT_EQ(out.code, 112);
    EXPECT_EQ(ReadAll(victim), "keep me");
    struct stat st;
    // lstat looks at the link itself; stat would follow it to the victim.
    EXPECT_NE(::lstat(SetupFile().c_str(), &st), 0);  // the link went with the refused file
}

// The private folder as a link, or another account's folder, is refused (1000).
TEST_F(AgentUpgradeTest, AFolderThatIsNotPrivateIsRefused) {
    StartService();
    // A setup that would otherwise be accepted, so that only the folder can cause the refusal.
    const std::string good = SignedSetup(s_pki->Publisher());
    Serve(std::string("/files/") + kSetupName, good);
    const std::string parent = ToLinuxPath(KnownFolderPath(KnownFolder::ProgramData) + u"\\Kestrova");
    ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
    const std::string elsewhere = RootPath() + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"a link", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), ToLinuxPath(SetupFolder()).c_str()), 0); }},
        {"another owner",
         [&] {
             ASSERT_EQ(::mkdir(ToLinuxPath(SetupFolder()).c_str(), 0700), 0);
             // The mode stays 0700, as the agent wants it, so the owner is the only thing wrong in
             // this case.
             ASSERT_EQ(::chown(ToLinuxPath(SetupFolder()).c_str(), 65534, 65534), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all on a symbolic link deletes the link and not what it points to, so the folder
        // elsewhere outlives the first case.
        std::filesystem::remove_all(ToLinuxPath(SetupFolder()));
        c.plant();
        const Outcome out = Upgrade(std::string("/files/") + kSetupName);
        EXPECT_FALSE(out.started);
        EXPECT_EQ(out.code, 1000);
        EXPECT_EQ(out.text, "");
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    }
    EXPECT_EQ(m_service->GetAgent()->GetState(), KS_AGENT_RUNNING);
}

// Without a publisher (the program unsigned, no publisher file) every setup is refused.
TEST_F(AgentUpgradeTest, WithoutAPublisherEverySetupIsRefused) {
    // Removed before the service starts. The setup is signed by the real publisher, yet with no
    // certificate to compare with it gets the same code and text as a bad signature.
    std::filesystem::remove(RootPath() + "/trust/publisher.cer");
    StartService();
    Serve(std::string("/files/") + kSetupName, SignedSetup(s_pki->Publisher()));
    const Outcome out = Upgrade(std::string("/files/") + kSetupName);
    EXPECT_FALSE(out.started);
    EXPECT_EQ(out.code, 112);
    EXPECT_EQ(out.text, "Failed to validate upgrade file checksum");
    EXPECT_FALSE(std::filesystem::exists(SetupFile()));
}

// A window thread with the agent's own window and one of another title.
class AgentWindows {
public:
    AgentWindows() {
        m_thread = std::thread([this] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            // The default procedure answers WM_CLOSE by destroying the window, which is what
            // Upgrade waits for after posting that message.
            wc.lpfnWndProc = &DefWindowProcW;
            wc.lpszClassName = u"KesUpgradeTestWindow";
            RegisterClassExW(&wc);
            m_own = CreateWindowExW(0, u"KesUpgradeTestWindow", u"Kestrova Agent", WS_OVERLAPPEDWINDOW, 0, 0, 100,
                                    100, nullptr, nullptr, nullptr, nullptr);
            // Begins with the agent's title but is longer. Upgrade compares whole titles, so this
            // window must survive.
            m_other = CreateWindowExW(0, u"KesUpgradeTestWindow", u"Kestrova Agent Help", WS_OVERLAPPEDWINDOW, 0, 0,
                                      100, 100, nullptr, nullptr, nullptr, nullptr);
            MSG m;
            // Peeking makes the thread's message queue exist, without which PostThreadMessageW in
            // the destructor could fail.
            PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
            // Set last, as the constructor waits for it: once it is not zero, both windows and the
            // queue are there.
            m_threadId = GetCurrentThreadId();
            while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
            // A window can be destroyed only by the thread that created it, so leftovers are
            // cleared here and not in the destructor. The agent's own window may already be gone.
            if (IsWindow(m_own)) DestroyWindow(m_own);
            if (IsWindow(m_other)) DestroyWindow(m_other);
        });
        kes::test::WaitUntil([this] { return m_threadId.load() != 0; }, 10s);
    }
    ~AgentWindows() {
        PostThreadMessageW(m_threadId, WM_QUIT, 0, 0);
        m_thread.join();
    }
    HWND Own() const { return m_own; }
    HWND Other() const { return m_other; }

private:
    std::thread m_thread;
    // This and the two handles are written by the window thread and read by the test's, hence
    // atomic.
    std::atomic<DWORD> m_threadId{0};
    std::atomic<HWND> m_own{nullptr};
    std::atomic<HWND> m_other{nullptr};
};

// A setup that cannot be started: the agent's window was closed, 112 with string 15, the service
// running again, the mutex this process's, and AGENT_START after the AGENT_STOP.
TEST_F(AgentUpgradeTest, ASetupThatCannotStartGivesTheServiceBack) {
    StartService();
    AgentWindows windows;
    ASSERT_TRUE(IsWindow(windows.Own()));
    ASSERT_TRUE(IsWindow(windows.Other()));
    // Signed by the publisher, but not runnable: its content is no program Linux can start.
    const std::string path = RootPath() + "/not-a-program";
    // The signature is good, so Upgrade goes through the whole shutdown and fails only at the
    // start. The literal is split because \x7f would otherwise take the E as another hex digit.
    ASSERT_TRUE(kes::test::WriteSignedFile(std::string("\x7f" "ELF broken", 10), s_pki->Publisher(), path));
    Serve(std::string("/files/") + kSetupName, path);
    const std::size_t before = Calls("Server.Register").size();
    const Outcome out = Upgrade(std::string("/files/") + kSetupName);
    EXPECT_FALSE(out.started);
    EXPECT_EQ(out.code, 112);
    EXPECT_EQ(out.text, "Failed to launch installation");
    const std::string lines = NewLines();
    EXPECT_NE(lines.find("ERR: Unable to upgrade agent, failed to launch setup, error "), std::string::npos) << lines;
    EXPECT_NE(lines.find("Process event(AGENT_STOP)"), std::string::npos) << lines;
    // The search begins at the stop line, so it finds a start only if it was logged after the
    // stop.
    EXPECT_NE(lines.find("Process event(AGENT_START)", lines.find("Process event(AGENT_STOP)")), std::string::npos)
        << lines;
    EXPECT_FALSE(m_service->IsStopRequested());
    EXPECT_FALSE(m_service->GetAgent()->IsStopping());
    EXPECT_EQ(m_service->GetAgent()->GetState(), KS_AGENT_RUNNING);
    // The listener the stop ended listens again.
    const std::size_t failedAt = lines.find("failed to launch setup");
    // Searched from the launch failure onwards, so only a listener set up by the way back counts.
    EXPECT_NE(lines.find("Initializing listener service on port(", failedAt), std::string::npos) << lines;
    EXPECT_TRUE(kes::test::CanConnect("127.0.0.1", m_service->GetSettings().m_rpcPort));
    ASSERT_TRUE(m_service->GetInstanceMutex());
    // Upgrade closed the first handle before trying the start, so the record is a new one, and
    // true shows that nobody else had the mutex in between.
    EXPECT_TRUE(m_service->GetInstanceMutex()->created);
    EXPECT_EQ(SecondProcessMakesTheMutex(), 4);
    // The brokers heard of the stop, then of a new start.
    const auto registeredAgain = [&] {
        const std::vector<kes::test::Json> requests = m_stub.Requests();
        bool stopped = false;
        for (const kes::test::Json& r : requests) {
            if (r["method"].Str() == "Server.Unregister" && Member(r, "REASON") == "AGENT_STOP") stopped = true;
            if (stopped && r["method"].Str() == "Server.Register" && Member(r, "REASON") == "AGENT_START")
                return true;
        }
        return false;
    };
    EXPECT_TRUE(kes::test::WaitUntil(registeredAgain, 30s));
    EXPECT_GT(Calls("Server.Register").size(), before);
    // The file stays after a failed start.
    EXPECT_TRUE(std::filesystem::exists(SetupFile()));
    EXPECT_FALSE(IsWindow(windows.Own()));
    EXPECT_TRUE(IsWindow(windows.Other()));
}

}  // namespace

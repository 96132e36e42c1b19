// The session program against the real agent, and the built program's start-up as a process.
#include "agent/core/settings/KSDesktopSettings.h"
#include "desktop/KSAgentCommunicator.h"
#include "platform/file/Path.h"
#include "platform/registry/Registry.h"
#include "platform/session/Wts.h"
#include "platform/sysinfo/Printers.h"
#include "platform/text/Text.h"
#include "shared/broker/rpc/KSSecurityToken.h"
#include "shared/foundation/KSRegistry.h"
#include "support/AgentClient.h"
#include "support/BrokerStub.h"
#include "support/NetPeers.h"
#include "support/OtherAccount.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"
#include "support/TestPki.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

using namespace win;

namespace {

using namespace std::chrono_literals;

// Starts the agent and the session program as processes in a temporary installation and judges
// them by exit code, log text and replies. The base fixture writes registry values, certificate
// and secrets before any process starts; the derived fixtures then add either a stub in the
// agent's place or the real agent with sessions and printers. The port ties the parts together: it
// stands in the desktop settings block, where a session program finds whom to call. Agent and
// session program write to one log file, which the tests poll to learn how far a program has come.
constexpr const WCHAR* kAgentKey = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";
constexpr const WCHAR* kAgentPem = u"C:\\Program Files\\Kestrova\\tpc\\agent.pem";
constexpr const WCHAR* kAgentPublicCertificate = u"C:\\Program Files\\Kestrova\\tpc\\agent.crt";

// The certificate files are static and shared by the suite, while port, registry values and agent
// process belong to one test. A test may therefore delete or replace the certificate in its own
// root without touching the next test.
class DesktopProgram : public kes::test::TempRoot {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char folder[] = "/tmp/kes-desktop-program-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        s_folder = folder;
        kes::test::TestPki pki(s_folder + "/pki");
        s_agent = pki.MakeLeaf("agent", "/CN=Kestrova", "DNS:kestrova-agent", {});
        s_pem = pki.MakeCombinedPem(s_agent, s_folder + "/agent.pem");
    }
    static void TearDownTestSuite() {
        // The overload with an error code does not throw, so a folder that cannot be deleted does
        // not fail the suite.
        std::error_code ignored;
        std::filesystem::remove_all(s_folder, ignored);
    }
    void SetUp() override {
        TempRoot::SetUp();
        // Chosen anew for each test. The same number goes to the agent as RpcPort below and is
        // what StartAgent waits for in the block.
        m_port = kes::test::ClosedPort("0.0.0.0");
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
        // No cloud and no broker answer here; the log and the installation lie in the root.
        ASSERT_TRUE(key.WriteString(u"MetadataEndpointAWS", u"127.0.0.1"));
        ASSERT_TRUE(key.WriteString(u"MetadataEndpointGoogleCloud", u"127.0.0.1"));
        ASSERT_TRUE(key.WriteString(u"BrokerAddress", u"127.0.0.1"));
        ASSERT_TRUE(key.WriteDWORD(u"AutoDiscover", 0));
        ASSERT_TRUE(key.WriteDWORD(u"TraceLevel", 0x803F));
        // AgentLog reads from this folder; change the two together.
        ASSERT_TRUE(key.WriteString(u"TraceFileLocation", u"C:\\logs\\"));
        ASSERT_TRUE(key.WriteString(u"InstallLocation", u"C:\\Program Files\\Kestrova\\"));
        ASSERT_TRUE(key.WriteDWORD(u"RpcPort", m_port));
        std::filesystem::create_directories(ToLinuxPath(u"C:\\logs"));
        const std::string pem = ToLinuxPath(kAgentPem);
        std::filesystem::create_directories(std::filesystem::path(pem).parent_path());
        // Without an overwrite option copy_file throws when the target exists, so this relies on a
        // fresh root. The folder made just above also receives the public certificate later, and
        // copy_file creates no folders itself.
        std::filesystem::copy_file(s_pem, pem);
        ASSERT_TRUE(kes::test::AgentClient::WriteSecrets());
    }
    void TearDown() override {
        // The agent's process object goes first, while the root that holds its log and
        // installation still stands.
        m_agent.reset();
        kes::test::ResetSecurityTokens();
        TempRoot::TearDown();
    }

    static std::string AgentLog() {
        // Reads the whole file again on each call, so a polling caller sees new lines. A log that
        // does not exist yet gives an empty text, which a search treats as "not found".
        std::ifstream in(ToLinuxPath(u"C:\\logs\\KestrovaAgent.log"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The agent in debug mode, once it has put its port into the block's header (its listener
    // may still be starting).
    void StartAgent() {
        // env sets the variable for the agent's process alone; the test's own time limits are not
        // changed by it.
        m_agent = std::make_unique<kes::test::PeerProcess>(
            std::vector<std::string>{"/usr/bin/env", "KESTROVA_TIME_SCALE=50", KES_AGENT_PROGRAM, "/debug"});
        ASSERT_TRUE(m_agent->Started());
        std::unique_ptr<CKSDesktopSettings> block;
        ASSERT_TRUE(kes::test::WaitUntil(
            [&] {
                // Until the agent has created the block, opening it gives a null pointer; such an
                // object is thrown away and the next poll tries again. Once opened, the block is
                // kept for the remaining polls.
                if (!block || !block->GetBlock()) block = std::make_unique<CKSDesktopSettings>(false);
                if (!block->GetBlock()) return false;
                // The lock ends with each poll, so the agent can take the mutex between two looks
                // at the port.
                CKSDesktopSettings::BlockLock lock(*block, u"test");
                // Compared with this test's port and not just with zero, so that a header not yet
                // filled in, or holding another number, does not end the wait.
                return block->GetBlock()->rpcPort == m_port;
            },
            60s))
            << AgentLog();
    }
    // The built program, run as this process's account; its exit code.
    static int RunDesktop(const std::string& arguments = "") {
        std::vector<std::string> argv = {KES_DESKTOP_PROGRAM};
        // The text goes over as a single argument; it is not split at blanks.
        if (!arguments.empty()) argv.push_back(arguments);
        return kes::test::RunProgram(argv, nullptr, 60s);
    }

    // For the stub standing in for the agent: the public half the agent would have written.
    static void PlacePublicCertificate() {
        // Needs the folder that SetUp made for the PEM file, since both lie side by side.
        std::filesystem::copy_file(s_agent.certificate, ToLinuxPath(kAgentPublicCertificate),
                                   std::filesystem::copy_options::overwrite_existing);
    }

    static inline std::string s_folder, s_pem;
    static inline kes::test::TestCertificate s_agent;
    std::uint16_t m_port = 0;
    std::unique_ptr<kes::test::PeerProcess> m_agent;
};

TEST_F(DesktopProgram, TheAgentAnswersTheRegistrationWithItsIdentifierAndLogsIt) {
    // A failed ASSERT inside StartAgent only returns from StartAgent. The wrapper ends the test as
    // well, which would otherwise go on without an agent.
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    CKSAgentCommunicator communicator;
    kes::KesSSLClientTrust trust;
    trust.pinnedCertificateFile = kAgentPem;
    communicator.SetTrust(trust);
    communicator.SetAddress(u"127.0.0.1", m_port, 0, 0, true);
    KSAgentRegistration registration;
    // Starts at a value other than 0, so the check for 0 below proves that Register filled it in.
    std::int32_t code = -1;
    CKSString text;
    // Repeated because the port can stand in the block before the listener accepts calls. On
    // failure the message shows the code and text of the last attempt.
    ASSERT_TRUE(kes::test::WaitUntil([&] { return communicator.Register(registration, &code, &text); }, 30s))
        << code << " " << Utf16ToUtf8(static_cast<const WCHAR*>(text)) << AgentLog();
    EXPECT_EQ(code, 0);
    WCHAR id[64] = {};
    CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE);
    // The size is given in bytes: 64 code units of 2 bytes are 128. The zeroed array keeps the
    // text terminated.
    ASSERT_TRUE(key.ReadString(u"AgentID", id, sizeof id));
    // The identifier in the answer has to be the one the agent stored in the registry. Both sides
    // become strings so that contents are compared and not pointers.
    EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(registration.agentId)), std::u16string(id));
    EXPECT_EQ(registration.versionMajor, 2024u);
    EXPECT_FALSE(registration.agentInstanceId.IsEmpty());
    EXPECT_NE(AgentLog().find("Agent.Register(ENABLE_NOTIFICATION(false))"), std::string::npos) << AgentLog();

    // The program itself, as SYSTEM here, registers and then ends: 0 as every way out.
    EXPECT_EQ(RunDesktop(), 0);
    // The exit code does not tell one ending from another, so the log has to show that the program
    // registered first and why it then ended.
    const std::string log = AgentLog();
    EXPECT_NE(log.find("Registered with agent"), std::string::npos) << log;
    EXPECT_NE(log.find("Running as SYSTEM user is not supported"), std::string::npos) << log;
}

// The session programs run as every user and pin the listener's certificate: the agent writes
// its public half (from its PEM file, or made in memory when the installation has none) where
// any account reads it, and the key never goes there.
TEST_F(DesktopProgram, TheAgentWritesThePublicHalfOfItsCertificateForTheProgramsToPin) {
    const std::string written = ToLinuxPath(kAgentPublicCertificate);
    // The order matters: SetUp has placed the PEM file for the first round, and the second round
    // takes it away.
    for (const bool withPem : {true, false}) {
        SCOPED_TRACE(withPem ? "from the PEM file" : "made in memory");
        if (!withPem) {
            // The first agent goes before its files do. The written certificate must be removed
            // too, or the wait for its existence would succeed at once on the file of the first
            // round.
            m_agent.reset();
            std::filesystem::remove(ToLinuxPath(kAgentPem));
            std::filesystem::remove(written);
        }
        ASSERT_NO_FATAL_FAILURE(StartAgent());
        ASSERT_TRUE(kes::test::WaitUntil([&] { return std::filesystem::exists(written); }, 30s)) << AgentLog();
        struct stat st{};
        ASSERT_EQ(::stat(written.c_str(), &st), 0);
        // The mask drops the file type but keeps the special bits, so a set-user-ID bit would fail
        // the check as well. 0644 lets other accounts read and only the owner write.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        std::ifstream in(written, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as the
        // declaration of a function.
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text.find("-----BEGIN CERTIFICATE-----"), 0u) << text;
        EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << text;
        // Only this round has a file to compare with: the output must equal the certificate file
        // byte for byte. A certificate made in memory is checked through the registration below.
        if (withPem) {
            std::ifstream served(s_agent.certificate, std::ios::binary);
            EXPECT_EQ(text, std::string((std::istreambuf_iterator<char>(served)), std::istreambuf_iterator<char>()));
        }
        // Changing to another account takes root, so the check is left out when the tests run as
        // an ordinary user.
        if (::geteuid() == 0) {
            // Comes after the mode check above, so whatever it changes on the path cannot hide a
            // wrong mode set by the agent.
            kes::test::OpenPathToOtherAccounts(written);
            EXPECT_EQ(kes::test::RunAsAccount(65534, [&] {
                          std::ifstream other(written);
                          return other.good() ? 0 : 1;
                      }),
                      0);
        }
        CKSAgentCommunicator communicator;
        kes::KesSSLClientTrust trust;
        // Pins the written file and not the PEM, so the registration succeeds only if the agent
        // serves the certificate it published. In the second round this is the one proof that the
        // two belong together.
        trust.pinnedCertificateFile = kAgentPublicCertificate;
        communicator.SetTrust(trust);
        communicator.SetAddress(u"127.0.0.1", m_port, 0, 0, true);
        KSAgentRegistration registration;
        std::int32_t code = -1;
        CKSString reason;
        EXPECT_TRUE(kes::test::WaitUntil([&] { return communicator.Register(registration, &code, &reason); }, 30s))
            << code << " " << Utf16ToUtf8(static_cast<const WCHAR*>(reason)) << AgentLog();
    }
}

TEST_F(DesktopProgram, AnAgentAnsweringWithAnErrorEndsTheProgramWithZero) {
    kes::test::BrokerStub stub;
    kes::test::BrokerStubOptions options;
    options.certFile = s_agent.certificate;
    options.keyFile = s_agent.key;
    // The code and text given here must come back in the program's log line: 5 and "nope" become
    // "error 5, nope".
    options.scenario = R"({"known_methods": ["Agent.Register"],
                           "methods": {"Agent.Register": [{"result": {"ERROR": 5, "ERROR_TEXT": "nope"}}]}})";
    std::string error;
    ASSERT_TRUE(stub.Start(options, &error)) << error;
    PlacePublicCertificate();
    {
        const std::string path = kes::test::AgentClient::SecretsPath();
        // Replaces the secrets from SetUp with the stub's own, since the stub now stands where the
        // agent would.
        std::ofstream out(path, std::ios::trunc);
        for (const char* name : {"token_prefix", "token_key", "token_iv", "password_prefix", "password_key", "password_iv"})
            out << name << "=" << stub.Secret(name) << "\n";
    }
    // The test plays the agent and creates the block. The object has to live until the program has
    // ended, because the content goes with the last handle.
    CKSDesktopSettings block(true);
    ASSERT_NE(block.GetBlock(), nullptr);
    {
        // Held only while the port is written; were it still held during RunDesktop, the program
        // would have to wait for the mutex.
        CKSDesktopSettings::BlockLock lock(block, u"test");
        block.GetBlock()->rpcPort = stub.Port();
    }
    EXPECT_EQ(RunDesktop(), 0);
    const std::string log = AgentLog();
    EXPECT_NE(log.find("Failed to register with agent, error 5, nope"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to register with agent, exiting"), std::string::npos) << log;
    // One request in all: the program takes an error answer as final and does not register again.
    EXPECT_EQ(stub.Requests().size(), 1u);
}

// The program's classes as an ordinary account in session 7, against the stub as the agent.
class DesktopProgramWindow : public DesktopProgram {
protected:
    void SetUp() override {
        DesktopProgram::SetUp();
        // A failed ASSERT in the base SetUp returns only from there, so it is asked for here
        // before more is built on it.
        if (HasFatalFailure()) return;
        kes::test::BrokerStubOptions options;
        options.certFile = s_agent.certificate;
        options.keyFile = s_agent.key;
        options.scenario = R"({"known_methods": ["Agent.Register"], "methods": {"Agent.Register": [{"result": {
            "MEJXA77E479ZP7C6R": {"$token": {"peer": "AGENT"}}, "AGENT_VERSION": "2024.1.4.0",
            "AGENT_UUID": "00112233445566778899AABBCCDDEEFF", "AGENT_INSTANCE_UUID": "X", "CAPABILITIES": 0, "ERROR": 0}}]}})";
        std::string error;
        ASSERT_TRUE(m_stub.Start(options, &error)) << error;
        PlacePublicCertificate();
        {
            std::ofstream out(kes::test::AgentClient::SecretsPath(), std::ios::trunc);
            for (const char* name : {"token_prefix", "token_key", "token_iv", "password_prefix", "password_key", "password_iv"})
                out << name << "=" << m_stub.Secret(name) << "\n";
        }
        // A member and not a local, so that the block outlasts SetUp and stays there for the
        // running program.
        m_block = std::make_unique<CKSDesktopSettings>(true);
        ASSERT_NE(m_block->GetBlock(), nullptr);
        {
            CKSDesktopSettings::BlockLock lock(*m_block, u"test");
            m_block->GetBlock()->rpcPort = m_stub.Port();
        }
        // The session exists before its program starts, and its number and user match the session
        // variable and account given to the process below.
        ASSERT_TRUE(test::AddSession(test::MakeSession(7, u"RDP-Tcp#7", WTSActive, u"nobody", u"", WTS_PROTOCOL_TYPE_RDP)));
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        m_program = std::make_unique<kes::test::PeerProcess>(std::vector<std::string>{
            "/usr/bin/env", "KESTROVA_SESSION_ID=7", KES_DESKTOP_APP_PEER, "nobody", std::to_string(nobody->pw_uid)});
        // The tests send a message or end the session right after SetUp. Waiting for this line
        // keeps them from doing so before the program is up.
        ASSERT_TRUE(kes::test::WaitUntil([] { return AgentLog().find("Kestrova Desktop initialized") != std::string::npos; }, 60s))
            << AgentLog() << m_program->Output();
    }
    void TearDown() override {
        // The program ends before the block and the stub it uses are taken away.
        m_program.reset();
        m_block.reset();
        m_stub.Stop();
        DesktopProgram::TearDown();
    }
    // The installer's part: the registered message broadcast in session 7.
    static std::string Broadcast(const std::string& wParam, const std::string& lParam) {
        std::string out;
        // Posts from the same session number as the program's. The exit code is dropped, so
        // callers judge by what the program does.
        kes::test::RunProgram({"/usr/bin/env", "KESTROVA_SESSION_ID=7", KES_MESSAGE_POSTER, "broadcast",
                               "KSDesktopMutex_8E31E6628E974a2e9DEFA954D253DE4E", wParam, lParam},
                              &out);
        return out;
    }

    kes::test::BrokerStub m_stub;
    std::unique_ptr<CKSDesktopSettings> m_block;
    std::unique_ptr<kes::test::PeerProcess> m_program;
};

TEST_F(DesktopProgramWindow, TheSetupsRegisteredMessageFromAnotherProcessEndsTheProgram) {
    // The values are told apart in the window's own tests; here they cross from another process.
    Broadcast("5055", "4320");
    Broadcast("5055", "4321");
    EXPECT_EQ(m_program->WaitForExit(60s), 0) << m_program->Output();
    const std::string log = AgentLog();
    const std::size_t at = log.find("Kestrova Agent Setup initiated shutdown");
    ASSERT_NE(at, std::string::npos) << log;
    // The search goes on one character after the first hit, so it finds any second line. Two
    // broadcasts may leave just one.
    EXPECT_EQ(log.find("Kestrova Agent Setup initiated shutdown", at + 1), std::string::npos);
    EXPECT_NE(log.find("OnExit: enter"), std::string::npos);
}

TEST_F(DesktopProgramWindow, TheLogoffOfItsSessionEndsTheProgram) {
    ASSERT_TRUE(test::LogOffSession(7));
    EXPECT_EQ(m_program->WaitForExit(60s), 0) << m_program->Output();
    // The exit code is 0 here as after the setup's message; the log line with its reason tells the
    // two endings apart.
    EXPECT_NE(AgentLog().find("Desktop session is being ended, reason 0x80000000"), std::string::npos) << AgentLog();
}

// Two ordinary accounts' programs in two sessions beside the real agent, which the test calls
// as the broker.
class DesktopProgramAccounts : public DesktopProgram {
protected:
    void SetUp() override {
        DesktopProgram::SetUp();
        if (HasFatalFailure()) return;
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteString(u"BrokerAddress", u"127.0.0.1"));
        const std::string keys = ToLinuxPath(u"C:\\Program Files\\Kestrova\\certs");
        std::filesystem::create_directories(keys);
        // The file is named after the BrokerAddress value. The temporary stream closes at the end
        // of the statement, so the key is completely written before the agent starts.
        std::ofstream(keys + "/127.0.0.1.pem") << kes::test::AgentClient::BrokerPublicKeyPem();
        win::detail::PrinterRecord p1, p2;
        p1.name = u"\\\\SRV\\P1";
        p2.name = u"\\\\SRV\\P2";
        ASSERT_TRUE(test::SetPrintServerPrinters({p1, p2}));
        ASSERT_TRUE(key.WriteDWORD(u"SignOnEnabled", 1));
        // The console is session 7 with nobody on it before the agent starts.
        ASSERT_TRUE(test::AddSession(test::MakeSession(7, u"Console", WTSActive, u"nobody", u"", WTS_PROTOCOL_TYPE_CONSOLE)));
        ASSERT_TRUE(test::SetConsoleSession(7));
        // Last, so that the agent starts with registry values, key, printers and console in place.
        ASSERT_NO_FATAL_FAILURE(StartAgent());
    }
    void TearDown() override {
        // The session programs end before the base class stops the agent they are registered with.
        m_programs.clear();
        DesktopProgram::TearDown();
    }
    // The program of an account in its session; its domain as it logs it.
    std::string StartProgram(const char* account, DWORD session) {
        const passwd* pw = ::getpwnam(account);
        // An EXPECT with a return, because ASSERT macros only work in functions that return void.
        EXPECT_NE(pw, nullptr);
        if (!pw) return "";
        // Kept in starting order: the first program started is m_uids[0], the second m_uids[1].
        m_uids.push_back(pw->pw_uid);
        // Session 7 was already added as the console; another number, such as 8, gets a remote
        // session here.
        if (!test::Sessions().Find(session)) {
            EXPECT_TRUE(test::AddSession(test::MakeSession(session, u"RDP-Tcp#" + Utf8ToUtf16(std::to_string(session)),
                                                           WTSActive, Utf8ToUtf16(account), u"", WTS_PROTOCOL_TYPE_RDP)));
        }
        m_programs.push_back(std::make_unique<kes::test::PeerProcess>(std::vector<std::string>{
            "/usr/bin/env", "KESTROVA_SESSION_ID=" + std::to_string(session), KES_DESKTOP_APP_PEER, account,
            std::to_string(pw->pw_uid)}));
        const std::string running = std::string("Running as '") + account + "@";
        std::string domain;
        EXPECT_TRUE(kes::test::WaitUntil(
            [&] {
                const std::string log = AgentLog();
                const std::size_t at = log.find(running);
                if (at == std::string::npos) return false;
                const std::size_t start = at + running.size();
                // Takes what stands between the @ and the closing quote: from "Running as
                // 'nobody@HOST'" it cuts "HOST". The agent's calls must name the user with this
                // same domain.
                domain = log.substr(start, log.find('\'', start) - start);
                return true;
            },
            60s))
            << AgentLog();
        return domain;
    }
    kes::test::Json SetPrinters(const std::string& user, const std::string& domain, const std::string& printer) {
        kes::test::AgentClient client(m_port);
        kes::test::AgentCall call;
        call.method = "Server.Config.Set";
        // The names are pasted in unescaped, so a caller passes the printer already escaped for
        // JSON.
        call.membersJson = R"({"CALL_GUID": "G", "USERNAME": ")" + user + R"(", "DOMAIN": ")" + domain +
                           R"(", "PRINTER_LIST": [{"FQNAME": ")" + printer + R"(", "DEFAULT": true}]})";
        return client.Reply(call);
    }

    std::vector<std::unique_ptr<kes::test::PeerProcess>> m_programs;
    std::vector<unsigned> m_uids;
};

TEST_F(DesktopProgramAccounts, EachAccountsProgramConnectsOnlyItsOwnPrinters) {
    const std::string nobody = StartProgram("nobody", 7);
    const std::string daemon = StartProgram("daemon", 8);
    ASSERT_FALSE(nobody.empty());
    ASSERT_FALSE(daemon.empty());
    // The raw literal is JSON text: four backslashes stand for two and two for one, which gives
    // \\srv\p1. The lower case is deliberate input: the connection below carries the print
    // server's spelling, \\SRV\P1.
    EXPECT_EQ(SetPrinters("nobody", nobody, R"(\\\\srv\\p1)")["ERROR"].Int(), 0) << AgentLog();
    EXPECT_EQ(SetPrinters("daemon", daemon, R"(\\\\srv\\p2)")["ERROR"].Int(), 0) << AgentLog();
    // A reply without error does not yet mean connected, so both accounts are polled. Comparing
    // with a list of one entry also proves that neither program connected the other's printer.
    EXPECT_TRUE(kes::test::WaitUntil(
        [&] {
            return test::PrinterConnections(m_uids[0]) == std::vector<std::u16string>{u"\\\\SRV\\P1"} &&
                   test::PrinterConnections(m_uids[1]) == std::vector<std::u16string>{u"\\\\SRV\\P2"};
        },
        60s))
        << AgentLog();
    EXPECT_EQ(test::AccountDefaultPrinter(m_uids[0]), u"\\\\SRV\\P1");
    EXPECT_EQ(test::AccountDefaultPrinter(m_uids[1]), u"\\\\SRV\\P2");
}

// The broker's lock of the console: the agent asks the console user's program, which locks and
// answers through the block well before the agent gives up (15000 ms) and disconnects.
TEST_F(DesktopProgramAccounts, TheBrokersLockOfTheConsoleIsDoneByTheSessionsProgram) {
    // The domain is not needed here; a non-empty one shows that the program has reached its log
    // line and can be asked.
    ASSERT_FALSE(StartProgram("nobody", 7).empty());
    kes::test::AgentClient client(m_port);
    kes::test::AgentCall call;
    call.method = "TS.Desktop.Lock";
    call.membersJson = R"({"CALL_GUID": "G"})";
    const auto start = std::chrono::steady_clock::now();
    const kes::test::Json reply = client.Reply(call);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply["ERROR"].Int(), 0) << AgentLog();
    EXPECT_LT(took, 10s);
    // Exactly one lock, and in session 7.
    EXPECT_EQ(test::WorkstationLocks(), std::vector<DWORD>{7});
    ASSERT_NE(test::Sessions().Find(7), nullptr);
    EXPECT_TRUE(test::Sessions().Find(7)->locked);
    EXPECT_EQ(test::Sessions().Find(7)->state, WTSActive);  // not disconnected
    EXPECT_EQ(AgentLog().find("Timeout waiting for lock"), std::string::npos);
}

}  // namespace

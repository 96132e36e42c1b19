// The broker's "Agent." methods that look after the agent itself, through the running agent
// over TLS with the broker's client (tests/peers/agent_client.py).
#include "agent/core/RpcAgentLogMethods.h"

#include "agent/core/RunningAgent_test.h"
#include "agent/core/KSAgent.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "platform/file/Path.h"
#include "platform/rt/Module.h"
#include "platform/text/Text.h"
#include "shared/broker/rpc/KSPublicKeyStore.h"
#include "shared/broker/rpc/KSRpcArgs.h"
#include "shared/broker/rpc/KSSecurityToken.h"
#include "shared/broker/transport/KesSSL.h"
#include "shared/foundation/KSRegistry.h"
#include "support/AgentClient.h"
#include "support/BrokerStub.h"
#include "support/CapturedLog.h"
#include "support/Json.h"
#include "support/NetPeers.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

namespace {

using namespace win;
using kes::Log;
using kes::test::AgentCall;
using kes::test::AgentClient;
using kes::test::Json;

// The agent's own log as it names it. The tests replace this file on disk through ToLinuxPath, so
// it has to be the file that the running agent reads for "Agent.Log.Get".
constexpr const char16_t* kLogFile = u"C:\\logs\\test.log";

// Replies are compared as text, so the expected strings in the tables must be spelled in this
// canonical form, without spaces, as in {"ERROR":0}.
std::string Canon(const Json& value) { return kes::test::CanonicalJson(value); }

class AgentLogMethodsTest : public kes::test::RunningAgentTest {
protected:
    // Ends any hiding of zlib.dll that a test switched on, so a test that stops halfway does not
    // leave the library hidden for the next one.
    void AfterAgentStopped() override { test::HideBuiltin("zlib.dll", nullptr, false); }

    // The agent listening on a free port with the broker's key stored, as a running agent is.
    void StartAgent() {
        // ASSERT_TRUE returns from the function it stands in, so this helper has to return void.
        // The agent is prepared before it listens.
        ASSERT_TRUE(PrepareAgent());
        ASSERT_TRUE(StartListening());
    }
    // Sends one call through a client made just for it. The port is the one that StartAgent
    // opened, so that has to run first; the members are the text of one JSON object.
    Json Reply(const std::string& method, const std::string& members) const {
        AgentCall call;
        call.method = method;
        call.membersJson = members;
        return AgentClient(m_port).Reply(call);
    }
};

// Pins how MESSAGE and LEVEL are read. A number as MESSAGE counts as empty, the text is trimmed,
// and braces such as "{} {0}" come out unchanged, so the message is not used as a format. A level
// that is not known, "inf" in small letters or the number 8, still answers ERROR 0 but writes no
// line.
TEST_F(AgentLogMethodsTest, TheBrokersLineIsWrittenOnceAtItsLevel) {
    StartAgent();
    const struct {
        const char* members;
        const char* reply;
        const char* line;  // the one EXTRN line written, or none
    } cases[] = {
        {R"({"CALL_GUID":"G1"})", R"({"ERROR":104,"ERROR_TEXT":"Nothing to log"})", nullptr},
        {R"({"MESSAGE":"   "})", R"({"ERROR":104,"ERROR_TEXT":"Log message is empty"})", nullptr},
        {R"({"MESSAGE":7})", R"({"ERROR":104,"ERROR_TEXT":"Log message is empty"})", nullptr},
        {R"({"MESSAGE":"abc"})", R"({"ERROR":0})", "INF: EXTRN: abc"},
        {R"({"MESSAGE":"  {} {0} ","LEVEL":"ERR"})", R"({"ERROR":0})", "ERR: EXTRN: {} {0}"},
        {R"({"MESSAGE":"w","LEVEL":"WRN"})", R"({"ERROR":0})", "WRN: EXTRN: w"},
        {R"({"MESSAGE":"t","LEVEL":"TRC"})", R"({"ERROR":0})", "TRC: EXTRN: t"},
        {R"({"MESSAGE":"d","LEVEL":"DIG"})", R"({"ERROR":0})", "DIG: EXTRN: d"},
        {R"({"MESSAGE":"abc","LEVEL":"inf"})", R"({"ERROR":0})", nullptr},
        {R"({"MESSAGE":"abc","LEVEL":8})", R"({"ERROR":0})", nullptr},
        // A forged second line stays inside the first (XML turns the CR LF into LF on the way).
        {R"({"MESSAGE":"a\r\n12/31/24 00:00:00.000 ERR: forged\tx"})", R"({"ERROR":0})",
         R"(INF: EXTRN: a\n12/31/24 00:00:00.000 ERR: forged\tx)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        // Drops what earlier cases logged, so the count of EXTRN lines below belongs to this case
        // alone.
        m_log->Take();
        EXPECT_EQ(Canon(Reply("Agent.Log", c.members)), c.reply);
        const std::vector<std::string> lines = m_log->Containing("EXTRN: ");
        if (!c.line) {
            // The streamed part is evaluated only when the expectation fails, so front() is not
            // reached while the list is empty.
            EXPECT_TRUE(lines.empty()) << lines.front();
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        // Only the end of the line is compared, as its beginning differs from run to run: for
        // "INF: EXTRN: abc" these are the last 15 characters.
        EXPECT_EQ(lines[0].substr(lines[0].size() - std::string(c.line).size()), c.line);
        // rfind with position 0 matches at the start of the line only. The forged time stamp may
        // stand inside a line, but no line may begin with it.
        for (const std::string& line : m_log->Lines()) EXPECT_NE(line.rfind("12/31/24 00:00:00.000", 0), 0u) << line;
    }
    // The frame's trace scope runs for the method.
    EXPECT_FALSE(m_log->Containing("Agent.Log: enter").empty());
}

// Bytes that compress, but not to nothing.
std::string LogBytes(std::size_t size, unsigned seed) {
    // The seed fixes the whole sequence, so a failing case can be repeated with the same bytes.
    // The text has 13 characters, and the remainder by 13 leaves out its closing zero.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>("abcdefghij \r\n"[random() % 13]);
    return bytes;
}

TEST_F(AgentLogMethodsTest, TheLogsEndComesBackCompressed) {
    StartAgent();
    const std::string path = ToLinuxPath(kLogFile);
    // The sizes lie around the limit of 5242880 bytes. Of 6 MiB, which is 6291456 bytes, the first
    // 1048576 must be missing; with one byte more than the limit just the first byte is. At or
    // below the limit the whole file comes back.
    const struct {
        const char* what;
        std::size_t size;
        std::size_t sent;  // the file's last bytes expected
    } cases[] = {
        {"6 MiB", 6 * 1024 * 1024, KS_LOG_GET_MAX_BYTES},
        {"exactly the most", KS_LOG_GET_MAX_BYTES, KS_LOG_GET_MAX_BYTES},
        {"one byte more", KS_LOG_GET_MAX_BYTES + 1, KS_LOG_GET_MAX_BYTES},
        {"a few lines", 300, 300},
    };
    // Each case gets its own seed, so bytes left over from the case before would not compare
    // equal.
    unsigned seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = LogBytes(c.size, seed++);
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the agent is asked for it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        // Logging stays on, but writes nothing, so the file is as written during the call.
        m_log->Log().levelMask = 0;
        const Json reply = Reply("Agent.Log.Get", R"({"CALL_GUID":"G2"})");
        ASSERT_TRUE(reply.IsObject()) << Canon(reply);
        EXPECT_EQ(reply.Members().size(), 1u) << "no ERROR in a success reply";
        // JSON has no binary type, so the client shows the member's bytes as base64 text under
        // "$base64".
        const std::string packed = reply["LOG_TGZ"]["$base64"].Str();
        ASSERT_FALSE(packed.empty());

        // zlib's own decompression gives back the file's end.
        const std::string packedFile = RootPath() + "/log.b64";
        const std::string expectedFile = RootPath() + "/expected";
        // Both sides go to Python through files, because megabytes of text do not fit into a
        // program argument.
        std::ofstream(packedFile, std::ios::binary | std::ios::trunc) << packed;
        // The start is the size less the bytes sent: 6291456 - 5242880 = 1048576 for the first
        // case, and 0 for the 300 bytes of the last.
        std::ofstream(expectedFile, std::ios::binary | std::ios::trunc) << bytes.substr(bytes.size() - c.sent);
        std::string output;
        // zlib.decompress with its default settings accepts a zlib stream only, so this also pins
        // the format: in spite of the member's name, the data is neither gzip nor a tar archive.
        // On a difference the script prints both lengths.
        EXPECT_EQ(kes::test::RunProgram({"/usr/bin/python3", "-c",
                                         "import base64, sys, zlib\n"
                                         "data = zlib.decompress(base64.b64decode(open(sys.argv[1], 'rb').read()))\n"
                                         "expected = open(sys.argv[2], 'rb').read()\n"
                                         "print('same' if data == expected else 'differ %d %d' % (len(data), len(expected)))\n",
                                         packedFile, expectedFile},
                                        &output),
                  0);
        EXPECT_EQ(output, "same\n");
        // The lock was given back: lines are written again.
        m_log->Log().levelMask = Log::kInf;
        // The seed has already moved on, so the first case writes "after 2", the second "after 3".
        // The captured log is not emptied between cases, and the changing number is what keeps the
        // count at one.
        Log::Inf(u"after {}", seed);
        EXPECT_EQ(m_log->Containing("INF: after " + std::to_string(seed)).size(), 1u);
    }
}

TEST_F(AgentLogMethodsTest, LogFailuresAnswerWithTheirCodes) {
    StartAgent();
    const std::string path = ToLinuxPath(kLogFile);
    // How often zlib.dll was loaded before the calls. The load made here to get a handle counts
    // too, hence the 1 taken off.
    const long zlibLoads = [] {
        HMODULE zlib = LoadLibraryW(u"zlib.dll");
        const long loads = test::LoadCount(zlib);
        FreeLibrary(zlib);
        return loads - 1;
    }();
    // Each case breaks one step of the method: logging switched off, zlib missing, the file
    // missing, the file empty. The last one answers with a bare code and no text.
    const struct {
        const char* what;
        bool fileExists;
        bool loggingOn;
        bool hideZlib;
        const char* reply;
    } cases[] = {
        // A missing file would be answered 1000 if it were opened.
        {"logging off", false, false, false, R"({"ERROR":110,"ERROR_TEXT":"Log is not enabled"})"},
        {"no zlib", true, true, true, R"({"ERROR":1000,"ERROR_TEXT":"Unable to load zip library, error 126"})"},
        {"no file", false, true, false, R"({"ERROR":1000,"ERROR_TEXT":"Failed to open log file for reading, error 2"})"},
        {"an empty file", true, true, false, R"({"ERROR":138})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removed first in each case, so that only fileExists decides whether the method finds a
        // file.
        std::filesystem::remove(path);
        // Opening with trunc is what creates the empty file; nothing is written to it.
        if (c.fileExists) std::ofstream(path, std::ios::binary | std::ios::trunc).flush();
        // With no level on, the agent's own lines cannot create or fill the file during the call.
        // That is separate from "enabled", which is the switch the method answers 110 for.
        m_log->Log().levelMask = 0;
        m_log->Log().enabled = c.loggingOn;
        test::HideBuiltin("zlib.dll", nullptr, c.hideZlib);
        EXPECT_EQ(Canon(Reply("Agent.Log.Get", "{}")), c.reply);
        // Shown again before the check below, which has to load zlib itself.
        test::HideBuiltin("zlib.dll", nullptr, false);
        m_log->Log().enabled = true;
        // zlib is unloaded again, and the lock is free.
        HMODULE zlib = LoadLibraryW(u"zlib.dll");
        // The load just made accounts for the 1. A method that returned early without unloading
        // zlib would make the count higher.
        EXPECT_EQ(test::LoadCount(zlib), zlibLoads + 1);
        FreeLibrary(zlib);
        m_log->Log().levelMask = Log::kInf;
        Log::Inf(u"after {}", c.what);
        EXPECT_EQ(m_log->Containing(std::string("INF: after ") + c.what).size(), 1u);
    }
}

TEST_F(AgentLogMethodsTest, PortCheckConnectsToTheNamedPort) {
    StartAgent();
    // A listener on a port that the system picks, which it prints as one line such as "port
    // 41234". It closes each connection at once, since the check needs no more than a connect.
    kes::test::PeerProcess listener({"/usr/bin/python3", "-c",
                                     "import socket\n"
                                     "s = socket.socket()\n"
                                     "s.bind(('127.0.0.1', 0))\n"
                                     "s.listen(16)\n"
                                     "print('port', s.getsockname()[1], flush=True)\n"
                                     "while True:\n"
                                     "    s.accept()[0].close()\n"});
    // Waiting for the line end makes sure the whole number has arrived before it is read.
    ASSERT_TRUE(listener.WaitForOutput("\n", std::chrono::seconds(30))) << listener.Output();
    const int port = std::stoi(listener.Output().substr(listener.Output().find(' ') + 1));
    const std::uint16_t closed = kes::test::ClosedPort("127.0.0.1");
    const std::string p = std::to_string(port);
    // 10061 is the Windows code for a refused connection, so the reply must carry the Windows
    // number and not the errno of the system below.
    const std::string refused = R"({"ERROR":121,"ERROR_TEXT":"Port check on '127.0.0.1:)" + std::to_string(closed) +
                                R"(' returned windows system error 10061"})";
    const std::string invalid = R"({"ERROR":104,"ERROR_TEXT":"Invalid parameters"})";
    // PORT is taken as a number or as text, and ADDRESS is trimmed. A number is cut to 16 bits:
    // 41234 + 65536 = 106770 still reaches port 41234. A blank, absent or non-text ADDRESS and an
    // absent PORT all answer 104.
    const struct {
        std::string members;
        std::string reply;
    } cases[] = {
        {R"({"ADDRESS":"127.0.0.1","PORT":)" + p + "}", R"({"ERROR":0})"},
        {R"({"ADDRESS":" 127.0.0.1 ","PORT":")" + p + R"("})", R"({"ERROR":0})"},
        {R"({"ADDRESS":"127.0.0.1","PORT":)" + std::to_string(port + 65536) + "}", R"({"ERROR":0})"},
        {R"({"ADDRESS":"127.0.0.1","PORT":)" + std::to_string(closed) + "}", refused},
        {R"({"ADDRESS":"127.0.0.1","PORT":")" + std::to_string(closed) + R"("})", refused},
        {R"({"ADDRESS":"  ","PORT":)" + p + "}", invalid},
        {R"({"ADDRESS":5,"PORT":)" + p + "}", invalid},
        {R"({"PORT":)" + p + "}", invalid},
        {R"({"ADDRESS":"127.0.0.1"})", invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        EXPECT_EQ(Canon(Reply("Agent.PortCheck", c.members)), c.reply);
    }
    // The log is not emptied between the cases, so these lines may come from any of them.
    EXPECT_TRUE(m_log->Has("WRN", "Invalid broker address('') specified"));
    EXPECT_TRUE(m_log->Has("DIG", "Agent.PortCheck(ADDRESS)"));
    EXPECT_TRUE(m_log->Has("DIG", "Agent.PortCheck(PORT)"));
    // The refusal is a result, traced, not an error line.
    EXPECT_TRUE(m_log->Has("TRC", "Response: 121, Port check on '127.0.0.1:" + std::to_string(closed)));
}

TEST_F(AgentLogMethodsTest, VersionAndStatsReplies) {
    StartAgent();
    // No security token in the version's reply.
    EXPECT_EQ(Canon(Reply("Agent.Version", R"({"CALL_GUID":"G3"})")),
              R"({"AGENT_VERSION":"2024.1.4.0","ERROR":0,"PRODUCT_ID":1})");
    EXPECT_TRUE(m_log->Has("DIG", "Agent.Version(AGENT_VERSION 2024.1.4.0)"));

    const auto start = std::chrono::steady_clock::now();
    const Json stats = Reply("Agent.Stats", "{}");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));  // the CPU sample's second
    ASSERT_TRUE(stats.IsObject()) << Canon(stats);
    EXPECT_EQ(stats["ERROR"].Int(), 0);
    // Unlike the version's reply, this one does carry the security token.
    EXPECT_TRUE(stats[KS_SECURITY_TOKEN_MEMBER].IsObject()) << Canon(stats);
    EXPECT_EQ(stats["NETWORK_DOWNLOAD_SPEED"].GetType(), Json::Type::Number);
    EXPECT_EQ(stats["NETWORK_UPLOAD_SPEED"].GetType(), Json::Type::Number);
    ASSERT_TRUE(stats["PROCESS_LIST"].IsArray());
    ASSERT_FALSE(stats["PROCESS_LIST"].Items().empty());
    bool self = false;
    // The agent runs inside the test process, so the list must hold this process's own id. Each
    // entry is also checked for its four members.
    for (const Json& process : stats["PROCESS_LIST"].Items()) {
        for (const char* member : {"NAME", "PID", "RAM_USAGE", "CPU_PERCENT"})
            EXPECT_FALSE(process[member].IsNull()) << member << " in " << Canon(process);
        if (process["PID"].Int() == ::getpid()) self = true;
    }
    EXPECT_TRUE(self) << "this process is in the list";
}

TEST_F(AgentLogMethodsTest, UpgradeChecksItsMembersAndPassesTheDownloadFailureOn) {
    // Ports below 1024 normally need root, and the expected error text below names port 443, so
    // another port would not do.
    if (::geteuid() != 0) GTEST_SKIP() << "the stub broker needs port 443";
    kes::test::BrokerStub stub;
    kes::test::BrokerStubOptions options;
    options.address = "auto";
    options.port = 443;
    ASSERT_TRUE(stub.Start(options));
    {
        // The block closes the key before the agent starts. The address and the CA file must be
        // stored by then, for the agent to reach the stub and accept its certificate.
        CKSRegistry key(kes::test::kAgentParametersKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteString(u"BrokerAddress", Utf8ToUtf16(stub.Address()).c_str()));
        ASSERT_TRUE(key.WriteString(u"BrokerCAFile", ToWindowsPath(stub.CaFile()).c_str()));
    }
    StartAgent();
    // No members at all answers 103, members without SOURCE_URL 104. The third case gets as far as
    // the download, and the stub's 404 comes back inside error 112. The reply is a std::string
    // because the stub's address is known only at run time.
    const struct {
        const char* members;
        std::string reply;
    } cases[] = {
        {"{}", R"({"ERROR":103,"ERROR_TEXT":"Invalid number of parameters specified"})"},
        {R"({"ALLOW_REBOOT":true})", R"({"ERROR":104,"ERROR_TEXT":"Invalid parameters"})"},
        {R"({"SOURCE_URL":"/files/missing.exe","ALLOW_REBOOT":true})",
         R"({"ERROR":112,"ERROR_TEXT":"Unable to retrieve Kestrova Agent setup file()" + stub.Address() +
             R"(:443///files/missing.exe), error 404, Not Found"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        EXPECT_EQ(Canon(Reply("Agent.Upgrade", c.members)), c.reply);
    }
    EXPECT_TRUE(m_log->Has("DIG", "Agent.Upgrade(SOURCE_URL)"));
    EXPECT_TRUE(m_log->Has("DIG", "Agent.Upgrade(BROKER_ADDRESS '" + stub.Address() +
                                      "', SOURCE_URL '/files/missing.exe', ALLOW_REBOOT 'true')"));
    stub.Stop();
}

}  // namespace

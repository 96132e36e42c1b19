/*
 * Drives CKSBrokerCommunicator and CKSBrokerCall against scripted stub brokers, then compares what
 * the caller gets back with what the stub recorded. A typical test sets a scenario, invokes a
 * method through a call frame, and checks the return value, the code and text outs, and the
 * recorded requests. Where the behaviour shows in the trace or dump text, a LogFile points the
 * process-wide log at a file for the life of the test. Later tests cover the version page, the
 * rules for changing the address, and discovery, which has its own fixture with two stubs and a
 * DNS server.
 */
#include "shared/broker/calls/KSBrokerCommunicator.h"

#include "platform/file/Path.h"
#include "platform/net/IpHelper.h"
#include "shared/broker/transport/KSHttp.h"
#include "shared/broker/rpc/KSRpcValue.h"
#include "shared/logging/Log.h"
#include "support/BrokerStub.h"
#include "support/NetPeers.h"

#include <gtest/gtest.h>

#include <xmlrpc-c/base.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using kes::test::BrokerStub;
using kes::test::BrokerStubOptions;
using kes::test::BrokerStubTest;
using kes::test::Json;
using kes::test::RequestMember;

// Each header is a name and value pair; the first whose name matches exactly, letter case
// included, wins. A missing header gives "(none)", so a failed comparison shows the absence rather
// than an empty string.
std::string Header(const Json& request, const std::string& name) {
    for (const auto& h : request["headers"].Items())
        if (h[0].Str() == name) return h[1].Str();
    return "(none)";
}

std::string Narrow(const CKSString& text) { return text.ToStdString(); }

// The stub gives a host path, while the trust wants the Windows form, hence the conversion.
kes::KesSSLClientTrust TrustOf(const std::string& caFile) {
    kes::KesSSLClientTrust trust;
    trust.caFile = win::ToZPath(caFile);
    return trust;
}

// The process log in a file of the test's root, at the given levels.
class LogFile {
public:
    explicit LogFile(std::uint32_t mask) : m_log(kes::Log::Instance()) {
        std::filesystem::create_directories(win::ToLinuxPath(u"C:\\logs"));
        m_log->SetFileName(u"C:\\logs\\endpoint.log");
        m_log->levelMask = mask;
        m_log->obfuscation = false;
        m_log->enabled = true;
    }
    // Logging stops before the file name is cleared. The mask goes back to a fixed set of errors,
    // warnings and information, not to whatever it held before the constructor ran.
    ~LogFile() {
        m_log->enabled = false;
        m_log->levelMask = kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf;
        m_log->SetFileName(u"");
    }
    // Reads the file anew at each call, so the result holds what has reached the file by then.
    // Binary mode keeps the line ends as they were written.
    std::string Text() const {
        std::ifstream in(win::ToLinuxPath(u"C:\\logs\\endpoint.log"), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The bytes of every hex dump that follows a line containing `title`.
    std::vector<std::string> Dumps(const std::string& title) const {
        // Works as a two-state scan: a line with the title opens a new, empty dump, and the
        // following lines add bytes as long as they contain " |". The first line without that bar
        // ends the dump. A title with no hex lines after it therefore still yields one empty
        // string, and the vector's size counts the titles that opened a dump.
        std::vector<std::string> dumps;
        std::istringstream lines(Text());
        std::string line;
        bool inDump = false;
        while (std::getline(lines, line)) {
            // Text() keeps carriage returns, and getline removes just the line feed.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!inDump) {
                if (line.find(title) != std::string::npos) {
                    inDump = true;
                    dumps.emplace_back();
                }
                continue;
            }
            // The first bar separates the hex from the readable column, so a bar among the
            // readable characters does no harm. For "3C 6E | <n" the hex part is "3C 6E".
            const std::size_t bar = line.find(" |");
            if (line.empty() || bar == std::string::npos) {
                inDump = false;
                continue;
            }
            // Groups may hold one byte or several: "3C6E" is cut into 3C and 6E, giving the
            // characters "<n". Joining the bytes of all lines lets a test find a word that the
            // dump broke across two lines.
            std::istringstream hex(line.substr(0, bar));
            std::string group;
            while (hex >> group)
                for (std::size_t i = 0; i + 1 < group.size(); i += 2)
                    dumps.back().push_back(static_cast<char>(std::stoi(group.substr(i, 2), nullptr, 16)));
        }
        return dumps;
    }

private:
    // Holding a share keeps the log alive until the destructor has put its settings back.
    std::shared_ptr<kes::Log> m_log;
};

// A serialised call, as the call frame makes it.
std::string SerialisedCall(const char* method, xmlrpc_value* members) {
    // The array takes its own reference to members, so releasing params at the end leaves the
    // caller's reference intact, and the caller must still release it. The text is copied with its
    // explicit size before the block is freed.
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value* params = xmlrpc_array_new(&env);
    xmlrpc_array_append_item(&env, params, members);
    xmlrpc_mem_block* block = XMLRPC_MEMBLOCK_NEW(char, &env, 0);
    xmlrpc_serialize_call(&env, block, method, params);
    std::string text(XMLRPC_MEMBLOCK_CONTENTS(char, block), XMLRPC_MEMBLOCK_SIZE(char, block));
    XMLRPC_MEMBLOCK_FREE(char, block);
    xmlrpc_DECREF(params);
    xmlrpc_env_clean(&env);
    return text;
}

// A client-form communicator pointed at the fixture's stub, trusting the stub's CA.
class BrokerCallTest : public BrokerStubTest {
protected:
    // The base fixture must run first because it provides the stub whose CA file, address and port
    // are used here. The time to live is 0, so the address does not expire during a test.
    void SetUp() override {
        BrokerStubTest::SetUp();
        communicator = std::make_unique<CKSBrokerCommunicator>(nullptr, false, false);
        communicator->SetTrust(TrustOf(Stub().CaFile()));
        communicator->SetAddress(CKSString(Stub().Address()), Stub().Port(), 0, 0, false);
    }
    // The communicator goes before the stub it points at.
    void TearDown() override {
        communicator.reset();
        BrokerStubTest::TearDown();
    }
    // The results of one Invoke, with the text narrowed for comparison.
    struct Outcome {
        bool ok;
        std::int32_t code;
        std::string text;
    };
    // Both outs start with values no test expects, -12345 and "stale". A passing check of 0 and an
    // empty text thus proves that Invoke wrote them on success too, rather than leaving them
    // alone.
    Outcome Call(const char* method) {
        CKSBrokerCall call(*communicator, u" test");
        Outcome out{false, -12345, "stale"};
        CKSString text(u"stale");
        out.ok = call.Invoke(method, &out.code, &text);
        out.text = Narrow(text);
        return out;
    }
    std::unique_ptr<CKSBrokerCommunicator> communicator;
};

// Checks the whole round trip: the outs and the reply on the caller's side, then the transport,
// the headers and the member order as the stub recorded them.
TEST_F(BrokerCallTest, ACallSendsItsMembersThenCallGuidAndReadsTheReply) {
    ASSERT_TRUE(Stub().SetScenario(R"({"methods": {"Quillane.get_policy": [
        {"result": {"ERROR": 0, "POLICY": "p1"}}]}})"));
    // Declared outside the block because the id is compared with the stub's record after the call
    // object is gone.
    CKSString callId;
    {
        CKSBrokerCall call(*communicator, u" Quillane.get_policy");
        callId = call.GetCallId();
        call.Request().SetString(u"USER", u"anna");
        call.Request().SetInt(u"COUNT", 3);
        std::int32_t code = -1;
        CKSString text(u"stale");
        ASSERT_TRUE(call.Invoke("Quillane.get_policy", &code, &text)) << code << " " << Narrow(text);
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(text.IsEmpty());
        CKSRpcValue policy = call.Reply().GetMember(u"POLICY");
        ASSERT_NE(policy.GetString(), nullptr);
        EXPECT_EQ(std::u16string(policy.GetString()), u"p1");
    }
    // An id is exactly seven hexadecimal digits in upper case.
    EXPECT_TRUE(std::regex_match(Narrow(callId), std::regex("[0-9A-F]{7}"))) << Narrow(callId);

    auto requests = Stub().Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_TRUE(r["tls"].Bool());
    EXPECT_EQ(r["http_method"].Str(), "POST");
    EXPECT_EQ(r["path"].Str(), "/RPC2");
    EXPECT_EQ(r["method"].Str(), "Quillane.get_policy");
    EXPECT_EQ(Header(r, "User-Agent"), "KestrovaClient");
    EXPECT_EQ(Header(r, "Content-Type"), "text/xml");
    // The order matters here, not just the presence: the two members set by the test come first
    // and CALL_GUID follows at index 2, with the id that GetCallId() returned.
    const auto& members = r["members"].Items();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0]["name"].Str(), "USER");
    EXPECT_EQ(members[0]["value"].Str(), "anna");
    EXPECT_EQ(members[1]["name"].Str(), "COUNT");
    EXPECT_EQ(members[1]["type"].Str(), "i4");
    EXPECT_EQ(members[2]["name"].Str(), "CALL_GUID");
    EXPECT_EQ(members[2]["value"].Str(), Narrow(callId));
}

// No scenario is set, so the stub's own default answer to the logout must count as a success.
// Passing null for both outs is a valid way to invoke.
TEST_F(BrokerCallTest, TwoCallsCarryDifferentIdsAndEachTraceIsNamedByItsId) {
    // Trace level is needed for the enter and exit lines searched for below.
    LogFile log(kes::Log::kErr | kes::Log::kTrc);
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        CKSBrokerCall call(*communicator, u" Quillane.logout");
        ids.push_back(Narrow(call.GetCallId()));
        ASSERT_TRUE(call.Invoke("Quillane.logout", nullptr, nullptr));
    }
    EXPECT_NE(ids[0], ids[1]);
    auto requests = Stub().Requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string text = log.Text();
    // Requests arrive in call order, so index i pairs each recorded request with its id. The same
    // id must stand in front of the method name in the trace, which ties a log line to one
    // request.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(RequestMember(requests[i], "CALL_GUID")["value"].Str(), ids[i]);
        EXPECT_NE(text.find(ids[i] + " Quillane.logout: enter"), std::string::npos) << text;
        EXPECT_NE(text.find(ids[i] + " Quillane.logout: exit"), std::string::npos) << text;
    }
}

// Runs one method through each kind of answer and checks how it maps to the return value, code and
// text. A fault passes on its own code and string, a reply with a non-zero integer ERROR passes on
// ERROR and ERROR_TEXT, and an HTTP status becomes the code itself. ERROR counts only as an
// integer: the string "5" gives success, code 0 and an empty text, although ERROR_TEXT is present.
TEST_F(BrokerCallTest, FaultsErrorRepliesAndHttpStatusesReachTheOuts) {
    struct Case {
        const char* what;
        const char* reply;
        bool ok;
        std::int32_t code;
        std::string text;
    };
    const Case cases[] = {
        {"success", R"({"result": {"ERROR": 0}})", true, 0, ""},
        {"broker fault", R"({"fault": {"code": 7, "string": "bad thing"}})", false, 7, "bad thing"},
        {"error reply", R"({"result": {"ERROR": 12, "ERROR_TEXT": "no such user"}})", false, 12, "no such user"},
        {"error without text", R"({"result": {"ERROR": 3}})", false, 3, ""},
        {"error as a string counts as success", R"({"result": {"ERROR": "5", "ERROR_TEXT": "x"}})", true, 0, ""},
        {"HTTP status carries its own text", R"({"status": 503})", false, 503, "Service Unavailable"},
        {"HTTP 404", R"({"status": 404})", false, 404, Narrow(CKSString(CKSHttp::GetStatusText(404)))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row installs its own scenario, built around the reply fragment of the table.
        ASSERT_TRUE(Stub().SetScenario(std::string(R"({"methods": {"Quillane.logout": [)") + c.reply + "]}}"));
        const Outcome out = Call("Quillane.logout");
        EXPECT_EQ(out.ok, c.ok);
        EXPECT_EQ(out.code, c.code);
        EXPECT_EQ(out.text, c.text);
    }
    // An unknown method is the broker's fault -506.
    const Outcome unknown = Call("Quillane.no_such_call");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.code, -506);
}

// The stub drops the connection instead of answering. The code must be the Winsock reset error;
// the wording of the text is left open.
TEST_F(BrokerCallTest, AClosedConnectionIsASocketFaultWithAText) {
    ASSERT_TRUE(Stub().SetScenario(R"({"methods": {"Quillane.logout": [{"close": true}]}})"));
    const Outcome out = Call("Quillane.logout");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.code, win::WSAECONNRESET);
    EXPECT_FALSE(out.text.empty());
}

// The last argument of Invoke asks for the short time-out. The code starts at 0, so the expected
// WSAETIMEDOUT must have been written by the call.
TEST_F(BrokerCallTest, AShortTimeOutCallGivesUpOnABrokerThatNeverAnswers) {
    ASSERT_TRUE(Stub().SetScenario(R"({"methods": {"Server.Unregister": [{"stall": true}]}})"));
    CKSBrokerCall call(*communicator, u" Server.Unregister");
    std::int32_t code = 0;
    CKSString text;
    EXPECT_FALSE(call.Invoke("Server.Unregister", &code, &text, true));
    EXPECT_EQ(code, win::WSAETIMEDOUT);
    EXPECT_FALSE(text.IsEmpty());
}

// Replacing the trust removes the stub's CA, so the certificate check fails. The empty request
// list shows that the call, which could carry secrets, was not delivered. The exact code is left
// open and just has to differ from 0.
TEST_F(BrokerCallTest, AnUntrustedBrokerIsATlsFault) {
    communicator->SetTrust(kes::KesSSLClientTrust{});  // the system store only
    const Outcome out = Call("Quillane.logout");
    EXPECT_FALSE(out.ok);
    EXPECT_NE(out.code, 0);
    EXPECT_FALSE(out.text.empty());
    EXPECT_TRUE(Stub().Requests().empty());
}

// SendRequest must wipe the caller's buffer on success, on an HTTP error and when it fails before
// sending. The buffer holds a serialised password, so an exit path that skipped the wipe would
// leave it in memory.
TEST_F(BrokerCallTest, TheCallBytesAreZeroAfterEverySend) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value* members = xmlrpc_struct_new(&env);
    xmlrpc_value* secret = xmlrpc_string_new(&env, "hunter2");
    xmlrpc_struct_set_value(&env, members, "PASSWORD", secret);
    // The struct holds its own reference to the value, so the local one is released here.
    xmlrpc_DECREF(secret);
    const std::string call = SerialisedCall("Quillane.logout", members);
    xmlrpc_DECREF(members);

    struct Case {
        const char* what;
        const char* scenario;
        bool withAddress;
        bool replied;
    };
    const Case cases[] = {
        {"success", R"({"methods": {"Quillane.logout": [{"result": {"ERROR": 0}}]}})", true, true},
        {"HTTP status", R"({"methods": {"Quillane.logout": [{"status": 500}]}})", true, false},
        {"no address", "{}", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Stub().SetScenario(c.scenario));
        // Each row uses its own endpoint because the fixture's communicator already has an
        // address, and the last row needs one without.
        CKSBrokerCommunicator endpoint(nullptr, false, false);
        endpoint.SetTrust(TrustOf(Stub().CaFile()));
        if (c.withAddress) endpoint.SetAddress(CKSString(Stub().Address()), Stub().Port(), 0, 0, false);
        // A new copy for each row, since SendRequest overwrites the buffer it is given. The
        // original in call stays whole for the next row.
        std::string bytes = call;
        xmlrpc_env fault;
        xmlrpc_env_init(&fault);
        xmlrpc_value* reply = endpoint.SendRequest(&fault, bytes.data(), bytes.size(), false, true);
        EXPECT_EQ(reply != nullptr, c.replied);
        // Also runs for the two rows that expect a null reply.
        KSReleaseRpcResult(reply);
        // The number of zero bytes must equal the full length, so even one byte left over fails
        // the test.
        EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\0'), static_cast<long>(bytes.size()));
        if (!c.withAddress) {
            EXPECT_EQ(fault.fault_code, KS_RPC_NETWORK_ERROR);
            EXPECT_STREQ(fault.fault_string, "Failed to send request, broker address not configured");
        }
        xmlrpc_env_clean(&fault);
    }
    xmlrpc_env_clean(&env);
}

// With discovery off and no address, Invoke fails with the same text as SendRequest does above,
// here with code -504. The log level includes the discovery messages, so the missing word
// "discovering" means that none was started.
TEST_F(BrokerCallTest, WithoutAutoDiscoveryAnEmptyAddressFailsAtOnce) {
    LogFile log(kes::Log::kErr | kes::Log::kDig);
    CKSBrokerCommunicator endpoint(nullptr, false, false);
    CKSBrokerCall call(endpoint, u" Quillane.logout");
    std::int32_t code = 0;
    CKSString text;
    EXPECT_FALSE(call.Invoke("Quillane.logout", &code, &text));
    EXPECT_EQ(code, -504);
    EXPECT_EQ(Narrow(text), "Failed to send request, broker address not configured");
    EXPECT_EQ(log.Text().find("discovering"), std::string::npos);
    EXPECT_TRUE(Stub().Requests().empty());
}

// Fills a login with secrets at the top level and in a nested struct, then reads the request dump
// back from the log. Secret values must be masked while the member names and ordinary values stay
// readable. Masking must affect the log alone, so the stub has to receive the real PIN.
TEST_F(BrokerCallTest, TheRequestDumpStarsEverySecretAtEveryOccurrence) {
    LogFile log(kes::Log::kErr | kes::Log::kDmp);
    {
        CKSBrokerCall call(*communicator, u" Quillane.login");
        CKSRpcArgs& request = call.Request();
        request.SetString(u"USER", u"anna");
        request.SetString(u"PASSWORD", u"pw-secret-1");
        request.SetString(u"ENCRYPTED_PASSWORD", u"pw-secret-2");
        request.SetString(u"PIN", u"4711");
        request.SetString(u"TOKEN", u"tok-secret-3");
        request.SetString(u"SECURE_PASSWORD", u"c2VjcmV0LTQ=");
        // A session id stands for the logged-on user at the broker.
        request.SetString(u"SESSION_ID", u"sid-secret-5");
        request.SetString(u"RADIUS_SESSION_ID", u"rsid-secret-6");
        request.SetString(u"SESSION_ID_NAME", u"kes-anna");
        // The same names again inside a nested struct.
        xmlrpc_env env;
        xmlrpc_env_init(&env);
        xmlrpc_value* inner = xmlrpc_struct_new(&env);
        for (const char* name : {"PASSWORD", "PIN", "TOKEN", "SECURE_PASSWORD"}) {
            // All nested values start with "inner-", so one search for that prefix in the dump
            // covers the four of them.
            xmlrpc_value* v = xmlrpc_string_new(&env, (std::string("inner-") + name + "-secret").c_str());
            xmlrpc_struct_set_value(&env, inner, name, v);
            xmlrpc_DECREF(v);
        }
        request.SetValue(u"RADIUS", inner);  // the struct holds a reference of its own
        xmlrpc_DECREF(inner);
        xmlrpc_env_clean(&env);
        ASSERT_TRUE(call.Invoke("Quillane.login", nullptr, nullptr));
    }
    // Exactly one dump is expected, because one call was made while the log was active.
    const auto dumps = log.Dumps("XML-RPC request data");
    ASSERT_EQ(dumps.size(), 1u) << log.Text();
    const std::string& dump = dumps[0];
    EXPECT_NE(dump.find("<name>USER</name>"), std::string::npos);
    EXPECT_NE(dump.find("anna"), std::string::npos) << "other members stay readable";
    EXPECT_NE(dump.find("kes-anna"), std::string::npos) << "a member whose name only begins like a secret's";
    for (const char* secret : {"pw-secret-1", "pw-secret-2", "4711", "tok-secret-3", "c2VjcmV0LTQ=", "sid-secret-5",
                               "rsid-secret-6", "inner-"})
        EXPECT_EQ(dump.find(secret), std::string::npos) << secret << " in\n" << dump;
    EXPECT_NE(dump.find("<name>PIN</name>"), std::string::npos);
    EXPECT_NE(dump.find("****"), std::string::npos);
    // What went to the broker was the real text.
    auto requests = Stub().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(RequestMember(requests[0], "PIN")["value"].Str(), "4711");
}

TEST_F(BrokerCallTest, AFailedPostIsNotRepeatedWhileTheNameStillNamesTheSameBroker) {
    ASSERT_TRUE(Stub().SetScenario(R"({"methods": {"Quillane.logout": [{"status": 500}]}})"));
    struct Case {
        const char* what;
        const win::WCHAR* address;
        bool pinIp;
        const char* current;
    };
    const Case cases[] = {
        {"without pinning, current and configured are the same", u"127.0.0.1", false, "127.0.0.1"},
        {"pinned, the name resolves to the same address", u"localhost", true, "127.0.0.1"},
    };
    // The stub's list is not cleared between the rows, so the expected number adds up: 1 after the
    // first row, 2 after the second.
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CKSBrokerCommunicator endpoint(nullptr, false, c.pinIp);
        endpoint.SetTrust(TrustOf(Stub().CaFile()));
        endpoint.SetAddress(c.address, Stub().Port(), 0, 0, false);
        EXPECT_EQ(Narrow(endpoint.GetAddress()), c.current);
        CKSBrokerCall call(endpoint, u" Quillane.logout");
        std::int32_t code = 0;
        EXPECT_FALSE(call.Invoke("Quillane.logout", &code, nullptr));
        EXPECT_EQ(code, 500);
        ++sent;
        EXPECT_EQ(Stub().Requests().size(), sent);
    }
}

// ---- the version page ----

TEST_F(BrokerCallTest, TheVersionPageGivesTheBrokerVersion) {
    struct Case {
        const char* what;
        const char* scenario;
        std::int32_t result;
        int major, minor, build, revision;
    };
    const Case cases[] = {
        {"version body", R"({"version": "9.1.0.12"})", 0, 9, 1, 0, 12},
        {"letters leave it zero", R"({"version": "abc"})", 0, 0, 0, 0, 0},
        {"unavailable", R"({"pages": {"/index.pl?action=cb_version": [{"status": 503}]}})", 503, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Stub().SetScenario(c.scenario));
        // A new version object for each row keeps the numbers of one row from passing as the
        // result of the next.
        CKSVersion version;
        CKSString text;
        EXPECT_EQ(communicator->CheckConnection(nullptr, 0, &version, &text, 8, true), c.result) << Narrow(text);
        EXPECT_EQ(version.m_major, c.major);
        EXPECT_EQ(version.m_minor, c.minor);
        EXPECT_EQ(version.m_build, c.build);
        EXPECT_EQ(version.m_revision, c.revision);
        if (c.result != 0) {
            EXPECT_EQ(Narrow(text), "Service Unavailable");
        }
    }
    // The first recorded request belongs to the first row, and it shows that the page is fetched
    // with a plain GET.
    auto requests = Stub().Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0]["http_method"].Str(), "GET");
    EXPECT_EQ(requests[0]["path"].Str(), "/index.pl?action=cb_version");
    EXPECT_EQ(Header(requests[0], "User-Agent"), "KestrovaClient");

    // The port check relies on the scenario of the last row still being set, so the row with
    // status 503 has to stay last. PortCheck puts its own prefix before the status text.
    CKSString text;
    EXPECT_EQ(communicator->PortCheck(CKSString(Stub().Address()), Stub().Port(), text, 8), 503);
    EXPECT_EQ(Narrow(text), "Port check failed, Service Unavailable");
}

// The stub accepts the request and stays silent. With a limit of 1, both CheckConnection and
// PortCheck must come back with the time-out error instead of blocking. The version argument may
// be null.
TEST_F(BrokerCallTest, ABrokerThatNeverAnswersTheVersionPageDoesNotHangTheCheck) {
    ASSERT_TRUE(Stub().SetScenario(R"({"pages": {"/index.pl?action=cb_version": [{"stall": true}]}})"));
    CKSString text;
    EXPECT_EQ(communicator->CheckConnection(nullptr, 0, nullptr, &text, 1, false), win::WSAETIMEDOUT);
    EXPECT_EQ(communicator->PortCheck(CKSString(Stub().Address()), Stub().Port(), text, 1), win::WSAETIMEDOUT);
}

// Discovery is switched on to make the test meaningful: a failed check of a foreign host could
// otherwise be taken as a reason to look for a new broker. The communicator must keep its own
// address and port, and the log must show no detection.
TEST_F(BrokerCallTest, CheckingAnotherHostNeverMovesTheCurrentAddress) {
    LogFile log(kes::Log::kErr | kes::Log::kDig);
    communicator->SetAutoDiscover(true);
    const std::string down = kes::test::PrivateLoopback(200);  // nothing listens there
    CKSString text;
    EXPECT_NE(communicator->CheckConnection(CKSString(down), 443, nullptr, &text, 2, true), 0);
    EXPECT_EQ(Narrow(communicator->GetAddress()), Stub().Address());
    EXPECT_EQ(communicator->GetPort(), Stub().Port());
    EXPECT_EQ(log.Text().find("auto-detecting"), std::string::npos);
}

// ---- the address ----

class Recorder : public CKSRpcCommunicator::IKSCallback {
public:
    // Stores each notification as host and port in one string, such as "localhost:443", so a test
    // can compare the whole sequence at once. The text is copied because the pointer belongs to
    // the notifier.
    void OnAddressChanged(const win::WCHAR* address, win::USHORT port) override {
        calls.push_back(Narrow(CKSString(address)) + ":" + std::to_string(port));
    }
    std::vector<std::string> calls;
};

// Follows one endpoint through a chain of address changes, each step starting from the state the
// previous one left. SetAddress returns true for a real change, and the recorder shows whether it
// was announced.
TEST_F(BrokerCallTest, SettingTheAddressNotifiesOnlyRealChanges) {
    CKSBrokerCommunicator endpoint(u"broker.example", false, false);
    Recorder recorder;
    endpoint.SetCallback(&recorder);
    EXPECT_EQ(endpoint.GetPort(), 443);

    // The same host in other letters changes nothing but the time to live.
    EXPECT_FALSE(endpoint.SetAddress(u"BROKER.Example", 8443, 600, 1234, true));
    // Port 8443 was not taken over either: an equal host name ends the matter before the port
    // counts. The time to live and its start are still stored.
    EXPECT_EQ(Narrow(endpoint.GetAddress()), "broker.example");
    EXPECT_EQ(endpoint.GetPort(), 443);
    EXPECT_EQ(endpoint.GetTtl(), 600);
    EXPECT_EQ(endpoint.GetTtlStart(), 1234);
    EXPECT_TRUE(recorder.calls.empty());

    EXPECT_TRUE(endpoint.SetAddress(u"127.0.0.1", 8443, 0, 0, false));
    EXPECT_TRUE(recorder.calls.empty()) << "notify off";
    // A start of 0 is replaced by the current time. One second of slack covers a clock tick
    // between the two readings.
    EXPECT_GE(endpoint.GetTtlStart(), CKSRpcCommunicator::NowSeconds() - 1);

    // Another name of the same address and port is no change; on another port it is one.
    EXPECT_FALSE(endpoint.SetAddress(u"localhost", 8443, 0, 0, true));
    // The text set first stays in place, even though the other name was passed.
    EXPECT_EQ(Narrow(endpoint.GetAddress()), "127.0.0.1");
    EXPECT_TRUE(recorder.calls.empty());
    // The broker address always goes to port 443, with notification.
    EXPECT_TRUE(endpoint.SetBrokerAddress(u"localhost", 0, 0));
    // The endpoint stood at port 8443, so the same host on 443 is a real change and produces the
    // first and sole notification of this test.
    EXPECT_EQ(endpoint.GetPort(), 443);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"localhost:443"}));
    EXPECT_EQ(Narrow(endpoint.GetConfiguredAddress()), "localhost");

    // An empty address returns false, yet it clears both the current and the configured address.
    // No notification follows, so the recorder still holds one entry.
    EXPECT_FALSE(endpoint.SetBrokerAddress(u"", 0, 0));
    EXPECT_TRUE(endpoint.GetAddress().IsEmpty());
    EXPECT_TRUE(endpoint.GetConfiguredAddress().IsEmpty());
    EXPECT_EQ(recorder.calls.size(), 1u);
}

// Builds the agent form with an id, an instance and enclosure data, then the client form with its
// defaults, and reads everything back through the getters. The last part checks how SetViewerPath
// picks entries.
TEST_F(BrokerCallTest, BothFormsKeepTheirIdentityFactsAndViewerPathsMatchByType) {
    KSENCLOSUREINFO enclosure;
    enclosure.bays = 16;
    enclosure.baysFilled = 9;
    enclosure.rackName = u"rack-7";
    enclosure.enclosureSerial = u"SN-1";
    enclosure.valid = true;
    CKSBrokerCommunicator agent(u"agent-id", u"instance-id", u"Kestrova Agent", u"broker.example", true, false,
                                &enclosure);
    EXPECT_EQ(Narrow(agent.GetOwnId()), "agent-id");
    EXPECT_EQ(Narrow(agent.GetInstanceId()), "instance-id");
    EXPECT_EQ(Narrow(agent.GetClientName()), "Kestrova Agent");
    EXPECT_TRUE(agent.GetAutoDiscover());
    EXPECT_EQ(agent.GetPort(), 443);
    EXPECT_EQ(agent.GetEnclosure().bays, 16);
    EXPECT_EQ(agent.GetEnclosure().baysFilled, 9);
    EXPECT_EQ(Narrow(agent.GetEnclosure().rackName), "rack-7");
    EXPECT_EQ(Narrow(agent.GetEnclosure().enclosureSerial), "SN-1");
    EXPECT_TRUE(agent.GetEnclosure().valid);
    EXPECT_FALSE(agent.GetAccountName().IsEmpty()) << "the process account is read at initialisation";

    // A null address is accepted and leaves the endpoint without one. The client name then
    // defaults to "KestrovaClient", the value the stub sees as User-Agent in the tests above.
    CKSBrokerCommunicator client(nullptr, false, false);
    EXPECT_TRUE(client.GetOwnId().IsEmpty());
    EXPECT_TRUE(client.GetAddress().IsEmpty());
    EXPECT_EQ(Narrow(client.GetClientName()), "KestrovaClient");
    EXPECT_FALSE(client.GetAutoDiscover());
    EXPECT_EQ(client.GetEnclosure().bays, 0);
    EXPECT_TRUE(client.GetEnclosure().rackName.IsEmpty());

    // Two of the three entries share the type RDP, and one of these has no path yet.
    client.GetViewers().AddTail(KSVIEWERINFO{u"Remote Desktop", u"RDP", u"10.0", u"C:\\old\\mstsc.exe"});
    client.GetViewers().AddTail(KSVIEWERINFO{u"VNC", u"VNC", u"1.2", u"C:\\vnc.exe"});
    client.GetViewers().AddTail(KSVIEWERINFO{u"Other RDP", u"RDP", u"2.0", u""});
    client.SetViewerPath(u"RDP", u"C:\\new\\mstsc.exe");
    client.SetViewerPath(u"rdp", u"C:\\wrong.exe");  // the type is compared exactly
    client.SetViewerPath(u"NX", u"C:\\nx.exe");
    // Both RDP entries get the new path and VNC keeps its own. The unknown type NX adds no entry,
    // so the list still has three.
    std::vector<std::string> paths;
    for (POSITION p = client.GetViewers().GetHeadPosition(); p;) paths.push_back(Narrow(client.GetViewers().GetNext(p).path));
    EXPECT_EQ(paths, (std::vector<std::string>{"C:\\new\\mstsc.exe", "C:\\vnc.exe", "C:\\new\\mstsc.exe"}));
}

// ---- discovery ----

// Two stubs on port 443 of private loopback addresses, sharing one CA; the DNS service
// record names the second, so discovery moves an endpoint from the first to it.
class DiscoveryTest : public kes::test::TempRoot {
protected:
    // Starts both stubs, then the DNS server, then installs the network adapter. The suffix
    // "ep.test" has to match the domain of the service record, since that is how discovery gets
    // from the adapter to the record.
    void SetUp() override {
        TempRoot::SetUp();
        oldAddress = kes::test::PrivateLoopback(60);
        newAddress = kes::test::PrivateLoopback(61);
        BrokerStubOptions options;
        options.port = 443;
        // Both stubs use this directory, so an endpoint that trusts the first stub's CA accepts
        // the second as well. Without that, a move to the new address would end in a TLS fault.
        options.caDir = RootPath() + "/stub-ca";
        options.address = oldAddress;
        std::string error;
        ASSERT_TRUE(oldStub.Start(options, &error)) << error;
        // The same options are used again with another address. The scenario below is set after
        // the first stub has started, so it applies to the second one.
        options.address = newAddress;
        // A slow version page keeps a discovery running long enough for another to meet it.
        options.scenario = R"({"pages": {"/index.pl?action=cb_version": [{"body": "<body>9.1.0.12</body>", "delay": 1}]}})";
        ASSERT_TRUE(newStub.Start(options, &error)) << error;
        dns = std::make_unique<kes::test::DnsServer>(std::vector<std::string>{
            "local=/test/", "srv-host=_connection_broker._tcp.ep.test," + newAddress + ",443,0,0"});
        ASSERT_TRUE(dns->Started()) << dns->Output();
        // Stands in for the machine's real adapters, whose suffixes would make the result depend
        // on the host.
        win::test::NetAdapter lan;
        lan.name = "eth0";
        lan.description = "eth0 adapter";
        lan.mac = {0, 1, 2, 3, 4, 5};
        lan.addresses = {"10.0.0.9"};
        lan.dnsSuffix = "ep.test";
        win::test::SetAdapters({lan});
    }
    // The stubs stop before the base class cleans up, because their CA directory lies under its
    // root.
    void TearDown() override {
        win::test::ClearAdapters();
        dns.reset();
        oldStub.Stop();
        newStub.Stop();
        TempRoot::TearDown();
    }
    // The endpoint has discovery on and no address. A test either sets one or leaves it empty, in
    // which case the first call has to discover the broker.
    std::unique_ptr<CKSBrokerCommunicator> Endpoint() {
        auto endpoint = std::make_unique<CKSBrokerCommunicator>(nullptr, true, false);
        endpoint->SetTrust(TrustOf(oldStub.CaFile()));
        return endpoint;
    }
    // Makes one complete call and drops the outs, because the discovery tests care about where the
    // call went.
    static bool Logout(CKSBrokerCommunicator& endpoint) {
        CKSBrokerCall call(endpoint, u" Quillane.logout");
        return call.Invoke("Quillane.logout", nullptr, nullptr);
    }

    std::string oldAddress, newAddress;
    BrokerStub oldStub, newStub;
    std::unique_ptr<kes::test::DnsServer> dns;
};

// An address expires once its age reaches the time to live. With 600 seconds, an age of 600
// triggers discovery and moves the endpoint, while 599 keeps the old address. A time to live of 0
// disables expiry, even at an age of 100000 seconds.
TEST_F(DiscoveryTest, AnElapsedTimeToLiveRediscoversBeforeTheCall) {
    struct Case {
        const char* what;
        std::int64_t ttl;
        std::int64_t age;
        bool moves;
    };
    const Case cases[] = {
        {"600 s old: expired", 600, 600, true},
        {"599 s old: still valid", 600, 599, false},
        {"no time to live never expires", 0, 100000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto endpoint = Endpoint();
        // Setting the start in the past gives the address its age without any waiting.
        endpoint->SetAddress(CKSString(oldAddress), 443, c.ttl, CKSRpcCommunicator::NowSeconds() - c.age, false);
        // The new stub keeps its list across the rows, so growth is measured against this count.
        const std::size_t before = newStub.Requests().size();
        ASSERT_TRUE(Logout(*endpoint));
        EXPECT_EQ(Narrow(endpoint->GetAddress()), c.moves ? newAddress : oldAddress);
        if (c.moves) {
            EXPECT_GT(newStub.Requests().size(), before);
            // Discovery may send its own requests to the new broker first, but the logout that
            // started it must arrive last.
            EXPECT_EQ(newStub.Requests().back()["method"].Str(), "Quillane.logout");
        }
    }
}

// Both endpoints start without an address, so both threads have to discover. One is expected to
// wait for the other, and then both must reach the new broker.
TEST_F(DiscoveryTest, TwoEndpointsDiscoveringAtOnceBothFinish) {
    LogFile log(kes::Log::kErr | kes::Log::kWrn | kes::Log::kDig);
    auto first = Endpoint();
    auto second = Endpoint();
    // Each thread writes its own element, and the results are read after both joins, so no lock is
    // needed.
    bool ok[2] = {false, false};
    std::thread a([&] { ok[0] = Logout(*first); });
    std::thread b([&] { ok[1] = Logout(*second); });
    a.join();
    b.join();
    EXPECT_TRUE(ok[0]);
    EXPECT_TRUE(ok[1]);
    EXPECT_EQ(Narrow(first->GetAddress()), newAddress);
    EXPECT_EQ(Narrow(second->GetAddress()), newAddress);
    const std::string text = log.Text();
    // Proves that the two discoveries really overlapped; the delayed version page gives the second
    // thread time to meet the first. The check after it shows that the wait ended normally rather
    // than by its limit.
    EXPECT_NE(text.find("Already auto-detecting broker address, waiting"), std::string::npos) << text;
    EXPECT_EQ(text.find("did not end within"), std::string::npos) << text;
}

}  // namespace

// The cloud identity against two instance-metadata peers of ours, one per provider address.
#include "agent/core/CloudMetadata.h"

#include "platform/file/Path.h"
#include "platform/text/Text.h"
#include "shared/logging/Log.h"
#include "support/CapturedLog.h"
#include "support/Json.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace win;
using kes::test::Json;

std::string Narrow(const CKSString& s) { return Utf16ToUtf8(static_cast<const WCHAR*>(s)); }

// Where nothing listens, for a provider without a peer: the peers place themselves at random
// in 127.0.200.1 to 127.0.253.254, never here.
constexpr const char* kNoAws = "127.0.0.181";
constexpr const char* kNoGoogle = "127.0.0.182";

// One entry of the peer's record; the headers stay a list, so their order and repeats survive.
struct Request {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
};

// One metadata peer on port 80 of a free address, answering from a scenario.
class MetadataPeer {
public:
    // Starts the peer and waits until it names its address. A peer that does not come up is not
    // reported here: callers must check Ready before they use Address, which stays empty
    // otherwise.
    MetadataPeer(const std::string& root, const std::string& name, const std::string& scenarioJson)
        : m_record(root + "/" + name + ".record") {
        const std::string scenario = root + "/" + name + ".json";
        // The temporary stream closes at the end of this statement, so the scenario is written out
        // before the peer starts.
        std::ofstream(scenario) << scenarioJson;
        // The cases reuse the names aws and google under the same root, so an earlier record has
        // to go or its requests would count for this case.
        std::filesystem::remove(m_record);
        m_process = std::make_unique<kes::test::PeerProcess>(std::vector<std::string>{
            "/usr/bin/python3", KES_TEST_PEERS_DIR "/metadata_peer.py", "--address", "auto", "--port", "80",
            "--scenario", scenario, "--record", m_record});
        // Waiting for the newline makes sure the whole first line is there before it is parsed; a
        // peer that prints something else first leaves m_ready false.
        m_ready = m_process->WaitForOutput("\n", std::chrono::seconds(20)) &&
                  m_process->Output().rfind("READY ", 0) == 0;
        if (m_ready) m_address = m_process->Output().substr(6, m_process->Output().find('\n') - 6);
    }
    bool Ready() const { return m_ready; }
    const std::string& Address() const { return m_address; }
    std::string Output() { return m_process->Output(); }
    // Reads the record afresh on each call, so call it once the requests under test are finished.
    std::vector<Request> Requests() const {
        std::vector<Request> requests;
        std::ifstream in(m_record);
        for (std::string line; std::getline(in, line);) {
            Json j;
            // A line that is not valid JSON is passed over; a lost request would then show as a
            // missing path in the comparison.
            if (!Json::Parse(line, j)) continue;
            Request r{j["path"].Str(), {}};
            for (const Json& h : j["headers"].Items()) r.headers.emplace_back(h[0].Str(), h[1].Str());
            requests.push_back(r);
        }
        return requests;
    }

private:
    std::string m_record;
    std::unique_ptr<kes::test::PeerProcess> m_process;
    bool m_ready = false;
    std::string m_address;
};

// Keeps order and repeats, so comparing the lists also checks the sequence of the requests and
// that none was sent twice.
std::vector<std::string> Paths(const std::vector<Request>& requests) {
    std::vector<std::string> paths;
    for (const Request& r : requests) paths.push_back(r.path);
    return paths;
}

// Finds the first header of that exact spelling, case included. The marker tells a missing header
// from an empty value and lets a test expect absence.
std::string Header(const Request& r, const std::string& name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return v;
    return "<none>";
}

class CloudMetadataTest : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        // kDig must be in the mask: Retrieve reports both found and unreachable providers at that
        // level.
        m_log = std::make_unique<kes::test::CapturedLog>(kes::Log::kWrn | kes::Log::kInf | kes::Log::kDig);
    }
    void TearDown() override {
        // Released before the temporary root is torn down, the reverse of the order in SetUp.
        m_log.reset();
        TempRoot::TearDown();
    }
    std::unique_ptr<kes::test::CapturedLog> m_log;
};

// The newline after the instance identifier and the spaces around the public host name are there
// to be trimmed; the expected results lack them.
const std::string kAwsAll = R"({
  "/latest/meta-data/instance-id": {"body": "i-0abc\n"},
  "/latest/meta-data/local-hostname": {"body": "ip-10-0-0-5.internal"},
  "/latest/meta-data/local-ipv4": {"body": "10.0.0.5"},
  "/latest/meta-data/public-hostname": {"body": " ec2-1-2-3-4.example "},
  "/latest/meta-data/public-ipv4": {"body": "1.2.3.4"}})";
// Has no entry for public-hostname, the fourth item asked, though public-ipv4, the fifth, has one.
// The expected result lacks both, because the run ends at the fourth.
const std::string kAwsNoPublicName = R"({
  "/latest/meta-data/instance-id": {"body": "i-0abc"},
  "/latest/meta-data/local-hostname": {"body": "ip-10-0-0-5.internal"},
  "/latest/meta-data/local-ipv4": {"body": "10.0.0.5"},
  "/latest/meta-data/public-ipv4": {"body": "1.2.3.4"}})";
const std::string kGoogleAll = R"({
  "/computeMetadata/v1/instance/id": {"body": "4242"},
  "/computeMetadata/v1/instance/network-interfaces/0/ip": {"body": "10.1.0.7"},
  "/computeMetadata/v1/instance/network-interfaces/0/access-configs/0/external-ip": {"body": "34.1.2.3"}})";
// Trims to nothing, so the very first item ends the run with status 2.
const std::string kAwsBlank = R"({"/latest/meta-data/instance-id": {"body": " \t\r\n "}})";
// The silent scenarios need an entry for the first item only, since its timeout ends the
// provider's run.
const std::string kAwsSilent = R"({"/latest/meta-data/instance-id": {"silent": true}})";
const std::string kGoogleSilent = R"({"/computeMetadata/v1/instance/id": {"silent": true}})";

// Runs Retrieve against live peers for each row and compares its visible effects: the result map,
// the requests each peer recorded and the log lines. An empty googlePaths beside a running Google
// peer checks that it was not asked once AWS had answered.
TEST_F(CloudMetadataTest, FirstAnsweringProviderWinsAndOnlyItsItemsAreAsked) {
    if (::geteuid() != 0) GTEST_SKIP() << "the metadata peers listen on port 80, which needs root";
    struct Case {
        const char* name;
        const char* awsScenario;  // null: nothing listens there (refused)
        const char* googleScenario;
        std::map<std::string, std::string> result;
        std::vector<std::string> awsPaths;
        std::vector<std::string> googlePaths;
        // Pieces that must occur somewhere in the log; neither their order nor other lines are
        // checked.
        std::vector<std::string> logged;
    };
    const std::string awsAll = kAwsAll, awsNoName = kAwsNoPublicName, googleAll = kGoogleAll;
    // The rows cover a full answer, a run cut short after three items, a fall through to the
    // second provider, and two with no result. The failures differ in the logged status: 10061 for
    // a refused connection, 10060 for a timeout, 2 for a blank answer.
    const Case cases[] = {
        {"AWS answers every item", awsAll.c_str(), googleAll.c_str(),
         {{"INSTANCE_ID", "i-0abc"}, {"LOCAL_HOSTNAME", "ip-10-0-0-5.internal"}, {"LOCAL_IP", "10.0.0.5"},
          {"PUBLIC_HOSTNAME", "ec2-1-2-3-4.example"}, {"PUBLIC_IP", "1.2.3.4"}},
         {"/latest/meta-data/instance-id", "/latest/meta-data/local-hostname", "/latest/meta-data/local-ipv4",
          "/latest/meta-data/public-hostname", "/latest/meta-data/public-ipv4"},
         {},
         {"DIG: Found 'AWS' metadata", "DIG: 'INSTANCE_ID'->'i-0abc'", "DIG: 'PUBLIC_IP'->'1.2.3.4'"}},
        {"AWS without a public host name", awsNoName.c_str(), googleAll.c_str(),
         {{"INSTANCE_ID", "i-0abc"}, {"LOCAL_HOSTNAME", "ip-10-0-0-5.internal"}, {"LOCAL_IP", "10.0.0.5"}},
         {"/latest/meta-data/instance-id", "/latest/meta-data/local-hostname", "/latest/meta-data/local-ipv4",
          "/latest/meta-data/public-hostname"},
         {},
         {"DIG: Found 'AWS' metadata"}},
        {"AWS refuses, Google answers", nullptr, googleAll.c_str(),
         {{"INSTANCE_ID", "4242"}, {"LOCAL_IP", "10.1.0.7"}, {"PUBLIC_IP", "34.1.2.3"}},
         {},
         {"/computeMetadata/v1/instance/id", "/computeMetadata/v1/instance/network-interfaces/0/ip",
          "/computeMetadata/v1/instance/network-interfaces/0/access-configs/0/external-ip"},
         {"DIG: 'AWS' metadata is not acessible (10061)", "DIG: Found 'GoogleCloud' metadata"}},
        {"an answer of blanks", kAwsBlank.c_str(), nullptr, {}, {"/latest/meta-data/instance-id"}, {},
         {"DIG: 'AWS' metadata is not acessible (2)", "DIG: 'GoogleCloud' metadata is not acessible (10061)"}},
        {"both silent", kAwsSilent.c_str(), kGoogleSilent.c_str(), {}, {"/latest/meta-data/instance-id"},
         {"/computeMetadata/v1/instance/id"},
         {"DIG: 'AWS' metadata is not acessible (10060)", "DIG: 'GoogleCloud' metadata is not acessible (10060)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Scoped to the case, so each row gets fresh peers with its own scenario; a null pointer
        // stands for a provider where nothing listens.
        std::unique_ptr<MetadataPeer> aws, google;
        if (c.awsScenario) {
            aws = std::make_unique<MetadataPeer>(RootPath(), "aws", c.awsScenario);
            ASSERT_TRUE(aws->Ready()) << aws->Output();
        }
        if (c.googleScenario) {
            google = std::make_unique<MetadataPeer>(RootPath(), "google", c.googleScenario);
            ASSERT_TRUE(google->Ready()) << google->Output();
        }
        const std::string awsAddress = aws ? aws->Address() : kNoAws;
        const std::string googleAddress = google ? google->Address() : kNoGoogle;
        // Widening character by character is enough because the addresses are plain ASCII digits
        // and dots.
        const std::u16string awsHost(awsAddress.begin(), awsAddress.end());
        const std::u16string googleHost(googleAddress.begin(), googleAddress.end());
        CloudMetadata metadata(awsHost.c_str(), googleHost.c_str());
        metadata.Retrieve();
        std::map<std::string, std::string> result;
        for (const auto& [name, value] : metadata.GetResult()) result[Narrow(name)] = Narrow(value);
        EXPECT_EQ(result, c.result);
        const std::string log = m_log->Take();
        for (const std::string& line : c.logged) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        if (aws) {
            const auto requests = aws->Requests();
            EXPECT_EQ(Paths(requests), c.awsPaths);
            for (const Request& r : requests) {
                // The Host header has to be the bare address without a port, as the constructor
                // derives it from m_host.
                EXPECT_EQ(Header(r, "Host"), awsAddress);
                EXPECT_EQ(Header(r, "User-Agent"), "KestrovaAgent");
                // Extra headers belong to one provider: Google's must not turn up in requests to
                // AWS.
                EXPECT_EQ(Header(r, "Metadata-Flavor"), "<none>");
            }
        }
        if (google) {
            const auto requests = google->Requests();
            EXPECT_EQ(Paths(requests), c.googlePaths);
            for (const Request& r : requests) {
                EXPECT_EQ(Header(r, "Host"), googleAddress);
                EXPECT_EQ(Header(r, "Metadata-Flavor"), "Google");
            }
        }
    }
}

// Only constructs objects and sends nothing, so it needs neither root nor peers.
TEST(CloudMetadataProviders, WellKnownEndpointsUnlessASettingNamesOthers) {
    CloudMetadata defaults;
    ASSERT_EQ(defaults.GetProviders().size(), 2u);
    EXPECT_EQ(Narrow(defaults.GetProviders()[0].m_name), "AWS");
    EXPECT_EQ(Narrow(defaults.GetProviders()[0].m_host), "169.254.169.254");
    EXPECT_EQ(Narrow(defaults.GetProviders()[1].m_name), "GoogleCloud");
    EXPECT_EQ(Narrow(defaults.GetProviders()[1].m_host), "metadata.google.internal");
    // One endpoint is set and one is empty: the first replaces both the host and the Host header,
    // while the empty string falls back to the default just as null does.
    CloudMetadata set(u"aws.test", u"");
    EXPECT_EQ(Narrow(set.GetProviders()[0].m_host), "aws.test");
    EXPECT_EQ(set.GetProviders()[0].m_requestHeaders.at("Host"), "aws.test");
    EXPECT_EQ(Narrow(set.GetProviders()[1].m_host), "metadata.google.internal");
}

}  // namespace

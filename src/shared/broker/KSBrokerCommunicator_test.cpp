/*
 * Runs one broker call from end to end against a stub server and checks both sides of it. The
 * fixture starts the stub through its base class, then builds a communicator that trusts the
 * stub's certificate authority and uses its address. The test scripts a reply, invokes the call,
 * reads the result, and finally inspects the request the stub recorded.
 */
#include "shared/broker/KSBrokerCommunicator.h"

#include "platform/file/Path.h"
#include "shared/broker/KSRpcValue.h"
#include "support/BrokerStub.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace {

using kes::test::BrokerStubTest;
using kes::test::RequestMember;

// The name must match in case. A missing header yields "(none)", which then shows up in the failed
// comparison.
std::string Header(const kes::test::Json& request, const std::string& name) {
    for (const auto& h : request["headers"].Items())
        if (h[0].Str() == name) return h[1].Str();
    return "(none)";
}

// A client-form communicator pointed at the fixture's stub, trusting the stub's CA.
class BrokerCallTest : public BrokerStubTest {
protected:
    // The base has to go first, because Stub() supplies the certificate file, address and port
    // used below.
    void SetUp() override {
        BrokerStubTest::SetUp();
        communicator = std::make_unique<CKSBrokerCommunicator>(nullptr, false, false);
        kes::KesSSLClientTrust trust;
        trust.caFile = win::ToZPath(Stub().CaFile());
        communicator->SetTrust(trust);
        const CKSString address(Stub().Address());
        communicator->SetAddress(address, Stub().Port(), 0, 0, false);
    }
    void TearDown() override {
        // The client goes away before the base tears down its side.
        communicator.reset();
        BrokerStubTest::TearDown();
    }
    std::unique_ptr<CKSBrokerCommunicator> communicator;
};

TEST_F(BrokerCallTest, ACallSendsItsMembersThenCallGuidAndReadsTheReply) {
    ASSERT_TRUE(Stub().SetScenario(R"({"methods": {"Quillane.get_policy": [
        {"result": {"ERROR": 0, "POLICY": "p1"}}]}})"));
    // Kept outside the block because the call object is gone when the recorded request is checked.
    CKSString callId;
    {
        CKSBrokerCall call(*communicator, u" Quillane.get_policy");
        callId = call.GetCallId();
        call.Request().SetString(u"USER", u"anna");
        call.Request().SetInt(u"COUNT", 3);
        // Both start with wrong values, so the checks show that Invoke really overwrote them.
        std::int32_t code = -1;
        CKSString text(u"stale");
        ASSERT_TRUE(call.Invoke("Quillane.get_policy", &code, &text)) << code << " " << text.ToStdString();
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(text.IsEmpty());
        CKSRpcValue policy = call.Reply().GetMember(u"POLICY");
        ASSERT_NE(policy.GetString(), nullptr);
        EXPECT_EQ(std::u16string(policy.GetString()), u"p1");
    }
    EXPECT_TRUE(std::regex_match(callId.ToStdString(), std::regex("[0-9A-F]{7}"))) << callId.ToStdString();

    auto requests = Stub().Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r["path"].Str(), "/RPC2");
    EXPECT_EQ(r["method"].Str(), "Quillane.get_policy");
    EXPECT_EQ(Header(r, "User-Agent"), "KestrovaClient");
    const auto& members = r["members"].Items();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0]["name"].Str(), "USER");
    EXPECT_EQ(members[1]["name"].Str(), "COUNT");
    // The caller set two members; the call's own id follows them as the third.
    EXPECT_EQ(members[2]["name"].Str(), "CALL_GUID");
    EXPECT_EQ(members[2]["value"].Str(), callId.ToStdString());
}

}  // namespace

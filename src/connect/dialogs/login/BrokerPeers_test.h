// Test helpers for the broker address windows: a broker stub on port 443 of a private loopback
// address, and a DNS service record that names it.
#pragma once
#include "platform/file/Path.h"
#include "platform/net/IpHelper.h"
#include "shared/broker/transport/KesSSL.h"
#include "shared/foundation/KSString.h"
#include "support/BrokerStub.h"
#include "support/NetPeers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kes::test {

inline std::u16string Wide(const std::string& text) { return static_cast<const win::WCHAR*>(CKSString(text)); }

inline kes::KesSSLClientTrust TrustOfStub(const BrokerStub& stub) {
    kes::KesSSLClientTrust trust;
    trust.caFile = win::ToZPath(stub.CaFile());
    return trust;
}

// A stub on port 443 of the private loopback host, answering the scenario.
inline std::unique_ptr<BrokerStub> StubAt443(int host, const std::string& scenario = "{}") {
    auto stub = std::make_unique<BrokerStub>();
    BrokerStubOptions options;
    options.address = PrivateLoopback(host);
    options.port = 443;
    options.scenario = scenario;
    std::string error;
    EXPECT_TRUE(stub->Start(options, &error)) << error;
    return stub;
}

// dnsmasq answering "_connection_broker._tcp.<domain>" with the target (none when empty), and the
// one adapter that offers the domain.
class BrokerRecord {
public:
    BrokerRecord(const std::string& domain, const std::string& target) {
        std::vector<std::string> lines = {"local=/test/"};
        if (!target.empty()) lines.push_back("srv-host=_connection_broker._tcp." + domain + "," + target + ",443,0,0");
        m_dns = std::make_unique<DnsServer>(lines);
        EXPECT_TRUE(m_dns->Started()) << m_dns->Output();
        win::test::NetAdapter lan;
        lan.name = "eth0";
        lan.description = "eth0 adapter";
        lan.mac = {0, 1, 2, 3, 4, 5};
        lan.addresses = {"10.0.0.9"};
        lan.dnsSuffix = domain;
        win::test::SetAdapters({lan});
    }
    ~BrokerRecord() {
        win::test::ClearAdapters();
        m_dns.reset();
    }
    BrokerRecord(const BrokerRecord&) = delete;
    BrokerRecord& operator=(const BrokerRecord&) = delete;

private:
    std::unique_ptr<DnsServer> m_dns;
};

}  // namespace kes::test

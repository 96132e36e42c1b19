/*
 * Runs the SRV client against a DNS server started with fixed records, against a port where
 * nothing listens, and through the module loader. Records copies a result list into plain Srv
 * values, so that whole answers can be compared in one expectation and outlive the list. The lists
 * that succeed are released with DnsFree before the variable is used again.
 */
#include "platform/net/Dns.h"

#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"
#include "support/NetPeers.h"
#include "support/TempRoot.h"

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace {

class DnsTest : public kes::test::TempRoot {};

// The order differs from the server's srv-host lines, which put the port before priority and
// weight: "443,10,60" there is {10, 60, 443} here.
struct Srv {
    std::u16string target;
    win::WORD priority, weight, port;
    win::DWORD ttl;
    bool operator==(const Srv&) const = default;
    // GoogleTest finds this by argument lookup and prints readable values when a comparison fails.
    // The narrowing to char suits the ASCII names used here.
    friend void PrintTo(const Srv& s, std::ostream* os) {
        *os << std::string(s.target.begin(), s.target.end()) << " " << s.priority << " " << s.weight << " " << s.port
            << " ttl " << s.ttl;
    }
};

std::vector<Srv> Records(win::PDNS_RECORD list) {
    std::vector<Srv> out;
    for (auto* r = list; r; r = r->pNext) {
        // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and would
        // not compile here.
        EXPECT_EQ(r->wType, win::DNS_TYPE_SRV);
        out.push_back({r->Data.SRV.pNameTarget, r->Data.SRV.wPriority, r->Data.SRV.wWeight, r->Data.SRV.wPort, r->dwTtl});
    }
    return out;
}

TEST_F(DnsTest, ServiceRecordsAndTheStatusesOfMissingNames) {
    kes::test::DnsServer dns({
        "local=/test/",
        "local-ttl=300",
        "srv-host=_svc._tcp.example.test,broker1.example.test,443,10,60",
        "srv-host=_svc._tcp.example.test,broker2.example.test,8443,20,0",
        "srv-host=_svc._tcp.off.test",
        "txt-record=plain.example.test,hello",
    });
    ASSERT_TRUE(dns.Started()) << dns.Output();

    win::PDNS_RECORD list = nullptr;
    ASSERT_EQ(win::DnsQuery_W(u"_svc._tcp.example.test", win::DNS_TYPE_SRV, win::DNS_QUERY_STANDARD, nullptr, &list,
                              nullptr),
              0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::u16string(list->pName), u"_svc._tcp.example.test");
    auto records = Records(list);
    // The order of records in a reply is not fixed, so they are sorted before the comparison; the
    // two priorities differ, which makes the result unique.
    std::sort(records.begin(), records.end(), [](const Srv& a, const Srv& b) { return a.priority < b.priority; });
    EXPECT_EQ(records, (std::vector<Srv>{{u"broker1.example.test", 10, 60, 443, 300},
                                         {u"broker2.example.test", 20, 0, 8443, 300}}));
    win::DnsFree(list, win::DnsFreeRecordList);

    // A service explicitly not offered has the root as its target.
    ASSERT_EQ(win::DnsQuery_W(u"_svc._tcp.off.test", win::DNS_TYPE_SRV, 0, nullptr, &list, nullptr), 0);
    ASSERT_EQ(Records(list).size(), 1u);
    EXPECT_EQ(Records(list)[0].target, u".");
    win::DnsFree(list, win::DnsFreeRecordList);

    // The first name lies under the "test" domain that the server answers for itself, so it is a
    // name error. The last lies outside it and is refused.
    struct Case {
        const char16_t* name;
        win::DNS_STATUS status;
    } cases[] = {
        {u"_svc._tcp.nowhere.test", win::DNS_ERROR_RCODE_NAME_ERROR},
        {u"plain.example.test", win::DNS_INFO_NO_RECORDS},  // the name exists, without SRV
        {u"_svc._tcp.other.domain", win::DNS_ERROR_RCODE_REFUSED},
    };
    for (const Case& c : cases) {
        // A non-null start value shows that the query itself clears the pointer on failure.
        list = reinterpret_cast<win::PDNS_RECORD>(1);
        EXPECT_EQ(win::DnsQuery_W(c.name, win::DNS_TYPE_SRV, 0, nullptr, &list, nullptr), c.status);
        EXPECT_EQ(list, nullptr);
    }
    // The type is rejected before a resolver state is even set up.
    EXPECT_EQ(win::DnsQuery_W(u"example.test", win::DNS_TYPE_A, 0, nullptr, &list, nullptr),
              static_cast<win::DNS_STATUS>(win::ERROR_NOT_SUPPORTED));
}

TEST_F(DnsTest, NoServerAnsweringIsATimeOut) {
    const std::string address = "127.0.0.1:" + std::to_string(kes::test::ClosedPort("127.0.0.1"));
    ::setenv("KESTROVA_DNS_SERVER", address.c_str(), 1);
    win::PDNS_RECORD list = nullptr;
    // EXPECT lets the test run on to unsetenv after a failure; an ASSERT would return early and
    // leave the dead address in the environment for later tests.
    EXPECT_EQ(win::DnsQuery_W(u"_svc._tcp.example.test", win::DNS_TYPE_SRV, 0, nullptr, &list, nullptr),
              static_cast<win::DNS_STATUS>(win::ERROR_TIMEOUT));
    ::unsetenv("KESTROVA_DNS_SERVER");
}

TEST_F(DnsTest, TheDnsModuleIsBoundAtRunTime) {
    win::HMODULE dnsapi = win::LoadLibraryW(u"DNSAPI.DLL");
    ASSERT_NE(dnsapi, nullptr);
    auto flush = win::ProcCast<win::BOOL (*)()>(win::GetProcAddress(dnsapi, "DnsFlushResolverCache"));
    ASSERT_NE(flush, nullptr);
    EXPECT_EQ(flush(), win::TRUE);
    EXPECT_NE(win::GetProcAddress(dnsapi, "DnsQuery_W"), nullptr);
    EXPECT_EQ(win::GetProcAddress(dnsapi, "DnsQuery_A"), nullptr);
    // Read straight after the failed lookup, since another call could replace the last error.
    EXPECT_EQ(win::GetLastError(), win::ERROR_PROC_NOT_FOUND);
    EXPECT_TRUE(win::FreeLibrary(dnsapi));
}

}  // namespace

/*
 * Runs broker discovery against a local DNS server that each test gives its records, with invented
 * network adapters and a search list written to the registry. What happened inside a search is
 * read back from the log file: the names asked, their order and the result codes. The log
 * singleton, the adapter list and the hidden library entries are shared by the whole process, so
 * the fixture sets them up and puts them back around each test. Port checks go through a scripted
 * checker, except in the test that connects to a real listener. The last test compares broker
 * addresses and needs no fixture.
 */
#include "shared/broker/transport/KSDns.h"

#include "platform/file/Path.h"
#include "platform/net/IpHelper.h"
#include "platform/rt/Clock.h"
#include "platform/rt/Module.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSHostAddress.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/logging/Log.h"
#include "support/NetPeers.h"
#include "support/TempRoot.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using win::test::NetAdapter;

// Exposes the record array that discovery works on.
class TestDns : public CKSDns {
public:
    // The finder puts this service name in front of the domain, so QueryName(u"site.test") asks
    // for _connection_broker._tcp.site.test, the name under which the tests register their
    // records.
    TestDns() : CKSDns(u"_connection_broker._tcp") {}
    int Count() const { return m_nRecords; }
    const KSSrvRecord& At(int i) const { return m_pRecords[i]; }
    // Copies the hosts in array order, so comparing this list also checks the order that sorting
    // left behind.
    std::vector<std::u16string> Targets() const {
        std::vector<std::u16string> out;
        for (int i = 0; i < m_nRecords; ++i) out.push_back(m_pRecords[i].target);
        return out;
    }
};

// A query while the DNS library is hidden: the finder cannot free the answer and leaves it with
// the library, which the leak checker is told by this name (tools/sanitizers/lsan.supp).
bool QueryLeavingTheAnswerWithTheLibrary(TestDns& finder, const win::WCHAR* name) { return finder.QueryName(name); }

// A port check that answers for the hosts it is told and records what it was asked.
class Checker : public IKSDnsCallback {
public:
    // Matched exactly, case included. A host in another spelling is refused, which is how a test
    // sees that the record's own spelling reaches the check.
    std::set<std::u16string> answering;
    // Holds one entry per call, repeats included, so its size is the number of checks and its
    // first entry is the host tried first.
    std::vector<std::u16string> checked;
    std::int32_t PortCheck(const win::WCHAR* host, win::WORD port, CKSString& errorText, int timeoutSeconds) override {
        checked.push_back(host);
        // Discovery is expected to ask for port 443 with a limit of 8 seconds; another value fails
        // the test but lets the check go on.
        EXPECT_EQ(port, 443);
        EXPECT_EQ(timeoutSeconds, 8);
        if (answering.count(host)) return 0;
        errorText = u"no answer";
        // 10061 is the Windows code for a refused connection. The code and the text above both
        // come back in the log line that discovery writes for this host.
        return 10061;
    }
};

// Keeps the shared state in order: base set-up first and base tear-down last, so the log is opened
// and released while the temporary root is in place.
class KSDnsTest : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        // By default no adapter offers a domain; tests that want one set their own.
        win::test::SetAdapters({Lan("eth0", "", {}, win::IfOperStatusDown)});
        // The folder has to exist before the log is pointed at a file in it.
        std::filesystem::create_directories(win::ToLinuxPath(u"C:\\logs"));
        log = kes::Log::Instance();
        log->SetFileName(u"C:\\logs\\dns.log");
        log->levelMask = kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf | kes::Log::kTrc | kes::Log::kDig;
        log->obfuscation = false;
        log->enabled = true;
    }
    // Runs even when a test left early on a failed ASSERT, so a hidden dnsapi.dll or DnsFree is
    // shown again here and not just at the end of the test that hid it.
    void TearDown() override {
        log->enabled = false;
        log->levelMask = kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf;
        log->SetFileName(u"");
        win::test::HideBuiltin("dnsapi.dll", nullptr, false);
        win::test::HideBuiltin("dnsapi.dll", "DnsFree", false);
        TempRoot::TearDown();
    }

    // Builds an adapter that can lead to a domain in two ways: by its DNS suffix, or by the name
    // its DNS server's address resolves to. It is up unless the caller says otherwise.
    static NetAdapter Lan(const std::string& name, const std::string& suffix, std::vector<std::string> servers,
                          win::IF_OPER_STATUS status = win::IfOperStatusUp) {
        NetAdapter a;
        a.name = name;
        a.description = name + " adapter";
        a.mac = {0, 1, 2, 3, 4, 5};
        a.addresses = {"10.0.0.9"};
        a.dnsSuffix = suffix;
        a.dnsServers = std::move(servers);
        a.operStatus = status;
        return a;
    }

    // Writes the system-wide suffix list. ASSERT_TRUE leaves just this helper when it fails; the
    // calling test goes on with the failure recorded.
    static void SetSearchList(const char16_t* list) {
        CKSRegistry key(u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", win::HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteString(u"SearchList", list));
    }

    // Reads the file afresh on each call, so the result covers the searches made so far in the
    // test. A file that cannot be opened gives an empty list.
    std::vector<std::string> LogLines() const {
        std::ifstream in(win::ToLinuxPath(u"C:\\logs\\dns.log"));
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line)) {
            // getline removes the line feed and leaves a carriage return, which would otherwise
            // end up in the status text that Queries compares.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
        return lines;
    }

    // The names queried, in order, as the log tells them ("name -> status").
    std::vector<std::string> Queries() const {
        std::vector<std::string> out;
        const std::string mark = "DnsQuery record('";
        for (const std::string& line : LogLines()) {
            const auto at = line.find(mark);
            if (at == std::string::npos) continue;
            const auto start = at + mark.size();
            const auto end = line.find("')", start);
            // The 8 is the length of "result: ", so what follows it to the end of the line is the
            // status. A line with record('a.test') and "result: 9003" becomes "a.test -> 9003".
            out.push_back(line.substr(start, end - start) + " -> " + line.substr(line.find("result: ") + 8));
        }
        return out;
    }

    // Looks for part of a line, so "1 SRV record" is also found in "1 SRV records"; a test that
    // cares must rule the longer text out as well.
    bool Logged(const std::string& text) const {
        for (const std::string& line : LogLines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    std::shared_ptr<kes::Log> log;
};

TEST_F(KSDnsTest, TheSearchListWalksParentsButNeverATopLevelLabel) {
    kes::test::DnsServer dns({"local=/test/", "srv-host=_connection_broker._tcp.other.test,broker.other.test,443,0,0"});
    ASSERT_TRUE(dns.Started()) << dns.Output();
    SetSearchList(u"  corp.example.test,other.test,never.test  ");
    TestDns finder;
    ASSERT_TRUE(finder.Query(true));
    EXPECT_EQ(Queries(), (std::vector<std::string>{"_connection_broker._tcp.corp.example.test -> 9003",
                                                   "_connection_broker._tcp.example.test -> 9003",
                                                   "_connection_broker._tcp.other.test -> 0"}));
    EXPECT_EQ(finder.Targets(), (std::vector<std::u16string>{u"broker.other.test"}));
    EXPECT_TRUE(Logged("Search using DNS Suffix Search order list: corp.example.test,other.test,never.test"));
    EXPECT_TRUE(Logged("DnsQuery returned 1 SRV record"));
    EXPECT_FALSE(Logged("DnsQuery returned 1 SRV records"));
}

// The search list asks dup.test first, so eth0 with the same suffix adds no second query. eth2 has
// no suffix, and its server address leads to the domain "localhost", where the record is.
TEST_F(KSDnsTest, AdaptersGiveTheirSuffixOrTheirServersDomainAndNoNameIsAskedTwice) {
    kes::test::DnsServer dns({"local=/test/", "local=/localhost/",
                              "srv-host=_connection_broker._tcp.localhost,broker.localhost,443,0,0"});
    ASSERT_TRUE(dns.Started()) << dns.Output();
    SetSearchList(u"dup.test");
    win::test::SetAdapters({
        Lan("eth0", "dup.test", {}),                   // the same domain again: not asked twice
        Lan("eth1", "skipped.test", {}, win::IfOperStatusDown),
        Lan("eth2", "", {"127.0.0.1"}),                // 127.0.0.1 is "localhost": no dot, taken whole
    });
    TestDns finder;
    ASSERT_TRUE(finder.Query(true));
    EXPECT_EQ(Queries(), (std::vector<std::string>{"_connection_broker._tcp.dup.test -> 9003",
                                                   "_connection_broker._tcp.localhost -> 0"}));
    EXPECT_TRUE(Logged("Start DNSQuery on adapter 'eth0', eth0 adapter"));
    EXPECT_TRUE(Logged("Search using configured DNS suffix"));
    EXPECT_TRUE(Logged("Search using DNS IP address"));
    // An adapter that is down is passed over before its name is logged.
    EXPECT_FALSE(Logged("eth1"));
    EXPECT_EQ(finder.Targets(), (std::vector<std::u16string>{u"broker.localhost"}));
}

// With no search list, a suffix that holds no record and the host name as the last resort,
// discovery returns false and leaves the record array empty.
TEST_F(KSDnsTest, NothingAnywhereIsFalse) {
    kes::test::DnsServer dns({"local=/test/"});
    ASSERT_TRUE(dns.Started()) << dns.Output();
    win::test::SetAdapters({Lan("eth0", "empty.test", {})});
    TestDns finder;
    KSSrvRecord record{};
    EXPECT_FALSE(finder.FindActiveAddress(record, nullptr, nullptr));
    EXPECT_TRUE(Logged("Search using hostname"));
    EXPECT_EQ(finder.Count(), 0);

    // A name that holds records of other kinds only is no answer.
    kes::test::DnsServer none({"local=/test/", "txt-record=_connection_broker._tcp.empty.test,x"});
    ASSERT_TRUE(none.Started());
    EXPECT_FALSE(finder.Query(true));
}

// The records are registered as c, b, a and expected as a, b, c: priority 10 comes before 20, and
// within 10 the weight 60 comes before 40.
TEST_F(KSDnsTest, RecordsAreOrderedByPriorityThenWeightWithTheirTimesToLive) {
    kes::test::DnsServer dns({"local=/test/", "local-ttl=120",
                              "srv-host=_connection_broker._tcp.site.test,c.site.test,8443,20,5",
                              "srv-host=_connection_broker._tcp.site.test,b.site.test,443,10,40",
                              "srv-host=_connection_broker._tcp.site.test,a.site.test,443,10,60"});
    ASSERT_TRUE(dns.Started()) << dns.Output();
    TestDns finder;
    // ttlStart counts whole seconds of the same tick clock, so readings taken before and after the
    // query enclose it without a tolerance.
    const std::int64_t before = static_cast<std::int64_t>(win::GetTickCount64() / 1000);
    ASSERT_TRUE(finder.QueryName(u"site.test"));
    const std::int64_t after = static_cast<std::int64_t>(win::GetTickCount64() / 1000);
    EXPECT_EQ(finder.Targets(), (std::vector<std::u16string>{u"a.site.test", u"b.site.test", u"c.site.test"}));
    for (int i = 0; i < finder.Count(); ++i) {
        EXPECT_EQ(finder.At(i).ttl, 120);
        EXPECT_GE(finder.At(i).ttlStart, before);
        EXPECT_LE(finder.At(i).ttlStart, after);
        EXPECT_FALSE(finder.At(i).tried);
        EXPECT_FALSE(finder.At(i).found);
    }
    EXPECT_TRUE(Logged("DnsQuery returned 3 SRV records"));
    EXPECT_TRUE(Logged("Found address(c.site.test), port(8443), priority(20), weight(5)"));
    // The name was remembered by the first query, so the same finder refuses it although the
    // server would still answer.
    EXPECT_FALSE(finder.QueryName(u"site.test")) << "asked once per search";

    // A time to live of 0 is kept as 600 seconds.
    kes::test::DnsServer zero({"local=/test/", "srv-host=_connection_broker._tcp.zero.test,z.zero.test,443,0,0"});
    ASSERT_TRUE(zero.Started());
    ASSERT_TRUE(finder.QueryName(u"zero.test"));
    // The count is 1 and not 4: a successful query replaces the earlier records instead of adding
    // to them.
    ASSERT_EQ(finder.Count(), 1);
    EXPECT_EQ(finder.At(0).ttl, 600);
}

// Draws records until none is left, many times over. Weight decides the order inside priority 10,
// while spare.w.test stays last in spite of its weight of 100, because its priority is 20.
TEST_F(KSDnsTest, SelectionFollowsTheWeightsWithinALevelAndTriesLowerLevelsLast) {
    kes::test::DnsServer dns({"local=/test/",
                              "srv-host=_connection_broker._tcp.w.test,heavy.w.test,443,10,60",
                              "srv-host=_connection_broker._tcp.w.test,light.w.test,443,10,40",
                              "srv-host=_connection_broker._tcp.w.test,spare.w.test,443,20,100",
                              "srv-host=_connection_broker._tcp.z.test,some.z.test,443,10,60",
                              "srv-host=_connection_broker._tcp.z.test,none.z.test,443,10,0"});
    ASSERT_TRUE(dns.Started()) << dns.Output();
    TestDns finder;
    ASSERT_TRUE(finder.QueryName(u"w.test"));
    int heavyFirst = 0;
    const int rounds = 2000;
    for (int i = 0; i < rounds; ++i) {
        // Makes the records selectable again; without it the second round would get a null record
        // at once.
        finder.ResetTried();
        std::vector<std::u16string> order;
        while (KSSrvRecord* r = finder.SelectNextRecord()) order.push_back(r->target);
        ASSERT_EQ(order.size(), 3u);
        EXPECT_EQ(order[2], u"spare.w.test");
        if (order[0] == u"heavy.w.test") ++heavyFirst;
    }
    // 60 of 100: far from both 0 and all of them.
    EXPECT_GT(heavyFirst, rounds * 50 / 100);
    // About 1200 of the 2000 rounds should start with the heavy host. The bounds of 1000 and 1400
    // lie some nine standard deviations (about 22 rounds) away, so chance alone hardly ever fails
    // the test.
    EXPECT_LT(heavyFirst, rounds * 70 / 100);

    ASSERT_TRUE(finder.QueryName(u"z.test"));
    for (int i = 0; i < 500; ++i) {
        finder.ResetTried();
        KSSrvRecord* first = finder.SelectNextRecord();
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(std::u16string(first->target), u"some.z.test") << "a weight of 0 comes only after the others";
        KSSrvRecord* second = finder.SelectNextRecord();
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(std::u16string(second->target), u"none.z.test");
        EXPECT_EQ(finder.SelectNextRecord(), nullptr);
    }
}

TEST_F(KSDnsTest, DiscoveryChecksTheCurrentAddressFirstAndFallsBackWhenNothingAnswers) {
    // Resolved at run time, because the address that localhost stands for depends on the machine.
    CKSString localhostAddress;
    ASSERT_TRUE(KSResolveHostAddress(u"localhost", &localhostAddress));
    kes::test::DnsServer dns({"local=/test/",
                              "srv-host=_connection_broker._tcp.d.test,one.d.test,443,10,60",
                              "srv-host=_connection_broker._tcp.d.test,two.d.test,443,10,40",
                              "srv-host=_connection_broker._tcp.d.test,localhost,443,20,0"});
    ASSERT_TRUE(dns.Started()) << dns.Output();
    win::test::SetAdapters({Lan("eth0", "d.test", {})});

    // Each row gives the current address, the hosts that answer and the outcome. In the third row
    // two.d.test is asked first and refuses, then one.d.test answers: 2 checks. In the fourth,
    // localhost goes first in spite of its priority of 20, and after 3 refusals it is returned
    // with found false.
    struct Case {
        const char* what;
        const char16_t* current;
        std::set<std::u16string> answering;
        std::u16string expected;
        bool found;
        std::size_t checks;  // 0: not counted
    } cases[] = {
        {"current in another case answers", u"TWO.D.TEST", {u"two.d.test"}, u"two.d.test", true, 1},
        {"current as the address its target resolves to", static_cast<const win::WCHAR*>(localhostAddress),
         {u"localhost"}, u"localhost", true, 1},
        {"current unreachable, another answers", u"two.d.test", {u"one.d.test"}, u"one.d.test", true, 2},
        {"nothing answers, current among the records", u"localhost", {}, u"localhost", false, 3},
        {"not a record: the next level only after both of the first", u"elsewhere.test", {u"localhost"}, u"localhost",
         true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new finder for each row, since a used one carries the names it has asked and the marks
        // on its records.
        TestDns finder;
        Checker checker;
        checker.answering = c.answering;
        KSSrvRecord record{};
        ASSERT_TRUE(finder.FindActiveAddress(record, &checker, c.current));
        EXPECT_EQ(std::u16string(record.target), c.expected);
        EXPECT_EQ(record.found, c.found);
        if (c.checks) {
            EXPECT_EQ(checker.checked.size(), c.checks);
        }
        // Where the expected broker is the current one, it must also have been asked first.
        // KSEqualAddress is needed here because the second row gives localhost by its address.
        if (c.current && KSEqualAddress(c.current, c.expected.c_str())) {
            ASSERT_FALSE(checker.checked.empty());
            EXPECT_EQ(checker.checked[0], c.expected);
        }
    }

    // Nothing answers and no current address: the first record tried is the one returned.
    TestDns finder;
    // With no answering hosts set, this checker refuses whatever it is asked.
    Checker checker;
    KSSrvRecord record{};
    ASSERT_TRUE(finder.FindActiveAddress(record, &checker, nullptr));
    ASSERT_EQ(checker.checked.size(), 3u);
    EXPECT_EQ(std::u16string(record.target), checker.checked[0]);
    // The first check goes to one of the two hosts of priority 10; which one depends on the
    // weighted draw, so the test rules out just localhost.
    EXPECT_NE(checker.checked[0], u"localhost");
    EXPECT_FALSE(record.found);
    EXPECT_TRUE(Logged("No current address specified"));
    EXPECT_TRUE(Logged("Unable auto-detect any active address, using("));
    EXPECT_TRUE(Logged("Cannot contact auto-discovered address(localhost), error 10061, no answer"));
}

// An srv-host entry without a host yields the target ".". It is logged as invalid and never
// reaches the port check, as the list of checked hosts shows.
TEST_F(KSDnsTest, ARecordWithoutATargetIsSkipped) {
    kes::test::DnsServer dns({"local=/test/", "srv-host=_connection_broker._tcp.dot.test",
                              "srv-host=_connection_broker._tcp.dot.test,real.dot.test,443,5,0"});
    ASSERT_TRUE(dns.Started()) << dns.Output();
    win::test::SetAdapters({Lan("eth0", "dot.test", {})});
    TestDns finder;
    Checker checker;
    checker.answering = {u"real.dot.test"};
    KSSrvRecord record{};
    // An empty current address is looked up like another name and not found, whereas a null one is
    // logged as not specified.
    ASSERT_TRUE(finder.FindActiveAddress(record, &checker, u""));
    EXPECT_EQ(std::u16string(record.target), u"real.dot.test");
    EXPECT_EQ(checker.checked, (std::vector<std::u16string>{u"real.dot.test"}));
    EXPECT_TRUE(Logged("Invalid address(.) configured in DNS SRV record"));
    EXPECT_TRUE(Logged("Current address() entry not found, continue looking"));
}

// The address without a listener has priority 1 and is tried first, so the search has to get past
// a real refusal before it reaches the listener at priority 2. The null callback makes the finder
// use its own PortCheck.
TEST_F(KSDnsTest, TheOwnPortCheckConnectsToPort443) {
    const std::string up = kes::test::PrivateLoopback(10);
    const std::string down = kes::test::PrivateLoopback(11);
    kes::test::TcpListener broker(up, 443);
    ASSERT_TRUE(broker.Listening()) << "binding port 443 needs root";
    kes::test::DnsServer dns({"local=/test/",
                              "srv-host=_connection_broker._tcp.tcp.test," + down + ",443,1,0",
                              "srv-host=_connection_broker._tcp.tcp.test," + up + ",443,2,0"});
    ASSERT_TRUE(dns.Started()) << dns.Output();
    win::test::SetAdapters({Lan("eth0", "tcp.test", {})});
    TestDns finder;
    KSSrvRecord record{};
    ASSERT_TRUE(finder.FindActiveAddress(record, nullptr, nullptr));
    EXPECT_EQ(win::Utf16ToUtf8(record.target), up);
    EXPECT_TRUE(record.found);
    EXPECT_TRUE(Logged("Cannot contact auto-discovered address(" + down + "), error 10061, "));

    // Starts with a known text to show that PortCheck leaves it alone on success as well as on
    // refusal.
    CKSString text(u"untouched");
    EXPECT_EQ(finder.PortCheck(win::Utf8ToUtf16(up).c_str(), 443, text, 2), 0);
    EXPECT_EQ(finder.PortCheck(win::Utf8ToUtf16(down).c_str(), 443, text, 2), 10061);
    EXPECT_EQ(text, CKSString(u"untouched"));
}

TEST_F(KSDnsTest, TheDnsLibraryIsOptional) {
    TestDns finder;
    EXPECT_EQ(finder.FlushResolverCache(), win::TRUE);

    kes::test::DnsServer dns({"local=/test/", "srv-host=_connection_broker._tcp.lib.test,b.lib.test,443,0,0"});
    ASSERT_TRUE(dns.Started()) << dns.Output();
    // Hidden before the next finder is built, so that finder cannot have got hold of the library
    // earlier.
    win::test::HideBuiltin("dnsapi.dll", nullptr, true);
    TestDns without;
    EXPECT_EQ(without.FlushResolverCache(), 0);
    EXPECT_FALSE(without.DnsFree(nullptr, win::DnsFreeRecordList));
    ASSERT_TRUE(QueryLeavingTheAnswerWithTheLibrary(without, u"lib.test"));  // the query itself is always there
    EXPECT_EQ(without.Targets(), (std::vector<std::u16string>{u"b.lib.test"}));

    win::test::HideBuiltin("dnsapi.dll", nullptr, false);
    // Now the library is there but lacks one function. Flushing still works, so the two functions
    // are looked up independently of each other.
    win::test::HideBuiltin("dnsapi.dll", "DnsFree", true);
    TestDns noFree;
    EXPECT_FALSE(noFree.DnsFree(nullptr, win::DnsFreeRecordList));
    EXPECT_EQ(noFree.FlushResolverCache(), win::TRUE);
}

TEST(KSEqualAddressTest, SameTextCaseOrResolvedAddress) {
    struct Case {
        const char16_t* a;
        const char16_t* b;
        bool equal;
    } cases[] = {
        {nullptr, nullptr, true},
        {nullptr, u"", false},
        {u"", nullptr, false},
        {u"", u"", true},
        {u"broker.test", u"", false},
        {u"broker.test", nullptr, false},
        {u"broker.test", u"broker.test", true},
        {u"Broker.TEST", u"broker.test", true},
        {u"127.1", u"127.0.0.1", true},  // both resolve to the same address
        {u"127.0.0.2", u"127.0.0.1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KSEqualAddress(c.a, c.b), c.equal)
            << (c.a ? win::Utf16ToUtf8(c.a) : "null") << " / " << (c.b ? win::Utf16ToUtf8(c.b) : "null");
}

}  // namespace

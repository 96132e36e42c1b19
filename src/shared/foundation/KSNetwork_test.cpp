/*
 * Runs the functions of KSNetwork.h against a simulated adapter list and TCP listeners on loopback
 * addresses. A test sets the adapters with SetAdapters, calls the function and compares the
 * result, and in places also the number of list reads or the recorded DHCP calls. The simulated
 * adapters, the hidden library functions and the time scale belong to the whole process, so a test
 * sets up what it needs and TearDown undoes the hiding and the scale. Since the adapter list is
 * cached too, tests that read it directly ask for a refresh after setting new adapters.
 */
#include "shared/foundation/KSNetwork.h"

#include "platform/net/Winsock.h"
#include "platform/rt/Clock.h"
#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"
#include "support/NetPeers.h"
#include "support/TempRoot.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using win::test::NetAdapter;

// Builds one simulated adapter, up unless told otherwise, so that a test line names just what
// matters to its case.
NetAdapter Adapter(const std::string& description, win::UINT type, std::vector<std::string> addresses,
                   std::vector<win::BYTE> mac, win::IF_OPER_STATUS status = win::IfOperStatusUp) {
    NetAdapter a;
    // The name comes from the description's length, "if14" for "Intel Ethernet", so two adapters
    // can share one. A test that depends on names must set its own, as the DHCP test does.
    a.name = "if" + std::to_string(description.size());
    a.description = description;
    a.type = type;
    a.addresses = std::move(addresses);
    a.mac = std::move(mac);
    a.operStatus = status;
    return a;
}

// The leading zero byte and the hex letters show that the text form keeps two digits per byte in
// upper case: 0x00, 0x1a becomes "00:1A". It also is a MAC that starts with zero without being all
// zero.
const std::vector<win::BYTE> kMacA = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const std::vector<win::BYTE> kMacB = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5};
const std::vector<win::BYTE> kZero = {0, 0, 0, 0, 0, 0};

class KSNetworkTest : public kes::test::TempRoot {
protected:
    // Hidden functions and the time scale would otherwise carry over into the next test of the
    // process. The call with a null name brings back the library as a whole, the second one the
    // single function.
    void TearDown() override {
        win::test::HideBuiltin("iphlpapi.dll", nullptr, false);
        win::test::HideBuiltin("iphlpapi.dll", "GetAdaptersAddresses", false);
        ::unsetenv("KESTROVA_TIME_SCALE");
        TempRoot::TearDown();
    }

    // Flattens a list into "address MAC" strings that can be compared in one expectation. On the
    // way it checks for each entry that the binary address and the text stand for the same
    // address.
    static std::vector<std::string> Texts(const KSNetworkAddressList& list) {
        std::vector<std::string> out;
        // GetNext returns the current entry and moves p on; p is null after the last entry, or at
        // once for an empty list.
        for (POSITION p = list.GetHeadPosition(); p;) {
            const KSNetworkAddress& a = list.GetNext(p);
            out.push_back(a.addressText.ToStdString() + " " + a.macText.ToStdString());
            EXPECT_EQ(a.address, win::inet_addr(a.addressText.ToStdString().c_str()));
        }
        return out;
    }
};

// Seven adapters go in and two come out. Loopback and dial-up fall out by type, one Ethernet
// adapter for having no address, the FireWire one has a MAC of eight bytes instead of six, and the
// VMware one is an Ethernet adapter with an address and a six-byte MAC that stands out by its
// description. The Intel adapter has two addresses, of which the first alone is listed.
TEST_F(KSNetworkTest, TheAdapterListKeepsOnlyUsableLanAdapters) {
    win::test::SetAdapters({
        Adapter("Loopback", win::MIB_IF_TYPE_LOOPBACK, {"127.0.0.1"}, {}),
        Adapter("Intel Ethernet", win::MIB_IF_TYPE_ETHERNET, {"10.1.2.3", "10.1.2.4"}, kMacA),
        Adapter("Ethernet without address", win::MIB_IF_TYPE_ETHERNET, {}, kMacB),
        Adapter("VMware Virtual Ethernet Adapter for VMnet8", win::MIB_IF_TYPE_ETHERNET, {"192.168.8.1"}, kMacB),
        Adapter("FireWire", win::MIB_IF_TYPE_ETHERNET, {"10.5.5.5"}, {1, 2, 3, 4, 5, 6, 7, 8}),
        Adapter("Dial-up", win::MIB_IF_TYPE_PPP, {"10.6.6.6"}, kMacB),
        Adapter("Wireless", win::IF_TYPE_IEEE80211, {"192.168.1.5"}, kMacB),
    });
    const KSNetworkAddressList list = KSGetNetworkAddresses(true);
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"10.1.2.3 00:1A:2B:3C:4D:5E", "192.168.1.5 A0:B1:C2:D3:E4:F5"}));
    EXPECT_EQ(KSGetNetworkAddressText(list), CKSString(u"10.1.2.3 192.168.1.5"));
    EXPECT_EQ(KSGetNetworkAddressText(KSNetworkAddressList()), CKSString(u""));
}

TEST_F(KSNetworkTest, AFilledListIsKeptUntilARefreshAndCallersHoldCopies) {
    win::test::SetAdapters({Adapter("first", win::MIB_IF_TYPE_ETHERNET, {"10.0.0.1"}, kMacA)});
    const KSNetworkAddressList before = KSGetNetworkAddresses(true);
    // Taken before the adapters are replaced, because SetAdapters starts the count again; the 0
    // expected further down therefore covers just the call without a refresh.
    const unsigned reads = win::test::AdapterListReads();

    win::test::SetAdapters({Adapter("second", win::MIB_IF_TYPE_ETHERNET, {"10.0.0.2"}, kMacB)});
    EXPECT_EQ(Texts(KSGetNetworkAddresses(false)), (std::vector<std::string>{"10.0.0.1 00:1A:2B:3C:4D:5E"}));
    EXPECT_EQ(win::test::AdapterListReads(), 0u) << "a filled list must not be read again";
    EXPECT_EQ(Texts(KSGetNetworkAddresses(true)), (std::vector<std::string>{"10.0.0.2 A0:B1:C2:D3:E4:F5"}));
    EXPECT_GE(reads, 1u);
    // The copy taken at the start still shows the first adapter after the shared list was
    // refilled.
    EXPECT_EQ(Texts(before), (std::vector<std::string>{"10.0.0.1 00:1A:2B:3C:4D:5E"}));

    // Refills on one thread while others walk their copies: a reader never sees a list being refilled.
    std::atomic<bool> stop{false};
    // With one adapter set, a whole list has exactly one entry. Any other size, such as 0 in the
    // middle of a refill, counts as torn.
    std::atomic<int> walked{0}, torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                const KSNetworkAddressList list = KSGetNetworkAddresses(false);
                ++(Texts(list).size() == 1 ? walked : torn);
            }
        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Goes on until there were at least 2000 refills and 2000 walks, so that both sides really
    // overlap. The deadline of ten seconds keeps a stuck reader from hanging the test, and the
    // count below then fails.
    for (int i = 0; (i < 2000 || walked < 2000) && std::chrono::steady_clock::now() < deadline; ++i)
        KSGetNetworkAddresses(true);
    // Has to come before the joins, since the readers loop until they see it.
    stop = true;
    for (std::thread& t : readers) t.join();
    EXPECT_GE(walked.load(), 2000);
    EXPECT_EQ(torn.load(), 0);
}

TEST_F(KSNetworkTest, TheMachineMacIsTheFirstThatIsNotAllZero) {
    win::test::SetAdapters({Adapter("zero", win::MIB_IF_TYPE_ETHERNET, {"10.0.0.1"}, kZero),
                            Adapter("second", win::MIB_IF_TYPE_ETHERNET, {"10.0.0.2"}, kMacB),
                            Adapter("third", win::MIB_IF_TYPE_ETHERNET, {"10.0.0.3"}, kMacA)});
    CKSString mac;
    // Starts at a value the call should not leave, so the 0 below proves that success writes the
    // error too.
    win::DWORD error = 99;
    ASSERT_TRUE(KSGetMacAddress(mac, &error));
    EXPECT_EQ(mac, CKSString(u"A0:B1:C2:D3:E4:F5"));
    EXPECT_EQ(error, 0u);

    // Room for ten characters gives nine of the MAC and the terminator: "A0:B1:C2:" is three
    // groups of three.
    win::WCHAR small[10];
    ASSERT_TRUE(KSGetMacAddress(small, 10, &error));
    EXPECT_EQ(std::u16string(small), u"A0:B1:C2:");

    // When no adapter has a better one, the all-zero MAC still counts as an answer and the call
    // succeeds.
    win::test::SetAdapters({Adapter("zero", win::MIB_IF_TYPE_ETHERNET, {"10.0.0.1"}, kZero)});
    ASSERT_TRUE(KSGetMacAddress(mac, &error));
    EXPECT_EQ(mac, CKSString(u"00:00:00:00:00:00"));

    // No adapter list: the transports and NetBIOS are not there either.
    win::test::SetAdapters({});
    // The preset text shows that a failed call leaves the caller's buffer as it was.
    win::WCHAR untouched[20] = u"keep";
    EXPECT_FALSE(KSGetMacAddress(untouched, 20, &error));
    EXPECT_EQ(error, 0x03u);
    EXPECT_EQ(std::u16string(untouched), u"keep");
}

TEST_F(KSNetworkTest, AdapterMacByExactDescription) {
    win::test::SetAdapters({Adapter("Intel Ethernet", win::MIB_IF_TYPE_ETHERNET, {"10.0.0.1"}, kMacA),
                            Adapter("Wireless", win::IF_TYPE_IEEE80211, {"10.0.0.2"}, kMacB)});
    CKSString mac;
    EXPECT_TRUE(KSGetAdapterMacAddress(u"Intel Ethernet", mac));
    EXPECT_EQ(mac, CKSString(u"00:1A:2B:3C:4D:5E"));
    // Differs from the first adapter just in case, so the comparison must be exact. The answer is
    // false, yet the MAC is filled, so callers have to look at the result and not at the text.
    EXPECT_FALSE(KSGetAdapterMacAddress(u"intel ethernet", mac));
    EXPECT_EQ(mac, CKSString(u"A0:B1:C2:D3:E4:F5"));  // the last adapter's
    EXPECT_FALSE(KSGetAdapterMacAddress(nullptr, mac));
}

TEST_F(KSNetworkTest, HostParts) {
    // Brackets are taken off with or without a port behind them. Without brackets a text with
    // several colons is an address, so "fe80::1" must not lose its last group as if that were a
    // port. A text that starts with the colon has an empty host.
    struct Case {
        const char16_t* text;
        const char16_t* host;
    } cases[] = {
        {u"broker.example.com:443", u"broker.example.com"},
        {u"broker.example.com", u"broker.example.com"},
        {u"10.1.2.3:8443", u"10.1.2.3"},
        {u"[fe80::1]:443", u"fe80::1"},
        {u"[fe80::1]", u"fe80::1"},
        {u"fe80::1", u"fe80::1"},
        {u"", u""},
        {u":443", u""},
    };
    for (const Case& c : cases) EXPECT_EQ(KSGetHostPart(c.text), CKSString(c.host)) << win::Utf16ToUtf8(c.text);
    EXPECT_EQ(KSGetHostPart(nullptr), CKSString(u""));
}

TEST_F(KSNetworkTest, FullHostNameIsTheResolvedNameOfThisHost) {
    CKSString name;
    ASSERT_TRUE(KSGetFullHostName(name));
    char host[256];
    ASSERT_EQ(win::gethostname(host, sizeof host), 0);
    // The expected name is looked up here by the same system calls on the machine running the
    // test, so no name is fixed in the test.
    win::HOSTENT* entry = win::gethostbyname(host);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(name, CKSString(entry->h_name));
}

TEST_F(KSNetworkTest, MissingIpHelperFunctionsAnswerNotSupported) {
    win::ULONG size = 0;
    // First the library is there but lacks the function, later the whole library is gone. The
    // wrapper answers 232 for both, while the wait passes on which of the two it was: procedure
    // not found or module not found.
    win::test::HideBuiltin("iphlpapi.dll", "GetAdaptersAddresses", true);
    EXPECT_EQ(KSGetAdaptersAddresses(AF_INET, 0, nullptr, nullptr, &size), 232u);
    win::DWORD error = 0;
    CKSString text;
    EXPECT_FALSE(KSWaitForNetwork(1000, &error, &text));
    EXPECT_EQ(error, win::ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(text, CKSString(u"Unable to get adapters addresses"));

    win::test::HideBuiltin("iphlpapi.dll", nullptr, true);
    EXPECT_EQ(KSGetAdaptersAddresses(AF_INET, 0, nullptr, nullptr, &size), 232u);
    EXPECT_FALSE(KSCancelIPChangeNotify(nullptr));
    EXPECT_FALSE(KSWaitForNetwork(1000, &error, &text));
    EXPECT_EQ(error, win::ERROR_MOD_NOT_FOUND);
}

TEST_F(KSNetworkTest, WaitForNetworkEndsWhenALanAdapterIsUp) {
    ::setenv("KESTROVA_TIME_SCALE", "1000", 1);  // the one-second pause between polls lasts 1 ms
    // The adapters here have no address where they are Ethernet or wireless: for this wait the
    // type and the up state are enough, unlike for the adapter list. In the last case the Ethernet
    // adapter is down, and the adapters that are up have the wrong type.
    struct Case {
        const char* what;
        std::vector<NetAdapter> adapters;
        bool up;
    } cases[] = {
        {"ethernet up", {Adapter("lo", win::MIB_IF_TYPE_LOOPBACK, {"127.0.0.1"}, {}), Adapter("e", win::MIB_IF_TYPE_ETHERNET, {}, kMacA)}, true},
        {"wireless up", {Adapter("w", win::IF_TYPE_IEEE80211, {}, kMacA)}, true},
        {"only loopback and ppp up",
         {Adapter("lo", win::MIB_IF_TYPE_LOOPBACK, {"127.0.0.1"}, {}), Adapter("p", win::MIB_IF_TYPE_PPP, {"10.0.0.1"}, {}),
          Adapter("e", win::MIB_IF_TYPE_ETHERNET, {}, kMacA, win::IfOperStatusDown)},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        win::test::SetAdapters(c.adapters);
        // Old values in both outputs show that success clears them and does not just leave them
        // alone.
        win::DWORD error = 7;
        CKSString text(u"old");
        // The tick count follows the scaled clock as well, so the differences below are in
        // simulated milliseconds and the test itself ends quickly.
        const win::ULONGLONG start = win::GetTickCount64();
        EXPECT_EQ(KSWaitForNetwork(3000, &error, &text), c.up);
        if (c.up) {
            EXPECT_EQ(error, 0u);
            EXPECT_TRUE(text.IsEmpty());
            EXPECT_EQ(win::test::AdapterListReads(), 2u);  // the size, then the list
        } else {
            EXPECT_EQ(error, 258u);
            EXPECT_EQ(text, CKSString(u"Timeout detecting network"));
            EXPECT_GE(win::GetTickCount64() - start, 3000u);
            // One poll (two reads) per second of pause at most: the wait never spins.
            EXPECT_GE(win::test::AdapterListReads(), 2u);
            // Polls at 0, 1, 2 and 3 simulated seconds make four, at two reads each: 8 at most for
            // a time-out of 3000.
            EXPECT_LE(win::test::AdapterListReads(), 8u);
        }
    }

    // A time-out of 0 still polls once and pauses once.
    win::test::SetAdapters({Adapter("e", win::MIB_IF_TYPE_ETHERNET, {}, kMacA, win::IfOperStatusDown)});
    win::DWORD error = 0;
    const win::ULONGLONG start = win::GetTickCount64();
    // Also shows that the error text may be left out.
    EXPECT_FALSE(KSWaitForNetwork(0, &error, nullptr));
    EXPECT_EQ(error, 258u);
    EXPECT_EQ(win::test::AdapterListReads(), 2u);
    EXPECT_GE(win::GetTickCount64() - start, 1000u);
}

TEST_F(KSNetworkTest, AStopEndsTheWaitForTheNetworkAtItsNextPoll) {
    ::setenv("KESTROVA_TIME_SCALE", "1000", 1);
    win::test::SetAdapters({Adapter("e", win::MIB_IF_TYPE_ETHERNET, {}, kMacA, win::IfOperStatusDown)});
    int asked = 0;
    win::DWORD error = 7;
    CKSString text(u"old");
    const win::ULONGLONG start = win::GetTickCount64();
    // The adapter stays down, so just the callback can end this wait early. It answers true at the
    // third question, and the count of exactly 3 shows that it is not asked again afterwards.
    EXPECT_FALSE(KSWaitForNetwork(120000, &error, &text, [&] { return ++asked >= 3; }));
    EXPECT_LT(win::GetTickCount64() - start, 120000u);   // never the whole time-out
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(error, 0u);   // not a failure of the network's: the caller gave up
    EXPECT_TRUE(text.IsEmpty());
}

// Adds nothing to the fixture, but puts the tests that need TCP listeners into a suite of their
// own, which a test filter can pick or leave out.
class KSNetworkTcpTest : public KSNetworkTest {};

TEST_F(KSNetworkTcpTest, ConnectionTestsAgainstListenersClosedPortsAndAFullQueue) {
    const std::string host = kes::test::PrivateLoopback(3);
    kes::test::TcpListener broker(host, 443);
    ASSERT_TRUE(broker.Listening()) << "binding port 443 needs root";
    // A port on the same address with no listener, so a connection is refused at once instead of
    // running into the time-out.
    const std::uint16_t closed = kes::test::ClosedPort(host);

    struct Case {
        const char* what;
        win::USHORT port;
        int timeout;
        bool ok;
        int error;
    } cases[] = {
        {"listener, with time-out", 443, 8, true, 0},
        {"listener, blocking", 443, 0, true, 0},
        {"closed port, with time-out", closed, 2, false, win::WSAECONNREFUSED},
        {"closed port, blocking", closed, 0, false, win::WSAECONNREFUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int error = -1;
        EXPECT_EQ(KSTestTcpConnection(host.c_str(), c.port, c.timeout, &error), c.ok);
        // The socket error is promised for failures alone, so it is not looked at after a success.
        if (!c.ok) {
            EXPECT_EQ(error, c.error);
        }
    }
    EXPECT_FALSE(KSTestTcpConnection(host.c_str(), closed, 1, nullptr));  // no error wanted
}

TEST_F(KSNetworkTcpTest, AConnectThatIsNeverAnsweredTimesOut) {
    // Port 0 lets the system choose a free port, which Port() then reports.
    kes::test::TcpListener full(kes::test::PrivateLoopback(4), 0, 0);
    ASSERT_TRUE(full.Listening());
    // With the queue full the next connection is neither accepted nor refused, which leaves the
    // time-out of the call as the one way to end.
    ASSERT_TRUE(full.FillAcceptQueue());
    int error = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(KSTestTcpConnection(full.Address().c_str(), full.Port(), 1, &error));
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, win::WSAETIMEDOUT);
    // The time-out is one second. The lower bound allows for ending a little early, the upper one
    // for a slow machine.
    EXPECT_GE(spent, std::chrono::milliseconds(900));
    EXPECT_LT(spent, std::chrono::seconds(5));
}

TEST_F(KSNetworkTcpTest, WaitForTcpPortUntilItAnswersOrTheTimeRunsOut) {
    const std::string host = kes::test::PrivateLoopback(5);
    kes::test::TcpListener listener(host, 0);
    ASSERT_TRUE(listener.Listening());
    int error = 0;
    EXPECT_TRUE(KSWaitForTcpPort(listener.Port(), 1000, &error, host.c_str()));

    const std::uint16_t closed = kes::test::ClosedPort(host);
    const win::ULONGLONG start = win::GetTickCount64();
    // The port refuses at once, yet the call must use up its 200 ms, because the port could open
    // meanwhile. The error is that of the connection attempts, refused, and not a time-out.
    EXPECT_FALSE(KSWaitForTcpPort(closed, 200, &error, host.c_str()));
    EXPECT_EQ(error, win::WSAECONNREFUSED);
    EXPECT_GE(win::GetTickCount64() - start, 200u);

    kes::test::TcpListener local("127.0.0.1", 0);
    ASSERT_TRUE(local.Listening());
    EXPECT_TRUE(KSWaitForTcpPort(local.Port(), 1000, &error, nullptr));  // "localhost"
}

TEST_F(KSNetworkTest, DhcpRenewalTouchesLanAdaptersWithALease) {
    auto dhcp = [](const std::string& description, win::UINT type, bool enabled, std::int64_t lease) {
        NetAdapter a = Adapter(description, type, {"10.0.0.1"}, kMacA);
        // The device name expected below is built from the adapter's name, so it is set to
        // something readable and distinct.
        a.name = description;
        a.dhcpEnabled = enabled;
        a.leaseObtained = lease;
        return a;
    };
    // Just eth0 and wlan0 qualify: eth1 has no lease time, eth2 does not use DHCP and ppp0 has the
    // wrong type. Indexes count from 1 in list order, so the two are 1 and 5.
    const std::vector<NetAdapter> adapters = {
        dhcp("eth0", win::MIB_IF_TYPE_ETHERNET, true, 1700000000),
        dhcp("eth1", win::MIB_IF_TYPE_ETHERNET, true, 0),
        dhcp("eth2", win::MIB_IF_TYPE_ETHERNET, false, 1700000000),
        dhcp("ppp0", win::MIB_IF_TYPE_PPP, true, 1700000000),
        dhcp("wlan0", win::IF_TYPE_IEEE80211, true, 1700000000),
    };
    win::test::SetAdapters(adapters);
    ASSERT_TRUE(KSRenewDhcpLeases());
    std::vector<std::string> calls;
    for (const auto& c : win::test::DhcpCalls())
        calls.push_back((c.renew ? "renew " : "release ") + std::to_string(c.index) + " " + win::Utf16ToUtf8(c.name));
    // The order matters as well: an adapter is released and renewed before the next one is
    // touched.
    EXPECT_EQ(calls, (std::vector<std::string>{"release 1 \\DEVICE\\TCPIP_eth0", "renew 1 \\DEVICE\\TCPIP_eth0",
                                               "release 5 \\DEVICE\\TCPIP_wlan0", "renew 5 \\DEVICE\\TCPIP_wlan0"}));

    // Setting the adapters again gives this part a fresh record of calls, without the four from
    // above.
    win::test::SetAdapters(adapters);
    win::test::SetDhcpStatus(win::ERROR_ACCESS_DENIED);  // no renewal after a failed release
    ASSERT_TRUE(KSRenewDhcpLeases());
    // One failed release for each of the two qualifying adapters: the first failure does not keep
    // the second from being tried, and the function still answers true because the lists could be
    // read.
    EXPECT_EQ(win::test::DhcpCalls().size(), 2u);
    EXPECT_FALSE(win::test::DhcpCalls()[0].renew);
    EXPECT_FALSE(win::test::DhcpCalls()[1].renew);

    win::test::SetAdapters({});
    EXPECT_FALSE(KSRenewDhcpLeases());
}

}  // namespace

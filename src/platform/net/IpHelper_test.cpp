/*
 * Checks the adapter functions by installing a made-up adapter list with SetAdapters and reading
 * back the records they build. Most answers are collected in two calls: the first, with no buffer,
 * yields a size, and the second fills a buffer of that size. The records link to each other by
 * pointers into that buffer, so it has to outlive every look at them. The installed list is shared
 * by the whole process, and the tests that use one install it before their first query. One test
 * installs none and reads the machine's real adapters, so it accepts more than one outcome.
 */
#include "platform/net/IpHelper.h"

#include "platform/net/Winsock.h"
#include "platform/rt/WinError.h"
#include "support/TempRoot.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

using win::test::NetAdapter;

// Holds no adapters itself: what the helpers build takes effect when a test passes it to
// SetAdapters.
class IpHelperTest : public kes::test::TempRoot {
protected:
    // Leaves index at 0, so an adapter is numbered by its place in the list, from 1. Mask, DNS and
    // lease fields keep their defaults until a test changes them.
    static NetAdapter Adapter(const std::string& name, win::UINT type, std::vector<std::string> addresses,
                              win::IF_OPER_STATUS status = win::IfOperStatusUp) {
        NetAdapter a;
        a.name = name;
        a.description = name + " adapter";
        a.type = type;
        // The last byte is the length of the name, which gives tests a value to expect: 4 for
        // "eth0", 5 for "wlan0".
        a.mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, static_cast<win::BYTE>(name.size())};
        a.addresses = std::move(addresses);
        a.operStatus = status;
        return a;
    }

    // The buffer an IP helper function asks for, filled by a second call.
    template <typename Record, typename Call>
    static std::vector<unsigned char> Fetch(Call call, win::DWORD expectedShort) {
        win::ULONG size = 0;
        // These checks are EXPECT because the ASSERT forms return without a value, which does not
        // compile in a function that returns a buffer.
        EXPECT_EQ(call(nullptr, &size), expectedShort);
        std::vector<unsigned char> buffer(size);
        EXPECT_EQ(call(reinterpret_cast<Record*>(buffer.data()), &size), win::NO_ERROR);
        // The records point into this vector's own storage. Returning or moving it keeps that
        // storage, but a copy would hold pointers into the original.
        return buffer;
    }
};

// Looks at the start address alone. The end is exclusive, so a pointer one past the last byte
// counts as outside.
bool Inside(const std::vector<unsigned char>& buffer, const void* p) {
    auto* b = static_cast<const unsigned char*>(p);
    return b >= buffer.data() && b < buffer.data() + buffer.size();
}

TEST_F(IpHelperTest, AdaptersInfoListsTheTestAdaptersWithoutLoopbackAndChainsExtraAddresses) {
    NetAdapter loopback = Adapter("lo", win::MIB_IF_TYPE_LOOPBACK, {"127.0.0.1"});
    NetAdapter eth = Adapter("eth0", win::MIB_IF_TYPE_ETHERNET, {"10.1.2.3", "10.1.2.4"});
    eth.dhcpEnabled = true;
    eth.leaseObtained = 1700000000;
    NetAdapter wifi = Adapter("wlan0", win::IF_TYPE_IEEE80211, {});
    wifi.mac.clear();  // no hardware address
    win::test::SetAdapters({loopback, eth, wifi});

    // Room for one record is not enough for two adapters and a second address.
    win::ULONG size = sizeof(win::IP_ADAPTER_INFO);
    win::IP_ADAPTER_INFO one{};
    ASSERT_EQ(win::GetAdaptersInfo(&one, &size), win::ERROR_BUFFER_OVERFLOW);
    // The first address of an adapter sits in its own record, so only the second address of eth0
    // needs an extra entry. Loopback adds nothing: 2 * 704 + 48 = 1456 bytes.
    EXPECT_EQ(size, 2 * sizeof(win::IP_ADAPTER_INFO) + sizeof(win::IP_ADDR_STRING));

    auto buffer = Fetch<win::IP_ADAPTER_INFO>(win::GetAdaptersInfo, win::ERROR_BUFFER_OVERFLOW);
    auto* first = reinterpret_cast<win::IP_ADAPTER_INFO*>(buffer.data());
    EXPECT_STREQ(first->AdapterName, "eth0");
    EXPECT_STREQ(first->Description, "eth0 adapter");
    EXPECT_EQ(first->Type, win::MIB_IF_TYPE_ETHERNET);
    // Loopback keeps position 1 although it is left out of the answer, so eth0 is still 2.
    EXPECT_EQ(first->Index, 2u);  // position in the list
    EXPECT_EQ(first->AddressLength, 6u);
    EXPECT_EQ(first->Address[5], 4);
    EXPECT_EQ(first->DhcpEnabled, 1u);
    EXPECT_EQ(first->LeaseObtained, 1700000000);
    EXPECT_STREQ(first->IpAddressList.IpAddress.String, "10.1.2.3");
    EXPECT_STREQ(first->IpAddressList.IpMask.String, "255.255.255.0");
    // Must stop the test when null, since the next lines read through this pointer.
    ASSERT_NE(first->IpAddressList.Next, nullptr);
    EXPECT_TRUE(Inside(buffer, first->IpAddressList.Next));
    EXPECT_STREQ(first->IpAddressList.Next->IpAddress.String, "10.1.2.4");

    ASSERT_NE(first->Next, nullptr);
    const win::IP_ADAPTER_INFO* second = first->Next;
    EXPECT_STREQ(second->AdapterName, "wlan0");
    EXPECT_EQ(second->Type, win::IF_TYPE_IEEE80211);
    // An adapter without addresses still has its built-in entry, which reads as the zero address
    // and not as an empty text.
    EXPECT_STREQ(second->IpAddressList.IpAddress.String, "0.0.0.0");
    EXPECT_EQ(second->AddressLength, 0u);
    EXPECT_EQ(second->Next, nullptr);
}

TEST_F(IpHelperTest, EmptyListsAnswerNoData) {
    win::test::SetAdapters({});
    win::ULONG size = 0;
    // With no adapters the answer is ERROR_NO_DATA even though no buffer was given; a size request
    // is not reported as a short buffer.
    EXPECT_EQ(win::GetAdaptersInfo(nullptr, &size), win::ERROR_NO_DATA);
    EXPECT_EQ(win::GetAdaptersAddresses(AF_INET, 0, nullptr, nullptr, &size), win::ERROR_NO_DATA);
    EXPECT_EQ(win::GetInterfaceInfo(nullptr, &size), win::ERROR_NO_DATA);
    // The list is still empty here, so a missing size pointer is refused ahead of the no-data
    // answer.
    EXPECT_EQ(win::GetAdaptersInfo(nullptr, nullptr), win::ERROR_INVALID_PARAMETER);
}

TEST_F(IpHelperTest, AdaptersAddressesCarryStatusSuffixAndServersInsideTheBuffer) {
    NetAdapter loopback = Adapter("lo", win::MIB_IF_TYPE_LOOPBACK, {"127.0.0.1"}, win::IfOperStatusUnknown);
    NetAdapter eth = Adapter("eth0", win::MIB_IF_TYPE_ETHERNET, {"10.1.2.3", "10.9.9.9"});
    eth.dnsSuffix = "corp.example.test";
    eth.dnsServers = {"10.0.0.53", "10.0.0.54"};
    NetAdapter down = Adapter("eth1", win::MIB_IF_TYPE_ETHERNET, {}, win::IfOperStatusDown);
    down.mac.clear();  // no hardware address
    win::test::SetAdapters({loopback, eth, down});

    // Fixes the family, flags and reserved arguments so the call has the two-argument shape Fetch
    // expects.
    auto call = [](win::IP_ADAPTER_ADDRESSES* a, win::ULONG* size) {
        return win::GetAdaptersAddresses(AF_INET, 0, nullptr, a, size);
    };
    auto buffer = Fetch<win::IP_ADAPTER_ADDRESSES>(call, win::ERROR_BUFFER_OVERFLOW);
    std::vector<const win::IP_ADAPTER_ADDRESSES*> list;
    for (auto* a = reinterpret_cast<const win::IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
        EXPECT_TRUE(Inside(buffer, a));
        list.push_back(a);
    }
    // Guards the indexing below. The count is three because this function includes loopback, and
    // adapters that are down as well.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->IfType, win::MIB_IF_TYPE_LOOPBACK);
    EXPECT_EQ(list[0]->OperStatus, win::IfOperStatusUnknown);

    const win::IP_ADAPTER_ADDRESSES* a = list[1];
    EXPECT_EQ(a->Length, sizeof(win::IP_ADAPTER_ADDRESSES));
    EXPECT_STREQ(a->AdapterName, "eth0");
    EXPECT_EQ(std::u16string(a->DnsSuffix), u"corp.example.test");
    EXPECT_EQ(std::u16string(a->Description), u"eth0 adapter");
    EXPECT_EQ(a->OperStatus, win::IfOperStatusUp);
    EXPECT_EQ(a->PhysicalAddressLength, 6u);
    std::vector<std::string> unicast, servers;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
        ASSERT_TRUE(Inside(buffer, u->Address.lpSockaddr));
        // inet_ntoa reuses one static buffer, so the text has to be copied into a string before
        // the next call.
        unicast.push_back(inet_ntoa(reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr)->sin_addr));
    }
    for (auto* d = a->FirstDnsServerAddress; d; d = d->Next)
        servers.push_back(inet_ntoa(reinterpret_cast<sockaddr_in*>(d->Address.lpSockaddr)->sin_addr));
    EXPECT_EQ(unicast, (std::vector<std::string>{"10.1.2.3", "10.9.9.9"}));
    EXPECT_EQ(servers, (std::vector<std::string>{"10.0.0.53", "10.0.0.54"}));
    EXPECT_EQ(list[2]->OperStatus, win::IfOperStatusDown);
    EXPECT_EQ(list[2]->PhysicalAddressLength, 0u);
    // A missing suffix must be an empty string and not a null pointer, which could not be turned
    // into a u16string.
    EXPECT_EQ(std::u16string(list[2]->DnsSuffix), u"");

    win::ULONG size = 0;
    EXPECT_EQ(win::GetAdaptersAddresses(23, 0, nullptr, nullptr, &size), win::ERROR_INVALID_PARAMETER);
}

TEST_F(IpHelperTest, InterfaceInfoNamesTcpipDevicesAndDhcpCallsAreRecorded) {
    win::test::SetAdapters({Adapter("lo", win::MIB_IF_TYPE_LOOPBACK, {"127.0.0.1"}),
                            Adapter("eth0", win::MIB_IF_TYPE_ETHERNET, {"10.1.2.3"})});
    win::ULONG size = 0;
    // This function reports a short buffer with a different code from the other two.
    ASSERT_EQ(win::GetInterfaceInfo(nullptr, &size), win::ERROR_INSUFFICIENT_BUFFER);
    std::vector<unsigned char> buffer(size);
    auto* info = reinterpret_cast<win::IP_INTERFACE_INFO*>(buffer.data());
    ASSERT_EQ(win::GetInterfaceInfo(info, &size), win::NO_ERROR);
    ASSERT_EQ(info->NumAdapters, 1);
    EXPECT_EQ(info->Adapter[0].Index, 2u);
    EXPECT_EQ(std::u16string(info->Adapter[0].Name), u"\\DEVICE\\TCPIP_eth0");

    win::test::SetDhcpStatus(win::ERROR_ACCESS_DENIED);
    // The status set above comes back unchanged, and the call is recorded even though that status
    // is a failure.
    EXPECT_EQ(win::IpReleaseAddress(&info->Adapter[0]), win::ERROR_ACCESS_DENIED);
    ASSERT_EQ(win::test::DhcpCalls().size(), 1u);
    EXPECT_FALSE(win::test::DhcpCalls()[0].renew);
    EXPECT_EQ(win::test::DhcpCalls()[0].name, u"\\DEVICE\\TCPIP_eth0");
}

TEST_F(IpHelperTest, TheSystemListHasLoopbackOnlyInTheAddressList) {
    win::ULONG size = 0;
    // Expects a size and not ERROR_NO_DATA, because loopback alone is enough to make this list
    // non-empty.
    ASSERT_EQ(win::GetAdaptersAddresses(AF_INET, 0, nullptr, nullptr, &size), win::ERROR_BUFFER_OVERFLOW);
    std::vector<unsigned char> buffer(size);
    ASSERT_EQ(win::GetAdaptersAddresses(AF_INET, 0, nullptr, reinterpret_cast<win::IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                        &size),
              win::NO_ERROR);
    bool loopbackSeen = false;
    for (auto* a = reinterpret_cast<const win::IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
        if (a->IfType != win::MIB_IF_TYPE_LOOPBACK) continue;
        loopbackSeen = true;
        ASSERT_NE(a->FirstUnicastAddress, nullptr);
        EXPECT_STREQ(inet_ntoa(reinterpret_cast<sockaddr_in*>(a->FirstUnicastAddress->Address.lpSockaddr)->sin_addr),
                     "127.0.0.1");
    }
    // Without this flag the loop would pass on a list that has no loopback at all.
    EXPECT_TRUE(loopbackSeen);

    // Still holds the size of the address list, so it is reset before it serves another function.
    size = 0;
    const win::DWORD rc = win::GetAdaptersInfo(nullptr, &size);
    // A machine may have nothing but loopback, in which case ERROR_NO_DATA is the right answer.
    if (rc == win::ERROR_BUFFER_OVERFLOW) {
        std::vector<unsigned char> info(size);
        ASSERT_EQ(win::GetAdaptersInfo(reinterpret_cast<win::IP_ADAPTER_INFO*>(info.data()), &size), win::NO_ERROR);
        for (auto* a = reinterpret_cast<const win::IP_ADAPTER_INFO*>(info.data()); a; a = a->Next)
            EXPECT_NE(a->Type, win::MIB_IF_TYPE_LOOPBACK) << a->AdapterName;
    } else {
        EXPECT_EQ(rc, win::ERROR_NO_DATA);
    }
    // Without a test list nothing releases leases: that belongs to the system's DHCP client.
    win::IP_ADAPTER_INDEX_MAP map{};
    EXPECT_EQ(win::IpRenewAddress(&map), win::ERROR_NOT_SUPPORTED);
}

TEST_F(IpHelperTest, LocalHostByEmptyNameAnswersTheAdaptersThatAreUp) {
    win::test::SetAdapters({Adapter("lo", win::MIB_IF_TYPE_LOOPBACK, {"127.0.0.1"}),
                            Adapter("eth0", win::MIB_IF_TYPE_ETHERNET, {"10.1.2.3", "10.1.2.4"}),
                            Adapter("eth1", win::MIB_IF_TYPE_ETHERNET, {"10.7.7.7"}, win::IfOperStatusDown),
                            Adapter("wlan0", win::IF_TYPE_IEEE80211, {"192.168.5.9"})});
    win::HOSTENT* host = win::gethostbyname("");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->h_addrtype, AF_INET);
    std::vector<std::string> addresses;
    // The list ends with a null pointer, and its entries point to raw addresses, not texts.
    for (char** a = host->h_addr_list; *a; ++a) addresses.push_back(inet_ntoa(*reinterpret_cast<in_addr*>(*a)));
    // Both addresses of eth0 stay, in list order; loopback and the address of eth1, which is down,
    // are left out.
    EXPECT_EQ(addresses, (std::vector<std::string>{"10.1.2.3", "10.1.2.4", "192.168.5.9"}));
    char name[256];
    ASSERT_EQ(win::gethostname(name, sizeof name), 0);
    EXPECT_NE(host->h_name, nullptr);

    // A machine with nothing up still answers loopback.
    win::test::SetAdapters({Adapter("eth1", win::MIB_IF_TYPE_ETHERNET, {"10.7.7.7"}, win::IfOperStatusDown)});
    host = win::gethostbyname("");
    ASSERT_NE(host, nullptr);
    ASSERT_NE(host->h_addr_list[0], nullptr);
    EXPECT_STREQ(inet_ntoa(*reinterpret_cast<in_addr*>(host->h_addr_list[0])), "127.0.0.1");
    // Loopback is the sole entry, so the address of the adapter that is down has not slipped in
    // behind it.
    EXPECT_EQ(host->h_addr_list[1], nullptr);
}

}  // namespace

/*
 * Describes the network adapters in the structures of the Windows IP Helper functions, from
 * /sys/class/net, getifaddrs and resolv.conf or from a list that a test has set. The queries get
 * their list from Adapters, which copies the test's list under a lock or reads the system afresh.
 * The three functions that fill a caller's buffer share a protocol: with no buffer or a short one
 * they write the needed size and return an error, and the caller tries again. DHCP requests reach
 * no real client: they are recorded while a test list is set and refused otherwise.
 */
#include "platform/net/IpHelper.h"

#include "platform/rt/Root.h"
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <ifaddrs.h>
#include <linux/if_arp.h>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <sys/stat.h>

namespace win {
namespace {

using test::NetAdapter;

// lock guards the other fields. An unset adapters means the system's list; a set but empty one
// stands for a machine without adapters, which the listing functions report as ERROR_NO_DATA.
struct TestState {
    std::mutex lock;
    std::optional<std::vector<NetAdapter>> adapters;
    unsigned reads = 0;
    std::vector<test::DhcpCall> dhcpCalls;
    DWORD dhcpStatus = NO_ERROR;
};

TestState& State() {
    // The initialiser of a static local runs once even when threads race to the first call, so the
    // callback is registered a single time.
    static TestState* state = [] {
        auto* s = new TestState;  // lives for the process: read from any thread until exit
        test::OnRootChanged([] { test::ClearAdapters(); });
        return s;
    }();
    return *state;
}

// A file that cannot be read gives an empty string. SystemAdapters counts on this: std::stoul
// throws on it, which drops an entry without an ifindex or type.
std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool Exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

UINT TypeOf(const std::string& dir, unsigned arphrd) {
    switch (arphrd) {
        case ARPHRD_ETHER:
            // Linux gives Wi-Fi cards the same Ethernet type number as wired ones, so only these
            // entries in the interface's folder tell them apart.
            return Exists(dir + "/wireless") || Exists(dir + "/phy80211") ? IF_TYPE_IEEE80211
                                                                           : MIB_IF_TYPE_ETHERNET;
        case ARPHRD_IEEE80211:
        case ARPHRD_IEEE80211_PRISM:
        case ARPHRD_IEEE80211_RADIOTAP:
            return IF_TYPE_IEEE80211;
        case ARPHRD_LOOPBACK:
            return MIB_IF_TYPE_LOOPBACK;
        case ARPHRD_PPP:
            return MIB_IF_TYPE_PPP;
        case ARPHRD_TUNNEL:
        case ARPHRD_TUNNEL6:
        case ARPHRD_SIT:
        case ARPHRD_IPGRE:
        case ARPHRD_NONE:
            return IF_TYPE_TUNNEL;
        default:
            return MIB_IF_TYPE_OTHER;
    }
}

// Takes the words of sysfs's operstate file. "unknown", an unfamiliar word and the empty string of
// an unreadable file end as IfOperStatusUnknown, which LocalIPv4Addresses does not accept as up.
IF_OPER_STATUS OperStatusOf(const std::string& state) {
    if (state == "up") return IfOperStatusUp;
    if (state == "down") return IfOperStatusDown;
    if (state == "testing") return IfOperStatusTesting;
    if (state == "dormant") return IfOperStatusDormant;
    if (state == "notpresent") return IfOperStatusNotPresent;
    if (state == "lowerlayerdown") return IfOperStatusLowerLayerDown;
    return IfOperStatusUnknown;
}

// "02:1a:ff" with length 3 gives the bytes 0x02, 0x1A, 0xFF. The size is tested before the next
// part is read, so surplus parts are ignored. A part that is not hexadecimal makes std::stoul
// throw, and SystemAdapters then skips the adapter.
std::vector<BYTE> ParseMac(const std::string& text, unsigned length) {
    std::vector<BYTE> mac;
    std::istringstream in(text);
    std::string part;
    while (mac.size() < length && std::getline(in, part, ':')) mac.push_back(static_cast<BYTE>(std::stoul(part, nullptr, 16)));
    return mac;
}

// The connection's DNS suffix and servers, as resolv.conf gives them to every adapter.
void ReadResolvConf(std::string& suffix, std::vector<std::string>& servers) {
    std::ifstream in("/etc/resolv.conf");
    std::string line, search;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, value;
        // Needs a keyword and a value, so blank lines and lone words are skipped. Just the first
        // value is taken: "search a.test b.test" yields a.test.
        if (!(words >> key >> value)) continue;
        if (key == "domain") suffix = value;
        else if (key == "search" && search.empty()) search = value;
        else if (key == "nameserver") {
            in_addr a{};
            // IPv6 servers are left out, as the server addresses are later packed as sockaddr_in.
            if (::inet_pton(AF_INET, value.c_str(), &a) == 1) servers.push_back(value);
        }
    }
    // A domain line outranks search wherever the two stand in the file.
    if (suffix.empty()) suffix = search;
    // A lone dot names the root, which is no suffix to append.
    if (suffix == ".") suffix.clear();
}

// Works in three steps: the adapters from sysfs, then their IPv4 addresses matched by name, then
// the DNS settings. The first must come first, since the others only add to entries already in the
// list.
std::vector<NetAdapter> SystemAdapters() {
    std::vector<NetAdapter> list;
    const std::string base = "/sys/class/net/";
    if (DIR* dir = ::opendir(base.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            const std::string path = base + e->d_name;
            NetAdapter a;
            a.name = e->d_name;
            a.description = a.name;
            // The numbers may fail to parse, and one bad entry must not cost the whole list. An
            // example is bonding_masters, a plain file that the bonding driver puts in this
            // folder: its "ifindex" reads as empty and std::stoul throws.
            try {
                a.index = static_cast<DWORD>(std::stoul(ReadLine(path + "/ifindex")));
                a.type = TypeOf(path, static_cast<unsigned>(std::stoul(ReadLine(path + "/type"))));
                const std::string lengthText = ReadLine(path + "/addr_len");
                // A missing length counts as 0 rather than throwing, so the adapter stays in the
                // list without a hardware address.
                const unsigned length = lengthText.empty() ? 0 : static_cast<unsigned>(std::stoul(lengthText));
                // An address longer than the Windows field is left out whole, not cut.
                if (length > 0 && length <= MAX_ADAPTER_ADDRESS_LENGTH) a.mac = ParseMac(ReadLine(path + "/address"), length);
            } catch (...) {
                continue;  // vanished while we read it, or not an interface folder
            }
            a.operStatus = OperStatusOf(ReadLine(path + "/operstate"));
            list.push_back(std::move(a));
        }
        ::closedir(dir);
    }
    // readdir gives no fixed order; sorting by index keeps the list the same from call to call
    // while the interfaces stay the same.
    std::sort(list.begin(), list.end(), [](const NetAdapter& x, const NetAdapter& y) { return x.index < y.index; });

    ifaddrs* addresses = nullptr;
    // If this fails, the adapters are still returned, just without addresses.
    if (::getifaddrs(&addresses) == 0) {
        for (ifaddrs* i = addresses; i; i = i->ifa_next) {
            // ifa_addr may be null for an interface without an address, so it is tested before its
            // family is read.
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
            for (NetAdapter& a : list) {
                if (a.name != i->ifa_name) continue;
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
                // One mask is kept per adapter, that of its first address. The test has to precede
                // push_back, after which the list is no longer empty.
                if (a.addresses.empty() && i->ifa_netmask) {
                    char mask[INET_ADDRSTRLEN] = {};
                    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr, mask, sizeof mask);
                    a.mask = mask;
                }
                a.addresses.push_back(text);
            }
        }
        ::freeifaddrs(addresses);
    }

    std::string suffix;
    std::vector<std::string> servers;
    ReadResolvConf(suffix, servers);
    for (NetAdapter& a : list) {
        // resolv.conf belongs to no single interface, so its settings go to each adapter except
        // loopback.
        if (a.type == MIB_IF_TYPE_LOOPBACK) continue;
        a.dnsSuffix = suffix;
        a.dnsServers = servers;
    }
    return list;
}

// The list the functions answer from: the test's when one is set, else the system's.
std::vector<NetAdapter> Adapters(bool* fromTest = nullptr) {
    TestState& s = State();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        // Counts a read whichever list answers it, including calls that merely ask for the buffer
        // size.
        ++s.reads;
        if (fromTest) *fromTest = s.adapters.has_value();
        if (s.adapters) {
            // Works on a copy, so the test's list keeps its zeros. An index of 0 becomes the
            // position plus one: indexes 0, 7, 0 come out as 1, 7, 3.
            std::vector<NetAdapter> list = *s.adapters;
            for (std::size_t i = 0; i < list.size(); ++i)
                if (list[i].index == 0) list[i].index = static_cast<DWORD>(i + 1);
            return list;
        }
    }
    // The guard's block has ended here, so the slow file reads do not hold up other users of the
    // state.
    return SystemAdapters();
}

// Places records in the caller's buffer; without a buffer (or when it is short) only measures.
class Packer {
public:
    Packer(BYTE* base, std::size_t capacity) : m_base(base), m_capacity(capacity) {}
    // Rounds the offset up to the alignment, then reserves: with 13 bytes used, 40 bytes at
    // alignment 8 start at 16 and leave 56 used. m_used grows even when null is returned, which is
    // how a Packer without a buffer measures. Offsets are aligned relative to the base, so the
    // buffer itself must be suitably aligned.
    void* Take(std::size_t bytes, std::size_t align = 8) {
        m_used = (m_used + align - 1) / align * align;
        const std::size_t at = m_used;
        m_used += bytes;
        if (!m_base || m_used > m_capacity) return nullptr;
        return m_base + at;
    }
    WCHAR* Wide(const std::string& text) {
        const std::u16string wide = Utf8ToUtf16(text);
        // Narrow text can leave an odd offset: "eth0" takes 5 bytes, so wide text placed after it
        // starts at 6.
        auto* out = static_cast<WCHAR*>(Take((wide.size() + 1) * sizeof(WCHAR), alignof(WCHAR)));
        if (out) std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
        return out;
    }
    char* Narrow(const std::string& text) {
        auto* out = static_cast<char*>(Take(text.size() + 1, 1));
        if (out) std::memcpy(out, text.c_str(), text.size() + 1);
        return out;
    }
    sockaddr* Ipv4(const std::string& text) {
        auto* out = static_cast<sockaddr_in*>(Take(sizeof(sockaddr_in)));
        if (out) {
            // Zeroed first, so text that is not an IPv4 address leaves 0.0.0.0.
            std::memset(out, 0, sizeof *out);
            out->sin_family = AF_INET;
            ::inet_pton(AF_INET, text.c_str(), &out->sin_addr);
        }
        return reinterpret_cast<sockaddr*>(out);
    }
    std::size_t Used() const { return m_used; }
    bool Fits() const { return m_base && m_used <= m_capacity; }

private:
    BYTE* m_base;
    std::size_t m_capacity;
    std::size_t m_used = 0;
};

template <std::size_t N>
void CopyText(char (&field)[N], const std::string& text) {
    // Longer text is cut to leave room for the terminator: a 16-byte field holds at most 15
    // characters.
    const std::size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

void FillAddress(IP_ADDR_STRING& entry, const std::string& address, const std::string& mask) {
    CopyText(entry.IpAddress.String, address);
    CopyText(entry.IpMask.String, mask);
}

}  // namespace

DWORD GetAdaptersInfo(PIP_ADAPTER_INFO info, ULONG* size) {
    if (!size) return ERROR_INVALID_PARAMETER;
    std::vector<NetAdapter> list = Adapters();
    // Loopback is removed before anything is measured, so the size and the Next links cover just
    // the adapters reported.
    list.erase(std::remove_if(list.begin(), list.end(), [](const NetAdapter& a) { return a.type == MIB_IF_TYPE_LOOPBACK; }),
               list.end());
    if (list.empty()) return ERROR_NO_DATA;

    std::size_t extra = 0;
    // The first address sits inside the adapter's own record, so only further ones need an entry.
    // Two adapters with 3 and 0 addresses need two IP_ADAPTER_INFO and two IP_ADDR_STRING.
    for (const NetAdapter& a : list)
        if (a.addresses.size() > 1) extra += a.addresses.size() - 1;
    const std::size_t needed = list.size() * sizeof(IP_ADAPTER_INFO) + extra * sizeof(IP_ADDR_STRING);
    // The list is read anew on each call, so an adapter that appears between the measuring call
    // and the next one can make that overflow again; callers should be ready to repeat.
    if (!info || *size < needed) {
        *size = static_cast<ULONG>(needed);
        return ERROR_BUFFER_OVERFLOW;
    }

    // Zeroing ends the address chains, whose last entry never has its Next set below.
    std::memset(info, 0, needed);
    // The further addresses follow the array of adapters. This one cursor runs on through all
    // adapters and uses up exactly the extra entries counted above.
    auto* more = reinterpret_cast<IP_ADDR_STRING*>(info + list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const NetAdapter& a = list[i];
        IP_ADAPTER_INFO& r = info[i];
        r.Next = i + 1 < list.size() ? &info[i + 1] : nullptr;
        r.ComboIndex = a.index;
        CopyText(r.AdapterName, a.name);
        CopyText(r.Description, a.description);
        // A test's list may hold a longer address than the field, so the length is clamped before
        // the copy.
        r.AddressLength = static_cast<UINT>(std::min<std::size_t>(a.mac.size(), MAX_ADAPTER_ADDRESS_LENGTH));
        // An adapter without a hardware address (a tunnel) has an empty list and nothing to copy.
        std::copy_n(a.mac.begin(), r.AddressLength, r.Address);
        r.Index = a.index;
        r.Type = a.type;
        r.DhcpEnabled = a.dhcpEnabled ? 1 : 0;
        // An adapter without an IPv4 address shows "0.0.0.0", as Windows lists it.
        if (a.addresses.empty() || a.addresses[0].empty())
            FillAddress(r.IpAddressList, "0.0.0.0", "0.0.0.0");
        else
            FillAddress(r.IpAddressList, a.addresses[0], a.mask);
        IP_ADDR_STRING* last = &r.IpAddressList;
        for (std::size_t k = 1; k < a.addresses.size(); ++k) {
            FillAddress(*more, a.addresses[k], a.mask);
            last->Next = more;
            last = more++;
        }
        FillAddress(r.GatewayList, "0.0.0.0", "0.0.0.0");
        FillAddress(r.DhcpServer, "0.0.0.0", "0.0.0.0");
        FillAddress(r.PrimaryWinsServer, "0.0.0.0", "0.0.0.0");
        FillAddress(r.SecondaryWinsServer, "0.0.0.0", "0.0.0.0");
        r.LeaseObtained = a.leaseObtained;
        r.LeaseExpires = a.leaseExpires;
    }
    return NO_ERROR;
}

// Answers for AF_INET alone; any other family is an invalid parameter. Unlike GetAdaptersInfo it
// keeps loopback in the list and also sets the last error when it fails.
ULONG GetAdaptersAddresses(ULONG family, ULONG flags, PVOID, PIP_ADAPTER_ADDRESSES addresses, ULONG* size) {
    if (!size || family != AF_INET) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    const std::vector<NetAdapter> list = Adapters();
    if (list.empty()) {
        SetLastError(ERROR_NO_DATA);
        return ERROR_NO_DATA;
    }
    // Measure first, then lay out for real once the buffer is known to be big enough.
    for (int pass = 0; pass < 2; ++pass) {
        // Both passes must make the same Take calls in the same order, or the measured size will
        // not match the layout. The first pass has no base, so each pointer it gets is null and
        // nothing is written.
        Packer pack(pass == 0 ? nullptr : reinterpret_cast<BYTE*>(addresses), pass == 0 ? 0 : *size);
        IP_ADAPTER_ADDRESSES* previous = nullptr;
        for (const NetAdapter& a : list) {
            auto* r = static_cast<IP_ADAPTER_ADDRESSES*>(pack.Take(sizeof(IP_ADAPTER_ADDRESSES)));
            if (r) {
                std::memset(r, 0, sizeof *r);
                r->Length = sizeof *r;
                r->IfIndex = a.index;
                r->IfType = a.type;
                r->OperStatus = a.operStatus;
                r->Mtu = 1500;
                r->PhysicalAddressLength = static_cast<DWORD>(std::min<std::size_t>(a.mac.size(), MAX_ADAPTER_ADDRESS_LENGTH));
                std::copy_n(a.mac.begin(), r->PhysicalAddressLength, r->PhysicalAddress);
                if (a.dhcpEnabled) r->Flags |= IP_ADAPTER_DHCP_ENABLED;
                if (previous) previous->Next = r;
                previous = r;
            }
            // Taken outside the test of r, because the measuring pass has to count the texts too.
            char* name = pack.Narrow(a.name);
            WCHAR* suffix = pack.Wide(a.dnsSuffix);
            WCHAR* description = pack.Wide(a.description);
            WCHAR* friendly = pack.Wide(a.name);
            if (r) {
                r->AdapterName = name;
                r->DnsSuffix = suffix;
                r->Description = description;
                r->FriendlyName = friendly;
            }
            if (!(flags & GAA_FLAG_SKIP_UNICAST)) {
                IP_ADAPTER_UNICAST_ADDRESS* last = nullptr;
                for (const std::string& text : a.addresses) {
                    auto* u = static_cast<IP_ADAPTER_UNICAST_ADDRESS*>(pack.Take(sizeof(IP_ADAPTER_UNICAST_ADDRESS)));
                    sockaddr* sa = pack.Ipv4(text);
                    // Comes after both Take calls, so the measuring pass counts the socket address
                    // as well. A non-null u also means that r is non-null, since r was taken
                    // earlier from the same buffer.
                    if (!u) continue;
                    std::memset(u, 0, sizeof *u);
                    u->Length = sizeof *u;
                    u->Address.lpSockaddr = sa;
                    u->Address.iSockaddrLength = sizeof(sockaddr_in);
                    u->ValidLifetime = u->PreferredLifetime = u->LeaseLifetime = 0xFFFFFFFFu;
                    (last ? last->Next : r->FirstUnicastAddress) = u;
                    last = u;
                }
            }
            if (!(flags & GAA_FLAG_SKIP_DNS_SERVER)) {
                IP_ADAPTER_DNS_SERVER_ADDRESS* last = nullptr;
                for (const std::string& text : a.dnsServers) {
                    auto* d = static_cast<IP_ADAPTER_DNS_SERVER_ADDRESS*>(pack.Take(sizeof(IP_ADAPTER_DNS_SERVER_ADDRESS)));
                    sockaddr* sa = pack.Ipv4(text);
                    // Same rule as for the unicast addresses: reserve both pieces first, then skip
                    // the writing if there is no buffer.
                    if (!d) continue;
                    std::memset(d, 0, sizeof *d);
                    d->Length = sizeof *d;
                    d->Address.lpSockaddr = sa;
                    d->Address.iSockaddrLength = sizeof(sockaddr_in);
                    (last ? last->Next : r->FirstDnsServerAddress) = d;
                    last = d;
                }
            }
        }
        if (pass == 0) {
            // Decided between the passes, so a short buffer is left untouched and just the size is
            // written. On success *size keeps the caller's value.
            if (!addresses || *size < pack.Used()) {
                *size = static_cast<ULONG>(pack.Used());
                SetLastError(ERROR_BUFFER_OVERFLOW);
                return ERROR_BUFFER_OVERFLOW;
            }
            // Clears the alignment gaps too, so no old bytes remain between the records.
            std::memset(addresses, 0, pack.Used());
        }
    }
    return NO_ERROR;
}

DWORD GetInterfaceInfo(PIP_INTERFACE_INFO info, ULONG* size) {
    if (!size) return ERROR_INVALID_PARAMETER;
    std::vector<NetAdapter> list = Adapters();
    list.erase(std::remove_if(list.begin(), list.end(), [](const NetAdapter& a) { return a.type == MIB_IF_TYPE_LOOPBACK; }),
               list.end());
    if (list.empty()) return ERROR_NO_DATA;
    // The entries start at the offset of Adapter, one per adapter; the maximum keeps the size from
    // falling below that of the whole structure, which memset and the caller may count on.
    const std::size_t needed =
        std::max(sizeof(IP_INTERFACE_INFO), offsetof(IP_INTERFACE_INFO, Adapter) + list.size() * sizeof(IP_ADAPTER_INDEX_MAP));
    if (!info || *size < needed) {
        *size = static_cast<ULONG>(needed);
        // A different code from the ERROR_BUFFER_OVERFLOW that the two functions above return in
        // the same situation.
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::memset(info, 0, needed);
    info->NumAdapters = static_cast<LONG>(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        IP_ADAPTER_INDEX_MAP& m = info->Adapter[i];
        m.Index = list[i].index;
        // An adapter called eth0 becomes \DEVICE\TCPIP_eth0. The name is then cut to
        // MAX_ADAPTER_NAME - 1 characters to leave room for the terminator.
        const std::u16string name = u"\\DEVICE\\TCPIP_" + Utf8ToUtf16(list[i].name);
        const std::size_t n = std::min<std::size_t>(name.size(), MAX_ADAPTER_NAME - 1);
        std::memcpy(m.Name, name.data(), n * sizeof(WCHAR));
        m.Name[n] = 0;
    }
    return NO_ERROR;
}

namespace {
// Serves both release and renew. Without a test list it refuses, so the machine's real leases are
// not touched; with one it records the call and returns the status set by SetDhcpStatus. The index
// is not checked against the list.
DWORD DhcpCall(PIP_ADAPTER_INDEX_MAP adapter, bool renew) {
    if (!adapter) return ERROR_INVALID_PARAMETER;
    TestState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.adapters) return ERROR_NOT_SUPPORTED;
    // wcsnlen bounds the read in case the caller's name fills its field without a terminator.
    s.dhcpCalls.push_back({renew, adapter->Index, std::u16string(adapter->Name, wcsnlen(adapter->Name, MAX_ADAPTER_NAME))});
    return s.dhcpStatus;
}
}  // namespace

DWORD IpReleaseAddress(PIP_ADAPTER_INDEX_MAP adapter) { return DhcpCall(adapter, false); }
DWORD IpRenewAddress(PIP_ADAPTER_INDEX_MAP adapter) { return DhcpCall(adapter, true); }

std::vector<std::uint32_t> net::LocalIPv4Addresses() {
    std::vector<std::uint32_t> result;
    for (const NetAdapter& a : Adapters()) {
        if (a.type == MIB_IF_TYPE_LOOPBACK || a.operStatus != IfOperStatusUp) continue;
        for (const std::string& text : a.addresses) {
            in_addr address{};
            if (::inet_pton(AF_INET, text.c_str(), &address) == 1) result.push_back(address.s_addr);
        }
    }
    return result;
}

namespace test {

// Starts a fresh test state: the count, the recorded calls and the DHCP status are reset with the
// list. The inner block drops the lock before the pending requests are completed, because the
// mutex is not recursive and code run by a completion could ask for the adapters again.
void SetAdapters(const std::vector<NetAdapter>& adapters) {
    {
        TestState& s = State();
        std::lock_guard<std::mutex> guard(s.lock);
        s.adapters = adapters;
        s.reads = 0;
        s.dhcpCalls.clear();
        s.dhcpStatus = NO_ERROR;
    }
    net::CompleteAddrChangeRequests();
}

// Returns to the system's adapters. Unlike SetAdapters it does not complete pending address change
// requests.
void ClearAdapters() {
    TestState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.adapters.reset();
    s.reads = 0;
    s.dhcpCalls.clear();
    s.dhcpStatus = NO_ERROR;
}

// Counts since the last SetAdapters or ClearAdapters. Asking for the size and then filling the
// buffer makes two reads.
unsigned AdapterListReads() {
    TestState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.reads;
}

std::vector<DhcpCall> DhcpCalls() {
    TestState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.dhcpCalls;
}

// Holds until the next SetAdapters or ClearAdapters, which put NO_ERROR back, so a test has to
// call this after setting its list.
void SetDhcpStatus(DWORD status) {
    TestState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.dhcpStatus = status;
}

}  // namespace test
}  // namespace win

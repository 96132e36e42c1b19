// The classes the system queries, answered from Linux facts.
#include "platform/rt/Root.h"
#include "platform/sysinfo/ComputerName.h"
#include "platform/text/Text.h"
#include "platform/wmi/WmiInternal.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace win::wmi {
namespace {

namespace fs = std::filesystem;

// Made on first use: programs ask for facts from their static initialisers (the client's
// application object logs the machine's facts), before this file's globals would be made.
std::mutex& FactLock() {
    // C++ makes a local static once even when several threads arrive together, so the lock needs
    // no guard of its own. It covers the string in FactRoot, which FactPath and RealFacts read and
    // SetWmiFactRoot writes.
    static std::mutex lock;
    return lock;
}
std::string& FactRoot() {
    // Handed out by reference, so a caller must hold FactLock for as long as it touches the
    // string. FactPath copies it into its result under the lock for that reason.
    static std::string root;  // "" = the real system
    return root;
}
// A plain global is enough here: the atomic has a constant initialiser, so it is ready before the
// static initialisers of other files run, and counting needs no lock.
std::atomic<unsigned long> g_queries{0};

// Missing also covers every failure that is not a permission problem. Denied is kept apart so that
// a class can answer "access denied" instead of "not found" or a silent null.
enum class Fact { Ok, Missing, Denied };

bool RealFacts() {
    // Asked before facts that come from system calls (getifaddrs, statvfs), since those cannot be
    // redirected by putting a folder before a path. The lock is released on return, so the answer
    // describes that moment only.
    std::lock_guard<std::mutex> g(FactLock());
    return FactRoot().empty();
}

// A small text fact (sysfs attribute), trailing white space removed.
Fact ReadFact(const std::string& linuxPath, std::string& out) {
    // Many callers ignore the result and use the text as it is, so it has to be empty when the
    // file cannot be opened. A read that fails half way can leave the part read so far.
    out.clear();
    // FactPath takes FactLock itself and the mutex is not recursive, so no caller may hold that
    // lock here.
    std::FILE* f = std::fopen(FactPath(linuxPath).c_str(), "r");
    if (!f) return errno == EACCES || errno == EPERM ? Fact::Denied : Fact::Missing;
    char buffer[4096];
    // Read until nothing more comes instead of asking for the size: files in /proc and /sys do not
    // report the true length of their content.
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    const bool failed = std::ferror(f);
    // Saved before fclose, which may overwrite errno.
    const int error = errno;
    std::fclose(f);
    if (failed) return error == EACCES || error == EPERM ? Fact::Denied : Fact::Missing;
    // The kernel ends its attributes with a newline, and callers compare whole texts: "up\n" has
    // to become "up". White space at the front is kept.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\t' || out.back() == '\0'))
        out.pop_back();
    return Fact::Ok;
}

// The binary counterpart of ReadFact: nothing is trimmed, because a trailing zero or newline byte
// belongs to a table. When the file cannot be opened, the vector is left as it was and only the
// reason is set.
bool ReadBytes(const std::string& linuxPath, std::vector<std::int64_t>& bytes, Fact& fact) {
    std::ifstream in(FactPath(linuxPath), std::ios::binary);
    if (!in) {
        fact = errno == EACCES || errno == EPERM ? Fact::Denied : Fact::Missing;
        return false;
    }
    bytes.clear();
    // Each byte goes through unsigned char before it is widened; otherwise 0xFF would turn into -1
    // where char is signed.
    char c;
    while (in.get(c)) bytes.push_back(static_cast<unsigned char>(c));
    fact = Fact::Ok;
    return true;
}

bool Exists(const std::string& linuxPath) {
    // With an error code the check does not throw: a path that cannot be examined counts as
    // absent.
    std::error_code ec;
    return fs::exists(FactPath(linuxPath), ec);
}

std::vector<std::string> ListDir(const std::string& linuxPath) {
    std::vector<std::string> names;
    std::error_code ec;
    // A folder that cannot be opened gives an empty list, and an error on the way ends the walk
    // with the names found so far. Neither throws.
    for (fs::directory_iterator it(FactPath(linuxPath), ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    // The order in a directory is unspecified; sorting keeps the answers in one order from query
    // to query. It is plain text order, so "eth10" comes before "eth2".
    std::sort(names.begin(), names.end());
    return names;
}

std::u16string W(const std::string& text) { return Utf8ToUtf16(text); }

std::u16string Upper(std::string text) {
    // Only ASCII letters change, independent of the locale, and the bytes of other UTF-8
    // characters pass through whole.
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return W(text);
}

std::u16string HostName() { return detail::NetBiosName(); }

// A text property from a fact; a missing fact is null, an unreadable one fails the class when
// the class cannot do without it.
void TextFact(Instance& i, std::u16string_view property, const std::string& path, Answer& answer,
              bool required = false, bool upper = false) {
    std::string text;
    // A file that is there but blank gives an empty text, not a null. For a fact that cannot be
    // read nothing is set, and Enumerate later fills the gap with a typed null.
    const Fact f = ReadFact(path, text);
    if (f == Fact::Ok) {
        i.Set(property, Value::Text(upper ? Upper(text) : W(text)));
    } else if (f == Fact::Denied && required && SUCCEEDED(answer.failure)) {
        // A failure set earlier stands, because only an answer that still succeeds is changed. The
        // caller goes on and adds its instance all the same.
        answer.failure = WBEM_E_ACCESS_DENIED;
    }
}

constexpr const char* kDmi = "/sys/class/dmi/id";

// The SMBIOS-backed classes need the firmware's DMI facts.
bool HaveDmi(Answer& answer) {
    // Only the folder is tested; single files in it may still be missing or unreadable.
    // ComputerSystem does without this check, so it answers even on a machine with no DMI facts,
    // with its maker and model null.
    if (Exists(kDmi)) return true;
    answer.failure = WBEM_E_NOT_FOUND;
    return false;
}

std::string Dmi(const char* name) { return std::string(kDmi) + "/" + name; }

// ---- processors

void Processors(Answer& answer) {
    std::string cpuinfo;
    if (ReadFact("/proc/cpuinfo", cpuinfo) != Fact::Ok) {
        answer.failure = WBEM_E_NOT_FOUND;
        return;
    }
    // One physical processor, gathered from the blocks of its logical ones, so a socket with eight
    // threads becomes one instance and not eight.
    struct Package {
        std::string name, vendor;
        double mhz = 0;
        std::vector<int> cpus;
    };
    // Keyed by "physical id" and so walked in that order. The ids may have gaps: packages 0 and 3
    // are reported as CPU0 and CPU1.
    std::map<int, Package> packages;
    // -1 means that the block has named no processor yet. The physical id starts at 0, so blocks
    // without such a line all fall into one package.
    int processor = -1, physical = 0;
    std::string name, vendor;
    double mhz = 0;
    // Closes a block of /proc/cpuinfo. A block without a "processor" line is dropped. The first
    // name and vendor of a package are kept, while its speed is the highest of its processors.
    auto flush = [&] {
        if (processor < 0) return;
        Package& p = packages[physical];
        if (p.name.empty()) p.name = name;
        if (p.vendor.empty()) p.vendor = vendor;
        p.mhz = std::max(p.mhz, mhz);
        p.cpus.push_back(processor);
    };
    // ReadFact has cut the trailing newlines, but a block is closed only by a blank line. The
    // first newline ends the last line and the second makes the blank one; without them the last
    // processor would be lost.
    std::istringstream in(cpuinfo + "\n\n");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            flush();
            // Everything is reset, so that a block lacking a line does not inherit the value of
            // the block before it.
            processor = -1;
            physical = 0;
            name.clear();
            vendor.clear();
            mhz = 0;
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Keys are padded with tabs before the colon: "cpu MHz\t\t: 2893.2" has to give "cpu MHz"
        // and "2893.2" for the exact comparisons below.
        std::string key = line.substr(0, colon);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        std::string value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // "model name" replaces whatever name the block has, while "Model" counts only as long as
        // there is none. Keys not named here are passed over.
        if (key == "processor") processor = std::atoi(value.c_str());
        else if (key == "physical id") physical = std::atoi(value.c_str());
        else if (key == "model name" || (key == "Model" && name.empty())) name = value;
        else if (key == "vendor_id" || key == "CPU implementer") vendor = value;
        else if (key == "cpu MHz") mhz = std::atof(value.c_str());
    }
    int index = 0;
    for (auto& [id, p] : packages) {
        Instance i;
        i.Set(u"DeviceID", Value::Text(W("CPU" + std::to_string(index++))));
        if (!p.name.empty()) i.Set(u"Name", Value::Text(W(p.name)));
        if (!p.vendor.empty()) i.Set(u"Manufacturer", Value::Text(W(p.vendor)));
        i.Set(u"NumberOfLogicalProcessors", Value::Number(static_cast<std::int64_t>(p.cpus.size()), CIM_UINT32));
        // The highest frequency the package can run at, else the speed it reports now.
        std::int64_t max = 0;
        // The first logical processor of the package speaks for all of it. The file holds kHz:
        // 3600000 / 1000 gives 3600 MHz.
        std::string khz;
        if (!p.cpus.empty() &&
            ReadFact("/sys/devices/system/cpu/cpu" + std::to_string(p.cpus.front()) + "/cpufreq/cpuinfo_max_freq",
                     khz) == Fact::Ok)
            max = std::atoll(khz.c_str()) / 1000;
        // The speed from /proc/cpuinfo stands in, rounded: 2893.2 becomes 2893. When that is
        // missing too, the property is left out rather than reported as 0.
        if (max == 0) max = std::llround(p.mhz);
        if (max > 0) i.Set(u"MaxClockSpeed", Value::Number(max, CIM_UINT32));
        if (p.mhz > 0) i.Set(u"CurrentClockSpeed", Value::Number(std::llround(p.mhz), CIM_UINT32));
        answer.instances.push_back(std::move(i));
    }
}

void OperatingSystem(Answer& answer) {
    Instance i;
    // The platform presents Windows to the system; its maker is the one Windows names.
    i.Set(u"Name", Value::Text(u"Microsoft Windows"));
    i.Set(u"Manufacturer", Value::Text(u"Microsoft Corporation"));
    i.Set(u"CSName", Value::Text(HostName()));
    // The distribution's own name appears only as the Caption; if the file cannot be read, the
    // instance is still given, without one.
    std::string release;
    if (ReadFact("/etc/os-release", release) == Fact::Ok) {
        std::istringstream in(release);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("PRETTY_NAME=", 0) == 0) {
                // 12 is the length of "PRETTY_NAME=".
                std::string v = line.substr(12);
                // The value is normally quoted, so the first and last characters go: "\"Linux 1\""
                // becomes "Linux 1". The size test keeps a lone quote from making the length
                // negative.
                if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
                i.Set(u"Caption", Value::Text(W(v)));
            }
    }
    answer.instances.push_back(std::move(i));
}

void ComputerSystem(Answer& answer) {
    Instance i;
    i.Set(u"Name", Value::Text(HostName()));
    TextFact(i, u"Manufacturer", Dmi("sys_vendor"), answer);
    TextFact(i, u"Model", Dmi("product_name"), answer);
    // Counts the processors online in the whole machine, unlike Processors, which counts per
    // package. sysconf gives -1 on failure, and then 1 is reported.
    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    i.Set(u"NumberOfLogicalProcessors", Value::Number(cpus > 0 ? cpus : 1, CIM_UINT32));
    answer.instances.push_back(std::move(i));
}

void Bios(Answer& answer) {
    if (!HaveDmi(answer)) return;
    Instance i;
    // Name is this class's key property and must not be null, so it falls back to a fixed text.
    // The result of ReadFact can be ignored because the text is empty when the file does not open.
    std::string version;
    ReadFact(Dmi("bios_version"), version);
    i.Set(u"Name", Value::Text(W(version.empty() ? "Default System BIOS" : version)));
    // The one required fact here: Linux usually lets only root read the serial number, and then
    // the class fails with access denied. If the file does not exist, the property is merely null.
    TextFact(i, u"SerialNumber", Dmi("product_serial"), answer, true);
    TextFact(i, u"Manufacturer", Dmi("bios_vendor"), answer);
    TextFact(i, u"SMBIOSBIOSVersion", Dmi("bios_version"), answer);
    TextFact(i, u"ReleaseDate", Dmi("bios_date"), answer);
    answer.instances.push_back(std::move(i));
}

void ComputerSystemProduct(Answer& answer) {
    if (!HaveDmi(answer)) return;
    Instance i;
    // Required, and in capitals: "ab12" is reported as "AB12". The serial number below comes from
    // the same file as in Bios but is not required here, so a denied read leaves it null.
    TextFact(i, u"UUID", Dmi("product_uuid"), answer, true, true);
    TextFact(i, u"IdentifyingNumber", Dmi("product_serial"), answer);
    TextFact(i, u"Name", Dmi("product_name"), answer);
    TextFact(i, u"Vendor", Dmi("sys_vendor"), answer);
    TextFact(i, u"Version", Dmi("product_version"), answer);
    answer.instances.push_back(std::move(i));
}

void SystemEnclosure(Answer& answer) {
    if (!HaveDmi(answer)) return;
    Instance i;
    i.Set(u"Tag", Value::Text(u"System Enclosure 0"));
    // The file holds one decimal number, reported as an array of one element because the property
    // is an array: "3" becomes {3}. A denied read fails the class, a missing file leaves the
    // property null.
    std::string type;
    const Fact f = ReadFact(Dmi("chassis_type"), type);
    if (f == Fact::Ok)
        i.Set(u"ChassisTypes", Value::Numbers({std::atoll(type.c_str())}, CIM_UINT16));
    else if (f == Fact::Denied)
        answer.failure = WBEM_E_ACCESS_DENIED;
    TextFact(i, u"Manufacturer", Dmi("chassis_vendor"), answer);
    TextFact(i, u"SerialNumber", Dmi("chassis_serial"), answer);
    answer.instances.push_back(std::move(i));
}

// ---- network adapters

struct Link {
    std::string name;
    std::int64_t index = 0;
    // In capitals; empty when the address cannot be read or there is none.
    std::string mac;
    bool ethernet = false;  // Ethernet and wireless (Windows names both "Ethernet 802.3")
    // Set by Links from the flags, the carrier and the operating state; NetworkAdapters derives
    // NetEnabled from it.
    int status = 0;         // NetConnectionStatus
    bool physical = false;
    // -1 means unknown. The kernel may also report a value that is not positive for a link that is
    // down, so users of the field test for more than 0.
    std::int64_t speed = -1;  // Mbit/s
};

std::vector<Link> Links() {
    std::vector<Link> links;
    for (const std::string& name : ListDir("/sys/class/net")) {
        const std::string base = "/sys/class/net/" + name;
        std::string type, index, flags, carrier, oper, mac, speed;
        ReadFact(base + "/type", type);
        if (type == "772") continue;  // loopback: Windows lists none
        Link l;
        l.name = name;
        ReadFact(base + "/ifindex", index);
        l.index = std::atoll(index.c_str());
        ReadFact(base + "/address", mac);
        // Only the letters a to f can occur in a hardware address; the colons and digits stay as
        // they are.
        for (char& c : mac)
            if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        l.mac = mac;
        l.ethernet = type == "1";
        // Only an interface backed by a device has this link in sysfs; bridges, tunnels and other
        // virtual ones have none.
        l.physical = Exists(base + "/device");
        ReadFact(base + "/flags", flags);
        ReadFact(base + "/operstate", oper);
        // The flags are text such as "0x1003". Base 0 lets strtoul follow the 0x prefix, and the
        // lowest bit of that value is IFF_UP, so this interface is up.
        const bool up = std::strtoul(flags.c_str(), nullptr, 0) & IFF_UP;
        // Reading the carrier fails while an interface is down; that counts as no carrier and not
        // as an error.
        const bool hasCarrier = ReadFact(base + "/carrier", carrier) == Fact::Ok && carrier == "1";
        // The order matters: an interface switched off is disconnected whatever else it says, and
        // "dormant" is decided before the carrier is looked at. Drivers that do not track their
        // state say "unknown", which with a carrier is connected. Up, with carrier "0" and state
        // "down", gives 7.
        if (!up)
            l.status = 0;  // disconnected
        else if (oper == "dormant")
            l.status = 9;  // authenticating
        else if (hasCarrier && (oper == "up" || oper == "unknown"))
            l.status = 2;  // connected
        else
            l.status = 7;  // media disconnected
        // A failed read keeps the -1 from the declaration.
        if (ReadFact(base + "/speed", speed) == Fact::Ok) l.speed = std::atoll(speed.c_str());
        links.push_back(std::move(l));
    }
    return links;
}

void NetworkAdapters(Answer& answer) {
    for (const Link& l : Links()) {
        Instance i;
        // The kernel's interface index serves as the id, as the Index and as the InterfaceIndex,
        // so an adapter here and its row from AdapterConfigurations can be matched.
        i.Set(u"DeviceID", Value::Text(W(std::to_string(l.index))));
        i.Set(u"Index", Value::Number(l.index, CIM_UINT32));
        i.Set(u"InterfaceIndex", Value::Number(l.index, CIM_UINT32));
        i.Set(u"Name", Value::Text(W(l.name)));
        i.Set(u"NetConnectionID", Value::Text(W(l.name)));
        if (!l.mac.empty()) i.Set(u"MACAddress", Value::Text(W(l.mac)));
        // For other kinds of link both type properties stay unset and come out as null.
        if (l.ethernet) {
            i.Set(u"AdapterType", Value::Text(u"Ethernet 802.3"));
            i.Set(u"AdapterTypeID", Value::Number(0, CIM_UINT16));
        }
        i.Set(u"NetConnectionStatus", Value::Number(l.status, CIM_UINT16));
        i.Set(u"NetEnabled", Value::Bool(l.status == 2 || l.status == 9));
        i.Set(u"PhysicalAdapter", Value::Bool(l.physical));
        // Mbit/s to bit/s: 1000 becomes 1000000000.
        if (l.speed > 0) i.Set(u"Speed", Value::Number(l.speed * 1000000, CIM_UINT64));
        answer.instances.push_back(std::move(i));
    }
}

std::u16string MaskText(const sockaddr* mask) {
    // The buffer has the length of the longest IPv6 text, so it holds an IPv4 mask as well.
    char text[INET6_ADDRSTRLEN] = {};
    if (mask && mask->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr, text, sizeof text);
        return W(text);
    }
    // Counting the set bits gives the prefix length because the ones of a mask are contiguous:
    // eight bytes of 0xFF give "64". No mask at all gives "0".
    int bits = 0;  // IPv6 subnets are prefix lengths, as Windows writes them
    if (mask && mask->sa_family == AF_INET6)
        for (unsigned char b : reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr)
            bits += __builtin_popcount(b);
    return W(std::to_string(bits));
}

void AdapterConfigurations(Answer& answer) {
    // The addresses of one interface. A mask list runs parallel to its address list, so both are
    // always extended together.
    struct Addresses {
        std::vector<std::u16string> v4, v4mask, v6, v6mask;
    };
    std::map<std::string, Addresses> addresses;
    if (RealFacts()) {  // a stand-in fact folder has no addresses
        // The system returns one entry per address, not per interface, so the entries are
        // collected by interface name.
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) == 0) {
            for (ifaddrs* a = list; a; a = a->ifa_next) {
                // An interface can be listed without an address.
                if (!a->ifa_addr) continue;
                char text[INET6_ADDRSTRLEN] = {};
                // This makes an entry even for an address family that is not kept, such as the
                // link layer's. An entry alone therefore does not prove that there is an IP
                // address.
                Addresses& to = addresses[a->ifa_name];
                if (a->ifa_addr->sa_family == AF_INET) {
                    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
                    to.v4.push_back(W(text));
                    to.v4mask.push_back(MaskText(a->ifa_netmask));
                } else if (a->ifa_addr->sa_family == AF_INET6) {
                    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
                    to.v6.push_back(W(text));
                    to.v6mask.push_back(MaskText(a->ifa_netmask));
                }
            }
            ::freeifaddrs(list);
        }
    }
    // Default gateways by interface name. The table read here is the IPv4 one, so no IPv6 gateways
    // appear; an interface with several default routes keeps them all in file order.
    std::map<std::string, std::vector<std::u16string>> gateways;
    std::string route;
    if (ReadFact("/proc/net/route", route) == Fact::Ok) {
        std::istringstream in(route);
        std::string line;
        std::getline(in, line);  // heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string name, destination, gateway;
            fields >> name >> destination >> gateway;
            // A destination of all zeros marks a default route; routes to single networks are
            // skipped.
            if (destination != "00000000") continue;
            in_addr a{};
            // The kernel prints the address as it lies in memory, read as a host number. Parsing
            // the hex therefore gives back the word in network order, and swapping its bytes here
            // would reverse the address.
            a.s_addr = static_cast<in_addr_t>(std::strtoul(gateway.c_str(), nullptr, 16));
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &a, text, sizeof text);
            gateways[name].push_back(W(text));
        }
    }
    for (const Link& l : Links()) {
        Instance i;
        char caption[32];
        // Index 2 of "eth0" becomes "[00000002] eth0". Even the longest 64-bit number leaves room
        // in the 32 characters.
        std::snprintf(caption, sizeof caption, "[%08lld] ", static_cast<long long>(l.index));
        i.Set(u"Index", Value::Number(l.index, CIM_UINT32));
        i.Set(u"InterfaceIndex", Value::Number(l.index, CIM_UINT32));
        i.Set(u"Caption", Value::Text(W(caption + l.name)));
        i.Set(u"Description", Value::Text(W(l.name)));
        if (!l.mac.empty()) i.Set(u"MACAddress", Value::Text(W(l.mac)));
        // Addresses are the DHCP client's business on Linux; nothing says one is in use.
        i.Set(u"DHCPEnabled", Value::Bool(false));
        const auto found = addresses.find(l.name);
        // Both lists are tested because an interface can have an entry in the map and no IP
        // address.
        const bool ip = found != addresses.end() && !(found->second.v4.empty() && found->second.v6.empty());
        i.Set(u"IPEnabled", Value::Bool(ip));
        if (ip) {
            // IPv4 comes first, then IPv6, and the masks are joined in the same order: element k
            // of IPSubnet belongs to element k of IPAddress.
            std::vector<std::u16string> all = found->second.v4, masks = found->second.v4mask;
            all.insert(all.end(), found->second.v6.begin(), found->second.v6.end());
            masks.insert(masks.end(), found->second.v6mask.begin(), found->second.v6mask.end());
            i.Set(u"IPAddress", Value::Texts(all));
            i.Set(u"IPSubnet", Value::Texts(masks));
        }
        // Looked up apart from the addresses, so a gateway is reported even when no address is
        // known.
        if (const auto g = gateways.find(l.name); g != gateways.end()) i.Set(u"DefaultIPGateway", Value::Texts(g->second));
        answer.instances.push_back(std::move(i));
    }
}

// ---- disks

struct PartitionFact {
    std::string device;  // Linux name ("vda1"), or the disk's own name for a whole-disk file system
    // Counted from 0 within its disk without gaps; it is not the partition number in the Linux
    // name.
    std::int64_t index = 0;
    // Both in bytes.
    std::int64_t size = 0, start = 0;
};

struct DiskFact {
    std::string device;
    // The disk's place among the disks kept, from 0; it forms the number in its DeviceID and the
    // DiskIndex of its partitions.
    std::int64_t index = 0;
    std::string model;
    std::int64_t size = 0;
    bool removable = false;
    std::vector<PartitionFact> partitions;
};

// placeholder
struct MountFact {
    std::string device;  // Linux block device name
    std::string path;
    std::string fileSystem;
};

// Names in the order people count them: sda < sdb < sdaa, vda < vdb, nvme0n1 < nvme1n1.
bool NaturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        // Where both names have digits, the whole runs are compared as numbers: in nvme10n1 and
        // nvme2n1 that is 10 against 2, so nvme2n1 comes first. Anywhere else single characters
        // are compared.
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
            const long long x = std::atoll(a.substr(i, ie - i).c_str()), y = std::atoll(b.substr(j, je - j).c_str());
            if (x != y) return x < y;
            // Runs of equal value are skipped in both names, even when leading zeros make their
            // lengths differ.
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // One name has ended, and the one with less left over comes first. Equal names give false in
    // both directions, which std::sort requires.
    return a.size() - i < b.size() - j;
}

std::vector<MountFact> Mounts() {
    std::vector<MountFact> mounts;
    std::string text;
    // Without the file there are no mounts, hence no logical disks, but the disks and partitions
    // are still listed.
    if (ReadFact("/proc/mounts", text) != Fact::Ok) return mounts;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string source, path, type;
        fields >> source >> path >> type;
        // Keeps what is mounted from a device node; proc, tmpfs and network mounts have other
        // sources.
        if (source.rfind("/dev/", 0) != 0) continue;
        // Octal escapes of the kernel ("\040" for a space) are undone.
        std::string decoded;
        for (std::size_t k = 0; k < path.size(); ++k) {
            // An escape needs three characters after the backslash; a shorter tail is copied as it
            // stands. In "/mnt/My\040Disk" the 040 is octal for 32, a space, and the result is
            // "/mnt/My Disk".
            if (path[k] == '\\' && k + 3 < path.size()) {
                decoded += static_cast<char>(std::strtol(path.substr(k + 1, 3).c_str(), nullptr, 8));
                // The loop's own step passes the fourth character.
                k += 3;
            } else {
                decoded += path[k];
            }
        }
        std::string device = source.substr(5);
        // Mapped volumes are left out: their names match no disk or partition found by Disks.
        if (device.rfind("mapper/", 0) == 0) continue;
        // The order of the file is kept, since later the first entry found for a device supplies
        // its mount point.
        mounts.push_back({device, decoded, type});
    }
    return mounts;
}

// A missing, unreadable or non-numeric fact gives 0, so a caller cannot tell it from a real 0.
// VideoControllers uses that as the sign to look elsewhere.
std::int64_t Number(const std::string& path) {
    std::string text;
    return ReadFact(path, text) == Fact::Ok ? std::atoll(text.c_str()) : 0;
}

// The mounts are passed in and not read here, so that LogicalDiskFacts can match disks and mount
// points from one reading of the table.
std::vector<DiskFact> Disks(const std::vector<MountFact>& mounts) {
    std::vector<std::string> names;
    for (const std::string& name : ListDir("/sys/block")) {
        const std::string base = "/sys/block/" + name;
        if (!Exists(base + "/device")) continue;  // loop, ram, zram, device mapper
        std::string scsiType;
        if (name.rfind("sr", 0) == 0 || (ReadFact(base + "/device/type", scsiType) == Fact::Ok && scsiType == "5"))
            continue;  // optical drives are not disk drives
        names.push_back(name);
    }
    // ListDir has sorted by plain text; this sort decides the disks' index numbers.
    std::sort(names.begin(), names.end(), NaturalLess);
    std::vector<DiskFact> disks;
    for (const std::string& name : names) {
        const std::string base = "/sys/block/" + name;
        DiskFact d;
        d.device = name;
        // Numbered after the filtering, so skipped devices leave no gap. A disk that appears or
        // goes can shift the numbers of those after it.
        d.index = static_cast<std::int64_t>(disks.size());
        std::string model, vendor;
        ReadFact(base + "/device/model", model);
        ReadFact(base + "/device/vendor", vendor);
        // Vendor and model are joined by a space when both are there, else the one that exists is
        // used. With neither, the device name keeps the model from being blank.
        d.model = vendor.empty() ? model : (model.empty() ? vendor : vendor + " " + model);
        if (d.model.empty()) d.model = name;
        // sysfs counts in units of 512 bytes whatever the disk's real block size: 2048 becomes
        // 1048576 bytes.
        d.size = Number(base + "/size") * 512;
        d.removable = Number(base + "/removable") != 0;
        // Pairs of partition number and name, so that sorting goes by number: sda2 comes before
        // sda10, which ListDir gives the other way round.
        std::vector<std::pair<std::int64_t, std::string>> parts;
        for (const std::string& child : ListDir(base))
            if (Exists(base + "/" + child + "/partition"))
                parts.emplace_back(Number(base + "/" + child + "/partition"), child);
        std::sort(parts.begin(), parts.end());
        for (const auto& [number, child] : parts) {
            PartitionFact p;
            p.device = child;
            // Partitions numbered 1, 2 and 5 by the kernel get the indexes 0, 1 and 2.
            p.index = static_cast<std::int64_t>(d.partitions.size());
            p.size = Number(base + "/" + child + "/size") * 512;
            p.start = Number(base + "/" + child + "/start") * 512;
            d.partitions.push_back(p);
        }
        if (d.partitions.empty()) {
            // A file system on the whole disk counts as the disk's one partition, so that its
            // mount point is not lost.
            for (const MountFact& m : mounts)
                if (m.device == name) {
                    // It carries the disk's own name, which is what the mount names as its device,
                    // so LogicalDiskFacts finds it like any partition. It starts at 0 and is as
                    // large as the disk.
                    d.partitions.push_back({name, 0, d.size, 0});
                    break;
                }
        }
        disks.push_back(std::move(d));
    }
    return disks;
}

std::u16string DriveId(std::int64_t index) { return W("\\\\.\\PHYSICALDRIVE" + std::to_string(index)); }
// The text that joins the classes: DiskPartitions reports it as the DeviceID and
// LogicalDiskToPartition refers to it. Building it in one place keeps the two identical.
std::u16string PartitionId(std::int64_t disk, std::int64_t index) {
    return W("Disk #" + std::to_string(disk) + ", Partition #" + std::to_string(index));
}

void DiskDrives(Answer& answer) {
    for (const DiskFact& d : Disks(Mounts())) {
        Instance i;
        i.Set(u"DeviceID", Value::Text(DriveId(d.index)));
        i.Set(u"Name", Value::Text(DriveId(d.index)));
        i.Set(u"Index", Value::Number(d.index, CIM_UINT32));
        i.Set(u"Model", Value::Text(W(d.model)));
        i.Set(u"Caption", Value::Text(W(d.model)));
        i.Set(u"Size", Value::Number(d.size, CIM_UINT64));
        // A file system on the whole disk counts as one partition here too, which agrees with the
        // rows DiskPartitions gives.
        i.Set(u"Partitions", Value::Number(static_cast<std::int64_t>(d.partitions.size()), CIM_UINT32));
        i.Set(u"MediaType", Value::Text(d.removable ? u"Removable Media" : u"Fixed hard disk media"));
        answer.instances.push_back(std::move(i));
    }
}

void DiskPartitions(Answer& answer) {
    // Disks and mounts are read afresh for each query; nothing is kept between this class and
    // DiskDrives.
    for (const DiskFact& d : Disks(Mounts()))
        for (const PartitionFact& p : d.partitions) {
            Instance i;
            i.Set(u"DeviceID", Value::Text(PartitionId(d.index, p.index)));
            i.Set(u"Name", Value::Text(PartitionId(d.index, p.index)));
            i.Set(u"DiskIndex", Value::Number(d.index, CIM_UINT32));
            i.Set(u"Index", Value::Number(p.index, CIM_UINT32));
            i.Set(u"Size", Value::Number(p.size, CIM_UINT64));
            i.Set(u"StartingOffset", Value::Number(p.start, CIM_UINT64));
            answer.instances.push_back(std::move(i));
        }
}

// One logical disk per mounted partition: its first mount point, which stands where Windows
// has a drive letter.
std::vector<std::pair<std::u16string, MountFact>> LogicalDiskFacts() {
    // Read once and used twice, for Disks and for the search below, so both see the same mounts.
    const std::vector<MountFact> mounts = Mounts();
    std::vector<std::pair<std::u16string, MountFact>> out;
    for (const DiskFact& d : Disks(mounts))
        for (const PartitionFact& p : d.partitions)
            for (const MountFact& m : mounts)
                if (m.device == p.device) {
                    // The partition's id goes along with the mount for LogicalDiskToPartition. A
                    // partition that is not mounted matches nothing and gets no logical disk.
                    out.emplace_back(PartitionId(d.index, p.index), m);
                    break;
                }
    return out;
}

void LogicalDisks(Answer& answer) {
    for (const auto& [partition, m] : LogicalDiskFacts()) {
        Instance i;
        i.Set(u"DeviceID", Value::Text(W(m.path)));
        i.Set(u"Name", Value::Text(W(m.path)));
        i.Set(u"FileSystem", Value::Text(W(m.fileSystem)));
        i.Set(u"DriveType", Value::Number(3, CIM_UINT32));  // local disk
        struct statvfs s{};
        // With a substitute fact folder the mount paths would be looked up on the real machine, so
        // the sizes are left null there, as they are when statvfs fails.
        if (RealFacts() && ::statvfs(m.path.c_str(), &s) == 0) {
            i.Set(u"Size", Value::Number(static_cast<std::int64_t>(s.f_blocks * s.f_frsize), CIM_UINT64));
            // Counts the blocks open to ordinary users. Space reserved for root is left out, so
            // Size minus FreeSpace can exceed what the files take.
            i.Set(u"FreeSpace", Value::Number(static_cast<std::int64_t>(s.f_bavail * s.f_frsize), CIM_UINT64));
        }
        answer.instances.push_back(std::move(i));
    }
}

std::u16string PathOf(std::u16string_view className, std::u16string_view key, std::u16string_view value) {
    // Builds an object path such as Win32_LogicalDisk.DeviceID="/home", the form in which the
    // association classes point at their two ends.
    std::u16string path = std::u16string(className) + u"." + std::u16string(key) + u"=\"";
    for (char16_t c : value) {
        // Within the quotes a quote or backslash needs a backslash before it, or the value would
        // end early. The two backslashes at the start of a drive's DeviceID thus become four.
        if (c == u'"' || c == u'\\') path += u'\\';
        path += c;
    }
    return path + u"\"";
}

void LogicalDiskToPartition(Answer& answer) {
    for (const auto& [partition, m] : LogicalDiskFacts()) {
        Instance i;
        // The partition is the antecedent and the logical disk on it the dependent. Both values
        // must equal the DeviceIDs that the two classes report.
        i.Set(u"Antecedent", Value::Text(PathOf(u"Win32_DiskPartition", u"DeviceID", partition), CIM_REFERENCE));
        i.Set(u"Dependent", Value::Text(PathOf(u"Win32_LogicalDisk", u"DeviceID", W(m.path)), CIM_REFERENCE));
        answer.instances.push_back(std::move(i));
    }
}

// Drives and partitions meet by the partition's DiskIndex, whatever answers the two classes.
void DiskDriveToDiskPartition(Answer& answer) {
    // Both names must stay in the class table, since the pointers are used without a test. They
    // point into a static table and stay valid.
    const ClassDef* drives = FindClass(u"root\\cimv2", u"Win32_DiskDrive");
    const ClassDef* partitions = FindClass(u"root\\cimv2", u"Win32_DiskPartition");
    // Going through Enumerate and not Disks means that an answer put in place by OverrideAnswer
    // for either class also shapes the pairs.
    const Answer d = Enumerate(*drives, false);
    const Answer p = Enumerate(*partitions, false);
    for (const Instance& drive : d.instances) {
        const Value* index = drive.Find(u"Index");
        const Value* id = drive.Find(u"DeviceID");
        // Enumerate gives every schema property, as a null where no value was found, so both the
        // pointer and the null flag are tested.
        if (!index || index->null || !id || id->null) continue;
        for (const Instance& part : p.instances) {
            const Value* disk = part.Find(u"DiskIndex");
            const Value* partId = part.Find(u"DeviceID");
            if (!disk || disk->null || disk->number != index->number || !partId || partId->null) continue;
            Instance i;
            i.Set(u"Antecedent", Value::Text(PathOf(u"Win32_DiskDrive", u"DeviceID", id->text), CIM_REFERENCE));
            i.Set(u"Dependent", Value::Text(PathOf(u"Win32_DiskPartition", u"DeviceID", partId->text), CIM_REFERENCE));
            answer.instances.push_back(std::move(i));
        }
    }
}

// ---- graphics adapters

std::string PciName(const std::string& vendor, const std::string& device) {
    // The files list a vendor at the start of a line and its devices below it, each after one tab;
    // two tabs mark subsystems. The second file is tried when the first is absent or lacks the
    // vendor. The ids must come in lower case, as the files write them.
    for (const char* file : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
        std::ifstream in(FactPath(file));
        if (!in) continue;
        std::string line, vendorName;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            if (line[0] != '\t') {
                // Device numbers are unique only within a vendor, so the search must stop where
                // the next vendor begins.
                if (!vendorName.empty()) break;  // past our vendor
                // Four digits and two spaces stand before the name, hence 6; on a device line the
                // tab makes it 7.
                if (line.compare(0, 4, vendor) == 0) vendorName = line.substr(6);
            } else if (!vendorName.empty() && line.size() > 7 && line[1] != '\t' && line.compare(1, 4, device) == 0) {
                return vendorName + " " + line.substr(7);
            }
        }
        // The vendor is known but not the device: its name alone is better than nothing.
        if (!vendorName.empty()) return vendorName;
    }
    return {};
}

void VideoControllers(Answer& answer) {
    int number = 0;
    for (const std::string& card : ListDir("/sys/class/drm")) {
        if (card.rfind("card", 0) != 0 || card.size() == 4 ||
            !std::all_of(card.begin() + 4, card.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            continue;  // connectors ("card0-HDMI-A-1") and render nodes
        const std::string base = "/sys/class/drm/" + card + "/device";
        std::string vendor, device;
        ReadFact(base + "/vendor", vendor);
        ReadFact(base + "/device", device);
        // Brings sysfs text into the form PciName compares with: "0x12AB" becomes "12ab".
        auto hex4 = [](std::string v) {
            if (v.rfind("0x", 0) == 0) v = v.substr(2);
            for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return v;
        };
        vendor = hex4(vendor);
        device = hex4(device);
        Instance i;
        // Counted from 1 over the cards accepted, so it need not agree with the number in "card0".
        i.Set(u"DeviceID", Value::Text(W("VideoController" + std::to_string(++number))));
        std::string name = vendor.empty() ? std::string() : PciName(vendor, device);
        std::string pnp;
        // A card that is not on the PCI bus has no vendor file, and then no PCI id is made up for
        // it.
        if (!vendor.empty()) {
            std::string v = vendor, d = device;
            for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // With vendor 12ab and device 00cd this gives PCI\VEN_12AB&DEV_00CD.
            pnp = "PCI\\VEN_" + v + "&DEV_" + d;
            i.Set(u"PNPDeviceID", Value::Text(W(pnp)));
        }
        // From best to worst: the name from the PCI list, the PCI id, the Linux name of the card.
        // Name is thus never empty.
        if (name.empty()) name = pnp.empty() ? card : pnp;
        i.Set(u"Name", Value::Text(W(name)));
        i.Set(u"Caption", Value::Text(W(name)));
        // Video memory: what the driver reports, else the largest memory window of the device.
        std::int64_t ram = Number(base + "/mem_info_vram_total");
        if (ram == 0) {
            std::string resources;
            if (ReadFact(base + "/resource", resources) == Fact::Ok) {
                std::istringstream in(resources);
                std::string line;
                while (std::getline(in, line)) {
                    // Each line holds the first address, the last address and the flags of one
                    // region. The bit 0x200 marks memory as opposed to I/O ports, and unused
                    // regions are all zeros. The last address is included, hence the + 1:
                    // 0xE0000000 to 0xEFFFFFFF is 0x10000000 bytes, 256 MiB.
                    unsigned long long start = 0, end = 0, flags = 0;
                    if (std::sscanf(line.c_str(), "%llx %llx %llx", &start, &end, &flags) == 3 && (flags & 0x200) &&
                        end > start)
                        ram = std::max<std::int64_t>(ram, static_cast<std::int64_t>(end - start + 1));
                }
            }
        }
        // The property has 32 bits, so larger memories are capped instead of wrapping: 8 GiB is
        // reported as 4294967295, where cutting off the upper bits would give 0.
        if (ram > 0) i.Set(u"AdapterRAM", Value::Number(std::min<std::int64_t>(ram, 0xFFFFFFFFLL), CIM_UINT32));
        answer.instances.push_back(std::move(i));
    }
}

// ---- performance counters

std::int64_t FileTimeNow() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    // Windows file time counts units of 100 ns from 1601, Unix time counts from 1970. Seconds are
    // multiplied by 10000000, nanoseconds divided by 100, and the constant bridges the years
    // between.
    return static_cast<std::int64_t>(t.tv_sec) * 10000000 + t.tv_nsec / 100 + 116444736000000000LL;
}

void ProcessorCounters(Answer& answer) {
    std::string stat;
    if (ReadFact("/proc/stat", stat) != Fact::Ok) {
        answer.failure = WBEM_E_NOT_FOUND;
        return;
    }
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // The length of one kernel tick in units of 100 ns: at 100 ticks per second it is 100000,
    // which is also the value used when sysconf fails.
    const std::int64_t per = ticks > 0 ? 10000000 / ticks : 100000;
    // Taken once, so every instance of an answer carries the same time.
    const std::int64_t stamp = FileTimeNow();
    std::istringstream in(stat);
    std::string line;
    std::int64_t total = 0, count = 0;
    // The raw counter behind PercentProcessorTime is an inverse one: it holds idle time. A reader
    // takes two samples and computes the load as 1 minus the idle difference over the time
    // difference.
    auto add = [&](const std::u16string& name, std::int64_t idle) {
        Instance i;
        i.Set(u"Name", Value::Text(name));
        i.Set(u"PercentProcessorTime", Value::Number(idle, CIM_UINT64));
        i.Set(u"TimeStamp_Sys100NS", Value::Number(stamp, CIM_UINT64));
        i.Set(u"Frequency_Sys100NS", Value::Number(10000000, CIM_UINT64));
        answer.instances.push_back(std::move(i));
    };
    while (std::getline(in, line)) {
        // Skips the summary line, where a space follows "cpu", and the lines about interrupts and
        // the like. The size test comes first so that line[3] exists.
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[3]))) continue;
        std::istringstream fields(line);
        std::string name;
        std::int64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0;
        fields >> name >> user >> nice >> system >> idle >> iowait;
        // Waiting for I/O counts as idle. At 100000 units per tick, 250 idle and 50 waiting ticks
        // make 30000000, three seconds.
        const std::int64_t idleTime = (idle + iowait) * per;
        add(W(name.substr(3)), idleTime);
        total += idleTime;
        ++count;
    }
    // The mean and not the sum, so that the total can be set against the same time stamp as one
    // processor: 30000000 and 10000000 give 20000000.
    if (count > 0) add(u"_Total", total / count);  // the total comes last, as Windows lists it
}

// The byte counters of one interface at one moment; a rate needs two of these.
struct RateSample {
    std::uint64_t received = 0, sent = 0;
    std::int64_t at = 0;  // ns, monotonic
};

void InterfaceRates(Answer& answer) {
    // The samples live across queries and are shared by all callers, so a rate covers the time
    // since anyone last asked. The lock is held over the whole loop, because comparing with a
    // sample and replacing it must not mix with another query.
    static std::mutex lock;
    static std::map<std::string, RateSample> last;
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    // The monotonic clock is used because a change of the system time would distort the interval.
    const std::int64_t now = static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    std::lock_guard<std::mutex> g(lock);
    for (const Link& l : Links()) {
        const std::string base = "/sys/class/net/" + l.name + "/statistics/";
        RateSample s;
        s.received = static_cast<std::uint64_t>(Number(base + "rx_bytes"));
        s.sent = static_cast<std::uint64_t>(Number(base + "tx_bytes"));
        s.at = now;
        std::uint64_t in = 0, out = 0;
        const auto before = last.find(l.name);
        // The time was taken before the lock, so another thread may already have stored a later
        // sample. The test also rules out a division by zero.
        if (before != last.end() && now > before->second.at) {
            const double seconds = static_cast<double>(now - before->second.at) / 1e9;
            // A counter that went backwards, as when an interface was made anew, gives 0 and not a
            // huge unsigned difference. From 1000000 to 3000000 bytes in 2 seconds gives 1000000
            // per second.
            if (s.received >= before->second.received)
                in = static_cast<std::uint64_t>(static_cast<double>(s.received - before->second.received) / seconds);
            if (s.sent >= before->second.sent)
                out = static_cast<std::uint64_t>(static_cast<double>(s.sent - before->second.sent) / seconds);
        }
        // The first sample of an interface has nothing to compare with: 0 per second.
        last[l.name] = s;
        Instance i;
        i.Set(u"Name", Value::Text(W(l.name)));
        i.Set(u"BytesReceivedPerSec", Value::Number(static_cast<std::int64_t>(in), CIM_UINT64));
        i.Set(u"BytesSentPerSec", Value::Number(static_cast<std::int64_t>(out), CIM_UINT64));
        i.Set(u"BytesTotalPerSec", Value::Number(static_cast<std::int64_t>(in + out), CIM_UINT64));
        // In bits per second, while the rates above are in bytes.
        if (l.speed > 0) i.Set(u"CurrentBandwidth", Value::Number(l.speed * 1000000, CIM_UINT64));
        answer.instances.push_back(std::move(i));
    }
}

// ---- accounts

void Groups(Answer& answer) {
    // A fixed list of Windows' built-in groups and their well-known SIDs; the groups of the Linux
    // system are not consulted.
    static const std::pair<const char16_t*, const char16_t*> builtins[] = {
        {u"Administrators", u"S-1-5-32-544"},
        {u"Users", u"S-1-5-32-545"},
        {u"Guests", u"S-1-5-32-546"},
        {u"Power Users", u"S-1-5-32-547"},
        {u"Remote Desktop Users", u"S-1-5-32-555"},
        {u"Network Configuration Operators", u"S-1-5-32-556"},
        {u"Performance Monitor Users", u"S-1-5-32-558"},
        {u"Event Log Readers", u"S-1-5-32-573"},
        {u"Remote Management Users", u"S-1-5-32-580"},
    };
    const std::u16string domain = HostName();
    for (const auto& [name, sid] : builtins) {
        Instance i;
        i.Set(u"Name", Value::Text(name));
        i.Set(u"SID", Value::Text(sid));
        i.Set(u"Domain", Value::Text(domain));
        // For a host named HOST the first caption is "HOST\Administrators".
        i.Set(u"Caption", Value::Text(domain + u"\\" + name));
        i.Set(u"LocalAccount", Value::Bool(true));
        i.Set(u"SIDType", Value::Number(4, CIM_UINT8));  // alias
        answer.instances.push_back(std::move(i));
    }
}

// ---- firmware tables (root\WMI)

void RawSmbiosTables(Answer& answer) {
    std::vector<std::int64_t> entry, table;
    // Set by whichever read came last. The second read is skipped when the first fails, so on
    // failure this holds the reason of the one that failed.
    Fact f = Fact::Missing;
    if (!ReadBytes("/sys/firmware/dmi/tables/smbios_entry_point", entry, f) ||
        !ReadBytes("/sys/firmware/dmi/tables/DMI", table, f)) {
        answer.failure = f == Fact::Denied ? WBEM_E_ACCESS_DENIED : WBEM_E_NOT_FOUND;
        return;
    }
    std::int64_t major = 0, minor = 0, revision = 0;
    // Compares byte by byte because the entry point is held as numbers; an entry shorter than the
    // anchor does not match.
    auto starts = [&](const char* anchor) {
        const std::size_t n = std::char_traits<char>::length(anchor);
        if (entry.size() < n) return false;
        for (std::size_t k = 0; k < n; ++k)
            if (entry[k] != static_cast<unsigned char>(anchor[k])) return false;
        return true;
    };
    // The two forms of the entry point keep the version at different offsets. The size tests
    // guarantee that the last byte read exists: index 9 in the newer form, 0x1E in the older. Any
    // other anchor is answered as not found.
    if (starts("_SM3_") && entry.size() > 9) {
        major = entry[7];
        minor = entry[8];
        revision = entry[9];
    } else if (starts("_SM_") && entry.size() > 0x1E) {
        major = entry[6];
        minor = entry[7];
        revision = entry[0x1E];
    } else {
        answer.failure = WBEM_E_NOT_FOUND;
        return;
    }
    Instance i;
    i.Set(u"InstanceName", Value::Text(u"SMBiosData"));
    i.Set(u"Active", Value::Bool(true));
    i.Set(u"SmbiosMajorVersion", Value::Number(major, CIM_UINT8));
    i.Set(u"SmbiosMinorVersion", Value::Number(minor, CIM_UINT8));
    i.Set(u"DmiRevision", Value::Number(revision, CIM_UINT8));
    i.Set(u"Used20CallingMethod", Value::Bool(false));
    // Has to stay before the next statement, which moves the table away and would leave a size of
    // 0.
    i.Set(u"Size", Value::Number(static_cast<std::int64_t>(table.size()), CIM_UINT32));
    i.Set(u"SMBiosData", Value::Numbers(std::move(table), CIM_UINT8));
    answer.instances.push_back(std::move(i));
}

// ---- the class table

using Schema = std::vector<std::pair<std::u16string, CIMTYPE>>;
// Combined with an element type to declare an array property: CIM_STRING | A is a list of texts.
constexpr CIMTYPE A = CIM_FLAG_ARRAY;

const std::vector<ClassDef>& Classes() {
    // Built once on first use and not changed afterwards, so FindClass can hand out pointers into
    // it and readers need no lock.
    static const std::vector<ClassDef> classes = [] {
        const std::u16string cimv2 = u"root\\cimv2", wmi = u"root\\wmi";
        std::vector<ClassDef> c;
        // Each row gives the name, the namespace, the key property, the schema, the function that
        // fills the answer and the methods. A property the function sets should stand in the
        // schema with the same type: the schema decides the order and the type of the nulls.
        c.push_back({u"Win32_Processor", cimv2, u"DeviceID",
                     Schema{{u"DeviceID", CIM_STRING}, {u"Name", CIM_STRING}, {u"Manufacturer", CIM_STRING},
                            {u"MaxClockSpeed", CIM_UINT32}, {u"CurrentClockSpeed", CIM_UINT32},
                            {u"NumberOfLogicalProcessors", CIM_UINT32}},
                     Processors, {}});
        c.push_back({u"Win32_OperatingSystem", cimv2, u"Name",
                     Schema{{u"Name", CIM_STRING}, {u"Caption", CIM_STRING}, {u"Manufacturer", CIM_STRING},
                            {u"CSName", CIM_STRING}},
                     OperatingSystem, {}});
        c.push_back({u"Win32_ComputerSystem", cimv2, u"Name",
                     Schema{{u"Name", CIM_STRING}, {u"Manufacturer", CIM_STRING}, {u"Model", CIM_STRING},
                            {u"NumberOfLogicalProcessors", CIM_UINT32}},
                     ComputerSystem, {}});
        c.push_back({u"Win32_BIOS", cimv2, u"Name",
                     Schema{{u"Name", CIM_STRING}, {u"SerialNumber", CIM_STRING}, {u"Manufacturer", CIM_STRING},
                            {u"SMBIOSBIOSVersion", CIM_STRING}, {u"ReleaseDate", CIM_STRING}},
                     Bios, {}});
        c.push_back({u"Win32_ComputerSystemProduct", cimv2, u"Name",
                     Schema{{u"UUID", CIM_STRING}, {u"IdentifyingNumber", CIM_STRING}, {u"Name", CIM_STRING},
                            {u"Vendor", CIM_STRING}, {u"Version", CIM_STRING}},
                     ComputerSystemProduct, {}});
        c.push_back({u"Win32_SystemEnclosure", cimv2, u"Tag",
                     Schema{{u"Tag", CIM_STRING}, {u"ChassisTypes", CIM_UINT16 | A}, {u"Manufacturer", CIM_STRING},
                            {u"SerialNumber", CIM_STRING}},
                     SystemEnclosure, {}});
        c.push_back({u"Win32_NetworkAdapter", cimv2, u"DeviceID",
                     Schema{{u"DeviceID", CIM_STRING}, {u"Index", CIM_UINT32}, {u"InterfaceIndex", CIM_UINT32},
                            {u"Name", CIM_STRING}, {u"NetConnectionID", CIM_STRING}, {u"MACAddress", CIM_STRING},
                            {u"AdapterType", CIM_STRING}, {u"AdapterTypeID", CIM_UINT16},
                            {u"NetConnectionStatus", CIM_UINT16}, {u"NetEnabled", CIM_BOOLEAN},
                            {u"PhysicalAdapter", CIM_BOOLEAN}, {u"Speed", CIM_UINT64}},
                     NetworkAdapters, {}});
        // The one class with methods. The table only declares them with their input parameters;
        // nothing here carries them out.
        c.push_back({u"Win32_NetworkAdapterConfiguration", cimv2, u"Index",
                     Schema{{u"Index", CIM_UINT32}, {u"InterfaceIndex", CIM_UINT32}, {u"Caption", CIM_STRING},
                            {u"Description", CIM_STRING}, {u"MACAddress", CIM_STRING}, {u"DHCPEnabled", CIM_BOOLEAN},
                            {u"IPEnabled", CIM_BOOLEAN}, {u"IPAddress", CIM_STRING | A}, {u"IPSubnet", CIM_STRING | A},
                            {u"DefaultIPGateway", CIM_STRING | A}},
                     AdapterConfigurations,
                     {MethodDef{u"EnableStatic", {{u"IPAddress", CIM_STRING | A}, {u"SubnetMask", CIM_STRING | A}}},
                      MethodDef{u"EnableDHCP", {}},
                      MethodDef{u"SetGateways",
                                {{u"DefaultIPGateway", CIM_STRING | A}, {u"GatewayCostMetric", CIM_UINT16 | A}}}}});
        c.push_back({u"Win32_DiskDrive", cimv2, u"DeviceID",
                     Schema{{u"DeviceID", CIM_STRING}, {u"Name", CIM_STRING}, {u"Index", CIM_UINT32},
                            {u"Model", CIM_STRING}, {u"Caption", CIM_STRING}, {u"Size", CIM_UINT64},
                            {u"Partitions", CIM_UINT32}, {u"MediaType", CIM_STRING}},
                     DiskDrives, {}});
        c.push_back({u"Win32_DiskPartition", cimv2, u"DeviceID",
                     Schema{{u"DeviceID", CIM_STRING}, {u"Name", CIM_STRING}, {u"DiskIndex", CIM_UINT32},
                            {u"Index", CIM_UINT32}, {u"Size", CIM_UINT64}, {u"StartingOffset", CIM_UINT64}},
                     DiskPartitions, {}});
        c.push_back({u"Win32_LogicalDisk", cimv2, u"DeviceID",
                     Schema{{u"DeviceID", CIM_STRING}, {u"Name", CIM_STRING}, {u"FileSystem", CIM_STRING},
                            {u"DriveType", CIM_UINT32}, {u"Size", CIM_UINT64}, {u"FreeSpace", CIM_UINT64}},
                     LogicalDisks, {}});
        // Dependent is the key because it differs from row to row, while a drive with three
        // partitions is the Antecedent of three rows.
        c.push_back({u"Win32_DiskDriveToDiskPartition", cimv2, u"Dependent",
                     Schema{{u"Antecedent", CIM_REFERENCE}, {u"Dependent", CIM_REFERENCE}}, DiskDriveToDiskPartition,
                     {}});
        c.push_back({u"Win32_LogicalDiskToPartition", cimv2, u"Dependent",
                     Schema{{u"Antecedent", CIM_REFERENCE}, {u"Dependent", CIM_REFERENCE}}, LogicalDiskToPartition,
                     {}});
        c.push_back({u"Win32_VideoController", cimv2, u"DeviceID",
                     Schema{{u"DeviceID", CIM_STRING}, {u"Name", CIM_STRING}, {u"Caption", CIM_STRING},
                            {u"AdapterRAM", CIM_UINT32}, {u"PNPDeviceID", CIM_STRING}},
                     VideoControllers, {}});
        c.push_back({u"Win32_PerfRawData_PerfOS_Processor", cimv2, u"Name",
                     Schema{{u"Name", CIM_STRING}, {u"PercentProcessorTime", CIM_UINT64},
                            {u"TimeStamp_Sys100NS", CIM_UINT64}, {u"Frequency_Sys100NS", CIM_UINT64}},
                     ProcessorCounters, {}});
        c.push_back({u"Win32_PerfFormattedData_Tcpip_NetworkInterface", cimv2, u"Name",
                     Schema{{u"Name", CIM_STRING}, {u"BytesReceivedPerSec", CIM_UINT64},
                            {u"BytesSentPerSec", CIM_UINT64}, {u"BytesTotalPerSec", CIM_UINT64},
                            {u"CurrentBandwidth", CIM_UINT64}},
                     InterfaceRates, {}});
        c.push_back({u"Win32_Group", cimv2, u"Name",
                     Schema{{u"Name", CIM_STRING}, {u"SID", CIM_STRING}, {u"Domain", CIM_STRING},
                            {u"Caption", CIM_STRING}, {u"LocalAccount", CIM_BOOLEAN}, {u"SIDType", CIM_UINT8}},
                     Groups, {}});
        // The one class in root\wmi; all the others are in root\cimv2.
        c.push_back({u"MSSMBios_RawSMBiosTables", wmi, u"InstanceName",
                     Schema{{u"InstanceName", CIM_STRING}, {u"Active", CIM_BOOLEAN},
                            {u"SmbiosMajorVersion", CIM_UINT8}, {u"SmbiosMinorVersion", CIM_UINT8},
                            {u"DmiRevision", CIM_UINT8}, {u"Used20CallingMethod", CIM_BOOLEAN},
                            {u"Size", CIM_UINT32}, {u"SMBiosData", CIM_UINT8 | A}},
                     RawSmbiosTables, {}});
        return c;
    }();
    return classes;
}

}  // namespace

std::string FactPath(std::string_view linuxPath) {
    // The two parts are simply joined, so the path must begin with a slash: a root of "/tmp/facts"
    // turns "/proc/stat" into "/tmp/facts/proc/stat".
    std::lock_guard<std::mutex> g(FactLock());
    return FactRoot() + std::string(linuxPath);
}

void CountQuery() { ++g_queries; }

bool KnownNamespace(std::u16string_view nameSpace) {
    // These are the two namespaces used in Classes; a class placed in another one needs it added
    // here.
    return EqualsNoCase(nameSpace, u"root\\cimv2") || EqualsNoCase(nameSpace, u"root\\wmi");
}

const ClassDef* FindClass(std::u16string_view nameSpace, std::u16string_view className) {
    // Both names are compared without regard to case. The pointer stays valid for the life of the
    // program, and an unknown class or a wrong namespace gives null.
    for (const ClassDef& c : Classes())
        if (EqualsNoCase(c.nameSpace, nameSpace) && EqualsNoCase(c.name, className)) return &c;
    return nullptr;
}

Answer Enumerate(const ClassDef& def, bool advance) {
    Answer answer;
    // An override takes the place of the Linux facts entirely: when there is one, the class's own
    // function is not called.
    if (!OverrideAnswer(def, advance, answer)) {
        try {
            def.linux(answer);
        } catch (...) {
            // Instances made before the exception are thrown away, so the caller sees a plain
            // provider failure and no half answer.
            answer = Answer{};
            answer.failure = WBEM_E_PROVIDER_FAILURE;
        }
    }
    for (Instance& i : answer.instances) {
        i.className = def.name;
        // Each instance is rebuilt in schema order, overrides included, so readers find every
        // declared property, and a value that was not set is a null of the declared type.
        Instance full;
        full.className = def.name;
        for (const auto& [name, type] : def.schema) {
            const Value* given = i.Find(name);
            full.properties.push_back({name, given ? *given : Value::Null(type)});
        }
        // Properties the schema does not know, which TypeOf reports as CIM_EMPTY, are kept and
        // placed after the declared ones.
        for (Property& p : i.properties)
            if (def.TypeOf(p.name) == CIM_EMPTY) full.properties.push_back(p);
        full.Set(u"__CLASS", Value::Text(def.name));
        // Made from the completed instance, so it has to come after the properties are filled in.
        full.Set(u"__RELPATH", Value::Text(RelativePath(def, full)));
        // Last, because the loops above still read from the old instance.
        i = std::move(full);
    }
    return answer;
}

}  // namespace win::wmi

namespace win::test {

unsigned long WmiQueryCount() { return wmi::g_queries.load(); }

void SetWmiFactRoot(const std::string& folder) {
    // Held for the assignment only. A query running at the same time may read some facts from the
    // old folder and some from the new, so the root should be set between queries.
    std::lock_guard<std::mutex> g(wmi::FactLock());
    wmi::FactRoot() = folder;
}

}  // namespace win::test

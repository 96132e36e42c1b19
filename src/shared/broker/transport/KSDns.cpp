/*
 * Finds a broker host through DNS SRV records. Query joins the service prefix to domains from the
 * registry, the adapters and the host name, and stops at the first name DNS answers with success.
 * QueryName turns that answer into a sorted array, which SelectNextRecord walks by priority and
 * weight. FindActiveAddress drives both, probes candidates on one port and copies the chosen
 * record out. Pointers from FindRecord and SelectNextRecord lead into the array, so they hold only
 * until the next Query.
 */
#include "shared/broker/transport/KSDns.h"

#include "platform/net/IpHelper.h"
#include "platform/net/Winsock.h"
#include "platform/rt/Clock.h"
#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSHostAddress.h"
#include "shared/foundation/KSNetwork.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/logging/Log.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

using kes::Log;

namespace {

constexpr win::WORD kBrokerPort = 443;
// Limits one probe, not the whole search: five dead records can take about 40 seconds.
constexpr int kPortCheckSeconds = 8;
constexpr std::int64_t kDefaultTtl = 600;

// Counts from system start, so setting the wall clock does not disturb the age of a record.
std::int64_t SecondsSinceStart() { return static_cast<std::int64_t>(win::GetTickCount64() / 1000); }

// The domain part of a host name: what follows its first dot (empty without one).
CKSString AfterFirstDot(const CKSString& name) {
    const int dot = name.Find(u'.');
    return dot < 0 ? CKSString() : name.Mid(dot + 1);
}

}  // namespace

CKSDns::CKSDns(const win::WCHAR* serviceName) : m_strServiceName(serviceName ? serviceName : u"") {}

CKSDns::~CKSDns() {
    if (m_hDnsLib) win::FreeLibrary(m_hDnsLib);
}

// The default check, used when FindActiveAddress gets no callback. 0 means that the host answered;
// the text argument is left as it came.
std::int32_t CKSDns::PortCheck(const win::WCHAR* host, win::WORD port, CKSString&, int timeoutSeconds) {
    const std::string ansi = host ? win::Utf16ToUtf8(host) : std::string();
    int error = 0;
    if (KSTestTcpConnection(ansi.c_str(), port, timeoutSeconds, &error)) return 0;
    return error;
}

// Loads on first need and keeps the handle for the object's life. A failed load is tried again at
// the next call.
bool CKSDns::LoadDnsLibrary() {
    if (!m_hDnsLib) m_hDnsLib = win::LoadLibraryW(u"dnsapi.dll");
    return m_hDnsLib != nullptr;
}

win::BOOL CKSDns::FlushResolverCache() {
    if (!LoadDnsLibrary()) return 0;
    auto flush = win::ProcCast<win::BOOL (*)()>(win::GetProcAddress(m_hDnsLib, "DnsFlushResolverCache"));
    return flush ? flush() : 0;
}

// Answers false when the list was not released, because the library or its export could not be
// found.
bool CKSDns::DnsFree(win::PVOID list, win::DNS_FREE_TYPE freeType) {
    if (!LoadDnsLibrary()) return false;
    auto release = win::ProcCast<void (*)(win::PVOID, win::DNS_FREE_TYPE)>(win::GetProcAddress(m_hDnsLib, "DnsFree"));
    if (!release) return false;
    release(list, freeType);
    return true;
}

// Old records and asked names go first, so a failed search leaves no stale results and every name
// may be asked again. walkParents governs only the registry list; the other two sources walk up to
// parent domains regardless.
bool CKSDns::Query(bool walkParents) {
    m_pRecords.reset();
    m_nRecords = 0;
    m_queriedNames.RemoveAll();

    // 1. The DNS suffix search list.
    {
        std::vector<win::WCHAR> buffer(4096, 0);
        CKSRegistry key;
        if (key.Open(u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", win::HKEY_LOCAL_MACHINE, false, true, true) &&
            key.ReadString(u"SearchList", buffer.data(), static_cast<win::DWORD>(buffer.size() * sizeof(win::WCHAR)))) {
            // A registry string may be stored without its terminator, so the last element is
            // forced to zero before the buffer is read as text.
            buffer.back() = 0;
            CKSString list(buffer.data());
            list.Trim();
            if (!list.IsEmpty()) {
                Log::Trc(u"Search using DNS Suffix Search order list: {}", list);
                for (const CKSString& domain : list.Split(u','))
                    if (QueryDomain(domain, walkParents)) return true;
            }
        }
    }

    // 2. The suffixes, or the DNS servers' domains, of the adapters that are up.
    win::ULONG size = 0;
    // The first call passes no buffer and only asks for the size, so ERROR_BUFFER_OVERFLOW is the
    // expected answer here. NO_ERROR means there is nothing to list, and the search moves on to
    // the host name.
    const win::ULONG sizeResult = KSGetAdaptersAddresses(AF_INET, 0, nullptr, nullptr, &size);
    if (sizeResult != win::NO_ERROR && sizeResult != win::ERROR_BUFFER_OVERFLOW) {
        Log::Wrn(u"Unable to get adapters addresses, error {}", win::GetLastError());
    } else if (sizeResult == win::ERROR_BUFFER_OVERFLOW) {
        std::unique_ptr<win::BYTE[]> buffer(new (std::nothrow) win::BYTE[size]());
        auto* adapters = reinterpret_cast<win::PIP_ADAPTER_ADDRESSES>(buffer.get());
        if (!buffer || KSGetAdaptersAddresses(AF_INET, 0, nullptr, adapters, &size) != win::NO_ERROR) {
            Log::Wrn(u"Unable to get adapter list, error {}", win::GetLastError());
        } else {
            for (auto* a = adapters; a; a = a->Next) {
                // Only wired and wireless LAN adapters count; loopback, tunnel and other types are
                // passed over.
                if (a->IfType != win::MIB_IF_TYPE_ETHERNET && a->IfType != win::IF_TYPE_IEEE80211) continue;
                if (a->OperStatus != win::IfOperStatusUp) continue;
                Log::Trc(u"Start DNSQuery on adapter '{}', {}", a->AdapterName, a->Description);
                if (a->DnsSuffix && *a->DnsSuffix) {
                    Log::Trc(u"Search using configured DNS suffix");
                    if (QueryDomain(a->DnsSuffix, true)) return true;
                    // An adapter with a suffix of its own is done at this point: its DNS servers
                    // are not looked up, even when the suffix gave nothing.
                    continue;
                }
                Log::Trc(u"Search using DNS IP address");
                for (auto* server = a->FirstDnsServerAddress; server; server = server->Next) {
                    const ::sockaddr* sa = server->Address.lpSockaddr;
                    if (!sa || sa->sa_family != AF_INET) continue;
                    const auto* in = reinterpret_cast<const ::sockaddr_in*>(sa);
                    win::HOSTENT* host =
                        win::gethostbyaddr(reinterpret_cast<const char*>(&in->sin_addr), sizeof in->sin_addr, AF_INET);
                    if (!host || !host->h_name) continue;
                    // The HOSTENT belongs to Winsock and a later lookup may overwrite it, so the
                    // name is copied at once.
                    const CKSString name(host->h_name);
                    const int dot = name.Find(u'.');
                    // With two dots the first label is taken for the server's own:
                    // "ns1.corp.example" gives "corp.example". With one dot, "corp.example" stays
                    // whole, since cutting it would leave only "example".
                    const bool twoDots = dot >= 0 && name.Find(u'.', dot + 1) >= 0;
                    if (QueryDomain(twoDots ? name.Mid(dot + 1) : name, true)) return true;
                }
            }
        }
    }

    // 3. The domain of this host's own name.
    Log::Trc(u"Search using hostname");
    CKSString hostName;
    if (!KSGetFullHostName(hostName)) return false;
    const CKSString domain = AfterFirstDot(hostName);
    if (domain.IsEmpty()) return false;
    return QueryDomain(domain, true);
}

// For "a.b.example.com" the walk asks a.b.example.com, b.example.com and example.com, then stops
// because the parent "com" has no dot. A domain given as a single label is still asked once, as it
// stands.
bool CKSDns::QueryDomain(const win::WCHAR* domain, bool walkParents) {
    if (!domain) return false;
    if (!walkParents) return QueryName(domain);
    CKSString current(domain);
    if (current.Find(u'.') < 0) return QueryName(current);
    // The domain, then each parent down to its last two labels; never a top-level label alone.
    for (;;) {
        if (QueryName(current)) return true;
        const CKSString parent = AfterFirstDot(current);
        if (parent.Find(u'.') < 0) return false;
        current = parent;
    }
}

bool CKSDns::QueryName(const win::WCHAR* domain) {
    CKSString name;
    name.Format(u"%s.%s", static_cast<const win::WCHAR*>(m_strServiceName), domain ? domain : u"");
    void* seen = nullptr;
    // The sources often lead to the same parents, so the map serves as a set of names already
    // asked. A repeat can answer false, because within one Query a success would have ended the
    // search.
    if (m_queriedNames.Lookup(name, seen)) return false;
    m_queriedNames[name] = nullptr;

    win::PDNS_RECORD answer = nullptr;
    const win::DNS_STATUS status =
        win::DnsQuery_W(name, win::DNS_TYPE_SRV, win::DNS_QUERY_STANDARD, nullptr, &answer, nullptr);
    Log::Trc(u"DnsQuery record('{}') result: {}", Log::Obfuscate(name), status);
    if (status != 0) return false;

    // An answer can carry other record types beside SRV. Counting first gives the array its exact
    // size: for SRV, A, SRV the count is 2, and i fills slots 0 and 1 without gaps.
    int count = 0;
    for (auto* r = answer; r; r = r->pNext)
        if (r->wType == win::DNS_TYPE_SRV) ++count;
    Log::Trc(u"DnsQuery returned {} SRV record{}", count, count >= 2 ? u"s" : u"");

    m_pRecords = count > 0 ? std::make_unique<KSSrvRecord[]>(static_cast<std::size_t>(count)) : nullptr;
    m_nRecords = count;
    int i = 0;
    for (auto* r = answer; r && i < count; r = r->pNext) {
        if (r->wType != win::DNS_TYPE_SRV) continue;
        const win::DNS_SRV_DATAW& srv = r->Data.SRV;
        const win::WCHAR* target = srv.pNameTarget ? srv.pNameTarget : u"";
        Log::Trc(u"Found address({}), port({}), priority({}), weight({})", Log::Obfuscate(target), srv.wPort,
                 srv.wPriority, srv.wWeight);
        KSSrvRecord& record = m_pRecords[i++];
        // A target longer than the field is cut to it (DNS names never are).
        const std::size_t n = win::wcsnlen(target, std::size(record.target) - 1);
        std::copy(target, target + n, record.target);
        record.target[n] = 0;
        record.priority = srv.wPriority;
        record.weight = srv.wWeight;
        record.tried = false;
        // A TTL of zero is replaced by 600 seconds. Together with ttlStart it tells when the
        // record expires.
        record.ttl = r->dwTtl != 0 ? static_cast<std::int64_t>(r->dwTtl) : kDefaultTtl;
        record.ttlStart = SecondsSinceStart();
    }
    // The target names point into this list, so it may be released only after the loop has copied
    // them.
    DnsFree(answer, win::DnsFreeRecordList);
    Sort();
    return true;
}

// Lower priority values come first, then heavier weights; equal records keep the order DNS gave.
// As (priority, weight), (10,5), (0,1), (10,20) become (0,1), (10,20), (10,5). SelectNextRecord
// relies on this to find the best untried priority at the front.
void CKSDns::Sort() {
    if (!m_pRecords) return;
    std::stable_sort(m_pRecords.get(), m_pRecords.get() + m_nRecords, [](const KSSrvRecord& a, const KSSrvRecord& b) {
        if (a.priority != b.priority) return a.priority < b.priority;
        return a.weight > b.weight;
    });
}

void CKSDns::ResetTried() {
    for (int i = 0; i < m_nRecords; ++i) m_pRecords[i].tried = false;
}

// Draws one untried record at random, by weight, from the best priority that still has any. The
// record is marked tried before it is returned, so repeated calls go through them all and then
// give null.
KSSrvRecord* CKSDns::SelectNextRecord() {
    // Seeded once per process: seeding at every call from the time in seconds would hand every
    // discovery within the same second the same choice.
    static std::once_flag seeded;
    std::call_once(seeded, [] { std::srand(static_cast<unsigned>(std::time(nullptr))); });

    KSSrvRecord* first = nullptr;
    for (int i = 0; i < m_nRecords && !first; ++i)
        if (!m_pRecords[i].tried) first = &m_pRecords[i];
    if (!first) return nullptr;
    const win::WORD priority = first->priority;
    long sum = 0;
    for (int i = 0; i < m_nRecords; ++i)
        if (!m_pRecords[i].tried && m_pRecords[i].priority == priority) sum += m_pRecords[i].weight;

    // RAND_MAX, not 32767: with glibc's RAND_MAX the value would almost always exceed the sum.
    long v = static_cast<long>(static_cast<double>(std::rand()) / static_cast<double>(RAND_MAX) * static_cast<double>(sum));
    KSSrvRecord* last = nullptr;
    // Weights 60, 30 and 10 sum to 100. A draw of 75 leaves 15 after the first and -15 after the
    // second, so the second is chosen. If all weights are zero, the draw is 0 and the first
    // untried record wins.
    for (int i = 0; i < m_nRecords; ++i) {
        KSSrvRecord& r = m_pRecords[i];
        if (r.tried || r.priority != priority) continue;
        last = &r;
        v -= r.weight;
        if (v <= 0) {
            r.tried = true;
            return &r;
        }
    }
    last->tried = true;  // not reached: v never exceeds the sum
    return last;
}

// Comparing may resolve host names, so this can wait on the network for each record that differs
// in spelling.
KSSrvRecord* CKSDns::FindRecord(const win::WCHAR* name) {
    for (int i = 0; i < m_nRecords; ++i)
        if (KSEqualAddress(m_pRecords[i].target, name)) return &m_pRecords[i];
    return nullptr;
}

// True does not mean reachable: when no probe succeeds, a fallback is still handed out with found
// set to false, so callers must check that field. On false, record is left unchanged.
bool CKSDns::FindActiveAddress(KSSrvRecord& record, IKSDnsCallback* callback, const win::WCHAR* currentAddress) {
    if (!Query(true)) return false;
    IKSDnsCallback* check = callback ? callback : this;
    KSSrvRecord* fallback = nullptr;

    if (!currentAddress) {
        Log::Dig(u"No current address specified");
    } else {
        // An empty address is not looked up, since KSEqualAddress would match it with a record
        // whose target is empty.
        KSSrvRecord* current = *currentAddress ? FindRecord(currentAddress) : nullptr;
        if (!current) {
            Log::Trc(u"Current address({}) entry not found, continue looking", Log::Obfuscate(currentAddress));
        } else {
            CKSString errorText;
            const std::int32_t rc = check->PortCheck(current->target, kBrokerPort, errorText, kPortCheckSeconds);
            if (rc == 0) {
                // A current address that still answers is kept, even when other records have a
                // better priority.
                record = *current;
                record.found = true;
                Log::Dig(u"Found current address({}), ttl({}), ttl_start({})", Log::Obfuscate(record.target), record.ttl,
                         record.ttlStart);
                return true;
            }
            // Keeps the loop below from spending a second probe on the same host.
            current->tried = true;
            Log::Trc(u"Cannot contact auto-discovered address({}), error {}, {}", Log::Obfuscate(current->target), rc,
                     errorText);
            fallback = current;
        }
    }

    while (KSSrvRecord* next = SelectNextRecord()) {
        // The root name "." is how an SRV record says that the service is not offered. Such a
        // target is neither probed nor kept as fallback, and the loop still advances because the
        // record is already marked tried.
        if (next->target[0] == u'.') {
            Log::Wrn(u"Invalid address({}) configured in DNS SRV record", Log::Obfuscate(next->target));
            continue;
        }
        CKSString errorText;
        const std::int32_t rc = check->PortCheck(next->target, kBrokerPort, errorText, kPortCheckSeconds);
        if (rc == 0) {
            // A copy, so the caller's record stays valid after the next Query replaces the array.
            record = *next;
            record.found = true;
            Log::Trc(u"Auto-discovered active address({}), ttl({}), ttl_start({})", Log::Obfuscate(record.target),
                     record.ttl, record.ttlStart);
            return true;
        }
        Log::Trc(u"Cannot contact auto-discovered address({}), error {}, {}", Log::Obfuscate(next->target), rc, errorText);
        // The first failure is kept, so the fallback is the current address if it was listed,
        // otherwise a record from the best priority probed.
        if (!fallback) fallback = next;
    }

    if (!fallback) return false;
    record = *fallback;
    record.found = false;
    Log::Inf(u"Unable auto-detect any active address, using({}), ttl({}), ttl_start({})", Log::Obfuscate(record.target),
             record.ttl, record.ttlStart);
    return true;
}

// Null equals only null, and empty only empty. Names that differ just in case match without a
// lookup; otherwise both must resolve, and to the same address, so an unresolvable name equals
// only its own spelling.
bool KSEqualAddress(const win::WCHAR* address, const win::WCHAR* other) {
    if (!address || !other) return address == other;
    if (!*address || !*other) return !*address && !*other;
    if (win::wcscmp(address, other) == 0 || win::_wcsicmp(address, other) == 0) return true;
    CKSString first, second;
    return KSResolveHostAddress(address, &first) && KSResolveHostAddress(other, &second) && first == second;
}

// Broker discovery by DNS: the service records of the machine's domains, ordered and chosen by
// priority and weight (RFC 2782), and the first broker that answers on port 443.
#pragma once
#include "platform/net/Dns.h"
#include "platform/rt/WinTypes.h"
#include "shared/foundation/KSMapStringToPtr.h"
#include "shared/foundation/KSString.h"

#include <cstdint>
#include <memory>

// One discovered broker; kept in memory only.
struct KSSrvRecord {
    win::WCHAR target[256];   // host name of the record, terminated
    win::WORD priority;
    win::WORD weight;
    bool tried;               // selected, or its port check failed, in this discovery
    std::int64_t ttl;         // seconds; 600 when the DNS says 0
    std::int64_t ttlStart;    // seconds since the system started, when the record was read
    bool found;               // only in the record FindActiveAddress returns, when it answered
};

// Decides whether a broker answers: 0 when it does, else an error code (and maybe a text).
class IKSDnsCallback {
public:
    virtual std::int32_t PortCheck(const win::WCHAR* host, win::WORD port, CKSString& errorText, int timeoutSeconds) = 0;

protected:
    ~IKSDnsCallback() = default;
};

class CKSDns : public IKSDnsCallback {
public:
    explicit CKSDns(const win::WCHAR* serviceName);
    // A plain TCP connection test; the error text is not written.
    std::int32_t PortCheck(const win::WCHAR* host, win::WORD port, CKSString& errorText, int timeoutSeconds) override;
    virtual ~CKSDns();
    CKSDns(const CKSDns&) = delete;
    CKSDns& operator=(const CKSDns&) = delete;

    // True when `record` was filled: with found set when it passed its check, else the fallback.
    bool FindActiveAddress(KSSrvRecord& record, IKSDnsCallback* callback, const win::WCHAR* currentAddress);
    bool Query(bool walkParents);
    bool QueryDomain(const win::WCHAR* domain, bool walkParents);
    bool QueryName(const win::WCHAR* domain);
    KSSrvRecord* SelectNextRecord();
    // "DnsFlushResolverCache" of dnsapi.dll; 0 when it is missing.
    win::BOOL FlushResolverCache();
    KSSrvRecord* FindRecord(const win::WCHAR* name);
    void ResetTried();
    // Priority ascending, then weight descending; equal records keep their answer order.
    void Sort();
    // "DnsFree" of dnsapi.dll; false (nothing released) when it is missing.
    bool DnsFree(win::PVOID list, win::DNS_FREE_TYPE freeType);

protected:
    bool LoadDnsLibrary();

    std::unique_ptr<KSSrvRecord[]> m_pRecords;
    std::int32_t m_nRecords = 0;
    CKSString m_strServiceName;
    CKSMapStringToPtr m_queriedNames{10};
    win::HMODULE m_hDnsLib = nullptr;
};

// Two broker addresses name the same broker: the same text, equal ignoring case, or both
// resolving to the same address. Null equals only null; empty equals only empty.
bool KSEqualAddress(const win::WCHAR* address, const win::WCHAR* other);

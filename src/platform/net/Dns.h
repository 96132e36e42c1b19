// The DNS client (dnsapi) over the C library's resolver. Service records (SRV) are what the
// system asks for; the answer is a list of DNSW records that DnsFree releases.
//
// The server asked is the system's (resolv.conf), or, for tests, the one that KESTROVA_DNS_SERVER
// names as "address" or "address:port" (IPv4), read at every query.
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

using DNS_STATUS = LONG;
using IP4_ADDRESS = DWORD;

constexpr WORD DNS_TYPE_A = 1;
constexpr WORD DNS_TYPE_SRV = 33;
constexpr DWORD DNS_QUERY_STANDARD = 0;

constexpr DNS_STATUS DNS_ERROR_RCODE_FORMAT_ERROR = 9001;
constexpr DNS_STATUS DNS_ERROR_RCODE_SERVER_FAILURE = 9002;
constexpr DNS_STATUS DNS_ERROR_RCODE_NAME_ERROR = 9003;
constexpr DNS_STATUS DNS_ERROR_RCODE_NOT_IMPLEMENTED = 9004;
constexpr DNS_STATUS DNS_ERROR_RCODE_REFUSED = 9005;
constexpr DNS_STATUS DNS_INFO_NO_RECORDS = 9501;

enum DNS_FREE_TYPE { DnsFreeFlat = 0, DnsFreeRecordList = 1, DnsFreeParsedMessageFields = 2 };

struct DNS_SRV_DATAW {
    WCHAR* pNameTarget;
    WORD wPriority;
    WORD wWeight;
    WORD wPort;
    WORD Pad;
};

struct DNS_RECORD_FLAGS {
    DWORD Section : 2;
    DWORD Delete : 1;
    DWORD CharSet : 2;
    DWORD Unused : 3;
    DWORD Reserved : 24;
};

struct DNS_RECORDW {
    DNS_RECORDW* pNext;
    WCHAR* pName;
    WORD wType;
    WORD wDataLength;
    union {
        DWORD DW;
        DNS_RECORD_FLAGS S;
    } Flags;
    DWORD dwTtl;
    DWORD dwReserved;
    union {
        DNS_SRV_DATAW SRV;
        DNS_SRV_DATAW Srv;
    } Data;
};
using PDNS_RECORDW = DNS_RECORDW*;
using DNS_RECORD = DNS_RECORDW;
using PDNS_RECORD = DNS_RECORDW*;

// DNS_TYPE_SRV only (others answer ERROR_NOT_SUPPORTED); options and the server list are not
// used. 0 with the answer's SRV records, DNS_ERROR_RCODE_* for an error reply,
// DNS_INFO_NO_RECORDS for a name without such records, ERROR_TIMEOUT when no server answered.
DNS_STATUS DnsQuery_W(LPCWSTR name, WORD type, DWORD options, PVOID extra, PDNS_RECORD* results, PVOID* reserved);
void DnsFree(PVOID data, DNS_FREE_TYPE freeType);
// The resolver keeps no cache here: always TRUE.
BOOL DnsFlushResolverCache();

}  // namespace win

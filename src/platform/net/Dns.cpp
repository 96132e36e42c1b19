/*
 * Sends an SRV query through the C library's resolver and turns the raw reply into a linked list
 * of records. DnsQuery_W fills a resolver state of its own, lets ApplyServerOverride replace the
 * servers in it, sends the query, then either maps a failure to a status or walks the answer
 * section. NewSrvRecord makes each record a single heap block, and DnsFree relies on that when it
 * releases a list with one free per record. The calls share no state beyond the environment and
 * the resolver's configuration.
 */
#include "platform/net/Dns.h"

#include "platform/rt/WinError.h"
#include "platform/text/Text.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <resolv.h>
#include <string>
#include <vector>

namespace win {
namespace {

// KESTROVA_DNS_SERVER: "a.b.c.d" or "a.b.c.d:port" replaces the servers of resolv.conf.
void ApplyServerOverride(res_state state) {
    const char* value = std::getenv("KESTROVA_DNS_SERVER");
    if (!value || !*value) return;
    std::string text = value;
    unsigned long port = NS_DEFAULTPORT;
    if (const auto colon = text.find(':'); colon != std::string::npos) {
        port = std::strtoul(text.c_str() + colon + 1, nullptr, 10);
        text.resize(colon);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // The range is tested on the unsigned long, not on the narrowed value: 65589 would narrow to
    // 53 and look valid. A bad port or address returns before the first write to the state, so the
    // servers of resolv.conf stay in use.
    if (port == 0 || port > 65535 || ::inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) return;
    state->nsaddr_list[0] = address;
    state->nscount = 1;
    state->_u._ext.nscount = 0;  // no IPv6 servers from resolv.conf either
    for (auto& extra : state->_u._ext.nsaddrs) extra = nullptr;
}

DNS_STATUS FromRcode(int rcode) {
    switch (rcode) {
        case ns_r_formerr: return DNS_ERROR_RCODE_FORMAT_ERROR;
        case ns_r_servfail: return DNS_ERROR_RCODE_SERVER_FAILURE;
        case ns_r_nxdomain: return DNS_ERROR_RCODE_NAME_ERROR;
        case ns_r_notimpl: return DNS_ERROR_RCODE_NOT_IMPLEMENTED;
        case ns_r_refused: return DNS_ERROR_RCODE_REFUSED;
        default: return DNS_ERROR_RCODE_SERVER_FAILURE;
    }
}

// One record and its texts in one block, so that DnsFree can release it whole.
DNS_RECORDW* NewSrvRecord(const std::u16string& owner, const std::u16string& target) {
    // Both terminators count: an owner and a target of 6 characters each add 14 WCHARs to the
    // record. calloc zeroes the rest, so pNext ends the list until another record is linked.
    const std::size_t bytes = sizeof(DNS_RECORDW) + (owner.size() + 1 + target.size() + 1) * sizeof(WCHAR);
    auto* record = static_cast<DNS_RECORDW*>(std::calloc(1, bytes));
    if (!record) return nullptr;
    auto* text = reinterpret_cast<WCHAR*>(record + 1);
    std::memcpy(text, owner.c_str(), (owner.size() + 1) * sizeof(WCHAR));
    record->pName = text;
    text += owner.size() + 1;
    std::memcpy(text, target.c_str(), (target.size() + 1) * sizeof(WCHAR));
    record->Data.SRV.pNameTarget = text;
    return record;
}

}  // namespace

DNS_STATUS DnsQuery_W(LPCWSTR name, WORD type, DWORD, PVOID, PDNS_RECORD* results, PVOID*) {
    // Cleared ahead of the checks, so that a caller's pointer is null after any failure.
    if (results) *results = nullptr;
    if (!name || !results) return static_cast<DNS_STATUS>(ERROR_INVALID_PARAMETER);
    if (type != DNS_TYPE_SRV) return static_cast<DNS_STATUS>(ERROR_NOT_SUPPORTED);
    const std::string query = Utf16ToUtf8(name);

    struct __res_state state;
    // res_ninit expects a zeroed state on its first call.
    std::memset(&state, 0, sizeof state);
    if (::res_ninit(&state) != 0) return static_cast<DNS_STATUS>(ERROR_TIMEOUT);
    // Has to come after res_ninit, which loads the servers that this replaces, and before the
    // query.
    ApplyServerOverride(&state);

    // The vector starts zeroed, and the test for a missing reply depends on that.
    std::vector<unsigned char> answer(NS_MAXMSG);
    const int length = ::res_nquery(&state, query.c_str(), ns_c_in, ns_t_srv, answer.data(), static_cast<int>(answer.size()));
    ::res_nclose(&state);
    if (length < 0) {
        // The reply's header tells an error reply from no reply at all (the buffer is untouched).
        const bool replied = (answer[2] & 0x80) != 0;
        if (!replied) return static_cast<DNS_STATUS>(ERROR_TIMEOUT);
        // The low four bits hold the code: 0x83 gives 3, a name error (9003). Code 0 here means
        // that the name exists but the reply holds no answer.
        const int rcode = answer[3] & 0x0F;
        return rcode == ns_r_noerror ? DNS_INFO_NO_RECORDS : FromRcode(rcode);
    }

    ns_msg message;
    if (::ns_initparse(answer.data(), length, &message) != 0) return DNS_ERROR_RCODE_FORMAT_ERROR;
    DNS_RECORDW* head = nullptr;
    // tail points at the link to fill next, at first head itself, so records keep the reply's
    // order and the first needs no special case.
    DNS_RECORDW** tail = &head;
    const int count = ns_msg_count(message, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        if (::ns_parserr(&message, ns_s_an, i, &rr) != 0) break;
        // Six bytes of priority, weight and port, then a name of at least one byte (the root).
        // Other types, such as a CNAME that leads to the service, are passed over.
        if (ns_rr_type(rr) != ns_t_srv || ns_rr_rdlen(rr) < 7) continue;
        const unsigned char* data = ns_rr_rdata(rr);
        char target[NS_MAXDNAME] = {};
        // The whole message is given as bounds because a compressed name may point back into it.
        if (::dn_expand(ns_msg_base(message), ns_msg_end(message), data + 6, target, sizeof target) < 0) continue;
        // The root name (a service explicitly not offered) reads "." as Windows gives it.
        const std::u16string targetText = Utf8ToUtf16(*target ? target : ".");
        DNS_RECORDW* record = NewSrvRecord(Utf8ToUtf16(ns_rr_name(rr)), targetText);
        if (!record) {
            // The records made so far are already linked from head, so this releases them too.
            DnsFree(head, DnsFreeRecordList);
            return static_cast<DNS_STATUS>(ERROR_NOT_ENOUGH_MEMORY);
        }
        record->wType = DNS_TYPE_SRV;
        record->wDataLength = sizeof(DNS_SRV_DATAW);
        record->Flags.S.Section = 1;  // answer
        record->Flags.S.CharSet = 1;  // Unicode
        record->dwTtl = ns_rr_ttl(rr);
        // The fields are in network byte order: a port stored as 01 BB reads as 443.
        record->Data.SRV.wPriority = ns_get16(data);
        record->Data.SRV.wWeight = ns_get16(data + 2);
        record->Data.SRV.wPort = ns_get16(data + 4);
        *tail = record;
        tail = &record->pNext;
    }
    if (!head) return DNS_INFO_NO_RECORDS;
    *results = head;
    return 0;
}

void DnsFree(PVOID data, DNS_FREE_TYPE freeType) {
    if (!data) return;
    switch (freeType) {
        case DnsFreeFlat:
            std::free(data);
            break;
        case DnsFreeRecordList:
            for (auto* record = static_cast<DNS_RECORDW*>(data); record;) {
                // next is read first because the block that holds it is about to be freed.
                DNS_RECORDW* next = record->pNext;
                std::free(record);
                record = next;
            }
            break;
        case DnsFreeParsedMessageFields:
            break;
    }
}

BOOL DnsFlushResolverCache() { return TRUE; }

}  // namespace win

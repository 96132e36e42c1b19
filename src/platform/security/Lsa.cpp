/*
 * Answers policy queries and package look-ups of the Local Security Authority on this machine.
 * LsaOpenPolicy settles the access rights and stores them in a Policy behind a handle;
 * LsaQueryInformationPolicy checks those rights and returns one allocated block, which the caller
 * gives to LsaFreeMemory. Package look-ups use a separate LsaConnection handle. Each call asks for
 * its own handle type, so a handle of one kind is refused by the functions of the other.
 */
#include "platform/security/Lsa.h"

#include "platform/security/Identity.h"
#include "platform/sync/Handle.h"
#include "platform/sysinfo/ComputerName.h"
#include "platform/sysinfo/Domain.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace win {
namespace {

// What a caller without administrator rights can get. POLICY_EXECUTE (0x00020801) fits in it, but
// POLICY_READ (0x00020006) holds POLICY_GET_PRIVATE_INFORMATION (0x4) and so needs an
// administrator.
constexpr ACCESS_MASK kOpenToEveryone = POLICY_VIEW_LOCAL_INFORMATION | POLICY_VIEW_AUDIT_INFORMATION |
                                        POLICY_LOOKUP_NAMES | READ_CONTROL | SYNCHRONIZE;

// An opened policy. Its access is fixed at opening, so later queries depend on the handle and not
// on who is calling by then.
class Policy : public KernelObject {
public:
    explicit Policy(ACCESS_MASK access) : m_access(access) {}
    const char* TypeName() const override { return "LsaPolicy"; }
    ACCESS_MASK Access() const { return m_access; }

private:
    ACCESS_MASK m_access;
};

// An untrusted connection to the authority, for package look-ups.
class LsaConnection : public KernelObject {
public:
    const char* TypeName() const override { return "LsaConnection"; }
};

// One block: the record, then texts and SIDs it points to. Freed with free().
class Block {
public:
    // The order of use is Reserve for each piece, Allocate once, then Put for pieces that were
    // reserved. Put does not check for room, so a piece without its Reserve would run past the
    // end. There is no destructor: the memory outlives the Block and passes to the caller.
    explicit Block(std::size_t record) : m_size(record), m_record(record) {}
    // Rounds up to 8 bytes, so 10 becomes 16. Put advances by the same rounding; the two must stay
    // in step.
    void Reserve(std::size_t bytes) { m_size += (bytes + 7) & ~std::size_t(7); }
    bool Allocate() {
        // Zeroed memory, so fields that no Put fills, such as DomainGuid, read as zero.
        m_data = static_cast<BYTE*>(std::calloc(1, m_size));
        m_next = m_data + m_record;
        return m_data != nullptr;
    }
    BYTE* Data() { return m_data; }
    void Put(LSA_UNICODE_STRING& out, const std::u16string& text) {
        // "CORP" gives Length 8 and MaximumLength 10, and moves m_next on by 16.
        const std::size_t bytes = text.size() * sizeof(WCHAR);
        std::memcpy(m_next, text.c_str(), bytes + sizeof(WCHAR));
        out.Buffer = reinterpret_cast<PWSTR>(m_next);
        out.Length = static_cast<USHORT>(bytes);
        out.MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
        m_next += (bytes + sizeof(WCHAR) + 7) & ~std::size_t(7);
    }
    // The result points into the block, so it is released with the block and not by itself.
    PSID Put(const detail::SidBytes& sid) {
        std::memcpy(m_next, sid.data(), sid.size());
        PSID p = m_next;
        m_next += (sid.size() + 7) & ~std::size_t(7);
        return p;
    }

private:
    std::size_t m_size;
    std::size_t m_record;
    BYTE* m_data = nullptr;
    BYTE* m_next = nullptr;
};

std::size_t TextBytes(const std::u16string& s) { return (s.size() + 1) * sizeof(WCHAR); }

// A domain SID that stays the same for one domain name.
detail::SidBytes DomainSid(const std::u16string& name) {
    // Three running values over the name become the last three sub-authorities. Unsigned
    // arithmetic wraps, so long names are fine. Changing a constant or a step would give existing
    // domains another SID.
    DWORD h[3] = {2166136261u, 16777619u, 3141592653u};
    for (char16_t c : name) {
        // Folds a to z, so "corp.example" and "CORP.EXAMPLE" get the same SID; other characters
        // are hashed as they are.
        char16_t u = c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
        h[0] = (h[0] ^ u) * 16777619u;
        h[1] = h[1] * 31 + u;
        h[2] = (h[2] ^ (u << 7)) * 2654435761u;
    }
    return detail::MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_NT_NON_UNIQUE, h[0], h[1], h[2]});
}

}  // namespace

NTSTATUS LsaOpenPolicy(PLSA_UNICODE_STRING system, PLSA_OBJECT_ATTRIBUTES attributes, ACCESS_MASK access,
                       PLSA_HANDLE policy) {
    (void)attributes;
    if (!policy) return STATUS_INVALID_PARAMETER;
    // A null or empty name means this machine.
    if (system && system->Buffer && system->Length) {
        // Length counts bytes, hence the division. The copy also supplies the terminator that the
        // caller's buffer may lack.
        std::u16string name(system->Buffer, system->Length / sizeof(WCHAR));
        if (!detail::IsLocalServerName(name.c_str())) return RPC_NT_SERVER_UNAVAILABLE;
    }
    // Replaces the whole request, including other bits asked for with MAXIMUM_ALLOWED, by what the
    // caller may have. It must come before the check below, which the result then passes.
    if (access & MAXIMUM_ALLOWED) access = detail::CurrentIdentity().administrator ? POLICY_ALL_ACCESS : kOpenToEveryone;
    if ((access & ~kOpenToEveryone) && !detail::CurrentIdentity().administrator) return STATUS_ACCESS_DENIED;
    HANDLE h = InsertHandle(std::make_shared<Policy>(access));
    if (!h) return STATUS_NO_MEMORY;
    *policy = h;
    return STATUS_SUCCESS;
}

NTSTATUS LsaClose(LSA_HANDLE handle) {
    // The type check keeps this from closing a handle of another kind.
    if (!ReferenceHandleAs<Policy>(handle)) return STATUS_INVALID_HANDLE;
    CloseHandle(handle);
    return STATUS_SUCCESS;
}

NTSTATUS LsaQueryInformationPolicy(LSA_HANDLE policy, POLICY_INFORMATION_CLASS infoClass, PVOID* buffer) {
    auto p = ReferenceHandleAs<Policy>(policy);
    if (!p) return STATUS_INVALID_HANDLE;
    if (!buffer) return STATUS_INVALID_PARAMETER;
    if (!(p->Access() & POLICY_VIEW_LOCAL_INFORMATION)) return STATUS_ACCESS_DENIED;
    const detail::DomainSetting d = detail::CurrentDomainSetting();
    switch (infoClass) {
        case PolicyPrimaryDomainInformation: {
            const std::u16string name = d.joined ? d.flatName : d.workgroup;
            const detail::SidBytes sid = DomainSid(d.dnsName);
            Block b(sizeof(POLICY_PRIMARY_DOMAIN_INFO));
            b.Reserve(TextBytes(name));
            b.Reserve(sid.size());
            if (!b.Allocate()) return STATUS_NO_MEMORY;
            auto* info = reinterpret_cast<POLICY_PRIMARY_DOMAIN_INFO*>(b.Data());
            b.Put(info->Name, name);
            // Outside a domain the SID is null; the room reserved for it stays unused.
            info->Sid = d.joined ? b.Put(sid) : nullptr;
            *buffer = info;
            return STATUS_SUCCESS;
        }
        case PolicyAccountDomainInformation: {
            // The account domain is the machine itself, joined or not, so here the SID is always
            // given.
            const std::u16string name = detail::NetBiosName();
            const detail::SidBytes sid = detail::MachineDomainSid();
            Block b(sizeof(POLICY_ACCOUNT_DOMAIN_INFO));
            b.Reserve(TextBytes(name));
            b.Reserve(sid.size());
            if (!b.Allocate()) return STATUS_NO_MEMORY;
            auto* info = reinterpret_cast<POLICY_ACCOUNT_DOMAIN_INFO*>(b.Data());
            b.Put(info->DomainName, name);
            info->DomainSid = b.Put(sid);
            *buffer = info;
            return STATUS_SUCCESS;
        }
        case PolicyDnsDomainInformation: {
            const std::u16string name = d.joined ? d.flatName : d.workgroup;
            const detail::SidBytes sid = DomainSid(d.dnsName);
            Block b(sizeof(POLICY_DNS_DOMAIN_INFO));
            // One Reserve for each of the three texts put below.
            for (const auto* t : {&name, &d.dnsName, &d.forestName}) b.Reserve(TextBytes(*t));
            b.Reserve(sid.size());
            if (!b.Allocate()) return STATUS_NO_MEMORY;
            auto* info = reinterpret_cast<POLICY_DNS_DOMAIN_INFO*>(b.Data());
            b.Put(info->Name, name);
            b.Put(info->DnsDomainName, d.dnsName);
            b.Put(info->DnsForestName, d.forestName);
            info->Sid = d.joined ? b.Put(sid) : nullptr;
            *buffer = info;
            return STATUS_SUCCESS;
        }
    }
    // Reached by information classes without a case above; *buffer is left as it was.
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS LsaFreeMemory(PVOID buffer) {
    // Matches the calloc in Block. One call releases the record with its texts and SID, and null
    // is allowed.
    std::free(buffer);
    return STATUS_SUCCESS;
}

ULONG LsaNtStatusToWinError(NTSTATUS status) {
    switch (status) {
        case STATUS_SUCCESS: return ERROR_SUCCESS;
        case STATUS_ACCESS_DENIED: return ERROR_ACCESS_DENIED;
        case STATUS_INVALID_HANDLE: return ERROR_INVALID_HANDLE;
        case STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
        case STATUS_NO_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
        case STATUS_NOT_SUPPORTED: return ERROR_NOT_SUPPORTED;
        case RPC_NT_SERVER_UNAVAILABLE: return RPC_S_SERVER_UNAVAILABLE;
        default: return 317;  // ERROR_MR_MID_NOT_FOUND, as for any status without a mapping
    }
}

NTSTATUS LsaConnectUntrusted(PHANDLE lsaHandle) {
    if (!lsaHandle) return STATUS_INVALID_PARAMETER;
    *lsaHandle = InsertHandle(std::make_shared<LsaConnection>());
    // On failure the caller's variable holds null, whereas LsaOpenPolicy leaves it untouched.
    return *lsaHandle ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

NTSTATUS LsaLookupAuthenticationPackage(HANDLE lsaHandle, PLSA_STRING packageName, ULONG* packageId) {
    if (!ReferenceHandleAs<LsaConnection>(lsaHandle)) return STATUS_INVALID_HANDLE;
    // A null buffer is accepted with length 0; that empty name then fails as an unknown package.
    if (!packageName || !packageId || (!packageName->Buffer && packageName->Length)) return STATUS_INVALID_PARAMETER;
    // Built from the length, as the buffer need not be terminated.
    std::string name(packageName->Buffer ? packageName->Buffer : "", packageName->Length);
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "negotiate") return STATUS_NO_SUCH_PACKAGE;
    *packageId = KES_NEGOTIATE_PACKAGE_ID;
    return STATUS_SUCCESS;
}

NTSTATUS LsaDeregisterLogonProcess(HANDLE lsaHandle) {
    if (!ReferenceHandleAs<LsaConnection>(lsaHandle)) return STATUS_INVALID_HANDLE;
    CloseHandle(lsaHandle);
    return STATUS_SUCCESS;
}

}  // namespace win

/*
 * Decides who the process acts as and answers access questions for that identity. A uid becomes an
 * Identity with a SID and group flags; TokenSids expands it into the SIDs it holds, and
 * GrantedAccess matches those against the entries that ReadAcl extracts from a DACL. The remaining
 * functions convert SIDs, ACLs and security descriptors between their binary layouts and C++
 * values. A test identity shared by all threads, guarded by one lock, takes precedence over the
 * real account.
 */
#include "platform/security/Identity.h"

#include "platform/text/Text.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <unistd.h>

namespace win {
namespace detail {
namespace {

// The machine part of local account SIDs. Fixed, so a uid always maps to the same SID.
constexpr DWORD kMachine[3] = {3218402154u, 1718406521u, 2207612310u};
// Added to a uid to form the last part of its SID, so uid 1002 gets 2002, and subtracted again in
// UidOfLocalSid. Changing it changes the SID of every non-root account, and with it anything
// stored under that SID.
constexpr DWORD kRidBase = 1000;

std::mutex& IdentityLock() {
    static std::mutex m;
    return m;
}
// Callers must hold IdentityLock while they use the returned reference.
std::optional<Identity>& TestIdentity() {
    static std::optional<Identity> who;
    return who;
}

// Falls back to a name such as "uid1002" when the account has no entry or the lookup fails, for
// example because the record does not fit the buffer. A return of 0 with a null result means "no
// such user", hence both checks.
std::u16string AccountName(uid_t uid) {
    if (uid == 0) return u"SYSTEM";
    struct passwd pw;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
        return Utf8ToUtf16(found->pw_name);
    return Utf8ToUtf16("uid" + std::to_string(uid));
}

// Copies instead of casting, because a value inside a SID or ACE buffer need not be aligned for a
// DWORD.
DWORD Read32(const BYTE* p) {
    DWORD v;
    std::memcpy(&v, p, 4);
    return v;
}

bool SidValid(const void* sid) { return sid && IsValidSid(const_cast<void*>(sid)); }

}  // namespace

Identity IdentityOfUid(unsigned uid) {
    Identity who;
    who.uid = uid;
    who.userName = AccountName(uid);
    who.userSid = SidForUid(uid);
    who.administrator = uid == 0;
    who.localSystem = uid == 0;
    return who;
}

// Returns a copy made under the lock, so a test changing the identity meanwhile cannot affect what
// the caller holds. The real account is cached and looked up again only when the effective uid
// differs from the cached one.
Identity CurrentIdentity() {
    {
        std::lock_guard<std::mutex> g(IdentityLock());
        if (TestIdentity()) return *TestIdentity();
    }
    // The account behind a uid does not change while we run; look it up once.
    static std::mutex realLock;
    static std::optional<Identity> real;
    uid_t uid = ::geteuid();
    std::lock_guard<std::mutex> g(realLock);
    if (!real || real->uid != uid) real = IdentityOfUid(uid);
    return *real;
}

// Lays out a binary SID: revision, count of sub-authorities, six authority bytes, then four bytes
// for each sub-authority. S-1-5-18 has one, so it takes 8 + 4 = 12 bytes.
SidBytes MakeSid(const SID_IDENTIFIER_AUTHORITY& authority, std::initializer_list<DWORD> rids) {
    SidBytes sid(8 + 4 * rids.size());
    sid[0] = SID_REVISION;
    sid[1] = static_cast<BYTE>(rids.size());
    std::memcpy(&sid[2], authority.Value, 6);
    std::size_t at = 8;
    for (DWORD r : rids) {
        std::memcpy(&sid[at], &r, 4);
        at += 4;
    }
    return sid;
}

SidBytes SidForUid(unsigned uid) {
    if (uid == 0) return LocalSystemSid();
    return MakeSid(SECURITY_NT_AUTHORITY,
                   {SECURITY_NT_NON_UNIQUE, kMachine[0], kMachine[1], kMachine[2], kRidBase + uid});
}

SidBytes EveryoneSid() { return MakeSid(SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID}); }
SidBytes AuthenticatedUsersSid() { return MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_AUTHENTICATED_USER_RID}); }
SidBytes LocalSystemSid() { return MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID}); }
SidBytes AdministratorsSid() {
    return MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
}
SidBytes UsersSid() { return MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}); }

SidBytes MachineDomainSid() {
    return MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_NT_NON_UNIQUE, kMachine[0], kMachine[1], kMachine[2]});
}

// Writes uid only when it returns true. LocalSystem is tested first because its SID does not have
// the machine's domain part.
bool UidOfLocalSid(PSID sid, unsigned& uid) {
    if (!SidValid(sid)) return false;
    const DWORD len = GetLengthSid(sid);
    const SidBytes local = LocalSystemSid();
    if (len == local.size() && std::memcmp(local.data(), sid, len) == 0) {
        uid = 0;
        return true;
    }
    const SidBytes domain = MachineDomainSid();
    const auto* s = static_cast<const BYTE*>(sid);
    // An account SID is the domain SID plus one sub-authority: 24 + 4 = 28 bytes, with a count of
    // 5 instead of 4. The comparison skips the first two bytes because the counts differ.
    if (len != domain.size() + 4 || s[1] != domain[1] + 1 || std::memcmp(s + 2, domain.data() + 2, domain.size() - 2) != 0)
        return false;
    const DWORD rid = Read32(s + len - 4);
    // The RIDs of the machine's account database map to no uid.
    if (rid < kRidBase || rid >= kLocalAccountRidBase) return false;
    uid = rid - kRidBase;
    return true;
}

std::u16string SidToString(PSID sid) {
    if (!SidValid(sid)) return {};
    auto* s = static_cast<const BYTE*>(sid);
    unsigned long long authority = 0;
    // The authority is stored most significant byte first, unlike the sub-authorities, which are
    // read in host order. Bytes 0 0 0 0 0 5 give 5.
    for (int i = 0; i < 6; ++i) authority = (authority << 8) | s[2 + i];
    std::string text = "S-" + std::to_string(s[0]) + "-" + std::to_string(authority);
    for (int i = 0; i < s[1]; ++i) text += "-" + std::to_string(Read32(s + 8 + 4 * i));
    return Utf8ToUtf16(text);
}

// Collects the decimal parts first, then writes the binary form. The result is meaningful only on
// true, since a sub-authority that is too large is found after writing has begun.
bool StringToSid(std::u16string_view text, SidBytes& sid) {
    // S-<revision>-<authority>-<sub>... with decimal parts only.
    std::vector<unsigned long long> parts;
    if (text.size() < 4 || (text[0] != u'S' && text[0] != u's') || text[1] != u'-') return false;
    std::size_t i = 2;
    // The <= lets a trailing dash be caught: in "S-1-5-18-" the index reaches the end, no digit
    // follows and the text is refused.
    while (i <= text.size()) {
        unsigned long long v = 0;
        std::size_t start = i;
        while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
            v = v * 10 + (text[i] - u'0');
            // The authority has 48 bits, so this is the largest value a part can have. Checking
            // after each digit also keeps the 64-bit value from overflowing on long input.
            if (v > 0xFFFFFFFFFFFFull) return false;
            ++i;
        }
        if (i == start) return false;
        parts.push_back(v);
        if (i == text.size()) break;
        if (text[i] != u'-') return false;
        ++i;
    }
    // Needs a revision, an authority and at least one sub-authority, so "S-1-5" is refused.
    if (parts.size() < 3 || parts[0] != SID_REVISION || parts.size() - 2 > SID_MAX_SUB_AUTHORITIES) return false;
    sid.assign(8 + 4 * (parts.size() - 2), 0);
    sid[0] = SID_REVISION;
    sid[1] = static_cast<BYTE>(parts.size() - 2);
    for (int b = 0; b < 6; ++b) sid[2 + b] = static_cast<BYTE>(parts[1] >> (8 * (5 - b)));
    for (std::size_t k = 2; k < parts.size(); ++k) {
        if (parts[k] > 0xFFFFFFFFull) return false;
        DWORD r = static_cast<DWORD>(parts[k]);
        std::memcpy(&sid[8 + 4 * (k - 2)], &r, 4);
    }
    return true;
}

std::vector<SidBytes> TokenSids(const Identity& who) {
    std::vector<SidBytes> sids{who.userSid, EveryoneSid(), AuthenticatedUsersSid(), UsersSid()};
    if (who.administrator) sids.push_back(AdministratorsSid());
    // A user who is LocalSystem already has this SID at the front of the list; the check avoids
    // adding it twice.
    if (who.localSystem && who.userSid != LocalSystemSid()) sids.push_back(LocalSystemSid());
    return sids;
}

bool TokenHasSid(const Identity& who, PSID sid) {
    if (!SidValid(sid)) return false;
    DWORD len = GetLengthSid(sid);
    for (const SidBytes& s : TokenSids(who))
        if (s.size() == len && std::memcmp(s.data(), sid, len) == 0) return true;
    return false;
}

// Strips the four generic bits and puts in the specific rights that the mapping gives for each one
// set; other bits pass through.
ACCESS_MASK MapGenericMask(ACCESS_MASK mask, const GENERIC_MAPPING& mapping) {
    ACCESS_MASK out = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (mask & GENERIC_READ) out |= mapping.GenericRead;
    if (mask & GENERIC_WRITE) out |= mapping.GenericWrite;
    if (mask & GENERIC_EXECUTE) out |= mapping.GenericExecute;
    if (mask & GENERIC_ALL) out |= mapping.GenericAll;
    return out;
}

ACCESS_MASK GrantedAccess(const Identity& who, PSID owner, const ACL* dacl, ACCESS_MASK desired,
                          const GENERIC_MAPPING& mapping) {
    const bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
    desired = MapGenericMask(desired & ~MAXIMUM_ALLOWED, mapping);
    // The SACL right goes with the security privilege, which administrators hold.
    if ((desired & ACCESS_SYSTEM_SECURITY) && !who.administrator) return 0;
    const ACCESS_MASK every = mapping.GenericAll | STANDARD_RIGHTS_ALL;
    ACCESS_MASK granted = 0;
    ACCESS_MASK denied = 0;
    // A null DACL grants everything, while an empty one grants nothing beyond the owner's rights
    // below, so the two must stay distinct.
    if (!dacl) {
        granted = every;
    } else {
        // Granted before the entries are read, so a later deny entry cannot take these rights from
        // the owner.
        if (owner && TokenHasSid(who, owner)) granted |= READ_CONTROL | WRITE_DAC;
        for (const AceEntry& ace : ReadAcl(dacl)) {
            if (ace.flags & INHERIT_ONLY_ACE) continue;
            if (!TokenHasSid(who, const_cast<BYTE*>(ace.sid.data()))) continue;
            // The first entry to mention a right decides it. Deny 2 then allow 3 leaves granted =
            // 1, so a request for 3 returns 0; allow 3 then deny 2 leaves granted = 3 and the
            // request succeeds.
            ACCESS_MASK m = MapGenericMask(ace.mask, mapping);
            if (ace.type == ACCESS_ALLOWED_ACE_TYPE)
                granted |= m & ~denied;
            else if (ace.type == ACCESS_DENIED_ACE_TYPE)
                denied |= m & ~granted;
        }
    }
    if (who.administrator) granted |= desired & ACCESS_SYSTEM_SECURITY;
    // Rights named next to MAXIMUM_ALLOWED are still required: if one is not granted the result is
    // 0, not the remaining rights.
    if (maximum) return (desired & ~granted) ? 0 : granted;
    return (desired & granted) == desired ? desired : 0;
}

// Packs the header and parts into one buffer, linked by offsets from its start. With no DACL, a
// LocalSystem owner sits at offset 20, right after the header, and a group at 20 + 12 = 32. Offset
// 0 marks a part as absent, so a present but null DACL is the flag with offset 0.
std::vector<BYTE> BuildSelfRelative(PSID owner, PSID group, const ACL* dacl, bool daclPresent,
                                    SECURITY_DESCRIPTOR_CONTROL extraControl) {
    std::vector<BYTE> out(sizeof(SECURITY_DESCRIPTOR_RELATIVE), 0);
    SECURITY_DESCRIPTOR_RELATIVE head{};
    head.Revision = SECURITY_DESCRIPTOR_REVISION;
    head.Control = static_cast<WORD>(SE_SELF_RELATIVE | extraControl);
    auto append = [&out](const void* p, std::size_t n) {
        DWORD at = static_cast<DWORD>(out.size());
        out.insert(out.end(), static_cast<const BYTE*>(p), static_cast<const BYTE*>(p) + n);
        return at;
    };
    if (daclPresent) {
        head.Control |= SE_DACL_PRESENT;
        if (dacl) head.Dacl = append(dacl, dacl->AclSize);
    }
    if (SidValid(owner)) head.Owner = append(owner, GetLengthSid(owner));
    if (SidValid(group)) head.Group = append(group, GetLengthSid(group));
    // The header goes in last because its offsets are known only once the parts are appended; its
    // space was reserved at the start.
    std::memcpy(out.data(), &head, sizeof head);
    return out;
}

// The resulting pointers refer into the caller's descriptor or to what it points at; nothing is
// copied, so that memory must outlive parts. When daclPresent is true and dacl is null, the
// descriptor has a null DACL.
bool ReadSecurityDescriptor(PSECURITY_DESCRIPTOR sd, SecurityParts& parts) {
    if (!sd) return false;
    // Revision and Control sit at the same place in both forms, so they can be read before it is
    // known which form this is.
    auto* a = static_cast<SECURITY_DESCRIPTOR*>(sd);
    if (a->Revision != SECURITY_DESCRIPTOR_REVISION) return false;
    parts = {};
    parts.control = a->Control;
    parts.daclPresent = (a->Control & SE_DACL_PRESENT) != 0;
    if (a->Control & SE_SELF_RELATIVE) {
        auto* r = static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(sd);
        BYTE* base = static_cast<BYTE*>(sd);
        if (r->Owner) parts.owner = base + r->Owner;
        if (r->Group) parts.group = base + r->Group;
        if (parts.daclPresent && r->Dacl) parts.dacl = reinterpret_cast<const ACL*>(base + r->Dacl);
    } else {
        parts.owner = a->Owner;
        parts.group = a->Group;
        if (parts.daclPresent) parts.dacl = a->Dacl;
    }
    if (parts.owner && !SidValid(parts.owner)) return false;
    if (parts.group && !SidValid(parts.group)) return false;
    if (parts.dacl && !IsValidAcl(const_cast<ACL*>(parts.dacl))) return false;
    return true;
}

std::vector<BYTE> BuildAcl(const std::vector<AceEntry>& aces) {
    std::size_t size = sizeof(ACL);
    // The buffer is sized exactly beforehand: an entry for LocalSystem needs 4 + 4 + 12 = 20
    // bytes. Entries are added in the order given, which matters because GrantedAccess lets the
    // earlier one win.
    for (const AceEntry& a : aces) size += sizeof(ACE_HEADER) + sizeof(ACCESS_MASK) + a.sid.size();
    std::vector<BYTE> out(size, 0);
    auto* acl = reinterpret_cast<ACL*>(out.data());
    InitializeAcl(acl, static_cast<DWORD>(size), ACL_REVISION);
    for (const AceEntry& a : aces)
        (a.type == ACCESS_DENIED_ACE_TYPE ? AddAccessDeniedAceEx : AddAccessAllowedAceEx)(
            acl, ACL_REVISION, a.flags, a.mask, const_cast<BYTE*>(a.sid.data()));
    return out;
}

std::vector<AceEntry> ReadAcl(const ACL* acl) {
    std::vector<AceEntry> out;
    if (!acl || !IsValidAcl(const_cast<ACL*>(acl))) return out;
    const BYTE* base = reinterpret_cast<const BYTE*>(acl);
    std::size_t off = sizeof(ACL);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        ACE_HEADER h;
        std::memcpy(&h, base + off, sizeof h);
        constexpr std::size_t fixed = sizeof(ACE_HEADER) + sizeof(ACCESS_MASK);
        // The extra 8 bytes ensure that the SID's fixed part, including its count, lies within the
        // entry before the count is read; the full SID length is then checked against the entry
        // size.
        if ((h.AceType == ACCESS_ALLOWED_ACE_TYPE || h.AceType == ACCESS_DENIED_ACE_TYPE) && h.AceSize >= fixed + 8) {
            const BYTE* sid = base + off + fixed;
            std::size_t sidLen = 8 + 4 * static_cast<std::size_t>(sid[1]);
            if (fixed + sidLen <= h.AceSize)
                out.push_back({h.AceType, h.AceFlags, Read32(base + off + sizeof(ACE_HEADER)),
                               SidBytes(sid, sid + sidLen)});
        }
        // Advances past skipped entries too, so an unknown type does not stop the ones after it
        // from being read.
        off += h.AceSize;
    }
    return out;
}

}  // namespace detail

namespace test {

// Looks nothing up, so the named account need not exist on the machine. Uid 0 is made an
// administrator whatever the argument says.
detail::Identity MakeIdentity(std::u16string_view userName, unsigned uid, bool administrator) {
    detail::Identity who;
    who.userName = std::u16string(userName);
    who.uid = uid;
    who.userSid = detail::SidForUid(uid);
    who.localSystem = uid == 0;
    who.administrator = administrator || uid == 0;
    return who;
}

void SetIdentity(const detail::Identity& who) {
    std::lock_guard<std::mutex> g(detail::IdentityLock());
    detail::TestIdentity() = who;
}

// Clears the override instead of restoring an earlier one, so ScopedIdentity objects should follow
// one another, not nest.
void ResetIdentity() {
    std::lock_guard<std::mutex> g(detail::IdentityLock());
    detail::TestIdentity().reset();
}

}  // namespace test
}  // namespace win

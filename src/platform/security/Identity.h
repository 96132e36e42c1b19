// Who the caller is, and the access checks the other areas make on its behalf.
#pragma once
#include "platform/security/Security.h"

#include <string>
#include <string_view>
#include <vector>

namespace win {
namespace detail {

using SidBytes = std::vector<BYTE>;

// The identity a process acts as: the real user (root is LocalSystem and an administrator)
// unless a test installed another.
struct Identity {
    std::u16string userName;  // "SYSTEM" for root, else the account name
    SidBytes userSid;
    unsigned uid = 0;
    bool administrator = false;
    bool localSystem = false;
};

Identity CurrentIdentity();
// The identity of another process running as `uid` (no test identity applies to it).
Identity IdentityOfUid(unsigned uid);

// S-1-5-18 for uid 0; S-1-5-21-<machine>-<1000 + uid> otherwise, the same on every run.
SidBytes SidForUid(unsigned uid);
// The RIDs of the machine's account database (sysinfo/Accounts.h) start here, far above
// those of the Linux uids.
constexpr DWORD kLocalAccountRidBase = 0x40000000;
SidBytes MakeSid(const SID_IDENTIFIER_AUTHORITY& authority, std::initializer_list<DWORD> rids);
SidBytes EveryoneSid();
SidBytes AuthenticatedUsersSid();
SidBytes LocalSystemSid();
SidBytes AdministratorsSid();
SidBytes UsersSid();
// S-1-5-21-<machine>: the domain part of every local account SID.
SidBytes MachineDomainSid();
// The uid behind a local account SID (S-1-5-18 is 0); false for any other SID.
bool UidOfLocalSid(PSID sid, unsigned& uid);

// "S-1-5-21-..." text form; empty text for an invalid SID.
std::u16string SidToString(PSID sid);
bool StringToSid(std::u16string_view text, SidBytes& sid);

// The user SID followed by the groups the identity belongs to.
std::vector<SidBytes> TokenSids(const Identity& who);
bool TokenHasSid(const Identity& who, PSID sid);

// The rights a DACL (null = no DACL: everything allowed) gives the identity, with generic
// rights mapped. With MAXIMUM_ALLOWED in `desired` every right granted is returned;
// otherwise `desired` when all of it is granted, else 0.
ACCESS_MASK GrantedAccess(const Identity& who, PSID owner, const ACL* dacl, ACCESS_MASK desired,
                          const GENERIC_MAPPING& mapping);
ACCESS_MASK MapGenericMask(ACCESS_MASK mask, const GENERIC_MAPPING& mapping);

// A self-relative descriptor made from its parts (null parts are left out).
std::vector<BYTE> BuildSelfRelative(PSID owner, PSID group, const ACL* dacl, bool daclPresent,
                                    SECURITY_DESCRIPTOR_CONTROL extraControl = 0);
// Reads the parts of an absolute or self-relative descriptor; false when it is malformed.
struct SecurityParts {
    PSID owner = nullptr;
    PSID group = nullptr;
    bool daclPresent = false;
    const ACL* dacl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
};
bool ReadSecurityDescriptor(PSECURITY_DESCRIPTOR sd, SecurityParts& parts);

// An ACL made from ACE entries.
struct AceEntry {
    BYTE type;
    BYTE flags;
    ACCESS_MASK mask;
    SidBytes sid;
};
std::vector<BYTE> BuildAcl(const std::vector<AceEntry>& aces);
std::vector<AceEntry> ReadAcl(const ACL* acl);

}  // namespace detail

namespace test {

// An identity for a test: uid 0 gives LocalSystem.
detail::Identity MakeIdentity(std::u16string_view userName, unsigned uid, bool administrator);
// Acts as `who` in this process (every thread) until ResetIdentity.
void SetIdentity(const detail::Identity& who);
void ResetIdentity();

class ScopedIdentity {
public:
    explicit ScopedIdentity(const detail::Identity& who) { SetIdentity(who); }
    ~ScopedIdentity() { ResetIdentity(); }
    ScopedIdentity(const ScopedIdentity&) = delete;
    ScopedIdentity& operator=(const ScopedIdentity&) = delete;
};

}  // namespace test
}  // namespace win

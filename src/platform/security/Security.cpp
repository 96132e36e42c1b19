/*
 * Builds, checks and reads SIDs, ACLs and security descriptors in place. SidOk and AclOk look at a
 * structure before SidLength, AclUsed or a walk over its ACEs relies on the sizes it states. The
 * descriptor setters work on the absolute form and store the caller's pointers, while the getters
 * read through detail::ReadSecurityDescriptor. MakeSelfRelativeSD turns the absolute form into one
 * contiguous copy. Most failures go through Fail, which sets the last error.
 */
#include "platform/security/Security.h"

#include "platform/security/Identity.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace win {
namespace {

constexpr DWORD kAclHeader = sizeof(ACL);
// The part of an allow or deny ACE before its SID: 4 bytes of header and 4 of mask.
constexpr DWORD kAceFixed = sizeof(ACE_HEADER) + sizeof(ACCESS_MASK);

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Checks what the SID says of itself. It cannot know how large the memory behind the pointer is.
bool SidOk(const void* sid) {
    if (!sid) return false;
    auto* s = static_cast<const SID*>(sid);
    return s->Revision == SID_REVISION && s->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

// 8 fixed bytes (revision, count, 6-byte authority) and 4 for each sub-authority: S-1-5-32-544 has
// two, so 16. Call SidOk first, as the count is read unchecked.
DWORD SidLength(const void* sid) { return 8u + 4u * static_cast<const SID*>(sid)->SubAuthorityCount; }

// Walks the ACEs of an ACL whose header says how large it is; false when one overruns.
bool AclOk(const ACL* acl) {
    if (!acl || acl->AclSize < kAclHeader || (acl->AclRevision != 2 && acl->AclRevision != 4)) return false;
    const BYTE* base = reinterpret_cast<const BYTE*>(acl);
    DWORD off = kAclHeader;
    for (WORD i = 0; i < acl->AceCount; ++i) {
        // A whole header must fit before it is copied out.
        if (off + sizeof(ACE_HEADER) > acl->AclSize) return false;
        ACE_HEADER h;
        std::memcpy(&h, base + off, sizeof h);
        // A size below the header's, above all 0, would keep the walk from moving on to the next
        // ACE.
        if (h.AceSize < sizeof(ACE_HEADER) || off + h.AceSize > acl->AclSize) return false;
        off += h.AceSize;
    }
    return true;
}

// Offset of the first free byte, 8 for an empty ACL. It repeats the walk without bounds checks, so
// AclOk must have passed.
DWORD AclUsed(const ACL* acl) {
    const BYTE* base = reinterpret_cast<const BYTE*>(acl);
    DWORD off = kAclHeader;
    for (WORD i = 0; i < acl->AceCount; ++i) {
        ACE_HEADER h;
        std::memcpy(&h, base + off, sizeof h);
        off += h.AceSize;
    }
    return off;
}

// Appends one ACE behind the existing ones. The order of calls is therefore the order of the ACEs;
// nothing here moves denials to the front.
BOOL AddAce(PACL acl, DWORD revision, BYTE type, DWORD flags, ACCESS_MASK mask, PSID sid) {
    if (!AclOk(acl) || revision < ACL_REVISION) return Fail(ERROR_INVALID_ACL);
    if (!SidOk(sid)) return Fail(ERROR_INVALID_SID);
    DWORD used = AclUsed(acl);
    DWORD size = kAceFixed + SidLength(sid);
    // The last check before the first write, so a failed call leaves the ACL unchanged. An ACE for
    // a 16-byte SID takes 24 bytes, so an empty ACL needs an AclSize of at least 32. Passing it
    // also proves that size fits the WORD in the header.
    if (used + size > acl->AclSize) return Fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
    BYTE* at = reinterpret_cast<BYTE*>(acl) + used;
    ACE_HEADER h{type, static_cast<BYTE>(flags), static_cast<WORD>(size)};
    std::memcpy(at, &h, sizeof h);
    std::memcpy(at + sizeof h, &mask, sizeof mask);
    std::memcpy(at + kAceFixed, sid, SidLength(sid));
    acl->AceCount++;
    return TRUE;
}

// Control lies at the same offset in both forms, so the cast works for either.
bool IsSelfRelative(PSECURITY_DESCRIPTOR sd) {
    return (static_cast<SECURITY_DESCRIPTOR*>(sd)->Control & SE_SELF_RELATIVE) != 0;
}

}  // namespace

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                              DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) {
    // The limit of 8 is the number of sub-authority parameters.
    if (!authority || !sid || count == 0 || count > 8) return Fail(ERROR_INVALID_PARAMETER);
    DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
    auto* s = static_cast<SID*>(std::calloc(1, 8 + 4 * count));
    if (!s) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    s->Revision = SID_REVISION;
    s->SubAuthorityCount = count;
    s->IdentifierAuthority = *authority;
    // Copies the first count values; the parameters after them are ignored.
    std::memcpy(s->SubAuthority, subs, 4 * count);
    *sid = s;
    return TRUE;
}

PVOID FreeSid(PSID sid) {
    // Pairs with the calloc in AllocateAndInitializeSid, so a SID inside a larger block must not
    // be passed here.
    std::free(sid);
    return nullptr;
}

BOOL IsValidSid(PSID sid) { return SidOk(sid) ? TRUE : FALSE; }

DWORD GetLengthSid(PSID sid) { return SidOk(sid) ? SidLength(sid) : 0; }

BOOL EqualSid(PSID a, PSID b) {
    if (!SidOk(a) || !SidOk(b)) return Fail(ERROR_INVALID_SID);
    // FALSE means both "different" and "invalid". Clearing the last error lets the caller tell
    // them apart.
    SetLastError(ERROR_SUCCESS);
    // Comparing the lengths first keeps memcmp within both SIDs.
    return SidLength(a) == SidLength(b) && std::memcmp(a, b, SidLength(a)) == 0;
}

BOOL CopySid(DWORD length, PSID destination, PSID source) {
    if (!SidOk(source)) return Fail(ERROR_INVALID_SID);
    if (!destination || length < SidLength(source)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(destination, source, SidLength(source));
    return TRUE;
}

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
    // AclSize is a WORD, hence the upper limit of 0xFFFF.
    if (!acl || length < kAclHeader || length > 0xFFFF || revision < ACL_REVISION || revision > 4)
        return Fail(ERROR_INVALID_PARAMETER);
    // Rounds down, so the stated size stays within the caller's buffer: 103 becomes 100.
    length &= ~3u;  // ACL sizes are whole DWORDs
    // Clearing the header is enough: with AceCount 0 the bytes behind it are not read as ACEs.
    std::memset(acl, 0, kAclHeader);
    acl->AclRevision = static_cast<BYTE>(revision);
    acl->AclSize = static_cast<WORD>(length);
    return TRUE;
}

BOOL IsValidAcl(PACL acl) { return AclOk(acl) ? TRUE : FALSE; }

// Flags of 0 mean that the ACE is not inherited; the Ex form takes them from the caller.
BOOL AddAccessAllowedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid) {
    return AddAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, 0, mask, sid);
}
BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid) {
    return AddAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid);
}
BOOL AddAccessDeniedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid) {
    return AddAce(acl, revision, ACCESS_DENIED_ACE_TYPE, 0, mask, sid);
}
BOOL AddAccessDeniedAceEx(PACL acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid) {
    return AddAce(acl, revision, ACCESS_DENIED_ACE_TYPE, flags, mask, sid);
}

// Gives a pointer into the ACL, not a copy, so it is good as long as the ACL's memory is. Since
// AclOk has passed and index is below AceCount, the walk needs no further checks.
BOOL GetAce(PACL acl, DWORD index, LPVOID* ace) {
    if (!AclOk(acl) || !ace || index >= acl->AceCount) return Fail(ERROR_INVALID_PARAMETER);
    BYTE* base = reinterpret_cast<BYTE*>(acl);
    DWORD off = kAclHeader;
    for (DWORD i = 0; i < index; ++i) {
        ACE_HEADER h;
        std::memcpy(&h, base + off, sizeof h);
        off += h.AceSize;
    }
    *ace = base + off;
    return TRUE;
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision) {
    if (!sd || revision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_INVALID_PARAMETER);
    // All zero means the absolute form, with no owner, group or DACL. The setters need this state,
    // as they refuse another revision or a self-relative descriptor.
    std::memset(sd, 0, sizeof(SECURITY_DESCRIPTOR));
    static_cast<SECURITY_DESCRIPTOR*>(sd)->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd) {
    detail::SecurityParts parts;
    if (!sd || !detail::ReadSecurityDescriptor(sd, parts)) return Fail(ERROR_INVALID_SECURITY_DESCR);
    return TRUE;
}

DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR sd) {
    detail::SecurityParts parts;
    if (!sd || !detail::ReadSecurityDescriptor(sd, parts)) return 0;
    if (!IsSelfRelative(sd)) {
        // Absolute: the descriptor and the parts it points at, as Windows counts it.
        DWORD n = sizeof(SECURITY_DESCRIPTOR);
        if (parts.owner) n += SidLength(parts.owner);
        if (parts.group) n += SidLength(parts.group);
        if (parts.dacl) n += parts.dacl->AclSize;
        return n;
    }
    // Self-relative: the length is the furthest end of any part, not a sum, so gaps and the order
    // of the parts do not matter. An owner of 16 bytes at offset 20 ends at 36.
    auto* r = static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(sd);
    DWORD end = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    if (r->Owner) end = std::max(end, r->Owner + SidLength(parts.owner));
    if (r->Group) end = std::max(end, r->Group + SidLength(parts.group));
    if (r->Dacl && parts.dacl) end = std::max<DWORD>(end, r->Dacl + parts.dacl->AclSize);
    if (r->Sacl) {
        const ACL* sacl = reinterpret_cast<const ACL*>(static_cast<BYTE*>(sd) + r->Sacl);
        end = std::max<DWORD>(end, r->Sacl + sacl->AclSize);
    }
    return end;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted) {
    if (!sd) return Fail(ERROR_INVALID_PARAMETER);
    auto* a = static_cast<SECURITY_DESCRIPTOR*>(sd);
    // A self-relative descriptor holds offsets where this one holds pointers, so a pointer cannot
    // be stored in it.
    if (a->Revision != SECURITY_DESCRIPTOR_REVISION || IsSelfRelative(sd)) return Fail(ERROR_INVALID_SECURITY_DESCR);
    // Both bits and the pointer are reset first, so nothing of an earlier DACL remains when
    // present is false.
    a->Control &= static_cast<WORD>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    a->Dacl = nullptr;
    if (present) {
        a->Control |= SE_DACL_PRESENT;
        // The ACL is not copied and must outlive the descriptor. A null dacl with present set is
        // not the same as no DACL, and the present bit records the difference.
        a->Dacl = dacl;
        if (defaulted) a->Control |= SE_DACL_DEFAULTED;
    }
    return TRUE;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, LPBOOL present, PACL* dacl, LPBOOL defaulted) {
    detail::SecurityParts parts;
    if (!sd || !present || !dacl || !detail::ReadSecurityDescriptor(sd, parts))
        return Fail(ERROR_INVALID_SECURITY_DESCR);
    *present = parts.daclPresent;
    *dacl = const_cast<PACL>(parts.dacl);
    // The defaulted flag is optional in the getters; a null pointer skips it.
    if (defaulted) *defaulted = (parts.control & SE_DACL_DEFAULTED) != 0;
    return TRUE;
}

BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, BOOL defaulted) {
    if (!sd) return Fail(ERROR_INVALID_PARAMETER);
    auto* a = static_cast<SECURITY_DESCRIPTOR*>(sd);
    if (a->Revision != SECURITY_DESCRIPTOR_REVISION || IsSelfRelative(sd)) return Fail(ERROR_INVALID_SECURITY_DESCR);
    // Stores the pointer, so the SID must live as long as the descriptor uses it.
    a->Owner = owner;
    // Cleared first, so a flag from an earlier call does not stick.
    a->Control &= static_cast<WORD>(~SE_OWNER_DEFAULTED);
    if (defaulted) a->Control |= SE_OWNER_DEFAULTED;
    return TRUE;
}

BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID group, BOOL defaulted) {
    if (!sd) return Fail(ERROR_INVALID_PARAMETER);
    auto* a = static_cast<SECURITY_DESCRIPTOR*>(sd);
    if (a->Revision != SECURITY_DESCRIPTOR_REVISION || IsSelfRelative(sd)) return Fail(ERROR_INVALID_SECURITY_DESCR);
    // As with the owner, the SID stays the caller's memory.
    a->Group = group;
    a->Control &= static_cast<WORD>(~SE_GROUP_DEFAULTED);
    if (defaulted) a->Control |= SE_GROUP_DEFAULTED;
    return TRUE;
}

BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID* owner, LPBOOL defaulted) {
    detail::SecurityParts parts;
    if (!sd || !owner || !detail::ReadSecurityDescriptor(sd, parts)) return Fail(ERROR_INVALID_SECURITY_DESCR);
    *owner = parts.owner;
    if (defaulted) *defaulted = (parts.control & SE_OWNER_DEFAULTED) != 0;
    return TRUE;
}

BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID* group, LPBOOL defaulted) {
    detail::SecurityParts parts;
    if (!sd || !group || !detail::ReadSecurityDescriptor(sd, parts)) return Fail(ERROR_INVALID_SECURITY_DESCR);
    *group = parts.group;
    if (defaulted) *defaulted = (parts.control & SE_GROUP_DEFAULTED) != 0;
    return TRUE;
}

// Meant to be called twice: with a null or too small buffer it puts the needed size in *length and
// fails with ERROR_INSUFFICIENT_BUFFER, and a second call with that much room gets the copy.
BOOL MakeSelfRelativeSD(PSECURITY_DESCRIPTOR absolute, PSECURITY_DESCRIPTOR relative, LPDWORD length) {
    detail::SecurityParts parts;
    if (!absolute || !length || !detail::ReadSecurityDescriptor(absolute, parts) || IsSelfRelative(absolute))
        return Fail(ERROR_INVALID_SECURITY_DESCR);
    // The presence of the DACL travels as its own argument; of the control bits, just these four
    // are handed on.
    std::vector<BYTE> bytes = detail::BuildSelfRelative(parts.owner, parts.group, parts.dacl, parts.daclPresent,
                                                        parts.control & (SE_OWNER_DEFAULTED | SE_GROUP_DEFAULTED |
                                                                         SE_DACL_DEFAULTED | SE_DACL_PROTECTED));
    // Checked before the copy, so a buffer that is too small is not partly written.
    if (!relative || *length < bytes.size()) {
        *length = static_cast<DWORD>(bytes.size());
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(relative, bytes.data(), bytes.size());
    *length = static_cast<DWORD>(bytes.size());
    return TRUE;
}

}  // namespace win

/*
 * Tells which account a process or thread runs as and whether it counts as an administrator, turns
 * account names into SIDs, changes folder DACLs, creates shares and opens the LSA policy, all
 * through the Windows security API. Unless a process is given, token questions go to the calling
 * thread's token first and to the process token only when the thread has none, so impersonation
 * decides the answer. Folder rights are changed on the folder itself before its contents are
 * walked. Small scope types free what the API allocates, while the SID buffer and the policy
 * handle pass to the caller.
 */
#include "shared/foundation/KSSystem.h"

#include "shared/foundation/KSSystemInternal.h"

#include "platform/file/File.h"
#include "platform/rt/Memory.h"
#include "platform/security/AccessControl.h"
#include "platform/security/Account.h"
#include "platform/sync/Handle.h"
#include "platform/sysinfo/Domain.h"
#include "platform/sysinfo/Version.h"
#include "platform/text/Text.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace win;

namespace {

using kes::detail::HandleScope;

// Frees the blocks that LocalAlloc, GetNamedSecurityInfoW and SetEntriesInAclW hand out; free or
// delete would not match them.
struct LocalDeleter {
    void operator()(void* p) const { LocalFree(p); }
};
using LocalBlock = std::unique_ptr<void, LocalDeleter>;

// A SID from AllocateAndInitializeSid must go back through FreeSid, hence a deleter apart from
// LocalDeleter.
struct SidDeleter {
    void operator()(void* p) const { FreeSid(p); }
};
using SidScope = std::unique_ptr<void, SidDeleter>;

// The thread's token, or the process token when the thread does not impersonate.
bool OpenEffectiveToken(DWORD access, HandleScope& token) {
    // TRUE opens the token under the process's own identity, since the impersonated account may
    // have no right to open it.
    if (OpenThreadToken(GetCurrentThread(), access, TRUE, &token.h)) return true;
    if (GetLastError() != ERROR_NO_TOKEN) return false;
    return OpenProcessToken(GetCurrentProcess(), access, &token.h) != FALSE;
}

// Builds the well-known SID S-1-5-32-544, so the group's localized name plays no part. On failure
// the scope is empty, which KSIsUserAdmin tests.
SidScope AdministratorsSid() {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID sid = nullptr;
    AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &sid);
    return SidScope(sid);
}

// Compares with 6.1, service pack 0. The minor version matters only when the major versions are
// equal, so 10.0 passes although 0 is below 1.
bool IsWindows7OrLater() {
    OSVERSIONINFOEXW want{};
    want.dwOSVersionInfoSize = sizeof want;
    want.dwMajorVersion = 6;
    want.dwMinorVersion = 1;
    ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&want, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != FALSE;
}

// Membership, then an access check against a descriptor only Administrators may use.
bool AdminByMembershipOrAccessCheck(PSID admins) {
    BOOL member = FALSE;
    if (CheckTokenMembership(nullptr, admins, &member) && member) return true;
    HandleScope token, impersonation;
    if (!OpenEffectiveToken(TOKEN_DUPLICATE | TOKEN_QUERY, token)) return false;
    // AccessCheck accepts only an impersonation token, and the effective token may be the primary
    // token of the process.
    if (!DuplicateToken(token.h, SecurityImpersonation, &impersonation.h)) return false;
    // The ACE structure already contains the first DWORD of the SID, so that DWORD is taken off
    // again: 8 + 12 + 16 - 4 = 32 bytes for the Administrators SID.
    const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(admins) - sizeof(DWORD);
    LocalBlock acl(LocalAlloc(LPTR, aclSize));
    if (!acl) return false;
    auto* dacl = static_cast<PACL>(acl.get());
    SECURITY_DESCRIPTOR sd{};
    // Owner and group are set because AccessCheck rejects a descriptor that lacks either of them.
    if (!InitializeAcl(dacl, aclSize, ACL_REVISION) || !AddAccessAllowedAce(dacl, ACL_REVISION, 3, admins) ||
        !InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&sd, TRUE, dacl, FALSE) || !SetSecurityDescriptorOwner(&sd, admins, FALSE) ||
        !SetSecurityDescriptorGroup(&sd, admins, FALSE))
        return false;
    // The rights are private bits: read is 1, write is 2, all is 3. The ACE grants 3 and the check
    // below asks for 1, so a token matching the ACE is granted it.
    GENERIC_MAPPING mapping{1, 2, 0, 3};
    PRIVILEGE_SET privileges{};
    DWORD privilegesLength = sizeof privileges, granted = 0;
    BOOL status = FALSE;
    if (!AccessCheck(&sd, impersonation.h, 1, &mapping, &privileges, &privilegesLength, &granted, &status)) return false;
    return status != FALSE;
}

// Looks for the SID itself among the token's groups. Whether the group is enabled plays no part,
// unlike in CheckTokenMembership, which counts enabled groups only.
bool AdminByGroups(PSID admins) {
    HandleScope token;
    if (!OpenEffectiveToken(TOKEN_QUERY, token)) return false;
    alignas(8) BYTE buffer[1024];
    DWORD size = 0;
    if (!GetTokenInformation(token.h, TokenGroups, buffer, sizeof buffer, &size)) return false;
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer);
    for (DWORD i = 0; i < groups->GroupCount; ++i)
        if (EqualSid(groups->Groups[i].Sid, admins)) return true;
    return false;
}

// One change of a DACL: merge the SID's read and write (inherited by subfolders and files),
// revoke Everyone, or write the DACL back as it is.
bool ChangeDacl(const WCHAR* path, PSID sid, SECURITY_INFORMATION* flags, int mode) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &raw) !=
        ERROR_SUCCESS)
        return false;
    // dacl points into this descriptor, so the descriptor must live until the last use of dacl,
    // and dacl is never freed by itself.
    LocalBlock sd(raw);
    std::u16string target(path);
    // Here *flags stands in place of DACL_SECURITY_INFORMATION, whereas the merge below adds the
    // two together.
    if (!sid && mode == 0) {
        return SetNamedSecurityInfoW(target.data(), SE_FILE_OBJECT, flags ? *flags : DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, dacl, nullptr) == ERROR_SUCCESS;
    }
    EXPLICIT_ACCESS_W entry{};
    WCHAR everyone[] = u"EVERYONE";
    entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    if (sid) {
        entry.grfAccessPermissions = GENERIC_READ | GENERIC_WRITE;
        // SET_ACCESS replaces the entries the SID already has instead of adding to them, so
        // earlier rights of that SID do not survive.
        entry.grfAccessMode = SET_ACCESS;
        entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        entry.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
        entry.Trustee.ptstrName = static_cast<LPWSTR>(sid);
    } else {
        entry.grfAccessMode = REVOKE_ACCESS;
        entry.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
        entry.Trustee.TrusteeType = TRUSTEE_IS_GROUP;
        entry.Trustee.ptstrName = everyone;
    }
    PACL merged = nullptr;
    if (SetEntriesInAclW(1, &entry, dacl, &merged) != ERROR_SUCCESS) return false;
    LocalBlock mergedScope(merged);
    const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | (flags ? *flags : 0);
    return SetNamedSecurityInfoW(target.data(), SE_FILE_OBJECT, what, nullptr, nullptr, merged, nullptr) == ERROR_SUCCESS;
}

}  // namespace

// A null process means the effective token of the caller. user and domain are written only after
// both lookups succeed.
bool KSGetTokenUser(CKSString& user, CKSString& domain, HANDLE process) {
    HandleScope token;
    if (process) {
        if (!OpenProcessToken(process, TOKEN_QUERY, &token.h)) return false;
    } else if (!OpenEffectiveToken(TOKEN_QUERY, token)) {
        return false;
    }
    DWORD size = 0;
    // Called without a buffer just to learn the size; the failure is expected, and only a size of
    // 0 ends the method.
    GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
    if (size == 0) return false;
    std::vector<BYTE> buffer(size);
    if (!GetTokenInformation(token.h, TokenUser, buffer.data(), size, &size)) return false;
    // The SID lies inside buffer, which must therefore outlive the lookups below.
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    DWORD nameChars = 0, domainChars = 0;
    SID_NAME_USE use{};
    LookupAccountSidW(nullptr, sid, nullptr, &nameChars, nullptr, &domainChars, &use);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
    std::vector<WCHAR> name(nameChars), dom(domainChars);
    if (!LookupAccountSidW(nullptr, sid, name.data(), &nameChars, dom.data(), &domainChars, &use)) return false;
    user = name.data();
    domain = dom.data();
    return true;
}

// A null account returns before *sid is touched, so a caller that frees *sid afterwards should set
// it to null first. A buffer already in *sid is not released here.
bool KSGetAccountSid(const WCHAR* account, const WCHAR* domain, PSID* sid) {
    if (!account || !sid) return false;
    CKSString name;
    if (domain && *domain)
        name.Format(u"%s\\%s", domain, account);
    else
        name = account;
    // First guesses that usually suffice: a domain user's SID with five subauthorities takes 8 + 5
    // * 4 = 28 bytes.
    DWORD sidBytes = 32, domainChars = 32;
    *sid = std::malloc(sidBytes);
    std::vector<WCHAR> domainName(domainChars);
    SID_NAME_USE use{};
    while (*sid && !LookupAccountNameW(nullptr, name, *sid, &sidBytes, domainName.data(), &domainChars, &use)) {
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
        // After ERROR_INSUFFICIENT_BUFFER both counts hold the sizes needed. If realloc fails, the
        // old block is still valid and stays in *sid for the caller to free.
        void* bigger = std::realloc(*sid, sidBytes);
        if (!bigger) return false;
        *sid = bigger;
        if (domainChars > domainName.size()) domainName.resize(domainChars);
        // The count must state the real capacity again before the retry, since the failed call has
        // overwritten it.
        domainChars = static_cast<DWORD>(domainName.size());
    }
    return *sid && IsValidSid(*sid);
}

// A no from the membership test is not final, as the group list is still searched. An
// administrator's unelevated token lists the group as deny-only, so true does not prove that the
// process is elevated.
bool KSIsUserAdmin() {
    SidScope admins = AdministratorsSid();
    if (!admins) return false;
    if (IsWindows7OrLater() && AdminByMembershipOrAccessCheck(admins.get())) return true;
    return AdminByGroups(admins.get());
}

// With a SID, its rights are set on the folder whatever the mode. Without one, mode 0 needs flags
// and writes the DACL back, mode 1 is refused, and other modes revoke Everyone.
bool KSSetFolderAccess(const WCHAR* folder, PSID sid, SECURITY_INFORMATION* flags, int mode) {
    if (!folder || !*folder) return false;
    if (!sid && !flags && mode == 0) return false;
    if (!sid && mode == 1) return false;
    // Only this change decides the result; failures further down are not reported.
    if (!ChangeDacl(folder, sid, flags, mode)) return false;
    // The same change for the folder's files, and for its subfolders through the call itself.
    std::u16string base(folder);
    if (base.back() != u'\\' && base.back() != u'/') base += u'\\';
    const std::u16string pattern = base + u"*";
    if (pattern.size() >= static_cast<std::size_t>(MAX_PATH)) return true;
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileW(pattern.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return true;
    do {
        const std::u16string name(found.cFileName);
        // In a do-while loop, continue still runs the FindNextFileW condition, so skipping an
        // entry moves on to the next.
        if (name == u"." || name == u"..") continue;
        const std::u16string path = base + name;
        if (path.size() >= static_cast<std::size_t>(MAX_PATH)) continue;
        // Links are not walked: a link placed in the folder must not carry rights to what it points at.
        if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            KSSetFolderAccess(path.c_str(), sid, flags, 0);
        else
            ChangeDacl(path.c_str(), sid, flags, mode);
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return true;
}

NTSTATUS KSOpenPolicy(const WCHAR* system, ACCESS_MASK access, LSA_HANDLE* policy) {
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_UNICODE_STRING name{};
    std::u16string text;
    if (system) {
        text = system;
        name.Buffer = text.data();
        // Both lengths count bytes, and Length leaves out the terminator: a name of 3 characters
        // gives 6 and 8.
        name.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
        name.MaximumLength = static_cast<USHORT>(name.Length + sizeof(WCHAR));
    }
    return LsaOpenPolicy(system ? &name : nullptr, &attributes, access, policy);
}

NET_API_STATUS KSShareFolder(const WCHAR* path, const WCHAR* name, const WCHAR* remark, DWORD permissions,
                             DWORD maxUses) {
    // SHARE_INFO_2 wants writable strings, so the arguments are copied; null becomes an empty
    // text.
    std::u16string p = path ? path : u"", n = name ? name : u"", r = remark ? remark : u"";
    SHARE_INFO_2 info{n.data(), STYPE_DISKTREE, r.data(), permissions, maxUses, 0, p.data(), nullptr};
    DWORD parameter = 0;
    NET_API_STATUS status = NetShareAdd(nullptr, 2, reinterpret_cast<LPBYTE>(&info), &parameter);
    // A share name already in use is no failure: the same settings are then applied to the
    // existing share, and that call's status is returned.
    if (status == NERR_DuplicateShare)
        status = NetShareSetInfo(nullptr, n.data(), 2, reinterpret_cast<LPBYTE>(&info), &parameter);
    return status;
}

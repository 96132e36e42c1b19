// Security of named objects (aclapi): files and folders, whose owner and rights are those of
// the Linux file where they can be. Owner = the file's uid; a DACL read from a file without a
// stored one is made from its mode (owner, Administrators, Everyone). A DACL that is written
// sets the mode (owner's entries -> user bits, Everyone's -> other bits, group bits kept) and
// is stored whole beside the root, so rights for other trustees, inheritance flags and the
// protected state read back as written. Owner changes chown the file (local users and SYSTEM).
#pragma once
#include "platform/security/Security.h"

namespace win {

enum SE_OBJECT_TYPE {
    SE_UNKNOWN_OBJECT_TYPE = 0,
    SE_FILE_OBJECT,
    SE_SERVICE,
    SE_PRINTER,
    SE_REGISTRY_KEY,
    SE_LMSHARE,
    SE_KERNEL_OBJECT,
};

constexpr SECURITY_INFORMATION PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000;
constexpr SECURITY_INFORMATION UNPROTECTED_DACL_SECURITY_INFORMATION = 0x20000000;

constexpr ACCESS_MASK FILE_GENERIC_READ = 0x00120089;
constexpr ACCESS_MASK FILE_GENERIC_WRITE = 0x00120116;
constexpr ACCESS_MASK FILE_GENERIC_EXECUTE = 0x001200A0;
constexpr ACCESS_MASK FILE_ALL_ACCESS = 0x001F01FF;

enum ACCESS_MODE {
    NOT_USED_ACCESS = 0,
    GRANT_ACCESS,
    SET_ACCESS,
    DENY_ACCESS,
    REVOKE_ACCESS,
    SET_AUDIT_SUCCESS,
    SET_AUDIT_FAILURE
};
enum MULTIPLE_TRUSTEE_OPERATION { NO_MULTIPLE_TRUSTEE, TRUSTEE_IS_IMPERSONATE };
enum TRUSTEE_FORM { TRUSTEE_IS_SID, TRUSTEE_IS_NAME, TRUSTEE_BAD_FORM, TRUSTEE_IS_OBJECTS_AND_SID, TRUSTEE_IS_OBJECTS_AND_NAME };
enum TRUSTEE_TYPE {
    TRUSTEE_IS_UNKNOWN,
    TRUSTEE_IS_USER,
    TRUSTEE_IS_GROUP,
    TRUSTEE_IS_DOMAIN,
    TRUSTEE_IS_ALIAS,
    TRUSTEE_IS_WELL_KNOWN_GROUP,
    TRUSTEE_IS_DELETED,
    TRUSTEE_IS_INVALID,
    TRUSTEE_IS_COMPUTER
};
struct TRUSTEE_W {
    TRUSTEE_W* pMultipleTrustee;
    MULTIPLE_TRUSTEE_OPERATION MultipleTrusteeOperation;
    TRUSTEE_FORM TrusteeForm;
    TRUSTEE_TYPE TrusteeType;
    LPWSTR ptstrName;  // the name, or the PSID for TRUSTEE_IS_SID
};
struct EXPLICIT_ACCESS_W {
    DWORD grfAccessPermissions;
    ACCESS_MODE grfAccessMode;
    DWORD grfInheritance;
    TRUSTEE_W Trustee;
};
using PEXPLICIT_ACCESS_W = EXPLICIT_ACCESS_W*;

constexpr DWORD NO_INHERITANCE = 0x0;
constexpr DWORD SUB_OBJECTS_ONLY_INHERIT = 0x1;
constexpr DWORD SUB_CONTAINERS_ONLY_INHERIT = 0x2;
constexpr DWORD SUB_CONTAINERS_AND_OBJECTS_INHERIT = 0x3;

// Merges the entries into a copy of `oldAcl` (null: an empty one): SET replaces the trustee's
// explicit entries by one allowing entry, GRANT adds its rights to them, DENY adds a denying
// entry, REVOKE removes them. Denying entries come first, inherited ones last. The new ACL is
// freed with LocalFree. Names are looked up with LookupAccountNameW ("CURRENT_USER" is the caller).
DWORD SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W entries, PACL oldAcl, PACL* newAcl);

// SE_FILE_OBJECT only (ERROR_NOT_SUPPORTED otherwise). The descriptor is self-relative, freed with
// LocalFree; the part pointers point into it. SACLs need an administrator (ERROR_PRIVILEGE_NOT_HELD).
DWORD GetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID* owner, PSID* group,
                            PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* sd);
// The owner of a kernel object behind a handle: SE_KERNEL_OBJECT with OWNER_SECURITY_INFORMATION
// only, for named mappings, events, mutexes and semaphores (ERROR_NOT_SUPPORTED otherwise). The
// owner is the account whose backing file the object is (S-1-5-18 for root). The descriptor is
// self-relative, freed with LocalFree; *owner points into it.
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID* owner, PSID* group,
                      PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* sd);
// The DACL may be changed by the file's owner or an administrator, the owner by an
// administrator (ERROR_ACCESS_DENIED otherwise); an owner that is no local account answers
// ERROR_INVALID_OWNER.
DWORD SetNamedSecurityInfoW(LPWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID owner, PSID group,
                            PACL dacl, PACL sacl);

namespace detail {
// The file generic mapping.
GENERIC_MAPPING FileGenericMapping();
}  // namespace detail

}  // namespace win

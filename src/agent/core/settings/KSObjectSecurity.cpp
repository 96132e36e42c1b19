/*
 * Builds an access list and its descriptor inside the object's own members and compares a kernel
 * object's owner with LocalSystem. Build marks the result as usable only in its last step, so a
 * failure at an earlier one leaves Attributes null.
 */
#include "agent/core/settings/KSObjectSecurity.h"

#include "shared/foundation/KSObjectOwner.h"

#include <string>

using namespace win;

// Also runs after a Build that stopped halfway, so each SID is freed only if it was allocated.
CKSObjectSecurity::~CKSObjectSecurity() {
    if (m_system) FreeSid(m_system);
    if (m_interactive) FreeSid(m_interactive);
}

bool CKSObjectSecurity::Build(ACCESS_MASK full, ACCESS_MASK interactive) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    auto* acl = reinterpret_cast<PACL>(m_acl);
    if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &m_system) ||
        !InitializeAcl(acl, sizeof m_acl, ACL_REVISION) || !AddAccessAllowedAce(acl, ACL_REVISION, full, m_system))
        return false;
    if (interactive &&
        (!AllocateAndInitializeSid(&nt, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0, &m_interactive) ||
         !AddAccessAllowedAce(acl, ACL_REVISION, interactive, m_interactive)))
        return false;
    // The descriptor points to m_acl and the attributes point to the descriptor; nothing is
    // copied, so this object must outlive their use.
    if (!InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE))
        return false;
    m_attributes = {sizeof(SECURITY_ATTRIBUTES), &m_descriptor, FALSE};
    m_built = true;
    return true;
}

bool KSIsOwnedByLocalSystem(HANDLE object, std::u16string* owner) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID system = nullptr;
    AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system);
    const bool isSystem = KSIsOwnedBy(object, system, owner);
    if (system) FreeSid(system);
    return isSystem;
}

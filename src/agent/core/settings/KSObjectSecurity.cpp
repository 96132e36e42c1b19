#include "agent/core/settings/KSObjectSecurity.h"

#include "platform/rt/Memory.h"
#include "platform/rt/WinError.h"
#include "platform/security/AccessControl.h"
#include "platform/security/Account.h"
#include "platform/text/Text.h"

#include <string>

using namespace win;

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
    if (!InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE))
        return false;
    m_attributes = {sizeof(SECURITY_ATTRIBUTES), &m_descriptor, FALSE};
    m_built = true;
    return true;
}

bool KSIsOwnedByLocalSystem(HANDLE object, std::u16string* owner) {
    PSID sid = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD result =
        GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &sid, nullptr, nullptr, nullptr, &sd);
    if (result != ERROR_SUCCESS || !sid) {
        if (sd) LocalFree(sd);
        if (owner) *owner = u"unknown, error " + Utf8ToUtf16(std::to_string(result));
        return false;
    }
    if (owner) {
        LPWSTR text = nullptr;
        *owner = ConvertSidToStringSidW(sid, &text) && text ? text : u"?";
        if (text) LocalFree(text);
    }
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID system = nullptr;
    const bool isSystem = AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system) &&
                          EqualSid(sid, system);
    if (system) FreeSid(system);
    LocalFree(sd);
    return isSystem;
}

// The descriptor of a service program's single-instance mutex: full access for LocalSystem (the
// service) and the Administrators (debug and in-process runs), no one else.
#pragma once
#include "platform/security/Security.h"
#include "platform/sync/Sync.h"

// Builds a SECURITY_ATTRIBUTES whose descriptor, access list and SIDs are held by the object, so
// the pointer from Attributes() is good only while the object lives. The parts point at one
// another inside the object, which is why copying is deleted. Attributes() gives null when a build
// step failed; a caller must treat that as an error, since Windows create calls take null to mean
// default security.
class CKSServiceMutexSecurity {
public:
    CKSServiceMutexSecurity() {
        using namespace win;
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        auto* acl = reinterpret_cast<PACL>(m_acl);
        // The chain stops at the first failure; SIDs not reached stay null, which the destructor
        // tests for.
        m_built = AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &m_system) &&
                  AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                           0, 0, &m_admins) &&
                  InitializeAcl(acl, sizeof m_acl, ACL_REVISION) &&
                  AddAccessAllowedAce(acl, ACL_REVISION, MUTEX_ALL_ACCESS, m_system) &&
                  AddAccessAllowedAce(acl, ACL_REVISION, MUTEX_ALL_ACCESS, m_admins) &&
                  InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) &&
                  SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE);
        m_attributes = {sizeof(SECURITY_ATTRIBUTES), &m_descriptor, FALSE};
    }
    ~CKSServiceMutexSecurity() {
        if (m_system) win::FreeSid(m_system);
        if (m_admins) win::FreeSid(m_admins);
    }
    CKSServiceMutexSecurity(const CKSServiceMutexSecurity&) = delete;
    CKSServiceMutexSecurity& operator=(const CKSServiceMutexSecurity&) = delete;
    win::SECURITY_ATTRIBUTES* Attributes() { return m_built ? &m_attributes : nullptr; }

private:
    win::PSID m_system = nullptr;
    win::PSID m_admins = nullptr;
    // Room for the 8-byte list header and the two entries, 20 bytes for LocalSystem and 24 for the
    // Administrators: 52 of 128.
    alignas(win::DWORD) win::BYTE m_acl[128] = {};
    win::SECURITY_DESCRIPTOR m_descriptor{};
    win::SECURITY_ATTRIBUTES m_attributes{};
    bool m_built = false;
};

// The security of the agent's shared named objects: a descriptor that lets in LocalSystem with
// full access and, where asked, the interactive users with the rights given; and the check that
// an object found already existing was made by LocalSystem, not planted by a user.
#pragma once
#include "platform/rt/WinTypes.h"
#include "platform/security/Security.h"

#include <string>

class CKSObjectSecurity {
public:
    CKSObjectSecurity() = default;
    ~CKSObjectSecurity();
    CKSObjectSecurity(const CKSObjectSecurity&) = delete;
    CKSObjectSecurity& operator=(const CKSObjectSecurity&) = delete;

    // `full` for LocalSystem; `interactive` (0: no entry) for the INTERACTIVE group. False with
    // the last error set.
    bool Build(win::ACCESS_MASK full, win::ACCESS_MASK interactive);
    // Null when Build failed: the object then gets the default security.
    win::SECURITY_ATTRIBUTES* Attributes() { return m_built ? &m_attributes : nullptr; }

private:
    win::PSID m_system = nullptr;
    win::PSID m_interactive = nullptr;
    alignas(win::DWORD) win::BYTE m_acl[128] = {};
    win::SECURITY_DESCRIPTOR m_descriptor{};
    win::SECURITY_ATTRIBUTES m_attributes{};
    bool m_built = false;
};

// Whether LocalSystem owns the kernel object; `owner`, when given, gets the owner's SID text
// for the log.
bool KSIsOwnedByLocalSystem(win::HANDLE object, std::u16string* owner);

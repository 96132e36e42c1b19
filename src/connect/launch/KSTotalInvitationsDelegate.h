// The invitation page's "total_invites" command: the user's count of open invitations, which
// decides whether the menus offer the invitations dialog.
#pragma once
#include "connect/launch/KSCommandDelegate.h"

class CKSUserContext;

class CKSTotalInvitationsDelegate : public CKSCommandDelegate {
public:
    // Not owned: the opener keeps a reference on the context while the page runs.
    explicit CKSTotalInvitationsDelegate(CKSUserContext* context);

    // The count becomes the value's leading decimal number (an optional sign, 0 without digits).
    bool Execute(const CKSString& value) override;

private:
    CKSUserContext* m_context;
};

// The invitation page's "invite" command: starts the desktops of accepted invitations. Its value
// lists "RESOURCE_ID[:display name]" items separated by commas.
#pragma once
#include "connect/launch/KSCommandDelegate.h"

class CKSKestrovaConnectDlg;
class CKSUserContext;

class CKSInvitationDelegate : public CKSCommandDelegate {
public:
    // Neither is owned: the opener keeps both (and a reference on the context) while the page runs.
    CKSInvitationDelegate(CKSKestrovaConnectDlg* mainWindow, CKSUserContext* context);

    // Always true: an item always yields a desktop; a start that fails is reported by the
    // connection's own machinery.
    bool Execute(const CKSString& value) override;

private:
    CKSKestrovaConnectDlg* m_mainWindow;
    CKSUserContext* m_context;
};

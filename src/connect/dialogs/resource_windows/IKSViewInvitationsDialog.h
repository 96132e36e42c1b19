// The invitations dialog (template 175): the invitations a user sent and received, run modally
// on the thread that asks for it.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/broker/records/KSInvitationInfo.h"

class IKSViewInvitationsDialog {
public:
    virtual ~IKSViewInvitationsDialog() = default;
    // IDOK after Connect (with or without a row), IDCANCEL after Cancel or Escape.
    virtual win::INT_PTR DoModal() = 0;
    // After it closed: the chosen invitation; an invite id of 0 when none was chosen.
    virtual const KSINVITATIONINFO& GetChosenInvitation() const = 0;
};

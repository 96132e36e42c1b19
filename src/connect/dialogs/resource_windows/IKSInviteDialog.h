// The invite dialog (template 174): whom to invite to a desktop, until when, and the notes; run
// modally on the thread that asks for it.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/foundation/KSString.h"

#include <cstdint>
#include <vector>

// The broker's lists the dialog offers, in the broker's order (names with ids, texts with
// intervals), and whether it may send an e-mail.
struct KSINVITECHOICES {
    std::vector<CKSString> m_userNames;
    std::vector<std::int32_t> m_userIds;
    std::vector<std::int32_t> m_intervals;
    std::vector<CKSString> m_intervalTexts;
    bool m_allowEmail = false;
};

class IKSInviteDialog {
public:
    virtual ~IKSInviteDialog() = default;
    // IDOK after Send, IDCANCEL after Cancel or Escape.
    virtual win::INT_PTR DoModal() = 0;
    // After IDOK: -1 and 0 when nothing was chosen.
    virtual std::int32_t GetChosenUserId() const = 0;
    virtual std::int32_t GetChosenInterval() const = 0;
    virtual CKSString GetNotes() const = 0;
    virtual bool GetSendEmail() const = 0;
};

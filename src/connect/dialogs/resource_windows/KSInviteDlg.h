// The invite window: whom to invite to a desktop (with the name completed as it is typed), until
// when, the notes and whether an e-mail goes out.
#pragma once
#include "connect/dialogs/resource_windows/IKSInviteDialog.h"
#include "connect/dialogs/resource_windows/InviteComboBox.h"
#include "platform/mfc/dialogs/Dialog.h"
#include "platform/mfc/collections/MfcString.h"

#include <cstdint>
#include <vector>

// The getters only read members, so the answers can still be read once the window has closed.
class CKSInviteDlg : public mfc::CDialog, public IKSInviteDialog {
public:
    static constexpr win::UINT IDD = 174;
    static constexpr win::UINT IDC_INVITEE = 1209;
    static constexpr win::UINT IDC_EXPIRY = 1211;
    static constexpr win::UINT IDC_NOTES = 1213;
    static constexpr win::UINT IDC_EMAIL = 1214;

    // The lists are copied.
    explicit CKSInviteDlg(const KSINVITECHOICES& choices);

    win::BOOL OnInitDialog() override;
    void OnOK() override;
    win::INT_PTR DoModal() override { return mfc::CDialog::DoModal(); }
    // Stays at -1 when the typed text names no user; the test gets -1 for "nobody".
    std::int32_t GetChosenUserId() const override { return m_chosenUserId; }
    std::int32_t GetChosenInterval() const override { return m_chosenInterval; }
    CKSString GetNotes() const override { return CKSString(static_cast<const win::WCHAR*>(m_notes)); }
    bool GetSendEmail() const override { return m_sendEmail != 0; }

    InviteComboBox m_invitee;

protected:
    void DoDataExchange(mfc::CDataExchange* pDX) override;
    afx_msg void OnInviteeChange();
    DECLARE_MESSAGE_MAP()

private:
    mfc::CString m_typed;
    // Names and ids pair up by index: in the test's choices john and 8 both stand first, so the
    // two lists must keep the same order and length.
    std::vector<mfc::CString> m_userNames;
    std::vector<std::int32_t> m_userIds;
    std::vector<std::int32_t> m_intervals;
    std::vector<mfc::CString> m_intervalTexts;
    bool m_allowEmail;
    mfc::CString m_inviteeText;
    std::int32_t m_chosenUserId = -1;
    // 0 means that no expiry was picked; the test's own choices are 1 and 24.
    std::int32_t m_chosenInterval = 0;
    mfc::CString m_notes;
    // An int because the check box exchange works with BST_ values; GetSendEmail turns it into a
    // bool.
    int m_sendEmail = 0;
};

// The "Invitations for %s" window: the invitations a user received and sent, to connect to a
// received one's desktop, decline it, or dismiss a sent one.
#pragma once
#include "connect/dialogs/resource_windows/IKSViewInvitationsDialog.h"
#include "connect/dialogs/resource_windows/KSInvitesListCtrl.h"
#include "connect/dialogs/KSResizeLayout.h"
#include "shared/gui/KSDialog.h"

#include <cstdint>
#include <vector>

// Keeps its own copy of the invitations, so the caller's vector may change or go once the dialog
// is constructed. The selected row is the only input to the button handlers, and m_chosen is the
// only result besides the dialog code.
class CKSViewInvitationsDlg : public CKSDialog,
                              public CKSResizeGrip,
                              public CKSResizeLayout,
                              public CKSResizeLimit,
                              public IKSViewInvitationsDialog {
public:
    static constexpr win::UINT IDD = 175;
    static constexpr win::UINT IDC_LIST = 1215;
    static constexpr win::UINT IDC_CONNECT = 1216;
    static constexpr win::UINT IDC_DECLINE = 1217;
    static constexpr win::UINT IDC_DISMISS = 1218;

    // A null session id or user name is taken as an empty string.
    CKSViewInvitationsDlg(const win::WCHAR* sessionId, const win::WCHAR* userName,
                          const std::vector<KSINVITATIONINFO>& invitations, mfc::CWnd* parent = nullptr);

    win::BOOL OnInitDialog() override;
    win::INT_PTR DoModal() override { return CKSDialog::DoModal(); }
    // Refers to a member, so copy it if it is needed after the dialog is gone. It holds a default
    // record unless Connect was pressed with a row selected.
    const KSINVITATIONINFO& GetChosenInvitation() const override { return m_chosen; }
    mfc::CWnd* GetResizableWnd() override { return this; }

    CKSInvitesListCtrl m_list;

protected:
    // Nothing is bound through data exchange; OnInitDialog attaches the list itself.
    void DoDataExchange(mfc::CDataExchange*) override {}
    afx_msg void OnConnect();
    afx_msg void OnDecline() { Answer(false); }
    afx_msg void OnDismiss() { Answer(true); }
    afx_msg void OnItemChanged(win::NMHDR* header, win::LRESULT* result);
    afx_msg void OnSize(win::UINT type, int cx, int cy);
    afx_msg void OnGetMinMaxInfo(win::MINMAXINFO* info);
    DECLARE_MESSAGE_MAP()

private:
    void FillList();
    // Declines a received invitation or cancels a sent one at the broker.
    void Answer(bool cancel);
    void EnableButtons(bool connect, bool decline, bool dismiss);

    bool m_bInitialized = false;
    CKSString m_sessionId;
    CKSString m_userName;
    std::vector<KSINVITATIONINFO> m_invitations;
    // Client width at the last handled size message, the base for scaling the columns; 0 until the
    // first one.
    int m_previousWidth = 0;
    KSINVITATIONINFO m_chosen;
};

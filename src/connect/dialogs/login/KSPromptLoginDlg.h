// The login dialog with typed credentials (template 320): user name, password, domain and the
// broker's "PIN + Token" field, each row shown or closed up by the broker's policy, a domain
// typed with the user name, the switch-user question and the clean-up after a failed attempt.
// The combined and enrollment dialogs reuse its field handling on their own templates.
#pragma once
#include "connect/dialogs/login/KSLoginDlg.h"
#include "platform/mfc/collections/List.h"

class CKSPromptLoginDlg : public CKSLoginDlg {
public:
    static constexpr win::UINT IDD = 320;
    static constexpr int IDC_USER_LABEL = 1012;
    static constexpr int IDC_PASSWORD_LABEL = 1013;
    static constexpr int IDC_DOMAIN_LABEL = 1015;
    static constexpr int IDC_DOMAIN_EDIT = 1006;
    static constexpr int IDC_DOMAIN_LIST = 1047;
    static constexpr int IDC_SAVE_PASSWORD = 1136;
    static constexpr int IDC_TOKEN_LABEL = 1165;
    static constexpr int IDC_TOKEN = 1166;

    CKSPromptLoginDlg(std::int32_t loginType, std::int32_t mode, CKSGeneralPolicy* policy, win::HANDLE cardEvent,
                      mfc::CWnd* parent, IKSLoginHost& host);
    CKSPromptLoginDlg(win::UINT templateId, std::int32_t loginType, std::int32_t mode, CKSGeneralPolicy* policy,
                      win::HANDLE cardEvent, mfc::CWnd* parent, IKSLoginHost& host);

    // A card event does nothing here.
    bool OnCardInserted() override { return false; }
    // The index of the first entry equal to the domain ignoring case, now selected; -1 when none is.
    static int SelectDomain(win::HWND combo, const win::WCHAR* domain);

protected:
    win::BOOL OnInitDialog() override;
    void OnOK() override;
    void DoDataExchange(mfc::CDataExchange* pDX) override;
    afx_msg void OnUserNameChange();

    void FillLayoutLists();
    // Moves each control of the list that exists up by the distance (pixels, client coordinates).
    void MoveUp(const mfc::CList<int, int>& ids, int distance);
    void MoveControlUp(int id, int distance);
    void Show(int id, bool show);
    void Enable(int id, bool enable);
    bool IsVisible(int id) const;
    // Shrinks the window's height, keeping its place.
    void Shrink(int height);
    void FocusAndSelect(int id);

    CKSList<CKSString> m_domainNames;
    mfc::CList<int, int> m_belowToken{10};
    mfc::CList<int, int> m_belowPassword{10};
    mfc::CList<int, int> m_belowDomain{10};
    int m_rowBelowDomain = IDC_TOKEN;
    int m_domainControl = IDC_DOMAIN_EDIT;
    int m_savePassword = 0;

    DECLARE_MESSAGE_MAP()
};

// The framework's property page: a dialog page of a CPropertySheet, made by the sheet when it is
// first shown, hearing the sheet's notifications as virtual calls.
#pragma once
#include "platform/mfc/dialogs/Dialog.h"
#include "platform/mfc/collections/MfcString.h"
#include "platform/ui/dialogs/PropSheet.h"

namespace mfc {

class CPropertyPage : public CDialog {
    DECLARE_DYNAMIC(CPropertyPage)
public:
    CPropertyPage();
    explicit CPropertyPage(UINT nIDTemplate, UINT nIDCaption = 0, DWORD dwSize = sizeof(PROPSHEETPAGEW));
    explicit CPropertyPage(LPCWSTR lpszTemplateName, UINT nIDCaption = 0, DWORD dwSize = sizeof(PROPSHEETPAGEW));
    void Construct(UINT nIDTemplate, UINT nIDCaption = 0);
    void Construct(LPCWSTR lpszTemplateName, UINT nIDCaption = 0);

    PROPSHEETPAGEW m_psp{};

    // Tells the sheet the page has (or no longer has) unapplied changes: Apply follows.
    void SetModified(BOOL bChanged = TRUE);
    // OK stays; Cancel becomes Close.
    void CancelToClose();

    // The sheet's notifications. OnSetActive refills the controls after the first time;
    // OnKillActive validates (UpdateData(TRUE)); OnApply calls OnOK; OnReset calls OnCancel.
    virtual BOOL OnSetActive();
    virtual BOOL OnKillActive();
    virtual BOOL OnApply();
    virtual void OnReset();
    void OnOK() override;
    void OnCancel() override;
    virtual BOOL OnQueryCancel();

    BOOL PreTranslateMessage(MSG* pMsg) override;

protected:
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult) override;

private:
    void CommonConstruct(LPCWSTR lpszTemplateName, UINT nIDCaption);
    CString m_strCaption;
    bool m_bFirstSetActive = true;
};

}  // namespace mfc

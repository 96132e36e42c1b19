// A dialog showing an HTML page in a browser control that takes the place of one of its
// controls. The page asks for actions with "local_command=" addresses; each command runs the
// owner's delegate of that name, and "close" ends the dialog with IDOK.
#pragma once
#include "shared/gui/KSDialog.h"
#include "shared/gui/KSHtmlCtrl.h"
#include "shared/gui/KSHtmlDelegateTable.h"
#include "shared/gui/KSHtmlHostHandlers.h"

class CKSHtmlDialog : public CKSDialog, public CKSHtmlHostHandlers {
public:
    // Without scroll bars the page shows none (DOCHOSTUIFLAG_SCROLL_NO).
    CKSHtmlDialog(win::UINT nIDTemplate, mfc::CWnd* pParentWnd, win::UINT nPlaceholderID, bool bScrollBars);
    ~CKSHtmlDialog() override;

    // FALSE, with the reason in m_dwInitError, when the browser could not take the placeholder's place.
    win::BOOL OnInitDialog() override;
    void OnLocalCommand(CKSList<CKSNamedValue>& commands) override;
    void OnDocumentLoaded() override;

    CKSHtmlCtrl m_ctrl;
    win::UINT m_nHtmlResID = 0;      // an RT_HTML resource to show instead of the address
    win::UINT m_nPlaceholderID;
    mfc::CString m_strURL;
    mfc::CString m_strTitle;         // empty: the document's title
    CKSHtmlDelegateTable* m_pDelegates = nullptr;  // the owner's, set before the dialog runs
    win::DWORD m_dwInitError = 0;
};

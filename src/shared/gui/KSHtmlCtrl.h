// The browser control of an HTML dialog: the framework's HTML view used as a child control in
// place of a dialog control, with its own control site (the host's answers to the browser), the
// page's "local_command=" addresses turned into commands for the host, and each finished
// document's title and script object.
#pragma once
#include "platform/mfc/controls/HtmlView.h"
#include "shared/devices/KSNamedValue.h"
#include "shared/foundation/KSList.h"
#include "shared/gui/KSDocHostOccManager.h"
#include "shared/gui/KSHtmlHostHandlers.h"
#include "shared/gui/KSHtmlScript.h"

class CKSHtmlCtrl : public mfc::CHtmlView {
public:
    CKSHtmlCtrl() = default;
    ~CKSHtmlCtrl() override;

    // Takes the place and id of the parent's control placeholderId (destroyed), reporting to host.
    // FALSE when there is no such control or the browser cannot be made (the error in m_dwLastError).
    win::BOOL CreateInPlace(win::UINT placeholderId, mfc::CWnd* pParent, CKSHtmlHostHandlers* host);
    win::BOOL Create(win::LPCWSTR lpszClassName, win::LPCWSTR lpszWindowName, win::DWORD dwStyle, const win::RECT& rect,
                mfc::CWnd* pParentWnd, win::UINT nID, void* pContext = nullptr) override;
    win::BOOL CreateControlSite(mfc::COleControlContainer* pContainer, mfc::COleControlSite** ppSite, win::UINT nID,
                           win::REFCLSID clsid) override;

    void OnBeforeNavigate2(win::LPCWSTR lpszURL, win::DWORD nFlags, win::LPCWSTR lpszTargetFrameName,
                           mfc::CByteArray& baPostedData, win::LPCWSTR lpszHeaders, win::BOOL* pbCancel) override;
    void OnDocumentComplete(win::LPCWSTR lpszURL) override;

    // True when the address holds "local_command="; the commands after it then replace the list's
    // contents, the last one of the text first. Without the marker the list is left alone.
    static bool ParseLocalCommand(const mfc::CString& url, CKSList<CKSNamedValue>& commands);

    // Where the owner sent the control: commands run only from documents of the origin (scheme,
    // host, port) of this address, or of the very file it names. Null or empty: the pages shown
    // from the program's resources ("res://" addresses).
    void SetCommandSource(win::LPCWSTR url) { m_strCommandSource = url; }
    static bool IsFromSource(const mfc::CString& source, const mfc::CString& documentUrl);

    CKSHtmlScript m_script;
    mfc::CString m_strTitle;                    // of the last finished document
    CKSHtmlHostHandlers* m_pHost = nullptr;     // not owned
    CKSDocHostOccManager* m_pManager = nullptr;
    win::IHTMLDocument* m_pDoc = nullptr;
    win::IHTMLDocument2* m_pDoc2 = nullptr;
    bool m_bInDialog = false;
    win::DWORD m_dwLastError = 0;

protected:
    void PostNcDestroy() override;
    afx_msg void OnDestroy();

    DECLARE_MESSAGE_MAP()

private:
    void ReleaseDocument();
    // Whether the page that may be asking now is one commands are taken from.
    bool CommandsAllowed() const;

    mfc::CString m_strCommandSource;
    mfc::CString m_strDocumentUrl;     // the last finished document's
    mfc::CString m_strNavigation;      // the latest navigation let through
};

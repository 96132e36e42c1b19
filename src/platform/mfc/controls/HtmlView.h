// The framework's HTML view: a window holding the web browser control (CLSID_WebBrowser) over
// its whole client area, with the browser's navigations and finished documents as virtual
// calls. Like other views it deletes itself after its window's last message, so it is made with
// new (a derived class may change that in PostNcDestroy).
#pragma once
#include "platform/com/WebBrowser.h"
#include "platform/mfc/app/OccManager.h"
#include "platform/mfc/collections/Array.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/resources/DataResource.h"

namespace mfc {

inline const LPCWSTR RT_HTML = win::MAKEINTRESOURCEW(23);
constexpr UINT AFX_IDW_PANE_FIRST = 0xE900;

using CByteArray = CArray<BYTE, BYTE>;

class CHtmlView : public CWnd {
public:
    CHtmlView();
    ~CHtmlView() override;

    // The view's window, then the browser control in it (child AFX_IDW_PANE_FIRST). FALSE when
    // either fails (no control-container manager, the browser cannot start), with the view's
    // window gone and the last error of the failure kept.
    BOOL Create(LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd,
                UINT nID, void* pContext = nullptr) override;

    void Navigate2(LPCWSTR lpszURL, DWORD dwFlags = 0, LPCWSTR lpszTargetFrameName = nullptr,
                   LPCWSTR lpszHeaders = nullptr);
    // Shows the module's HTML resource (RT_HTML, UTF-8) as the document. FALSE when the resource
    // module has none of that name or there is no browser.
    BOOL LoadFromResource(LPCWSTR lpszResource);
    BOOL LoadFromResource(UINT nRes);
    // The shown document (a reference the caller releases), null when there is none.
    IDispatch* GetHtmlDocument() const;
    win::IWebBrowser2* GetBrowser() const { return m_pBrowserApp; }

    // Before each navigation; setting *pbCancel keeps the current document.
    virtual void OnBeforeNavigate2(LPCWSTR lpszURL, DWORD nFlags, LPCWSTR lpszTargetFrameName,
                                   CByteArray& baPostedData, LPCWSTR lpszHeaders, BOOL* pbCancel);
    virtual void OnDocumentComplete(LPCWSTR lpszURL);

    // The site of the browser control: TRUE with *ppSite set when the view makes its own; FALSE
    // leaves it to the control-container manager.
    virtual BOOL CreateControlSite(COleControlContainer* pContainer, COleControlSite** ppSite, UINT nID,
                                   REFCLSID clsid);

    BOOL OnCmdMsg(UINT nID, int nCode, void* pExtra, void* pHandlerInfo) override;

protected:
    void PostNcDestroy() override;
    afx_msg void OnSize(UINT nType, int cx, int cy);
    afx_msg void OnDestroy();

    win::IWebBrowser2* m_pBrowserApp = nullptr;
    CWnd m_wndBrowser;
    COleControlContainer* m_pCtrlCont = nullptr;

    DECLARE_MESSAGE_MAP()

private:
    void ReleaseBrowser();
};

}  // namespace mfc

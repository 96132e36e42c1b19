// The window of a broker message shown as a page: the broker's HTML written to a temporary file
// of its own, or an address, in a browser control that fills the window, resizable or fixed, with
// or without a Close button, keeping its placement under a name of the opener's choice.
#pragma once
#include "connect/dialogs/IKSDisplayMessageDialog.h"
#include "connect/dialogs/KSResizeLayout.h"
#include "shared/foundation/KSString.h"
#include "shared/gui/KSHtmlDialog.h"

#include <cstdint>

class CKSDisplayMessageDlg : public CKSHtmlDialog,
                             public CKSResizeGrip,
                             public CKSResizeLayout,
                             public CKSResizeLimit,
                             public IKSDisplayMessageDialog {
public:
    static constexpr win::UINT IDD = 137;             // the page alone
    static constexpr win::UINT IDD_WITH_CLOSE = 335;  // the page over a Close button
    static constexpr win::UINT IDC_PAGE = 1018;       // the placeholder the browser replaces

    // width and height: the page area the message asks for in pixels, -1 when it gives none.
    CKSDisplayMessageDlg(mfc::CWnd* parent, bool closeButton, std::int32_t width, std::int32_t height);
    ~CKSDisplayMessageDlg() override;

    win::BOOL OnInitDialog() override;
    mfc::CWnd* GetResizableWnd() override { return this; }

    // Deletes the file of an earlier call, writes the text to a new file of this window's own in
    // the private temporary folder ("DisplayMessage.htm", else "DisplayMessage-1.htm", ...) and
    // shows it; false (nothing to show) when it cannot be written.
    bool WriteMessageFile(const win::WCHAR* html) override;

    void SetResizable(bool on) override { m_bResizable = on; }
    void SetPlacementKey(const win::WCHAR* key) override { m_strPlacementName = key ? key : u""; }
    void SetCaption(const win::WCHAR* caption) override { m_strTitle = caption ? caption : u""; }
    void SetAddress(const win::WCHAR* address) override { m_strURL = address ? address : u""; }
    void SetDelegateTable(CKSHtmlDelegateTable* table) override { m_pDelegates = table; }
    void SetBrowserTrust(const win::WCHAR* caFile, bool ignoreCertificateErrors) override;
    // IDOK (Close or the page's "close"), IDCANCEL (Escape, the close box) or RESULT_ABORT.
    win::INT_PTR DoModal() override { return CKSHtmlDialog::DoModal(); }
    // Why the browser could not be made.
    win::DWORD GetLastError() const override { return m_dwInitError; }

    const CKSString& GetMessageFile() const { return m_strTempFile; }

protected:
    void DoDataExchange(mfc::CDataExchange*) override {}
    afx_msg void OnDestroy();
    afx_msg void OnSize(win::UINT type, int cx, int cy);
    afx_msg void OnGetMinMaxInfo(win::MINMAXINFO* info);
    DECLARE_MESSAGE_MAP()

private:
    void SizeWindow();

    std::int32_t m_width;
    std::int32_t m_height;
    bool m_bInitialized = false;
    bool m_bResizable = true;
    bool m_bCloseButton;
    CKSString m_strTempFile;
    CKSString m_strPlacementName = u"DisplayMsgWP";
};

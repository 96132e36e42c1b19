#include "shared/gui/KSHtmlCtrl.h"

#include "platform/com/OleAuto.h"
#include "platform/mfc/app/AfxState.h"
#include "shared/gui/KSSplitFirst.h"
#include "shared/logging/Log.h"

using namespace win;

namespace {

constexpr const char16_t* kMarker = u"local_command=";
constexpr const char16_t* kBlank = u"about:blank";

// The address without its query and fragment, its %XX escapes decoded.
mfc::CString FileOf(const mfc::CString& url) {
    // A copy, because KSSplitFirst changes the string it splits.
    mfc::CString rest = url;
    mfc::CString path = KSSplitFirst(rest, u"?#", false, true);
    std::u16string decoded;
    const std::u16string& text = path.Text();
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto hex = [](char16_t c) -> int {
            if (c >= u'0' && c <= u'9') return c - u'0';
            if (c >= u'a' && c <= u'f') return c - u'a' + 10;
            if (c >= u'A' && c <= u'F') return c - u'A' + 10;
            return -1;
        };
        // Only a % followed by two hex digits is an escape: "a%20b" becomes "a b", while the % in
        // "50%" is kept as it stands.
        if (text[i] == u'%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            decoded.push_back(static_cast<char16_t>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            decoded.push_back(text[i]);
        }
    }
    return mfc::CString(decoded);
}

// The parts that must all match for two addresses to count as one origin. The port stays empty
// when none is given and the scheme is neither http nor https.
struct Origin {
    mfc::CString scheme, host, port;
};

// scheme://[user@]host[:port]/...; false for an address without a host.
bool OriginOf(const mfc::CString& url, Origin& origin) {
    const int colon = url.Find(u':');
    // Find gives -1 without a colon and 0 for an empty scheme; both are turned down.
    if (colon <= 0 || url.Mid(colon + 1, 2) != u"//") return false;
    origin.scheme = url.Left(colon);
    origin.scheme.MakeLower();
    mfc::CString rest = url.Mid(colon + 3);
    mfc::CString authority = KSSplitFirst(rest, u"/?#\\", false, true);
    const int at = authority.ReverseFind(u'@');
    if (at >= 0) authority = authority.Mid(at + 1);
    const int close = authority.ReverseFind(u']');  // an IPv6 address in brackets holds colons
    const int portColon = authority.ReverseFind(u':');
    // For "[::1]:8080" the last colon (5) lies after the bracket (4), so the port is 8080. For
    // "[::1]" it lies before it (2), so the whole text is the host. With neither, both are -1 and
    // there is no port.
    if (portColon > close) {
        origin.host = authority.Left(portColon);
        origin.port = authority.Mid(portColon + 1);
    } else {
        origin.host = authority;
    }
    origin.host.MakeLower();
    if (origin.port.IsEmpty()) {
        if (origin.scheme == u"http") origin.port = u"80";
        if (origin.scheme == u"https") origin.port = u"443";
    }
    return !origin.host.IsEmpty();
}

bool IsFile(const mfc::CString& url) { return url.Left(5).CompareNoCase(u"file:") == 0; }

}  // namespace

BEGIN_MESSAGE_MAP(CKSHtmlCtrl, mfc::CHtmlView)
    ON_WM_DESTROY()
END_MESSAGE_MAP()

CKSHtmlCtrl::~CKSHtmlCtrl() {
    ReleaseDocument();
    // The framework must not be left with a manager that goes with this control.
    if (m_pManager != nullptr && mfc::AfxGetOccManager() == m_pManager) mfc::AfxEnableControlContainer(nullptr);
    // The browser's container (with the sites this manager made) goes with the view, before the manager.
    if (m_pCtrlCont != nullptr) {
        delete m_pCtrlCont;
        m_pCtrlCont = nullptr;
    }
    // Already null if OnDestroy ran in a dialog, which releases the browser itself.
    if (m_pBrowserApp != nullptr) {
        m_pBrowserApp->Release();
        m_pBrowserApp = nullptr;
    }
    delete m_pManager;
}

// Clears the pointers after releasing them, so it can be called repeatedly, with or without a
// document.
void CKSHtmlCtrl::ReleaseDocument() {
    if (m_pDoc2 != nullptr) m_pDoc2->Release();
    if (m_pDoc != nullptr) m_pDoc->Release();
    m_pDoc2 = nullptr;
    m_pDoc = nullptr;
}

BOOL CKSHtmlCtrl::CreateInPlace(UINT placeholderId, mfc::CWnd* pParent, CKSHtmlHostHandlers* host) {
    if (pParent == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    mfc::CWnd* placeholder = pParent->GetDlgItem(static_cast<int>(placeholderId));
    if (placeholder == nullptr) return FALSE;  // the last error says why
    // The rectangle must be read before the placeholder is destroyed, and converted from screen to
    // the parent's client coordinates, which a child window is created with.
    RECT rect{};
    placeholder->GetWindowRect(&rect);
    pParent->ScreenToClient(&rect);
    placeholder->DestroyWindow();
    // The host and m_bInDialog must be set before Create: it passes the host to the manager, and
    // the flag decides whether a failed window deletes this object.
    m_pHost = host;
    ReleaseDocument();
    m_bInDialog = true;
    return Create(nullptr, nullptr, WS_CHILD | WS_VISIBLE, rect, pParent, placeholderId, nullptr);
}

BOOL CKSHtmlCtrl::Create(LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, const RECT& rect,
                         mfc::CWnd* pParentWnd, UINT nID, void* pContext) {
    // The manager is made once and kept for later calls; its host is refreshed each time, as
    // CreateInPlace may have changed it.
    if (m_pManager == nullptr) m_pManager = new CKSDocHostOccManager(m_pHost);
    m_pManager->m_pHost = m_pHost;
    mfc::AfxEnableControlContainer(m_pManager);
    const bool inDialog = m_bInDialog;  // a view that fails is gone when Create returns
    const BOOL made = mfc::CHtmlView::Create(lpszClassName, lpszWindowName, dwStyle, rect, pParentWnd, nID, pContext);
    // Only in a dialog does the object surely still exist after a failure, so members are touched
    // only then. The error code is kept and also set again for the caller.
    if (!made && inDialog) {
        m_dwLastError = GetLastError();
        SetLastError(m_dwLastError);
    }
    return made;
}

// Called back by the framework while the browser control is being created. The id and class are
// ignored, so whatever control is asked for gets the manager's kind of site.
BOOL CKSHtmlCtrl::CreateControlSite(mfc::COleControlContainer* pContainer, mfc::COleControlSite** ppSite, UINT,
                                    REFCLSID) {
    if (ppSite == nullptr) return FALSE;
    *ppSite = m_pManager != nullptr ? m_pManager->CreateSite(pContainer) : nullptr;
    return *ppSite != nullptr;
}

// In a dialog the browser is told to quit and released here, and the view's own handler is
// bypassed in favour of the plain window's. Clearing the pointer keeps the destructor from
// releasing it again.
void CKSHtmlCtrl::OnDestroy() {
    if (!m_bInDialog) {
        mfc::CHtmlView::OnDestroy();
        return;
    }
    if (m_pBrowserApp != nullptr) {
        m_pBrowserApp->Quit();
        m_pBrowserApp->Release();
        m_pBrowserApp = nullptr;
    }
    mfc::CWnd::OnDestroy();
}

void CKSHtmlCtrl::PostNcDestroy() {
    if (!m_bInDialog) mfc::CHtmlView::PostNcDestroy();  // a view deletes itself; the dialog owns this one
}

// Takes the text after the marker apart at semicolons, then each command at its "@".
// "local_command=a@1;b@2" adds a with value 1, then puts b with value 2 in front of it, so the
// list reads b, a.
bool CKSHtmlCtrl::ParseLocalCommand(const mfc::CString& url, CKSList<CKSNamedValue>& commands) {
    const int marker = url.Find(kMarker);
    if (marker < 0) return false;
    commands.RemoveAll();
    mfc::CString text = url.Mid(marker + static_cast<int>(std::char_traits<char16_t>::length(kMarker)));
    while (!text.IsEmpty()) {
        mfc::CString command = KSSplitFirst(text, u";", false, false);
        // An empty command, as between two semicolons, adds nothing to the list.
        if (command.IsEmpty()) continue;
        mfc::CString name = KSSplitFirst(command, u"@", false, false);  // command keeps the value
        commands.AddHead(CKSNamedValue(CKSString(name.Text()), CKSString(command.Text())));
    }
    return true;
}

bool CKSHtmlCtrl::IsFromSource(const mfc::CString& source, const mfc::CString& documentUrl) {
    if (source.IsEmpty()) return documentUrl.Left(6).CompareNoCase(u"res://") == 0;  // the program's own pages
    if (IsFile(source)) return IsFile(documentUrl) && FileOf(source) == FileOf(documentUrl);
    Origin wanted, seen;
    return OriginOf(source, wanted) && OriginOf(documentUrl, seen) && wanted.scheme == seen.scheme &&
           wanted.host == seen.host && wanted.port == seen.port;
}

bool CKSHtmlCtrl::CommandsAllowed() const {
    // The asking page is the shown document or, while a navigation loads (its scripts may run
    // before it finishes), the one it brings: both must be from the source. A blank page runs no
    // script of anyone's, so it counts for neither side, but one of them must be the source's.
    const bool documentFromSource = IsFromSource(m_strCommandSource, m_strDocumentUrl);
    const bool navigationFromSource = !m_strNavigation.IsEmpty() && IsFromSource(m_strCommandSource, m_strNavigation);
    const bool documentNeutral = m_strDocumentUrl.IsEmpty() || m_strDocumentUrl == kBlank;
    const bool navigationNeutral = m_strNavigation.IsEmpty() || m_strNavigation == kBlank;
    return (documentFromSource || documentNeutral) && (navigationFromSource || navigationNeutral) &&
           (documentFromSource || navigationFromSource);
}

void CKSHtmlCtrl::OnBeforeNavigate2(LPCWSTR lpszURL, DWORD nFlags, LPCWSTR lpszTargetFrameName,
                                    mfc::CByteArray& baPostedData, LPCWSTR lpszHeaders, BOOL* pbCancel) {
    const mfc::CString url(lpszURL);
    CKSList<CKSNamedValue> commands;
    // An address with the marker is never loaded as a page: it is cancelled even when its commands
    // are refused or there is no host.
    if (ParseLocalCommand(url, commands)) {
        *pbCancel = TRUE;
        if (!CommandsAllowed()) {
            kes::Log::Wrn(u"Local command refused: {} is not from where the dialog was sent",
                          kes::Log::Obfuscate(m_strDocumentUrl.GetString()));
        } else if (m_pHost != nullptr) {
            // The call arrives from the browser, so the module state is switched to this module's
            // while the host runs and restored when the block ends.
            AFX_MANAGE_STATE(mfc::AfxGetStaticModuleState());
            m_pHost->OnLocalCommand(commands);
        }
    }
    mfc::CHtmlView::OnBeforeNavigate2(lpszURL, nFlags, lpszTargetFrameName, baPostedData, lpszHeaders, pbCancel);
    // Tested after the base class has run, because it may cancel as well. A cancelled address is
    // not remembered, so a command leaves the pending navigation as it was.
    if (!*pbCancel) m_strNavigation = url;
}

void CKSHtmlCtrl::OnDocumentComplete(LPCWSTR lpszURL) {
    const mfc::CString url(lpszURL);
    // Each finished document is read anew, so that the title and script are the shown page's.
    ReleaseDocument();
    // The document's reference is only needed to ask for the two interfaces, which hold their own.
    if (IDispatch* document = GetHtmlDocument()) {
        document->QueryInterface(IID_IHTMLDocument, reinterpret_cast<void**>(&m_pDoc));
        document->QueryInterface(IID_IHTMLDocument2, reinterpret_cast<void**>(&m_pDoc2));
        document->Release();
    }
    // Both interfaces are needed. Without them the method stops here: the title, script and
    // document address keep their earlier values, and the host hears nothing.
    if (m_pDoc == nullptr || m_pDoc2 == nullptr) {
        ReleaseDocument();
        return;
    }
    IDispatch* script = nullptr;
    if (FAILED(m_pDoc->get_Script(&script))) script = nullptr;
    // Set even when null, so that the previous page's script object is not kept for a page that
    // has none.
    m_script.SetScript(script);
    if (script != nullptr) script->Release();
    BSTR title = nullptr;
    // A null title is taken as empty; SysStringLen gives 0 for null, so text and length agree.
    if (SUCCEEDED(m_pDoc2->get_title(&title)))
        m_strTitle = mfc::CString(title != nullptr ? title : u"", static_cast<int>(SysStringLen(title)));
    else
        m_strTitle.Empty();
    SysFreeString(title);

    // Updated before the host is called, so that anything the host sets off is judged against the
    // page now shown.
    m_strDocumentUrl = url;
    // Only the navigation that brought this document is done; a later one may still be loading.
    if (m_strNavigation == url) m_strNavigation.Empty();
    CKSList<CKSNamedValue> commands;
    if (ParseLocalCommand(url, commands)) {
        // Here the finished page's own address carries the commands, so that address alone is
        // checked, not the pair CommandsAllowed looks at.
        if (!IsFromSource(m_strCommandSource, url))
            kes::Log::Wrn(u"Local command refused: {} is not from where the dialog was sent",
                          kes::Log::Obfuscate(url.GetString()));
        else if (m_pHost != nullptr) {
            AFX_MANAGE_STATE(mfc::AfxGetStaticModuleState());
            m_pHost->OnLocalCommand(commands);
        }
    }
    // Comes after the title, script and commands, so the host finds them ready for this page.
    if (m_pHost != nullptr) {
        AFX_MANAGE_STATE(mfc::AfxGetStaticModuleState());
        m_pHost->OnDocumentLoaded();
    }
    mfc::CHtmlView::OnDocumentComplete(lpszURL);
}

/*
 * Hosts the web browser control in a window and turns its events into virtual calls. Create makes
 * the window, a control container and the control in turn, and ends with the IWebBrowser2 pointer
 * through which the view loads pages. Events come back through OnCmdMsg, which unpacks their
 * arguments for OnBeforeNavigate2 and OnDocumentComplete. ReleaseBrowser undoes the hosting when
 * the window is destroyed, and PostNcDestroy then deletes the view itself.
 */
#include "platform/mfc/controls/HtmlView.h"

#include "platform/com/OleAuto.h"
#include "platform/file/Path.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/text/Text.h"
#include "platform/ui/window/Window.h"

#include <string>

namespace mfc {

namespace {

// An event argument's variant, through a by-reference one.
const VARIANT* Deref(const VARIANT& v) { return v.vt == (VT_BYREF | VT_VARIANT) ? v.pvarVal : &v; }

// Takes the length from the BSTR itself, so null characters inside the text survive. Anything but
// a string gives an empty one.
std::u16string TextOf(const VARIANT& v) {
    const VARIANT* value = Deref(v);
    if (value == nullptr || value->vt != VT_BSTR || value->bstrVal == nullptr) return {};
    return std::u16string(value->bstrVal, SysStringLen(value->bstrVal));
}

DWORD NumberOf(const VARIANT& v) {
    const VARIANT* value = Deref(v);
    if (value == nullptr) return 0;
    if (value->vt == VT_I4) return static_cast<DWORD>(value->lVal);
    return 0;
}

// Leaves the output as it was unless the variant holds a byte array. Only the first bound is read,
// so the array is taken as one-dimensional. The access call locks the data, and each successful
// one needs its unaccess call.
void CopyBytes(const VARIANT& v, CByteArray& out) {
    const VARIANT* value = Deref(v);
    if (value == nullptr || value->vt != (VT_ARRAY | VT_UI1) || value->parray == nullptr) return;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(value->parray, &data))) return;
    const ULONG count = value->parray->rgsabound[0].cElements;
    out.SetSize(static_cast<INT_PTR>(count));
    for (ULONG i = 0; i < count; ++i) out[static_cast<INT_PTR>(i)] = static_cast<const BYTE*>(data)[i];
    SafeArrayUnaccessData(value->parray);
}

// A null text leaves the variant empty, which marks an optional argument as not given. Otherwise
// the caller owns the string and must clear the variant.
void SetText(VARIANT& v, LPCWSTR text) {
    VariantInit(&v);
    if (text == nullptr) return;
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
}

}  // namespace

BEGIN_MESSAGE_MAP(CHtmlView, CWnd)
    ON_WM_SIZE()
    ON_WM_DESTROY()
END_MESSAGE_MAP()

CHtmlView::CHtmlView() = default;

CHtmlView::~CHtmlView() { ReleaseBrowser(); }

// Runs from both OnDestroy and the destructor; setting the pointers to null makes the second run
// harmless. The browser reference is given up before the container that holds the control goes.
void CHtmlView::ReleaseBrowser() {
    if (m_pBrowserApp != nullptr) {
        m_pBrowserApp->Release();
        m_pBrowserApp = nullptr;
    }
    delete m_pCtrlCont;  // closes the control, its window and its page with it
    m_pCtrlCont = nullptr;
}

BOOL CHtmlView::Create(LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, const RECT& rect,
                       CWnd* pParentWnd, UINT nID, void* pContext) {
    COccManager* manager = AfxGetOccManager();
    if (manager == nullptr) {  // AfxEnableControlContainer was never called
        // There is no window whose last message would dispose of the view, so this is called
        // directly. By default it deletes the object, so no member may be touched after it.
        PostNcDestroy();
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!CWnd::Create(lpszClassName, lpszWindowName, dwStyle, rect, pParentWnd, nID, pContext)) return FALSE;

    m_pCtrlCont = manager->CreateContainer(this);
    RECT client{};
    ::win::GetClientRect(m_hWnd, &client);
    COleControlSite* site = nullptr;
    // The view is asked for a site of its own first; a null site lets the container supply one.
    if (m_pCtrlCont != nullptr && !CreateControlSite(m_pCtrlCont, &site, AFX_IDW_PANE_FIRST, win::CLSID_WebBrowser))
        site = nullptr;
    if (m_pCtrlCont != nullptr &&
        m_pCtrlCont->CreateControl(&m_wndBrowser, win::CLSID_WebBrowser, nullptr, WS_VISIBLE | WS_CHILD, client,
                                   AFX_IDW_PANE_FIRST, &site) &&
        site->m_pObject != nullptr)
        site->m_pObject->QueryInterface(win::IID_IWebBrowser2, reinterpret_cast<void**>(&m_pBrowserApp));
    else if (m_pCtrlCont == nullptr)
        SetLastError(ERROR_NOT_SUPPORTED);
    // The interface pointer is the one test of success, whichever step before it failed.
    if (m_pBrowserApp != nullptr) return TRUE;

    // The error is saved before DestroyWindow, which can change it and also deletes the view; from
    // there on only this local value is used.
    const DWORD error = GetLastError() != ERROR_SUCCESS ? GetLastError() : static_cast<DWORD>(E_NOINTERFACE);
    DestroyWindow();  // the view goes with its window
    SetLastError(error);
    return FALSE;
}

BOOL CHtmlView::CreateControlSite(COleControlContainer*, COleControlSite** ppSite, UINT, REFCLSID) {
    if (ppSite != nullptr) *ppSite = nullptr;
    return FALSE;
}

void CHtmlView::Navigate2(LPCWSTR lpszURL, DWORD dwFlags, LPCWSTR lpszTargetFrameName, LPCWSTR lpszHeaders) {
    if (m_pBrowserApp == nullptr || lpszURL == nullptr) return;
    VARIANT url, flags, target, postData, headers;
    SetText(url, lpszURL);
    VariantInit(&flags);
    flags.vt = VT_I4;
    flags.lVal = static_cast<LONG>(dwFlags);
    SetText(target, lpszTargetFrameName);
    VariantInit(&postData);
    SetText(headers, lpszHeaders);
    m_pBrowserApp->Navigate2(&url, &flags, &target, &postData, &headers);
    // Only the three string variants own memory; the flags and the empty post data need no
    // clearing.
    VariantClear(&url);
    VariantClear(&target);
    VariantClear(&headers);
}

BOOL CHtmlView::LoadFromResource(LPCWSTR lpszResource) {
    if (m_pBrowserApp == nullptr) return FALSE;
    HINSTANCE module = AfxGetResourceHandle();
    win::HRSRC found = win::FindResourceW(module, lpszResource, RT_HTML);
    if (found == nullptr) return FALSE;
    const void* bytes = win::LockResource(win::LoadResource(module, found));
    if (bytes == nullptr) return FALSE;
    // Resource bytes carry no terminating null, so their size must be passed.
    const std::u16string html =
        win::Utf8ToUtf16(std::string_view(static_cast<const char*>(bytes), win::SizeofResource(module, found)));
    // The page's address names the module and the resource, "res://<module>/<name or id>", as the
    // framework's does, so that the page's relative links resolve.
    WCHAR path[MAX_PATH] = {};
    std::u16string file(path, ::win::GetModuleFileNameW(module, path, MAX_PATH));
    file = file.substr(file.find_last_of(u"\\/") == std::u16string::npos ? 0 : file.find_last_of(u"\\/") + 1);
    const std::u16string address =
        u"res://" + file + u"/" +
        (win::IS_INTRESOURCE(lpszResource)
             ? win::Utf8ToUtf16(std::to_string(reinterpret_cast<std::uintptr_t>(lpszResource)))
             : std::u16string(lpszResource));
    return SUCCEEDED(win::LoadHtmlIntoBrowser(m_pBrowserApp, html.c_str(), address.c_str())) ? TRUE : FALSE;
}

BOOL CHtmlView::LoadFromResource(UINT nRes) {
    return LoadFromResource(win::MAKEINTRESOURCEW(static_cast<WORD>(nRes)));
}

// get_Document hands over a counted reference, which passes straight to the caller.
IDispatch* CHtmlView::GetHtmlDocument() const {
    IDispatch* document = nullptr;
    if (m_pBrowserApp == nullptr || FAILED(m_pBrowserApp->get_Document(&document))) return nullptr;
    return document;
}

void CHtmlView::OnBeforeNavigate2(LPCWSTR, DWORD, LPCWSTR, CByteArray&, LPCWSTR, BOOL*) {}

void CHtmlView::OnDocumentComplete(LPCWSTR) {}

BOOL CHtmlView::OnCmdMsg(UINT nID, int nCode, void* pExtra, void* pHandlerInfo) {
    if (nCode != CN_EVENT || nID != AFX_IDW_PANE_FIRST || pExtra == nullptr)
        return CWnd::OnCmdMsg(nID, nCode, pExtra, pHandlerInfo);
    AFX_EVENT& event = *static_cast<AFX_EVENT*>(pExtra);
    const DISPPARAMS* p = event.m_pDispParams;
    if (event.m_dispid == win::DISPID_BEFORENAVIGATE2 && p != nullptr && p->cArgs == 7) {
        // Dispatch arguments are stored last first: of seven, the URL, second in the event's
        // order, sits at index 5 and the cancel flag at 0.
        const std::u16string url = TextOf(p->rgvarg[5]), target = TextOf(p->rgvarg[3]), headers = TextOf(p->rgvarg[1]);
        CByteArray posted;
        // The handler gets a copy of the posted data, so changing it does not alter the request.
        CopyBytes(p->rgvarg[2], posted);
        BOOL cancel = FALSE;
        OnBeforeNavigate2(url.c_str(), NumberOf(p->rgvarg[4]), target.c_str(), posted, headers.c_str(), &cancel);
        // The event's flag is a VARIANT_BOOL, whose true is -1 and not 1, so the BOOL is
        // converted.
        if (p->rgvarg[0].vt == (VT_BYREF | VT_BOOL) && p->rgvarg[0].pboolVal != nullptr)
            *p->rgvarg[0].pboolVal = cancel ? VARIANT_TRUE : VARIANT_FALSE;
        return TRUE;
    }
    if (event.m_dispid == win::DISPID_DOCUMENTCOMPLETE && p != nullptr && p->cArgs == 2) {
        const std::u16string url = TextOf(p->rgvarg[0]);
        OnDocumentComplete(url.c_str());
        return TRUE;
    }
    return FALSE;
}

void CHtmlView::OnSize(UINT nType, int cx, int cy) {
    CWnd::OnSize(nType, cx, cy);
    // WM_SIZE already arrives while the view's window is being created, before there is a browser
    // window to move.
    if (m_wndBrowser.m_hWnd != nullptr) ::win::MoveWindow(m_wndBrowser.m_hWnd, 0, 0, cx, cy, TRUE);
}

void CHtmlView::OnDestroy() {
    // The browser goes while the view's window still exists, ahead of the base class's own
    // handling.
    ReleaseBrowser();
    CWnd::OnDestroy();
}

// Nothing may use the view after this call. A derived class whose objects are not made with new
// must override it.
void CHtmlView::PostNcDestroy() { delete this; }

}  // namespace mfc

/*
 * Answers the COM calls that a browser control makes on its site. They arrive at nested interface
 * parts, which recover the enclosing site as pThis and from it the host pointer. Message box, help
 * and user-interface calls are forwarded to the host through KES_HOST_CALL, apart from the
 * UIHandler2 methods that answer S_FALSE. Service lookup and browser trust are answered here from
 * the host's trust fields, and HTTP security with fixed results.
 */
#include "shared/gui/KSDocHostSite.h"

#include "platform/mfc/app/AfxState.h"

using namespace win;

// QueryInterface on the site searches this map, then the base class's. IDocHostUIHandler and
// IDocHostUIHandler2 have separate parts, so which of the two the browser calls through decides
// whether GetHostInfo, for example, reaches the host or is answered S_FALSE.
BEGIN_INTERFACE_MAP(CKSDocHostSite, mfc::COleControlSite)
    INTERFACE_PART(CKSDocHostSite, IID_IServiceProvider, ServiceProvider)
    INTERFACE_PART(CKSDocHostSite, IID_IHttpSecurity, HttpSecurity)
    INTERFACE_PART(CKSDocHostSite, IID_IKesBrowserTrust, BrowserTrust)
    INTERFACE_PART(CKSDocHostSite, IID_IDocHostShowUI, DocHostShowUI)
    INTERFACE_PART(CKSDocHostSite, IID_IDocHostUIHandler, UIHandler)
    INTERFACE_PART(CKSDocHostSite, IID_IDocHostUIHandler2, UIHandler2)
END_INTERFACE_MAP()

CKSDocHostSite::CKSDocHostSite(mfc::COleControlContainer* pCtrlCont, CKSHtmlHostHandlers* pHost)
    : mfc::COleControlSite(pCtrlCont), m_pHost(pHost) {}

// A site made without a host answers what the host's defaults would not: nothing is there.
#define KES_HOST_CALL(part, call)                                   \
    METHOD_PROLOGUE(CKSDocHostSite, part);                          \
    AFX_MANAGE_STATE(mfc::AfxGetStaticModuleState());               \
    if (pThis->m_pHost == nullptr) return E_NOTIMPL;                \
    return pThis->m_pHost->call

// IServiceProvider
HRESULT CKSDocHostSite::XServiceProvider::QueryService(REFGUID service, REFIID riid, void** object) {
    METHOD_PROLOGUE(CKSDocHostSite, ServiceProvider);
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // The trust service is offered just when the host has its own trust, so E_NOINTERFACE tells
    // the browser that none was set.
    if (IsEqualGUID(service, IID_IKesBrowserTrust)) {
        if (pThis->m_pHost == nullptr || !pThis->m_pHost->m_bOwnTrust) return E_NOINTERFACE;
    } else if (!IsEqualGUID(service, IID_IHttpSecurity) && !IsEqualGUID(service, IID_IServiceProvider)) {
        // The output is null by now, so a caller that ignores the result finds no stale pointer.
        return E_NOINTERFACE;
    }
    // The service id only admits the request; riid picks the interface from the map. Service
    // IID_IHttpSecurity with riid IID_IDocHostUIHandler yields the UIHandler part. The reference
    // handed out is the caller's to release.
    return static_cast<HRESULT>(pThis->ExternalQueryInterface(&riid, object));
}

// IHttpSecurity: the browser's own handling decides every security and certificate problem.
HRESULT CKSDocHostSite::XHttpSecurity::GetWindow(REFGUID, HWND* window) {
    // Offers no parent window: the answer is S_OK with a null handle, whatever the reason asked
    // for.
    if (window == nullptr) return E_POINTER;
    *window = nullptr;
    return S_OK;
}

HRESULT CKSDocHostSite::XHttpSecurity::OnSecurityProblem(DWORD) { return S_FALSE; }

// IKesBrowserTrust
HRESULT CKSDocHostSite::XBrowserTrust::GetBrowserTrust(BSTR* caFile, BOOL* ignoreCertificateErrors) {
    METHOD_PROLOGUE(CKSDocHostSite, BrowserTrust);
    // Both pointers are checked before either is written. The outputs are then cleared, so the
    // S_FALSE answer below leaves defined values.
    if (caFile == nullptr || ignoreCertificateErrors == nullptr) return E_POINTER;
    *caFile = nullptr;
    *ignoreCertificateErrors = FALSE;
    // Tested here as well as in QueryService, because the interface is in the map and can also be
    // reached by a plain QueryInterface or through another service id.
    if (pThis->m_pHost == nullptr || !pThis->m_pHost->m_bOwnTrust) return S_FALSE;
    // The string is a fresh copy that the caller frees. With no file name set it stays null, and
    // the call still answers S_OK.
    if (!pThis->m_pHost->m_strTrustCAFile.IsEmpty()) *caFile = SysAllocString(pThis->m_pHost->m_strTrustCAFile);
    *ignoreCertificateErrors = pThis->m_pHost->m_bIgnoreCertificateErrors ? TRUE : FALSE;
    return S_OK;
}

// IDocHostShowUI
HRESULT CKSDocHostSite::XDocHostShowUI::ShowMessage(HWND window, LPOLESTR text, LPOLESTR caption, DWORD type,
                                                    LPOLESTR helpFile, DWORD helpContext, LRESULT* result) {
    // KES_HOST_CALL is the whole body: it finds the site, switches the module state until the
    // function returns, and returns the host's answer. Its first argument must name the part the
    // method belongs to, since the site's address is worked out from that part's offset.
    KES_HOST_CALL(DocHostShowUI, ShowMessage(window, text, caption, type, helpFile, helpContext, result));
}

HRESULT CKSDocHostSite::XDocHostShowUI::ShowHelp(HWND window, LPOLESTR helpFile, UINT command, DWORD data,
                                                 POINT mouse, IDispatch* object) {
    KES_HOST_CALL(DocHostShowUI, ShowHelp(window, helpFile, command, data, mouse, object));
}

// IDocHostUIHandler
HRESULT CKSDocHostSite::XUIHandler::ShowContextMenu(DWORD id, POINT* point, IUnknown* target, IDispatch* object) {
    KES_HOST_CALL(UIHandler, ShowContextMenu(id, point, target, object));
}
HRESULT CKSDocHostSite::XUIHandler::GetHostInfo(DOCHOSTUIINFO* info) { KES_HOST_CALL(UIHandler, GetHostInfo(info)); }
HRESULT CKSDocHostSite::XUIHandler::ShowUI(DWORD id, IOleInPlaceActiveObject* activeObject,
                                           IOleCommandTarget* commandTarget, IOleInPlaceFrame* frame,
                                           IOleInPlaceUIWindow* document) {
    KES_HOST_CALL(UIHandler, ShowUI(id, activeObject, commandTarget, frame, document));
}
HRESULT CKSDocHostSite::XUIHandler::HideUI() { KES_HOST_CALL(UIHandler, HideUI()); }
HRESULT CKSDocHostSite::XUIHandler::UpdateUI() { KES_HOST_CALL(UIHandler, UpdateUI()); }
HRESULT CKSDocHostSite::XUIHandler::EnableModeless(BOOL enable) { KES_HOST_CALL(UIHandler, EnableModeless(enable)); }
HRESULT CKSDocHostSite::XUIHandler::OnDocWindowActivate(BOOL activate) {
    KES_HOST_CALL(UIHandler, OnDocWindowActivate(activate));
}
HRESULT CKSDocHostSite::XUIHandler::OnFrameWindowActivate(BOOL activate) {
    KES_HOST_CALL(UIHandler, OnFrameWindowActivate(activate));
}
HRESULT CKSDocHostSite::XUIHandler::ResizeBorder(const RECT* border, IOleInPlaceUIWindow* window, BOOL frameWindow) {
    KES_HOST_CALL(UIHandler, ResizeBorder(border, window, frameWindow));
}
HRESULT CKSDocHostSite::XUIHandler::TranslateAccelerator(LPMSG message, const GUID* group, DWORD commandId) {
    KES_HOST_CALL(UIHandler, TranslateAccelerator(message, group, commandId));
}
HRESULT CKSDocHostSite::XUIHandler::GetOptionKeyPath(LPOLESTR* key, DWORD reserved) {
    KES_HOST_CALL(UIHandler, GetOptionKeyPath(key, reserved));
}
HRESULT CKSDocHostSite::XUIHandler::GetDropTarget(IDropTarget* dropTarget, IDropTarget** replacement) {
    KES_HOST_CALL(UIHandler, GetDropTarget(dropTarget, replacement));
}
HRESULT CKSDocHostSite::XUIHandler::GetExternal(IDispatch** dispatch) { KES_HOST_CALL(UIHandler, GetExternal(dispatch)); }
HRESULT CKSDocHostSite::XUIHandler::TranslateUrl(DWORD translate, LPWSTR url, LPWSTR* translated) {
    KES_HOST_CALL(UIHandler, TranslateUrl(translate, url, translated));
}
HRESULT CKSDocHostSite::XUIHandler::FilterDataObject(IDataObject* object, IDataObject** replacement) {
    KES_HOST_CALL(UIHandler, FilterDataObject(object, replacement));
}

// IDocHostUIHandler2
HRESULT CKSDocHostSite::XUIHandler2::ShowContextMenu(DWORD, POINT*, IUnknown*, IDispatch*) { return S_FALSE; }
HRESULT CKSDocHostSite::XUIHandler2::GetHostInfo(DOCHOSTUIINFO*) { return S_FALSE; }
HRESULT CKSDocHostSite::XUIHandler2::ShowUI(DWORD, IOleInPlaceActiveObject*, IOleCommandTarget*, IOleInPlaceFrame*,
                                            IOleInPlaceUIWindow*) {
    return S_FALSE;
}
HRESULT CKSDocHostSite::XUIHandler2::HideUI() { return S_FALSE; }
HRESULT CKSDocHostSite::XUIHandler2::UpdateUI() { return S_FALSE; }
HRESULT CKSDocHostSite::XUIHandler2::EnableModeless(BOOL) { return S_FALSE; }
HRESULT CKSDocHostSite::XUIHandler2::OnDocWindowActivate(BOOL) { return S_FALSE; }
HRESULT CKSDocHostSite::XUIHandler2::OnFrameWindowActivate(BOOL) { return S_FALSE; }
HRESULT CKSDocHostSite::XUIHandler2::ResizeBorder(const RECT*, IOleInPlaceUIWindow*, BOOL) { return S_FALSE; }
HRESULT CKSDocHostSite::XUIHandler2::TranslateAccelerator(LPMSG, const GUID*, DWORD) { return S_FALSE; }
// The output pointers of this and the following S_FALSE answers are not written.
HRESULT CKSDocHostSite::XUIHandler2::GetOptionKeyPath(LPOLESTR*, DWORD) { return S_FALSE; }
HRESULT CKSDocHostSite::XUIHandler2::GetDropTarget(IDropTarget*, IDropTarget**) { return S_FALSE; }
HRESULT CKSDocHostSite::XUIHandler2::GetExternal(IDispatch**) { return S_FALSE; }
HRESULT CKSDocHostSite::XUIHandler2::TranslateUrl(DWORD, LPWSTR, LPWSTR*) { return S_FALSE; }
HRESULT CKSDocHostSite::XUIHandler2::FilterDataObject(IDataObject*, IDataObject**) { return S_FALSE; }
// The one method of this part that needs the site, hence the UIHandler2 offset; naming UIHandler
// here would compute a wrong site address.
HRESULT CKSDocHostSite::XUIHandler2::GetOverrideKeyPath(LPOLESTR* key, DWORD reserved) {
    KES_HOST_CALL(UIHandler2, GetOverrideKeyPath(key, reserved));
}

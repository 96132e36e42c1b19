/*
 * Hosts one COM control in a window of the framework. CreateControl makes the object, gives it
 * this site, activates it in place, takes over its window and connects the event sink;
 * DestroyControl undoes this, also after a failure halfway and from the destructor. The control
 * reaches back through nested parts, which GetInterface hands out by interface id. Its events
 * arrive at the sink's Invoke, which sends them to the container's window as commands and returns
 * the handler's result.
 */
#include "platform/mfc/app/OleControlSite.h"

#include "platform/com/Com.h"
#include "platform/com/WebBrowser.h"
#include "platform/mfc/app/OleControlContainer.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/ui/window/Window.h"

namespace mfc {

namespace {

// The event interface of the controls this platform knows (no type information to ask).
IID EventsOf(REFCLSID clsid) {
    // An empty IID means no known events, and CreateControl then leaves the sink unconnected.
    if (IsEqualGUID(clsid, win::CLSID_WebBrowser)) return win::DIID_DWebBrowserEvents2;
    return IID{};
}

bool IsNullIid(const IID& iid) { return IsEqualIID(iid, IID{}); }

}  // namespace

COleControlSite::COleControlSite(COleControlContainer* pCtrlCont) : m_pCtrlCont(pCtrlCont) {}

COleControlSite::~COleControlSite() { DestroyControl(); }

const AFX_INTERFACEMAP* COleControlSite::GetInterfaceMap() const { return GetThisInterfaceMap(); }

const AFX_INTERFACEMAP* COleControlSite::GetThisInterfaceMap() {
    // Each row pairs an interface id with a function that picks the nested part for it. The null
    // row ends the loop in GetInterface.
    static const AFX_INTERFACEMAP_ENTRY entries[] = {
        {&win::IID_IOleClientSite,
         [](COleControlSite* s) -> IUnknown* { return static_cast<IUnknown*>(&s->m_xOleClientSite); }},
        {&win::IID_IDocHostUIHandler,
         [](COleControlSite* s) -> IUnknown* { return static_cast<IUnknown*>(&s->m_xDocHostUIHandler); }},
        {nullptr, nullptr},
    };
    // No base function: the search through the maps ends here.
    static const AFX_INTERFACEMAP map = {nullptr, entries};
    return &map;
}

// Searches from the most derived map to its bases, so a derived site can replace a part. The
// pointer comes back without a reference added; ExternalQueryInterface adds it.
IUnknown* COleControlSite::GetInterface(const void* iid) {
    const IID& wanted = *static_cast<const IID*>(iid);
    for (const AFX_INTERFACEMAP* map = GetInterfaceMap(); map != nullptr;
         map = map->pfnGetBaseMap != nullptr ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_INTERFACEMAP_ENTRY* e = map->pEntry; e->piid != nullptr; ++e)
            if (IsEqualIID(*e->piid, wanted)) return e->pfnGetPart(this);
    }
    // The same part must answer for IUnknown each time, as COM compares these pointers to tell
    // whether two interfaces belong to one object.
    if (IsEqualIID(wanted, IID_IUnknown)) return static_cast<IUnknown*>(&m_xOleClientSite);
    // A connection point asks the sink for the event interface itself, so the sink must answer to
    // that id as well as to IDispatch.
    if (IsEqualIID(wanted, IID_IDispatch) || (!IsNullIid(m_iidEvents) && IsEqualIID(wanted, m_iidEvents)))
        return static_cast<IUnknown*>(&m_xEventSink);
    return nullptr;
}

DWORD COleControlSite::ExternalQueryInterface(const void* iid, void** ppvObj) {
    if (ppvObj == nullptr) return static_cast<DWORD>(E_POINTER);
    // The result is stored before the test, so a failed query leaves the caller with null, as COM
    // requires.
    IUnknown* part = GetInterface(iid);
    *ppvObj = part;
    if (part == nullptr) return static_cast<DWORD>(E_NOINTERFACE);
    ExternalAddRef();
    return S_OK;
}

DWORD COleControlSite::ExternalAddRef() { return static_cast<DWORD>(++m_dwRef); }

// The container owns the site: the count only tells what the control still holds.
DWORD COleControlSite::ExternalRelease() { return static_cast<DWORD>(m_dwRef > 0 ? --m_dwRef : 0); }

HRESULT COleControlSite::CreateControl(CWnd* pWndCtrl, REFCLSID clsid, LPCWSTR lpszWindowName, DWORD dwStyle,
                                       const RECT& rect, UINT nID) {
    // A site holds one control at a time; DestroyControl must clear m_pObject before another can
    // be made.
    if (m_pObject != nullptr) return E_UNEXPECTED;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, win::IID_IOleObject,
                                  reinterpret_cast<void**>(&m_pObject));
    if (FAILED(hr)) {
        m_pObject = nullptr;
        return hr;
    }
    m_nID = nID;
    m_iidEvents = EventsOf(clsid);
    // The site is set before the activation because the control calls back into it while
    // activating.
    m_pObject->SetClientSite(&m_xOleClientSite);
    HWND parent = m_pCtrlCont != nullptr ? CWnd::SafeHwnd(m_pCtrlCont->m_pWnd) : nullptr;
    hr = m_pObject->DoVerb(win::OLEIVERB_INPLACEACTIVATE, nullptr, &m_xOleClientSite, 0, parent, &rect);
    win::IOleWindow* window = nullptr;
    // DoVerb gives no window handle, so it is asked for through IOleWindow.
    if (SUCCEEDED(hr)) hr = m_pObject->QueryInterface(win::IID_IOleWindow, reinterpret_cast<void**>(&window));
    if (SUCCEEDED(hr)) {
        hr = window->GetWindow(&m_hWnd);
        window->Release();
        // Success without a window counts as failure, since every step below needs the handle.
        if (SUCCEEDED(hr) && m_hWnd == nullptr) hr = E_FAIL;
    }
    if (FAILED(hr)) {
        // The clean-up calls may change the last error, which the container reads after a failure.
        const DWORD error = GetLastError();
        DestroyControl();
        SetLastError(error);
        return hr;
    }
    // The control made its window without knowing nID, so the id is set here for look-ups such as
    // GetDlgItem.
    SetWindowLongPtrW(m_hWnd, GWLP_ID, static_cast<LONG_PTR>(nID));
    if (lpszWindowName != nullptr) SetWindowTextW(m_hWnd, lpszWindowName);
    // Shows the window without activating it. WS_VISIBLE is the only bit of dwStyle that is used.
    if ((dwStyle & WS_VISIBLE) != 0) ShowWindow(m_hWnd, SW_SHOWNA);
    // Remembered only when Attach succeeds, so DestroyControl detaches only what was attached
    // here.
    if (pWndCtrl != nullptr && pWndCtrl->Attach(m_hWnd)) m_pWndCtrl = pWndCtrl;

    // The events, when the control has them.
    if (!IsNullIid(m_iidEvents)) {
        win::IConnectionPointContainer* points = nullptr;
        if (SUCCEEDED(m_pObject->QueryInterface(win::IID_IConnectionPointContainer,
                                                reinterpret_cast<void**>(&points)))) {
            win::IConnectionPoint* point = nullptr;
            if (SUCCEEDED(points->FindConnectionPoint(m_iidEvents, &point))) {
                // A control whose events cannot be connected still counts as made; a cookie of 0
                // tells DestroyControl there is nothing to disconnect.
                if (FAILED(point->Advise(&m_xEventSink, &m_dwEventSink))) m_dwEventSink = 0;
                point->Release();
            }
            points->Release();
        }
    }
    return S_OK;
}

// May be called again or on a site that never had a control: each part is skipped once its member
// is null or zero.
void COleControlSite::DestroyControl() {
    if (m_pWndCtrl != nullptr) {
        // Let go before Close, so the CWnd does not keep the handle of a window that is going
        // away.
        m_pWndCtrl->Detach();
        m_pWndCtrl = nullptr;
    }
    if (m_pObject == nullptr) return;
    if (m_dwEventSink != 0) {
        win::IConnectionPointContainer* points = nullptr;
        if (SUCCEEDED(m_pObject->QueryInterface(win::IID_IConnectionPointContainer,
                                                reinterpret_cast<void**>(&points)))) {
            win::IConnectionPoint* point = nullptr;
            if (SUCCEEDED(points->FindConnectionPoint(m_iidEvents, &point))) {
                // The cookie from Advise names this connection; ending it makes the control drop
                // its hold on the sink.
                point->Unadvise(m_dwEventSink);
                point->Release();
            }
            points->Release();
        }
        m_dwEventSink = 0;
    }
    // Closed while the site is still set, so the control can call it during the shutdown; only
    // then is the site taken away and the object released.
    m_pObject->Close(win::OLECLOSE_NOSAVE);
    m_pObject->SetClientSite(nullptr);
    m_pObject->Release();
    m_pObject = nullptr;
    m_hWnd = nullptr;
}

// IOleClientSite: an in-place control with nothing to save or name.
HRESULT COleControlSite::XOleClientSite::SaveObject() { return E_NOTIMPL; }
HRESULT COleControlSite::XOleClientSite::GetMoniker(DWORD, DWORD, win::IMoniker** moniker) {
    // Out pointers are nulled even on failure, so a caller that releases what it got finds null;
    // the getters below do the same.
    if (moniker != nullptr) *moniker = nullptr;
    return E_NOTIMPL;
}
HRESULT COleControlSite::XOleClientSite::GetContainer(win::IOleContainer** container) {
    if (container != nullptr) *container = nullptr;
    return E_NOINTERFACE;
}
HRESULT COleControlSite::XOleClientSite::ShowObject() { return S_OK; }
HRESULT COleControlSite::XOleClientSite::OnShowWindow(BOOL) { return S_OK; }
HRESULT COleControlSite::XOleClientSite::RequestNewObjectLayout() { return E_NOTIMPL; }

// IDocHostUIHandler: nothing of the host's own, so the browser keeps its defaults.
HRESULT COleControlSite::XDocHostUIHandler::ShowContextMenu(DWORD, POINT*, IUnknown*, IDispatch*) { return S_FALSE; }
HRESULT COleControlSite::XDocHostUIHandler::GetHostInfo(win::DOCHOSTUIINFO*) { return E_NOTIMPL; }
// S_FALSE says the host has put up no menus or toolbars of its own, so the browser shows its own.
HRESULT COleControlSite::XDocHostUIHandler::ShowUI(DWORD, win::IOleInPlaceActiveObject*, win::IOleCommandTarget*,
                                                   win::IOleInPlaceFrame*, win::IOleInPlaceUIWindow*) {
    return S_FALSE;
}
HRESULT COleControlSite::XDocHostUIHandler::HideUI() { return S_OK; }
HRESULT COleControlSite::XDocHostUIHandler::UpdateUI() { return S_OK; }
HRESULT COleControlSite::XDocHostUIHandler::EnableModeless(BOOL) { return S_OK; }
HRESULT COleControlSite::XDocHostUIHandler::OnDocWindowActivate(BOOL) { return S_OK; }
HRESULT COleControlSite::XDocHostUIHandler::OnFrameWindowActivate(BOOL) { return S_OK; }
HRESULT COleControlSite::XDocHostUIHandler::ResizeBorder(const RECT*, win::IOleInPlaceUIWindow*, BOOL) {
    return S_OK;
}
// S_FALSE leaves the keystroke to the browser; S_OK would swallow it.
HRESULT COleControlSite::XDocHostUIHandler::TranslateAccelerator(LPMSG, const GUID*, DWORD) { return S_FALSE; }
HRESULT COleControlSite::XDocHostUIHandler::GetOptionKeyPath(LPOLESTR* key, DWORD) {
    if (key != nullptr) *key = nullptr;
    return E_NOTIMPL;
}
HRESULT COleControlSite::XDocHostUIHandler::GetDropTarget(win::IDropTarget*, win::IDropTarget** replacement) {
    if (replacement != nullptr) *replacement = nullptr;
    return E_NOTIMPL;
}
HRESULT COleControlSite::XDocHostUIHandler::GetExternal(IDispatch** dispatch) {
    if (dispatch != nullptr) *dispatch = nullptr;
    return E_NOTIMPL;
}
// S_FALSE with a null result means the address is used unchanged.
HRESULT COleControlSite::XDocHostUIHandler::TranslateUrl(DWORD, LPWSTR, LPWSTR* translated) {
    if (translated != nullptr) *translated = nullptr;
    return S_FALSE;
}
HRESULT COleControlSite::XDocHostUIHandler::FilterDataObject(win::IDataObject*, win::IDataObject** replacement) {
    if (replacement != nullptr) *replacement = nullptr;
    return S_FALSE;
}

// The event sink: each event to the holding window as a CN_EVENT command of the control's id.
HRESULT COleControlSite::XEventSink::GetTypeInfoCount(UINT* count) {
    // Zero says there is no type information to ask for, so callers must go by the DISPID in
    // Invoke.
    if (count != nullptr) *count = 0;
    return S_OK;
}
HRESULT COleControlSite::XEventSink::GetTypeInfo(UINT, LCID, win::ITypeInfo** info) {
    if (info != nullptr) *info = nullptr;
    return E_NOTIMPL;
}
HRESULT COleControlSite::XEventSink::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }
HRESULT COleControlSite::XEventSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                                            win::EXCEPINFO*, UINT*) {
    METHOD_PROLOGUE(COleControlSite, EventSink);
    CWnd* holder = pThis->m_pCtrlCont != nullptr ? pThis->m_pCtrlCont->m_pWnd : nullptr;
    // With no window to tell, the event is dropped and the control sees success.
    if (holder == nullptr) return S_OK;
    // Lives on the stack for this one call, so a handler must not keep its address. It starts at
    // S_OK, which is the answer when no handler changes it.
    AFX_EVENT event{id, params, result, S_OK};
    // Event 250 from control 1001 arrives as id 1001 with code CN_EVENT, and 250 inside the event.
    // The call is synchronous, so results written by the handler are ready when it returns.
    holder->OnCmdMsg(pThis->m_nID, CN_EVENT, &event, nullptr);
    return event.m_hResult;
}

}  // namespace mfc

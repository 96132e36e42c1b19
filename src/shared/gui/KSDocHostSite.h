// The browser control's site in an HTML host: the framework's site plus the host interfaces the
// browser asks for (service provider, HTTP security, message boxes, the user-interface handlers),
// each answered by the host's CKSHtmlHostHandlers.
#pragma once
#include "platform/com/WebBrowser.h"
#include "platform/mfc/app/OleControlSite.h"
#include "shared/gui/KSHtmlHostHandlers.h"

// An interface part is a nested class, named with a leading X, and an object of it inside the
// site, so the browser holds pointers into the site and not to separate objects. A part's method
// therefore cannot reach m_pHost directly and must first recover the site from its own address, as
// METHOD_PROLOGUE does. A new interface needs its part here, an entry in the interface map and its
// method bodies; without the map entry QueryInterface would not find it.
class CKSDocHostSite : public mfc::COleControlSite {
public:
    // pHost may be null: the site is still made and still offers its interfaces, but forwarded
    // calls answer E_NOTIMPL and the trust service is refused.
    CKSDocHostSite(mfc::COleControlContainer* pCtrlCont, CKSHtmlHostHandlers* pHost);

    // Read anew on each call that needs it, so the host has to stay alive for as long as the
    // browser may call the site. Once set to null, it stops the forwarding.
    CKSHtmlHostHandlers* m_pHost;  // not owned

    // QueryService accepts a few service ids and then lets riid choose among the site's
    // interfaces. The trust service depends on the host's m_bOwnTrust at the time of the call, so
    // a host sets that flag before the browser asks.
    BEGIN_INTERFACE_PART(ServiceProvider, win::IServiceProvider)
        win::HRESULT QueryService(win::REFGUID service, win::REFIID riid, void** object) override;
    END_INTERFACE_PART(ServiceProvider)

    BEGIN_INTERFACE_PART(HttpSecurity, win::IHttpSecurity)
        win::HRESULT GetWindow(win::REFGUID reason, win::HWND* window) override;
        // Answers S_FALSE whatever the problem code, without consulting the host.
        win::HRESULT OnSecurityProblem(win::DWORD problem) override;
    END_INTERFACE_PART(HttpSecurity)

    // The host's own trust for the control, when it set one.
    BEGIN_INTERFACE_PART(BrowserTrust, win::IKesBrowserTrust)
        win::HRESULT GetBrowserTrust(win::BSTR* caFile, win::BOOL* ignoreCertificateErrors) override;
    END_INTERFACE_PART(BrowserTrust)

    BEGIN_INTERFACE_PART(DocHostShowUI, win::IDocHostShowUI)
        win::HRESULT ShowMessage(win::HWND window, win::LPOLESTR text, win::LPOLESTR caption, win::DWORD type,
                                 win::LPOLESTR helpFile, win::DWORD helpContext, win::LRESULT* result) override;
        // Like ShowMessage, ends in the host's operation of the same name, with the arguments and
        // the resulting HRESULT passed through unchanged.
        win::HRESULT ShowHelp(win::HWND window, win::LPOLESTR helpFile, win::UINT command, win::DWORD data,
                              win::POINT mouse, win::IDispatch* object) override;
    END_INTERFACE_PART(DocHostShowUI)

#define KES_DOCHOST_UIHANDLER_MEMBERS                                                                              \
    win::HRESULT ShowContextMenu(win::DWORD id, win::POINT* point, win::IUnknown* commandTarget,                   \
                                 win::IDispatch* object) override;                                                 \
    win::HRESULT GetHostInfo(win::DOCHOSTUIINFO* info) override;                                                   \
    win::HRESULT ShowUI(win::DWORD id, win::IOleInPlaceActiveObject* activeObject,                                 \
                        win::IOleCommandTarget* commandTarget, win::IOleInPlaceFrame* frame,                       \
                        win::IOleInPlaceUIWindow* document) override;                                              \
    win::HRESULT HideUI() override;                                                                                \
    win::HRESULT UpdateUI() override;                                                                              \
    win::HRESULT EnableModeless(win::BOOL enable) override;                                                        \
    win::HRESULT OnDocWindowActivate(win::BOOL activate) override;                                                 \
    win::HRESULT OnFrameWindowActivate(win::BOOL activate) override;                                               \
    win::HRESULT ResizeBorder(const win::RECT* border, win::IOleInPlaceUIWindow* window, win::BOOL frameWindow)    \
        override;                                                                                                  \
    win::HRESULT TranslateAccelerator(win::LPMSG message, const win::GUID* group, win::DWORD commandId) override;  \
    win::HRESULT GetOptionKeyPath(win::LPOLESTR* key, win::DWORD reserved) override;                               \
    win::HRESULT GetDropTarget(win::IDropTarget* dropTarget, win::IDropTarget** replacement) override;             \
    win::HRESULT GetExternal(win::IDispatch** dispatch) override;                                                  \
    win::HRESULT TranslateUrl(win::DWORD translate, win::LPWSTR url, win::LPWSTR* translated) override;            \
    win::HRESULT FilterDataObject(win::IDataObject* object, win::IDataObject** replacement) override;

    // Every call goes to the host's operation of the same name.
    BEGIN_INTERFACE_PART(UIHandler, win::IDocHostUIHandler)
        KES_DOCHOST_UIHANDLER_MEMBERS
    END_INTERFACE_PART(UIHandler)

    // Only GetOverrideKeyPath reaches the host; the rest answer S_FALSE.
    BEGIN_INTERFACE_PART(UIHandler2, win::IDocHostUIHandler2)
        KES_DOCHOST_UIHANDLER_MEMBERS
        win::HRESULT GetOverrideKeyPath(win::LPOLESTR* key, win::DWORD reserved) override;
    END_INTERFACE_PART(UIHandler2)

#undef KES_DOCHOST_UIHANDLER_MEMBERS

    DECLARE_INTERFACE_MAP()
};

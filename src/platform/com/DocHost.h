// What an embedded browser asks of the window that holds it: the OLE client site, the service
// provider, the document host's user-interface handlers and message boxes, and the HTTP
// security callback, with their documented IIDs, DOCHOSTUIINFO and the DOCHOSTUIFLAG bits.
#pragma once
#include "platform/com/Dispatch.h"
#include "platform/ui/window/WinUser.h"

namespace win {

// Only pointers to these appear below, so declarations are enough.
struct IMoniker;
struct IOleContainer;
struct IOleInPlaceActiveObject;
struct IOleCommandTarget;
struct IOleInPlaceFrame;
struct IOleInPlaceUIWindow;
struct IDropTarget;
struct IDataObject;

inline constexpr IID IID_IOleClientSite = {0x00000118, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IServiceProvider = {0x6D5140C1, 0x7436, 0x11CE, {0x80, 0x34, 0x00, 0xAA, 0x00, 0x60, 0x09, 0xFA}};
inline constexpr IID IID_IDocHostUIHandler = {0xBD3F23C0, 0xD43E, 0x11CF, {0x89, 0x3B, 0x00, 0xAA, 0x00, 0xBD, 0xCE, 0x1A}};
// The extended handler has an IID of its own, so an object that implements it must answer this one
// and IID_IDocHostUIHandler in QueryInterface.
inline constexpr IID IID_IDocHostUIHandler2 = {0x3050F6D0, 0x98B5, 0x11CF, {0xBB, 0x82, 0x00, 0xAA, 0x00, 0xBD, 0xCE, 0x0B}};
inline constexpr IID IID_IDocHostShowUI = {0xC4D244B0, 0xD43E, 0x11CF, {0x89, 0x3B, 0x00, 0xAA, 0x00, 0xBD, 0xCE, 0x1A}};
inline constexpr IID IID_IWindowForBindingUI = {0x79EAC9D5, 0xBAFA, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};
inline constexpr IID IID_IHttpSecurity = {0x79EAC9D7, 0xBAFA, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};

// The browser reaches its holder through this. As in the other interfaces here, the methods must
// keep their order, because callers find them by their position in the virtual table.
struct IOleClientSite : IUnknown {
    virtual HRESULT SaveObject() = 0;
    virtual HRESULT GetMoniker(DWORD assign, DWORD whichMoniker, IMoniker** moniker) = 0;
    virtual HRESULT GetContainer(IOleContainer** container) = 0;
    virtual HRESULT ShowObject() = 0;
    virtual HRESULT OnShowWindow(BOOL show) = 0;
    virtual HRESULT RequestNewObjectLayout() = 0;

protected:
    ~IOleClientSite() = default;
};

// The service GUID says whose object is wanted and riid which of its interfaces, so the answer may
// be a different object from the one asked, unlike with QueryInterface.
struct IServiceProvider : IUnknown {
    virtual HRESULT QueryService(REFGUID service, REFIID riid, void** object) = 0;

protected:
    ~IServiceProvider() = default;
};

// DOCHOSTUIFLAG
constexpr DWORD DOCHOSTUIFLAG_DIALOG = 0x00000001;
// Each flag is one bit, to be combined in DOCHOSTUIINFO::dwFlags: DIALOG, NO3DBORDER and SCROLL_NO
// give 0x1 | 0x4 | 0x8, which is 0xD.
constexpr DWORD DOCHOSTUIFLAG_DISABLE_HELP_MENU = 0x00000002;
constexpr DWORD DOCHOSTUIFLAG_NO3DBORDER = 0x00000004;
constexpr DWORD DOCHOSTUIFLAG_SCROLL_NO = 0x00000008;
constexpr DWORD DOCHOSTUIFLAG_DISABLE_SCRIPT_INACTIVE = 0x00000010;
constexpr DWORD DOCHOSTUIFLAG_OPENNEWWIN = 0x00000020;
constexpr DWORD DOCHOSTUIFLAG_DISABLE_OFFSCREEN = 0x00000040;
constexpr DWORD DOCHOSTUIFLAG_FLAT_SCROLLBAR = 0x00000080;
constexpr DWORD DOCHOSTUIFLAG_DIV_BLOCKDEFAULT = 0x00000100;
constexpr DWORD DOCHOSTUIFLAG_ACTIVATE_CLIENTHIT_ONLY = 0x00000200;
constexpr DWORD DOCHOSTUIFLAG_OVERRIDEBEHAVIORFACTORY = 0x00000400;
constexpr DWORD DOCHOSTUIFLAG_CODEPAGELINKEDFONTS = 0x00000800;
// This and the next flag ask for opposite things; with neither set, the host states no preference.
constexpr DWORD DOCHOSTUIFLAG_URL_ENCODING_DISABLE_UTF8 = 0x00001000;
constexpr DWORD DOCHOSTUIFLAG_URL_ENCODING_ENABLE_UTF8 = 0x00002000;
constexpr DWORD DOCHOSTUIFLAG_ENABLE_FORMS_AUTOCOMPLETE = 0x00004000;
// The values step from 0x4000 to 0x10000; bit 0x8000 has no name here.
constexpr DWORD DOCHOSTUIFLAG_ENABLE_INPLACE_NAVIGATION = 0x00010000;
constexpr DWORD DOCHOSTUIFLAG_IME_ENABLE_RECONVERSION = 0x00020000;
constexpr DWORD DOCHOSTUIFLAG_THEME = 0x00040000;
constexpr DWORD DOCHOSTUIFLAG_NOTHEME = 0x00080000;
constexpr DWORD DOCHOSTUIFLAG_NOPICS = 0x00100000;
constexpr DWORD DOCHOSTUIFLAG_NO3DOUTERBORDER = 0x00200000;
constexpr DWORD DOCHOSTUIFLAG_DISABLE_EDIT_NS_FIXUP = 0x00400000;
constexpr DWORD DOCHOSTUIFLAG_LOCAL_MACHINE_ACCESS_CHECK = 0x00800000;
constexpr DWORD DOCHOSTUIFLAG_DISABLE_UNTRUSTEDPROTOCOL = 0x01000000;
constexpr DWORD DOCHOSTUIFLAG_HOST_NAVIGATES = 0x02000000;
constexpr DWORD DOCHOSTUIFLAG_ENABLE_REDIRECT_NOTIFICATION = 0x04000000;
constexpr DWORD DOCHOSTUIFLAG_USE_WINDOWLESS_SELECTCONTROL = 0x08000000;
constexpr DWORD DOCHOSTUIFLAG_USE_WINDOWED_SELECTCONTROL = 0x10000000;
constexpr DWORD DOCHOSTUIFLAG_ENABLE_ACTIVEX_INACTIVATE_MODE = 0x20000000;
constexpr DWORD DOCHOSTUIFLAG_DPI_AWARE = 0x40000000;

// DOCHOSTUIDBLCLK
constexpr DWORD DOCHOSTUIDBLCLK_DEFAULT = 0;
// Unlike the flags above, these are alternatives, of which dwDoubleClick holds one.
constexpr DWORD DOCHOSTUIDBLCLK_SHOWPROPERTIES = 1;
constexpr DWORD DOCHOSTUIDBLCLK_SHOWCODE = 2;

// ShowContextMenu's menu ids
constexpr DWORD CONTEXT_MENU_DEFAULT = 0;

// The browser supplies the block and the host fills it in from GetHostInfo.
struct DOCHOSTUIINFO {
    ULONG cbSize;
    DWORD dwFlags;
    DWORD dwDoubleClick;
    // The browser frees this string and the next, so the host must allocate them with
    // CoTaskMemAlloc; null means none.
    OLECHAR* pchHostCss;
    OLECHAR* pchHostNS;
};

// Many of these methods answer a question through their result: S_OK says that the host has dealt
// with the matter, S_FALSE leaves it to the browser. A stub that returns S_OK throughout would
// therefore switch off default behaviour.
struct IDocHostUIHandler : IUnknown {
    // S_OK keeps the browser's own menu from appearing, even if the host shows nothing. The point
    // is in screen coordinates.
    virtual HRESULT ShowContextMenu(DWORD id, POINT* point, IUnknown* commandTarget, IDispatch* object) = 0;
    virtual HRESULT GetHostInfo(DOCHOSTUIINFO* info) = 0;
    virtual HRESULT ShowUI(DWORD id, IOleInPlaceActiveObject* activeObject, IOleCommandTarget* commandTarget,
                           IOleInPlaceFrame* frame, IOleInPlaceUIWindow* document) = 0;
    virtual HRESULT HideUI() = 0;
    virtual HRESULT UpdateUI() = 0;
    virtual HRESULT EnableModeless(BOOL enable) = 0;
    virtual HRESULT OnDocWindowActivate(BOOL activate) = 0;
    virtual HRESULT OnFrameWindowActivate(BOOL activate) = 0;
    virtual HRESULT ResizeBorder(const RECT* border, IOleInPlaceUIWindow* window, BOOL frameWindow) = 0;
    // S_OK means that the key was used up, S_FALSE that the browser should go on processing it.
    virtual HRESULT TranslateAccelerator(LPMSG message, const GUID* group, DWORD commandId) = 0;
    virtual HRESULT GetOptionKeyPath(LPOLESTR* key, DWORD reserved) = 0;
    virtual HRESULT GetDropTarget(IDropTarget* dropTarget, IDropTarget** replacement) = 0;
    // The object that page scripts see as window.external; their calls arrive through its
    // IDispatch. The browser releases the reference it is given.
    virtual HRESULT GetExternal(IDispatch** dispatch) = 0;
    // On S_OK the new address is in memory from CoTaskMemAlloc, which the browser frees; S_FALSE
    // means that the address stays as it was.
    virtual HRESULT TranslateUrl(DWORD translate, LPWSTR url, LPWSTR* translated) = 0;
    virtual HRESULT FilterDataObject(IDataObject* object, IDataObject** replacement) = 0;

protected:
    ~IDocHostUIHandler() = default;
};

// Adds its method after the inherited ones, so a pointer to it also serves wherever the base
// interface is expected.
struct IDocHostUIHandler2 : IDocHostUIHandler {
    virtual HRESULT GetOverrideKeyPath(LPOLESTR* key, DWORD reserved) = 0;

protected:
    ~IDocHostUIHandler2() = default;
};

struct IDocHostShowUI : IUnknown {
    // With S_OK the browser shows no box of its own and takes the result as the button chosen, so
    // the host must set it; S_FALSE brings up the browser's box.
    virtual HRESULT ShowMessage(HWND window, LPOLESTR text, LPOLESTR caption, DWORD type, LPOLESTR helpFile,
                                DWORD helpContext, LRESULT* result) = 0;
    // The mouse position is passed by value here, whereas ShowContextMenu passes a pointer.
    virtual HRESULT ShowHelp(HWND window, LPOLESTR helpFile, UINT command, DWORD data, POINT mouse,
                             IDispatch* object) = 0;

protected:
    ~IDocHostShowUI() = default;
};

struct IWindowForBindingUI : IUnknown {
    // The reason is the IID of the interface for which a window is wanted, so a host can answer
    // differently for each.
    virtual HRESULT GetWindow(REFGUID reason, HWND* window) = 0;

protected:
    ~IWindowForBindingUI() = default;
};

// The problems OnSecurityProblem is told of (WinINet error numbers).
constexpr DWORD ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;
constexpr DWORD ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
constexpr DWORD ERROR_INTERNET_INVALID_CA = 12045;
constexpr DWORD ERROR_INTERNET_SEC_INVALID_CERT = 12169;
constexpr DWORD ERROR_INTERNET_SEC_CERT_REVOKED = 12170;

// An implementer supplies GetWindow too, since this extends IWindowForBindingUI.
struct IHttpSecurity : IWindowForBindingUI {
    // The result decides how the request goes on: S_FALSE leaves the warning to a dialog, E_ABORT
    // ends the request.
    virtual HRESULT OnSecurityProblem(DWORD problem) = 0;

protected:
    // Protected and not virtual, so nobody can delete through an interface pointer; the
    // implementing class destroys itself from Release.
    ~IHttpSecurity() = default;
};

}  // namespace win

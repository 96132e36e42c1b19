// The embedded web browser: the built-in class CLSID_WebBrowser (created with CoCreateInstance)
// and what it answers: the IWebBrowser2 members that hosts call, the OLE embedding it is placed
// with (client site, in-place activation into a parent window), the connection point that sends
// DWebBrowserEvents2 to the host's sink, and the documents it shows (IHTMLDocument2, with the
// page's script object as an IDispatch over the page's functions). Pages are shown by the page
// program kes_htmlhost (WebKitGTK, needing an X display: the "Display" setting below or
// DISPLAY); the control window shows the page's picture.
//
// Settings, HKCU "Software\Kestrova\Platform\Browser": "Display" (REG_SZ, the X display),
// "Program" (REG_SZ, the page program's Linux path; default: kes_htmlhost beside the platform
// library), "CAFile" (REG_SZ, a PEM file of authorities trusted beside the system store) and
// "IgnoreCertificateErrors" (REG_DWORD, 1 turns certificate checks off). A host that trusts
// otherwise answers IKesBrowserTrust for its one control.
#pragma once
#include "platform/com/DocHost.h"

namespace win {

inline constexpr CLSID CLSID_WebBrowser = {0x8856F961, 0x340A, 0x11D0, {0xA9, 0x6B, 0x00, 0xC0, 0x4F, 0xD7, 0x05, 0xA2}};
inline constexpr IID IID_IWebBrowser2 = {0xD30C1661, 0xCDAF, 0x11D0, {0x8A, 0x3E, 0x00, 0xC0, 0x4F, 0xC9, 0xE2, 0x6E}};
inline constexpr IID DIID_DWebBrowserEvents2 = {0x34A715A0, 0x6587, 0x11D0, {0x92, 0x4A, 0x00, 0x20, 0xAF, 0xC7, 0xAC, 0x4D}};
inline constexpr IID IID_IHTMLDocument = {0x626FC520, 0xA41E, 0x11CF, {0xA7, 0x31, 0x00, 0xA0, 0xC9, 0x08, 0x26, 0x37}};
inline constexpr IID IID_IHTMLDocument2 = {0x332C4425, 0x26CB, 0x11D0, {0xB4, 0x83, 0x00, 0xC0, 0x4F, 0xD9, 0x01, 0x19}};
inline constexpr IID IID_IOleObject = {0x00000112, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IOleWindow = {0x00000114, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IConnectionPointContainer = {0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IConnectionPoint = {0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

// DWebBrowserEvents2 members sent to the sink.
constexpr DISPID DISPID_TITLECHANGE = 113;
constexpr DISPID DISPID_BEFORENAVIGATE2 = 250;
constexpr DISPID DISPID_NAVIGATECOMPLETE2 = 252;
constexpr DISPID DISPID_DOCUMENTCOMPLETE = 259;

constexpr LONG OLEIVERB_PRIMARY = 0;
constexpr LONG OLEIVERB_SHOW = -1;
constexpr LONG OLEIVERB_INPLACEACTIVATE = -5;
constexpr DWORD OLECLOSE_SAVEIFDIRTY = 0;
constexpr DWORD OLECLOSE_NOSAVE = 1;

constexpr HRESULT OLE_E_NOTRUNNING = static_cast<HRESULT>(0x80040005u);
constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200u);
constexpr DWORD ERROR_DEVICE_NOT_AVAILABLE = 4319;  // no X display for the page program
constexpr HRESULT CONNECT_E_ADVISELIMIT = static_cast<HRESULT>(0x80040201u);

struct IConnectionPointContainer;

// The members of IOleObject that a control container calls to embed the browser.
struct IOleObject : IUnknown {
    virtual HRESULT SetClientSite(IOleClientSite* site) = 0;
    virtual HRESULT GetClientSite(IOleClientSite** site) = 0;
    virtual HRESULT Close(DWORD saveOption) = 0;
    // OLEIVERB_INPLACEACTIVATE, OLEIVERB_SHOW or OLEIVERB_PRIMARY: the control window is made as
    // a child of parent over position (parent client coordinates) and the page program started.
    virtual HRESULT DoVerb(LONG verb, LPMSG message, IOleClientSite* activeSite, LONG index, HWND parent,
                           const RECT* position) = 0;

protected:
    ~IOleObject() = default;
};

struct IOleWindow : IUnknown {
    virtual HRESULT GetWindow(HWND* window) = 0;
    virtual HRESULT ContextSensitiveHelp(BOOL enterMode) = 0;

protected:
    ~IOleWindow() = default;
};

struct IConnectionPoint : IUnknown {
    virtual HRESULT GetConnectionInterface(IID* iid) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
    virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
    virtual HRESULT Unadvise(DWORD cookie) = 0;

protected:
    ~IConnectionPoint() = default;
};

// The member that finds a connection point (enumerating them is not offered).
struct IConnectionPointContainer : IUnknown {
    virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) = 0;

protected:
    ~IConnectionPointContainer() = default;
};

// The members of IHTMLDocument and IHTMLDocument2 that hosts read.
struct IHTMLDocument : IDispatch {
    virtual HRESULT get_Script(IDispatch** script) = 0;

protected:
    ~IHTMLDocument() = default;
};

struct IHTMLDocument2 : IHTMLDocument {
    virtual HRESULT get_title(BSTR* title) = 0;
    virtual HRESULT get_URL(BSTR* url) = 0;

protected:
    ~IHTMLDocument2() = default;
};

// The members of IWebBrowser2 that hosts call.
struct IWebBrowser2 : IDispatch {
    virtual HRESULT Navigate(BSTR url, VARIANT* flags, VARIANT* targetFrame, VARIANT* postData, VARIANT* headers) = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT get_Document(IDispatch** document) = 0;
    virtual HRESULT get_LocationURL(BSTR* url) = 0;
    virtual HRESULT get_Busy(VARIANT_BOOL* busy) = 0;
    virtual HRESULT Quit() = 0;
    // url: VT_BSTR, or a VT_BYREF | VT_VARIANT reference to one.
    virtual HRESULT Navigate2(VARIANT* url, VARIANT* flags, VARIANT* targetFrame, VARIANT* postData,
                              VARIANT* headers) = 0;

protected:
    ~IWebBrowser2() = default;
};

// The trust of one control: the browser asks its site's IServiceProvider for this service (and
// interface) as it starts its page program, before the first page. S_OK: these values replace
// the "CAFile" and "IgnoreCertificateErrors" settings for that control; any failure: the settings
// apply.
inline constexpr IID IID_IKesBrowserTrust = {0x7C41A2E9, 0x5D03, 0x4B8F, {0xA1, 0x6E, 0x29, 0xD4, 0x0B, 0x87, 0x3C, 0x52}};
struct IKesBrowserTrust : IUnknown {
    // caFile: a PEM file of authorities trusted beside the system store, in Windows form, null for
    // none (the caller frees it with SysFreeString); ignoreCertificateErrors: TRUE turns checks off.
    virtual HRESULT GetBrowserTrust(BSTR* caFile, BOOL* ignoreCertificateErrors) = 0;

protected:
    ~IKesBrowserTrust() = default;
};

// Shows an HTML text as the browser's document, relative links resolved against baseUrl (may be
// null): what a host does to show a page it holds in memory (a resource). E_NOINTERFACE for an
// object that is not this platform's browser.
HRESULT LoadHtmlIntoBrowser(IWebBrowser2* browser, LPCWSTR html, LPCWSTR baseUrl);

namespace detail {
HRESULT CreateWebBrowser(REFIID riid, void** object);
}

}  // namespace win

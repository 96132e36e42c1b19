// What an HTML host answers its embedded browser (the IDocHostUIHandler, IDocHostUIHandler2 and
// IDocHostShowUI calls, which its control site passes on), plus the two hooks of the program:
// the page's local commands and each finished document. Every answer here is the default; a
// dialog overrides what it needs.
#pragma once
#include "platform/com/DocHost.h"
#include "shared/devices/KSNamedValue.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSString.h"

class CKSHtmlHostHandlers {
public:
    explicit CKSHtmlHostHandlers(win::DWORD hostFlags) : m_dwHostFlags(hostFlags) {}
    CKSHtmlHostHandlers(const CKSHtmlHostHandlers&) = delete;
    CKSHtmlHostHandlers& operator=(const CKSHtmlHostHandlers&) = delete;

    virtual win::HRESULT OnDocWindowActivate(win::BOOL activate);
    virtual win::HRESULT EnableModeless(win::BOOL enable);
    virtual win::HRESULT FilterDataObject(win::IDataObject* object, win::IDataObject** replacement);
    virtual win::HRESULT OnFrameWindowActivate(win::BOOL activate);
    virtual win::HRESULT GetDropTarget(win::IDropTarget* dropTarget, win::IDropTarget** replacement);
    virtual win::HRESULT GetExternal(win::IDispatch** dispatch);
    virtual win::HRESULT GetHostInfo(win::DOCHOSTUIINFO* info);
    // "Software\Kestrova" in memory from CoTaskMemAlloc, which the caller frees.
    virtual win::HRESULT GetOptionKeyPath(win::LPOLESTR* key, win::DWORD reserved);
    virtual win::HRESULT HideUI();
    virtual win::HRESULT ResizeBorder(const win::RECT* border, win::IOleInPlaceUIWindow* window, win::BOOL frameWindow);
    virtual win::HRESULT ShowContextMenu(win::DWORD id, win::POINT* point, win::IUnknown* commandTarget,
                                         win::IDispatch* object);
    virtual win::HRESULT ShowUI(win::DWORD id, win::IOleInPlaceActiveObject* activeObject,
                                win::IOleCommandTarget* commandTarget, win::IOleInPlaceFrame* frame,
                                win::IOleInPlaceUIWindow* document);
    virtual win::HRESULT TranslateAccelerator(win::LPMSG message, const win::GUID* group, win::DWORD commandId);
    virtual win::HRESULT TranslateUrl(win::DWORD translate, win::LPWSTR url, win::LPWSTR* translated);
    virtual win::HRESULT UpdateUI();
    virtual win::HRESULT GetOverrideKeyPath(win::LPOLESTR* key, win::DWORD reserved);
    virtual win::HRESULT ShowHelp(win::HWND window, win::LPOLESTR helpFile, win::UINT command, win::DWORD data,
                                  win::POINT mouse, win::IDispatch* object);
    // The page's alert or confirm as a message box of its own (no owner window).
    virtual win::HRESULT ShowMessage(win::HWND window, win::LPOLESTR text, win::LPOLESTR caption, win::DWORD type,
                                     win::LPOLESTR helpFile, win::DWORD helpContext, win::LRESULT* result);
    // The commands of one "local_command=" address, in the order the control listed them.
    virtual void OnLocalCommand(CKSList<CKSNamedValue>& commands);
    virtual void OnDocumentLoaded();

    win::DWORD m_dwHostFlags;  // DOCHOSTUIFLAG bits
    // The control's own trust, set before it is made: with m_bOwnTrust the CA file (empty for
    // none, beside the system store) and the verification switch replace the platform's browser
    // settings for this control.
    bool m_bOwnTrust = false;
    CKSString m_strTrustCAFile;
    bool m_bIgnoreCertificateErrors = false;

protected:
    ~CKSHtmlHostHandlers() = default;  // a base of its host, never deleted through this
};

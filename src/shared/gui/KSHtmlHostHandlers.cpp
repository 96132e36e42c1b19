/*
 * Gives an embedded browser's host its default answers, so that a derived dialog overrides only
 * what it cares about. Calls this host takes no part in return E_NOTIMPL, while the notices to
 * hide or update the user interface are simply accepted. The calls are independent of each other
 * and need no order; the only member they read is m_dwHostFlags, which GetHostInfo passes on.
 */
#include "shared/gui/KSHtmlHostHandlers.h"

#include "platform/com/Com.h"
#include "platform/text/Printf.h"
#include "platform/ui/dialogs/MessageBox.h"

#include <cstring>
#include <string>

using namespace win;

HRESULT CKSHtmlHostHandlers::OnDocWindowActivate(BOOL) { return E_NOTIMPL; }

HRESULT CKSHtmlHostHandlers::EnableModeless(BOOL) { return E_NOTIMPL; }

HRESULT CKSHtmlHostHandlers::FilterDataObject(IDataObject*, IDataObject** replacement) {
    // Cleared even though the call is declined, so a caller that looks at the pointer finds null
    // and not a leftover value.
    if (replacement != nullptr) *replacement = nullptr;
    return E_NOTIMPL;
}

HRESULT CKSHtmlHostHandlers::OnFrameWindowActivate(BOOL) { return E_NOTIMPL; }

HRESULT CKSHtmlHostHandlers::GetDropTarget(IDropTarget*, IDropTarget**) { return E_NOTIMPL; }

HRESULT CKSHtmlHostHandlers::GetExternal(IDispatch** dispatch) {
    if (dispatch != nullptr) *dispatch = nullptr;
    return E_NOTIMPL;
}

HRESULT CKSHtmlHostHandlers::GetHostInfo(DOCHOSTUIINFO* info) {
    if (info == nullptr) return E_POINTER;
    // Only the flags and the double-click behaviour are written; the size and the remaining fields
    // keep the caller's values.
    info->dwFlags = m_dwHostFlags;
    info->dwDoubleClick = DOCHOSTUIDBLCLK_DEFAULT;
    return S_OK;
}

HRESULT CKSHtmlHostHandlers::GetOptionKeyPath(LPOLESTR* key, DWORD) {
    if (key == nullptr) return E_INVALIDARG;
    WCHAR path[128];
    swprintf_s(path, 128, u"Software\\%s", u"Kestrova");
    // Counts the terminating null: 17 characters and the null make 18 units, or 36 bytes.
    const std::size_t bytes = (std::char_traits<char16_t>::length(path) + 1) * sizeof(WCHAR);
    *key = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (*key == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*key, path, bytes);
    return S_OK;
}

HRESULT CKSHtmlHostHandlers::HideUI() { return S_OK; }

HRESULT CKSHtmlHostHandlers::ResizeBorder(const RECT*, IOleInPlaceUIWindow*, BOOL) { return E_NOTIMPL; }

HRESULT CKSHtmlHostHandlers::ShowContextMenu(DWORD, POINT*, IUnknown*, IDispatch*) { return E_NOTIMPL; }

HRESULT CKSHtmlHostHandlers::ShowUI(DWORD, IOleInPlaceActiveObject*, IOleCommandTarget*, IOleInPlaceFrame*,
                                    IOleInPlaceUIWindow*) {
    return E_NOTIMPL;
}

// S_FALSE says that the host did not handle the key, so the browser goes on to process it.
HRESULT CKSHtmlHostHandlers::TranslateAccelerator(LPMSG, const GUID*, DWORD) { return S_FALSE; }

HRESULT CKSHtmlHostHandlers::TranslateUrl(DWORD, LPWSTR, LPWSTR*) { return E_NOTIMPL; }

HRESULT CKSHtmlHostHandlers::UpdateUI() { return S_OK; }

HRESULT CKSHtmlHostHandlers::GetOverrideKeyPath(LPOLESTR*, DWORD) { return E_NOTIMPL; }

HRESULT CKSHtmlHostHandlers::ShowHelp(HWND, LPOLESTR, UINT, DWORD, POINT, IDispatch*) { return E_NOTIMPL; }

HRESULT CKSHtmlHostHandlers::ShowMessage(HWND, LPOLESTR text, LPOLESTR caption, DWORD type, LPOLESTR, DWORD,
                                         LRESULT* result) {
    // Blocks until the user answers. The value is the id of the pressed button, for example
    // IDCANCEL, and is how a page's confirm learns the choice.
    const int answer = MessageBoxW(nullptr, text, caption, type);
    if (result != nullptr) *result = answer;
    return S_OK;
}

// Does nothing, so a host without commands of its own simply ignores those a page sends.
void CKSHtmlHostHandlers::OnLocalCommand(CKSList<CKSNamedValue>&) {}

void CKSHtmlHostHandlers::OnDocumentLoaded() {}

/*
 * Serves a page's address, title and script object to COM callers through IHTMLDocument2. The
 * reference count starts at one for the creator, and the last Release deletes the object, whose
 * destructor gives up its reference to the script. SetTitle and get_title share a lock, so the
 * title can be replaced while another thread reads it. IDispatch calls by name or number find
 * nothing here; callers use the typed getters.
 */
#include "platform/com/HtmlDocument.h"

#include "platform/com/PageScript.h"

namespace win::detail {

HtmlDocument::HtmlDocument(std::shared_ptr<HtmlHostChannel> channel, std::u16string url, std::u16string title)
    : m_url(std::move(url)), m_title(std::move(title)), m_script(new PageScript(std::move(channel))) {}

HtmlDocument::~HtmlDocument() { m_script->Release(); }

void HtmlDocument::SetTitle(std::u16string title) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_title = std::move(title);
}

HRESULT HtmlDocument::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    // All four interfaces get the same pointer, so COM identity checks by IUnknown hold.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, IID_IHTMLDocument) ||
        IsEqualIID(riid, IID_IHTMLDocument2)) {
        *object = static_cast<IHTMLDocument2*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG HtmlDocument::AddRef() { return ++m_refs; }

ULONG HtmlDocument::Release() {
    // The result is kept in a local because m_refs is gone once delete has run.
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
}

HRESULT HtmlDocument::GetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
}

HRESULT HtmlDocument::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
    if (info) *info = nullptr;
    return E_NOTIMPL;
}

// The document is read through its interface, not by name.
HRESULT HtmlDocument::GetIDsOfNames(REFIID, LPOLESTR*, UINT count, LCID, DISPID* ids) {
    if (ids)
        for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
}

HRESULT HtmlDocument::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
    return DISP_E_MEMBERNOTFOUND;
}

HRESULT HtmlDocument::get_Script(IDispatch** script) {
    if (!script) return E_POINTER;
    // The caller gets a reference of its own and must release it.
    m_script->AddRef();
    *script = m_script;
    return S_OK;
}

HRESULT HtmlDocument::get_title(BSTR* title) {
    if (!title) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_lock);
    *title = SysAllocStringLen(m_title.data(), static_cast<UINT>(m_title.size()));
    return S_OK;
}

HRESULT HtmlDocument::get_URL(BSTR* url) {
    if (!url) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_lock);
    *url = SysAllocStringLen(m_url.data(), static_cast<UINT>(m_url.size()));
    return S_OK;
}

}  // namespace win::detail

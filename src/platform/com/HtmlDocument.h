// One finished document of the browser: its address and title (the title follows the page's
// changes) and the page's script object.
#pragma once
#include "platform/com/HtmlHostChannel.h"
#include "platform/com/WebBrowser.h"

#include <memory>
#include <mutex>
#include <string>

namespace win::detail {

// Lives on the heap: the private destructor leaves Release as the way for holders to end it, so it
// cannot be a local variable or be deleted from outside.
class HtmlDocument final : public IHTMLDocument2 {
public:
    HtmlDocument(std::shared_ptr<HtmlHostChannel> channel, std::u16string url, std::u16string title);
    void SetTitle(std::u16string title);

    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override;
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID locale, DISPID* ids) override;
    HRESULT Invoke(DISPID id, REFIID riid, LCID locale, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, UINT* argumentError) override;
    HRESULT get_Script(IDispatch** script) override;
    HRESULT get_title(BSTR* title) override;
    HRESULT get_URL(BSTR* url) override;

private:
    ~HtmlDocument();

    // Starts at one, so the creator already holds a reference and needs no AddRef of its own.
    std::atomic<ULONG> m_refs{1};
    // Guards m_title, which SetTitle may replace while get_title copies it.
    std::mutex m_lock;
    std::u16string m_url;
    std::u16string m_title;
    // One reference is held from construction to destruction. The pointer does not change in
    // between, so get_Script reads it without the lock.
    IDispatch* m_script = nullptr;
};

}  // namespace win::detail

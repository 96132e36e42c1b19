// The page's script object: an IDispatch whose names are the page's global functions, looked
// up and called in the page program; string arguments (and SAFEARRAYs of them, passed as one
// array) go in, a string result comes back.
#pragma once
#include "platform/com/Dispatch.h"
#include "platform/com/HtmlHostChannel.h"

#include <memory>
#include <string>
#include <vector>

namespace win::detail {

// A JavaScript string literal holding the text, every character outside printable ASCII
// escaped, so that no text can end the literal.
std::string JsStringLiteral(std::u16string_view text);

class PageScript final : public IDispatch {
public:
    explicit PageScript(std::shared_ptr<HtmlHostChannel> channel);

    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override;
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID locale, DISPID* ids) override;
    HRESULT Invoke(DISPID id, REFIID riid, LCID locale, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, UINT* argumentError) override;

private:
    ~PageScript() = default;

    std::atomic<ULONG> m_refs{1};
    std::weak_ptr<HtmlHostChannel> m_channel;
    std::vector<std::u16string> m_names;  // DISPID n is m_names[n - 1]
};

}  // namespace win::detail

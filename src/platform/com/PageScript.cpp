/*
 * Offers the global functions of a loaded page as a late-bound IDispatch. A caller first turns a
 * function name into a DISPID and then invokes that DISPID; both steps build JavaScript source and
 * run it through the page's channel. Arguments are written into that source as literals, and the
 * answer comes back as a kind and a text. The channel is held weakly, so this object does not keep
 * it alive, and a lookup or call that finds it gone fails with RPC_E_DISCONNECTED.
 */
#include "platform/com/PageScript.h"

#include "platform/text/Text.h"

#include <cstdio>

namespace win::detail {

std::string JsStringLiteral(std::u16string_view text) {
    std::string out = "\"";
    for (char16_t c : text) {
        if (c >= 0x20 && c < 0x7F && c != u'"' && c != u'\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
            out += escape;
        }
    }
    return out + "\"";
}

namespace {

// One argument as a script value; false for a type the page cannot take.
bool ArgumentText(const VARIANT& v, std::string& out) {
    const VARIANT* value = &v;
    if (value->vt == (VT_BYREF | VT_VARIANT)) {
        if (!value->pvarVal) return false;
        value = value->pvarVal;
    }
    switch (value->vt) {
    case VT_EMPTY: out = "undefined"; return true;
    case VT_NULL: out = "null"; return true;
    // A null BSTR is a valid empty text, so it must not reach string_view as a null pointer.
    // Taking the length from the BSTR keeps zero characters inside the text.
    case VT_BSTR: out = JsStringLiteral(std::u16string_view(value->bstrVal ? value->bstrVal : u"", SysStringLen(value->bstrVal))); return true;
    case VT_BYREF | VT_BSTR:
        if (!value->pbstrVal) return false;
        out = JsStringLiteral(std::u16string_view(*value->pbstrVal ? *value->pbstrVal : u"", SysStringLen(*value->pbstrVal)));
        return true;
    case VT_I4: out = std::to_string(value->lVal); return true;
    case VT_I2: out = std::to_string(value->iVal); return true;
    case VT_BOOL: out = value->boolVal ? "true" : "false"; return true;
    case VT_ARRAY | VT_BSTR: {
        SAFEARRAY* a = value->parray;
        if (!a || SafeArrayGetDim(a) != 1) return false;
        // Bounds 0 and 2 give three literals joined by commas; an upper bound below the lower one
        // skips the loop and gives "[]".
        LONG low = 0, high = -1;
        SafeArrayGetLBound(a, 1, &low);
        SafeArrayGetUBound(a, 1, &high);
        out = "[";
        for (LONG i = low; i <= high; ++i) {
            BSTR element = nullptr;
            if (FAILED(SafeArrayGetElement(a, &i, &element))) return false;
            if (i > low) out += ",";
            out += JsStringLiteral(std::u16string_view(element ? element : u"", SysStringLen(element)));
            SysFreeString(element);
        }
        out += "]";
        return true;
    }
    default: return false;
    }
}

}  // namespace

PageScript::PageScript(std::shared_ptr<HtmlHostChannel> channel) : m_channel(std::move(channel)) {}

HRESULT PageScript::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
        *object = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG PageScript::AddRef() { return ++m_refs; }

ULONG PageScript::Release() {
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
}

HRESULT PageScript::GetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
}

HRESULT PageScript::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
    if (info) *info = nullptr;
    return E_NOTIMPL;
}

HRESULT PageScript::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    if (!names || !ids) return E_POINTER;
    if (count == 0) return E_INVALIDARG;
    // Done before the checks below, so that every failure from here on leaves DISPID_UNKNOWN in
    // all the entries.
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    if (count > 1) return DISP_E_UNKNOWNNAME;  // functions have no named arguments
    auto channel = m_channel.lock();
    if (!channel || !names[0]) return channel ? DISP_E_UNKNOWNNAME : RPC_E_DISCONNECTED;
    const std::u16string name(names[0]);
    HtmlHostChannel::ScriptAnswer answer;
    // The name goes in as an escaped property key, not as code, so any text can be asked for.
    const HRESULT hr = channel->RunScript("(typeof window[" + JsStringLiteral(name) + "] === \"function\") ? \"1\" : \"0\"", answer);
    if (FAILED(hr)) return hr;
    if (answer.kind != "string" || answer.text != "1") return DISP_E_UNKNOWNNAME;
    // Names are appended and not removed, so an id given out earlier keeps its meaning, and asking
    // for the same name again gives the same id.
    for (std::size_t n = 0; n < m_names.size(); ++n)
        if (m_names[n] == name) {
            ids[0] = static_cast<DISPID>(n + 1);
            return S_OK;
        }
    m_names.push_back(name);
    ids[0] = static_cast<DISPID>(m_names.size());
    return S_OK;
}

HRESULT PageScript::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO* exception, UINT* argumentError) {
    if (id < 1 || static_cast<std::size_t>(id) > m_names.size()) return DISP_E_MEMBERNOTFOUND;
    if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
    if (params && params->cNamedArgs > 0) return DISP_E_PARAMNOTFOUND;
    auto channel = m_channel.lock();
    if (!channel) return RPC_E_DISCONNECTED;
    // The function is fetched again at call time, because the page may have replaced or removed it
    // since the DISPID was given out.
    std::string call = "(function(){var f=window[" + JsStringLiteral(m_names[static_cast<std::size_t>(id) - 1]) +
                       "];if(typeof f!==\"function\")throw new TypeError(\"not a function\");return f(";
    const UINT count = params ? params->cArgs : 0;
    if (count > 0 && !params->rgvarg) return E_INVALIDARG;
    for (UINT i = 0; i < count; ++i) {
        // With three arguments, i = 0 reads rgvarg[2], the first one of the call. A mismatch is
        // reported by its place in rgvarg, not by its place in the script.
        const UINT at = count - 1 - i;  // the arguments come last first
        std::string text;
        if (!ArgumentText(params->rgvarg[at], text)) {
            if (argumentError) *argumentError = at;
            return DISP_E_TYPEMISMATCH;
        }
        if (i > 0) call += ",";
        call += text;
    }
    call += ");})()";
    HtmlHostChannel::ScriptAnswer answer;
    const HRESULT hr = channel->RunScript(call, answer);
    if (FAILED(hr)) return hr;
    if (answer.kind == "error") {
        if (exception) {
            *exception = EXCEPINFO{};
            exception->scode = DISP_E_EXCEPTION;
            exception->bstrDescription = SysAllocString(Utf8ToUtf16(answer.text).c_str());
        }
        return DISP_E_EXCEPTION;
    }
    if (result) {
        // An answer that is not a string leaves the result VT_EMPTY, and the call still succeeds.
        VariantInit(result);
        if (answer.kind == "string") {
            const std::u16string text = Utf8ToUtf16(answer.text);
            result->vt = VT_BSTR;
            result->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        }
    }
    return S_OK;
}

}  // namespace win::detail

// Text crossings between the system's wide strings and xmlrpc-c: member names go in the thread's
// ANSI code page, string values as UTF-8. Internal to the XML-RPC wrappers.
#pragma once
#include "platform/rt/WinTypes.h"
#include "platform/text/Text.h"
#include "shared/broker/rpc/KSRpcXml.h"
#include "shared/foundation/KSString.h"

#include <xmlrpc-c/base.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace kes::rpc {

inline std::string ToCodePage(win::UINT codePage, const win::WCHAR* text) {
    if (!text || !*text) return {};
    const int needed = win::WideCharToMultiByte(codePage, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 1) return {};
    std::string out(static_cast<std::size_t>(needed), '\0');
    win::WideCharToMultiByte(codePage, 0, text, -1, out.data(), needed, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(needed - 1));
    return out;
}

inline CKSString FromCodePage(win::UINT codePage, const char* text, int bytes = -1) {
    if (!text || bytes == 0 || (bytes < 0 && !*text)) return CKSString();
    const int needed = win::MultiByteToWideChar(codePage, 0, text, bytes, nullptr, 0);
    if (needed <= 0) return CKSString();
    std::u16string out(static_cast<std::size_t>(needed), u'\0');
    win::MultiByteToWideChar(codePage, 0, text, bytes, out.data(), needed);
    if (bytes < 0) out.resize(out.size() - 1);  // the terminator was converted too
    return CKSString(out);
}

inline std::string NameToAnsi(const win::WCHAR* name) { return ToCodePage(win::CP_THREAD_ACP, name); }
inline CKSString NameFromAnsi(const char* name) { return FromCodePage(win::CP_THREAD_ACP, name); }
// String values in the library's form of characters beyond U+FFFF (see KSRpcXml.h).
inline std::string ToUtf8(const win::WCHAR* text) {
    if (!text || !*text) return {};
    return win::Utf16ToUtf8(TextToLibrary(text));
}
inline CKSString FromUtf8(const char* text, int bytes = -1) {
    if (!text || bytes == 0 || (bytes < 0 && !*text)) return CKSString();
    const std::string_view utf8 = bytes < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(bytes));
    std::u16string wide = win::Utf8ToUtf16(utf8);
    std::u16string mapped = TextFromLibrary(wide);
    CKSString out(mapped);
    // The text may be a secret: no copy of it stays behind.
    std::fill(wide.begin(), wide.end(), u'\0');
    std::fill(mapped.begin(), mapped.end(), u'\0');
    return out;
}

// A fault environment that cleans itself up.
struct Env {
    xmlrpc_env env;
    Env() { xmlrpc_env_init(&env); }
    ~Env() { xmlrpc_env_clean(&env); }
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;
    xmlrpc_env* operator&() { return &env; }
    bool Failed() const { return env.fault_occurred != 0; }
    CKSString Text() const { return FromUtf8(env.fault_string); }
    int Code() const { return env.fault_code; }
};

// Lets a wrapper record a fault of its own making (a missing struct) like a library fault.
inline void SetFault(xmlrpc_env* env, int code, const char* text) { xmlrpc_env_set_fault(env, code, text); }

}  // namespace kes::rpc

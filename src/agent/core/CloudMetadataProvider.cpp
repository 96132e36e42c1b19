/*
 * Reads a provider's items one by one over plain HTTP. QueryAll walks the item map and calls Query
 * for each path that is set. Query returns the text or an empty string and leaves the reason in
 * m_status and m_errorText, which therefore describe the failure that ended a run early.
 */
#include "agent/core/CloudMetadataProvider.h"

#include "platform/text/Text.h"
#include "shared/broker/transport/KSHttp.h"

CloudMetadataProvider::CloudMetadataProvider(const win::WCHAR* name, const win::WCHAR* host)
    : m_name(name), m_host(host) {}

void CloudMetadataProvider::QueryAll(std::map<CKSString, CKSString>& result) {
    result.clear();
    m_status = 0;
    m_errorText.Empty();
    for (const auto& [item, path] : m_items) {
        if (path.IsEmpty()) continue;
        CKSString answer = Query(m_host, path, m_requestHeaders);
        // A silent service thus costs one timeout rather than one for each item. What was stored
        // before stays: if the third item fails, the first two remain in the result.
        if (answer.IsEmpty()) return;
        result[item] = answer;
    }
}

CKSString CloudMetadataProvider::Query(const CKSString& host, const CKSString& path,
                                       const std::map<std::string, std::string>& headers) {
    CKSHttp http("KestrovaAgent", 0);
    http.SetUseSsl(false);
    for (const auto& [name, value] : headers) http.m_extraHeaders[name] = value;
    http.m_useTimeout = true;
    http.m_timeout = kTimeoutSeconds;
    const std::string narrowHost = win::Utf16ToUtf8(static_cast<const win::WCHAR*>(host));
    const std::string narrowPath = win::Utf16ToUtf8(static_cast<const win::WCHAR*>(path));
    std::uint64_t length = 0;
    const char* body = http.Get(narrowHost.c_str(), narrowPath.c_str(), kPort, &length, false, true, nullptr, nullptr,
                                false);
    if (!body) {
        m_status = http.GetErrorCode();
        m_errorText.Format(u"Unable to get metadata item '%s%s', %s", static_cast<const win::WCHAR*>(host),
                           static_cast<const win::WCHAR*>(path),
                           static_cast<const win::WCHAR*>(http.GetErrorText()));
        return CKSString();
    }
    // The system code page is UTF-8 here.
    CKSString answer(body, static_cast<int>(length));
    // The answer already holds its own converted text, so the response can go before the trimming.
    http.FreeResponse();
    answer.Trim();
    if (answer.IsEmpty()) {
        // A body did arrive, so this status is set here rather than taken from the HTTP client.
        m_status = 2;
        m_errorText.Format(u"Metadata item '%s%s' is empty", static_cast<const win::WCHAR*>(host),
                           static_cast<const win::WCHAR*>(path));
    }
    return answer;
}

// One cloud provider's instance-metadata service: where it is, the headers it wants and the
// path of each item it offers.
#pragma once
#include "shared/foundation/KSString.h"

#include <cstdint>
#include <map>
#include <string>

class CloudMetadataProvider {
public:
    using ItemMap = std::map<CKSString, CKSString>;  // item name -> path (empty: not offered)

    CloudMetadataProvider(const win::WCHAR* name, const win::WCHAR* host);

    // Asks for the items in item-name order and stops at the first empty answer.
    void QueryAll(std::map<CKSString, CKSString>& result);
    // One GET on port 80; the trimmed answer, empty on failure or for a blank answer.
    CKSString Query(const CKSString& host, const CKSString& path, const std::map<std::string, std::string>& headers);

    CKSString m_name;
    std::map<std::string, std::string> m_requestHeaders;
    CKSString m_host;
    ItemMap m_items;
    std::int32_t m_status = 0;  // 0 before a query, 2 after a blank answer, else the HTTP client's error
    CKSString m_errorText;

    // Connecting and every wait for data are bounded by this, in seconds.
    static constexpr unsigned kTimeoutSeconds = 1;
    static constexpr unsigned short kPort = 80;
};

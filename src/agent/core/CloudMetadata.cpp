/*
 * Builds a fixed, ordered list of metadata providers and asks them in turn until one yields
 * something. Construction only fills in the request tables; the network is touched in Retrieve,
 * which hands its result map to one provider's QueryAll after another and stops at the first that
 * leaves it non-empty. QueryAll clears the map first, so a result never mixes two clouds.
 */
#include "agent/core/CloudMetadata.h"

#include "platform/text/Text.h"
#include "shared/logging/Log.h"

namespace {

const win::WCHAR* OrDefault(const win::WCHAR* endpoint, const win::WCHAR* fallback) {
    return endpoint && *endpoint ? endpoint : fallback;
}

}  // namespace

CloudMetadata::CloudMetadata(const win::WCHAR* awsEndpoint, const win::WCHAR* googleCloudEndpoint) {
    CloudMetadataProvider aws(u"AWS", OrDefault(awsEndpoint, kDefaultAwsEndpoint));
    aws.m_requestHeaders["Host"] = win::Utf16ToUtf8(static_cast<const win::WCHAR*>(aws.m_host));
    aws.m_items[INSTANCE_ID] = u"/latest/meta-data/instance-id";
    aws.m_items[LOCAL_HOSTNAME] = u"/latest/meta-data/local-hostname";
    aws.m_items[LOCAL_IP] = u"/latest/meta-data/local-ipv4";
    aws.m_items[PUBLIC_HOSTNAME] = u"/latest/meta-data/public-hostname";
    aws.m_items[PUBLIC_IP] = u"/latest/meta-data/public-ipv4";
    m_providers.push_back(aws);

    CloudMetadataProvider google(u"GoogleCloud", OrDefault(googleCloudEndpoint, kDefaultGoogleCloudEndpoint));
    google.m_requestHeaders["Host"] = win::Utf16ToUtf8(static_cast<const win::WCHAR*>(google.m_host));
    google.m_requestHeaders["Metadata-Flavor"] = "Google";
    google.m_items[INSTANCE_ID] = u"/computeMetadata/v1/instance/id";
    google.m_items[LOCAL_IP] = u"/computeMetadata/v1/instance/network-interfaces/0/ip";
    google.m_items[PUBLIC_IP] = u"/computeMetadata/v1/instance/network-interfaces/0/access-configs/0/external-ip";
    // QueryAll skips empty paths, so these two neither cost a request nor end the run as an empty
    // answer would.
    google.m_items[LOCAL_HOSTNAME] = CKSString();
    google.m_items[PUBLIC_HOSTNAME] = CKSString();
    m_providers.push_back(google);
}

void CloudMetadata::Retrieve() {
    for (const CloudMetadataProvider& provider : m_providers) {
        // The copy takes the status and error text of the run, so the list that GetProviders
        // returns stays as constructed.
        CloudMetadataProvider working = provider;
        working.m_status = 0;
        working.m_errorText.Empty();
        working.QueryAll(m_result);
        // One item is enough: a provider that failed partway still wins with what it gave before.
        if (!m_result.empty()) {
            kes::Log::Dig(u"Found '{}' metadata", working.m_name);
            for (const auto& [name, value] : m_result) kes::Log::Dig(u"'{}'->'{}'", name, value);
            return;
        }
        kes::Log::Dig(u"'{}' metadata is not acessible ({})", working.m_name, working.m_status);
    }
}

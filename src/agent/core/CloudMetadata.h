// The cloud identity of the desktop: up to five items from the instance-metadata service of the
// first known cloud provider that answers, read once per agent start.
#pragma once
#include "agent/core/CloudMetadataProvider.h"
#include "shared/foundation/KSString.h"

#include <map>
#include <vector>

class CloudMetadata {
public:
    // Each provider's well-known instance-metadata endpoint, used when no setting names another.
    static constexpr const win::WCHAR* kDefaultAwsEndpoint = u"169.254.169.254";
    static constexpr const win::WCHAR* kDefaultGoogleCloudEndpoint = u"metadata.google.internal";

    // Empty or null endpoints take the defaults.
    explicit CloudMetadata(const win::WCHAR* awsEndpoint = nullptr, const win::WCHAR* googleCloudEndpoint = nullptr);

    // Fills the result from the first provider that yields at least one item.
    void Retrieve();

    const std::map<CKSString, CKSString>& GetResult() const { return m_result; }
    const std::vector<CloudMetadataProvider>& GetProviders() const { return m_providers; }

    CKSString PUBLIC_IP = u"PUBLIC_IP";
    CKSString LOCAL_IP = u"LOCAL_IP";
    CKSString PUBLIC_HOSTNAME = u"PUBLIC_HOSTNAME";
    CKSString LOCAL_HOSTNAME = u"LOCAL_HOSTNAME";
    CKSString INSTANCE_ID = u"INSTANCE_ID";

private:
    std::map<CKSString, CKSString> m_result;
    std::vector<CloudMetadataProvider> m_providers;
};

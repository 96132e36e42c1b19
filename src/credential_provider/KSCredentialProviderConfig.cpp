#include "credential_provider/KSCredentialProviderConfig.h"

#include "platform/ui/window/SystemMetrics.h"

namespace {
constexpr const win::WCHAR* kLogFileName = u"KSLogon.log";
}

CKSCredentialProviderConfig::CKSCredentialProviderConfig()
    : CKSServiceConfig(kLogFileName, false, 0, true), CKSConnectConfig(kLogFileName, false, 0, true) {
    m_remoteSession = win::GetSystemMetrics(win::SM_REMOTESESSION) != 0;
    m_wrappedClsid = HasAgentKey() ? CKSServiceConfig::GetCredentialProviderGUID()
                                   : CKSConnectConfig::GetCredentialProviderGUID();
}

CKSConfig& CKSCredentialProviderConfig::LogSettings() {
    if (HasAgentKey()) return static_cast<CKSServiceConfig&>(*this);
    return static_cast<CKSConnectConfig&>(*this);
}

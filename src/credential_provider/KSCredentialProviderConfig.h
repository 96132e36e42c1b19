// The credential provider's settings: the agent's and the client's, read once when LogonUI
// loads the library, and the sign-on mode they make.
#pragma once
#include "agent/core/settings/KSServiceConfig.h"
#include "shared/foundation/KSConnectConfig.h"

// The provider's own class.
inline constexpr win::GUID CLSID_KSCredentialProvider = {
    0xFBB84E18, 0x4558, 0x4834, {0x9B, 0x97, 0x36, 0x73, 0xE3, 0x07, 0xBD, 0x90}};

class CKSCredentialProviderConfig : public CKSServiceConfig, public CKSConnectConfig {
public:
    // Opens both keys for reading only; a missing key turns its sign-on mode off.
    CKSCredentialProviderConfig();

    bool HasAgentKey() const { return CKSServiceConfig::m_hKey != nullptr; }
    bool HasClientKey() const { return CKSConnectConfig::m_hKey != nullptr; }
    bool AgentSignOnSetting() const { return CKSServiceConfig::m_signOnEnabled; }
    bool ClientSignOnSetting() const { return CKSConnectConfig::m_signOnEnabled; }

    // Agent sign-on: the agent is installed, its sign-on is on, and this is no remote session.
    bool IsAgentSignOn() const { return HasAgentKey() && AgentSignOnSetting() && !m_remoteSession; }
    bool IsClientSignOn() const { return HasClientKey() && ClientSignOnSetting(); }
    // Wrapping: our own tiles over the wrapped provider's; otherwise pass-through.
    bool IsWrapping() const { return IsClientSignOn() ? !m_remoteSession : IsAgentSignOn(); }

    // The settings whose log values the module's log takes: the agent's when installed.
    CKSConfig& LogSettings();

    bool m_remoteSession = false;
    win::GUID m_wrappedClsid{};
};

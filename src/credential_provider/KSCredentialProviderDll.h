// The credential provider's module object: made when LogonUI loads the library and destroyed
// when it unloads it. It holds the configuration and the log, and what every provider object
// shares: the usage scenario and what was learned of the wrapped provider's fields.
#pragma once
#include "credential_provider/KSCredentialProviderConfig.h"
#include "platform/credprov/CredentialProvider.h"
#include "shared/logging/KSLog.h"

#include <atomic>
#include <memory>
#include <mutex>

class CKSLoginListener;

class CKSCredentialProviderDll {
public:
    CKSCredentialProviderDll();
    ~CKSCredentialProviderDll();
    CKSCredentialProviderDll(const CKSCredentialProviderDll&) = delete;
    CKSCredentialProviderDll& operator=(const CKSCredentialProviderDll&) = delete;

    CKSCredentialProviderConfig& Config() { return *m_config; }

    // The current login listener (agent sign-on only), or none.
    std::shared_ptr<CKSLoginListener> Listener();
    // Stops and lets go of the current listener, then makes `next` the current one.
    void ReplaceListener(std::shared_ptr<CKSLoginListener> next);

    std::unique_ptr<CKSCredentialProviderConfig> m_config;
    std::unique_ptr<CKSLog> m_log;

    // From the wrapped provider's field descriptors.
    CKSString m_domainLabel;
    win::DWORD m_userNameIndex = 0;
    win::DWORD m_passwordIndex = 0;
    win::DWORD m_domainIndex = 0;

    // From the last SetUsageScenario.
    std::atomic<win::CREDENTIAL_PROVIDER_USAGE_SCENARIO> m_scenario{win::CPUS_INVALID};
    std::atomic<win::DWORD> m_scenarioFlags{0};

private:
    void StartLog();

    std::mutex m_listenerLock;
    std::shared_ptr<CKSLoginListener> m_listener;
};

// The one module object and the library's own module handle (kept by the entry point).
CKSCredentialProviderDll& KSCredentialProviderDll();
extern win::HMODULE g_hCredentialProviderModule;

// The module reference count: every provider, credential and filter object and every server
// lock holds one; the library may be unloaded at 0.
win::LONG KSModuleAddRef();
win::LONG KSModuleRelease();
win::LONG KSModuleCount();

// The text of a class id, braced, for log lines.
CKSString KSGuidText(const win::GUID& guid);

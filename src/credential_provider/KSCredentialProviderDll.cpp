#include "credential_provider/KSCredentialProviderDll.h"

#include "credential_provider/KSLoginListener.h"
#include "platform/com/Com.h"
#include "shared/logging/Log.h"

#include <exception>

namespace {

constexpr win::DWORD kEventLogMask = 142;
std::atomic<win::LONG> g_moduleCount{0};

}  // namespace

win::HMODULE g_hCredentialProviderModule = nullptr;

CKSCredentialProviderDll::CKSCredentialProviderDll() {
    // Made while the library loads: nothing may escape into the loader.
    try {
        m_config = std::make_unique<CKSCredentialProviderConfig>();
        StartLog();
        CKSCredentialProviderConfig& config = *m_config;
        kes::Log::Trc(u"Running in Connection Broker mode");
        kes::Log::Trc(config.m_remoteSession ? u"Remote Desktop process" : u"Console session process");
        kes::Log::Inf(u"Server Side SSO {} enabled", config.IsAgentSignOn() ? u"is" : u"is not");
        kes::Log::Inf(u"Client Side SSO {} enabled", config.IsClientSignOn() ? u"is" : u"is not");
        kes::Log::Inf(u"Wrapped credential provider guid({})", KSGuidText(config.m_wrappedClsid));
    } catch (const std::exception& e) {
        kes::Log::Err(u"Credential provider set-up failed: {}", e.what());
    } catch (...) {
        kes::Log::Err(u"Credential provider set-up failed");
    }
}

CKSCredentialProviderDll::~CKSCredentialProviderDll() {
    try {
        ReplaceListener(nullptr);
        if (m_log) m_log->Close();
        m_log.reset();
        m_config.reset();
    } catch (...) {
    }
}

void CKSCredentialProviderDll::StartLog() {
    CKSConfig& settings = m_config->LogSettings();
    m_log = std::make_unique<CKSLog>(settings.m_logFilePath, CKSLog::MaxFileSizeFromMegabytes(settings.GetTraceFileSize()),
                                     settings.GetTraceLevel(), settings.m_shortName,
                                     static_cast<int>(settings.GetLogNumberOfFilesToKeep()), nullptr,
                                     static_cast<int>(settings.GetLogBackupFrequency()), settings.GetLogBackupTime(), 0,
                                     kEventLogMask, static_cast<int>(settings.GetLogTimeZone()));
    m_log->SetArchiveType(static_cast<int>(settings.GetLogArchiveType()));
    m_log->Start(u"Kestrova Credential Provider", u"2024.1.4.0", (settings.m_traceLevel & CKSLog::kOverwrite) != 0,
                 nullptr);
    m_log->LogSystemInfo();
}

std::shared_ptr<CKSLoginListener> CKSCredentialProviderDll::Listener() {
    std::lock_guard<std::mutex> guard(m_listenerLock);
    return m_listener;
}

void CKSCredentialProviderDll::ReplaceListener(std::shared_ptr<CKSLoginListener> next) {
    std::shared_ptr<CKSLoginListener> previous;
    {
        std::lock_guard<std::mutex> guard(m_listenerLock);
        previous = std::move(m_listener);
    }
    if (previous) previous->Stop();  // outside the lock: the thread may be in a provider call
    previous.reset();
    std::lock_guard<std::mutex> guard(m_listenerLock);
    m_listener = std::move(next);
}

CKSCredentialProviderDll& KSCredentialProviderDll() {
    static CKSCredentialProviderDll module;
    return module;
}


win::LONG KSModuleAddRef() { return ++g_moduleCount; }
win::LONG KSModuleRelease() { return --g_moduleCount; }
win::LONG KSModuleCount() { return g_moduleCount.load(); }

CKSString KSGuidText(const win::GUID& guid) {
    win::WCHAR text[39] = {};
    win::StringFromGUID2(guid, text, 39);
    return CKSString(text);
}

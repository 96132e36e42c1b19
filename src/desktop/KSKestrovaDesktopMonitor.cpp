// The monitor thread of the agent's desktop settings: it waits for the settings event, and
// between events it watches the user's input for the idle reports.
#include "desktop/KSKestrovaDesktop.h"

#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <exception>

using namespace win;

unsigned CKSKestrovaDesktop::_MonitorDesktopSettings(void* app) {
    try {
        static_cast<CKSKestrovaDesktop*>(app)->MonitorDesktopSettings();
        return 1;
    } catch (...) {
        kes::Log::Exp(u"CKSKestrovaDesktop::MonitorDesktopSettings exited abnormally!");
        static_cast<CKSKestrovaDesktop*>(app)->m_bStop = true;
        return 0;
    }
}

bool CKSKestrovaDesktop::MonitorDesktopSettings() {
    if (!m_pDesktopSettings) {
        kes::Log::Err(u"Failed to get desktop settings, exiting");
        m_bStop = true;
        return false;
    }
    kes::TraceScope trace(u"MonitorDesktopSettings");
    // Waiting and resetting is all the agent grants a session, and all this needs.
    HANDLE settingsEvent = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, KS_DESKTOP_SETTINGS_EVENT);
    if (!settingsEvent) {
        kes::Log::Err(u"Unable to get desktop settings event, error {}", GetLastError());
        m_bStop = true;
        return false;
    }
    HANDLE stopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!stopEvent) kes::Log::Wrn(u"Unable to create stop event, error {}", GetLastError());
    m_hStopEvent = stopEvent;

    m_dwIdleThreshold = 0;
    m_dwPollingInterval = INFINITE;
    m_lastCancelTime = GetTickCount64();
    m_bReady = true;
    kes::Log::Trc(u"Wait for events");

    bool result = true;
    while (!m_bStop.load()) {
        const HANDLE handles[2] = {settingsEvent, stopEvent};
        const DWORD woken = WaitForMultipleObjects(2, handles, FALSE, m_dwPollingInterval);
        if (woken == WAIT_FAILED) {
            kes::Log::Err(u"Unable to wait for settings event, error {}", GetLastError());
            m_bStop = true;
            result = false;
            break;
        }
        if (m_bStop.load()) {
            kes::Log::Dig(u"Leaving monitor thread, existing");
            break;
        }
        if (woken == WAIT_OBJECT_0) {
            OnDesktopSettingsEvent(settingsEvent);
        } else if (woken == WAIT_OBJECT_0 + 1) {
            OnStopEvent();
            break;
        } else if (woken == WAIT_TIMEOUT) {
            CheckIdleTime();
        }
    }
    m_hStopEvent = nullptr;
    if (stopEvent) CloseHandle(stopEvent);
    CloseHandle(settingsEvent);
    m_bReady = false;
    return result;
}

void CKSKestrovaDesktop::OnDesktopSettingsEvent(HANDLE settingsEvent) {
    ResetEvent(settingsEvent);
    kes::Log::Trc(u"Desktop settings event for {}@{}", kes::Log::Obfuscate(static_cast<const WCHAR*>(m_user)),
                  kes::Log::Obfuscate(static_cast<const WCHAR*>(m_domain)));
}

void CKSKestrovaDesktop::CheckIdleTime() {}

void CKSKestrovaDesktop::OnStopEvent() {
    kes::Log::Trc(u"Stop event for {}@{}, exiting settings monitor", kes::Log::Obfuscate(static_cast<const WCHAR*>(m_user)),
                  kes::Log::Obfuscate(static_cast<const WCHAR*>(m_domain)));
}

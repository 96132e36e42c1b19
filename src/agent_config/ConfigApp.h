// The applet's application object: the agent's settings, the control-panel item, and the
// operations on the agent service (start, stop, control codes) and the broker discovery.
#pragma once
#include "agent/core/settings/KSServiceConfig.h"
#include "agent_config/ConfigPanel.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/service/Service.h"
#include "shared/foundation/KSString.h"

// A string of the applet's table.
CKSString LoadAppletString(win::UINT id);

class CConfigApp : public mfc::CWinApp {
public:
    static constexpr const win::WCHAR* kServiceName = u"KestrovaAgent";

    CConfigApp();
    ~CConfigApp() override;

    // The manager is opened anew (the held one closed first) and kept; none when the manager or
    // the service could not be opened (the manager's failure is shown).
    win::SC_HANDLE OpenAgentService(win::DWORD serviceAccess, win::DWORD managerAccess);
    void CloseServiceManager(win::SC_HANDLE service);
    bool IsServiceInState(win::DWORD state);
    // The cached definition, read again with refresh; none when the service cannot be read.
    const win::QUERY_SERVICE_CONFIGW* QueryAgentServiceConfig(bool refresh);
    win::DWORD GetServiceStartType(bool refresh);
    void SetServiceStartType(win::DWORD startType);
    bool StartAgentService();
    bool StopAgentService();
    bool StartStep(bool firstCall, bool& done);
    bool StopStep(bool firstCall, bool& done);
    bool RestartAgentService();
    // The Status page's start and stop: unsaved changes offered for applying, a disabled
    // service offered to be enabled, and the wait dialog over the step.
    bool PrepareAgentStart();
    bool OnStartService();
    bool OnStopService();
    // Only to a running service; a failed send is shown.
    bool SendServiceControl(win::DWORD code);
    void DiscoverBroker();
    static unsigned _DiscoverBrokerThread(void* app);
    // Starts the discovery thread unless one runs.
    void StartDiscovery();
    // The library stays loaded under the thread: its unloading waits for it here.
    void WaitForDiscovery();

    CKSServiceConfig* m_pConfig = nullptr;
    CConfigPanel* m_pPanel = nullptr;
    win::SC_HANDLE m_hManager = nullptr;
    win::HANDLE m_hDiscoverThread = nullptr;
    win::QUERY_SERVICE_CONFIGW* m_pServiceConfig = nullptr;   // allocated at the size the manager asks

private:
    void FreeServiceConfig();
};

// Whether VMware is on this machine: its COM server answers, or its program is installed.
bool IsVMwareComServerAvailable();
bool IsVMwareInstalled();
bool IsVMwareAvailable();

// The application object, or none.
CConfigApp* GetConfigApp();

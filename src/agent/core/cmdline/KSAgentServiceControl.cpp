// The agent service's start and stop through the service control manager, as the command line
// asks for them.
#include "agent/core/KSAgentService.h"
#include "agent/core/cmdline/KSAgentCommandLine.h"
#include "platform/process/Thread.h"
#include "shared/foundation/KSServiceHandle.h"
#include "shared/logging/Log.h"


using namespace win;

namespace {

bool AnyAgentServiceRunning() {
    if (CKSAgentService::IsServiceInState(kAgentServiceName, SERVICE_RUNNING)) return true;
    for (const WCHAR* name : kOlderServiceNames)
        if (CKSAgentService::IsServiceInState(name, SERVICE_RUNNING)) return true;
    return false;
}

// Sends the stop control; false when the manager, the service or the control refuses.
bool SendStop(const WCHAR* serviceName) {
    CKSServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return false;
    CKSServiceHandle service(OpenServiceW(manager.Get(), serviceName, SERVICE_STOP));
    if (!service) return false;
    SERVICE_STATUS status{};
    return ControlService(service.Get(), SERVICE_CONTROL_STOP, &status) != FALSE;
}

// Checks once a second whether the service stopped, a bounded number of times. The service that
// was sent the stop is the one waited for: another installed name that is stopped already says
// nothing about it.
bool WaitForStopped(const WCHAR* serviceName) {
    for (int check = 0;; ++check) {
        if (CKSAgentService::IsServiceInState(serviceName, SERVICE_STOPPED)) return true;
        if (check == CKSAgentService::kStopChecks) return false;
        Sleep(CKSAgentService::kStopCheckMs);
    }
}

}  // namespace

bool CKSAgentService::StartAgent() {
    if (AnyAgentServiceRunning()) return true;
    CKSServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return false;
    CKSServiceHandle service(OpenServiceW(manager.Get(), kAgentServiceName, SERVICE_START));
    if (!service) return false;
    if (!StartServiceW(service.Get(), 0, nullptr)) {
        kes::Log::Err(u"Unable to start agent, error {}", GetLastError());
        return false;
    }
    return true;
}

bool CKSAgentService::StopAgent() {
    for (const WCHAR* name : kOlderServiceNames) {
        if (IsServiceInState(name, SERVICE_RUNNING) && SendStop(name)) WaitForStopped(name);
        Sleep(kOlderNamePauseMs);
    }
    return StopServiceByName(kAgentServiceName);
}

bool CKSAgentService::StopServiceByName(const WCHAR* serviceName) {
    if (!IsServiceInState(serviceName, SERVICE_RUNNING)) return true;
    return SendStop(serviceName) && WaitForStopped(serviceName);
}

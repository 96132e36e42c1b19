// ksusbredirectorsrv: the stand-in of the USB redirector's service. It only runs as a service:
// reports running and ends on the stop control. The redirector's work is done by its library
// (usbrdrapi.dll) in the programs that load it.
#include "platform/rt/WinError.h"
#include "platform/service/Service.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"

#include <cstdio>

using namespace win;

namespace {

WCHAR g_name[] = u"ksusbredirectorsrv";
SERVICE_STATUS_HANDLE g_status = nullptr;
HANDLE g_stop = nullptr;

void Report(DWORD state, DWORD accepted) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = accepted;
    SetServiceStatus(g_status, &status);
}

DWORD Handler(DWORD control, DWORD, LPVOID, LPVOID) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        Report(SERVICE_STOP_PENDING, 0);
        SetEvent(g_stop);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void ServiceMain(DWORD, LPWSTR*) {
    g_status = RegisterServiceCtrlHandlerExW(g_name, &Handler, nullptr);
    if (!g_status) return;
    g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!g_stop) {
        Report(SERVICE_STOPPED, 0);
        return;
    }
    Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    WaitForSingleObject(g_stop, INFINITE);
    CloseHandle(g_stop);
    g_stop = nullptr;
    Report(SERVICE_STOPPED, 0);
}

}  // namespace

int main() {
    const SERVICE_TABLE_ENTRYW table[] = {{g_name, &ServiceMain}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table)) return 0;
    const DWORD error = GetLastError();  // 1063 when started from a prompt
    std::fprintf(stderr, "ksusbredirectorsrv runs as a service only (error %u)\n", static_cast<unsigned>(error));
    return static_cast<int>(error);
}

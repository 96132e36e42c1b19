// The service side: the dispatcher of a service process, its control handler and its status.
#include "platform/service/Service.h"
#include "platform/service/ServiceStore.h"

namespace win {

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW*) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR, LPHANDLER_FUNCTION_EX, LPVOID) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

namespace test {
std::vector<std::u16string> DeliverSystemShutdown(DWORD) { return {}; }
void DeliverSessionChange(DWORD, DWORD) {}
}  // namespace test

}  // namespace win

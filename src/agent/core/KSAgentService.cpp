#include "agent/core/KSAgentService.h"

#include "platform/service/Service.h"

using namespace win;

namespace {

// Closes a service manager or service handle at the end of its scope.
class ServiceHandle {
public:
    explicit ServiceHandle(SC_HANDLE handle) : m_handle(handle) {}
    ~ServiceHandle() {
        if (m_handle) CloseServiceHandle(m_handle);
    }
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    SC_HANDLE Get() const { return m_handle; }

private:
    SC_HANDLE m_handle;
};

}  // namespace

bool CKSAgentService::ServiceExists(const WCHAR* serviceName) {
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager.Get()) return false;
    ServiceHandle service(OpenServiceW(manager.Get(), serviceName, SERVICE_QUERY_CONFIG));
    return service.Get() != nullptr;
}

bool CKSAgentService::IsServiceInState(const WCHAR* serviceName, DWORD state) {
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager.Get()) return false;
    ServiceHandle service(OpenServiceW(manager.Get(), serviceName, SERVICE_QUERY_STATUS));
    if (!service.Get()) return false;
    SERVICE_STATUS status{};
    return QueryServiceStatus(service.Get(), &status) && status.dwCurrentState == state;
}

// The client side's start and control calls.
#include "platform/service/Service.h"
#include "platform/service/ServiceStore.h"

#include <memory>

namespace win {
namespace service_detail {
const Definition* DefinitionOf(SC_HANDLE service, DWORD& access, std::shared_ptr<void>& keep);
}  // namespace service_detail

namespace {

// The handle right a control code needs; 0 for a code clients cannot send.
DWORD RightFor(DWORD control) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
    case SERVICE_CONTROL_SESSIONCHANGE:
        return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
        return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE:
        return SERVICE_INTERROGATE;
    default:
        return control >= 128 && control <= 255 ? SERVICE_USER_DEFINED_CONTROL : 0;
    }
}

}  // namespace

BOOL StartServiceW(SC_HANDLE service, DWORD, LPCWSTR*) {
    DWORD access = 0;
    std::shared_ptr<void> keep;
    if (!service_detail::DefinitionOf(service, access, keep)) return FALSE;
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
    DWORD access = 0;
    std::shared_ptr<void> keep;
    const service_detail::Definition* definition = service_detail::DefinitionOf(service, access, keep);
    if (!definition) return FALSE;
    const DWORD right = RightFor(control);
    if (right == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if ((access & right) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    SERVICE_STATUS current = service_detail::EffectiveStatus(definition->name, definition->type);
    DWORD result = ERROR_SERVICE_NOT_ACTIVE;
    if (current.dwCurrentState != SERVICE_STOPPED) {
        service_detail::ControlRequest request{};
        request.magic = service_detail::kRequestMagic;
        request.control = control;
        result = service_detail::SendControl(definition->name, request, current);
        // It may have ended meanwhile: what a reader sees now is the answer.
        if (result == ERROR_SERVICE_NOT_ACTIVE)
            current = service_detail::EffectiveStatus(definition->name, definition->type);
    }
    if (status) *status = current;
    SetLastError(result);
    return result == ERROR_SUCCESS ? TRUE : FALSE;
}

}  // namespace win

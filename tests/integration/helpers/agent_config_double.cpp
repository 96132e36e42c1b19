// A stand-in of the agent configuration applet for the agent's "broker" command: its
// SetBrokerAddress does what the real export does after its dialog's OK, with the address
// taken from KES_TEST_BROKER_ADDRESS in place of the dialog: store it as the agent's
// BrokerAddress and tell the running service (control 135).
#include "platform/registry/Registry.h"
#include "platform/service/Service.h"
#include "platform/text/Text.h"

#include <cstdlib>
#include <string>

using namespace win;

extern "C" __attribute__((visibility("default"))) void SetBrokerAddress() {
    const char* address = std::getenv("KES_TEST_BROKER_ADDRESS");
    if (!address) return;
    const std::u16string value = Utf8ToUtf16(address);
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters", 0,
                        nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    RegSetValueExW(key, u"BrokerAddress", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return;
    if (SC_HANDLE service = OpenServiceW(manager, u"KestrovaAgent", SERVICE_USER_DEFINED_CONTROL)) {
        SERVICE_STATUS status{};
        ControlService(service, 135, &status);
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
}

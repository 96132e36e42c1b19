// The service console tool as scripts use it: what the service manager knows of one service.
//
//   sc qc NAME       its definition, with its description and failure actions
//   sc query NAME    its state
//
// Exit code 0, or the Win32 error (1060 for a service that does not exist).
#include "platform/service/Service.h"
#include "platform/text/Text.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace win;

namespace {

// Service states count from 1, so slot 0 is a filler: state 4 gives "RUNNING". Values above
// SERVICE_PAUSED must not reach the table.
const char* StateName(DWORD state) {
    static const char* const names[] = {"?", "STOPPED", "START_PENDING", "STOP_PENDING", "RUNNING",
                                        "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
    return state <= SERVICE_PAUSED ? names[state] : "?";
}

// Start types count from 0, so 2 gives "AUTO_START" with no filler in front.
const char* StartName(DWORD start) {
    static const char* const names[] = {"BOOT_START", "SYSTEM_START", "AUTO_START", "DEMAND_START", "DISABLED"};
    return start <= SERVICE_DISABLED ? names[start] : "?";
}

// A null pointer becomes an empty text, so a missing field prints as a blank after its label.
std::string Text(const WCHAR* text) { return text ? Utf16ToUtf8(text) : std::string(); }

// The error is passed in rather than read here, since calls made between the failure and the
// report may change the last error. It also becomes the exit code.
int Fail(const char* what, DWORD error) {
    std::fprintf(stderr, "[SC] %s FAILED %u\n", what, error);
    return static_cast<int>(error);
}

int QueryConfig(SC_HANDLE service, const std::string& name) {
    DWORD needed = 0;
    // Fails on purpose: with no buffer it only reports the size needed.
    QueryServiceConfigW(service, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed ? needed : 1);
    // The texts that config points to lie in the same buffer, so it must outlive all the printing
    // below.
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service, config, needed, &needed)) return Fail("QueryServiceConfig", GetLastError());
    std::printf("SERVICE_NAME: %s\n", name.c_str());
    std::printf("        TYPE               : %x\n", config->dwServiceType);
    std::printf("        START_TYPE         : %u   %s\n", config->dwStartType, StartName(config->dwStartType));
    std::printf("        ERROR_CONTROL      : %u\n", config->dwErrorControl);
    std::printf("        BINARY_PATH_NAME   : %s\n", Text(config->lpBinaryPathName).c_str());
    std::printf("        LOAD_ORDER_GROUP   : %s\n", Text(config->lpLoadOrderGroup).c_str());
    std::printf("        DISPLAY_NAME       : %s\n", Text(config->lpDisplayName).c_str());
    const char* label = "        DEPENDENCIES       : ";
    // The dependencies are null-terminated names in a row, closed by an empty one. For "A", null,
    // "B", null, null, p moves 2 characters from A to B, and 2 more to the empty name that ends
    // the loop.
    for (const WCHAR* p = config->lpDependencies; p && *p; p += wcslen(p) + 1) {
        std::printf("%s%s\n", label, Text(p).c_str());
        // Only the first dependency carries the heading; later ones line up under it.
        label = "                           : ";
    }
    std::printf("        SERVICE_START_NAME : %s\n", Text(config->lpServiceStartName).c_str());

    // One buffer serves both queries, so the description has to be printed before the second query
    // overwrites it. If either query fails, its lines are left out and the exit code stays 0.
    std::vector<BYTE> extra(8192);
    if (QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, extra.data(), 8192, &needed))
        std::printf("        DESCRIPTION        : %s\n",
                    Text(reinterpret_cast<SERVICE_DESCRIPTIONW*>(extra.data())->lpDescription).c_str());
    if (QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, extra.data(), 8192, &needed)) {
        const auto* failure = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(extra.data());
        // The reset period is shown only along with at least one action.
        if (failure->cActions > 0) {
            if (failure->dwResetPeriod == INFINITE)
                std::printf("        RESET_PERIOD       : INFINITE\n");
            else
                std::printf("        RESET_PERIOD       : %u seconds\n", failure->dwResetPeriod);
            static const char* const kinds[] = {"NONE", "RESTART", "REBOOT", "RUN_COMMAND"};
            for (DWORD i = 0; i < failure->cActions; ++i) {
                // Held as an unsigned value, so the single upper check also keeps a negative one
                // from indexing the table.
                const DWORD type = failure->lpsaActions[i].Type;
                std::printf("        FAILURE_ACTION     : %s -- Delay = %u milliseconds.\n", type <= 3 ? kinds[type] : "?",
                            failure->lpsaActions[i].Delay);
            }
        }
    }
    return 0;
}

int QueryState(SC_HANDLE service, const std::string& name) {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) return Fail("QueryServiceStatus", GetLastError());
    std::printf("SERVICE_NAME: %s\n", name.c_str());
    std::printf("        TYPE               : %x\n", status.dwServiceType);
    std::printf("        STATE              : %u  %s\n", status.dwCurrentState, StateName(status.dwCurrentState));
    std::printf("        WIN32_EXIT_CODE    : %u\n", status.dwWin32ExitCode);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Unlike the registry tool's words, these must be typed in lower case.
    if (argc != 3 || (std::strcmp(argv[1], "qc") != 0 && std::strcmp(argv[1], "query") != 0)) {
        std::fprintf(stderr, "usage: sc qc NAME | sc query NAME\n");
        return 87;
    }
    const std::string name = argv[2];
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return Fail("OpenSCManager", GetLastError());
    // Both query rights are asked for at once, so the same handle serves either command, and an
    // account lacking one of them is refused for both.
    SC_HANDLE service = OpenServiceW(manager, Utf8ToUtf16(name).c_str(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
    if (!service) {
        // Saved before the manager is closed, because that call may replace the last error.
        const DWORD error = GetLastError();
        CloseServiceHandle(manager);
        return Fail("OpenService", error);
    }
    const int result = std::strcmp(argv[1], "qc") == 0 ? QueryConfig(service, name) : QueryState(service, name);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return result;
}

// A small service program for the service manager's tests.
//
//   kes_service_peer service [--accept=N] [--steps=N] [--log=FILE] [--preshutdown=stop|stay]
//                            [--stop=stop|stay]
//       runs as a service: START_PENDING with checkpoints 1..steps (each next one after control
//       140), then RUNNING accepting N (default 0x185); stop and shutdown with --stop=stop (the
//       default), and pre-shutdown with "stop", end it; "stay" leaves it in STOP_PENDING. Controls
//       are appended to FILE as lines "<control> <event type> <session>". Control 141 ends the
//       process without a stop; codes it does not know answer 120.
//   kes_service_peer start NAME
//       starts the service NAME and prints "start: <error>".
#include "platform/service/Service.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

using namespace win;

namespace {

// Acts as a controllable service, or asks the service manager to start one, depending on the first
// argument. As a service, main fills the option globals before the dispatcher starts, and
// PeerServiceMain then walks the states while Handler receives controls. The two meet in the
// counters and flags guarded by g_lock: Handler changes them and notifies g_changed, and
// PeerServiceMain wakes to report the next state. The default here equals 0x185: stop 0x1,
// shutdown 0x4, session change 0x80, pre-shutdown 0x100.
DWORD g_accept = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE |
                 SERVICE_ACCEPT_PRESHUTDOWN;
DWORD g_steps = 1;
std::string g_log;
bool g_stopOnPreshutdown = true;
bool g_stopOnStop = true;

std::mutex g_lock;
std::condition_variable g_changed;
// Counts the 140 controls instead of flagging them, so that several arriving before the service
// thread wakes are not lost.
DWORD g_advances = 0;
bool g_stop = false;
SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 3000};

// Callers hold g_lock, because g_status is shared and both the handler and the service thread
// report through it.
void Report(DWORD state, DWORD checkpoint, DWORD accepted) {
    g_status.dwCurrentState = state;
    g_status.dwCheckPoint = checkpoint;
    g_status.dwControlsAccepted = accepted;
    SetServiceStatus(g_handle, &g_status);
}

void Log(DWORD control, DWORD eventType, LPVOID data) {
    if (g_log.empty()) return;
    DWORD session = 0;
    // Data is read as a session notification: a DWORD size, then the DWORD session id, hence the
    // skip of one DWORD. Without data the session is logged as 0.
    if (data) std::memcpy(&session, static_cast<const char*>(data) + sizeof(DWORD), sizeof session);
    const std::string line =
        std::to_string(control) + " " + std::to_string(eventType) + " " + std::to_string(session) + "\n";
    const int fd = ::open(g_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

DWORD Handler(DWORD control, DWORD eventType, LPVOID data, LPVOID) {
    // Logged before the switch, so even control 141, which ends the process at once, leaves its
    // line.
    Log(control, eventType, data);
    std::lock_guard<std::mutex> hold(g_lock);
    switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        Report(SERVICE_STOP_PENDING, 1, 0);
        // With --stop=stay this stores false, so the wait in PeerServiceMain goes on and
        // STOP_PENDING remains the last state reported.
        g_stop = g_stopOnStop;
        g_changed.notify_all();
        return NO_ERROR;
    case SERVICE_CONTROL_PRESHUTDOWN:
        // When staying, shutdown is still accepted, so that control can follow and end the
        // service.
        Report(SERVICE_STOP_PENDING, 1, g_stopOnPreshutdown ? 0 : SERVICE_ACCEPT_SHUTDOWN);
        g_stop = g_stopOnPreshutdown;
        g_changed.notify_all();
        return NO_ERROR;
    case SERVICE_CONTROL_SESSIONCHANGE:
        return NO_ERROR;
    case 140:
        ++g_advances;
        g_changed.notify_all();
        return NO_ERROR;
    case 141:
        ::_exit(3);
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void PeerServiceMain(DWORD, LPWSTR* argv) {
    g_handle = RegisterServiceCtrlHandlerExW(argv[0], Handler, nullptr);
    if (!g_handle) return;
    std::unique_lock<std::mutex> hold(g_lock);
    Report(SERVICE_START_PENDING, 1, 0);
    for (DWORD step = 2; step <= g_steps; ++step) {
        // Waiting releases g_lock, which lets Handler count. With --steps=3, checkpoint 2 needs
        // one 140 and checkpoint 3 needs two; RUNNING follows checkpoint 3 without another.
        g_changed.wait(hold, [step] { return g_advances >= step - 1; });
        Report(SERVICE_START_PENDING, step, 0);
    }
    Report(SERVICE_RUNNING, 0, g_accept);
    g_changed.wait(hold, [] { return g_stop; });
    Report(SERVICE_STOPPED, 0, 0);
}

std::string Option(int argc, char** argv, const std::string& name, const std::string& fallback) {
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind(name + "=", 0) == 0) return arg.substr(name.size() + 1);
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "start") {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        const std::string name = argv[2];
        // Each byte is widened to one UTF-16 unit, which suits ASCII names.
        SC_HANDLE service = OpenServiceW(manager, std::u16string(name.begin(), name.end()).c_str(), SERVICE_START);
        const BOOL started = StartServiceW(service, 0, nullptr);
        // The error goes to the output only; the exit code is 0 either way.
        std::printf("start: %u\n", started ? 0u : GetLastError());
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        return 0;
    }
    if (argc < 2 || std::string(argv[1]) != "service") return 2;
    // Base 0 takes both hex and decimal, such as 0x185 or 389.
    g_accept = static_cast<DWORD>(std::strtoul(Option(argc, argv, "--accept", "0x185").c_str(), nullptr, 0));
    g_steps = static_cast<DWORD>(std::strtoul(Option(argc, argv, "--steps", "1").c_str(), nullptr, 0));
    g_log = Option(argc, argv, "--log", "");
    g_stopOnPreshutdown = Option(argc, argv, "--preshutdown", "stop") == "stop";
    g_stopOnStop = Option(argc, argv, "--stop", "stop") == "stop";
    WCHAR name[] = u"PeerService";
    const SERVICE_TABLE_ENTRYW table[] = {{name, PeerServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        std::printf("dispatcher: %u\n", GetLastError());
        return 1;
    }
    return 0;
}

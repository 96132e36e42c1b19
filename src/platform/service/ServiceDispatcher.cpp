// The service side: the dispatcher of a service process, its control handler and its status.
#include "platform/service/Service.h"
#include "platform/service/ServiceStore.h"

#include "platform/text/Text.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

namespace win {
namespace {

// The one service this process runs. The status handle is this record's address.
struct Dispatcher {
    std::mutex lock;
    bool active = false;  // between the dispatcher's start and its return
    std::u16string name;       // as the manager started it
    std::u16string entryName;  // as the service table spells it
    LPHANDLER_FUNCTION_EX handler = nullptr;
    LPVOID context = nullptr;
    bool registered = false;
    service_detail::StatusRecord record;
    bool stopped = false;
    bool mainReturned = false;
    int wake = -1;  // eventfd: a stop was reported or ServiceMain returned
};

Dispatcher& TheDispatcher() {
    static Dispatcher* dispatcher = new Dispatcher;  // outlives static destructors of other units
    return *dispatcher;
}

SERVICE_STATUS_HANDLE HandleOf(Dispatcher& d) { return reinterpret_cast<SERVICE_STATUS_HANDLE>(&d); }

void Wake(Dispatcher& d) {
    const std::uint64_t one = 1;
    if (d.wake >= 0) (void)!::write(d.wake, &one, sizeof one);
}

// The start token and arguments that the starting client left for this process: the token, then
// each argument, every one ended by a NUL.
bool TakeStart(const std::u16string& name, std::string& token, std::vector<std::u16string>& args) {
    const std::string path = service_detail::StartTokenPath(name);
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) break;
        const std::string part = text.substr(start, end - start);
        if (first) token = part;
        else args.push_back(Utf8ToUtf16(part));
        first = false;
        start = end + 1;
    }
    return !first;
}

// The bit of the accepted controls a control needs; 0 for those every service takes.
DWORD AcceptBitFor(DWORD control) {
    switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN: return SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_SESSIONCHANGE: return SERVICE_ACCEPT_SESSIONCHANGE;
    case SERVICE_CONTROL_PRESHUTDOWN: return SERVICE_ACCEPT_PRESHUTDOWN;
    default: return 0;
    }
}

bool KnownControl(DWORD control) {
    return (control >= 1 && control <= 5) || control == SERVICE_CONTROL_SESSIONCHANGE ||
           control == SERVICE_CONTROL_PRESHUTDOWN || (control >= 128 && control <= 255);
}

// Runs one control on this thread and answers it on the connection.
void Serve(Dispatcher& d, int connection) {
    // A client that connects and says nothing must not hold up the service's controls.
    timeval limit{5, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    service_detail::ControlRequest request{};
    if (!service_detail::ReadAll(connection, &request, sizeof request) ||
        request.magic != service_detail::kRequestMagic)
        return;
    service_detail::ControlReply reply{};
    reply.magic = service_detail::kReplyMagic;

    ucred peer{};
    socklen_t peerSize = sizeof peer;
    const bool known = ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == 0;
    LPHANDLER_FUNCTION_EX handler = nullptr;
    LPVOID context = nullptr;
    {
        std::lock_guard<std::mutex> hold(d.lock);
        reply.status = d.record.status;
        handler = d.registered ? d.handler : nullptr;
        context = d.context;
    }
    // Controls come only from root or the account the service runs as.
    if (!known || (peer.uid != 0 && peer.uid != ::geteuid())) {
        reply.result = ERROR_ACCESS_DENIED;
    } else if (!KnownControl(request.control)) {
        reply.result = ERROR_INVALID_PARAMETER;
    } else if (reply.status.dwCurrentState == SERVICE_STOPPED) {
        reply.result = ERROR_SERVICE_NOT_ACTIVE;
    } else if (AcceptBitFor(request.control) != 0 &&
               (reply.status.dwControlsAccepted & AcceptBitFor(request.control)) == 0) {
        reply.result = ERROR_INVALID_SERVICE_CONTROL;
    } else if (handler == nullptr) {
        // Started, but ServiceMain has not registered its handler yet.
        reply.result = request.control == SERVICE_CONTROL_INTERROGATE ? ERROR_SUCCESS : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    } else {
        struct {
            DWORD cbSize;
            DWORD dwSessionId;
        } notification{request.eventData[0], request.eventData[1]};
        reply.result = handler(request.control, request.eventType, request.hasEventData ? &notification : nullptr,
                               context);
        std::lock_guard<std::mutex> hold(d.lock);
        reply.status = d.record.status;
    }
    service_detail::WriteAll(connection, &reply, sizeof reply, true);
}

}  // namespace

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
    if (table == nullptr || table[0].lpServiceName == nullptr || table[0].lpServiceProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const char* envName = std::getenv("KESTROVA_SERVICE_NAME");
    const char* envToken = std::getenv("KESTROVA_SERVICE_START");
    if (envName == nullptr || *envName == 0 || envToken == nullptr || *envToken == 0) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    const std::u16string started = Utf8ToUtf16(envName);
    // A process of its own runs the one service it was started as; the table's first entry
    // serves it when no entry names it.
    const SERVICE_TABLE_ENTRYW* entry = &table[0];
    for (const SERVICE_TABLE_ENTRYW* e = table; e->lpServiceName != nullptr; ++e) {
        if (_wcsicmp(e->lpServiceName, started.c_str()) == 0) {
            entry = e;
            break;
        }
    }
    std::string token;
    std::vector<std::u16string> args;
    // The token proves that the manager started this very process as the service: a program run
    // from a prompt with the variables copied has no start waiting for it.
    if (!TakeStart(started, token, args) || token != envToken) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    ::unlink(service_detail::StartTokenPath(started).c_str());

    Dispatcher& d = TheDispatcher();
    {
        std::lock_guard<std::mutex> hold(d.lock);
        if (d.active) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return FALSE;
        }
    }
    const std::string socketPath = service_detail::SocketPath(started);
    ::unlink(socketPath.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    service_detail::SocketAddress address(socketPath);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listener < 0 || wake < 0 || !address.Valid() || ::bind(listener, address.Data(), address.Size()) != 0 ||
        ::chmod(socketPath.c_str(), 0666) != 0 || ::listen(listener, 16) != 0) {
        if (listener >= 0) ::close(listener);
        if (wake >= 0) ::close(wake);
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> hold(d.lock);
        d.active = true;
        d.name = started;
        d.handler = nullptr;
        d.context = nullptr;
        d.registered = false;
        d.stopped = false;
        d.mainReturned = false;
        d.wake = wake;
        d.record = service_detail::StatusRecord{};
        d.entryName = entry->lpServiceName;
        d.record.name = started;
        d.record.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        d.record.status.dwCurrentState = SERVICE_START_PENDING;
        d.record.status.dwWaitHint = 2000;
        d.record.pid = static_cast<std::uint32_t>(::getpid());
        d.record.startTime = service_detail::ProcessStartTime(d.record.pid);
        d.record.uid = static_cast<std::uint32_t>(::geteuid());
        // The starting client waits for this record: the dispatcher is connected.
        service_detail::ClearHistory(started);
        service_detail::WriteStatus(started, d.record);
    }

    // ServiceMain gets the service name first, then the start's arguments.
    std::vector<std::u16string> argvText;
    argvText.push_back(started);
    argvText.insert(argvText.end(), args.begin(), args.end());
    const LPSERVICE_MAIN_FUNCTIONW serviceMain = entry->lpServiceProc;
    std::thread mainThread([&d, &argvText, serviceMain] {
        std::vector<LPWSTR> argv;
        for (auto& a : argvText) argv.push_back(a.data());
        argv.push_back(nullptr);
        serviceMain(static_cast<DWORD>(argvText.size()), argv.data());
        std::lock_guard<std::mutex> hold(d.lock);
        d.mainReturned = true;
        Wake(d);
    });

    for (;;) {
        {
            std::lock_guard<std::mutex> hold(d.lock);
            if (d.stopped && d.mainReturned) break;
        }
        pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!::read(wake, &count, sizeof count);
        }
        if (fds[0].revents & POLLIN) {
            const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                Serve(d, connection);
                ::close(connection);
            }
        }
    }
    mainThread.join();
    ::close(listener);
    ::unlink(socketPath.c_str());
    {
        std::lock_guard<std::mutex> hold(d.lock);
        d.active = false;
        d.registered = false;
        d.handler = nullptr;
        d.wake = -1;
    }
    ::close(wake);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context) {
    Dispatcher& d = TheDispatcher();
    std::lock_guard<std::mutex> hold(d.lock);
    if (!d.active || serviceName == nullptr ||
        (_wcsicmp(serviceName, d.name.c_str()) != 0 && _wcsicmp(serviceName, d.entryName.c_str()) != 0)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    if (handler == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    d.handler = handler;
    d.context = context;
    d.registered = true;
    SetLastError(ERROR_SUCCESS);
    return HandleOf(d);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
    Dispatcher& d = TheDispatcher();
    std::lock_guard<std::mutex> hold(d.lock);
    if (handle != HandleOf(d) || !d.active || !d.registered) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (status == nullptr || !service_detail::ValidState(status->dwCurrentState)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    d.record.status = *status;
    service_detail::AppendHistory(d.name, d.record.status);
    if (!service_detail::WriteStatus(d.name, d.record)) {
        SetLastError(ERROR_WRITE_FAULT);
        return FALSE;
    }
    // A service may report a state again after a stop; only a stop with ServiceMain done ends us.
    d.stopped = status->dwCurrentState == SERVICE_STOPPED;
    if (d.stopped) Wake(d);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace win

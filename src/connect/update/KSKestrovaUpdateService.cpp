/*
 * Runs the update check as a service and handles its registration, start and stop with the service
 * manager. WinMain parses the command line, takes a named mutex and enters the dispatcher, which
 * calls _ServiceMain on a thread of its own; from there RunService reports the state and calls
 * Run. Control requests arrive through _Handler. The static callbacks find the object through a
 * global pointer or their context, so it must exist before the dispatcher starts and outlive it.
 * The status record is shared between these threads and guarded by m_statusLock.
 */
#include "connect/update/KSKestrovaUpdateService.h"

#include "platform/com/Com.h"
#include "platform/file/Path.h"
#include "platform/rt/Exception.h"
#include "platform/rt/WinError.h"
#include "platform/security/Security.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/text/Text.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "shared/foundation/KSObjectOwner.h"
#include "shared/foundation/KSServiceHandle.h"
#include "shared/foundation/KSServiceMutexSecurity.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <atomic>
#include <cstdlib>
#include <string>

using namespace win;

namespace {

constexpr DWORD kEventLogMask = 142;
constexpr DWORD kEventId = 0xE0000006;
constexpr DWORD kEventTypesSupported = 7;  // error, warning, information
constexpr DWORD kNeverBackUp = 3;

constexpr const WCHAR* kHelpText =
    u"/register - Register Kestrova Guest Agent.\n/unregister - Unregister Kestrova Guest Agent.\n"
    u"/run - Run Kestrova Guest Agent as a service.\n/help or /? - Display this message box.";
constexpr const WCHAR* kUnknownText =
    u"Unknown command, please use /help or /? to get a list of available commands.";
// The services the update service needs first, as a list of names ending in an empty one.
constexpr WCHAR kDependencies[] = u"LanmanWorkstation\0NetBIOS\0RPCSS\0";

// A plain pointer without ownership, atomic because callbacks on other threads read it.
std::atomic<CKSKestrovaUpdateService*> g_service{nullptr};

bool IsBlank(WCHAR c) { return c == u' ' || c == u'\t'; }

// Turns a structured exception into a C++ one that carries its code, so that the catch in _Handler
// sees it as well.
void TranslateFault(unsigned int code, EXCEPTION_POINTERS*) { throw code; }

}  // namespace

// The log takes its path, size and level from m_config. Members are initialised in the order of
// their declaration, not of this list, so the class must declare m_config ahead of m_log.
CKSKestrovaUpdateService::CKSKestrovaUpdateService()
    : m_config(),
      m_log(m_config.m_logFilePath, CKSLog::MaxFileSizeFromMegabytes(m_config.GetTraceFileSize()),
            m_config.GetTraceLevel(), u"", 0, kLogMutex, kNeverBackUp, 0, 0, kEventLogMask, 0) {
    g_service.store(this);
    // The + 1 copies the terminating zero too. The name is kept in a writable array because the
    // service table takes a non-const pointer.
    std::char_traits<WCHAR>::copy(m_szServiceName, kServiceName, std::char_traits<WCHAR>::length(kServiceName) + 1);
    const CKSString messageFile = m_config.m_installFolder + u"KestrovaUpdate.exe";
    m_log.RegisterEventSource(kServiceName, messageFile, kEventId, kEventTypesSupported);
    // The trace level also carries the kOverwrite bit, which is masked out here to tell the log
    // whether to overwrite.
    m_log.Start(kProgramName, kVersion, (m_config.m_traceLevel & CKSLog::kOverwrite) != 0, kLogMutex);
    // Success is tested as not negative, because S_FALSE also counts as an initialisation that
    // needs its own CoUninitialize.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (com < 0) {
        kes::Log::Err(u"UpdateService CoInitializeEx failed, error {:#010x}", static_cast<std::uint32_t>(com));
    } else {
        // Set before the security call, so that COM is released in the destructor even when that
        // call fails.
        m_bComInitialized = true;
        // COM accepts this once in a process and wants it before other COM calls settle the
        // security by default, hence its place in the constructor. A failure is logged and the
        // service goes on.
        const HRESULT security = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE,
                                                      RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
        if (security < 0)
            kes::Log::Err(u"CoInitializeSecurity failed, error {:#010x}", static_cast<std::uint32_t>(security));
    }
    m_status = SERVICE_STATUS{};
}

CKSKestrovaUpdateService::~CKSKestrovaUpdateService() {
    if (m_bComInitialized) CoUninitialize();
    m_log.Close();
    if (m_instance.mutex) CloseHandle(m_instance.mutex);
    // The pointer is cleared only if it still names this object, so a later instance would stay
    // registered. The exchange needs a variable it can write to, which this is not.
    CKSKestrovaUpdateService* self = this;
    g_service.compare_exchange_strong(self, nullptr);
}

CKSKestrovaUpdateService* CKSKestrovaUpdateService::GetInstance() { return g_service.load(); }

// Only fills the record. Nothing reaches the service manager until RunService has obtained a
// status handle.
void CKSKestrovaUpdateService::InitStatus() {
    std::lock_guard<std::mutex> hold(m_statusLock);
    m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    m_status.dwCurrentState = SERVICE_STOPPED;
    m_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    m_status.dwWin32ExitCode = 0;
    m_status.dwServiceSpecificExitCode = 0;
    m_status.dwCheckPoint = 0;
    m_status.dwWaitHint = kWaitHint;
}

int CKSKestrovaUpdateService::WinMain(const WCHAR* commandLine) {
    InitStatus();
    // False means that the command line was a command, already carried out or refused, so the
    // process ends with 0 and no check runs.
    if (!ParseCommandLine(commandLine)) return 0;

    CKSServiceMutexSecurity security;
    // The mutex is created without being owned, because only the existence of its name counts and
    // nobody waits on it.
    m_instance.mutex = CreateMutexW(security.Attributes(), FALSE, kMutexName);
    // Fetched at once, before another call can replace it. For an existing name CreateMutexW still
    // returns a valid handle, and just this code tells the two cases apart.
    const DWORD error = GetLastError();
    m_instance.created = m_instance.mutex && error != ERROR_ALREADY_EXISTS;
    if (m_instance.mutex && error == ERROR_ALREADY_EXISTS) {
        // Only a copy of this service's own account tells of a running job: any account can
        // make the machine-wide name first, and would then keep every update away.
        std::u16string owner;
        if (KSIsOwnedByCurrentUser(m_instance.mutex, &owner)) {
            kes::Log::Inf(u"{} is already running, exiting", kProgramName);
            return 0;
        }
        kes::Log::Err(u"{} mutex belongs to another account ({}), going on", kProgramName, owner);
    }

    // The dispatcher reads entries until it meets the null one.
    SERVICE_TABLE_ENTRYW table[] = {{m_szServiceName, _ServiceMain}, {nullptr, nullptr}};
    // As a service this call blocks until the service has stopped. Started by hand, it fails at
    // once and the check runs directly on this thread. No status handle exists then, so status
    // reports do nothing.
    if (!StartServiceCtrlDispatcherW(table)) {
        kes::Log::Trc(u"Could not run as service");
        Run();
    }
    // A failed Winsock start has stored 1 here, which becomes the exit code of the process.
    return static_cast<int>(GetStatus().dwServiceSpecificExitCode);
}

// Cuts the line at each "-" or "/". In "/register /run" the first word spans positions 1 to 10 and
// loses its trailing blank, leaving "register"; the next is "run". Text ahead of the first mark is
// ignored, and case does not matter. Returns true when the process should go on as the service.
bool CKSKestrovaUpdateService::ParseCommandLine(const WCHAR* commandLine) {
    const std::u16string line = commandLine ? commandLine : u"";
    std::size_t at = line.find_first_of(u"-/");
    if (at == std::u16string::npos) return true;
    bool unregister = false, reg = false, run = false;
    while (at != std::u16string::npos) {
        const std::size_t begin = at + 1;
        const std::size_t next = line.find_first_of(u"-/", begin);
        std::size_t end = next == std::u16string::npos ? line.size() : next;
        // Blanks that end the line count as separators too: "/register " is "/register".
        while (end > begin && IsBlank(line[end - 1])) --end;
        const std::u16string word = line.substr(begin, end - begin);
        const WCHAR* w = word.c_str();
        // Ends the parsing at once and drops commands already collected: "/register /service"
        // registers nothing. Register puts this word into the service's command line.
        if (_wcsicmp(w, u"service") == 0) return true;
        // Accepted without effect, so it does not end in the unknown command message.
        if (_wcsicmp(w, u"debug") == 0) {
        } else if (_wcsicmp(w, u"unregister") == 0) {
            // Commands are only noted here and carried out after the whole line is read, so an
            // unknown word further on prevents them all.
            unregister = true;
        } else if (_wcsicmp(w, u"register") == 0) {
            reg = true;
        } else if (_wcsicmp(w, u"run") == 0) {
            run = true;
        } else if (_wcsicmp(w, u"help") == 0 || word == u"?") {
            Box(kHelpText);
            return false;
        } else {
            Box(kUnknownText);
            kes::Log::Wrn(u"Unknown command line argument({}) specified", word);
            return false;
        }
        at = next;
    }
    // One command is carried out per start. Unregister goes before register, and register before
    // run, whatever their order on the line.
    if (unregister) {
        Box(Unregister() ? u"Kestrova Update is unregistered" : u"Kestrova Update failed to unregister");
        return false;
    }
    if (reg) {
        Box(Register() ? u"Kestrova Update is registered" : u"Kestrova Update failed to register");
        return false;
    }
    if (run) {
        Box(RunAction() ? u"Kestrova Update service started" : u"Kestrova Update serivce failed to start");
        return false;
    }
    return true;
}

void CKSKestrovaUpdateService::Box(const WCHAR* text) { MessageBoxW(nullptr, text, m_szServiceName, MB_ICONINFORMATION); }

bool CKSKestrovaUpdateService::Unregister() {
    CKSServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        kes::Log::Err(u"Could not open service manager");
        return false;
    }
    {
        // With nothing to remove the call succeeds. The inner block closes this handle before the
        // deletion, since the service manager keeps a deleted service until its open handles are
        // closed.
        CKSServiceHandle existing(OpenServiceW(manager.Get(), m_szServiceName, SERVICE_QUERY_CONFIG));
        if (!existing) return true;
    }
    CKSServiceHandle service(OpenServiceW(manager.Get(), m_szServiceName, SERVICE_STOP | DELETE));
    if (!service) {
        kes::Log::Err(u"Could not open service");
        return false;
    }
    SERVICE_STATUS status{};
    // The result is ignored on purpose: a service that is not running refuses the stop, and the
    // deletion should go on all the same.
    ControlService(service.Get(), SERVICE_CONTROL_STOP, &status);
    if (!DeleteService(service.Get())) {
        kes::Log::Err(u"Service could not be deleted");
        return false;
    }
    return true;
}

bool CKSKestrovaUpdateService::Register() {
    kes::Log::Trc(u"Registering Kestrova Update");
    CKSServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        kes::Log::Err(u"Could not open service manager");
        return false;
    }
    // An existing registration counts as success and is left as it is, its stored program path
    // included.
    if (CKSServiceHandle existing(OpenServiceW(manager.Get(), m_szServiceName, SERVICE_QUERY_CONFIG)); existing)
        return true;
    WCHAR path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // When the path does not fit, GetModuleFileNameW returns the buffer size, so a length of
    // MAX_PATH means a truncated path that must not be registered.
    if (length == 0 || length >= MAX_PATH) {
        kes::Log::Err(u"Could not find service executable");
        return false;
    }
    // The quotes protect blanks in the path, and "/service" makes ParseCommandLine let the process
    // through to the dispatcher.
    const std::u16string binary = u"\"" + std::u16string(path, length) + u"\" /service";
    // Own process (0x10), as the installer library defines it too: a service of session 0 has
    // no desktop to be interactive on.
    CKSServiceHandle service(CreateServiceW(manager.Get(), m_szServiceName, kProgramName, SERVICE_ALL_ACCESS,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                         binary.c_str(), nullptr, nullptr, kDependencies, nullptr, nullptr));
    if (!service) {
        kes::Log::Err(u"Could not create service");
        return false;
    }
    // An array and not a literal pointer, because SERVICE_DESCRIPTIONW holds a non-const pointer.
    WCHAR text[] = u"Manages Kestrova Connect updates";
    SERVICE_DESCRIPTIONW description{text};
    // The description is only for display, so its failure does not undo the registration.
    ChangeServiceConfig2W(service.Get(), SERVICE_CONFIG_DESCRIPTION, &description);
    return true;
}

// Asks the service manager to start the registered service; the check does not run in this
// process. True means the start was accepted, as StartServiceW does not wait for the service to be
// running.
bool CKSKestrovaUpdateService::RunAction() {
    kes::Log::Trc(u"Starting Kestrova Update service");
    if (IsServiceInState(SERVICE_RUNNING)) return true;
    CKSServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return false;
    CKSServiceHandle service(OpenServiceW(manager.Get(), m_szServiceName, SERVICE_START));
    return service && StartServiceW(service.Get(), 0, nullptr);
}

// False also covers a manager or service that cannot be opened, so it does not prove that the
// service is in some other state.
bool CKSKestrovaUpdateService::IsServiceInState(DWORD state) {
    CKSServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return false;
    CKSServiceHandle service(OpenServiceW(manager.Get(), m_szServiceName, SERVICE_QUERY_STATUS));
    if (!service) return false;
    SERVICE_STATUS status{};
    // An exact match: a service that is still starting is not yet SERVICE_RUNNING.
    return QueryServiceStatus(service.Get(), &status) && status.dwCurrentState == state;
}

// Opening the service is the test itself, and the handle closes again on return.
bool CKSKestrovaUpdateService::IsInstalled() {
    CKSServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return false;
    CKSServiceHandle service(OpenServiceW(manager.Get(), m_szServiceName, SERVICE_QUERY_CONFIG));
    return static_cast<bool>(service);
}

bool CKSKestrovaUpdateService::StartUpdateService() {
    if (IsServiceInState(SERVICE_RUNNING)) return true;
    CKSServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return false;
    CKSServiceHandle service(OpenServiceW(manager.Get(), m_szServiceName, SERVICE_START));
    return service && StartServiceW(service.Get(), 0, nullptr);
}

// True means already stopped or the request was accepted. The service may still be stopping, so a
// caller that needs it gone has to check the state again.
bool CKSKestrovaUpdateService::StopUpdateService() {
    if (IsServiceInState(SERVICE_STOPPED)) return true;
    CKSServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return false;
    CKSServiceHandle service(OpenServiceW(manager.Get(), m_szServiceName, SERVICE_STOP));
    SERVICE_STATUS status{};
    return service && ControlService(service.Get(), SERVICE_CONTROL_STOP, &status);
}

// Changes the state and reports it under one lock, so that reports from different threads cannot
// mix their fields. With step the checkpoint counts up, 1, 2 and so on, which tells the manager
// that a pending operation advances; without it the count returns to 0.
void CKSKestrovaUpdateService::SetServiceStatus(DWORD state, bool step) {
    std::lock_guard<std::mutex> hold(m_statusLock);
    if (!m_hServiceStatus) return;
    if (step)
        ++m_status.dwCheckPoint;
    else
        m_status.dwCheckPoint = 0;
    m_status.dwCurrentState = state;
    // The qualifier is needed: inside the class the plain name finds this method, not the system
    // call.
    win::SetServiceStatus(m_hServiceStatus, &m_status);
}

// Only stores the codes. They reach the service manager with the next SetServiceStatus.
void CKSKestrovaUpdateService::SetExitCodes(DWORD win32ExitCode, DWORD serviceSpecificExitCode) {
    std::lock_guard<std::mutex> hold(m_statusLock);
    m_status.dwWin32ExitCode = win32ExitCode;
    m_status.dwServiceSpecificExitCode = serviceSpecificExitCode;
}

// Returns a copy, so the caller reads it without holding the lock.
SERVICE_STATUS CKSKestrovaUpdateService::GetStatus() {
    std::lock_guard<std::mutex> hold(m_statusLock);
    return m_status;
}

void CKSKestrovaUpdateService::_ServiceMain(DWORD, LPWSTR*) {
    if (CKSKestrovaUpdateService* service = GetInstance()) {
        try {
            service->RunService();
        } catch (...) {
            // Nothing may leave the service thread's entry: the service reads stopped.
            kes::Log::Exp(u"_Module::ServiceMain exited abnormally!");
            service->SetServiceStatus(SERVICE_STOPPED, false);
        }
    }
}

void CKSKestrovaUpdateService::RunService() {
    kes::TraceScope scope(u"RunService");
    // Registered before the first report, because the returned handle is what reports go through.
    // The object travels along as the context that _Handler casts back.
    const SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(m_szServiceName, _Handler, this);
    if (!handle) return;
    {
        // The handle is stored under the lock because the control handler may report at the same
        // time. The block must end before SetServiceStatus, which takes the same non-recursive
        // mutex and would otherwise deadlock.
        std::lock_guard<std::mutex> hold(m_statusLock);
        m_hServiceStatus = handle;
    }
    SetServiceStatus(SERVICE_RUNNING, false);
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (com < 0)
        kes::Log::Err(u"Run CoInitializeEx failed, error {:#010x}", static_cast<std::uint32_t>(com));
    else if (com == S_FALSE)
        kes::Log::Wrn(u"CoInitializeEx already invoked on main thread");
    Run();
    // Balances a successful start only, S_FALSE included.
    if (com >= 0) CoUninitialize();
    // Comes last, because once the service reads stopped the dispatcher can return in WinMain and
    // the process can end. A started upgrade does not get here, as it ends the process inside Run.
    SetServiceStatus(SERVICE_STOPPED, false);
}

DWORD CKSKestrovaUpdateService::_Handler(DWORD control, DWORD, LPVOID, LPVOID context) {
    auto* service = static_cast<CKSKestrovaUpdateService*>(context);
    if (!service) service = GetInstance();
    if (!service) return ERROR_CALL_NOT_IMPLEMENTED;
    // The translator belongs to the calling thread, so the previous one is put back on normal
    // return. After an exception the process ends and needs no restoring.
    const _se_translator_function previous = _set_se_translator(TranslateFault);
    try {
        const DWORD result = service->Handler(control);
        _set_se_translator(previous);
        return result;
    } catch (...) {
    }
    kes::Log::Exp(u"_Module::Handler exited abnormally!");
    service->SetServiceStatus(SERVICE_STOPPED, false);
    // Ends the whole process without running destructors, since the state after a fault cannot be
    // relied on. Stopped is reported first, while that is still possible.
    std::_Exit(0);
}

DWORD CKSKestrovaUpdateService::Handler(DWORD control) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        kes::Log::Trc(control == SERVICE_CONTROL_STOP ? u"Handling SERVICE_CONTROL_STOP"
                                                      : u"Handling SERVICE_CONTROL_SHUTDOWN");
        SetServiceStatus(SERVICE_STOPPED, false);
        return 0;
    case SERVICE_CONTROL_PAUSE:
        kes::Log::Dig(u"SERVICE_CONTROL_PAUSE request NOT handled");
        return 0;
    case SERVICE_CONTROL_CONTINUE:
        kes::Log::Dig(u"SERVICE_CONTROL_CONTINUE request NOT handled");
        return 0;
    case SERVICE_CONTROL_INTERROGATE:
        kes::Log::Dig(u"Handling SERVICE_CONTROL_INTERROGATE");
        SetServiceStatus(SERVICE_RUNNING, false);
        return 0;
    default:
        kes::Log::Wrn(u"Unrecognized service request: {}", control);
        // The answer the service manager expects for a control the service does not know.
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// The agent's upgrade: the setup is fetched from the broker over HTTPS, kept in a folder that
// only the service's account can write, checked for the publisher's signature, and started
// once the service has begun to stop. A setup that cannot be started gives the service back.
#include "agent/core/KSAgentUpgrade.h"

#include "agent/core/KSAgent.h"
#include "agent/core/KSAgentService.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "platform/file/KnownFolders.h"
#include "platform/file/Path.h"
#include "platform/process/Process.h"
#include "platform/process/Thread.h"
#include "platform/resources/Resources.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/security/Security.h"
#include "platform/security/WinTrust.h"
#include "platform/sync/Sync.h"
#include "platform/text/Text.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/WinUser.h"
#include "platform/ui/window/Window.h"
#include "shared/broker/transport/KSHttp.h"
#include "shared/foundation/KSSetupFile.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace win;

namespace {

const StringResource kAgentTitle(1, u"Kestrova Agent");
const StringResource kLaunchFailed(15, u"Failed to launch installation");
const StringResource kChecksumFailed(22, u"Failed to validate upgrade file checksum");

constexpr const WCHAR* kProductLabel = u"Kestrova Agent";
constexpr const WCHAR* kUpgradeLogName = u"KestrovaAgentUpgrade.log";
constexpr std::int32_t kUpgradeFailed = 112;
constexpr std::int32_t kSaveFailed = 1000;
constexpr std::size_t kMaxSetupPath = MAX_PATH;
constexpr DWORD kWindowsCloseWaitMs = 10000;
constexpr DWORD kWindowsPollMs = 20;
constexpr DWORD kInputIdleWaitMs = 10000;
constexpr DWORD kLogOn = 0x01;
constexpr DWORD kLogDig = 0x20;

void Give(std::int32_t* errorCode, CKSString* errorText, std::int32_t code, const CKSString& text) {
    if (errorCode) *errorCode = code;
    if (errorText) *errorText = text;
}

CKSString Resource(UINT id) {
    CKSString text;
    text.LoadString(id);
    return text;
}

struct TitledWindows {
    const WCHAR* title;
    std::vector<HWND> found;
};

BOOL CollectTitled(HWND window, LPARAM context) {
    auto* windows = reinterpret_cast<TitledWindows*>(context);
    WCHAR text[256] = {};
    GetWindowTextW(window, text, 256);
    if (std::u16string(text) == windows->title) windows->found.push_back(window);
    return TRUE;
}

std::vector<HWND> WindowsTitled(const WCHAR* title) {
    TitledWindows windows{title, {}};
    EnumWindows(&CollectTitled, reinterpret_cast<LPARAM>(&windows));
    return windows.found;
}

// Asks the agent's own windows to close and waits, bounded, until they are gone.
void CloseAgentWindows() {
    const CKSString title = Resource(1);
    if (title.IsEmpty()) return;
    for (HWND window : WindowsTitled(title)) PostMessageW(window, WM_CLOSE, 0, 0);
    const ULONGLONG began = GetTickCount64();
    while (!WindowsTitled(title).empty()) {
        if (GetTickCount64() - began >= kWindowsCloseWaitMs) {
            kes::Log::Wrn(u"Agent windows still open after {} ms", kWindowsCloseWaitMs);
            return;
        }
        Sleep(kWindowsPollMs);
    }
}

}  // namespace

bool KSCreateInstanceMutex(KSInstanceMutex& record) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID system = nullptr;
    PSID admins = nullptr;
    bool built = AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system) &&
                 AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                          0, &admins);
    std::vector<DWORD> aclBytes;
    SECURITY_DESCRIPTOR descriptor{};
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
    if (built) {
        const DWORD aceBase = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
        const DWORD size = sizeof(ACL) + 2 * aceBase + GetLengthSid(system) + GetLengthSid(admins);
        aclBytes.assign((size + 3) / 4, 0);
        auto* acl = reinterpret_cast<PACL>(aclBytes.data());
        built = InitializeAcl(acl, size, ACL_REVISION) &&
                AddAccessAllowedAce(acl, ACL_REVISION, MUTEX_ALL_ACCESS, system) &&
                AddAccessAllowedAce(acl, ACL_REVISION, MUTEX_ALL_ACCESS, admins) &&
                InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
                SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE);
    }
    DWORD error = ERROR_SUCCESS;
    HANDLE mutex = nullptr;
    if (built) {
        mutex = CreateMutexW(&attributes, FALSE, KS_AGENT_INSTANCE_MUTEX);
        error = GetLastError();
    } else {
        error = GetLastError();
    }
    for (PSID sid : {system, admins})
        if (sid) FreeSid(sid);
    if (!mutex) {
        SetLastError(error);
        return false;
    }
    record.mutex = mutex;
    record.created = error != ERROR_ALREADY_EXISTS;
    SetLastError(error);
    return true;
}

bool CKSAgent::Upgrade(const WCHAR* host, USHORT port, bool allowReboot, const CKSString& path,
                       std::int32_t* errorCode, CKSString* errorText) {
    kes::TraceScope scope(u"Upgrade Agent");
    CKSServiceConfig& settings = GetSettings();

    // 1-2: the download, checked as the brokers are.
    CKSHttp http(u"KestrovaAgent", 0);
    http.SetUseSsl(true);
    http.m_trust.verifyServer = settings.GetBrokerCertificateCheck();
    http.m_trust.caFile = std::u16string(settings.GetBrokerCAFile());
    std::uint64_t size = 0;
    const char* body = http.GetFile(host, path, port, &size);
    if (!body || size == 0) {
        CKSString text;
        text.Format(u"Unable to retrieve %s setup file(%s:%d//%s), error %d, %s", kProductLabel, host ? host : u"",
                    static_cast<int>(port), static_cast<const WCHAR*>(path), http.GetErrorCode(),
                    static_cast<const WCHAR*>(http.GetErrorText()));
        kes::Log::Err(u"{}", text);
        Give(errorCode, errorText, kUpgradeFailed, text);
        return false;
    }

    // 3: saved under its own name in the private folder.
    const std::u16string folder = KnownFolderPath(KnownFolder::ProgramData) + u"\\Kestrova\\AgentSetup";
    const std::u16string name = KSSetupFileName(path);
    const std::u16string setupPath = folder + u"\\" + name;
    bool saved = false;
    if (!KSIsPlainFileName(name)) {
        SetLastError(ERROR_INVALID_NAME);
    } else if (setupPath.size() > kMaxSetupPath) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
    } else {
        const int dir = KSOpenSetupFolder(folder);
        if (dir >= 0) {
            saved = KSSaveSetupFile(dir, name, body, size);
            const DWORD error = GetLastError();
            ::close(dir);
            SetLastError(error);
        }
    }
    if (!saved) {
        kes::Log::Err(u"Unable to save {} setup file({}), error {}", kProductLabel, setupPath.c_str(), GetLastError());
        http.FreeResponse();
        Give(errorCode, errorText, kSaveFailed, CKSString());
        return false;
    }
    http.FreeResponse();

    // 4: the publisher's signature, before anything of the shutdown.
    const KSSetupCheck check = KSCheckSetupFile(setupPath, u"agent");
    if (!check.passed) {
        if (check.noPublisher)
            kes::Log::Dig(u"No publisher certificate to check the setup against");
        else
            kes::Log::Dig(u"Setup signature check: {:#010x}{}", static_cast<DWORD>(check.trust),
                          check.otherPublisher ? u", signed by another publisher" : u"");
        ::unlink(ToLinuxPath(setupPath).c_str());
        const CKSString text = Resource(22);
        kes::Log::Err(u"{}", text);
        Give(errorCode, errorText, kUpgradeFailed, text);
        return false;
    }

    // 5-6: the agent's windows close, and the service begins to stop.
    CloseAgentWindows();
    auto* service = dynamic_cast<CKSAgentService*>(&m_host);
    if (service) service->Handler(SERVICE_CONTROL_START_SHUTDOWN, 0, nullptr);

    // 7: the silent setup's command line.
    std::u16string commandLine = u"\"" + setupPath + u"\" /SP- /VERYSILENT /SUPPRESSMSGBOXES";
    if (!allowReboot) commandLine += u" /NORESTART";
    // Logging switched off keeps the level's other bits, so the switch is asked of the log itself.
    const std::shared_ptr<kes::Log> log = kes::Log::Instance();
    if (log->enabled.load() && (log->levelMask.load() & (kLogOn | kLogDig)) == (kLogOn | kLogDig))
        commandLine += u" /LOG=\"" + std::u16string(static_cast<const WCHAR*>(settings.m_logFolder)) +
                       kUpgradeLogName + u"\"";

    // 8: the setup and the new agent make the single-instance mutex themselves.
    if (service) {
        std::unique_ptr<KSInstanceMutex>& record = service->GetInstanceMutex();
        if (record) {
            if (record->mutex) CloseHandle(record->mutex);
            record.reset();
        }
    }

    // 9: the start.
    PROCESS_INFORMATION process{};
    if (KSStartSetupFile(setupPath, commandLine, NORMAL_PRIORITY_CLASS | DETACHED_PROCESS, process)) {
        // Bounded: a setup that never idles must not keep the service from ending.
        WaitForInputIdle(process.hProcess, kInputIdleWaitMs);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        if (service) service->Handler(SERVICE_CONTROL_FINISH_SHUTDOWN, 0, nullptr);
        return true;
    }

    // 10: no setup runs, so this service goes on: the mutex again, and back to the brokers.
    kes::Log::Err(u"Unable to upgrade agent, failed to launch setup, error {}", GetLastError());
    if (service) {
        std::unique_ptr<KSInstanceMutex>& record = service->GetInstanceMutex();
        if (!record) {
            auto fresh = std::make_unique<KSInstanceMutex>();
            if (KSCreateInstanceMutex(*fresh))
                record = std::move(fresh);
            else
                kes::Log::Err(u"Unable to create the agent's instance mutex, error {}", GetLastError());
        }
        ResumeAfterFailedUpgrade(*service);
    }
    Give(errorCode, errorText, kUpgradeFailed, Resource(15));
    return false;
}

void CKSAgent::ResumeAfterFailedUpgrade(CKSAgentService& service) {
    service.CancelStartShutdown();
    m_bStopping = false;
    // The stop ended (or is about to end) the listener's loop, which then marks the agent
    // stopped: it is made again, so that the brokers can reach this agent once more.
    StopXmlRpcServices();
    m_state = KS_AGENT_RUNNING;
    StartXmlRpcServices();
    service.SetServiceStatus(SERVICE_RUNNING, false);
    // The brokers learn of the start only after they have heard of the stop.
    const ULONGLONG began = GetTickCount64();
    while (m_nPendingUnregister.load() > 0 && m_hUnregisterEvent &&
           GetTickCount64() - began < CKSAgentService::kUnregisterWaitMs)
        WaitForSingleObject(m_hUnregisterEvent, CKSAgentService::kUnregisterStepMs);
    ProcessEvent(AgentEventAgentStart, nullptr, nullptr);
}

// Domain join: the optional rename, the join with its one rejoin of an existing account, the
// policy refresh and the restart; and the asynchronous join that waits for Windows setup first.
#include "agent/core/KSAgent.h"

#include "agent/core/KSAgentEntry.h"
#include "agent/rpc/ImageState.h"
#include "platform/process/Thread.h"
#include "platform/rt/Clock.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Wait.h"
#include "platform/sysinfo/ComputerName.h"
#include "platform/sysinfo/Join.h"
#include "platform/sysinfo/Policy.h"
#include "platform/sysinfo/Shutdown.h"
#include "platform/text/FormatMessage.h"
#include "shared/foundation/KSNamedCriticalSectionFactory.h"
#include "shared/foundation/KSSystem.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <memory>
#include <string>

using namespace win;

namespace {

constexpr std::int32_t kErrorNameNotSet = 104;
constexpr std::int32_t kErrorJoinTaskRefused = 108;
constexpr std::int32_t kErrorLogonFailure = 149;
constexpr std::int32_t kErrorAccountLockedOut = 150;
constexpr std::int32_t kErrorOther = 1000;

constexpr DWORD kJoinOptions = NETSETUP_JOIN_DOMAIN | NETSETUP_ACCT_CREATE | NETSETUP_DOMAIN_JOIN_IF_JOINED |
                               NETSETUP_JOIN_DC_ACCOUNT | NETSETUP_IGNORE_UNSUPPORTED_FLAGS;
constexpr DWORD kUserDefaultLanguage = 0x0400;  // MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)
constexpr DWORD kSetupPollMs = 10000;
constexpr DWORD kSetupWaitLimitMs = 1800000;
constexpr DWORD kComputerNameChars = 512;

// What an asynchronous join carries to its thread. The password is a copy of its own, so the
// caller may wipe its text as soon as the thread is started; the record wipes its copy.
struct JoinDomainRequest {
    CKSString desktopName;
    CKSString userName;
    CKSString domain;
    CKSString password;
    CKSString ou;
    bool restart = false;
    CKSAgent* agent = nullptr;

    JoinDomainRequest() = default;
    JoinDomainRequest(const JoinDomainRequest&) = delete;
    JoinDomainRequest& operator=(const JoinDomainRequest&) = delete;
    ~JoinDomainRequest() { password.SecureEmpty(); }
};

// Joins never overlap in the process: the named section is held from the join to its end and
// left on every way out, an exception included. The factory reference is kept for the life of
// the process, as a section handed out may be in use on another thread at any time.
class JoinLock {
public:
    JoinLock() : m_section(Section()) { EnterCriticalSection(m_section); }
    ~JoinLock() { LeaveCriticalSection(m_section); }
    JoinLock(const JoinLock&) = delete;
    JoinLock& operator=(const JoinLock&) = delete;

private:
    static CRITICAL_SECTION* Section() {
        static CRITICAL_SECTION* const section =
            CKSNamedCriticalSectionFactory::GetInstance()->GetCriticalSection(u"NetJoinDomain");
        return section;
    }
    CRITICAL_SECTION* m_section;
};

void GiveBack(std::int32_t* errorCode, CKSString* errorText, std::int32_t code, const CKSString& text) {
    if (errorCode) *errorCode = code;
    if (errorText) *errorText = text;
}

// The system's text for the code without its line end; empty when the system has none.
CKSString SystemMessage(DWORD code) {
    WCHAR buffer[512] = {};
    if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                       kUserDefaultLanguage, buffer, 511, nullptr) == 0)
        return CKSString();
    CKSString text(buffer);
    text.TrimRight(u"\r\n ");
    return text;
}

std::int32_t JoinErrorCode(NET_API_STATUS status) {
    if (status == ERROR_LOGON_FAILURE) return kErrorLogonFailure;
    if (status == ERROR_ACCOUNT_LOCKED_OUT) return kErrorAccountLockedOut;
    return kErrorOther;
}

bool RestartWindows() { return KSShutdownSystem(EWX_REBOOT | EWX_FORCE, SHTDN_REASON_FLAG_PLANNED, false); }

const WCHAR* OrEmpty(const WCHAR* text) { return text ? text : u""; }

}  // namespace

bool CKSAgent::NetJoinDomain(const WCHAR* desktopName, const WCHAR* userName, const WCHAR* domain,
                             const CKSString& password, const WCHAR* ou, bool restart, std::int32_t* errorCode,
                             CKSString* errorText) {
    bool renamed = false;
    if (!desktopName || !*desktopName) {
        kes::Log::Dig(u"Desktop name not specified");
    } else {
        WCHAR current[kComputerNameChars] = {};
        DWORD size = kComputerNameChars;
        if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, current, &size)) current[0] = 0;
        if (std::u16string_view(current) != std::u16string_view(desktopName)) {
            kes::Log::Trc(u"Setting desktop name to: {}", desktopName);
            if (!SetComputerNameExW(ComputerNamePhysicalDnsHostname, desktopName)) {
                const DWORD error = GetLastError();
                CKSString text;
                text.Format(u"Unable to set desktop name(%s), error %d", desktopName, static_cast<int>(error));
                kes::Log::Err(u"{}", text);
                GiveBack(errorCode, errorText, kErrorNameNotSet, text);
                return false;
            }
            renamed = true;
        }
    }

    JoinLock lock;
    kes::Log::Dig(u"Joining computer to domain({}): upn_username({}), ou({}), restart({})",
                  kes::Log::Obfuscate(OrEmpty(domain)), kes::Log::Obfuscate(OrEmpty(userName)), OrEmpty(ou),
                  restart ? u"true" : u"false");

    DWORD options = kJoinOptions | (renamed ? NETSETUP_JOIN_WITH_NEW_NAME : 0u);
    const WCHAR* accountOU = ou && *ou ? ou : nullptr;
    NET_API_STATUS status = win::NetJoinDomain(nullptr, domain, accountOU, userName, password, options);
    if (status == NERR_UserExists) {
        kes::Log::Wrn(u"Domain account already exists, trying to rejoin domain");
        options &= ~NETSETUP_ACCT_CREATE;
        status = win::NetJoinDomain(nullptr, domain, accountOU, userName, password, options);
    }

    if (status == NERR_Success) {
        kes::Log::Dig(u"Joined computer to domain({})", kes::Log::Obfuscate(OrEmpty(domain)));
        if (RefreshPolicyEx(TRUE, RP_FORCE))
            kes::Log::Dig(u"Refreshed computer policy");
        else
            kes::Log::Err(u"Failed to refresh computer policy, error {}", GetLastError());
    } else if (status == NERR_SetupAlreadyJoined) {
        kes::Log::Dig(u"Computer already joinded to domain({})", kes::Log::Obfuscate(OrEmpty(domain)));
    } else {
        const CKSString message = SystemMessage(status);
        CKSString text;
        if (message.IsEmpty())
            text.Format(u"Unable to join computer to domain(%s), error %d", OrEmpty(domain), static_cast<int>(status));
        else
            text.Format(u"Unable to join computer to domain(%s), error %d, %s", OrEmpty(domain),
                        static_cast<int>(status), static_cast<const WCHAR*>(message));
        if (message.IsEmpty())
            kes::Log::Err(u"Unable to join computer to domain({}), error {}", kes::Log::Obfuscate(OrEmpty(domain)),
                          status);
        else
            kes::Log::Err(u"Unable to join computer to domain({}), error {}, {}", kes::Log::Obfuscate(OrEmpty(domain)),
                          status, message);
        GiveBack(errorCode, errorText, JoinErrorCode(status), text);
        // The new name takes effect only with a restart, joined or not.
        if (restart && renamed) {
            kes::Log::Trc(u"Restarting Windows, to apply name change");
            if (!RestartWindows()) kes::Log::Err(u"Failed to initiate system shutdown, error {}", GetLastError());
        }
        return false;
    }

    if (restart && (renamed || status == NERR_Success)) {
        kes::Log::Trc(u"Restarting Windows");
        if (!RestartWindows()) {
            const DWORD error = GetLastError();
            CKSString text;
            text.Format(u"Failed to initiate system shutdown, error %d", static_cast<int>(error));
            // Logged too: nobody receives the text of an asynchronous join.
            kes::Log::Err(u"{}", text);
            GiveBack(errorCode, errorText, kErrorOther, text);
            return false;
        }
    }
    return true;
}

bool CKSAgent::JoinDomainAsync(const WCHAR* desktopName, const WCHAR* userName, const WCHAR* domain,
                               const CKSString& password, const WCHAR* ou, bool restart, std::int32_t* errorCode,
                               CKSString* errorText) {
    std::lock_guard<std::mutex> guard(m_joinDomainLock);
    if (m_hJoinDomainThread) {
        kes::Log::Wrn(u"Domain join task already started");
        GiveBack(errorCode, errorText, kErrorJoinTaskRefused, u"Join Domain task already started");
        return false;
    }
    kes::TraceScope scope(u"JoinDomainAsync");
    auto request = std::make_unique<JoinDomainRequest>();
    request->desktopName = OrEmpty(desktopName);
    request->userName = OrEmpty(userName);
    request->domain = OrEmpty(domain);
    // A text block of its own: the caller's string may share its block, and wiping either
    // would wipe both.
    request->password = static_cast<const WCHAR*>(password);
    request->ou = OrEmpty(ou);
    request->restart = restart;
    request->agent = this;

    // The thread counts in the destructor's wait from before it starts.
    EnterThread();
    DWORD threadId = 0;
    HANDLE thread = CreateThread(nullptr, 0, &CKSAgent::_JoinDomainThread, request.get(), 0, &threadId);
    if (!thread) {
        const DWORD error = GetLastError();
        LeaveThread();
        request.reset();
        CKSString text;
        text.Format(u"Failed to queue up domain join task, error %d", static_cast<int>(error));
        kes::Log::Err(u"{}", text);
        GiveBack(errorCode, errorText, kErrorJoinTaskRefused, text);
        return false;
    }
    request.release();  // the thread owns it now
    m_hJoinDomainThread = thread;
    return true;
}

void CKSAgent::JoinDomainThread(void* request) {
    const auto* record = static_cast<const JoinDomainRequest*>(request);
    kes::TraceScope scope(u"JoinDomainThread");
    const DWORD start = GetTickCount();
    bool timedOut = false;
    for (;;) {
        // The agent stopping ends the wait at once; such an abandoned join logs nothing. Without
        // the event (its creation failed) the poll still sleeps, and the state ends the loop.
        const DWORD wait = WaitForSingleObject(m_hJoinDomainStopEvent, kSetupPollMs);
        if (wait == WAIT_OBJECT_0) return;
        if (wait == WAIT_FAILED) Sleep(kSetupPollMs);
        if (!IsImageStateIncomplete()) {
            NetJoinDomain(record->desktopName, record->userName, record->domain, record->password, record->ou,
                          record->restart, nullptr, nullptr);
            break;
        }
        timedOut = GetTickCount() - start >= kSetupWaitLimitMs;
        if (timedOut || m_bStopping.load() || m_state.load() != KS_AGENT_RUNNING) break;
    }
    if (timedOut) kes::Log::Wrn(u"Join domain timeout after 30 min waiting for setup to finish");
}

DWORD CKSAgent::_JoinDomainThread(void* request) {
    // Freed, and its password wiped, however the body ends.
    std::unique_ptr<JoinDomainRequest> record(static_cast<JoinDomainRequest*>(request));
    if (!record || !record->agent) return 1;
    CKSAgent* agent = record->agent;
    const DWORD result = KSRunAgentEntry(u"CKSAgent::JoinDomainThread exited abnormally! {}",
                                         [&] { agent->JoinDomainThread(record.get()); });
    record.reset();
    // The last touch of the agent: JoinDomainAsync counted this thread before it started it.
    agent->LeaveThread();
    return result;
}

// The agent's side of the credential-provider command channel: LOGIN and UNLOCK travel through
// the shared block to the provider inside LogonUI; LOGOUT and LOCK the agent carries out itself.
#include "agent/core/KSAgentCredProv.h"

#include "agent/core/KSAgent.h"
#include "agent/core/KSTSManager.h"
#include "agent/core/settings/KSDesktopSettings.h"
#include "agent/core/settings/KSObjectSecurity.h"
#include "agent/rpc/RpcRequest.h"
#include "platform/process/Thread.h"
#include "platform/registry/Registry.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/session/Wts.h"
#include "platform/sync/Sync.h"
#include "shared/foundation/CredProvBlock.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

using namespace win;

namespace {

// Carries out console commands and answers with no value when there is nothing to report as
// failed, or with a code and a text. SendCommandToCredProv copies the console flags, settles
// LOGOUT and LOCK itself, and otherwise fills the shared block, creates a numbered result event
// and only then signals the command event. It waits for the answer unless the console state or the
// registry checks rule that out. The password is zeroed straight after a wait, or later by a wipe
// thread holding that command's number. m_credProvLock guards the block, the counter and the wipe
// event among the agent's threads.
constexpr const WCHAR* kWinlogonKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
constexpr const WCHAR* kSystemPolicyKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
// Registry key names ignore case, so this opens the same key as kSystemPolicyKey.
constexpr const WCHAR* kCadPolicyKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\policies\\system";
constexpr DWORD kNoSession = 0xFFFFFFFF;
// One character of each field is kept for the terminator: with fields of 512 characters, 511 is
// the longest text that fits.
constexpr std::size_t kTextLimit = KS_CRED_PROV_TEXT_CHARS - 1;

// Names may be null, as when a command carries no domain, so null is turned into an empty text
// before it reaches the log.
std::u16string Shown(const WCHAR* text) { return kes::Log::Obfuscate(text ? text : u""); }

// Reads a string value into a buffer of `bytes`; false when it cannot be read or is empty.
bool ReadNotEmpty(HKEY key, const WCHAR* name, DWORD bytes) {
    std::u16string buffer(bytes / sizeof(WCHAR) + 1, u'\0');
    DWORD type = 0, size = bytes;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS)
        return false;
    // Without the type check a number with a nonzero first half would pass for a text.
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    // A value can exist with no data, so the size is checked before the first character counts. An
    // empty text stored as a lone terminator has size 2 and still gives false.
    return size >= sizeof(WCHAR) && buffer[0] != 0;
}

// Both values must come from the same key: a caption under Winlogon and a text under the policy
// key make no notice.
bool HasNotice(HKEY key) {
    return ReadNotEmpty(key, u"legalnoticecaption", 256) && ReadNotEmpty(key, u"legalnoticetext", 4096);
}

// DisableCAD under the key as a flag; the system error when it cannot be read.
bool ReadDisableCad(const WCHAR* keyPath, bool& disabled, LSTATUS& error) {
    HKEY key = nullptr;
    error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key);
    if (error != ERROR_SUCCESS) return false;
    DWORD type = 0, value = 0, size = sizeof value;
    error = RegQueryValueExW(key, u"DisableCAD", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    // A value of another type or size reads without a system error, so one is set here for the
    // caller to log. On failure `disabled` keeps the caller's value.
    if (error == ERROR_SUCCESS && (type != REG_DWORD || size != sizeof value)) error = ERROR_INVALID_DATA;
    if (error != ERROR_SUCCESS) return false;
    disabled = value != 0;
    return true;
}

// Copies a text into a block field, the rest of the field zeroed.
void WriteText(WCHAR (&field)[KS_CRED_PROV_TEXT_CHARS], const WCHAR* text) {
    // The copy below brings no terminator; the zeroed rest of the field supplies it. The text must
    // therefore be at most kTextLimit long, which callers check first. Zeroing also removes what a
    // longer, earlier text left behind.
    std::memset(field, 0, sizeof field);
    if (text) std::copy(text, text + std::char_traits<char16_t>::length(text), field);
}

void ZeroPassword(CredProvBlock& block) {
    // Writes through a volatile pointer must be carried out, whereas a plain memset may be dropped
    // by the optimiser when nothing reads the field afterwards.
    volatile BYTE* bytes = reinterpret_cast<volatile BYTE*>(block.password);
    for (std::size_t i = 0; i < sizeof block.password; ++i) bytes[i] = 0;
}

bool TooLong(const WCHAR* text) { return text && std::char_traits<char16_t>::length(text) > kTextLimit; }

// Handed to a wipe thread, which deletes it. The number is the command's value of
// m_credProvCounter, by which the thread tells whether the block still holds that command.
struct WipeTask {
    CKSAgent* agent;
    ULONGLONG number;
};

}  // namespace

bool IsLegalNoticePresent() {
    kes::Log::Dig(u"Checking for local legal notice");
    HKEY key = nullptr;
    // A Winlogon key that cannot be opened does not settle the question; the policy key is still
    // tried.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kWinlogonKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        const bool found = HasNotice(key);
        RegCloseKey(key);
        if (found) {
            kes::Log::Dig(u"Found local legal notice");
            return true;
        }
    }
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSystemPolicyKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    kes::Log::Dig(u"Checking for policy legal notice");
    const bool found = HasNotice(key);
    RegCloseKey(key);
    if (found) kes::Log::Dig(u"Found policy legal notice");
    return found;
}

bool IsCtrlAltDelEnabled() {
    // Both start as not disabled and stay so when a read fails, which is how an unreadable value
    // counts as Ctrl+Alt+Del being required. Both keys are read even if the first decides, so the
    // log shows the two states.
    bool winlogon = false, policy = false;
    LSTATUS error = ERROR_SUCCESS;
    if (ReadDisableCad(kWinlogonKey, winlogon, error))
        kes::Log::Dig(u"Winlogon(HKLM) Ctrl+Alt+Del is {}", winlogon ? u"disabled" : u"enabled");
    else
        kes::Log::Err(u"Unable to read Winlogon Ctrl+Alt+Del status, error {}", error);
    if (ReadDisableCad(kCadPolicyKey, policy, error))
        kes::Log::Dig(u"Winlogon(policy) Ctrl+Alt+Del is {}", policy ? u"disabled" : u"enabled");
    else
        kes::Log::Err(u"Unable to read policy Ctrl+Alt+Del status, error {}", error);
    // DisableCAD 1 and 1 gives false; 1 and 0, or 1 and no value, gives true.
    return !(winlogon && policy);
}

CKSAgent::CredProvWipeEvent::~CredProvWipeEvent() {
    if (handle) CloseHandle(handle);
}

// Takes the lock that a waiting command holds, so it can block until that command's wait is over.
// With no wipe scheduled yet there is no event and nothing to wake.
void CKSAgent::EndCredProvWipes() {
    std::lock_guard<std::mutex> guard(m_credProvLock);
    if (m_credProvWipeEvent.handle) SetEvent(m_credProvWipeEvent.handle);
}

namespace {

// Zeroes the block's password once the time is up or the agent ends, unless a later command
// has overwritten the block since.
DWORD CredProvWipeThread(void* parameter) {
    std::unique_ptr<WipeTask> task(static_cast<WipeTask*>(parameter));
    CKSAgent& agent = *task->agent;
    HANDLE wake = nullptr;
    {
        std::lock_guard<std::mutex> guard(agent.m_credProvLock);
        wake = agent.m_credProvWipeEvent.handle;
    }
    // Returns after the time or as soon as EndCredProvWipes sets the event; the wipe follows in
    // both cases. The lock is not held here, so commands can go on meanwhile.
    WaitForSingleObject(wake, CKSAgent::kCredProvWipeMs);
    {
        std::lock_guard<std::mutex> guard(agent.m_credProvLock);
        // If command 5 was not waited for and command 6 has since filled the block, the counter is
        // 6 and this thread leaves the newer password alone; command 6 sees to its own.
        if (agent.m_credProvCounter == task->number && agent.m_credProvBlock.m_pView)
            ZeroPassword(*static_cast<CredProvBlock*>(agent.m_credProvBlock.m_pView));
    }
    // The last use of the agent: LeaveThread ends what EnterThread began, so nothing after it may
    // touch the agent. The task freed on return is the thread's own.
    agent.LeaveThread();
    return 1;
}

bool ConsoleLocked(CKSAgent& agent) {
    std::lock_guard<std::mutex> guard(agent.m_delayedEventsLock);
    return agent.m_bConsoleLocked;
}

// Asks the session program to lock the console user's workstation and waits until it has, or
// the console is known locked; false when it could not be asked or did not answer in time.
bool SignalWorkstationLock(CKSAgent& agent, DWORD console) {
    SessionInfo record;
    if (!CKSTSManager::LookupCachedSession(console, record) || record.userName.IsEmpty()) {
        kes::Log::Wrn(u"No user associated with console session({})", console);
        return false;
    }
    kes::Log::Dig(u"Signal workstation lock for user({}@{}), session({})", Shown(record.userName),
                  Shown(record.domain), console);
    CKSDesktopSettings* settings = agent.m_pDesktopSettings.get();
    if (!settings || !settings->GetBlock()) return false;
    int index = -1;
    {
        // Record, flag and change signal are written under one hold of the lock, so a program that
        // takes the same lock does not see half a request.
        CKSDesktopSettings::BlockLock lock(*settings, u"SendCommandToCredProv");
        if (!lock.Held()) return false;
        index = settings->AddUser(record.userName, record.domain);
        if (index < 0) return false;
        index = std::min(index, KS_DESKTOP_SETTINGS_USERS - 1);
        settings->GetBlock()->users[index].lockRequest = 1;
        settings->GetBlock()->flags |= DesktopLockWorkstation;
        settings->SignalChange();
    }
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        // Checked before the time is compared, so even a late round gets one last look. Either
        // sign is enough: the console reported locked, or the session program having reset
        // lockRequest to 0.
        if (ConsoleLocked(agent)) return true;
        {
            CKSDesktopSettings::BlockLock lock(*settings, u"SendCommandToCredProv");
            // The lock is taken anew for each look and dropped before the sleep, since the session
            // program needs it to clear the request. A round without the lock proves nothing and
            // is simply repeated.
            if (lock.Held() && settings->GetBlock()->users[index].lockRequest == 0) return true;
        }
        if (GetTickCount64() - start >= CKSAgent::kCredProvLockWaitMs) break;
        Sleep(CKSAgent::kCredProvLockCheckMs);
    }
    kes::Log::Wrn(u"Timeout waiting for lock, check if KestrovaDesktop is running");
    return false;
}

// The block's message as plain text, however the provider left it.
CKSString BlockMessage(const CredProvBlock& block) {
    // The provider writes this field, so a terminator is not taken for granted; the scan stops at
    // kTextLimit.
    std::size_t length = 0;
    while (length < kTextLimit && block.message[length] != 0) ++length;
    return CKSString(std::u16string(block.message, length));
}

}  // namespace

std::optional<CKSAgent::CredProvReply> CKSAgent::SendCommandToCredProv(DWORD command, const WCHAR* user,
                                                                       const WCHAR* domain, const WCHAR* password) {
    kes::TraceScope scope(std::u16string(u"SendCommandToCredProv(") + CredProvCommandName(command) + u")");
    // Stands before the switch, so LOGOUT and LOCK are refused too, although they do not use the
    // block.
    if (!m_credProvBlock.m_pView) return CredProvReply{132, u"Single sign on not initialized"};

    bool loggedOn = false, connected = false, locked = false;
    {
        // The flags are copied and the lock released before any command runs. ConsoleLocked takes
        // the same mutex during a LOCK, and holding it here would deadlock.
        std::lock_guard<std::mutex> guard(m_delayedEventsLock);
        loggedOn = m_bConsoleUserLoggedOn;
        connected = m_bConsoleConnected;
        locked = m_bConsoleLocked;
    }
    bool noWait = false;
    switch (command) {
    case CREDPROV_LOGIN:
        if (loggedOn) {
            noWait = true;
            kes::Log::Wrn(u"Attempting to login {}@{} when already logged on", Shown(user), Shown(domain));
        }
        break;
    case CREDPROV_UNLOCK:
        if (!locked) {
            if (loggedOn) {
                // The command is still written and signalled; only the wait is dropped. With
                // nobody logged on, the other branch warns and waits as usual.
                noWait = true;
                kes::Log::Wrn(u"Attempting to unlock {}@{} when already unlocked", Shown(user), Shown(domain));
            } else {
                kes::Log::Wrn(u"Attempting to unlock when console is already unlocked, but user is not logged on");
            }
        }
        break;
    case CREDPROV_LOGOUT: {
        if (!loggedOn && !connected)
            return CredProvReply{132, u"Attempting to logout when user is not logged on or connected"};
        const DWORD console = WTSGetActiveConsoleSessionId();
        if (console == kNoSession)
            kes::Log::Wrn(u"No console session found, session is either attaching or detaching");
        CKSTSManager().LogoffSession(console, false);
        return std::nullopt;
    }
    case CREDPROV_LOCK: {
        if (!loggedOn) return CredProvReply{132, u"Attempting to lock when user is not logged on"};
        const DWORD console = WTSGetActiveConsoleSessionId();
        if (console == kNoSession)
            kes::Log::Wrn(u"No console session found, session is either attaching or detaching");
        if (locked) kes::Log::Wrn(u"Attempting to lock console session that is already locked");
        if (SignalWorkstationLock(*this, console)) return std::nullopt;
        // The fallback when the lock request could not be made or was not answered. The caller
        // gets no value either way; only the log tells the two apart.
        kes::Log::Trc(u"Unable to signal workstation lock, disconnecting session({})", console);
        CKSTSManager().DisconnectSession(console, false);
        return std::nullopt;
    }
    default: break;
    }

    // The block cannot hold a longer text; a cut one would sign on with other credentials.
    if (TooLong(user) || TooLong(domain) || TooLong(password)) return CredProvReply{104, u"Invalid parameters"};

    // Held until return, the wait included, so a second command cannot overwrite the block while
    // the first is being answered. ScheduleCredProvWipe relies on it being held.
    std::unique_lock<std::mutex> inFlight(m_credProvLock);
    auto& block = *static_cast<CredProvBlock*>(m_credProvBlock.m_pView);
    block.command = command;
    // The flag tells a missing text from an empty one, as both leave the field zeroed.
    block.userPresent = user ? 1 : 0;
    WriteText(block.user, user);
    block.passwordPresent = password ? 1 : 0;
    WriteText(block.password, password);
    block.domainPresent = domain ? 1 : 0;
    WriteText(block.domain, domain);
    // Advanced only under the lock, once per command that reaches the block. It makes the event
    // name unique, prefix plus 1 for the first command, and marks older wipe tasks as outdated.
    const ULONGLONG number = ++m_credProvCounter;
    CKSString eventName;
    eventName.Format(u"%s%I64u", KS_CRED_PROV_RESULT_EVENT_PREFIX, number);
    WriteText(block.resultEventName, eventName);
    // Result and message are reset so that an earlier command's failure is not read as the answer
    // to this one.
    block.result = CREDPROV_SUCCESS;
    WriteText(block.message, u"");

    // Only LocalSystem, which the provider runs as, may open the result event.
    CKSObjectSecurity security;
    if (!security.Build(GENERIC_ALL, 0)) kes::Log::Wrn(u"Unable to set dacl, error {}", GetLastError());
    HANDLE result = CreateEventW(security.Attributes(), FALSE, FALSE, eventName);
    if (!result) {
        ZeroPassword(block);
        return CredProvReply{132, u"Single sign on event missing"};
    }
    // Block and result event are ready before this point, since a woken provider may use both at
    // once. The reset follows immediately, so a listener must already be waiting.
    SetEvent(m_hCredProvEvent);
    ResetEvent(m_hCredProvEvent);

    // The cases are tried in order, and noWait saves the registry reads. A legal notice matters
    // only for LOGIN; Ctrl+Alt+Del matters for every command that gets here.
    bool skip = false;
    if (noWait) {
        kes::Log::Dig(u"Not waiting for authentication");
        skip = true;
    } else if (command == CREDPROV_LOGIN && IsLegalNoticePresent()) {
        kes::Log::Dig(u"Legal notice present, not waiting for authentication");
        skip = true;
    } else if (IsCtrlAltDelEnabled()) {
        kes::Log::Dig(u"Ctrl+Alt+Del is enabled, not waiting for authentication");
        skip = true;
    }
    if (skip) {
        CloseHandle(result);
        // The password must stay for a provider that may take it only after the user has acted, so
        // it is wiped later rather than now.
        ScheduleCredProvWipe(number);
        return std::nullopt;
    }

    const DWORD waited = WaitForSingleObject(result, kCredProvWaitMs);
    // Fetched before CloseHandle, which could replace the error of the wait.
    const DWORD waitError = GetLastError();
    CloseHandle(result);
    ZeroPassword(block);
    if (waited == WAIT_TIMEOUT) return CredProvReply{133, u"Timeout waiting for command"};
    if (waited != WAIT_OBJECT_0) {
        CKSString text;
        text.Format(u"Wait for command failed, error %d", static_cast<int>(waitError));
        return CredProvReply{132, text};
    }
    const DWORD answer = block.result;
    if (answer == CREDPROV_SUCCESS) return std::nullopt;
    const CKSString message = BlockMessage(block);
    kes::Log::Err(u"Kestrova Credential Provider failed, error({}), {}", CredProvResultName(answer),
                  EscapeLogText(message));
    return CredProvReply{answer == CREDPROV_MULTIPLE_OPERATION_ERROR ? 136 : 132, message};
}

// Called with m_credProvLock held. A thread per command that was not waited for; one that
// cannot start leaves nothing to wipe later.
void CKSAgent::ScheduleCredProvWipe(ULONGLONG number) {
    auto& block = *static_cast<CredProvBlock*>(m_credProvBlock.m_pView);
    // Manual reset and never reset here, so one SetEvent releases all the wipe threads that share
    // it. It is made on first need and kept for later commands.
    if (!m_credProvWipeEvent.handle) m_credProvWipeEvent.handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_credProvWipeEvent.handle) {
        ZeroPassword(block);
        return;
    }
    // Counted before the thread exists, since the thread may reach LeaveThread before CreateThread
    // returns. If it cannot start, the count is taken back here.
    EnterThread();
    auto task = std::make_unique<WipeTask>(WipeTask{this, number});
    HANDLE thread = CreateThread(nullptr, 0, &CredProvWipeThread, task.get(), 0, nullptr);
    if (!thread) {
        LeaveThread();
        ZeroPassword(block);
        return;
    }
    // Given up only once the thread runs; until then a failure frees the task here. The thread may
    // already have deleted it, which is harmless because release does not touch the object.
    task.release();
    CloseHandle(thread);
}

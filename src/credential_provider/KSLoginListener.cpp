/*
 * Receives commands from the agent through a named shared block and a named event, and hands them
 * to the credential provider. Start opens the objects and runs a thread; the thread waits, copies
 * a command's texts out of the block, wipes the password there and tells the provider to signal a
 * logon. The provider side then reads the stored credentials and answers, which writes result and
 * message to the block before setting the command's own event. One lock guards the stored
 * credentials, the pending flag, the pending event and the provider pointer. The thread owns a
 * share of the listener, so the object outlives a Stop that timed out.
 */
#include "credential_provider/KSLoginListener.h"

#include "agent/core/settings/KSObjectSecurity.h"
#include "credential_provider/KSCredentialProviderDll.h"
#include "credential_provider/KSProvider.h"
#include "platform/process/Thread.h"
#include "platform/rt/WinError.h"
#include "platform/sync/FileMapping.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "shared/foundation/KSHelpers.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <cstdint>
#include <cstring>
#include <exception>

using namespace win;

namespace {

constexpr DWORD kStopWaitMs = 5000;
// One less than the field, so that BlockText stays inside a field without a terminator and
// WriteText leaves room for one.
constexpr int kMaxTextChars = KS_CRED_PROV_TEXT_CHARS - 1;
constexpr const WCHAR* kMultipleMessage = u"A new operation started while an old one was still in progress";

// A block text up to its terminator, at most 511 characters.
CKSString BlockText(const WCHAR* field) {
    int n = 0;
    while (n < kMaxTextChars && field[n]) ++n;
    CKSString text;
    if (n == 0) return text;
    WCHAR* buffer = text.GetBuffer(n);
    std::memcpy(buffer, field, static_cast<std::size_t>(n) * sizeof(WCHAR));
    text.ReleaseBuffer(n);
    return text;
}

// Clears the whole field first, so no tail of a longer earlier message remains behind a shorter
// one. A null text leaves the field empty, and a longer text is cut at 511 characters.
void WriteText(WCHAR* field, const WCHAR* text) {
    std::memset(field, 0, KS_CRED_PROV_TEXT_CHARS * sizeof(WCHAR));
    for (int i = 0; text && i < kMaxTextChars && text[i]; ++i) field[i] = text[i];
}

std::uint64_t Number(HANDLE h) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h)); }

// Holds the lock for a scope.
class Locked {
public:
    explicit Locked(CRITICAL_SECTION& lock) : m_lock(lock) { EnterCriticalSection(&m_lock); }
    ~Locked() { LeaveCriticalSection(&m_lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    CRITICAL_SECTION& m_lock;
};

}  // namespace

CKSLoginListener::CKSLoginListener(CKSProvider* provider) : m_pProvider(provider) {
    InitializeCriticalSection(&m_lock);
}

// Returns a listener in every case. Without both events, or when the thread cannot be created,
// m_hThread stays null and Stop has nothing to do. A missing block does not prevent the start; the
// thread then logs each request and drops it.
std::shared_ptr<CKSLoginListener> CKSLoginListener::Start(CKSProvider* provider) {
    std::shared_ptr<CKSLoginListener> listener(new CKSLoginListener(provider));
    listener->Open();
    if (!listener->m_hCommandEvent || !listener->m_hStopEvent) return listener;
    kes::Log::Trc(u"Starting login event monitor");
    // Set before the thread exists, because ThreadEntry moves this share out as its first step.
    listener->m_threadShare = listener;
    listener->m_hThread = CreateThread(nullptr, 0, &CKSLoginListener::ThreadEntry, listener.get(), 0, nullptr);
    if (!listener->m_hThread) {
        kes::Log::Err(u"Unable to start login event monitor, {}", GetLastError());
        // No thread will take the share, and a listener that owns itself would never be destroyed.
        listener->m_threadShare.reset();
    } else {
        kes::Log::Trc(u"Started login event monitor");
    }
    return listener;
}

void CKSLoginListener::Open() {
    CKSObjectSecurity security;
    if (!security.Build(GENERIC_ALL, 0)) kes::Log::Wrn(u"Unable to set dacl, error {}", GetLastError());
    // Unnamed and auto-reset: it belongs to this listener alone, so stopping one leaves another
    // one's thread running.
    m_hStopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_hStopEvent) kes::Log::Err(u"Failed to get stop event, {}", GetLastError());
    if (!KSEnablePrivilege(u"SeCreateGlobalPrivilege"))
        kes::Log::Wrn(u"Unable to set global privilege required for shared namespace, error {}", GetLastError());

    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, security.Attributes(), PAGE_READWRITE, 0,
                                        KS_CRED_PROV_BLOCK_SIZE, KS_CRED_PROV_MEMORY_BLOCK);
    // Read straight after the call, before another call can replace the error. For a name already
    // in use, CreateFileMappingW succeeds and returns the existing object, so the handle alone
    // does not tell.
    const bool existed = mapping && GetLastError() == ERROR_ALREADY_EXISTS;
    // A block another account made could carry commands of its choosing: only LocalSystem's counts.
    if (mapping && existed && !KSIsOwnedByLocalSystem(mapping, nullptr)) {
        CloseHandle(mapping);
        mapping = nullptr;
        // Set after CloseHandle, so that the error logged below names the refusal.
        SetLastError(ERROR_ACCESS_DENIED);
    }
    void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, KS_CRED_PROV_BLOCK_SIZE) : nullptr;
    if (!view) {
        kes::Log::Err(u"Unable to access shared memory, error {}", GetLastError());
        if (mapping) CloseHandle(mapping);
    } else {
        m_block.m_hMapping = mapping;
        m_block.m_pView = view;
        m_pBlock = static_cast<CredProvBlock*>(view);
        // Only a block made here is cleared; an existing one may already hold a command.
        if (!existed) std::memset(view, 0, KS_CRED_PROV_BLOCK_SIZE);
    }

    // Manual-reset, so it stays set until LoginThread resets it, even if the command came before
    // the thread began to wait.
    m_hCommandEvent = CreateEventW(security.Attributes(), TRUE, FALSE, KS_CRED_PROV_EVENT);
    if (m_hCommandEvent && GetLastError() == ERROR_ALREADY_EXISTS && !KSIsOwnedByLocalSystem(m_hCommandEvent, nullptr)) {
        CloseHandle(m_hCommandEvent);
        m_hCommandEvent = nullptr;
        SetLastError(ERROR_ACCESS_DENIED);
    }
    if (!m_hCommandEvent) kes::Log::Err(u"Unable to get login event, {}", GetLastError());
}

// Runs when the last share goes, which may be the thread's own. The thread gives up its share only
// after LoginThread has returned, so no wait still uses these handles.
CKSLoginListener::~CKSLoginListener() {
    if (m_hThread) CloseHandle(m_hThread);
    if (m_hStopEvent) CloseHandle(m_hStopEvent);
    if (m_hCommandEvent) CloseHandle(m_hCommandEvent);
    if (m_hPendingEvent) CloseHandle(m_hPendingEvent);  // unanswered: the agent sees a time-out
    m_user.SecureEmpty();
    m_password.SecureEmpty();
    m_domain.SecureEmpty();
    m_pBlock = nullptr;
    m_block.Release();
    DeleteCriticalSection(&m_lock);
}

void CKSLoginListener::Stop() {
    if (!m_hThread) return;
    SetEvent(m_hStopEvent);
    const DWORD waited = WaitForSingleObject(m_hThread, kStopWaitMs);
    if (waited != WAIT_OBJECT_0) {
        // Never killed: it ends by itself once its provider call returns, and keeps the library
        // loaded until then.
        kes::Log::Trc(u"Wait thread did not stop, result {}", waited);
        // Taken before the state changes: once the thread reads kOrphaned it releases this
        // reference, so it must exist by then. If the thread wrote kEnded first, the exchange
        // fails and the reference is given back here.
        KSModuleAddRef();
        int running = kRunning;
        if (!m_threadState.compare_exchange_strong(running, kOrphaned)) KSModuleRelease();  // it just ended
        kes::Log::Dig(u"Left wait thread running, the library stays loaded until it ends");
    }
}

DWORD CKSLoginListener::ThreadEntry(void* parameter) {
    auto* listener = static_cast<CKSLoginListener*>(parameter);
    std::shared_ptr<CKSLoginListener> self = std::move(listener->m_threadShare);
    DWORD result = 0;
    try {
        result = self->LoginThread();
    } catch (...) {
        // Logging may throw as well, and no exception may leave a thread's entry function.
        try {
            kes::Log::Exp(u"CKSLoginListener::LoginThread exited abnormally!");
        } catch (...) {
        }
    }
    int running = kRunning;
    const bool orphaned = !self->m_threadState.compare_exchange_strong(running, kEnded);
    // The listener may be destroyed here, which runs this library's code, so it comes before the
    // module reference is released.
    self.reset();
    if (orphaned) KSModuleRelease();  // the reference Stop took for this thread
    return result;
}

DWORD CKSLoginListener::LoginThread() {
    kes::TraceScope trace(u"LoginThread");
    // The stop event first: once stopped, no later command is taken.
    const HANDLE handles[2] = {m_hStopEvent, m_hCommandEvent};
    for (;;) {
        const DWORD waited = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (waited == WAIT_OBJECT_0) {
            kes::Log::Trc(u"Stopping wait thread");
            return TRUE;
        }
        if (waited != WAIT_OBJECT_0 + 1) {
            kes::Log::Err(u"Failed to wait for login event, error {}", GetLastError());
            return FALSE;
        }
        // Reset before the block is read: a command signalled while this one is being handled sets
        // the event again and wakes the next wait.
        ResetEvent(m_hCommandEvent);
        if (!m_pBlock) {
            kes::Log::Err(u"Received request from agent, missing data");
            continue;
        }
        kes::Log::Trc(u"Received command {} from KSA", CredProvCommandName(m_pBlock->command));
        if (!TakeCommand()) continue;
        CKSProvider* provider = nullptr;
        {
            Locked guard(m_lock);
            // The reference is taken under the lock that ClearProvider also needs, so the pointer
            // cannot be cleared in between. The call itself runs outside the lock, since it can
            // block for long while the tiles ask for the credentials.
            if (m_pProvider && m_pProvider->TryAddRef()) provider = m_pProvider;
        }
        if (provider) {
            kes::Log::Trc(u"Signal session logon");
            provider->SignalLogon();
            provider->Release();
        } else {
            kes::Log::Wrn(u"Missing provider callback");
        }
    }
}

// Copies a command out of the block under the lock. The password is read and wiped before it is
// decided whether the command is taken, so a refused one leaves none in the block either.
bool CKSLoginListener::TakeCommand() {
    Locked guard(m_lock);
    bool take = true;
    CKSString password = BlockText(m_pBlock->password);
    // The block's copy goes first, before any answer lets the agent read the block again.
    volatile BYTE* bytes = reinterpret_cast<volatile BYTE*>(m_pBlock->password);
    // Written through a volatile pointer so that the compiler cannot drop the stores.
    for (std::size_t i = 0; i < sizeof m_pBlock->password; ++i) bytes[i] = 0;
    const CKSString eventName = BlockText(m_pBlock->resultEventName);
    if (!eventName.IsEmpty()) {
        CKSObjectSecurity security;
        security.Build(GENERIC_ALL, 0);
        // The agent has normally made this event already, and creating it under the same name
        // opens that one.
        HANDLE event = CreateEventW(security.Attributes(), FALSE, FALSE, eventName);
        if (m_pending) {
            // The pending command keeps its credentials; the newer one is answered at once.
            take = false;
            kes::Log::Trc(u"Signaling agent, notification event({:#016x}), result({}), message({})", Number(event),
                          CredProvResultName(CREDPROV_MULTIPLE_OPERATION_ERROR), kMultipleMessage);
            if (event) {
                // Result and message go in before the event is set, because the agent reads them
                // as soon as it wakes.
                m_pBlock->result = CREDPROV_MULTIPLE_OPERATION_ERROR;
                WriteText(m_pBlock->message, kMultipleMessage);
                SetEvent(event);
                CloseHandle(event);
            }
        } else {
            if (m_hPendingEvent) CloseHandle(m_hPendingEvent);
            m_hPendingEvent = event;
        }
        kes::Log::Trc(u"Agent notification event: {:#016x}", Number(m_hPendingEvent));
    }
    if (take) {
        m_user = BlockText(m_pBlock->user);
        m_password.SecureEmpty();
        m_password = CKSString(static_cast<const WCHAR*>(password));  // a buffer of its own: the copy below is wiped
        m_domain = BlockText(m_pBlock->domain);
        m_pending = true;
    }
    password.SecureEmpty();
    return take;
}

// Answers at most once per event: the slot is null afterwards, so a second call only logs. For a
// command without an event the pending flag is still cleared, but the block is left untouched.
void CKSLoginListener::SignalAgent(HANDLE* slot, DWORD result, const WCHAR* message) {
    Locked guard(m_lock);
    if (slot == &m_hPendingEvent) m_pending = false;
    if (slot && *slot) {
        kes::Log::Trc(u"Signaling agent, notification event({:#016x}), result({}), message({})", Number(*slot),
                      CredProvResultName(result), message ? message : u"");
        if (m_pBlock) {
            m_pBlock->result = result;
            WriteText(m_pBlock->message, message);
        }
        SetEvent(*slot);
        CloseHandle(*slot);
        *slot = nullptr;
    } else {
        kes::Log::Dig(u"Agent already signaled");
    }
}

void CKSLoginListener::ReportResult(DWORD result, const WCHAR* message) { SignalAgent(&m_hPendingEvent, result, message); }

bool CKSLoginListener::IsPending() {
    Locked guard(m_lock);
    return m_pending;
}

// Leaves the outputs alone when nothing is pending. Reading does not end the command; it stays
// pending until SignalAgent answers it.
bool CKSLoginListener::GetCredentials(CKSString& user, CKSString& password, CKSString& domain) {
    Locked guard(m_lock);
    if (!m_pending) return false;
    user = m_user;
    password = CKSString(static_cast<const WCHAR*>(m_password));  // a copy of its own, wiped by the caller
    domain = m_domain;
    return true;
}

void CKSLoginListener::WipePassword() {
    Locked guard(m_lock);
    m_password.SecureEmpty();
}

// Compares first, so a provider other than the current one changes nothing. Afterwards the thread
// takes no new reference, though a call it has already begun may still be running.
void CKSLoginListener::ClearProvider(CKSProvider* provider) {
    Locked guard(m_lock);
    if (m_pProvider == provider) m_pProvider = nullptr;
}

// The credential provider's end of the agent's command channel: a thread that waits for the
// agent's command, takes the credentials out of the shared block, marks the command pending and
// makes LogonUI enumerate the tiles again; the answer goes back through the command's event.
#pragma once
#include "platform/sync/CriticalSection.h"
#include "shared/foundation/CredProvBlock.h"
#include "shared/foundation/KSMappedMemory.h"
#include "shared/foundation/KSString.h"

#include <atomic>
#include <memory>

class CKSProvider;

class CKSLoginListener : public std::enable_shared_from_this<CKSLoginListener> {
public:
    // Made through Start: the thread shares the listener's ownership until it ends.
    static std::shared_ptr<CKSLoginListener> Start(CKSProvider* provider);
    virtual ~CKSLoginListener();
    CKSLoginListener(const CKSLoginListener&) = delete;
    CKSLoginListener& operator=(const CKSLoginListener&) = delete;

    // Sets the stop event and waits up to 5000 ms for the thread. A thread still busy (in a
    // provider call) ends by itself later; it keeps the listener and a module reference.
    void Stop();

    virtual win::DWORD LoginThread();

    // Answers the pending command.
    void ReportResult(win::DWORD result, const win::WCHAR* message);
    // The answering step: the slot's event gets the result and message and is closed.
    void SignalAgent(win::HANDLE* slot, win::DWORD result, const win::WCHAR* message);

    // For the provider and its tiles, under the lock.
    bool IsPending();
    // The stored credentials of a pending command; false when none is pending.
    bool GetCredentials(CKSString& user, CKSString& password, CKSString& domain);
    void WipePassword();
    // The provider's end: it is no longer called (the listener holds no reference on it).
    void ClearProvider(CKSProvider* provider);

private:
    explicit CKSLoginListener(CKSProvider* provider);
    void Open();
    static win::DWORD ThreadEntry(void* parameter);
    bool TakeCommand();  // true when credentials were taken

    win::HANDLE m_hCommandEvent = nullptr;
    win::HANDLE m_hStopEvent = nullptr;
    win::HANDLE m_hThread = nullptr;
    win::HANDLE m_hPendingEvent = nullptr;  // the pending command's result event, or none
    win::CRITICAL_SECTION m_lock;
    CKSMappedMemory m_block;
    CredProvBlock* m_pBlock = nullptr;
    CKSString m_user;
    CKSString m_password;
    CKSString m_domain;
    bool m_pending = false;
    CKSProvider* m_pProvider;
    // The thread's own share of the listener, handed over at its start.
    std::shared_ptr<CKSLoginListener> m_threadShare;
    // Whether the thread ended, or outlived Stop's wait (then it holds a module reference).
    static constexpr int kRunning = 0;
    static constexpr int kEnded = 1;
    static constexpr int kOrphaned = 2;
    std::atomic<int> m_threadState{kRunning};
};

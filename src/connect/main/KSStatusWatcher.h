// Waits until the broker reports a connection ready: a poll thread asks for the connection's
// status at growing, slightly random intervals while the caller's thread keeps its messages
// flowing. Every polling watcher is in one process-wide map, so the exit can stop them all.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/foundation/KSString.h"

#include <atomic>
#include <cstdint>

class CKSStatusWatcher {
public:
    // Result codes besides the broker's error numbers.
    static constexpr std::int32_t RESULT_DONE = 0;
    static constexpr std::int32_t RESULT_ABORTED = -1;
    // WaitForThread results.
    static constexpr win::DWORD THREAD_ENDED = 0;
    static constexpr win::DWORD QUIT_WAITING = 1;

    CKSStatusWatcher(win::DWORD firstWait, win::DWORD step);
    virtual ~CKSStatusWatcher();
    CKSStatusWatcher(const CKSStatusWatcher&) = delete;
    CKSStatusWatcher& operator=(const CKSStatusWatcher&) = delete;

    // Polls until the broker reports `status`, a request fails or the watch is stopped; returns
    // once the poll thread has ended. The outcome is in GetResult and GetErrorText.
    void Watch(const win::WCHAR* sessionId, const win::WCHAR* resourceId, std::int32_t status);
    // Ends this watcher's poll, leaving `result`; waits for the poll thread up to 5000 ms.
    void Stop(std::int32_t result);
    // Aborts every polling watcher (result -1) and sets the closing flag: no watch starts
    // until the flag is cleared again.
    static void StopAll();
    static bool IsClosing();
    // The exit was called off: watches may start again.
    static void ClearClosing();

    static unsigned _PollStatus(void* watcher);
    bool PollStatus();
    // Waits for the poll thread, pumping the calling thread's messages: 0 when it ended, 1 when
    // a WM_QUIT waits in the queue (left there), WAIT_TIMEOUT when the time ran out.
    win::DWORD WaitForThread(win::DWORD milliseconds);

    std::int32_t GetResult() const { return m_result.load(); }
    const CKSString& GetErrorText() const { return m_errorText; }
    std::int32_t GetWantedStatus() const { return m_status; }

private:
    // The error of a request, unless a stop left its own result first.
    void LeaveError(std::int32_t error);
    void Signal();

    win::HANDLE m_hThread = nullptr;
    win::HANDLE m_hStopEvent = nullptr;
    win::DWORD m_wait;
    win::DWORD m_step;
    CKSString m_sessionId;
    CKSString m_resourceId;
    std::int32_t m_status = 1;
    CKSString m_errorText;
    std::atomic<std::int32_t> m_result{0};
};

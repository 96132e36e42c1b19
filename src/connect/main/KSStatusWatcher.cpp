#include "connect/main/KSStatusWatcher.h"

#include "connect/main/KSKestrovaConnect.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/WinThread.h"
#include "platform/process/Thread.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "platform/text/FormatMessage.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/WinUser.h"
#include "shared/foundation/KSAutoCriticalSectionInit.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSMap.h"
#include "shared/logging/Log.h"

#include <ctime>
#include <random>

using namespace win;

namespace {

constexpr DWORD kFirstPoll = 500;
constexpr DWORD kLongestWait = 10000;
constexpr DWORD kStopWait = 5000;
constexpr DWORD kWakeMask = QS_ALLINPUT | QS_TOUCH | QS_POINTER;

CRITICAL_SECTION g_mapLock;
CKSAutoCriticalSectionInit g_mapLockInit(&g_mapLock);
std::atomic<bool> g_closing{false};

CKSMap<HANDLE, CKSStatusWatcher*>& Watchers() {
    static CKSMap<HANDLE, CKSStatusWatcher*> map;
    return map;
}

CKSString SystemErrorText(DWORD error) {
    WCHAR buffer[512] = {};
    if (!FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, buffer,
                        sizeof buffer / sizeof buffer[0], nullptr))
        return CKSString();
    CKSString text(buffer);
    text.Trim();
    return text;
}

}  // namespace

CKSStatusWatcher::CKSStatusWatcher(DWORD firstWait, DWORD step) : m_wait(firstWait), m_step(step) {}

CKSStatusWatcher::~CKSStatusWatcher() {
    CKSAutoLock hold(&g_mapLock);
    if (m_hStopEvent) {
        CloseHandle(m_hStopEvent);
        m_hStopEvent = nullptr;
    }
    if (m_hThread) {
        CKSStatusWatcher* entered = nullptr;
        if (Watchers().Lookup(m_hThread, entered) && entered == this) Watchers().RemoveKey(m_hThread);
        CloseHandle(m_hThread);
        m_hThread = nullptr;
    }
}

bool CKSStatusWatcher::IsClosing() { return g_closing.load(); }

void CKSStatusWatcher::ClearClosing() { g_closing = false; }

void CKSStatusWatcher::Signal() {
    if (m_hStopEvent) SetEvent(m_hStopEvent);
}

void CKSStatusWatcher::LeaveError(std::int32_t error) {
    std::int32_t none = RESULT_DONE;
    m_result.compare_exchange_strong(none, error);
}

void CKSStatusWatcher::Watch(const WCHAR* sessionId, const WCHAR* resourceId, std::int32_t status) {
    // An exit under way: the caller must not go on as if the resource were ready.
    if (IsClosing()) {
        m_result = RESULT_ABORTED;
        return;
    }
    {
        // The handle of an earlier watch with this watcher.
        CKSAutoLock hold(&g_mapLock);
        if (m_hThread) {
            CKSStatusWatcher* entered = nullptr;
            if (Watchers().Lookup(m_hThread, entered) && entered == this) Watchers().RemoveKey(m_hThread);
            CloseHandle(m_hThread);
            m_hThread = nullptr;
        }
    }
    m_result = RESULT_DONE;
    m_errorText.Empty();
    m_sessionId = sessionId;
    m_resourceId = resourceId;
    m_status = status;
    if (!m_hStopEvent) m_hStopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    else ResetEvent(m_hStopEvent);
    {
        // Started and entered under the lock, so that StopAll either comes first (and this watch
        // does not start) or sees the entry.
        CKSAutoLock hold(&g_mapLock);
        if (IsClosing()) {
            m_result = RESULT_ABORTED;
            return;
        }
        m_hThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, _PollStatus, this, 0, nullptr));
        if (!m_hThread) {
            DWORD error = GetLastError();
            if (error == 0) error = ERROR_NOT_ENOUGH_MEMORY;
            m_result = static_cast<std::int32_t>(error);
            m_errorText = SystemErrorText(error);
            return;
        }
        Watchers()[m_hThread] = this;
    }
    const DWORD waited = WaitForThread(INFINITE);
    if (waited != THREAD_ENDED) {
        // The caller's thread is ending (the quit message stays queued) or its wait failed: stop
        // polling, and return only once the thread is gone, since it uses this object.
        if (waited == QUIT_WAITING) m_result = RESULT_ABORTED;
        Signal();
        WaitForSingleObject(m_hThread, INFINITE);
    }
}

DWORD CKSStatusWatcher::WaitForThread(DWORD milliseconds) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        DWORD remaining = INFINITE;
        if (milliseconds != INFINITE) {
            const ULONGLONG passed = GetTickCount64() - start;
            remaining = passed >= milliseconds ? 0 : static_cast<DWORD>(milliseconds - passed);
        }
        const DWORD waited = MsgWaitForMultipleObjects(1, &m_hThread, FALSE, remaining, kWakeMask);
        if (waited == WAIT_OBJECT_0) return THREAD_ENDED;
        if (waited == WAIT_TIMEOUT) return WAIT_TIMEOUT;
        if (waited == WAIT_FAILED) return WAIT_FAILED;  // waiting again would never end
        if (waited != WAIT_OBJECT_0 + 1) continue;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
            if (msg.message == WM_QUIT) return QUIT_WAITING;
            mfc::AfxPumpMessage();
        }
        // Idle work of this thread's framework object, when it has one.
        if (mfc::CWinThread* thread = mfc::AfxGetThread()) {
            for (LONG count = 0; thread->OnIdle(count); ++count) {
            }
        } else {
            mfc::AfxDeleteTempMaps();
        }
    }
}

void CKSStatusWatcher::Stop(std::int32_t result) {
    m_result = result;
    Signal();
    // A thread still inside a broker call ends by itself and sees the result after the call.
    if (m_hThread) WaitForThread(kStopWait);
    if (!IsClosing() && m_hThread) {
        CKSAutoLock hold(&g_mapLock);
        CKSStatusWatcher* entered = nullptr;
        if (Watchers().Lookup(m_hThread, entered) && entered == this) Watchers().RemoveKey(m_hThread);
    }
}

void CKSStatusWatcher::StopAll() {
    CKSAutoLock hold(&g_mapLock);
    g_closing = true;
    CKSMap<HANDLE, CKSStatusWatcher*>& watchers = Watchers();
    // Every watcher is told first, so that all of them stop within their current wait.
    for (POSITION p = watchers.GetStartPosition(); p;) {
        HANDLE thread = nullptr;
        CKSStatusWatcher* watcher = nullptr;
        watchers.GetNextAssoc(p, thread, watcher);
        watcher->m_result = RESULT_ABORTED;
        watcher->Signal();
    }
    for (POSITION p = watchers.GetStartPosition(); p;) {
        HANDLE thread = nullptr;
        CKSStatusWatcher* watcher = nullptr;
        watchers.GetNextAssoc(p, thread, watcher);
        // A thread still inside a broker call is left to end by itself; its handle stays open
        // until the watcher's owner is done with it.
        if (watcher->m_hThread) watcher->WaitForThread(kStopWait);
    }
    watchers.RemoveAll();
}

unsigned CKSStatusWatcher::_PollStatus(void* watcher) {
    try {
        return static_cast<CKSStatusWatcher*>(watcher)->PollStatus() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

bool CKSStatusWatcher::PollStatus() {
    std::minstd_rand random(static_cast<unsigned>(std::time(nullptr)));
    if (!m_hStopEvent) m_hStopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (WaitForSingleObject(m_hStopEvent, kFirstPoll) == WAIT_OBJECT_0) return true;
    if (IsClosing()) return true;
    auto* app = static_cast<CKSKestrovaConnect*>(mfc::AfxGetApp());
    if (!app) {
        LeaveError(static_cast<std::int32_t>(ERROR_INVALID_HANDLE));
        return false;
    }
    auto ask = [&](std::int32_t& status) {
        CKSString statusText;
        std::int32_t error = 0;
        CKSString errorText;
        if (app->m_communicator.GetConnectionStatus(m_sessionId, m_resourceId, &status, &statusText, &error,
                                                    &errorText))
            return true;
        m_errorText = errorText;
        LeaveError(error);
        return false;
    };
    std::int32_t status = 0;
    if (!ask(status)) return false;
    for (;;) {
        if (IsClosing() || status == m_status) return true;
        kes::Log::Dig(u"Connection status asked again in {} ms", m_wait);
        if (WaitForSingleObject(m_hStopEvent, m_wait) == WAIT_OBJECT_0) return true;
        if (m_wait < kLongestWait && random() % 4 < 2) m_wait += m_step;
        if (!ask(status)) return false;
    }
}

/*
 * Gives each framework thread an object that AfxGetThread can find, and runs that thread's message
 * loop. AfxBeginThread makes the object and starts it suspended; ThreadEntry then registers it in
 * t_thread and runs either the plain procedure or InitInstance, Run and ExitInstance. Run
 * alternates between OnIdle, while the queue is empty, and PumpMessage, which leaves the current
 * message in m_msgCur for the idle test and the exit code. Temporary wrapper objects live until
 * AfxDeleteTempMaps is called, at idle time or at the thread's end.
 */
#include "platform/mfc/app/WinThread.h"

#include "platform/mfc/gdi/DC.h"
#include "platform/mfc/gdi/GdiObject.h"
#include "platform/mfc/controls/ImageList.h"
#include "platform/mfc/app/Menu.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/process/Thread.h"
#include "platform/sync/Handle.h"
#include "platform/process/Process.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"

namespace mfc {
namespace {

thread_local CWinThread* t_thread = nullptr;

constexpr UINT WM_SYSTIMER = 0x0118;

}  // namespace

IMPLEMENT_DYNAMIC(CWinThread, CCmdTarget)

CWinThread::CWinThread() = default;

CWinThread::CWinThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam)
    : m_pfnThreadProc(pfnThreadProc), m_pThreadParams(pParam) {}

CWinThread::~CWinThread() {
    if (m_hThread != nullptr) CloseHandle(m_hThread);
    if (t_thread == this) t_thread = nullptr;
}

void CWinThread::SetAsCurrent() {
    t_thread = this;
    m_nThreadID = GetCurrentThreadId();
}

CWinThread* AfxGetThread() {
    if (t_thread != nullptr) return t_thread;
    // The application object is the thread object of the thread that made it.
    CWinApp* app = AfxGetApp();
    if (app != nullptr && app->m_nThreadID == GetCurrentThreadId()) return app;
    return nullptr;
}

CWnd* AfxGetMainWnd() {
    CWinThread* thread = AfxGetThread();
    return thread != nullptr ? thread->GetMainWnd() : nullptr;
}

CWnd* CWinThread::GetMainWnd() { return m_pMainWnd; }

BOOL CWinThread::InitInstance() { return FALSE; }

int CWinThread::ExitInstance() {
    // After WM_QUIT m_msgCur still holds that message, so its wParam is the code given to
    // PostQuitMessage. If no message was ever pumped it is zero.
    int code = static_cast<int>(m_msgCur.wParam);
    AfxDeleteTempMaps();
    return code;
}

BOOL CWinThread::PreTranslateMessage(MSG* pMsg) {
    if (pMsg->hwnd == nullptr) return FALSE;   // a thread message
    // Without a main window stop is null, and the walk goes up to the topmost parent.
    HWND stop = m_pMainWnd != nullptr ? m_pMainWnd->m_hWnd : nullptr;
    if (CWnd::WalkPreTranslateTree(stop, pMsg)) return TRUE;
    // The main window sees what its owned windows did not take.
    if (stop != nullptr && pMsg->hwnd != stop && !IsChild(stop, pMsg->hwnd) && m_pMainWnd->PreTranslateMessage(pMsg))
        return TRUE;
    return FALSE;
}

void AfxDeleteTempMaps() {
    CWnd::DeleteTempMap();
    CDC::DeleteTempMap();
    CGdiObject::DeleteTempMap();
    CMenu::DeleteTempMap();   // menus and image lists
    CImageList::DeleteTempMap();
}

BOOL CWinThread::OnIdle(LONG lCount) {
    if (lCount >= 0) AfxDeleteTempMaps();
    return FALSE;
}

BOOL CWinThread::PumpMessage() {
    if (!GetMessageW(&m_msgCur, nullptr, 0, 0)) return FALSE;
    if (!PreTranslateMessage(&m_msgCur)) {
        TranslateMessage(&m_msgCur);
        DispatchMessageW(&m_msgCur);
    }
    return TRUE;
}

// Counting these two would start a new round of idle work after each repaint or system timer tick,
// though nothing else had happened.
BOOL AfxIsIdleMessage(const MSG* pMsg) { return pMsg->message != WM_PAINT && pMsg->message != WM_SYSTIMER; }

BOOL AfxPumpMessage() {
    if (CWinThread* thread = AfxGetThread()) return thread->PumpMessage();
    MSG msg;
    if (!GetMessageW(&msg, nullptr, 0, 0)) return FALSE;
    if (!AfxPreTranslateMessage(&msg)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return TRUE;
}

int CWinThread::Run() {
    bool idle = true;
    LONG idleCount = 0;
    for (;;) {
        MSG peek;
        // The peek leaves the message queued for PumpMessage. OnIdle gets 0, 1, 2 and so on until
        // it returns FALSE or a message arrives; the base version stops after 0.
        while (idle && !PeekMessageW(&peek, nullptr, 0, 0, PM_NOREMOVE))
            if (!OnIdle(idleCount++)) idle = false;
        // The body runs at least once, so with an empty queue GetMessageW inside PumpMessage
        // blocks and the thread sleeps.
        do {
            if (!PumpMessage()) return ExitInstance();
            if (AfxIsIdleMessage(&m_msgCur)) {
                idle = true;
                idleCount = 0;
            }
        } while (PeekMessageW(&peek, nullptr, 0, 0, PM_NOREMOVE));
    }
}

DWORD CWinThread::ThreadEntry(LPVOID self) {
    auto* thread = static_cast<CWinThread*>(self);
    thread->SetAsCurrent();
    DWORD code = 0;
    if (thread->m_pfnThreadProc != nullptr) {
        code = thread->m_pfnThreadProc(thread->m_pThreadParams);
        // This branch never reaches ExitInstance, whose base version clears the maps for the other
        // two.
        AfxDeleteTempMaps();
    } else if (thread->InitInstance()) {
        code = static_cast<DWORD>(thread->Run());
    } else {
        code = static_cast<DWORD>(thread->ExitInstance());
    }
    t_thread = nullptr;
    // The exit code is already in a local, as the object may not exist after this line.
    if (thread->m_bAutoDelete) delete thread;
    return code;
}

BOOL CWinThread::CreateThread(DWORD dwCreateFlags, UINT nStackSize) {
    DWORD id = 0;
    m_hThread = win::CreateThread(nullptr, nStackSize, &CWinThread::ThreadEntry, this, dwCreateFlags, &id);
    if (m_hThread == nullptr) return FALSE;
    m_nThreadID = id;
    return TRUE;
}

DWORD CWinThread::ResumeThread() { return win::ResumeThread(m_hThread); }

CWinThread* AfxBeginThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam, int /*nPriority*/, UINT nStackSize,
                           DWORD dwCreateFlags, LPSECURITY_ATTRIBUTES /*lpSecurityAttrs*/) {
    auto* thread = new CWinThread(pfnThreadProc, pParam);
    // Started suspended so that the caller's flags (m_bAutoDelete) are set before it can end.
    if (!thread->CreateThread(dwCreateFlags | CREATE_SUSPENDED, nStackSize)) {
        delete thread;
        return nullptr;
    }
    // A caller that needs the object after the thread ends passes CREATE_SUSPENDED, clears
    // m_bAutoDelete and then calls ResumeThread itself.
    if ((dwCreateFlags & CREATE_SUSPENDED) == 0) thread->ResumeThread();
    return thread;
}

}  // namespace mfc

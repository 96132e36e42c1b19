// A thread of the framework: its message pump with pre-translation and idle time, and worker
// threads started with AfxBeginThread.
#pragma once
#include "platform/mfc/app/CmdTarget.h"

#include <atomic>

namespace mfc {

class CWnd;

// The main window pointer: set by the thread that makes the window while workers (a box's
// owner, a dialog finding the main window) read it, so it is kept atomically. Reads and writes
// look like those of a plain pointer.
class CMainWndPtr {
public:
    CMainWndPtr() = default;
    CMainWndPtr(const CMainWndPtr&) = delete;
    CMainWndPtr& operator=(const CMainWndPtr&) = delete;
    CMainWndPtr& operator=(CWnd* wnd) {
        m_wnd.store(wnd);
        return *this;
    }
    operator CWnd*() const { return m_wnd.load(); }
    CWnd* operator->() const { return m_wnd.load(); }
    CWnd* get() const { return m_wnd.load(); }

private:
    std::atomic<CWnd*> m_wnd{nullptr};
};

using AFX_THREADPROC = UINT (*)(LPVOID pParam);

class CWinThread : public CCmdTarget {
    DECLARE_DYNAMIC(CWinThread)
public:
    CWinThread();
    CWinThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam);
    ~CWinThread() override;

    virtual BOOL InitInstance();
    virtual int ExitInstance();
    // The message loop: returns ExitInstance's answer once WM_QUIT arrives.
    virtual int Run();
    virtual BOOL PreTranslateMessage(MSG* pMsg);
    // Idle work; lCount counts the calls since the last message. The base deletes the thread's
    // temporary objects. TRUE asks for another call before waiting.
    virtual BOOL OnIdle(LONG lCount);
    // One message: FALSE on WM_QUIT.
    virtual BOOL PumpMessage();
    virtual CWnd* GetMainWnd();

    BOOL CreateThread(DWORD dwCreateFlags = 0, UINT nStackSize = 0);
    DWORD ResumeThread();

    CMainWndPtr m_pMainWnd;
    HANDLE m_hThread = nullptr;
    DWORD m_nThreadID = 0;
    BOOL m_bAutoDelete = TRUE;   // the object deletes itself when its thread ends
    MSG m_msgCur{};

protected:
    // Makes the object the calling thread's (AfxGetThread).
    void SetAsCurrent();

private:
    static DWORD ThreadEntry(LPVOID self);
    AFX_THREADPROC m_pfnThreadProc = nullptr;
    LPVOID m_pThreadParams = nullptr;
};

// The calling thread's framework thread object: the one AfxBeginThread made, or the
// application's on the thread that runs it; null on other threads.
CWinThread* AfxGetThread();
CWnd* AfxGetMainWnd();
// A worker thread running pfnThreadProc(pParam); its exit code is the procedure's answer.
CWinThread* AfxBeginThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam, int nPriority = 0, UINT nStackSize = 0,
                           DWORD dwCreateFlags = 0, LPSECURITY_ATTRIBUTES lpSecurityAttrs = nullptr);
// Deletes the calling thread's temporary window and drawing objects.
void AfxDeleteTempMaps();
// One message through the calling thread's pre-translation; FALSE on WM_QUIT.
BOOL AfxPumpMessage();
// Whether a message ends idle time (paint and the caret's timer do not).
BOOL AfxIsIdleMessage(const MSG* pMsg);

}  // namespace mfc

/*
 * Shows a small wait window once work has lasted longer than a delay. Show and Hide change a
 * counter and, when it reaches 1 or 0, wake a status thread, which decides from the counter's
 * current value what to do. That thread sits out the delay and sends the window a command, so
 * showing, hiding and the animation timer run on the window's own thread. Status text takes a
 * separate path: it is stored under a lock, then written directly or through a posted message. The
 * destructor ends the thread before it destroys the window.
 */
#include "connect/dialogs/KSStatusDlg.h"

#include "platform/gdi/Gdi.h"
#include "platform/gdi/WinGdi.h"
#include "platform/mfc/app/AfxMsg.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/gdi/DC.h"
#include "platform/process/Process.h"
#include "platform/process/Thread.h"
#include "platform/resources/DialogResource.h"
#include "platform/rt/Clock.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSCriticalSectionRegistry.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

using namespace win;

namespace {

constexpr DWORD SS_REALSIZEIMAGE = 0x00000800;
constexpr UINT WM_SETICON = 0x0080;
constexpr WPARAM ICON_SMALL = 0;
constexpr WPARAM ICON_BIG = 1;
constexpr WORD kAppIcon = 128;
constexpr WORD kFirstIcon = 218;
constexpr DWORD kThreadWait = 5000;

// Asks the window's thread to show the stored text, so a caller on another thread never waits
// for the window's thread (which may be waiting for it).
constexpr UINT kTakeText = WM_APP + 311;

// WS_VISIBLE is left out, so the dialog stays hidden until OnShowStatus. In dialog units the text
// runs from 36 to 36 + 170 = 206, which leaves a margin of 7 in the width of 213, the same as left
// of the icon. SS_NOPREFIX keeps an ampersand in a status text as it is.
const DialogResource kStatusTemplate(
    CKSStatusDlg::IDD,
    DialogDecl{
        .style = WS_POPUP | WS_CAPTION | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | DS_SYSMODAL | DS_SETFOREGROUND |
                 DS_SETFONT,
        .exStyle = WS_EX_TOOLWINDOW,
        .cx = 213,
        .cy = 34,
        .caption = u"Please wait...",
        .pointSize = 8,
        .face = u"MS Sans Serif",
        .items = {
            {.classAtom = kStaticAtom, .textId = kFirstIcon, .id = CKSStatusDlg::IDC_ANIMATION,
             .style = WS_CHILD | WS_VISIBLE | SS_ICON | SS_CENTERIMAGE | SS_REALSIZEIMAGE,
             .exStyle = WS_EX_TRANSPARENT, .x = 7, .y = 6, .cx = 21, .cy = 20},
            {.classAtom = kStaticAtom, .text = u"STATUS TEXT HERE", .id = CKSStatusDlg::IDC_STATUS_TEXT,
             .style = WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX, .x = 36, .y = 13, .cx = 170, .cy = 8},
        },
    });

}  // namespace

// The two commands belong to no control in the template; StatusThread sends them to move its work
// onto the window's thread.
BEGIN_MESSAGE_MAP(CKSStatusDlg, CKSDialog)
    ON_WM_TIMER()
    ON_WM_CTLCOLOR()
    ON_COMMAND(CKSStatusDlg::IDC_SHOW, OnShowStatus)
    ON_COMMAND(CKSStatusDlg::IDC_HIDE, OnHideStatus)
END_MESSAGE_MAP()

CKSStatusDlg::CKSStatusDlg(std::int32_t showDelay, mfc::CWnd* parent)
    : CKSDialog(IDD, parent), m_showDelay(showDelay == -1 ? 0 : showDelay) {
    KSInitializeCriticalSection(&m_lock);
    m_wakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_background = CreateSolidBrush(RGB(255, 255, 255));
    const HINSTANCE resources = mfc::AfxGetResourceHandle();
    // Frames have consecutive resource ids, 218 to 225 for the eight slots. They are loaded before
    // Create because OnInitDialog already shows the first one.
    for (int i = 0; i < kIconCount; ++i)
        m_icons[i] = LoadIconW(resources, MAKEINTRESOURCEW(kFirstIcon + i));
    // The thread can start before the window exists: it sleeps on the wake event, which is first
    // set by Show, Hide or the destructor.
    if (m_wakeEvent && m_stopEvent)
        m_thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &StatusThreadEntry, this, 0, nullptr));
    if (!m_thread) kes::Log::Err(u"Could not start the status thread");
    Create(IDD, parent);
}

CKSStatusDlg::~CKSStatusDlg() {
    // The flag is set before the events, so the thread sees it whichever wait it wakes from: the
    // one for work or the one for the delay.
    m_stop = true;
    if (m_stopEvent) SetEvent(m_stopEvent);
    if (m_wakeEvent) SetEvent(m_wakeEvent);
    if (m_thread) {
        kes::Log::Dig(u"End status thread");
        // The thread may be sending a command to this window: its sends are handled while we wait.
        const DWORD started = GetTickCount();
        bool warned = false;
        for (;;) {
            // The five seconds count from the start, however often the wait returns early: after
            // 1200 ms the next bound is 3800. The unsigned subtraction stays right when the tick
            // count wraps. Once the warning is logged, the wait has no limit.
            const DWORD waited = GetTickCount() - started;
            const DWORD bound = warned ? INFINITE : (waited >= kThreadWait ? 0 : kThreadWait - waited);
            const DWORD rc = MsgWaitForMultipleObjects(1, &m_thread, FALSE, bound, QS_SENDMESSAGE);
            if (rc == WAIT_OBJECT_0 || rc == WAIT_FAILED) break;
            if (rc == WAIT_TIMEOUT && !warned) {
                kes::Log::Wrn(u"Status thread still running after waiting 5 sec, waiting on");
                warned = true;
            }
        }
        CloseHandle(m_thread);
    }
    // The events are closed only after the wait above, since the thread waits on both.
    if (m_wakeEvent) CloseHandle(m_wakeEvent);
    if (m_stopEvent) CloseHandle(m_stopEvent);
    if (GetSafeHwnd()) DestroyWindow();
    // The brush goes after the window, which paints with it through OnCtlColor.
    if (m_background) DeleteObject(reinterpret_cast<HGDIOBJ>(m_background));
    for (HICON icon : m_icons)
        if (icon) DestroyIcon(icon);
    KSDeleteCriticalSection(&m_lock);
}

BOOL CKSStatusDlg::OnInitDialog() {
    CKSDialog::OnInitDialog();
    if (HICON appIcon = LoadIconW(mfc::AfxGetResourceHandle(), MAKEINTRESOURCEW(kAppIcon))) {
        SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(appIcon));
        SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(appIcon));
    }
    CenterOnCursorMonitor();
    win::SetForegroundWindow(GetSafeHwnd());
    // Replaces the placeholder from the template with the stored text.
    SetDlgItemText(IDC_STATUS_TEXT, GetStatusText());
    // Puts up frame 0 now, so the window has an icon before its first timer tick.
    NextIcon();
    return TRUE;
}

LRESULT CKSStatusDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kTakeText) {
        SetDlgItemText(IDC_STATUS_TEXT, GetStatusText());
        return 0;
    }
    return CKSDialog::WindowProc(message, wParam, lParam);
}

// The lock covers only the check and the store. It is free again before the window is touched,
// because GetStatusText takes it anew. The posted message carries no text, so the window shows
// whatever is stored when the message is handled.
void CKSStatusDlg::SetStatusText(const WCHAR* text) {
    {
        CKSAutoLock lock(&m_lock);
        if (!m_updatesAllowed) return;
        m_statusText = CKSString(text);   // a small value is a string id, loaded here
    }
    const HWND window = GetSafeHwnd();
    if (!window) return;
    if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId())
        SetDlgItemText(IDC_STATUS_TEXT, GetStatusText());
    else
        PostMessageW(window, kTakeText, 0, 0);
}

// Text set while updates are off is lost; turning them on again does not bring it back.
void CKSStatusDlg::DisableUpdates() {
    CKSAutoLock lock(&m_lock);
    m_updatesAllowed = false;
}

void CKSStatusDlg::EnableUpdates() {
    CKSAutoLock lock(&m_lock);
    m_updatesAllowed = true;
}

CKSString CKSStatusDlg::GetStatusText() {
    CKSAutoLock lock(&m_lock);
    return static_cast<const WCHAR*>(m_statusText);   // a copy of its own for the caller's thread
}

void CKSStatusDlg::BringForward() {
    if (const HWND window = GetSafeHwnd()) win::SetForegroundWindow(window);
}

void CKSStatusDlg::Show() {
    const long count = ++m_showCount;
    kes::Log::Dig(u"Incremented status counter: {}", count);
    // Only the step from 0 to 1 wakes the thread and so starts a delay. Nested calls just bring
    // the window forward.
    if (count == 1)
        SetEvent(m_wakeEvent);
    else if (count > 1)
        BringForward();
}

void CKSStatusDlg::Hide() {
    const long count = --m_showCount;
    kes::Log::Dig(u"Decremented status counter: {}", count);
    // If the thread is still in its delay, the event stays set until it returns to the wake wait,
    // and the hide command follows then.
    if (count == 0) {
        SetEvent(m_wakeEvent);
    } else if (count < 0) {
        // An extra call at 0 gives -1 and is put back to 0 without waking the thread.
        kes::Log::Wrn(u"Extra hide, adjusting counter: {}", count);
        ++m_showCount;
    } else {
        BringForward();
    }
}

void CKSStatusDlg::OnShowStatus() {
    // One frame every 100 ms, so the eight icons take 800 ms to go round. A repeated show command
    // reuses the same timer id and replaces the timer instead of adding one.
    m_timer = SetTimer(kAnimationTimer, 100, nullptr);
    ShowWindow(SW_SHOW);
}

void CKSStatusDlg::OnHideStatus() {
    ShowWindow(SW_HIDE);
    // A hide command can arrive for a window that was not shown, as when the work ended within the
    // delay; there is no timer to kill then.
    if (m_timer) KillTimer(m_timer);
    m_timer = 0;
}

void CKSStatusDlg::OnTimer(UINT_PTR nIDEvent) {
    if (nIDEvent == kAnimationTimer)
        NextIcon();
    else
        CKSDialog::OnTimer(nIDEvent);
}

void CKSStatusDlg::NextIcon() {
    // The index keeps counting and the remainder picks the slot: index 9 shows slot 1.
    const int slot = m_animationIndex % kIconCount;
    if (!m_icons[slot]) return;   // a missing frame holds the animation where it is
    SendDlgItemMessage(IDC_ANIMATION, STM_SETICON, reinterpret_cast<WPARAM>(m_icons[slot]));
    m_shownIcon = slot;
    ++m_animationIndex;
}

HBRUSH CKSStatusDlg::OnCtlColor(mfc::CDC* pDC, mfc::CWnd*, UINT nCtlColor) {
    // Without a transparent background the text would be drawn on a box in the device context's
    // own background colour instead of on the white brush.
    if (nCtlColor == mfc::CTLCOLOR_STATIC) pDC->SetBkMode(TRANSPARENT);
    return m_background;
}

unsigned CKSStatusDlg::StatusThreadEntry(void* self) {
    // An exception that left a thread's entry function would end the whole process, so it is
    // logged here and only this thread ends.
    try {
        static_cast<CKSStatusDlg*>(self)->StatusThread();
        return 0;
    } catch (...) {
        kes::Log::Err(u"CKSStatusDlg::StatusThread exited abnormally!");
        return 1;
    }
}

void CKSStatusDlg::StatusThread() {
    kes::TraceScope trace(u"StatusThread");
    for (;;) {
        // The event resets itself, and several sets before this wait count as one wake. The code
        // below therefore goes by the counter and not by the number of wakes.
        WaitForSingleObject(m_wakeEvent, INFINITE);
        // Tested before the counter, so a wake from the destructor sends no command to the window.
        if (m_stop) {
            kes::Log::Trc(u"Status event signalled, ending status thread");
            return;
        }
        if (m_showCount.load() < 1) {
            kes::Log::Dig(u"Hide status window");
            // Blocks until the window's thread has handled the command, so that thread must be
            // pumping or waiting in a way that takes sent messages.
            SendMessageW(GetSafeHwnd(), WM_COMMAND, IDC_HIDE, 0);
            continue;
        }
        // Whole seconds only: a delay of 2500 is logged as 2.
        kes::Log::Dig(u"Show status window in {} sec", m_showDelay / 1000);
        // The delay ends early only when the window goes away.
        if (m_showDelay > 0) WaitForSingleObject(m_stopEvent, static_cast<DWORD>(m_showDelay));
        if (m_stop) {
            kes::Log::Trc(u"Status event signalled, ending status thread");
            return;
        }
        // The work may have ended during the delay. With a delay of 2500, a Show and a Hide one
        // second later leave 0 here, so the window never appears.
        if (m_showCount.load() < 1) continue;
        kes::Log::Dig(u"Showing status");
        SendMessageW(GetSafeHwnd(), WM_COMMAND, IDC_SHOW, 0);
    }
}

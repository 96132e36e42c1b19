#include "shared/gui/KSTrayIconHooker.h"

#include "platform/shell/NotifyIcon.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "shared/gui/KSTrayNotifyIcon.h"

win::UINT CKSTrayIconHooker::TaskbarCreatedMessage() {
    // Asked each time, not kept: the number holds for one session, and a process of the tests
    // moves from one to the next. Every hook asks for it before it subclasses anything, so no
    // broadcast can come earlier.
    return win::RegisterWindowMessageW(u"TaskbarCreated");
}

CKSTrayIconHooker::CKSTrayIconHooker() { TaskbarCreatedMessage(); }

CKSTrayIconHooker::~CKSTrayIconHooker() { StopAnimation(); }

win::BOOL CKSTrayIconHooker::Init(CKSTrayNotifyIcon* trayIcon, win::HWND owner) {
    if (!trayIcon || !owner || !win::IsWindow(owner)) return win::FALSE;
    if (m_hWnd == owner) {
        m_pTrayIcon = trayIcon;
        return win::TRUE;
    }
    if (!SubclassWindow(owner)) return win::FALSE;
    m_pTrayIcon = trayIcon;
    return win::TRUE;
}

win::BOOL CKSTrayIconHooker::StartAnimation(const win::HICON* frames, int count, win::DWORD delay) {
    StopAnimation();
    // A tick divides by the frame count and names the window's timer: without either there is
    // nothing to run.
    if (!m_pTrayIcon || !frames || count < 1 || !m_hWnd || !win::IsWindow(m_hWnd)) return win::FALSE;
    m_phIcons = std::make_unique<win::HICON[]>(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) m_phIcons[i] = frames[i];
    m_nFrameCount = count;
    m_nCurrentFrame = 0;
    m_nTimerId = win::SetTimer(m_hWnd, m_pTrayIcon->m_nid.uID, delay, nullptr);
    return win::TRUE;
}

void CKSTrayIconHooker::StopAnimation() {
    if (m_nTimerId && m_hWnd && win::IsWindow(m_hWnd)) win::KillTimer(m_hWnd, m_nTimerId);
    m_nTimerId = 0;
    m_phIcons.reset();
    m_nFrameCount = 0;
    m_nCurrentFrame = 0;
}

void CKSTrayIconHooker::NextFrame() {
    if (!m_pTrayIcon || m_nFrameCount < 1) return;
    m_nCurrentFrame = (m_nCurrentFrame + 1) % m_nFrameCount;
    m_pTrayIcon->m_nid.hIcon = m_phIcons[m_nCurrentFrame];
    m_pTrayIcon->Notify(win::NIM_MODIFY, win::NIF_ICON);
}

win::HICON CKSTrayIconHooker::GetCurrentFrame() const {
    return m_nFrameCount > 0 ? m_phIcons[m_nCurrentFrame] : nullptr;
}

win::BOOL CKSTrayIconHooker::ProcessWindowMessage(win::HWND, win::UINT uMsg, win::WPARAM wParam, win::LPARAM,
                                                  win::LRESULT& lResult, win::DWORD) {
    lResult = 0;
    if (!m_pTrayIcon) return win::FALSE;
    // Registered messages are numbered from 0xC000: the others need no look in the name table.
    if (uMsg >= 0xC000 && uMsg == TaskbarCreatedMessage()) {
        // The new taskbar knows no icons: ours goes back from the record, without balloon,
        // state or version. The owner may want the broadcast too.
        m_pTrayIcon->RemoveIcon();
        m_pTrayIcon->AddIcon();
        return win::FALSE;
    }
    switch (uMsg) {
    case win::WM_TIMER:
        if (wParam != m_pTrayIcon->m_nid.uID || !IsAnimating()) return win::FALSE;
        NextFrame();
        return win::TRUE;
    case win::WM_DESTROY:
        m_pTrayIcon->RemoveIcon();
        return win::FALSE;
    default: return win::FALSE;
    }
}

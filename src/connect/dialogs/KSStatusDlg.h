// The client's "Please wait..." window: an animated icon and one line of status text, shown only
// when the nesting count of Show calls stays above zero for the show delay, so that short work
// never flashes a window. A thread of its own does the waiting.
#pragma once
#include "connect/dialogs/IKSStatusWindow.h"
#include "platform/sync/CriticalSection.h"
#include "platform/ui/window/WinUser.h"
#include "shared/foundation/KSString.h"
#include "shared/gui/KSDialog.h"

#include <atomic>
#include <cstdint>

class CKSStatusDlg : public CKSDialog, public IKSStatusWindow {
public:
    static constexpr win::UINT IDD = 311;
    static constexpr int IDC_ANIMATION = 5070;
    static constexpr int IDC_STATUS_TEXT = 1055;
    static constexpr int IDC_SHOW = 100;   // commands the status thread sends
    static constexpr int IDC_HIDE = 101;
    static constexpr win::UINT_PTR kAnimationTimer = 100;
    static constexpr int kIconCount = 8;

    // The window is made modeless and hidden, owned by the calling thread, which must pump its
    // messages for the window to appear. A delay of -1 counts as 0.
    CKSStatusDlg(std::int32_t showDelay, mfc::CWnd* parent);
    ~CKSStatusDlg() override;
    CKSStatusDlg(const CKSStatusDlg&) = delete;
    CKSStatusDlg& operator=(const CKSStatusDlg&) = delete;

    void Show() override;
    void Hide() override;
    void SetStatusText(const win::WCHAR* text) override;
    void DisableUpdates() override;
    void EnableUpdates() override;

    long GetShowCount() const { return m_showCount.load(); }
    std::int32_t GetShowDelay() const { return m_showDelay; }
    CKSString GetStatusText();
    // The slot of the icon shown last (-1 before the first).
    int GetShownIcon() const { return m_shownIcon.load(); }

protected:
    win::BOOL OnInitDialog() override;
    // Neither Enter nor Escape closes the window; only its owner does.
    void OnOK() override {}
    void OnCancel() override {}
    win::LRESULT WindowProc(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) override;

    afx_msg void OnTimer(win::UINT_PTR nIDEvent);
    afx_msg win::HBRUSH OnCtlColor(mfc::CDC* pDC, mfc::CWnd* pWnd, win::UINT nCtlColor);
    afx_msg void OnShowStatus();
    afx_msg void OnHideStatus();

    DECLARE_MESSAGE_MAP()

private:
    static unsigned StatusThreadEntry(void* self);
    void StatusThread();
    void NextIcon();
    void BringForward();

    win::CRITICAL_SECTION m_lock;   // guards the two below
    bool m_updatesAllowed = true;
    CKSString m_statusText;
    win::HANDLE m_thread = nullptr;
    win::HANDLE m_wakeEvent = nullptr;   // auto-reset: one wake per Show from 0 or Hide to 0
    win::HANDLE m_stopEvent = nullptr;   // manual-reset: ends the delay's wait at once
    std::atomic<bool> m_stop{false};
    std::int32_t m_showDelay;
    std::atomic<long> m_showCount{0};
    win::HBRUSH m_background = nullptr;
    int m_animationIndex = 0;
    win::HICON m_icons[kIconCount] = {};
    std::atomic<int> m_shownIcon{-1};
    win::UINT_PTR m_timer = 0;
};

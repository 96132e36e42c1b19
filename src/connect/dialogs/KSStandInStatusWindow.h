// The please-wait window the client uses until its status dialog exists: a window that is
// never shown, keeping the show count and the status text.
#pragma once
#include "connect/dialogs/IKSStatusWindow.h"
#include "platform/sync/CriticalSection.h"
#include "platform/ui/WinUser.h"
#include "shared/foundation/KSString.h"

#include <atomic>
#include <cstdint>

class CKSStandInStatusWindow : public IKSStatusWindow {
public:
    // The hidden window belongs to the calling thread, which also destroys it.
    CKSStandInStatusWindow();
    ~CKSStandInStatusWindow() override;
    CKSStandInStatusWindow(const CKSStandInStatusWindow&) = delete;
    CKSStandInStatusWindow& operator=(const CKSStandInStatusWindow&) = delete;

    void Show() override;
    void Hide() override;
    void SetStatusText(const win::WCHAR* text) override;
    void DisableUpdates() override;
    void EnableUpdates() override;

    long GetShowCount() const { return m_showCount.load(); }
    CKSString GetStatusText();
    win::HWND GetWindow() const { return m_window; }

private:
    static win::LRESULT WindowProc(win::HWND window, win::UINT message, win::WPARAM wParam, win::LPARAM lParam);

    std::atomic<long> m_showCount{0};
    win::CRITICAL_SECTION m_lock;   // guards the two below
    bool m_updatesAllowed = true;
    CKSString m_statusText;
    win::HWND m_window = nullptr;
    win::WNDPROC m_staticProc = nullptr;
};

// The tray icon's subclass of its owner window: it brings the icon back when the taskbar
// starts again ("TaskbarCreated"), runs the icon's animation on the window's timer and takes
// the icon away when the window goes, without the owner's help.
#pragma once
#include "platform/mfc/app/AtlWindow.h"
#include "platform/ui/window/WinUser.h"

#include <memory>

class CKSTrayNotifyIcon;

class CKSTrayIconHooker : public ATL::CWindowImpl<CKSTrayIconHooker> {
public:
    CKSTrayIconHooker();
    ~CKSTrayIconHooker() override;

    win::BOOL ProcessWindowMessage(win::HWND hWnd, win::UINT uMsg, win::WPARAM wParam, win::LPARAM lParam,
                                   win::LRESULT& lResult, win::DWORD dwMsgMapID) override;

    // FALSE for a null tray icon, a null owner or one that is no window, and when the window
    // cannot be subclassed. Asking again for the window already subclassed only points the hook
    // at the tray icon.
    win::BOOL Init(CKSTrayNotifyIcon* trayIcon, win::HWND owner);

    // Copies the frames (the icons stay the caller's) and ticks every `delay` ms on the
    // subclassed window with the icon's id as timer id. FALSE, with nothing held, without a
    // subclassed window or without at least one frame.
    win::BOOL StartAnimation(const win::HICON* frames, int count, win::DWORD delay);
    void StopAnimation();
    // One step: the next frame to the notification area.
    void NextFrame();
    // Null while no animation runs.
    win::HICON GetCurrentFrame() const;
    win::BOOL IsAnimating() const { return m_nFrameCount > 0; }

    // "TaskbarCreated", registered once for the process.
    static win::UINT TaskbarCreatedMessage();

private:
    CKSTrayNotifyIcon* m_pTrayIcon = nullptr;
    std::unique_ptr<win::HICON[]> m_phIcons;
    int m_nFrameCount = 0;
    win::UINT_PTR m_nTimerId = 0;
    int m_nCurrentFrame = 0;
};

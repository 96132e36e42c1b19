// The session program's main window: a hidden dialog that receives the session's end, the
// exit request of the agent's setup and, with the tray icon, its About and Exit commands.
// Every way out goes through one exit routine.
#pragma once
#include "platform/mfc/dialogs/Dialog.h"
#include "shared/foundation/KSMap.h"
#include "shared/gui/KSTrayNotifyIcon.h"

#include <atomic>

class CKSKestrovaDesktop;

// The program's open windows by number (the about box under 313), which the exit closes.
CKSMap<win::DWORD, win::HWND>& KSOpenWindows();

class CKSKestrovaDesktopDlg : public mfc::CDialog {
public:
    static constexpr win::UINT IDD = 313;
    static constexpr win::UINT kTrayMenu = 135;      // the menu, and the icon's id
    static constexpr win::UINT kTrayCallback = 1524;
    static constexpr win::UINT kCommandAbout = 1126;
    static constexpr win::UINT kCommandExit = 1123;
    static constexpr win::UINT kHeaderString = 57344;
    static constexpr win::WPARAM kSetupShutdownW = 5055;
    static constexpr win::LPARAM kSetupShutdownL = 4321;

    CKSKestrovaDesktopDlg();
    ~CKSKestrovaDesktopDlg() override;

    // The number of the registered message "KSDesktopMutex_8E31E6628E974a2e9DEFA954D253DE4E".
    static win::UINT SetupShutdownMessage();

    win::BOOL OnInitDialog() override;
    void BuildTrayMenu();
    // The one way out: stops the companion, closes the open windows, disconnects the printers
    // this program connected and ends the message loop. Only its first call does anything.
    void ExitRoutine();

    CKSTrayNotifyIcon m_trayIcon;
    bool m_bAboutOpen = false;

protected:
    void DoDataExchange(mfc::CDataExchange* pDX) override;
    afx_msg void OnMeasureItem(int nIDCtl, mfc::LPMEASUREITEMSTRUCT lpMeasureItemStruct);
    afx_msg void OnDrawItem(int nIDCtl, mfc::LPDRAWITEMSTRUCT lpDrawItemStruct);
    afx_msg win::LRESULT OnTrayNotify(win::WPARAM wParam, win::LPARAM lParam);
    afx_msg void OnAbout();
    afx_msg win::LRESULT OnEndSession(win::WPARAM wParam, win::LPARAM lParam);
    afx_msg void OnExit();
    afx_msg win::LRESULT OnSetupShutdown(win::WPARAM wParam, win::LPARAM lParam);

    DECLARE_MESSAGE_MAP()

private:
    static CKSKestrovaDesktop* App();
    bool m_bExiting = false;
};

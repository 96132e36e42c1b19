/*
 * Gives the session program a window that is never shown but can still be messaged. Tray clicks
 * reach OnTrayNotify, which rebuilds the popup from the current settings before the icon object
 * shows it; the owner-drawn header then comes back as measure and draw messages, passed on to that
 * same menu. Session end, the setup's message and the Exit command all lead to ExitRoutine, which
 * ends the message loop. The setup's message number has to be registered before the window is
 * created, so the constructor does it.
 */
#include "desktop/KSKestrovaDesktopDlg.h"

#include "desktop/KSAboutDlg.h"
#include "desktop/KSKestrovaDesktop.h"
#include "desktop/KSPrinterManager.h"
#include "platform/mfc/app/AfxMsg.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/MessageMap.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/resources/Resources.h"
#include "platform/ui/menus/Menu.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WinUser.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <string>

using namespace win;

namespace {

constexpr UINT kSetIcon = 0x0080;  // WM_SETICON
// The wParam of WM_SETICON, which picks the icon size being set.
constexpr WPARAM kIconSmall = 0, kIconBig = 1;
// A COLORREF is 0x00BBGGRR, so 0x00A5FF is red 255, green 165, blue 0 (orange), and 0xB97D53 is
// red 83, green 125, blue 185.
constexpr COLORREF kHeaderText = 0x00A5FF, kGradientStart = 0x000000, kGradientEnd = 0xB97D53;

// Obtained once; a window made before it is asked for cannot receive the message.
UINT g_setupShutdownMessage = 0;

// With a buffer size of 0, LoadStringW stores a pointer to the resource itself and returns its
// length. That text need not end in a null, so the copy goes by length; a missing string gives an
// empty one.
std::u16string LoadText(UINT id) {
    LPWSTR text = nullptr;
    const int length = LoadStringW(mfc::AfxGetResourceHandle(), id, reinterpret_cast<LPWSTR>(&text), 0);
    return length > 0 && text ? std::u16string(text, static_cast<std::size_t>(length)) : std::u16string();
}

}  // namespace

CKSMap<DWORD, HWND>& KSOpenWindows() {
    static CKSMap<DWORD, HWND> windows;
    return windows;
}

UINT CKSKestrovaDesktopDlg::SetupShutdownMessage() {
    // Zero means not registered yet, or that registration failed, so a later call tries again.
    // Windows gives one number per text, so another program registering the same text gets the
    // same message.
    if (g_setupShutdownMessage == 0)
        g_setupShutdownMessage = RegisterWindowMessageW(CKSKestrovaDesktop::kInstanceMutexName);
    return g_setupShutdownMessage;
}

BEGIN_MESSAGE_MAP(CKSKestrovaDesktopDlg, mfc::CDialog)
ON_WM_MEASUREITEM()
ON_WM_DRAWITEM()
ON_MESSAGE(CKSKestrovaDesktopDlg::kTrayCallback, OnTrayNotify)
ON_COMMAND(CKSKestrovaDesktopDlg::kCommandAbout, OnAbout)
ON_MESSAGE(mfc::WM_ENDSESSION, OnEndSession)
ON_COMMAND(CKSKestrovaDesktopDlg::kCommandExit, OnExit)
ON_REGISTERED_MESSAGE(g_setupShutdownMessage, OnSetupShutdown)
END_MESSAGE_MAP()

CKSKestrovaDesktopDlg::CKSKestrovaDesktopDlg() : mfc::CDialog(IDD, nullptr) { SetupShutdownMessage(); }

CKSKestrovaDesktopDlg::~CKSKestrovaDesktopDlg() { m_trayIcon.RemoveIcon(); }

CKSKestrovaDesktop* CKSKestrovaDesktopDlg::App() { return static_cast<CKSKestrovaDesktop*>(mfc::AfxGetApp()); }

void CKSKestrovaDesktopDlg::DoDataExchange(mfc::CDataExchange* pDX) { mfc::CDialog::DoDataExchange(pDX); }

BOOL CKSKestrovaDesktopDlg::OnInitDialog() {
    mfc::CDialog::OnInitDialog();
    CKSKestrovaDesktop* app = App();
    HICON icon = app ? app->m_hIcon : nullptr;
    SendMessageW(m_hWnd, kSetIcon, kIconBig, reinterpret_cast<LPARAM>(icon));
    SendMessageW(m_hWnd, kSetIcon, kIconSmall, reinterpret_cast<LPARAM>(icon));
    if (app && app->m_settings.m_enableTray)
        m_trayIcon.Create(this, kTrayMenu, CKSKestrovaDesktop::kProductName, icon, kTrayCallback, kTrayMenu);
    ShowWindow(SW_HIDE);
    return TRUE;
}

// Items are changed by command, not position, so greying About and deleting Exit don't depend on
// each other. The menu goes to the icon before the header is added, because the header is placed
// in the icon's own menu.
void CKSKestrovaDesktopDlg::BuildTrayMenu() {
    HMENU menu = LoadMenuW(mfc::AfxGetResourceHandle(), MAKEINTRESOURCEW(kTrayMenu));
    if (!menu) return;
    HMENU popup = GetSubMenu(menu, 0);
    if (m_bAboutOpen) EnableMenuItem(popup, kCommandAbout, MF_BYCOMMAND | MF_GRAYED);
    CKSKestrovaDesktop* app = App();
    if (!app || !app->m_settings.m_enableExitMenu) DeleteMenu(popup, kCommandExit, MF_BYCOMMAND);
    m_trayIcon.SetMenu(menu);
    m_trayIcon.AddMenuHeader(LoadText(kHeaderString).c_str(), 0, TRUE, kHeaderText, kGradientStart, kGradientEnd);
}

void CKSKestrovaDesktopDlg::OnMeasureItem(int nIDCtl, mfc::LPMEASUREITEMSTRUCT lpMeasureItemStruct) {
    if (lpMeasureItemStruct && lpMeasureItemStruct->CtlType == ODT_MENU)
        m_trayIcon.GetMenu().MeasureItem(lpMeasureItemStruct);
    else
        mfc::CDialog::OnMeasureItem(nIDCtl, lpMeasureItemStruct);
}

void CKSKestrovaDesktopDlg::OnDrawItem(int nIDCtl, mfc::LPDRAWITEMSTRUCT lpDrawItemStruct) {
    if (lpDrawItemStruct && lpDrawItemStruct->CtlType == ODT_MENU)
        m_trayIcon.GetMenu().DrawItem(lpDrawItemStruct);
    else
        mfc::CDialog::OnDrawItem(nIDCtl, lpDrawItemStruct);
}

LRESULT CKSKestrovaDesktopDlg::OnTrayNotify(WPARAM wParam, LPARAM lParam) {
    // wParam is the icon's id and lParam the mouse message.
    if (wParam != kTrayMenu) return 0;
    // Built every time: the greying and the Exit item follow the current state.
    if (lParam == WM_RBUTTONUP) BuildTrayMenu();
    return m_trayIcon.HandleTrayMessage(kTrayMenu, lParam);
}

void CKSKestrovaDesktopDlg::OnAbout() {
    if (m_bAboutOpen) return;
    m_bAboutOpen = true;
    {
        // The box is destroyed at the end of this scope, before the flag allows another one.
        CKSAboutDlg about(this);
        about.DoModal();
    }
    m_bAboutOpen = false;
}

LRESULT CKSKestrovaDesktopDlg::OnEndSession(WPARAM wParam, LPARAM lParam) {
    // A zero wParam means the session's end was cancelled, so the program carries on.
    if (wParam) {
        kes::Log::Trc(u"Desktop session is being ended, reason {:#010x}", static_cast<DWORD>(lParam));
        ExitRoutine();
    }
    return TRUE;
}

void CKSKestrovaDesktopDlg::OnExit() { ExitRoutine(); }

LRESULT CKSKestrovaDesktopDlg::OnSetupShutdown(WPARAM wParam, LPARAM lParam) {
    // Both values must match; the message alone ends nothing.
    if (wParam == kSetupShutdownW && lParam == kSetupShutdownL) {
        kes::Log::Trc(u"Kestrova Agent Setup initiated shutdown");
        ExitRoutine();
    }
    return 0;
}

void CKSKestrovaDesktopDlg::ExitRoutine() {
    // The about box's own loop may deliver a second way out while this one runs.
    if (m_bExiting) return;
    // Never cleared, so the exit runs once per window object.
    m_bExiting = true;
    kes::TraceScope trace(u"OnExit");
    CKSKestrovaDesktop* app = App();
    if (app) app->StopDeskHelper();
    CKSMap<DWORD, HWND>& windows = KSOpenWindows();
    for (auto position = windows.GetStartPosition(); position;) {
        DWORD number = 0;
        HWND window = nullptr;
        windows.GetNextAssoc(position, number, window);
        // An entry can outlive its window: the about box leaves a null under its number.
        if (window && win::IsWindow(window) && win::IsWindowVisible(window)) {
            // Posted, so this routine doesn't wait for the window to close; hiding it takes it off
            // the screen meanwhile.
            PostMessageW(window, WM_CLOSE, 0, 0);
            win::ShowWindow(window, SW_HIDE);
        }
    }
    if (app && app->m_pPrinterManager) app->m_pPrinterManager->DisconnectPrinters();
    PostQuitMessage(0);
}

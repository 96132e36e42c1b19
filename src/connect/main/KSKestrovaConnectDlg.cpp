/*
 * Keeps the process-wide table of open windows by dialog id and routes the main window's messages
 * to its handlers. The add, remove, copy and bring-forward functions share one mutex, held only
 * while the table is touched. Window handles are copied out first and used after the lock is
 * released. The message map ties private messages, tray commands and the installer's registered
 * message to methods of the dialog.
 */
#include "connect/main/KSKestrovaConnectDlg.h"

#include "connect/app/KSUserContext.h"
#include "connect/main/KSKestrovaConnect.h"
#include "platform/mfc/app/AfxMsg.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/MessageMap.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/process/Thread.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WinUser.h"
#include "shared/logging/Log.h"

#include <cstring>
#include <mutex>

using namespace win;

namespace {

std::mutex& OpenDialogsLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

// Takes no lock itself; the functions below hold OpenDialogsLock around each use of the reference.
CKSMap<DWORD, HWND>& KSOpenDialogs() {
    static CKSMap<DWORD, HWND> dialogs;
    return dialogs;
}

void KSAddOpenDialog(DWORD id, HWND window) {
    std::lock_guard<std::mutex> hold(OpenDialogsLock());
    // An id holds one window: entering the same id again replaces the earlier handle.
    KSOpenDialogs()[id] = window;
}

void KSRemoveOpenDialog(DWORD id) {
    std::lock_guard<std::mutex> hold(OpenDialogsLock());
    KSOpenDialogs().RemoveKey(id);
}

// Callers get a copy because the mutex is not recursive: closing a window while holding it would
// deadlock once that window removes its own entry on the same thread.
std::vector<HWND> KSOpenDialogWindows() {
    std::vector<HWND> windows;
    std::lock_guard<std::mutex> hold(OpenDialogsLock());
    const CKSMap<DWORD, HWND>& dialogs = KSOpenDialogs();
    for (POSITION p = dialogs.GetStartPosition(); p;) {
        DWORD id = 0;
        HWND window = nullptr;
        dialogs.GetNextAssoc(p, id, window);
        windows.push_back(window);
    }
    return windows;
}

bool KSBringOpenDialogForward() {
    HWND found = nullptr;
    {
        std::lock_guard<std::mutex> hold(OpenDialogsLock());
        const CKSMap<DWORD, HWND>& dialogs = KSOpenDialogs();
        for (POSITION p = dialogs.GetStartPosition(); p && !found;) {
            DWORD id = 0;
            HWND window = nullptr;
            dialogs.GetNextAssoc(p, id, window);
            if (IsWindow(window) && IsWindowVisible(window)) found = window;
        }
    }
    // Outside the lock, since activation can run window handlers that use the table. Also false
    // when Windows refuses the foreground change.
    return found && SetForegroundWindow(found);
}

UINT CKSKestrovaConnectDlg::s_setupShutdownMessage = 0;

// The range entry takes ids 11125 to 13125 inclusive, 2001 in all; the single commands, such as
// 6129 or 32790, must stay outside it.
BEGIN_MESSAGE_MAP(CKSKestrovaConnectDlg, mfc::CDialog)
ON_WM_MEASUREITEM()
ON_WM_DRAWITEM()
ON_WM_TIMER()
ON_WM_HOTKEY()
ON_WM_DEVICECHANGE()
ON_WM_ENDSESSION()
ON_MESSAGE(CKSKestrovaConnectDlg::WM_KS_TRAY_NOTIFY, OnTrayNotify)
ON_MESSAGE(CKSKestrovaConnectDlg::WM_KS_DISPLAY_MESSAGE, OnDisplayMessage)
ON_MESSAGE(CKSKestrovaConnectDlg::WM_KS_RFID_DEVICE, OnRFIdDeviceChange)
ON_MESSAGE(CKSKestrovaConnectDlg::WM_KS_USB_EVENT, OnUSBEvent)
ON_MESSAGE(CKSKestrovaConnectDlg::WM_KS_INVALID_SESSION, OnInvalidSession)
ON_MESSAGE(CKSKestrovaConnectDlg::WM_KS_USB_REPLUG, OnUSBReplug)
ON_MESSAGE(CKSKestrovaConnectDlg::WM_KS_LOGIN_REQUEST, OnLoginRequest)
ON_REGISTERED_MESSAGE(CKSKestrovaConnectDlg::s_setupShutdownMessage, OnShutdownMessage)
ON_COMMAND(CKSKestrovaConnectDlg::kCommandConnect, OnConnect)
ON_COMMAND(CKSKestrovaConnectDlg::kCommandSwitchUser, OnSwitchUser)
ON_COMMAND(CKSKestrovaConnectDlg::kCommandNewLogin, OnNewLogin)
ON_COMMAND(CKSKestrovaConnectDlg::kCommandOptions, OnOptions)
ON_COMMAND(CKSKestrovaConnectDlg::kCommandLockWorkstation, OnLockWorkstation)
ON_COMMAND(CKSKestrovaConnectDlg::kCommandRefreshList, OnRefreshList)
ON_COMMAND(CKSKestrovaConnectDlg::kCommandExit, OnExit)
ON_COMMAND(CKSKestrovaConnectDlg::kCommandManage, OnManage)
ON_COMMAND_RANGE(CKSKestrovaConnectDlg::kFirstMenuCommand, CKSKestrovaConnectDlg::kLastMenuCommand, OnResourceCommand)
END_MESSAGE_MAP()

void CKSKestrovaConnectDlg::DoDataExchange(mfc::CDataExchange* pDX) { mfc::CDialog::DoDataExchange(pDX); }


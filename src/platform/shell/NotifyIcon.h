// shell32: the notification area. Icons are recorded per session process (keyed by window and
// id); there is no screen, so win::test reads them and clicks them. An icon leaves with its
// window.
#pragma once
#include "platform/ui/window/WinUser.h"

#include <functional>
#include <string>
#include <vector>

namespace win {

constexpr DWORD NIM_ADD = 0x00000000;
constexpr DWORD NIM_MODIFY = 0x00000001;
constexpr DWORD NIM_DELETE = 0x00000002;
constexpr DWORD NIM_SETFOCUS = 0x00000003;
constexpr DWORD NIM_SETVERSION = 0x00000004;

constexpr UINT NIF_MESSAGE = 0x00000001;
constexpr UINT NIF_ICON = 0x00000002;
constexpr UINT NIF_TIP = 0x00000004;
constexpr UINT NIF_STATE = 0x00000008;
constexpr UINT NIF_INFO = 0x00000010;
constexpr UINT NIF_GUID = 0x00000020;
constexpr UINT NIF_REALTIME = 0x00000040;
constexpr UINT NIF_SHOWTIP = 0x00000080;

constexpr DWORD NIS_HIDDEN = 0x00000001;
constexpr DWORD NIS_SHAREDICON = 0x00000002;

constexpr DWORD NIIF_NONE = 0x00000000;
constexpr DWORD NIIF_INFO = 0x00000001;
constexpr DWORD NIIF_WARNING = 0x00000002;
constexpr DWORD NIIF_ERROR = 0x00000003;
constexpr DWORD NIIF_USER = 0x00000004;
constexpr DWORD NIIF_ICON_MASK = 0x0000000F;
constexpr DWORD NIIF_NOSOUND = 0x00000010;
constexpr DWORD NIIF_LARGE_ICON = 0x00000020;
constexpr DWORD NIIF_RESPECT_QUIET_TIME = 0x00000080;

constexpr UINT NOTIFYICON_VERSION = 3;
constexpr UINT NOTIFYICON_VERSION_4 = 4;
constexpr UINT NIN_SELECT = WM_USER + 0;
constexpr UINT NIN_KEYSELECT = NIN_SELECT | 1;

struct NOTIFYICONDATAW {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    WCHAR szTip[128];
    DWORD dwState;
    DWORD dwStateMask;
    WCHAR szInfo[256];
    union {
        UINT uTimeout;
        UINT uVersion;
    };
    WCHAR szInfoTitle[64];
    DWORD dwInfoFlags;
    GUID guidItem;
    HICON hBalloonIcon;
};
using PNOTIFYICONDATAW = NOTIFYICONDATAW*;

// TRUE on success. FALSE for a record of another size, a window that is none, an add of a key
// that is there, a change, delete, focus or version of one that is not, or a version above 4.
BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data);

namespace test {

struct NotifyIconFacts {
    HWND window = nullptr;
    UINT id = 0;
    UINT callbackMessage = 0;
    HICON icon = nullptr;
    std::u16string tip;
    DWORD state = 0;   // NIS_*
    std::u16string balloonText;
    std::u16string balloonTitle;
    DWORD balloonFlags = 0;   // NIIF_*
    UINT balloonTimeout = 0;
    UINT version = 0;
    bool focused = false;
};

// The icons of the notification area, in the order they were added.
std::vector<NotifyIconFacts> NotifyIcons();
// A person's click on an icon: the callback messages the icon's version gives, posted to its
// window (versions below 4: icon id in wParam, mouse message in lParam; version 4: the point in
// wParam, the message and id in lParam's low and high words). False when the icon is not there.
bool ClickNotifyIcon(HWND window, UINT id);
bool RightClickNotifyIcon(HWND window, UINT id);
bool DoubleClickNotifyIcon(HWND window, UINT id);
// Makes the next `count` NIM_ADD calls fail.
void FailNotifyIconAdds(int count);
// The taskbar starts again: every icon is gone and "TaskbarCreated" is posted to every top-level
// window of the process.
void RestartTaskbar();
// Forgets every icon and scripted failure.
void ResetNotifyIcons();

}  // namespace test

}  // namespace win

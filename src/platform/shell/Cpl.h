// The control-panel applet interface: the messages a control panel sends an applet's CPlApplet
// and the records it fills, byte-packed as the control panel reads them.
#pragma once
#include "platform/rt/WinTypes.h"
#include "platform/ui/window/WinUser.h"

namespace win {

constexpr UINT CPL_INIT = 1;
constexpr UINT CPL_GETCOUNT = 2;
constexpr UINT CPL_INQUIRE = 3;
constexpr UINT CPL_SELECT = 4;
constexpr UINT CPL_DBLCLK = 5;
constexpr UINT CPL_STOP = 6;
constexpr UINT CPL_EXIT = 7;
constexpr UINT CPL_NEWINQUIRE = 8;

#pragma pack(push, 1)
struct CPLINFO {
    int idIcon;
    int idName;
    int idInfo;
    LONG_PTR lData;
};

struct NEWCPLINFOW {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwHelpContext;
    LONG_PTR lData;
    HICON hIcon;
    WCHAR szName[32];
    WCHAR szInfo[64];
    WCHAR szHelpFile[128];
};
#pragma pack(pop)
using NEWCPLINFO = NEWCPLINFOW;
using LPCPLINFO = CPLINFO*;
using LPNEWCPLINFOW = NEWCPLINFOW*;

static_assert(sizeof(CPLINFO) == 20);
static_assert(sizeof(NEWCPLINFOW) == 476);

using APPLET_PROC = LONG_PTR (*)(HWND hwndCpl, UINT msg, LPARAM lParam1, LPARAM lParam2);

}  // namespace win

// Window messages and records the framework routes that the window system does not declare yet,
// and the framework's own private messages.
#pragma once
#include "platform/mfc/app/RuntimeClass.h"
#include "platform/ui/controls/CommCtrl.h"
#include "platform/ui/window/DeviceNotify.h"
#include "platform/ui/input/HotKey.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/resources/DataResource.h"
#include "platform/ui/window/WinUser.h"

namespace mfc {

constexpr UINT WM_CTLCOLOR = 0x0019;   // the one entry that stands for every WM_CTLCOLOR* message
using ::win::WM_ENDSESSION;
constexpr UINT WM_COMPAREITEM = 0x0039;
using ::win::WM_DEVICECHANGE;
constexpr UINT WM_QUERYNEWPALETTE = 0x030F;
constexpr UINT WM_PALETTECHANGED = 0x0311;
using ::win::WM_HOTKEY;

// The framework's private messages.
constexpr UINT WM_HELPHITTEST = 0x0366;
constexpr UINT WM_KICKIDLE = 0x036A;
constexpr UINT WM_REFLECT_BASE = 0xBC00;   // a parent's notification as its control hears it

// WM_CTLCOLOR* types, in the order of the messages from WM_CTLCOLORMSGBOX.
constexpr UINT CTLCOLOR_MSGBOX = 0;
constexpr UINT CTLCOLOR_EDIT = 1;
constexpr UINT CTLCOLOR_LISTBOX = 2;
constexpr UINT CTLCOLOR_BTN = 3;
constexpr UINT CTLCOLOR_DLG = 4;
constexpr UINT CTLCOLOR_SCROLLBAR = 5;
constexpr UINT CTLCOLOR_STATIC = 6;

using LPRECT = RECT*;
using LPPOINT = POINT*;

struct COMPAREITEMSTRUCT {
    UINT CtlType;
    UINT CtlID;
    HWND hwndItem;
    UINT itemID1;
    ULONG_PTR itemData1;
    UINT itemID2;
    ULONG_PTR itemData2;
    DWORD dwLocaleId;
};
using LPCOMPAREITEMSTRUCT = COMPAREITEMSTRUCT*;
using LPDRAWITEMSTRUCT = DRAWITEMSTRUCT*;
using LPMEASUREITEMSTRUCT = MEASUREITEMSTRUCT*;
using LPDELETEITEMSTRUCT = DELETEITEMSTRUCT*;
using LPCREATESTRUCT = CREATESTRUCTW*;
using LPHELPINFO = HELPINFO*;

// What a reflected WM_CTLCOLOR* carries to the control's handler.
struct AFX_CTLCOLOR {
    HWND hWnd;
    HDC hDC;
    UINT nCtlType;
};

}  // namespace mfc

/*
 * Offers the desktops of the logged-in users in a smaller window with a list, Connect and Cancel.
 * The window's layout is declared here as a dialog template, while filling the list and taking the
 * choice are left to the base class. The template's id links the two.
 */
#include "connect/dialogs/resource_windows/KSSelectUSBDesktop.h"

#include "connect/main/KSKestrovaConnectDlg.h"
#include "platform/resources/DialogResource.h"
#include "platform/ui/controls/ListViewDefs.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/WinUser.h"

using namespace win;

namespace {

constexpr DWORD kFrame = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | DS_MODALFRAME | DS_SETFONT;
constexpr DWORD kButton = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
// The selection stays visible when the focus moves from the list to a button.
constexpr DWORD kList = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_SHOWSELALWAYS;

DialogItemDecl Button(LPCWSTR text, DWORD id, short x, short y, DWORD extra = 0) {
    return {.classAtom = kButtonAtom, .text = text, .id = id, .style = kButton | extra, .x = x, .y = y, .cx = 50,
            .cy = 14};
}

const DialogResource kUsbDesktop(
    CKSSelectUSBDesktop::IDD,
    DialogDecl{.style = kFrame, .cx = 297, .cy = 121, .caption = u"Select Desktop for USB Devices", .pointSize = 8,
               .face = u"MS Sans Serif",
               .items = {{.className = WC_LISTVIEWW, .id = CKSSelectResourceDlg::IDC_LIST,
                          .style = kList | LVS_SINGLESEL, .x = 7, .y = 7, .cx = 229, .cy = 110},
                         Button(u"&Connect", IDOK, 240, 7, BS_DEFPUSHBUTTON), Button(u"Cancel", IDCANCEL, 240, 23)}});

}  // namespace

// No Refresh button, but resources already running or starting are listed too.
CKSSelectUSBDesktop::CKSSelectUSBDesktop(mfc::CWnd* parent, CKSUserContextList* users)
    : CKSSelectResourceDlg(IDD, parent, users, false, true) {}

// IDD here is this class's own id, not the base's 134.
CKSSelectUSBDesktop::~CKSSelectUSBDesktop() { KSRemoveOpenDialog(IDD); }

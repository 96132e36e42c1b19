// The applet's dialog templates, in the resources of the module that links the applet's classes.
#include "platform/resources/DialogResource.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/StdControls.h"
#include "platform/ui/WinUser.h"

namespace {

using namespace win;

constexpr DWORD kPopup = WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_SETFONT;
constexpr const char16_t* kWaitText = u"Please wait for the update to complete.\r\nThis could take a few minutes.";

DialogItemDecl WaitIcon() {
    return {.classAtom = kStaticAtom, .text = u"", .id = 8024, .style = WS_CHILD | WS_VISIBLE | SS_ICON, .x = 10,
            .y = 12, .cx = 21, .cy = 20};
}
DialogItemDecl WaitMessage() {
    return {.classAtom = kStaticAtom, .text = kWaitText, .id = 2043, .style = WS_CHILD | WS_VISIBLE | SS_LEFT,
            .x = 40, .y = 12, .cx = 170, .cy = 24};
}

// The wait dialog: without a Cancel button (it times out) and with one.
const DialogResource kWait(1003, DialogDecl{.style = kPopup, .cx = 220, .cy = 46, .caption = u"Kestrova",
                                            .pointSize = 8, .face = u"MS Shell Dlg",
                                            .items = {WaitIcon(), WaitMessage()}});
const DialogResource kWaitCancel(
    1004, DialogDecl{.style = kPopup, .cx = 220, .cy = 64, .caption = u"Kestrova", .pointSize = 8,
                     .face = u"MS Shell Dlg",
                     .items = {WaitIcon(), WaitMessage(),
                               {.classAtom = kButtonAtom, .text = u"Cancel", .id = IDCANCEL,
                                .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, .x = 85, .y = 42, .cx = 50,
                                .cy = 14}}});

// The broker-address prompt.
const DialogResource kPrompt(
    102,
    DialogDecl{
        .style = kPopup | WS_SYSMENU,
        .cx = 260,
        .cy = 128,
        .caption = u"Kestrova",
        .pointSize = 8,
        .face = u"MS Shell Dlg",
        .items = {
            {.classAtom = kStaticAtom, .text = u"", .id = 102, .style = WS_CHILD | WS_VISIBLE | SS_LEFT, .x = 7,
             .y = 7, .cx = 246, .cy = 64},
            {.classAtom = kStaticAtom, .text = u"Specify Kestrova &Connection Broker address:", .id = 100,
             .style = WS_CHILD | WS_VISIBLE | SS_LEFT, .x = 7, .y = 76, .cx = 246, .cy = 8},
            {.classAtom = kEditAtom, .text = u"", .id = 5054,
             .style = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, .x = 7, .y = 88, .cx = 150,
             .cy = 12},
            {.classAtom = kStaticAtom, .text = u"x . x . x . x", .id = 0xFFFF, .style = WS_CHILD | WS_VISIBLE | SS_LEFT,
             .x = 162, .y = 90, .cx = 90, .cy = 8},
            {.classAtom = kButtonAtom, .text = u"OK", .id = IDOK,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, .x = 146, .y = 108, .cx = 50, .cy = 14},
            {.classAtom = kButtonAtom, .text = u"Do &Later", .id = IDCANCEL,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, .x = 203, .y = 108, .cx = 50, .cy = 14},
        },
    });

}  // namespace

// The applet's dialog templates, in the resources of the module that links the applet's classes.
#include "platform/resources/DialogResource.h"
#include "platform/ui/controls/CommCtrl.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/WinUser.h"

namespace {

using namespace win;

// Base style of the free-standing dialogs. DS_SETFONT makes the template's point size and face
// count, and all positions and sizes are dialog units derived from that font, so changing the font
// rescales the whole layout. There is no WS_SYSMENU here, so the wait dialogs have no close box in
// their caption; the broker prompt adds that style itself.
constexpr DWORD kPopup = WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_SETFONT;
// Used by both wait dialogs through WaitMessage. The line break is fixed, but the control also
// wraps by itself: its height of 24 units holds three lines of 8, which leaves one spare line if a
// sentence wraps.
constexpr const char16_t* kWaitText = u"Please wait for the update to complete.\r\nThis could take a few minutes.";

// Built by a function so that both wait templates get the same item with the same id, and code
// that looks up 8024 works with either dialog.
DialogItemDecl WaitIcon() {
    // An SS_ICON static takes its size from the icon it shows, so cx and cy only reserve the
    // space. The reserved area ends at x = 31 (10 + 21), 9 units before the message begins at 40.
    return {.classAtom = kStaticAtom, .text = u"", .id = 8024, .style = WS_CHILD | WS_VISIBLE | SS_ICON, .x = 10,
            .y = 12, .cx = 21, .cy = 20};
}
// Like the icon, shared by both templates under one id. Moving or enlarging it affects both
// dialogs, and in the one with a button the space below is limited.
DialogItemDecl WaitMessage() {
    // The text spans x = 40 to 210 in a dialog 220 wide, leaving the same margin of 10 that the
    // icon has on the left. It ends at y = 36, which is 10 above the bottom of the smaller dialog
    // and 6 above the Cancel button of the larger one.
    return {.classAtom = kStaticAtom, .text = kWaitText, .id = 2043, .style = WS_CHILD | WS_VISIBLE | SS_LEFT,
            .x = 40, .y = 12, .cx = 170, .cy = 24};
}

// The wait dialog: without a Cancel button (it times out) and with one.
const DialogResource kWait(1003, DialogDecl{.style = kPopup, .cx = 220, .cy = 46, .caption = u"Kestrova",
                                            .pointSize = 8, .face = u"MS Shell Dlg",
                                            .items = {WaitIcon(), WaitMessage()}});
// 18 units taller than the dialog without a button (64 against 46) to make room for Cancel. The
// button is centred: 85 units on the left, 50 of button, 85 on the right. With the id IDCANCEL, a
// click and the Esc key reach the dialog as the same command.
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

// Base style of the property pages. The sheet creates each page as its child, so the template is
// WS_CHILD and not a popup, and it is neither visible nor enabled by itself: the sheet sees to
// that when the page is selected. The caption is not drawn as a title bar but supplies the text of
// the tab. The pages built on this style all measure 235 by 154, so they fill the sheet alike; a
// larger page would enlarge the sheet for its neighbours too.
constexpr DWORD kPage = WS_CHILD | WS_DISABLED | WS_CAPTION | DS_SETFONT;
// A label takes no focus. Its & key moves to the next control in template order that can, so a
// label must stand directly before its field, as "Log &folder:" does before edit 2144. Labels
// whose text may contain a real ampersand add SS_NOPREFIX, or it would be swallowed as a key mark.
// SS_LEFT is zero, which is why the state text 2136 can add SS_CENTER to this style and come out
// centred.
constexpr DWORD kLabel = WS_CHILD | WS_VISIBLE | SS_LEFT;
// Ordinary buttons of the pages, none of them a default button, since on a property sheet OK
// belongs to the sheet and not to the page. Their ids are what the page classes map their click
// handlers to: 1116 and 1117, for example, must stay equal to kStart and kStop of the Status page.
constexpr DWORD kPush = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
// A click checks the button and clears the other radio buttons of its group. A group runs in
// template order from one control with WS_GROUP to the next, so the style is left out here and
// added to the first button only. On the Backup Archive page 1906 opens the group, 1903 belongs to
// it, and the label 2116 with its own WS_GROUP ends it. Inserting or reordering items can
// therefore change which buttons exclude each other.
constexpr DWORD kRadio = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTORADIOBUTTON;
// ES_NUMBER only refuses typed characters that are not digits. Pasted text is not filtered, and
// neither an empty field nor a number out of range is prevented, so the code reading the field has
// to check the value. ES_AUTOHSCROLL allows more digits than the box is wide.
constexpr DWORD kNumber = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL | ES_NUMBER;
// The user can only pick from the list, not type, and nothing is selected until code selects an
// entry. Without CBS_SORT the entries stay in the order they were added, so an index can stand for
// a value. The cy of such an item includes the opened list: 60 or 100 units here, while the closed
// box is one line high. WS_VSCROLL lets a longer list scroll.
constexpr DWORD kDropList = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST;
// UDS_AUTOBUDDY ties the arrows to the control just before them in the template, so each must
// directly follow its edit: 2000 after 1508, 2001 after 1522. UDS_ALIGNRIGHT then moves them
// inside the right edge of that edit, whatever x the template gives: edit 1508 ends at 156 (112 +
// 44), which keeps the "MB" label at 160 free. UDS_SETBUDDYINT writes the position into the edit,
// and UDS_NOTHOUSANDS keeps 1000 as plain digits without a separator. The range is not part of the
// template; until code sets one, the control counts between 100 and 0.
constexpr DWORD kArrows = WS_CHILD | WS_VISIBLE | UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_AUTOBUDDY | UDS_ARROWKEYS |
                          UDS_NOTHOUSANDS;

// The log sheet's General page.
const DialogResource kLogGeneral(
    302,
    DialogDecl{
        .style = kPage,
        .cx = 235,
        .cy = 154,
        .caption = u"General",
        .pointSize = 8,
        .face = u"MS Shell Dlg",
        .items = {
            {.classAtom = kStaticAtom, .text = u"Log file name:", .id = 0xFFFF, .style = kLabel, .x = 7, .y = 9,
             .cx = 60, .cy = 8},
            {.classAtom = kStaticAtom, .text = u"", .id = 1507, .style = kLabel | SS_NOPREFIX, .x = 70, .y = 9,
             .cx = 158, .cy = 8},
            {.classAtom = kStaticAtom, .text = u"Log &folder:", .id = 0xFFFF, .style = kLabel, .x = 7, .y = 25,
             .cx = 60, .cy = 8},
            {.classAtom = kEditAtom, .text = u"", .id = 2144,
             .style = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, .x = 7, .y = 36, .cx = 166,
             .cy = 12},
            {.classAtom = kButtonAtom, .text = u"&Browse...", .id = 1100, .style = kPush, .x = 178, .y = 35, .cx = 50,
             .cy = 14},
            {.classAtom = kStaticAtom, .text = u"Log &time:", .id = 0xFFFF, .style = kLabel, .x = 7, .y = 59,
             .cx = 60, .cy = 8},
            {.classAtom = kComboBoxAtom, .text = u"", .id = 5078, .style = kDropList, .x = 70, .y = 57, .cx = 103,
             .cy = 60},
            {.classAtom = kButtonAtom, .text = u"&Obfuscate identifiable information", .id = 1516,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, .x = 7, .y = 80, .cx = 221, .cy = 10},
            {.classAtom = kStaticAtom, .text = u"Choose the kinds of events the agent logs:", .id = 0xFFFF,
             .style = kLabel, .x = 7, .y = 102, .cx = 166, .cy = 8},
            {.classAtom = kButtonAtom, .text = u"&Events...", .id = 1101, .style = kPush, .x = 178, .y = 99, .cx = 50,
             .cy = 14},
        },
    });

// The log sheet's Backup page.
const DialogResource kLogBackup(
    301,
    DialogDecl{
        .style = kPage,
        .cx = 235,
        .cy = 154,
        .caption = u"Backup",
        .pointSize = 8,
        .face = u"MS Shell Dlg",
        .items = {
            {.classAtom = kButtonAtom, .text = u"Schedule", .id = 1612,
             .style = WS_CHILD | WS_VISIBLE | BS_GROUPBOX, .x = 7, .y = 5, .cx = 221, .cy = 94},
            {.classAtom = kButtonAtom, .text = u"&Daily", .id = 1900, .style = kRadio | WS_GROUP, .x = 14, .y = 17,
             .cx = 50, .cy = 10},
            {.classAtom = kButtonAtom, .text = u"&Weekly", .id = 1907, .style = kRadio, .x = 14, .y = 31, .cx = 50,
             .cy = 10},
            {.classAtom = kComboBoxAtom, .text = u"", .id = 5016, .style = kDropList | WS_GROUP, .x = 70, .y = 29,
             .cx = 80, .cy = 100},
            {.classAtom = kButtonAtom, .text = u"&Monthly", .id = 1904, .style = kRadio, .x = 14, .y = 45, .cx = 50,
             .cy = 10},
            {.classAtom = kComboBoxAtom, .text = u"", .id = 5017, .style = kDropList | WS_GROUP, .x = 70, .y = 43,
             .cx = 80, .cy = 100},
            {.classAtom = kStaticAtom, .text = u"Backup Start &Time:", .id = 2138, .style = kLabel, .x = 14, .y = 63,
             .cx = 70, .cy = 8},
            {.className = u"SysDateTimePick32", .text = u"", .id = 2200,
             .style = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | DTS_TIMEFORMAT, .x = 90, .y = 60, .cx = 60,
             .cy = 13},
            {.classAtom = kStaticAtom, .text = u"Next Backup Date:", .id = 2103, .style = kLabel, .x = 14, .y = 82,
             .cx = 70, .cy = 8},
            {.classAtom = kStaticAtom, .text = u"", .id = 5018, .style = kLabel | SS_NOPREFIX, .x = 90, .y = 82,
             .cx = 134, .cy = 8},
            {.classAtom = kButtonAtom, .text = u"When file &size reaches:", .id = 1901, .style = kRadio, .x = 14,
             .y = 108, .cx = 95, .cy = 10},
            {.classAtom = kEditAtom, .text = u"", .id = 1508, .style = kNumber | WS_GROUP, .x = 112, .y = 106,
             .cx = 44, .cy = 12},
            {.className = u"msctls_updown32", .text = u"", .id = 2000, .style = kArrows, .x = 156, .y = 106, .cx = 10,
             .cy = 12},
            {.classAtom = kStaticAtom, .text = u"MB", .id = 2143, .style = kLabel, .x = 160, .y = 108, .cx = 20,
             .cy = 8},
            {.classAtom = kButtonAtom, .text = u"&Unlimited file size", .id = 5000, .style = kRadio, .x = 14,
             .y = 126, .cx = 120, .cy = 10},
        },
    });

// The log sheet's Backup Archive page.
const DialogResource kLogArchive(
    300,
    DialogDecl{
        .style = kPage,
        .cx = 235,
        .cy = 154,
        .caption = u"Backup Archive",
        .pointSize = 8,
        .face = u"MS Shell Dlg",
        .items = {
            {.classAtom = kButtonAtom, .text = u"&Unlimited - keep all backup files", .id = 1906,
             .style = kRadio | WS_GROUP, .x = 14, .y = 14, .cx = 200, .cy = 10},
            {.classAtom = kButtonAtom, .text = u"&Limited - keep only recent backup files", .id = 1903, .style = kRadio,
             .x = 14, .y = 30, .cx = 200, .cy = 10},
            {.classAtom = kStaticAtom, .text = u"&Number of files to keep:", .id = 2116, .style = kLabel | WS_GROUP,
             .x = 26, .y = 48, .cx = 90, .cy = 8},
            {.classAtom = kEditAtom, .text = u"", .id = 1522, .style = kNumber, .x = 120, .y = 46, .cx = 40,
             .cy = 12},
            {.className = u"msctls_updown32", .text = u"", .id = 2001, .style = kArrows, .x = 160, .y = 46, .cx = 10,
             .cy = 12},
        },
    });

// The configuration sheet's Options page.
const DialogResource kOptions(
    305,
    DialogDecl{
        .style = kPage,
        .cx = 235,
        .cy = 154,
        .caption = u"Options",
        .pointSize = 8,
        .face = u"MS Shell Dlg",
        .items = {
            {.classAtom = kStaticAtom, .text = u"Port to &listen on:", .id = 0xFFFF, .style = kLabel, .x = 7, .y = 9,
             .cx = 70, .cy = 8},
            {.classAtom = kEditAtom, .text = u"", .id = 1530, .style = kNumber, .x = 80, .y = 7, .cx = 40, .cy = 12},
            {.classAtom = kButtonAtom, .text = u"&Obtain Connection Broker address automatically", .id = 1028,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, .x = 7, .y = 26, .cx = 221, .cy = 10},
            {.classAtom = kStaticAtom, .text = u"Trusted Connection Broker Addresses", .id = 5069, .style = kLabel,
             .x = 7, .y = 42, .cx = 160, .cy = 8},
            {.classAtom = kEditAtom, .text = u"", .id = 5054,
             .style = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, .x = 7, .y = 53, .cx = 166,
             .cy = 12},
            {.classAtom = kButtonAtom, .text = u"&Test", .id = 5075, .style = kPush, .x = 178, .y = 52, .cx = 50,
             .cy = 14},
            {.classAtom = kButtonAtom, .text = u"Logging", .id = 0xFFFF, .style = WS_CHILD | WS_VISIBLE | BS_GROUPBOX,
             .x = 7, .y = 74, .cx = 221, .cy = 72},
            {.classAtom = kButtonAtom, .text = u"Enable &Logging", .id = 1307,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, .x = 14, .y = 88, .cx = 100, .cy = 10},
            {.classAtom = kButtonAtom, .text = u"S&ettings...", .id = 1102, .style = kPush, .x = 14, .y = 104,
             .cx = 64, .cy = 14},
            {.classAtom = kButtonAtom, .text = u"View &Agent Log", .id = 1103, .style = kPush, .x = 84, .y = 104,
             .cx = 64, .cy = 14},
            {.classAtom = kButtonAtom, .text = u"View &Sign On Log", .id = 5071, .style = kPush, .x = 154, .y = 104,
             .cx = 68, .cy = 14},
        },
    });

// The configuration sheet's Status page.
const DialogResource kStatus(
    306,
    DialogDecl{
        .style = kPage,
        .cx = 235,
        .cy = 154,
        .caption = u"Status",
        .pointSize = 8,
        .face = u"MS Shell Dlg",
        .items = {
            {.className = u"SysAnimate32", .text = u"", .id = 1198,
             .style = WS_CHILD | WS_VISIBLE | ACS_CENTER | ACS_TRANSPARENT, .x = 97, .y = 20, .cx = 40, .cy = 32},
            {.classAtom = kStaticAtom, .text = u"(State)", .id = 2136, .style = kLabel | SS_NOPREFIX | SS_CENTER, .x = 7, .y = 60,
             .cx = 221, .cy = 8},
            {.classAtom = kButtonAtom, .text = u"&Start", .id = 1116, .style = kPush, .x = 60, .y = 90, .cx = 50,
             .cy = 14},
            {.classAtom = kButtonAtom, .text = u"St&op", .id = 1117, .style = kPush, .x = 125, .y = 90, .cx = 50,
             .cy = 14},
        },
    });

}  // namespace

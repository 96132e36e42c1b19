// The GUI library's dialog templates, in the resources of the program that links it.
#include "platform/resources/DialogResource.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/WinUser.h"

namespace {

using namespace win;

constexpr DWORD kText = WS_CHILD | WS_VISIBLE | SS_NOPREFIX;
// Style of the lines that act as links. A static control reports clicks to its parent only with
// SS_NOTIFY; without it the mouse passes through to the dialog. WS_TABSTOP lets the keyboard reach
// them, in the order of the items. SS_NOPREFIX is absent here, so an ampersand in a link's text
// would mark an access key. The three links are 8 units high and 11 apart, at y 48, 59 and 70; the
// last ends at 78, inside the etched frame that runs from 46 to 82. A further link at that
// distance would not fit without a taller frame.
constexpr DWORD kLink = WS_CHILD | WS_VISIBLE | WS_TABSTOP | SS_LEFT | SS_NOTIFY;

// The About page of the option sheets: the picture, the product and its version, the product's
// links and the installed options.
const DialogResource kAbout(
    199,
    DialogDecl{
        .style = WS_CHILD | WS_DISABLED | WS_CAPTION | DS_SETFONT,
        .cx = 235,
        .cy = 154,
        .caption = u"About",
        .pointSize = 8,
        .face = u"MS Sans Serif",
        .items = {
            {.classAtom = kStaticAtom, .text = u"", .id = 1092, .style = WS_CHILD | WS_VISIBLE | SS_LEFT, .x = 6,
             .y = 9, .cx = 42, .cy = 123},
            {.classAtom = kStaticAtom, .text = u"Kestrova Product N.NN", .id = 2106, .style = kText | SS_LEFT, .x = 55,
             .y = 9, .cx = 84, .cy = 8},
            {.classAtom = kStaticAtom, .text = u"(Version X.XX. Beta)", .id = 2018, .style = kText | SS_RIGHT, .x = 141,
             .y = 9, .cx = 88, .cy = 8},
            {.classAtom = kStaticAtom, .text = u"Copyright (C) Kestrova. All rights reserved.", .id = 2124,
             .style = kText | SS_LEFT, .x = 55, .y = 20, .cx = 174, .cy = 16},
            {.classAtom = kStaticAtom, .text = u"Kestrova Links:", .id = 2122, .style = kText | SS_LEFT, .x = 55,
             .y = 37, .cx = 100, .cy = 8},
            {.classAtom = kStaticAtom, .text = u"", .id = 2123, .style = WS_CHILD | WS_VISIBLE | SS_ETCHEDFRAME,
             .x = 55, .y = 46, .cx = 174, .cy = 36},
            {.classAtom = kStaticAtom, .text = u"Home Page", .id = 1100, .style = kLink, .x = 59, .y = 48, .cx = 166,
             .cy = 8},
            {.classAtom = kStaticAtom, .text = u"Documentation", .id = 2104, .style = kLink, .x = 59, .y = 59,
             .cx = 166, .cy = 8},
            {.classAtom = kStaticAtom, .text = u"Product Support/Suggestions", .id = 2105, .style = kLink, .x = 59,
             .y = 70, .cx = 166, .cy = 8},
            {.classAtom = kStaticAtom, .text = u"Installed Options:", .id = 2125, .style = kText | SS_LEFT, .x = 55,
             .y = 89, .cx = 100, .cy = 8},
            {.classAtom = kEditAtom, .text = u"", .id = 2126,
             .style = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL | WS_TABSTOP | ES_MULTILINE | ES_READONLY |
                      ES_AUTOVSCROLL,
             .x = 55, .y = 98, .cx = 171, .cy = 38},
        },
    });

// The check list of named flags (the client's and the agent applet's event kinds).
const DialogResource kCheckList(
    200,
    DialogDecl{
        .style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
        .cx = 163,
        .cy = 119,
        .caption = u"Log Events",
        .pointSize = 8,
        .face = u"MS Sans Serif",
        .items = {
            {.classAtom = kListBoxAtom, .text = u"", .id = 1701,
             .style = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | LBS_OWNERDRAWFIXED |
                      LBS_HASSTRINGS | LBS_NOTIFY | LBS_EXTENDEDSEL | LBS_NOINTEGRALHEIGHT,
             .x = 7, .y = 7, .cx = 95, .cy = 105},
            {.classAtom = kButtonAtom, .text = u"OK", .id = IDOK,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, .x = 107, .y = 7, .cx = 50, .cy = 14},
            {.classAtom = kButtonAtom, .text = u"Cancel", .id = IDCANCEL,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, .x = 107, .y = 24, .cx = 50, .cy = 14},
            {.classAtom = kButtonAtom, .text = u"&Select All", .id = 1120,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, .x = 107, .y = 81, .cx = 50, .cy = 14},
            {.classAtom = kButtonAtom, .text = u"&Unselect All", .id = 1121,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, .x = 107, .y = 98, .cx = 50, .cy = 14},
        },
    });

}  // namespace

// The session program's resources: its strings, the main window's dialog and the tray menu.
#include "platform/resources/DialogResource.h"
#include "platform/resources/MenuTemplate.h"
#include "platform/resources/Resources.h"
#include "platform/ui/menus/Menu.h"
#include "platform/ui/window/WinUser.h"

namespace {

using namespace win;

const StringResource kUsage(14, u"Usage: KestrovaDesktop.exe\nhelp or ? - Display this message box");
const StringResource kBadArgument(141, u"Invalid command line argument '%s'");
const StringResource kAboutCaption(51, u"About Kestrova Desktop");
const StringResource kAppTitle(57344, u"Kestrova Desktop");

// The hidden main window: it only receives the session's messages.
const DialogResource kMainWindow(313, DialogDecl{
                                          .style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_SETFONT | DS_MODALFRAME,
                                          .cx = 60,
                                          .cy = 29,
                                          .caption = u"Kestrova Desktop",
                                          .pointSize = 8,
                                          .face = u"MS Sans Serif",
                                          .items = {},
                                      });

const MenuResource kTrayMenu(135, {{u"Tray", 0, MF_POPUP, {{u"&About Kestrova Desktop", 1126}, {u"&Exit", 1123}}}});

}  // namespace

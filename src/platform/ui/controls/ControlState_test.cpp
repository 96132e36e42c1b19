// The controls that draw text keep the font WM_SETFONT gives, per window, and redraw when asked to.
#include "platform/gdi/Gdi.h"
#include "platform/ui/controls/CommCtrl.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/controls/ListViewDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace win;

class ControlFonts : public kes::test::HeadlessWindows {};

// A null rectangle makes GetUpdateRect report only whether an update region exists, and FALSE
// keeps it from erasing the background, so asking changes nothing that is being measured.
bool NeedsPaint(HWND w) { return GetUpdateRect(w, nullptr, FALSE) != FALSE; }

TEST_F(ControlFonts, EachWindowKeepsItsOwnFontAndRedrawsWhenAsked) {
    struct Case {
        LPCWSTR className;
        bool redraws;   // WM_SETFONT with a true lParam invalidates the window
    };
    // The tooltip is the one class here expected to take the font without invalidating itself,
    // even when lParam asks for a redraw.
    const Case cases[] = {
        {u"Button", true},     {u"Static", true},         {u"Edit", true},
        {u"ListBox", true},    {u"ComboBox", true},       {WC_HEADERW, true},
        {WC_TABCONTROLW, true}, {WC_LISTVIEWW, true},     {TOOLTIPS_CLASSW, false},
    };
    HFONT big = CreateFontW(-20, 0, 0, 0, 700, FALSE, FALSE, FALSE, 0, 0, 0, 0, 0, u"Sans");
    HFONT small = CreateFontW(-9, 0, 0, 0, 400, FALSE, FALSE, FALSE, 0, 0, 0, 0, 0, u"Sans");
    ASSERT_NE(big, nullptr);
    ASSERT_NE(small, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.className, c.className + std::char_traits<char16_t>::length(c.className)));
        HWND first = CreateWindowExW(0, c.className, u"", WS_POPUP | WS_VISIBLE, 0, 0, 200, 80, nullptr, nullptr,
                                     TestModule(), nullptr);
        // A second window of the same class shows up a font kept per class: it would make the two
        // WM_GETFONT answers below equal.
        HWND second = CreateWindowExW(0, c.className, u"", WS_POPUP | WS_VISIBLE, 0, 100, 200, 80, nullptr, nullptr,
                                      TestModule(), nullptr);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        // Before WM_SETFONT the answer is null, not the handle of the default font.
        EXPECT_EQ(SendMessageW(first, WM_GETFONT, 0, 0), 0);

        SendMessageW(first, WM_SETFONT, reinterpret_cast<WPARAM>(big), FALSE);
        SendMessageW(second, WM_SETFONT, reinterpret_cast<WPARAM>(small), FALSE);
        EXPECT_EQ(SendMessageW(first, WM_GETFONT, 0, 0), reinterpret_cast<LRESULT>(big));
        EXPECT_EQ(SendMessageW(second, WM_GETFONT, 0, 0), reinterpret_cast<LRESULT>(small));

        // Creation and showing can leave the window dirty. Validating it first means that an
        // update region seen below comes from the WM_SETFONT with TRUE.
        ValidateRect(first, nullptr);
        SendMessageW(first, WM_SETFONT, reinterpret_cast<WPARAM>(big), TRUE);
        EXPECT_EQ(NeedsPaint(first), c.redraws);

        // Back to the system font.
        SendMessageW(first, WM_SETFONT, 0, FALSE);
        EXPECT_EQ(SendMessageW(first, WM_GETFONT, 0, 0), 0);
        // Clearing the first window's font must not reach the second.
        EXPECT_EQ(SendMessageW(second, WM_GETFONT, 0, 0), reinterpret_cast<LRESULT>(small));
        DestroyWindow(first);
        DestroyWindow(second);
    }
    // WM_SETFONT leaves the font with its giver, so the test deletes both, after the last window
    // that used them is gone.
    DeleteObject(ToGdiObj(big));
    DeleteObject(ToGdiObj(small));
}

}  // namespace

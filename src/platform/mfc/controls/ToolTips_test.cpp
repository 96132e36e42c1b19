/*
 * Checks that a window with tooltips enabled supplies the text for a child control through its
 * message map. The test puts the mouse over a static child and pumps messages until a tip is
 * shown; meanwhile the framework's tooltip sends TTN_NEEDTEXTW, which the map routes to
 * OnToolTipText. The text is made from the child's id, so it proves which tool asked.
 */
#include "platform/mfc/app/WinThread.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/ui/controls/CommCtrlTest.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace mfc;

class CTipsWnd : public CWnd {
public:
    int asked = 0;

protected:
    afx_msg BOOL OnToolTipText(UINT, NMHDR* header, LRESULT* result) {
        auto* info = reinterpret_cast<NMTTDISPINFOW*>(header);
        // idFrom carries the child's window handle here, not its id, so the id has to be looked
        // up. For 607 the last digit gives "Tip for 7".
        int id = win::GetDlgCtrlID(reinterpret_cast<HWND>(header->idFrom));
        std::u16string text = u"Tip for " + std::u16string(1, static_cast<char16_t>(u'0' + id % 10));
        // szText holds 80 characters: at most 79 are copied, and the terminator is added by hand
        // because copy does not write one.
        text.copy(info->szText, 79);
        info->szText[text.size()] = 0;
        ++asked;
        *result = 0;
        return TRUE;
    }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CTipsWnd, CWnd)
ON_NOTIFY_EX_RANGE(TTN_NEEDTEXTW, 0, 0xFFFF, OnToolTipText)
END_MESSAGE_MAP()

using ToolTips = kes::test::HeadlessWindows;

TEST_F(ToolTips, TheToolUnderTheMouseAsksTheWindowsMapForItsText) {
    CTipsWnd main;
    ASSERT_TRUE(main.CreateEx(0, nullptr, u"Tips", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400, 300, nullptr,
                              nullptr));
    HWND child = CreateWindowExW(0, u"Static", u"field", WS_CHILD | WS_VISIBLE, 20, 20, 120, 40, main.m_hWnd,
                                 reinterpret_cast<HMENU>(607), nullptr, nullptr);
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(main.EnableToolTips(TRUE));
    // In client coordinates 60,40 falls inside the child, which spans 20 to 140 by 20 to 60.
    POINT at{60, 40};
    win::ClientToScreen(main.m_hWnd, &at);
    win::test::MoveMouse(at.x, at.y);
    win::test::MoveMouse(at.x + 1, at.y);
    std::optional<win::test::TooltipFacts> shown;
    // The peek leaves the message in the queue for AfxPumpMessage to take. Without it the pump
    // would block on an empty queue and the time limit would not be checked.
    EXPECT_TRUE(kes::test::WaitUntil(
        [&] {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) AfxPumpMessage();
            shown = win::test::ShownTooltip(main.GetToolTipHandle());
            return shown.has_value();
        },
        std::chrono::seconds(20)));
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->text, u"Tip for 7");
    // A lower bound, since the control may ask for the text more than once.
    EXPECT_GE(main.asked, 1);
    main.DestroyWindow();
}

}  // namespace

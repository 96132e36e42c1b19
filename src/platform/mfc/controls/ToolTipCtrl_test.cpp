/*
 * Checks that tooltips appear over a whole child window and over a rectangle of its parent, and
 * that changed text is shown. The windows relay their mouse moves to the tooltip through g_tip,
 * the test moves a simulated mouse, and PumpUntil runs messages until the wanted state is seen.
 * The tooltip must exist before g_tip is set, and g_tip must be cleared before the tooltip goes.
 */
#include "platform/mfc/controls/ToolTipCtrl.h"

#include "platform/mfc/gdi/Rect.h"
#include "platform/ui/controls/CommCtrlTest.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace mfc;
using kes::test::HeadlessWindows;

// Null while no tooltip is ready, which makes the windows skip the relay during creation and
// teardown.
CToolTipCtrl* g_tip = nullptr;

// A window that relays its mouse moves to the tooltip, as programs do from PreTranslateMessage.
class CRelayingWnd : public CWnd {
protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        // The move is relayed first and then still reaches the base class, so the window's own
        // handling is unchanged.
        if (g_tip != nullptr && message == WM_MOUSEMOVE) {
            MSG m{m_hWnd, message, wParam, lParam, 0, {}};
            g_tip->RelayEvent(&m);
        }
        return CWnd::WindowProc(message, wParam, lParam);
    }
};

class FrameworkToolTips : public HeadlessWindows {
protected:
    void TearDown() override {
        // Cleared first, because mouse moves that arrive while the windows are being destroyed
        // would otherwise be relayed to a tooltip that is going away.
        g_tip = nullptr;
        m_tip.DestroyWindow();
        m_child.DestroyWindow();
        m_parent.DestroyWindow();
        win::test::MoveMouse(1800, 1000);
        CWnd::DeleteTempMap();
        HeadlessWindows::TearDown();
    }
    static bool Shown(const std::u16string& text) {
        auto facts = win::test::ShownTooltip(g_tip->m_hWnd);
        return facts && facts->text == text;
    }
    CRelayingWnd m_parent;
    CRelayingWnd m_child;
    CToolTipCtrl m_tip;
};

// A whole child window (tool id 0) and a rectangle of the parent's (its own id) show their texts.
TEST_F(FrameworkToolTips, WindowAndRectangleToolsShowTheirTextsWhenRelayed) {
    ASSERT_TRUE(m_parent.CreateEx(0, nullptr, u"Parent", WS_POPUP | WS_VISIBLE, 100, 100, 400, 200, nullptr, nullptr));
    ASSERT_TRUE(m_child.Create(nullptr, u"child", WS_VISIBLE, CRect(250, 20, 350, 70), &m_parent, 9));
    ASSERT_TRUE(m_tip.Create(&m_parent, TTS_ALWAYSTIP));
    g_tip = &m_tip;
    const CRect area(10, 10, 110, 60);
    ASSERT_TRUE(m_tip.AddTool(&m_child, u"Connect to the agent"));
    ASSERT_TRUE(m_tip.AddTool(&m_parent, u"Session list", &area, 5));
    // This overload takes the kind of delay first and the time second: 50 ms before a tip appears.
    m_tip.SetDelayTime(TTDT_INITIAL, 50);
    struct Case {
        const char* name;
        POINT over;   // parent client coordinates
        std::u16string text;
    };
    // The point 300,40 lies in the child, which spans 250 to 350 by 20 to 70; 50,30 lies in the
    // area of 10 to 110 by 10 to 60.
    const Case cases[] = {
        {"whole child window", {300, 40}, u"Connect to the agent"},
        {"rectangle of the parent", {50, 30}, u"Session list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        POINT p = c.over;
        m_parent.ClientToScreen(&p);
        win::test::MoveMouse(p.x, p.y);
        ASSERT_TRUE(PumpUntil([&] { return Shown(c.text); }, 60000));
        // From 300,40 this goes to 330,160 and from 50,30 to 80,150: under both tools, yet inside
        // the parent's height of 200. The tip must vanish before the next case starts.
        win::test::MoveMouse(p.x + 30, p.y + 120);   // below the tools, still in the parent
        ASSERT_TRUE(PumpUntil([] { return !win::test::ShownTooltip(g_tip->m_hWnd); }, 60000));
    }
    // The tool was added with the default id 0, so the same window and default id find it again.
    m_tip.UpdateTipText(u"Disconnect", &m_child);
    POINT p{300, 40};
    m_parent.ClientToScreen(&p);
    win::test::MoveMouse(p.x, p.y);
    EXPECT_TRUE(PumpUntil([] { return Shown(u"Disconnect"); }, 60000));
}

}  // namespace

// DefWindowProcW's share of input, driven the way a person would.
#include "platform/process/Process.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"
#include "support/MessageLog.h"

#include <gtest/gtest.h>

namespace {

using namespace win;
using kes::test::MessageLog;

// Packs a point as mouse messages do; a negative coordinate keeps its low 16 bits.
LPARAM Pt(POINT p) { return static_cast<LPARAM>(MAKELONG(static_cast<WORD>(p.x), static_cast<WORD>(p.y))); }

// Holds a copy of the HELPINFO, because the pointer in WM_HELP refers to a local of the sender and
// is gone once the message returns.
struct HelpSeen {
    HWND to;
    HELPINFO info;
};
std::vector<HelpSeen> g_help;
// When set, Proc raises the minimum tracking size to 250 by 200.
bool g_limit = false;

// Logs each message before handing it to DefWindowProcW, so the log shows the outer message ahead
// of those its default handling sends.
LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    MessageLog::Get().Add(h, m, w, l);
    if (m == WM_HELP) g_help.push_back({h, *reinterpret_cast<HELPINFO*>(l)});
    if (m == WM_GETMINMAXINFO && g_limit) {
        // The default handling runs first and the minimum is overwritten afterwards, so this limit
        // is the one the sender reads.
        DefWindowProcW(h, m, w, l);
        reinterpret_cast<MINMAXINFO*>(l)->ptMinTrackSize = {250, 200};
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

class DefInputTest : public kes::test::HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        MessageLog::Get().Clear();
        // These are globals shared by the tests, so each test has to start from a cleared state.
        g_help.clear();
        g_limit = false;
        ASSERT_NE(RegisterTestClass(u"KesDefInput", Proc), 0);
    }
    // For a child window the menu argument of CreateWindowExW carries the control id, hence the
    // cast from int.
    HWND Make(DWORD ex, DWORD style, int x, int y, int cx, int cy, HWND parent = nullptr, int id = 0) {
        return CreateWindowExW(ex, u"KesDefInput", u"", style, x, y, cx, cy, parent,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), TestModule(), nullptr);
    }
    static POINT OnScreen(HWND h, int x, int y) {
        POINT p{x, y};
        ClientToScreen(h, &p);
        return p;
    }
    static RECT Rect(HWND h) {
        RECT r{};
        GetWindowRect(h, &r);
        return r;
    }
    static LRESULT Hit(HWND h, POINT p) { return SendMessageW(h, WM_NCHITTEST, 0, Pt(p)); }
    // The pointers returned refer to the static copy, which the next call replaces. Finish with
    // one result before asking for another.
    static std::vector<const MessageLog::Entry*> All(HWND h, UINT message) {
        static std::vector<MessageLog::Entry> copy;
        copy = MessageLog::Get().Entries();
        std::vector<const MessageLog::Entry*> out;
        for (auto& e : copy)
            if (e.hwnd == h && e.message == message) out.push_back(&e);
        return out;
    }
};

TEST_F(DefInputTest, HitTestingFollowsTheStyle) {
    HWND sizable = Make(0, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400, 300);
    HWND dialog = Make(WS_EX_CONTEXTHELP | WS_EX_DLGMODALFRAME, WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 600,
                       100, 300, 200);
    struct Case {
        HWND h;
        POINT offset;   // from the window's top-left corner (negative: from its right or bottom)
        LRESULT hit;
    };
    // With buttons 36 wide and a frame of 8, the sizable window's right side at 500 puts the close
    // button from 456, maximize from 420 and minimize from 384, so offsets -20, -50 and -90 (480,
    // 450, 410) land one in each. The dialog answers HTCAPTION at {12, 12} because
    // WS_EX_DLGMODALFRAME leaves out the system menu spot.
    const Case cases[] = {
        {sizable, {200, 150}, HTCLIENT},     {sizable, {200, 18}, HTCAPTION},     {sizable, {-20, 18}, HTCLOSE},
        {sizable, {-50, 18}, HTMAXBUTTON},   {sizable, {-90, 18}, HTMINBUTTON},   {sizable, {12, 18}, HTSYSMENU},
        {sizable, {3, 150}, HTLEFT},         {sizable, {-3, 150}, HTRIGHT},       {sizable, {200, 3}, HTTOP},
        {sizable, {200, -3}, HTBOTTOM},      {sizable, {2, 2}, HTTOPLEFT},        {sizable, {-2, -2}, HTBOTTOMRIGHT},
        {sizable, {-600, 150}, HTNOWHERE},   {dialog, {-20, 12}, HTCLOSE},        {dialog, {-50, 12}, HTHELP},
        {dialog, {12, 12}, HTCAPTION},       {dialog, {1, 100}, HTBORDER},        {dialog, {150, 100}, HTCLIENT},
    };
    for (const auto& c : cases) {
        RECT r = Rect(c.h);
        // An offset of -600 from the right side at 500 gives x = -100, so this case also sends a
        // negative coordinate through the packing.
        POINT p{c.offset.x < 0 ? r.right + c.offset.x : r.left + c.offset.x,
                c.offset.y < 0 ? r.bottom + c.offset.y : r.top + c.offset.y};
        EXPECT_EQ(Hit(c.h, p), c.hit) << "offset " << c.offset.x << "," << c.offset.y;
    }
    EXPECT_TRUE(DestroyWindow(dialog));
    EXPECT_TRUE(DestroyWindow(sizable));
}

TEST_F(DefInputTest, HelpComesFromF1AndFromTheHelpButtonWithTheControlsId) {
    HWND dlg = Make(WS_EX_CONTEXTHELP | WS_EX_DLGMODALFRAME, WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 200, 200,
                    400, 300);
    HWND ctl = Make(0, WS_CHILD | WS_VISIBLE, 20, 30, 120, 40, dlg, 1234);
    ASSERT_NE(ctl, nullptr);
    SetWindowContextHelpId(ctl, 5555);
    SetFocus(ctl);
    test::PressKey(VK_F1);
    Pump();
    ASSERT_EQ(g_help.size(), 2u);   // the control, then (unhandled) its parent
    EXPECT_EQ(g_help[0].to, ctl);
    EXPECT_EQ(g_help[1].to, dlg);
    // Both reports must describe the control: the parent receives the child's details, not its
    // own.
    for (const auto& s : g_help) {
        EXPECT_EQ(s.info.cbSize, sizeof(HELPINFO));
        EXPECT_EQ(s.info.iContextType, HELPINFO_WINDOW);
        EXPECT_EQ(s.info.iCtrlId, 1234);
        EXPECT_EQ(s.info.hItemHandle, ctl);
        EXPECT_EQ(s.info.dwContextId, 5555u);
    }

    g_help.clear();
    RECT r = Rect(dlg);
    // Counted inwards from the right: 3 of frame, 36 of close button, then 10 into the help
    // button.
    POINT button{r.right - 3 - 36 - 10, r.top + 3 + 10};
    ASSERT_EQ(Hit(dlg, button), HTHELP);
    POINT inCtl = OnScreen(ctl, 30, 10);
    MessageLog::Get().Clear();
    // Both clicks are made before Pump, because the first one starts a nested loop that has to
    // find the second already waiting.
    test::Click(button.x, button.y);
    test::Click(inCtl.x, inCtl.y);
    Pump();
    ASSERT_EQ(g_help.size(), 2u);
    EXPECT_EQ(g_help[0].to, ctl);
    EXPECT_EQ(g_help[0].info.iCtrlId, 1234);
    EXPECT_EQ(g_help[0].info.MousePos.x, inCtl.x);
    EXPECT_EQ(g_help[0].info.MousePos.y, inCtl.y);
    EXPECT_TRUE(All(ctl, WM_LBUTTONDOWN).empty());   // the help click went to help, not to the control
    // Both captured loops, the button press and the help mode, must have given the capture back.
    EXPECT_EQ(GetCapture(), nullptr);
    EXPECT_TRUE(DestroyWindow(dlg));
}

TEST_F(DefInputTest, ContextMenusComeFromTheRightButtonsReleaseAndFromTheKeyboard) {
    HWND top = Make(0, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400, 300);
    HWND ctl = Make(0, WS_CHILD | WS_VISIBLE, 20, 30, 120, 40, top, 9);
    POINT at = OnScreen(ctl, 7, 8);
    test::MoveMouse(at.x, at.y);
    test::MouseDown(test::Button::Right);
    Pump();
    EXPECT_TRUE(All(ctl, WM_CONTEXTMENU).empty());   // not on the press
    test::MouseUp(test::Button::Right);
    Pump();
    auto fromMouse = All(ctl, WM_CONTEXTMENU);
    ASSERT_EQ(fromMouse.size(), 1u);
    EXPECT_EQ(fromMouse[0]->wParam, reinterpret_cast<WPARAM>(ctl));
    EXPECT_EQ(fromMouse[0]->lParam, Pt(at));   // screen coordinates
    auto passedUp = All(top, WM_CONTEXTMENU);
    ASSERT_EQ(passedUp.size(), 1u);
    // The parent's copy still names the control in wParam, which shows the message was passed on
    // and not made anew.
    EXPECT_EQ(passedUp[0]->wParam, reinterpret_cast<WPARAM>(ctl));

    SetFocus(ctl);
    MessageLog::Get().Clear();
    test::PressKeys({VK_SHIFT, VK_F10});
    test::PressKey(VK_APPS);
    test::PressKey(VK_F10);   // without Shift: no menu
    Pump();
    auto fromKeys = All(ctl, WM_CONTEXTMENU);
    // One from Shift+F10 and one from the menu key; the plain F10 adds none.
    ASSERT_EQ(fromKeys.size(), 2u);
    for (auto* e : fromKeys) {
        EXPECT_EQ(GET_X_LPARAM(e->lParam), -1);
        EXPECT_EQ(GET_Y_LPARAM(e->lParam), -1);
    }
    EXPECT_TRUE(DestroyWindow(top));
}

TEST_F(DefInputTest, CaptionDragMovesAndFrameSizingStaysWithinTheTrackingSizes) {
    HWND top = Make(0, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400, 300);
    POINT caption{300, 118};
    ASSERT_EQ(Hit(top, caption), HTCAPTION);
    // A drag of 50 right and 40 down takes the corner from (100, 100) to (150, 140).
    test::Drag(caption, {350, 158});
    Pump();
    RECT r = Rect(top);
    EXPECT_EQ(r.left, 150);
    EXPECT_EQ(r.top, 140);
    EXPECT_EQ(r.right - r.left, 400);
    auto order = MessageLog::Get().Only({WM_SYSCOMMAND, WM_ENTERSIZEMOVE, WM_MOVING, WM_EXITSIZEMOVE});
    // The number of WM_MOVING messages is left open, so the checks pin the first three entries and
    // the last one.
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(order.front().second, static_cast<UINT>(WM_SYSCOMMAND));
    EXPECT_EQ(order[1].second, static_cast<UINT>(WM_ENTERSIZEMOVE));
    EXPECT_EQ(order[2].second, static_cast<UINT>(WM_MOVING));
    EXPECT_EQ(order.back().second, static_cast<UINT>(WM_EXITSIZEMOVE));
    EXPECT_EQ(All(top, WM_SYSCOMMAND)[0]->wParam, SC_MOVE | static_cast<WPARAM>(HTCAPTION));
    EXPECT_EQ(GetCapture(), nullptr);

    // The right frame follows the mouse.
    POINT right{r.right - 3, (r.top + r.bottom) / 2};
    ASSERT_EQ(Hit(top, right), HTRIGHT);
    // The 30 pixels downwards must have no effect, since the right edge follows x alone: 550 + 60
    // = 610 and the height stays 300.
    test::Drag(right, {right.x + 60, right.y + 30});
    Pump();
    r = Rect(top);
    EXPECT_EQ(r.left, 150);
    EXPECT_EQ(r.right, 610);
    EXPECT_EQ(r.bottom - r.top, 300);

    // The left frame pulled far to the right stops at the window's minimum width, its right edge kept.
    g_limit = true;
    POINT left{r.left + 3, (r.top + r.bottom) / 2};
    ASSERT_EQ(Hit(top, left), HTLEFT);
    // The width is 460 here, so 1000 pixels would turn it inside out; the limit holds it at 250
    // with the left edge at 360.
    test::Drag(left, {left.x + 1000, left.y});
    Pump();
    r = Rect(top);
    EXPECT_EQ(r.right, 610);
    EXPECT_EQ(r.right - r.left, 250);
    EXPECT_FALSE(All(top, WM_SIZING).empty());

    // The corner sizes both ways.
    POINT corner{r.right - 2, r.bottom - 2};
    ASSERT_EQ(Hit(top, corner), HTBOTTOMRIGHT);
    test::Drag(corner, {corner.x + 40, corner.y - 50});
    Pump();
    RECT after = Rect(top);
    // From 250 by 300, the drag gives 250 + 40 = 290 and 300 - 50 = 250, both above the minimum of
    // 250 by 200, so nothing is clamped.
    EXPECT_EQ(after.right - after.left, 290);
    EXPECT_EQ(after.bottom - after.top, 250);
    EXPECT_EQ(after.left, r.left);
    EXPECT_TRUE(DestroyWindow(top));
}

TEST_F(DefInputTest, CaptionButtonsAndDoubleClicksWork) {
    HWND top = Make(0, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400, 300);
    RECT r = Rect(top);
    POINT caption{r.left + 200, r.top + 18};
    // The first press of the pair starts an ordinary caption drag, which has to end on its release
    // before the second press can maximize the window.
    test::DoubleClick(caption.x, caption.y);
    Pump();
    EXPECT_TRUE(IsZoomed(top));
    EXPECT_FALSE(All(top, WM_NCLBUTTONDBLCLK).empty());

    ShowWindow(top, SW_RESTORE);
    // Measured again after the restore, because the button positions below depend on the current
    // rectangle.
    r = Rect(top);
    POINT close{r.right - 20, r.top + 18};
    ASSERT_EQ(Hit(top, close), HTCLOSE);
    // Pressed on the button but released off it: nothing happens.
    test::Drag(close, {close.x - 200, close.y});
    Pump();
    EXPECT_TRUE(IsWindow(top));
    // Drops the messages of the abandoned press, so the three entries checked below come from the
    // real click alone.
    MessageLog::Get().Clear();
    test::Click(close.x, close.y);
    Pump();
    EXPECT_FALSE(IsWindow(top));
    // The button does not close the window directly: SC_CLOSE leads to WM_CLOSE, whose default
    // handling destroys the window.
    auto order = MessageLog::Get().Only({WM_SYSCOMMAND, WM_CLOSE, WM_DESTROY});
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0].second, static_cast<UINT>(WM_SYSCOMMAND));
    EXPECT_EQ(order[1].second, static_cast<UINT>(WM_CLOSE));
    EXPECT_EQ(order[2].second, static_cast<UINT>(WM_DESTROY));
}

}  // namespace

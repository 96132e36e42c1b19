// Tooltips over a window's tools: the tip after the initial delay (time-scaled), its text from
// the tool or from TTN_GETDISPINFOW, and its end on leave, on a click and after the auto-pop time.
#include "platform/rt/Clock.h"
#include "platform/ui/controls/CommCtrl.h"
#include "platform/ui/controls/CommCtrlTest.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using namespace win;

// OwnerProc puts this id's last digit into its answer, so the callback case expects "Asked for
// tool 7".
constexpr UINT_PTR kRectTool = 7;
// A global, because OwnerProc is a plain function that cannot reach the fixture. It stays null
// until the tooltip exists, so mouse messages before that are not relayed.
HWND g_tip = nullptr;
int g_asked = 0;   // TTN_GETDISPINFOW seen

// The owner relays its mouse messages, as programs without TTF_SUBCLASS do, and answers the
// callback tools.
LRESULT OwnerProc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    if (g_tip && (message == WM_MOUSEMOVE || message == WM_LBUTTONDOWN)) {
        // The point travels in lParam, in client coordinates of w; the time and the screen point
        // are left zero.
        MSG m{w, message, wParam, lParam, 0, {}};
        SendMessageW(g_tip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&m));
    }
    if (message == WM_NOTIFY) {
        // The cast is made before the kind of notification is known. Reading hdr is still right,
        // since a WM_NOTIFY structure starts with an NMHDR; szText may be touched only once the
        // code has matched.
        auto* info = reinterpret_cast<NMTTDISPINFOW*>(lParam);
        if (info->hdr.code == TTN_GETDISPINFOW) {
            ++g_asked;
            // The modulo keeps the number to one digit, as only one character is made from it: id
            // 7 gives u'0' + 7, the character 7.
            const std::u16string text = u"Asked for tool " + std::u16string(1, static_cast<char16_t>(u'0' + info->hdr.idFrom % 10));
            std::copy(text.begin(), text.end(), info->szText);
            // The copy stops before the string's terminator, so it is written here.
            info->szText[text.size()] = u'\0';
            return 0;
        }
    }
    return DefWindowProcW(w, message, wParam, lParam);
}

class Tooltips : public kes::test::HeadlessWindows {
protected:
    // The owner comes first because the child and the tooltip are both created with it as their
    // parent or owner. g_asked outlives a test, so it is cleared here.
    void SetUp() override {
        HeadlessWindows::SetUp();
        RegisterTestClass(u"TipOwner", OwnerProc);
        g_asked = 0;
        m_owner = CreateWindowExW(0, u"TipOwner", u"Owner", WS_POPUP | WS_VISIBLE, 100, 100, 400, 200, nullptr,
                                  nullptr, TestModule(), nullptr);
        // A child that is a tool of its own, and does not relay (TTF_SUBCLASS does it).
        m_child = CreateWindowExW(0, u"Static", u"child", WS_CHILD | WS_VISIBLE | SS_NOTIFY, 250, 20, 100, 50, m_owner, nullptr,
                                  TestModule(), nullptr);
        g_tip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, 0, 0, 0, 0, m_owner,
                                nullptr, TestModule(), nullptr);
        ASSERT_NE(g_tip, nullptr);
    }
    // g_tip is cleared before the owner goes, so that OwnerProc cannot relay to a destroyed
    // tooltip. The mouse ends outside the owner's area (100 to 500 across, 100 to 300 down), so
    // the next test does not start over a tool.
    void TearDown() override {
        DestroyWindow(g_tip);
        g_tip = nullptr;
        DestroyWindow(m_owner);
        test::MoveMouse(1800, 1000);
        HeadlessWindows::TearDown();
    }

    void AddRectTool(LPWSTR text) {
        // With no flags, the id is the program's own number and the rectangle is in the owner's
        // client coordinates. Without TTF_SUBCLASS the tooltip learns of the mouse through
        // OwnerProc's relay.
        TTTOOLINFOW ti{sizeof ti, 0, m_owner, kRectTool, RECT{10, 10, 110, 60}, nullptr, text, 0, nullptr};
        ASSERT_TRUE(SendMessageW(g_tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti)));
    }
    void AddChildTool(LPWSTR text) {
        // TTF_IDISHWND makes the id a window handle, and the tool's area is that whole window, so
        // the rectangle stays empty. TTF_SUBCLASS is needed because mouse messages over the child
        // go to the child and not to OwnerProc.
        TTTOOLINFOW ti{sizeof ti, TTF_IDISHWND | TTF_SUBCLASS, m_owner, reinterpret_cast<UINT_PTR>(m_child), {},
                       nullptr, text, 0, nullptr};
        ASSERT_TRUE(SendMessageW(g_tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti)));
    }
    // Moves the mouse to a point of the owner's client area.
    void MoveTo(int x, int y) {
        POINT p{x, y};
        ClientToScreen(m_owner, &p);
        test::MoveMouse(p.x, p.y);
    }
    static bool TipShown() { return test::ShownTooltip(g_tip).has_value(); }
    // Empty text stands for no tip, so a comparison fails plainly instead of reading an empty
    // optional.
    static std::u16string TipText() {
        auto facts = test::ShownTooltip(g_tip);
        return facts ? facts->text : u"";
    }

    HWND m_owner = nullptr;
    HWND m_child = nullptr;
};

TEST_F(Tooltips, TheTipShowsOverItsToolAfterTheInitialDelayWithItsTextOrTheCallbacksAndGoesOnLeave) {
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "10");
    struct Case {
        const char* name;
        bool childTool;
        bool callback;
        POINT over;   // owner client coordinates
        std::u16string text;
    };
    // The point (50, 30) lies in the rectangle 10..110 by 10..60, and (300, 40) in the child at
    // 250..350 by 20..70.
    const Case cases[] = {
        {"relayed rectangle, own text", false, false, {50, 30}, u"Open the home page"},
        {"relayed rectangle, callback", false, true, {50, 30}, u"Asked for tool 7"},
        {"subclassed window, own text", true, false, {300, 40}, u"Open the home page"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A writable array, because the tool structure takes an LPWSTR. It lives until the tool is
        // deleted at the end of the pass.
        WCHAR text[] = u"Open the home page";
        LPWSTR given = c.callback ? LPSTR_TEXTCALLBACKW : text;
        if (c.childTool) AddChildTool(given);
        else AddRectTool(given);
        SendMessageW(g_tip, TTM_SETDELAYTIME, TTDT_INITIAL, 400);
        // Long enough that the tip does not time out while the checks below look at it.
        SendMessageW(g_tip, TTM_SETDELAYTIME, TTDT_AUTOPOP, 30000);

        MoveTo(c.over.x, c.over.y);
        const ULONGLONG start = GetTickCount64();
        ASSERT_TRUE(PumpUntil(TipShown, 60000));
        // Only the lower bound is exact; the 60000 given to PumpUntil is just a limit for a tip
        // that never comes.
        EXPECT_GE(GetTickCount64() - start, 400u);
        EXPECT_EQ(TipText(), c.text);
        // Checks both ways: a callback tool must ask, and a tool with its own text must not. How
        // often it asks is left open.
        EXPECT_EQ(g_asked > 0, c.callback);
        // Below the cursor, on the screen.
        POINT cursor{};
        GetCursorPos(&cursor);
        const RECT r = test::ShownTooltip(g_tip)->rect;
        // Screen y grows downward, so a larger top means below the cursor.
        EXPECT_GT(r.top, cursor.y);
        EXPECT_TRUE(IsWindowVisible(g_tip));

        MoveTo(200, 150);   // nowhere near a tool
        ASSERT_TRUE(PumpUntil([] { return !TipShown(); }, 60000));
        EXPECT_FALSE(IsWindowVisible(g_tip));

        // The tool is found by its window and id, so the id must take the same form as when it was
        // added: the child's handle or kRectTool.
        TTTOOLINFOW del{sizeof del, 0, m_owner, c.childTool ? reinterpret_cast<UINT_PTR>(m_child) : kRectTool, {}, nullptr, nullptr, 0, nullptr};
        SendMessageW(g_tip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&del));
        g_asked = 0;
    }
}

TEST_F(Tooltips, TheTipGoesAfterTheAutoPopTimeOnAClickOrWhenDeactivatedAndTakesNewText) {
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "10");
    WCHAR text[] = u"First text";
    AddRectTool(text);
    SendMessageW(g_tip, TTM_SETDELAYTIME, TTDT_AUTOMATIC, 100);   // initial 100, auto-pop 1000
    // Must follow TTDT_AUTOMATIC, which sets all the delays and would bring the auto-pop time back
    // to 1000.
    SendMessageW(g_tip, TTM_SETDELAYTIME, TTDT_AUTOPOP, 30000);
    SendMessageW(g_tip, TTM_SETMAXTIPWIDTH, 0, 300);

    MoveTo(40, 40);
    ASSERT_TRUE(PumpUntil(TipShown, 60000));
    WCHAR other[] = u"Second text";
    // Window and id pick out the tool, and only the text is replaced. The tip is showing at this
    // point, so the new text must appear without another hover.
    TTTOOLINFOW update{sizeof update, 0, m_owner, kRectTool, {}, nullptr, other, 0, nullptr};
    SendMessageW(g_tip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&update));
    EXPECT_EQ(TipText(), u"Second text");

    // A click ends it.
    POINT p{40, 40};
    ClientToScreen(m_owner, &p);
    // The press reaches the tooltip through OwnerProc's relay of WM_LBUTTONDOWN.
    test::Click(p.x, p.y);
    ASSERT_TRUE(PumpUntil([] { return !TipShown(); }, 60000));

    // TTM_POP ends it.
    MoveTo(200, 150);
    // Lets the move off the tool be handled by itself, so that the move back counts as a new
    // entry.
    Pump();
    MoveTo(40, 40);
    ASSERT_TRUE(PumpUntil(TipShown, 60000));
    SendMessageW(g_tip, TTM_POP, 0, 0);
    // No pumping is needed, as SendMessageW returns only after the tooltip has handled TTM_POP.
    EXPECT_FALSE(TipShown());

    // The auto-pop time; moving on within the tool after it brings no tip back.
    MoveTo(200, 150);
    Pump();
    SendMessageW(g_tip, TTM_SETDELAYTIME, TTDT_AUTOPOP, 3000);
    // Taken before the move, so the time measured covers both waits, at least 3100 in all.
    const ULONGLONG start = GetTickCount64();
    MoveTo(40, 40);
    ASSERT_TRUE(PumpUntil(TipShown, 60000));
    ASSERT_TRUE(PumpUntil([] { return !TipShown(); }, 60000));
    EXPECT_GE(GetTickCount64() - start, 100u + 3000u);   // the initial delay, then the auto-pop time
    MoveTo(45, 40);
    // The wait of 2000 is far beyond the initial delay of 100, so a tip that was going to return
    // would be seen.
    EXPECT_FALSE(PumpUntil(TipShown, 2000));

    // An inactive tooltip shows nothing.
    SendMessageW(g_tip, TTM_ACTIVATE, FALSE, 0);
    MoveTo(200, 150);
    Pump();
    MoveTo(40, 40);
    EXPECT_FALSE(PumpUntil(TipShown, 2000));

    // TTM_SETTOOLINFOW moves the tool and gives it new text.
    SendMessageW(g_tip, TTM_ACTIVATE, TRUE, 0);
    SendMessageW(g_tip, TTM_SETDELAYTIME, TTDT_AUTOPOP, 30000);
    WCHAR moved[] = u"Moved";
    // The same window and id, with a new rectangle. The point (200, 150), outside the tools until
    // now, falls inside 150..250 by 100..180.
    TTTOOLINFOW info{sizeof info, 0, m_owner, kRectTool, RECT{150, 100, 250, 180}, nullptr, moved, 0, nullptr};
    SendMessageW(g_tip, TTM_SETTOOLINFOW, 0, reinterpret_cast<LPARAM>(&info));
    MoveTo(200, 150);
    ASSERT_TRUE(PumpUntil(TipShown, 60000));
    EXPECT_EQ(TipText(), u"Moved");
}

}  // namespace

/*
 * Drives a real date-time picker in a headless parent window, by messages and by injected mouse
 * and keyboard input, and compares its text, its time and what it tells the parent. The parent's
 * procedure appends each reported time to a global list that SetUp empties. Input is queued, so
 * the helpers that click or type pump messages before they return, and the checks after them see
 * the finished result.
 */
#include "platform/gdi/Gdi.h"
#include "platform/ui/controls/CommCtrl.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace win;

std::vector<SYSTEMTIME> g_changes;   // what DTN_DATETIMECHANGE told

// The code is read only once the message is known to be WM_NOTIFY, as lParam points to an NMHDR
// for that message alone. The time is copied because the record belongs to the sender.
LRESULT ParentProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_NOTIFY && reinterpret_cast<NMHDR*>(l)->code == DTN_DATETIMECHANGE) {
        auto* change = reinterpret_cast<NMDATETIMECHANGE*>(l);
        // The id given to the picker in SetUp.
        EXPECT_EQ(change->nmhdr.idFrom, 2200u);
        EXPECT_EQ(change->dwFlags, GDT_VALID);
        g_changes.push_back(change->st);
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

// Seconds, milliseconds and the weekday stay zero; the picker works the weekday out itself.
SYSTEMTIME At(WORD year, WORD month, WORD day, WORD hour, WORD minute) {
    SYSTEMTIME t{};
    t.wYear = year;
    t.wMonth = month;
    t.wDay = day;
    t.wHour = hour;
    t.wMinute = minute;
    return t;
}

class DateTimePickerTest : public kes::test::HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        g_changes.clear();
        ASSERT_NE(RegisterTestClass(u"KesPickerParent", ParentProc), 0);
        m_parent = CreateWindowExW(0, u"KesPickerParent", u"", WS_POPUP | WS_VISIBLE, 50, 50, 300, 100, nullptr,
                                   nullptr, TestModule(), nullptr);
        // The time format comes with up-down arrows in its style bits, which the arrow clicks
        // below rely on.
        m_picker = CreateWindowExW(0, DATETIMEPICK_CLASSW, u"", WS_CHILD | WS_VISIBLE | WS_BORDER | DTS_TIMEFORMAT,
                                   10, 10, 120, 22, m_parent, reinterpret_cast<HMENU>(2200), nullptr, nullptr);
        ASSERT_NE(m_picker, nullptr);
        Pump();
    }
    void TearDown() override {
        // Takes the picker, its child, with it.
        DestroyWindow(m_parent);
        HeadlessWindows::TearDown();
    }
    std::u16string Text() const {
        WCHAR text[64] = {};
        GetWindowTextW(m_picker, text, 64);
        return text;
    }
    SYSTEMTIME Time() const {
        SYSTEMTIME t{};
        EXPECT_EQ(SendMessageW(m_picker, DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&t)), GDT_VALID);
        return t;
    }
    void Set(const SYSTEMTIME& t) {
        // A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(SendMessageW(m_picker, DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&t)));
    }
    // A click at x within the picker's client area, halfway down.
    void ClickAt(int x, int y = -1) {
        RECT r{};
        GetClientRect(m_picker, &r);
        POINT p{x, y < 0 ? r.bottom / 2 : y};
        // Injected clicks take screen coordinates.
        ClientToScreen(m_picker, &p);
        win::test::Click(p.x, p.y);
        Pump();
    }
    void Key(int vk) {
        win::test::PressKey(vk);
        Pump();
    }
    void Type(const std::u16string& text) {
        win::test::TypeText(text);
        Pump();
    }
    HWND m_parent = nullptr, m_picker = nullptr;
};

TEST_F(DateTimePickerTest, AFormatPictureShowsTheTimeAndMessagesChangeItSilently) {
    struct Case {
        const char16_t* picture;
        SYSTEMTIME time;
        std::u16string shown;
    } cases[] = {
        {u"hh':'mm tt", At(2026, 12, 24, 23, 5), u"11:05 PM"},
        {u"hh':'mm tt", At(2026, 12, 24, 0, 30), u"12:30 AM"},
        {u"h:mm", At(2026, 1, 2, 9, 7), u"9:07"},
        {u"HH'h'mm", At(2026, 1, 2, 9, 7), u"09h07"},
        {u"dddd, MMMM d, yyyy", At(2026, 12, 24, 9, 0), u"Thursday, December 24, 2026"},
        {u"ddd MMM dd yy", At(2024, 2, 29, 9, 0), u"Thu Feb 29 24"},
        {u"'It''s' M/d", At(2026, 3, 4, 9, 0), u"It's 3/4"},
        {nullptr, At(2026, 12, 24, 13, 2), u"1:02:00 PM"},   // the style's own format
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.shown));
        // Set before the time, so each case is formatted afresh; the null picture must undo the
        // custom ones before it.
        ASSERT_TRUE(SendMessageW(m_picker, DTM_SETFORMATW, 0, reinterpret_cast<LPARAM>(c.picture)));
        Set(c.time);
        EXPECT_EQ(Text(), c.shown);
        const SYSTEMTIME back = Time();
        EXPECT_EQ(back.wHour, c.time.wHour);
        EXPECT_EQ(back.wMinute, c.time.wMinute);
        EXPECT_EQ(back.wDay, c.time.wDay);
    }
    // The weekday follows the date; impossible dates are refused.
    Set(At(2026, 12, 25, 10, 0));
    // 25 December 2026 is a Friday, although At left the weekday at 0.
    EXPECT_EQ(Time().wDayOfWeek, 5);
    // 2026 is no leap year, there is no month 13, and hours end at 23.
    for (const SYSTEMTIME& bad : {At(2026, 2, 29, 10, 0), At(2026, 13, 1, 10, 0), At(2026, 1, 1, 24, 0)})
        EXPECT_FALSE(SendMessageW(m_picker, DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&bad)));
    // A refused date must leave the one before in place.
    EXPECT_EQ(Time().wDay, 25);
    // No "none" without DTS_SHOWNONE; no record to fill is an error.
    EXPECT_FALSE(SendMessageW(m_picker, DTM_SETSYSTEMTIME, GDT_NONE, 0));
    EXPECT_EQ(static_cast<DWORD>(SendMessageW(m_picker, DTM_GETSYSTEMTIME, 0, 0)), GDT_ERROR);
    // None of the changes above came from the user, so the parent heard nothing.
    EXPECT_TRUE(g_changes.empty());
}

TEST_F(DateTimePickerTest, TheUserStepsAndTypesTheChosenFieldAndTheParentIsToldEachChange) {
    SendMessageW(m_picker, DTM_SETFORMATW, 0, reinterpret_cast<LPARAM>(u"hh':'mm tt"));
    Set(At(2026, 12, 24, 11, 59));
    // The text begins 3 pixels in, so 6 falls on the first digits.
    ClickAt(6);   // the hours
    EXPECT_EQ(GetFocus(), m_picker);
    Key(VK_UP);
    // The hour steps from 11 to 12 on the 24-hour clock, which also turns AM into PM.
    EXPECT_EQ(Text(), u"12:59 PM");
    Key(VK_RIGHT);   // the minutes: they wrap without carrying
    Key(VK_UP);
    EXPECT_EQ(Text(), u"12:00 PM");
    // Two digits make two changes: first 12:04, then 12:45.
    Type(u"45");
    EXPECT_EQ(Text(), u"12:45 PM");
    Type(u"7");   // a third digit starts anew
    EXPECT_EQ(Text(), u"12:07 PM");
    Key(VK_RIGHT);
    Type(u"a");
    EXPECT_EQ(Text(), u"12:07 AM");
    // The lower arrow steps the field chosen.
    RECT r{};
    GetClientRect(m_picker, &r);
    // AM/PM is still chosen, and the lower arrow switches it just as the upper one would.
    ClickAt(r.right - 4, r.bottom - 3);
    EXPECT_EQ(Text(), u"12:07 PM");
    Pump();
    if (const char* keep = std::getenv("KES_KEEP_PNG")) win::test::WriteWindowPng(m_parent, keep);
    // Two steps up, the digits 4, 5 and 7, the letter and the arrow click make seven. Choosing a
    // field is not a change.
    ASSERT_EQ(g_changes.size(), 7u);
    EXPECT_EQ(g_changes.back().wHour, 12);
    EXPECT_EQ(g_changes.back().wMinute, 7);
    EXPECT_EQ(Time().wHour, 12);
    // Disabled, it takes nothing.
    EnableWindow(m_picker, FALSE);
    // Hits the upper arrow, which would step the field if the control were enabled.
    ClickAt(r.right - 4, 3);
    EXPECT_EQ(g_changes.size(), 7u);
}

}  // namespace

/*
 * Checks message dispatch through the maps, reflection of notifications to controls, the exception
 * guard, the handle map and window centring, all against a headless window system. Each test gets
 * its own attached parent window, to which child controls are added as needed. Messages are sent
 * synchronously, the handlers append a line to one shared log, and the test then compares both the
 * log and the returned value. The log therefore has to be emptied before each step whose entries
 * are compared on their own.
 */
#include "platform/mfc/app/Wnd.h"

#include "platform/mfc/gdi/DC.h"
#include "platform/mfc/app/Exception.h"
#include "platform/mfc/gdi/Point.h"

#include "platform/process/DebugOutput.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Monitor.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace mfc;
using kes::test::HeadlessWindows;

constexpr UINT WM_BASE_ONLY = WM_APP + 1;
constexpr UINT WM_DERIVED_ONLY = WM_APP + 2;
constexpr UINT WM_THROWS = WM_APP + 3;
// NMHDR carries its code as an unsigned value, so -108 wraps to 4294967188 here, and the map
// entries and the sent header compare equal.
constexpr UINT kColumnClick = static_cast<UINT>(-108);   // LVN_COLUMNCLICK

// Entries stay in the order the handlers ran, which is how a test tells that the control heard a
// notification before its parent.
std::vector<std::string> g_heard;
int g_throwKind = 0;   // 0 a standard exception, 1 a shared framework one, 2 one made with new

// Being noreturn lets handlers that must return a value consist of this call alone. Kind 2 throws
// a pointer to a heap object, and any kind other than 1 or 2 ends in the standard exception.
[[noreturn]] void ThrowOne() {
    if (g_throwKind == 1) AfxThrowInvalidArgException();
    if (g_throwKind == 2) throw new CUserException;
    throw std::runtime_error("handler failed");
}

class CBaseWnd : public CWnd {
public:
    int throwsCreate = 0;
protected:
    afx_msg LRESULT OnBaseOnly(WPARAM wParam, LPARAM) {
        g_heard.push_back("base " + std::to_string(wParam));
        return 11;
    }
    afx_msg LRESULT OnThrows(WPARAM, LPARAM) { ThrowOne(); }
    DECLARE_MESSAGE_MAP()
};

// The second macro argument names the class whose map is searched next when this one has no entry
// for the message.
BEGIN_MESSAGE_MAP(CBaseWnd, CWnd)
ON_MESSAGE(WM_BASE_ONLY, OnBaseOnly)
ON_MESSAGE(WM_THROWS, OnThrows)
END_MESSAGE_MAP()

class CDerivedWnd : public CBaseWnd {
protected:
    afx_msg LRESULT OnDerivedOnly(WPARAM, LPARAM) {
        g_heard.push_back("derived");
        return 22;
    }
    // One handler serves the whole id range, so the id arrives as an argument and goes into the
    // log.
    afx_msg void OnEditFocus(UINT id) { g_heard.push_back("focus " + std::to_string(id)); }
    afx_msg void OnStaticClicked() { g_heard.push_back("parent clicked"); }
    // The value stored through result becomes the answer of the WM_NOTIFY send, replacing what a
    // reflected handler stored earlier.
    afx_msg void OnColumnClick(NMHDR* header, LRESULT* result) {
        g_heard.push_back("parent column " + std::to_string(header->idFrom));
        *result = 5;
    }
    DECLARE_MESSAGE_MAP()
};

// Ids 300, 301, 400 and 401 have entries here so that a missing parent line in the log proves the
// control kept the notification, not that the parent had no handler for it.
BEGIN_MESSAGE_MAP(CDerivedWnd, CBaseWnd)
ON_MESSAGE(WM_DERIVED_ONLY, OnDerivedOnly)
ON_CONTROL_RANGE(EN_SETFOCUS, 0, 60000, OnEditFocus)
ON_STN_CLICKED(300, OnStaticClicked)
ON_STN_CLICKED(301, OnStaticClicked)
ON_NOTIFY(kColumnClick, 400, OnColumnClick)
ON_NOTIFY(kColumnClick, 401, OnColumnClick)
END_MESSAGE_MAP()

// A control that handles its own click; the _EX one also lets the parent hear it.
class CClickStatic : public CWnd {
protected:
    // The plain reflect form returns nothing, so handling the click here always ends its routing
    // and the parent stays silent.
    afx_msg void OnClicked() { g_heard.push_back("static clicked"); }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CClickStatic, CWnd)
ON_CONTROL_REFLECT(STN_CLICKED, OnClicked)
END_MESSAGE_MAP()

class CClickStaticEx : public CWnd {
protected:
    // FALSE means the notification was not used up, so routing goes on to the parent's own map.
    afx_msg BOOL OnClicked() {
        g_heard.push_back("static ex clicked");
        return FALSE;
    }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CClickStaticEx, CWnd)
ON_CONTROL_REFLECT_EX(STN_CLICKED, OnClicked)
END_MESSAGE_MAP()

class CColumnsEx : public CWnd {
public:
    BOOL answer = FALSE;
protected:
    // The result is set whatever the answer: 9 survives when the answer is TRUE, while FALSE
    // passes the notification on and the parent's 5 overwrites it.
    afx_msg BOOL OnColumnClick(NMHDR*, LRESULT* result) {
        g_heard.push_back("control column");
        *result = 9;
        return answer;
    }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CColumnsEx, CWnd)
ON_NOTIFY_REFLECT_EX(kColumnClick, OnColumnClick)
END_MESSAGE_MAP()

// A static that colours itself (a brush only for static colouring) and follows the mouse.
class CColouredStatic : public CWnd {
public:
    HBRUSH brush = reinterpret_cast<HBRUSH>(0x5150);
    HDC seenDc = nullptr;
    POINT seenPoint{-1, -1};
protected:
    // Keeps the raw handle and not the CDC pointer, because the object may be a temporary one. A
    // null brush declines the colouring.
    afx_msg HBRUSH CtlColor(CDC* pDC, UINT nCtlColor) {
        seenDc = pDC->GetSafeHdc();
        return nCtlColor == CTLCOLOR_STATIC ? brush : nullptr;
    }
    afx_msg void OnMouseMove(UINT, CPoint point) { seenPoint = point; }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CColouredStatic, CWnd)
ON_WM_CTLCOLOR_REFLECT()
ON_WM_MOUSEMOVE()
END_MESSAGE_MAP()

class MessageMaps : public HeadlessWindows {
protected:
    // The base set-up comes first because the parent window is made inside the environment it
    // prepares.
    void SetUp() override {
        HeadlessWindows::SetUp();
        g_heard.clear();
        ASSERT_TRUE(m_parent.CreateEx(0, nullptr, u"Parent", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 400, 300,
                                      nullptr, nullptr));
    }
    // Runs in the reverse order of SetUp: the window goes while the headless environment still
    // stands, and its children go with it, so tests need not destroy those themselves.
    void TearDown() override {
        m_parent.DestroyWindow();
        CWnd::DeleteTempMap();
        HeadlessWindows::TearDown();
    }
    // For a child window the menu parameter carries the control id. SS_NOTIFY is what makes a
    // static send STN_CLICKED to its parent. The result is a bare handle with no framework object
    // attached.
    HWND Child(UINT id, LPCWSTR cls = u"Static") {
        return CreateWindowExW(0, cls, u"child", WS_CHILD | WS_VISIBLE | SS_NOTIFY, 0, 0, 50, 20, m_parent.m_hWnd,
                               reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), nullptr, nullptr);
    }
    // The header can live on the stack because SendMessageW returns only after the handlers have
    // run, and the returned value is what they stored as result.
    LRESULT Notify(HWND from, UINT code) {
        NMHDR header{from, static_cast<UINT_PTR>(GetDlgCtrlID(from)), code};
        return SendMessageW(m_parent.m_hWnd, WM_NOTIFY, header.idFrom, reinterpret_cast<LPARAM>(&header));
    }
    CDerivedWnd m_parent;
};

TEST_F(MessageMaps, ADerivedMapFallsBackToItsBaseMapAndThenToDefaultProcessing) {
    EXPECT_EQ(SendMessageW(m_parent.m_hWnd, WM_BASE_ONLY, 4, 0), 11);
    EXPECT_EQ(SendMessageW(m_parent.m_hWnd, WM_DERIVED_ONLY, 0, 0), 22);
    // No map has an entry for this message, so default processing answers 0 and the log gains
    // nothing.
    EXPECT_EQ(SendMessageW(m_parent.m_hWnd, WM_APP + 50, 0, 0), 0);
    EXPECT_EQ(g_heard, (std::vector<std::string>{"base 4", "derived"}));
    EXPECT_EQ(CWnd::FromHandlePermanent(m_parent.m_hWnd), &m_parent);
    SetWindowTextW(m_parent.m_hWnd, u"default text");   // reaches DefWindowProc through the maps
    WCHAR text[32] = {};
    EXPECT_EQ(m_parent.GetWindowText(text, 32), 12);
}

TEST_F(MessageMaps, ControlRangeCoversEveryIdFromZeroTo60000) {
    // The cases sit on both sides of the range's upper end, 60000 and 60001. WM_COMMAND carries
    // the id in 16 bits, so 65535 is the largest that can arrive.
    struct Case {
        UINT id;
        bool heard;
    } cases[] = {{0, true}, {1, true}, {1021, true}, {60000, true}, {60001, false}, {65535, false}};
    for (const Case& c : cases) {
        g_heard.clear();
        HWND edit = Child(c.id, u"Edit");
        ASSERT_NE(edit, nullptr);
        SendMessageW(m_parent.m_hWnd, WM_COMMAND, MAKELONG(static_cast<WORD>(c.id), EN_SETFOCUS),
                     reinterpret_cast<LPARAM>(edit));
        if (c.heard)
            EXPECT_EQ(g_heard, std::vector<std::string>{"focus " + std::to_string(c.id)}) << c.id;
        else
            EXPECT_TRUE(g_heard.empty()) << c.id;
        DestroyWindow(edit);
    }
}

TEST_F(MessageMaps, StaticClickIsReflectedToTheControlAndTheExFormLetsTheParentHearIt) {
    CClickStatic plain;
    CClickStaticEx ex;
    ASSERT_TRUE(plain.SubclassWindow(Child(300)));
    ASSERT_TRUE(ex.SubclassWindow(Child(301)));
    // This one has neither an object to reflect to nor an entry in the parent's map, so its click
    // must leave no trace.
    HWND unattached = Child(302);

    SendMessageW(m_parent.m_hWnd, WM_COMMAND, MAKELONG(300, STN_CLICKED), reinterpret_cast<LPARAM>(plain.m_hWnd));
    EXPECT_EQ(g_heard, std::vector<std::string>{"static clicked"});
    g_heard.clear();
    SendMessageW(m_parent.m_hWnd, WM_COMMAND, MAKELONG(301, STN_CLICKED), reinterpret_cast<LPARAM>(ex.m_hWnd));
    EXPECT_EQ(g_heard, (std::vector<std::string>{"static ex clicked", "parent clicked"}));
    g_heard.clear();
    SendMessageW(m_parent.m_hWnd, WM_COMMAND, MAKELONG(302, STN_CLICKED), reinterpret_cast<LPARAM>(unattached));
    EXPECT_TRUE(g_heard.empty());

    // A real click on the static reaches it the same way.
    g_heard.clear();
    // The static itself turns the button messages into a WM_COMMAND to its parent, which reflects
    // it back. Exactly one entry shows that the press and release count as one click.
    SendMessageW(plain.m_hWnd, WM_LBUTTONDOWN, 0, MAKELONG(2, 2));
    SendMessageW(plain.m_hWnd, WM_LBUTTONUP, 0, MAKELONG(2, 2));
    EXPECT_EQ(g_heard, std::vector<std::string>{"static clicked"});
    // Unsubclassing hands the handle back and drops the object from the permanent map, while the
    // window lives on as a child of the parent.
    HWND hwnd = plain.UnsubclassWindow();
    EXPECT_EQ(CWnd::FromHandlePermanent(hwnd), nullptr);
}

TEST_F(MessageMaps, NotifyReflectExAnsweringFalseLetsTheParentSeeTheColumnClick) {
    struct Case {
        BOOL controlAnswer;
        UINT id;
        std::vector<std::string> heard;
        LRESULT result;
    } cases[] = {
        {FALSE, 400, {"control column", "parent column 400"}, 5},
        {TRUE, 401, {"control column"}, 9},
    };
    for (const Case& c : cases) {
        g_heard.clear();
        CColumnsEx columns;
        columns.answer = c.controlAnswer;
        ASSERT_TRUE(columns.SubclassWindow(Child(c.id)));
        EXPECT_EQ(Notify(columns.m_hWnd, kColumnClick), c.result);
        EXPECT_EQ(g_heard, c.heard);
    }
}

class CFailingCreate : public CWnd {
protected:
    // Throws while the window is still being made, using whichever kind the running case has
    // selected.
    afx_msg int OnCreate(LPCREATESTRUCT) { ThrowOne(); }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CFailingCreate, CWnd)
ON_WM_CREATE()
END_MESSAGE_MAP()

TEST_F(MessageMaps, ColouringIsReflectedToTheControlAndNoBrushLeavesItToTheParent) {
    CColouredStatic coloured;
    ASSERT_TRUE(coloured.SubclassWindow(Child(310)));
    // An invented handle that is only passed along and compared, so no real device context is
    // needed.
    auto dc = reinterpret_cast<HDC>(0x7001);
    LRESULT brush = SendMessageW(m_parent.m_hWnd, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                                 reinterpret_cast<LPARAM>(coloured.m_hWnd));
    EXPECT_EQ(reinterpret_cast<HBRUSH>(brush), coloured.brush);
    EXPECT_EQ(coloured.seenDc, dc);
    // Another type gets no brush from the control: the parent's default answers.
    LRESULT fallback = SendMessageW(m_parent.m_hWnd, WM_CTLCOLORBTN, reinterpret_cast<WPARAM>(dc),
                                    reinterpret_cast<LPARAM>(coloured.m_hWnd));
    // The expected value comes from asking the default procedure directly, so the test does not
    // depend on which brush that is.
    EXPECT_EQ(fallback, DefWindowProcW(m_parent.m_hWnd, WM_CTLCOLORBTN, reinterpret_cast<WPARAM>(dc),
                                       reinterpret_cast<LPARAM>(coloured.m_hWnd)));
    // The low word holds x and the high word y, so this must arrive as the point (7, 9).
    SendMessageW(coloured.m_hWnd, WM_MOUSEMOVE, 0, MAKELONG(7, 9));
    EXPECT_EQ(coloured.seenPoint.x, 7);
    EXPECT_EQ(coloured.seenPoint.y, 9);
    // The reflected colouring may leave temporary window and device context objects behind.
    // TearDown clears only the window map, so the CDC map has to be cleared here.
    CWnd::DeleteTempMap();
    CDC::DeleteTempMap();
}

TEST_F(MessageMaps, AThrowingHandlerAnswersZeroTracesAndTheWindowLivesOn) {
    struct Case {
        int kind;
        const char* traced;
    } cases[] = {{0, "handler failed"}, {1, "Encountered an improper argument."}, {2, "An unknown error has occurred."}};
    for (const Case& c : cases) {
        g_throwKind = c.kind;
        EXPECT_EQ(SendMessageW(m_parent.m_hWnd, WM_THROWS, 0, 0), 0);
        EXPECT_TRUE(IsWindow(m_parent.m_hWnd));
        EXPECT_NE(win::test::DebugOutput().find(c.traced), std::string::npos) << c.traced;
        // A further message must still be dispatched normally, which shows that the exception left
        // the window's routing intact.
        EXPECT_EQ(SendMessageW(m_parent.m_hWnd, WM_BASE_ONLY, 1, 0), 11);

        // At WM_CREATE the answer -1 refuses the window.
        CFailingCreate failing;
        // The object must end up without a handle, since the refused window no longer exists.
        EXPECT_FALSE(failing.CreateEx(0, nullptr, u"Fails", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr));
        EXPECT_EQ(failing.m_hWnd, nullptr);
    }
}

TEST_F(MessageMaps, TemporaryObjectsLastUntilTheIdleCleanUp) {
    HWND plain = Child(500);
    CWnd* temporary = CWnd::FromHandle(plain);
    ASSERT_NE(temporary, nullptr);
    // A second lookup has to give the same temporary object, yet it never appears in the permanent
    // map.
    EXPECT_EQ(CWnd::FromHandle(plain), temporary);
    EXPECT_EQ(CWnd::FromHandlePermanent(plain), nullptr);
    EXPECT_EQ(temporary->GetParent(), &m_parent);
    // The temporary pointer dangles from here on and must not be used again. With it gone, the
    // handle can be attached to a permanent object, which later lookups then return.
    CWnd::DeleteTempMap();
    CWnd attached;
    ASSERT_TRUE(attached.Attach(plain));
    EXPECT_EQ(CWnd::FromHandle(plain), &attached);
    // Detaching before the object leaves scope separates the two lifetimes, and the window itself
    // goes with the parent in TearDown.
    EXPECT_EQ(attached.Detach(), plain);
}

TEST_F(MessageMaps, CenterWindowCentresOverAShownOwnerElseInTheWorkAreaAndStaysInside) {
    // The work area is 40 shorter than the monitor, so centring in the wrong rectangle would show:
    // a 60 high window lands at top 350 in the work area but at 370 on the full monitor.
    ASSERT_TRUE(win::test::SetMonitors({{.rect = {0, 0, 1000, 800}, .work = {0, 0, 1000, 760}, .primary = true}}));
    HWND owner = CreateWindowExW(0, u"Static", u"owner", WS_POPUP | WS_VISIBLE, 100, 100, 300, 200, nullptr, nullptr,
                                 nullptr, nullptr);
    // The right and bottom of start are used as width and height. The owner's centre is (250,
    // 200), so a 100 by 50 window goes to (200, 175), while a 600 by 500 one would start at (-50,
    // -50) and is moved to (0, 0).
    struct Case {
        const char* name;
        HWND owner;
        RECT start;
        POINT want;   // top left afterwards
    } cases[] = {
        {"over the owner", owner, {0, 0, 100, 50}, {200, 175}},
        {"no owner: the work area", nullptr, {0, 0, 100, 60}, {450, 350}},
        {"kept inside the work area", owner, {0, 0, 600, 500}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CWnd window;
        ASSERT_TRUE(window.Attach(CreateWindowExW(0, u"Static", u"", WS_POPUP, c.start.left, c.start.top,
                                                  c.start.right, c.start.bottom, c.owner, nullptr, nullptr, nullptr)));
        window.CenterWindow();
        RECT r{};
        window.GetWindowRect(&r);
        EXPECT_EQ(r.left, c.want.x);
        EXPECT_EQ(r.top, c.want.y);
        // Detach returns the handle, so the window is destroyed after the object has let go of it
        // and before the next case.
        DestroyWindow(window.Detach());
    }
    // The owner is a popup outside the fixture's parent, so TearDown would not destroy it.
    DestroyWindow(owner);
}

}  // namespace

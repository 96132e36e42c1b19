/*
 * Checks how subclassing objects share a window's procedure chain, from attaching to the window's
 * end. The class procedure, the recorders and a plain subclass write to one log as messages pass,
 * so the log's order shows the path and the result shows who answered. The tests cover normal
 * routing, refusals, destruction with and without a later subclass on top, two objects on one
 * window, destruction from inside a handler, and an object that ends before its window.
 */
#include "platform/mfc/app/AtlWindow.h"

#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace win;

constexpr UINT kPing = WM_APP + 1;   // handled by the map: answers wParam + 1
constexpr UINT kPass = WM_APP + 2;   // seen by the map, passed on
constexpr UINT kKill = WM_APP + 3;   // the map destroys the window while handling it
constexpr UINT kOther = WM_APP + 4;  // not in the map

// Shared by all the procedures here, so entries stand in the order in which the message reached
// them.
std::vector<std::string> g_log;

// Bottom of the chain. Its fixed 7 differs from the 42, 2 and 1 that the map's handlers give in
// these tests, so a result of 7 proves the message got this far.
LRESULT ClassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kPing || message == kPass || message == kOther) {
        g_log.push_back("class");
        return 7;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

WNDPROC ProcOf(HWND window) { return reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window, GWLP_WNDPROC)); }

// Logs its name for the messages in its map and records what it sees at the window's end. The name
// tells two recorders on one window apart.
class Recorder : public ATL::CWindowImpl<Recorder> {
public:
    explicit Recorder(std::string name) : name_(std::move(name)) {}

    BEGIN_MSG_MAP(Recorder)
    MESSAGE_HANDLER(kPing, OnPing)
    MESSAGE_HANDLER(kPass, OnPass)
    MESSAGE_HANDLER(kKill, OnKill)
    END_MSG_MAP()

    LRESULT OnPing(UINT, WPARAM wParam, LPARAM, BOOL&) {
        g_log.push_back(name_);
        const MSG* current = GetCurrentMessage();
        // Copied because the record belongs to the running message and is gone once that message
        // returns.
        seen = current ? *current : MSG{};
        return static_cast<LRESULT>(wParam + 1);
    }
    LRESULT OnPass(UINT, WPARAM, LPARAM, BOOL& handled) {
        g_log.push_back(name_);
        // Clearing this sends the message on, so the sender receives the previous procedure's
        // answer and not the 0 below.
        handled = FALSE;
        return 0;
    }
    LRESULT OnKill(UINT, WPARAM, LPARAM, BOOL&) {
        win::HWND window = m_hWnd;
        // WM_NCDESTROY comes back through this same object before the call returns, nested inside
        // kKill.
        win::DestroyWindow(window);
        // The window is gone, but the object forgets it only when this message is done.
        g_log.push_back(name_ + (m_hWnd == window && finalWindow == nullptr ? " still holds" : " forgot early"));
        return 1;
    }
    void OnFinalMessage(HWND window) override {
        g_log.push_back(name_ + " final");
        finalWindow = window;
        // Tells something when WM_NCDESTROY is the outermost message, as the window can still be
        // asked then. After kKill it is already gone, and that test does not look at this value.
        procAtFinal = ProcOf(window);
    }

    MSG seen{};
    HWND finalWindow = nullptr;
    WNDPROC procAtFinal = nullptr;

private:
    std::string name_;
};

// A plain subclass laid over whatever the window runs; at WM_NCDESTROY it notes the procedure
// the window has once the older procedures are done.
WNDPROC g_plainPrevious = nullptr;
WNDPROC g_procAfterNcDestroy = nullptr;
// The previous procedure sits in one global, so only one window at a time can carry this subclass.
LRESULT PlainSubclass(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kPass) g_log.push_back("plain");
    const LRESULT result = CallWindowProcW(g_plainPrevious, window, message, wParam, lParam);
    if (message == WM_NCDESTROY) g_procAfterNcDestroy = ProcOf(window);
    return result;
}

class AtlWindowTest : public kes::test::HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        // These globals outlive a test, so entries from the one before would spoil the log
        // comparisons.
        g_log.clear();
        g_plainPrevious = nullptr;
        g_procAfterNcDestroy = nullptr;
        ASSERT_NE(RegisterTestClass(u"KesAtl", ClassProc), 0);
    }
    HWND Make() {
        return CreateWindowExW(0, u"KesAtl", u"", WS_POPUP, 0, 0, 100, 50, nullptr, nullptr, TestModule(), nullptr);
    }
    void LayPlainOver(HWND window) {
        g_plainPrevious = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(PlainSubclass)));
        ASSERT_NE(g_plainPrevious, nullptr);
    }
};

TEST_F(AtlWindowTest, MessagesRunThroughTheMapThenThePreviousProcedure) {
    HWND window = Make();
    ASSERT_NE(window, nullptr);
    Recorder r("impl");
    ASSERT_TRUE(r.SubclassWindow(window));
    EXPECT_EQ(r.m_hWnd, window);
    EXPECT_EQ(ProcOf(window), r.GetWindowProc());
    EXPECT_EQ(r.m_pfnSuperWindowProc, ClassProc);

    EXPECT_EQ(SendMessageW(window, kPing, 41, 9), 42);
    EXPECT_EQ(r.seen.hwnd, window);
    EXPECT_EQ(r.seen.message, kPing);
    EXPECT_EQ(r.seen.wParam, 41u);
    EXPECT_EQ(r.seen.lParam, 9);
    // The record is set only while a message is being handled, so it is null again once
    // SendMessageW returns.
    EXPECT_EQ(r.GetCurrentMessage(), nullptr);
    EXPECT_EQ(SendMessageW(window, kPass, 0, 0), 7);
    EXPECT_EQ(SendMessageW(window, kOther, 0, 0), 7);
    // kPing stops at the map and adds one entry, kPass adds the map's and the class's, and kOther
    // adds the class's alone, which makes four.
    EXPECT_EQ(g_log, (std::vector<std::string>{"impl", "impl", "class", "class"}));

    EXPECT_EQ(r.UnsubclassWindow(), window);
    EXPECT_EQ(r.m_hWnd, nullptr);
    EXPECT_EQ(ProcOf(window), ClassProc);
    EXPECT_EQ(SendMessageW(window, kPing, 41, 0), 7);   // the map is out of the way
    EXPECT_TRUE(DestroyWindow(window));
    // The object had let go of the window beforehand, so its destruction is not reported to it.
    EXPECT_EQ(r.finalWindow, nullptr);
}

TEST_F(AtlWindowTest, SubclassingRefusals) {
    HWND first = Make();
    HWND second = Make();
    Recorder r("impl");
    EXPECT_FALSE(r.SubclassWindow(nullptr));
    // A number that belongs to no window fails the IsWindow test before a slot is taken.
    EXPECT_FALSE(r.SubclassWindow(reinterpret_cast<HWND>(0x7777)));
    ASSERT_TRUE(r.SubclassWindow(first));
    EXPECT_FALSE(r.SubclassWindow(second));   // one window per object
    EXPECT_EQ(ProcOf(second), ClassProc);

    // Another subclass over it: unsubclassing would cut that one out, so it is refused.
    LayPlainOver(first);
    EXPECT_EQ(r.UnsubclassWindow(), nullptr);
    // A refused unsubclass changes nothing: the object keeps its window and goes on receiving
    // messages, as the log below shows.
    EXPECT_EQ(r.m_hWnd, first);
    EXPECT_EQ(ProcOf(first), PlainSubclass);
    EXPECT_EQ(SendMessageW(first, kPass, 0, 0), 7);
    EXPECT_EQ(g_log, (std::vector<std::string>{"plain", "impl", "class"}));
    DestroyWindow(first);
    DestroyWindow(second);
}

TEST_F(AtlWindowTest, NcDestroyPutsThePreviousProcedureBackAndForgetsTheWindow) {
    HWND window = Make();
    Recorder r("impl");
    ASSERT_TRUE(r.SubclassWindow(window));
    ASSERT_TRUE(DestroyWindow(window));
    EXPECT_EQ(r.finalWindow, window);
    // With nothing laid over the thunk, the class procedure is back in place before OnFinalMessage
    // runs.
    EXPECT_EQ(r.procAtFinal, ClassProc);
    EXPECT_EQ(r.m_hWnd, nullptr);
    EXPECT_EQ(r.m_pfnSuperWindowProc, DefWindowProcW);
    // The object is free for another window.
    HWND next = Make();
    EXPECT_TRUE(r.SubclassWindow(next));
    EXPECT_EQ(SendMessageW(next, kPing, 1, 0), 2);
    DestroyWindow(next);
}

TEST_F(AtlWindowTest, NcDestroyLeavesALaterSubclassInPlace) {
    HWND window = Make();
    Recorder r("impl");
    ASSERT_TRUE(r.SubclassWindow(window));
    LayPlainOver(window);
    ASSERT_TRUE(DestroyWindow(window));
    // Noted after the recorder's part of WM_NCDESTROY has finished. Had the recorder written
    // ClassProc back regardless, the plain subclass would have been dropped and this would differ.
    EXPECT_EQ(g_procAfterNcDestroy, PlainSubclass);
    EXPECT_EQ(r.procAtFinal, PlainSubclass);
    EXPECT_EQ(r.finalWindow, window);
    EXPECT_EQ(r.m_hWnd, nullptr);
}

TEST_F(AtlWindowTest, TwoImplementationsOnOneWindowEachFindThemselves) {
    HWND window = Make();
    Recorder lower("lower");
    Recorder upper("upper");
    ASSERT_TRUE(lower.SubclassWindow(window));
    ASSERT_TRUE(upper.SubclassWindow(window));
    EXPECT_NE(lower.GetWindowProc(), upper.GetWindowProc());
    // The second object saves whatever the window runs at that moment, which is the first one's
    // thunk, and that links the two.
    EXPECT_EQ(upper.m_pfnSuperWindowProc, lower.GetWindowProc());
    EXPECT_EQ(SendMessageW(window, kPing, 1, 0), 2);
    EXPECT_EQ(SendMessageW(window, kPass, 0, 0), 7);
    // The upper map answers kPing with 1 + 1 = 2, so the lower one does not see it. Both maps pass
    // kPass on, which adds upper, lower and class in turn.
    EXPECT_EQ(g_log, (std::vector<std::string>{"upper", "upper", "lower", "class"}));
    g_log.clear();
    // The lower one ends first, inside the upper one's call, and leaves the upper thunk in
    // place; the upper one then gives back what it took, the lower thunk.
    ASSERT_TRUE(DestroyWindow(window));
    EXPECT_EQ(g_log, (std::vector<std::string>{"lower final", "upper final"}));
    EXPECT_EQ(lower.procAtFinal, upper.GetWindowProc());
    EXPECT_EQ(upper.procAtFinal, lower.GetWindowProc());
    EXPECT_EQ(lower.m_hWnd, nullptr);
    EXPECT_EQ(upper.m_hWnd, nullptr);
}

TEST_F(AtlWindowTest, DestroyedWhileHandlingAMessageTheWindowIsForgottenAfterIt) {
    HWND window = Make();
    Recorder r("impl");
    ASSERT_TRUE(r.SubclassWindow(window));
    EXPECT_EQ(SendMessageW(window, kKill, 0, 0), 1);
    // The first entry is written after DestroyWindow has returned inside the handler, the second
    // when kKill itself is done. The reverse order would mean the object let go too early.
    EXPECT_EQ(g_log, (std::vector<std::string>{"impl still holds", "impl final"}));
    EXPECT_EQ(r.finalWindow, window);
    EXPECT_EQ(r.m_hWnd, nullptr);
    EXPECT_FALSE(IsWindow(window));
}

TEST_F(AtlWindowTest, AnObjectEndingBeforeItsWindowGivesTheProcedureBack) {
    HWND window = Make();
    {
        // The inner scope ends the object while its window lives on, so its destructor has to
        // restore the class procedure.
        Recorder r("impl");
        ASSERT_TRUE(r.SubclassWindow(window));
    }
    EXPECT_EQ(ProcOf(window), ClassProc);
    // Under a later subclass it cannot step out; the chain still reaches the class.
    {
        Recorder r("impl");
        ASSERT_TRUE(r.SubclassWindow(window));
        LayPlainOver(window);
    }
    // The recorder no longer exists, yet its thunk is still what the plain subclass calls. The
    // slot passes kPass to the saved class procedure, so the log has no "impl" and the answer is
    // still 7.
    EXPECT_EQ(SendMessageW(window, kPass, 0, 0), 7);
    EXPECT_EQ(g_log, (std::vector<std::string>{"plain", "class"}));
    DestroyWindow(window);
}

}  // namespace

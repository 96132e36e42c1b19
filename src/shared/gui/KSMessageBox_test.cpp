/*
 * Shows message boxes on worker threads while the test thread finds, answers, hides or closes
 * them, then checks the answers, the set of open boxes and the placement. A Box starts the worker
 * and keeps its answer; OpenBox finds the window by its text and waits until the set holds it, so
 * that a walk started afterwards can find it. The set and its lock are the program's own globals,
 * shared by the tests, so the expected counts hold only when the boxes of earlier tests are gone.
 * A test waits for Done before it reads Answer.
 */
#include "shared/gui/KSMessageBox.h"

#include "platform/gdi/WinGdi.h"
#include "platform/process/Process.h"
#include "platform/rt/WinError.h"
#include "platform/ui/window/Hook.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/window/Monitor.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowTest.h"
#include "support/HeadlessWindows.h"
#include "support/WaitUntil.h"

#include <atomic>
#include <functional>
#include <thread>

namespace kes::test {
namespace {

using namespace win;

// The first box of a process loads its fonts, which takes seconds under the sanitizers.
constexpr DWORD kShowBound = 60000;
constexpr auto kBound = std::chrono::seconds(60);

// Being in the set and being open are different things: a box already asked to close stays in the
// set with a false flag until its window goes. For a box not in the set, `open` is given false as
// well.
bool InSet(HWND box, bool* open = nullptr) {
    std::lock_guard<std::mutex> guard(KSOpenMessageBoxesLock);
    bool flag = false;
    const bool found = KSOpenMessageBoxes.Lookup(box, flag);
    if (open) *open = flag;
    return found;
}

int SetCount() {
    std::lock_guard<std::mutex> guard(KSOpenMessageBoxesLock);
    return KSOpenMessageBoxes.GetCount();
}

// A box shown on a worker thread; the test thread answers or closes it. `before` runs on the
// worker first (a test's own hook).
class Box {
public:
    using Show = int (*)(HWND, const WCHAR*, const WCHAR*, UINT);
    explicit Box(std::u16string text, Show show = KSMessageBox, std::function<void()> before = {})
        : m_text(std::move(text)), m_thread([this, show, before] {
              if (before) before();
              m_answer = show(nullptr, m_text.c_str(), u"Kestrova Connect", MB_OK | MB_ICONWARNING);
              // Set after the answer, so a thread that sees Done as true also reads the final
              // answer and not the initial -1.
              m_done = true;
          }) {}
    // A test that failed before the box was answered ends it, so that the worker never hangs.
    ~Box() {
        // The window ended may belong to another Box, since nothing here compares it. The loop
        // therefore goes on until this Box's own worker is done.
        for (int i = 0; i < 600 && !m_done; ++i)
            if (HWND open = win::test::WaitForModal(100)) EndDialog(open, IDCANCEL);
        m_thread.join();
    }
    bool Done() const { return m_done; }
    int Answer() const { return m_answer; }

private:
    std::u16string m_text;
    std::atomic<int> m_answer{-1};
    std::atomic<bool> m_done{false};
    // Must stay the last member: members are built in the order of declaration, and the worker
    // uses the text and both atomics as soon as it starts.
    std::thread m_thread;
};

// The shown box whose text is `text`, once it is in the set of open boxes.
HWND OpenBox(const std::u16string& text) {
    HWND found = nullptr;
    WaitUntil(
        [&] {
            // A box can be in its modal loop before its activation has entered it in the set, so
            // the text alone is not enough: a walk started then would miss it. Null comes back
            // when the wait runs out.
            for (HWND h : win::test::ModalLoopWindows()) {
                auto facts = win::test::ReadModal(h);
                if (facts && facts->messageBox && facts->text == text && InSet(h)) found = h;
            }
            return found != nullptr;
        },
        kBound);
    return found;
}

class KSMessageBoxTest : public HeadlessWindows {};

TEST_F(KSMessageBoxTest, OkAnswersOneAndTheBoxLeavesTheSet) {
    Box box(u"Your session has expired. Please login again.");
    HWND dlg = OpenBox(u"Your session has expired. Please login again.");
    ASSERT_NE(dlg, nullptr);
    bool open = false;
    EXPECT_TRUE(InSet(dlg, &open));
    EXPECT_TRUE(open);
    EXPECT_NE(GetPropW(dlg, u"KSMsgBoxProc"), nullptr);
    EXPECT_TRUE(win::test::PressButton(dlg, IDOK));
    // The button path removes the box in WM_NCDESTROY, which comes before MessageBoxW returns.
    // Once Done is true the set can be checked without another wait.
    ASSERT_TRUE(WaitUntil([&] { return box.Done(); }, kBound));
    EXPECT_EQ(box.Answer(), IDOK);
    // Answered by the user: nothing of it is left for a walk to send to.
    EXPECT_EQ(SetCount(), 0);
    EXPECT_EQ(KSCloseOpenMessageBoxes(), 0);
}

TEST_F(KSMessageBoxTest, TheWalkClosesABoxOfAWorkerThreadWhichAnswers111) {
    Box box(u"Connection failed");
    HWND dlg = OpenBox(u"Connection failed");
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(KSCloseOpenMessageBoxes(), 1);
    // Sent, not posted: the box is gone when the walk returns.
    EXPECT_FALSE(IsWindow(dlg));
    ASSERT_TRUE(WaitUntil([&] { return box.Done(); }, kBound));
    EXPECT_EQ(box.Answer(), KSMSGBOX_CLOSED);
    EXPECT_FALSE(InSet(dlg));
    EXPECT_EQ(SetCount(), 0);
}

TEST_F(KSMessageBoxTest, OneWalkClosesTheBoxesOfTwoThreads) {
    Box first(u"first box");
    Box second(u"second box");
    HWND one = OpenBox(u"first box");
    HWND two = OpenBox(u"second box");
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    // The hook handle is kept per thread, so this test needs boxes on two different threads. The
    // walk's sends then run each box's procedure on its own worker.
    EXPECT_NE(GetWindowThreadProcessId(one, nullptr), GetWindowThreadProcessId(two, nullptr));
    EXPECT_EQ(SetCount(), 2);
    EXPECT_EQ(KSCloseOpenMessageBoxes(), 2);
    ASSERT_TRUE(WaitUntil([&] { return first.Done() && second.Done(); }, kBound));
    EXPECT_EQ(first.Answer(), KSMSGBOX_CLOSED);
    EXPECT_EQ(second.Answer(), KSMSGBOX_CLOSED);
    EXPECT_EQ(SetCount(), 0);
    EXPECT_EQ(KSCloseOpenMessageBoxes(), 0);
}

TEST_F(KSMessageBoxTest, TheSecondEntryPointAnswersWhatMessageBoxAnswers) {
    Box box(u"plain box", KSMessageBoxRaw);
    HWND dlg = OpenBox(u"plain box");
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(KSCloseOpenMessageBoxes(), 1);
    ASSERT_TRUE(WaitUntil([&] { return box.Done(); }, kBound));
    // The walk destroys this box as it does the others, but KSMessageBoxRaw hands on the 0 of the
    // failed MessageBoxW where KSMessageBox would turn it into 111.
    EXPECT_EQ(box.Answer(), 0);
}

// A hidden box, or one already asked to close, is left alone by the walk.
TEST_F(KSMessageBoxTest, TheWalkSkipsHiddenAndAlreadyAskedBoxes) {
    Box box(u"hidden for a moment");
    HWND dlg = OpenBox(u"hidden for a moment");
    ASSERT_NE(dlg, nullptr);
    // Hiding leaves the flag true, so it is the visibility check alone that makes the next walk
    // answer 0.
    ShowWindow(dlg, SW_HIDE);
    EXPECT_EQ(KSCloseOpenMessageBoxes(), 0);
    EXPECT_TRUE(IsWindow(dlg));
    ShowWindow(dlg, SW_SHOWNA);
    {
        std::lock_guard<std::mutex> guard(KSOpenMessageBoxesLock);
        // The state a walk leaves behind once it has picked a box. The window is visible again, so
        // now only the flag keeps it from being asked.
        KSOpenMessageBoxes[dlg] = false;
    }
    EXPECT_EQ(KSCloseOpenMessageBoxes(), 0);
    {
        std::lock_guard<std::mutex> guard(KSOpenMessageBoxesLock);
        // Without the flag set back, the last walk would skip the box too and its worker would
        // stay in the modal loop.
        KSOpenMessageBoxes[dlg] = true;
    }
    EXPECT_EQ(KSCloseOpenMessageBoxes(), 1);
    ASSERT_TRUE(WaitUntil([&] { return box.Done(); }, kBound));
    EXPECT_EQ(box.Answer(), KSMSGBOX_CLOSED);
}

// The box is made the test's size whatever MessageBoxW lays out, so the placement is known.
SIZE g_forcedSize{};
WNDPROC g_boxProc = nullptr;
std::atomic<HWND> g_box{nullptr};
thread_local HHOOK t_sizing = nullptr;

// WM_WINDOWPOSCHANGING arrives before a change of size or place is applied, so writing into its
// structure decides the result.
LRESULT SizingProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_WINDOWPOSCHANGING) {
        auto* pos = reinterpret_cast<WINDOWPOS*>(lp);
        pos->cx = g_forcedSize.cx;
        pos->cy = g_forcedSize.cy;
        // A plain move carries SWP_NOSIZE, under which cx and cy are ignored; clearing it makes
        // the forced size count there too.
        pos->flags &= ~SWP_NOSIZE;
    }
    return CallWindowProcW(g_boxProc, w, m, wp, lp);
}

// Takes the first window created on the worker for the box; the box's child controls come later
// and find g_box set. Subclassing this early puts SizingProc beneath KSMsgBoxWndProc, which is
// installed at activation and passes messages down to it.
LRESULT SizingHook(int code, WPARAM wp, LPARAM lp) {
    if (code == HCBT_CREATEWND && !g_box) {
        g_box = reinterpret_cast<HWND>(wp);
        g_boxProc = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(g_box.load(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(SizingProc)));
        UnhookWindowsHookEx(t_sizing);
    }
    return CallNextHookEx(nullptr, code, wp, lp);
}

// Expected corners, worked out: 1920 + (1920 - 300) / 2 = 2730 and (1040 - 200) / 2 = 420. A box
// of 2500 by 1000 exceeds the 1920 by 940 work area both ways, so it goes to the corner 1920, 100.
// One 1500 wide exceeds 1280 and starts at -1280, with its top at (984 - 300) / 2 = 342.
TEST_F(KSMessageBoxTest, TheBoxIsCentredInTheWorkAreaUnderTheCursor) {
    struct Case {
        const char* what;
        std::vector<win::test::MonitorSpec> monitors;
        POINT cursor;
        SIZE size;
        POINT expected;
    } cases[] = {
        {"on the second monitor",
         {{{0, 0, 1920, 1040}, {}, true}, {{1920, 0, 3840, 1040}, {}, false}},
         {2500, 500},
         {300, 200},
         {2730, 420}},
        {"larger than the work area: at its left and top",
         {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true}, {{1920, 0, 3840, 1080}, {1920, 100, 3840, 1040}, false}},
         {3000, 500},
         {2500, 1000},
         {1920, 100}},
        {"wider only: at its left, centred in height",
         {{{-1280, 0, 0, 1024}, {-1280, 0, 0, 984}, false}, {{0, 0, 1920, 1080}, {}, true}},
         {-640, 300},
         {1500, 300},
         {-1280, 342}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(win::test::SetMonitors(c.monitors));
        ASSERT_TRUE(SetCursorPos(c.cursor.x, c.cursor.y));
        g_forcedSize = c.size;
        // Null arms SizingHook for this case. Both globals are written before the worker starts,
        // and the Box of the previous case has joined its thread by then.
        g_box = nullptr;
        Box box(u"placed", KSMessageBox, [] {
            // Installed before KSMsgBoxProc and so called after it; creation reaches SizingHook
            // only because KSMsgBoxProc passes on the codes it does not handle.
            t_sizing = SetWindowsHookExW(WH_CBT, SizingHook, nullptr, GetCurrentThreadId());
        });
        HWND dlg = OpenBox(u"placed");
        ASSERT_NE(dlg, nullptr);
        EXPECT_EQ(dlg, g_box.load());
        RECT r{};
        // The box enters the set before it is moved, so OpenBox may return while it is still at
        // its first place. If the wait fails, the checks below show the actual values.
        WaitUntil([&] { return GetWindowRect(dlg, &r) && r.left == c.expected.x && r.top == c.expected.y; }, kBound);
        EXPECT_EQ(r.left, c.expected.x);
        EXPECT_EQ(r.top, c.expected.y);
        EXPECT_EQ(r.right - r.left, c.size.cx);
        EXPECT_EQ(r.bottom - r.top, c.size.cy);
        EXPECT_TRUE(WaitUntil([&] { return GetForegroundWindow() == dlg; }, kBound));
        EXPECT_TRUE(win::test::PressButton(dlg, IDOK));
        ASSERT_TRUE(WaitUntil([&] { return box.Done(); }, kBound));
        EXPECT_EQ(box.Answer(), IDOK);
    }
}

LRESULT PlainProc(HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcW(w, m, wp, lp); }

// Nobody can see a box here, so MessageBoxW answers without a window: the hook must not stay and
// take the thread's next window for a box.
TEST_F(KSMessageBoxTest, ABoxAnsweredWithoutAWindowLeavesNoHookBehind) {
    win::test::ExpectAnswers(false);
    testing::internal::CaptureStderr();
    // Called on the test thread itself, not through a Box: the hook belongs to the calling thread,
    // and the window created below must be that same thread's next one.
    EXPECT_EQ(KSMessageBox(nullptr, u"seen by nobody", u"Kestrova Connect", MB_OK), IDOK);
    testing::internal::GetCapturedStderr();
    win::test::ExpectAnswers(true);

    ASSERT_NE(RegisterTestClass(u"KSPlainWindow", PlainProc), 0);
    HWND window = CreateWindowExW(0, u"KSPlainWindow", u"next", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 200, 100,
                                  nullptr, nullptr, TestModule(), nullptr);
    ASSERT_NE(window, nullptr);
    // Shows that an activation really took place, which a leftover hook would have acted on;
    // without it the two checks below would prove nothing.
    EXPECT_EQ(GetActiveWindow(), window);
    EXPECT_FALSE(InSet(window));
    EXPECT_EQ(GetPropW(window, u"KSMsgBoxProc"), nullptr);
    DestroyWindow(window);
}

}  // namespace
}  // namespace kes::test

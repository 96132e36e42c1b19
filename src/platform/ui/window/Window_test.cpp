/*
 * Checks the window API against the behaviour Windows programs rely on: message order, error
 * codes, handles, classes, subclassing, trees, geometry and show states. Most windows use a class
 * whose procedure writes to one shared message log, and the hook procedures write to the same log,
 * so a test can compare hooks and messages as a single sequence. Tests usually clear the log right
 * before the step they examine, then filter it down to the messages that matter.
 */
#include "platform/ui/window/Window.h"

#include "platform/process/Process.h"
#include "platform/rt/WinError.h"
#include "platform/ui/window/Hook.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/WindowTest.h"
#include "support/HeadlessWindows.h"
#include "support/MessageLog.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {

using namespace win;
using kes::test::MessageLog;

// Stands for the module that registers the classes. The value is passed around and compared, not
// dereferenced here, and a lookup under a different module is expected to miss.
HINSTANCE Module() { return reinterpret_cast<HINSTANCE>(0x400000); }

class WindowTest : public kes::test::HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        // The log is shared by the whole process, so entries left by an earlier test have to go
        // before this one starts.
        MessageLog::Get().Clear();
        ASSERT_NE(Register(u"KesLogged", MessageLog::Proc), 0);
    }
    ATOM Register(const char16_t* name, WNDPROC proc, int extra = 0, UINT style = 0) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.style = style;
        wc.lpfnWndProc = proc;
        wc.cbWndExtra = extra;
        wc.hInstance = Module();
        wc.lpszClassName = name;
        return RegisterClassExW(&wc);
    }
    // Gives each window the same place and size, (10, 20) and 300 by 200. A parent passed without
    // WS_CHILD becomes the owner instead.
    HWND Make(DWORD style, HWND parent = nullptr, const char16_t* text = u"w", DWORD ex = 0) {
        return CreateWindowExW(ex, u"KesLogged", text, style, 10, 20, 300, 200, parent, nullptr, Module(), nullptr);
    }
};

LRESULT FailCreate(HWND h, UINT m, WPARAM w, LPARAM l) {
    MessageLog::Get().Add(h, m, w, l);
    // Logged before it refuses, so the test can still learn the handle of a window whose creation
    // returns null.
    if (m == WM_CREATE) return -1;
    return DefWindowProcW(h, m, w, l);
}

LRESULT LogCbt(int code, WPARAM wParam, LPARAM lParam) {
    // For HCBT_CREATEWND wParam is the handle of the new window. Adding kHookBase turns the hook
    // code into a log entry that can be listed beside ordinary messages.
    MessageLog::Get().Add(reinterpret_cast<HWND>(wParam), MessageLog::kHookBase + code, wParam, lParam);
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT RefuseCreate(int code, WPARAM wParam, LPARAM lParam) {
    MessageLog::Get().Add(reinterpret_cast<HWND>(wParam), MessageLog::kHookBase + code, wParam, lParam);
    // A nonzero result for HCBT_CREATEWND vetoes the window. Other codes get 0 and go ahead.
    return code == HCBT_CREATEWND ? 1 : 0;
}

TEST_F(WindowTest, CreationSendsItsMessagesInWindowsOrder) {
    HHOOK hook = SetWindowsHookExW(WH_CBT, LogCbt, nullptr, GetCurrentThreadId());
    ASSERT_NE(hook, nullptr);
    HWND parent = Make(WS_OVERLAPPEDWINDOW);
    ASSERT_NE(parent, nullptr);
    // Drops what the parent's own creation logged, so the comparison starts with the child.
    MessageLog::Get().Clear();
    HWND child = Make(WS_CHILD | WS_VISIBLE, parent);
    ASSERT_NE(child, nullptr);
    const UINT cbtCreate = MessageLog::kHookBase + HCBT_CREATEWND;
    std::vector<std::pair<HWND, UINT>> expected = {
        {child, cbtCreate}, {child, WM_NCCREATE}, {child, WM_NCCALCSIZE}, {child, WM_CREATE},
        {parent, WM_PARENTNOTIFY},
    };
    // WM_GETMINMAXINFO is in the filter though not in the expected list: if the child were asked
    // for size limits, the comparison would fail. The parent hears of the child after the child's
    // WM_CREATE has returned.
    EXPECT_EQ(MessageLog::Get().Only({cbtCreate, WM_GETMINMAXINFO, WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE,
                                      WM_PARENTNOTIFY}),
              expected);

    // A resizable top-level window is asked for its limits between the hook and WM_NCCREATE.
    MessageLog::Get().Clear();
    HWND top = Make(WS_OVERLAPPEDWINDOW);
    ASSERT_NE(top, nullptr);
    expected = {{top, cbtCreate}, {top, WM_GETMINMAXINFO}, {top, WM_NCCREATE}, {top, WM_NCCALCSIZE}, {top, WM_CREATE}};
    // WM_PARENTNOTIFY is kept in the filter here for the opposite reason, to show that a top-level
    // window notifies nobody.
    EXPECT_EQ(MessageLog::Get().Only({cbtCreate, WM_GETMINMAXINFO, WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE,
                                      WM_PARENTNOTIFY}),
              expected);
    EXPECT_TRUE(UnhookWindowsHookEx(hook));
    EXPECT_TRUE(DestroyWindow(parent));
    EXPECT_TRUE(DestroyWindow(top));
}

TEST_F(WindowTest, MinusOneFromCreateDestroysTheWindowAndGivesNull) {
    ASSERT_NE(Register(u"KesFailing", FailCreate), 0);
    HWND h = CreateWindowExW(0, u"KesFailing", u"x", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, Module(), nullptr);
    EXPECT_EQ(h, nullptr);
    auto seen = MessageLog::Get().Only({WM_CREATE, WM_DESTROY, WM_NCDESTROY});
    // Three entries mean one WM_CREATE followed by a full teardown. The handle has to come from
    // the log, as the caller got null.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].second, static_cast<UINT>(WM_DESTROY));
    EXPECT_EQ(seen[2].second, static_cast<UINT>(WM_NCDESTROY));
    EXPECT_FALSE(IsWindow(seen[0].first));
}

TEST_F(WindowTest, RefusedCreationLeavesNoWindow) {
    HHOOK hook = SetWindowsHookExW(WH_CBT, RefuseCreate, nullptr, GetCurrentThreadId());
    ASSERT_NE(hook, nullptr);
    EXPECT_EQ(Make(WS_POPUP), nullptr);
    auto seen = MessageLog::Get().Entries();
    ASSERT_EQ(seen.size(), 1u);   // the hook only: no message reached the window
    EXPECT_EQ(seen[0].message, MessageLog::kHookBase + HCBT_CREATEWND);
    // The hook was shown a handle before it refused, and that handle must be dead by now.
    EXPECT_FALSE(IsWindow(seen[0].hwnd));
    EXPECT_TRUE(test::LiveWindows().empty());
    EXPECT_TRUE(UnhookWindowsHookEx(hook));
}

TEST_F(WindowTest, DestroyingAParentTakesOwnedWindowsFirstThenTheTree) {
    HWND parent = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    HWND child = Make(WS_CHILD | WS_VISIBLE, parent);
    // Same parent argument as the child, but without WS_CHILD it sets the owner; the popup's real
    // parent is the desktop, as the GetAncestor check below shows.
    HWND popup = Make(WS_POPUP, parent);
    ASSERT_TRUE(parent && child && popup);
    EXPECT_EQ(GetParent(popup), parent);   // an owned popup's "parent" is its owner
    EXPECT_EQ(GetWindow(popup, GW_OWNER), parent);
    EXPECT_EQ(GetParent(child), parent);
    EXPECT_EQ(GetAncestor(popup, GA_PARENT), GetDesktopWindow());
    MessageLog::Get().Clear();
    EXPECT_TRUE(DestroyWindow(parent));
    // The owned popup is completely gone before the parent hears WM_DESTROY. Inside the tree
    // WM_DESTROY runs from the parent down, while the parent's WM_NCDESTROY waits until the child
    // has had both of its messages.
    std::vector<std::pair<HWND, UINT>> expected = {
        {popup, WM_DESTROY}, {popup, WM_NCDESTROY}, {parent, WM_DESTROY},
        {child, WM_DESTROY}, {child, WM_NCDESTROY}, {parent, WM_NCDESTROY},
    };
    EXPECT_EQ(MessageLog::Get().Only({WM_DESTROY, WM_NCDESTROY}), expected);
    for (HWND h : {parent, child, popup}) EXPECT_FALSE(IsWindow(h));
}

TEST_F(WindowTest, HandlesAreNeverReused) {
    std::set<HWND> seen;
    for (int i = 0; i < 50; ++i) {
        HWND h = Make(WS_POPUP);
        ASSERT_NE(h, nullptr);
        // insert reports false for a value already in the set, so a handle that came back after
        // its window was destroyed would fail here.
        EXPECT_TRUE(seen.insert(h).second);
        // Handles must fit in 32 bits even where pointers are 64 bits wide.
        EXPECT_LE(reinterpret_cast<std::uintptr_t>(h), 0xFFFFFFFFu);
        EXPECT_TRUE(DestroyWindow(h));
        // Zero could also be a legitimate value for a window long, so the error code is what
        // proves that the handle is dead.
        EXPECT_EQ(GetWindowLongPtrW(h, GWL_STYLE), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    }
}

TEST_F(WindowTest, ErrorCodesAreWindows) {
    // unknown class 1407, class twice 1410, class with windows 1412
    EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", u"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, Module(), nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), 1407u);
    // Differs from the name registered in SetUp by case alone, so it counts as the same class.
    EXPECT_EQ(Register(u"kEslOGGED", MessageLog::Proc), 0);
    EXPECT_EQ(GetLastError(), 1410u);
    HWND h = Make(WS_POPUP);
    EXPECT_FALSE(UnregisterClassW(u"KesLogged", Module()));
    EXPECT_EQ(GetLastError(), 1412u);
    // another thread's window cannot be destroyed: 5
    DWORD error = 0;
    BOOL destroyed = TRUE;
    // The last error belongs to a thread, so it is read inside the one that made the call. The
    // join makes both captured results ready before they are checked.
    std::thread([&] {
        destroyed = DestroyWindow(h);
        error = GetLastError();
    }).join();
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(error, 5u);
    // The owning thread can still destroy the window after the refused attempt, and once it is
    // gone the class can be unregistered, but just once.
    EXPECT_TRUE(DestroyWindow(h));
    EXPECT_TRUE(UnregisterClassW(u"KesLogged", Module()));
    EXPECT_FALSE(UnregisterClassW(u"KesLogged", Module()));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
    // a child needs a parent
    EXPECT_EQ(CreateWindowExW(0, u"KesLogged", u"", WS_CHILD, 0, 0, 1, 1, nullptr, nullptr, Module(), nullptr),
              nullptr);
}

TEST_F(WindowTest, ClassesAreFoundByNameIgnoringCaseOrByAtom) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    // On success the return value is the class atom, which the creation below passes in place of a
    // name.
    ATOM atom = GetClassInfoExW(Module(), u"keslogged", &wc);
    ASSERT_NE(atom, 0);
    EXPECT_EQ(wc.lpfnWndProc, &MessageLog::Proc);
    HWND h = CreateWindowExW(0, MAKEINTATOM(atom), u"", WS_POPUP, 0, 0, 5, 5, nullptr, nullptr, Module(), nullptr);
    ASSERT_NE(h, nullptr);
    WCHAR name[5];
    // Five characters of room hold four letters and the terminator, so the name is cut to "KesL"
    // and the count leaves the terminator out.
    EXPECT_EQ(GetClassNameW(h, name, 5), 4);
    EXPECT_EQ(std::u16string(name), u"KesL");
    EXPECT_FALSE(GetClassInfoExW(reinterpret_cast<HINSTANCE>(0x1234), u"KesLogged", &wc));   // another module's
    EXPECT_TRUE(DestroyWindow(h));
}

// Subclassing: each procedure passes on to the one it replaced.
WNDPROC g_previous[2];
// Slot 1 holds the procedure that Outer replaced and slot 0 the one that Inner replaced. Each
// procedure adds its own amount to the WM_USER result, so the sum tells which of them ran.
LRESULT Outer(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_USER) return 100 + CallWindowProcW(g_previous[1], h, m, w, l);
    return CallWindowProcW(g_previous[1], h, m, w, l);
}
LRESULT Inner(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_USER) return 10 + CallWindowProcW(g_previous[0], h, m, w, l);
    return CallWindowProcW(g_previous[0], h, m, w, l);
}
LRESULT Base(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_USER) return 1;
    return DefWindowProcW(h, m, w, l);
}

TEST_F(WindowTest, SubclassChainsRunNewestFirstAndUnwind) {
    ASSERT_NE(Register(u"KesBase", Base), 0);
    HWND h = CreateWindowExW(0, u"KesBase", u"", WS_POPUP, 0, 0, 5, 5, nullptr, nullptr, Module(), nullptr);
    // The old procedure is known only once the new one is installed, so the chain relies on no
    // message reaching the window before the slot is filled.
    g_previous[0] = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(Inner)));
    g_previous[1] = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(Outer)));
    EXPECT_EQ(g_previous[0], &Base);
    EXPECT_EQ(g_previous[1], &Inner);
    // 100 from Outer, 10 from Inner and 1 from Base.
    EXPECT_EQ(SendMessageW(h, WM_USER, 0, 0), 111);
    // Putting back what Outer had replaced takes Outer out of the chain, leaving 10 + 1 = 11.
    SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_previous[1]));
    EXPECT_EQ(SendMessageW(h, WM_USER, 0, 0), 11);
    EXPECT_TRUE(DestroyWindow(h));
}

LRESULT StyleGuard(HWND h, UINT m, WPARAM w, LPARAM l) {
    MessageLog::Get().Add(h, m, w, l);
    // lParam points to the caller's STYLESTRUCT, and what the procedure leaves in styleNew is what
    // gets stored. The change can therefore be edited before it takes effect.
    if (m == WM_STYLECHANGING && w == static_cast<WPARAM>(GWL_STYLE))
        reinterpret_cast<STYLESTRUCT*>(l)->styleNew &= ~WS_DISABLED;   // refuses to be disabled this way
    return DefWindowProcW(h, m, w, l);
}

TEST_F(WindowTest, WindowLongsStylesAndExtraBytes) {
    // DLGWINDOWEXTRA reserves the extra bytes that the DWLP_USER slot below lives in.
    ASSERT_NE(Register(u"KesDialogish", StyleGuard, DLGWINDOWEXTRA), 0);
    // The menu argument carries a plain number here, which is read back as the window's id.
    HWND h = CreateWindowExW(0, u"KesDialogish", u"", WS_POPUP, 0, 0, 5, 5, nullptr, reinterpret_cast<HMENU>(7),
                             Module(), nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetWindowLongPtrW(h, GWLP_ID), 7);
    EXPECT_EQ(SetWindowLongPtrW(h, GWLP_USERDATA, 1234), 0);
    EXPECT_EQ(GetWindowLongPtrW(h, GWLP_USERDATA), 1234);
    // The setter returns the previous value, so 0 also shows that the extra bytes start out
    // cleared.
    EXPECT_EQ(SetWindowLongPtrW(h, DWLP_USER, -5), 0);
    EXPECT_EQ(GetWindowLongPtrW(h, DWLP_USER), -5);
    // Cleared first because the failing read returns 0, which could pass for a stored value; the
    // error code tells them apart.
    SetLastError(0);
    // The offset lies inside the extra bytes, but an eight-byte value read from there would end
    // four bytes beyond them.
    EXPECT_EQ(GetWindowLongPtrW(h, DLGWINDOWEXTRA - 4), 0);   // past the end
    EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);

    MessageLog::Get().Clear();
    LONG_PTR old = SetWindowLongPtrW(h, GWL_STYLE, WS_POPUP | WS_DISABLED | WS_BORDER);
    // The call hands back the style from before the change. Of the three bits requested,
    // StyleGuard strips WS_DISABLED, so popup and border remain.
    EXPECT_EQ(static_cast<DWORD>(old), WS_POPUP);
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrW(h, GWL_STYLE)), WS_POPUP | WS_BORDER);
    std::vector<std::pair<HWND, UINT>> expected = {{h, WM_STYLECHANGING}, {h, WM_STYLECHANGED}};
    EXPECT_EQ(MessageLog::Get().Only({WM_STYLECHANGING, WM_STYLECHANGED}), expected);
    EXPECT_TRUE(DestroyWindow(h));
}

TEST_F(WindowTest, TextPropertiesEnableAndHelpIds) {
    HWND h = Make(WS_POPUP, nullptr, u"first");
    WCHAR buf[4];
    // Room for four characters means three letters and the terminator: "first" becomes "fir".
    EXPECT_EQ(GetWindowTextW(h, buf, 4), 3);
    EXPECT_EQ(std::u16string(buf), u"fir");
    EXPECT_TRUE(SetWindowTextW(h, u"second"));
    EXPECT_EQ(GetWindowTextLengthW(h), 6);
    int tag = 0;
    EXPECT_TRUE(SetPropW(h, u"KSMsgBoxProc", &tag));
    // Property names ignore case, and the window gives back the very pointer it was handed.
    EXPECT_EQ(GetPropW(h, u"ksmsgboxproc"), &tag);
    EXPECT_EQ(RemovePropW(h, u"KSMsgBoxProc"), &tag);
    EXPECT_EQ(GetPropW(h, u"KSMsgBoxProc"), nullptr);
    // The result says whether the window was disabled before the call, not whether the call
    // worked. Hence false first and true on the way back.
    EXPECT_FALSE(EnableWindow(h, FALSE));   // was enabled
    EXPECT_FALSE(IsWindowEnabled(h));
    EXPECT_TRUE(EnableWindow(h, TRUE));     // was disabled
    EXPECT_TRUE(MessageLog::Get().Saw(h, WM_ENABLE));
    EXPECT_TRUE(SetWindowContextHelpId(h, 4711));
    EXPECT_EQ(GetWindowContextHelpId(h), 4711u);
    EXPECT_TRUE(DestroyWindow(h));
}

TEST_F(WindowTest, TreesZOrderAndWalks) {
    HWND top = Make(WS_OVERLAPPEDWINDOW);
    HWND a = Make(WS_CHILD | WS_VISIBLE, top, u"a");
    HWND b = Make(WS_CHILD | WS_VISIBLE, top, u"b");
    HWND grand = Make(WS_CHILD, a, u"g");
    EXPECT_EQ(GetWindow(top, GW_CHILD), a);   // children keep their creation order
    EXPECT_EQ(GetWindow(a, GW_HWNDNEXT), b);
    EXPECT_EQ(GetWindow(b, GW_HWNDPREV), a);
    EXPECT_EQ(GetWindow(a, GW_HWNDLAST), b);
    EXPECT_TRUE(IsChild(top, grand));
    EXPECT_FALSE(IsChild(b, grand));
    EXPECT_EQ(GetAncestor(grand, GA_ROOT), top);
    std::vector<HWND> seen;
    // The callback captures nothing, so the vector travels through the LPARAM. Returning TRUE
    // keeps the enumeration going.
    EnumChildWindows(top, [](HWND h, LPARAM p) {
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
        return TRUE;
    }, reinterpret_cast<LPARAM>(&seen));
    // Depth first: the grandchild follows its parent a and comes before a's sibling b.
    EXPECT_EQ(seen, (std::vector<HWND>{a, grand, b}));
    seen.clear();
    EXPECT_TRUE(EnumThreadWindows(GetCurrentThreadId(), [](HWND h, LPARAM p) {
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
        return TRUE;
    }, reinterpret_cast<LPARAM>(&seen)));
    // Children are left out of a thread's enumeration, so of the four windows only the top-level
    // one shows up.
    EXPECT_EQ(seen, std::vector<HWND>{top});
    DWORD pid = 0;
    EXPECT_EQ(GetWindowThreadProcessId(grand, &pid), GetCurrentThreadId());
    EXPECT_EQ(pid, GetCurrentProcessId());
    // Moving b to the top makes it the first child. The two flags keep the zeros from being taken
    // as a position and size.
    SetWindowPos(b, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    EXPECT_EQ(GetWindow(top, GW_CHILD), b);
    // The result is the old parent, so a is expected here and b from the query that follows.
    EXPECT_EQ(SetParent(grand, b), a);
    EXPECT_EQ(GetParent(grand), b);
    // Both class and title match regardless of case; the window's title is a small "b".
    EXPECT_EQ(FindWindowExW(top, nullptr, u"keslogged", u"B"), b);
    EXPECT_TRUE(DestroyWindow(top));
}

TEST_F(WindowTest, GeometryFollowsTheFrameAndTheParent) {
    HWND top = CreateWindowExW(0, u"KesLogged", u"", WS_OVERLAPPEDWINDOW, 100, 50, 400, 300, nullptr, nullptr,
                               Module(), nullptr);
    RECT r;
    ASSERT_TRUE(GetWindowRect(top, &r));
    EXPECT_EQ(r.left, 100);
    // Top 50 plus height 300.
    EXPECT_EQ(r.bottom, 350);
    RECT c;
    ASSERT_TRUE(GetClientRect(top, &c));
    RECT adjusted = c;
    // Growing the client rectangle by the frame must give back the outer size of 400 by 300. As
    // the client starts at (0, 0), adjusted.left and adjusted.top end up as minus the frame's left
    // and top thickness.
    AdjustWindowRectEx(&adjusted, WS_OVERLAPPEDWINDOW, FALSE, 0);
    EXPECT_EQ(adjusted.right - adjusted.left, 400);
    EXPECT_EQ(adjusted.bottom - adjusted.top, 300);
    HWND child = CreateWindowExW(0, u"KesLogged", u"", WS_CHILD, 5, 7, 50, 40, top, nullptr, Module(), nullptr);
    POINT p{0, 0};
    ASSERT_TRUE(ClientToScreen(child, &p));
    // Subtracting the negative edge steps over the frame. With a left edge 8 wide, adjusted.left
    // would be -8 and the child's x 100 + 8 + 5 = 113.
    EXPECT_EQ(p.x, 100 - adjusted.left + 5);
    EXPECT_EQ(p.y, 50 - adjusted.top + 7);
    POINT q{1, 1};
    MapWindowPoints(child, top, &q, 1);
    // The child sits at (5, 7) in its parent's client area, so (1, 1) maps to (6, 8).
    EXPECT_EQ(q.x, 6);
    EXPECT_EQ(q.y, 8);
    ASSERT_TRUE(ScreenToClient(child, &p));
    EXPECT_EQ(p.x, 0);

    MessageLog::Get().Clear();
    // Both position and size differ from the old (5, 7) and 50 by 40, which is why WM_MOVE and
    // WM_SIZE are both expected.
    EXPECT_TRUE(MoveWindow(child, 10, 10, 60, 60, TRUE));
    auto seen = MessageLog::Get().Only({WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED, WM_MOVE, WM_SIZE});
    std::vector<std::pair<HWND, UINT>> expected = {
        {child, WM_WINDOWPOSCHANGING}, {child, WM_WINDOWPOSCHANGED}, {child, WM_MOVE}, {child, WM_SIZE}};
    EXPECT_EQ(seen, expected);

    HDWP d = BeginDeferWindowPos(2);
    // The handle is taken from the return value each time, because the call may return a different
    // one, or null on failure. The new size of 3 by 4 is checked after EndDeferWindowPos.
    d = DeferWindowPos(d, child, nullptr, 1, 2, 3, 4, SWP_NOZORDER);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(EndDeferWindowPos(d));
    GetWindowRect(child, &r);
    EXPECT_EQ(r.right - r.left, 3);
    EXPECT_TRUE(DestroyWindow(top));
}

TEST_F(WindowTest, ShowStatesAndPlacement) {
    HWND h = CreateWindowExW(0, u"KesLogged", u"", WS_OVERLAPPEDWINDOW, 100, 100, 400, 300, nullptr, nullptr,
                             Module(), nullptr);
    MessageLog::Get().Clear();
    // ShowWindow returns whether the window was visible before, so false is the right answer on
    // first showing.
    EXPECT_FALSE(ShowWindow(h, SW_SHOW));
    auto seen = MessageLog::Get().Only({WM_SHOWWINDOW, WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED, WM_ACTIVATE});
    // More of these messages may follow, so just the first four are pinned down. The assertion
    // also guards the indexing below.
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0].second, static_cast<UINT>(WM_SHOWWINDOW));
    EXPECT_EQ(seen[1].second, static_cast<UINT>(WM_WINDOWPOSCHANGING));
    EXPECT_EQ(seen[2].second, static_cast<UINT>(WM_WINDOWPOSCHANGED));
    EXPECT_EQ(seen[3].second, static_cast<UINT>(WM_ACTIVATE));
    EXPECT_TRUE(IsWindowVisible(h));
    EXPECT_EQ(GetActiveWindow(), h);

    ShowWindow(h, SW_MAXIMIZE);
    EXPECT_TRUE(IsZoomed(h));
    WINDOWPLACEMENT wp{};
    // The structure has to state its own size; the zero length near the end of this test is
    // refused.
    wp.length = sizeof wp;
    ASSERT_TRUE(GetWindowPlacement(h, &wp));
    EXPECT_EQ(wp.showCmd, static_cast<UINT>(SW_SHOWMAXIMIZED));
    // While maximized, the placement still remembers the restored rectangle: left 100, right 100 +
    // 400 = 500.
    EXPECT_EQ(wp.rcNormalPosition.left, 100);
    EXPECT_EQ(wp.rcNormalPosition.right, 500);
    ShowWindow(h, SW_RESTORE);
    EXPECT_FALSE(IsZoomed(h));
    RECT r;
    GetWindowRect(h, &r);
    EXPECT_EQ(r.left, 100);

    wp.showCmd = SW_SHOWNORMAL;
    // These are edges, not a size: the window becomes 200 by 200 with its top at 20 and its right
    // edge at 210.
    wp.rcNormalPosition = {10, 20, 210, 220};
    ASSERT_TRUE(SetWindowPlacement(h, &wp));
    GetWindowRect(h, &r);
    EXPECT_EQ(r.top, 20);
    EXPECT_EQ(r.right, 210);
    wp.length = 0;
    EXPECT_FALSE(SetWindowPlacement(h, &wp));
    EXPECT_TRUE(ShowWindow(h, SW_HIDE));
    EXPECT_FALSE(IsWindowVisible(h));
    EXPECT_TRUE(DestroyWindow(h));
}

}  // namespace

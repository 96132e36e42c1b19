/*
 * Runs the showing and hiding of the touch keyboard against a window of the same class that the
 * tests create, whose procedure writes down the commands it gets. The fixture sets what the code
 * under test asks the system for: the attached keyboards, the Windows version, the answer of
 * ShellExecute and the docking state in the registry. A test prepares these, calls the function,
 * pumps the posted messages through and compares the global list with what it expects. That list
 * gathers until it is cleared, so a test with several cases on one window clears it before each.
 */
#include "shared/gui/KSTouchKeyboard.h"

#include "platform/shell/ShellExecute.h"
#include "platform/sysinfo/SetupApi.h"
#include "platform/sysinfo/Version.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "shared/foundation/KSRegistry.h"
#include "support/HeadlessWindows.h"

#include <optional>
#include <vector>

namespace kes::test {
namespace {

using namespace win;

struct Posted {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool operator==(const Posted&) const = default;
};
std::vector<Posted> g_posted;

// The touch keyboard's window, as the tests play it.
LRESULT KeyboardProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    // Messages of creating, showing and destroying the window go to DefWindowProcW and stay off
    // the list. Because SC_CLOSE is swallowed here, the window outlives it and the test must
    // destroy it itself.
    if (m == WM_COMMAND || m == WM_SYSCOMMAND || m >= 0xC000) {
        g_posted.push_back({m, wp, lp});
        return 0;
    }
    return DefWindowProcW(w, m, wp, lp);
}

detail::WindowsVersion Windows(DWORD major, DWORD minor) {
    detail::WindowsVersion v;
    v.major = major;
    v.minor = minor;
    // Only 6.1 gets 7601; every other pair, 10.0 included, gets 9200, so the cases differ by major
    // and minor alone.
    v.build = major == 6 && minor == 1 ? 7601 : 9200;
    return v;
}

class KSTouchKeyboardTest : public HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        g_posted.clear();
        // An empty list means no keyboard attached. Otherwise KSShowTouchKeyboard could return at
        // its first check and the tests would see nothing.
        win::test::SetKeyboards(std::vector<std::u16string>{});
        win::test::RecordShellExecute(true);
        win::test::SetShellExecuteAnswer(SE_ERR_FNF);   // there is no TabTip.exe here
        ASSERT_NE(RegisterTestClass(u"IPTip_Main_Window", KeyboardProc), 0);
    }
    void TearDown() override {
        if (m_keyboard) DestroyWindow(m_keyboard);
        win::test::SetShellExecuteAnswer(std::nullopt);
        win::test::RecordShellExecute(false);
        win::test::SetKeyboards(std::nullopt);
        win::test::SetWindowsVersion(std::nullopt);
        HeadlessWindows::TearDown();
    }
    // A hidden window is still found by FindWindowW, which lets a test reach the IsWindowVisible
    // check in KSHideTouchKeyboard.
    void ShowKeyboardWindow(bool visible = true) {
        m_keyboard = CreateWindowExW(0, u"IPTip_Main_Window", u"", WS_POPUP | (visible ? WS_VISIBLE : 0), 0, 700, 800, 300,
                                     nullptr, nullptr, TestModule(), nullptr);
        ASSERT_NE(m_keyboard, nullptr);
    }
    // The docking state the user left: a value, no value (nullopt), or no key at all (-1).
    static void SetDockedState(std::optional<long> state) {
        // Must come before the key is opened for writing below, so that -1 leaves no key behind,
        // while nullopt opens the key and writes no value.
        if (state && *state < 0) return;
        CKSRegistry key(u"Software\\Microsoft\\TabletTip\\1.7", HKEY_CURRENT_USER, true);
        if (state) {
            ASSERT_TRUE(key.WriteDWORD(u"EdgeTargetDockedState", static_cast<DWORD>(*state)));
        }
    }
    // The code under test posts rather than sends, so nothing is on the list until the queue is
    // pumped. The list is returned as a copy and not cleared.
    static std::vector<Posted> Delivered() {
        Pump();
        return g_posted;
    }
    HWND m_keyboard = nullptr;
};

// States 0 and 1 have commands of their own. 2, the unknown 7, a missing value and a missing key
// all end in the default branch, 10021.
TEST_F(KSTouchKeyboardTest, WithoutAKeyboardWindows7DocksTheKeyboardAsTheUserLeftIt) {
    struct Case {
        std::optional<long> state;
        WPARAM command;
    } cases[] = {{0, 10023}, {1, 10020}, {2, 10021}, {7, 10021}, {std::nullopt, 10021}, {-1, 10021}};
    win::test::SetWindowsVersion(Windows(6, 1));
    ShowKeyboardWindow();
    for (const Case& c : cases) {
        // -2 stands for the missing value, as -1 already means the missing key.
        SCOPED_TRACE(c.state ? *c.state : -2);
        // Without this the missing value and missing key cases would read the 7 written before
        // them and pass for the wrong reason.
        CKSRegistry::DeleteKey(u"Software\\Microsoft\\TabletTip", u"1.7", true, HKEY_CURRENT_USER);
        SetDockedState(c.state);
        g_posted.clear();
        KSShowTouchKeyboard();
        EXPECT_EQ(Delivered(), (std::vector<Posted>{{WM_COMMAND, c.command, 0}}));
    }
    EXPECT_TRUE(win::test::ShellExecuteCalls().empty());   // the keyboard was running already
}

// State 1 would post 10020, so an empty list shows that the call stopped earlier: first at the
// version check, then, on 6.1, at the attached keyboard.
TEST_F(KSTouchKeyboardTest, NothingIsPostedOnWindows8OrWithAKeyboardAttached) {
    SetDockedState(1);
    ShowKeyboardWindow();
    win::test::SetWindowsVersion(Windows(6, 2));
    KSShowTouchKeyboard();
    EXPECT_TRUE(Delivered().empty());

    win::test::SetWindowsVersion(Windows(6, 1));
    win::test::SetKeyboards(std::vector<std::u16string>{u"AT Translated Set 2 keyboard"});
    KSShowTouchKeyboard();
    EXPECT_TRUE(Delivered().empty());
    EXPECT_TRUE(win::test::ShellExecuteCalls().empty());
}

// The three cases leave by different returns: an answer of 32 or less, a second window search that
// finds nothing on 6.1, and the version check on 6.2.
TEST_F(KSTouchKeyboardTest, AMissingKeyboardIsStartedFromTheCommonFilesFolder) {
    struct Case {
        DWORD minor;
        INT_PTR answer;
    } cases[] = {{1, SE_ERR_FNF}, {1, 42}, {2, 42}};
    SetDockedState(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "6." << c.minor << " answering " << c.answer);
        win::test::SetWindowsVersion(Windows(6, c.minor));
        win::test::SetShellExecuteAnswer(c.answer);
        win::test::RecordShellExecute(true);   // and forget the calls before
        KSShowTouchKeyboard();
        const auto calls = win::test::ShellExecuteCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].verb, u"open");
        EXPECT_EQ(calls[0].file, u"C:\\Program Files\\Common Files\\Microsoft Shared\\ink\\TabTip.exe");
        EXPECT_EQ(calls[0].show, SW_SHOWNORMAL);
        // Not started, or started without a window coming up: nothing to dock.
        EXPECT_TRUE(Delivered().empty());
    }
}

// 6.0 matches neither version branch and gets nothing, and a hidden window is left alone even on
// 6.1.
TEST_F(KSTouchKeyboardTest, HidingClosesAVisibleKeyboardAsEachWindowsAsks) {
    const UINT clicked = KSTabletDeskBandClickedMessage();
    EXPECT_GE(clicked, 0xC000u);
    EXPECT_EQ(RegisterWindowMessageW(u"TabletInputPanelDeskBandClicked"), clicked);
    struct Case {
        DWORD major, minor;
        bool visible;
        std::vector<Posted> posted;
    } cases[] = {
        {10, 0, true, {{WM_SYSCOMMAND, SC_CLOSE, 0}}},
        {6, 2, true, {{WM_SYSCOMMAND, SC_CLOSE, 0}}},
        {6, 1, true, {{clicked, 0, 0}}},
        {6, 0, true, {}},
        {6, 1, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << (c.visible ? " visible" : " hidden"));
        win::test::SetWindowsVersion(Windows(c.major, c.minor));
        ShowKeyboardWindow(c.visible);
        g_posted.clear();
        KSHideTouchKeyboard();
        EXPECT_EQ(Delivered(), c.posted);
        // Each case needs a window of its own, since FindWindowW could otherwise find the one
        // before. The handle is cleared so that TearDown does not destroy it twice.
        DestroyWindow(m_keyboard);
        m_keyboard = nullptr;
    }
    KSHideTouchKeyboard();   // no keyboard window at all
    EXPECT_TRUE(Delivered().empty());
}

}  // namespace
}  // namespace kes::test

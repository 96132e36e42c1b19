// Hot keys on an X screen: grabbed on the root window, so a combination pressed through xdotool
// is WM_HOTKEY whatever has the keyboard; another X client's grab refuses it.
#include "platform/rt/WinError.h"
#include "platform/ui/window/Hook.h"
#include "platform/ui/input/HotKey.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "support/PeerProcess.h"
#include "support/ScreenWindows.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>
#include <xcb/xcb.h>

namespace kes::test {
namespace {

using namespace win;

constexpr auto kBound = std::chrono::seconds(20);

std::vector<MSG>& Hotkeys() {
    static std::vector<MSG> log;
    return log;
}

LRESULT HotKeyWindow(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_HOTKEY) Hotkeys().push_back(MSG{w, message, wParam, lParam, 0, {}});
    return DefWindowProcW(w, message, wParam, lParam);
}

std::vector<KBDLLHOOKSTRUCT>& HookedKeys() {
    static std::vector<KBDLLHOOKSTRUCT> log;
    return log;
}

LRESULT KeyboardHook(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HC_ACTION && wParam == WM_KEYDOWN) HookedKeys().push_back(*reinterpret_cast<KBDLLHOOKSTRUCT*>(lParam));
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// Another X client on the same server: a plain connection that grabs a key on the root.
class OtherClient {
public:
    explicit OtherClient(const std::string& display) : m_c(xcb_connect(display.c_str(), nullptr)) {
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
    }
    ~OtherClient() { xcb_disconnect(m_c); }
    // The keycode of a keysym (its first), 0 when none.
    xcb_keycode_t CodeOf(xcb_keysym_t sym) {
        const xcb_setup_t* s = xcb_get_setup(m_c);
        auto* map = xcb_get_keyboard_mapping_reply(
            m_c, xcb_get_keyboard_mapping(m_c, s->min_keycode, static_cast<std::uint8_t>(s->max_keycode - s->min_keycode + 1)), nullptr);
        xcb_keycode_t code = 0;
        if (map) {
            const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
            for (int k = 0; k <= s->max_keycode - s->min_keycode && !code; ++k)
                if (syms[k * map->keysyms_per_keycode] == sym) code = static_cast<xcb_keycode_t>(s->min_keycode + k);
        }
        std::free(map);
        return code;
    }
    // True when the grab was had.
    bool Grab(xcb_keysym_t sym, std::uint16_t mask) {
        xcb_generic_error_t* e = xcb_request_check(
            m_c, xcb_grab_key_checked(m_c, 0, m_root, mask, CodeOf(sym), XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        std::free(e);
        return e == nullptr;
    }
    // The keyboard to whatever is under the pointer.
    void FocusRoot() {
        xcb_generic_error_t* e = xcb_request_check(
            m_c, xcb_set_input_focus_checked(m_c, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_CURRENT_TIME));
        std::free(e);
    }
    void Ungrab(xcb_keysym_t sym, std::uint16_t mask) {
        xcb_ungrab_key(m_c, CodeOf(sym), m_root, mask);
        xcb_flush(m_c);
    }

private:
    xcb_connection_t* m_c;
    xcb_window_t m_root = 0;
};

class X11HotKeysTest : public ScreenWindows {
protected:
    HWND MakeWindow(const char16_t* title) {
        RegisterTestClass(u"KesHotKeyWindow", HotKeyWindow);
        HWND w = CreateWindowExW(0, u"KesHotKeyWindow", title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 60, 60, 200, 120,
                                 nullptr, nullptr, TestModule(), nullptr);
        if (w && !PumpUntilViewable(title)) return nullptr;
        return w;
    }
    // Presses the keys through xdotool while this thread pumps, until `done`.
    bool Press(const std::vector<std::string>& keys, const std::function<bool()>& done) {
        std::thread driver([&] {
            std::vector<std::string> argv{"xdotool", "key", "--delay", "20"};
            argv.insert(argv.end(), keys.begin(), keys.end());
            Tool(argv);
        });
        const bool ok = PumpUntil(done, 20000);
        driver.join();
        return ok;
    }
};

TEST_F(X11HotKeysTest, ACombinationPressedWhateverHasTheKeyboardIsWmHotkeyAndPassesTheKeyboardHook) {
    HWND w = MakeWindow(u"Kestrova hot keys");
    ASSERT_NE(w, nullptr);
    Hotkeys().clear();
    HookedKeys().clear();
    HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, KeyboardHook, nullptr, 0);
    ASSERT_NE(hook, nullptr);
    ASSERT_TRUE(RegisterHotKey(w, 5, MOD_CONTROL | MOD_SHIFT, 'K'));
    // The keyboard is elsewhere (the root), and Num Lock or Caps Lock may be on.
    ASSERT_EQ(Tool({"xdotool", "mousemove", "1000", "900"}), 0);
    OtherClient(Server().Display()).FocusRoot();
    struct Case {
        const char* name;
        std::vector<std::string> before, after;
    } cases[] = {
        {"plain", {}, {}},
        {"Num Lock", {"Num_Lock"}, {"Num_Lock"}},
        {"Caps Lock", {"Caps_Lock"}, {"Caps_Lock"}},
    };
    for (const Case& c : cases) {
        Hotkeys().clear();
        std::vector<std::string> keys = c.before;
        keys.push_back("ctrl+shift+k");
        keys.insert(keys.end(), c.after.begin(), c.after.end());
        ASSERT_TRUE(Press(keys, [] { return !Hotkeys().empty(); })) << c.name;
        EXPECT_EQ(Hotkeys().size(), 1u) << c.name;
        EXPECT_EQ(Hotkeys()[0].hwnd, w);
        EXPECT_EQ(Hotkeys()[0].wParam, 5u);
        EXPECT_EQ(Hotkeys()[0].lParam, MAKELONG(MOD_CONTROL | MOD_SHIFT, 'K')) << c.name;
    }
    // The hook saw the hot key's key each time.
    EXPECT_EQ(std::count_if(HookedKeys().begin(), HookedKeys().end(), [](const KBDLLHOOKSTRUCT& k) { return k.vkCode == 'K'; }), 3);
    // Given back, the combination is free for other clients again.
    ASSERT_TRUE(UnregisterHotKey(w, 5));
    OtherClient other(Server().Display());
    EXPECT_TRUE(other.Grab('k', XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT));
    UnhookWindowsHookEx(hook);
    DestroyWindow(w);
}

TEST_F(X11HotKeysTest, AGrabOfAnotherClientRefusesTheCombinationWholeAndOnlyThatOne) {
    HWND w = MakeWindow(u"Kestrova refused");
    ASSERT_NE(w, nullptr);
    {
        OtherClient other(Server().Display());
        // The other client holds it in the Caps Lock state only: still refused, nothing kept.
        ASSERT_TRUE(other.Grab('k', XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK));
        SetLastError(0);
        EXPECT_FALSE(RegisterHotKey(w, 1, MOD_CONTROL | MOD_SHIFT, 'K'));
        EXPECT_EQ(GetLastError(), ERROR_HOTKEY_ALREADY_REGISTERED);
        EXPECT_FALSE(UnregisterHotKey(w, 1));
        // The variants had before the refusal were given back: the plain state is free.
        EXPECT_TRUE(other.Grab('k', XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT));
        other.Ungrab('k', XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT);
        // Another combination of the key is free.
        EXPECT_TRUE(RegisterHotKey(w, 2, MOD_CONTROL | MOD_ALT, 'K'));
        EXPECT_TRUE(UnregisterHotKey(w, 2));
    }
    // The other client gone, its grab went with it.
    EXPECT_TRUE(RegisterHotKey(w, 1, MOD_CONTROL | MOD_SHIFT, 'K'));
    EXPECT_TRUE(UnregisterHotKey(w, 1));
    DestroyWindow(w);
}

TEST_F(X11HotKeysTest, ASecondProcessOnTheScreenIsRefusedTheCombinationTheFirstHolds) {
    // The peer keeps its own platform root: only the X server tells the two processes apart.
    const std::string peerRoot = RootPath() + "/peer";
    ASSERT_EQ(std::system(("mkdir -p '" + peerRoot + "'").c_str()), 0);
    PeerProcess peer({"/usr/bin/env", "DISPLAY=" + Server().Display(), "KESTROVA_UI=x11", "KESTROVA_ROOT=" + peerRoot,
                      KES_WINDOW_PEER, "Kestrova peer"});
    ASSERT_TRUE(peer.WaitForOutput("ready ", kBound)) << peer.Output();
    peer.Write("hotkey 6 4a\n");   // MOD_CONTROL | MOD_SHIFT, 'J'
    ASSERT_TRUE(peer.WaitForOutput("hotkey 1 0\n", kBound)) << peer.Output();

    HWND w = MakeWindow(u"Kestrova second");
    ASSERT_NE(w, nullptr);
    SetLastError(0);
    EXPECT_FALSE(RegisterHotKey(w, 3, MOD_CONTROL | MOD_SHIFT, 'J'));
    EXPECT_EQ(GetLastError(), ERROR_HOTKEY_ALREADY_REGISTERED);
    // The holder gets the press, from wherever.
    ASSERT_EQ(Tool({"xdotool", "key", "ctrl+shift+j"}), 0);
    EXPECT_TRUE(peer.WaitForOutput("got 312 7 " + std::to_string(MAKELONG(MOD_CONTROL | MOD_SHIFT, 'J')), kBound))
        << peer.Output();
    // Its grab ends with it.
    peer.Write("quit\n");
    ASSERT_GE(peer.WaitForExit(kBound), 0);
    EXPECT_TRUE(RegisterHotKey(w, 3, MOD_CONTROL | MOD_SHIFT, 'J'));
    EXPECT_TRUE(UnregisterHotKey(w, 3));
    DestroyWindow(w);
}

}  // namespace
}  // namespace kes::test

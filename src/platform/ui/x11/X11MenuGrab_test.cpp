// A menu on an X screen holds the pointer and the keyboard: keys reach it while another window
// has the keyboard, and a click anywhere outside it dismisses it.
#include "platform/ui/menus/Menu.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "support/ScreenWindows.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>
#include <xcb/xcb.h>

namespace kes::test {
namespace {

using namespace win;

// The keyboard to whatever is under the pointer, as another client may leave it.
void FocusPointerRoot(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    std::free(xcb_request_check(
        c, xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_CURRENT_TIME)));
    xcb_disconnect(c);
}

// Another client watching the root for the keyboard being grabbed: a keyboard grab moves the
// focus for its time, which the root hears of with the grab mode.
class GrabWatch {
public:
    explicit GrabWatch(const std::string& display) : m_c(xcb_connect(display.c_str(), nullptr)) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
        const std::uint32_t events = XCB_EVENT_MASK_FOCUS_CHANGE;
        std::free(xcb_request_check(m_c, xcb_change_window_attributes_checked(m_c, root, XCB_CW_EVENT_MASK, &events)));
    }
    ~GrabWatch() { xcb_disconnect(m_c); }
    // True once a grab took the keyboard, within the bound.
    bool WaitForGrab(std::chrono::milliseconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        for (;;) {
            while (xcb_generic_event_t* e = xcb_poll_for_event(m_c)) {
                const bool grab = (e->response_type & 0x7F) == XCB_FOCUS_OUT &&
                                  reinterpret_cast<xcb_focus_out_event_t*>(e)->mode == XCB_NOTIFY_MODE_GRAB;
                std::free(e);
                if (grab) return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || xcb_connection_has_error(m_c)) return false;
            pollfd p{xcb_get_file_descriptor(m_c), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
    }

private:
    xcb_connection_t* m_c;
};

TEST_F(ScreenWindows, ATrackedMenuTakesKeysFromAnywhereAndAClickOutsideDismissesIt) {
    RegisterTestClass(u"KesMenuOwner", DefWindowProcW);
    HWND owner = CreateWindowExW(0, u"KesMenuOwner", u"Kestrova menu owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40,
                                 200, 120, nullptr, nullptr, TestModule(), nullptr);
    ASSERT_NE(owner, nullptr);
    ASSERT_TRUE(PumpUntilViewable(u"Kestrova menu owner"));
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING, 41, u"First");
    AppendMenuW(menu, MF_STRING, 42, u"Second");
    struct Case {
        const char* name;
        std::vector<std::string> action;   // xdotool, once the menu is on the screen
        int result;
    } cases[] = {
        {"keys", {"key", "--delay", "30", "Down", "Down", "Return"}, 42},
        {"click outside", {"mousemove", "1000", "900", "click", "1"}, 0},
        {"Escape", {"key", "Escape"}, 0},
    };
    for (const Case& c : cases) {
        // Nothing of ours has the keyboard, and the pointer is away from the menu.
        ASSERT_EQ(Tool({"xdotool", "mousemove", "900", "800"}), 0);
        FocusPointerRoot(Server().Display());
        auto watch = std::make_unique<GrabWatch>(Server().Display());
        std::thread driver([&] {
            // Once the menu holds the keyboard (and so the pointer, taken before it).
            const bool grabbed = watch->WaitForGrab(std::chrono::seconds(20));
            std::vector<std::string> argv{"xdotool"};
            // Without the grab the keys would go elsewhere: Escape on the menu's own window ends it.
            if (!grabbed) argv = {"xdotool", "search", "--class", "^#32768$", "windowfocus", "key", "Escape"};
            else argv.insert(argv.end(), c.action.begin(), c.action.end());
            Tool(argv);
        });
        const int chosen = TrackPopupMenu(menu, TPM_RETURNCMD, 300, 300, 0, owner, nullptr);
        driver.join();
        EXPECT_EQ(chosen, c.result) << c.name;
        // The grabs went with the menu: another client can have the keyboard.
        xcb_connection_t* other = xcb_connect(Server().Display().c_str(), nullptr);
        xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
        bool free = false;
        for (int attempt = 0; attempt < 200 && !free; ++attempt) {
            PumpUntil([] { return HIWORD(GetQueueStatus(QS_ALLINPUT)) == 0; });
            auto* r = xcb_grab_keyboard_reply(
                other, xcb_grab_keyboard(other, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
            free = r && r->status == XCB_GRAB_STATUS_SUCCESS;
            std::free(r);
            if (!free) std::free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));   // a round trip
        }
        xcb_ungrab_keyboard(other, XCB_CURRENT_TIME);
        xcb_disconnect(other);
        EXPECT_TRUE(free) << c.name;
    }
    DestroyMenu(menu);
    DestroyWindow(owner);
}

}  // namespace
}  // namespace kes::test

/*
 * Turns pointer activity outside this process's windows into calls of the low-level mouse hooks.
 * Start has to succeed first, because it stores the opcode by which Event recognises its events.
 * Event and the timed Poll both lead to Motion, which drops a position equal to the last one, so a
 * movement noticed by both is reported once. Motion and Button each ask the server where the
 * pointer is before they call a hook.
 */
#include "platform/ui/x11/X11Hooks.h"

#include "platform/rt/Clock.h"
#include "platform/rt/LazyImports.h"
#include "platform/ui/window/WindowSystem.h"

#include <cstdlib>
#include <xcb/xinput.h>

namespace win::ui_detail {

X11Hooks::X11Hooks(xcb_connection_t* c, xcb_window_t root, std::function<bool(xcb_window_t)> ours)
    : m_c(c), m_root(root), m_ours(std::move(ours)) {}

bool X11Hooks::Start() {
    auto* input = static_cast<xcb_extension_t*>(win::detail::ImportedData("xcb_input_id"));
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(m_c, input);
    if (!ext || !ext->present) return false;
    auto* v = xcb_input_xi_query_version_reply(m_c, xcb_input_xi_query_version(m_c, 2, 2), nullptr);
    // Raw events reach the root from master devices since 2.1.
    const bool ok = v && (v->major_version > 2 || (v->major_version == 2 && v->minor_version >= 1));
    std::free(v);
    if (!ok) return false;
    m_opcode = ext->major_opcode;
    // The request expects the mask words directly behind the head, and the 1 in the head says that
    // one 32-bit word follows, so the two members must stay adjacent and in this order.
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t mask;
    } select{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
             XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS |
                 XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE};
    xcb_input_xi_select_events(m_c, m_root, 1, &select.head);
    return true;
}

bool X11Hooks::Event(const xcb_generic_event_t* e) {
    auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(e);
    // The opcode stays 0 until Start has succeeded, and until then every event is refused.
    if (!m_opcode || ge->extension != m_opcode) return false;
    // Nothing to ask of the server while no one listens.
    if (!AnyLowLevelHook(WH_MOUSE_LL)) return true;
    auto* raw = reinterpret_cast<const xcb_input_raw_button_press_event_t*>(e);
    switch (ge->event_type) {
    case XCB_INPUT_RAW_MOTION: Motion(raw->time); break;
    case XCB_INPUT_RAW_BUTTON_PRESS: Button(raw->detail, false, raw->time); break;
    case XCB_INPUT_RAW_BUTTON_RELEASE: Button(raw->detail, true, raw->time); break;
    default: break;
    }
    return true;
}

int X11Hooks::PollWithin() {
    if (!AnyLowLevelHook(WH_MOUSE_LL)) return -1;
    const auto now = std::chrono::steady_clock::now();
    const auto due = m_lastPoll + kPollEvery;
    if (now >= due) return 0;
    // Rounded up, because waking early would make Poll return without looking: with 9.6 ms left
    // the wait is 10, not 9.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
}

void X11Hooks::Poll() {
    const auto now = std::chrono::steady_clock::now();
    if (now < m_lastPoll + kPollEvery) return;
    m_lastPoll = now;
    if (AnyLowLevelHook(WH_MOUSE_LL)) Motion(GetTickCount());
}

bool X11Hooks::Outside(POINT* at) {
    // This waits for a reply from the server. Without one the pointer counts as not outside, so
    // nothing is reported.
    auto* r = xcb_query_pointer_reply(m_c, xcb_query_pointer(m_c, m_root), nullptr);
    if (!r) return false;
    *at = {r->root_x, r->root_y};
    const bool outside = !m_ours(r->child);
    std::free(r);
    return outside;
}

void X11Hooks::Motion(DWORD time) {
    POINT at;
    if (!Outside(&at)) {
        // Forgetting the last place lets a return to the very same point outside be reported as a
        // new motion.
        m_last = {-1000000, -1000000};
        return;
    }
    if (at.x == m_last.x && at.y == m_last.y) return;
    m_last = at;
    MSLLHOOKSTRUCT s{at, 0, 0, time, 0};
    CallLowLevelHooks(WH_MOUSE_LL, WM_MOUSEMOVE, reinterpret_cast<LPARAM>(&s));
}

void X11Hooks::Button(std::uint32_t button, bool up, DWORD time) {
    UINT message = 0;
    DWORD data = 0;
    switch (button) {
    case 1: message = up ? WM_LBUTTONUP : WM_LBUTTONDOWN; break;
    case 2: message = up ? WM_MBUTTONUP : WM_MBUTTONDOWN; break;
    case 3: message = up ? WM_RBUTTONUP : WM_RBUTTONDOWN; break;
    case 4:
    case 5:
        // A notch is a press and a release: the press turns the wheel.
        if (up) return;
        message = WM_MOUSEWHEEL;
        // The signed delta sits in the high word: 120 gives 0x00780000, and -120 becomes 0xFF88 as
        // a WORD and then 0xFF880000.
        data = static_cast<DWORD>(static_cast<WORD>(button == 4 ? WHEEL_DELTA : -WHEEL_DELTA)) << 16;
        break;
    default: return;
    }
    POINT at;
    if (!Outside(&at)) return;
    MSLLHOOKSTRUCT s{at, data, 0, time, 0};
    CallLowLevelHooks(WH_MOUSE_LL, message, reinterpret_cast<LPARAM>(&s));
}

}  // namespace win::ui_detail

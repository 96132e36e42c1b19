/*
 * Shows the process's top-level windows on an X server and feeds the server's input back into the
 * window system. A reader thread started by Open turns X events into injected input, posted
 * messages or calls on a window's thread; when WindowsChanged has set the dirty flag, it
 * reconciles the X windows with the window table. Other threads use the same connection through
 * the public methods and share the window map under the backend's lock. The drawing lock is taken
 * before the backend's, and Reconcile releases the window system's lock before taking it. Close
 * joins the reader before freeing what it uses.
 */
#include "platform/ui/x11/X11Screen.h"

#include "platform/gdi/Gdi.h"
#include "platform/gdi/GdiState.h"
#include "platform/process/Process.h"
#include "platform/rt/LazyImports.h"
#include "platform/text/Text.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputState.h"
#include "platform/ui/menus/MenuState.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowIcon.h"
#include "platform/ui/window/WindowSystem.h"
#include "platform/ui/x11/X11Foreign.h"
#include "platform/ui/x11/X11Hooks.h"
#include "platform/ui/x11/X11HotKeys.h"
#include "platform/ui/x11/X11Keys.h"
#include "platform/ui/x11/X11MenuGrab.h"
#include "platform/ui/x11/X11Shape.h"
#include "platform/ui/x11/X11Tray.h"
#include "platform/ui/x11/X11Embed.h"
#include "platform/ui/x11/X11Clipboard.h"

#include <algorithm>
#include <atomic>
#include <cairo-xcb.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/screensaver.h>
#include <xcb/xcb_cursor.h>
// xkb.h names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

namespace win::ui_detail {

namespace {

constexpr UINT kDisplayChange = 0x007E;   // WM_DISPLAYCHANGE
// Handles are numbers, not pointers: the monitor at index i gets 0x10001 + 2 * i, so the second
// one is 0x10003.
constexpr std::uintptr_t kFirstMonitor = 0x10001;

// One top-level window's X window, as last asked of the server.
struct XWin {
    xcb_window_t id = 0;
    // In root coordinates, as last asked for or last reported. Configured compares a report with
    // it to drop those that change nothing.
    RECT rect{};
    // What was last asked for, not what a MapNotify confirmed. Stacking, focus, grabs and drawing
    // leave a window out while this is false.
    bool mapped = false;
    bool overrideRedirect = false;
    std::u16string text;
    xcb_window_t transientFor = XCB_NONE;   // the owner's X window, as WM_TRANSIENT_FOR says
    // Geometries asked for and not yet reported back: their ConfigureNotify is our own echo.
    std::deque<RECT> asked;
    X11Shape::Rects shape;   // the window region as last given to the server
    // Compared by handle, not by pixels: a different handle has the property built again.
    HICON smallIcon = nullptr;   // the icons _NET_WM_ICON was made of
    HICON bigIcon = nullptr;
};

// What reconciling needs of a top-level window, read under the window system's lock.
struct TopInfo {
    HWND hwnd = nullptr;
    HICON smallIcon = nullptr;   // as the caption shows them, class icons included
    HICON bigIcon = nullptr;
    RECT rect{};
    // Visible and not minimized, so minimizing a window unmaps its X window.
    bool shown = false;
    // A popup without a full caption. Its X window is made override-redirect, so a window manager
    // neither places nor frames it.
    bool popup = false;
    std::u16string text;
    std::u16string cls;
    HWND owner = nullptr;
    X11Shape::Rects shape;
};

std::string Utf8(const std::u16string& s) { return Utf16ToUtf8(s); }

// The icon drawn at its own size on one background, as 32-bit pixels, top row first.
std::vector<std::uint32_t> IconOn(HICON icon, int w, int h, COLORREF background) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    // A negative height makes the bitmap top-down, so its rows already lie in the order
    // _NET_WM_ICON wants.
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    std::vector<std::uint32_t> pixels;
    void* bits = nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    // Without a bitmap the vector stays empty, and AppendNetWmIcon then appends nothing.
    if (bitmap && bits) {
        HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(bitmap));
        RECT all{0, 0, w, h};
        HBRUSH brush = CreateSolidBrush(background);
        FillRect(dc, &all, brush);
        DeleteObject(reinterpret_cast<HGDIOBJ>(brush));
        DrawIconEx(dc, 0, 0, icon, w, h, 0, nullptr, DI_NORMAL);
        const auto* p = static_cast<const std::uint32_t*>(bits);
        // Copied out while the bitmap lives, as bits points into memory that goes with it. Rows of
        // 32-bit pixels have no padding, so w * h values lie in one run.
        pixels.assign(p, p + static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
        SelectObject(dc, old);
    }
    if (bitmap) DeleteObject(reinterpret_cast<HGDIOBJ>(bitmap));
    DeleteDC(dc);
    return pixels;
}

// Appends the icon as _NET_WM_ICON holds it: width, height, then ARGB pixels row by row. Its
// mask decides what is transparent: a pixel that comes out alike on white and on black is the
// icon's own.
void AppendNetWmIcon(HICON icon, std::vector<std::uint32_t>& out) {
    ICONINFO ii{};
    // A null icon adds nothing. If neither icon of a window adds anything, Reconcile sees an empty
    // list and deletes the property.
    if (!icon || !GetIconInfo(icon, &ii)) return;
    const bool mono = ii.hbmColor == nullptr;
    BITMAP bm{};
    GetObjectW(reinterpret_cast<HGDIOBJ>(mono ? ii.hbmMask : ii.hbmColor), sizeof bm, &bm);
    // GetIconInfo hands out copies of both bitmaps, which are the caller's to delete.
    if (ii.hbmColor) DeleteObject(reinterpret_cast<HGDIOBJ>(ii.hbmColor));
    if (ii.hbmMask) DeleteObject(reinterpret_cast<HGDIOBJ>(ii.hbmMask));
    // Without a colour bitmap the mask holds two halves, one above the other: a 32 by 64 mask
    // belongs to a 32 by 32 icon.
    const int w = bm.bmWidth, h = mono ? bm.bmHeight / 2 : bm.bmHeight;
    // Larger icons are left out, which bounds one icon at 2 + 256 * 256 = 65538 values in the
    // property.
    if (w <= 0 || h <= 0 || w > 256 || h > 256) return;
    const std::vector<std::uint32_t> white = IconOn(icon, w, h, RGB(255, 255, 255));
    const std::vector<std::uint32_t> black = IconOn(icon, w, h, RGB(0, 0, 0));
    if (white.size() != black.size() || white.empty()) return;
    out.push_back(static_cast<std::uint32_t>(w));
    out.push_back(static_cast<std::uint32_t>(h));
    for (std::size_t i = 0; i < white.size(); ++i) {
        const std::uint32_t rgb = white[i] & 0xFFFFFF;
        // A red pixel comes out as 0xFF0000 on both backgrounds and is stored as 0xFFFF0000. Where
        // the background shows through, 0xFFFFFF stands against 0 and the pixel is stored as 0.
        // Blended pixels differ too, so the result is either opaque or empty.
        out.push_back(rgb == (black[i] & 0xFFFFFF) ? 0xFF000000u | rgb : 0);
    }
}

bool SameRect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Runs fn on the window's thread, among the messages sent to it, without waiting.
void RunOnWindowThread(HWND hwnd, std::function<void()> fn) {
    auto m = std::make_shared<SentMessage>();
    m->hwnd = hwnd;
    // With no reply wanted the reader goes straight back to its events, however long the window's
    // thread takes.
    m->replyWanted = false;
    m->call = [fn = std::move(fn)] {
        fn();
        return LRESULT{0};
    };
    // The window's lookup, the check of its queue and the push share one hold of the window
    // system's lock.
    Guard g(Lock());
    Window* w = Find(hwnd);
    if (!w) return;
    auto q = QueueOf(w->tid);
    // A window or queue that is already gone drops the call silently, as no thread is left to run
    // it.
    if (!q || q->closed) return;
    q->sent.push_back(m);
    // This is the message queue's Wake; Impl::Wake ends the reader's poll instead.
    Wake(*q, QS_SENDMESSAGE);
}

}  // namespace

// State shared by the reader and the callers of X11Screen. The connection, screen, visual and
// atoms are set by Open before the reader starts and stay as they are until Close has joined it,
// so they are read without a lock. The keymap and its state are used by the reader alone while it
// runs. The windows, monitors, focus, grab and cursor records are guarded by the backend's lock.
struct X11Screen::Impl {
    // Set back to null at the end of Close, which makes a second Close return at once.
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;
    // The root window's visual, from which cairo learns the pixel layout of our X windows and of
    // the root.
    xcb_visualtype_t* visual = nullptr;
    // An eventfd the reader polls beside the connection, for work that no X event announces.
    int wakeFd = -1;
    std::thread reader;
    std::mutex joining;   // held to join the reader (closing, or the end of the process)
    std::atomic<bool> stop{false};
    // Cleared by the reader before it reconciles, not after, so a change made during the work sets
    // it again and brings another round.
    std::atomic<bool> dirty{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> lost{false};    // the connection broke (the server went): nothing more is asked
    std::atomic<bool> ended{false};   // the reader has returned and may be joined at once

    // Whether nothing is to be asked of the server any more: closed, or the connection broke.
    bool Gone() const { return closed || lost; }

    xcb_atom_t wmProtocols = 0, wmDelete = 0, netWmName = 0, utf8 = 0, netWmPid = 0, motifHints = 0,
               netWorkarea = 0, netWmIcon = 0;
    // The extension's first event number, assigned by the server; Handle adds the event's offset
    // to it.
    std::uint8_t randrEvent = 0;
    // Stays 0 when XKB could not be set up, and Handle then matches no event against it.
    std::uint8_t xkbEvent = 0;
    bool hasRandr = false;

    xkb_context* xkb = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* keys = nullptr;
    // Negative until a keyboard is found; LoadKeymap does nothing while it is.
    std::int32_t keyboardId = -1;

    xcb_cursor_context_t* cursors = nullptr;
    // Cursors by theme name, each loaded once and freed in Close. Two system cursors may share an
    // entry, as IDC_WAIT and IDC_APPSTARTING share "watch".
    std::map<std::string, xcb_cursor_t> cursorCache;
    HCURSOR lastShape = nullptr;
    // Set on the existing windows by CursorShape and given to later ones by Create.
    xcb_cursor_t currentCursor = XCB_NONE;

    cairo_device_t* cairoDevice = nullptr;   // the connection's, finished before disconnecting

    // The rest of the screen, each in its own file: hot keys, other clients' windows, raw pointer
    // events for the low-level hooks, window shapes.
    std::unique_ptr<X11HotKeys> hotKeys;
    std::unique_ptr<X11Foreign> foreign;
    std::unique_ptr<X11Hooks> hooks;
    std::unique_ptr<X11MenuGrab> menuGrab;
    std::unique_ptr<X11Tray> tray;   // the notification area's icons in a system tray
    std::unique_ptr<X11Embed> embed;   // sockets other programs' windows plug into
    std::unique_ptr<X11Clipboard> clipboard;   // the CLIPBOARD selection
    std::string displayName;
    bool hasShape = false;
    xcb_atom_t marker = 0;   // _KESTROVA_WINDOW: an X window of the session's window system

    // The backend's lock: the X windows, monitors, focus asked for, the pointer as last seen.
    std::mutex lock;
    std::unordered_map<HWND, XWin> windows;
    std::vector<xcb_window_t> stacking;   // top first, as last asked
    std::vector<MonitorRec> monitors;
    // X windows Reconcile gave the focus and whose FocusIn is still to come; FocusIn uses it to
    // tell our own requests from outside changes.
    std::deque<xcb_window_t> focusAsked;
    // The window the X side last gave the keyboard to. Reconcile asks for the focus when the
    // foreground window differs from it.
    HWND focused = nullptr;
    // The top-level window the pointer grab was asked for, or null. The hooks' callback in Open
    // reads it too.
    HWND grabbedFor = nullptr;
    // Beyond what a 16-bit root coordinate can hold, so the first motion is not mistaken for a
    // repeat.
    POINT lastPointer{-1000000, -1000000};

    // Waits for the server's reply. The 0 has an unknown name created rather than refused; a
    // failed request gives XCB_NONE.
    xcb_atom_t Atom(const char* name) {
        auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, cookie, nullptr);
        xcb_atom_t a = r ? r->atom : XCB_NONE;
        std::free(r);
        return a;
    }

    // Adds 1 to the eventfd. The result can be ignored: the descriptor does not block, and a write
    // refused because the counter is full leaves it readable anyway.
    void Wake() {
        std::uint64_t one = 1;
        ssize_t n = ::write(wakeFd, &one, sizeof one);
        (void)n;
    }

    // Needs the backend's lock held. Null means the X window is not one of ours or has already
    // left the map.
    HWND HwndOf(xcb_window_t id) {
        for (auto& [h, x] : windows)
            if (x.id == id) return h;
        return nullptr;
    }

    // --- keyboard -------------------------------------------------------------------------

    void LoadKeymap() {
        if (keyboardId < 0) return;
        // The new keymap and state are both made before the old ones are released, so a failure at
        // either step keeps the keyboard working as it was.
        xkb_keymap* map = xkb_x11_keymap_new_from_device(xkb, c, keyboardId, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (!map) return;
        xkb_state* st = xkb_x11_state_new_from_device(map, c, keyboardId);
        if (!st) {
            xkb_keymap_unref(map);
            return;
        }
        if (keys) xkb_state_unref(keys);
        if (keymap) xkb_keymap_unref(keymap);
        keymap = map;
        keys = st;
    }

    // Runs in Open before the reader starts. If the context or XKB cannot be set up it returns
    // early with keymap and state still null: the screen opens all the same, and Key drops its
    // events.
    void SetUpKeyboard() {
        xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        if (!xkb) return;
        std::uint8_t base = 0;
        if (!xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                         XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &base, nullptr))
            return;
        xkbEvent = base;
        keyboardId = xkb_x11_get_core_keyboard_device_id(c);
        LoadKeymap();
        // The first two kinds have the keymap loaded again; the state events keep modifiers and
        // group current between loads.
        const std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY |
                                     XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
        const std::uint16_t maps = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                                   XCB_XKB_MAP_PART_MODIFIER_MAP | XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS |
                                   XCB_XKB_MAP_PART_KEY_ACTIONS | XCB_XKB_MAP_PART_VIRTUAL_MODS |
                                   XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
        xcb_xkb_select_events(c, static_cast<xcb_xkb_device_spec_t>(keyboardId), events, 0, events, maps, maps,
                              nullptr);
        // A held key's auto-repeat comes as presses without releases between them, so that it
        // reaches the windows as WM_KEYDOWN with the previous-state bit, as on the real platform.
        const std::uint32_t detectable = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
        // The reply is of no use here, but xcb would hold on to it; discarding it lets xcb free it
        // on arrival.
        xcb_discard_reply(c, xcb_xkb_per_client_flags(c, static_cast<xcb_xkb_device_spec_t>(keyboardId), detectable,
                                                      detectable, 0, 0, 0).sequence);
    }

    // Keeps a local copy of the server's keyboard state, so that Key can find layouts and
    // characters without a round trip.
    void XkbEvent(const xcb_generic_event_t* e) {
        // Every XKB event carries its kind in the byte after the response type.
        const std::uint8_t kind = reinterpret_cast<const std::uint8_t*>(e)[1];
        // A state belongs to the keymap it was made from, so a changed mapping needs both made
        // anew.
        if (kind == XCB_XKB_NEW_KEYBOARD_NOTIFY || kind == XCB_XKB_MAP_NOTIFY) {
            LoadKeymap();
        } else if (kind == XCB_XKB_STATE_NOTIFY && keys) {
            auto* s = reinterpret_cast<const xcb_xkb_state_notify_event_t*>(e);
            // Base, latched and locked parts go in separately; xkbcommon works out the effective
            // modifiers and layout from them.
            xkb_state_update_mask(keys, s->baseMods, s->latchedMods, s->lockedMods, static_cast<xkb_layout_index_t>(s->baseGroup),
                                  static_cast<xkb_layout_index_t>(s->latchedGroup), s->lockedGroup);
        }
    }

    // Injects the key itself rather than what it types: the unshifted keysym of the active layout
    // picks the virtual key, so the A key gives 'A' with or without Shift, and Shift arrives as a
    // key of its own. A key without a virtual key is sent as Unicode input.
    void Key(const xcb_key_press_event_t* e, bool up) {
        if (!keymap || !keys) return;
        const xkb_keycode_t code = e->detail;
        const xkb_keysym_t* syms = nullptr;
        const xkb_layout_index_t layout = xkb_state_key_get_layout(keys, code);
        // The 0 after the layout is the unshifted level. A key for which the keymap has no layout
        // yields no keysyms and so an empty KeysymKey.
        int n = xkb_keymap_key_get_syms_by_level(keymap, code, layout == XKB_LAYOUT_INVALID ? 0 : layout, 0, &syms);
        KeysymKey k = n > 0 ? VirtualKeyOfKeysym(syms[0]) : KeysymKey{};
        INPUT in{};
        in.type = INPUT_KEYBOARD;
        in.ki.time = e->time;
        if (k.vk) {
            in.ki.wVk = k.vk;
            in.ki.dwFlags = (up ? KEYEVENTF_KEYUP : 0) | (k.extended ? KEYEVENTF_EXTENDEDKEY : 0);
            InjectInput(in, false);
            return;
        }
        // A key the US layout does not have: its character.
        std::uint32_t ch = xkb_state_key_get_utf32(keys, code);
        // Keys that produce no character give 0 and end here together with the control characters.
        if (ch < 0x20 || ch == 0x7F) return;
        std::u16string units;
        if (ch >= 0x10000) {
            ch -= 0x10000;
            // Characters above 0xFFFF take two units: U+1F600 less 0x10000 is 0xF600, which gives
            // 0xD83D and 0xDE00.
            units = {static_cast<char16_t>(0xD800 + (ch >> 10)), static_cast<char16_t>(0xDC00 + (ch & 0x3FF))};
        } else {
            units = {static_cast<char16_t>(ch)};
        }
        // Each UTF-16 unit is an input of its own, high surrogate first, for the press and again
        // for the release.
        for (char16_t u : units) {
            in.ki.wVk = 0;
            in.ki.wScan = u;
            in.ki.dwFlags = KEYEVENTF_UNICODE | (up ? KEYEVENTF_KEYUP : 0);
            InjectInput(in, false);
        }
    }

    // --- pointer --------------------------------------------------------------------------

    void MouseTo(int x, int y, DWORD time) {
        {
            std::lock_guard<std::mutex> g(lock);
            // Drops a repeat of the last place. Button comes through here before its own input,
            // and WarpPointer stores its target beforehand, so neither produces a move that did
            // not happen.
            if (lastPointer.x == x && lastPointer.y == y) return;
            lastPointer = {x, y};
        }
        // The lock has been released by now: it is not recursive, Monitors takes it, and the calls
        // below go into the window system.
        RECT v = VirtualScreen();
        // The lower bound of 1 keeps the division in scale defined for an empty virtual screen.
        const long long w = std::max<LONG>(v.right - v.left, 1), h = std::max<LONG>(v.bottom - v.top, 1);
        // The smallest absolute value that lands on the pixel.
        auto scale = [](long long offset, long long span) {
            // Rounding up matters: on a span of 1920, pixel 1 gives (65536 + 1919) / 1920 = 35,
            // and 35 * 1920 / 65536 is 1 again, while 34 would fall back to 0. The clamp holds
            // places outside the virtual screen at its edge.
            return static_cast<LONG>(std::clamp<long long>((offset * 65536 + span - 1) / span, 0, 65535));
        };
        INPUT in{};
        in.type = INPUT_MOUSE;
        // Absolute input counts from the virtual screen's corner, which lies at negative
        // coordinates when a monitor is left of or above the origin, so the corner is taken off
        // first.
        in.mi.dx = scale(x - v.left, w);
        in.mi.dy = scale(y - v.top, h);
        in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
        in.mi.time = time;
        InjectInput(in, false);
    }

    // Moves the pointer to the event's place first, so that the button lands there even if no
    // motion was reported before it.
    void Button(const xcb_button_press_event_t* e, bool up) {
        MouseTo(e->root_x, e->root_y, e->time);
        INPUT in{};
        in.type = INPUT_MOUSE;
        in.mi.time = e->time;
        switch (e->detail) {
        case 1: in.mi.dwFlags = up ? MOUSEEVENTF_LEFTUP : MOUSEEVENTF_LEFTDOWN; break;
        case 2: in.mi.dwFlags = up ? MOUSEEVENTF_MIDDLEUP : MOUSEEVENTF_MIDDLEDOWN; break;
        case 3: in.mi.dwFlags = up ? MOUSEEVENTF_RIGHTUP : MOUSEEVENTF_RIGHTDOWN; break;
        // The wheel is a press and a release per notch: the press turns it.
        case 4:
        case 5:
        case 6:
        case 7:
            if (up) return;
            in.mi.dwFlags = e->detail < 6 ? MOUSEEVENTF_WHEEL : MOUSEEVENTF_HWHEEL;
            // Buttons 4 and 5 are up and down, 6 and 7 left and right. Up and right count as
            // positive, so 4 and 7 turn by +WHEEL_DELTA and 5 and 6 by the negative, carried in an
            // unsigned field.
            in.mi.mouseData = static_cast<DWORD>((e->detail == 4 || e->detail == 7) ? WHEEL_DELTA : -WHEEL_DELTA);
            break;
        case 8:
        case 9:
            in.mi.dwFlags = up ? MOUSEEVENTF_XUP : MOUSEEVENTF_XDOWN;
            in.mi.mouseData = e->detail == 8 ? XBUTTON1 : XBUTTON2;
            break;
        // Other buttons have no counterpart and inject nothing, though the move above has been
        // made.
        default: return;
        }
        InjectInput(in, false);
    }

    // --- monitors -------------------------------------------------------------------------

    std::vector<MonitorRec> QueryMonitors() {
        std::vector<MonitorRec> out;
        if (hasRandr) {
            auto cookie = xcb_randr_get_monitors(c, screen->root, 1);
            if (auto* r = xcb_randr_get_monitors_reply(c, cookie, nullptr)) {
                int i = 0;
                for (auto it = xcb_randr_get_monitors_monitors_iterator(r); it.rem; xcb_randr_monitor_info_next(&it)) {
                    const xcb_randr_monitor_info_t* m = it.data;
                    // Skipped entries do not advance i, so handles and device names stay
                    // consecutive.
                    if (m->width == 0 || m->height == 0) continue;
                    MonitorRec rec;
                    rec.handle = reinterpret_cast<HMONITOR>(kFirstMonitor + 2 * static_cast<std::uintptr_t>(i));
                    rec.device = u"\\\\.\\DISPLAY" + Utf8ToUtf16(std::to_string(i + 1));
                    rec.rect = {m->x, m->y, m->x + m->width, m->y + m->height};
                    rec.work = rec.rect;
                    rec.primary = m->primary != 0;
                    out.push_back(rec);
                    ++i;
                }
                std::free(r);
            }
        }
        // Without RandR 1.5, or if no usable monitor was reported, the whole X screen counts as
        // one. The list is therefore never empty, which out[0] below and now[0] in RefreshMonitors
        // rely on.
        if (out.empty()) {
            MonitorRec rec;
            rec.handle = reinterpret_cast<HMONITOR>(kFirstMonitor);
            rec.device = u"\\\\.\\DISPLAY1";
            rec.rect = {0, 0, screen->width_in_pixels, screen->height_in_pixels};
            rec.work = rec.rect;
            out.push_back(rec);
        }
        // If the server names no primary monitor, the first one takes that part.
        if (std::none_of(out.begin(), out.end(), [](const MonitorRec& m) { return m.primary; })) out[0].primary = true;
        // A window manager's work area (of the first desktop) cuts each monitor's.
        auto cookie = xcb_get_property(c, 0, screen->root, netWorkarea, XCB_ATOM_CARDINAL, 0, 4);
        if (auto* r = xcb_get_property_reply(c, cookie, nullptr)) {
            // Four 32-bit values: left, top, width and height. If the property is missing or
            // shorter, work areas stay equal to the monitors.
            if (r->format == 32 && xcb_get_property_value_length(r) >= 16) {
                auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r));
                RECT area{static_cast<LONG>(v[0]), static_cast<LONG>(v[1]), static_cast<LONG>(v[0] + v[2]),
                          static_cast<LONG>(v[1] + v[3])};
                for (auto& m : out) {
                    RECT w{std::max(m.rect.left, area.left), std::max(m.rect.top, area.top),
                           std::min(m.rect.right, area.right), std::min(m.rect.bottom, area.bottom)};
                    // A monitor outside the area keeps its full rectangle: with an area ending at
                    // x = 1920, a second monitor starting there has an empty intersection.
                    if (w.right > w.left && w.bottom > w.top) m.work = w;
                }
            }
            std::free(r);
        }
        return out;
    }

    // Queries the monitors before taking the lock, as that waits for the server, then compares
    // position by position and stores the new list. Windows are told only if a rectangle, a work
    // area or the primary flag differs and announce is set.
    void RefreshMonitors(bool announce) {
        std::vector<MonitorRec> now = QueryMonitors();
        bool changed;
        {
            std::lock_guard<std::mutex> g(lock);
            changed = now.size() != monitors.size();
            for (std::size_t i = 0; !changed && i < now.size(); ++i)
                changed = !SameRect(now[i].rect, monitors[i].rect) || !SameRect(now[i].work, monitors[i].work) ||
                          now[i].primary != monitors[i].primary;
            monitors = now;
        }
        if (!changed || !announce) return;
        RECT primary = now[0].rect;
        for (auto& m : now)
            if (m.primary) primary = m.rect;
        // Width in the low word and height in the high one: 1920 by 1080 gives 0x04380780. The 32
        // sent along is the colour depth in bits.
        const LPARAM size = MAKELONG(static_cast<WORD>(primary.right - primary.left),
                                       static_cast<WORD>(primary.bottom - primary.top));
        // The handles are copied so that the lock is free during the sends. SendNotifyMessageW
        // does not wait for windows of other threads, so the reader is not held up.
        std::vector<HWND> tops;
        {
            std::lock_guard<std::mutex> g(lock);
            for (auto& [h, x] : windows) tops.push_back(h);
        }
        for (HWND h : tops) SendNotifyMessageW(h, kDisplayChange, 32, size);
    }

    // --- windows --------------------------------------------------------------------------

    void SetText(xcb_window_t id, const std::u16string& text) {
        std::string t = Utf8(text);
        // The title goes into both properties: _NET_WM_NAME for window managers that know it and
        // WM_NAME for the others.
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, netWmName, utf8, 8, static_cast<std::uint32_t>(t.size()), t.data());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, utf8, 8, static_cast<std::uint32_t>(t.size()),
                            t.data());
    }

    // WM_TRANSIENT_FOR follows the owner, once the owner has its X window.
    void SetTransientFor(XWin& x, HWND owner) {
        // A null owner, or one without an X window, counts as XCB_NONE and has an earlier property
        // removed.
        auto o = windows.find(owner);
        const xcb_window_t want = owner && o != windows.end() ? o->second.id : XCB_NONE;
        if (want == x.transientFor) return;
        if (want != XCB_NONE)
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, x.id, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1, &want);
        else
            xcb_delete_property(c, x.id, XCB_ATOM_WM_TRANSIENT_FOR);
        x.transientFor = want;
    }

    // Asks for a new place and size and notes the request, so that Configured knows the resulting
    // event as an echo and not as a move made by the user. Needs the backend's lock.
    void Configure(XWin& x, const RECT& r) {
        // X refuses a width or height of 0, so an empty window is asked for with 1.
        const std::uint32_t v[] = {static_cast<std::uint32_t>(r.left), static_cast<std::uint32_t>(r.top),
                                   static_cast<std::uint32_t>(std::max<LONG>(r.right - r.left, 1)),
                                   static_cast<std::uint32_t>(std::max<LONG>(r.bottom - r.top, 1))};
        xcb_configure_window(c, x.id,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
        x.rect = r;
        x.asked.push_back(r);
        // Requests that are overtaken or altered by a window manager may not come back as asked;
        // the bound keeps them from piling up.
        if (x.asked.size() > 32) x.asked.pop_front();
    }

    // Makes the X window with its properties and enters it in the map, still unmapped. Reconcile
    // maps it later, when title, hints and icon are there for a window manager to read. Needs the
    // backend's lock.
    void Create(const TopInfo& t) {
        XWin x;
        x.id = xcb_generate_id(c);
        x.overrideRedirect = t.popup;
        x.rect = t.rect;
        const std::uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK |
                                   (currentCursor != XCB_NONE ? XCB_CW_CURSOR : 0);
        // The values must follow the order of the mask bits, lowest first. The cursor's bit is the
        // highest here, so its value is appended last, and only if the bit is set.
        std::vector<std::uint32_t> values{
            screen->white_pixel, t.popup ? 1u : 0u,
            XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_KEY_PRESS |
                XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_FOCUS_CHANGE};
        if (currentCursor != XCB_NONE) values.push_back(currentCursor);
        // The X window takes the root's visual, which is why Copy can use the one found in Open.
        xcb_create_window(c, XCB_COPY_FROM_PARENT, x.id, screen->root, static_cast<std::int16_t>(t.rect.left),
                          static_cast<std::int16_t>(t.rect.top),
                          static_cast<std::uint16_t>(std::max<LONG>(t.rect.right - t.rect.left, 1)),
                          static_cast<std::uint16_t>(std::max<LONG>(t.rect.bottom - t.rect.top, 1)), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, mask, values.data());
        // WM_CLASS: the instance and the class name, each ending with a zero.
        std::string cls = Utf8(t.cls);
        // The zeros are appended as characters and so count in size(): a class Foo gives the 8
        // bytes of Foo, 0, Foo, 0.
        std::string wmClass = cls + '\0' + cls + '\0';
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, x.id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(wmClass.size()), wmClass.data());
        SetText(x.id, t.text);
        x.text = t.text;
        const std::uint32_t pid = GetCurrentProcessId();
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, x.id, netWmPid, XCB_ATOM_CARDINAL, 32, 1, &pid);
        // Other processes of ours find the window in the window table, not as another client's.
        const std::uint32_t value = ValueOf(t.hwnd);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, x.id, marker, XCB_ATOM_CARDINAL, 32, 1, &value);
        // Having WM_DELETE_WINDOW listed makes a window manager send a message on closing instead
        // of cutting the connection; ClientMessage takes it.
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, x.id, wmProtocols, XCB_ATOM_ATOM, 32, 1, &wmDelete);
        // Motif hints: flags MWM_HINTS_DECORATIONS, no decorations; we draw our own frame.
        const std::uint32_t motif[5] = {2, 0, 0, 0, 0};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, x.id, motifHints, motifHints, 32, 5, motif);
        // WM_NORMAL_HINTS: the place is the program's (USPosition | USSize | PPosition | PSize).
        std::uint32_t hints[18] = {};
        hints[0] = 1 | 2 | 4 | 8;
        hints[1] = static_cast<std::uint32_t>(t.rect.left);
        hints[2] = static_cast<std::uint32_t>(t.rect.top);
        hints[3] = static_cast<std::uint32_t>(t.rect.right - t.rect.left);
        hints[4] = static_cast<std::uint32_t>(t.rect.bottom - t.rect.top);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, x.id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                            hints);
        windows[t.hwnd] = std::move(x);
    }

    // Brings the X windows in line with the top-level windows of the process.
    void Reconcile() {
        // Three stages: copy what is needed under the window system's lock, draw changed icons
        // with neither lock held, then bring the X side up to date under the backend's lock.
        std::vector<TopInfo> tops;
        std::vector<HWND> order;   // top first
        HWND foreground = nullptr, capture = nullptr, menu = nullptr;
        {
            Guard g(Lock());
            const DWORD pid = GetCurrentProcessId();
            auto d = S().windows.find(ValueOf(S().desktop));
            if (d != S().windows.end()) {
                for (HWND h : d->second->children) {
                    Window* w = Find(h);
                    // A window being destroyed is left out, so its X window goes in the loop over
                    // gone windows below although the handle still exists.
                    if (!w || w->pid != pid || w->destroying) continue;
                    TopInfo t;
                    t.hwnd = h;
                    t.rect = w->rect;
                    t.shown = (w->style & WS_VISIBLE) && !(w->style & WS_MINIMIZE);
                    // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME, so both must be tested: a
                    // popup with just a border still counts as one without a caption.
                    t.popup = (w->style & WS_POPUP) && (w->style & WS_CAPTION) != WS_CAPTION;
                    t.text = w->text;
                    t.cls = w->cls ? w->cls->name : std::u16string();
                    t.owner = w->owner;
                    t.shape = X11Shape::Of(w->shape.get());
                    t.smallIcon = ShownIcon(h, false);
                    t.bigIcon = ShownIcon(h, true);
                    tops.push_back(std::move(t));
                    order.push_back(h);
                }
            }
            foreground = Find(S().foreground) ? S().foreground : nullptr;
            capture = CaptureWindow();
            menu = MenuKeyboardWindow();
            // Child windows have no X window of their own, so a capturing child is traced up to
            // its top-level window. A broken chain gives null and so no grab.
            if (capture) {
                Window* w = Find(capture);
                while (w && !IsTopLevel(*w)) w = Find(w->parent);
                capture = w ? w->hwnd : nullptr;
            }
        }
        // The window manager's icons of windows whose icons changed, made before the lock is
        // taken: drawing them takes the drawing's own lock.
        std::map<HWND, std::vector<std::uint32_t>> icons;
        {
            std::vector<const TopInfo*> due;
            {
                std::lock_guard<std::mutex> g(lock);
                for (const TopInfo& t : tops) {
                    auto it = windows.find(t.hwnd);
                    const bool known = it != windows.end();
                    // A new window without icons is not due, as it has no property to set or
                    // delete.
                    if (known ? (it->second.smallIcon != t.smallIcon || it->second.bigIcon != t.bigIcon)
                              : (t.smallIcon || t.bigIcon))
                        due.push_back(&t);
                }
            }
            for (const TopInfo* t : due) {
                // The entry is made even if no icon can be read. The loop below then records the
                // handles; without it the same icons would be due again in each round.
                std::vector<std::uint32_t>& data = icons[t->hwnd];
                AppendNetWmIcon(t->smallIcon, data);
                // Both sizes follow one another in the property; one handle used for both is
                // written once.
                if (t->bigIcon != t->smallIcon) AppendNetWmIcon(t->bigIcon, data);
            }
        }
        // Held to the end of the method, so SurfaceChanged and CursorShape see the map either
        // before the round or after it.
        std::lock_guard<std::mutex> g(lock);
        // Gone windows first.
        for (auto it = windows.begin(); it != windows.end();) {
            bool alive = std::any_of(tops.begin(), tops.end(), [&](const TopInfo& t) { return t.hwnd == it->first; });
            if (alive) {
                ++it;
                continue;
            }
            xcb_destroy_window(c, it->second.id);
            it = windows.erase(it);
        }
        for (const TopInfo& t : tops) {
            auto found = windows.find(t.hwnd);
            if (found == windows.end()) {
                Create(t);
                // Looked up afresh, since Create inserted into the map and the iterator from
                // before pointed at its end.
                found = windows.find(t.hwnd);
            }
            XWin& x = found->second;
            // Create has already stored the rectangle and text, so a new window passes these two
            // tests unchanged; icons, shape and mapping follow here for new and old windows alike.
            if (!SameRect(x.rect, t.rect)) Configure(x, t.rect);
            if (x.text != t.text) {
                SetText(x.id, t.text);
                x.text = t.text;
            }
            if (auto icon = icons.find(t.hwnd); icon != icons.end()) {
                if (icon->second.empty())
                    xcb_delete_property(c, x.id, netWmIcon);
                else
                    xcb_change_property(c, XCB_PROP_MODE_REPLACE, x.id, netWmIcon, XCB_ATOM_CARDINAL, 32,
                                        static_cast<std::uint32_t>(icon->second.size()), icon->second.data());
                x.smallIcon = t.smallIcon;
                x.bigIcon = t.bigIcon;
            }
            if (hasShape && !X11Shape::Same(x.shape, t.shape)) {
                X11Shape::Apply(c, x.id, t.shape);
                x.shape = t.shape;
            }
            if (t.shown != x.mapped) {
                if (t.shown) xcb_map_window(c, x.id);
                else xcb_unmap_window(c, x.id);
                x.mapped = t.shown;
            }
        }
        // A second pass, because an owner may come later in the list than the window it owns and
        // has its X window only now.
        for (const TopInfo& t : tops) SetTransientFor(windows[t.hwnd], t.owner);
        // Stacking as the window system has it.
        std::vector<xcb_window_t> stack;
        // Unmapped windows are left out, so showing or hiding one changes the list and has the
        // order asked for again.
        for (HWND h : order)
            if (auto it = windows.find(h); it != windows.end() && it->second.mapped) stack.push_back(it->second.id);
        if (stack != stacking) {
            // For A, B, C this puts B right below A and C right below B; then A is raised.
            for (std::size_t i = 1; i < stack.size(); ++i) {
                const std::uint32_t v[] = {stack[i - 1], XCB_STACK_MODE_BELOW};
                xcb_configure_window(c, stack[i], XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, v);
            }
            if (!stack.empty()) {
                const std::uint32_t above = XCB_STACK_MODE_ABOVE;
                xcb_configure_window(c, stack[0], XCB_CONFIG_WINDOW_STACK_MODE, &above);
            }
            stacking = stack;
        }
        // The keyboard goes to the foreground window.
        if (foreground != focused) {
            // X refuses the focus to a window that is not viewable. If the foreground window is
            // unmapped, focused stays as it was and a later round tries again.
            auto it = windows.find(foreground);
            if (it != windows.end() && it->second.mapped) {
                xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, it->second.id, XCB_CURRENT_TIME);
                focusAsked.push_back(it->second.id);
                if (focusAsked.size() > 32) focusAsked.pop_front();
                focused = foreground;
            } else if (!foreground) {
                // The server is asked nothing here. Clearing the record lets the next foreground
                // window get the focus even if it is the same one as before.
                focused = nullptr;
            }
        }
        // Capture is a pointer grab on the capturing window's X window.
        if (capture != grabbedFor) {
            auto it = windows.find(capture);
            // If the capturing window is not mapped yet, an older grab is given back and
            // grabbedFor stays different from capture, so a later round tries again.
            if (capture && it != windows.end() && it->second.mapped) {
                const std::uint16_t events = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                             XCB_EVENT_MASK_POINTER_MOTION;
                auto cookie = xcb_grab_pointer(c, 0, it->second.id, events, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                                               XCB_NONE, XCB_NONE, XCB_CURRENT_TIME);
                // The grab's status is not waited for, so grabbedFor records what was asked, not
                // what was granted.
                xcb_discard_reply(c, cookie.sequence);
                grabbedFor = capture;
            } else if (grabbedFor) {
                xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
                grabbedFor = nullptr;
            }
        }
        // A tracked menu holds the keyboard too.
        if (menuGrab) {
            auto it = windows.find(menu);
            // Called in each round, also with XCB_NONE, which gives the keyboard back once no menu
            // is tracked. It follows the pointer grab, so the pointer has been asked for by the
            // time the keyboard is taken.
            menuGrab->Follow(menu && it != windows.end() && it->second.mapped ? it->second.id : XCB_NONE);
        }
        // xcb only queues requests; without the flush they could wait while the reader sleeps.
        xcb_flush(c);
    }

    // Copies part of a window's surface (window coordinates) to its X window. Under the
    // drawing lock, with the backend's lock held.
    void Copy(const XWin& x, cairo_surface_t* image, const RECT& r) {
        // An unmapped window has no pixels on the server to fill; its Expose after mapping brings
        // them.
        if (!x.mapped || r.right <= r.left || r.bottom <= r.top) return;
        const int w = std::max<LONG>(x.rect.right - x.rect.left, 1), h = std::max<LONG>(x.rect.bottom - x.rect.top, 1);
        // Made anew for each copy with the window's present size, so no cairo surface has to be
        // kept in step with resizes.
        cairo_surface_t* target = cairo_xcb_surface_create(c, x.id, visual, w, h);
        // The device belongs to the connection and is shared by its surfaces. One reference is
        // kept for Close to finish.
        if (!cairoDevice) cairoDevice = cairo_device_reference(cairo_surface_get_device(target));
        cairo_t* cr = cairo_create(target);
        // Replaces the target's pixels instead of blending the image over them.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_rectangle(cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
        cairo_clip(cr);
        cairo_surface_flush(image);
        cairo_set_source_surface(cr, image, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(target);
        cairo_surface_destroy(target);
        xcb_flush(c);
    }

    // Repaints the exposed part from the window's surface, without asking the program to paint.
    // The handle is looked up first and the backend's lock released, because the drawing lock has
    // to be taken before it; hence the second lookup, which may find the window gone.
    void Expose(const xcb_expose_event_t* e) {
        HWND hwnd;
        {
            std::lock_guard<std::mutex> g(lock);
            hwnd = HwndOf(e->window);
        }
        if (!hwnd) return;
        gdi_detail::Guard dg(gdi_detail::Lock());
        std::shared_ptr<gdi_detail::Surface> s = gdi_detail::ExistingSurface(hwnd);
        std::lock_guard<std::mutex> g(lock);
        auto it = windows.find(hwnd);
        if (it == windows.end()) return;
        RECT r{e->x, e->y, e->x + e->width, e->y + e->height};
        // Without a surface the window keeps the white background Create gave it.
        if (s) Copy(it->second, s->image, r);
    }

    // Sorts echoes of our own requests from changes made by a window manager or another client. A
    // real change is stored first and then applied on the window's thread, so Reconcile finds the
    // rectangles equal and sends nothing back.
    void Configured(const xcb_configure_notify_event_t* e) {
        HWND hwnd;
        RECT r{e->x, e->y, e->x + e->width, e->y + e->height};
        {
            std::lock_guard<std::mutex> g(lock);
            hwnd = HwndOf(e->window);
            if (!hwnd) return;
            XWin& x = windows[hwnd];
            // Under a reparenting window manager the place comes relative to its frame.
            if (!e->override_redirect && !(e->response_type & 0x80)) {
                auto cookie = xcb_translate_coordinates(c, e->window, screen->root, 0, 0);
                if (auto* t = xcb_translate_coordinates_reply(c, cookie, nullptr)) {
                    r = {t->dst_x, t->dst_y, t->dst_x + e->width, t->dst_y + e->height};
                    std::free(t);
                }
            }
            auto echo = std::find_if(x.asked.begin(), x.asked.end(), [&](const RECT& a) { return SameRect(a, r); });
            if (echo != x.asked.end()) {
                // Earlier requests go with the matching one: if A, B and C were asked for and B is
                // reported, A has been overtaken and C is still to come.
                x.asked.erase(x.asked.begin(), echo + 1);
                return;
            }
            // The server also reports restacking this way, with place and size unchanged.
            if (SameRect(r, x.rect)) return;
            x.rect = r;
        }
        RunOnWindowThread(hwnd, [hwnd, r] {
            SetWindowPos(hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
        });
    }

    void FocusIn(const xcb_focus_in_event_t* e) {
        // A grab moves the focus for its time and back, as the menu's keyboard grab does; the
        // window that owns the keyboard stays the same.
        if (e->mode == XCB_NOTIFY_MODE_GRAB || e->mode == XCB_NOTIFY_MODE_UNGRAB) return;
        // The focus came up from a child of the window, or the window merely lies under the
        // pointer: neither means it was newly given the keyboard.
        if (e->detail == XCB_NOTIFY_DETAIL_INFERIOR || e->detail == XCB_NOTIFY_DETAIL_POINTER) return;
        HWND hwnd;
        {
            std::lock_guard<std::mutex> g(lock);
            hwnd = HwndOf(e->event);
            if (!hwnd) return;
            auto asked = std::find(focusAsked.begin(), focusAsked.end(), e->event);
            if (asked != focusAsked.end()) {
                focusAsked.erase(focusAsked.begin(), asked + 1);
                return;
            }
            // Recorded before the window is activated, so Reconcile finds the new foreground
            // window already focused and does not ask for it again.
            focused = hwnd;
        }
        // Given the keyboard from outside (a window manager, a tool): it becomes the active window.
        // (Losing it to another client leaves the window system's foreground window as it is: the
        // window system has no foreground outside the process.)
        RunOnWindowThread(hwnd, [hwnd] {
            if (GetForegroundWindow() != hwnd) SetForegroundWindow(hwnd);
        });
    }

    // Handles a window manager's close request. It is posted as SC_CLOSE, so the window goes
    // through its usual closing and the program may refuse.
    void ClientMessage(const xcb_client_message_event_t* e) {
        if (e->type != wmProtocols || e->format != 32 || e->data.data32[0] != wmDelete) return;
        HWND hwnd;
        {
            std::lock_guard<std::mutex> g(lock);
            hwnd = HwndOf(e->window);
        }
        if (hwnd) PostMessageW(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
    }

    // An X window destroyed by someone else (xdotool windowclose, a window manager's kill): the
    // window is asked to close; if it stays, it gets a new X window.
    void Destroyed(const xcb_destroy_notify_event_t* e) {
        HWND hwnd;
        {
            std::lock_guard<std::mutex> g(lock);
            hwnd = HwndOf(e->window);
            // Also the way out for X windows Reconcile destroyed itself: they left the map before
            // this event came back.
            if (!hwnd) return;
            windows.erase(hwnd);
            // The list holds the dead id. Emptied, it differs from the next one, and the mapped
            // windows are stacked again.
            stacking.clear();
            // Both records are cleared so that a replacement X window is given the focus and the
            // grab anew.
            if (focused == hwnd) focused = nullptr;
            if (grabbedFor == hwnd) grabbedFor = nullptr;
        }
        PostMessageW(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
        // No Wake is needed: this runs on the reader, and Run looks at the flag before it polls.
        dirty = true;
    }

    // Takes the backend's lock itself, so it must not be called with it held. Open hands it to the
    // parts as a callback.
    bool Ours(xcb_window_t id) {
        std::lock_guard<std::mutex> g(lock);
        return std::any_of(windows.begin(), windows.end(), [&](const auto& w) { return w.second.id == id; });
    }

    // The rest of the screen: events of the root window (about other clients' windows, our hot
    // keys) and of the extensions the parts of their own asked for. True when taken here.
    bool HandleRest(xcb_generic_event_t* e, std::uint8_t type) {
        // The parts are asked before the switch, and the first to return true ends the event's way
        // through here and through Handle.
        if (tray && tray->Event(e, type)) return true;
        if (embed && embed->Event(e, type)) return true;
        if (clipboard && clipboard->Event(e, type)) return true;
        switch (type) {
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE: {
            auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
            // Hot keys are reported on the root. Keys of our own windows return false and reach
            // Key.
            if (k->event != screen->root || !hotKeys) return false;
            hotKeys->Key(k, type == XCB_KEY_RELEASE);
            return true;
        }
        case XCB_DESTROY_NOTIFY: {
            auto* d = reinterpret_cast<xcb_destroy_notify_event_t*>(e);
            // The root hears of its children's end, and so does the destroyed window itself; the
            // latter event goes on to Destroyed.
            if (d->event != screen->root) return false;
            // Ours hear of it through their own structure events.
            if (foreign) foreign->Gone(d->window);
            return true;
        }
        // The rest of the root's children's comings and goings: nothing to do (the foreign
        // windows are read again when asked for).
        case XCB_CONFIGURE_NOTIFY: return reinterpret_cast<xcb_configure_notify_event_t*>(e)->event == screen->root;
        // A creation names the parent where the other events name the window they were reported
        // to.
        case XCB_CREATE_NOTIFY: return reinterpret_cast<xcb_create_notify_event_t*>(e)->parent == screen->root;
        case XCB_MAP_NOTIFY: return reinterpret_cast<xcb_map_notify_event_t*>(e)->event == screen->root;
        case XCB_UNMAP_NOTIFY: return reinterpret_cast<xcb_unmap_notify_event_t*>(e)->event == screen->root;
        case XCB_REPARENT_NOTIFY: return reinterpret_cast<xcb_reparent_notify_event_t*>(e)->event == screen->root;
        case XCB_GRAVITY_NOTIFY: return reinterpret_cast<xcb_gravity_notify_event_t*>(e)->event == screen->root;
        case XCB_CIRCULATE_NOTIFY: return reinterpret_cast<xcb_circulate_notify_event_t*>(e)->event == screen->root;
        case XCB_GE_GENERIC: return hooks && hooks->Event(e);
        default: return false;
        }
    }

    void Handle(xcb_generic_event_t* e) {
        // The top bit marks events sent by clients. Masking it lets them take the same path as the
        // server's own, which close requests from a window manager need.
        const std::uint8_t type = e->response_type & 0x7F;
        if (HandleRest(e, type)) return;
        switch (type) {
        case 0: break;   // an error (a window gone meanwhile): nothing to do
        case XCB_EXPOSE: Expose(reinterpret_cast<xcb_expose_event_t*>(e)); break;
        case XCB_CONFIGURE_NOTIFY: Configured(reinterpret_cast<xcb_configure_notify_event_t*>(e)); break;
        case XCB_MOTION_NOTIFY: {
            auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e);
            MouseTo(m->root_x, m->root_y, m->time);
            break;
        }
        case XCB_BUTTON_PRESS: Button(reinterpret_cast<xcb_button_press_event_t*>(e), false); break;
        // A release has the same layout as a press, so both are read through the press type; the
        // flag tells them apart.
        case XCB_BUTTON_RELEASE: Button(reinterpret_cast<xcb_button_press_event_t*>(e), true); break;
        case XCB_KEY_PRESS: Key(reinterpret_cast<xcb_key_press_event_t*>(e), false); break;
        case XCB_KEY_RELEASE: Key(reinterpret_cast<xcb_key_press_event_t*>(e), true); break;
        case XCB_FOCUS_IN: FocusIn(reinterpret_cast<xcb_focus_in_event_t*>(e)); break;
        case XCB_CLIENT_MESSAGE: ClientMessage(reinterpret_cast<xcb_client_message_event_t*>(e)); break;
        case XCB_DESTROY_NOTIFY: Destroyed(reinterpret_cast<xcb_destroy_notify_event_t*>(e)); break;
        case XCB_PROPERTY_NOTIFY:
            if (reinterpret_cast<xcb_property_notify_event_t*>(e)->atom == netWorkarea) RefreshMonitors(true);
            break;
        default:
            // Extension event numbers are known only at run time and so cannot be case labels.
            if (xkbEvent && type == xkbEvent) XkbEvent(e);
            else if (hasRandr && (type == randrEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randrEvent + XCB_RANDR_NOTIFY))
                RefreshMonitors(true);
            break;
        }
    }

    // The reader's loop: handle the events at hand, then reconcile if something changed, and sleep
    // only when neither is left. It returns on stop, on a broken connection or on a failed poll.
    void Run() {
        const int fd = xcb_get_file_descriptor(c);
        while (!stop) {
            while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
                Handle(e);
                std::free(e);
                // Tested after each event too, so that Close does not have to wait for a long
                // queue to drain.
                if (stop) return;
            }
            if (xcb_connection_has_error(c)) {
                // The server went or the connection broke: the windows stay in their surfaces,
                // nothing is drawn on the screen or read from it any more.
                lost = true;
                return;
            }
            if (dirty.exchange(false)) {
                Reconcile();
                // Comes after Reconcile, when new top-level windows have their X windows; the
                // callback answers 0 for one that has none.
                if (embed) embed->Follow([this](HWND top) {
                    std::lock_guard<std::mutex> g(lock);
                    auto it = windows.find(top);
                    return it != windows.end() ? it->second.id : xcb_window_t{0};
                });
                // Back to the events rather than on to the poll: a reply awaited while reconciling
                // may have brought events into xcb's queue, and the socket would not show them.
                continue;
            }
            pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            // Without hooks the sleep has no time limit. An interrupted poll leaves revents at 0
            // and the loop goes round again.
            if (::poll(p, 2, hooks ? hooks->PollWithin() : -1) < 0 && errno != EINTR) return;
            if (hooks) hooks->Poll();
            if (p[1].revents & POLLIN) {
                std::uint64_t n;
                // Reading resets the counter to 0, so several wakes cost one round. Left unread,
                // it would make the poll return at once from then on.
                ssize_t got = ::read(wakeFd, &n, sizeof n);
                (void)got;
            }
        }
    }
};

// Connects, fills in the shared state and starts the reader last. A failed connection returns null
// with the reason in why, which must then point to a string. Lacking RandR, hooks, keyboard or
// cursor support does not fail the call; the part concerned is left out.
std::shared_ptr<X11Screen> X11Screen::Open(const std::string& display, std::string* why) {
    int number = 0;
    xcb_connection_t* c = xcb_connect(display.c_str(), &number);
    // xcb_connect returns an object even when it fails, so the error must be asked for and the
    // object still disconnected.
    if (int error = xcb_connection_has_error(c)) {
        switch (error) {
        case XCB_CONN_CLOSED_PARSE_ERR: *why = "the display name is not one"; break;
        case XCB_CONN_CLOSED_INVALID_SCREEN: *why = "the display has no such screen"; break;
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: *why = "the server lacks an extension"; break;
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT: *why = "out of memory"; break;
        default: *why = "no X server answers there, or it refused the connection"; break;
        }
        xcb_disconnect(c);
        return nullptr;
    }
    std::shared_ptr<X11Screen> self(new X11Screen);
    self->m = std::make_unique<Impl>();
    // The reader and the callbacks below hold this reference and not the shared pointer, so they
    // do not keep the screen alive; the destructor joins the reader before Impl goes.
    Impl& i = *self->m;
    i.c = c;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // The display name may choose a screen: ":0.1" gives 1, and the list is walked one step.
    for (int n = 0; n < number && it.rem; ++n) xcb_screen_next(&it);
    i.screen = it.data;
    // The screen gives the id of the root's visual, but cairo needs the full record, which is
    // searched for through the depths.
    for (auto d = xcb_screen_allowed_depths_iterator(i.screen); d.rem && !i.visual; xcb_depth_next(&d))
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
            if (v.data->visual_id == i.screen->root_visual) {
                i.visual = v.data;
                break;
            }
    i.wmProtocols = i.Atom("WM_PROTOCOLS");
    i.wmDelete = i.Atom("WM_DELETE_WINDOW");
    i.netWmName = i.Atom("_NET_WM_NAME");
    i.utf8 = i.Atom("UTF8_STRING");
    i.netWmPid = i.Atom("_NET_WM_PID");
    i.motifHints = i.Atom("_MOTIF_WM_HINTS");
    i.netWorkarea = i.Atom("_NET_WORKAREA");
    i.netWmIcon = i.Atom("_NET_WM_ICON");
    auto* randr = static_cast<xcb_extension_t*>(win::detail::ImportedData("xcb_randr_id"));
    if (const xcb_query_extension_reply_t* r = xcb_get_extension_data(c, randr); r && r->present) {
        auto cookie = xcb_randr_query_version(c, 1, 5);
        if (auto* v = xcb_randr_query_version_reply(c, cookie, nullptr)) {
            // The monitor requests came with RandR 1.5. With 1.4 no events are selected, and
            // QueryMonitors takes the whole screen as one monitor.
            i.hasRandr = v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5);
            std::free(v);
        }
        i.randrEvent = r->first_event;
        if (i.hasRandr)
            xcb_randr_select_input(c, i.screen->root,
                                   XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                       XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_PROPERTY |
                                       XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
    }
    // The root's children (other clients' windows come and go) and its properties.
    // (Structure events of the root bring a system tray's MANAGER message.)
    const std::uint32_t rootEvents =
        XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, i.screen->root, XCB_CW_EVENT_MASK, &rootEvents);
    i.marker = i.Atom("_KESTROVA_WINDOW");
    i.hasShape = X11Shape::Supported(c);
    i.hotKeys = std::make_unique<X11HotKeys>(c, i.screen->root);
    i.foreign = std::make_unique<X11Foreign>(c, i.screen->root, [&i](xcb_window_t w) { return i.Ours(w); });
    i.hooks = std::make_unique<X11Hooks>(c, i.screen->root, [&i](xcb_window_t w) {
        if (w != XCB_NONE && i.Ours(w)) return true;
        std::lock_guard<std::mutex> g(i.lock);
        return i.grabbedFor != nullptr;   // a pointer grab brings every event as a core one
    });
    // Run and HandleRest test for null, so without hooks the poll simply has no time limit.
    if (!i.hooks->Start()) i.hooks.reset();
    i.menuGrab = std::make_unique<X11MenuGrab>(c);
    i.tray = std::make_unique<X11Tray>(c, i.screen, number, i.marker);
    i.embed = std::make_unique<X11Embed>(c, i.screen);
    i.clipboard = std::make_unique<X11Clipboard>(c, i.screen);
    i.displayName = display;
    i.SetUpKeyboard();
    // With a null context CursorShape returns early and the windows keep the cursor they inherit.
    if (xcb_cursor_context_new(c, i.screen, &i.cursors) < 0) i.cursors = nullptr;
    // Stored without the lock, as the reader is not running and the screen has not been handed out
    // yet.
    i.monitors = i.QueryMonitors();
    // Non-blocking, so that neither a Wake nor the read in Run can stall its thread.
    i.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    xcb_flush(c);
    // Started once the state above is in place, since events may be handled from this moment on.
    i.reader = std::thread([&i] {
        i.Run();
        i.clipboard->Stop();   // nobody answers a paste any more
        // Set as the last step, so that JoinEndedReader joins a thread that is about to return.
        i.ended = true;
    });
    return self;
}

X11Screen::~X11Screen() { Close(); }

bool X11Screen::Lost() const { return m && m->lost; }

// Joins only a reader whose loop has ended, so it does not block on a working connection. The
// mutex makes it and Close take turns, and joinable() keeps the later one from joining again.
void X11Screen::JoinEndedReader() {
    if (!m || !m->ended) return;
    std::lock_guard<std::mutex> j(m->joining);
    if (m->reader.joinable()) m->reader.join();
}

// The order matters: the flags turn callers away, the reader is woken and joined, cairo lets go of
// the connection, the parts are freed while it is still open, and it is closed last.
void X11Screen::Close() {
    if (!m || !m->c) return;
    m->closed = true;
    // Set before the Wake; a reader woken earlier could still read false and go back to sleep.
    m->stop = true;
    m->Wake();
    {
        std::lock_guard<std::mutex> j(m->joining);
        if (m->reader.joinable()) m->reader.join();
    }
    {
        gdi_detail::Guard dg(gdi_detail::Lock());
        if (m->cairoDevice) {
            // Finished before the disconnect, so that cairo makes no request on a closed
            // connection if a surface still refers to the device.
            cairo_device_finish(m->cairoDevice);
            cairo_device_destroy(m->cairoDevice);
            m->cairoDevice = nullptr;
        }
    }
    m->hooks.reset();
    m->tray.reset();
    m->embed.reset();
    m->clipboard.reset();
    m->menuGrab.reset();
    m->foreign.reset();
    m->hotKeys.reset();
    for (auto& [name, cursor] : m->cursorCache) xcb_free_cursor(m->c, cursor);
    if (m->cursors) xcb_cursor_context_free(m->cursors);
    if (m->keys) xkb_state_unref(m->keys);
    if (m->keymap) xkb_keymap_unref(m->keymap);
    if (m->xkb) xkb_context_unref(m->xkb);
    xcb_disconnect(m->c);
    m->c = nullptr;
    ::close(m->wakeFd);
}

void X11Screen::TrayIcons(const std::vector<TrayIcon>& icons) {
    if (m->Gone() || !m->tray) return;
    m->tray->SetIcons(icons);
}

// The 0 returned for a closed or broken connection stands for no window, as X gives no window that
// id.
std::uint32_t X11Screen::TrayIconWindow(HWND window, UINT id) {
    if (m->Gone() || !m->tray) return 0;
    return m->tray->WindowOf(window, id);
}

std::uint32_t X11Screen::EmbedSocket(HWND child) {
    if (m->Gone() || !m->embed) return 0;
    const std::uint32_t id = m->embed->Open(child);
    WindowsChanged();   // placed by the reader once it has looked at the windows
    return id;
}

void X11Screen::EndEmbed(HWND child) {
    if (!m->Gone() && m->embed) m->embed->Close(child);
}

std::string X11Screen::DisplayName() { return m->displayName; }

void X11Screen::OwnClipboard(const std::u16string& text) {
    if (!m->Gone() && m->clipboard) m->clipboard->Own(Utf16ToUtf8(text));
}

void X11Screen::ClipboardEmptied() {
    if (!m->Gone() && m->clipboard) m->clipboard->GiveUp();
}

// An empty optional means there is no text to be had from the X side, which differs from a text of
// length 0.
std::optional<std::u16string> X11Screen::ClipboardText() {
    if (m->Gone() || !m->clipboard) return std::nullopt;
    auto text = m->clipboard->Foreign();
    if (!text) return std::nullopt;
    return Utf8ToUtf16(*text);
}

// Takes no lock and asks nothing of the server; the work is left to the reader.
void X11Screen::WindowsChanged() {
    if (m->Gone()) return;
    // Only the call that turns the flag from false to true writes to the eventfd: ten changes made
    // before the reader gets there cost one wake.
    if (!m->dirty.exchange(true)) m->Wake();
}

// Copies on the calling thread instead of going through the reader. The caller holds the drawing
// lock, as Copy requires, which keeps the lock order of Expose.
void X11Screen::SurfaceChanged(HWND top, cairo_surface_t* surface, const RECT& rect) {
    if (m->Gone()) return;
    std::lock_guard<std::mutex> g(m->lock);
    auto it = m->windows.find(top);
    // Nothing is lost without an X window: once there is one, its Expose copies from the surface.
    if (it == m->windows.end()) return;
    m->Copy(it->second, surface, rect);
    m->Wake();   // replies cairo read may have left events waiting in the connection
}

void X11Screen::ReadScreen(cairo_surface_t* into, int left, int top) {
    if (m->Gone()) return;
    std::lock_guard<std::mutex> g(m->lock);
    cairo_surface_t* root = cairo_xcb_surface_create(m->c, m->screen->root, m->visual, m->screen->width_in_pixels,
                                                     m->screen->height_in_pixels);
    // Whichever comes first, this or Copy, keeps the reference for Close.
    if (!m->cairoDevice) m->cairoDevice = cairo_device_reference(cairo_surface_get_device(root));
    cairo_t* cr = cairo_create(into);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    // The negative offset shifts the source: with left 100 and top 50, the root's pixel at 100, 50
    // lands on 0, 0.
    cairo_set_source_surface(cr, root, -left, -top);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(root);
    cairo_surface_flush(into);
    m->Wake();
}

// Returns a copy, as the reader may replace the list at any moment. It still answers after the
// connection broke, with the last list known.
std::vector<MonitorRec> X11Screen::Monitors() {
    std::lock_guard<std::mutex> g(m->lock);
    return m->monitors;
}

bool X11Screen::ServerIdleTime(DWORD* milliseconds) {
    if (m->Gone()) return false;
    auto cookie = xcb_screensaver_query_info(m->c, m->screen->root);
    xcb_screensaver_query_info_reply_t* r = xcb_screensaver_query_info_reply(m->c, cookie, nullptr);
    // Waiting for a reply reads the socket and may move events into xcb's queue, where the
    // reader's poll does not see them; the wake sends it to look.
    m->Wake();
    if (!r) return false;
    *milliseconds = r->ms_since_user_input;
    std::free(r);
    return true;
}

// Asks the server, so the place is right over other clients' windows as well, where lastPointer
// may lag behind. On false, point is left untouched.
bool X11Screen::PointerPos(POINT* point) {
    if (m->Gone()) return false;
    auto cookie = xcb_query_pointer(m->c, m->screen->root);
    xcb_query_pointer_reply_t* r = xcb_query_pointer_reply(m->c, cookie, nullptr);
    m->Wake();
    if (!r) return false;
    *point = {r->root_x, r->root_y};
    std::free(r);
    return true;
}

void X11Screen::WarpPointer(POINT point) {
    if (m->Gone()) return;
    {
        // The motion the warp causes is not input.
        std::lock_guard<std::mutex> g(m->lock);
        // Stored before the request goes out, so that it is there when the motion event comes and
        // MouseTo drops that as a repeat.
        m->lastPointer = point;
    }
    xcb_warp_pointer(m->c, XCB_NONE, m->screen->root, 0, 0, 0, 0, static_cast<std::int16_t>(point.x),
                     static_cast<std::int16_t>(point.y));
    xcb_flush(m->c);
}

// Finds the theme's name for a system cursor and sets that X cursor on our windows. It stops early
// if the handle is the same as last time, and sends nothing if the X cursor is already in use.
void X11Screen::CursorShape(HCURSOR cursor) {
    if (m->Gone()) return;
    if (!m->cursors) return;
    // The system cursors by their names in the cursor themes (or the core cursor font).
    struct Named {
        LPCWSTR id;
        const char* name;
    };
    static const Named kNames[] = {
        {IDC_ARROW, "left_ptr"},           {IDC_IBEAM, "xterm"},
        {IDC_WAIT, "watch"},               {IDC_CROSS, "crosshair"},
        {IDC_UPARROW, "sb_up_arrow"},      {IDC_SIZENWSE, "bottom_right_corner"},
        {IDC_SIZENESW, "bottom_left_corner"}, {IDC_SIZEWE, "sb_h_double_arrow"},
        {IDC_SIZENS, "sb_v_double_arrow"}, {IDC_SIZEALL, "fleur"},
        {IDC_NO, "X_cursor"},              {IDC_HAND, "hand2"},
        {IDC_APPSTARTING, "watch"},        {IDC_HELP, "question_arrow"},
    };
    {
        std::lock_guard<std::mutex> g(m->lock);
        if (cursor == m->lastShape) return;
    }
    // A cursor that is not one of the system's is shown as the plain arrow.
    const char* name = "left_ptr";
    // System cursors are shared handles: loading one again gives the same handle, so comparing
    // them is enough.
    for (const Named& n : kNames)
        if (LoadCursorW(nullptr, n.id) == cursor) name = n.name;
    // Taken a second time, since the lookup above calls into the window system and runs without
    // it.
    std::lock_guard<std::mutex> g(m->lock);
    m->lastShape = cursor;
    auto found = m->cursorCache.find(name);
    xcb_cursor_t x = found != m->cursorCache.end() ? found->second : xcb_cursor_load_cursor(m->cursors, name);
    m->cursorCache[name] = x;
    // Different handles can end here: going from IDC_WAIT to IDC_APPSTARTING finds "watch" both
    // times.
    if (x == m->currentCursor) return;
    m->currentCursor = x;
    for (auto& [h, w] : m->windows) xcb_change_window_attributes(m->c, w.id, XCB_CW_CURSOR, &x);
    xcb_flush(m->c);
    m->Wake();
}

// --- the rest of the screen ---

bool X11Screen::GrabHotKey(UINT modifiers, UINT vk) { return m->Gone() || !m->hotKeys || m->hotKeys->Grab(modifiers, vk); }

// Nothing needs giving back once the connection is gone, as the server drops a client's grabs with
// it.
void X11Screen::UngrabHotKey(UINT modifiers, UINT vk) {
    if (!m->Gone() && m->hotKeys) m->hotKeys->Ungrab(modifiers, vk);
}

void X11Screen::RefreshForeign() {
    if (!m->Gone() && m->foreign) m->foreign->Refresh();
}

HWND X11Screen::ForeignFocus() { return !m->Gone() && m->foreign ? m->foreign->Focused() : nullptr; }

void X11Screen::ForeignMessage(DWORD hwnd, UINT message) {
    if (!m->Gone() && m->foreign) m->foreign->Message(hwnd, message);
}

void X11Screen::ForeignForeground(DWORD hwnd) {
    if (!m->Gone() && m->foreign) m->foreign->Foreground(hwnd);
}

}  // namespace win::ui_detail

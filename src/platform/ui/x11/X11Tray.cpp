/*
 * Shows notification icons in the X system tray by giving each a small X window and asking the
 * tray to embed it. SetIcons takes the whole wanted list and creates, updates or destroys windows
 * to match; Paint draws an icon into its window; Event turns X events into repaints, click
 * callbacks and changes of the current tray. The map m_icons ties an owner window and icon id to
 * the X window and its state, and m_lock guards it. That mutex is not recursive, so methods that
 * take it must be called without it, and callbacks run after its release.
 */
#include "platform/ui/x11/X11Tray.h"

#include "platform/ui/window/SystemMetrics.h"

#include "platform/gdi/Gdi.h"
#include "platform/ui/input/InputDefs.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace win::ui_detail {

namespace {

constexpr std::uint32_t kRequestDock = 0;     // SYSTEM_TRAY_REQUEST_DOCK
constexpr std::uint32_t kXembedVersion = 0;
constexpr std::uint32_t kXembedMapped = 1;    // XEMBED_MAPPED
constexpr int kSide = 24;                     // until the tray gives its own size

}  // namespace

X11Tray::X11Tray(xcb_connection_t* c, xcb_screen_t* screen, int screenNumber, xcb_atom_t marker)
    : m_c(c), m_screen(screen), m_marker(marker) {
    // The tray's selection is per screen: screen 0 gives _NET_SYSTEM_TRAY_S0.
    m_selection = Atom(("_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber)).c_str());
    m_manager = Atom("MANAGER");
    m_opcode = Atom("_NET_SYSTEM_TRAY_OPCODE");
    m_xembedInfo = Atom("_XEMBED_INFO");
    // A graphics context works only on drawables of the root and depth it was made for. The icon
    // windows are children of this root and copy its depth, so one context serves them all.
    m_gc = xcb_generate_id(c);
    xcb_create_gc(c, m_gc, screen->root, 0, nullptr);
    m_tray = QueryManager();
}

X11Tray::~X11Tray() {
    std::lock_guard<std::mutex> g(m_lock);
    for (auto& [key, d] : m_icons) xcb_destroy_window(m_c, d.id);
    xcb_free_gc(m_c, m_gc);
    xcb_flush(m_c);
}

xcb_atom_t X11Tray::Atom(const char* name) {
    // The 0 has the server create the atom if it doesn't exist yet, so XCB_NONE comes back only
    // when the request fails.
    auto cookie = xcb_intern_atom(m_c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(m_c, cookie, nullptr);
    xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
}

// The tray's window, watched so its end is heard of.
xcb_window_t X11Tray::QueryManager() {
    auto cookie = xcb_get_selection_owner(m_c, m_selection);
    xcb_get_selection_owner_reply_t* r = xcb_get_selection_owner_reply(m_c, cookie, nullptr);
    xcb_window_t owner = r ? r->owner : XCB_NONE;
    std::free(r);
    if (owner != XCB_NONE) {
        const std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        // Event masks are kept per client, so this leaves the tray's own selection of events
        // alone. The resulting DestroyNotify is what lets Event clear m_tray.
        xcb_change_window_attributes(m_c, owner, XCB_CW_EVENT_MASK, &events);
    }
    return owner;
}

// Reads m_tray without locking, so SetIcons calls it with m_lock held. With no tray present
// nothing is sent.
void X11Tray::Dock(xcb_window_t id) {
    if (!m_tray) return;
    xcb_client_message_event_t m{};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = m_tray;
    m.type = m_opcode;
    m.data.data32[0] = XCB_CURRENT_TIME;
    m.data.data32[1] = kRequestDock;
    m.data.data32[2] = id;
    // With an empty event mask the server delivers the message to the client that created the tray
    // window, whatever events that client selected.
    xcb_send_event(m_c, 0, m_tray, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&m));
}

void X11Tray::SetIcons(const std::vector<TrayIcon>& icons) {
    std::vector<xcb_window_t> repaint;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // The new state is built by moving entries over: an icon still wanted leaves m_icons for
        // this map with its X window and press state intact. Whatever remains in m_icons at the
        // end is no longer wanted. For example, with A and B shown and a list of B and C, B moves,
        // C is created and A is destroyed.
        std::map<Key, Docked> now;
        for (const TrayIcon& t : icons) {
            const Key key{t.window, t.id};
            auto was = m_icons.find(key);
            Docked d;
            if (was != m_icons.end()) {
                d = was->second;
                m_icons.erase(was);
            } else {
                d.id = xcb_generate_id(m_c);
                const std::uint32_t values[] = {m_screen->white_pixel,
                                                XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS |
                                                    XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
                xcb_create_window(m_c, XCB_COPY_FROM_PARENT, d.id, m_screen->root, 0, 0, kSide, kSide, 0,
                                  XCB_WINDOW_CLASS_INPUT_OUTPUT, m_screen->root_visual,
                                  XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
                // Not another program's window to the foreign-window list.
                const std::uint32_t one = 1;
                xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, d.id, m_marker, XCB_ATOM_CARDINAL, 32, 1, &one);
                // The size the tray gives an icon it knows no size of is a pixel: ask for one.
                std::uint32_t hints[18] = {};
                hints[0] = (1u << 4) | (1u << 8);   // PMinSize, PBaseSize
                // WM_NORMAL_HINTS is 18 32-bit values with the flags first; 5 and 6 are the
                // minimum width and height, 15 and 16 the base width and height. Values whose flag
                // is not set are ignored.
                hints[5] = hints[6] = hints[15] = hints[16] = kSide;
                xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, d.id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32,
                                    18, hints);
                d.hidden = !t.hidden;   // forces the XEmbed state below
            }
            if (d.hidden != t.hidden) {
                // The tray maps and unmaps the window as XEmbed's mapped flag says.
                const std::uint32_t info[] = {kXembedVersion, t.hidden ? 0 : kXembedMapped};
                xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, d.id, m_xembedInfo, m_xembedInfo, 32, 2, info);
                if (was == m_icons.end()) Dock(d.id);
            }
            if (d.icon != t.icon) repaint.push_back(d.id);
            d.icon = t.icon;
            d.hidden = t.hidden;
            now[key] = d;
        }
        for (auto& [key, d] : m_icons) xcb_destroy_window(m_c, d.id);
        m_icons = std::move(now);
        xcb_flush(m_c);
    }
    // Painting waits until the lock is released, because Paint takes m_lock itself, first through
    // Find and again before it sends the image.
    for (xcb_window_t id : repaint) Paint(id);
}

// Searches by X window, which is not the map's key, and copies the results out so that callers
// hold nothing inside the map once the lock is gone. On a miss the outputs stay unset.
bool X11Tray::Find(xcb_window_t id, Key* key, HICON* icon) {
    std::lock_guard<std::mutex> g(m_lock);
    for (auto& [k, d] : m_icons)
        if (d.id == id) {
            *key = k;
            *icon = d.icon;
            return true;
        }
    return false;
}

// The icon drawn over white at the window's size, put as an image of the screen's depth.
void X11Tray::Paint(xcb_window_t id) {
    Key key;
    HICON icon = nullptr;
    if (!Find(id, &key, &icon)) return;
    // The size is asked from the server each time, as the tray may have resized the window since
    // it was created. The wait for the reply happens without the lock.
    auto cookie = xcb_get_geometry(m_c, id);
    xcb_get_geometry_reply_t* geo = xcb_get_geometry_reply(m_c, cookie, nullptr);
    if (!geo) return;
    const int w = geo->width, h = geo->height, depth = geo->depth;
    std::free(geo);
    if (depth != 24 && depth != 32) return;   // 32 bits a pixel is all the image path knows
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;   // top-down, as X images are
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap || !bits) {
        if (bitmap) DeleteObject(reinterpret_cast<HGDIOBJ>(bitmap));
        DeleteDC(dc);
        return;
    }
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(bitmap));
    RECT all{0, 0, w, h};
    HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
    FillRect(dc, &all, white);
    DeleteObject(reinterpret_cast<HGDIOBJ>(white));
    // Without an icon the window is simply painted white.
    if (icon) DrawIconEx(dc, 0, 0, icon, w, h, 0, nullptr, DI_NORMAL);
    {
        std::lock_guard<std::mutex> g(m_lock);
        bool still = false;
        // SetIcons may have destroyed the window while the icon was being drawn. Checking and
        // sending under one lock keeps the image request ahead of any later destroy request from
        // there.
        for (auto& [k, d] : m_icons) still = still || d.id == id;
        if (still)
            xcb_put_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, id, m_gc, static_cast<std::uint16_t>(w),
                          static_cast<std::uint16_t>(h), 0, 0, 0, static_cast<std::uint8_t>(depth),
                          static_cast<std::uint32_t>(w * h * 4), static_cast<const std::uint8_t*>(bits));
        xcb_flush(m_c);
    }
    SelectObject(dc, old);
    DeleteObject(reinterpret_cast<HGDIOBJ>(bitmap));
    DeleteDC(dc);
}

bool X11Tray::Event(const xcb_generic_event_t* e, std::uint8_t type) {
    switch (type) {
    case XCB_CLIENT_MESSAGE: {
        auto* m = reinterpret_cast<const xcb_client_message_event_t*>(e);
        // A new selection owner announces itself with MANAGER, naming the selection in the second
        // value; other selections use the same message, so it must match this screen's tray.
        if (m->type != m_manager || m->format != 32 || m->data.data32[1] != m_selection) return false;
        {
            // Only the change of m_tray is locked. The callback below runs unlocked, since one
            // that led back into SetIcons on this thread would lock m_lock twice.
            std::lock_guard<std::mutex> g(m_lock);
            m_tray = QueryManager();
            if (!m_tray) return true;
        }
        // As after a restart of the shell: the owners add their icons again, into this tray.
        if (auto arrived = TheTrayEvents().arrived) arrived();
        return true;
    }
    case XCB_DESTROY_NOTIFY: {
        auto* d = reinterpret_cast<const xcb_destroy_notify_event_t*>(e);
        std::lock_guard<std::mutex> g(m_lock);
        if (d->window == m_tray && d->event == m_tray) {
            m_tray = 0;   // icons stay recorded until another tray comes
            return true;
        }
        for (auto& [k, icon] : m_icons)
            if (icon.id == d->window) return true;
        return false;
    }
    case XCB_EXPOSE: {
        auto* x = reinterpret_cast<const xcb_expose_event_t*>(e);
        Key key;
        HICON icon;
        if (!Find(x->window, &key, &icon)) return false;
        // The count says how many expose events are still to follow. Paint redraws the whole
        // window, so once after the last is enough.
        if (x->count == 0) Paint(x->window);
        return true;
    }
    case XCB_CONFIGURE_NOTIFY:
    case XCB_REPARENT_NOTIFY:
    case XCB_MAP_NOTIFY:
    case XCB_UNMAP_NOTIFY: {
        // The tray sizes, docks and maps the icon's window: nothing to do but to draw again.
        auto* s = reinterpret_cast<const xcb_configure_notify_event_t*>(e);
        Key key;
        HICON icon;
        if (!Find(s->window, &key, &icon)) {
            std::lock_guard<std::mutex> g(m_lock);
            return m_tray && s->window == m_tray;
        }
        // Only a configure event can bring a new size; an area uncovered by mapping is reported by
        // its own expose event.
        if (type == XCB_CONFIGURE_NOTIFY) Paint(s->window);
        return true;
    }
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE: {
        auto* b = reinterpret_cast<const xcb_button_press_event_t*>(e);
        Key key;
        HICON icon;
        if (!Find(b->event, &key, &icon)) return false;
        const bool up = type == XCB_BUTTON_RELEASE;
        UINT message = 0;
        switch (b->detail) {
        // A dock gives presses only: two in time on one icon are its double click.
        case 1: message = up ? WM_LBUTTONUP : (SecondPress(key, b->time) ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN); break;
        case 2: message = up ? WM_MBUTTONUP : WM_MBUTTONDOWN; break;
        case 3: message = up ? WM_RBUTTONUP : WM_RBUTTONDOWN; break;
        // Other buttons, such as the wheel's, are consumed without telling the owner.
        default: return true;
        }
        if (auto click = TheTrayEvents().click) click(key.first, key.second, message);
        return true;
    }
    default: return false;
    }
}

bool X11Tray::SecondPress(const Key& key, xcb_timestamp_t time) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_icons.find(key);
    if (it == m_icons.end()) return false;
    Docked& icon = it->second;
    // A double click uses up both presses. With a limit of 500 ms, presses at 1000, 1300 and 1500
    // give down, double click, down: the second clears pressed, so the third starts a new pair.
    // The timestamps are unsigned, so the difference stays right when the server's clock wraps.
    const bool second = icon.pressed && time - icon.pressTime <= GetDoubleClickTime();
    icon.pressed = !second;
    icon.pressTime = time;
    return second;
}

// Gives 0 for an icon that isn't recorded. The window may exist without being docked, as SetIcons
// creates it even when there is no tray.
xcb_window_t X11Tray::WindowOf(HWND window, UINT id) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_icons.find({window, id});
    return it == m_icons.end() ? 0 : it->second.id;
}

}  // namespace win::ui_detail

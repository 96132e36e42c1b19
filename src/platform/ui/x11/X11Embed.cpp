/*
 * Gives a child HWND an X window of its own, a socket, and lets another client's window be plugged
 * into it by the XEmbed protocol. Open makes the socket on the root, unmapped; Follow later moves
 * it into the top-level's X window, sizes it and maps it. The foreign window arrives as an X
 * event: Event sees it created in or reparented into a socket and hands it to Plug, which sizes
 * it, greets it and has FollowInfo map it. They share m_sockets under m_lock, and calls into the
 * window system are made before that lock is taken.
 */
#include "platform/ui/x11/X11Embed.h"

#include "platform/ui/window/Window.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace win::ui_detail {

namespace {

// The XEmbed messages and flags the embedder uses.
constexpr std::uint32_t kEmbeddedNotify = 0;   // XEMBED_EMBEDDED_NOTIFY
constexpr std::uint32_t kWindowActivate = 1;   // XEMBED_WINDOW_ACTIVATE
constexpr std::uint32_t kFocusIn = 4;          // XEMBED_FOCUS_IN
constexpr std::uint32_t kFocusCurrent = 0;     // XEMBED_FOCUS_CURRENT
constexpr std::uint32_t kMapped = 1;           // XEMBED_MAPPED
constexpr std::uint32_t kVersion = 0;

bool Same(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// X refuses a window of zero width or height, so an empty or inverted span counts as 1: from 40 to
// 40 gives 1, from 40 to 100 gives 60.
std::uint32_t Extent(LONG from, LONG to) { return static_cast<std::uint32_t>(std::max<LONG>(to - from, 1)); }

}  // namespace

X11Embed::X11Embed(xcb_connection_t* c, xcb_screen_t* screen) : m_c(c), m_screen(screen) {
    m_xembed = Atom("_XEMBED");
    m_xembedInfo = Atom("_XEMBED_INFO");
}

X11Embed::~X11Embed() {
    std::lock_guard<std::mutex> g(m_lock);
    for (auto& [hwnd, s] : m_sockets) xcb_destroy_window(m_c, s.id);
    m_sockets.clear();
    xcb_flush(m_c);
}

xcb_atom_t X11Embed::Atom(const char* name) {
    // The 0 lets the server make the atom when no client has named it yet; a failed reply yields
    // XCB_NONE.
    auto cookie = xcb_intern_atom(m_c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(m_c, cookie, nullptr);
    const xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
}

xcb_window_t X11Embed::Open(HWND child) {
    RECT r{};
    if (!IsWindow(child) || !GetWindowRect(child, &r)) return 0;
    std::lock_guard<std::mutex> g(m_lock);
    // A second call for the same child gets the socket it already has. Check and insertion share
    // one hold of the lock, so two threads cannot make two sockets for one child.
    if (auto it = m_sockets.find(child); it != m_sockets.end()) return it->second.id;
    Socket s;
    s.id = xcb_generate_id(m_c);
    // Made on the root, unmapped, until its top-level's X window takes it; override-redirect so
    // that no window manager frames it meanwhile.
    const std::uint32_t values[] = {m_screen->white_pixel, 1u,
                                    XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    // SUBSTRUCTURE_NOTIFY on the socket is what reports a client window created in it, moved into
    // it or destroyed; without it Event would never learn of a plug.
    xcb_create_window(m_c, XCB_COPY_FROM_PARENT, s.id, m_screen->root, 0, 0, static_cast<std::uint16_t>(Extent(r.left, r.right)),
                      static_cast<std::uint16_t>(Extent(r.top, r.bottom)), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      m_screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    // The record starts with what the server was just asked for, the root as parent and the place
    // at 0,0, because Follow sends requests by comparing against it.
    s.parent = m_screen->root;
    s.place = RECT{0, 0, r.right - r.left, r.bottom - r.top};
    m_sockets[child] = s;
    xcb_flush(m_c);
    return s.id;
}

void X11Embed::Close(HWND child) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_sockets.find(child);
    if (it == m_sockets.end()) return;
    xcb_destroy_window(m_c, it->second.id);
    m_sockets.erase(it);
    xcb_flush(m_c);
}

void X11Embed::Follow(const std::function<xcb_window_t(HWND top)>& topWindow) {
    // The handles are copied out so that the lock is free during the window calls and topWindow
    // below, which may take other locks.
    std::vector<HWND> children;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (auto& [hwnd, s] : m_sockets) children.push_back(hwnd);
    }
    for (HWND child : children) {
        RECT r{}, topRect{};
        HWND top = GetAncestor(child, GA_ROOT);
        if (!top || !GetWindowRect(child, &r) || !GetWindowRect(top, &topRect)) continue;
        const bool shown = IsWindowVisible(child) != FALSE;
        const xcb_window_t parent = topWindow(top);
        std::lock_guard<std::mutex> g(m_lock);
        // Looked up again because Close may have dropped the socket while the lock was free.
        auto it = m_sockets.find(child);
        if (it == m_sockets.end()) continue;
        Socket& s = it->second;
        // Screen coordinates become coordinates inside the top-level: a child at 165,110 in a
        // top-level at 100,80 goes to 65,30.
        const RECT place{r.left - topRect.left, r.top - topRect.top, r.right - topRect.left, r.bottom - topRect.top};
        // A parent of 0 leaves the socket where it is, to be tried again on a later call.
        // Reparenting carries the position but not the size, which the comparison below takes care
        // of.
        if (parent && parent != s.parent) {
            xcb_reparent_window(m_c, s.id, parent, static_cast<std::int16_t>(place.left), static_cast<std::int16_t>(place.top));
            s.parent = parent;
        }
        if (!Same(place, s.place)) {
            const std::uint32_t v[] = {static_cast<std::uint32_t>(place.left), static_cast<std::uint32_t>(place.top),
                                       Extent(place.left, place.right), Extent(place.top, place.bottom)};
            xcb_configure_window(m_c, s.id,
                                 XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
            // The plugged window fills the socket from 0,0, where Plug put it, so a move of the
            // socket carries it along and just its size needs sending.
            if (s.client) {
                const std::uint32_t size[] = {Extent(place.left, place.right), Extent(place.top, place.bottom)};
                xcb_configure_window(m_c, s.client, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
            }
            s.place = place;
        }
        // While still on the root the socket stays unmapped even if the child is visible;
        // otherwise it would show as a loose window on the screen.
        const bool map = shown && s.parent != m_screen->root;
        if (map != s.mapped) {
            if (map) xcb_map_window(m_c, s.id);
            else xcb_unmap_window(m_c, s.id);
            s.mapped = map;
        }
    }
    xcb_flush(m_c);
}

void X11Embed::Tell(xcb_window_t client, std::uint32_t message, std::uint32_t detail, std::uint32_t data1,
                    std::uint32_t data2) {
    xcb_client_message_event_t m{};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = client;
    m.type = m_xembed;
    // The five words of an XEmbed message are time, message, detail and two data values. The empty
    // event mask in the send below makes the server deliver it to the client that created the
    // window.
    m.data.data32[0] = XCB_CURRENT_TIME;
    m.data.data32[1] = message;
    m.data.data32[2] = detail;
    m.data.data32[3] = data1;
    m.data.data32[4] = data2;
    xcb_send_event(m_c, 0, client, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&m));
}

void X11Embed::Plug(Socket& s, xcb_window_t client) {
    // Creation and reparenting can both report the same window; a repeat must not greet it twice.
    if (s.client == client) return;
    s.client = client;
    s.clientMapped = false;
    // Selected before FollowInfo reads _XEMBED_INFO, so a change made after that read still
    // arrives as a property event.
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(m_c, client, XCB_CW_EVENT_MASK, &events);
    const std::uint32_t v[] = {0, 0, Extent(s.place.left, s.place.right), Extent(s.place.top, s.place.bottom)};
    xcb_configure_window(m_c, client, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                         v);
    // The socket's id goes along as data1, which tells the client who embeds it.
    Tell(client, kEmbeddedNotify, 0, s.id, kVersion);
    // The page takes the keyboard whenever its window is the focus or holds the pointer.
    Tell(client, kWindowActivate, 0, 0, 0);
    Tell(client, kFocusIn, kFocusCurrent, 0, 0);
    FollowInfo(s);
}

void X11Embed::FollowInfo(Socket& s) {
    if (!s.client) return;
    bool mapped = true;   // a client without the property is shown as it is
    // Reads two 32-bit words, the version and then the flags. Flags of 1 map the client and 0
    // unmaps it; a value that is too short or not of format 32 counts as mapped, like a missing
    // one.
    auto cookie = xcb_get_property(m_c, 0, s.client, m_xembedInfo, XCB_GET_PROPERTY_TYPE_ANY, 0, 2);
    if (auto* r = xcb_get_property_reply(m_c, cookie, nullptr)) {
        if (r->format == 32 && xcb_get_property_value_length(r) >= 8)
            mapped = (static_cast<const std::uint32_t*>(xcb_get_property_value(r))[1] & kMapped) != 0;
        std::free(r);
    }
    // The map request goes out just when the wish differs from the last one sent; Plug resets
    // clientMapped so that a new client starts from unmapped.
    if (mapped != s.clientMapped) {
        if (mapped) xcb_map_window(m_c, s.client);
        else xcb_unmap_window(m_c, s.client);
        s.clientMapped = mapped;
    }
    xcb_flush(m_c);
}

// The result points into m_sockets, so it may be used only while the caller holds m_lock.
X11Embed::Socket* X11Embed::BySocket(xcb_window_t id) {
    for (auto& [hwnd, s] : m_sockets)
        if (s.id == id) return &s;
    return nullptr;
}

// Sockets without a client are skipped, so an id of 0 finds nothing. The lock rule of BySocket
// holds here too.
X11Embed::Socket* X11Embed::ByClient(xcb_window_t id) {
    for (auto& [hwnd, s] : m_sockets)
        if (s.client && s.client == id) return &s;
    return nullptr;
}

bool X11Embed::Event(const xcb_generic_event_t* e, std::uint8_t type) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_sockets.empty()) return false;
    switch (type) {
    case XCB_CREATE_NOTIFY: {
        auto* c = reinterpret_cast<const xcb_create_notify_event_t*>(e);
        Socket* s = BySocket(c->parent);
        if (!s) return false;
        Plug(*s, c->window);
        return true;
    }
    case XCB_REPARENT_NOTIFY: {
        auto* r = reinterpret_cast<const xcb_reparent_notify_event_t*>(e);
        // The socket selects its own structure events as well as its children's, so Follow's
        // reparenting of the socket itself also lands here; it is claimed but plugs nothing.
        if (Socket* s = BySocket(r->event)) {
            if (r->window != s->id) {
                if (r->parent == s->id) Plug(*s, r->window);
                else if (r->window == s->client) s->client = 0;   // taken out of the socket
            }
            return true;
        }
        // The same move seen through the client's own event selection; the socket's copy does the
        // work, so this one is just claimed.
        return ByClient(r->event) != nullptr;
    }
    case XCB_PROPERTY_NOTIFY: {
        auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
        Socket* s = ByClient(p->window);
        if (!s) return false;
        if (p->atom == m_xembedInfo) FollowInfo(*s);
        return true;
    }
    case XCB_DESTROY_NOTIFY: {
        auto* d = reinterpret_cast<const xcb_destroy_notify_event_t*>(e);
        Socket* s = BySocket(d->event);
        if (!s) return ByClient(d->event) != nullptr;
        // Clearing the client stops Follow and FollowInfo from sending requests for a window that
        // no longer exists, and frees the socket for another plug.
        if (d->window == s->client) s->client = 0;
        return true;
    }
    // Map, unmap, configure and gravity events change no state here; they are claimed so that the
    // caller does not take them for its own windows.
    case XCB_MAP_NOTIFY:
        return BySocket(reinterpret_cast<const xcb_map_notify_event_t*>(e)->event) ||
               ByClient(reinterpret_cast<const xcb_map_notify_event_t*>(e)->event);
    case XCB_UNMAP_NOTIFY:
        return BySocket(reinterpret_cast<const xcb_unmap_notify_event_t*>(e)->event) ||
               ByClient(reinterpret_cast<const xcb_unmap_notify_event_t*>(e)->event);
    case XCB_CONFIGURE_NOTIFY:
        return BySocket(reinterpret_cast<const xcb_configure_notify_event_t*>(e)->event) ||
               ByClient(reinterpret_cast<const xcb_configure_notify_event_t*>(e)->event);
    case XCB_GRAVITY_NOTIFY:
        return BySocket(reinterpret_cast<const xcb_gravity_notify_event_t*>(e)->event) != nullptr;
    default: return false;
    }
}

}  // namespace win::ui_detail

/*
 * Mirrors other X clients' top-level windows into the window table and carries close and activate
 * requests back to them. Refresh scans the root's children, gives each accepted one a handle that
 * stays the same across scans, and rewrites the foreign records; Gone drops one between scans.
 * Focused, Message and Foreground translate between handles and X windows through m_known, which
 * is keyed by the root child and also holds the client window inside it. Server round trips are
 * made without m_lock or the window system's lock, and those two are taken one after the other,
 * not nested.
 */
#include "platform/ui/x11/X11Foreign.h"

#include "platform/text/Text.h"
#include "platform/ui/window/SessionTable.h"
#include "platform/ui/window/WindowSystem.h"
#include "platform/ui/window/WindowTable.h"

#include "platform/process/Process.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace win::ui_detail {

namespace {

std::u16string FromUtf8(const std::string& s) { return Utf8ToUtf16(s); }

// Latin-1 (WM_NAME of type STRING) to UTF-16.
std::u16string FromLatin1(const std::string& s) {
    std::u16string out;
    for (unsigned char ch : s) out.push_back(static_cast<char16_t>(ch));
    return out;
}

// One accepted root child during a scan; its entry has no handle until the scan is matched against
// m_known.
struct Seen {
    xcb_window_t frame = 0;
    xcb_window_t client = 0;
    TableEntry entry;
};

}  // namespace

X11Foreign::X11Foreign(xcb_connection_t* c, xcb_window_t root, std::function<bool(xcb_window_t)> ours)
    : m_c(c), m_root(root), m_ours(std::move(ours)) {
    m_pid = Atom("_NET_WM_PID");
    m_netName = Atom("_NET_WM_NAME");
    m_utf8 = Atom("UTF8_STRING");
    m_wmState = Atom("WM_STATE");
    m_protocols = Atom("WM_PROTOCOLS");
    m_delete = Atom("WM_DELETE_WINDOW");
    m_active = Atom("_NET_ACTIVE_WINDOW");
    m_wmCheck = Atom("_NET_SUPPORTING_WM_CHECK");
    m_marker = Atom("_KESTROVA_WINDOW");
}

X11Foreign::~X11Foreign() {
    Guard g(Lock());
    auto& f = Foreigns();
    // A nonzero screenWindow marks the records Refresh put in; the others belong to someone else
    // and stay.
    f.erase(std::remove_if(f.begin(), f.end(), [](const ForeignRecord& r) { return r.screenWindow != 0; }), f.end());
}

xcb_atom_t X11Foreign::Atom(const char* name) {
    auto* r = xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
}

// Returns the raw bytes, at most 4096 since the length is 1024 four-byte units. An empty result
// means the property is absent; one that exists without data comes back as a single zero byte, so
// callers can test presence with empty(). `first` receives the first 32-bit value and is left
// untouched when there is none.
std::string X11Foreign::Property(xcb_window_t w, xcb_atom_t name, xcb_atom_t type, std::uint32_t* first) {
    auto* r = xcb_get_property_reply(m_c, xcb_get_property(m_c, 0, w, name, type, 0, 1024), nullptr);
    std::string out;
    if (r && r->type != XCB_NONE) {
        const int n = xcb_get_property_value_length(r);
        const char* v = static_cast<const char*>(xcb_get_property_value(r));
        out.assign(v, v + n);
        if (first && r->format == 32 && n >= 4) std::memcpy(first, v, 4);
        if (out.empty()) out.push_back('\0');   // there, but empty: still "there"
    }
    std::free(r);
    return out;
}

// A window manager usually wraps the client in a frame and sets WM_STATE on the client, so the
// frame itself is tried first and then its direct children, at one round trip each.
xcb_window_t X11Foreign::ClientOf(xcb_window_t frame) {
    if (!Property(frame, m_wmState, XCB_GET_PROPERTY_TYPE_ANY).empty()) return frame;
    auto* tree = xcb_query_tree_reply(m_c, xcb_query_tree(m_c, frame), nullptr);
    xcb_window_t client = frame;   // no window manager: the root's child is the client's window
    if (tree) {
        const xcb_window_t* kids = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i)
            if (!Property(kids[i], m_wmState, XCB_GET_PROPERTY_TYPE_ANY).empty()) {
                client = kids[i];
                break;
            }
    }
    std::free(tree);
    return client;
}

void X11Foreign::Refresh() {
    // Held for the whole scan, since two overlapping scans could let the older picture overwrite
    // the newer one.
    std::lock_guard<std::mutex> serial(m_refresh);
    auto* tree = xcb_query_tree_reply(m_c, xcb_query_tree(m_c, m_root), nullptr);
    // Without an answer the table keeps what the last scan found.
    if (!tree) return;
    std::vector<xcb_window_t> kids(xcb_query_tree_children(tree), xcb_query_tree_children(tree) + xcb_query_tree_children_length(tree));
    std::free(tree);
    std::reverse(kids.begin(), kids.end());   // top first, as the window table lists
    const DWORD self = GetCurrentProcessId();
    std::vector<Seen> seen;
    for (xcb_window_t frame : kids) {
        if (m_ours(frame)) continue;
        auto* a = xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, frame), nullptr);
        auto* geo = xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, frame), nullptr);
        // A window may vanish between the tree query and these, which leaves a null reply and
        // drops it. Override-redirect windows are typically menus and tooltips, and input-only
        // ones show nothing.
        const bool keep = a && geo && !a->override_redirect && a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
        Seen s;
        if (keep) {
            s.frame = frame;
            s.client = ClientOf(frame);
            s.entry.visible = a->map_state == XCB_MAP_STATE_VIEWABLE;
            // X gives the outer corner but a size without the border, so the border counts twice:
            // x 10, width 200 and border 2 give a right edge of 214.
            s.entry.rect = RECT{geo->x, geo->y, geo->x + geo->width + 2 * geo->border_width,
                                geo->y + geo->height + 2 * geo->border_width};
        }
        std::free(a);
        std::free(geo);
        if (!keep) continue;
        // Windows of the session's own processes are in the window table already.
        if (!Property(s.client, m_marker, XCB_GET_PROPERTY_TYPE_ANY).empty()) continue;
        // Stays 0 for a client that does not state its process.
        std::uint32_t pid = 0;
        Property(s.client, m_pid, XCB_ATOM_CARDINAL, &pid);
        s.entry.pid = pid;
        s.entry.via = self;
        s.entry.foreign = true;
        std::string name = Property(s.client, m_netName, m_utf8);
        if (!name.empty()) {
            // The lone zero byte is Property's sign for a title that is set but empty; it stays
            // empty and does not fall back to WM_NAME.
            if (name == std::string(1, '\0')) name.clear();
            s.entry.title = FromUtf8(name);
        } else {
            name = Property(s.client, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);
            if (name == std::string(1, '\0')) name.clear();
            s.entry.title = FromLatin1(name);
        }
        // WM_CLASS: the instance, then the class, each ending with a zero.
        std::string cls = Property(s.client, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
        // "xterm\0XTerm\0" gives "XTerm": the part after the first zero, cut at the next. A value
        // without a zero is kept whole.
        if (std::size_t zero = cls.find('\0'); zero != std::string::npos) {
            cls = cls.substr(zero + 1);
            cls = cls.substr(0, cls.find('\0'));
        }
        s.entry.className = FromLatin1(cls);
        seen.push_back(std::move(s));
    }
    {
        std::lock_guard<std::mutex> g(m_lock);
        std::map<xcb_window_t, Known> now;
        for (Seen& s : seen) {
            auto it = m_known.find(s.frame);
            // A root child seen before keeps its handle, so handles held by callers survive a
            // refresh; a new one reserves its own. The client is taken afresh, as a window manager
            // may have framed it since.
            Known k = it != m_known.end() ? it->second : Known{SessionTable::ReserveHandles(1), 0};
            k.client = s.client;
            s.entry.hwnd = k.hwnd;
            now[s.frame] = k;
        }
        // Replacing the map forgets the windows this scan did not find.
        m_known = std::move(now);
    }
    // A handle of 0 means none could be reserved, and such a window cannot be listed.
    seen.erase(std::remove_if(seen.begin(), seen.end(), [](const Seen& s) { return s.entry.hwnd == 0; }), seen.end());
    // Taken only now, after the round trips and with m_lock released, so that a slow X server does
    // not hold up the window system.
    Guard g(Lock());
    auto& f = Foreigns();
    std::vector<ForeignRecord> kept;
    for (ForeignRecord& r : f)
        if (!r.screenWindow) kept.push_back(std::move(r));
    for (Seen& s : seen) {
        ForeignRecord r;
        // What reached it before stays recorded.
        auto old = std::find_if(f.begin(), f.end(), [&](const ForeignRecord& o) { return o.entry.hwnd == s.entry.hwnd; });
        if (old != f.end()) r = std::move(*old);
        // The new entry replaces title, place and the rest, while the other fields of the old
        // record are carried over.
        r.entry = s.entry;
        r.screenWindow = s.client;
        kept.push_back(std::move(r));
    }
    f = std::move(kept);
}

void X11Foreign::Gone(xcb_window_t window) {
    DWORD hwnd = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_known.find(window);
        // Windows that are not known root children are ignored, so any destroyed window may be
        // passed in.
        if (it == m_known.end()) return;
        hwnd = it->second.hwnd;
        m_known.erase(it);
    }
    Guard g(Lock());
    auto& f = Foreigns();
    f.erase(std::remove_if(f.begin(), f.end(), [&](const ForeignRecord& r) { return r.screenWindow && r.entry.hwnd == hwnd; }),
            f.end());
}

// A linear search, because the map is keyed by root child and not by handle. The pointer is into
// m_known and is good only under m_lock.
const X11Foreign::Known* X11Foreign::ByHandle(DWORD hwnd, xcb_window_t* frame) {
    for (auto& [f, k] : m_known)
        if (k.hwnd == hwnd) {
            *frame = f;
            return &k;
        }
    return nullptr;
}

HWND X11Foreign::Focused() {
    auto* r = xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr);
    xcb_window_t w = r ? r->focus : XCB_NONE;
    std::free(r);
    if (w == XCB_NONE || w == XCB_INPUT_FOCUS_POINTER_ROOT || w == m_root) return nullptr;
    // Up to the root's child it is in.
    for (int depth = 0; depth < 64; ++depth) {
        auto* t = xcb_query_tree_reply(m_c, xcb_query_tree(m_c, w), nullptr);
        if (!t) return nullptr;
        const xcb_window_t parent = t->parent;
        std::free(t);
        if (parent == m_root || parent == XCB_NONE) break;
        w = parent;
    }
    if (m_ours(w)) return nullptr;
    // A miss can mean a window newer than the last scan, so one Refresh is made and the lookup
    // repeated. The lock is released first because Refresh takes it too.
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            std::lock_guard<std::mutex> g(m_lock);
            auto it = m_known.find(w);
            if (it != m_known.end()) return HandleOf(it->second.hwnd);
        }
        if (attempt == 0) Refresh();
    }
    return nullptr;
}

void X11Foreign::Message(DWORD hwnd, UINT message) {
    constexpr UINT kClose = 0x0010;   // WM_CLOSE
    if (message != kClose) return;
    xcb_window_t client = 0, frame = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // The id is copied out under the lock and used after it; k itself must not outlive this
        // block.
        if (const Known* k = ByHandle(hwnd, &frame)) client = k->client;
    }
    if (!client) return;
    // What a window manager's close button sends.
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = client;
    e.type = m_protocols;
    // This asks and does not force: the client may prompt or refuse, so the record stays until
    // Gone or a later Refresh removes it.
    e.data.data32[0] = m_delete;
    e.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(m_c, 0, client, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
    xcb_flush(m_c);
}

void X11Foreign::Foreground(DWORD hwnd) {
    xcb_window_t client = 0, frame = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (const Known* k = ByHandle(hwnd, &frame)) client = k->client;
    }
    if (!client) return;
    // Stays 0 when the root lacks the property, which is taken as no window manager running.
    std::uint32_t manager = 0;
    Property(m_root, m_wmCheck, XCB_ATOM_WINDOW, &manager);
    if (manager) {
        // A window manager decides: it is asked as a pager would (source indication 2).
        xcb_client_message_event_t e{};
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = client;
        e.type = m_active;
        e.data.data32[0] = 2;
        e.data.data32[1] = XCB_CURRENT_TIME;
        // Sent to the root with the substructure masks, because that is where a window manager
        // listens; the window to activate is named inside the event.
        xcb_send_event(m_c, 0, m_root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&e));
    } else {
        // Stacking order is among the root's children, so the frame is raised, while the keyboard
        // goes to the client inside it. FOCUS_PARENT passes the focus to the parent if the client
        // stops being viewable.
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(m_c, frame, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_set_input_focus(m_c, XCB_INPUT_FOCUS_PARENT, client, XCB_CURRENT_TIME);
    }
    xcb_flush(m_c);
}

}  // namespace win::ui_detail

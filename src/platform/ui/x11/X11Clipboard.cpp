/*
 * Shares clipboard text with other X clients through the CLIPBOARD selection. A small unmapped
 * window acts as owner when text is offered and as the place where another client's answer is
 * delivered. Callers change the state and send requests from their own threads, while the reader
 * thread passes in events that answer requests, note a lost selection or wake a caller waiting for
 * text. The mutex covers the text, the ownership flag and the reply state shared between them.
 */
#include "platform/ui/x11/X11Clipboard.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace win::ui_detail {

namespace {

// Creates the atom if the server doesn't have it yet. A failed reply gives XCB_NONE, and freeing a
// null reply does nothing.
xcb_atom_t Intern(xcb_connection_t* c, const char* name) {
    auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, cookie, nullptr);
    xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
}

// How long another client has to answer before its text counts as not there.
constexpr auto kAnswerBound = std::chrono::seconds(2);

}  // namespace

X11Clipboard::X11Clipboard(xcb_connection_t* c, xcb_screen_t* screen) : m_c(c) {
    m_clipboard = Intern(c, "CLIPBOARD");
    m_targets = Intern(c, "TARGETS");
    m_utf8 = Intern(c, "UTF8_STRING");
    m_property = Intern(c, "_KESTROVA_CLIPBOARD");
    m_window = xcb_generate_id(c);
    // Makes the server report changes to this window's properties; Event recognises those reports
    // as ours.
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, m_window, screen->root, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
}

X11Clipboard::~X11Clipboard() { xcb_destroy_window(m_c, m_window); }

void X11Clipboard::Own(const std::string& utf8) {
    {
        // The text is in place before ownership is claimed, so a request that arrives right after
        // the claim finds it.
        std::lock_guard<std::mutex> g(m_lock);
        m_text = utf8;
        m_owned = true;
    }
    xcb_set_selection_owner(m_c, m_window, m_clipboard, XCB_CURRENT_TIME);
    xcb_flush(m_c);
}

void X11Clipboard::GiveUp() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Without this return, the call below would take the selection away from whichever client
        // owns it by now.
        if (!m_owned) return;
        m_owned = false;
        m_text.clear();
    }
    xcb_set_selection_owner(m_c, XCB_NONE, m_clipboard, XCB_CURRENT_TIME);
    xcb_flush(m_c);
}

std::optional<std::string> X11Clipboard::Foreign() {
    xcb_get_selection_owner_reply_t* o =
        xcb_get_selection_owner_reply(m_c, xcb_get_selection_owner(m_c, m_clipboard), nullptr);
    const xcb_window_t owner = o ? o->owner : XCB_NONE;
    std::free(o);
    if (owner == XCB_NONE || owner == m_window) return std::nullopt;
    std::unique_lock<std::mutex> g(m_lock);
    if (m_stopped) return std::nullopt;
    // Counted before the request goes out, so even a very quick answer is noticed: if the count
    // was 4, the notification makes it 5 and the wait ends. Waiting releases the lock, which lets
    // the reader thread record the answer.
    const std::uint64_t before = m_replies;
    xcb_convert_selection(m_c, m_window, m_clipboard, m_utf8, m_property, XCB_CURRENT_TIME);
    xcb_flush(m_c);
    // The reader thread hears the SelectionNotify.
    if (!m_changed.wait_for(g, kAnswerBound, [&] { return m_replies != before || m_stopped; }) || m_stopped ||
        !m_replyOk)
        return std::nullopt;
    // The server round trip below needs no shared state, so the reader thread isn't held up by it.
    g.unlock();
    xcb_get_property_reply_t* p = xcb_get_property_reply(
        m_c, xcb_get_property(m_c, 1, m_window, m_property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 24), nullptr);
    std::optional<std::string> text;
    // Anything but 8-bit UTF8_STRING data counts as no text, which also covers an INCR transfer.
    // An empty property of the right type still gives an empty string.
    if (p && p->type == m_utf8 && p->format == 8)
        text.emplace(static_cast<const char*>(xcb_get_property_value(p)),
                     static_cast<std::size_t>(xcb_get_property_value_length(p)));
    std::free(p);
    return text;
}

void X11Clipboard::Answer(const xcb_selection_request_event_t* r) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = r->time;
    n.requestor = r->requestor;
    n.selection = r->selection;
    n.target = r->target;
    // An old client names no property: the target is the property then.
    n.property = r->property != XCB_NONE ? r->property : r->target;
    bool answered = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_owned && r->selection == m_clipboard && r->owner == m_window) {
            if (r->target == m_targets) {
                const xcb_atom_t targets[] = {m_targets, m_utf8};
                // The data must be on the requestor's window before the notification goes out,
                // since the notification tells it to read the property.
                xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, r->requestor, n.property, XCB_ATOM_ATOM, 32, 2,
                                    targets);
                answered = true;
            } else if (r->target == m_utf8) {
                xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, r->requestor, n.property, m_utf8, 8,
                                    static_cast<std::uint32_t>(m_text.size()), m_text.data());
                answered = true;
            }
        }
    }
    // A refusal is sent too, with no property named, so the requestor isn't left waiting for an
    // answer.
    if (!answered) n.property = XCB_NONE;
    xcb_send_event(m_c, 0, r->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(m_c);
}

bool X11Clipboard::Event(const xcb_generic_event_t* e, std::uint8_t type) {
    switch (type) {
    case XCB_SELECTION_REQUEST: {
        auto* r = reinterpret_cast<const xcb_selection_request_event_t*>(e);
        if (r->owner != m_window) return false;
        Answer(r);
        return true;
    }
    case XCB_SELECTION_CLEAR: {
        auto* c = reinterpret_cast<const xcb_selection_clear_event_t*>(e);
        if (c->owner != m_window) return false;
        std::lock_guard<std::mutex> g(m_lock);
        if (c->selection == m_clipboard) m_owned = false;
        return true;
    }
    case XCB_SELECTION_NOTIFY: {
        auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(e);
        if (n->requestor != m_window) return false;
        {
            std::lock_guard<std::mutex> g(m_lock);
            // Refusals count as well, so a caller stops waiting at once instead of using up the
            // whole bound.
            ++m_replies;
            m_replyOk = n->property != XCB_NONE;
        }
        m_changed.notify_all();
        return true;
    }
    case XCB_PROPERTY_NOTIFY:
        // Nothing to do for these; claiming them just keeps them from being handled elsewhere.
        return reinterpret_cast<const xcb_property_notify_event_t*>(e)->window == m_window;
    default:
        return false;
    }
}

void X11Clipboard::Stop() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Set under the lock, so a caller can't check the flag, miss the wake-up and then sleep
        // on.
        m_stopped = true;
    }
    m_changed.notify_all();
}

}  // namespace win::ui_detail

// kes_htmlhost: the page program of the browser control. It shows one page with WebKitGTK in an
// offscreen GTK window and talks to the control over the socket it inherits (see
// platform/com/HtmlHostProtocol.h): the control's requests come in; navigations (waiting for the
// control's decision), finished documents, titles, script dialogs (waiting for the answer),
// certificate problems, new-window requests and the page's pictures (shared memory) go out.
// Given an X window to plug into (the control's socket on a screen), the page shows there
// instead (XEmbed) and takes its pointer and keys directly; no pictures are sent then.
//
//   kes_htmlhost --socket=FD [--width=N --height=N] [--ca-file=PATH] [--ignore-certificate-errors]
//                [--no-scroll-bars] [--plug=XID]
#include "platform/com/HtmlHostProtocol.h"

#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>

#include <glib-unix.h>
#include <sys/mman.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

using win::htmlhost::Frame;
using win::htmlhost::Kind;

// State of the one page this process shows, shared by main and the GTK callbacks without a lock
// because they run on the same main loop. main fills the options before GTK starts and frees the
// objects once the loop has ended.
struct Host {
    int socket = -1;
    int width = 800;
    int height = 600;
    std::string caFile;
    bool ignoreCertificates = false;
    bool noScrollBars = false;
    unsigned long plugInto = 0;   // the socket's X window; 0: offscreen, with pictures

    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    GTlsDatabase* extraAuthorities = nullptr;
    win::htmlhost::Reader reader;

    // One counter serves both maps below, so a decision and a dialog waiting side by side get
    // different numbers. It starts at 1, which leaves 0, the result of parsing a non-number,
    // without a match.
    unsigned nextId = 1;
    // Navigations WebKit is holding until a Decide request names their id. Each entry owns one
    // reference, given up in Handle or at the end of main.
    std::map<unsigned, WebKitPolicyDecision*> decisions;
    // Alerts and confirms still open in the page; each entry owns one reference until DialogAnswer
    // arrives or main ends.
    std::map<unsigned, WebKitScriptDialog*> dialogs;
    // Source id of the pending picture; 0 means none is scheduled, which is what SchedulePicture
    // tests.
    guint pictureTimer = 0;
    // Memory file reused for one picture after another, -1 until the first one is drawn;
    // pictureSize is the length it was last set to.
    int pictureFd = -1;
    std::size_t pictureSize = 0;
    // Set before the loop is told to stop. It keeps Tell from stopping it twice, ends the frame
    // loop in OnSocket and lets main skip a loop that has nothing to run for.
    bool quitting = false;
    bool loadFailed = false;  // the current load failed: its end is no finished document
};

// The callbacks reach the state through this object; their user data pointer carries something
// only for the asynchronous calls.
Host g_host;

// Sends one message to the control, with a file descriptor when there is one to pass. A failed
// send ends the program, except while it is already quitting, so callers need not check the
// result.
void Tell(Kind kind, const std::vector<std::string>& fields, int fd = -1) {
    if (!win::htmlhost::Send(g_host.socket, kind, fields, fd) && !g_host.quitting) {
        g_host.quitting = true;  // the control is gone: nothing is left to show the page to
        gtk_main_quit();
    }
}

// Turns the null that GLib and WebKit return for a missing string into an empty field, since
// building a std::string from null is undefined.
std::string Text(const char* s) { return s ? s : ""; }

// The page's picture into a shared block the control maps; sent a short while after the last
// change so that a burst of damage makes one picture.
gboolean SendPicture(gpointer) {
    // Cleared first, so damage arriving after this picture can schedule the next one, whichever
    // return is taken below.
    g_host.pictureTimer = 0;
    if (g_host.plugInto) return G_SOURCE_REMOVE;   // shown in the socket itself
    // The offscreen window may have no surface yet; then nothing is sent, and later damage asks
    // again.
    cairo_surface_t* drawn = gtk_offscreen_window_get_surface(GTK_OFFSCREEN_WINDOW(g_host.window));
    if (!drawn) return G_SOURCE_REMOVE;
    const int w = g_host.width, h = g_host.height;
    // Cairo picks the row length: a width of 800 gives 3200 bytes at four bytes a pixel, and 600
    // rows make 1,920,000 bytes.
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, w);
    const std::size_t size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(h);
    if (g_host.pictureFd < 0) g_host.pictureFd = memfd_create("kes-htmlhost-picture", MFD_CLOEXEC);
    if (g_host.pictureFd < 0) return G_SOURCE_REMOVE;
    // The length is compared, not the shape. Going from 800x600 to 600x800 keeps 1,920,000 bytes
    // and skips the resize, which is why width, height and stride travel with each picture.
    if (size != g_host.pictureSize) {
        if (ftruncate(g_host.pictureFd, static_cast<off_t>(size)) != 0) return G_SOURCE_REMOVE;
        g_host.pictureSize = size;
    }
    // Mapped just for the drawing below; the descriptor stays open and is what the control
    // receives.
    void* pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, g_host.pictureFd, 0);
    if (pixels == MAP_FAILED) return G_SOURCE_REMOVE;
    cairo_surface_t* image = cairo_image_surface_create_for_data(static_cast<unsigned char*>(pixels),
                                                                 CAIRO_FORMAT_ARGB32, w, h, stride);
    cairo_t* cr = cairo_create(image);
    // The block still holds the previous picture, so it is painted white first; otherwise
    // transparent parts of the page would let the old pixels through.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_surface(cr, drawn, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    // Cairo must have finished with the pixels before munmap takes them away, hence flush,
    // destroy, unmap in this order.
    cairo_surface_flush(image);
    cairo_surface_destroy(image);
    munmap(pixels, size);
    Tell(Kind::Picture, {std::to_string(w), std::to_string(h), std::to_string(stride)}, g_host.pictureFd);
    return G_SOURCE_REMOVE;
}

// Starts the 30 ms wait unless one is running. Damage at 0, 10 and 25 ms therefore ends in a
// single picture at about 30 ms, and steady damage cannot push it back.
void SchedulePicture() {
    if (g_host.pictureTimer == 0) g_host.pictureTimer = g_timeout_add(30, SendPicture, nullptr);
}

// Returning FALSE lets GTK go on with its own handling of the damage.
gboolean OnDamage(GtkWidget*, GdkEvent*, gpointer) {
    SchedulePicture();
    return FALSE;
}

// Sorts WebKit's questions three ways: a new window is reported and refused at once, a navigation
// is parked until the control answers, and the rest falls through to WebKit.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        Tell(Kind::NewWindow, {Text(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))});
        webkit_policy_decision_ignore(decision);  // new windows are refused
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;  // responses: WebKit's own handling
    WebKitNavigationPolicyDecision* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const std::string url = Text(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    // A navigation that names no target frame is reported as one of the main frame.
    const bool mainFrame = webkit_navigation_action_get_frame_name(action) == nullptr;
    const unsigned id = g_host.nextId++;
    // The added reference, together with returning TRUE, lets WebKit wait for an answer after this
    // handler has returned. Decide in Handle uses or ignores the decision and drops the reference.
    g_host.decisions[id] = WEBKIT_POLICY_DECISION(g_object_ref(decision));
    Tell(Kind::BeforeNavigate, {std::to_string(id), url, mainFrame ? "1" : "0"});
    return TRUE;  // answered when the control has decided
}

// Carries the address from OnLoadChanged to OnDocumentTitle, which deletes it. It is taken when
// the load ends, because the view may be on another page by the time the script answers.
struct FinishedDocument {
    std::string url;
};

// The view's title property can lag behind the finished load; the document's own is read.
void OnDocumentTitle(GObject* object, GAsyncResult* result, gpointer data) {
    FinishedDocument* done = static_cast<FinishedDocument*>(data);
    std::string title;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
    // A failed script or a title that is no string falls back to the view's property, so the
    // Document message is sent in either case.
    if (value && jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        title = Text(text);
        g_free(text);
    } else {
        title = Text(webkit_web_view_get_title(WEBKIT_WEB_VIEW(object)));
    }
    if (value) g_object_unref(value);
    Tell(Kind::Document, {done->url, title});
    delete done;
}

// Start clears the failure mark and finish acts on it. A good load asks the document for its
// title, and OnDocumentTitle then reports it; the Document message thus comes later than this
// signal.
void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_STARTED) g_host.loadFailed = false;
    if (event != WEBKIT_LOAD_FINISHED) return;
    // WebKit signals the finish of a failed load too. Only a fresh picture is due then, as the
    // failure handler has dealt with the rest.
    if (g_host.loadFailed) {
        SchedulePicture();
        return;
    }
    static const char kTitle[] = "document.title";
    webkit_web_view_evaluate_javascript(view, kTitle, -1, nullptr, nullptr, nullptr, OnDocumentTitle,
                                        new FinishedDocument{Text(webkit_web_view_get_uri(view))});
    SchedulePicture();
}

// Cancelled and policy-interrupted loads are swallowed without a message. For other errors
// loadFailed is set here, before the finish signal comes, so that OnLoadChanged reports no
// document.
gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return TRUE;  // a cancelled navigation: the control knows
    g_host.loadFailed = true;
    Tell(Kind::LoadFailed, {Text(uri), Text(error ? error->message : nullptr)});
    return TRUE;  // no error page: the last document stays shown
}

// Runs on each change of the title property, independently of the Document message; a missing
// title goes out as an empty field.
void OnTitle(GObject*, GParamSpec*, gpointer) { Tell(Kind::Title, {Text(webkit_web_view_get_title(g_host.view))}); }

// The certificate failed the system store; it is taken when the control's CA file vouches for
// the chain and the host name, and the page is loaded again. Otherwise the page stays unloaded.
gboolean OnTlsErrors(WebKitWebView*, gchar* uri, GTlsCertificate* certificate, GTlsCertificateFlags errors,
                     gpointer) {
    // Without a usable CA file there is no second opinion, and the problem goes straight to the
    // control.
    if (g_host.extraAuthorities && certificate) {
        GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
        const char* host = parsed ? g_uri_get_host(parsed) : nullptr;
        if (host) {
            // The verification compares the host name; the port merely completes the address
            // object.
            GSocketConnectable* identity = g_network_address_new(host, 443);
            const GTlsCertificateFlags left = g_tls_database_verify_chain(
                g_host.extraAuthorities, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity, nullptr,
                G_TLS_DATABASE_VERIFY_NONE, nullptr, nullptr);
            g_object_unref(identity);
            // Zero flags mean that the second check found nothing wrong with chain or name. Any
            // flag left over leads to the CertificateProblem message below.
            if (left == 0) {
                // The exception has to be on record before the reload, or the same certificate
                // would fail again and bring the page back here.
                webkit_web_context_allow_tls_certificate_for_host(g_host.context, certificate, host);
                // Marks the failed attempt so that its finish is not reported as a document; the
                // start of the reload clears the mark.
                g_host.loadFailed = true;
                // Loaded again once this failed load has ended.
                g_idle_add(
                    [](gpointer data) -> gboolean {
                        // This is a private copy of the address, made because the signal's string
                        // need not outlive the handler; it is freed once the load has been
                        // requested.
                        char* again = static_cast<char*>(data);
                        webkit_web_view_load_uri(g_host.view, again);
                        g_free(again);
                        return G_SOURCE_REMOVE;
                    },
                    g_strdup(uri));
                // host points into parsed, so the address is released only after its last use.
                g_uri_unref(parsed);
                return TRUE;
            }
        }
        if (parsed) g_uri_unref(parsed);
    }
    g_host.loadFailed = true;
    // The flags sent are those of the first check against the system store, as a decimal number.
    Tell(Kind::CertificateProblem, {Text(uri), std::to_string(static_cast<unsigned>(errors))});
    return TRUE;
}

// Alerts and confirms are parked under an id and passed to the control; the TRUE returned keeps
// WebKit from showing its own dialog.
gboolean OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) {
        return TRUE;  // prompts and leave-page questions: dismissed (nothing to ask them with)
    }
    const unsigned id = g_host.nextId++;
    // Holding a reference keeps the dialog open past this handler. DialogAnswer closes it and
    // gives the reference back.
    g_host.dialogs[id] = webkit_script_dialog_ref(dialog);
    Tell(Kind::Dialog, {std::to_string(id), type == WEBKIT_SCRIPT_DIALOG_ALERT ? "alert" : "confirm",
                        Text(webkit_script_dialog_get_message(dialog))});
    return TRUE;  // closed when the control answers; the page's script waits meanwhile
}

gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // the control shows or suppresses the menu itself
}

// Reports the wanted address like the new-window case of OnDecidePolicy. Returning null means that
// no second view is made.
GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    Tell(Kind::NewWindow, {Text(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))});
    return nullptr;
}

// The control's own id for a script, kept as text and echoed unchanged in the result; OnScriptDone
// deletes it.
struct ScriptCall {
    std::string id;
};

// Sends one ScriptResult per call: an error with its message when the script gave no value, the
// text when it gave a string, and an empty "none" for other values. A script yielding 42 is
// answered with "none", not "42".
void OnScriptDone(GObject* object, GAsyncResult* result, gpointer data) {
    ScriptCall* call = static_cast<ScriptCall*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
    if (!value) {
        Tell(Kind::ScriptResult, {call->id, "error", Text(error ? error->message : nullptr)});
        if (error) g_error_free(error);
    } else {
        if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            Tell(Kind::ScriptResult, {call->id, "string", Text(text)});
            g_free(text);
        } else {
            Tell(Kind::ScriptResult, {call->id, "none", ""});
        }
        g_object_unref(value);
    }
    delete call;
}

// Carries out one request of the control. Kinds not listed are ignored, and answers with an
// unknown id do nothing.
void Handle(const Frame& f) {
    switch (f.kind) {
    case Kind::Navigate: webkit_web_view_load_uri(g_host.view, f.Field(0).c_str()); break;
    // An empty second field means the page has no base address, which WebKit expects as null.
    case Kind::LoadHtml:
        webkit_web_view_load_html(g_host.view, f.Field(0).c_str(), f.Field(1).empty() ? nullptr : f.Field(1).c_str());
        break;
    case Kind::Stop: webkit_web_view_stop_loading(g_host.view); break;
    case Kind::Quit:
        g_host.quitting = true;
        gtk_main_quit();
        break;
    case Kind::RunScript: {
        auto* call = new ScriptCall{f.Field(0)};
        // The length is passed along, so the script need not end at a null character.
        const std::string& script = f.Field(1);
        webkit_web_view_evaluate_javascript(g_host.view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, OnScriptDone, call);
        break;
    }
    // Ends a navigation parked by OnDecidePolicy: "1" lets it go on, anything else drops it. A
    // repeated answer finds no entry, since the first one erased it.
    case Kind::Decide: {
        auto it = g_host.decisions.find(static_cast<unsigned>(std::strtoul(f.Field(0).c_str(), nullptr, 10)));
        if (it == g_host.decisions.end()) break;
        if (f.Field(1) == "1")
            webkit_policy_decision_use(it->second);
        else
            webkit_policy_decision_ignore(it->second);
        g_object_unref(it->second);
        g_host.decisions.erase(it);
        break;
    }
    // A confirm gets its result before the close, because closing lets the page's script continue
    // with it. An alert has no result, so it is just closed.
    case Kind::DialogAnswer: {
        auto it = g_host.dialogs.find(static_cast<unsigned>(std::strtoul(f.Field(0).c_str(), nullptr, 10)));
        if (it == g_host.dialogs.end()) break;
        if (webkit_script_dialog_get_dialog_type(it->second) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
            webkit_script_dialog_confirm_set_confirmed(it->second, f.Field(1) == "1");
        webkit_script_dialog_close(it->second);
        webkit_script_dialog_unref(it->second);
        g_host.dialogs.erase(it);
        break;
    }
    case Kind::Resize: {
        const int w = std::atoi(f.Field(0).c_str()), h = std::atoi(f.Field(1).c_str());
        // Text that is no number parses as 0 and is refused here with the other bad sizes. The
        // upper bound limits a picture to 16384 x 4 x 16384 bytes, 1 GiB.
        if (w > 0 && h > 0 && w <= 16384 && h <= 16384) {
            g_host.width = w;
            g_host.height = h;
            gtk_widget_set_size_request(GTK_WIDGET(g_host.view), w, h);
            if (!g_host.plugInto) gtk_window_resize(GTK_WINDOW(g_host.window), w, h);  // a plug is sized by its socket
            SchedulePicture();
        }
        break;
    }
    // Replays a key in the page. Field 0 is the control's token, field 1 the GDK key value in
    // decimal, and field 2 tells a press ("1") from a release.
    case Kind::Key: {
        GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(g_host.view));
        if (!target) break;
        GdkEvent* event = gdk_event_new(f.Field(2) == "1" ? GDK_KEY_PRESS : GDK_KEY_RELEASE);
        // The event owns this reference to the window; gdk_event_free drops it.
        event->key.window = GDK_WINDOW(g_object_ref(target));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.keyval = static_cast<guint>(std::strtoul(f.Field(1).c_str(), nullptr, 10));
        // The control sends a key value only, so the first physical key that produces it is looked
        // up; with no match the code stays 0.
        GdkKeymapKey* keys = nullptr;
        gint count = 0;
        if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                              event->key.keyval, &keys, &count) && count > 0)
            event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        g_free(keys);
        gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
        gtk_widget_event(GTK_WIDGET(g_host.view), event);
        gdk_event_free(event);
        // Sent after the event has been delivered, whether or not the page made use of the key.
        Tell(Kind::KeyTaken, {f.Field(0)});
        break;
    }
    default: break;
    }
}

// Reads what the socket holds and handles the complete frames in it. A hang-up with nothing to
// read, a failed Fill or a malformed stream ends the program.
gboolean OnSocket(gint, GIOCondition condition, gpointer) {
    if (!(condition & G_IO_IN) || !g_host.reader.Fill(g_host.socket)) {
        g_host.quitting = true;  // the control closed its end (or died): the page goes with it
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    Frame f;
    // One read can bring several frames, and the socket will not wake the loop again for bytes
    // already in the reader, so it is emptied here.
    while (g_host.reader.Next(f)) {
        Handle(f);
        // A descriptor that came with a frame belongs to this loop and would leak if left open.
        if (f.fd >= 0) ::close(f.fd);
        if (g_host.quitting) return G_SOURCE_REMOVE;
    }
    if (g_host.reader.Bad()) {
        g_host.quitting = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// Matches "name=value" and hands out the value: "--width=640" asked for "--width" gives "640". A
// bare "--width" or a longer name such as "--widths=1" does not match.
bool Option(const char* arg, const char* name, std::string& value) {
    const std::size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
    value = arg + n + 1;
    return true;
}

}  // namespace

// Sets up in a fixed order: options, environment, GTK, certificates, view, signals, socket, and
// then the loop. Returns 2 for bad arguments, 3 when no display can be opened and 0 after a normal
// end.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string v;
        if (Option(argv[i], "--socket", v)) g_host.socket = std::atoi(v.c_str());
        else if (Option(argv[i], "--width", v)) g_host.width = std::max(1, std::atoi(v.c_str()));
        else if (Option(argv[i], "--height", v)) g_host.height = std::max(1, std::atoi(v.c_str()));
        else if (Option(argv[i], "--ca-file", v)) g_host.caFile = v;
        else if (std::strcmp(argv[i], "--ignore-certificate-errors") == 0) g_host.ignoreCertificates = true;
        else if (std::strcmp(argv[i], "--no-scroll-bars") == 0) g_host.noScrollBars = true;
        else if (Option(argv[i], "--plug", v)) g_host.plugInto = std::strtoul(v.c_str(), nullptr, 10);
        else {
            std::fprintf(stderr, "kes_htmlhost: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (g_host.socket < 0) {
        std::fprintf(stderr, "kes_htmlhost: no --socket\n");
        return 2;
    }
    // Classic scroll bars take room (so that hiding them shows); no hardware acceleration.
    g_setenv("GTK_OVERLAY_SCROLLING", "0", TRUE);
    // Set before GTK starts, and before WebKit launches its helper processes, which inherit the
    // environment.
    g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", TRUE);
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "kes_htmlhost: cannot open the display\n");
        return 3;
    }
    if (!g_host.caFile.empty()) {
        GError* error = nullptr;
        // An unreadable CA file is not fatal: the pointer stays null and OnTlsErrors reports
        // certificate problems without a second check.
        g_host.extraAuthorities = g_tls_file_database_new(g_host.caFile.c_str(), &error);
        if (!g_host.extraAuthorities) {
            std::fprintf(stderr, "kes_htmlhost: CA file %s: %s\n", g_host.caFile.c_str(), error ? error->message : "");
            if (error) g_error_free(error);
        }
    }

    // Nothing persists between runs.
    g_host.context = webkit_web_context_new_ephemeral();
    // With the failing policy a bad certificate raises load-failed-with-tls-errors; with the
    // ignoring one the page loads and OnTlsErrors is not asked.
    webkit_website_data_manager_set_tls_errors_policy(
        webkit_web_context_get_website_data_manager(g_host.context),
        g_host.ignoreCertificates ? WEBKIT_TLS_ERRORS_POLICY_IGNORE : WEBKIT_TLS_ERRORS_POLICY_FAIL);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (g_host.noScrollBars) {
        // An important rule at user level wins over the page's own styles, so a page cannot bring
        // its scroll bars back.
        WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
            "html, body { overflow: hidden !important; }", WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
            WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(content, sheet);
        webkit_user_style_sheet_unref(sheet);
    }
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Context and content manager can be given only while the view is being constructed, hence the
    // property list.
    g_host.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_host.context,
                                               "user-content-manager", content, "settings", settings, nullptr));
    // The view holds its own references now, so the local ones are dropped.
    g_object_unref(settings);
    g_object_unref(content);

    g_host.window = g_host.plugInto ? gtk_plug_new(static_cast<Window>(g_host.plugInto)) : gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(g_host.window), g_host.width, g_host.height);
    gtk_widget_set_size_request(GTK_WIDGET(g_host.view), g_host.width, g_host.height);
    gtk_container_add(GTK_CONTAINER(g_host.window), GTK_WIDGET(g_host.view));
    g_signal_connect(g_host.window, "damage-event", G_CALLBACK(OnDamage), nullptr);
    g_signal_connect(g_host.view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
    g_signal_connect(g_host.view, "load-changed", G_CALLBACK(OnLoadChanged), nullptr);
    g_signal_connect(g_host.view, "load-failed", G_CALLBACK(OnLoadFailed), nullptr);
    g_signal_connect(g_host.view, "load-failed-with-tls-errors", G_CALLBACK(OnTlsErrors), nullptr);
    g_signal_connect(g_host.view, "notify::title", G_CALLBACK(OnTitle), nullptr);
    g_signal_connect(g_host.view, "script-dialog", G_CALLBACK(OnScriptDialog), nullptr);
    g_signal_connect(g_host.view, "context-menu", G_CALLBACK(OnContextMenu), nullptr);
    g_signal_connect(g_host.view, "create", G_CALLBACK(OnCreate), nullptr);
    gtk_widget_show_all(g_host.window);
    gtk_widget_grab_focus(GTK_WIDGET(g_host.view));

    // Hang-up and error are watched as well, so the death of the control wakes the loop even when
    // no data arrives.
    g_unix_fd_add(g_host.socket, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), OnSocket, nullptr);
    // Ready goes out once the view, its handlers and the socket watch exist, so requests sent in
    // reply find them in place.
    Tell(Kind::Ready, {});
    // The Ready message may already have failed; the loop is then not entered, as the earlier quit
    // call could not end it.
    if (!g_host.quitting) gtk_main();

    // Navigations still waiting are refused before their references go.
    for (auto& [id, decision] : g_host.decisions) {
        webkit_policy_decision_ignore(decision);
        g_object_unref(decision);
    }
    for (auto& [id, dialog] : g_host.dialogs) webkit_script_dialog_unref(dialog);
    gtk_widget_destroy(g_host.window);
    g_object_unref(g_host.context);
    if (g_host.extraAuthorities) g_object_unref(g_host.extraAuthorities);
    if (g_host.pictureFd >= 0) ::close(g_host.pictureFd);
    ::close(g_host.socket);
    return 0;
}

// A recording stand-in for a display-protocol viewer. Tests copy it under the file name a viewer
// class looks for (a process search goes by the image name, which is the file's own).
//
// Each start appends one JSON line to the file named by KES_FAKE_VIEWER_RECORD:
//   {"event":"start","pid":..,"program":"..","arguments":[..],"folder":"..","file":"..",
//    "environment":{..}}
// where "file" is the text of the first argument that names a readable file (null when none; a
// Windows-form path is looked for where the platform root keeps that drive).
// When standard input is a file or a pipe, what it held once it ends is appended as
// {"event":"stdin","pid":..,"text":".."}. When the program ends by itself or by SIGTERM it appends
// {"event":"end","pid":..,"how":"sigterm"|"lifetime"|"exit","code":..}.
//
// Window mode: with KES_FAKE_VIEWER_WINDOW set (not "0") and an X display, it shows one top-level
// window titled "Kestrova test viewer", records {"event":"window","pid":..,"id":<X window id>} once
// it is mapped, and ends when the window is closed (the window manager's close or the window
// destroyed) with {"event":"end",..,"how":"closed","code":0}. Without a display it records
// {"event":"window","pid":..,"id":0,"error":".."} and runs as without the variable.
//
// It runs until SIGTERM, or for KES_FAKE_VIEWER_LIFETIME_MS milliseconds when that is set. A script
// beside the copy, "<program file>.script", is followed line by line before that:
//   print <text>            writes the text and a new line to standard output
//   write <path> <text>     writes the text to the file
//   start <program> [args]  starts another program (not waited for), its pid recorded; a word
//                           in double quotes may hold blanks
//   exit <code>             ends now with that code
//   stay                    ignores SIGTERM and the lifetime: runs until killed
// It links nothing of the platform: it is another program, as a real viewer is.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

extern char** environ;

namespace {

std::atomic<bool> g_terminated{false};

void OnTerm(int) { g_terminated = true; }

std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string ReadWhole(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    if (!ok) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A Windows-form path ("C:\\Users\\me\\x.tmp") as the platform lays drives out under its root:
// C: is $KESTROVA_ROOT/drive_c, Z: the Linux root. Other text is taken as a Linux path.
std::string LinuxPathOf(const std::string& path) {
    if (path.size() < 3 || path[1] != ':' || (path[2] != '\\' && path[2] != '/')) return path;
    const char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(path[0])));
    std::string rest = path.substr(2);
    for (char& c : rest)
        if (c == '\\') c = '/';
    if (drive == 'z') return rest;
    const char* root = std::getenv("KESTROVA_ROOT");
    if (!root || !*root) return path;
    return std::string(root) + "/drive_" + drive + rest;
}

bool IsReadableFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

// What standard input holds up to its end, when it is a file or a pipe; nullopt for anything else.
bool ReadStandardInput(std::string& text) {
    struct stat st;
    if (::fstat(0, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return false;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(0, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

void Append(const std::string& line) {
    const char* record = std::getenv("KES_FAKE_VIEWER_RECORD");
    if (!record || !*record) return;
    const int fd = ::open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

std::string OwnPath(const char* argv0) {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
    return argv0;
}

// Blank-separated words; a word in double quotes may hold blanks.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        std::string word;
        if (line[i] == '"') {
            const std::size_t close = line.find('"', i + 1);
            word = line.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
            i = close == std::string::npos ? line.size() : close + 1;
        } else {
            const std::size_t end = line.find(' ', i);
            word = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
            i = end == std::string::npos ? line.size() : end;
        }
        out.push_back(word);
    }
    return out;
}

pid_t Start(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
    return pid;
}

void End(const char* how, int code) {
    Append("{\"event\":\"end\",\"pid\":" + std::to_string(::getpid()) + ",\"how\":\"" + how +
           "\",\"code\":" + std::to_string(code) + "}");
    std::fflush(stdout);
    ::_exit(code);
}

// ---- Window mode (KES_FAKE_VIEWER_WINDOW) ----

bool WindowModeAsked() {
    const char* mode = std::getenv("KES_FAKE_VIEWER_WINDOW");
    return mode && *mode && std::strcmp(mode, "0") != 0;
}

xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// Shows the window and waits for its close, SIGTERM (taken from `signals`, blocked on this thread)
// or the end of the lifetime; returns only when no display could be opened.
void RunWindow(const sigset_t& signals, long limit, std::chrono::steady_clock::time_point deadline, bool stay) {
    const std::string pid = std::to_string(::getpid());
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection) xcb_disconnect(connection);
        Append("{\"event\":\"window\",\"pid\":" + pid + ",\"id\":0,\"error\":\"no X display\"}");
        return;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_window_t window = xcb_generate_id(connection);
    const std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 640, 400, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    const std::string title = "Kestrova test viewer";
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, Atom(connection, "_NET_WM_NAME"),
                        Atom(connection, "UTF8_STRING"), 8, static_cast<std::uint32_t>(title.size()), title.data());
    const char wmClass[] = "kes_fake_viewer\0KestrovaTestViewer";
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof(wmClass), wmClass);
    const xcb_atom_t protocols = Atom(connection, "WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = Atom(connection, "WM_DELETE_WINDOW");
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, protocols, XCB_ATOM_ATOM, 32, 1, &deleteWindow);
    xcb_map_window(connection, window);
    // What it shows: its title and how it ends, in the server's own fixed font.
    const xcb_font_t font = xcb_generate_id(connection);
    xcb_open_font(connection, font, 5, "fixed");
    const xcb_gcontext_t pen = xcb_generate_id(connection);
    const std::uint32_t penValues[] = {screen->black_pixel, screen->white_pixel, font};
    xcb_create_gc(connection, pen, window, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_FONT, penValues);
    const std::string lines[] = {title, "A stand-in of the desktop's viewer, started by the client.",
                                 "Closing this window ends the connection."};
    xcb_flush(connection);

    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    bool mapped = false;
    auto closed = [&] {
        xcb_disconnect(connection);
        End("closed", 0);
    };
    for (;;) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            const std::uint8_t type = event->response_type & 0x7F;
            bool close = false;
            if (type == XCB_EXPOSE) {
                std::int16_t y = 30;
                for (const std::string& text : lines) {
                    xcb_image_text_8(connection, static_cast<std::uint8_t>(text.size()), window, pen, 20, y, text.c_str());
                    y = static_cast<std::int16_t>(y + 20);
                }
                xcb_flush(connection);
            } else if (type == XCB_MAP_NOTIFY && !mapped) {
                mapped = true;
                Append("{\"event\":\"window\",\"pid\":" + pid + ",\"id\":" + std::to_string(window) + "}");
            } else if (type == XCB_CLIENT_MESSAGE) {
                const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                close = message->type == protocols && message->data.data32[0] == deleteWindow;
            } else if (type == XCB_DESTROY_NOTIFY) {
                close = reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == window;
            }
            std::free(event);
            if (close) closed();
        }
        // The server went away: the window with it.
        if (xcb_connection_has_error(connection)) closed();
        int wait = -1;
        if (limit >= 0 && !stay) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) End("lifetime", 0);
            wait = static_cast<int>(left.count()) + 1;
        }
        pollfd fds[2] = {{xcb_get_file_descriptor(connection), POLLIN, 0}, {signalFd, POLLIN, 0}};
        const int ready = ::poll(fds, signalFd >= 0 ? 2 : 1, wait);
        if (ready > 0 && signalFd >= 0 && (fds[1].revents & POLLIN)) {
            signalfd_siginfo info{};
            if (::read(signalFd, &info, sizeof info) == sizeof info && info.ssi_signo == SIGTERM && !stay)
                End("sigterm", 0);
        }
    }
}

// ---- End of window mode ----

}  // namespace

// ---- The Cisco VPN Client's two programs -------------------------------------------------
// A copy named "vpngui.exe" or "vpnclient.exe" (or without ".exe") plays that program of the
// Cisco client after its start record; the state of its entries is "cisco-state" beside it.
//   vpngui  (-sc -user U -pwd P ENTRY): records {"event":"cisco-profile","entry":..,"text":..,"mode":..}
//           with what "Profiles/ENTRY.pcf" beside it holds (null when missing), then, by
//           KES_FAKE_CISCO_GUI: "connect" (the default) marks ENTRY connected and exits 0;
//           "connect-wait" marks it and then runs on as the viewer does (lifetime, SIGTERM);
//           "unconnected" exits 0 and "fail" exits 1 without marking; "stay" marks nothing and
//           runs until it is killed.
//   vpnclient stat: prints "Connection Entry: <name>" and a status block for a connected
//           entry, exit 0; KES_FAKE_CISCO_STAT=fail makes it exit 2 instead.
//   vpnclient disconnect: clears the state, exit 0.
namespace cisco {

std::string Folder(const std::string& self) {
    const std::size_t slash = self.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : self.substr(0, slash);
}

std::string Role(const std::string& self) {
    std::string name = self.substr(self.find_last_of('/') + 1);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
    return name == "vpngui" || name == "vpnclient" ? name : std::string();
}

std::string Setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

void WriteState(const std::string& self, const std::string& entry) {
    std::ofstream(Folder(self) + "/cisco-state", std::ios::binary | std::ios::trunc) << entry;
}

// Returns only for a GUI client that runs on as the viewer does; stay is set for "stay".
void Play(const std::string& self, int argc, char** argv, bool& stay) {
    const std::string role = Role(self);
    if (role.empty()) return;
    if (role == "vpngui") {
        const std::string entry = argc > 1 ? argv[argc - 1] : "";
        bool ok = false;
        const std::string profilePath = Folder(self) + "/Profiles/" + entry + ".pcf";
        const std::string profile = ReadWhole(profilePath, ok);
        struct stat st{};
        char bits[8] = "";
        if (::stat(profilePath.c_str(), &st) == 0) std::snprintf(bits, sizeof bits, "%o", st.st_mode & 0777);
        Append("{\"event\":\"cisco-profile\",\"pid\":" + std::to_string(::getpid()) + ",\"entry\":" + Quote(entry) +
               ",\"text\":" + (ok ? Quote(profile) : std::string("null")) + ",\"mode\":" + Quote(bits) + "}");
        const std::string mode = Setting("KES_FAKE_CISCO_GUI", "connect");
        if (mode == "fail") End("exit", 1);
        if (mode == "unconnected") End("exit", 0);
        if (mode == "stay") {
            stay = true;
            return;
        }
        WriteState(self, entry);
        if (mode == "connect-wait") return;
        End("exit", 0);
    }
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "stat") {
        if (Setting("KES_FAKE_CISCO_STAT", "") == "fail") End("exit", 2);
        bool ok = false;
        const std::string entry = ReadWhole(Folder(self) + "/cisco-state", ok);
        if (ok && !entry.empty())
            std::printf("VPN tunnel information.\nConnection Entry: %s\nClient address: 10.0.0.2\n", entry.c_str());
        else
            std::printf("Your VPN connection is not active.\n");
        End("exit", 0);
    }
    if (verb == "disconnect") {
        WriteState(self, "");
        std::printf("Disconnecting the VPN connection.\n");
        End("exit", 0);
    }
    End("exit", 1);
}

}  // namespace cisco
// ---- end of the Cisco VPN Client's programs ----------------------------------------------

int main(int argc, char** argv) {
    struct sigaction term {};
    term.sa_handler = OnTerm;
    ::sigaction(SIGTERM, &term, nullptr);
    // Programs it starts are not waited for; they must not stay zombies.
    struct sigaction child {};
    child.sa_handler = SIG_DFL;
    child.sa_flags = SA_NOCLDWAIT;
    ::sigaction(SIGCHLD, &child, nullptr);

    const std::string self = OwnPath(argv[0]);
    std::string line = "{\"event\":\"start\",\"pid\":" + std::to_string(::getpid()) + ",\"program\":" + Quote(self) +
                       ",\"arguments\":[";
    std::string fileText = "null";
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ",";
        line += Quote(argv[i]);
        if (fileText == "null" && IsReadableFile(LinuxPathOf(argv[i]))) {
            bool ok = false;
            const std::string text = ReadWhole(LinuxPathOf(argv[i]), ok);
            if (ok) fileText = Quote(text);
        }
    }
    char folder[4096] = "";
    if (!::getcwd(folder, sizeof(folder))) folder[0] = 0;
    line += "],\"folder\":" + Quote(folder) + ",\"file\":" + fileText + ",\"environment\":{";
    bool first = true;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq) continue;
        if (!first) line += ",";
        first = false;
        line += Quote(std::string(*e, static_cast<std::size_t>(eq - *e))) + ":" + Quote(eq + 1);
    }
    line += "}}";
    Append(line);
    bool ciscoStays = false;
    cisco::Play(self, argc, argv, ciscoStays);

    // SIGTERM is taken by the waits below, on this thread; the reader of standard input must not get it.
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &wanted, nullptr);
    std::thread([] {
        std::string text;
        if (ReadStandardInput(text))
            Append("{\"event\":\"stdin\",\"pid\":" + std::to_string(::getpid()) + ",\"text\":" + Quote(text) + "}");
    }).detach();

    bool stay = ciscoStays;
    bool ok = false;
    const std::string script = ReadWhole(self + ".script", ok);
    if (ok) {
        std::istringstream lines(script);
        std::string step;
        while (std::getline(lines, step)) {
            if (!step.empty() && step.back() == '\r') step.pop_back();
            const std::string verb = step.substr(0, step.find(' '));
            const std::string rest = step.size() > verb.size() ? step.substr(verb.size() + 1) : std::string();
            if (verb == "print") {
                std::printf("%s\n", rest.c_str());
                std::fflush(stdout);
            } else if (verb == "write") {
                const std::size_t space = rest.find(' ');
                std::ofstream out(rest.substr(0, space), std::ios::binary);
                if (space != std::string::npos) out << rest.substr(space + 1);
            } else if (verb == "start") {
                const pid_t pid = Start(Words(rest));
                Append("{\"event\":\"started\",\"pid\":" + std::to_string(::getpid()) +
                       ",\"child\":" + std::to_string(pid) + "}");
            } else if (verb == "exit") {
                End("exit", std::atoi(rest.c_str()));
            } else if (verb == "stay") {
                stay = true;
            }
        }
    }
    if (stay) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGTERM, &ignore, nullptr);
    }

    const char* lifetime = std::getenv("KES_FAKE_VIEWER_LIFETIME_MS");
    const long limit = lifetime && *lifetime && !stay ? std::atol(lifetime) : -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit < 0 ? 0 : limit);
    if (WindowModeAsked()) RunWindow(wanted, limit, deadline, stay);
    for (;;) {
        if (g_terminated && !stay) End("sigterm", 0);
        if (stay) {
            ::pause();
            continue;
        }
        if (limit < 0) {
            if (::sigwaitinfo(&wanted, nullptr) == SIGTERM) g_terminated = true;
            continue;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds(0)) End("lifetime", 0);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        if (::sigtimedwait(&wanted, nullptr, &wait) == SIGTERM) g_terminated = true;
    }
}

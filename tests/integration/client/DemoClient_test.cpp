// The command that runs the client against the test broker (tools/demo-client): headless, where
// the viewer ends by itself and the command exits 0 after "-exit"; on a private X server with
// trayer, where the icon docks, the viewer's window is closed as a person closes it and "-exit"
// ends the client; and there with TigerVNC installed, where the tray menu connects the command's
// Xvnc desktop in vncviewer and Ctrl-C ends the viewer and Xvnc with the command; and with xrdp and
// xfreerdp installed, where Desk1 reaches xrdp's login screen in xfreerdp and Ctrl-C ends both.
#include "support/Json.h"
#include "support/PeerProcess.h"
#include "support/ScreenWindows.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <cairo.h>
#include <xcb/xcb.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kes::test::Json;
using namespace std::chrono_literals;

constexpr auto kBound = std::chrono::seconds(120);

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<Json> JsonLines(const std::string& path) {
    std::vector<Json> out;
    std::istringstream lines(ReadFile(path));
    for (std::string line; std::getline(lines, line);) {
        Json value;
        if (Json::Parse(line, value)) out.push_back(std::move(value));
    }
    return out;
}

// The processes whose environment names the root: everything the command started.
std::vector<pid_t> ProcessesOfRoot(const std::string& root) {
    const std::string wanted = "KESTROVA_ROOT=" + root;
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0 || pid == ::getpid()) continue;
        std::istringstream entries(ReadFile("/proc/" + std::string(entry->d_name) + "/environ"));
        for (std::string item; std::getline(entries, item, '\0');)
            if (item == wanted) {
                found.push_back(pid);
                break;
            }
    }
    ::closedir(proc);
    return found;
}

// The broker calls the stub recorded, in order.
std::vector<std::string> Calls(const std::string& root) {
    std::vector<std::string> out;
    for (const Json& record : JsonLines(root + "/broker-stub/requests.jsonl"))
        if (record["kind"].Str() == "request") out.push_back(record["method"].Str());
    return out;
}

// The program a process runs (its resolved file); empty once it is gone.
std::string ProgramOf(pid_t pid) {
    char target[4096];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// How many distinct colours a PNG holds (0 when it cannot be read): a window nothing has drawn in
// yet is one colour.
std::size_t DistinctColours(const std::string& png) {
    cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
    std::set<std::uint32_t> colours;
    if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(image);
        const unsigned char* data = cairo_image_surface_get_data(image);
        const int stride = cairo_image_surface_get_stride(image);
        for (int y = 0; y < cairo_image_surface_get_height(image); ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
            for (int x = 0; x < cairo_image_surface_get_width(image); ++x) colours.insert(row[x] & 0xFFFFFFu);
        }
    }
    cairo_surface_destroy(image);
    return colours.size();
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

std::string Joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += item + " ";
    return out;
}

const std::vector<std::string> kRoad = {"Quillane.get_policy",         "Quillane.login",
                                        "Quillane.connection_list",    "Quillane.connection_start",
                                        "Quillane.get_resource_configuration", "Quillane.logout"};

// The calls of the road, each once, in the order they first came.
std::vector<std::string> Road(const std::vector<std::string>& calls) {
    std::vector<std::string> out;
    for (const std::string& call : calls)
        if (std::find(kRoad.begin(), kRoad.end(), call) != kRoad.end() && std::find(out.begin(), out.end(), call) == out.end())
            out.push_back(call);
    return out;
}

// An ordinary user's run needs a user and network namespace of its own.
std::string NamespaceProblem() {
    if (::geteuid() == 0) return "";
    std::string output;
    if (kes::test::RunProgram({"/usr/bin/unshare", "--user", "--map-root-user", "--net", "--", "/bin/true"}, &output) != 0)
        return "this user may not make a user and network namespace: " + output;
    return "";
}

// (fakeRdp: Desk1 in the recording fake viewer even where xrdp is installed.)
std::vector<std::string> Command(const std::string& root, const std::string& address,
                                 const std::vector<std::string>& environment, bool fakeRdp = false) {
    // A session of its own, so that nothing of it outlives the test's stop of the group.
    std::vector<std::string> argv = {"/usr/bin/setsid", "/usr/bin/env"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    for (const std::string& part : {std::string(KES_DEMO_CLIENT_TOOL), std::string("--root"), root,
                                    std::string("--address"), address, std::string("--build"),
                                    std::string(KES_BUILD_DIR)})
        argv.push_back(part);
    if (fakeRdp) argv.push_back("--fake-rdp");
    return argv;
}

class DemoClientCommand : public kes::test::TempRoot {};

TEST_F(DemoClientCommand, WithoutADisplayTheViewerEndsAndTheCommandExitsAfterTheClient) {
    if (const std::string problem = NamespaceProblem(); !problem.empty()) GTEST_SKIP() << problem;
    const std::string root = RootPath() + "/client-root";
    kes::test::PeerProcess command(Command(root, "auto", {"-u", "DISPLAY", "-u", "KESTROVA_UI"}));
    ASSERT_TRUE(command.Started());
    EXPECT_EQ(command.WaitForExit(kBound), 0) << command.Output();
    const std::string output = command.Output();

    EXPECT_NE(output.find("client log: ") , std::string::npos) << output;
    EXPECT_NE(output.find("----- Starting Kestrova Connect"), std::string::npos) << output;
    EXPECT_NE(output.find("broker stub received: Quillane.login USERNAME=demo"), std::string::npos) << output;
    EXPECT_NE(output.find("broker stub received: Quillane.connection_start"), std::string::npos) << output;
    EXPECT_NE(output.find("viewer ended: lifetime, code 0"), std::string::npos) << output;
    EXPECT_EQ(Road(Calls(root)), kRoad) << Joined(Calls(root));

    // The viewer got the connection file made from the configuration, and ended by itself.
    const auto records = JsonLines(root + "/viewer-records.jsonl");
    ASSERT_GE(records.size(), 2u) << ReadFile(root + "/viewer-records.jsonl");
    EXPECT_EQ(records.front()["event"].Str(), "start");
    EXPECT_NE(records.front()["file"].Str().find("full address:s:192.0.2.42"), std::string::npos);
    EXPECT_EQ(records.back()["event"].Str(), "end");
    EXPECT_EQ(records.back()["how"].Str(), "lifetime");
    // The run's password is in the connection file only, never in the log.
    const std::string ksc = ReadFile(root + "/demo.ksc");
    const std::size_t at = ksc.find("password:s=");
    ASSERT_NE(at, std::string::npos);
    const std::string password = ksc.substr(at + 11, ksc.find('\r', at) - at - 11);
    ASSERT_FALSE(password.empty());
    EXPECT_EQ(ReadFile(root + "/drive_c/logs/KestrovaConnect.log").find(password), std::string::npos);
    EXPECT_TRUE(kes::test::WaitUntil([&] { return ProcessesOfRoot(root).empty(); }, 5s))
        << "processes of the root left after the command ended";
}

// A window of the X server: its properties and place.
class XProbe {
public:
    explicit XProbe(const std::string& display) : m_x(xcb_connect(display.c_str(), nullptr)) {
        if (Ok()) m_root = xcb_setup_roots_iterator(xcb_get_setup(m_x)).data->root;
    }
    ~XProbe() {
        if (m_x) xcb_disconnect(m_x);
    }
    bool Ok() const { return m_x && !xcb_connection_has_error(m_x); }
    // A tray icon of ours docked: a window carrying the platform's marker and XEmbed's info, held
    // by another window than the root, and viewable.
    bool IconDocked() { return DockedIcon() != 0; }
    xcb_window_t DockedIcon() {
        const xcb_atom_t marker = Atom("_KESTROVA_WINDOW"), xembed = Atom("_XEMBED_INFO");
        xcb_window_t docked = 0;
        Walk(m_root, [&](xcb_window_t w, xcb_window_t parent) {
            if (docked || parent == m_root) return;
            if (Has(w, marker) && Has(w, xembed) && Viewable(w)) docked = w;
        });
        return docked;
    }

private:
    xcb_atom_t Atom(const char* name) {
        auto* r = xcb_intern_atom_reply(m_x, xcb_intern_atom(m_x, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                        nullptr);
        const xcb_atom_t atom = r ? r->atom : 0;
        std::free(r);
        return atom;
    }
    bool Has(xcb_window_t w, xcb_atom_t property) {
        auto* r = xcb_get_property_reply(m_x, xcb_get_property(m_x, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1),
                                         nullptr);
        const bool has = r && r->type != XCB_NONE;
        std::free(r);
        return has;
    }
    bool Viewable(xcb_window_t w) {
        auto* a = xcb_get_window_attributes_reply(m_x, xcb_get_window_attributes(m_x, w), nullptr);
        const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(a);
        return viewable;
    }
    void Walk(xcb_window_t w, const std::function<void(xcb_window_t, xcb_window_t)>& visit) {
        auto* r = xcb_query_tree_reply(m_x, xcb_query_tree(m_x, w), nullptr);
        if (!r) return;
        const xcb_window_t* children = xcb_query_tree_children(r);
        const std::vector<xcb_window_t> list(children, children + xcb_query_tree_children_length(r));
        std::free(r);
        for (xcb_window_t child : list) {
            visit(child, w);
            Walk(child, visit);
        }
    }

    xcb_connection_t* m_x;
    xcb_window_t m_root = 0;
};

class DemoClientOnScreen : public kes::test::ScreenWindows {};

TEST_F(DemoClientOnScreen, TheIconDocksTheViewersWindowClosesAndExitEndsTheClient) {
    if (const std::string problem = NamespaceProblem(); !problem.empty()) GTEST_SKIP() << problem;
    if (::access("/usr/bin/trayer", X_OK) != 0) GTEST_SKIP() << "trayer is not installed";
    const std::string root = RootPath() + "/client-root";
    const std::string display = Server().Display();
    kes::test::PeerProcess command(Command(root, "auto", {"-u", "KESTROVA_UI", "DISPLAY=" + display}, true));
    ASSERT_TRUE(command.Started());
    ASSERT_TRUE(command.WaitForOutput("trayer started", kBound)) << command.Output();

    XProbe probe(display);
    ASSERT_TRUE(probe.Ok());
    EXPECT_TRUE(kes::test::WaitUntil([&] { return probe.IconDocked(); }, kBound)) << command.Output();

    // The viewer's window, viewable; a person closes it.
    std::string window;
    ASSERT_TRUE(kes::test::WaitUntil(
        [&] {
            window.clear();
            return Tool({"xdotool", "search", "--onlyvisible", "--name", "^Kestrova test viewer$"}, &window) == 0 &&
                   !window.empty();
        },
        kBound))
        << command.Output();
    window = window.substr(0, window.find('\n'));
    ASSERT_EQ(Tool({"xdotool", "windowclose", window}), 0);
    ASSERT_TRUE(command.WaitForOutput("broker stub received: Quillane.logout", kBound)) << command.Output();
    const auto records = JsonLines(root + "/viewer-records.jsonl");
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["how"].Str(), "closed");

    // "-exit" ends the client, and the command after it.
    std::string output;
    EXPECT_EQ(kes::test::RunProgram({"/usr/bin/env", "-u", "DISPLAY", "KESTROVA_ROOT=" + root,
                                     std::string(KES_BUILD_DIR) + "/bin/KestrovaConnect", "-exit"},
                                    &output),
              0)
        << output;
    EXPECT_EQ(command.WaitForExit(kBound), 0) << command.Output();
    EXPECT_NE(command.Output().find("viewer ended: closed, code 0"), std::string::npos) << command.Output();
    EXPECT_EQ(Road(Calls(root)), kRoad) << Joined(Calls(root));
    EXPECT_TRUE(kes::test::WaitUntil([&] { return ProcessesOfRoot(root).empty(); }, 5s))
        << "processes of the root left after the command ended";
}

// With TigerVNC the offer holds "Lab", served by the command's Xvnc: the tray menu's Connect shows
// that desktop in vncviewer's window, and Ctrl-C at the terminal ends the viewer, the xterm and
// Xvnc with the command.
TEST_F(DemoClientOnScreen, WithTigerVncTheTrayConnectsXvncsDesktopInVncviewerAndCtrlCEndsThem) {
    if (const std::string problem = NamespaceProblem(); !problem.empty()) GTEST_SKIP() << problem;
    if (::access("/usr/bin/trayer", X_OK) != 0) GTEST_SKIP() << "trayer is not installed";
    if (::access("/usr/bin/Xtigervnc", X_OK) != 0 || ::access("/usr/bin/xtigervncviewer", X_OK) != 0)
        GTEST_SKIP() << "TigerVNC (tigervnc-viewer, tigervnc-standalone-server) is not installed";
    const std::string root = RootPath() + "/client-root";
    const std::string display = Server().Display();
    // A free address, as the stub places itself, so that runs side by side never meet.
    kes::test::PeerProcess command(Command(root, "auto", {"-u", "KESTROVA_UI", "DISPLAY=" + display}, true));
    ASSERT_TRUE(command.Started());
    ASSERT_TRUE(command.WaitForOutput("Xvnc: display :", kBound)) << command.Output();
    ASSERT_TRUE(command.WaitForOutput("broker stub scenario: ", kBound)) << command.Output();
    const std::string marker = "broker stub: https://";
    const std::size_t at = command.Output().find(marker);
    ASSERT_NE(at, std::string::npos) << command.Output();
    const std::string address =
        command.Output().substr(at + marker.size(), command.Output().find(':', at + marker.size()) - at - marker.size());
    ASSERT_EQ(address.rfind("127.0.", 0), 0u) << command.Output();

    // The stub's scenario, written into the root: the repository's offer and Lab, whose
    // configuration (the second) names the Xvnc and the authority of its certificate.
    Json scenario;
    ASSERT_TRUE(Json::Parse(ReadFile(root + "/client-demo.json"), scenario));
    const Json& offer = scenario["methods"]["Quillane.connection_list"][0]["result"]["CONNECTION_LIST"];
    ASSERT_EQ(offer.Size(), 3u);
    EXPECT_EQ(offer[2]["DISPLAY_NAME"].Str(), "Lab");
    const Json& configurations = scenario["methods"]["Quillane.get_resource_configuration"];
    ASSERT_EQ(configurations.Size(), 2u);
    EXPECT_EQ(configurations[0]["result"]["TYPE"].Str(), "RDP");
    EXPECT_EQ(configurations[1]["result"]["TYPE"].Str(), "TIGER_VNC");
    const std::string text = configurations[1]["result"]["CONFIG_FILE"]["$base64_text"].Str();
    EXPECT_EQ(text.rfind("TigerVNC Configuration file Version 1.0\nServerName=" + address + "::", 0), 0u) << text;
    EXPECT_NE(text.find("\nSecurityTypes=X509None\nX509CA=" + root + "/xvnc/pki/ca.crt\n"), std::string::npos) << text;

    XProbe probe(display);
    ASSERT_TRUE(probe.Ok());
    ASSERT_TRUE(kes::test::WaitUntil([&] { return probe.IconDocked(); }, kBound)) << command.Output();
    // The connection file's Desk1 first, in the fake viewer.
    ASSERT_TRUE(kes::test::WaitUntil(
        [&] {
            std::string found;
            return Tool({"xdotool", "search", "--onlyvisible", "--name", "^Kestrova test viewer$"}, &found) == 0 &&
                   !found.empty();
        },
        kBound))
        << command.Output();

    // A person right-clicks the icon and, with the pointer off the menu, goes down to Lab (below
    // the title, the user's line, Desk1 and Desk2), opens it and takes its "&Connect".
    const std::string icon = std::to_string(probe.DockedIcon());
    ASSERT_EQ(Tool({"xdotool", "mousemove", "--window", icon, "4", "4", "click", "3"}), 0);
    ASSERT_TRUE(kes::test::WaitUntil(
        [&] {
            std::string menu;
            return Tool({"xdotool", "search", "--onlyvisible", "--class", "^#32768$"}, &menu) == 0 && !menu.empty();
        },
        kBound))
        << command.Output();
    ASSERT_EQ(Tool({"xdotool", "mousemove", "700", "700"}), 0);
    ASSERT_EQ(Tool({"xdotool", "key", "--delay", "100", "Down", "Down", "Down", "Down", "Down", "Right", "c"}), 0);
    ASSERT_TRUE(command.WaitForOutput("broker stub received: Quillane.connection_start SESSION_ID=KES-DEMO-SESSION "
                                      "RESOURCE_ID=44",
                                      kBound))
        << command.Output();

    // vncviewer reaches Xvnc with X509None, and its window shows the desktop.
    const std::string xvncLog = root + "/xvnc/Xvnc.log";
    EXPECT_TRUE(kes::test::WaitUntil(
        [&] {
            const std::string log = ReadFile(xvncLog);
            return log.find("Connections: accepted: ") != std::string::npos &&
                   log.find("Client requests security type X509None") != std::string::npos;
        },
        kBound))
        << ReadFile(xvncLog);
    std::string window;
    ASSERT_TRUE(kes::test::WaitUntil(
        [&] {
            window.clear();
            return Tool({"xdotool", "search", "--onlyvisible", "--name", "^Kestrova test - TigerVNC$"}, &window) == 0 &&
                   !window.empty();
        },
        kBound))
        << command.Output();
    window = window.substr(0, window.find('\n'));
    std::string pid;
    ASSERT_EQ(Tool({"xdotool", "getwindowpid", window}, &pid), 0);
    const pid_t viewer = static_cast<pid_t>(std::stol(pid));
    EXPECT_EQ(ProgramOf(viewer), "/usr/bin/xtigervncviewer");
    pid_t xvnc = 0;
    for (const pid_t candidate : ProcessesOfRoot(root))
        if (ProgramOf(candidate) == "/usr/bin/Xtigervnc") xvnc = candidate;
    ASSERT_NE(xvnc, 0) << "no Xvnc of the root";

    // Ctrl-C at the terminal (SIGINT to the command's process group) ends it all.
    ASSERT_EQ(::kill(-command.Pid(), SIGINT), 0);
    EXPECT_EQ(command.WaitForExit(kBound), 130) << command.Output();
    EXPECT_TRUE(kes::test::WaitUntil([&] { return ProgramOf(viewer).empty() && ProgramOf(xvnc).empty(); }, 5s));
    EXPECT_TRUE(kes::test::WaitUntil([&] { return ProcessesOfRoot(root).empty(); }, 5s))
        << "processes of the root left 5 s after the interrupt";
    std::string left;
    EXPECT_TRUE(Tool({"xdotool", "search", "--name", "^Kestrova test - TigerVNC$"}, &left) != 0 || left.empty()) << left;
}

// With xrdp and xfreerdp, Desk1 is xrdp's: `PathRDP` names the root's "mstsc.exe", a link to
// xfreerdp, which trusts the root's authority for xrdp's certificate; the tray menu's Desk1 >
// Connect shows xrdp's login screen in xfreerdp's window, and Ctrl-C ends xfreerdp and xrdp with
// the command.
TEST_F(DemoClientOnScreen, WithXrdpTheTrayConnectsDesk1ToXrdpsLoginScreenInXfreerdpAndCtrlCEndsThem) {
    if (const std::string problem = NamespaceProblem(); !problem.empty()) GTEST_SKIP() << problem;
    if (::access("/usr/bin/trayer", X_OK) != 0) GTEST_SKIP() << "trayer is not installed";
    if (::access("/usr/sbin/xrdp", X_OK) != 0 || ::access("/usr/bin/xfreerdp", X_OK) != 0)
        GTEST_SKIP() << "xrdp or xfreerdp (freerdp2-x11) is not installed";
    const std::string root = RootPath() + "/client-root";
    const std::string display = Server().Display();
    kes::test::PeerProcess command(Command(root, "auto", {"-u", "KESTROVA_UI", "DISPLAY=" + display}));
    ASSERT_TRUE(command.Started());
    ASSERT_TRUE(command.WaitForOutput("xrdp: listening on ", kBound)) << command.Output();
    ASSERT_TRUE(command.WaitForOutput("broker stub scenario: ", kBound)) << command.Output();
    const std::string marker = "broker stub: https://";
    const std::size_t at = command.Output().find(marker);
    ASSERT_NE(at, std::string::npos) << command.Output();
    const std::string address =
        command.Output().substr(at + marker.size(), command.Output().find(':', at + marker.size()) - at - marker.size());
    ASSERT_EQ(address.rfind("127.0.", 0), 0u) << command.Output();
    EXPECT_NE(command.Output().find("xrdp log: [INFO ] listening to port "), std::string::npos) << command.Output();

    // Desk1's configuration names xrdp on the broker's address; the viewer is the link to xfreerdp.
    Json scenario;
    ASSERT_TRUE(Json::Parse(ReadFile(root + "/client-demo.json"), scenario));
    // (With TigerVNC beside, each desktop has its configuration: Desk1's whenever it connects.)
    const Json& configurations = scenario["methods"]["Quillane.get_resource_configuration"];
    const Json& desk1 = (configurations["$by"].Str() == "RESOURCE_ID" ? configurations["else"] : configurations)[0]["result"];
    EXPECT_EQ(desk1["TYPE"].Str(), "RDP");
    EXPECT_EQ(desk1["CONFIG_FILE"]["$base64_text"].Str().rfind("full address:s:" + address + ":", 0), 0u)
        << desk1["CONFIG_FILE"]["$base64_text"].Str();

    XProbe probe(display);
    ASSERT_TRUE(probe.Ok());
    ASSERT_TRUE(kes::test::WaitUntil([&] { return probe.IconDocked(); }, kBound)) << command.Output();
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(root + "/drive_c/Windows/System32/mstsc.exe", ec), "/usr/bin/xfreerdp");
    EXPECT_FALSE(std::filesystem::exists(root + "/drive_c/Program Files/Remote Desktop/mstsc.exe"));
    const std::string title = "^FreeRDP: " + address + "$";
    auto viewerWindow = [&] {
        std::string found;
        if (Tool({"xdotool", "search", "--onlyvisible", "--name", title}, &found) != 0) return std::string();
        return found.substr(0, found.find('\n'));
    };
    // The connection file's Desk1 first; a person closes its window.
    std::string window;
    ASSERT_TRUE(kes::test::WaitUntil([&] { return !(window = viewerWindow()).empty(); }, kBound)) << command.Output();
    ASSERT_EQ(Tool({"xdotool", "windowclose", window}), 0);
    ASSERT_TRUE(command.WaitForOutput("broker stub received: Quillane.logout", kBound)) << command.Output();
    ASSERT_TRUE(kes::test::WaitUntil([&] { return viewerWindow().empty(); }, kBound));

    // The tray menu: right-click, the pointer off the menu, down to Desk1 (below the title and
    // the user's line), open it and take its "&Connect".
    const std::string start = "broker stub received: Quillane.connection_start SESSION_ID=KES-DEMO-SESSION RESOURCE_ID=42";
    ASSERT_EQ(Occurrences(command.Output(), start), 1u) << command.Output();
    const std::string icon = std::to_string(probe.DockedIcon());
    ASSERT_EQ(Tool({"xdotool", "mousemove", "--window", icon, "4", "4", "click", "3"}), 0);
    ASSERT_TRUE(kes::test::WaitUntil(
        [&] {
            std::string menu;
            return Tool({"xdotool", "search", "--onlyvisible", "--class", "^#32768$"}, &menu) == 0 && !menu.empty();
        },
        kBound))
        << command.Output();
    ASSERT_EQ(Tool({"xdotool", "mousemove", "700", "700"}), 0);
    ASSERT_EQ(Tool({"xdotool", "key", "--delay", "100", "Down", "Down", "Down", "Right", "c"}), 0);
    ASSERT_TRUE(kes::test::WaitUntil([&] { return Occurrences(command.Output(), start) == 2; }, kBound))
        << command.Output();

    // xfreerdp reaches xrdp over TLS (the certificate checked against the root's authority: no
    // question was asked) and its window shows the login screen, many colours where an undrawn
    // window has one.
    const std::string xrdpLog = root + "/xrdp/xrdp.log";
    EXPECT_TRUE(kes::test::WaitUntil(
        [&] { return Occurrences(ReadFile(xrdpLog), "TLS connection established from ") == 2; }, kBound))
        << ReadFile(xrdpLog);
    ASSERT_TRUE(kes::test::WaitUntil([&] { return !(window = viewerWindow()).empty(); }, kBound)) << command.Output();
    std::filesystem::create_directories(std::string(KES_BUILD_DIR) + "/test-shots");
    const std::string png = std::string(KES_BUILD_DIR) + "/test-shots/demo-client-xrdp-login.png";
    EXPECT_TRUE(kes::test::WaitUntil(
        [&] { return Tool({std::string(KES_BUILD_DIR) + "/bin/kes_x11_shot", window, png}) == 0 && DistinctColours(png) >= 64; },
        kBound))
        << png << ": " << DistinctColours(png) << " colours";
    std::string pid;
    ASSERT_EQ(Tool({"xdotool", "getwindowpid", window}, &pid), 0);
    const pid_t viewer = static_cast<pid_t>(std::stol(pid));
    EXPECT_EQ(ProgramOf(viewer), "/usr/bin/xfreerdp");
    pid_t xrdp = 0;
    for (const pid_t candidate : ProcessesOfRoot(root))
        if (ProgramOf(candidate) == "/usr/sbin/xrdp") xrdp = candidate;
    ASSERT_NE(xrdp, 0) << "no xrdp of the root";
    EXPECT_NE(command.Output().find("xrdp log: [INFO ] TLS connection established from "), std::string::npos)
        << command.Output();

    // Ctrl-C at the terminal ends xfreerdp and xrdp with the command.
    ASSERT_EQ(::kill(-command.Pid(), SIGINT), 0);
    EXPECT_EQ(command.WaitForExit(kBound), 130) << command.Output();
    EXPECT_TRUE(kes::test::WaitUntil([&] { return ProgramOf(viewer).empty() && ProgramOf(xrdp).empty(); }, 5s));
    EXPECT_TRUE(kes::test::WaitUntil([&] { return ProcessesOfRoot(root).empty(); }, 5s))
        << "processes of the root left 5 s after the interrupt";
    EXPECT_TRUE(viewerWindow().empty());
}

}  // namespace

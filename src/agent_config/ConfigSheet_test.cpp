// The configuration sheet as an administrator uses it: the Options page's settings told to the
// real agent, the broker test against stub brokers, the log viewer, and the Status page's start
// and stop.
#include "agent_config/ConfigSheet.h"
#include "agent_config/SheetDriver_test.h"
#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/registry/Registry.h"
#include "platform/service/Service.h"
#include "platform/text/Text.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/WindowIcon.h"
#include "shared/foundation/KSNetwork.h"
#include "support/BrokerStub.h"
#include "support/NetPeers.h"
#include "support/ScopedEnv.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace kes::test {
namespace {

// Drives the real sheet through its controls. Test bodies prepare the registry and the service,
// then hand RunSheet a script that clicks, types and answers boxes while the sheet is modal.
class ConfigSheetTest : public SheetDriver {
protected:
    // Positions in the order in which CreateSheet adds the pages.
    static constexpr int kStatus = 0, kOptions = 1;

    // Runs the sheet of a double-click on this thread while the script drives it from another.
    void RunSheet(const std::function<void(HWND sheet)>& script) {
        // DoModal blocks the calling thread until the sheet closes, so the script needs a thread
        // of its own.
        std::thread driver([&] {
            HWND sheet = NextModal();
            EXPECT_NE(sheet, nullptr);
            if (sheet == nullptr) return;
            script(sheet);
            // A script may return with the sheet still open. Unless it is closed here, DoModal
            // would not return and the test would hang.
            CloseLeftOpen(sheet);
        });
        CConfigPanel& panel = *m_app->m_pPanel;
        ASSERT_TRUE(panel.CreateSheet(nullptr));
        panel.m_pSheet->DoModal();
        panel.DestroySheet();
        // The thread uses this function's script by reference and must end before it returns.
        driver.join();
    }
    static HWND OptionsPage(HWND sheet) {
        // A property page gets its window only when it is first shown, so it has to be selected
        // before its controls can be used.
        SelectPage(sheet, kOptions);
        return Page(sheet);
    }
    // Does not wait for the outcome, because applying may bring up a box that the script itself
    // has to answer.
    static void Apply(HWND sheet) { PostClick(sheet, IDC_PROPSHEET_APPLYNOW); }
    static bool ApplyDone(HWND sheet) {
        // The sheet greys its Apply button once no page has changes left, so a refused page keeps
        // it enabled.
        return WaitUntil([&] { return !IsWindowEnabled(GetDlgItem(sheet, IDC_PROPSHEET_APPLYNOW)); }, 10s);
    }
    static std::u16string Broker() { return Text(u"BrokerAddress"); }
    // Sees the line appear `count` times in all, and then no more while the next step is done.
    static bool Handled(const char* line, std::size_t count) {
        // The first test waits for enough lines, and the second fails if there are too many, which
        // catches a change told twice.
        return WaitUntil([&] { return Count(line) >= count; }, kBound) && Count(line) == count;
    }
};

constexpr const char* kBrokerCode = "Handling SERVICE_CONTROL_CHANGE_BROKER_ADDRESS";

// The sheet's big and small icons are the applet's icon 1, and the caption shows it at the left.
TEST_F(ConfigSheetTest, TheSheetCarriesTheAppletsIconInItsCaption) {
    MakeApp();
    // LoadIconW returns the same shared handle for the same resource, so the handles can be
    // compared below.
    const HICON applet = LoadIconW(mfc::AfxGetResourceHandle(), MAKEINTRESOURCEW(1));
    ASSERT_NE(applet, nullptr);
    LRESULT big = 0, small = 0;
    // Filled by the script and compared after the sheet has closed.
    std::vector<COLORREF> shown, drawn;
    RunSheet([&](HWND sheet) {
        big = SendMessageW(sheet, WM_GETICON, ICON_BIG, 0);
        small = SendMessageW(sheet, WM_GETICON, ICON_SMALL, 0);
        // Forces the frame and caption to be painted now, before any pixel is read.
        RedrawWindow(sheet, nullptr, nullptr, RDW_INVALIDATE | RDW_FRAME | RDW_UPDATENOW);
        Keep(sheet, "config-sheet");
        // The caption's left end against the icon drawn on the caption's own colour.
        RECT window{}, client{};
        GetWindowRect(sheet, &window);
        GetClientRect(sheet, &client);
        POINT origin{0, 0};
        ClientToScreen(sheet, &origin);
        // Works out where the caption's icon sits. With a border of 4 and the client area 27
        // pixels below the window's top, the caption is 27 - 4 - 1 = 22 high, and the 16-pixel
        // icon starts at left 4 + 2 = 6 and top 4 + (22 - 16) / 2 = 7.
        const int border = origin.x - window.left;
        const int captionTop = border, captionHeight = (origin.y - window.top) - border - 1;
        const int left = border + 2, top = captionTop + (captionHeight - 16) / 2;
        // Taken left of the icon, where the caption's own colour shows.
        const COLORREF background = win::test::WindowPixel(sheet, border, captionTop + 1);
        HDC screen = GetDC(nullptr);
        HDC dc = CreateCompatibleDC(screen);
        HBITMAP bitmap = CreateCompatibleBitmap(screen, 16, 16);
        HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(bitmap));
        RECT all{0, 0, 16, 16};
        HBRUSH brush = CreateSolidBrush(background);
        // Filling first makes the icon's transparent parts come out in the caption's colour, as
        // they do in the window.
        FillRect(dc, &all, brush);
        DeleteObject(reinterpret_cast<HGDIOBJ>(brush));
        DrawIconEx(dc, 0, 0, applet, 16, 16, 0, nullptr, DI_NORMAL);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                // Both lists grow in the same order, row by row, so equal positions are the same
                // pixel.
                drawn.push_back(GetPixel(dc, x, y));
                shown.push_back(win::test::WindowPixel(sheet, left + x, top + y));
            }
        // A bitmap still selected into a device context cannot be deleted, so the old one is put
        // back first.
        SelectObject(dc, old);
        DeleteObject(reinterpret_cast<HGDIOBJ>(bitmap));
        DeleteDC(dc);
        ReleaseDC(nullptr, screen);
    });
    EXPECT_EQ(big, reinterpret_cast<LRESULT>(applet));
    EXPECT_EQ(small, reinterpret_cast<LRESULT>(applet));
    EXPECT_EQ(shown, drawn);
    // Not the caption's plain colour: the icon is there.
    EXPECT_NE(std::count(shown.begin(), shown.end(), shown.empty() ? 0 : shown.front()),
              static_cast<std::ptrdiff_t>(shown.size()));
}

TEST_F(ConfigSheetTest, TheBrokerListIsStoredWithoutPortsAndABadNameIsRefused) {
    MakeApp();   // the service stays stopped: a running agent rewrites the list as it follows it
    struct Case {
        std::u16string typed;
        std::u16string stored;
    } cases[] = {
        {u"localhost:8443, 127.0.0.2", u"localhost,127.0.0.2"},   // commas: blanks around are trimmed
        {u"127.0.0.3 127.0.0.4:99", u"127.0.0.3,127.0.0.4"},       // no comma: blanks split
    };
    RunSheet([&](HWND sheet) {
        HWND options = OptionsPage(sheet);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::PrintToString(c.typed));
            win::test::SetControlText(options, 5054, c.typed);
            Apply(sheet);
            EXPECT_TRUE(ApplyDone(sheet));
            // Whatever separated the typed names, the stored list uses bare commas, and the ports
            // are gone.
            EXPECT_EQ(Broker(), c.stored);
        }
        // One bad name refuses the whole list, including the good one after it. Names under
        // .invalid are reserved and never resolve.
        win::test::SetControlText(options, 5054, u"broker.invalid, localhost");
        Apply(sheet);
        Answer(u"Connection Broker address 'broker.invalid' is not valid. Please re-enter the Connection Broker "
               u"address.",
               IDOK);
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(sheet, IDC_PROPSHEET_APPLYNOW)));   // refused
        // Still the value of the last accepted case.
        EXPECT_EQ(Broker(), u"127.0.0.3,127.0.0.4");
        Keep(sheet, "config-options");
    });
    EXPECT_EQ(Broker(), u"127.0.0.3,127.0.0.4");   // Cancel wrote nothing more
}

TEST_F(ConfigSheetTest, ABrokerChangeIsToldOnceEvenWithAutoDetectionAndARefusedOneNotAtAll) {
    MakeApp();
    ASSERT_TRUE(StartAgent()) << AgentLog();
    RunSheet([&](HWND sheet) {
        HWND options = OptionsPage(sheet);
        win::test::SetControlText(options, 5054, u"localhost");
        Apply(sheet);
        EXPECT_TRUE(ApplyDone(sheet));
        // The agent's log is the witness: one line for each control code it handled.
        EXPECT_TRUE(Handled(kBrokerCode, 1)) << AgentLog();
        win::test::SetControlText(options, 5054, u"broker.invalid");
        Apply(sheet);
        Answer(u"Connection Broker address 'broker.invalid' is not valid. Please re-enter the Connection Broker "
               u"address.",
               IDOK);
        // The list and the auto-detection change in a single Apply, which must still send only one
        // code.
        win::test::SetControlText(options, 5054, u"127.0.0.5");
        EXPECT_TRUE(win::test::PressButton(options, 1028));   // auto-detection on, and the list
        Apply(sheet);
        EXPECT_TRUE(ApplyDone(sheet));
        EXPECT_EQ(Dword(u"AutoDiscover"), 1u);
        // Two in all: one for the first list, none for the refused name, one for the combined
        // change.
        EXPECT_TRUE(Handled(kBrokerCode, 2)) << AgentLog();
    });
}

TEST_F(ConfigSheetTest, AutoDetectionOnPutsTheDiscoveredBrokerInTheList) {
    // The broker it names resolves without this server: names go to the machine's resolver.
    DnsServer dns({"local=/test/", "srv-host=_connection_broker._tcp.disc.test,localhost,443,0,0"});
    // Without the server the lookup would find nothing, and the test would fail for the wrong
    // reason.
    ASSERT_TRUE(dns.Started()) << dns.Output();
    {
        CKSRegistry key(u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", HKEY_LOCAL_MACHINE, true);
        // The search list completes the name that the discovery asks for: _connection_broker._tcp
        // with disc.test added is the record served above.
        ASSERT_TRUE(key.WriteString(u"SearchList", u"disc.test"));
    }
    MakeApp();
    RunSheet([&](HWND sheet) {
        HWND options = OptionsPage(sheet);
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(options, 5054)));
        EXPECT_TRUE(win::test::PressButton(options, 1028));
        // The list can no longer be typed in, and the discovered name appears before anything is
        // applied.
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(options, 5054)));
        EXPECT_EQ(ControlText(options, 5054), u"localhost");
        Apply(sheet);
        EXPECT_TRUE(ApplyDone(sheet));
    });
    // Only the record's host is stored, not its port 443.
    EXPECT_EQ(Broker(), u"localhost");
    EXPECT_EQ(Dword(u"AutoDiscover"), 1u);
}

TEST_F(ConfigSheetTest, APortOutsideItsRangeIsRefusedAndTheStoredOneComesBack) {
    // Read before the sheet runs, to compare with what the page puts back after a refusal.
    const DWORD stored = *Dword(u"RpcPort");
    MakeApp();
    ASSERT_TRUE(StartAgent()) << AgentLog();
    RunSheet([&](HWND sheet) {
        HWND options = OptionsPage(sheet);
        // The nearest values outside the range 1 to 65535; the upper limit itself is accepted
        // further down.
        for (const char16_t* bad : {u"0", u"65536"}) {
            SCOPED_TRACE(testing::PrintToString(std::u16string(bad)));
            win::test::SetControlText(options, 1530, bad);
            Apply(sheet);
            Answer(u"The RPC port number specified is invalid. Please enter a port number in the range 1-65535.", IDOK);
            // The page restores the number only after the box is answered, so the text is polled.
            EXPECT_TRUE(WaitUntil([&] { return ControlText(options, 1530) == Utf8ToUtf16(std::to_string(stored)); },
                                  10s))
                << testing::PrintToString(ControlText(options, 1530));
        }
        EXPECT_EQ(Dword(u"RpcPort"), stored);
        win::test::SetControlText(options, 1530, u"65535");
        Apply(sheet);
        EXPECT_TRUE(ApplyDone(sheet));
        EXPECT_EQ(Dword(u"RpcPort"), 65535u);
        // The change has to reach the running agent as well as the registry.
        EXPECT_TRUE(AgentLogged("Handling SERVICE_CONTROL_CHANGE_LISTENPORTS")) << AgentLog();
    });
}

TEST_F(ConfigSheetTest, LoggingSwitchedOnSetsTheLevelsFirstBitAndTheAgentFollows) {
    // The value is even, so its lowest bit, which switches logging on, is clear. Setting it gives
    // 0xA0BF and leaves the other bits alone, as checked at the end.
    WriteDword(u"TraceLevel", 0xA0BE);
    MakeApp();
    ASSERT_TRUE(m_app->StartAgentService());   // it logs nothing yet, so only its state is seen
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    RunSheet([&](HWND sheet) {
        HWND options = OptionsPage(sheet);
        // Control 1102 follows the logging switch 1307 at once, without an Apply.
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(options, 1102)));
        EXPECT_TRUE(win::test::PressButton(options, 1307));
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(options, 1102)));
        Apply(sheet);
        EXPECT_TRUE(ApplyDone(sheet));
    });
    EXPECT_EQ(Dword(u"TraceLevel"), 0xA0BFu);
    // The agent was started with logging off, so this line shows that it took up the new level
    // while running.
    EXPECT_TRUE(AgentLogged("INF: Logging enabled")) << AgentLog();
}

TEST_F(ConfigSheetTest, TheBrokerTestReportsEachBrokersVersionOrFailureInOneBox) {
    BrokerStubOptions options;
    options.port = 443;
    options.caDir = RootPath() + "/stub-ca";
    // One broker stub with the version it is to report. Each has its own loopback address, as all
    // listen on port 443.
    struct Stub {
        const char* version;
        std::string address;
        BrokerStub stub;
    } stubs[] = {{"8.1.2.9", PrivateLoopback(70), {}}, {"8.1.3.0", PrivateLoopback(71), {}},
                 {"0.9.0.0", PrivateLoopback(72), {}}};
    for (Stub& s : stubs) {
        // Only the address and the version differ between stubs; the port and the CA folder stay
        // as set above.
        options.address = s.address;
        options.scenario = std::string(R"({"version": ")") + s.version + "\"}";
        std::string error;
        ASSERT_TRUE(s.stub.Start(options, &error)) << error;
    }
    // No stub is started on this address, so the test of it has to fail.
    const std::string silent = PrivateLoopback(73);
    {
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
        // All stubs were given the same CA folder, so the first one's CA file is named for all of
        // them.
        ASSERT_TRUE(key.WriteString(u"BrokerCAFile", ToWindowsPath(stubs[0].stub.CaFile()).c_str()));
    }
    MakeApp();
    const std::u16string a = Utf8ToUtf16(stubs[0].address), b = Utf8ToUtf16(stubs[1].address),
                         c = Utf8ToUtf16(stubs[2].address), d = Utf8ToUtf16(silent);
    std::u16string report;
    RunSheet([&](HWND sheet) {
        HWND page = OptionsPage(sheet);
        win::test::SetControlText(page, 5054, a + u"," + b + u"," + c + u"," + d);
        PostClick(page, 5075);
        // Read by hand rather than with Answer, because the end of the text varies.
        HWND box = NextModal();
        // A failed ASSERT leaves only this script; RunSheet then closes the sheet and the test
        // goes on to its checks.
        ASSERT_NE(box, nullptr);
        report = win::test::ReadModal(box)->text;
        win::test::PressButton(box, IDOK);
    });
    // The part that is the same on each run: one line for each broker that answers, in the order
    // of the typed list.
    const std::u16string expected =
        u"Connection Broker '" + a +
        u"' version 8.1.2.9 responded. However, this release of Kestrova Agent requires Connection Broker version "
        u"8.1 or later.\nConnection Broker '" +
        b + u"' version 8.1.3.0 responded.\nConnection Broker '" + c + u"' version 0.9.0.0 responded.\n";
    // Must come before the substr below, which throws when its start lies beyond the text.
    ASSERT_GE(report.size(), expected.size()) << testing::PrintToString(report);
    EXPECT_EQ(report.substr(0, expected.size()), expected);
    const std::u16string last = report.substr(expected.size());
    // Either wording will do for the silent address, and the error number is left open because it
    // depends on how the connection fails.
    EXPECT_TRUE(last.rfind(u"Unable to communicate with the Connection Broker '" + d + u"'.", 0) == 0 ||
                last.rfind(u"The specified Connection Broker '" + d + u"' is unreachable, error ", 0) == 0)
        << testing::PrintToString(last);
    EXPECT_EQ(last.back(), u'\n');
    EXPECT_EQ(win::test::MessageBoxRecords().back().style & MB_ICONMASK, MB_ICONWARNING);
}

TEST_F(ConfigSheetTest, TheAgentLogOpensInTheRegisteredViewerOnlyWhenItExists) {
    const std::string recorded = RootPath() + "/viewer-args";
    {
        CKSRegistry key(u"Software\\Classes\\txtfile\\shell\\open\\command", HKEY_LOCAL_MACHINE, true);
        const std::u16string command =
            u"\"" + ToZPath("/usr/bin/python3") +
            u"\" -c \"import sys; open(sys.argv[2], 'w').write(sys.argv[1])\" \"%1\" \"" + Utf8ToUtf16(recorded) + u"\"";
        ASSERT_TRUE(key.WriteString(nullptr, command.c_str()));
    }
    MakeApp();
    RunSheet([&](HWND sheet) {
        HWND page = OptionsPage(sheet);
        PostClick(page, 1103);
        Answer(u"Log file has not been created.", IDOK);
        // Creates the log between the two clicks: the first must show the message, the second must
        // open the viewer.
        std::ofstream(ToLinuxPath(u"C:\\logs\\KestrovaAgent.log")) << "a line\n";
        EXPECT_TRUE(win::test::PressButton(page, 1103));
        EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(recorded); }, kBound));
    });
    const auto boxes = win::test::MessageBoxRecords();
    // The single box belongs to the first click; the second one showed none.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].style & MB_ICONMASK, MB_ICONINFORMATION);
    // The file exists from the moment the viewer opens it, before its text is written, so the
    // content is polled too.
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::ifstream in(recorded);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) ==
                   "C:\\logs\\KestrovaAgent.log";
        },
        kBound));
}

// The middle of the lit dot of the animation's first frame, in the sheet's window.
POINT FirstFrameDot(HWND sheet, HWND animation) {
    RECT a{}, s{};
    GetWindowRect(animation, &a);
    GetWindowRect(sheet, &s);
    // Turns screen coordinates into ones relative to the sheet's window. An animation from 100 to
    // 140 across, in a sheet whose left edge is at 30, has its middle at 120 - 30 = 90.
    const int cx = (a.left + a.right) / 2 - s.left, cy = (a.top + a.bottom) / 2 - s.top;
    return {cx, cy - 14};
}

TEST_F(ConfigSheetTest, TheStatusPageEnablesADisabledServiceStartsAndStopsIt) {
    {
        CKSRegistry key(u"System\\CurrentControlSet\\Services\\KestrovaAgent", HKEY_LOCAL_MACHINE, true);
        // Set directly in the service's key before the applet is created, so the applet meets a
        // disabled service from the start.
        ASSERT_TRUE(key.WriteDWORD(u"Start", SERVICE_DISABLED));
    }
    MakeApp();
    CKSString host;
    KSGetFullHostName(host);
    RunSheet([&](HWND sheet) {
        // No page is selected first, since Status is the first tab and therefore the one showing.
        HWND status = Page(sheet);
        HWND animation = GetDlgItem(status, 1198);
        EXPECT_EQ(ControlText(status, 2136), u"Kestrova Agent is Not Running");
        EXPECT_FALSE(SendMessageW(animation, ACM_ISPLAYING, 0, 0));
        PostClick(status, 1116);
        // The offer to enable comes before the wait dialog, which appears only after Yes.
        Answer(u"The Kestrova Agent is currently disabled.\r\nWould you like to enable the agent?", IDYES);
        HWND wait = NextModal();
        ASSERT_NE(wait, nullptr);
        EXPECT_EQ(ControlText(wait, 2043),
                  u"Attempting to start the Kestrova Agent service on " + std::u16string(host) + u".");
        // Nothing is pressed in the wait dialog; it has to close by itself once the service runs.
        EXPECT_TRUE(WaitUntil([&] { return !IsWindow(wait); }, kBound));
        EXPECT_TRUE(WaitUntil([&] { return ControlText(status, 2136) == u"Kestrova Agent is Running"; }, 10s));
        EXPECT_TRUE(SendMessageW(animation, ACM_ISPLAYING, 0, 0));
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(status, 1116)));
        Keep(sheet, "config-status-running");
        PostClick(status, 1117);
        Answer(u"Stopping the agent may degrade your VDI experience.\r\nDo you want to stop the agent?", IDYES);
        // A missing status counts as stopped too.
        EXPECT_TRUE(WaitUntil([] { return !Status() || Status()->dwCurrentState == SERVICE_STOPPED; }, kBound));
        EXPECT_TRUE(WaitUntil([&] { return ControlText(status, 2136) == u"Kestrova Agent is Not Running"; }, 10s));
        EXPECT_TRUE(WaitUntil([&] { return !SendMessageW(animation, ACM_ISPLAYING, 0, 0); }, 10s));
        // Repaints everything, so that the pixel read next shows the stopped animation's first
        // frame.
        RedrawWindow(sheet, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        const POINT dot = FirstFrameDot(sheet, animation);
        EXPECT_EQ(win::test::WindowPixel(sheet, dot.x, dot.y), RGB(0, 110, 40));
        Keep(sheet, "config-status-stopped");
    });
    // Asks the manager directly, after the sheet is gone, so the applet's cached definition plays
    // no part.
    win::SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    win::SC_HANDLE service = OpenServiceW(manager, u"KestrovaAgent", SERVICE_QUERY_CONFIG);
    // 8192 bytes is the most that QueryServiceConfigW can require, so one call is enough.
    std::vector<BYTE> buffer(8192);
    DWORD needed = 0;
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    ASSERT_TRUE(QueryServiceConfigW(service, config, static_cast<DWORD>(buffer.size()), &needed));
    // Enabling chose a start on demand, and stopping the service did not disable it again.
    EXPECT_EQ(config->dwStartType, SERVICE_DEMAND_START);
    EXPECT_EQ(std::u16string(config->lpDisplayName), u"Kestrova Agent");
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

TEST_F(ConfigSheetTest, AStartSlowerThanTheWaitIsReportedAndUnsavedChangesMayBeLeftUnapplied) {
    ScopedEnv scale("KESTROVA_TIME_SCALE", "20");
    // Keeps the service in its starting state, so that the wait dialog gives up first.
    win::test::HoldServiceStartPending(u"KestrovaAgent", 30000);
    const DWORD stored = *Dword(u"RpcPort");
    MakeApp();
    RunSheet([&](HWND sheet) {
        HWND options = OptionsPage(sheet);
        // Typing marks the Options page as modified, and the change stays pending while the Status
        // page is shown. That is what makes the start ask about unsaved changes.
        win::test::SetControlText(options, 1530, u"4711");
        SelectPage(sheet, kStatus);
        HWND status = Page(sheet);
        PostClick(status, 1116);
        // Twenty times faster: the bounds are as long in real time as elsewhere.
        Answer(u"There are unsaved changes.\r\nWould you like to apply the changes before starting the agent?", IDNO,
               400000);
        HWND wait = NextModal(400000);
        ASSERT_NE(wait, nullptr);
        // The failure box is the wait giving up; the start request itself was accepted and is
        // still under way.
        Answer(u"Could not start service, check event log", IDOK, 400000);
        // Once the service is up the page follows it.
        EXPECT_TRUE(WaitUntil([&] { return ControlText(status, 2136) == u"Kestrova Agent is Running"; }, kBound));
    });
    // Lifts the hold so that it does not reach into later tests.
    win::test::HoldServiceStartPending(u"KestrovaAgent", std::nullopt);
    // Answering No neither applied the typed 4711 nor prevented the start.
    EXPECT_EQ(Dword(u"RpcPort"), stored);   // started with what was stored
    EXPECT_EQ(win::test::MessageBoxRecords().back().style & MB_ICONMASK, MB_ICONWARNING);
}

}  // namespace
}  // namespace kes::test

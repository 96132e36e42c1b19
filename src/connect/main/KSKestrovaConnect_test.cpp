// The client program: its start-up in this process, and two copies of the real program in one
// root handing the command line from the second to the first.
#include "connect/main/KSKestrovaConnect.h"

#include "connect/app/KSCommandBlock.h"
#include "connect/main/KSKestrovaConnectDlg.h"
#include "platform/file/Path.h"
#include "platform/process/Process.h"
#include "platform/rt/Root.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/resources/Resources.h"
#include "platform/registry/Registry.h"
#include "platform/sysinfo/Version.h"
#include "platform/text/Text.h"
#include "platform/ui/dialogs/CommDlg.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/ui/window/Message.h"
#include "platform/sync/FileMapping.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/Window.h"
#include "shared/devices/USBManager.h"
#include "shared/foundation/KSObjectOwner.h"
#include "shared/foundation/KSRegistry.h"
#include "platform/security/Security.h"
#include "support/OtherAccount.h"
#include "support/PeerProcess.h"
#include "support/UsbRedirector.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

using namespace win;
using namespace std::chrono_literals;

namespace {

// Tests the client program in two ways. Most tests make the application object in this process
// with MakeApp and call its steps directly; the others start the real program as separate
// processes sharing the test's root. Both kinds write to one log, which Log and Count read back,
// so waiting for a line there also serves to follow another process. Machine settings go into the
// registry before MakeApp, while user settings are set on the object afterwards. Commands travel
// from one instance to another through CKSCommandBlock, and a test that runs the first instance
// itself pumps its messages until WM_QUIT.
constexpr const WCHAR* kClientKey = u"Software\\Kestrova\\Kestrova Connect";

class ConnectProgram : public kes::test::TempRoot {
protected:
    // Turns on the trace and sends it to the folder that Log reads. This has to happen before a
    // test makes an application or starts a process, as the checks on log lines depend on it.
    void SetUp() override {
        TempRoot::SetUp();
        CKSRegistry key(kClientKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteDWORD(u"TraceLevel", 0x803F));
        ASSERT_TRUE(key.WriteString(u"TraceFileLocation", u"C:\\logs\\"));
    }
    static std::string Log() {
        std::ifstream in(ToLinuxPath(u"C:\\logs\\KestrovaConnect.log"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Returns 0 when the log does not exist yet, since Log then gives an empty string. That lets
    // the waits below poll for a line before the program has written anything.
    static int Count(const std::string& part) {
        const std::string text = Log();
        int n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
    // Splits at white space and knows no quotes, so an argument given here cannot contain a space.
    // An empty line gives just the program's path.
    static std::vector<std::string> Argv(const std::string& line) {
        std::vector<std::string> argv = {KES_CONNECT_PROGRAM};
        std::istringstream in(line);
        for (std::string w; in >> w;) argv.push_back(w);
        return argv;
    }
    std::unique_ptr<CKSKestrovaConnect> m_app;
    std::u16string m_commandLine;
    // Does not parse the command line, unlike the dialog fixture's function of the same name, so a
    // test that needs its switches calls ParseCommandLine itself. The text is kept in a member
    // because AfxWinInit receives a pointer into its buffer. An application still held in m_app is
    // destroyed only after the new one has been constructed.
    CKSKestrovaConnect& MakeApp(std::u16string commandLine = u"") {
        m_app = std::make_unique<CKSKestrovaConnect>();
        m_commandLine = std::move(commandLine);
        mfc::AfxWinInit(nullptr, nullptr, m_commandLine.data(), 1);
        return *m_app;
    }
};

// The port is cut off at the colon, also when nothing follows it: broker.corp: gives broker.corp.
// An empty or null address returns false, and the host is then not looked at.
TEST_F(ConnectProgram, HostFromAddress) {
    const struct {
        const char16_t* address;
        bool ok;
        const char16_t* host;
    } cases[] = {
        {u"10.0.0.5:443", true, u"10.0.0.5"},
        {u"10.0.0.1", true, u"10.0.0.1"},
        {u"broker.corp:", true, u"broker.corp"},
        {u"", false, u""},
        {nullptr, false, u""},
    };
    for (const auto& c : cases) {
        CKSString host;
        EXPECT_EQ(CKSKestrovaConnect::GetHostFromAddress(c.address, host), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(host)), c.host);
        }
    }
}

// The lowest version that passes is 6.1 without a service pack. Comparing the parts one by one
// would go wrong: 10.0 passes although its minor number is below 1, 5.2 fails although its minor
// number is above 1, and 6.0 with service pack 2 fails although 6.1 with none passes.
TEST_F(ConnectProgram, TheVersionGateTakesMajorMinorAndServicePackAsOneValue) {
    const struct {
        DWORD major, minor;
        WORD servicePack;
        bool passes;
    } cases[] = {{10, 0, 0, true}, {6, 1, 0, true}, {6, 1, 1, true}, {6, 0, 2, false}, {5, 2, 3, false}};
    for (const auto& c : cases) {
        detail::WindowsVersion version;
        version.major = c.major;
        version.minor = c.minor;
        version.servicePackMajor = c.servicePack;
        // Lives for one pass of the loop, so each case is judged under its own version.
        test::ScopedWindowsVersion scoped(version);
        EXPECT_EQ(CKSKestrovaConnect::IsWindowsSupported(), c.passes) << c.major << "." << c.minor;
    }
}

TEST_F(ConnectProgram, OnOldWindowsTheProgramWarnsAndEnds) {
    detail::WindowsVersion version;
    version.major = 6;
    version.minor = 0;
    test::ScopedWindowsVersion scoped(version);
    CKSKestrovaConnect& app = MakeApp();
    // Returning false from InitInstance is how an MFC program ends without entering its message
    // loop.
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(Count("Kestrova Connect requires Windows 7 or higher, exiting"), 1) << Log();
    const auto boxes = test::MessageBoxRecords();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"Kestrova Connect requires Windows 7 or higher to run.");
}

TEST_F(ConnectProgram, UnknownLanguagesUseTheBuiltInResources) {
    CKSKestrovaConnect& app = MakeApp();
    for (const char16_t* language : {u"", u"en", u"xxXX"}) {
        ASSERT_TRUE(app.m_settings.m_userConfig.SetLanguage(language));
        EXPECT_EQ(app.LoadLanguageResources(), 1024u);
    }
    // A known language whose library is missing falls back, saying why.
    ASSERT_TRUE(app.m_settings.m_userConfig.SetLanguage(u"DEde"));
    EXPECT_EQ(app.LoadLanguageResources(), 1024u);
    EXPECT_EQ(Count("Unable to load German resource, error"), 1) << Log();
}

// A language library found in the installation folder becomes the resource module; case is
// ignored in the setting, and each language takes its identifier.
TEST_F(ConnectProgram, AKnownLanguageLoadsItsLibrary) {
    {
        CKSRegistry key(kClientKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteString(u"InstallLocation", u"C:\\Kestrova\\"));
    }
    std::filesystem::create_directories(ToLinuxPath(u"C:\\Kestrova"));
    const struct {
        const char16_t* language;
        const char* file;
        DWORD identifier;
        const char* line;
    } cases[] = {
        {u"DEde", "KscDeDe.dll", 1031, "Using German resource"},
        {u"frca", "KscFrCan.dll", 3084, "Using French resource"},
        {u"ptPT", "KscPtPt.dll", 2070, "Using Portuguese resource"},
        {u"ESes", "KscEsEs.dll", 3082, "Using Spanish resource"},
    };
    // One test library is copied under all four names, so the title checked below is the same for
    // each language. The identifier and the log line are what tell the languages apart.
    for (const auto& c : cases)
        std::filesystem::copy_file(KES_TEST_LANGUAGE_LIBRARY, ToLinuxPath(u"C:\\Kestrova") + "/" + c.file);
    CKSKestrovaConnect& app = MakeApp();
    // The program's own module is kept so that it can be set back after each language. Otherwise
    // the title check could pass on the library left by the language before.
    const HINSTANCE own = mfc::AfxGetResourceHandle();
    for (const auto& c : cases) {
        ASSERT_TRUE(app.m_settings.m_userConfig.SetLanguage(c.language));
        EXPECT_EQ(app.LoadLanguageResources(), c.identifier) << c.file;
        EXPECT_EQ(Count(c.line), 1) << Log();
        WCHAR title[64] = {};
        // The title comes from whatever module is current, so finding the test library's text
        // proves that LoadLanguageResources switched the resource handle and did not merely return
        // an identifier.
        LoadStringW(mfc::AfxGetResourceHandle(), 57344, title, 64);
        EXPECT_EQ(std::u16string(title), u"Kestrova Connect (Testsprache)");
        mfc::AfxSetResourceHandle(own);
    }
}

// The shell option, 80, comes from the setting or from the -shell switch, and the last case gives
// both to show that it is listed once. The other two options come from their settings alone, and
// the order of the identifiers is part of what is checked.
TEST_F(ConnectProgram, InstalledOptionsFollowTheSettingsAndTheCommandLine) {
    const struct {
        DWORD runAsShell, signOn, updateService;
        const char16_t* line;
        std::vector<UINT> ids;
    } cases[] = {
        {0, 0, 0, u"", {}},
        {1, 0, 0, u"", {80}},
        {0, 0, 0, u"-shell", {80}},
        {0, 1, 1, u"", {81, 98}},
        {1, 1, 1, u"-shell", {80, 81, 98}},
    };
    for (const auto& c : cases) {
        {
            CKSRegistry key(kClientKey, HKEY_LOCAL_MACHINE, true);
            ASSERT_TRUE(key.WriteDWORD(u"RunAsShell", c.runAsShell));
            ASSERT_TRUE(key.WriteDWORD(u"SignOnEnabled", c.signOn));
            ASSERT_TRUE(key.WriteDWORD(u"UpdateServiceEnabled", c.updateService));
        }
        CKSKestrovaConnect& app = MakeApp(c.line);
        // MakeApp leaves the switches unparsed, and without this call -shell would have no effect
        // on the options.
        app.ParseCommandLine(app.m_commandLine);
        std::vector<UINT> ids;
        app.GetInstalledOptions(ids);
        EXPECT_EQ(ids, c.ids) << c.runAsShell << c.signOn << c.updateService;
        // Without this the next MakeApp would construct its application while this one still
        // exists.
        m_app.reset();
    }
    // With the USB redirector installed it comes first, and the manager asked goes again.
    kes::test::InstallUsbRedirectorService();
    // Repeats the case with no options and the one with all three. The expected lists are then 79
    // alone, and 79, 80, 81, 98.
    for (const auto& c : {cases[0], cases[4]}) {
        {
            CKSRegistry key(kClientKey, HKEY_LOCAL_MACHINE, true);
            // All three values are written in each pass, since the registry still holds those of
            // the case before.
            ASSERT_TRUE(key.WriteDWORD(u"RunAsShell", c.runAsShell));
            ASSERT_TRUE(key.WriteDWORD(u"SignOnEnabled", c.signOn));
            ASSERT_TRUE(key.WriteDWORD(u"UpdateServiceEnabled", c.updateService));
        }
        CKSKestrovaConnect& app = MakeApp(c.line);
        app.ParseCommandLine(app.m_commandLine);
        std::vector<UINT> ids;
        app.GetInstalledOptions(ids);
        std::vector<UINT> expected = {79};
        expected.insert(expected.end(), c.ids.begin(), c.ids.end());
        EXPECT_EQ(ids, expected);
        USBManager* manager = USBManager::GetInstance();
        EXPECT_EQ(manager->GetReferenceCount(), 1);  // made anew: the option check kept none
        // Gives back the reference that GetInstance took for the test, so the next pass again
        // starts without a manager.
        manager->Release();
        m_app.reset();
    }
}

// The installed redirector is named in the start's log line.
TEST_F(ConnectProgram, TheStartLogsTheUsbRedirectorAmongTheInstalledOptions) {
    kes::test::InstallUsbRedirectorService();
    {
        CKSRegistry key(kClientKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteDWORD(u"SignOnEnabled", 1));
    }
    CKSKestrovaConnect& app = MakeApp();
    ASSERT_TRUE(app.InitInstance()) << Log();
    // The options are joined by line breaks, which the log's text mode writes as it writes them.
    EXPECT_EQ(Count("INF: Installed options: USB over IP\r"), 1) << Log();
    EXPECT_EQ(Count("\nClient-side credential passthrough"), 1) << Log();
    // The application is the first instance and listens to the command block, so the test can end
    // it as a second process would.
    KSCOMMANDPARAMS params{};
    params.m_exit = true;
    ASSERT_TRUE(CKSCommandBlock::Send(params));
    MSG message{};
    bool quit = false;
    ASSERT_TRUE(kes::test::WaitUntil(
        [&] {
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                if (message.message == WM_QUIT) quit = true;
                DispatchMessageW(&message);
            }
            return quit;
        },
        20s));
    // The test pumps the messages itself and does not call the program's Run, so it also has to
    // make the closing call.
    EXPECT_EQ(app.ExitInstance(), 0);
}

// The hand-off event that cannot be made is reported; the block is made all the same.
TEST_F(ConnectProgram, AParamsEventThatCannotBeMadeIsReported) {
    // Another kind of object holds the event's name.
    HANDLE squatter = CreateMutexW(nullptr, FALSE, CKSCommandBlock::EVENT_NAME);
    ASSERT_NE(squatter, nullptr);
    CKSKestrovaConnect& app = MakeApp();
    // Error 6 is ERROR_INVALID_HANDLE, which creating an event gives when its name already belongs
    // to an object of another kind.
    EXPECT_EQ(Count("ERR: Unable to create params event, error 6"), 1) << Log();
    EXPECT_EQ(Count("Unable to create memory block"), 0) << Log();
    EXPECT_EQ(app.m_commandBlock.GetEvent(), nullptr);
    // Opened while the application still exists: a mapping's name disappears with its last handle,
    // so this check must come before the reset below.
    HANDLE block = OpenFileMappingW(FILE_MAP_READ, FALSE, CKSCommandBlock::BLOCK_NAME);
    EXPECT_NE(block, nullptr);
    if (block) CloseHandle(block);
    m_app.reset();
    CloseHandle(squatter);
}

// The registered messages of the program's start are in the session's table once it is made.
TEST_F(ConnectProgram, TheTouchKeyboardsMessagesAreRegisteredAsTheProgramStarts) {
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    const std::string table = PlatformPath("ui/session-" + std::to_string(session) + "/registered-messages");
    // Reads the table afresh on each call, so the states before and after MakeApp can be compared.
    // A table that does not exist yet gives an empty list.
    auto names = [&] {
        std::ifstream in(table);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    };
    auto has = [&](const std::vector<std::string>& lines, const char* name) {
        return std::find(lines.begin(), lines.end(), name) != lines.end();
    };
    // The name must be absent first, or finding it later would not show that MakeApp registered
    // it.
    EXPECT_FALSE(has(names(), "IPTIPDOCKBUTTONPRESSED"));
    MakeApp();
    const auto registered = names();
    EXPECT_TRUE(has(registered, "IPTIPDOCKBUTTONPRESSED"));
    EXPECT_TRUE(has(registered, "TABLETINPUTPANELDESKBANDCLICKED"));
}

TEST_F(ConnectProgram, SystemInformationIsLoggedOnce) {
    {
        CKSRegistry key(kClientKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteDWORD(u"DisconnectOnLockTimeout", 30));
    }
    CKSKestrovaConnect& app = MakeApp();
    ASSERT_TRUE(app.m_settings.m_userConfig.SetIdleTimeout(600));
    // A value that is easy to recognise, so the end of the test can check that the log shows ***
    // and nowhere the value itself.
    ASSERT_TRUE(app.m_settings.m_userConfig.SetEPD(u"00AABB"));
    app.LogSystemInfo();
    // The second call must add nothing, which is why each line below is counted and not merely
    // searched for.
    app.LogSystemInfo();
    EXPECT_EQ(Count("INF: Chassis type: "), 1) << Log();
    EXPECT_EQ(Count("INF: Disconnect on XyLoc lock timeout: 30 sec"), 1) << Log();
    EXPECT_EQ(Count("INF: Configured idle timeout: 600 sec"), 1) << Log();
    EXPECT_EQ(Count("INF: Local user password: ***"), 1) << Log();
    EXPECT_EQ(Log().find("00AABB"), std::string::npos);
}

TEST_F(ConnectProgram, ASaveAsBoxChoosesTheConnectionFile) {
    CKSKestrovaConnect& app = MakeApp();
    // Drops requests recorded before this test, so that each pass below finds exactly its own one.
    test::TakeSaveFileRequests();
    // Longer than the box's buffer of 520 characters. The box receives the first 519, leaving room
    // for the terminator, while the caller's path keeps all 600 because the box is cancelled.
    const std::u16string longName(600, u'a');
    const struct {
        std::u16string initial;
        std::optional<std::u16string> answer;
        bool chosen;
        std::u16string path;
    } cases[] = {
        {u"office.ksc", u"Z:\\home\\me\\office", true, u"Z:\\home\\me\\office.ksc"},
        {u"office.ksc", std::nullopt, false, u"office.ksc"},
        {longName, std::nullopt, false, longName},
    };
    for (const auto& c : cases) {
        test::QueueSaveFileAnswer(c.answer);
        CKSString path(c.initial.c_str());
        // A chosen name without an extension gets .ksc, so office becomes office.ksc. A cancelled
        // box returns false and leaves the path as it was.
        EXPECT_EQ(app.BrowseSaveConnectionFile(u"Save connection", path), c.chosen);
        EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(path)), c.path);
        const auto requests = test::TakeSaveFileRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].filter,
                  (std::vector<std::u16string>{u"All Files", u"*.*", u"Configuration Files", u"*.ksc"}));
        // The index counts filter pairs from 1, so 2 selects the configuration files.
        EXPECT_EQ(requests[0].filterIndex, 2u);
        EXPECT_EQ(requests[0].defaultExtension, u"ksc");
        EXPECT_EQ(requests[0].title, u"Save connection");
        EXPECT_EQ(requests[0].initialFile, c.initial.substr(0, 519));
        EXPECT_EQ(requests[0].maxFile, 520u);
        EXPECT_EQ(requests[0].flags, OFN_PATHMUSTEXIST | OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_ENABLESIZING |
                                         OFN_DONTADDTORECENT);
        EXPECT_EQ(requests[0].flagsEx, OFN_EX_NOPLACESBAR);
    }
}

// The first instance runs behind its hidden window on a thread; a command from the block ends it.
TEST_F(ConnectProgram, TheFirstInstanceRunsHiddenAndLeavesByTheExitCommand) {
    CKSKestrovaConnect& app = MakeApp();
    ASSERT_TRUE(app.InitInstance()) << Log();
    ASSERT_NE(app.m_pMainDlg, nullptr);
    HWND window = app.m_pMainDlg->GetSafeHwnd();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_EQ(Count("Installed options: <none>"), 1) << Log();
    EXPECT_EQ(Count("Cient UUID: "), 1) << Log();

    KSCOMMANDPARAMS params{};
    params.m_exit = true;
    ASSERT_TRUE(CKSCommandBlock::Send(params));
    // Waits for the command to arrive before waiting for the loop to end, so a failure shows which
    // of the two steps did not happen.
    ASSERT_TRUE(kes::test::WaitUntil([] { return Count("Application exit by command line") == 1; }, 20s)) << Log();
    // The posted exit ends the loop.
    MSG message{};
    bool quit = false;
    ASSERT_TRUE(kes::test::WaitUntil(
        [&] {
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                if (message.message == WM_QUIT) quit = true;
                DispatchMessageW(&message);
            }
            return quit;
        },
        20s));
    EXPECT_TRUE(app.m_pMainDlg->IsExiting());
    EXPECT_EQ(app.ExitInstance(), 0);
    // Uses the handle copied at the start, so the check does not go through the dialog pointer
    // after the exit.
    EXPECT_FALSE(IsWindow(window));
}

TEST_F(ConnectProgram, ASecondProcessHandsItsCommandLineToTheFirst) {
    kes::test::PeerProcess first(Argv(""));
    ASSERT_TRUE(first.Started());
    // The second process is started only after the first has logged its window, so which of them
    // is the first instance does not depend on timing.
    ASSERT_TRUE(kes::test::WaitUntil([] { return Count("Created main window(") == 1; }, 30s)) << Log();

    // The second process ends with 0 once it has passed on its arguments, and RunProgram returns
    // that code. The password is among them so that the log, shared by both processes, can be
    // searched for it.
    EXPECT_EQ(kes::test::RunProgram(Argv("-address 10.0.0.5:8443 -u CORP\\user1 -p s3cret")), 0);
    ASSERT_TRUE(kes::test::WaitUntil([] { return Count("Received command line params event") == 1; }, 30s))
        << Log();
    EXPECT_EQ(Count("Kestrova Connect is running, executed command arguments, exiting"), 1) << Log();
    EXPECT_EQ(Log().find("s3cret"), std::string::npos) << Log();
    // The first instance zeroed the block once it had its copy.
    {
        HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, CKSCommandBlock::BLOCK_NAME);
        ASSERT_NE(mapping, nullptr);
        const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(KSCOMMANDPARAMS));
        ASSERT_NE(view, nullptr);
        const KSCOMMANDPARAMS zero{};
        // Another process does the clearing, possibly after its log line was written, so the whole
        // block is compared repeatedly until every byte is zero.
        EXPECT_TRUE(kes::test::WaitUntil([&] { return std::memcmp(view, &zero, sizeof zero) == 0; }, 30s));
        UnmapViewOfFile(view);
        CloseHandle(mapping);
    }

    // Lets the boxes of the processes started below be answered without a user; both show one with
    // the program's title.
    ASSERT_TRUE(test::WriteAnswerScript({{u"Kestrova Connect", u"OK"}}));
    EXPECT_EQ(kes::test::RunProgram(Argv("-bogus")), 0);
    EXPECT_EQ(Count("Kestrova Connect is running, invalid command arguments, exiting"), 1) << Log();
    EXPECT_EQ(kes::test::RunProgram(Argv("-help")), 0);
    EXPECT_EQ(Count("Kestrova Connect is running, showed help, exiting"), 1) << Log();
    bool sawBogus = false;
    // Searches all the records, because the help box is recorded here as well and the position of
    // a box is not what matters.
    for (const auto& box : test::MessageBoxRecords())
        sawBogus = sawBogus || box.text == u"Incorrectly specified command line argument: bogus";
    EXPECT_TRUE(sawBogus);

    EXPECT_EQ(kes::test::RunProgram(Argv("-exit -logout")), 0);
    ASSERT_TRUE(kes::test::WaitUntil([] { return Count("Application exit by command line") == 1; }, 30s)) << Log();
    // Neither -bogus nor -help set the event.
    EXPECT_EQ(Count("Received command line params event"), 2) << Log();
    EXPECT_EQ(first.WaitForExit(30s), 0) << Log();
}

// Another account holding the single-instance mutex, made first and open to all, neither keeps
// this account's client from starting nor receives its command line: it starts as the first
// instance and makes its own hand-off objects.
TEST_F(ConnectProgram, AnInstanceMutexOfAnotherAccountDoesNotMakeASecondInstance) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    // The planter stays in scope to the end of the test, so the mutex of the other account is
    // there when MakeApp looks for the name. An existing name would normally mean that an instance
    // is already running.
    kes::test::PlantedAsAccount planter(65534, [](SECURITY_ATTRIBUTES* all) {
        return CreateMutexW(all, FALSE, CKSKestrovaConnect::kInstanceMutexName) != nullptr;
    });
    ASSERT_EQ(planter.Result(), 0);
    CKSKestrovaConnect& app = MakeApp(u"-address 10.0.0.5 -u CORP\\user1 -p s3cret");
    EXPECT_TRUE(app.m_bFirstInstance);
    EXPECT_EQ(Count("ERR: Single instance mutex belongs to another account (S-1-5-21-"), 1) << Log();
    EXPECT_EQ(Count("Unable to create memory block"), 0) << Log();
    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, CKSCommandBlock::BLOCK_NAME);
    ASSERT_NE(mapping, nullptr);
    // Ownership by the current user shows that the application made the block itself and did not
    // open one belonging to the other account.
    EXPECT_TRUE(KSIsOwnedByCurrentUser(mapping));
    CloseHandle(mapping);
}

// Every account reads a process's arguments: the first instance's password is gone from them
// once the program has its command line, the other arguments stay as given.
TEST_F(ConnectProgram, ThePasswordLeavesTheProcessArguments) {
    kes::test::PeerProcess first(Argv("-pwd s3cret -domain CORP"));
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(kes::test::WaitUntil([] { return Count("Created main window(") == 1; }, 30s)) << Log();
    // Read after the main window was logged, when the program has already dealt with its command
    // line. The system separates the arguments in this file with null characters.
    std::ifstream in("/proc/" + std::to_string(first.Pid()) + "/cmdline", std::ios::binary);
    std::string arguments((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(arguments.find("s3cret"), std::string::npos) << arguments;
    // The lengths are given because the literals contain a null character, at which the string
    // would otherwise end. The 5 covers -pwd and its null; the 12 below is 7 for -domain, 1 for
    // the null and 4 for CORP.
    EXPECT_NE(arguments.find(std::string("-pwd\0", 5)), std::string::npos) << arguments;
    EXPECT_NE(arguments.find(std::string("-domain\0CORP", 12)), std::string::npos) << arguments;
    // The first instance would run on, so a second process passes it the exit command before the
    // test waits for its end.
    EXPECT_EQ(kes::test::RunProgram(Argv("-exit")), 0);
    EXPECT_EQ(first.WaitForExit(30s), 0) << Log();
}

}  // namespace

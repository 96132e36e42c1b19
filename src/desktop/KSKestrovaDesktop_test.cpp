// The session program's start-up in this process, acting as an ordinary account of the machine
// (its own process runs as root, which the program refuses as SYSTEM).
#include "desktop/KSKestrovaDesktop.h"

#include "desktop/DesktopTest.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/process/Process.h"
#include "platform/process/Psapi.h"
#include "platform/security/Identity.h"
#include "shared/foundation/KSIdentifiers.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/text/Text.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/Window.h"
#include "shared/broker/rpc/KSSecurityToken.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

namespace {

using namespace std::chrono_literals;
using namespace win;

// Holds what one test sets up: the identity it acts under, the application object, its command
// line buffer and an optional helper process. TearDown takes these apart in a set order, so a test
// may stop at any assertion and still leave no process behind.
class DesktopStartup : public kes::test::DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        // getpwnam returns a pointer into static storage that a later lookup may overwrite, so
        // only the uid is copied out.
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        m_uid = nobody->pw_uid;
    }
    void TearDown() override {
        // The application goes first, while the identity it ran under still holds; the identity
        // ends before the tokens are reset and the base class cleans up.
        m_app.reset();
        m_identity.reset();
        // The check matters: kill with -1 would signal every process the caller may signal, and 0
        // its whole process group. waitpid then reaps the child so that no zombie stays.
        if (m_helper > 0) {
            ::kill(m_helper, SIGKILL);
            ::waitpid(m_helper, nullptr, 0);
        }
        kes::test::ResetSecurityTokens();
        DesktopTest::TearDown();
    }
    // Holds until TearDown, so the tests start the agent stub and the helper process before they
    // call this.
    void ActAsNobody() { m_identity.emplace(test::MakeIdentity(u"nobody", m_uid, false)); }
    // The application object with its command line, as the framework's entry hands it over.
    CKSKestrovaDesktop& MakeApp(std::u16string commandLine = u"") {
        // make_unique builds the new object before the assignment destroys an old one. A test that
        // makes several must reset m_app in between, or two applications exist at once.
        m_app = std::make_unique<CKSKestrovaDesktop>();
        // Kept in a member because AfxWinInit gets a pointer into this buffer, which has to stay
        // valid while the application may read it. The object is made first, since in MFC that
        // call fills in the existing application.
        m_commandLine = std::move(commandLine);
        mfc::AfxWinInit(nullptr, nullptr, m_commandLine.data(), 1);
        return *m_app;
    }
    // A process of that image running as nobody (a copy of sleep under the program's name).
    void StartProcessAsNobody(const char* image) {
        // The copy gets its own path, so the link in /proc shows exactly this image name.
        const std::string path = RootPath() + "/" + image;
        std::filesystem::copy_file("/bin/sleep", path);
        ::chmod(path.c_str(), 0755);
        ::chmod(RootPath().c_str(), 0755);
        // The child leaves only through exec or _exit, so the exit handlers and buffered output of
        // the test program don't run a second time.
        m_helper = ::fork();
        if (m_helper == 0) {
            // The group changes first: once the uid is no longer root, setgid would be refused.
            if (::setgid(m_uid) != 0 || ::setuid(m_uid) != 0) ::_exit(99);
            ::execl(path.c_str(), image, "60", static_cast<char*>(nullptr));
            ::_exit(98);
        }
        // A fatal assertion returns from this helper only, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test too.
        ASSERT_GT(m_helper, 0);
        // Between fork and exec the child still shows the test program's image. Waiting until the
        // link names the copy keeps a later process search from running too early.
        ASSERT_TRUE(kes::test::WaitUntil(
            [&] {
                // readlink writes no terminator; the zeroed buffer and the length one short of its
                // size supply it.
                char link[4096] = {};
                return ::readlink(("/proc/" + std::to_string(m_helper) + "/exe").c_str(), link, sizeof link - 1) > 0 &&
                       std::string(link) == path;
            },
            10s));
    }

    unsigned m_uid = 0;
    std::optional<test::ScopedIdentity> m_identity;
    std::unique_ptr<CKSKestrovaDesktop> m_app;
    std::u16string m_commandLine;
    // -1 while no helper was started.
    pid_t m_helper = -1;
};

// No stub is started, so registration has nothing to talk to. ExitInstance must still work with
// neither a communicator nor a monitor thread, and returns 0.
TEST_F(DesktopStartup, WithoutTheAgentsBlockRegistrationFailsAndTheProgramEnds) {
    ActAsNobody();
    CKSKestrovaDesktop& app = MakeApp();
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(app.ExitInstance(), 0);
    EXPECT_TRUE(Logged("ERR", "Desktop setting uninitialized")) << AgentLog();
    EXPECT_TRUE(Logged("ERR", "Failed to register with agent, exiting")) << AgentLog();
    EXPECT_EQ(app.m_pCommunicator, nullptr);
    EXPECT_EQ(app.m_hMonitorThread, nullptr);
}

// Here the agent answers, but with an error inside the result. Its number and text must reach the
// log, and the single request shows that registration isn't tried again.
TEST_F(DesktopStartup, AnErrorReplyToTheRegistrationEndsTheProgram) {
    ASSERT_NO_FATAL_FAILURE(StartAgentStub(Scenario(R"([{"result": {"ERROR": 5, "ERROR_TEXT": "nope"}}])")));
    ActAsNobody();
    CKSKestrovaDesktop& app = MakeApp();
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(app.ExitInstance(), 0);
    EXPECT_TRUE(Logged("ERR", "Failed to register with agent, error 5, nope")) << AgentLog();
    EXPECT_TRUE(Logged("ERR", "Failed to register with agent, exiting")) << AgentLog();
    EXPECT_EQ(app.m_pCommunicator, nullptr);
    ASSERT_EQ(m_stub->Requests().size(), 1u);
    EXPECT_EQ(m_stub->Requests()[0]["method"].Str(), "Agent.Register");
}

TEST_F(DesktopStartup, ARegisteredProgramRunsBehindItsHiddenWindowAndStopsItsMonitor) {
    ASSERT_NO_FATAL_FAILURE(StartAgentStub(Scenario("[" + RegisterReply() + "]")));
    ActAsNobody();
    CKSKestrovaDesktop& app = MakeApp();
    // Fatal on failure, because the lines below use the window that start-up makes.
    ASSERT_TRUE(app.InitInstance()) << AgentLog();
    EXPECT_TRUE(Logged("TRC", "Registered with agent")) << AgentLog();
    EXPECT_TRUE(Logged("INF", "Kestrova Desktop initialized")) << AgentLog();
    EXPECT_TRUE(Logged("INF", "Running as 'nobody@")) << AgentLog();
    EXPECT_TRUE(Logged("TRC", "Created main window(0x")) << AgentLog();
    EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(app.m_user)), u"nobody");
    EXPECT_TRUE(app.m_bReady.load());
    ASSERT_NE(app.m_pMainWnd, nullptr);
    // Saved now so that IsWindow can check the same handle after ExitInstance.
    HWND window = app.m_pMainWnd->GetSafeHwnd();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(IsWindowVisible(window));
    WCHAR caption[64] = {};
    GetWindowTextW(window, caption, 64);
    EXPECT_EQ(std::u16string(caption), u"Kestrova Desktop");
    EXPECT_NE(app.m_hIcon, nullptr);
    EXPECT_NE(app.m_pPrinterManager, nullptr);

    EXPECT_EQ(app.ExitInstance(), 0);
    // The zero timeout doesn't wait: the thread must already have ended when ExitInstance returns,
    // and its handle must still be open.
    EXPECT_EQ(WaitForSingleObject(app.m_hMonitorThread, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(app.m_bReady.load());
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(Logged("WRN", "Agent monitoring blocked"));
}

// No identity is taken, so the program sees itself as SYSTEM. The one request shows that the
// refusal comes after registration, and the null handle that it comes before the monitor starts.
TEST_F(DesktopStartup, AsSystemTheProgramEndsAfterRegistering) {
    ASSERT_NO_FATAL_FAILURE(StartAgentStub(Scenario("[" + RegisterReply() + "]")));
    CKSKestrovaDesktop& app = MakeApp();
    EXPECT_FALSE(app.InitInstance());
    EXPECT_TRUE(Logged("WRN", "Running as SYSTEM user is not supported")) << AgentLog();
    EXPECT_EQ(m_stub->Requests().size(), 1u);
    EXPECT_EQ(app.m_hMonitorThread, nullptr);
}

// The command line as the usage box and the bad-argument box show it; a valid one starts.
TEST_F(DesktopStartup, TheCommandLineShowsUsageOrRefusesAnArgument) {
    ASSERT_NO_FATAL_FAILURE(StartAgentStub(Scenario("[" + RegisterReply() + "]")));
    ActAsNobody();
    const std::u16string usage = u"Usage: KestrovaDesktop.exe\nhelp or ? - Display this message box";
    // In "/language /help" the second word is an option, not a value, so 'language' is refused for
    // lack of one and no usage box appears. In "/language fr /x" the language is accepted and 'x'
    // is refused, shown without its slash.
    struct Case {
        std::u16string commandLine;
        bool starts;
        std::u16string text;  // of the box, none when empty
        UINT icon;
    } cases[] = {
        {u"/help", false, usage, MB_ICONINFORMATION},
        {u"-?", false, usage, MB_ICONINFORMATION},
        {u"/HELP", false, usage, MB_ICONINFORMATION},
        {u"/language fr", true, u"", 0},
        {u"/language /help", false, u"Invalid command line argument 'language'", MB_ICONWARNING},
        {u"foo", false, u"Invalid command line argument 'foo'", MB_ICONWARNING},
        {u"/language fr /x", false, u"Invalid command line argument 'x'", MB_ICONWARNING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.commandLine));
        // The records pile up over the cases, so each case compares with the count before it.
        const std::size_t before = test::MessageBoxRecords().size();
        CKSKestrovaDesktop& app = MakeApp(c.commandLine);
        EXPECT_EQ(app.InitInstance() != FALSE, c.starts);
        EXPECT_EQ(app.ExitInstance(), 0);
        const auto boxes = test::MessageBoxRecords();
        if (c.text.empty()) {
            EXPECT_EQ(boxes.size(), before);
            EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(app.m_commandLine.m_language)), u"fr");
        } else {
            // Fatal, since back() on an empty list would be undefined.
            ASSERT_EQ(boxes.size(), before + 1);
            EXPECT_EQ(boxes.back().text, c.text);
            EXPECT_EQ(boxes.back().caption, u"Kestrova Desktop");
            EXPECT_EQ(boxes.back().style & MB_ICONMASK, c.icon);
        }
        // Ends this application before the next case builds its own.
        m_app.reset();
    }
}

// Two things together end a second copy: the mutex already exists, and a process of that image
// runs as the same user. The helper provides the process and the test provides the mutex.
TEST_F(DesktopStartup, ASecondCopyForTheSameUserInTheSessionEnds) {
    ASSERT_NO_FATAL_FAILURE(StartAgentStub(Scenario("[" + RegisterReply() + "]")));
    ASSERT_NO_FATAL_FAILURE(StartProcessAsNobody("KestrovaDesktop"));
    ActAsNobody();
    // The copy of this session holds the instance mutex.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, CKSKestrovaDesktop::kInstanceMutexName);
    ASSERT_NE(mutex, nullptr);
    {
        // Made while the test's mutex handle is open, so m_bInstanceCreated is false. The mutex
        // has no owner; its existence is enough.
        CKSKestrovaDesktop& app = MakeApp();
        EXPECT_FALSE(app.m_bInstanceCreated);
        EXPECT_FALSE(app.InitInstance());
        EXPECT_TRUE(Logged("INF", "Kestrova Desktop is already running for this user, exiting")) << AgentLog();
        app.ExitInstance();
        // A named mutex lives until its last handle is closed, so this application and the test's
        // own handle both go before the next one is made.
        m_app.reset();
    }
    CloseHandle(mutex);

    // In another session the mutex is not there: no search is made and the program starts.
    CKSKestrovaDesktop& app = MakeApp();
    // The helper is still running here, which shows that a process alone doesn't stop the start.
    EXPECT_TRUE(app.m_bInstanceCreated);
    EXPECT_TRUE(app.InitInstance()) << AgentLog();
    app.ExitInstance();
}

TEST_F(DesktopStartup, ProcessesOfAnImageAreFoundForTheirUserOnly) {
    ASSERT_NO_FATAL_FAILURE(StartProcessAsNobody("ksdesk"));
    CKSKestrovaDesktop& app = MakeApp();
    DWORD found = 0;
    CKSString user, domain, nobody, machine;
    ASSERT_TRUE(KSGetCurrentUser(user, domain, GetCurrentProcess()));
    HANDLE helper = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(m_helper));
    ASSERT_NE(helper, nullptr);
    // Reads the helper's account from its process, so the domain has the form the search compares
    // with.
    ASSERT_TRUE(KSGetCurrentUser(nobody, machine, helper));
    CloseHandle(helper);
    // Names match in any case, and the image is asked for with .EXE although the file on disk is
    // plain ksdesk.
    EXPECT_TRUE(app.GetProcessUser(u"NOBODY", machine, u"KSDESK.EXE", true, &found));
    EXPECT_EQ(found, static_cast<DWORD>(m_helper));
    // Each of these two calls changes one thing, the user or the domain, and that alone must
    // prevent a match. The result pointer may be null.
    EXPECT_FALSE(app.GetProcessUser(u"daemon", machine, u"ksdesk.exe", true, nullptr));
    EXPECT_FALSE(app.GetProcessUser(u"nobody", u"OTHERPC", u"ksdesk.exe", true, nullptr));
    // This process itself counts only when it is not skipped. Other copies of this test program
    // may run at the same time (the suite runs in parallel), so only this process is ruled out.
    const std::u16string own = Utf8ToUtf16(std::filesystem::read_symlink("/proc/self/exe").filename().string()) + u".exe";
    // Cleared because it still holds the helper's id.
    found = 0;
    if (app.GetProcessUser(user, domain, own.c_str(), true, &found)) {
        EXPECT_NE(found, GetCurrentProcessId());
    }
    EXPECT_TRUE(app.GetProcessUser(user, domain, own.c_str(), false, &found));
    EXPECT_NE(found, 0u);
}

}  // namespace

/*
 * Checks the viewer base class against fake viewer programs that run as real processes, and
 * against registry keys the tests write. TestViewer supplies the command and the Start that a
 * subclass would. Each fake records its starts, and the recorded pid is compared with the one the
 * viewer tracks. The records are indexed in launch order, so moving or adding a launch shifts the
 * later indexes. KESTROVA_TIME_SCALE shortens the pauses of the code under test, and the captured
 * log shows which branch was taken.
 */
#include "connect/launch/KSRemoteViewer.h"

#include "connect/launch/KSCCCraftViewer.h"
#include "connect/launch/KSRdpViewer.h"
#include "connect/launch/KSViewerSettings.h"
#include "platform/file/File.h"
#include "platform/file/Path.h"
#include "platform/process/Psapi.h"
#include "platform/registry/Registry.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Wait.h"
#include "shared/foundation/KSVersion.h"
#include "support/CapturedLog.h"
#include "support/FakeViewer.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"
#include "connect/launch/ViewerSettings_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

using namespace std::chrono_literals;

namespace {

KSViewerType Type(std::int32_t number, const char16_t* name = u"") {
    KSViewerType type;
    type.m_type = number;
    type.m_name = name;
    return type;
}

// The base with the command a subclass would set, and a start that runs it.
class TestViewer : public CKSRemoteViewer {
public:
    // Any type other than 20 makes the base drop the type's name; the default of 17 does so as
    // well.
    explicit TestViewer(const char16_t* command, const char16_t* viewerName = nullptr, std::int32_t type = 17)
        : CKSRemoteViewer(Type(type), viewerName) {
        m_command = command;
    }
    // Uses neither the connection info nor the launch lock, which is why the tests can pass null
    // for the lock.
    bool Start(KSCONNECTIONINFO&, win::CRITICAL_SECTION*) override { return RunProgram(m_command); }
    void SetCommand(const char16_t* command) { m_command = command; }
    const CKSString& WorkingFolder() const { return m_workingFolder; }
    bool Initialized() const { return m_initialized; }
};

class RemoteViewerTest : public kes::test::ViewerSettingsTest {
protected:
    // The version is expected in a text file beside the fake executable, named like it with
    // ".version" added. The temporary stream closes at the end of the statement, so the file is
    // complete on return.
    static void WriteVersion(const std::string& linuxPath, const char* version) {
        std::ofstream(linuxPath + ".version") << version;
    }
};

// Needs no fixture: both getters work on the command text alone, and none of these programs has to
// exist.
TEST(RemoteViewerRules, PathsAndNames) {
    // The second row keeps nested folders: only the part from "\bin" on is cut, which leaves
    // "NICE\DCV\Client". In the unclosed-quote row the backslash after Program Files, at index 17,
    // is also the last one, so no name is left.
    const struct {
        const char16_t* command;
        const char16_t* path;
        const char16_t* name;
    } cases[] = {
        {u"\"C:\\Program Files\\TGX\\bin\\tgx.exe\" -connect", u"C:\\Program Files\\TGX\\bin\\tgx.exe", u"TGX"},
        {u"C:\\Program Files\\NICE\\DCV\\Client\\bin\\dcvviewer.exe", u"C:\\Program Files\\NICE\\DCV\\Client\\bin\\dcvviewer.exe",
         u"NICE\\DCV\\Client"},
        {u"\"C:\\Program Files\\Viewer.exe", u"\"C:\\Program Files\\Viewer.exe", u""},  // no second quote: whole
        {u"C:\\Program Files\\viewer.exe", u"C:\\Program Files\\viewer.exe", u""},       // no folder below
        {u"C:\\Tools\\vncviewer.exe", u"C:\\Tools\\vncviewer.exe", u"vncviewer"},
        {u"C:\\Tools\\nxplayer", u"C:\\Tools\\nxplayer", u""},                           // no dot
        {u"C:\\Tools.d\\nxplayer", u"C:\\Tools.d\\nxplayer", u""},                       // the dot is in the folder
        {u"viewer.exe", u"viewer.exe", u""},                                           // no backslash
        {u"\"", u"\"", u""},                                                           // one character
        {u"", u"", u""},
    };
    for (const auto& c : cases) {
        // Puts the command into the failure message, since the rows share the same two checks.
        SCOPED_TRACE(CKSString(c.command).ToStdString());
        TestViewer viewer(c.command);
        EXPECT_EQ(std::u16string(viewer.GetViewerPath()), c.path);
        EXPECT_EQ(std::u16string(viewer.GetViewerName()), c.name);
    }
    // A fixed name wins.
    TestViewer rdp(u"C:\\Windows\\System32\\mstsc.exe", u"Remote Desktop Connection", 1);
    // The path alone would give "mstsc".
    EXPECT_EQ(std::u16string(rdp.GetViewerName()), u"Remote Desktop Connection");
}

TEST(RemoteViewerRules, TypesCompareByNumberOnly) {
    TestViewer viewer(u"x", nullptr, 10);
    // The viewer was built with an empty name, so this match shows that the name plays no part.
    EXPECT_TRUE(viewer.IsType(Type(10, u"other")));
    EXPECT_FALSE(viewer.IsType(Type(1)));
    EXPECT_EQ(viewer.GetType().m_type, 10);
    EXPECT_TRUE(viewer.GetType().m_name.IsEmpty());
    // The other-client viewer keeps its name.
    CKSCCCraftViewer other(Type(20, u"WXREMOTE"));
    EXPECT_EQ(std::u16string(other.GetType().m_name), u"WXREMOTE");
}

TEST_F(RemoteViewerTest, InitializeFindsTheFileAndReadsItsVersion) {
    kes::test::FakeViewer fake(u"C:\\Program Files\\TGX\\bin\\tgx.exe");
    ASSERT_TRUE(fake.Installed());
    // Must be written before Initialize, which reads the version once and then keeps it.
    WriteVersion(fake.LinuxPath(), "10.2.0.0");
    kes::test::CapturedLog log;
    // The argument shows that only the quoted part is looked up as a file.
    TestViewer viewer(u"\"C:\\Program Files\\TGX\\bin\\tgx.exe\" -x");
    ASSERT_TRUE(viewer.Initialize());
    // The folder keeps its last backslash.
    EXPECT_EQ(std::u16string(viewer.WorkingFolder()), u"C:\\Program Files\\TGX\\bin\\");
    EXPECT_EQ(viewer.GetVersion().ToString().ToStdString(), "10.2");
    EXPECT_NE(log.Text().find("Viewer(C:\\Program Files\\TGX\\bin\\tgx.exe) version 10.2"), std::string::npos);

    // The folder exists and only the file is missing, so it is the file check that refuses this
    // one.
    TestViewer missing(u"C:\\Program Files\\TGX\\bin\\gone.exe");
    EXPECT_FALSE(missing.Initialize());
    EXPECT_FALSE(missing.Initialized());
    // An empty command is refused before any file is looked for.
    TestViewer empty(u"");
    EXPECT_FALSE(empty.Initialize());
}

TEST_F(RemoteViewerTest, ConfigFilesAreWrittenPrivatelyAndTheirPasswordWiped) {
    TestViewer viewer(u"x");
    KSCONNECTIONINFO info;
    info.m_configFile = u"full address:s:host\r\npassword 51:b:0102\r\n";
    info.m_password = u"s3cret";
    ASSERT_TRUE(viewer.WriteConfigFile(info, u"Desk"));
    ASSERT_FALSE(info.m_connectionFile.IsEmpty());
    // The viewer stores a Windows path, while the standard library calls below need the Linux one.
    const std::string file = win::ToLinuxPath(std::u16string(info.m_connectionFile));
    // A position of 0 means that the name starts with "KSE": of the prefix "KSESS" only three
    // characters are used, as with Windows temporary file names.
    EXPECT_EQ(std::filesystem::path(file).filename().string().rfind("KSE", 0), 0u);  // the prefix's first three
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("full address:s:host"), std::string::npos);
    // The file carries a password line, so it must be readable and writable by its owner and by
    // nobody else. Comparing the whole mask also catches a stray execute bit.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    kes::test::CapturedLog log;
    viewer.DeleteConfigFile(info);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(info.m_password.IsEmpty());
    EXPECT_NE(log.Text().find("Removing connection file"), std::string::npos);
    // The path stays: a second call finds no file and says so.
    viewer.DeleteConfigFile(info);
    EXPECT_NE(log.Text().find("doesn't exist"), std::string::npos);

    // An empty configuration writes nothing; the password is still wiped.
    KSCONNECTIONINFO none;
    // If WriteConfigFile left this path in place, the delete below would take it for a file to
    // remove.
    none.m_connectionFile = u"stale";
    none.m_password = u"pw";
    ASSERT_TRUE(viewer.WriteConfigFile(none, u"Desk"));
    EXPECT_TRUE(none.m_connectionFile.IsEmpty());
    // The earlier deletes logged "Removing" as well, so the log is emptied before the check that
    // the word is absent.
    log.Take();
    viewer.DeleteConfigFile(none);
    EXPECT_TRUE(none.m_password.IsEmpty());
    EXPECT_EQ(log.Text().find("Removing"), std::string::npos);
}

// The blocks share one fake, so their launches are starts 0 to 3 in its record. The words first to
// fourth only tell the command lines apart.
TEST_F(RemoteViewerTest, WaitResults) {
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "20");
    kes::test::FakeViewer fake(u"C:\\Viewers\\viewer.exe");
    ASSERT_TRUE(fake.Installed());
    KSCONNECTIONINFO info;

    TestViewer idle(u"\"C:\\Viewers\\viewer.exe\"");
    // Nothing was started, so there is no handle and the call returns before it creates an event.
    EXPECT_EQ(idle.WaitForExit(0), IKSRemoteViewer::WAIT_NO_PROCESS);

    {  // The process ends by itself: 3, and a second wait has nothing left to wait for.
        // Set before the start, because the child gets its environment when it is created.
        kes::test::ScopedEnv lifetime("KES_FAKE_VIEWER_LIFETIME_MS", "50");
        TestViewer viewer(u"\"C:\\Viewers\\viewer.exe\" first");
        ASSERT_TRUE(viewer.Initialize());
        ASSERT_TRUE(viewer.Start(info, nullptr));
        // The record is written by the child itself, so it may not be there yet when Start
        // returns.
        ASSERT_TRUE(fake.WaitForStarts(1));
        EXPECT_EQ(static_cast<std::int64_t>(viewer.GetProcessId()), fake.Starts()[0]["pid"].Int());
        EXPECT_EQ(viewer.WaitForExit(win::INFINITE), IKSRemoteViewer::WAIT_PROCESS_ENDED);
        // The wait closed the handle and set it to null, which is also why the next wait finds no
        // process.
        EXPECT_EQ(viewer.GetProcessHandle(), nullptr);
        EXPECT_EQ(viewer.WaitForExit(0), IKSRemoteViewer::WAIT_NO_PROCESS);
    }
    {  // A time-out: 2.
        TestViewer viewer(u"\"C:\\Viewers\\viewer.exe\" second");
        ASSERT_TRUE(viewer.Initialize());
        ASSERT_TRUE(viewer.Start(info, nullptr));
        // The lifetime variable went out of scope with the block above, so this viewer outlasts
        // the 100 ms.
        EXPECT_EQ(viewer.WaitForExit(100), IKSRemoteViewer::WAIT_FAILED_OR_TIMEOUT);
        ASSERT_TRUE(fake.WaitForStarts(2));  // its record may come after the wait
        // The timed-out wait gave up the viewer's own handle, so the process has to be opened
        // again by its recorded pid to be ended.
        win::HANDLE left = win::OpenProcess(win::PROCESS_ALL_ACCESS, win::FALSE, static_cast<win::DWORD>(
                                                                                  fake.Starts()[1]["pid"].Int()));
        ASSERT_NE(left, nullptr);
        win::TerminateProcess(left, 0);
        win::CloseHandle(left);
    }
    {  // SignalStop while the wait runs: 4; Stop ends the process, and the wait then sees it end.
        TestViewer viewer(u"\"C:\\Viewers\\viewer.exe\" third");
        ASSERT_TRUE(viewer.Initialize());
        ASSERT_TRUE(viewer.Start(info, nullptr));
        std::thread signaller([&] {
            // The condition stays false on purpose, so SignalStop is repeated for the whole 200
            // ms. A single call could come before WaitForExit has created its event and would be
            // lost.
            kes::test::WaitUntil([&] { viewer.SignalStop(); return false; }, 200ms);
        });
        EXPECT_EQ(viewer.WaitForExit(win::INFINITE), IKSRemoteViewer::WAIT_STOP_SIGNALLED);
        // Joined before viewer goes out of scope, since the thread uses it by reference.
        signaller.join();

        TestViewer stopped(u"\"C:\\Viewers\\viewer.exe\" fourth");
        ASSERT_TRUE(stopped.Initialize());
        ASSERT_TRUE(stopped.Start(info, nullptr));
        // The process must have written its record before it is stopped, or Starts()[3] below
        // would not exist.
        ASSERT_TRUE(fake.WaitForStarts(4));
        stopped.Stop();
        // Stop came before the wait, but the process handle stays signalled once the process has
        // ended, so nothing is missed.
        EXPECT_EQ(stopped.WaitForExit(10000), IKSRemoteViewer::WAIT_PROCESS_ENDED);
        const auto pid = static_cast<pid_t>(fake.Starts()[3]["pid"].Int());
        // Signal 0 only tests for existence: the call fails once the process is gone.
        EXPECT_TRUE(kes::test::WaitUntil([&] { return ::kill(pid, 0) != 0; }, 5000ms));
        // The third one was only signalled: it still runs until ended here.
        const auto third = static_cast<win::DWORD>(fake.Starts()[2]["pid"].Int());
        win::HANDLE left = win::OpenProcess(win::PROCESS_ALL_ACCESS, win::FALSE, third);
        // A null handle means that the process could not be opened, and there is then nothing to
        // end here.
        if (left) {
            win::TerminateProcess(left, 0);
            win::CloseHandle(left);
        }
    }
}

// A launcher that starts the real viewer and stays; the search tracks the new viewer process.
TEST_F(RemoteViewerTest, TheSearchTracksTheViewerALauncherStarts) {
    kes::test::FakeViewer launcher(u"C:\\NX\\launcher.exe");
    kes::test::FakeViewer player(u"C:\\NX\\nxplayer.bin");
    kes::test::FakeViewer alternate(u"C:\\NX\\nxclient.exe");
    ASSERT_TRUE(launcher.Installed() && player.Installed() && alternate.Installed());
    // A player that runs already is not the one we started.
    win::STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    win::PROCESS_INFORMATION old{};
    // CreateProcessW takes a writable command line, so this cannot be a literal.
    std::u16string oldLine = u"\"C:\\NX\\nxplayer.bin\" old";
    ASSERT_TRUE(win::CreateProcessW(nullptr, oldLine.data(), nullptr, nullptr, win::FALSE, 0, nullptr, nullptr,
                                    &startup, &old));
    // The old player has to be running before the first search lists the known ids. It is also
    // start 0 in the record, so the new player is start 1.
    ASSERT_TRUE(player.WaitForStarts(1));

    {  // Both names appear in one attempt: the alternate wins, and the launcher goes to the caller.
        // The launcher's second a quarter of a second: time enough for it to start both.
        kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "4");
        // The launcher starts both programs and stays running, so its own handle can be checked
        // after the search.
        ASSERT_TRUE(launcher.SetScript("start \"" + player.LinuxPath() + "\" new\nstart \"" + alternate.LinuxPath() +
                                       "\" new\n"));
        TestViewer viewer(u"\"C:\\NX\\launcher.exe\"");
        ASSERT_TRUE(viewer.Initialize());
        win::HANDLE launched = nullptr;
        kes::test::CapturedLog log;
        // Drops what Initialize logged, so the checks below see only the search.
        log.Take();
        ASSERT_TRUE(viewer.StartAndFindViewerProcess(u"\"C:\\NX\\launcher.exe\"", u"nxplayer.bin", u"nxclient.exe",
                                                     false, &launched));
        ASSERT_TRUE(alternate.WaitForStarts(1));
        // The pid must be the alternate's, although a new player was started as well.
        EXPECT_EQ(static_cast<std::int64_t>(viewer.GetProcessId()), alternate.Starts()[0]["pid"].Int());
        EXPECT_NE(log.Text().find("using alternate viewer name"), std::string::npos);
        ASSERT_NE(launched, nullptr);
        // A zero wait that times out proves two things: the handle is still open and the launcher
        // still runs.
        EXPECT_EQ(win::WaitForSingleObject(launched, 0), win::WAIT_TIMEOUT);
        // The launcher was handed over to this test, so the viewer will neither end it nor close
        // its handle.
        win::TerminateProcess(launched, 0);
        win::CloseHandle(launched);
        // Stop ends the tracked viewer, which is not our child.
        viewer.Stop();
        EXPECT_EQ(viewer.WaitForExit(10000), IKSRemoteViewer::WAIT_PROCESS_ENDED);
        // The new player was started but not tracked, so Stop did not reach it and it has to be
        // ended by its pid.
        ASSERT_TRUE(player.WaitForStarts(2));
        const auto newPlayer = static_cast<pid_t>(player.Starts()[1]["pid"].Int());
        ::kill(newPlayer, SIGKILL);
        // Gone before the next search looks: a player still dying is one it would find.
        EXPECT_TRUE(kes::test::WaitUntil(
            [&] {
                // The third field of a process's stat file is its state. A file that cannot be
                // read means that the process is gone.
                std::ifstream stat("/proc/" + std::to_string(newPlayer) + "/stat");
                std::string line;
                if (!std::getline(stat, line)) return true;
                // The program name stands in parentheses and may contain one itself, so the last
                // one is taken. The state follows after a space, two characters on; Z marks a
                // process that is dead but not yet collected.
                const std::size_t close = line.rfind(')');
                return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
            },
            std::chrono::seconds(10)));
    }
    {  // No viewer ever shows up: after the 15th attempt the launcher itself is tracked.
        // At this scale the 37.5 seconds of search pauses take about 0.19 seconds.
        kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "200");
        ASSERT_TRUE(launcher.SetScript(""));
        TestViewer viewer(u"\"C:\\NX\\launcher.exe\"");
        ASSERT_TRUE(viewer.Initialize());
        kes::test::CapturedLog log;
        log.Take();
        // With a null alternate only the main name is searched for, and with a null launcher
        // pointer no handle is handed out.
        ASSERT_TRUE(viewer.StartAndFindViewerProcess(u"\"C:\\NX\\launcher.exe\" alone", u"nxplayer.bin", nullptr,
                                                     false, nullptr));
        EXPECT_NE(log.Text().find("attempt 15"), std::string::npos);
        EXPECT_EQ(log.Text().find("attempt 16"), std::string::npos);
        const auto starts = launcher.Starts();
        // The launcher already ran in the block above, so its latest start is the one to compare.
        EXPECT_EQ(static_cast<std::int64_t>(viewer.GetProcessId()), starts.back()["pid"].Int());
        viewer.Stop();
        EXPECT_EQ(viewer.WaitForExit(10000), IKSRemoteViewer::WAIT_PROCESS_ENDED);
    }
    {  // A stop during the search ends it at its next attempt.
        // The empty script from the block above still applies, so no new player appears and only
        // the stop can end the search early.
        kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "200");
        TestViewer viewer(u"\"C:\\NX\\launcher.exe\"");
        ASSERT_TRUE(viewer.Initialize());
        kes::test::CapturedLog log;
        log.Take();
        std::thread stopper([&] {
            // Waiting for the second attempt makes sure that the search loop is running when the
            // stop comes. About 13 pauses of 12.5 ms are then left for it to be noticed.
            kes::test::WaitUntil([&] { return log.Text().find("attempt 2") != std::string::npos; }, 10000ms);
            viewer.Stop();
        });
        // Stop also ends the launcher, but the early-exit check is off, so the false comes from
        // the stop request.
        EXPECT_FALSE(viewer.StartAndFindViewerProcess(u"\"C:\\NX\\launcher.exe\" stopped", u"nxplayer.bin", nullptr,
                                                      false, nullptr));
        stopper.join();
        EXPECT_NE(log.Text().find("Connection stopped, done searching"), std::string::npos);
        EXPECT_EQ(log.Text().find("attempt 15"), std::string::npos);
    }
    {  // A launcher that ends at once is noticed when asked to be. The search lasts long enough
       // (about 4 s at this scale) for even a slow start of the launcher to end within it.
        kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "10");
        ASSERT_TRUE(launcher.SetScript("exit 1\n"));
        TestViewer viewer(u"\"C:\\NX\\launcher.exe\"");
        ASSERT_TRUE(viewer.Initialize());
        kes::test::CapturedLog log;
        log.Take();
        // Only the early-exit flag makes this fail; without it the search would run through its
        // attempts and return true.
        EXPECT_FALSE(viewer.StartAndFindViewerProcess(u"\"C:\\NX\\launcher.exe\" early", u"nxplayer.bin", nullptr,
                                                      true, nullptr));
        EXPECT_NE(log.Text().find("Client terminated prior to search"), std::string::npos);
    }
    // Ended only now, because each search above needed a running player to pass over.
    win::TerminateProcess(old.hProcess, 0);
    win::CloseHandle(old.hThread);
    win::CloseHandle(old.hProcess);
}

// The image name is in mixed case and has no ".exe", so the three spellings below cover the case
// rule and the added suffix.
TEST_F(RemoteViewerTest, ProcessesAreListedByImageName) {
    kes::test::FakeViewer fake(u"C:\\Viewers\\Player.bin");
    ASSERT_TRUE(fake.Installed());
    win::STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    win::PROCESS_INFORMATION info{};
    std::u16string line = u"\"C:\\Viewers\\Player.bin\"";
    ASSERT_TRUE(win::CreateProcessW(nullptr, line.data(), nullptr, nullptr, win::FALSE, 0, nullptr, nullptr, &startup,
                                    &info));
    ASSERT_TRUE(fake.WaitForStarts(1));
    for (const char16_t* name : {u"player.bin", u"PLAYER.BIN.EXE", u"Player.bin.exe"}) {
        SCOPED_TRACE(CKSString(name).ToStdString());
        CKSList<win::DWORD> ids;
        ids.AddTail(1);  // emptied first
        ASSERT_TRUE(KSListProcessIds(name, ids));
        // Exactly one: the stale entry is gone and the process is listed once, although two forms
        // of the name are compared.
        ASSERT_EQ(ids.GetCount(), 1);
        EXPECT_EQ(ids.GetHead(), info.dwProcessId);
    }
    // This is a second handle to the same process, so ending it through this one must signal
    // info.hProcess, and both have to be closed.
    win::HANDLE opened = KSOpenProcessByName(u"player.bin");
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(win::TerminateProcess(opened, 0));
    EXPECT_EQ(win::WaitForSingleObject(info.hProcess, 10000), win::WAIT_OBJECT_0);
    win::CloseHandle(opened);
    win::CloseHandle(info.hThread);
    win::CloseHandle(info.hProcess);
    // The snapshot succeeds here but nothing matches, which also gives null.
    EXPECT_EQ(KSOpenProcessByName(u"no-such-viewer.exe"), nullptr);
}

class AssociationTest : public RemoteViewerTest {
protected:
    // Writes the unnamed default value, the one the association search reads. A failed ASSERT
    // leaves only this helper, and the calling test goes on.
    static void SetDefault(win::HKEY root, const char16_t* path, const char16_t* text) {
        win::HKEY key = nullptr;
        ASSERT_EQ(win::RegCreateKeyExW(root, path, 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  win::ERROR_SUCCESS);
        const std::u16string value(text);
        // The size is in bytes and counts the terminator: 4 characters are (4 + 1) * 2 = 10 bytes.
        ASSERT_EQ(win::RegSetValueExW(key, nullptr, 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(value.c_str()),
                                      static_cast<win::DWORD>((value.size() + 1) * 2)),
                  win::ERROR_SUCCESS);
        win::RegCloseKey(key);
    }
};

TEST_F(AssociationTest, TheCommandComesFromTheFirstKeyThatHasOne) {
    // The search uses only the extension and the registry, so the viewer needs no command.
    TestViewer viewer(u"");
    CKSString command, folder, className;
    {
        kes::test::CapturedLog log;
        // No key exists yet, so this covers the fallback class name and the logged error of the
        // failed open.
        EXPECT_FALSE(viewer.FindAssociatedCommand(u"tgx", command, folder, className));
        EXPECT_EQ(std::u16string(className), u"tgxfile");
        EXPECT_NE(log.Text().find("No .tgx extension association found, error 2, using tgxfile"), std::string::npos);
    }
    // Each place in turn, the later ones first so that each earlier one then takes over.
    SetDefault(win::HKEY_CLASSES_ROOT, u"tgx_auto_file\\shell\\open\\command", u"C:\\\\Auto\\\\tgx.exe %1");
    ASSERT_TRUE(viewer.FindAssociatedCommand(u"tgx", command, folder, className));
    // The stored text has doubled backslashes, which come back single; the argument stays in the
    // command.
    EXPECT_EQ(std::u16string(command), u"C:\\Auto\\tgx.exe %1");
    // The folder ends at the last backslash, so the program and its "%1" are not part of it.
    EXPECT_EQ(std::u16string(folder), u"C:\\Auto\\");

    // The spaces must be trimmed, or the class key would be looked up under a name that does not
    // exist.
    SetDefault(win::HKEY_CLASSES_ROOT, u".tgx", u"  TGX.Session  ");
    SetDefault(win::HKEY_CLASSES_ROOT, u"TGX.Session\\shell\\open\\command", u"\"C:\\Class\\tgx.exe\" \"%1\"");
    ASSERT_TRUE(viewer.FindAssociatedCommand(u"tgx", command, folder, className));
    EXPECT_EQ(std::u16string(className), u"TGX.Session");
    // The class's own command now beats the "tgx_auto_file" one, which is still there. Quotes and
    // placeholder are returned untouched.
    EXPECT_EQ(std::u16string(command), u"\"C:\\Class\\tgx.exe\" \"%1\"");

    SetDefault(win::HKEY_LOCAL_MACHINE, u"Software\\Classes\\tgxfile\\shell\\open\\command", u"C:\\Machine\\tgx.exe");
    ASSERT_TRUE(viewer.FindAssociatedCommand(u"tgx", command, folder, className));
    // The machine's "tgxfile" key wins even though the extension still names TGX.Session as its
    // class.
    EXPECT_EQ(std::u16string(command), u"C:\\Machine\\tgx.exe");

    ::setenv("KES_VIEWER_HOME", "C:\\Users\\me", 1);
    // Stored as plain REG_SZ: variables are expanded whatever text type the value has.
    SetDefault(win::HKEY_CURRENT_USER, u"Software\\Classes\\tgxfile\\shell\\open\\command",
               u"%KES_VIEWER_HOME%\\tgx\\tgx.exe");
    ASSERT_TRUE(viewer.FindAssociatedCommand(u"tgx", command, folder, className));
    EXPECT_EQ(std::u16string(command), u"C:\\Users\\me\\tgx\\tgx.exe");
    EXPECT_EQ(std::u16string(folder), u"C:\\Users\\me\\tgx\\");
    ::unsetenv("KES_VIEWER_HOME");
}

// A viewer class run against the fake at its configured path: started with its file, tracked,
// stopped, its file removed and its password wiped.
TEST_F(RemoteViewerTest, AConfiguredViewerRunsWithItsConnectionFileAndIsTracked) {
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "100");  // the client's wait for its port
    kes::test::FakeViewer fake(u"C:\\Viewers\\rdp-viewer.exe");
    ASSERT_TRUE(fake.Installed());
    // Must be set before Initialize, which looks for its program under this name.
    ASSERT_TRUE(m_settings->SetPath(u"RDP", u"C:\\Viewers\\rdp-viewer.exe"));
    CKSRdpViewer viewer;
    ASSERT_TRUE(viewer.Initialize());
    KSCONNECTIONINFO info;
    info.m_configFile = u"full address:s:desk1\n";  // written in text mode
    info.m_password = u"pw";
    ASSERT_TRUE(viewer.WriteConfigFile(info, u"Desk 1"));
    ASSERT_TRUE(viewer.Start(info, nullptr));
    EXPECT_EQ(viewer.GetLastError(), 0u);
    ASSERT_TRUE(fake.WaitForStarts(1));
    const auto start = fake.Starts()[0];
    // The connection file is the only argument expected.
    ASSERT_EQ(start["arguments"].Size(), 1u);
    // The content was given with a bare line feed, so the carriage return shows the text-mode
    // conversion on writing.
    EXPECT_EQ(start["file"].Str(), "full address:s:desk1\r\n");
    // The fake recorded its own pid, so equality shows that the tracked process is the viewer
    // itself.
    EXPECT_EQ(static_cast<std::int64_t>(viewer.GetProcessId()), start["pid"].Int());
    viewer.Stop();
    EXPECT_EQ(viewer.WaitForExit(10000), IKSRemoteViewer::WAIT_PROCESS_ENDED);
    viewer.DeleteConfigFile(info);
    // DeleteConfigFile leaves the path in the info, so it can still be used here to look for the
    // file.
    EXPECT_FALSE(std::filesystem::exists(win::ToLinuxPath(std::u16string(info.m_connectionFile))));
    EXPECT_TRUE(info.m_password.IsEmpty());

    // The configured file gone: not usable.
    ASSERT_TRUE(m_settings->SetPath(u"RDP", u"C:\\Viewers\\gone.exe"));
    CKSRdpViewer gone;
    EXPECT_FALSE(gone.Initialize());
}

}  // namespace

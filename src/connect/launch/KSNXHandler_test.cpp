/*
 * Runs the NX viewer against fake programs that take the places of the player, its session
 * process, the desktop's window and the old client. A script given to a fake makes it start
 * another one, so a test decides which processes appear and then compares the id the viewer tracks
 * with the pid the fake recorded. The fixture creates the fakes before a test and kills the
 * recorded processes after it. Apart from tracking, the tests cover how the program's path is
 * found and how new process ids are picked out of two lists.
 */
#include "connect/launch/KSNXHandler.h"

#include "connect/launch/KSViewerSettings.h"
#include "connect/launch/KSViewers.h"
#include "platform/file/Path.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/sync/Handle.h"
#include "support/CapturedLog.h"
#include "support/FakeViewer.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"
#include "connect/launch/ViewerSettings_test.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

using kes::test::FakeViewer;

// Ends in a backslash, so a file name can be appended directly; a test that needs the bare folder
// cuts off the last character.
const std::u16string kBin = u"C:\\Program Files\\NoMachine\\bin\\";

// Writes the default value of a key below the current user, creating the key when it is missing. A
// failed ASSERT leaves only this helper, so the calling test runs on with the failure recorded.
void SetUserDefault(const std::u16string& path, const std::u16string& value) {
    win::HKEY key = nullptr;
    ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, win::KEY_WRITE, nullptr, &key,
                                   nullptr),
              win::ERROR_SUCCESS);
    // The null name addresses the key's default value. The size is in bytes and includes the
    // terminator: a value of two characters gives (2 + 1) * 2 = 6.
    win::RegSetValueExW(key, nullptr, 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(value.c_str()),
                        static_cast<win::DWORD>((value.size() + 1) * sizeof(char16_t)));
    win::RegCloseKey(key);
}

// The tests compare this pid directly with the viewer's process id, so both must be the same
// number for one process.
pid_t PidOf(const kes::test::Json& start) { return static_cast<pid_t>(start["pid"].Int()); }

// Starts a copy of the fake as another program would (the viewer did not start it).
void StartElsewhere(const std::u16string& path) {
    // CreateProcessW takes the command line as a writable buffer, hence the local string. The
    // quotes keep the blank in "Program Files" from splitting the path.
    std::u16string line = u"\"" + path + u"\"";
    win::STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    win::PROCESS_INFORMATION info{};
    ASSERT_TRUE(win::CreateProcessW(nullptr, line.data(), nullptr, nullptr, win::FALSE, 0, nullptr, nullptr, &startup, &info));
    // Closing the handles does not end the process. It runs on until someone stops it, at the
    // latest TearDown, which finds it through the fakes' records.
    win::CloseHandle(info.hThread);
    win::CloseHandle(info.hProcess);
}

// Places all four programs in one folder, as an installation would. A fake without a script starts
// no other program, so by default no window shows up.
class NxTest : public kes::test::ViewerSettingsTest {
protected:
    void SetUp() override {
        // The base is set up first and torn down last, so the fakes are created and their records
        // read while its environment still stands.
        ViewerSettingsTest::SetUp();
        m_player = std::make_unique<FakeViewer>(kBin + u"nxplayer.exe");
        m_playerProcess = std::make_unique<FakeViewer>(kBin + u"nxplayer.bin");
        m_window = std::make_unique<FakeViewer>(kBin + u"NXWin.exe");
        m_client = std::make_unique<FakeViewer>(kBin + u"nxclient.exe");
    }
    void TearDown() override {
        // Whatever the copies left running goes with the test.
        for (const auto& record : FakeViewer::Records())
            if (record["event"].Str() == "start") ::kill(PidOf(record), SIGKILL);
        ViewerSettingsTest::TearDown();
    }
    // A member rather than a local of SetUp: the variable is set before SetUp runs and stays set
    // until after TearDown.
    kes::test::ScopedEnv m_scale{"KESTROVA_TIME_SCALE", "25"};
    std::unique_ptr<FakeViewer> m_player, m_playerProcess, m_window, m_client;
};

// The class name is stored with blanks around it and must still lead to the command key, so the
// lookup has to trim it. The command then has to be reduced to the program, without quotes and
// arguments.
TEST_F(NxTest, TheAssociationGivesTheBareProgramAndItsFolder) {
    SetUserDefault(u"Software\\Classes\\.nxs", u" NoMachine.Client.session ");
    SetUserDefault(u"Software\\Classes\\NoMachine.Client.session\\shell\\open\\command",
                   u"\"" + kBin + u"nxplayer.exe\" --session \"%1\"");
    ASSERT_TRUE(m_player->SetScript("start \"" + m_window->LinuxPath() + "\"\n"));
    CKSNXHandler viewer;
    ASSERT_TRUE(viewer.Initialize());
    EXPECT_EQ(std::u16string(viewer.GetViewerPath()), kBin + u"nxplayer.exe");
    EXPECT_TRUE(viewer.KeepsConfigFile());
    KSCONNECTIONINFO info;
    info.m_configFile = u"<nxs/>";
    // The colon and the question mark cannot stand in a Windows file name, and each becomes a
    // blank: "Lab: NX?" ends up as "Lab  NX ", with two blanks in the middle.
    ASSERT_TRUE(viewer.WriteConfigFile(info, u"Lab: NX?"));
    EXPECT_TRUE(std::u16string(info.m_connectionFile).ends_with(u"\\Lab  NX "));
    ASSERT_TRUE(viewer.Start(info, nullptr));
    ASSERT_TRUE(m_player->WaitForStarts(1));
    const kes::test::Json start = m_player->Starts()[0];
    EXPECT_EQ(start["arguments"][0].Str(), "--session");
    // The recorded folder has no separator at its end, so the last character of kBin is dropped
    // before the comparison.
    EXPECT_EQ(start["folder"].Str(), win::ToLinuxPath(kBin.substr(0, kBin.size() - 1)));
    ASSERT_TRUE(m_window->WaitForStarts(1));
    // Read once, without polling: when Start has returned, the id must already be the window's and
    // not that of the player the viewer started.
    EXPECT_EQ(static_cast<pid_t>(viewer.GetProcessId()), PidOf(m_window->Starts()[0]));
    viewer.DeleteConfigFile(info);
}

// Start first settles on one window; then WaitForExit has to notice its end, search again and move
// the tracked id to the next window while the player keeps running.
TEST_F(NxTest, ThePlayersWindowIsFollowedWhenItIsReplaced) {
    // The player starts its session process and its window in the same attempt: the window wins.
    ASSERT_TRUE(m_player->SetScript("start \"" + m_playerProcess->LinuxPath() + "\"\nstart \"" + m_window->LinuxPath() + "\"\n"));
    ASSERT_TRUE(m_settings->SetPath(u"NX", (kBin + u"nxplayer.exe").c_str()));
    CKSNXHandler viewer;
    ASSERT_TRUE(viewer.Initialize());
    KSCONNECTIONINFO info;
    ASSERT_TRUE(viewer.Start(info, nullptr));
    ASSERT_TRUE(m_window->WaitForStarts(1));
    const pid_t first = PidOf(m_window->Starts()[0]);
    EXPECT_EQ(static_cast<pid_t>(viewer.GetProcessId()), first);

    // Captured only after Start, so a message of the first search cannot be taken for one of the
    // search that follows the window's end.
    kes::test::CapturedLog log;
    // The wait has no time limit and blocks its thread, so it runs beside the test, which has to
    // end and replace the window meanwhile.
    auto wait = std::async(std::launch::async, [&] { return viewer.WaitForExit(win::INFINITE); });
    ::kill(first, SIGTERM);
    // Once the search looks for a new window, one comes.
    EXPECT_TRUE(kes::test::WaitUntil([&] { return log.Text().find("Searching for client process id") != std::string::npos; },
                                     std::chrono::seconds(10)));
    StartElsewhere(kBin + u"NXWin.exe");
    EXPECT_TRUE(m_window->WaitForStarts(2));
    // The EXPECT above does not end the test, so the index is guarded; without a second start the
    // id compared is 0.
    const pid_t second = m_window->Starts().size() > 1 ? PidOf(m_window->Starts()[1]) : 0;
    EXPECT_TRUE(kes::test::WaitUntil([&] { return static_cast<pid_t>(viewer.GetProcessId()) == second; },
                                     std::chrono::seconds(10)));
    // A stop ends the new window and the wait, though the launcher runs on.
    viewer.Stop();
    // The limited wait comes before get, which would block without end if the viewer never noticed
    // the stop.
    ASSERT_EQ(wait.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(wait.get(), IKSRemoteViewer::WAIT_PROCESS_ENDED);
}

// Two launches with opposite outcomes: the old client brings up a window that takes over the
// tracking, while the player without a script leaves the viewer with nothing but the player
// itself.
TEST_F(NxTest, TheOldClientsWindowIsTrackedAndTheLauncherWhenNoneComes) {
    ASSERT_TRUE(m_client->SetScript("start \"" + m_window->LinuxPath() + "\"\n"));
    ASSERT_TRUE(m_settings->SetPath(u"NX", (kBin + u"nxclient.exe").c_str()));
    {
        CKSNXHandler viewer;
        ASSERT_TRUE(viewer.Initialize());
        KSCONNECTIONINFO info;
        ASSERT_TRUE(viewer.Start(info, nullptr));
        ASSERT_TRUE(m_window->WaitForStarts(1));
        // The search takes the window up at its next look after the window started.
        const pid_t window = PidOf(m_window->Starts()[0]);
        EXPECT_TRUE(kes::test::WaitUntil([&] { return static_cast<pid_t>(viewer.GetProcessId()) == window; },
                                         std::chrono::seconds(10)))
            << viewer.GetProcessId() << " tracked, the window is " << window;
        // The window ends and the launcher with it: no follow-up.
        ::kill(PidOf(m_client->Starts()[0]), SIGTERM);
        ::kill(PidOf(m_window->Starts()[0]), SIGTERM);
        // The launcher was signalled before the window. A window that ends beside a running
        // launcher sets off a new search, which an endless wait would then have to sit through.
        EXPECT_EQ(viewer.WaitForExit(win::INFINITE), IKSRemoteViewer::WAIT_PROCESS_ENDED);
    }
    // A player that never shows a window stays tracked itself and is waited for.
    ASSERT_TRUE(m_settings->SetPath(u"NX", (kBin + u"nxplayer.exe").c_str()));
    CKSNXHandler viewer;
    ASSERT_TRUE(viewer.Initialize());
    KSCONNECTIONINFO info;
    ASSERT_TRUE(viewer.Start(info, nullptr));
    ASSERT_TRUE(m_player->WaitForStarts(1));
    // No window was found, so the id is still that of the program the viewer started.
    EXPECT_EQ(static_cast<pid_t>(viewer.GetProcessId()), PidOf(m_player->Starts()[0]));
    auto wait = std::async(std::launch::async, [&] { return viewer.WaitForExit(win::INFINITE); });
    ::kill(PidOf(m_player->Starts()[0]), SIGTERM);
    ASSERT_EQ(wait.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(wait.get(), IKSRemoteViewer::WAIT_PROCESS_ENDED);
}

// With neither a configured path nor an association, the player is found in the program folders,
// and its folder is stored in the settings. The silent viewer then takes a different program,
// NXWin.exe, from that stored folder.
TEST_F(NxTest, TheProgramFoldersAreSearchedAndTheFolderRemembered) {
    CKSNXHandler viewer;
    ASSERT_TRUE(viewer.Initialize());
    EXPECT_EQ(std::u16string(viewer.GetViewerPath()), kBin + u"nxplayer.exe");
    EXPECT_EQ(std::u16string(m_settings->GetNXInstallPath()), kBin);
    CKSNXHandler silent;
    silent.SetSilent(true);
    EXPECT_TRUE(silent.Initialize());  // the remembered folder's NXWin.exe
    EXPECT_EQ(std::u16string(silent.GetViewerPath()), kBin + u"NXWin.exe");
}

// Order does not matter for membership: {4, 7} against {7, 4} gives 0. With 9 and 5 appended the
// answer is 9, the first new id in list order, not the smallest.
TEST_F(NxTest, FirstNewProcessId) {
    CKSNXHandler viewer;
    CKSList<win::DWORD> older, newer;
    EXPECT_EQ(viewer.FindFirstNewProcessId(older, newer), 0u);
    for (win::DWORD id : {4u, 7u}) older.AddTail(id);
    for (win::DWORD id : {7u, 4u}) newer.AddTail(id);
    EXPECT_EQ(viewer.FindFirstNewProcessId(older, newer), 0u);
    for (win::DWORD id : {9u, 5u}) newer.AddTail(id);
    EXPECT_EQ(viewer.FindFirstNewProcessId(older, newer), 9u);
}

}  // namespace

/*
 * Tests the viewers of DCV and TGX against fake programs that record the arguments and pid of each
 * start. The DCV tests cover the order of the fixed places, the quoting of the file and the
 * masking of parameters in the log. The TGX tests register a file association, launch through it
 * and check which process the viewer then tracks, since that may be another one than it started.
 */
#include "connect/launch/KSNiceDcvViewer.h"

#include "connect/launch/KSTgxViewer.h"
#include "connect/launch/KSViewerSettings.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/sync/CriticalSection.h"
#include "support/CapturedLog.h"
#include "support/FakeViewer.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"
#include "connect/launch/ViewerSettings_test.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using kes::test::FakeViewer;

// Cuts each UTF-16 unit down to one char, which is correct for ASCII only; it serves the trace
// labels, whose texts are all ASCII.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// Gives the arguments of the latest start. There must be one, since back() on an empty list is
// undefined, so the tests call WaitForStarts first.
std::vector<std::string> Arguments(const FakeViewer& fake) {
    const kes::test::Json start = fake.Starts().back();
    std::vector<std::string> out;
    for (const auto& a : start["arguments"].Items()) out.push_back(a.Str());
    return out;
}

// The path is relative to the current user's Software\Classes, where the extension and its open
// command are looked up.
void SetDefault(const std::u16string& path, const std::u16string& value) {
    win::HKEY key = nullptr;
    ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_CURRENT_USER, (u"Software\\Classes\\" + path).c_str(), 0, nullptr, 0,
                                   win::KEY_WRITE, nullptr, &key, nullptr),
              win::ERROR_SUCCESS);
    // The size counts bytes and includes the terminator, as REG_SZ data should.
    win::RegSetValueExW(key, nullptr, 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(value.c_str()),
                        static_cast<win::DWORD>((value.size() + 1) * sizeof(char16_t)));
    win::RegCloseKey(key);
}

// Adds nothing to its base; it only gives these tests a suite name of their own.
class LauncherViewerTest : public kes::test::ViewerSettingsTest {};

// The programs are added from the lowest rank up: none, then the second place, then the first
// while the second still exists. Only the last step proves the order, because there both files
// could be chosen.
TEST_F(LauncherViewerTest, DcvIsFoundAtItsFixedPlacesInOrder) {
    {
        kes::test::CapturedLog log;
        CKSNiceDcvViewer none;
        EXPECT_FALSE(none.Initialize());
        EXPECT_NE(log.Take().find("Failed to find NICE DCV 2020 viewer"), std::string::npos);
    }
    auto second = Fake(u"C:\\Program Files\\NICE\\DCV\\Client\\bin\\dcvviewer.exe");
    {
        CKSNiceDcvViewer viewer;
        ASSERT_TRUE(viewer.Initialize());
        // The path comes back with the small drive letter of the viewer's own list, not in the
        // spelling the fake was created with.
        EXPECT_EQ(std::u16string(viewer.GetViewerPath()), u"c:\\Program Files\\NICE\\DCV\\Client\\bin\\dcvviewer.exe");
    }
    auto first = Fake(u"C:\\Program Files (x86)\\NICE\\DCV\\Client\\bin\\dcvviewer.exe");
    // A version is laid beside the program, yet the viewer reports 0: finding the DCV program does
    // not read its version.
    std::ofstream(first->LinuxPath() + ".version") << "2023.1.0.0";
    {
        CKSNiceDcvViewer viewer;
        ASSERT_TRUE(viewer.Initialize());
        EXPECT_EQ(std::u16string(viewer.GetViewerPath()),
                  u"c:\\Program Files (x86)\\NICE\\DCV\\Client\\bin\\dcvviewer.exe");
        EXPECT_EQ(viewer.GetVersion().ToString(), u"0");
    }
    // A configured path is taken unchecked; the start then fails.
    ASSERT_TRUE(m_settings->SetPath(u"DCV", u"C:\\Nowhere\\dcv.exe"));
    CKSNiceDcvViewer configured;
    ASSERT_TRUE(configured.Initialize());
    KSCONNECTIONINFO info;
    EXPECT_FALSE(configured.Start(info, nullptr));
}

// Each row is one launch with the arguments the program must receive and the text the log must
// hold. In the third row the file with a blank is quoted and arrives as one argument, while the
// parameters split at their blank into two more, three in all; the log shows *** for both
// parameters.
TEST_F(LauncherViewerTest, DcvCommandLineQuotesTheFileOnlyWhenItMustAndMasksTheParameters) {
    auto fake = Fake(u"C:\\Program Files\\NICE\\DCV\\Client\\bin\\dcvviewer.exe");
    const struct {
        const char16_t* file;
        const char16_t* params;
        std::vector<std::string> arguments;
        const char* logged;
    } cases[] = {
        {u"", u"", {}, "NICE DCV 2020 command: '\"c:\\Program Files\\NICE\\DCV\\Client\\bin\\dcvviewer.exe\"'"},
        {u"C:\\T\\KSESS1.tmp", u"", {"C:\\T\\KSESS1.tmp"}, "dcvviewer.exe\" C:\\T\\KSESS1.tmp'"},
        {u"C:\\My Temp\\KSESS1.tmp", u"--fullscreen --auth-token=t0k",
         {"C:\\My Temp\\KSESS1.tmp", "--fullscreen", "--auth-token=t0k"}, "dcvviewer.exe\" \"C:\\My Temp\\KSESS1.tmp\" ***'"},
        {u"", u"--x", {"--x"}, "dcvviewer.exe\" ***'"},
    };
    // One fake serves all rows and its records add up, so the number of starts to wait for grows
    // by one with each row.
    std::size_t starts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.file) + "|" + Narrow(c.params));
        CKSNiceDcvViewer viewer;
        ASSERT_TRUE(viewer.Initialize());
        KSCONNECTIONINFO info;
        info.m_connectionFile = c.file;
        info.m_commandParams = c.params;
        // Opened after Initialize, so the text checked below comes from the start alone.
        kes::test::CapturedLog log;
        ASSERT_TRUE(viewer.Start(info, nullptr));
        ASSERT_TRUE(fake->WaitForStarts(++starts));
        EXPECT_EQ(Arguments(*fake), c.arguments);
        const std::string text = log.Take();
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        EXPECT_EQ(text.find("t0k"), std::string::npos);
        // Ends this row's program before the next row starts another; the wait gives up after ten
        // seconds.
        viewer.Stop();
        viewer.WaitForExit(10000);
    }
}

// The association's command decides how the file is passed on, and each row below registers a
// different command.
TEST_F(LauncherViewerTest, TgxCommandGetsTheFileAsTheAssociationAsks) {
    auto fake = Fake(u"C:\\TGX\\tgx.exe");
    // Names the class of the extension but gives it no open command yet, so the first viewer has
    // to fail.
    SetDefault(u".tgx", u"TGX.Session");
    {
        kes::test::CapturedLog log;
        CKSTgxViewer none;
        EXPECT_FALSE(none.Initialize());
        EXPECT_NE(log.Take().find("Failed to find TGS viewer"), std::string::npos);
    }
    // With %1 the file takes its place, so the first row yields -open and one argument with a
    // blank inside. Without %1 the file is appended, again as one argument, and an empty file
    // appends nothing, which leaves just -y in the last row.
    const struct {
        const char16_t* opens;
        const char16_t* file;
        std::vector<std::string> arguments;
    } cases[] = {
        {u"\"C:\\TGX\\tgx.exe\" -open \"%1\"", u"C:\\T\\a b.tgx", {"-open", "C:\\T\\a b.tgx"}},
        // Unquoted: quoted before the file is appended.
        {u"C:\\TGX\\tgx.exe", u"C:\\T\\a b.tgx", {"C:\\T\\a b.tgx"}},
        {u"\"C:\\TGX\\tgx.exe\"", u"C:\\T\\f.tgx", {"C:\\T\\f.tgx"}},
        {u"\"C:\\TGX\\tgx.exe\" -y", u"", {"-y"}},
    };
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "50");
    std::size_t starts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.opens));
        // Replaces the command of the previous row; the new viewer below has to read it afresh.
        SetDefault(u"TGX.Session\\shell\\open\\command", c.opens);
        CKSTgxViewer viewer;
        ASSERT_TRUE(viewer.Initialize());
        EXPECT_TRUE(viewer.KeepsConfigFile());
        KSCONNECTIONINFO info;
        info.m_connectionFile = c.file;
        // Lives only around Start and is deleted before the wait, so the viewer must not use it
        // once Start has returned. Other tests pass null instead, which has to work too.
        win::CRITICAL_SECTION lock;
        win::InitializeCriticalSection(&lock);
        // Neither launcher nor receiver name appears: the program started stays tracked.
        ASSERT_TRUE(viewer.Start(info, &lock));
        win::DeleteCriticalSection(&lock);
        ASSERT_TRUE(fake->WaitForStarts(++starts));
        EXPECT_EQ(Arguments(*fake), c.arguments);
        EXPECT_EQ(static_cast<std::int64_t>(viewer.GetProcessId()), fake->Starts().back()["pid"].Int());
        viewer.Stop();
        EXPECT_EQ(viewer.WaitForExit(10000), IKSRemoteViewer::WAIT_PROCESS_ENDED);
    }
}

// Covers both outcomes of the search after a launch: the receiver appears and takes over the
// tracking, or it does not and the launcher keeps it.
TEST_F(LauncherViewerTest, TgxTracksTheReceiverTheLauncherStarts) {
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "20");
    auto launcher = Fake(u"C:\\Program Files\\TGX\\TGXLauncher.exe");
    auto receiver = Fake(u"C:\\Program Files\\TGX\\TGXReceiver.exe");
    SetDefault(u".tgx", u"TGX.Session");
    SetDefault(u"TGX.Session\\shell\\open\\command", u"\"C:\\Program Files\\TGX\\TGXLauncher.exe\" \"%1\"");

    // The launcher starts the receiver; then the receiver, not our child, is the connection.
    ASSERT_TRUE(launcher->SetScript("start \"" + receiver->LinuxPath() + "\"\n"));
    {
        CKSTgxViewer viewer;
        ASSERT_TRUE(viewer.Initialize());
        KSCONNECTIONINFO info;
        info.m_connectionFile = u"C:\\T\\f.tgx";
        ASSERT_TRUE(viewer.Start(info, nullptr));
        ASSERT_TRUE(receiver->WaitForStarts(1));
        const auto pid = receiver->Starts()[0]["pid"].Int();
        EXPECT_EQ(static_cast<std::int64_t>(viewer.GetProcessId()), pid);
        viewer.Stop();
        EXPECT_EQ(viewer.WaitForExit(10000), IKSRemoteViewer::WAIT_PROCESS_ENDED);
        // Stop ended the receiver, not the launcher, so the test ends the launcher itself. It must
        // be gone before the second case, where a launcher is looked up by its name and a leftover
        // one could be taken for the new one.
        ASSERT_TRUE(launcher->WaitForStarts(1));
        ::kill(static_cast<pid_t>(launcher->Starts()[0]["pid"].Int()), SIGTERM);
        EXPECT_NE(FakeViewer::WaitForEnd(launcher->Starts()[0]["pid"].Int()), "");
    }
    // No receiver comes: the launcher found by its name is tracked.
    ASSERT_TRUE(launcher->SetScript(""));
    {
        CKSTgxViewer viewer;
        ASSERT_TRUE(viewer.Initialize());
        KSCONNECTIONINFO info;
        info.m_connectionFile = u"C:\\T\\f.tgx";
        ASSERT_TRUE(viewer.Start(info, nullptr));
        // The record of the first case is still there, so the second launch is start number two,
        // at index 1.
        ASSERT_TRUE(launcher->WaitForStarts(2));
        EXPECT_EQ(static_cast<std::int64_t>(viewer.GetProcessId()), launcher->Starts()[1]["pid"].Int());
        viewer.Stop();
        EXPECT_EQ(viewer.WaitForExit(10000), IKSRemoteViewer::WAIT_PROCESS_ENDED);
    }
}

}  // namespace

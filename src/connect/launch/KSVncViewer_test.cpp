/*
 * Tests where the VNC kinds find their program, when the file association refuses it, which
 * arguments a start passes, and the fall-back between kinds. Most tests put a fake vncviewer.exe
 * in a temporary root, lead to it by a registry value or a setting, and check the path, the log or
 * the arguments the fake recorded. KSSetViewerSettings is given the address of a settings object,
 * so a test with a local one puts the fixture's back before it ends. The last test runs the real
 * viewer against Xvnc and is skipped where these are not installed.
 */
#include "connect/launch/KSVncViewer.h"

#include "connect/launch/KSRealVncViewer.h"
#include "connect/launch/KSTigerVncViewer.h"
#include "connect/launch/KSTightVncViewer.h"
#include "connect/launch/KSUltraVncViewer.h"
#include "connect/launch/KSViewerSettings.h"
#include "connect/launch/KSViewers.h"
#include "platform/file/Path.h"
#include "platform/process/CommandLine.h"
#include "platform/registry/Registry.h"
#include "support/CapturedLog.h"
#include "support/FakeViewer.h"
#include "support/NetPeers.h"
#include "support/ScopedEnv.h"
#include "support/ScreenWindows.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"
#include "support/XvncServer.h"
#include "connect/launch/ViewerSettings_test.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using kes::test::FakeViewer;

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// A null name sets the key's default value. A failed ASSERT leaves only this helper, and the test
// goes on.
void SetText(win::HKEY root, const std::u16string& path, const char16_t* name, const std::u16string& value) {
    win::HKEY key = nullptr;
    ASSERT_EQ(win::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, win::KEY_WRITE, nullptr, &key, nullptr),
              win::ERROR_SUCCESS);
    // The size is in bytes with the terminating null: C:\VNC has 6 characters and is stored with
    // (6 + 1) * 2 = 14.
    win::RegSetValueExW(key, name, 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(value.c_str()),
                        static_cast<win::DWORD>((value.size() + 1) * sizeof(char16_t)));
    win::RegCloseKey(key);
}

const std::u16string kUninstall = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// Where a product puts its program, as the registry tells it.
void ClassCommand(bool classesRoot, const std::u16string& className, const std::u16string& command) {
    // The user's classes are part of what HKEY_CLASSES_ROOT shows, so a command written there is
    // found through the classes root.
    if (classesRoot)
        SetText(win::HKEY_CURRENT_USER, u"Software\\Classes\\" + className + u"\\shell\\open\\command", nullptr, command);
    else
        SetText(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\" + className + u"\\shell\\open\\command", nullptr, command);
}
void InstallLocation(const std::u16string& product, const std::u16string& folder) {
    SetText(win::HKEY_LOCAL_MACHINE, kUninstall + product, u"InstallLocation", folder);
}

KSViewerType Type(std::int32_t number) {
    KSViewerType type;
    type.m_type = number;
    return type;
}

class VncViewerTest : public kes::test::ViewerSettingsTest {};

TEST_F(VncViewerTest, EachKindFindsItsProgramWhereItLooks) {
    const std::u16string exe = u"C:\\VNC\\vncviewer.exe";
    const struct {
        const char* source;
        std::int32_t type;
        // Called once the row's own root, settings and programs are in place. It reaches
        // m_settings through the fixture, so it writes to the settings object swapped in for the
        // row.
        std::function<void()> setUp;
        // Null marks the row that searches the program folder; it expects the other copy and is
        // the only one that is not silent.
        const char16_t* command;  // as GetViewerPath sees it: the program
        // Tells the sources apart, since rows with different sources end at the same path.
        const char* log;
    } cases[] = {
        {"generic: classes root", 2, [&] { ClassCommand(true, u"VNC.ConnectionInfo", u"\"" + exe + u"\" -optionsfile=%1"); },
         u"C:\\VNC\\vncviewer.exe", "Found VNC path using classes root"},
        {"generic: install folder setting", 2, [&] { m_settings->SetVNCInstallPath(u"C:\\VNC\\"); }, u"C:\\VNC\\vncviewer.exe",
         "Checking access to: C:\\VNC\\vncviewer.exe"},
        {"generic: program folder search", 2, [] {}, nullptr, "Found VNC client"},
        {"real: install location", 3, [&] { InstallLocation(u"RealVNC_is1", u"C:\\VNC"); }, u"C:\\VNC\\vncviewer.exe",
         "Found VNC path using install location"},
        {"tight: Path value", 5, [&] { SetText(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\TightVNC", u"Path", u"C:\\VNC"); },
         u"C:\\VNC\\vncviewer.exe", "Found Tight VNC path HKLM software"},
        {"tight: classes root", 5, [&] { ClassCommand(true, u"VncViewer.Config", u"\"" + exe + u"\" -config \"%1\""); },
         u"C:\\VNC\\vncviewer.exe", "Found Tight VNC path using classes root"},
        {"tight: install location", 5, [&] { InstallLocation(u"TightVNC_is1", u"C:\\VNC\\"); }, u"C:\\VNC\\vncviewer.exe",
         "Found Tight VNC path using install location"},
        {"ultra: install location", 6, [&] { InstallLocation(u"{A8AD990E-355A-4413-8647-A9B168978423}_is1", u"C:\\VNC"); },
         u"C:\\VNC\\vncviewer.exe", "Found Ultra VNC path using install location"},
        {"tiger: ThinLinc", 7, [&] { ClassCommand(true, u"ThinLinc.Client", u"\"C:\\VNC\\vncviewer.exe\" \"%1\""); },
         u"C:\\VNC\\vncviewer.exe", "Found ThinLinc VNC client"},
        {"tiger: 64-bit install location", 7, [&] { InstallLocation(u"TigerVNC 64-bit_is1", u"C:\\VNC"); },
         u"C:\\VNC\\vncviewer.exe", "Found TigerVNC path using install location"},
        {"tiger: 32-bit install location", 7,
         [&] { SetText(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TigerVNC_is1",
                       u"InstallLocation", u"C:\\VNC"); },
         u"C:\\VNC\\vncviewer.exe", "Found TigerVNC path using install location"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        // A new root for each row, so that the keys written for one row cannot answer for the
        // next.
        kes::test::ScopedTempRoot root;
        auto settings = std::make_unique<CKSConnectConfig>();
        // The swap keeps the previous object alive in settings until the pass ends. By then
        // KSSetViewerSettings has moved on to the new one, so the pointer it was given stays
        // valid.
        m_settings.swap(settings);
        KSSetViewerSettings(m_settings.get(), nullptr);
        auto fake = Fake(exe);
        auto searched = Fake(u"C:\\Program Files\\Some VNC\\bin\\vncviewer.exe");
        kes::test::CapturedLog log;
        c.setUp();
        auto viewer = KSCreateViewer(Type(c.type));
        // The factory gives null for 2, so the generic kind is made directly.
        if (c.type == 2) viewer = std::make_shared<CKSVncViewer>();
        ASSERT_NE(viewer, nullptr);
        // Only the program-folder case searches; the others would otherwise find that copy first.
        viewer->SetSilent(c.command != nullptr);
        EXPECT_TRUE(viewer->Initialize());
        const std::u16string expected = c.command ? c.command : u"C:\\Program Files\\Some VNC\\bin\\vncviewer.exe";
        EXPECT_EQ(std::u16string(viewer->GetViewerPath()), expected);
        EXPECT_NE(log.Take().find(c.log), std::string::npos);
        if (!c.command) {
            EXPECT_EQ(std::u16string(m_settings->GetVNCInstallPath()), u"C:\\Program Files\\Some VNC\\bin\\");
            // Silent probes never search.
            kes::test::ScopedTempRoot other;
            auto again = Fake(u"C:\\Program Files\\Some VNC\\bin\\vncviewer.exe");
            // New settings and a new root, so the folder stored just now cannot answer. The copy
            // in the program folder is there, and only the silent flag keeps the viewer from
            // finding it.
            CKSConnectConfig fresh;
            KSSetViewerSettings(&fresh, nullptr);
            CKSVncViewer silent;
            silent.SetSilent(true);
            EXPECT_FALSE(silent.Initialize());
            // fresh ends with this block, so the pointer goes back to the fixture's settings
            // first.
            KSSetViewerSettings(m_settings.get(), nullptr);
        }
    }
}

TEST_F(VncViewerTest, TheGenericKindAcceptsOnlyTheProgramTheAssociationNames) {
    auto real = Fake(u"C:\\RealVNC\\vncviewer.exe");
    auto tight = Fake(u"C:\\TightVNC\\vncviewer.exe");
    // The search finds this command in each case below; what changes is the association it is
    // compared with.
    ClassCommand(true, u"VNC.ConnectionInfo", u"\"C:\\RealVNC\\vncviewer.exe\" -config %1");
    {
        // No association of ".vnc": what was found is accepted.
        CKSVncViewer viewer;
        EXPECT_TRUE(viewer.Initialize());
    }
    SetText(win::HKEY_CURRENT_USER, u"Software\\Classes\\.vnc", nullptr, u"VNC.ConnectionInfo");
    const struct {
        const char16_t* opens;
        bool accepted;
        const char* log;
    } cases[] = {
        {u"\"C:\\RealVNC\\vncviewer.exe\" \"%1\"", true, "VNC ext path(C:\\RealVNC\\) does match command path(C:\\RealVNC\\)"},
        {u"\"C:\\TightVNC\\vncviewer.exe\" \"%1\"", false, "does not match command path(C:\\RealVNC\\)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.opens));
        // Only this command differs between the rows. Its folder is what the association gives, in
        // place of the class command of VNC.ConnectionInfo, which stays at RealVNC.
        SetText(win::HKEY_CURRENT_USER, u"Software\\Classes\\vncfile\\shell\\open\\command", nullptr, c.opens);
        kes::test::CapturedLog log;
        // A new object per row, because an Initialize that succeeded is not repeated.
        CKSVncViewer viewer;
        EXPECT_EQ(viewer.Initialize(), c.accepted);
        EXPECT_NE(log.Take().find(c.log), std::string::npos);
    }
}

TEST_F(VncViewerTest, TemplatesTakeTheFileAndTheParameters) {
    // This copy does not resolve to xtigervncviewer, so Start passes the filled-in template on
    // without rewriting it, for type 7 too.
    auto fake = Fake(u"C:\\VNC\\vncviewer.exe");
    const struct {
        std::int32_t type;
        // True gives the path by the setting, false by TightVNC's installation key.
        bool configured;
        const char16_t* file;
        const char16_t* params;
        std::vector<std::string> arguments;
        // Part of the log line, with *** in place of the parameters. In the row without a file the
        // two blanks are those that stood around the removed -config.
        const char* logged;
    } cases[] = {
        // The product kinds' templates: -config "%1" %2.
        {5, true, u"C:\\t\\a b.vnc", u"-viewonly -shared", {"-config", "C:\\t\\a b.vnc", "-viewonly", "-shared"},
         "VNC command: '\"C:\\VNC\\vncviewer.exe\" -config \"C:\\t\\a b.vnc\" ***'"},
        // Empty parameters: the line ends after the quoted file.
        {6, true, u"C:\\t\\f.vnc", u"", {"-config", "C:\\t\\f.vnc"}, "-config \"C:\\t\\f.vnc\" ***'"},
        // No file: -config goes and the parameters take the file's place, inside its quotes.
        {5, true, u"", u"-viewonly host", {"-viewonly host"}, "VNC command: '\"C:\\VNC\\vncviewer.exe\"  \"***\"'"},
        // The generic and RealVNC kinds' configured path: "path" %2, without the file.
        {3, true, u"C:\\t\\f.vnc", u"-fullscreen", {"-fullscreen"}, "VNC command: '\"C:\\VNC\\vncviewer.exe\" ***'"},
        // TigerVNC's: "path" "%1", without the parameters.
        {7, true, u"C:\\t\\f.vnc", u"-x", {"C:\\t\\f.vnc"}, "VNC command: '\"C:\\VNC\\vncviewer.exe\" \"C:\\t\\f.vnc\"'"},
        // An install location: "<folder>vncviewer.exe" -config "%1" %2.
        {5, false, u"C:\\t\\f.vnc", u"-shared", {"-config", "C:\\t\\f.vnc", "-shared"}, "-config \"C:\\t\\f.vnc\" ***'"},
    };
    // The one copy records the starts of all rows, so the count to wait for grows by one with
    // each, and the newest record is this row's.
    std::size_t starts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        SCOPED_TRACE(Narrow(c.params));
        CKSConnectConfig settings;
        KSSetViewerSettings(&settings, nullptr);
        if (c.configured)
            ASSERT_TRUE(settings.SetPath(u"VNC", u"C:\\VNC\\vncviewer.exe"));
        else
            InstallLocation(u"TightVNC_is1", u"C:\\VNC");
        auto viewer = KSCreateViewer(Type(c.type));
        ASSERT_NE(viewer, nullptr);
        ASSERT_TRUE(viewer->Initialize());
        KSCONNECTIONINFO info;
        info.m_connectionFile = c.file;
        info.m_commandParams = c.params;
        kes::test::CapturedLog log;
        ASSERT_TRUE(viewer->Start(info, nullptr));
        ASSERT_TRUE(fake->WaitForStarts(++starts));
        std::vector<std::string> arguments;
        const kes::test::Json start = fake->Starts().back();
        for (const auto& a : start["arguments"].Items()) arguments.push_back(a.Str());
        EXPECT_EQ(arguments, c.arguments);
        const std::string text = log.Take();
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        // The parameters must not reach the log. Empty ones are left out, since an empty text is
        // found at 0 in any string and the check would fail.
        if (*c.params) {
            EXPECT_EQ(text.find(Narrow(c.params)), std::string::npos);
        }
        viewer->Stop();
        viewer->WaitForExit(10000);
        KSSetViewerSettings(m_settings.get(), nullptr);
    }
}

TEST_F(VncViewerTest, AnyInstalledKindServesAVncResourceInTheFallBackOrder) {
    const struct {
        const char* installed;
        std::int32_t requested;
        // Written in this order and all with the same folder. In the second row the TigerVNC key
        // comes first, yet type 3 serves, so the fall-back order decides and not the registry.
        std::vector<std::u16string> products;
        std::int32_t served;
    } cases[] = {
        {"TightVNC only", 2, {u"TightVNC_is1"}, 5},
        {"RealVNC and TigerVNC", 2, {u"TigerVNC 64-bit_is1", u"RealVNC_is1"}, 3},
        {"UltraVNC only", 7, {u"{A8AD990E-355A-4413-8647-A9B168978423}_is1"}, 6},
        {"TigerVNC asked and there", 7, {u"RealVNC_is1", u"TigerVNC 64-bit_is1"}, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.installed);
        kes::test::ScopedTempRoot root;
        CKSConnectConfig settings;
        KSSetViewerSettings(&settings, nullptr);
        auto fake = Fake(u"C:\\VNC\\vncviewer.exe");
        for (const auto& product : c.products) InstallLocation(product, u"C:\\VNC");
        kes::test::CapturedLog log;
        auto viewer = KSGetViewerForType(Type(c.requested), true);
        ASSERT_NE(viewer, nullptr);
        EXPECT_EQ(viewer->GetType().m_type, c.served);
        if (c.requested != c.served) {
            const std::string text = log.Take();
            const auto first = text.find("Looking for '");
            ASSERT_NE(first, std::string::npos);
            // The 22 characters are the whole of the expected text. The fall-back begins with
            // REAL_VNC whatever was asked for: a request for type 7 with only UltraVNC there also
            // starts at the front and ends at 6.
            EXPECT_EQ(text.compare(first, 22, "Looking for 'REAL_VNC'"), 0) << text;
        }
        KSSetViewerSettings(m_settings.get(), nullptr);
    }
}

TEST_F(VncViewerTest, DiscoveryListsRealVncAsVnc) {
    auto fake = Fake(u"C:\\VNC\\vncviewer.exe");
    std::ofstream(fake->LinuxPath() + ".version") << "7.5.1.0";
    InstallLocation(u"RealVNC_is1", u"C:\\VNC");
    CKSList<KSVIEWERINFO> viewers;
    KSFindViewers(viewers);
    std::vector<std::string> rows;
    for (POSITION p = viewers.GetHeadPosition(); p;) {
        const KSVIEWERINFO& info = viewers.GetNext(p);
        rows.push_back(info.type.ToStdString() + "|" + info.name.ToStdString() + "|" + info.version.ToStdString() + "|" +
                       info.path.ToStdString());
    }
    // Only RealVNC's key exists, but the row carries the family name.
    EXPECT_EQ(rows, std::vector<std::string>{"VNC|vncviewer|7.5.1|C:\\VNC\\vncviewer.exe"});
}

TEST(VncTigerArgumentsTest, VncviewerGetsTheFileByItsLinuxPathAndNoUnknownSwitches) {
    kes::test::ScopedTempRoot root;
    const std::u16string file = u"C:\\Users\\Temp\\KSESS1.tmp";
    const std::string linux = win::ToLinuxPath(file);
    const struct {
        const char16_t* line;
        // What is left after the program. -quickoption 3 goes with its value, a quoted "-password
        // x" is one argument and goes alone, and -passwordfile stays, as it only begins like a
        // dropped switch.
        std::vector<std::string> arguments;
    } cases[] = {
        {u"\"C:\\V\\vncviewer.exe\" \"C:\\Users\\Temp\\KSESS1.tmp\"", {linux}},
        {u"\"C:\\V\\vncviewer.exe\" -config \"C:\\Users\\Temp\\KSESS1.tmp\" -ViewOnly -fullscreen -shared",
         {linux, "-ViewOnly", "-fullscreen", "-shared"}},
        {u"\"C:\\V\\vncviewer.exe\" -config \"C:\\Users\\Temp\\KSESS1.tmp\" -password secret -autoscaling -quickoption 3 "
         u"-notoolbar -nostatus -dsmplugin MSRC4Plugin.dsm -password=x -other",
         {linux, "-other"}},
        {u"\"C:\\V\\vncviewer.exe\" \"-password x\"", {}},
        {u"\"C:\\V\\vncviewer.exe\" host::5901 -passwordfile f", {"host::5901", "-passwordfile", "f"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.line));
        kes::test::CapturedLog log;
        const CKSString mapped = CKSVncViewer::ToTigerVncCommandLine(c.line, file.c_str());
        const auto split = win::SplitCommandLine(std::u16string(mapped));
        ASSERT_FALSE(split.empty());
        // The program keeps its Windows path; only the connection file is translated.
        EXPECT_EQ(split[0], u"C:\\V\\vncviewer.exe");
        std::vector<std::string> arguments;
        for (std::size_t i = 1; i < split.size(); ++i) arguments.push_back(Narrow(split[i]));
        EXPECT_EQ(arguments, c.arguments);
        const std::string text = log.Take();
        // The dropped switches are logged by name only, so their values must not turn up here.
        EXPECT_EQ(text.find("secret"), std::string::npos);
        EXPECT_EQ(text.find("MSRC4"), std::string::npos);
    }
    // Nothing was put at this path, so it cannot be resolved and the answer is false.
    EXPECT_FALSE(CKSVncViewer::IsTigerVncViewer(u"C:\\V\\vncviewer.exe"));
}

// TigerVNC's vncviewer, found through its install location, reaches Xvnc on a screen of its own.
class VncViewerScreenTest : public kes::test::ViewerSettingsTestOn<kes::test::ScreenWindows> {};

TEST_F(VncViewerScreenTest, TigerVncViewerReachesXvnc) {
    if (::access("/usr/bin/xtigervncviewer", X_OK) != 0) GTEST_SKIP() << "tigervnc-viewer is not installed";
    const std::string folder = win::ToLinuxPath(u"C:\\xvnc");
    const std::string address = kes::test::PrivateLoopback(97);
    kes::test::XvncServer server(address, folder);
    if (!server.Skip().empty()) GTEST_SKIP() << server.Skip();
    // The started viewer inherits DISPLAY and HOME, so both are set before it runs. The private
    // HOME keeps what it writes for its user inside the test's folder.
    kes::test::ScopedEnv display("DISPLAY", Server().Display().c_str());
    std::filesystem::create_directories(folder + "/home");
    kes::test::ScopedEnv home("HOME", (folder + "/home").c_str());
    const std::string program = win::ToLinuxPath(u"C:\\Program Files\\TigerVNC");
    std::filesystem::create_directories(program);
    // IsTigerVncViewer has to see through this link, whose name says nothing about the program:
    // the last target must be xtigervncviewer.
    std::filesystem::create_symlink("/usr/bin/vncviewer", program + "/vncviewer.exe");
    InstallLocation(u"TigerVNC 64-bit_is1", u"C:\\Program Files\\TigerVNC");

    // The second pass adds a switch vncviewer has no use for; the connection must come about all
    // the same.
    for (const char16_t* params : {u"", u"-password x"}) {
        SCOPED_TRACE(Narrow(params));
        auto viewer = KSGetViewerForType(Type(7), false);
        ASSERT_NE(viewer, nullptr);
        EXPECT_EQ(viewer->GetType().m_type, 7);
        EXPECT_TRUE(CKSVncViewer::IsTigerVncViewer(viewer->GetViewerPath()));
        KSCONNECTIONINFO info;
        // The double colon marks a port and not a display number. X509None asks for an encrypted
        // connection without a password, checked against the server's own authority, so no prompt
        // holds the viewer up.
        const std::string text = "TigerVNC Configuration file Version 1.0\nServerName=" + address +
                                 "::" + std::to_string(server.Port()) + "\nSecurityTypes=X509None\nX509CA=" +
                                 server.AuthorityPath() + "\n";
        info.m_configFile = CKSString(std::u16string(text.begin(), text.end()).c_str());
        info.m_commandParams = params;
        // The file is written before Start, which passes it to the viewer, and deleted only once
        // the viewer has ended.
        ASSERT_TRUE(viewer->WriteConfigFile(info, u"Lab"));
        ASSERT_TRUE(viewer->Start(info, nullptr));
        // Both texts must come: the first shows a connection, the second that the configuration
        // file was read, since the security type is set there.
        EXPECT_TRUE(server.WaitForLog({"Connections: accepted: 127.0.0.1::", "Client requests security type X509None"},
                                      20000))
            << server.Log();
        std::string window;
        ASSERT_TRUE(kes::test::WaitUntil(
            [&] {
                // Emptied for each try, so that output of an earlier one is not taken for a
                // window.
                window.clear();
                return Tool({"xdotool", "search", "--name", "^Kestrova test - TigerVNC$"}, &window) == 0 &&
                       !window.empty();
            },
            std::chrono::seconds(20)))
            << server.Log();
        window = window.substr(0, window.find('\n'));
        std::string pid;
        Tool({"xdotool", "getwindowpid", window}, &pid);
        // The window belongs to the very process the viewer object started, so GetProcessId names
        // the viewer itself and no go-between.
        EXPECT_EQ(std::stoul(pid), viewer->GetProcessId());
        viewer->Stop();
        EXPECT_EQ(viewer->WaitForExit(win::INFINITE), IKSRemoteViewer::WAIT_PROCESS_ENDED);
        viewer->DeleteConfigFile(info);
        // The window must be gone before the next pass, whose search by the same title would
        // otherwise find it. xdotool reports no match by a failing exit code.
        EXPECT_TRUE(kes::test::WaitUntil(
            [&] {
                std::string out;
                return Tool({"xdotool", "search", "--name", "^Kestrova test - TigerVNC$"}, &out) != 0 || out.empty();
            },
            std::chrono::seconds(20)));
    }
}

}  // namespace

/*
 * Checks how a Remote Desktop client is found, given its connection file, started and watched
 * until its connection is up. Most tests put a fake client program in the system folder and fill
 * in drives, registry values and TCP rows by hand, so that each outcome is fixed beforehand. One
 * connection record passes through the calls in order: WriteConfigFile turns its text into a file
 * and notes the path, Start passes that path to the client and removes the file once the
 * connection is seen, and DeleteConfigFile clears up what is left. Initialize has to come before
 * these. The last test runs the same sequence with a real xfreerdp against a real xrdp server.
 */
#include "connect/launch/KSRdpViewer.h"

#include "connect/launch/KSViewerSettings.h"
#include "connect/launch/KSViewers.h"
#include "platform/file/Devices.h"
#include "platform/file/KnownFolders.h"
#include "platform/file/Path.h"
#include "platform/file/TempFile.h"
#include "platform/net/IpTables.h"
#include "platform/process/CommandLine.h"
#include "platform/registry/Registry.h"
#include "platform/rt/Clock.h"
#include "support/CapturedLog.h"
#include "support/FakeViewer.h"
#include "support/NetPeers.h"
#include "support/ScopedEnv.h"
#include "support/ScreenWindows.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"
#include "support/XrdpServer.h"
#include "connect/launch/ViewerSettings_test.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kes::test::FakeViewer;

// Cuts each UTF-16 unit down to one char, so the result is right for ASCII text only, which is
// what the tests pass in.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// The folder comes back without a trailing backslash, so callers add one before the file name.
std::u16string SystemFolder() {
    win::WCHAR folder[260] = {};
    win::GetSystemDirectoryW(folder, 260);
    return folder;
}

// Unlike the system folder, this path ends in a backslash already, and a file name is appended
// directly.
std::u16string TempFolder() {
    win::WCHAR folder[260] = {};
    win::GetTempPathW(260, folder);
    return folder;
}

// The stream does not convert line ends on Linux, so a "\r\n" in the file stays visible to the
// comparison. A file that cannot be opened reads as empty text.
std::string ReadText(const win::WCHAR* windowsPath) {
    std::ifstream in(win::ToLinuxPath(windowsPath));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool FileThere(const win::WCHAR* windowsPath) { return std::filesystem::exists(win::ToLinuxPath(windowsPath)); }

// The value's bytes under HKCU, or nullopt when it is missing.
std::optional<std::vector<win::BYTE>> ReadValue(const std::u16string& path, const char16_t* name) {
    win::HKEY key = nullptr;
    if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, path.c_str(), 0, win::KEY_READ, &key) != win::ERROR_SUCCESS)
        return std::nullopt;
    // Room for 64 bytes is enough for the values read here, the longest being a 20-byte hash. A
    // longer value would make the query fail and look like a missing one.
    std::vector<win::BYTE> data(64);
    // In and out: the buffer's capacity going in, the bytes really stored coming back. The resize
    // below relies on the second.
    win::DWORD size = static_cast<win::DWORD>(data.size());
    const auto st = win::RegQueryValueExW(key, name, nullptr, nullptr, data.data(), &size);
    // Closed before the status is looked at, so that the key is released on both ways out.
    win::RegCloseKey(key);
    if (st != win::ERROR_SUCCESS) return std::nullopt;
    data.resize(size);
    return data;
}

// Has to return void because of ASSERT_EQ, which leaves the function on failure. That ends this
// helper only: the calling test carries on.
void WriteValue(const std::u16string& path, const char16_t* name, win::DWORD type, const std::vector<win::BYTE>& data) {
    win::HKEY key = nullptr;
    ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, win::KEY_WRITE, nullptr, &key,
                                   nullptr),
              win::ERROR_SUCCESS);
    win::RegSetValueExW(key, name, 0, type, data.data(), static_cast<win::DWORD>(data.size()));
    win::RegCloseKey(key);
}

// The value's bytes lowest first, as a REG_DWORD is stored: 237 becomes {237, 0, 0, 0}.
std::vector<win::BYTE> Dword(win::DWORD value) {
    return {static_cast<win::BYTE>(value), static_cast<win::BYTE>(value >> 8), static_cast<win::BYTE>(value >> 16),
            static_cast<win::BYTE>(value >> 24)};
}

// Below this key the client's settings are laid out in two ways: LocalDevices holds one value per
// server, named after it, while Servers holds one subkey per server.
const std::u16string kClient = u"Software\\Microsoft\\Terminal Server Client";

// Addresses and ports are in network byte order, as in the system's table: port 3389 (0x0D3D) is
// stored as 0x3D0D on a little-endian machine. The local end is the same for all rows, since the
// tests tell connections apart by the remote end and the state.
win::MIB_TCPROW Row(const char* remote, std::uint16_t port, win::DWORD state) {
    win::MIB_TCPROW row{};
    row.dwState = state;
    row.dwLocalAddr = inet_addr("127.0.0.1");
    row.dwLocalPort = htons(50000);
    row.dwRemoteAddr = inet_addr(remote);
    row.dwRemotePort = htons(port);
    return row;
}

class RdpViewerTest : public kes::test::ViewerSettingsTest {
protected:
    void TearDown() override {
        // The rows are set through a global function, not held by the fixture, so without this
        // they would still be there for the next test.
        win::test::ClearNetTableRows();
        ViewerSettingsTest::TearDown();
    }
    // A copy of the fake as the system's Remote Desktop client, of that file version.
    std::unique_ptr<FakeViewer> InstallClient(const char* version) {
        auto fake = std::make_unique<FakeViewer>(SystemFolder() + u"\\mstsc.exe");
        // EXPECT and not ASSERT: the function returns a value, which the bare return inside ASSERT
        // does not allow.
        EXPECT_TRUE(fake->Installed());
        // The version lies in a file beside the program, mstsc.exe.version, and has to be there
        // before a viewer is initialized: "10.0.19041.1" is then reported with major version 10.
        std::ofstream(fake->LinuxPath() + ".version") << version;
        return fake;
    }
};

// Client 6.0 gets bare drive letters, 6.1 and later the volume name with the letter in brackets.
// G: has no volume name and becomes "CD Drive (G:)"; E: is removable but not optical and must
// appear in neither list.
TEST_F(RdpViewerTest, DrivePlaceholdersListOpticalDrivesByLetterOrVolumeName) {
    win::test::SetDrive(u'D', win::DRIVE_CDROM, u"cd", u"AUDIO");
    win::test::SetDrive(u'E', win::DRIVE_REMOVABLE, u"", u"STICK");
    win::test::SetDrive(u'F', win::DRIVE_CDROM, u"dvd", u"MOVIE");
    win::test::SetDrive(u'G', win::DRIVE_CDROM, u"cd", u"");
    const struct {
        const char* version;
        const char* expected;
    } cases[] = {
        {"6.0.6002.0", "drives:s:D:;G:|F:\r\n"},
        {"6.1.7601.0", "drives:s:AUDIO (D:);CD Drive (G:)|MOVIE (F:)\r\n"},
        {"10.0.19041.1", "drives:s:AUDIO (D:);CD Drive (G:)|MOVIE (F:)\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        auto client = InstallClient(c.version);
        CKSRdpViewer viewer;
        ASSERT_TRUE(viewer.Initialize());
        KSCONNECTIONINFO info;
        info.m_configFile = u"drives:s:{DRIVE:CD}|{DRIVE:DVD}\n";
        ASSERT_TRUE(viewer.WriteConfigFile(info, u"Drives"));
        EXPECT_EQ(ReadText(info.m_connectionFile), c.expected);
        // All rounds use the same resource name and hence the same file, so each one removes its
        // own before the next writes.
        viewer.DeleteConfigFile(info);
    }
}

// An empty list leaves its separator behind, and pairs of separators are then merged in two
// passes. In the last case "E:;;;E:" goes from three to two to one; in the first, the single
// separator in front of E: is left alone. Version 6.0 keeps the drive names down to bare letters.
TEST_F(RdpViewerTest, EmptyDriveListsKeepOneSeparator) {
    win::test::SetDrive(u'E', win::DRIVE_CDROM, u"dvd", u"");
    auto client = InstallClient("6.0.0.0");
    CKSRdpViewer viewer;
    ASSERT_TRUE(viewer.Initialize());
    const struct {
        const char16_t* text;
        const char* expected;
    } cases[] = {
        {u"drivestoredirect:s:{DRIVE:CD};{DRIVE:DVD}", "drivestoredirect:s:;E:"},
        // Two passes only: twelve separators become three.
        {u"a:s:{DRIVE:CD};;;;{DRIVE:CD};;;;;;;;x", "a:s:;;;x"},
        {u"a:s:{DRIVE:DVD};{DRIVE:CD};{DRIVE:CD};{DRIVE:DVD}", "a:s:E:;E:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        KSCONNECTIONINFO info;
        info.m_configFile = c.text;
        ASSERT_TRUE(viewer.WriteConfigFile(info, u"Separators"));
        EXPECT_EQ(ReadText(info.m_connectionFile), c.expected);
        viewer.DeleteConfigFile(info);
    }
}

TEST_F(RdpViewerTest, TheFileIsNamedAfterTheResourceInTheTemporaryFolder) {
    auto client = InstallClient("10.0.0.0");
    CKSRdpViewer viewer;
    ASSERT_TRUE(viewer.Initialize());
    KSCONNECTIONINFO info;
    // Written in text mode, as the client reads it.
    info.m_configFile = u"full address:s:host\n";
    // Each character that a Windows file name cannot hold turns into one blank, without merging:
    // the colon, the blank and the quote after "Lab" give three, and the five characters at the
    // end give five.
    ASSERT_TRUE(viewer.WriteConfigFile(info, u"Lab: \"A\"/B\\C*?<>|"));
    EXPECT_EQ(std::u16string(info.m_connectionFile), TempFolder() + u"Lab   A  B C     .rdp");
    EXPECT_EQ(ReadText(info.m_connectionFile), "full address:s:host\r\n");

    // No text: no file.
    KSCONNECTIONINFO none;
    // A path left from before must be cleared, or later steps would take a file that does not
    // belong to this resource for its own.
    none.m_connectionFile = u"C:\\stale.rdp";
    EXPECT_TRUE(viewer.WriteConfigFile(none, u"Lab"));
    EXPECT_TRUE(none.m_connectionFile.IsEmpty());
}

TEST_F(RdpViewerTest, InitializeFindsTheSystemClientOrTheConfiguredOne) {
    {
        CKSRdpViewer viewer;
        // Nothing is installed in the system folder yet, so there is no client to find.
        EXPECT_FALSE(viewer.Initialize());
    }
    auto client = InstallClient("10.0.19041.1");
    CKSRdpViewer viewer;
    ASSERT_TRUE(viewer.Initialize());
    EXPECT_EQ(std::u16string(viewer.GetViewerPath()), SystemFolder() + u"\\mstsc.exe");
    EXPECT_EQ(viewer.GetVersion().m_major, 10);
    EXPECT_EQ(std::u16string(viewer.GetViewerName()), u"Remote Desktop Connection");
    // The same number selects this viewer in KSGetViewerForType, as the screen test below does.
    EXPECT_EQ(viewer.GetType().m_type, 1);
    EXPECT_FALSE(viewer.KeepsConfigFile());

    FakeViewer own(u"C:\\Tools\\rdp.exe");
    // The system's client is still installed at this point, so the check below shows that the
    // configured path takes precedence over it.
    ASSERT_TRUE(m_settings->SetPath(u"RDP", u"C:\\Tools\\rdp.exe"));
    CKSRdpViewer configured;
    ASSERT_TRUE(configured.Initialize());
    EXPECT_EQ(std::u16string(configured.GetViewerPath()), u"C:\\Tools\\rdp.exe");
}

TEST_F(RdpViewerTest, DiscoveryListsTheClientWithItsVersion) {
    auto client = InstallClient("10.0.19041.1");
    CKSList<KSVIEWERINFO> viewers;
    KSFindViewers(viewers);
    bool listed = false;
    for (POSITION p = viewers.GetHeadPosition(); p;) {
        const KSVIEWERINFO& info = viewers.GetNext(p);
        // The list may hold viewers of other types, which are passed over. The flag makes the test
        // fail when no RDP entry turns up, as the loop alone would then check nothing.
        if (info.type != u"RDP") continue;
        listed = true;
        EXPECT_EQ(std::u16string(info.name), u"Remote Desktop Connection");
        EXPECT_EQ(std::u16string(info.version), u"10.0.19041.1");
        EXPECT_EQ(std::u16string(info.path), SystemFolder() + u"\\mstsc.exe");
    }
    EXPECT_TRUE(listed);
}

TEST_F(RdpViewerTest, ServerSettingsAreAddedButNeverOverwritten) {
    CKSRdpViewer viewer;
    viewer.PrepareServerSettings(u"fresh");
    EXPECT_EQ(ReadValue(kClient + u"\\LocalDevices", u"fresh"), Dword(237));
    EXPECT_EQ(ReadValue(kClient + u"\\Servers\\fresh", u"CertHash"), std::vector<win::BYTE>(20, 0));

    // Values already there must survive: 13 is not replaced by the default 237, and the three-byte
    // hash stays although its length differs from the default's. The user name hint is the
    // exception and is removed.
    WriteValue(kClient + u"\\LocalDevices", u"known", win::REG_DWORD, Dword(13));
    WriteValue(kClient + u"\\Servers\\known", u"CertHash", win::REG_BINARY, {1, 2, 3});
    WriteValue(kClient + u"\\Servers\\known", u"UsernameHint", win::REG_SZ, {u'a', 0, 0, 0});
    viewer.PrepareServerSettings(u"known");
    EXPECT_EQ(ReadValue(kClient + u"\\LocalDevices", u"known"), Dword(13));
    EXPECT_EQ(ReadValue(kClient + u"\\Servers\\known", u"CertHash"), (std::vector<win::BYTE>{1, 2, 3}));
    EXPECT_EQ(ReadValue(kClient + u"\\Servers\\known", u"UsernameHint"), std::nullopt);
}

TEST_F(RdpViewerTest, StartPreparesTheServersAndPassesFileAndParameters) {
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "50");
    auto client = InstallClient("10.0.0.0");
    // Every connection is up at once: the file goes inside Start.
    win::test::SetTcpRows({Row("127.0.0.11", 3389, win::MIB_TCP_STATE_ESTAB), Row("127.0.0.12", 3389, win::MIB_TCP_STATE_ESTAB),
                           Row("127.0.0.14", 3389, win::MIB_TCP_STATE_ESTAB)});
    const struct {
        const char16_t* config;
        const char16_t* host;
        const char16_t* params;
        std::vector<std::string> arguments;  // after the file, when there is one
        std::vector<std::u16string> servers;
    } cases[] = {
        {u"full address:s: 127.0.0.11 \r\nx:i:1", u"127.0.0.11", u"/f /v:x", {"/f", "/v:x"}, {u"127.0.0.11"}},
        {u"full address:s:other12\nx:i:1", u"127.0.0.12", u"", {}, {u"127.0.0.12", u"other12"}},
        {u"x:i:1", u"", u"", {}, {}},
        {u"", u"127.0.0.14", u"/admin", {"/admin"}, {u"127.0.0.14"}},
    };
    std::size_t starts = 0;
    // The rounds use different addresses because registry values stay from one to the next. The
    // first file names the host itself, with blanks around it; the second names another server,
    // and then both get their settings; the last has no text, so its parameters are the only
    // arguments.
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.config));
        CKSRdpViewer viewer;
        ASSERT_TRUE(viewer.Initialize());
        KSCONNECTIONINFO info;
        info.m_configFile = c.config;
        info.m_hostAddress = c.host;
        info.m_commandParams = c.params;
        ASSERT_TRUE(viewer.WriteConfigFile(info, u"Desk"));
        // Copied before Start, so that the path can still be checked once the file is gone.
        const std::u16string file(info.m_connectionFile);
        const auto before = win::GetTickCount64();
        ASSERT_TRUE(viewer.Start(info, nullptr));
        // One fake client serves all rounds and its record of starts grows, so round n waits for n
        // entries and takes the last. The wait is needed because the client runs as a process of
        // its own.
        ASSERT_TRUE(client->WaitForStarts(++starts));
        const kes::test::Json start = client->Starts().back();
        std::vector<std::string> arguments;
        for (const auto& a : start["arguments"].Items()) arguments.push_back(a.Str());
        std::vector<std::string> expected = c.arguments;
        if (!file.empty()) expected.insert(expected.begin(), Narrow(file));
        EXPECT_EQ(arguments, expected);
        EXPECT_EQ(static_cast<std::int64_t>(viewer.GetProcessId()), start["pid"].Int());
        // Without a host address no connection is ever seen: the file stays for the caller.
        if (!file.empty()) {
            EXPECT_EQ(FileThere(file.c_str()), *c.host == 0);
        }
        if (*c.host) {
            // Shows that Start left at the first sight of the connection instead of sitting out
            // the time-out, which the next test puts at 5000 ms or more.
            EXPECT_LT(win::GetTickCount64() - before, 5000u);
        }
        viewer.DeleteConfigFile(info);
        std::vector<std::u16string> servers;
        // Looks the servers up in a fixed order, host first and then the file's address, which is
        // the order the expected lists are written in.
        for (const std::u16string& server : {std::u16string(c.host), Narrow(c.config).find("other12") != std::string::npos ? std::u16string(u"other12") : std::u16string()})
            if (!server.empty() && ReadValue(kClient + u"\\LocalDevices", server.c_str())) servers.push_back(server);
        EXPECT_EQ(servers, c.servers);
        viewer.Stop();
        EXPECT_EQ(viewer.WaitForExit(10000), IKSRemoteViewer::WAIT_PROCESS_ENDED);
    }
    EXPECT_FALSE(ReadValue(kClient + u"\\LocalDevices", u""));
}

TEST_F(RdpViewerTest, WithoutTheConnectionTheFileStaysAndStartStillSucceeds) {
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "50");
    auto client = InstallClient("10.0.0.0");
    // A connection to another port and one not yet established do not count.
    win::test::SetTcpRows({Row("127.0.0.1", 3390, win::MIB_TCP_STATE_ESTAB),
                           Row("127.0.0.1", 3389, win::MIB_TCP_STATE_SYN_SENT)});
    kes::test::CapturedLog log;
    CKSRdpViewer viewer;
    ASSERT_TRUE(viewer.Initialize());
    KSCONNECTIONINFO info;
    info.m_configFile = u"full address:s:127.0.0.1";
    info.m_hostAddress = u"127.0.0.1";
    ASSERT_TRUE(viewer.WriteConfigFile(info, u"Slow"));
    const auto before = win::GetTickCount64();
    EXPECT_TRUE(viewer.Start(info, nullptr));
    // Neither row counts as the connection, so the whole time-out has to pass. Start still
    // succeeds because the client is running; only the removal of the file is left to the caller.
    EXPECT_GE(win::GetTickCount64() - before, 5000u);
    EXPECT_TRUE(FileThere(info.m_connectionFile));
    EXPECT_NE(log.Take().find("Timeout waiting to establish remote connection on port: 3389"), std::string::npos);
    viewer.Stop();
    viewer.WaitForExit(10000);
    viewer.DeleteConfigFile(info);
    EXPECT_FALSE(FileThere(info.m_connectionFile));
}

TEST_F(RdpViewerTest, OneLookAtTheTcpTableMatchesHostAndPort) {
    CKSRdpViewer viewer;
    // A table is a 4-byte count and 20 bytes per row, so one row takes 24 bytes and three take 64,
    // more than the first call offers. The three-row case also shows that a row with the right
    // host and port but the wrong state does not end the search.
    const struct {
        std::vector<win::MIB_TCPROW> rows;
        bool found;
    } cases[] = {
        {{}, false},
        // A one-row table fits the first 24-byte call.
        {{Row("127.0.0.1", 3389, win::MIB_TCP_STATE_ESTAB)}, true},
        {{Row("127.0.0.2", 3389, win::MIB_TCP_STATE_ESTAB)}, false},
        {{Row("127.0.0.2", 3389, win::MIB_TCP_STATE_ESTAB), Row("127.0.0.1", 3389, win::MIB_TCP_STATE_TIME_WAIT),
          Row("127.0.0.1", 3389, win::MIB_TCP_STATE_ESTAB)},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows.size());
        win::test::SetTcpRows(c.rows);
        // Starts as the opposite of the expected answer, so the call has to write the result in
        // both cases.
        bool found = !c.found;
        EXPECT_TRUE(viewer.IsConnectionEstablished(u"127.0.0.1", 3389, found));
        EXPECT_EQ(found, c.found);
    }
}

TEST(RdpXfreerdpTest, TheClientsSwitchesAreMappedToXfreerdps) {
    // This test has no fixture to provide a root, so it sets up its own before the first path is
    // converted.
    kes::test::ScopedTempRoot root;
    const std::string file = win::ToLinuxPath(u"C:\\Users\\Temp\\My Desk.rdp");
    // Only /restrictedAdmin changes its name. The switches missing from the expected list are
    // dropped, while one that is not known, such as /unknown, is passed on as it is. The flag says
    // whether the first argument is the connection file and needs its path converted.
    const struct {
        const char16_t* line;
        bool withFile;
        std::vector<std::string> arguments;
    } cases[] = {
        {u"\"C:\\W\\mstsc.exe\" \"C:\\Users\\Temp\\My Desk.rdp\" /cert:tofu", true, {file, "/cert:tofu"}},
        {u"\"C:\\W\\mstsc.exe\" \"C:\\Users\\Temp\\My Desk.rdp\" ", true, {file}},
        {u"\"C:\\W\\mstsc.exe\" /v:host:3390 /g:gw /f /w:800 /h:600 /admin /span /multimon", false,
         {"/v:host:3390", "/g:gw", "/f", "/w:800", "/h:600", "/admin", "/span", "/multimon"}},
        {u"\"C:\\W\\mstsc.exe\" /restrictedAdmin /public /edit /prompt /remoteGuard /shadow:3 /control "
         u"/noConsentPrompt /size:1024x768",
         false, {"/restricted-admin", "/size:1024x768"}},
        {u"\"C:\\W\\mstsc.exe\" \"C:\\a b.rdp\" /unknown \"with blank\"", true,
         {win::ToLinuxPath(u"C:\\a b.rdp"), "/unknown", "with blank"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.line));
        const CKSString mapped = CKSRdpViewer::ToXfreerdpCommandLine(c.line, c.withFile);
        // Split again before comparing, so that the arguments count and not the way they are
        // quoted: a path with blanks has to come out as one argument.
        const auto split = win::SplitCommandLine(std::u16string(mapped));
        ASSERT_FALSE(split.empty());
        EXPECT_EQ(split[0], u"C:\\W\\mstsc.exe");
        std::vector<std::string> arguments;
        for (std::size_t i = 1; i < split.size(); ++i) arguments.push_back(Narrow(split[i]));
        EXPECT_EQ(arguments, c.arguments);
    }
    // The name mstsc.exe alone decides nothing; what counts is the program behind the path.
    EXPECT_FALSE(CKSRdpViewer::IsXfreerdp(u"C:\\W\\mstsc.exe"));
}

// Debian's xfreerdp as the system's Remote Desktop client reaches xrdp on a screen of its own,
// driven in the connection thread's order.
class RdpViewerScreenTest : public kes::test::ViewerSettingsTestOn<kes::test::ScreenWindows> {};

TEST_F(RdpViewerScreenTest, XfreerdpReachesTheXrdpLoginScreen) {
    if (!kes::test::InstallXfreerdpAsRdpClient()) GTEST_SKIP() << "xfreerdp is not installed";
    const std::string folder = win::ToLinuxPath(u"C:\\xrdp");
    const std::string address = kes::test::PrivateLoopback(94);
    kes::test::XrdpServer server(address, folder);
    if (!server.Skip().empty()) GTEST_SKIP() << server.Skip();
    // Set before Start, since the client inherits the display from this process's environment.
    kes::test::ScopedEnv display("DISPLAY", Server().Display().c_str());
    std::filesystem::create_directories(folder + "/home");
    // xfreerdp keeps its settings and known certificates below the home folder. An empty one makes
    // this the first contact with the server and leaves the user's own files alone.
    kes::test::ScopedEnv home("HOME", (folder + "/home").c_str());

    const std::u16string wide(address.begin(), address.end());
    KSViewerType type;
    type.m_type = 1;
    // Taken from the factory and used through the interface, so the test also covers the choice of
    // the class by type.
    std::shared_ptr<IKSRemoteViewer> viewer = KSGetViewerForType(type, false);
    ASSERT_NE(viewer, nullptr);
    ASSERT_TRUE(viewer->Initialize());
    EXPECT_TRUE(CKSRdpViewer::IsXfreerdp(viewer->GetViewerPath()));
    KSCONNECTIONINFO info;
    info.m_configFile = CKSString(u"full address:s:") + wide.c_str() + u"\r\ndesktopwidth:i:800\r\ndesktopheight:i:600\r\n";
    info.m_hostAddress = wide.c_str();
    // Trust on first use: the server's unknown certificate is accepted without a question, which
    // nobody would be there to answer.
    info.m_commandParams = u"/cert:tofu";
    ASSERT_TRUE(viewer->WriteConfigFile(info, u"Lab desktop"));
    const std::u16string file(info.m_connectionFile);
    ASSERT_TRUE(viewer->Start(info, nullptr));
    // The session was up before Start returned: the file is already gone.
    EXPECT_FALSE(FileThere(file.c_str()));
    viewer->DeleteConfigFile(info);

    // The server's log confirms from the other side that the session got past TLS to the login
    // screen, which an established TCP connection alone does not show.
    EXPECT_TRUE(server.WaitForLog({"TLS connection established from 127.0.0.1", "draw login window"}, 20000))
        << server.Log();
    const std::string title = "FreeRDP: " + address;
    std::string window;
    // The window can appear some time after the connection, so it is searched for repeatedly. The
    // search fails while nothing matches.
    ASSERT_TRUE(kes::test::WaitUntil(
        [&] {
            window.clear();
            return Tool({"xdotool", "search", "--name", "^" + title + "$"}, &window) == 0 && !window.empty();
        },
        std::chrono::seconds(20)));
    // The search prints one window per line; the first is used.
    window = window.substr(0, window.find('\n'));
    std::string geometry, pid;
    Tool({"xdotool", "getwindowgeometry", window}, &geometry);
    EXPECT_NE(geometry.find("Geometry: 800x600"), std::string::npos) << geometry;
    Tool({"xdotool", "getwindowpid", window}, &pid);
    // The window belongs to the very process the viewer reports, so Stop below acts on xfreerdp
    // itself.
    EXPECT_EQ(std::stoul(pid), viewer->GetProcessId());

    viewer->Stop();
    EXPECT_EQ(viewer->WaitForExit(win::INFINITE), IKSRemoteViewer::WAIT_PROCESS_ENDED);
    // A failed search and an empty result both mean that the window is gone.
    EXPECT_TRUE(kes::test::WaitUntil(
        [&] {
            std::string out;
            return Tool({"xdotool", "search", "--name", "^" + title + "$"}, &out) != 0 || out.empty();
        },
        std::chrono::seconds(20)));
}

}  // namespace

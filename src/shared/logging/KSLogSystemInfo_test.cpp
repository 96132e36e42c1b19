/*
 * Checks the log's system, network and display lines by writing a real log file in a temporary
 * root and reading it back. The platform's test hooks supply the adapters, displays, Windows
 * version and clock, while host and user names come from the machine and are looked up again for
 * comparison. Each log test starts a CKSLog at a chosen level, calls one of its Log... methods and
 * compares the text left after the time stamp. The network tests also read the registry, where the
 * values must be plain even when the log masks them.
 */
#include "shared/logging/KSLog.h"

#include "platform/file/Path.h"
#include "platform/net/IpHelper.h"
#include "platform/net/Winsock.h"
#include "platform/rt/Clock.h"
#include "platform/sysinfo/Display.h"
#include "platform/sysinfo/Version.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/foundation/KSSystem.h"
#include "shared/logging/Log.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using kes::Log;

// Must stay equal to the path in KSLogSystemInfo.cpp; otherwise the registry checks would look at
// a key that is never written.
constexpr const win::WCHAR* kParameters = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";

// The logger behind CKSLog is one shared instance, so what a test sets in it would last into the
// next one; TearDown puts the settings back by hand.
class KSLogSystemInfoTest : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        // Seconds times ten million gives ticks of 100 nanoseconds.
        win::test::FreezeWallClock(1710072000LL * 10000000);  // 2024-03-10 12:00 UTC
        fs::create_directories(win::ToLinuxPath(u"C:\\logs"));
        win::test::NetAdapter lan;
        lan.name = "{A}";
        lan.description = "LAN";
        lan.mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
        // Two addresses, so that the separator between them is checked as well.
        lan.addresses = {"192.0.2.10", "198.51.100.7"};
        win::test::SetAdapters({lan});
    }
    void TearDown() override {
        win::test::ClearAdapters();
        auto log = Log::Instance();
        log->enabled = false;
        log->levelMask = 14;
        log->timeMode = 0;
        log->prefixMode = 0;
        log->threadId = false;
        log->obfuscation = false;
        log->SetFileName(u"");
        win::test::FreezeWallClock(std::nullopt);
        TempRoot::TearDown();
    }
    // Only the level differs between tests. The caller owns the log and must keep the pointer for
    // as long as lines are to be written.
    static std::unique_ptr<CKSLog> Started(win::DWORD level) {
        auto log = std::make_unique<CKSLog>(u"C:\\logs\\app.log", 1u << 20, level, nullptr, 0, nullptr, 3, 0, 0, 0x8E,
                                            1);
        log->Start(nullptr, nullptr, false, nullptr);
        return log;
    }
    // Lines end in CR LF and getline removes only the LF. The cut is made after the first ": ",
    // which ends the time stamp, so a later one, as in "Hostname: ", stays in the text.
    static std::vector<std::string> Lines() {
        std::ifstream in(win::ToLinuxPath(u"C:\\logs\\app.log"), std::ios::binary);
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line.substr(line.find(": ") + 2));  // without the time stamp
        }
        return lines;
    }
    // Opens the key with the third argument true, which creates it; LogNetworkInfo passes false
    // and needs it to be there.
    static void MakeParametersKey() {
        CKSRegistry key(kParameters, win::HKEY_LOCAL_MACHINE, true, false);
        ASSERT_NE(key.m_hKey, nullptr);
    }
    // "<missing>" covers an absent key and an absent value alike, and keeps both apart from a
    // value that is present but empty.
    static std::u16string RegistryW(const win::WCHAR* name) {
        CKSRegistry key(kParameters, win::HKEY_LOCAL_MACHINE, false, true);
        win::WCHAR buffer[256] = {};
        if (!key.m_hKey || !key.ReadString(name, buffer, sizeof buffer)) return u"<missing>";
        return buffer;
    }
    // Takes the same two steps as LogNetworkInfo, the host's own name and then the official one,
    // so the expected text suits whatever machine runs the test.
    static std::string HostName() {
        char host[256] = {};
        win::gethostname(host, sizeof host);
        if (win::HOSTENT* named = win::gethostbyname(host); named && named->h_name) return named->h_name;
        return host;
    }
};

TEST_F(KSLogSystemInfoTest, NothingWithoutLoggingOnOrInformationLines) {
    MakeParametersKey();
    // 0x000E lacks the lowest bit, which turns logging on; 0x1007 has it but lacks 0x0008, the
    // information lines.
    for (win::DWORD level : {0x000Eu, 0x0007u | 0x1000u}) {
        SCOPED_TRACE(level);
        auto log = Started(level);
        log->LogNetworkInfo();
        log->LogDisplaySettings(u"\\\\.\\DISPLAY1");
        // Proves that the log can be written at all: without this warning an empty file would pass
        // for the wrong reason.
        log->SetTraceLevel(level | 0x0001);  // the logger writes again, the lines stay off
        Log::Wrn(u"only this");
        // The level also governs the registry: no line, no recorded value.
        EXPECT_EQ(RegistryW(u"Hostname"), u"<missing>");
        log->SetTraceLevel(level);
    }
    for (const std::string& line : Lines()) EXPECT_EQ(line, "only this");
}

TEST_F(KSLogSystemInfoTest, NetworkLinesAndTheAgentsValues) {
    MakeParametersKey();
    auto log = Started(0x000F);
    log->LogNetworkInfo();
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(".+ .+ Version 2\\.2"))) << lines[0];
    EXPECT_EQ(lines[1], "Hostname: " + HostName());
    EXPECT_EQ(lines[2], "IP Address(es): 192.0.2.10, 198.51.100.7");
    EXPECT_EQ(RegistryW(u"Hostname"), win::Utf8ToUtf16(HostName()));  // written narrow, read wide
    EXPECT_EQ(RegistryW(u"IpAddresses"), u"192.0.2.10, 198.51.100.7");
}

// 0x100F is 0x000F with the masking bit 0x1000. Host name and addresses each become ten capital
// letters, yet the registry holds the same text as without masking.
TEST_F(KSLogSystemInfoTest, ObfuscatedInTheLogButRealInTheRegistry) {
    MakeParametersKey();
    auto log = Started(0x100F);
    log->LogNetworkInfo();
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("Hostname: [A-Z]{10}"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("IP Address\\(es\\): [A-Z]{10}, [A-Z]{10}"))) << lines[2];
    EXPECT_EQ(RegistryW(u"Hostname"), win::Utf8ToUtf16(HostName()));  // written narrow, read wide
    EXPECT_EQ(RegistryW(u"IpAddresses"), u"192.0.2.10, 198.51.100.7");
}

// The log gets its three lines as usual, and the key is still absent afterwards, so it was only
// opened and not created.
TEST_F(KSLogSystemInfoTest, WithoutTheAgentsKeyNothingIsRecorded) {
    auto log = Started(0x000F);
    log->LogNetworkInfo();
    EXPECT_EQ(Lines().size(), 3u);
    EXPECT_FALSE(CKSRegistry::KeyExists(win::HKEY_LOCAL_MACHINE, kParameters));
}

TEST_F(KSLogSystemInfoTest, DisplayLineNamesOnlyTheFieldsOfTheMask) {
    // The sizes and the position stay the same in all cases; only the mask and the orientation
    // change, so a field missing from a line was left out because of its bit.
    win::DEVMODEW mode{};
    mode.dmBitsPerPel = 32;
    mode.dmPelsWidth = 1920;
    mode.dmPelsHeight = 1080;
    mode.display.dmPosition = {-1920, 0};
    const win::DWORD all = win::DM_BITSPERPEL | win::DM_PELSWIDTH | win::DM_PELSHEIGHT | win::DM_POSITION |
                           win::DM_DISPLAYORIENTATION;
    // The last case has orientation 2 but an empty mask, so nothing follows the name. Orientation
    // 4 is outside the known values and reads as 0 degrees.
    struct Case {
        win::DWORD fields;
        win::DWORD orientation;
        const char16_t* text;
    } cases[] = {
        {all, 0,
         u"Display(\\\\.\\DISPLAY1), bitsPerPel(32), pelsHeight(1080), pelsWidth(1920), position(-1920,0), "
         u"displayOrientation(0 degrees)"},
        {all & ~win::DM_POSITION, 1,
         u"Display(\\\\.\\DISPLAY1), bitsPerPel(32), pelsHeight(1080), pelsWidth(1920), displayOrientation(90 degrees)"},
        {win::DM_DISPLAYORIENTATION, 2, u"Display(\\\\.\\DISPLAY1), displayOrientation(180 degrees)"},
        {win::DM_DISPLAYORIENTATION, 3, u"Display(\\\\.\\DISPLAY1), displayOrientation(270 degrees)"},
        {win::DM_DISPLAYORIENTATION, 4, u"Display(\\\\.\\DISPLAY1), displayOrientation(0 degrees)"},
        {0, 2, u"Display(\\\\.\\DISPLAY1)"},
    };
    for (const Case& c : cases) {
        mode.dmFields = c.fields;
        mode.display.dmDisplayOrientation = c.orientation;
        EXPECT_EQ(std::u16string(CKSLog::DisplayModeText(u"\\\\.\\DISPLAY1", mode)), c.text);
    }
}

TEST_F(KSLogSystemInfoTest, DisplaySettingsOfADeviceOrTheError) {
    win::detail::DisplayDevice display;
    display.name = u"\\\\.\\DISPLAY1";
    display.primary = true;
    // Width, height and bits per pixel come first; the expected line names the height before the
    // width.
    display.current = {1280, 1024, 16, 60};
    ASSERT_TRUE(win::test::SetDisplays({display}));
    auto log = Started(0x000F);
    log->LogDisplaySettings(u"\\\\.\\DISPLAY1");
    log->LogDisplaySettings(u"\\\\.\\DISPLAY9");
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    // Exactly the 72 characters up to the end of pelsWidth(1280). What follows depends on the
    // further fields the platform reports and is not compared.
    EXPECT_EQ(lines[0].substr(0, 72), "Display(\\\\.\\DISPLAY1), bitsPerPel(16), pelsHeight(1024), pelsWidth(1280)");
    // DISPLAY9 was not set up, so the call fails; any error number is accepted.
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("Unable to get display\\(\\\\\\\\\\.\\\\DISPLAY9\\) settings, "
                                                      "error [0-9]+")))
        << lines[1];
}

TEST_F(KSLogSystemInfoTest, SystemLinesPlainAndMasked) {
    win::detail::WindowsVersion version;
    // Only the build is changed; the expected 10.0 and the final 0 come from the structure's
    // defaults.
    version.build = 22631;
    win::test::ScopedWindowsVersion scopedVersion(version);
    // The system locale line follows this variable: de_CH gives "German (Switzerland)".
    kes::test::ScopedEnv all("LC_ALL", "de_CH.UTF-8");
    CKSString user;
    CKSString domain;
    ASSERT_TRUE(KSGetTokenUser(user, domain, nullptr));
    // The domain is left open because the primary domain may replace the one returned here.
    const std::string plainUser = "Local user: " + user.ToStdString() + ", Domain: .+";
    struct Case {
        win::DWORD level;
        // The second address starts with 00 50 56, a prefix registered to VMware, and that alone
        // turns "physical machine" into the VMware line.
        const char* mac;  // the first adapter's MAC
        std::vector<std::string> patterns;
    } cases[] = {
        {0x000F,
         "\x00\x11\x22\x33\x44\x55",
         {"Running on Windows version 10\\.0\\.22631\\.0", "Windows directory: C:\\\\Windows",
          "System directory: C:\\\\Windows\\\\System32", "Running 64 bit windows",
          "Running 64 bit application instance", "Running on a physical machine", "System locale: German \\(Switzerland\\)",
          "MAC Address: 00.11.22.33.44.55", "NetBIOS Name: [A-Z0-9-]{1,15}", plainUser}},
        {0x100F,
         "\x00\x50\x56\x01\x02\x03",
         {"Running on Windows version 10\\.0\\.22631\\.0", "Windows directory: C:\\\\Windows",
          "System directory: C:\\\\Windows\\\\System32", "Running 64 bit windows",
          "Running 64 bit application instance", "Running inside VMware Virtual Machine",
          "System locale: German \\(Switzerland\\)", "MAC Address: 00.50.56.01.02.03", "Log obfuscation is enabled",
          "NetBIOS Name: [A-Z]{10}", "Local user: [A-Z]{10}, Domain: [A-Z]{10}"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        // Both cases log to the same path, so the earlier lines must go or the count would be
        // wrong.
        fs::remove(win::ToLinuxPath(u"C:\\logs\\app.log"));
        win::test::NetAdapter lan;
        lan.name = "{A}";
        lan.description = "LAN";
        // The length is given because the first byte is zero and would end the text at once.
        lan.mac.assign(c.mac, c.mac + 6);
        lan.addresses = {"192.0.2.10"};
        win::test::SetAdapters({lan});
        auto log = Started(c.level);
        log->LogSystemInfo();
        const std::vector<std::string> lines = Lines();
        // Stops here on a mismatch, since the loop below uses one index for both vectors. The
        // masked case has eleven lines, one more than the plain one, because it also reports the
        // masking.
        ASSERT_EQ(lines.size(), c.patterns.size());
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(std::regex_match(lines[i], std::regex(c.patterns[i]))) << lines[i];
    }
}

// 0x0007 has logging on but no information lines, and even the warnings and errors of
// LogSystemInfo are then skipped.
TEST_F(KSLogSystemInfoTest, SystemLinesNeedLoggingAndInformation) {
    auto log = Started(0x0007);
    log->LogSystemInfo();
    EXPECT_TRUE(Lines().empty());
}

}  // namespace

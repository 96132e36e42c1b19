// Installed-sender discovery in a platform root: fake senders are files with version sidecars,
// service keys point at them, and a fake PowerShell on the search path plays the locator.
#include "agent/monitors/SenderFinder.h"
#include "agent/monitors/CCCraftSenderFinder.h"

#include "platform/file/Path.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/logging/Log.h"
#include "support/CapturedLog.h"
#include "support/Json.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using win::Utf16ToUtf8;

std::string Narrow(const CKSString& s) { return Utf16ToUtf8(static_cast<const win::WCHAR*>(s)); }

// Always prints four parts, so a version written as 2.8.27 is expected back as 2.8.27.0.
std::string VersionText(const CKSVersion& v) {
    return std::to_string(v.m_major) + "." + std::to_string(v.m_minor) + "." + std::to_string(v.m_build) + "." +
           std::to_string(v.m_revision);
}

// Gives each test a root with no senders and a search path it controls. Tests plant files, keys
// and the locator's output first, then call Discover and compare the records and the log. The
// environment variables belong to the whole process, so the fixture has to put them back.
class SenderDiscoveryTest : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        m_log = std::make_unique<kes::test::CapturedLog>();
        // A folder of our own first on the search path, for the fake PowerShell.
        m_bin = RootPath() + "/bin";
        std::filesystem::create_directories(m_bin);
        const char* path = std::getenv("PATH");
        // Copied at once, because the setenv that follows may invalidate the pointer getenv
        // returned.
        m_path = path ? path : "";
        ::setenv("PATH", (m_bin + ":" + m_path).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", m_path.c_str(), 1);
        ::unsetenv("KES_FAKE_LOCATOR_OUTPUT");
        ::unsetenv("KES_FAKE_LOCATOR_ARGS");
        m_log.reset();
        TempRoot::TearDown();
    }
    // A program file under the root, with a version record unless version is empty.
    void Sender(const std::u16string& windowsPath, const std::string& version) {
        // Tests speak in Windows paths, as the finders do; the file itself lies at the matching
        // place under the root.
        const std::string path = win::ToLinuxPath(windowsPath);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << "binary";
        // The version is a text file beside the program, named with .version added. Without it the
        // program exists but its version cannot be read, which is a different case from a missing
        // file.
        if (!version.empty()) std::ofstream(path + ".version") << version << "\n";
    }
    void Service(const win::WCHAR* key, const win::WCHAR* value, const win::WCHAR* text) {
        CKSRegistry registry;
        // Opens the key under the same root, HKLM, that FindSenderFile reads. An empty value name
        // stands for the key's default value.
        ASSERT_TRUE(registry.Open(key, win::HKEY_LOCAL_MACHINE, true));
        ASSERT_TRUE(registry.WriteString(value, text));
    }
    // The locator prints this (nothing at all when output is null: the program is missing).
    void Locator(const char* output) {
        const std::string program = m_bin + "/PowerShell";
        // Removed first so that a null output really leaves no program, even when an earlier call
        // in the same test had written one.
        std::filesystem::remove(program);
        if (!output) return;
        // The output travels through a file and not through the script's text, so backslashes,
        // quotation marks and line ends need no escaping. The temporary stream is closed at the
        // end of the statement, before anything reads the file.
        std::ofstream(RootPath() + "/locator.out") << output;
        // The script saves its arguments as a JSON array for the test to inspect, then prints the
        // prepared output unchanged.
        std::ofstream(program) << "#!/usr/bin/python3\n"
                                  "import json, os, sys\n"
                                  "json.dump(sys.argv[1:], open(os.environ['KES_FAKE_LOCATOR_ARGS'], 'w'))\n"
                                  "sys.stdout.write(open(os.environ['KES_FAKE_LOCATOR_OUTPUT']).read())\n";
        ::chmod(program.c_str(), 0755);
        ::setenv("KES_FAKE_LOCATOR_OUTPUT", (RootPath() + "/locator.out").c_str(), 1);
        ::setenv("KES_FAKE_LOCATOR_ARGS", (RootPath() + "/locator.args").c_str(), 1);
    }
    CKSInstalledSenders Discover() {
        SenderFinderList finders;
        // The located finders are added here, so the locator has to be in place before Discover is
        // called.
        CreateSenderFinders(finders);
        CKSInstalledSenders installed;
        FindInstalledSenders(finders, installed);
        return installed;
    }
    std::string TakeLog() { return m_log->Take(); }
    // One line per record in list order: type name, version and, when there is one, the config
    // file. Comparing whole vectors checks order and count along with content.
    static std::vector<std::string> Records(const CKSInstalledSenders& installed) {
        std::vector<std::string> records;
        for (const KSSENDERINFO& s : installed)
            records.push_back(Narrow(s.GetTypeName()) + " " + VersionText(s.version) + (s.configFile.empty() ? "" : " " + s.configFile));
        return records;
    }

    std::unique_ptr<kes::test::CapturedLog> m_log;
    std::string m_bin;
    std::string m_path;
};

TEST_F(SenderDiscoveryTest, NothingInstalledGivesRdpAloneAlsoAfterASecondRun) {
    Locator(nullptr);
    CKSInstalledSenders installed = Discover();
    // RDP is found although nothing was planted for it, so it heads or joins the expected records
    // of each test here.
    EXPECT_EQ(Records(installed), std::vector<std::string>{"RDP 10.0.19045.0"});
    std::string log = TakeLog();
    EXPECT_NE(log.find("DIG: Initializing installed sender information"), std::string::npos);
    EXPECT_NE(log.find("INF: Found 'RDP' version '10.0.19045.0'"), std::string::npos);
    // The line is checked in two pieces because the folder of the script, which depends on the
    // setup, stands between them.
    EXPECT_NE(log.find("ERR: CCCraft: invalid data, command: 'PowerShell -executionpolicy ByPass -File \""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\\locate-xrm.ps1\"', PowerShell may not be installed on the system"), std::string::npos);

    // A restart runs discovery again into the same list.
    SenderFinderList finders;
    CreateSenderFinders(finders);
    // The list still holds RDP from the first run; if it were not cleared, RDP would appear twice.
    FindInstalledSenders(finders, installed);
    EXPECT_EQ(Records(installed), std::vector<std::string>{"RDP 10.0.19045.0"});
}

TEST_F(SenderDiscoveryTest, ServiceKeysProgramFilesAndTheirFallbacks) {
    Locator(nullptr);
    // A quoted image path with arguments: the file between the marks.
    Sender(u"C:\\Apps\\Tiger VNC\\winvnc4.exe", "4.1.3.0");
    // The cut at the closing mark is what makes this work: with " -service" still attached, the
    // path would name no file.
    Service(u"SYSTEM\\CurrentControlSet\\Services\\TigerVNC", u"ImagePath", u"\"C:\\Apps\\Tiger VNC\\winvnc4.exe\" -service");
    // A service whose file is gone: warned about, then found under the 32-bit Program Files.
    Service(u"SYSTEM\\CurrentControlSet\\Services\\tvnserver", u"ImagePath", u"C:\\Gone\\tvnserver.exe");
    // The dead service path above gives an empty result, so the version here can only come from
    // the Program Files lookup.
    Sender(u"C:\\Program Files (x86)\\TightVNC\\tvnserver.exe", "2.8.27");
    // NX only as the 64-bit service program, on the third look.
    Sender(u"C:\\Program Files\\NoMachine\\bin\\nxservice64.exe", "8.4.2.1");
    // An opening mark that never closes: the whole remainder is the path.
    Sender(u"C:\\DCV\\dcvserver.exe", "2023.1.0.1");
    Service(u"SYSTEM\\CurrentControlSet\\Services\\dcvserver", u"ImagePath", u"\"C:\\DCV\\dcvserver.exe");
    // The class key's default value for RGS.
    Sender(u"C:\\RGS\\rgsender.exe", "7.7.0.0");
    // The empty value name makes FindSenderFile query the default value.
    Service(u"SOFTWARE\\Classes\\CLSID\\{4EA82F8C-1A5E-4bd9-B8DD-B33A0962CD0F}\\LocalServer32", u"", u"C:\\RGS\\rgsender.exe");
    // A Program Files candidate without a version record is warned about.
    Sender(u"C:\\Program Files\\Teradici\\PCoIP Agent\\bin\\pcoip_agent.exe", "");
    // An empty image path.
    Service(u"SYSTEM\\CurrentControlSet\\Services\\TGXSessionService", u"ImagePath", u"");

    const CKSInstalledSenders installed = Discover();
    // The order is that of the finders, not of the planting: HPRGS was set up after TigerVNC yet
    // comes first. PCoIP and TGX are absent because neither yielded a version.
    EXPECT_EQ(Records(installed), (std::vector<std::string>{"HPRGS 7.7.0.0", "TIGER_VNC 4.1.3.0", "TIGHT_VNC 2.8.27.0",
                                                             "RDP 10.0.19045.0", "DCV 2023.1.0.1", "NX 8.4.2.1"}));
    const std::string log = TakeLog();
    // Reason 1813 is neither of the two not-found codes, so it earns a warning, while a candidate
    // that does not exist earns none.
    for (const char* line : {
             "WRN: Unable to find 'TightVNC' file(C:\\Gone\\tvnserver.exe)",
             "WRN: Missing registry(SYSTEM\\CurrentControlSet\\Services\\TGXSessionService) value (ImagePath)",
             "WRN: Unable to get 'C:\\Program Files\\Teradici\\PCoIP Agent\\bin\\pcoip_agent.exe' version, reason 1813",
             "INF: Found 'NX' version '8.4.2.1'", "INF: Found 'TigerVNC' version '4.1.3.0'"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // Missing candidates and keys are silent.
    EXPECT_EQ(log.find("nxservice32"), std::string::npos);
    // The closing parenthesis fits the form of the "Missing registry(...)" warning. A key that
    // cannot be opened returns before that warning is reached.
    EXPECT_EQ(log.find("Services\\nxservice)"), std::string::npos);
}

TEST_F(SenderDiscoveryTest, LocatorOutputsDecideTheCCCraftFinders) {
    // Both programs exist for all cases, so a record that fails to appear is due to the locator's
    // output alone.
    Sender(u"C:\\XRM\\scyld.exe", "3.2.1.0");
    Sender(u"C:\\XRM\\other.exe", "1.0.0.5");
    // The cases fix how the output is read. Of several members only the first in name order
    // counts, so "a" hides the good array in "b". Within the array the given order is kept, Zeta
    // before alpha, and protocol names come out in capitals. The element 7 is skipped, and a
    // config-file that is not a string is ignored without losing its installation.
    struct Case {
        const char* name;
        const char* output;
        std::vector<std::string> cccraft;  // records beyond RDP, in order
        // Text the log must contain; null when the case looks at the records only.
        const char* logged;
    } cases[] = {
        {"one installation and a number",
         R"({"installations": [{"protocol": "scyld", "executable": "C:\\XRM\\scyld.exe", "config-file": "C:\\XRM\\caf\u00e9.xml", "x": 1}, 7]})",
         {"SCYLD 3.2.1.0 C:\\XRM\\caf\xc3\xa9.xml"}, "INF: Found 'SCYLD' version '3.2.1.0'"},
        {"first member in name order is not an array", R"({"b": [{"protocol": "p", "executable": "C:\\XRM\\scyld.exe"}], "a": "x"})",
         {}, nullptr},
        {"two installations in array order",
         R"({"i": [{"protocol": "Zeta", "executable": "C:\\XRM\\other.exe"}, {"protocol": "alpha", "executable": "C:\\XRM\\scyld.exe", "config-file": 5}]})",
         {"ZETA 1.0.0.5", "ALPHA 3.2.1.0"}, nullptr},
        {"an installation whose executable is missing", R"({"i": [{"protocol": "gone", "executable": "C:\\XRM\\none.exe"}]})",
         {}, nullptr},
        {"empty output", "", {}, "PowerShell may not be installed on the system"},
        {"not JSON", "Get-Item : cannot find path\r\n", {}, "ERR: CCCraft: wrong output, command: 'PowerShell -executionpolicy ByPass -File \""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the program and its output for this case; the saved arguments are overwritten
        // when the locator runs.
        Locator(c.output);
        const CKSInstalledSenders installed = Discover();
        // The located finders come after the fixed ones, so their records follow RDP.
        std::vector<std::string> expected{"RDP 10.0.19045.0"};
        expected.insert(expected.end(), c.cccraft.begin(), c.cccraft.end());
        EXPECT_EQ(Records(installed), expected);
        const std::string log = TakeLog();
        if (c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }

        // The script path reached the locator as one argument, without quotation marks.
        std::ifstream in(RootPath() + "/locator.args");
        kes::test::Json args;
        ASSERT_TRUE(kes::test::Json::Parse(std::string(std::istreambuf_iterator<char>(in), {}), args));
        // Four arguments mean the path was not split at a blank: the policy switch and its value,
        // -File, and the script.
        ASSERT_EQ(args.Size(), 4u);
        EXPECT_EQ(args[0].Str(), "-executionpolicy");
        EXPECT_EQ(args[2].Str(), "-File");
        const std::string script = args[3].Str();
        // The logged command has quotation marks around the path; they must be gone by the time
        // the program receives it.
        EXPECT_EQ(script.find('"'), std::string::npos);
        // 15 is the length of the expected ending, backslash included, so the folder before it may
        // be anything.
        EXPECT_EQ(script.substr(script.size() - 15), "\\locate-xrm.ps1");
    }
}

}  // namespace

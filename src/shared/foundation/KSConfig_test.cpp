/*
 * Checks the settings class against registry values and folders that each test prepares itself.
 * The usual path is to write values through Key(), build a settings object with Make(), and
 * compare what the object returns, what its public members hold and what the registry then
 * contains. Order matters, because the constructor already reads the values and chooses the log
 * path: whatever should influence it must be in place before Make(). Several tests change the
 * registry afterwards to tell cached values from those read again.
 */
#include "shared/foundation/KSConfig.h"

#include "platform/com/Com.h"
#include "platform/file/KnownFolders.h"
#include "platform/file/Path.h"
#include "platform/registry/Registry.h"
#include "platform/sysinfo/Version.h"
#include "platform/text/Text.h"
#include "support/TempRoot.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace win;

// Key() and Make() both open this key, so a value written through one is seen by the other.
constexpr const WCHAR* kKey = u"Software\\Kestrova\\Kestrova Agent";
// The name before "_is1" must equal the product name Make() passes by default, or the installer
// lookup would miss this key.
constexpr const WCHAR* kUninstall =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrova Agent_is1";

// Gives the comparison macros a string they compare by content; two plain pointers would be
// compared by address.
std::u16string U(const CKSString& s) { return static_cast<const WCHAR*>(s); }

std::vector<std::u16string> Texts(const std::vector<CKSString>& list) {
    std::vector<std::u16string> out;
    for (const auto& s : list) out.push_back(U(s));
    return out;
}

class KSConfigTest : public kes::test::TempRoot {
protected:
    // The program's key, written before the settings object is made.
    CKSRegistry& Key() {
        // Opened on first use and creates the key. Tests that reset m_key get a newly opened one
        // from the next call.
        if (!m_key) m_key = std::make_unique<CKSRegistry>(kKey, HKEY_LOCAL_MACHINE, true);
        return *m_key;
    }
    // The default trace level 0xA0BF already contains the 0x8000 bit, so it reads back unchanged.
    // The null short name asks for the built-in one.
    std::unique_ptr<CKSConfig> Make(const WCHAR* product = u"Kestrova Agent", const WCHAR* logFile = nullptr) {
        return std::make_unique<CKSConfig>(kKey, product, logFile, nullptr, 0xA0BF, true, false);
    }
    static bool IsDir(const CKSString& path) { return fs::is_directory(ToLinuxPath(U(path))); }
    // Makes a folder where the log file would go, so the file cannot be opened even by root.
    static void Block(const std::u16string& file) { fs::create_directories(ToLinuxPath(file)); }

    std::unique_ptr<CKSRegistry> m_key;
};

// Make() creates the key without values, so each number below is the default passed by the getter
// itself.
TEST_F(KSConfigTest, NewKeyGivesEveryDefault) {
    auto cfg = Make();
    struct Case {
        const char* what;
        DWORD got;
        DWORD expected;
    };
    const Case cases[] = {
        {"TraceLevel", cfg->GetTraceLevel(), 0xA0BF},
        {"TraceFileSize", cfg->GetTraceFileSize(), 10},
        {"LogArchiveType", cfg->GetLogArchiveType(), 1},
        {"LogNumberOfFilesToKeep", cfg->GetLogNumberOfFilesToKeep(), 1},
        {"LogBackupTime", cfg->GetLogBackupTime(), 1200},
        {"LogBackupFrequency", cfg->GetLogBackupFrequency(), 4},
        {"LogDayOfWeek", cfg->GetLogDayOfWeek(), 0},
        {"LogDayOfMonth", cfg->GetLogDayOfMonth(), 0},
        {"LogTimeZone", cfg->GetLogTimeZone(), 0},
        {"AutoDiscover", cfg->GetAutoDiscover(), 1},
    };
    // The name is printed on failure, since the numbers alone would not tell which setting is
    // wrong.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
    EXPECT_EQ(U(cfg->m_shortName), u"Kes");
    EXPECT_EQ(U(cfg->m_logFileName), u"Kestrova.log");
    EXPECT_TRUE(cfg->GetBrokerAddresses().empty());
    EXPECT_EQ(U(cfg->GetBrokerAddress()), u"");
    EXPECT_EQ(U(cfg->m_installFolder), u"");
    // Set after construction: the default address is looked at on each call while the list is
    // empty, so the change shows at once.
    cfg->m_defaultBrokerAddress = u"fallback.example";
    EXPECT_EQ(U(cfg->GetBrokerAddress()), u"fallback.example");
    EXPECT_EQ(U(cfg->ReadBrokerAddress()), u"fallback.example");

    // The names given to the constructor are kept.
    CKSConfig named(kKey, nullptr, u"KestrovaAgent.log", u"Agt", 0x1F, false, true);
    EXPECT_EQ(U(named.m_shortName), u"Agt");
    EXPECT_EQ(U(named.m_logFileName), u"KestrovaAgent.log");
    // 0x1F with the 0x8000 bit added.
    EXPECT_EQ(named.GetTraceLevel(), 0x801Fu);
}

// Stores numbers directly, past the setters, to show that the getters limit them; the second half
// shows that the setters do not.
TEST_F(KSConfigTest, LimitsApplyOnReadingOnly) {
    struct Case {
        const WCHAR* value;
        DWORD stored;
        DWORD (CKSConfig::*get)();
        DWORD expected;
    };
    // The limited values are tried at the limit, just above it and at zero. The others get values
    // such as 7 or 0xFFFFFFFF to show that they pass through untouched.
    const Case cases[] = {
        {u"LogNumberOfFilesToKeep", 300, &CKSConfig::GetLogNumberOfFilesToKeep, 250},
        {u"LogNumberOfFilesToKeep", 251, &CKSConfig::GetLogNumberOfFilesToKeep, 250},
        {u"LogNumberOfFilesToKeep", 250, &CKSConfig::GetLogNumberOfFilesToKeep, 250},
        {u"LogNumberOfFilesToKeep", 0, &CKSConfig::GetLogNumberOfFilesToKeep, 0},
        {u"LogBackupTime", 2400, &CKSConfig::GetLogBackupTime, 2359},
        {u"LogBackupTime", 2360, &CKSConfig::GetLogBackupTime, 2359},
        {u"LogBackupTime", 2359, &CKSConfig::GetLogBackupTime, 2359},
        {u"LogBackupTime", 0, &CKSConfig::GetLogBackupTime, 0},
        {u"TraceLevel", 0, &CKSConfig::GetTraceLevel, 0x8000},
        {u"TraceLevel", 0x0801, &CKSConfig::GetTraceLevel, 0x8801},
        {u"TraceFileSize", 0, &CKSConfig::GetTraceFileSize, 0},
        {u"LogArchiveType", 7, &CKSConfig::GetLogArchiveType, 7},
        {u"LogBackupFrequency", 0xFFFFFFFF, &CKSConfig::GetLogBackupFrequency, 0xFFFFFFFF},
        {u"LogDayOfWeek", 6, &CKSConfig::GetLogDayOfWeek, 6},
        {u"LogDayOfMonth", 31, &CKSConfig::GetLogDayOfMonth, 31},
        {u"LogTimeZone", 1, &CKSConfig::GetLogTimeZone, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.value) + " " + std::to_string(c.stored));
        ASSERT_TRUE(Key().WriteDWORD(c.value, c.stored));
        auto cfg = Make();
        // The pointer to member lets one loop call a different getter for each row.
        EXPECT_EQ(((*cfg).*c.get)(), c.expected);
        // Removed so that the next row starts from a key without this value.
        ASSERT_TRUE(Key().DeleteValue(c.value));
    }
    auto cfg = Make();
    // The same 300 is seen three ways: raw in the member, raw in the registry, and as 250 from the
    // getter, which also overwrites the member.
    ASSERT_TRUE(cfg->SetLogNumberOfFilesToKeep(300));
    EXPECT_EQ(cfg->m_logNumberOfFilesToKeep, 300u);
    EXPECT_EQ(Key().GetDWORD(u"LogNumberOfFilesToKeep", 0), 300u);
    EXPECT_EQ(cfg->GetLogNumberOfFilesToKeep(), 250u);
    ASSERT_TRUE(cfg->SetTraceLevel(0x1));
    // The stored level is the bare 1; the 0x8000 bit appears only in what the getter returns.
    EXPECT_EQ(Key().GetDWORD(u"TraceLevel", 0), 1u);
    EXPECT_EQ(cfg->GetTraceLevel(), 0x8001u);
    ASSERT_TRUE(cfg->SetAutoDiscover(false));
    // The fallback 9 would come back if nothing had been written, so 0 proves a stored value.
    EXPECT_EQ(Key().GetDWORD(u"AutoDiscover", 9), 0u);
    EXPECT_FALSE(cfg->GetAutoDiscover());
    // Any nonzero flag is on.
    ASSERT_TRUE(Key().WriteDWORD(u"AutoDiscover", 5));
    EXPECT_TRUE(cfg->GetAutoDiscover());
}

// The stored texts differ from the defaults, so a conversion from text to number would show: "20"
// against 10, "100" against 1200, "0" against true.
TEST_F(KSConfigTest, ValuesOfAnotherTypeGiveTheDefault) {
    ASSERT_TRUE(Key().WriteString(u"TraceFileSize", u"20"));
    ASSERT_TRUE(Key().WriteString(u"LogBackupTime", u"100"));
    ASSERT_TRUE(Key().WriteString(u"AutoDiscover", u"0"));
    ASSERT_TRUE(Key().WriteDWORD(u"BrokerAddress", 1));
    ASSERT_TRUE(Key().WriteString(u"ControllerAddress", u"c1"));
    auto cfg = Make();
    EXPECT_EQ(cfg->GetTraceFileSize(), 10u);
    EXPECT_EQ(cfg->GetLogBackupTime(), 1200u);
    EXPECT_TRUE(cfg->GetAutoDiscover());
    // A "BrokerAddress" that is no text counts as missing.
    EXPECT_EQ(Texts(cfg->GetBrokerAddresses()), std::vector<std::u16string>{u"c1"});
}

// The key does not exist and may not be created, so the object lives without a handle. Reads fall
// back to defaults and writes report failure.
TEST_F(KSConfigTest, KeyThatCannotBeOpenedReadsDefaultsAndRefusesWrites) {
    CKSConfig cfg(u"Software\\Kestrova\\Missing", nullptr, nullptr, nullptr, 0xA0BF, false, false);
    EXPECT_EQ(cfg.m_hKey, nullptr);
    EXPECT_EQ(cfg.GetLogBackupTime(), 1200u);
    EXPECT_EQ(cfg.GetTraceLevel(), 0xA0BFu);
    EXPECT_FALSE(cfg.SetTraceLevel(1));
    EXPECT_FALSE(cfg.SetBrokerAddress(u"b1"));
    EXPECT_EQ(U(cfg.GetBrokerAddress()), u"b1");  // cached even when the write fails
    EXPECT_FALSE(cfg.SetPath(u"NX", u"C:\\NX"));
    // SetPath looked the path up first and cached it as empty; the failed write left that entry
    // alone, in contrast to the broker address above.
    EXPECT_EQ(U(cfg.GetPath(u"NX")), u"");
    EXPECT_FALSE(cfg.SetTraceFileLocation(u"C:\\logs"));
}

// Covers how the text is split and which of the two values is used.
TEST_F(KSConfigTest, BrokerListForms) {
    struct Case {
        const char* what;
        // No value means the registry entry is absent, which differs from an entry holding empty
        // text: only an absent one lets "ControllerAddress" through.
        std::optional<std::u16string> broker;
        std::optional<std::u16string> controller;
        std::vector<std::u16string> expected;
    };
    // Only a comma at the end adds no entry; one at the start or in the middle leaves an empty
    // entry. Repeats stay, because duplicates are dropped on setting and not on reading.
    const Case cases[] = {
        {"pieces trimmed, empty kept", u" b1 , b2 ,, b3 ", std::nullopt, {u"b1", u"b2", u"", u"b3"}},
        {"empty broker value wins over controller", u"", u"c1", {}},
        {"blank broker value wins over controller", u"   ", u"c1", {}},
        {"missing broker falls back to controller", std::nullopt, u" c1 ,c2", {u"c1", u"c2"}},
        {"neither", std::nullopt, std::nullopt, {}},
        {"one address", u"b1", u"c1", {u"b1"}},
        {"trailing comma adds nothing", u"b1,", std::nullopt, {u"b1"}},
        {"leading comma keeps an empty first", u",b1", std::nullopt, {u"", u"b1"}},
        {"duplicates are kept as read", u"b1,b1", std::nullopt, {u"b1", u"b1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both values go first, so a row without one does not inherit it from the row before.
        Key().DeleteValue(u"BrokerAddress");
        Key().DeleteValue(u"ControllerAddress");
        if (c.broker) {
            ASSERT_TRUE(Key().WriteString(u"BrokerAddress", c.broker->c_str()));
        }
        if (c.controller) {
            ASSERT_TRUE(Key().WriteString(u"ControllerAddress", c.controller->c_str()));
        }
        auto cfg = Make();
        EXPECT_EQ(Texts(cfg->GetBrokerAddresses()), c.expected);
        // The default broker address is not set in this test, so an empty list gives empty text.
        EXPECT_EQ(U(cfg->GetBrokerAddress()), c.expected.empty() ? u"" : c.expected.front());
    }
    // A value beyond 4095 characters is not read.
    Key().DeleteValue(u"ControllerAddress");
    // 4096 characters and a terminator need one unit more than the buffer has, while 4095 fit
    // exactly. The oversized value counts as missing, and with "ControllerAddress" gone the list
    // is empty.
    ASSERT_TRUE(Key().WriteString(u"BrokerAddress", std::u16string(4096, u'b').c_str()));
    EXPECT_TRUE(Make()->GetBrokerAddresses().empty());
    ASSERT_TRUE(Key().WriteString(u"BrokerAddress", std::u16string(4095, u'b').c_str()));
    EXPECT_EQ(Make()->GetBrokerAddress().GetLength(), 4095);
}

// The list from construction is served until one of the Read methods replaces it.
TEST_F(KSConfigTest, BrokerListIsReadAgainOnlyWhenAsked) {
    ASSERT_TRUE(Key().WriteString(u"BrokerAddress", u"b1"));
    auto cfg = Make();
    ASSERT_TRUE(Key().WriteString(u"BrokerAddress", u"b2,b3"));
    EXPECT_EQ(U(cfg->GetBrokerAddress()), u"b1");
    EXPECT_EQ(Texts(cfg->ReadBrokerAddresses()), (std::vector<std::u16string>{u"b2", u"b3"}));
    // The read before this also replaced the stored list, so the plain getter now gives its first
    // entry.
    EXPECT_EQ(U(cfg->GetBrokerAddress()), u"b2");
    ASSERT_TRUE(Key().WriteString(u"BrokerAddress", u"b4"));
    EXPECT_EQ(U(cfg->ReadBrokerAddress()), u"b4");
}

// Follows a list with repeats through memory, the registry and a second object.
TEST_F(KSConfigTest, SettingBrokersDropsRepeatsAndWritesTheJoinedList) {
    auto cfg = Make();
    // "b1" and "B1" differ in letter case and both stay; the later repeats of each are dropped,
    // leaving three of five.
    ASSERT_TRUE(cfg->SetBrokerAddresses({u"b1", u"B1", u"b1", u"b2", u"B1"}));
    WCHAR text[64];
    // The size is in bytes, which is why sizeof is passed and not the count of 64.
    ASSERT_TRUE(Key().ReadString(u"BrokerAddress", text, sizeof text));
    EXPECT_EQ(std::u16string(text), u"b1,B1,b2");
    EXPECT_EQ(Texts(cfg->GetBrokerAddresses()), (std::vector<std::u16string>{u"b1", u"B1", u"b2"}));
    // A new object reads the joined text back, which shows that it splits into the same list.
    EXPECT_EQ(Texts(Make()->GetBrokerAddresses()), (std::vector<std::u16string>{u"b1", u"B1", u"b2"}));

    ASSERT_TRUE(cfg->SetBrokerAddress(u"only"));
    ASSERT_TRUE(Key().ReadString(u"BrokerAddress", text, sizeof text));
    EXPECT_EQ(std::u16string(text), u"only");
    // An empty list writes the empty text, which then hides "ControllerAddress".
    ASSERT_TRUE(Key().WriteString(u"ControllerAddress", u"c1"));
    // Joining no entries still writes a value, so the next read finds "BrokerAddress" and does not
    // go on to "c1".
    ASSERT_TRUE(cfg->SetBrokerAddresses({}));
    EXPECT_TRUE(cfg->ReadBrokerAddresses().empty());
}

// Four threads read while the main thread swaps two lists. The lists differ in length and content,
// so a mixture of them would equal neither.
TEST_F(KSConfigTest, ReadersNeverSeeAHalfWrittenList) {
    auto cfg = Make();
    const std::vector<CKSString> a = {u"a1", u"a2", u"a3"};
    const std::vector<CKSString> b = {u"b1"};
    ASSERT_TRUE(cfg->SetBrokerAddresses(a));
    std::atomic<bool> stop{false};
    // Failures are counted in the threads and checked once after they have ended.
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                const std::vector<CKSString> seen = cfg->GetBrokerAddresses();
                if (!(seen == a) && !(seen == b)) ++bad;
                const CKSString first = cfg->GetBrokerAddress();
                // This is a separate locked call, so its address may come from the other list than
                // the copy above. Either first address is therefore right.
                if (!(first == u"a1") && !(first == u"b1")) ++bad;
            }
        });
    // Even steps set b and odd ones a. As a is in place at the start, each step really changes the
    // list.
    for (int i = 0; i < 200; ++i) cfg->SetBrokerAddresses(i % 2 ? a : b);
    // The readers loop until this is set; joining them first would wait for ever.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad, 0);
}

// Tries each registry text under each Windows version, so both defaults are checked for each text
// that must be refused.
TEST_F(KSConfigTest, CredentialProviderChoice) {
    // Written with braces and capitals because StringFromGUID2 produces that form, and the result
    // is compared as text.
    const std::u16string vista = u"{6F45DC1E-5384-457A-BC13-2CD81B0D28ED}";
    const std::u16string eight = u"{60B78E88-EAD8-445C-9CFD-0B87F74EA6CD}";
    const std::u16string other = u"{01234567-89AB-CDEF-0123-456789ABCDEF}";
    struct Version {
        DWORD major, minor;
        const std::u16string& fallback;
    };
    // 6.1 and 6.2 stand on either side of the change of default; 10.0 shows that a higher major
    // version is enough whatever its minor number.
    const Version versions[] = {{5, 1, vista}, {6, 0, vista}, {6, 1, vista}, {6, 2, eight}, {6, 3, eight},
                                {10, 0, eight}};
    struct Value {
        const char* what;
        std::optional<std::u16string> text;
        bool expectOther;  // else the version's default
    };
    // Padding, letter case and a full pair of braces are accepted. With one brace the text has 37
    // characters, so nothing is stripped and parsing fails.
    const Value values[] = {
        {"missing", std::nullopt, false},
        {"empty", u"", false},
        {"blank", u"  \t ", false},
        {"another provider", u"01234567-89ab-cdef-0123-456789abcdef", true},
        {"another provider in braces, padded", u"  {01234567-89AB-CDEF-0123-456789ABCDEF} ", true},
        {"our own provider", u"FBB84E18-4558-4834-9B97-3673E307BD90", false},
        {"our own provider, lower case", u"fbb84e18-4558-4834-9b97-3673e307bd90", false},
        {"our own provider in braces", u"{fbb84e18-4558-4834-9B97-3673E307BD90}", false},
        {"no UUID", u"password provider", false},
        {"one digit short", u"01234567-89AB-CDEF-0123-456789ABCDE", false},
        {"one digit too many", u"01234567-89AB-CDEF-0123-456789ABCDEF0", false},
        {"misplaced dash", u"0123456-789AB-CDEF-0123-456789ABCDEF", false},
        {"one brace", u"{01234567-89AB-CDEF-0123-456789ABCDEF", false},
    };
    // One object serves all rows, since the provider is worked out anew at each call and nothing
    // is cached.
    auto cfg = Make();
    for (const Version& v : versions) {
        detail::WindowsVersion wv;
        wv.major = v.major;
        wv.minor = v.minor;
        // Must be in force while the getter runs, because the getter asks for the version at each
        // call.
        test::ScopedWindowsVersion scoped(wv);
        for (const Value& c : values) {
            SCOPED_TRACE(std::string(c.what) + " on " + std::to_string(v.major) + "." + std::to_string(v.minor));
            Key().DeleteValue(u"CredentialProviderGUID");
            if (c.text) {
                ASSERT_TRUE(Key().WriteString(u"CredentialProviderGUID", c.text->c_str()));
            }
            WCHAR text[40];
            // 38 characters with braces plus the terminator make 39; a result of 0 would mean the
            // buffer was too small.
            ASSERT_EQ(StringFromGUID2(cfg->GetCredentialProviderGUID(), text, 40), 39);
            EXPECT_EQ(std::u16string(text), c.expectOther ? other : v.fallback);
        }
    }
}

// Moves from the weaker source to the stronger: the own key alone, then an installer entry beside
// it.
TEST_F(KSConfigTest, InstallFolderFromTheInstallerThenTheOwnKey) {
    {
        ASSERT_TRUE(Key().WriteString(u"InstallLocation", u"C:\\Own"));
        // No installer entry exists yet, so the own key answers and gains its trailing backslash.
        EXPECT_EQ(U(Make()->m_installFolder), u"C:\\Own\\");
        // Without a product name the installer lookup is skipped altogether.
        EXPECT_EQ(U(Make(nullptr)->m_installFolder), u"C:\\Own\\");
    }
    CKSRegistry installer(kUninstall, HKEY_LOCAL_MACHINE, true);
    ASSERT_TRUE(installer.WriteString(u"InstallLocation", u"C:\\Program Files\\Kestrova Agent\\"));
    // The installer's folder wins over "C:\Own", which is still stored, and its backslash is not
    // doubled.
    EXPECT_EQ(U(Make()->m_installFolder), u"C:\\Program Files\\Kestrova Agent\\");
    // The installer's empty value still counts as read.
    ASSERT_TRUE(installer.WriteString(u"InstallLocation", u""));
    // "C:\Own" is not used here either: an entry that was read, though empty, ends the search.
    EXPECT_EQ(U(Make()->m_installFolder), u"");
}

// The configured folder does not exist beforehand; construction alone has to make it.
TEST_F(KSConfigTest, LogFileInTheConfiguredFolder) {
    // With and without the trailing backslash the result must be the same folder.
    for (const WCHAR* location : {u"C:\\Logs\\Agent", u"C:\\Logs\\Agent\\"}) {
        SCOPED_TRACE(Utf16ToUtf8(location));
        ASSERT_TRUE(Key().WriteString(u"TraceFileLocation", location));
        auto cfg = Make(u"Kestrova Agent", u"KestrovaAgent.log");
        EXPECT_EQ(U(cfg->m_logFolder), u"C:\\Logs\\Agent\\");
        EXPECT_EQ(U(cfg->m_logFilePath), u"C:\\Logs\\Agent\\KestrovaAgent.log");
        EXPECT_TRUE(IsDir(cfg->m_logFolder));
        // The probe leaves no file behind.
        EXPECT_FALSE(fs::exists(ToLinuxPath(U(cfg->m_logFilePath))));
    }
    // Variables are expanded for the folder; the path keeps them.
    ASSERT_TRUE(Key().WriteString(u"TraceFileLocation", u"%ProgramData%\\Kestrova\\logs"));
    auto cfg = Make();
    EXPECT_EQ(U(cfg->m_logFilePath), u"%ProgramData%\\Kestrova\\logs\\Kestrova.log");
    // The folder is looked for at the place the variable stands for, while the path above still
    // shows the variable.
    EXPECT_TRUE(fs::is_directory(ToLinuxPath(KnownFolderPath(KnownFolder::ProgramData) + u"\\Kestrova\\logs")));
}

// Walks down the list of places by making the better ones unusable one at a time.
TEST_F(KSConfigTest, LogFileChoiceWithoutAUsableLocation) {
    // Ends in a backslash for building the expected paths; it is stored without one, so the added
    // backslash is tested as well.
    const std::u16string install = u"C:\\Program Files\\Kestrova Agent\\";
    const std::u16string temp = KnownFolderPath(KnownFolder::Temp) + u"\\";
    struct Case {
        const char* what;
        std::optional<std::u16string> location;  // "TraceFileLocation"
        bool installed;
        bool logsExist;
        bool blockInstallLog, blockTempLog;
        const WCHAR* fallback;
        std::u16string expectedFolder;
    };
    // A missing "logs" folder is accepted without a write test. Once it exists, a blocked log file
    // sends the choice to the temporary folder, and blocking that as well leaves the root folder.
    const Case cases[] = {
        {"installed, no logs folder yet", std::nullopt, true, false, false, false, nullptr, install + u"logs\\"},
        {"installed, logs folder writable", std::nullopt, true, true, false, false, nullptr, install + u"logs\\"},
        {"installed, log file not writable", std::nullopt, true, true, true, false, nullptr, temp},
        {"not installed", std::nullopt, false, false, false, false, nullptr, temp},
        {"not installed, with fallback", std::nullopt, false, false, false, false, u"C:\\Fallback",
         u"C:\\Fallback\\logs\\"},
        {"nothing writable", std::nullopt, true, true, true, true, nullptr, u"\\"},
        {"location not writable, installed", u"C:\\Blocked", true, false, false, false, nullptr,
         install + u"logs\\"},
        // The location's folder exists and its file is blocked, the installation's does not exist.
        {"location not writable, not installed", u"C:\\Blocked", false, false, false, false, nullptr, temp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets a root of its own, so folders and values from one row cannot decide the
        // next.
        kes::test::ScopedTempRoot root;
        // Drops a key opened before this root was set up; Key() then opens it again.
        m_key.reset();
        if (c.location) {
            ASSERT_TRUE(Key().WriteString(u"TraceFileLocation", c.location->c_str()));
            // Making the blocked file's place also makes the location's folder, so the folder
            // exists and only the write test fails.
            Block(*c.location + u"\\Kestrova.log");
        }
        if (c.installed) {
            ASSERT_TRUE(Key().WriteString(u"InstallLocation", install.substr(0, install.size() - 1).c_str()));
        }
        if (c.logsExist) fs::create_directories(ToLinuxPath(install + u"logs"));
        if (c.blockInstallLog) Block(install + u"logs\\Kestrova.log");
        if (c.blockTempLog) Block(temp + u"Kestrova.log");
        auto cfg = Make();
        if (c.fallback) {
            // Construction has no fallback and has already settled on the temporary folder; this
            // second call must move the log away from there.
            EXPECT_EQ(U(cfg->InitLogFilePath(c.fallback)), c.expectedFolder + u"Kestrova.log");
        }
        EXPECT_EQ(U(cfg->m_logFolder), c.expectedFolder);
        EXPECT_EQ(U(cfg->m_logFilePath), c.expectedFolder + u"Kestrova.log");
        // Closed before the root made for this row goes away at the end of the loop body.
        m_key.reset();
    }
}

// The counterpart of the blocked location above: there the folder exists and the choice moves on,
// here it is absent and the path is kept.
TEST_F(KSConfigTest, LocationWhoseFolderCannotBeMadeIsKeptWhenNothingElseIs) {
    // A file stands where the folder would be: the folder can never exist, so the path is
    // kept for the log set-up to report.
    fs::create_directories(RootPath() + "/drive_c");
    // A regular file named "File" makes it impossible to create "Sub" below it.
    std::ofstream(RootPath() + "/drive_c/File") << "x";
    ASSERT_TRUE(Key().WriteString(u"TraceFileLocation", u"C:\\File\\Sub"));
    auto cfg = Make();
    EXPECT_EQ(U(cfg->m_logFilePath), u"C:\\File\\Sub\\Kestrova.log");
    EXPECT_FALSE(IsDir(cfg->m_logFolder));
}

// The members and the stored text must both hold the trimmed folder with one backslash.
TEST_F(KSConfigTest, SetTraceFileLocation) {
    auto cfg = Make(u"Kestrova Agent", u"A.log");
    struct Case {
        const WCHAR* given;
        const WCHAR* folder;
    };
    // Empty text stays empty, so the path becomes just "A.log"; a backslash there would name the
    // root folder.
    const Case cases[] = {{u"  C:\\Logs  ", u"C:\\Logs\\"}, {u"C:\\Logs\\", u"C:\\Logs\\"}, {u"", u""}};
    for (const Case& c : cases) {
        ASSERT_TRUE(cfg->SetTraceFileLocation(c.given));
        EXPECT_EQ(U(cfg->m_logFolder), c.folder);
        EXPECT_EQ(U(cfg->m_logFilePath), std::u16string(c.folder) + u"A.log");
        WCHAR stored[64];
        ASSERT_TRUE(Key().ReadString(u"TraceFileLocation", stored, sizeof stored));
        EXPECT_EQ(std::u16string(stored), c.folder);
    }
}

// Shows that SetPath measures a change against the cached path, not against what the registry
// holds now.
TEST_F(KSConfigTest, ComponentPathsAreReadOnceAndWrittenWhenChanged) {
    ASSERT_TRUE(Key().WriteString(u"PathNX", u"C:\\NX"));
    auto cfg = Make();
    EXPECT_EQ(U(cfg->GetPath(u"NX")), u"C:\\NX");
    // The missing path is cached as empty by this call, which the check after the later write
    // relies on.
    EXPECT_EQ(U(cfg->GetPath(u"VNC")), u"");
    // Cached: later registry changes are not seen, a missing value is not looked up again.
    ASSERT_TRUE(Key().WriteString(u"PathNX", u"C:\\Other"));
    ASSERT_TRUE(Key().WriteString(u"PathVNC", u"C:\\VNC"));
    // Still the first text, although the registry now says "C:\Other".
    EXPECT_EQ(U(cfg->GetPath(u"NX")), u"C:\\NX");
    EXPECT_EQ(U(cfg->GetPath(u"VNC")), u"");
    // Unchanged: nothing written (the registry keeps its other text).
    EXPECT_TRUE(cfg->SetPath(u"NX", u"C:\\NX"));
    WCHAR stored[64];
    ASSERT_TRUE(Key().ReadString(u"PathNX", stored, sizeof stored));
    // The other text survives because the given path equalled the cached one, so SetPath returned
    // true without writing.
    EXPECT_EQ(std::u16string(stored), u"C:\\Other");
    // Changed (letter case counts): written and cached.
    EXPECT_TRUE(cfg->SetPath(u"NX", u"C:\\nx"));
    ASSERT_TRUE(Key().ReadString(u"PathNX", stored, sizeof stored));
    EXPECT_EQ(std::u16string(stored), u"C:\\nx");
    EXPECT_EQ(U(cfg->GetPath(u"NX")), u"C:\\nx");
    // A path beyond 259 characters is not read.
    ASSERT_TRUE(Key().WriteString(u"PathLong", std::u16string(260, u'p').c_str()));
    // 260 characters leave no room for the terminator in the buffer of 260. The name was not asked
    // for before, so the empty result comes from the registry read and not from the cache.
    EXPECT_EQ(U(cfg->GetPath(u"Long")), u"");
}

}  // namespace

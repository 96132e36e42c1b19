/*
 * Exercises the KS system helpers against a simulated Windows whose version, registry, adapters,
 * printers, displays, domain and accounts the tests choose themselves. A test puts a state in
 * place through the win::test functions or plain Linux files, calls a helper, then compares the
 * answer, the out arguments and what was left on disk or in the shutdown log. The fixture supplies
 * registry and path helpers and takes back overrides that live outside the test object. Windows
 * paths are formed by putting Z: before a Linux path, so a test can look at the same file from
 * both sides. Order inside a test matters, because later checks often build on files or settings
 * made by earlier ones.
 */
#include "shared/foundation/KSSystem.h"

#include "platform/file/Devices.h"
#include "platform/shell/ShellItem.h"

#include "platform/file/File.h"
#include "platform/file/Path.h"
#include "platform/file/TempFile.h"
#include "platform/rt/Memory.h"
#include "platform/sysinfo/ComputerName.h"
#include "platform/sync/Handle.h"
#include "platform/net/IpHelper.h"
#include "platform/registry/Registry.h"
#include "platform/rt/Module.h"
#include "platform/security/AccessControl.h"
#include "platform/security/Identity.h"
#include "platform/sysinfo/Display.h"
#include "platform/sysinfo/Domain.h"
#include "platform/sysinfo/Printers.h"
#include "platform/sysinfo/Shutdown.h"
#include "platform/sysinfo/Version.h"
#include "platform/text/Text.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace win;

namespace {

// Gives narrow text that compares with plain literals and prints readably in a failure message.
// Null becomes an empty string and does not reach the conversion.
std::string U8(const WCHAR* s) { return s ? Utf16ToUtf8(s) : std::string(); }

// Fixture shared by the tests below. The overrides they set are not members of this class, so they
// would outlive the test object if TearDown did not take them back.
class KSSystemTest : public kes::test::TempRoot {
protected:
    // Runs even when a test was left early by a failed ASSERT, so a hidden RtlGetVersion or
    // leftover shutdown errors cannot change the result of the next test. The base class comes
    // last, after the overrides are gone.
    void TearDown() override {
        test::SetWindowsVersion(std::nullopt);
        test::HideBuiltin("ntdll.dll", "RtlGetVersion", false);
        test::InjectShutdownErrors({});
        test::ResetPrivileges();
        test::ClearAdapters();
        kes::test::TempRoot::TearDown();
    }
    // Written as an administrator, whoever runs the tests (HKLM is theirs to write).
    static void SetRegistry(const WCHAR* key, const WCHAR* name, DWORD type, const void* data, DWORD size) {
        // The identity lasts until this function returns, by whichever path, so the calling test
        // goes on under the identity it had before.
        test::ScopedIdentity admin(test::MakeIdentity(u"installer", 1999, true));
        HKEY h = nullptr;
        // A failed ASSERT returns from this helper alone, which is why the helper must return
        // void. The calling test continues and meets the absent value in its own checks.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(h, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
        RegCloseKey(h);
    }
    static void SetString(const WCHAR* key, const WCHAR* name, const std::u16string& value) {
        // The size is in bytes and includes the terminator: "Windows 10 Pro" has 14 characters, so
        // (14 + 1) * 2 = 30 bytes are stored.
        SetRegistry(key, name, REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
    }
    std::string Linux(const std::u16string& windows) const { return ToLinuxPath(windows); }
    // Binary mode keeps carriage returns visible to the line-end checks. A file that cannot be
    // opened gives an empty string, so a comparison with expected text fails in the normal way.
    static std::string Read(const std::string& linux) {
        std::ifstream in(linux, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static std::u16string TempFolder() {
        WCHAR buffer[MAX_PATH];
        // GetTempPathW returns the length without the terminator, which is just the count this
        // constructor needs. The path ends in a backslash, so the tests append a file name to it
        // directly.
        return std::u16string(buffer, GetTempPathW(MAX_PATH, buffer));
    }
};

// Fills in the fields that the version tables vary. The platform id, the service pack text and the
// extended-record flag keep the defaults of the type; a test that needs others changes them on the
// returned copy.
detail::WindowsVersion Version(DWORD major, DWORD minor, DWORD build, BYTE product, WORD suite = 0) {
    detail::WindowsVersion v;
    v.major = major;
    v.minor = minor;
    v.build = build;
    v.productType = product;
    v.suiteMask = suite;
    return v;
}

// Release 10.0 is split by build: 19999 still gives 12 or 13, while 20000 gives 15 or 14. Pairs
// outside the table, such as 5.1, 6.4 and 11.0, give 0. The ids do not rise with the release for
// servers and workstations alike: at 6.1 the workstation is 7 and the server 6.
TEST_F(KSSystemTest, WindowsVersionIdFollowsTheReleaseTable) {
    struct Row {
        DWORD major, minor, build;
        int workstation, server;
    } rows[] = {
        {6, 0, 6002, 4, 5},    {6, 1, 7601, 7, 6},    {6, 2, 9200, 8, 10},  {6, 3, 9600, 9, 11},
        {10, 0, 19045, 12, 13}, {10, 0, 19999, 12, 13}, {10, 0, 20000, 15, 14}, {10, 0, 22631, 15, 14},
        {5, 1, 2600, 0, 0},    {6, 4, 9800, 0, 0},    {11, 0, 1, 0, 0},
    };
    for (const Row& r : rows) {
        // Runs the 11 rows once for each of three product types, 33 checks in all. A domain
        // controller must give the same id as a plain server.
        for (BYTE product : {VER_NT_WORKSTATION, VER_NT_SERVER, VER_NT_DOMAIN_CONTROLLER}) {
            // Scoped to one pass of the loop, so no chosen version is left when the check after
            // the loop hides the version function.
            test::ScopedWindowsVersion v(Version(r.major, r.minor, r.build, product));
            EXPECT_EQ(KSGetWindowsVersionId(), product == VER_NT_WORKSTATION ? r.workstation : r.server)
                << r.major << "." << r.minor << "." << r.build << " product " << int(product);
        }
    }
    // No version known at all.
    test::HideBuiltin("ntdll.dll", "RtlGetVersion", true);
    EXPECT_EQ(KSGetWindowsVersionId(), 0);
}

TEST_F(KSSystemTest, WindowsVersionTakesItsRevisionFromTheRegistry) {
    CKSVersion v;
    ASSERT_TRUE(KSGetWindowsVersion(v));
    // No version was set in this test, so these numbers come from the simulated system's default.
    EXPECT_EQ(v.m_major, 10);
    EXPECT_EQ(v.m_build, 19045);
    EXPECT_EQ(v.m_revision, 0);  // no UBR value
    const DWORD ubr = 3803;
    SetRegistry(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"UBR", REG_DWORD, &ubr, sizeof ubr);
    ASSERT_TRUE(KSGetWindowsVersion(v));
    EXPECT_EQ(v.m_revision, 3803);

    CKSString name;
    // The value does not exist yet: the call must report failure and leave the name empty. The
    // same call succeeds once the value has been written.
    EXPECT_FALSE(KSGetWindowsProductName(name));
    EXPECT_TRUE(name.IsEmpty());
    SetString(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"ProductName", u"Windows 10 Pro");
    ASSERT_TRUE(KSGetWindowsProductName(name));
    EXPECT_EQ(name.ToStdString(), "Windows 10 Pro");

    test::HideBuiltin("ntdll.dll", "RtlGetVersion", true);
    EXPECT_FALSE(KSGetWindowsVersion(v));
    // v still held 10, 19045 and 3803 from the successful call, so a sum of 0 shows that the
    // failing call clears the record and does not leave old numbers in it.
    EXPECT_EQ(v.m_major + v.m_minor + v.m_build + v.m_revision, 0);
}

// The suite flags have a precedence: datacenter together with enterprise gives code 3, blade with
// enterprise gives 5, and enterprise alone gives 6. Release and code are worked out separately, as
// the 10.0 row shows: its release is unknown (0), yet the workstation code 7 is still given.
TEST_F(KSSystemTest, LegacyVersionCodesAndServicePack) {
    struct Row {
        DWORD major, minor;
        BYTE product;
        WORD suite;
        int release, code;
    } rows[] = {
        {5, 0, VER_NT_WORKSTATION, 0, 2, 7},
        {5, 1, VER_NT_WORKSTATION, VER_SUITE_PERSONAL, 1, 8},
        {5, 2, VER_NT_SERVER, VER_SUITE_DATACENTER | VER_SUITE_ENTERPRISE, 1, 3},
        {6, 0, VER_NT_WORKSTATION, 0, 4, 7},
        {6, 0, VER_NT_SERVER, VER_SUITE_BLADE | VER_SUITE_ENTERPRISE, 5, 5},
        {6, 1, VER_NT_WORKSTATION, 0, 7, 7},
        {6, 1, VER_NT_SERVER, VER_SUITE_ENTERPRISE, 5, 6},
        {6, 2, VER_NT_WORKSTATION, 0, 8, 7},
        {6, 2, VER_NT_SERVER, 0, 10, 4},
        {6, 2, VER_NT_DOMAIN_CONTROLLER, 0, 10, 0},
        {10, 0, VER_NT_WORKSTATION, 0, 0, 7},
    };
    for (const Row& r : rows) {
        test::ScopedWindowsVersion v(Version(r.major, r.minor, 1000, r.product, r.suite));
        // Starts at a value that is no product code, so a call that forgets to write it cannot
        // pass for the code 0 expected in the domain controller row.
        int product = -1;
        EXPECT_EQ(KSGetLegacyWindowsVersion(&product), r.release) << r.major << "." << r.minor;
        EXPECT_EQ(product, r.code) << r.major << "." << r.minor;
    }
    // Only the short record: the registry's product type decides, and the system counts as a server.
    auto old = Version(6, 1, 7600, VER_NT_WORKSTATION);
    old.extendedRecord = false;
    old.servicePack = u"Service Pack 2, v.3";
    test::ScopedWindowsVersion v(old);
    int product = -1;
    // Release 5 is the server answer for 6.1, although the record says workstation, for which the
    // table above has 7. The code stays 0 until the registry value below exists, then LanmanNT
    // turns it into 4.
    EXPECT_EQ(KSGetLegacyWindowsVersion(&product), 5);
    EXPECT_EQ(product, 0);
    SetString(u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", u"ProductType", u"LanmanNT");
    EXPECT_EQ(KSGetLegacyWindowsVersion(&product), 5);
    EXPECT_EQ(product, 4);
    // Takes the first number in "Service Pack 2, v.3": the result is 2, and the 3 after it plays
    // no part.
    EXPECT_EQ(KSGetServicePackNumber(), 2);
    auto nt = Version(6, 1, 1, VER_NT_WORKSTATION);
    nt.platformId = VER_PLATFORM_WIN32_WINDOWS;
    // Replaces the version set by the scoped object above. The numbers 6.1 remain, so the release
    // 0 expected next comes from the platform id.
    test::SetWindowsVersion(nt);
    EXPECT_EQ(KSGetLegacyWindowsVersion(&product), 0);
    EXPECT_EQ(KSGetServicePackNumber(), 0);
}

// KSGetPrimaryDomain returns 0 whether or not it finds a name, and leaves the argument alone when
// there is none. A caller must therefore compare the text before and after, or start from an empty
// string.
TEST_F(KSSystemTest, PrimaryDomainAndLanGroup) {
    CKSString domain = u"unchanged";
    EXPECT_EQ(KSGetPrimaryDomain(domain), 0u);
    EXPECT_EQ(domain.ToStdString(), "unchanged");  // a workgroup has neither name
    // Five units hold four characters and the terminator. A longer group name is cut to fit and
    // the call still succeeds.
    WCHAR group[5];
    ASSERT_TRUE(KSGetLanGroup(group, 5));
    EXPECT_EQ(U8(group), "WORK");  // bounded by the buffer
    detail::DomainSetting joined;
    // Only the DNS name is filled in. The primary domain is then the whole corp.example.com, while
    // the group name comes out as CORP, its first label in capitals.
    joined.dnsName = u"corp.example.com";
    ASSERT_TRUE(test::WriteDomainSetting(joined));
    EXPECT_EQ(KSGetPrimaryDomain(domain), 0u);
    EXPECT_EQ(domain.ToStdString(), "corp.example.com");
    WCHAR big[64];
    ASSERT_TRUE(KSGetLanGroup(big, 64));
    EXPECT_EQ(U8(big), "CORP");
}

// Both ends of the range 00:50:56:00:00:00 to 00:50:56:FF:FF:FF are excluded: the address ending
// in 00:00:01 counts as VMware, the one ending in 00:00:00 does not. The 00:50:57 and 52:54:00
// rows lie outside the range.
TEST_F(KSSystemTest, VirtualMachineTestReadsTheVmwareRangeExclusively) {
    struct Case {
        std::vector<BYTE> mac;
        bool vmware;
    } cases[] = {
        {{0x00, 0x50, 0x56, 0x12, 0x34, 0x56}, true},
        {{0x00, 0x50, 0x56, 0x00, 0x00, 0x01}, true},
        {{0x00, 0x50, 0x56, 0x00, 0x00, 0x00}, false},
        {{0x00, 0x50, 0x56, 0xFF, 0xFF, 0xFF}, false},
        {{0x00, 0x50, 0x57, 0x00, 0x00, 0x01}, false},
        {{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, false},
    };
    for (const Case& c : cases) {
        test::NetAdapter adapter;
        adapter.name = "eth0";
        adapter.description = "Test adapter";
        adapter.mac = c.mac;
        adapter.addresses = {"10.1.2.3"};
        // Replaces the adapter list, so each case is judged on its single adapter. An adapter left
        // from a matching case would make the later ones answer true.
        test::SetAdapters({adapter});
        // The casts make the bytes print as decimal numbers and not as characters: 0x56 shows as
        // 86 in a failure message.
        EXPECT_EQ(KSIsVMwareVirtualMachine(), c.vmware) << int(c.mac[2]) << ":" << int(c.mac[5]);
    }
    test::SetAdapters({});
    EXPECT_FALSE(KSIsVMwareVirtualMachine());
    EXPECT_FALSE(KSIsMicrosoftVirtualMachine());
    // Starts as TRUE so that the FALSE expected below must have been written by the call.
    BOOL wow = TRUE;
    EXPECT_TRUE(KSIsWow64Process(&wow));
    EXPECT_FALSE(wow);
}

TEST_F(KSSystemTest, PrintersAreListedWithTheDefaultMarked) {
    detail::PrinterRecord a{u"Office", u"", u"", u"USB001", u"Drv", u"Room 1", u"Colour"};
    detail::PrinterRecord b{u"\\\\srv\\Laser", u"\\\\srv", u"Laser", u"P1", u"Drv", u"Hall", u"Mono"};
    // The default is given as \\SRV\laser while the printer is called \\srv\Laser: the match must
    // ignore case for the second entry to be marked.
    ASSERT_TRUE(test::SetPrinters({a, b}, u"\\\\SRV\\laser"));
    CKSList<KSPRINTERINFO> list;
    ASSERT_TRUE(KSGetPrinters(list));
    ASSERT_EQ(list.GetCount(), 2);
    POSITION pos = list.GetHeadPosition();
    // GetNext returns the entry at pos and moves pos on. The references stay usable because the
    // list is not changed while they are in use.
    const KSPRINTERINFO& first = list.GetNext(pos);
    const KSPRINTERINFO& second = list.GetNext(pos);
    EXPECT_EQ(first.printerName.ToStdString(), "Office");
    EXPECT_EQ(first.location.ToStdString(), "Room 1");
    EXPECT_EQ(first.comment.ToStdString(), "Colour");
    EXPECT_TRUE(first.serverName.IsEmpty());
    EXPECT_EQ(first.isDefault, 0);
    EXPECT_EQ(second.serverName.ToStdString(), "\\\\srv");
    EXPECT_EQ(second.shareName.ToStdString(), "Laser");
    EXPECT_EQ(second.isDefault, 1);

    // Without a default printer the list is still given, nobody marked.
    ASSERT_TRUE(test::SetPrinters({a, b}, u""));
    CKSList<KSPRINTERINFO> again;
    ASSERT_TRUE(KSGetPrinters(again));
    ASSERT_EQ(again.GetCount(), 2);
    for (POSITION p = again.GetHeadPosition(); p;) EXPECT_EQ(again.GetNext(p).isDefault, 0);
    // A default printer whose name is longer than 512 characters is still recognised.
    detail::PrinterRecord longName = a;
    longName.name = std::u16string(600, u'p');
    ASSERT_TRUE(test::SetPrinters({longName}, longName.name));
    CKSList<KSPRINTERINFO> longList;
    ASSERT_TRUE(KSGetPrinters(longList));
    EXPECT_EQ(longList.GetHead().isDefault, 1);

    ASSERT_TRUE(test::SetPrinters({}, u""));
    CKSList<KSPRINTERINFO> none;
    // Having no printers counts as failure, so the result alone does not tell a caller whether the
    // listing failed or was empty.
    EXPECT_FALSE(KSGetPrinters(none));
    EXPECT_TRUE(none.IsEmpty());
}

TEST_F(KSSystemTest, DisplayResolutionOfThePrimaryOrAnyDevice) {
    DWORD w = 0, h = 0;
    // With no display set up, reading fails and setting gives -1.
    EXPECT_FALSE(KSGetDisplayResolution(true, w, h));
    EXPECT_EQ(KSSetDisplayResolution(true, 800, 600), -1);
    // The two flags after the names are primary and attached, followed by the current mode. The
    // list at the end holds the further modes the device accepts, here 800 by 600, which the main
    // display lacks.
    detail::DisplayDevice side{u"\\\\.\\DISPLAY1", u"Side", false, true, {1280, 1024, 32, 60}, {}, {{800, 600, 32, 60}}};
    detail::DisplayDevice main{u"\\\\.\\DISPLAY2", u"Main", true, true, {1920, 1080, 32, 60}, {}, {{1600, 900, 32, 60}}};
    ASSERT_TRUE(test::SetDisplays({side, main}));
    // The primary display is found by its flag and not by its place: it stands second in the list.
    // Passing true gives the side display, which stands first.
    ASSERT_TRUE(KSGetDisplayResolution(false, w, h));
    EXPECT_EQ(w, 1920u);
    ASSERT_TRUE(KSGetDisplayResolution(true, w, h));
    EXPECT_EQ(w, 1280u);

    EXPECT_EQ(KSSetDisplayResolution(false, 800, 600), DISP_CHANGE_BADMODE);  // only the side display has it
    EXPECT_EQ(KSSetDisplayResolution(false, 1600, 900), DISP_CHANGE_SUCCESSFUL);
    ASSERT_TRUE(KSGetDisplayResolution(false, w, h));
    EXPECT_EQ(w, 1600u);
    EXPECT_EQ(h, 900u);
    EXPECT_EQ(detail::ReadDisplays()[1].registry.width, 1920u);  // for the session, not the registry
    ASSERT_TRUE(KSGetDisplayResolution(true, w, h));
    EXPECT_EQ(w, 1280u);  // the other device is left alone
    EXPECT_EQ(KSSetDisplayResolution(true, 800, 600), DISP_CHANGE_SUCCESSFUL);
}

// The list puts a detached device first. It is not primary, so without being passed over it would
// answer for Secondary with 640 by 480 where 1280 by 1024 is expected.
TEST_F(KSSystemTest, DisplaySelectorTakesTheFirstDeviceWithACurrentModeOfItsKind) {
    DWORD w = 0, h = 0;
    // A detached device has no current mode and is passed over, whatever it is.
    detail::DisplayDevice detached{u"\\\\.\\DISPLAY1", u"Off", false, false, {640, 480, 32, 60}, {}, {}};
    detail::DisplayDevice main{u"\\\\.\\DISPLAY2", u"Main", true, true, {1920, 1080, 32, 60}, {}, {}};
    detail::DisplayDevice side{u"\\\\.\\DISPLAY3", u"Side", false, true, {1280, 1024, 32, 60}, {}, {{1024, 768, 32, 60}}};
    detail::DisplayDevice third{u"\\\\.\\DISPLAY4", u"Third", false, true, {800, 600, 32, 60}, {}, {}};
    ASSERT_TRUE(test::SetDisplays({detached, main, side, third}));
    ASSERT_TRUE(KSGetDisplayResolution(KSDisplaySelector::Primary, w, h));
    EXPECT_EQ(w, 1920u);
    EXPECT_EQ(h, 1080u);
    ASSERT_TRUE(KSGetDisplayResolution(KSDisplaySelector::Secondary, w, h));
    EXPECT_EQ(w, 1280u);
    EXPECT_EQ(h, 1024u);
    EXPECT_EQ(KSSetDisplayResolution(KSDisplaySelector::Secondary, 1024, 768), DISP_CHANGE_SUCCESSFUL);
    // Read after the change, as a fresh copy in the order given to SetDisplays: index 1 is main, 2
    // is side and 3 is third.
    const auto displays = detail::ReadDisplays();
    EXPECT_EQ(displays[2].current.width, 1024u);
    EXPECT_EQ(displays[3].current.width, 800u);  // only the first of its kind changes
    EXPECT_EQ(displays[1].current.width, 1920u);
    EXPECT_EQ(KSSetDisplayResolution(KSDisplaySelector::Primary, 1024, 768), DISP_CHANGE_BADMODE);

    // One display: nothing is secondary.
    ASSERT_TRUE(test::SetDisplays({main}));
    EXPECT_FALSE(KSGetDisplayResolution(KSDisplaySelector::Secondary, w, h));
    // -1 means that no device of the kind was found, unlike DISP_CHANGE_BADMODE, which means a
    // device was found but lacks the mode. It is returned here even though the size asked for is
    // the one the sole display already has.
    EXPECT_EQ(KSSetDisplayResolution(KSDisplaySelector::Secondary, 1920, 1080), -1);
    EXPECT_TRUE(KSGetDisplayResolution(KSDisplaySelector::Primary, w, h));
}

TEST_F(KSSystemTest, ShutdownRetriesWhileNotReadyAndStopsOnOtherAnswers) {
    ::setenv("KESTROVA_TIME_SCALE", "1000", 1);
    // The error list holds the answers for successive attempts, with 0 or an exhausted list
    // meaning success. Ten not-ready answers are more than the six attempts allowed, so it is the
    // limit that ends that case. A shutdown already in progress counts as success. A refusal stops
    // at once: the 0 after it would have made a second attempt succeed.
    struct Case {
        const char* label;
        std::vector<DWORD> errors;
        bool expected;
        std::size_t attempts;
    } cases[] = {
        {"ready at once", {}, true, 1},
        {"ready at the third attempt", {ERROR_NOT_READY, ERROR_NOT_READY, 0}, true, 3},
        {"never ready", std::vector<DWORD>(10, ERROR_NOT_READY), false, 6},
        {"already shutting down", {ERROR_NOT_READY, ERROR_SHUTDOWN_IN_PROGRESS}, true, 2},
        {"refused", {ERROR_ACCESS_DENIED, 0}, false, 1},
    };
    for (const Case& c : cases) {
        // The log grows with the attempts, so it is removed first; otherwise the count would
        // include the records of earlier cases.
        std::filesystem::remove(RootPath() + "/sysinfo/shutdown.log");
        // Replaces what is left of the previous list. The never-ready case leaves four answers
        // unused, and with those in front the next case could not finish in two attempts.
        test::InjectShutdownErrors(c.errors);
        EXPECT_EQ(KSShutdownSystem(EWX_REBOOT | EWX_FORCEIFHUNG, 0, false), c.expected) << c.label;
        auto records = test::ShutdownRecords();
        EXPECT_EQ(records.size(), c.attempts) << c.label;
        for (const auto& r : records) {
            EXPECT_EQ(r.call, "InitiateSystemShutdownExW");
            // The request said EWX_FORCEIFHUNG, but EWX_FORCE is recorded. Likewise the reason 0
            // that was passed in shows up as a planned shutdown.
            EXPECT_EQ(r.flags, EWX_FORCE | EWX_REBOOT);
            EXPECT_EQ(r.reason, SHTDN_REASON_FLAG_PLANNED);
            EXPECT_EQ(r.timeout, 0u);
        }
    }
    ::unsetenv("KESTROVA_TIME_SCALE");
    // Reads the settings that the calls above left on this process. Windows starts processes at
    // level 0x280 (640) and notifies higher levels first, so 1023 puts this one ahead of ordinary
    // programs.
    DWORD level = 0, flags = 0;
    GetProcessShutdownParameters(&level, &flags);
    EXPECT_EQ(level, 1023u);
    EXPECT_EQ(flags, SHUTDOWN_NORETRY);

    std::filesystem::remove(RootPath() + "/sysinfo/shutdown.log");
    // With true as the last argument the request goes through ExitWindowsEx, and a reason other
    // than 0 is passed on unchanged.
    EXPECT_TRUE(KSShutdownSystem(EWX_SHUTDOWN, 0x00020001, true));
    auto records = test::ShutdownRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].call, "ExitWindowsEx");
    EXPECT_EQ(records[0].reason, 0x00020001u);
}

TEST_F(KSSystemTest, AdministratorCheckAsRootAndAsAnotherIdentity) {
    // No identity is set yet, so the expected answer depends on who runs the tests: administrator
    // if the effective user is root.
    EXPECT_EQ(KSIsUserAdmin(), ::geteuid() == 0);
    {
        // The inner block ends this identity and the older version with it, so the administrator
        // below is first checked under the default version again.
        test::ScopedIdentity user(test::MakeIdentity(u"nina", 1013, false));
        EXPECT_FALSE(KSIsUserAdmin());
        // Also before Windows 7, where only the token's groups are read.
        test::ScopedWindowsVersion xp(Version(5, 1, 2600, VER_NT_WORKSTATION));
        EXPECT_FALSE(KSIsUserAdmin());
    }
    test::ScopedIdentity admin(test::MakeIdentity(u"omar", 1014, true));
    EXPECT_TRUE(KSIsUserAdmin());
    test::ScopedWindowsVersion xp(Version(5, 1, 2600, VER_NT_WORKSTATION));
    EXPECT_TRUE(KSIsUserAdmin());
}

TEST_F(KSSystemTest, TokenUserAndAccountSids) {
    test::ScopedIdentity as(test::MakeIdentity(u"pat", 1015, false));
    CKSString user, domain;
    // A null process and the current process must name the same user. The domain of this local
    // account is the computer's own NetBIOS name.
    ASSERT_TRUE(KSGetTokenUser(user, domain, nullptr));
    EXPECT_EQ(user.ToStdString(), "pat");
    EXPECT_EQ(U8(domain), U8(detail::NetBiosName().c_str()));
    ASSERT_TRUE(KSGetTokenUser(user, domain, GetCurrentProcess()));
    EXPECT_EQ(user.ToStdString(), "pat");

    // The SID is allocated for the caller, who releases it with std::free. The pointer is set back
    // to null after each release, so the free after the failed lookup at the end cannot release
    // the previous SID twice.
    PSID sid = nullptr;
    ASSERT_TRUE(KSGetAccountSid(u"pat", detail::NetBiosName().c_str(), &sid));
    EXPECT_EQ(detail::SidToString(sid), detail::SidToString(detail::SidForUid(1015).data()));
    std::free(sid);
    sid = nullptr;
    ASSERT_TRUE(KSGetAccountSid(u"Authenticated Users", nullptr, &sid));
    // A well-known SID, the same on every machine, so it is found without a domain and can be
    // compared as fixed text.
    EXPECT_EQ(detail::SidToString(sid), u"S-1-5-11");
    std::free(sid);
    sid = nullptr;
    EXPECT_FALSE(KSGetAccountSid(u"no-such-account", nullptr, &sid));
    std::free(sid);
}

TEST_F(KSSystemTest, FolderAccessReachesFilesAndSubfoldersButNotLinks) {
    // Builds three levels of folders with a file on each, plus a link to a folder outside the
    // tree. The temporary streams close at the end of their statements, so the files are complete
    // before access is changed.
    const std::string top = RootPath() + "/profile";
    std::filesystem::create_directories(top + "/sub/deeper");
    std::ofstream(top + "/a.txt") << "a";
    std::ofstream(top + "/sub/b.txt") << "b";
    std::ofstream(top + "/sub/deeper/c.txt") << "c";
    const std::string outside = RootPath() + "/outside";
    std::filesystem::create_directories(outside);
    std::ofstream(outside + "/secret.txt") << "s";
    std::filesystem::create_directory_symlink(outside, top + "/link");
    const std::u16string folder = u"Z:" + Utf8ToUtf16(top);
    detail::SidBytes user = detail::SidForUid(2024);

    // Refused input: an empty path, and a null SID with mode 0 or 1 when no security information
    // is passed. Further down, mode 2 takes a null SID, and so does mode 0 when that information
    // is given.
    EXPECT_FALSE(KSSetFolderAccess(u"", user.data(), nullptr, 0));
    EXPECT_FALSE(KSSetFolderAccess(folder.c_str(), nullptr, nullptr, 0));
    EXPECT_FALSE(KSSetFolderAccess(folder.c_str(), nullptr, nullptr, 1));
    ASSERT_TRUE(KSSetFolderAccess(folder.c_str(), user.data(), nullptr, 0));

    const detail::Identity who = test::MakeIdentity(u"quinn", 2024, false);
    // Works out which read and write rights the folder's or file's own access list gives to uid
    // 2024, the user whose SID is granted access above. If the list cannot be read, the answer is
    // 0.
    auto granted = [&](const std::string& linux) {
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        const std::u16string path = u"Z:" + Utf8ToUtf16(linux);
        if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &sd) != ERROR_SUCCESS)
            return ACCESS_MASK(0);
        ACCESS_MASK got = detail::GrantedAccess(who, nullptr, dacl, FILE_GENERIC_READ | FILE_GENERIC_WRITE,
                                                detail::FileGenericMapping());
        // dacl points into sd, so the descriptor may be freed only after the rights have been
        // worked out.
        LocalFree(sd);
        return got;
    };
    for (const char* p : {"", "/a.txt", "/sub", "/sub/b.txt", "/sub/deeper", "/sub/deeper/c.txt"})
        EXPECT_EQ(granted(top + p), FILE_GENERIC_READ | FILE_GENERIC_WRITE) << p;
    // The link inside the tree leads here. Rights on this folder or its file would mean that the
    // walk had followed the link.
    EXPECT_EQ(granted(outside), 0u);
    EXPECT_EQ(granted(outside + "/secret.txt"), 0u);

    // Revoking Everyone clears the other bits of the folder and its files.
    ::chmod((top + "/a.txt").c_str(), 0646);
    ::chmod(top.c_str(), 0757);
    ASSERT_TRUE(KSSetFolderAccess(folder.c_str(), nullptr, nullptr, 2));
    struct stat st;
    ::stat(top.c_str(), &st);
    // The mode was 0757 before the call, so the last digit must go from 7 to 0; for a.txt it goes
    // from 6 to 0.
    EXPECT_EQ(st.st_mode & 07, 0u);
    ::stat((top + "/a.txt").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07, 0u);

    // The extra flag asks for a list that takes no inherited entries. The call gets it through the
    // pointer, and the control bits of a newly read descriptor show whether it was stored.
    SECURITY_INFORMATION protect = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
    ASSERT_TRUE(KSSetFolderAccess(folder.c_str(), nullptr, &protect, 0));
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                    nullptr, &sd),
              ERROR_SUCCESS);
    EXPECT_TRUE(static_cast<SECURITY_DESCRIPTOR*>(sd)->Control & SE_DACL_PROTECTED);
    LocalFree(sd);
}

TEST_F(KSSystemTest, PolicyAndShares) {
    test::ScopedIdentity admin(test::MakeIdentity(u"rita", 1016, true));
    LSA_HANDLE policy = nullptr;
    ASSERT_EQ(KSOpenPolicy(nullptr, POLICY_VIEW_LOCAL_INFORMATION, &policy), STATUS_SUCCESS);
    LsaClose(policy);
    // A server name other than this machine gives an unavailable error. Nothing was opened, so
    // there is no second handle to close.
    EXPECT_EQ(KSOpenPolicy(u"elsewhere", POLICY_VIEW_LOCAL_INFORMATION, &policy), RPC_NT_SERVER_UNAVAILABLE);
    const std::string folder = RootPath() + "/data";
    std::filesystem::create_directories(folder);
    const std::u16string path = u"Z:" + Utf8ToUtf16(folder);
    // Sharing the same name twice must succeed both times and leave a single entry, which carries
    // the second remark.
    EXPECT_EQ(KSShareFolder(path.c_str(), u"Data", u"first", 0, 3), NERR_Success);
    EXPECT_EQ(KSShareFolder(path.c_str(), u"Data", u"second", 0, 4), NERR_Success);  // updated in place
    auto shares = detail::ReadShares();
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(U8(shares[0].remark.c_str()), "second");
}

TEST_F(KSSystemTest, TempFileNamesAreFreshAndCarryTheExtension) {
    WCHAR name[MAX_PATH];
    ASSERT_TRUE(KSGetTempFileName(u"kes", nullptr, name, MAX_PATH, nullptr));
    const std::u16string temp = TempFolder();
    std::u16string got(name);
    // Searching backwards from position 0 can match only at the start, so this tests that the name
    // begins with the temp folder and the prefix.
    EXPECT_EQ(got.rfind(temp + u"kes", 0), 0u);
    EXPECT_EQ(got.substr(got.size() - 4), u".TMP");
    EXPECT_FALSE(std::filesystem::exists(Linux(got)));  // only the name is made
    ASSERT_TRUE(KSGetTempFileName(u"kes", nullptr, name, MAX_PATH, u"rdp"));
    got = name;
    EXPECT_EQ(got.substr(got.size() - 4), u".rdp");
    // The extension given takes the place of .TMP and is not added after it.
    EXPECT_EQ(got.find(u".TMP"), std::u16string::npos);
    // The prefix, .TMP and the terminator alone fill eight units (3 + 4 + 1), leaving no room for
    // the folder. The call must fail and not cut the name.
    WCHAR tiny[8];
    EXPECT_FALSE(KSGetTempFileName(u"kes", nullptr, tiny, 8, nullptr));
    // A prefix containing a path part is refused, since the name could otherwise point outside the
    // temp folder.
    EXPECT_FALSE(KSGetTempFileName(u"..\\", nullptr, name, MAX_PATH, nullptr));

    CKSString path;
    ASSERT_TRUE(KSGetTempFilePath(u"app.log", false, path));
    EXPECT_EQ(std::u16string(path), temp + u"app.log");
    EXPECT_FALSE(std::filesystem::exists(Linux(std::u16string(path))));  // the probe is removed again
    // With true the path is made unique, and the file remains on disk to hold the name. With false
    // above, the plain name came back and no file stayed.
    ASSERT_TRUE(KSGetTempFilePath(u"app", true, path));
    EXPECT_TRUE(std::filesystem::exists(Linux(std::u16string(path))));
}

TEST_F(KSSystemTest, TempTextFilesNeverOverwriteAndUseWindowsLineEnds) {
    const std::u16string temp = TempFolder();
    const std::string folder = Linux(temp);
    // Occupies the plain name and the first numbered one, so the next free name is viewer-2.rdp.
    // Once that has been written, the following call must reach viewer-3.rdp.
    std::ofstream(folder + "/viewer.rdp") << "old";
    std::ofstream(folder + "/viewer-1.rdp") << "old";
    CKSString path;
    ASSERT_TRUE(KSWriteTempTextFile(u"line one\nline two\n", u"viewer.rdp", false, path, true, nullptr));
    EXPECT_EQ(std::u16string(path), temp + u"viewer-2.rdp");
    EXPECT_EQ(Read(Linux(std::u16string(path))), "line one\r\nline two\r\n");
    // The keep-existing flag clear: an existing file is still not overwritten.
    ASSERT_TRUE(KSWriteTempTextFile(u"x", u"viewer.rdp", false, path, false, nullptr));
    EXPECT_EQ(std::u16string(path), temp + u"viewer-3.rdp");
    EXPECT_EQ(Read(folder + "/viewer.rdp"), "old");
    // A link placed under the plain name is passed over, its target untouched.
    const std::string victim = RootPath() + "/victim";
    std::ofstream(victim) << "keep";
    ASSERT_EQ(::symlink(victim.c_str(), (folder + "/page.html").c_str()), 0);
    ASSERT_TRUE(KSWriteTempTextFile(u"<p>", u"page.html", false, path, false, nullptr));
    EXPECT_EQ(std::u16string(path), temp + u"page-1.html");
    EXPECT_EQ(Read(victim), "keep");
    struct stat st;
    ASSERT_EQ(::stat(Linux(std::u16string(path)).c_str(), &st), 0);
    // The new file is readable and writable by its owner alone, which matters in a temp folder
    // shared with other users.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The extension is passed without a dot, and the unique name still ends in .htm. With a null
    // extension, as below, it ends in .TMP.
    ASSERT_TRUE(KSWriteTempTextFile(u"\u00e9t\u00e9", u"msg", true, path, false, u"htm"));
    std::u16string unique(path);
    EXPECT_EQ(unique.substr(unique.size() - 4), u".htm");
    // Each accented letter takes two bytes in UTF-8, so the three characters become five bytes.
    EXPECT_EQ(Read(Linux(unique)), "\xc3\xa9t\xc3\xa9");  // the ANSI code page is UTF-8
    ASSERT_TRUE(KSWriteTempTextFile(u"plain", u"msg", true, path, false, nullptr));
    EXPECT_EQ(std::u16string(path).substr(std::u16string(path).size() - 4), u".TMP");
    EXPECT_EQ(Read(Linux(std::u16string(path))), "plain");

    EXPECT_FALSE(KSWriteTempTextFile(u"x", u"..\\escape.txt", false, path, false, nullptr));
    const std::u16string plain = u"Z:" + Utf8ToUtf16(RootPath() + "/plain.txt");
    // Takes a full path where the temp variant takes a name, and converts line ends in the same
    // way. A folder that does not exist is not created, so the write below fails.
    ASSERT_TRUE(KSWriteTextFile(u"a\nb", plain.c_str()));
    EXPECT_EQ(Read(RootPath() + "/plain.txt"), "a\r\nb");
    EXPECT_FALSE(KSWriteTextFile(u"a", u"Z:\\no\\such\\folder\\x.txt"));
}

TEST_F(KSSystemTest, ReadSeekAndChangeOfFiles) {
    const std::string linux = RootPath() + "/data.bin";
    std::ofstream(linux, std::ios::binary) << "0123456789";
    const std::u16string path = u"Z:" + Utf8ToUtf16(linux);
    // One byte cannot hold the ten that are read, so the call must put a larger array in the
    // caller's pointer. That array belongs to the caller and is released with delete[].
    BYTE* buffer = new BYTE[1];
    DWORD size = 0;
    ASSERT_TRUE(KSReadFile(path.c_str(), &buffer, size));
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), "0123456789");
    delete[] buffer;
    buffer = nullptr;
    std::ofstream(RootPath() + "/empty.bin");
    const std::u16string empty = u"Z:" + Utf8ToUtf16(RootPath() + "/empty.bin");
    // An empty file is reported as failure, so a caller cannot tell it from an unreadable one by
    // the result.
    EXPECT_FALSE(KSReadFile(empty.c_str(), &buffer, size));

    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Returns the new position from the start of the file: one before the end of ten bytes is 9. A
    // target before the start, such as -100, gives -1.
    EXPECT_EQ(KSSeekFile(file, 4, FILE_BEGIN), 4);
    EXPECT_EQ(KSSeekFile(file, -1, FILE_END), 9);
    EXPECT_EQ(KSSeekFile(file, -100, FILE_BEGIN), -1);
    CloseHandle(file);

    // A zero time and size stand for a file not seen before. The first call therefore reports a
    // change and stores what it found; the second compares with that and reports none. After two
    // bytes are appended, the known size goes from 10 to 12.
    FILETIME stamp{};
    DWORD known = 0;
    EXPECT_TRUE(KSHasFileChanged(path.c_str(), stamp, known));
    EXPECT_EQ(known, 10u);
    EXPECT_FALSE(KSHasFileChanged(path.c_str(), stamp, known));
    std::ofstream(linux, std::ios::app) << "ab";
    EXPECT_TRUE(KSHasFileChanged(path.c_str(), stamp, known));
    EXPECT_EQ(known, 12u);
}

TEST_F(KSSystemTest, VersionRecordsOfFiles) {
    const std::string linux = RootPath() + "/tool";
    std::ofstream(linux) << "binary";
    const std::u16string path = u"Z:" + Utf8ToUtf16(linux);
    VS_FIXEDFILEINFO info{};
    DWORD error = 0;
    // Without a version record the call fails and gives an error other than 0. The success below
    // must set error back to 0.
    EXPECT_FALSE(KSGetFixedFileInfo(info, path.c_str(), &error));
    EXPECT_NE(error, 0u);
    // The simulated version record is a text file beside the program. Its four numbers are packed
    // two to a DWORD: 1 and 2 become 0x00010002, 3 and 4 become 0x00030004.
    std::ofstream(linux + ".version") << "1.2.3.4";
    ASSERT_TRUE(KSGetFixedFileInfo(info, path.c_str(), &error));
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(info.dwSignature, VS_FFI_SIGNATURE);
    EXPECT_EQ(info.dwFileVersionMS, 0x00010002u);
    EXPECT_EQ(info.dwFileVersionLS, 0x00030004u);
    WCHAR name[64];
    ASSERT_TRUE(KSGetOriginalFileName(path.c_str(), name, 64));
    EXPECT_EQ(U8(name), "tool");
    // "tool" needs five units with its terminator. Three are too few, and the call fails instead
    // of cutting the name as KSGetLanGroup does.
    WCHAR shortName[3];
    EXPECT_FALSE(KSGetOriginalFileName(path.c_str(), shortName, 3));
}

TEST_F(KSSystemTest, FilePathCharactersNumbersAndHex) {
    // The folders are checked as well as the file name: a bar in a middle folder makes the path
    // invalid. So does a forward slash, while an empty path, a bare drive and a trailing backslash
    // pass.
    struct PathCase {
        const char16_t* path;
        bool valid;
    } paths[] = {
        {u"C:\\Users\\me\\file.txt", true}, {u"C:\\Users\\me\\what?.txt", false}, {u"C:", true},
        {u"C:\\a|b\\file.txt", false},      {u"file*.txt", false},                {u"\\\\server\\share\\x", true},
        {u"C:\\dir\\", true},               {u"C:\\a/b\\c.txt", false},           {u"x\"y", false},
        {u"", true},
    };
    for (const PathCase& c : paths) EXPECT_EQ(KSIsValidFilePath(c.path), c.valid) << U8(c.path);

    // The width is a minimum filled with spaces on the left, and separators and sign count towards
    // it: "-1,234" has six characters, so width 8 adds two spaces. A number wider than its field
    // is kept whole, as with 123456 in width 3.
    struct NumberCase {
        LONGLONG value;
        int width;
        bool thousands;
        const char* text;
    } numbers[] = {
        {0, 0, true, "0"},          {999, 0, true, "999"},        {1000, 0, true, "1,000"},
        {1234567, 0, true, "1,234,567"}, {1234567, 0, false, "1234567"}, {-1234, 8, true, "  -1,234"},
        {42, 5, false, "   42"},    {123456, 3, true, "123,456"},
    };
    for (const NumberCase& c : numbers) {
        WCHAR buffer[32];
        int n = KSFormatNumber(c.value, c.width, buffer, 32, c.thousands);
        EXPECT_EQ(U8(buffer), c.text);
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.text)));
    }
    WCHAR small[4] = u"old";
    // Five digits and the terminator need six units. The return value is still the full length 5,
    // so a result not below the buffer size tells the caller that nothing was written.
    EXPECT_EQ(KSFormatNumber(12345, 0, small, 4, false), 5);
    EXPECT_EQ(U8(small), "old");  // too long: nothing copied

    // Reading stops at the first character that is not a hex digit, so "12g4" gives 0x12, or 18.
    // Text without a leading digit gives 0, the same as an empty string or a real zero. The
    // twelve-digit row needs more than 32 bits.
    struct HexCase {
        const char16_t* text;
        LONGLONG value;
    } hex[] = {{u"ff", 255}, {u"0X1A", 26}, {u"005056123456", 0x005056123456LL}, {u"12g4", 0x12}, {u"", 0}, {u"zz", 0}};
    for (const HexCase& c : hex) EXPECT_EQ(KSHexToInt64(c.text), c.value) << U8(c.text);
}

TEST_F(KSSystemTest, ProcessCountsAndShellItems) {
    DWORD processes = 0, threads = 0;
    ASSERT_TRUE(KSGetProcessAndThreadCounts(&processes, &threads));
    EXPECT_GT(processes, 0u);
    EXPECT_GT(threads, 0u);
    // Both out pointers may be null, and the call still succeeds.
    EXPECT_TRUE(KSGetProcessAndThreadCounts(nullptr, nullptr));
    // A drive root's shell item through the shell's library, bound at the call.
    win::test::SetDrive(u'E', DRIVE_CDROM, u"dvd", u"");
    IShellItem* item = nullptr;
    // The drive is given in lower case without a backslash and must still be taken as the root of
    // E:, as the display name shows.
    ASSERT_EQ(KSCreateItemFromParsingName(u"e:", nullptr, IID_IShellItem, reinterpret_cast<void**>(&item)), S_OK);
    LPWSTR name = nullptr;
    ASSERT_EQ(item->GetDisplayName(SIGDN_NORMALDISPLAY, &name), S_OK);
    EXPECT_EQ(std::u16string(name), u"DVD Drive (E:)");
    // The name was allocated by the item for the caller, so it goes back through CoTaskMemFree
    // once it has been compared, and the item itself is released separately.
    CoTaskMemFree(name);
    item->Release();
    void* none = nullptr;
    EXPECT_EQ(KSCreateItemFromParsingName(u"C:\\Windows", nullptr, IID_IUnknown, &none),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(none, nullptr);
}

}  // namespace

#include "platform/rt/Module.h"
#include "platform/security/Identity.h"
#include "platform/security/Security.h"
#include "platform/sync/Handle.h"
#include "platform/sysinfo/ComputerName.h"
#include "platform/sysinfo/Display.h"
#include "platform/sysinfo/Domain.h"
#include "platform/sysinfo/Locale.h"
#include "platform/sysinfo/Performance.h"
#include "platform/sysinfo/Printers.h"
#include "platform/sysinfo/Shutdown.h"
#include "platform/sysinfo/Version.h"
#include "platform/text/Text.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

using namespace win;

namespace {

// Turns a null text into "(null)", so a missing field shows up as a failed comparison and not as a
// crash.
std::string U8(const char16_t* s) { return s ? Utf16ToUtf8(s) : std::string("(null)"); }

class Sysinfo : public kes::test::TempRoot {
protected:
    // Undoes the overrides here and not in the tests, so they go even when a failed ASSERT ends a
    // test early. The base clean-up runs last.
    void TearDown() override {
        test::SetWindowsVersion(std::nullopt);
        // The module test hides first the function and then the whole module (a null function
        // name), so both are shown again.
        test::HideBuiltin("ntdll.dll", "RtlGetVersion", false);
        test::HideBuiltin("ntdll.dll", nullptr, false);
        test::InjectShutdownErrors({});
        test::ResetPrivileges();
        test::SetSystemLocale(std::nullopt);
        kes::test::TempRoot::TearDown();
    }
};

detail::WindowsVersion Version(DWORD major, DWORD minor, DWORD build, BYTE product) {
    detail::WindowsVersion v;
    v.major = major;
    v.minor = minor;
    v.build = build;
    v.productType = product;
    return v;
}

// Three sources of the version are tried in rising priority: the built-in default 10.0.19045, the
// setting 6.1.7601, and the scoped override 10.0.22631. Once the override's block ends, the
// setting answers again.
TEST_F(Sysinfo, VersionDefaultsThenSettingThenTestOverride) {
    // The extended record is passed through a pointer to the short one; its size field, set before
    // the call, tells the function which of the two it has.
    RTL_OSVERSIONINFOEXW ex{};
    ex.dwOSVersionInfoSize = sizeof ex;
    ASSERT_EQ(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&ex)), STATUS_SUCCESS);
    EXPECT_EQ(ex.dwMajorVersion, 10u);
    EXPECT_EQ(ex.dwMinorVersion, 0u);
    EXPECT_EQ(ex.dwBuildNumber, 19045u);
    EXPECT_EQ(ex.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);

    auto setting = Version(6, 1, 7601, VER_NT_SERVER);
    setting.servicePack = u"Service Pack 1";
    setting.servicePackMajor = 1;
    ASSERT_TRUE(test::WriteWindowsVersionSetting(setting));
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&info)));
    EXPECT_EQ(info.dwMinorVersion, 1u);
    EXPECT_EQ(info.wProductType, VER_NT_SERVER);
    EXPECT_EQ(std::u16string(info.szCSDVersion), u"Service Pack 1");
    EXPECT_EQ(info.wServicePackMajor, 1);

    {
        test::ScopedWindowsVersion v(Version(10, 0, 22631, VER_NT_WORKSTATION));
        ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&info)));
        EXPECT_EQ(info.dwBuildNumber, 22631u);
    }
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&info)));
    EXPECT_EQ(info.dwBuildNumber, 7601u);

    // Wrong record sizes, and a system that only knows the short record.
    OSVERSIONINFOW shortInfo{};
    // Four bytes less matches neither record. GetVersionExW reports this as FALSE, RtlGetVersion
    // as a status code.
    shortInfo.dwOSVersionInfoSize = sizeof shortInfo - 4;
    EXPECT_FALSE(GetVersionExW(&shortInfo));
    EXPECT_EQ(RtlGetVersion(&shortInfo), STATUS_INVALID_PARAMETER);
    setting.extendedRecord = false;
    ASSERT_TRUE(test::WriteWindowsVersionSetting(setting));
    EXPECT_FALSE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&info)));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    shortInfo.dwOSVersionInfoSize = sizeof shortInfo;
    EXPECT_TRUE(GetVersionExW(&shortInfo));
}

// Version parts are compared in order, and the first that differs decides. Against the system's
// 6.1 service pack 1, a wanted 5.2 service pack 3 passes VER_GREATER_EQUAL because 6 beats 5,
// though 2 and 3 are higher; 6.1 service pack 2 ties on 6.1 and fails on 1 against 2.
TEST_F(Sysinfo, VerifyVersionComparesMajorMinorAndServicePackAsOneVersion) {
    auto system = Version(6, 1, 7601, VER_NT_WORKSTATION);
    system.servicePackMajor = 1;
    system.suiteMask = VER_SUITE_SINGLEUSERTS | VER_SUITE_PERSONAL;
    test::ScopedWindowsVersion scoped(system);
    struct Case {
        DWORD major, minor;
        WORD sp;
        BYTE condition;
        bool expected;
    } cases[] = {
        {6, 0, 0, VER_GREATER_EQUAL, true},  {6, 1, 1, VER_GREATER_EQUAL, true}, {6, 1, 2, VER_GREATER_EQUAL, false},
        {6, 2, 0, VER_GREATER_EQUAL, false}, {5, 2, 3, VER_GREATER_EQUAL, true},  // a lower major wins over a higher minor
        {6, 1, 1, VER_EQUAL, true},          {6, 1, 0, VER_EQUAL, false},        {6, 1, 1, VER_GREATER, false},
        {7, 0, 0, VER_LESS, true},           {6, 1, 1, VER_LESS_EQUAL, true},    {6, 1, 1, VER_LESS, false},
    };
    for (const Case& c : cases) {
        OSVERSIONINFOEXW want{};
        want.dwOSVersionInfoSize = sizeof want;
        want.dwMajorVersion = c.major;
        want.dwMinorVersion = c.minor;
        want.wServicePackMajor = c.sp;
        // Each call returns the mask it was given with one more condition added, so the result has
        // to be fed into the next call.
        ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, c.condition);
        mask = VerSetConditionMask(mask, VER_MINORVERSION, c.condition);
        mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, c.condition);
        EXPECT_EQ(VerifyVersionInfoW(&want, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != 0,
                  c.expected)
            << c.major << "." << c.minor << " sp" << c.sp << " condition " << int(c.condition);
        if (!c.expected) {
            EXPECT_EQ(GetLastError(), ERROR_OLD_WIN_VERSION);
        }
    }
    OSVERSIONINFOEXW want{};
    want.dwOSVersionInfoSize = sizeof want;
    want.wProductType = VER_NT_WORKSTATION;
    EXPECT_TRUE(VerifyVersionInfoW(&want, VER_PRODUCT_TYPE, VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL)));
    want.wProductType = VER_NT_SERVER;
    EXPECT_FALSE(VerifyVersionInfoW(&want, VER_PRODUCT_TYPE, VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL)));
    // The system has the suites VER_SUITE_SINGLEUSERTS and VER_SUITE_PERSONAL. VER_AND fails
    // because VER_SUITE_ENTERPRISE is missing; VER_OR passes because the personal suite is enough.
    want.wSuiteMask = VER_SUITE_PERSONAL | VER_SUITE_ENTERPRISE;
    EXPECT_FALSE(VerifyVersionInfoW(&want, VER_SUITENAME, VerSetConditionMask(0, VER_SUITENAME, VER_AND)));
    EXPECT_TRUE(VerifyVersionInfoW(&want, VER_SUITENAME, VerSetConditionMask(0, VER_SUITENAME, VER_OR)));
    EXPECT_FALSE(VerifyVersionInfoW(&want, 0, 1));
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    // The condition of each type sits in its own three bits.
    EXPECT_EQ(VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL), 1ull << 21);
    // A condition of 0 adds nothing, so the mask 5 comes back unchanged.
    EXPECT_EQ(VerSetConditionMask(5, VER_MINORVERSION, 0), 5ull);
}

TEST_F(Sysinfo, BuiltinModulesBindAtRunTimeAndCanBeTakenAway) {
    // Case and a missing ".dll" make no difference: both spellings give the same handle.
    HMODULE ntdll = LoadLibraryW(u"NTDLL.DLL");
    ASSERT_NE(ntdll, nullptr);
    EXPECT_EQ(LoadLibraryW(u"ntdll"), ntdll);
    auto rtl = ProcCast<NTSTATUS (*)(PRTL_OSVERSIONINFOW)>(GetProcAddress(ntdll, "RtlGetVersion"));
    ASSERT_NE(rtl, nullptr);
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    EXPECT_EQ(rtl(&info), STATUS_SUCCESS);
    EXPECT_EQ(info.dwBuildNumber, 19045u);
    EXPECT_EQ(GetProcAddress(ntdll, "NtNothing"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

    // Hiding works on a module that is already loaded: the handle stays, yet the function is no
    // longer found. Hiding the module itself then makes a new load fail, while the old handle can
    // still be freed.
    test::HideBuiltin("ntdll.dll", "RtlGetVersion", true);
    EXPECT_EQ(GetProcAddress(ntdll, "RtlGetVersion"), nullptr);
    test::HideBuiltin("ntdll.dll", nullptr, true);
    EXPECT_EQ(LoadLibraryW(u"ntdll.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(LoadLibraryW(u"nosuchmodule.dll"), nullptr);
    EXPECT_TRUE(FreeLibrary(ntdll));
}

TEST_F(Sysinfo, ComputerNameIsTheUpperCaseFirstLabelOfTheHostName) {
    WCHAR name[MAX_COMPUTERNAME_LENGTH + 1];
    // The size goes in as the room with the terminator and comes back as the length without it.
    // When the room is too small it comes back as the size needed, terminator included.
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(GetComputerNameW(name, &size));
    const std::u16string got(name);
    EXPECT_EQ(size, got.size());
    EXPECT_LE(got.size(), MAX_COMPUTERNAME_LENGTH);
    // The computer name holds at most 15 characters, so a longer host name is cut before the
    // comparison.
    std::u16string expected = detail::HostName().substr(0, 15);
    for (auto& c : expected) c = towupper(c);
    EXPECT_EQ(got, expected);
    DWORD small = 1;
    EXPECT_FALSE(GetComputerNameW(name, &small));
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(small, got.size() + 1);
    // The extended call differs twice: it reports ERROR_MORE_DATA where the plain one gives
    // ERROR_BUFFER_OVERFLOW, and its host name is not cut to 15 characters.
    DWORD none = 0;
    EXPECT_FALSE(GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &none));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(none, detail::HostName().size() + 1);
}

TEST_F(Sysinfo, PerformanceCountsComeFromProc) {
    PERFORMANCE_INFORMATION info{};
    ASSERT_TRUE(K32GetPerformanceInfo(&info, sizeof info));
    // Process folders in /proc are named by their number, so names made of digits alone are
    // counted.
    std::size_t processes = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc"))
        if (e.path().filename().string().find_first_not_of("0123456789") == std::string::npos) ++processes;
    // Processes come and go while we count; both counts are near each other.
    EXPECT_NEAR(static_cast<double>(info.ProcessCount), static_cast<double>(processes), 20.0);
    // A process normally has at least one thread; half the process count leaves room for counts
    // taken at different moments.
    EXPECT_GE(info.ThreadCount, info.ProcessCount / 2);
    EXPECT_GT(info.PhysicalTotal, 0u);
    EXPECT_FALSE(K32GetPerformanceInfo(&info, sizeof info - 1));
    EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
}

TEST_F(Sysinfo, PrintersListLocalAndConnectedWithTheirTexts) {
    detail::PrinterRecord local{u"Office Laser", u"", u"laser", u"USB001", u"Laser Driver", u"Room 12", u"Duplex"};
    detail::PrinterRecord remote{u"\\\\printsrv\\Plotter", u"\\\\printsrv", u"Plotter", u"IP_10.0.0.9", u"Plot", u"Hall", u""};
    // The default is spelled in other letter case than the printer's own name, so marking it below
    // needs a comparison without case.
    ASSERT_TRUE(test::SetPrinters({local, remote}, u"\\\\PRINTSRV\\plotter"));

    DWORD needed = 0, returned = 0;
    // No buffer and size 0: the call fails but reports the bytes needed. They exceed two bare
    // records, because the texts follow the records in the same buffer.
    EXPECT_FALSE(EnumPrintersW(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, nullptr, 2, nullptr, 0, &needed, &returned));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_GT(needed, 2 * sizeof(PRINTER_INFO_2W));
    std::vector<BYTE> buffer(needed);
    ASSERT_TRUE(EnumPrintersW(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, nullptr, 2, buffer.data(), needed, &needed,
                              &returned));
    ASSERT_EQ(returned, 2u);
    auto* p = reinterpret_cast<PRINTER_INFO_2W*>(buffer.data());
    EXPECT_EQ(U8(p[0].pPrinterName), "Office Laser");
    EXPECT_EQ(p[0].pServerName, nullptr);
    EXPECT_EQ(U8(p[0].pLocation), "Room 12");
    EXPECT_EQ(U8(p[0].pComment), "Duplex");
    EXPECT_EQ(U8(p[0].pShareName), "laser");
    // Both bits are masked and only the local one may remain, so this also proves that the printer
    // is not the default.
    EXPECT_EQ(p[0].Attributes & (PRINTER_ATTRIBUTE_LOCAL | PRINTER_ATTRIBUTE_DEFAULT), PRINTER_ATTRIBUTE_LOCAL);
    EXPECT_EQ(U8(p[1].pServerName), "\\\\printsrv");
    EXPECT_TRUE(p[1].Attributes & PRINTER_ATTRIBUTE_DEFAULT);  // names compare without case
    // Every text lies inside the one buffer.
    for (DWORD i = 0; i < returned; ++i)
        for (LPWSTR t : {p[i].pPrinterName, p[i].pLocation, p[i].pComment, p[i].pDriverName}) {
            EXPECT_GE(reinterpret_cast<BYTE*>(t), buffer.data() + returned * sizeof(PRINTER_INFO_2W));
            EXPECT_LT(reinterpret_cast<BYTE*>(t), buffer.data() + needed);
        }
    EXPECT_TRUE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, buffer.data(), needed, &needed, &returned));
    EXPECT_EQ(returned, 1u);

    WCHAR name[8];
    DWORD size = 8;
    EXPECT_FALSE(GetDefaultPrinterW(name, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 19u);  // \\PRINTSRV\plotter and its terminator
    std::vector<WCHAR> big(size);
    ASSERT_TRUE(GetDefaultPrinterW(big.data(), &size));
    // The name comes back as the setting spells it, not as the printer's own record does.
    EXPECT_EQ(U8(big.data()), "\\\\PRINTSRV\\plotter");

    ASSERT_TRUE(test::SetPrinters({local}, u""));
    // The earlier calls changed the size, so it is set back to that of the short buffer. The
    // missing default is reported, not the lack of room.
    size = 8;
    EXPECT_FALSE(GetDefaultPrinterW(name, &size));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Sysinfo, DisplayModesAreTestedAppliedAndSeenByEveryone) {
    // The primary display is second in the list, so finding it by a null name must go by its flag
    // and not by its place.
    detail::DisplayDevice second{u"\\\\.\\DISPLAY2", u"Second", false, true, {1280, 1024, 32, 60}, {}, {}};
    detail::DisplayDevice primary{u"\\\\.\\DISPLAY1", u"Main", true, true, {1920, 1080, 32, 60}, {}, {{1024, 768, 32, 60}, {1024, 768, 16, 60}}};
    ASSERT_TRUE(test::SetDisplays({second, primary}));

    DISPLAY_DEVICEW dev{};
    dev.cb = sizeof dev;
    ASSERT_TRUE(EnumDisplayDevicesW(nullptr, 0, &dev, 0));
    EXPECT_EQ(U8(dev.DeviceName), "\\\\.\\DISPLAY2");
    EXPECT_FALSE(dev.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE);
    ASSERT_TRUE(EnumDisplayDevicesW(nullptr, 1, &dev, 0));
    EXPECT_TRUE(dev.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE);
    EXPECT_FALSE(EnumDisplayDevicesW(nullptr, 2, &dev, 0));

    DEVMODEW mode{};
    mode.dmSize = sizeof mode;
    ASSERT_TRUE(EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode));  // null: the primary device
    EXPECT_EQ(mode.dmPelsWidth, 1920u);
    EXPECT_EQ(mode.dmPelsHeight, 1080u);
    // The index that first fails is the number of modes: the two listed ones and 1920 by 1080,
    // which is in use but not in the list.
    DWORD count = 0;
    while (EnumDisplaySettingsW(u"\\\\.\\DISPLAY1", count, &mode)) ++count;
    EXPECT_EQ(count, 3u);

    ASSERT_TRUE(EnumDisplaySettingsW(u"\\\\.\\DISPLAY1", ENUM_CURRENT_SETTINGS, &mode));
    mode.dmPelsWidth = 1024;
    mode.dmPelsHeight = 768;
    // Only the fields marked here are part of the request. The depth is not, so the 32 bits in use
    // are kept when the 1024 by 768 mode with 32 bits is chosen over the one with 16.
    mode.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT;
    EXPECT_EQ(ChangeDisplaySettingsExW(u"\\\\.\\DISPLAY1", &mode, nullptr, CDS_TEST, nullptr), DISP_CHANGE_SUCCESSFUL);
    ASSERT_TRUE(EnumDisplaySettingsW(u"\\\\.\\DISPLAY1", ENUM_CURRENT_SETTINGS, &mode));
    EXPECT_EQ(mode.dmPelsWidth, 1920u);  // a test changes nothing
    // Reading the current mode back overwrote the request, so it is filled in again.
    mode.dmPelsWidth = 1024;
    mode.dmPelsHeight = 768;
    mode.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT;
    EXPECT_EQ(ChangeDisplaySettingsExW(u"\\\\.\\DISPLAY1", &mode, nullptr, 0, nullptr), DISP_CHANGE_SUCCESSFUL);
    auto after = detail::ReadDisplays();  // read back from the setting, as another process would
    EXPECT_EQ(after[1].current, (detail::DisplayMode{1024, 768, 32, 60}));  // the current depth is kept
    // Flags of 0 change the mode in use and leave the stored one, which the call with a null mode
    // further down goes back to.
    EXPECT_EQ(after[1].registry, (detail::DisplayMode{1920, 1080, 32, 60}));

    mode.dmPelsWidth = 800;
    mode.dmPelsHeight = 600;
    EXPECT_EQ(ChangeDisplaySettingsExW(u"\\\\.\\DISPLAY1", &mode, nullptr, CDS_TEST, nullptr), DISP_CHANGE_BADMODE);
    EXPECT_EQ(ChangeDisplaySettingsExW(u"\\\\.\\DISPLAY9", &mode, nullptr, 0, nullptr), DISP_CHANGE_BADPARAM);
    EXPECT_EQ(ChangeDisplaySettingsExW(u"\\\\.\\DISPLAY1", nullptr, nullptr, 0, nullptr), DISP_CHANGE_SUCCESSFUL);
    EXPECT_EQ(detail::ReadDisplays()[1].current.width, 1920u);
}

// Makes five requests, and the log holds all five, refused ones included: a restart without the
// privilege, a logoff, a scripted failure, an accepted restart and a request to another machine.
TEST_F(Sysinfo, ShutdownIsRecordedNeedsThePrivilegeAndTakesInjectedErrors) {
    EXPECT_FALSE(ExitWindowsEx(EWX_REBOOT, 0));
    EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
    EXPECT_TRUE(ExitWindowsEx(EWX_LOGOFF, 7));  // logging off needs no privilege

    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
    // Room for one privilege; the zero identifier is filled in by the lookup that follows.
    TOKEN_PRIVILEGES tp{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &tp.Privileges[0].Luid));
    ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr));
    CloseHandle(token);

    // One entry per call: the first request takes ERROR_NOT_READY, the second takes 0 and goes
    // through.
    test::InjectShutdownErrors({ERROR_NOT_READY, 0});
    EXPECT_FALSE(InitiateSystemShutdownExW(nullptr, nullptr, 0, TRUE, TRUE, SHTDN_REASON_FLAG_PLANNED));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    EXPECT_TRUE(InitiateSystemShutdownExW(nullptr, nullptr, 0, TRUE, TRUE, SHTDN_REASON_FLAG_PLANNED));
    WCHAR other[] = u"\\\\otherhost";
    EXPECT_FALSE(InitiateSystemShutdownExW(other, nullptr, 0, FALSE, FALSE, 0));
    EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);

    auto records = test::ShutdownRecords();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].result, ERROR_PRIVILEGE_NOT_HELD);
    EXPECT_EQ(records[1].reason, 7u);
    EXPECT_EQ(records[2].call, "InitiateSystemShutdownExW");
    EXPECT_EQ(records[2].result, ERROR_NOT_READY);
    EXPECT_EQ(records[3].flags, EWX_FORCE | EWX_REBOOT);
    EXPECT_EQ(records[3].reason, SHTDN_REASON_FLAG_PLANNED);
    EXPECT_EQ(records[3].result, 0u);

    DWORD level = 0, flags = 0;
    // 0x4FF lies above the highest level, 0x3FF; the next call uses exactly that highest level,
    // 1023, and passes.
    EXPECT_FALSE(SetProcessShutdownParameters(0x4FF, 0));
    EXPECT_TRUE(SetProcessShutdownParameters(1023, SHUTDOWN_NORETRY));
    ASSERT_TRUE(GetProcessShutdownParameters(&level, &flags));
    EXPECT_EQ(level, 1023u);
    EXPECT_EQ(flags, SHUTDOWN_NORETRY);
}

// Without a setting the machine is a standalone workstation in WORKGROUP with no DNS or forest
// name, so looking for a domain controller fails; with one it is a member.
TEST_F(Sysinfo, WorkgroupByDefaultDomainMemberBySetting) {
    BYTE* raw = nullptr;
    ASSERT_EQ(DsRoleGetPrimaryDomainInformation(nullptr, DsRolePrimaryDomainInfoBasic, &raw), ERROR_SUCCESS);
    auto* basic = reinterpret_cast<DSROLE_PRIMARY_DOMAIN_INFO_BASIC*>(raw);
    EXPECT_EQ(basic->MachineRole, DsRole_RoleStandaloneWorkstation);
    EXPECT_EQ(U8(basic->DomainNameFlat), "WORKGROUP");
    EXPECT_EQ(basic->DomainNameDns, nullptr);
    EXPECT_EQ(basic->DomainForestName, nullptr);
    // Buffers of the DsRole call go back through DsRoleFreeMemory, those of the other domain calls
    // through NetApiBufferFree.
    DsRoleFreeMemory(raw);
    PDOMAIN_CONTROLLER_INFOW dc = nullptr;
    EXPECT_EQ(DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, 0, &dc), ERROR_NO_SUCH_DOMAIN);

    // No flat name is set here, so the expected CORP comes from the first label of the DNS name in
    // upper case. The controller's name is "dc." followed by the DNS name.
    detail::DomainSetting joined;
    joined.dnsName = u"corp.example.com";
    joined.forestName = u"example.com";
    ASSERT_TRUE(test::WriteDomainSetting(joined));
    ASSERT_EQ(DsRoleGetPrimaryDomainInformation(nullptr, DsRolePrimaryDomainInfoBasic, &raw), ERROR_SUCCESS);
    basic = reinterpret_cast<DSROLE_PRIMARY_DOMAIN_INFO_BASIC*>(raw);
    EXPECT_EQ(basic->MachineRole, DsRole_RoleMemberWorkstation);
    EXPECT_EQ(U8(basic->DomainNameFlat), "CORP");
    EXPECT_EQ(U8(basic->DomainNameDns), "corp.example.com");
    EXPECT_EQ(U8(basic->DomainForestName), "example.com");
    DsRoleFreeMemory(raw);
    ASSERT_EQ(DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, 0, &dc), ERROR_SUCCESS);
    EXPECT_EQ(U8(dc->DomainControllerName), "\\\\dc.corp.example.com");
    NetApiBufferFree(dc);

    LPBYTE wk = nullptr;
    ASSERT_EQ(NetWkstaGetInfo(nullptr, 100, &wk), NERR_Success);
    EXPECT_EQ(U8(reinterpret_cast<WKSTA_INFO_100*>(wk)->wki100_langroup), "CORP");
    EXPECT_EQ(reinterpret_cast<WKSTA_INFO_100*>(wk)->wki100_platform_id, PLATFORM_ID_NT);
    NetApiBufferFree(wk);
    EXPECT_EQ(NetWkstaGetInfo(nullptr, 101, &wk), ERROR_INVALID_LEVEL);
    WCHAR remote[] = u"\\\\elsewhere";
    EXPECT_EQ(NetWkstaGetInfo(remote, 100, &wk), ERROR_BAD_NETPATH);

    WCHAR computer[] = u"COMPUTER";
    EXPECT_EQ(GetComputerNameExW(ComputerNameDnsDomain, computer, nullptr), FALSE);
    WCHAR dns[64];
    DWORD size = 64;
    ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsDomain, dns, &size));
    EXPECT_EQ(U8(dns), "corp.example.com");
}

TEST_F(Sysinfo, ServerInformationAnswersForThisMachineOnly) {
    const std::u16string netbios = detail::NetBiosName();
    const std::u16string unc = u"\\\\" + netbios;
    const std::u16string host = detail::HostName();
    // Also for an ordinary user: level 100 needs no rights.
    test::ScopedIdentity user(test::MakeIdentity(u"hugo", 1018, false));
    // The short name, the same with two backslashes and the host name all mean this machine, and
    // the answer is the short name each time.
    for (const std::u16string* name : {&netbios, &unc, &host}) {
        std::u16string text = *name;
        LPBYTE raw = nullptr;
        ASSERT_EQ(NetServerGetInfo(text.data(), 100, &raw), NERR_Success) << U8(text.c_str());
        auto* info = reinterpret_cast<SERVER_INFO_100*>(raw);
        EXPECT_EQ(info->sv100_platform_id, PLATFORM_ID_NT);
        EXPECT_EQ(U8(info->sv100_name), U8(netbios.c_str()));
        NetApiBufferFree(raw);
    }
    LPBYTE raw = nullptr;
    ASSERT_EQ(NetServerGetInfo(nullptr, 100, &raw), NERR_Success);
    NetApiBufferFree(raw);
    // Cleared so that the last check can show that none of the refused calls wrote to it.
    raw = nullptr;
    WCHAR unknown[] = u"\\\\no-such-server", local[] = u"";
    EXPECT_EQ(NetServerGetInfo(unknown, 100, &raw), ERROR_BAD_NETPATH);
    EXPECT_EQ(NetServerGetInfo(local, 101, &raw), ERROR_INVALID_LEVEL);
    EXPECT_EQ(NetServerGetInfo(local, 100, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(raw, nullptr);
}

TEST_F(Sysinfo, SharesNeedAnAdministratorAnExistingFolderAndAFreeName) {
    const std::string folder = RootPath() + "/shared";
    std::filesystem::create_directories(folder);
    std::u16string path = u"Z:" + Utf8ToUtf16(folder);
    WCHAR name[] = u"Data", remark[] = u"Team data";
    SHARE_INFO_2 info{name, STYPE_DISKTREE, remark, 0, 5, 0, path.data(), nullptr};
    {
        // The same request is refused for an ordinary user and accepted for the administrator
        // below, so the identity alone decides.
        test::ScopedIdentity user(test::MakeIdentity(u"frank", 1006, false));
        EXPECT_EQ(NetShareAdd(nullptr, 2, reinterpret_cast<LPBYTE>(&info), nullptr), ERROR_ACCESS_DENIED);
    }
    test::ScopedIdentity admin(test::MakeIdentity(u"gina", 1017, true));
    EXPECT_EQ(NetShareAdd(nullptr, 2, reinterpret_cast<LPBYTE>(&info), nullptr), NERR_Success);
    EXPECT_EQ(NetShareAdd(nullptr, 2, reinterpret_cast<LPBYTE>(&info), nullptr), NERR_DuplicateShare);
    info.shi2_max_uses = 9;
    // Share names ignore case: DATA finds the share added as Data, whose limit goes from 5 to 9.
    WCHAR upper[] = u"DATA";
    EXPECT_EQ(NetShareSetInfo(nullptr, upper, 2, reinterpret_cast<LPBYTE>(&info), nullptr), NERR_Success);
    auto shares = detail::ReadShares();
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0].maxUses, 9u);
    EXPECT_EQ(U8(shares[0].remark.c_str()), "Team data");
    std::u16string missing = path + u"\\nothing";
    info.shi2_path = missing.data();
    WCHAR other[] = u"Other";
    // A name not yet taken, so the duplicate check cannot answer in place of the missing folder.
    info.shi2_netname = other;
    EXPECT_EQ(NetShareAdd(nullptr, 2, reinterpret_cast<LPBYTE>(&info), nullptr), NERR_UnknownDevDir);
    // The folder is right again, but Other was never added, because the call above failed.
    info.shi2_path = path.data();
    EXPECT_EQ(NetShareSetInfo(nullptr, other, 2, reinterpret_cast<LPBYTE>(&info), nullptr), NERR_NetNameNotFound);
}

}  // namespace

namespace {

// The encoding and anything after @ are dropped. An unlisted pair gets LOCALE_CUSTOM_UNSPECIFIED
// as its id but still has names: xx_YY falls back to its raw codes, while de_CH gets known words
// for language and country.
TEST_F(Sysinfo, LocalesComeFromTheLinuxLocale) {
    struct Case {
        const char* linux;
        LCID lcid;
        const char* display;
        const char* name;
    } cases[] = {
        {"de_DE.UTF-8", 0x0407, "German (Germany)", "de-DE"},
        {"en_GB.ISO-8859-1@euro", 0x0809, "English (United Kingdom)", "en-GB"},
        {"C.UTF-8", 0x0409, "English (United States)", "en-US"},
        {"xx_YY", LOCALE_CUSTOM_UNSPECIFIED, "xx (YY)", "xx-YY"},
        {"de_CH.UTF-8", LOCALE_CUSTOM_UNSPECIFIED, "German (Switzerland)", "de-CH"},
    };
    for (const Case& c : cases) {
        test::SetSystemLocale(c.linux);
        EXPECT_EQ(GetSystemDefaultLCID(), c.lcid) << c.linux;
        WCHAR text[128];
        int n = GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_SENGLISHDISPLAYNAME, text, 128);
        EXPECT_EQ(U8(text), c.display);
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.display)) + 1);
        ASSERT_GT(GetSystemDefaultLocaleName(text, LOCALE_NAME_MAX_LENGTH), 0);
        EXPECT_EQ(U8(text), c.name);
    }
    test::SetSystemLocale(std::nullopt);
    WCHAR tiny[3];
    EXPECT_EQ(GetLocaleInfoW(0x0407, LOCALE_SENGLISHDISPLAYNAME, tiny, 3), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Size 0 asks for the length: "German (Germany)" has 16 characters, and the terminator makes
    // 17.
    EXPECT_EQ(GetLocaleInfoW(0x0407, LOCALE_SENGLISHDISPLAYNAME, nullptr, 0), 17);
    WCHAR id[5];
    ASSERT_EQ(GetLocaleInfoW(0x0407, LOCALE_ILANGUAGE, id, 5), 5);
    EXPECT_EQ(U8(id), "0407");
    // An unknown locale is a bad parameter, an unknown kind of information a bad flag.
    EXPECT_EQ(GetLocaleInfoW(0x1234, LOCALE_SNAME, id, 5), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetLocaleInfoW(0x0407, 0x7777, id, 5), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
}

}  // namespace

namespace {

// The cases rely on the machine having accounts named root and nobody. An account is found in any
// letter case and reported in its stored spelling.
TEST_F(Sysinfo, UserInformationKnowsLocalAccountsOnly) {
    struct Case {
        const char16_t* name;
        NET_API_STATUS status;
        DWORD privilege;
        const char* stored;
    } cases[] = {
        {u"root", NERR_Success, USER_PRIV_ADMIN, "root"},
        {u"ROOT", NERR_Success, USER_PRIV_ADMIN, "root"},  // names ignore case
        {u"nobody", NERR_Success, USER_PRIV_USER, "nobody"},
        {u"no-such-user-here", NERR_UserNotFound, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(U8(c.name));
        LPBYTE buffer = nullptr;
        ASSERT_EQ(NetUserGetInfo(nullptr, c.name, 4, &buffer), c.status);
        if (c.status != NERR_Success) {
            EXPECT_EQ(buffer, nullptr);
            continue;
        }
        ASSERT_NE(buffer, nullptr);
        const auto* info = reinterpret_cast<USER_INFO_4*>(buffer);
        EXPECT_EQ(info->usri4_priv, c.privilege);
        EXPECT_EQ(U8(info->usri4_name), c.stored);
        EXPECT_EQ(info->usri4_password, nullptr);
        EXPECT_EQ(NetApiBufferFree(buffer), NERR_Success);
    }

    // The identity a test acts as is a local account with its own administrator flag.
    for (bool administrator : {true, false}) {
        test::ScopedIdentity as(test::MakeIdentity(u"judy.test", 4321, administrator));
        LPBYTE buffer = nullptr;
        // The lookup spells the name with capitals to show that case is ignored here too.
        ASSERT_EQ(NetUserGetInfo(nullptr, u"Judy.Test", 4, &buffer), NERR_Success);
        EXPECT_EQ(reinterpret_cast<USER_INFO_4*>(buffer)->usri4_priv, administrator ? USER_PRIV_ADMIN : USER_PRIV_USER);
        NetApiBufferFree(buffer);
    }

    LPBYTE buffer = nullptr;
    EXPECT_EQ(NetUserGetInfo(nullptr, u"root", 1, &buffer), ERROR_INVALID_LEVEL);
    EXPECT_EQ(NetUserGetInfo(u"\\\\elsewhere", u"root", 4, &buffer), ERROR_BAD_NETPATH);
    EXPECT_EQ(buffer, nullptr);
}

}  // namespace

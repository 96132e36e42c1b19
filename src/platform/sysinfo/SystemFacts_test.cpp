/*
 * Runs the kernel32, psapi and netapi style calls against the live Linux system and compares the
 * answers with sysconf, /proc and the process's own clock. Where the machine's state cannot be
 * known beforehand, the tests check bounds or replace it: one sets the physical memory and clears
 * it again, another writes a domain setting after checking the workgroup answers. Several calls
 * are made first with a missing or short buffer, to pin the error code and the size reported, and
 * then with a proper one.
 */
#include "platform/net/NetBios.h"
#include "platform/process/Psapi.h"
#include "platform/process/Process.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/sysinfo/ComputerName.h"
#include "platform/sysinfo/Domain.h"
#include "platform/sysinfo/SystemFacts.h"
#include "platform/text/Text.h"
#include "support/TempRoot.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>

#include <filesystem>
#include <string>
#include <vector>

namespace win {
namespace {

class SystemFacts : public kes::test::TempRoot {};

// Lets UTF-16 results be compared with plain string literals.
std::string U8(const WCHAR* text) { return Utf16ToUtf8(text); }

TEST_F(SystemFacts, ProcessorsAndMemoryComeFromTheKernel) {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    EXPECT_EQ(info.dwNumberOfProcessors, static_cast<DWORD>(::sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_NE(info.dwActiveProcessorMask, 0u);
    EXPECT_EQ(info.dwPageSize, static_cast<DWORD>(::sysconf(_SC_PAGESIZE)));

    MEMORYSTATUSEX memory{};
    EXPECT_FALSE(GlobalMemoryStatusEx(&memory));  // the length must be set
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The rejected call left dwLength at 0, so it has to be set before the next one.
    memory.dwLength = sizeof memory;
    ASSERT_TRUE(GlobalMemoryStatusEx(&memory));
    EXPECT_GT(memory.ullTotalPhys, 0u);
    EXPECT_LE(memory.ullAvailPhys, memory.ullTotalPhys);
    // A deliberately loose bound: dividing by 1024 leaves room for an address-space limit well
    // below the physical memory.
    EXPECT_GT(memory.ullTotalVirtual, memory.ullTotalPhys / 1024);
    EXPECT_LT(memory.ullAvailVirtual, memory.ullTotalVirtual);  // this process maps something
}

TEST_F(SystemFacts, ATestsPhysicalMemoryReplacesTheMachinesUntilCleared) {
    // Taken before the override, as the reference for the last check. Only the total is compared
    // there, since available memory changes from one call to the next.
    MEMORYSTATUSEX machine{};
    machine.dwLength = sizeof machine;
    ASSERT_TRUE(GlobalMemoryStatusEx(&machine));

    test::SetPhysicalMemory(8ull << 30, 2ull << 30);
    MEMORYSTATUSEX memory{};
    memory.dwLength = sizeof memory;
    ASSERT_TRUE(GlobalMemoryStatusEx(&memory));
    EXPECT_EQ(memory.ullTotalPhys, 8ull << 30);
    EXPECT_EQ(memory.ullAvailPhys, 2ull << 30);
    // (8 - 2) * 100 / 8 = 75.
    EXPECT_EQ(memory.dwMemoryLoad, 75u);
    test::SetPhysicalMemory(0, 0);  // no memory at all reads as a failure, as an unreadable kernel does
    EXPECT_FALSE(GlobalMemoryStatusEx(&memory));

    test::ClearPhysicalMemory();
    // The failed call returned before clearing the structure, so dwLength is still valid here.
    ASSERT_TRUE(GlobalMemoryStatusEx(&memory));
    EXPECT_EQ(memory.ullTotalPhys, machine.ullTotalPhys);
}

TEST_F(SystemFacts, PerformanceCounterCountsTimeSinceBoot) {
    LARGE_INTEGER count{}, frequency{};
    ASSERT_TRUE(QueryPerformanceCounter(&count));
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency.QuadPart, 10000000);
    const ULONGLONG ticks = GetTickCount64();
    // Both come from the same clock: the counter in milliseconds is within a second of the ticks.
    const LONGLONG ms = count.QuadPart / 10000;
    // At 10000000 counts a second, one millisecond is 10000 counts, hence the divisor. The second
    // of slack covers the time between the two readings and their rounding.
    EXPECT_LT(std::llabs(ms - static_cast<LONGLONG>(ticks)), 1000);
    EXPECT_FALSE(QueryPerformanceCounter(nullptr));
}

TEST_F(SystemFacts, ProcessesAreEnumeratedOpenedAndQueried) {
    std::vector<DWORD> ids(4);
    DWORD bytes = 0;
    ASSERT_TRUE(EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes));
    EXPECT_EQ(bytes, ids.size() * sizeof(DWORD));  // full: there are more
    // A full buffer cannot show whether the list was complete, so the call is repeated with far
    // more room.
    ids.resize(65536);
    ASSERT_TRUE(EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes));
    // Cuts the list to the entries written, so the search below does not run over unused slots.
    ids.resize(bytes / sizeof(DWORD));
    EXPECT_NE(std::find(ids.begin(), ids.end(), GetCurrentProcessId()), ids.end());

    HANDLE self = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId());
    ASSERT_NE(self, nullptr);
    HMODULE module = nullptr;
    DWORD needed = 0;
    ASSERT_TRUE(EnumProcessModules(self, &module, sizeof module, &needed));
    // The process reports a single module, so the needed size is exactly one handle.
    EXPECT_EQ(needed, sizeof(HMODULE));
    WCHAR name[MAX_PATH] = {};
    ASSERT_GT(GetModuleBaseNameW(self, module, name, MAX_PATH), 0u);
    // The expected name is the target of the executable's link with ".exe" added, as a Windows
    // caller would look for it.
    EXPECT_EQ(U8(name), std::filesystem::read_symlink("/proc/self/exe").filename().string() + ".exe");
    WCHAR shortName[4] = {};
    // Four characters hold three of the name and the terminator. The ".exe" ending alone makes the
    // full name longer than that, so it must be cut.
    EXPECT_EQ(GetModuleBaseNameW(self, module, shortName, 4), 3u);

    PROCESS_MEMORY_COUNTERS counters{};
    // One byte short of the structure is enough to be refused.
    EXPECT_FALSE(GetProcessMemoryInfo(self, &counters, sizeof counters - 1));
    EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
    ASSERT_TRUE(GetProcessMemoryInfo(self, &counters, sizeof counters));
    EXPECT_GT(counters.WorkingSetSize, 0u);
    EXPECT_GE(counters.PeakWorkingSetSize, counters.WorkingSetSize);

    // Burn CPU until the process has used at least 50 ms, so that its times, counted in 10-ms
    // clock ticks, cannot all round down to nothing (a fixed loop can take less on a fast CPU).
    volatile unsigned long sink = 0;
    // CLOCKS_PER_SEC / 20 is 50 ms of CPU time. In the loop i % 7 never exceeds 6, so sink stays
    // 0, but being volatile it forces the work to be done.
    const std::clock_t burnUntil = std::clock() + CLOCKS_PER_SEC / 20;
    while (std::clock() < burnUntil)
        for (unsigned long i = 0; i < 100000ul; ++i) sink = sink + (i % 7 == 100);
    FILETIME creation{}, exit{}, kernel{}, user{};
    ASSERT_TRUE(GetProcessTimes(self, &creation, &exit, &kernel, &user));
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // Joins the two 32-bit halves into one count of 100 ns units, so that times can be added and
    // compared.
    auto value = [](const FILETIME& t) { return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    EXPECT_GT(value(kernel) + value(user), 0u);
    EXPECT_GT(value(creation), 0u);
    // 10000000 units are one second, the most by which the creation time may run ahead of the
    // current time.
    EXPECT_LE(value(creation), value(now) + 10000000ull);
    // A process that is still running has no exit time.
    EXPECT_EQ(value(exit), 0u);
    EXPECT_TRUE(GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user));
    CloseHandle(self);

    // This id lies far above the highest pid Linux hands out, so no process can have it.
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 0x7FFFFFF0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SystemFacts, JoinInformationAndComputerObjectNameFollowTheDomainSetting) {
    LPWSTR name = nullptr;
    NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
    ASSERT_EQ(NetGetJoinInformation(nullptr, &name, &status), NERR_Success);
    EXPECT_EQ(status, NetSetupWorkgroupName);
    EXPECT_EQ(U8(name), "WORKGROUP");
    // Released before the next query stores a new buffer in the same pointer.
    NetApiBufferFree(name);
    ULONG size = 0;
    // Without a domain there is no name to measure, so the error is about the domain and not the
    // buffer size.
    EXPECT_FALSE(GetComputerObjectNameW(NameFullyQualifiedDN, nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DOMAIN);

    detail::DomainSetting joined;
    joined.dnsName = u"corp.example.com";
    joined.computerContainer = u"OU=Desktops,OU=Site";
    ASSERT_TRUE(test::WriteDomainSetting(joined));
    ASSERT_EQ(NetGetJoinInformation(nullptr, &name, &status), NERR_Success);
    EXPECT_EQ(status, NetSetupDomainName);
    // The short domain name is the first label of corp.example.com in capitals.
    EXPECT_EQ(U8(name), "CORP");
    NetApiBufferFree(name);

    size = 0;
    EXPECT_FALSE(GetComputerObjectNameW(NameFullyQualifiedDN, nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    // The name runs from the computer through its container to the domain, with each DNS label as
    // a DC part of its own.
    const std::string expected = "CN=" + U8(detail::NetBiosName().c_str()) + ",OU=Desktops,OU=Site,DC=corp,DC=example,DC=com";
    // The reported size counts the terminator as well.
    EXPECT_EQ(size, expected.size() + 1);
    std::vector<WCHAR> buffer(size);
    // A separate variable, so that size still holds the full length for the call that should
    // succeed.
    ULONG shortSize = size - 1;
    EXPECT_FALSE(GetComputerObjectNameW(NameFullyQualifiedDN, buffer.data(), &shortSize));
    ASSERT_TRUE(GetComputerObjectNameW(NameFullyQualifiedDN, buffer.data(), &size));
    EXPECT_EQ(U8(buffer.data()), expected);

    // Asking about another computer fails with a network path error, even though this one is
    // joined.
    EXPECT_EQ(NetGetJoinInformation(u"\\\\elsewhere", &name, &status), ERROR_BAD_NETPATH);
}

}  // namespace
}  // namespace win

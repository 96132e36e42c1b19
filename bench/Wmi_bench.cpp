// WMI inventory: one query through the stand-in, and what the process-wide copies spare.
#include "platform/com/Com.h"
#include "shared/devices/KSWmi.h"
#include "support/TempRoot.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

namespace {

void WriteAdapters(const std::string& root, int count) {
    std::filesystem::create_directories(root + "/wmi");
    std::ofstream out(root + "/wmi/Win32_NetworkAdapter.txt");
    for (int i = 0; i < count; ++i)
        out << "Index=" << i + 1 << "\nMACAddress=52:54:00:00:00:" << (10 + i % 80)
            << "\nNetConnectionStatus=2\nAdapterTypeID=0\n\n";
}

// A MAC address query over test adapters, each time from the start (no process copy).
void BM_MacAddressQuery(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    WriteAdapters(root.Path(), static_cast<int>(state.range(0)));
    CKSWmi wmi(u"root\\CIMV2", true);
    wmi.Connect();
    for (auto _ : state) {
        kes::test::ResetWmiCaches();
        CKSString mac;
        benchmark::DoNotOptimize(wmi.GetMACAddress(mac));
    }
    kes::test::ResetWmiCaches();
}
BENCHMARK(BM_MacAddressQuery)->Arg(1)->Arg(8)->Arg(64);

// The same call once the process keeps the address.
void BM_MacAddressKept(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    WriteAdapters(root.Path(), 8);
    CKSWmi wmi(u"root\\CIMV2", true);
    CKSString mac;
    wmi.GetMACAddress(mac);
    for (auto _ : state) benchmark::DoNotOptimize(wmi.GetMACAddress(mac));
    kes::test::ResetWmiCaches();
}
BENCHMARK(BM_MacAddressKept);

// This machine's disks with their partitions and mount points, read from Linux every time.
void BM_DiskDrivesFromLinux(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    CKSWmi wmi(u"root\\CIMV2", true);
    wmi.Connect();
    for (auto _ : state) {
        kes::test::ResetWmiCaches();
        KSDiskDriveList drives;
        benchmark::DoNotOptimize(wmi.GetDiskDrives(drives));
    }
    kes::test::ResetWmiCaches();
}
BENCHMARK(BM_DiskDrivesFromLinux);

}  // namespace

// One update of the USB device cache over 64 known devices: the time the manager holds its lock
// for each refresh the monitor makes.
#include "shared/devices/USBManager.h"

#include "shared/logging/Log.h"
#include "support/NetPeers.h"
#include "support/TempRoot.h"
#include "support/UsbRedirector.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// One line per device, with ids 1 to 64. The devices differ only in id and instance: id 7 gets the
// instance USB\S7.
std::string SixtyFourSticks() {
    std::string text;
    for (int id = 1; id <= 64; ++id)
        text += "device id=" + std::to_string(id) +
                " vendor=0001 product=0002 class=08 subclass=06 protocol=50 first=\"Stick\" instance=\"USB\\S" +
                std::to_string(id) + "\"\n";
    return text;
}

// The redirector, its service and the device list are put in place before the manager is
// initialised, because its first cache update follows at once.
void BM_USBUpdateCache64(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    kes::Log::Instance()->enabled = false;
    kes::test::InstallUsbRedirector();
    kes::test::InstallUsbRedirectorService();
    kes::test::WriteUsbOverride(SixtyFourSticks());
    USBManager* manager = USBManager::GetInstance();
    // The first update runs only if Initialize succeeded, and it stays outside the timing.
    if (!manager->Initialize(kes::test::ClosedPort("127.0.0.1"), true) || !manager->UpdateUSBCache(nullptr, true)) {
        state.SkipWithError("the manager did not initialise");
    } else {
        for (auto _ : state) {
            bool changed = false;
            benchmark::DoNotOptimize(manager->UpdateUSBCache(&changed, false));
        }
    }
    // SkipWithError does not leave the function, so this cleanup runs after a failed start too.
    manager->Release();
    kes::test::StopUsbRedirectorService();
}
BENCHMARK(BM_USBUpdateCache64)->Unit(benchmark::kMicrosecond);

}  // namespace

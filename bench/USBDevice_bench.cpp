// The first description of a device: a device without a product row walks the whole table.
#include "shared/devices/KSUSBDevice.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

namespace {

KSUSBDEVICEDESC NoProductRow() {
    KSUSBDEVICEDESC d{};
    d.vendorId = 0x0001;  // its only product is 0x7778
    d.productId = 0x0002;
    d.classCode = 0x08;
    std::strcpy(d.firstText, "  Flash Drive  ");
    return d;
}

void BM_USBFirstDescriptionWithoutProductRow(benchmark::State& state) {
    const KSUSBDEVICEDESC descriptor = NoProductRow();
    for (auto _ : state) {
        auto device = std::make_shared<CKSUSBDevice>(descriptor);
        benchmark::DoNotOptimize(device->GetDescription().GetLength());
    }
}
BENCHMARK(BM_USBFirstDescriptionWithoutProductRow);

// The same record asked again: the cached description.
void BM_USBCachedDescription(benchmark::State& state) {
    auto device = std::make_shared<CKSUSBDevice>(NoProductRow());
    device->GetDescription();
    for (auto _ : state) benchmark::DoNotOptimize(device->GetDescription().GetLength());
}
BENCHMARK(BM_USBCachedDescription);

}  // namespace

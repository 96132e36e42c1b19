/*
 * Hands out three read-only id tables: class names written here, and product and vendor rows
 * linked in from the generated list. Only the product table can be replaced, through an atomic
 * pointer that a test sets and that KSGetUSBProductTable reads first.
 */
#include "shared/devices/KSUSBIdTables.h"

#include <atomic>
#include <iterator>

namespace kes::detail {
// Made from the usb.ids list at build time.
extern const KSUSBPRODUCT kUSBProducts[];
extern const int kUSBProductCount;
extern const KSUSBVENDOR kUSBVendors[];
extern const int kUSBVendorCount;
}  // namespace kes::detail

namespace {

// Kept in rising order of code. There is no row for 0x04, so such a device gets no class name.
const KSUSBCLASS kClasses[] = {
    {0x01, u"Audio"},
    {0x02, u"Communications"},
    {0x03, u"Human Interface Device"},
    {0x05, u"Physical Interface Device"},
    {0x06, u"Imaging"},
    {0x07, u"Printer"},
    {0x08, u"Mass Storage"},
    {0x09, u"Hub"},
    {0x0A, u"CDC Data"},
    {0x0B, u"Chip/SmartCard"},
    {0x0D, u"Content Security"},
    {0x0E, u"Video"},
    {0x58, u"Xbox"},
    {0xDC, u"Diagnostic"},
    {0xE0, u"Wireless"},
    {0xEF, u"Miscellaneous Device"},
    {0xFE, u"Application Specific Interface"},
    {0xFF, u"Vendor Specific Class"},
};

struct ProductTable {
    const KSUSBPRODUCT* rows;
    int count;
};
std::atomic<const ProductTable*> g_testProducts{nullptr};

}  // namespace

const KSUSBCLASS* KSGetUSBClassTable(int* count) {
    if (count) *count = static_cast<int>(std::size(kClasses));
    return kClasses;
}

const KSUSBPRODUCT* KSGetUSBProductTable(int* count) {
    // The pointer is read once, so the rows and the count returned belong to the same table.
    if (const ProductTable* t = g_testProducts.load(std::memory_order_acquire)) {
        if (count) *count = t->count;
        return t->rows;
    }
    if (count) *count = kes::detail::kUSBProductCount;
    return kes::detail::kUSBProducts;
}

const KSUSBVENDOR* KSGetUSBVendorTable(int* count) {
    if (count) *count = kes::detail::kUSBVendorCount;
    return kes::detail::kUSBVendors;
}

void kes::test::SetUSBProductTable(const KSUSBPRODUCT* rows, int count) {
    static ProductTable table;  // set by a test while no description is being made
    if (rows) table = ProductTable{rows, count};
    // Stored with release order after the fields are filled, so a reader that sees the pointer
    // also sees its rows and count.
    g_testProducts.store(rows ? &table : nullptr, std::memory_order_release);
}

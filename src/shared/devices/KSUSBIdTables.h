// The built-in USB id tables from which device descriptions are made: class names, and the
// product and vendor names of the public USB id list (rows made from it at build time).
#pragma once
#include "platform/rt/WinTypes.h"

struct KSUSBCLASS {
    win::DWORD classCode;
    const win::WCHAR* name;
};

struct KSUSBPRODUCT {
    win::DWORD vendorId;
    win::DWORD productId;
    const win::WCHAR* name;
};

struct KSUSBVENDOR {
    win::DWORD vendorId;
    const win::WCHAR* name;
};

// The first row of each table; the row count is written when asked for. Rows are sorted by id
// (products by vendor, then product), no id or pair twice.
const KSUSBCLASS* KSGetUSBClassTable(int* count);
const KSUSBPRODUCT* KSGetUSBProductTable(int* count);
const KSUSBVENDOR* KSGetUSBVendorTable(int* count);

namespace kes::test {
// Makes KSGetUSBProductTable answer these rows (sorted as the real table) until called with
// null; the rows must outlive their use.
void SetUSBProductTable(const KSUSBPRODUCT* rows, int count);
}  // namespace kes::test

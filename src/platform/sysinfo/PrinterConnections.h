// The spooler's per-account state under the root: each account's printer connections and its
// default printer, over the print servers' printers (<root>/sysinfo/print-servers).
#pragma once
#include "platform/sysinfo/Printers.h"

#include <string>
#include <vector>

namespace win::detail {

// The print servers' printers, with their canonical names.
std::vector<PrinterRecord> ReadPrintServerPrinters();
// The caller's account's connections (in the order made) and default; empty when none.
std::vector<PrinterRecord> AccountConnections();
std::u16string AccountDefault();

}  // namespace win::detail

// The spooler's printer list, from the printer table <root>/sysinfo/printers: one "[printer]"
// section per printer (keys name, server, share, port, driver, location, comment), in the
// spooler's order, and the top-level key "default" naming the default printer.
#pragma once
#include "platform/rt/WinError.h"
#include "platform/rt/WinTypes.h"

#include <string>
#include <vector>

namespace win {

constexpr DWORD PRINTER_ENUM_DEFAULT = 0x00000001;
constexpr DWORD PRINTER_ENUM_LOCAL = 0x00000002;
constexpr DWORD PRINTER_ENUM_CONNECTIONS = 0x00000004;
constexpr DWORD PRINTER_ENUM_NAME = 0x00000008;
constexpr DWORD PRINTER_ATTRIBUTE_DEFAULT = 0x00000004;
constexpr DWORD PRINTER_ATTRIBUTE_SHARED = 0x00000008;
constexpr DWORD PRINTER_ATTRIBUTE_NETWORK = 0x00000010;
constexpr DWORD PRINTER_ATTRIBUTE_LOCAL = 0x00000040;

struct PRINTER_INFO_1W {
    DWORD Flags;
    LPWSTR pDescription;
    LPWSTR pName;
    LPWSTR pComment;
};
struct PRINTER_INFO_2W {
    LPWSTR pServerName;
    LPWSTR pPrinterName;
    LPWSTR pShareName;
    LPWSTR pPortName;
    LPWSTR pDriverName;
    LPWSTR pComment;
    LPWSTR pLocation;
    void* pDevMode;
    LPWSTR pSepFile;
    LPWSTR pPrintProcessor;
    LPWSTR pDatatype;
    LPWSTR pParameters;
    void* pSecurityDescriptor;
    DWORD Attributes;
    DWORD Priority;
    DWORD DefaultPriority;
    DWORD StartTime;
    DWORD UntilTime;
    DWORD Status;
    DWORD cJobs;
    DWORD AveragePPM;
};
struct PRINTER_INFO_4W {
    LPWSTR pPrinterName;
    LPWSTR pServerName;
    DWORD Attributes;
};

// The caller's account's default printer (SetDefaultPrinterW), else the table's. *size in
// characters. No default printer: FALSE with ERROR_FILE_NOT_FOUND; a short buffer:
// FALSE with ERROR_INSUFFICIENT_BUFFER and the size needed with the terminator.
BOOL GetDefaultPrinterW(LPWSTR buffer, LPDWORD size);
// Levels 1, 2 and 4. PRINTER_ENUM_LOCAL lists printers without a server, CONNECTIONS those
// with one and then the connections the caller's account made (AddPrinterConnectionW), DEFAULT
// the default printer. The records come first, their texts after them, in
// the one buffer; a short buffer gives FALSE, ERROR_INSUFFICIENT_BUFFER and *needed.
BOOL EnumPrintersW(DWORD flags, LPWSTR name, DWORD level, LPBYTE buffer, DWORD bufferSize, LPDWORD needed,
                   LPDWORD returned);

// Printers of the print servers: a handle opens a printer of the printer table or of the
// print servers' table (names compared without regard to case); the printer's own name, as its
// server spells it, is the canonical one. No printer of that name: ERROR_INVALID_PRINTER_NAME.
// OpenPrinterW takes no defaults (a non-null one is ERROR_INVALID_PARAMETER).
BOOL OpenPrinterW(LPWSTR printerName, HANDLE* printer, void* defaults);
// Level 4 only (ERROR_INVALID_LEVEL otherwise); a short buffer gives FALSE,
// ERROR_INSUFFICIENT_BUFFER and *needed.
BOOL GetPrinterW(HANDLE printer, DWORD level, LPBYTE buffer, DWORD bufferSize, LPDWORD needed);
BOOL ClosePrinter(HANDLE printer);
// The connections of the caller's account, kept under the root: a printer of the print
// servers is added under its canonical name (once), and removed again by any spelling.
BOOL AddPrinterConnectionW(LPWSTR name);
BOOL DeletePrinterConnectionW(LPWSTR name);
// The account's default: a printer of the table or one of its connections, stored under its
// canonical name.
BOOL SetDefaultPrinterW(LPCWSTR printer);

namespace detail {
struct PrinterRecord {
    std::u16string name;  // as the spooler reports it ("\\server\name" for a connection)
    std::u16string server;
    std::u16string share;
    std::u16string port = u"nul:";
    std::u16string driver = u"Generic / Text Only";
    std::u16string location;
    std::u16string comment;
};
std::vector<PrinterRecord> ReadPrinterTable(std::u16string* defaultPrinter);
}  // namespace detail

namespace test {
// Writes the printer table of the current root; an empty default means none.
bool SetPrinters(const std::vector<detail::PrinterRecord>& printers, const std::u16string& defaultPrinter);
// Writes the print servers' printers of the current root (names "\\server\printer").
bool SetPrintServerPrinters(const std::vector<detail::PrinterRecord>& printers);
// The connections and the default printer of an account (by uid), as the spooler keeps them.
std::vector<std::u16string> PrinterConnections(unsigned uid);
std::u16string AccountDefaultPrinter(unsigned uid);
}  // namespace test

}  // namespace win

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

// *size in characters. No default printer: FALSE with ERROR_FILE_NOT_FOUND; a short buffer:
// FALSE with ERROR_INSUFFICIENT_BUFFER and the size needed with the terminator.
BOOL GetDefaultPrinterW(LPWSTR buffer, LPDWORD size);
// Levels 1, 2 and 4. PRINTER_ENUM_LOCAL lists printers without a server, CONNECTIONS those
// with one, DEFAULT the default printer. The records come first, their texts after them, in
// the one buffer; a short buffer gives FALSE, ERROR_INSUFFICIENT_BUFFER and *needed.
BOOL EnumPrintersW(DWORD flags, LPWSTR name, DWORD level, LPBYTE buffer, DWORD bufferSize, LPDWORD needed,
                   LPDWORD returned);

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
}  // namespace test

}  // namespace win

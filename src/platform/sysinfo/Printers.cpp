/*
 * Reads the printer table and answers the default-printer and listing calls from it, joined with
 * the caller's own connections and default. An account's default takes precedence over the
 * table's. EnumPrintersW first picks the printers and adds up their size, then fills the buffer in
 * a second pass through Layout. The two passes must agree on the texts, because the writing pass
 * has no bounds check of its own.
 */
#include "platform/sysinfo/Printers.h"

#include "platform/sysinfo/PrinterConnections.h"
#include "platform/sysinfo/Settings.h"
#include "platform/text/Text.h"

#include <cstring>

namespace win {
namespace {

// Lays out records at the start of the buffer and their texts from its end, as the spooler does.
class Layout {
public:
    Layout(LPBYTE buffer, DWORD size) : m_buffer(buffer), m_end(buffer ? buffer + size : nullptr) {}
    // Moves the end down by the text and its terminating zero, copies it there and returns its
    // place. Nothing stops it from running into the records, so the buffer must have been sized
    // for all texts beforehand.
    LPWSTR Put(const std::u16string& text) {
        const std::size_t bytes = (text.size() + 1) * sizeof(WCHAR);
        m_end -= bytes;
        std::memcpy(m_end, text.c_str(), bytes);
        return reinterpret_cast<LPWSTR>(m_end);
    }
    LPBYTE Record(std::size_t index, std::size_t recordSize) { return m_buffer + index * recordSize; }

private:
    LPBYTE m_buffer;
    LPBYTE m_end;
};

// The space Put takes for a text: "RAW" needs (3 + 1) * 2 = 8 bytes, an empty text 2.
std::size_t Bytes(const std::u16string& s) { return (s.size() + 1) * sizeof(WCHAR); }

}  // namespace

std::vector<detail::PrinterRecord> detail::ReadPrinterTable(std::u16string* defaultPrinter) {
    std::vector<PrinterRecord> out;
    auto sections = ReadSettings("printers");
    // The default stands in the first section, ahead of the printers. A null pointer means that
    // the caller wants the printers only.
    if (defaultPrinter) *defaultPrinter = sections.empty() ? u"" : Utf8ToUtf16(sections.front().Get("default"));
    for (const SettingSection& s : sections) {
        if (s.name != "printer") continue;
        PrinterRecord r;
        r.name = Utf8ToUtf16(s.Get("name"));
        if (r.name.empty()) continue;
        r.server = Utf8ToUtf16(s.Get("server"));
        r.share = Utf8ToUtf16(s.Get("share"));
        // The record's initial port, and below its driver, serve as fallback when the file has no
        // such key.
        r.port = Utf8ToUtf16(s.Get("port", Utf16ToUtf8(r.port)));
        r.driver = Utf8ToUtf16(s.Get("driver", Utf16ToUtf8(r.driver)));
        r.location = Utf8ToUtf16(s.Get("location"));
        r.comment = Utf8ToUtf16(s.Get("comment"));
        out.push_back(r);
    }
    return out;
}

BOOL GetDefaultPrinterW(LPWSTR buffer, LPDWORD size) {
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string name = detail::AccountDefault();
    // The table is asked only when the account has no default of its own.
    if (name.empty()) detail::ReadPrinterTable(&name);
    if (name.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // In characters with the terminating zero, so "Laser" needs 6. The caller gets this figure
    // both on success and when the buffer is too small.
    const DWORD need = static_cast<DWORD>(name.size() + 1);
    if (!buffer || *size < need) {
        *size = need;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, name.c_str(), need * sizeof(WCHAR));
    *size = need;
    return TRUE;
}

BOOL EnumPrintersW(DWORD flags, LPWSTR name, DWORD level, LPBYTE buffer, DWORD bufferSize, LPDWORD needed,
                   LPDWORD returned) {
    // Both outputs are needed, as they are zeroed before any later check can fail.
    if (!needed || !returned) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *needed = 0;
    *returned = 0;
    if (level != 1 && level != 2 && level != 4) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    // Remote spoolers are not reachable from here.
    if ((flags & PRINTER_ENUM_NAME) && name && *name) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    std::u16string defaultName;
    std::vector<detail::PrinterRecord> all = detail::ReadPrinterTable(&defaultName);
    // Replaces the table's default, so the default flag and attribute follow the account.
    if (const std::u16string own = detail::AccountDefault(); !own.empty()) defaultName = own;
    for (const auto& connection : detail::AccountConnections()) all.push_back(connection);
    std::vector<detail::PrinterRecord> chosen;
    for (const auto& p : all) {
        // A server is what makes a printer a connection, whether it comes from the table or from
        // the account's list.
        const bool connection = !p.server.empty();
        const bool isDefault = !defaultName.empty() && _wcsicmp(p.name.c_str(), defaultName.c_str()) == 0;
        // The conditions are joined by "or", so a printer that meets several flags is still taken
        // once. With no flag set none is taken.
        if (((flags & PRINTER_ENUM_LOCAL) && !connection) || ((flags & PRINTER_ENUM_CONNECTIONS) && connection) ||
            ((flags & PRINTER_ENUM_NAME) && !connection) || ((flags & PRINTER_ENUM_DEFAULT) && isDefault))
            chosen.push_back(p);
    }
    const std::u16string empty;
    const std::u16string winprint = u"winprint", raw = u"RAW";
    std::size_t recordSize = level == 1 ? sizeof(PRINTER_INFO_1W)
                             : level == 2 ? sizeof(PRINTER_INFO_2W)
                                          : sizeof(PRINTER_INFO_4W);
    // First pass: one record and its texts per printer, rounded up to a multiple of 8 at the end,
    // so 58 becomes 64 and 0 stays 0. Level 1 counts the name twice, for description and name. The
    // server is counted even when it is empty and its pointer will be null; those 2 bytes just
    // stay unused between records and texts.
    std::size_t total = 0;
    for (const auto& p : chosen) {
        total += recordSize;
        if (level == 1)
            total += Bytes(p.name) * 2 + Bytes(p.comment);
        else if (level == 2)
            total += Bytes(p.server) + Bytes(p.name) + Bytes(p.share) + Bytes(p.port) + Bytes(p.driver) +
                     Bytes(p.comment) + Bytes(p.location) + Bytes(empty) + Bytes(winprint) + Bytes(raw) +
                     Bytes(empty);
        else
            total += Bytes(p.name) + Bytes(p.server);
    }
    // Keep the records aligned: the texts end the block and may leave an odd count of bytes.
    total = (total + 7) & ~std::size_t(7);
    *needed = static_cast<DWORD>(total);
    // The size is already stored, so this failure answers a size query. A null buffer fails even
    // when nothing was chosen.
    if (!buffer || bufferSize < total) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // Fields that are not set below read as zero or null.
    std::memset(buffer, 0, total);
    // Uses the computed total and not bufferSize, so the texts end there and the rest of a larger
    // buffer is left alone.
    Layout out(buffer, static_cast<DWORD>(total));
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const auto& p = chosen[i];
        const bool connection = !p.server.empty();
        const bool isDefault = !defaultName.empty() && _wcsicmp(p.name.c_str(), defaultName.c_str()) == 0;
        // Levels 2 and 4 report these. A share name marks the printer as shared, and the default
        // is matched without regard to case.
        DWORD attributes = (connection ? PRINTER_ATTRIBUTE_NETWORK : PRINTER_ATTRIBUTE_LOCAL) |
                           (p.share.empty() ? 0 : PRINTER_ATTRIBUTE_SHARED) | (isDefault ? PRINTER_ATTRIBUTE_DEFAULT : 0);
        if (level == 1) {
            auto* r = reinterpret_cast<PRINTER_INFO_1W*>(out.Record(i, recordSize));
            r->Flags = 0x00800000;  // PRINTER_ENUM_ICON8
            r->pDescription = out.Put(p.name);
            r->pName = out.Put(p.name);
            r->pComment = out.Put(p.comment);
        } else if (level == 2) {
            auto* r = reinterpret_cast<PRINTER_INFO_2W*>(out.Record(i, recordSize));
            // A local printer gets a null server, while its other missing texts become empty
            // strings.
            r->pServerName = connection ? out.Put(p.server) : nullptr;
            r->pPrinterName = out.Put(p.name);
            r->pShareName = out.Put(p.share);
            r->pPortName = out.Put(p.port);
            r->pDriverName = out.Put(p.driver);
            r->pComment = out.Put(p.comment);
            r->pLocation = out.Put(p.location);
            r->pSepFile = out.Put(empty);
            r->pPrintProcessor = out.Put(winprint);
            r->pDatatype = out.Put(raw);
            r->pParameters = out.Put(empty);
            r->Attributes = attributes;
            r->Priority = 1;
        } else {
            auto* r = reinterpret_cast<PRINTER_INFO_4W*>(out.Record(i, recordSize));
            r->pPrinterName = out.Put(p.name);
            r->pServerName = connection ? out.Put(p.server) : nullptr;
            r->Attributes = attributes;
        }
    }
    *returned = static_cast<DWORD>(chosen.size());
    // Clears any error left by an earlier size query.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace test {

bool SetPrinters(const std::vector<detail::PrinterRecord>& printers, const std::u16string& defaultPrinter) {
    // The first section must exist even without a default, since ReadPrinterTable looks for the
    // default there. The call replaces the whole table.
    std::vector<detail::SettingSection> sections(1);
    if (!defaultPrinter.empty()) sections[0].values.emplace_back("default", Utf16ToUtf8(defaultPrinter));
    for (const auto& p : printers)
        sections.push_back({"printer",
                            {{"name", Utf16ToUtf8(p.name)},
                             {"server", Utf16ToUtf8(p.server)},
                             {"share", Utf16ToUtf8(p.share)},
                             {"port", Utf16ToUtf8(p.port)},
                             {"driver", Utf16ToUtf8(p.driver)},
                             {"location", Utf16ToUtf8(p.location)},
                             {"comment", Utf16ToUtf8(p.comment)}}});
    return detail::WriteSettings("printers", sections);
}

}  // namespace test
}  // namespace win

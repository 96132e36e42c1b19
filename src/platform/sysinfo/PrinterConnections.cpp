/*
 * Keeps each account's connections and default printer in a settings file of its own and builds
 * the open, query, connect and default calls on it. A call that changes an account reads the whole
 * state, edits the copy and writes it back, all under one lock. Callers may spell a printer's name
 * in any case, but what is stored is the spelling of the table or the print server, which later
 * lookups rely on. An opened printer is a kernel handle around a copy of its record.
 */
#include "platform/sysinfo/PrinterConnections.h"

#include "platform/security/Identity.h"
#include "platform/sync/Handle.h"
#include "platform/sysinfo/Settings.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace win {
namespace {

// One process writes an account's file at a time; other processes of that account write
// whole files (WriteSettings renames), so a reader never sees half of one.
std::mutex& Lock() {
    // Not recursive: AccountConnections and AccountDefault take it themselves, so code that
    // already holds it must call ReadAccount instead.
    static std::mutex m;
    return m;
}

// Uid 1007 gives "printer-connections-1007".
std::string AccountFile(unsigned uid) { return "printer-connections-" + std::to_string(uid); }
unsigned CallerUid() { return detail::CurrentIdentity().uid; }

struct AccountState {
    std::vector<std::u16string> connections;
    std::u16string defaultPrinter;
};

AccountState ReadAccount(unsigned uid) {
    AccountState state;
    for (const auto& section : detail::ReadSettings(AccountFile(uid))) {
        // The section without a name carries the default; each "connection" section carries one
        // printer, and their order in the file is the order in which they were made.
        if (section.name.empty()) state.defaultPrinter = Utf8ToUtf16(section.Get("default"));
        if (section.name == "connection" && section.Has("name")) state.connections.push_back(Utf8ToUtf16(section.Get("name")));
    }
    return state;
}

bool WriteAccount(unsigned uid, const AccountState& state) {
    // The one section created here is the nameless one for the default. It is written even when
    // there is no default, and the connections follow it.
    std::vector<detail::SettingSection> sections(1);
    if (!state.defaultPrinter.empty()) sections[0].values.emplace_back("default", Utf16ToUtf8(state.defaultPrinter));
    for (const auto& name : state.connections) sections.push_back({"connection", {{"name", Utf16ToUtf8(name)}}});
    return detail::WriteSettings(AccountFile(uid), sections);
}

std::vector<detail::PrinterRecord> ReadRecords(const std::string& file) {
    std::vector<detail::PrinterRecord> out;
    for (const auto& s : detail::ReadSettings(file)) {
        // Lookups go by name, so an entry without one is dropped. Fields not read here keep the
        // record's initial values.
        if (s.name != "printer" || s.Get("name").empty()) continue;
        detail::PrinterRecord r;
        r.name = Utf8ToUtf16(s.Get("name"));
        r.server = Utf8ToUtf16(s.Get("server"));
        r.share = Utf8ToUtf16(s.Get("share"));
        out.push_back(r);
    }
    return out;
}

// "\\server\printer": the server part, without its backslashes.
std::u16string ServerOf(const std::u16string& name) {
    if (name.size() < 3 || name[0] != u'\\' || name[1] != u'\\') return u"";
    // In "\\SRV\Laser" the search from index 2 stops at 5, and the 3 characters between are "SRV".
    // The result is "\\SRV", with the leading pair put back. Without a further backslash the whole
    // rest is the server, and a name that does not start with two backslashes gives an empty one.
    const std::size_t end = name.find(u'\\', 2);
    return u"\\\\" + name.substr(2, end == std::u16string::npos ? std::u16string::npos : end - 2);
}

// A printer of the table or the print servers by any spelling of its name.
std::optional<detail::PrinterRecord> FindPrinter(const WCHAR* name) {
    if (!name || !*name) return std::nullopt;
    // The table comes first, so its entry wins over a print server's printer of the same name.
    for (const auto& list : {detail::ReadPrinterTable(nullptr), detail::ReadPrintServerPrinters()})
        for (const auto& p : list)
            if (_wcsicmp(p.name.c_str(), name) == 0) return p;
    return std::nullopt;
}

// Leaves out the printer table, since a connection can be made only to a print server's printer.
std::optional<detail::PrinterRecord> FindServerPrinter(const WCHAR* name) {
    if (!name || !*name) return std::nullopt;
    for (const auto& p : detail::ReadPrintServerPrinters())
        if (_wcsicmp(p.name.c_str(), name) == 0) return p;
    return std::nullopt;
}

// The object behind a printer handle. Its record is copied at open time, so later changes to the
// settings files do not show through an open handle.
class OpenedPrinter final : public KernelObject {
public:
    explicit OpenedPrinter(detail::PrinterRecord record) : printer(std::move(record)) {}
    const char* TypeName() const override { return "Printer"; }
    detail::PrinterRecord printer;
};

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace

std::vector<detail::PrinterRecord> detail::ReadPrintServerPrinters() {
    std::vector<PrinterRecord> out = ReadRecords("print-servers");
    // A server given in the file is kept; otherwise it comes from the name. If that yields nothing
    // either, the printer counts as local.
    for (auto& p : out)
        if (p.server.empty()) p.server = ServerOf(p.name);
    return out;
}

std::vector<detail::PrinterRecord> detail::AccountConnections() {
    std::vector<std::u16string> names;
    {
        // The lock covers the account's file only and is released before the print servers' list
        // is read.
        std::lock_guard<std::mutex> g(Lock());
        names = ReadAccount(CallerUid()).connections;
    }
    const std::vector<PrinterRecord> servers = ReadPrintServerPrinters();
    std::vector<PrinterRecord> out;
    for (const auto& name : names) {
        // Starts with what the name alone tells, so a connection whose printer is no longer listed
        // still appears. The exact comparison below works because AddPrinterConnectionW stored the
        // server's own spelling.
        PrinterRecord r;
        r.name = name;
        r.server = ServerOf(name);
        for (const auto& p : servers)
            if (p.name == name) r = p;
        out.push_back(r);
    }
    return out;
}

std::u16string detail::AccountDefault() {
    std::lock_guard<std::mutex> g(Lock());
    return ReadAccount(CallerUid()).defaultPrinter;
}

BOOL OpenPrinterW(LPWSTR printerName, HANDLE* printer, void* defaults) {
    // Printer defaults are not supported, so passing them is an error rather than being ignored.
    if (!printer || defaults) return Fail(ERROR_INVALID_PARAMETER);
    *printer = nullptr;
    // The output is already null here, so a failed open never leaves an old handle value with the
    // caller.
    std::optional<detail::PrinterRecord> found = FindPrinter(printerName);
    if (!found) {
        // A connection the account made stays openable while its server lists it.
        for (const auto& c : detail::AccountConnections())
            if (printerName && _wcsicmp(c.name.c_str(), printerName) == 0) found = c;
    }
    if (!found) return Fail(ERROR_INVALID_PRINTER_NAME);
    HANDLE h = InsertHandle(std::make_shared<OpenedPrinter>(*found));
    if (!h) return FALSE;
    *printer = h;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL GetPrinterW(HANDLE printer, DWORD level, LPBYTE buffer, DWORD bufferSize, LPDWORD needed) {
    auto opened = ReferenceHandleAs<OpenedPrinter>(printer);
    if (!opened) return FALSE;
    if (!needed) return Fail(ERROR_INVALID_PARAMETER);
    if (level != 4) return Fail(ERROR_INVALID_LEVEL);
    const detail::PrinterRecord& p = opened->printer;
    // Sizes are in bytes with the terminating zero: "\\SRV\Laser" has 11 characters and takes 24
    // bytes, its server "\\SRV" takes 12. An empty server takes none, as its pointer will be null.
    const std::size_t nameBytes = (p.name.size() + 1) * sizeof(WCHAR);
    const std::size_t serverBytes = p.server.empty() ? 0 : (p.server.size() + 1) * sizeof(WCHAR);
    const std::size_t total = sizeof(PRINTER_INFO_4W) + nameBytes + serverBytes;
    *needed = static_cast<DWORD>(total);
    // The needed size is stored before this check, so a first call with a null buffer learns how
    // much to allocate.
    if (!buffer || bufferSize < total) return Fail(ERROR_INSUFFICIENT_BUFFER);
    auto* info = reinterpret_cast<PRINTER_INFO_4W*>(buffer);
    // The name follows the record directly and the server follows the name. Both pointers lead
    // into the caller's buffer and are good only as long as it is.
    LPBYTE text = buffer + sizeof(PRINTER_INFO_4W);
    std::memcpy(text, p.name.c_str(), nameBytes);
    info->pPrinterName = reinterpret_cast<LPWSTR>(text);
    info->pServerName = nullptr;
    if (serverBytes) {
        std::memcpy(text + nameBytes, p.server.c_str(), serverBytes);
        info->pServerName = reinterpret_cast<LPWSTR>(text + nameBytes);
    }
    info->Attributes = p.server.empty() ? PRINTER_ATTRIBUTE_LOCAL : PRINTER_ATTRIBUTE_NETWORK;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL ClosePrinter(HANDLE printer) {
    // Makes sure the handle is a printer, so that no other kind of object is closed through this
    // call. The reference taken for the check is gone before CloseHandle runs.
    if (!ReferenceHandleAs<OpenedPrinter>(printer)) return FALSE;
    return CloseHandle(printer);
}

BOOL AddPrinterConnectionW(LPWSTR name) {
    // Looked up before the lock is taken, as the print servers' list is not part of the account's
    // state.
    const std::optional<detail::PrinterRecord> found = FindServerPrinter(name);
    if (!found) return Fail(ERROR_INVALID_PRINTER_NAME);
    std::lock_guard<std::mutex> g(Lock());
    AccountState state = ReadAccount(CallerUid());
    // found->name is the server's spelling however the caller wrote it, so a repeated request
    // finds the entry and succeeds without writing.
    if (std::find(state.connections.begin(), state.connections.end(), found->name) == state.connections.end()) {
        state.connections.push_back(found->name);
        if (!WriteAccount(CallerUid(), state)) return Fail(ERROR_ACCESS_DENIED);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL DeletePrinterConnectionW(LPWSTR name) {
    if (!name) return Fail(ERROR_INVALID_PRINTER_NAME);
    std::lock_guard<std::mutex> g(Lock());
    AccountState state = ReadAccount(CallerUid());
    // Searches the account's own list and not the servers, so a connection to a printer that has
    // since gone can still be removed.
    const auto at = std::find_if(state.connections.begin(), state.connections.end(),
                                 [&](const std::u16string& c) { return _wcsicmp(c.c_str(), name) == 0; });
    if (at == state.connections.end()) return Fail(ERROR_INVALID_PRINTER_NAME);
    // The default goes with its connection, as the spooler picks another then.
    if (_wcsicmp(state.defaultPrinter.c_str(), at->c_str()) == 0) state.defaultPrinter.clear();
    // Must come after the default is compared, because erasing invalidates the iterator.
    state.connections.erase(at);
    if (!WriteAccount(CallerUid(), state)) return Fail(ERROR_ACCESS_DENIED);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetDefaultPrinterW(LPCWSTR printer) {
    if (!printer || !*printer) return Fail(ERROR_INVALID_PRINTER_NAME);
    std::u16string canonical;
    // The table has precedence; a connection is considered only while no table entry has matched.
    for (const auto& p : detail::ReadPrinterTable(nullptr))
        if (_wcsicmp(p.name.c_str(), printer) == 0) canonical = p.name;
    std::lock_guard<std::mutex> g(Lock());
    AccountState state = ReadAccount(CallerUid());
    for (const auto& c : state.connections)
        if (canonical.empty() && _wcsicmp(c.c_str(), printer) == 0) canonical = c;
    // A print server's printer the account has not connected to ends up here too.
    if (canonical.empty()) return Fail(ERROR_INVALID_PRINTER_NAME);
    state.defaultPrinter = canonical;
    if (!WriteAccount(CallerUid(), state)) return Fail(ERROR_ACCESS_DENIED);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace test {

// Replaces the whole list. The leading nameless section holds nothing and is skipped by
// ReadRecords.
bool SetPrintServerPrinters(const std::vector<detail::PrinterRecord>& printers) {
    std::vector<detail::SettingSection> sections(1);
    for (const auto& p : printers)
        sections.push_back({"printer", {{"name", Utf16ToUtf8(p.name)}, {"server", Utf16ToUtf8(p.server)},
                                        {"share", Utf16ToUtf8(p.share)}}});
    return detail::WriteSettings("print-servers", sections);
}

// Takes the uid as an argument, so a test can look into an account without assuming its identity.
std::vector<std::u16string> PrinterConnections(unsigned uid) {
    std::lock_guard<std::mutex> g(Lock());
    return ReadAccount(uid).connections;
}

std::u16string AccountDefaultPrinter(unsigned uid) {
    std::lock_guard<std::mutex> g(Lock());
    return ReadAccount(uid).defaultPrinter;
}

}  // namespace test
}  // namespace win

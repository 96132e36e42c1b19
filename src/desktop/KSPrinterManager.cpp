/*
 * Connects a user's printers from a settings record and later removes only the connections it made
 * or took over. ConnectPrinters first drops the earlier ones through DisconnectPrinters, then
 * gives each name to ConnectPrinter, which looks up the spooler's own name for it, adds the
 * connection unless FindPrinter sees it, and notes it in m_connected. DisconnectPrinters compares
 * the session's present connections with that list. The list is guarded by m_lock, which isn't
 * held during spooler calls. _ConnectPrintersAsynch runs the whole job on a thread, from a heap
 * block it owns.
 */
#include "desktop/KSPrinterManager.h"

#include "desktop/KSKestrovaDesktop.h"
#include "platform/rt/WinError.h"
#include "platform/sysinfo/Printers.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <algorithm>
#include <memory>
#include <string>

using namespace win;

namespace {

std::u16string Shown(const CKSString& text) { return kes::Log::Obfuscate(static_cast<const WCHAR*>(text)); }

// A name field of the record: the text up to its first zero, never past the field.
CKSString FieldText(const WCHAR (&field)[KS_DESKTOP_SETTINGS_PRINTER_CHARS]) {
    return CKSString(std::u16string(field, wcsnlen(field, KS_DESKTOP_SETTINGS_PRINTER_CHARS)).c_str());
}

}  // namespace

// Null names become empty text. In this code both names serve the log lines only.
CKSPrinterManager::CKSPrinterManager(const WCHAR* user, const WCHAR* domain)
    : m_user(user ? user : u""), m_domain(domain ? domain : u"") {
    InitializeCriticalSection(&m_lock);
}

CKSPrinterManager::~CKSPrinterManager() {
    // No other thread may be using the object by now: the lock is gone before the list is cleared.
    DeleteCriticalSection(&m_lock);
    m_connected.clear();
}

std::vector<CKSString> CKSPrinterManager::GetConnected() {
    CKSAutoLock lock(&m_lock);
    // Returns a copy, so the caller can walk it without the lock.
    return {m_connected.begin(), m_connected.end()};
}

bool CKSPrinterManager::EnumerateConnections(std::vector<CKSString>& names) {
    names.clear();
    DWORD needed = 0, returned = 0;
    // Asks for the size first. Success without a buffer means there is nothing to list; otherwise
    // only ERROR_INSUFFICIENT_BUFFER is the expected answer.
    if (EnumPrintersW(PRINTER_ENUM_CONNECTIONS, nullptr, 4, nullptr, 0, &needed, &returned)) return true;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
    if (needed == 0) return true;
    std::vector<BYTE> buffer(needed);
    // If connections were added since the size was asked for, the buffer can be too small; the
    // call then fails and names stays empty.
    if (!EnumPrintersW(PRINTER_ENUM_CONNECTIONS, nullptr, 4, buffer.data(), needed, &needed, &returned)) return false;
    const auto* info = reinterpret_cast<const PRINTER_INFO_4W*>(buffer.data());
    // The name strings lie in the same buffer as the structures, so they are taken over before it
    // is freed.
    for (DWORD i = 0; i < returned; ++i) names.emplace_back(info[i].pPrinterName ? info[i].pPrinterName : u"");
    return true;
}

bool CKSPrinterManager::ConnectPrinters(const DesktopUserRecord& record) {
    kes::TraceScope trace(u"ConnectPrinters");
    // Runs even when the new record has no printers, so that connections from earlier settings
    // don't linger.
    DisconnectPrinters();
    // The count is read as a signed 16-bit number and capped at the size of the array: 65535
    // becomes -1 and means no printers, and a large positive count can't run past the record.
    const int count = std::min<int>(static_cast<std::int16_t>(record.printerCount), KS_DESKTOP_SETTINGS_PRINTERS);
    if (count <= 0) {
        kes::Log::Dig(u"No printer settings for {}@{}", Shown(m_user), Shown(m_domain));
        return true;
    }
    const CKSString defaultName = FieldText(record.defaultPrinter);
    int failures = 0;
    bool defaultFound = false;
    for (int j = 0; j < count; ++j) {
        const CKSString name = FieldText(record.printers[j]);
        // Compares the names as the record gives them, before the spooler's form is known. An
        // empty default matches nothing, not even an empty printer name.
        const bool isDefault = !defaultName.IsEmpty() && defaultName == name;
        // Set even if connecting fails below: it tells whether the settings name a default among
        // their printers, not whether it was set.
        defaultFound = defaultFound || isDefault;
        if (!ConnectPrinter(name, isDefault)) ++failures;
    }
    if (!defaultFound) {
        kes::Log::Trc(u"No default printer specified for {}@{}", Shown(m_user), Shown(m_domain));
        // Stays 0 when the user has no default, and the second call is then skipped.
        DWORD chars = 0;
        GetDefaultPrinterW(nullptr, &chars);
        std::vector<WCHAR> current(chars + 1, 0);
        if (chars && GetDefaultPrinterW(current.data(), &chars))
            kes::Log::Dig(u"Existing default printer({})", current.data());
        else
            kes::Log::Trc(u"No default printer set for user");
    }
    if (failures)
        kes::Log::Wrn(u"Processed {} printers for {}@{}, {} failed", count, Shown(m_user), Shown(m_domain), failures);
    else
        kes::Log::Dig(u"Processed {} printer for {}@{}", count, Shown(m_user), Shown(m_domain));
    // One success is enough: 3 printers with 2 failures give true, 3 with 3 give false.
    return count - failures > 0;
}

bool CKSPrinterManager::ConnectPrinter(const WCHAR* printerName, bool setAsDefault) {
    kes::TraceScope trace(u"ConnectPrinter");
    HANDLE printer = nullptr;
    if (!OpenPrinterW(const_cast<WCHAR*>(printerName), &printer, nullptr)) {
        kes::Log::Err(u"Unable to open printer({}), error {}", printerName, GetLastError());
        return false;
    }
    DWORD needed = 0;
    // Meant to fail: it only reports the size needed.
    GetPrinterW(printer, 4, nullptr, 0, &needed);
    if (needed == 0 || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        // Read before ClosePrinter, which may change the last error.
        const DWORD error = GetLastError();
        ClosePrinter(printer);
        kes::Log::Err(u"Unable to get printer({}) information, error {}", printerName, error);
        return false;
    }
    std::vector<BYTE> buffer(needed);
    if (!GetPrinterW(printer, 4, buffer.data(), needed, &needed)) {
        const DWORD error = GetLastError();
        ClosePrinter(printer);
        kes::Log::Err(u"Unable to populate printer({}) info, error {}", printerName, error);
        return false;
    }
    const auto* info = reinterpret_cast<const PRINTER_INFO_4W*>(buffer.data());
    // The spooler's name is what gets listed, compared and removed later; the given name stands in
    // if it has none. It is taken while the buffer still exists.
    const CKSString canonical(info->pPrinterName ? info->pPrinterName : printerName);
    ClosePrinter(printer);
    kes::Log::Inf(u"Adding printer({}) for user {}@{}", canonical, Shown(m_user), Shown(m_domain));

    // An existing connection is not added again but is still recorded below, so DisconnectPrinters
    // will remove it as well. If the list can't be read, FindPrinter answers false and the
    // connection is simply tried.
    if (FindPrinter(canonical)) {
        kes::Log::Inf(u"Printer({}) already connected for {}@{}, taking ownership", canonical, Shown(m_user),
                      Shown(m_domain));
    } else if (!AddPrinterConnectionW(const_cast<WCHAR*>(static_cast<const WCHAR*>(canonical)))) {
        kes::Log::Err(u"Unable to add printer({}) connection for {}@{}, error {}", canonical, Shown(m_user),
                      Shown(m_domain), GetLastError());
        return false;
    } else {
        kes::Log::Inf(u"Connected printer({}) for {}@{}", canonical, Shown(m_user), Shown(m_domain));
    }
    {
        CKSAutoLock lock(&m_lock);
        // Connecting the same printer again puts its name in the list a second time.
        m_connected.push_front(canonical);
    }
    // Failing to set the default is only logged; the printer still counts as connected.
    if (setAsDefault) {
        if (SetDefaultPrinterW(canonical))
            kes::Log::Inf(u"Set default printer({}) for {}@{}", canonical, Shown(m_user), Shown(m_domain));
        else
            kes::Log::Err(u"Unable to set '{}' as the default printer for {}@{}, error {}", canonical, Shown(m_user),
                          Shown(m_domain), GetLastError());
    }
    return true;
}

bool CKSPrinterManager::FindPrinter(const WCHAR* printerName) {
    std::vector<CKSString> names;
    if (!EnumerateConnections(names)) {
        kes::Log::Err(u"Unable to enumerate connected printers for user {}@{}, error {}", Shown(m_user),
                      Shown(m_domain), GetLastError());
        return false;
    }
    if (names.empty()) return false;
    kes::Log::Dig(u"Looking for printer({}):", printerName);
    for (const CKSString& name : names) {
        kes::Log::Dig(u"  Found printer({})", name);
        if (_wcsicmp(name, printerName) == 0) return true;
    }
    return false;
}

bool CKSPrinterManager::DisconnectPrinters() {
    kes::TraceScope trace(u"DisconnectPrinters");
    std::vector<CKSString> names;
    if (!EnumerateConnections(names)) {
        kes::Log::Err(u"Unable to enumerate connected printers for {}@{}, error {}", Shown(m_user), Shown(m_domain),
                      GetLastError());
        // With no names the code below finds nothing to remove and returns true, so a failed
        // listing doesn't stop ConnectPrinters.
        names.clear();
    } else if (names.empty()) {
        kes::Log::Trc(u"No printers disconnected for {}@{}", Shown(m_user), Shown(m_domain));
        return true;
    }
    std::vector<CKSString> disconnect;
    {
        CKSAutoLock lock(&m_lock);
        // Walks the session's connections rather than m_connected. That list keeps old and
        // repeated names, and this way they cause no attempt to remove a connection that is gone.
        // Matches are copied out so that the removals run without the lock.
        for (const CKSString& name : names) {
            if (std::find(m_connected.begin(), m_connected.end(), name) != m_connected.end())
                disconnect.push_back(name);
            else
                kes::Log::Dig(u"Skipping printer({}), did not connect it", name);
        }
    }
    if (disconnect.empty()) {
        kes::Log::Trc(u"No printers found to disconnect for {}@{}", Shown(m_user), Shown(m_domain));
        return true;
    }
    kes::Log::Dig(u"Disconnecting printers for {}@{}", Shown(m_user), Shown(m_domain));
    int disconnected = 0;
    for (const CKSString& name : disconnect) {
        // A failure is logged and the loop goes on to the next printer.
        if (DeletePrinterConnectionW(const_cast<WCHAR*>(static_cast<const WCHAR*>(name)))) {
            ++disconnected;
            kes::Log::Trc(u"Disconnected printer({}) for {}@{}", name, Shown(m_user), Shown(m_domain));
        } else {
            kes::Log::Err(u"Unable to disconnect printer({}) for {}@{}", name, Shown(m_user), Shown(m_domain));
        }
    }
    kes::Log::Dig(u"Disconnected {} of {} printers for {}@{}", disconnected, disconnect.size(), Shown(m_user),
                  Shown(m_domain));
    return true;
}

unsigned _ConnectPrintersAsynch(void* parameters) {
    // Takes ownership at once, so the block is freed on each way out.
    std::unique_ptr<KSPrinterThreadParameters> block(static_cast<KSPrinterThreadParameters*>(parameters));
    if (!block) {
        kes::Log::Err(u"_ConnectPrintersAsynch: Invalid parameter specified");
        return 0;
    }
    unsigned result = 1;
    // An exception leaving a thread function would end the process.
    try {
        // The outcome is not used: the thread returns 1 even if no printer could be connected.
        if (block->app && block->app->m_pPrinterManager) block->app->m_pPrinterManager->ConnectPrinters(block->record);
    } catch (...) {
        kes::Log::Exp(u"CKSKestrovaDesktop::ConnectPrinters exited abnormally!");
        result = 0;
    }
    // Reached after an exception too, so the count can't stay too high. It is the thread's last
    // use of the application.
    if (block->app) --block->app->m_printerThreadsRunning;
    return result;
}

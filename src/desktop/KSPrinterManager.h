// The printer connections the session program makes for its user from the agent's printer
// settings; only those it made (or took over) are ever disconnected.
#pragma once
#include "agent/core/settings/DesktopSettingsBlock.h"
#include "platform/sync/CriticalSection.h"
#include "shared/foundation/KSString.h"

#include <list>
#include <vector>

class CKSKestrovaDesktop;

class CKSPrinterManager {
public:
    CKSPrinterManager(const win::WCHAR* user, const win::WCHAR* domain);
    ~CKSPrinterManager();
    CKSPrinterManager(const CKSPrinterManager&) = delete;
    CKSPrinterManager& operator=(const CKSPrinterManager&) = delete;

    // True when the record has no printers or at least one of them was connected.
    bool ConnectPrinters(const DesktopUserRecord& record);
    bool ConnectPrinter(const win::WCHAR* printerName, bool setAsDefault);
    // Whether the session already has a connection of that name (any case).
    bool FindPrinter(const win::WCHAR* printerName);
    // Removes the connections this program made or took over; always true.
    bool DisconnectPrinters();

    std::vector<CKSString> GetConnected();  // newest first, under the lock

private:
    // The session's printer connections (level 4 names); false when they cannot be listed.
    bool EnumerateConnections(std::vector<CKSString>& names);

    std::list<CKSString> m_connected;  // canonical names, newest first; never pruned
    win::CRITICAL_SECTION m_lock{};
    CKSString m_user;
    CKSString m_domain;
};

// What a printer thread is given; the thread frees it.
struct KSPrinterThreadParameters {
    CKSKestrovaDesktop* app = nullptr;
    DesktopUserRecord record{};
};

// The printer thread: 1 once the record's printers were handled, 0 without parameters or after
// an exception.
unsigned _ConnectPrintersAsynch(void* parameters);

/*
 * Loads the card reader's DLL at run time, binds its functions by name and watches for a card from
 * a background thread. Initialize must succeed before StartMonitor or Reconnect does anything. The
 * thread polls the reader, stores the id of a newly seen card under m_lock, then sets the card
 * event and calls the callback, after which others fetch the id with GetCardId and wipe it with
 * ClearCardId. Stopping works through m_running and the stop event together. The thread must have
 * ended before the DLL is unloaded, because it calls straight into it.
 */
#include "connect/dialogs/login/KSRFIdeasManager.h"

#include "connect/dialogs/login/KSLibraryVersion.h"
#include "platform/process/Thread.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/rt/Module.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSCriticalSectionRegistry.h"
#include "shared/foundation/KSFile.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <cstdio>
#include <cstring>
#include <string>

using namespace win;

namespace {

// Indexes of the entries the manager calls.
enum : std::size_t {
    // Each value is a position in kEntryNames, so the two must change together: USBConnect is the
    // fifth name and therefore 4.
    kUSBConnect = 4,
    kUSBDisconnect = 5,
    kGetLastLibErr = 6,
    kGetActiveID = 30,
    kGetActiveID32 = 31,
    kSetDevTypeSrch = 33,
    kGetHIDGuid = 41,
};

using SetDevTypeSrchFn = short (*)(short);
using USBConnectFn = long (*)(long*);
using USBDisconnectFn = short (*)();
using GetLastLibErrFn = long (*)();
using GetActiveIDFn = short (*)(unsigned char*, short);
using GetHIDGuidFn = short (*)(GUID*);

// Tested against the library's last error after a failed connect: with the bit set another attempt
// is made, without it the attempts end.
constexpr long kRetryBit = 0x20000;
constexpr DWORD kPollInterval = 500;
// Not a limit on stopping, only the time after which StopMonitor logs a warning and goes on
// waiting.
constexpr DWORD kStopWait = 5000;

// One presentation is reported once: set by the poll that sees a card, cleared by one without.
std::atomic<bool> g_cardPresent{false};

}  // namespace

// InitializeBindings requires all of these names, including those the manager does not call, so a
// DLL that lacks one of them is rejected. The order fixes the indexes above.
const char* const CKSRFIdeasManager::kEntryNames[kEntryCount] = {
    "GetLibVersion",   "ComConnect",      "ComConnectPort",  "ComDisconnect",   "USBConnect",
    "USBDisconnect",   "GetLastLibErr",   "ReadCfg",         "WriteCfg",        "ResetFactoryDflts",
    "GetFlags",        "SetFlags",        "GetFlags2",       "SetFlags2",       "GetFlags3",
    "SetFlags3",       "GetIDBitCnts",    "SetIDBitCnts",    "GetIDDispParms",  "SetIDDispParms",
    "GetIDDispParms2", "SetIDDispParms2", "GetIDDispParms3", "SetIDDispParms3", "GetTimeParms",
    "SetTimeParms",    "GetLEDCtrl",      "SetLEDCtrl",      "GetBprRlyCtrl",   "SetBprRlyCtrl",
    "GetActiveID",     "GetActiveID32",   "SetComSrchRange", "SetDevTypeSrch",  "rf_GetDevType",
    "GetDevCnt",       "GetActDev",       "SetActDev",       "GetLUID",         "SetLUID",
    "GetDID",          "GetHIDGuid",      "ChkAddArrival",   "ChkDelRemoval",   "GetDevName",
};

CKSRFIdeasManager::CKSRFIdeasManager(const WCHAR* installFolder) {
    KSInitializeCriticalSection(&m_lock);
    // Manual reset: once StopMonitor sets it, every wait on it returns at once until StartMonitor
    // resets it.
    m_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::u16string path = installFolder ? installFolder : u"";
    // Adds the separator only when it is missing, so "C:\Reader" and "C:\Reader\" lead to the same
    // file.
    if (path.empty() || path.back() != u'\\') path += u'\\';
    path += u"pcProxAPI.dll";
    m_libraryPath = path.c_str();
    if (!KSFileExists(m_libraryPath)) {
        m_lastError = static_cast<std::int32_t>(::win::GetLastError());
        // The empty path is the mark for "not installed" that Initialize looks for.
        m_libraryPath = u"";
        kes::Log::Inf(u"RFIdeas api not installed");
    }
}

CKSRFIdeasManager::~CKSRFIdeasManager() {
    // Comes first because the running thread uses the library, both events and the lock, all of
    // which are released below.
    StopMonitor();
    if (m_initialized) UnloadLibrary();
    if (m_cardEvent) CloseHandle(m_cardEvent);
    if (m_stopEvent) CloseHandle(m_stopEvent);
    KSDeleteCriticalSection(&m_lock);
}

long CKSRFIdeasManager::AddRef() { return ++m_references; }

long CKSRFIdeasManager::Release() {
    // The count is kept in a local because the members no longer exist after the delete.
    const long count = --m_references;
    if (count == 0) delete this;
    return count;
}

bool CKSRFIdeasManager::IsInitialized() { return m_initialized; }

// May be called again: once initialized it returns true without loading anything. On failure the
// manager stays uninitialized and a later call can try again.
bool CKSRFIdeasManager::Initialize() {
    if (m_initialized) {
        kes::Log::Wrn(u"Not initializing RFIdeas manager, already initialized");
        return true;
    }
    if (m_libraryPath.IsEmpty()) {
        kes::Log::Wrn(u"Not initializing RFIdeas manager, not istalled");
        return false;
    }
    m_library = LoadLibraryW(m_libraryPath);
    if (!m_library) {
        m_lastError = static_cast<std::int32_t>(::win::GetLastError());
        kes::Log::Err(u"Unable to load '{}', error {}", static_cast<const WCHAR*>(m_libraryPath), m_lastError.load());
        return false;
    }
    KSReadLibraryVersion(m_libraryPath, m_version, m_versionText);
    kes::Log::Inf(u"RFIdeas api installed, version: {}", static_cast<const WCHAR*>(m_versionText));

    if (!InitializeBindings()) {
        // Also clears the entries bound before the missing one, which would otherwise point into
        // an unloaded DLL.
        UnloadLibrary();
        return false;
    }
    // A zero return is only logged; the manager still counts as initialized.
    if (Entry<SetDevTypeSrchFn>(kSetDevTypeSrch)(0) == 0) {
        m_lastError = static_cast<std::int32_t>(Entry<GetLastLibErrFn>(kGetLastLibErr)());
        kes::Log::Wrn(u"RFIdeas unable to set device search type, error {}", m_lastError.load());
    }
    m_initialized = true;
    return true;
}

bool CKSRFIdeasManager::InitializeBindings() {
    kes::TraceScope trace(u"RFIdeasManager::InitializeBindings", true);
    if (!m_library) return false;
    for (std::size_t i = 0; i < kEntryCount; ++i) {
        m_entries[i] = reinterpret_cast<void*>(GetProcAddress(m_library, kEntryNames[i]));
        if (!m_entries[i]) {
            m_lastError = static_cast<std::int32_t>(::win::GetLastError());
            // Widening character by character is enough here because the entry names are plain
            // ASCII.
            const std::string name = kEntryNames[i];
            kes::Log::Err(u"Unable to bind to {}(), error {}", std::u16string(name.begin(), name.end()),
                          m_lastError.load());
            return false;
        }
    }
    kes::Log::Dig(u"Bound to RFIdeas API");
    return true;
}

void CKSRFIdeasManager::UnloadLibrary() {
    if (m_library) FreeLibrary(m_library);
    m_library = nullptr;
    for (void*& entry : m_entries) entry = nullptr;
    m_initialized = false;
}

// Drops the current connection, then makes up to three attempts with a pause after each retryable
// failure. After a false result from the attempts, m_lastError holds the library's last error.
bool CKSRFIdeasManager::Reconnect() {
    if (!m_initialized) return false;
    Entry<USBDisconnectFn>(kUSBDisconnect)();
    for (int attempt = 0; attempt < 3; ++attempt) {
        long device = 0;
        // Only the low 16 bits of the result decide: 0x10000 would count as a failure, 0x10001 as
        // a success.
        if (Entry<USBConnectFn>(kUSBConnect)(&device) & 0xFFFF) return true;
        m_lastError = static_cast<std::int32_t>(Entry<GetLastLibErrFn>(kGetLastLibErr)());
        if (!(m_lastError.load() & kRetryBit)) break;
        Sleep(100);
    }
    return false;
}

// Returns true without a second thread when one already exists. A nonzero wait keeps the caller
// here for that time, or until StopMonitor clears m_running.
bool CKSRFIdeasManager::StartMonitor(DWORD waitMilliseconds) {
    {
        CKSAutoLock lock(&m_lock);
        if (!m_initialized) return false;   // without the library there is nothing to watch
        // Auto reset, so one signal releases one waiter. It is created once and lasts until the
        // destructor, so a handle from GetCardEvent stays valid across monitor restarts.
        if (!m_cardEvent) m_cardEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (m_thread) return true;
        // Both lines must precede the thread's start: its loop ends when m_running is false, and a
        // stop event left set by an earlier StopMonitor would make its waits return at once.
        m_running = true;
        ResetEvent(m_stopEvent);
        kes::Log::Dig(u"Start monitoring RFIdeas events");
        m_thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &MonitorThreadEntry, this, 0, nullptr));
        if (!m_thread) {
            m_running = false;
            kes::Log::Err(u"Unable to start RFIdeas event monitor, error {}", ::win::GetLastError());
            return false;
        }
    }
    kes::Log::Trc(u"Started RFIdeas event monitor");
    if (waitMilliseconds > 0) {
        // The unsigned subtraction survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 it
        // still gives 32 milliseconds.
        const DWORD started = GetTickCount();
        while (m_running && GetTickCount() - started < waitMilliseconds) Sleep(50);
    }
    return true;
}

// Returns only after the thread has ended. It must not be called from OnCardDetected, which runs
// on that thread and would then wait for itself.
void CKSRFIdeasManager::StopMonitor() {
    HANDLE thread = nullptr;
    {
        CKSAutoLock lock(&m_lock);
        m_running = false;
        if (m_stopEvent) SetEvent(m_stopEvent);
        // A login dialog waiting on the event wakes; the event itself stays for the next monitor.
        if (m_cardEvent) SetEvent(m_cardEvent);
        thread = m_thread;
    }
    if (!thread) return;
    // Never waited for under the lock: the monitor takes it to store a card id.
    if (WaitForSingleObject(thread, kStopWait) == WAIT_TIMEOUT) {
        kes::Log::Wrn(u"RFIdeas monitor still running after 5 sec, waiting on");
        WaitForSingleObject(thread, INFINITE);
    }
    {
        CKSAutoLock lock(&m_lock);
        // Clearing the handle is what lets the next StartMonitor create a new thread.
        CloseHandle(m_thread);
        m_thread = nullptr;
    }
    kes::Log::Trc(u"Stopped monitoring RFIdeas events");
}

unsigned CKSRFIdeasManager::MonitorThreadEntry(void* self) {
    // An exception that left a thread's entry function would end the whole process, so it is
    // caught and logged here.
    try {
        static_cast<CKSRFIdeasManager*>(self)->MonitorThread();
    } catch (...) {
        kes::Log::Exp(u"CKSRFIdeasManager::MonitorThread exited abnormally!");
    }
    return 0;
}

void CKSRFIdeasManager::MonitorThread() {
    Entry<USBDisconnectFn>(kUSBDisconnect)();
    if (!m_entries[kGetActiveID] && !m_entries[kGetActiveID32]) {
        kes::Log::Err(u"Failed to start RFIdeas event monitor, missing necessary RFIdeas API");
        return;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        long device = 0;
        if (Entry<USBConnectFn>(kUSBConnect)(&device) & 0xFFFF) break;
        m_lastError = static_cast<std::int32_t>(Entry<GetLastLibErrFn>(kGetLastLibErr)());
        if (!(m_lastError.load() & kRetryBit)) {
            kes::Log::Err(u"Failed to start RFIdeas event monitor, error {}", m_lastError.load());
            return;
        }
        kes::Log::Dig(u"Unable to start RFIdeas event monitor, reason {}, retrying", m_lastError.load());
        // Waiting on the stop event instead of sleeping lets a stop cut the pause short.
        // StopMonitor clears m_running before it sets the event, so the polling loop below is then
        // skipped and only the disconnect remains.
        if (WaitForSingleObject(m_stopEvent, 350) == WAIT_OBJECT_0) break;
    }
    kes::Log::Trc(u"Started RFIdeas event monitoring");
    while (m_running) {
        Poll();
        WaitForSingleObject(m_stopEvent, kPollInterval);
    }
    if (Entry<USBDisconnectFn>(kUSBDisconnect)() != 1) {
        m_lastError = static_cast<std::int32_t>(Entry<GetLastLibErrFn>(kGetLastLibErr)());
        kes::Log::Err(u"RFIdeas unable to disconnect from USB port, error {}", m_lastError.load());
    }
}

void CKSRFIdeasManager::Poll() {
    unsigned char buffer[32] = {};
    // Asks for 8 bytes, enough for 64 bits. A longer card is read again into the full 32-byte
    // buffer.
    int bits = m_entries[kGetActiveID] ? Entry<GetActiveIDFn>(kGetActiveID)(buffer, 8) : 0;
    if (m_entries[kGetActiveID32] && bits > 64) bits = Entry<GetActiveIDFn>(kGetActiveID32)(buffer, 32);
    if (bits < 1) {
        // An empty reading arms the next report, so the same card counts again once it has been
        // taken away and put back.
        g_cardPresent = false;
        return;
    }
    // exchange returns the earlier value, so only the first poll that sees the card goes on; later
    // polls stop here while it stays on the reader.
    if (g_cardPresent.exchange(true)) return;
    const std::uint32_t mask = bits <= 32 ? 0xFFFFu : bits <= 40 ? 0xFFFFFu : 0xFFFFFFu;
    // The id is the whole credential of a proximity login: neither it nor the card data is logged.
    kes::Log::Dmp(u"RFIdeas data: bits({}), mask({:#010x})", bits, mask, buffer, 0);
    const CKSString id = CardIdOf(buffer, bits);
    {
        CKSAutoLock lock(&m_lock);
        m_cardId = id;
    }
    std::memset(buffer, 0, sizeof buffer);
    kes::Log::Trc(u"RFIdeas event: card found, id({})", u"***");
    // Set only after the id is stored, so a woken waiter finds it. The lock is free again by now,
    // which lets the callback call GetCardId.
    SetEvent(m_cardEvent);
    // The pointer is loaded once, so the null check and the call use the same value even if
    // SetCallback runs in between.
    if (IKSRFIdeasCallback* callback = m_callback.load()) callback->OnCardDetected();
}

// Builds a number from the first four bytes at most, lowest byte first, and keeps the low bits
// that the card's length selects. Bytes 39 30 01 00 (hex) give 0x13039: a 26-bit card keeps 0x3039
// and yields "12345", a 37-bit card keeps all of it and yields "77881".
CKSString CKSRFIdeasManager::CardIdOf(const unsigned char* data, int bits) {
    const int bytes = (bits + 7) / 8;
    std::uint32_t raw = 0;
    for (int i = 0; i < bytes && i < 4; ++i) raw |= static_cast<std::uint32_t>(data[i]) << (8 * i);
    const std::uint32_t mask = bits <= 32 ? 0xFFFFu : bits <= 40 ? 0xFFFFFu : 0xFFFFFFu;
    const std::string text = std::to_string(static_cast<long>(raw & mask));
    return CKSString(std::u16string(text.begin(), text.end()).c_str());
}

CKSString CKSRFIdeasManager::GetCardId() {
    CKSAutoLock lock(&m_lock);
    // Builds the result from the characters while the lock is held, so Poll cannot replace the id
    // halfway through.
    return static_cast<const WCHAR*>(m_cardId);
}

void CKSRFIdeasManager::ClearCardId() {
    CKSAutoLock lock(&m_lock);
    m_cardId.SecureEmpty();
}

// Null until StartMonitor has first created the event. The manager owns the handle and closes it,
// so callers must not. A signal does not prove that a card was seen, because StopMonitor sets the
// event too.
HANDLE CKSRFIdeasManager::GetCardEvent() {
    CKSAutoLock lock(&m_lock);
    return m_cardEvent;
}

// The callback runs on the monitor thread and is not owned here; null turns it off.
void CKSRFIdeasManager::SetCallback(IKSRFIdeasCallback* callback) { m_callback = callback; }

bool CKSRFIdeasManager::GetHIDGuid(GUID& guid) {
    // The entry is null before a successful Initialize and after an unload; guid is then left
    // untouched.
    if (!m_entries[kGetHIDGuid]) return false;
    return Entry<GetHIDGuidFn>(kGetHIDGuid)(&guid) != 0;
}

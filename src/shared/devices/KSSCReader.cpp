/*
 * Finds known PKCS #11 libraries on disk, loads them, follows the state of the smart-card readers
 * and collects the subjects of the certificates on a card. The constructor fills the module map
 * once, and StartMonitor and RestartMonitor load or reload what it holds. A monitor thread blocks
 * inside the smart-card service and turns changes of reader state into callbacks. Other threads
 * steer it through two atomic flags and one shared context handle guarded by the lock: they set a
 * flag, then release the context, which is what ends the blocked wait. The certificate methods
 * work on the loaded modules and need no monitor thread, but they do need an earlier load.
 */
#include "shared/devices/KSSCReader.h"

#include "platform/file/File.h"
#include "platform/file/KnownFolders.h"
#include "platform/process/Thread.h"
#include "platform/registry/Registry.h"
#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "shared/devices/KSPkcs11Token.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <cstring>
#include <exception>
#include <vector>

using namespace win;

namespace {

// One candidate library. A row without a key is looked for in the system folder and nowhere else;
// with a key, the registry is the second place to look.
struct ModuleRow {
    const WCHAR* file;
    const WCHAR* key;    // under HKEY_LOCAL_MACHINE, or none
    const WCHAR* value;  // a string value holding the library's full path
};

// Row order matters where a file name repeats, because FindModules skips a name it has already
// recorded. For example, acpkcs211.dll has two rows with different keys, and the second key is
// read just when the first row recorded nothing.
const ModuleRow kModuleTable[] = {
    {u"aetpkss1.dll", u"SOFTWARE\\A.E.T. Europe B.V.\\SafeSign\\2.0\\Files", u"aetpkss1.dll"},
    {u"incryptoki2.dll", u"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\SysGillo Cryptographic Service Provider",
     u"Pkcs11Lib"},
    {u"acospkcs11.dll", nullptr, nullptr},
    {u"k1pk112.dll", u"SOFTWARE\\Rainbow Technologies\\iKey\\iKey Components\\iKey Cryptographic Services\\iKey 1000 Cryptoki",
     u"Path"},
    {u"acpkcs211.dll", u"SOFTWARE\\GSC\\Cryptography\\PKCS#11\\ActivCard", u"PKCS#11DLL"},
    {u"acpkcs211.dll", u"SOFTWARE\\GSC\\Cryptography\\PKCS#11\\ActivIdentity", u"PKCS#11DLL"},
    {u"IASxltCk.dll", u"SOFTWARE\\Gemalto\\Cryptography\\Pkcs11\\IASMultiplexer", u"RouterLibs"},
    {u"smaoscki.dll", nullptr, nullptr}, {u"bit4opki.dll", nullptr, nullptr}, {u"bit4ipki.dll", nullptr, nullptr},
    {u"aetpksse.dll", nullptr, nullptr}, {u"aetpkssw.dll", nullptr, nullptr}, {u"etpkcs11.dll", nullptr, nullptr},
    {u"sadaptor.dll", nullptr, nullptr}, {u"psepkcs11.dll", nullptr, nullptr}, {u"asepkcs.dll", nullptr, nullptr},
    {u"asignp11.dll", nullptr, nullptr}, {u"pkcs11.dll", nullptr, nullptr}, {u"dspkcs.dll", nullptr, nullptr},
    {u"EP1PK111.DLL", nullptr, nullptr}, {u"ep2pk11.dll", nullptr, nullptr}, {u"ngp11v211.dll", nullptr, nullptr},
    {u"ShuttleCsp11_3003.dll", nullptr, nullptr}, {u"w32pk2ig.dll", nullptr, nullptr},
    {u"pk2priv.dll", nullptr, nullptr}, {u"cryptoki.dll", nullptr, nullptr}, {u"CccSigIT.dll", nullptr, nullptr},
    {u"csspkcs11.dll", nullptr, nullptr}, {u"ibmpkcss.dll", nullptr, nullptr}, {u"w32pk2ig.dll", nullptr, nullptr},
    {u"softokn3.dll", nullptr, nullptr}, {u"cknfast.dll", nullptr, nullptr}, {u"nxpkcs11.dll", nullptr, nullptr},
    {u"micardoPKCS11.dll", nullptr, nullptr}, {u"iveacryptoki.dll", nullptr, nullptr},
    {u"Cryptoki22.dll", nullptr, nullptr}, {u"dkck201.dll", nullptr, nullptr}, {u"k1pk112.dll", nullptr, nullptr},
    {u"dkck232.dll", nullptr, nullptr}, {u"p11card.dll", nullptr, nullptr}, {u"acpkcs.dll", nullptr, nullptr},
    {u"slbck.dll", nullptr, nullptr}, {u"SetTokI.dll", nullptr, nullptr}, {u"siecap11.dll", nullptr, nullptr},
    {u"eTpkcs11.dll", nullptr, nullptr}, {u"smartp11.dll", nullptr, nullptr}, {u"SpyPK11.dll", nullptr, nullptr},
    {u"pkcs201n.dll", nullptr, nullptr}, {u"fort32.dll", nullptr, nullptr}, {u"3gp11csp.dll", nullptr, nullptr},
    {u"0.dll", nullptr, nullptr},
};
// Adding or removing a row means changing this number too, or the build stops here.
static_assert(std::size(kModuleTable) == 51);

constexpr DWORD kErrorBusy = 170;  // ERROR_BUSY: the old monitor thread has not ended

// Only asks for the attributes, so nothing is opened. On failure the last error is left set, and
// callers log it.
bool FileExists(const WCHAR* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

// A string value of at most MAX_PATH characters, read in the given view.
bool ReadPathValue(const WCHAR* keyName, const WCHAR* valueName, REGSAM view, std::u16string& path) {
    // With view 0 the key is opened in the process's default registry view. On each failure path
    // the caller's path is left as it was.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyName, 0, KEY_READ | view, &key) != ERROR_SUCCESS) return false;
    WCHAR buffer[MAX_PATH + 1] = {};
    DWORD type = 0;
    // The size is in bytes and leaves out the last element of the buffer, which stays free for the
    // terminator written below.
    DWORD size = MAX_PATH * sizeof(WCHAR);
    LSTATUS status = RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    // Registry strings may be stored without a terminator, so one is added. If 40 bytes were read,
    // element 20 is set to zero; a full read of 520 bytes gives index 260, the spare last element.
    // When the data already ends in a zero, the extra one lands behind it and changes nothing.
    buffer[size / sizeof(WCHAR) < MAX_PATH ? size / sizeof(WCHAR) : MAX_PATH] = 0;
    path = buffer;
    return true;
}

// Returns the folder with a trailing backslash, ready for a file name to be appended, or an empty
// string on failure, which FindModules takes as a sign to skip the system folder.
std::u16string SystemFolder() {
    WCHAR buffer[MAX_PATH + 1] = {};
    UINT length = GetSystemDirectoryW(buffer, MAX_PATH + 1);
    // Zero means the call failed. A buffer that is too small yields the required size instead of
    // the copied length, and that is above MAX_PATH too.
    if (length == 0 || length > MAX_PATH) return std::u16string();
    return std::u16string(buffer, length) + u"\\";
}

// Holds the critical section for a scope, so early returns and exceptions leave it as well.
// Copying is disabled because a second destructor would leave the section twice. The same thread
// may enter again while it holds it.
class Locked {
public:
    explicit Locked(CRITICAL_SECTION& lock) : m_lock(lock) { EnterCriticalSection(&m_lock); }
    ~Locked() { LeaveCriticalSection(&m_lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    CRITICAL_SECTION& m_lock;
};

// Counts the strings in a block where each ends in a zero and an empty one ends the block: "A",
// "B" and the empty string give 2. Null gives 0.
DWORD CountNames(const WCHAR* multiString) {
    DWORD count = 0;
    for (const WCHAR* p = multiString; p && *p; p += std::char_traits<WCHAR>::length(p) + 1) ++count;
    return count;
}

// Compares position by position, so the same attributes in another order count as different.
bool SamePairs(const CKSList<CKSNamedValue>& a, const CKSList<CKSNamedValue>& b) {
    if (a.GetCount() != b.GetCount()) return false;
    POSITION pa = a.GetHeadPosition();
    POSITION pb = b.GetHeadPosition();
    while (pa && pb) {
        const CKSNamedValue& x = a.GetNext(pa);
        const CKSNamedValue& y = b.GetNext(pb);
        if (!(x.m_name == y.m_name) || !(x.m_value == y.m_value)) return false;
    }
    return true;
}

}  // namespace

// The lock must exist before any method that enters it can run. No library is loaded here; the
// search only records paths.
CKSSCReader::CKSSCReader() {
    InitializeCriticalSection(&m_lock);
    FindModules();
}

// Tries the system folder first and the registry second for each row, and records a path only
// after the file was seen on disk. Entries stay unloaded until ReloadModules runs.
void CKSSCReader::FindModules() {
    const std::u16string system = SystemFolder();
    for (const ModuleRow& row : kModuleTable) {
        if (m_modules.count(row.file)) continue;
        std::u16string path = system + row.file;
        if (!system.empty() && FileExists(path.c_str())) {
            KSPKCS11MODULE& entry = m_modules[row.file];
            entry.m_path = path;
            entry.m_module = nullptr;
            entry.m_functions = nullptr;
            kes::Log::Dig(u"Found PKCS module({})", path);
            continue;
        }
        if (!row.key) continue;
        bool wow64 = false;
        if (!ReadPathValue(row.key, row.value, 0, path)) {
            // The registry has one view here, so this read finds what the first one did not.
            if (!ReadPathValue(row.key, row.value, KEY_WOW64_32KEY, path)) continue;
            wow64 = true;
        }
        // A registry value can outlive the library it names, so the path is checked before it is
        // recorded.
        if (!FileExists(path.c_str())) {
            kes::Log::Wrn(u"Unable to access '{}', error {}", path, GetLastError());
            continue;
        }
        if (wow64) {
            kes::Log::Dig(u"Found 32-bit PKCS module({}), not supported", path);
            continue;
        }
        // The handle and the function list of a new entry start as null through the member
        // initialisers.
        KSPKCS11MODULE& entry = m_modules[row.file];
        entry.m_path = path;
        kes::Log::Dig(u"Found PKCS module({})", path);
    }
}

// Teardown order matters: threads end first, since they use the lock, the event and the callback;
// then the event, the context and the libraries go, and the lock is deleted after its last use in
// ReleaseContext. The waits have no time limit, so the object must not be destroyed from a
// callback on the monitor thread, which would then wait for itself.
CKSSCReader::~CKSSCReader() {
    // A thread past StopMonitor's wait still uses this object.
    if (m_lingering) {
        WaitForSingleObject(m_lingering, INFINITE);
        CloseHandle(m_lingering);
    }
    // Still set only if StopMonitor was not called after the last start, as that method clears it.
    // The flag goes up before the release so that the thread reads its broken wait as a stop and
    // not as an error.
    if (m_thread) {
        m_stop = true;
        ReleaseContext();
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
    }
    if (m_cardInserted) CloseHandle(m_cardInserted);
    ReleaseContext();
    for (auto& [name, module] : m_modules) {
        if (module.m_module) UnloadPkcs11Module(module.m_module, module.m_functions);
        module.m_module = nullptr;
        module.m_functions = nullptr;
    }
    DeleteCriticalSection(&m_lock);
    delete[] m_readers;
}

// Yields a function list that is ready for use together with its library handle, or null for both.
// Each failing step after LoadLibraryW frees the library again, so the caller has nothing to clean
// up. On success the caller owns the handle and returns it through UnloadPkcs11Module.
CK_FUNCTION_LIST_PTR CKSSCReader::LoadPkcs11Module(const CKSString& path, HMODULE& module) {
    module = nullptr;
    if (!FileExists(path)) {
        kes::Log::Err(u"Unable to find PKCS #11 module '{}', error {}", path, GetLastError());
        return nullptr;
    }
    HMODULE library = LoadLibraryW(path);
    if (!library) {
        kes::Log::Err(u"Unable to load PKCS #11 module '{}', error {}", path, GetLastError());
        return nullptr;
    }
    // This is the one export looked up by name; the other PKCS #11 functions are reached through
    // the list it returns.
    auto getFunctionList = ProcCast<CK_C_GetFunctionList>(GetProcAddress(library, "C_GetFunctionList"));
    if (!getFunctionList) {
        kes::Log::Err(u"C_GetFunctionList PKCS #11 api missing, error {}", GetLastError());
        FreeLibrary(library);
        return nullptr;
    }
    CK_FUNCTION_LIST_PTR functions = nullptr;
    CK_RV rv = getFunctionList(&functions);
    if (rv != CKR_OK || !functions) {
        kes::Log::Err(u"Unable to get PKCS #11 function list, error {}", rv);
        FreeLibrary(library);
        return nullptr;
    }
    CK_C_INITIALIZE_ARGS arguments{};
    // Tells the library that several threads may call it and that it may use the system's own
    // locks.
    arguments.flags = CKF_OS_LOCKING_OK;
    rv = functions->C_Initialize(&arguments);
    if (rv != CKR_OK) {
        kes::Log::Err(u"Unable to initialize PKCS #11 provider, error {}", rv);
        FreeLibrary(library);
        return nullptr;
    }
    module = library;
    return functions;
}

void CKSSCReader::UnloadPkcs11Module(HMODULE module, CK_FUNCTION_LIST_PTR functions) {
    // Has to come before FreeLibrary, because the function list and its code live inside the
    // library. Either argument may be null.
    if (functions) functions->C_Finalize(nullptr);
    if (module) FreeLibrary(module);
}

// Unloads and loads each module in turn. A module that fails to load keeps its map entry with null
// pointers and is tried again at the next reload. Function lists and sessions obtained before this
// call are no longer valid after it.
void CKSSCReader::ReloadModules() {
    for (auto& [name, module] : m_modules) {
        if (module.m_module) UnloadPkcs11Module(module.m_module, module.m_functions);
        module.m_module = nullptr;
        module.m_functions = nullptr;
        HMODULE handle = nullptr;
        module.m_functions = LoadPkcs11Module(module.m_path, handle);
        module.m_module = handle;
    }
}

// Can be called while the monitor runs: the context, the event and the thread are then kept, and
// just the modules are loaded anew. With no modules or no readers it returns false and starts no
// thread.
bool CKSSCReader::StartMonitor() {
    kes::Log::Trc(u"Starting SC monitor");
    if (m_modules.empty()) {
        kes::Log::Wrn(u"No PKCS #11 providers found");
        return false;
    }
    {
        // Held just for the context, so that the slow work below, such as loading libraries, does
        // not block other users of the lock.
        Locked guard(m_lock);
        if (!m_context) {
            LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_context);
            if (rv != SCARD_S_SUCCESS) {
                // Zero stands for "no context" throughout the class, so a failed call must not
                // leave anything else here.
                m_context = 0;
                if (rv == SCARD_E_NO_SERVICE)
                    kes::Log::Dig(u"SC resource manager is not running");
                else
                    kes::Log::Err(u"Unable to establish SC context, error {}", rv);
                return false;
            }
        }
    }
    // An existing reader list is reused. The count starts at zero because GetReaderList adds to
    // it.
    if (!m_readers) {
        DWORD count = 0;
        if (GetReaderList(m_readers, count)) m_readerCount = count;
    }
    if (!m_readers || m_readerCount == 0) {
        ReleaseContext();
        return false;
    }
    // Done before the thread is created, so the modules have been loaded by the time it can report
    // a card.
    ReloadModules();
    // Auto-reset and initially not signalled: one SetEvent releases one waiter. After a stop that
    // timed out the old event is still open and is used again.
    if (!m_cardInserted) m_cardInserted = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_thread) {
        // A thread that outlived the last stop must end before the flags are reset for a new one.
        if (m_lingering) {
            if (WaitForSingleObject(m_lingering, kStopWait) != WAIT_OBJECT_0) {
                ReleaseContext();
                kes::Log::Err(u"Unable to start SC event monitor thread, error {}", kErrorBusy);
                return false;
            }
            CloseHandle(m_lingering);
            m_lingering = nullptr;
        }
        m_stop = false;
        m_restart = false;
        m_thread = CreateThread(nullptr, 0, &CKSSCReader::_MonitorSmartCardEvents, this, 0, nullptr);
        if (!m_thread) {
            // Read first, since the calls inside ReleaseContext may overwrite the last error.
            DWORD error = GetLastError();
            ReleaseContext();
            kes::Log::Err(u"Unable to start SC event monitor thread, error {}", error);
            return false;
        }
    }
    kes::Log::Trc(u"SC monitor started");
    return true;
}

// Waits at most kStopWait milliseconds, here 5 seconds, for the thread. If it has not ended by
// then, for example because a callback is still running, its handle moves to m_lingering and the
// event stays open.
void CKSSCReader::StopMonitor() {
    kes::Log::Trc(u"Stopping SC monitor");
    // Must precede the release: the thread tests this flag as soon as its wait returns.
    m_stop = true;
    ReleaseContext();
    bool ended = true;
    if (m_thread) {
        if (WaitForSingleObject(m_thread, kStopWait) == WAIT_OBJECT_0) {
            CloseHandle(m_thread);
        } else {
            ended = false;
            if (m_lingering) CloseHandle(m_lingering);  // an older one; the newer ends after it
            m_lingering = m_thread;
        }
        m_thread = nullptr;
    }
    // The thread signals the event; it is closed only once no thread can.
    if (ended && m_cardInserted) {
        CloseHandle(m_cardInserted);
        m_cardInserted = nullptr;
    }
}

// Keeps the running thread and swaps the context beneath it. The release ends the thread's wait,
// WaitSmartCardEvent returns on seeing m_restart, and MonitorSmartCardEvents then creates the new
// context. Without a thread this is a plain start, whose result is only visible in the log.
void CKSSCReader::RestartMonitor() {
    if (!m_thread) {
        StartMonitor();
        return;
    }
    kes::Log::Trc(u"Restarting SC monitor");
    ReloadModules();
    // Flag and release under one lock: the monitor makes its new context under the same lock once
    // it sees the flag, so the release cannot hit the new context instead of the old one.
    Locked guard(m_lock);
    m_restart = true;
    if (m_context) {
        SCardReleaseContext(m_context);
        m_context = 0;
    }
}

// Clearing the handle makes a second call do nothing. StopMonitor and the destructor rely on the
// release to end a status call that is blocking in the monitor thread.
void CKSSCReader::ReleaseContext() {
    Locked guard(m_lock);
    if (m_context) {
        SCardReleaseContext(m_context);
        m_context = 0;
    }
}

// Uses a short-lived context of its own, so it works without a monitor and takes no lock. The
// caller passes null or an array from new[] in the list, because the old one is deleted here, and
// a count that already has a meaningful start value.
bool CKSSCReader::GetReaderList(WCHAR*& list, DWORD& count) {
    SCARDCONTEXT context = 0;
    try {
        LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
        if (rv != SCARD_S_SUCCESS) {
            if (rv == SCARD_E_NO_SERVICE)
                kes::Log::Dig(u"The SC resource manager is not running");
            else
                kes::Log::Err(u"Unable to establish SC context, error {}", rv);
            return false;
        }
        // Releases the context on each way out from here on, exceptions included. It is declared
        // after the check above, so a context that was never established is not released.
        struct Release {
            SCARDCONTEXT context;
            ~Release() { SCardReleaseContext(context); }
        } release{context};
        DWORD size = 0;
        // Without a buffer the call only reports the needed size in characters, which the second
        // call then fills.
        rv = SCardListReadersW(context, nullptr, nullptr, &size);
        // A machine without readers is an ordinary case, so it is traced and not logged as an
        // error. The list and the count keep their old values.
        if (rv == SCARD_E_NO_READERS_AVAILABLE) {
            kes::Log::Trc(u"No SC readers found");
            return false;
        }
        if (rv != SCARD_S_SUCCESS || size == 0) {
            kes::Log::Err(u"Unable to get SC reader list buffer length, error {}", rv);
            return false;
        }
        delete[] list;
        list = new WCHAR[size];
        rv = SCardListReadersW(context, nullptr, list, &size);
        if (rv != SCARD_S_SUCCESS) {
            kes::Log::Err(u"Unable to get list of SC readers, size {}, error {}", size, rv);
            delete[] list;
            list = nullptr;
            return false;
        }
        count += CountNames(list);
        return true;
    } catch (...) {
        kes::Log::Err(u"Exception trying to get SC reader list");
        return false;
    }
}

// Asks the service afresh and leaves the cached list alone.
bool CKSSCReader::HasReaders() {
    WCHAR* list = nullptr;
    DWORD count = 0;
    bool ok = GetReaderList(list, count);
    delete[] list;
    return ok && count > 0;
}

// Compares the current readers with the cached list and then makes the current list the cache. If
// the list cannot be read, which includes having no readers, the cache stays and the result is
// false.
bool CKSSCReader::IsReaderCacheChanged() {
    kes::TraceScope trace(u"IsReaderCacheChanged", true);
    WCHAR* list = nullptr;
    DWORD count = 0;
    if (!GetReaderList(list, count)) {
        delete[] list;
        return false;
    }
    // Order is ignored. With "A", "B" cached, a new list "B", "A" is no change; "A", "C" has the
    // same count, but "C" is not found in the cache, so it is one.
    bool changed = count != m_readerCount;
    if (!changed) {
        for (const WCHAR* name = list; name && *name && !changed; name += std::char_traits<WCHAR>::length(name) + 1) {
            bool present = false;
            for (const WCHAR* old = m_readers; old && *old; old += std::char_traits<WCHAR>::length(old) + 1)
                if (std::u16string_view(old) == std::u16string_view(name)) present = true;
            changed = !present;
        }
    }
    // The new array replaces the old one even when nothing changed, and ownership passes to
    // m_readers, so the local list must not be freed.
    delete[] m_readers;
    m_readers = list;
    m_readerCount = count;
    if (changed) kes::Log::Dig(u"Reader cache changed, count {}", count);
    return changed;
}

// Stops at the first module that sees a token. The separate output lets a caller tell "no card"
// from "no module that could find one".
bool CKSSCReader::IsCardInserted(bool& haveModules) {
    haveModules = !m_modules.empty();
    for (auto& [name, module] : m_modules) {
        // Cleared for each module, so that a non-zero value below comes from this module's search
        // and not from an earlier call.
        SetLastError(0);
        CKSPkcs11Token token(module.m_functions);
        if (token.GetFirstTokenSlot() != CKSPkcs11Token::kNoSlot) return true;
        if (GetLastError() != 0)
            kes::Log::Err(u"Pksc #11 module({}) card not found, error {}", module.m_path, GetLastError());
    }
    return false;
}

// Lists each distinct subject once across all modules, with ids counting up from 100. Subjects A,
// A, B give A the id 100 and B the id 101, since the counter only moves when an entry is added.
// The previous content of the list is dropped first, and the result is false if it ends up empty.
bool CKSSCReader::EnumCertificates(CKSList<_KSCertificate>& certificates) {
    certificates.RemoveAll();
    int nextId = 100;
    for (auto& [name, module] : m_modules) {
        CKSPkcs11Token token(module.m_functions);
        CK_SLOT_ID slot = token.GetFirstTokenSlot();
        if (slot == CKSPkcs11Token::kNoSlot) {
            kes::Log::Trc(u"No valid tokens found, using pksc #11 module: {}", module.m_path);
            continue;
        }
        // Moves on to the next slot only if the session or the certificate search fails; the first
        // slot that passes both ends the loop.
        for (; slot != CKSPkcs11Token::kNoSlot; slot = token.GetNextTokenSlot()) {
            CK_SESSION_HANDLE session = token.OpenSession(slot);
            if (!session) {
                kes::Log::Dig(u"Unable to open session for slot id({})", slot);
                continue;
            }
            kes::Log::Trc(u"Using pksc #11 module: {}", module.m_path);
            CK_OBJECT_HANDLE objects[CKSPkcs11Token::kMaxCertificates] = {};
            CK_ULONG count = 0;
            if (!token.FindCertificates(session, count, objects, CKSPkcs11Token::kMaxCertificates)) {
                // The session is closed here as well, because this path skips the close at the end
                // of the loop body.
                token.CloseSession(session);
                continue;
            }
            kes::Log::Trc(u"Found {} certificates", count);
            for (CK_ULONG i = 0; i < count; ++i) {
                CKSList<CKSNamedValue> pairs;
                if (!token.GetCertificateSubject(session, objects[i], pairs)) continue;
                // Runs before the comparison, so what it adds to the pairs takes part in it. The
                // result is not tested: a failure here does not drop the certificate.
                token.GetNTPrincipalName(session, objects[i], pairs);
                if (pairs.IsEmpty()) continue;
                bool known = false;
                // The loop has no step part because GetNext moves the position forward itself.
                for (POSITION p = certificates.GetHeadPosition(); p && !known;)
                    known = SamePairs(certificates.GetNext(p).m_subject, pairs);
                if (known) continue;
                _KSCertificate entry;
                entry.m_id = nextId++;
                entry.m_subject = pairs;
                certificates.AddTail(entry);
            }
            token.CloseSession(session);
            break;  // one slot with a token per module
        }
    }
    return !certificates.IsEmpty();
}

// Decodes bytes the caller already has, so the token object gets no function list and no card is
// needed. The id is fixed at 100, the first one EnumCertificates hands out. On failure the
// certificate is not touched.
bool CKSSCReader::DecodeSubject(const BYTE* data, int length, _KSCertificate& certificate) {
    CKSPkcs11Token token(nullptr);
    CKSList<CKSNamedValue> pairs;
    if (!token.DecodeAsnNode(data, length, pairs)) return false;
    certificate.m_id = 100;
    certificate.m_subject = pairs;
    return true;
}

// Thread entry point; the argument is the reader object. An exception must not leave a thread
// procedure, as that would end the process. The exit code is 1 after a requested stop and 0 after
// a failure.
DWORD CKSSCReader::_MonitorSmartCardEvents(LPVOID self) {
    try {
        return static_cast<CKSSCReader*>(self)->MonitorSmartCardEvents() ? 1 : 0;
    } catch (...) {
        kes::Log::Exp(u"CKSSCReader::_MonitorSmartCardEvents exited abnormally!");
        return 0;
    }
}

// Repeats wait and dispatch until a stop is requested or something fails. Callbacks run on this
// thread, so the next wait begins only after they return.
bool CKSSCReader::MonitorSmartCardEvents() {
    for (;;) {
        if (m_stop) return true;
        // 1 means nothing to report, 0 a card taken out and 2 a card put in.
        int event = 1;
        bool ok = WaitSmartCardEvent(event);
        // Tested before the result, so that a wait broken off by a stop is not logged as an error.
        if (m_stop) return true;
        if (!ok) {
            ReleaseContext();
            kes::Log::Err(u"Unable to wait for SC event");
            return false;
        }
        if (m_restart) {
            m_restart = false;
            Locked guard(m_lock);
            LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_context);
            if (rv != SCARD_S_SUCCESS) {
                m_context = 0;
                kes::Log::Err(u"Unable to create SC context on reset, error {}", rv);
                return false;
            }
            // Starts over with the new context; the event value of the broken wait is dropped.
            continue;
        }
        if (event == 0) {
            if (m_callback) m_callback->OnCardRemoved();
        } else if (event == 2) {
            // The event is signalled only if the callback returns false, so a callback that
            // returns true keeps waiters on the event asleep.
            if (m_callback && !m_callback->OnCardInserted() && m_cardInserted) SetEvent(m_cardInserted);
        }
    }
}

// Takes a first picture of all watched readers, then blocks until one of them gains or loses a
// card. Returns true with 0 or 2 for a card event, true with 1 if a stop or restart cut the wait
// short, and false on an error from the service.
bool CKSSCReader::WaitSmartCardEvent(int& event) {
    for (int attempt = 1;; ++attempt) {
        kes::Log::Dig(u"Wait for SC event attempt {}", attempt);
        // Only a caught exception leads to another round, since the other paths return. The fourth
        // round gives up.
        if (attempt > 3) return false;
        std::vector<SCARD_READERSTATEW> states;
        LPWSTR readers = nullptr;
        SCARDCONTEXT context = 0;
        // Holds references because both values are set later. The service allocated the names, so
        // they go back through SCardFreeMemory, at the end of each attempt.
        struct FreeList {
            SCARDCONTEXT& context;
            LPWSTR& readers;
            ~FreeList() {
                if (readers) SCardFreeMemory(context, readers);
            }
        } freeList{context, readers};
        try {
            {
                // Keeps the context from being released between the check, the listing and the
                // first status call. None of these waits for a card, so the lock is not held for
                // long.
                Locked guard(m_lock);
                context = m_context;
                if (!m_context || m_restart || m_stop) {
                    kes::Log::Dig(u"Done with SC event wait at start");
                    return true;
                }
                // Makes the service allocate the buffer and store its address in readers, which is
                // why a pointer to the pointer is passed under a cast.
                DWORD size = SCARD_AUTOALLOCATE;
                LONG rv = SCardListReadersW(m_context, nullptr, reinterpret_cast<LPWSTR>(&readers), &size);
                if (rv != SCARD_S_SUCCESS) {
                    readers = nullptr;
                    kes::Log::Err(u"Unable to get SC reader list, error {}", rv);
                    return false;
                }
                // Watches at most kWatchedReaders readers, the first 10 in the list. The states
                // keep pointers into the names, so the buffer has to outlive them.
                for (LPCWSTR name = readers; *name && states.size() < static_cast<std::size_t>(kWatchedReaders);
                     name += std::char_traits<WCHAR>::length(name) + 1) {
                    SCARD_READERSTATEW state{};
                    state.szReader = name;
                    state.dwCurrentState = SCARD_STATE_UNAWARE;
                    states.push_back(state);
                }
                // With a timeout of 0 and the state given as unaware, the call returns at once
                // with the present state of each reader. That becomes the baseline, so a card
                // already inserted is not reported as new.
                rv = SCardGetStatusChangeW(m_context, 0, states.data(), static_cast<DWORD>(states.size()));
                if (rv != SCARD_S_SUCCESS) {
                    kes::Log::Err(u"Unable to get SC status change, error {}", rv);
                    return false;
                }
                for (SCARD_READERSTATEW& state : states) state.dwCurrentState = state.dwEventState;
            }
            if (m_restart || m_stop) return true;
            event = 1;
            while (event == 1 && !states.empty()) {
                SCARDCONTEXT current = 0;
                {
                    // Only the copy is made under the lock. Holding it during the endless wait
                    // below would keep ReleaseContext from ever getting in to end that wait.
                    Locked guard(m_lock);
                    current = m_context;
                }
                LONG rv = current ? SCardGetStatusChangeW(current, INFINITE, states.data(),
                                                          static_cast<DWORD>(states.size()))
                                  : SCARD_E_INVALID_HANDLE;
                // Comes before the error check, because a stop or restart releases the context and
                // the call then fails on purpose.
                if (m_restart || m_stop) return true;
                if (rv != SCARD_S_SUCCESS) {
                    kes::Log::Dig(u"SCardGetStatusChange error {}", rv);
                    return false;
                }
                for (SCARD_READERSTATEW& state : states) {
                    const DWORD before = state.dwCurrentState;
                    const DWORD now = state.dwEventState;
                    if (before != now) {
                        // Looks only at the card bits. Present to empty gives 0 and empty to
                        // present gives 2; another change, such as a card coming into use, leaves
                        // 1 and the wait goes on. If several readers change at once, the last one
                        // in the list decides.
                        if ((before & SCARD_STATE_PRESENT) && (now & SCARD_STATE_EMPTY)) event = 0;
                        if ((before & SCARD_STATE_EMPTY) && (now & SCARD_STATE_PRESENT)) event = 2;
                    }
                    // Carried over so that the next call blocks until something differs from this
                    // state, instead of returning at once for the same change.
                    state.dwCurrentState = now;
                }
            }
            return true;
        } catch (const std::exception&) {
            // When the context is gone or a flag is set, trying again makes no sense, so the
            // caller gets a normal return and checks the flags itself.
            if (!m_context || m_restart || m_stop) {
                kes::Log::Dig(u"Done with SC event wait");
                return true;
            }
            kes::Log::Err(u"WaitSmartCardEvent exception, hSC({}), resetting({}), done({}), restarting wait",
                          m_context, m_restart ? u"true" : u"false", m_stop ? u"true" : u"false");
        }
    }
}

/*
 * Reads and writes one program's settings through the registry key its base class opens, keeping
 * copies in members. Construction loads the installation folder first, then the log path that
 * builds on it, then the log values and the broker list. The log getters go back to the registry
 * at each call, while the broker list and component paths are served from memory once read. The
 * broker methods share m_lock; the other methods do not take it. Text under the program's own key
 * is read through ReadText.
 */
#include "shared/foundation/KSConfig.h"

#include "platform/com/Com.h"
#include "platform/com/Uuid.h"
#include "platform/registry/Registry.h"
#include "platform/sysinfo/Version.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSCriticalSectionRegistry.h"
#include "shared/foundation/KSFile.h"
#include "shared/foundation/KSSystem.h"

#include <vector>

using namespace win;

namespace {

constexpr const WCHAR* kDefaultLogFileName = u"Kestrova.log";
constexpr const WCHAR* kDefaultShortName = u"Kes";
// The text limits leave out the terminator: ReadText adds one, so 259 means a buffer of 260 code
// units.
constexpr int kPathText = 259;
constexpr int kAddressText = 4095;
constexpr int kGuidText = 1023;
constexpr DWORD kMaxFilesToKeep = 250;
constexpr DWORD kMaxBackupTime = 2359;
constexpr DWORD kTraceLevelAlways = 0x8000;

// The Windows password provider: the one from Windows 8 on, and the one before.
constexpr GUID kPasswordProvider = {0x60B78E88, 0xEAD8, 0x445C, {0x9C, 0xFD, 0x0B, 0x87, 0xF7, 0x4E, 0xA6, 0xCD}};
constexpr GUID kLegacyPasswordProvider = {0x6F45DC1E, 0x5384, 0x457A, {0xBC, 0x13, 0x2C, 0xD8, 0x1B, 0x0D, 0x28, 0xED}};
// Our own credential provider, which must never wrap itself.
constexpr GUID kOwnProvider = {0xFBB84E18, 0x4558, 0x4834, {0x9B, 0x97, 0x36, 0x73, 0xE3, 0x07, 0xBD, 0x90}};

// Empty text gives false, so a caller that appends a backslash on false turns empty text into the
// root folder unless it tests for empty first.
bool EndsWithBackslash(const CKSString& text) {
    return !text.IsEmpty() && text.GetAt(text.GetLength() - 1) == u'\\';
}

// The drive and directory parts of a path, as the C run time splits it: everything up to
// and including its last separator, else just the drive.
CKSString DriveAndDirectory(const CKSString& path) {
    // Searching from the end finds the last separator: "C:\Logs\a.log" gives "C:\Logs\", and a
    // path that already ends in a backslash comes back whole.
    for (int i = path.GetLength() - 1; i >= 0; --i) {
        const WCHAR c = path.GetAt(i);
        if (c == u'\\' || c == u'/') return path.Left(i + 1);
    }
    // With no separator only a drive can remain: "C:a.log" gives "C:".
    if (path.GetLength() >= 2 && path.GetAt(1) == u':') return path.Left(2);
    return CKSString();
}

}  // namespace

// The base class opens the key before anything here runs, so the body can already read values.
// Both trace members start from the parameter, not from each other, and so do not depend on the
// order of their declaration.
CKSConfig::CKSConfig(const WCHAR* keyPath, const WCHAR* productName, const WCHAR* logFileName,
                     const WCHAR* shortName, DWORD defaultTraceLevel, bool create, bool readOnly, DWORD wow64Flag)
    : CKSRegistry(keyPath, HKEY_LOCAL_MACHINE, create, readOnly, wow64Flag),
      m_traceLevel(defaultTraceLevel | kTraceLevelAlways),
      m_defaultTraceLevel(defaultTraceLevel),
      m_logFileName(logFileName ? logFileName : kDefaultLogFileName),
      m_productName(productName ? productName : u"") {
    m_shortName = shortName ? shortName : kDefaultShortName;
    // Must come before ReadBrokerAddresses below, which enters this lock.
    KSInitializeCriticalSection(&m_lock);
    // Must precede InitLogFilePath, which may place the log under the installation folder.
    ReadInstallFolder();
    // No fallback folder is known yet; a caller that has one can call InitLogFilePath again later.
    InitLogFilePath(nullptr);
    // The getters from here on are called for their side effect: each stores what it read in its
    // member.
    GetTraceLevel();
    GetTraceFileSize();
    GetLogArchiveType();
    GetLogNumberOfFilesToKeep();
    GetLogBackupTime();
    GetLogBackupFrequency();
    GetLogDayOfWeek();
    GetLogDayOfMonth();
    GetLogTimeZone();
    ReadBrokerAddresses();
    GetAutoDiscover();
}

CKSConfig::~CKSConfig() { KSDeleteCriticalSection(&m_lock); }

// A text longer than its limit is not read: it counts as missing.
CKSString CKSConfig::ReadText(const WCHAR* name, int limit, bool* found) {
    // One extra code unit holds the terminator. The size handed to ReadString is in bytes: a limit
    // of 259 gives 260 units, 520 bytes.
    std::vector<WCHAR> buffer(static_cast<std::size_t>(limit) + 1);
    const bool ok = ReadString(name, buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(WCHAR)));
    // Lets the caller tell a value that is present but empty from one that is missing; the
    // returned text is empty in both cases.
    if (found) *found = ok;
    return ok ? CKSString(buffer.data()) : CKSString();
}

// Asks the installer's uninstall entry first and the program's own key second. Without a product
// name there is no entry to look for, so only the own key is read.
void CKSConfig::ReadInstallFolder() {
    bool found = false;
    if (!m_productName.IsEmpty()) {
        CKSString uninstall;
        uninstall.Format(u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\%s_is1",
                         static_cast<const WCHAR*>(m_productName));
        // Opened read-only and without creating it, so a lookup leaves no key behind. The flag
        // selects the 64-bit registry view even in a 32-bit process.
        CKSRegistry installer(uninstall, HKEY_LOCAL_MACHINE, false, true, KEY_WOW64_64KEY);
        std::vector<WCHAR> buffer(kPathText + 1);
        // Success counts even when the text is empty; the own key is then not consulted.
        found = installer.ReadString(u"InstallLocation", buffer.data(),
                                     static_cast<DWORD>(buffer.size() * sizeof(WCHAR)));
        if (found) m_installFolder = buffer.data();
    }
    if (!found) m_installFolder = ReadText(u"InstallLocation", kPathText);
    // Callers append names directly, so a known folder must end in a backslash. Empty stays empty,
    // because it means "not known".
    if (!m_installFolder.IsEmpty() && !EndsWithBackslash(m_installFolder)) m_installFolder += u'\\';
}

DWORD CKSConfig::GetTraceLevel() {
    // The extra bit is added on reading and not stored: 0x0801 in the registry gives 0x8801 here.
    m_traceLevel = GetDWORD(u"TraceLevel", m_defaultTraceLevel) | kTraceLevelAlways;
    return m_traceLevel;
}
DWORD CKSConfig::GetTraceFileSize() { return m_traceFileSize = GetDWORD(u"TraceFileSize", 10); }
DWORD CKSConfig::GetLogArchiveType() { return m_logArchiveType = GetDWORD(u"LogArchiveType", 1); }
DWORD CKSConfig::GetLogNumberOfFilesToKeep() {
    const DWORD n = GetDWORD(u"LogNumberOfFilesToKeep", 1);
    // Only the upper end is limited: 300 gives 250, while 0 stays 0.
    return m_logNumberOfFilesToKeep = n > kMaxFilesToKeep ? kMaxFilesToKeep : n;
}
DWORD CKSConfig::GetLogBackupTime() {
    const DWORD t = GetDWORD(u"LogBackupTime", 1200);
    return m_logBackupTime = t > kMaxBackupTime ? kMaxBackupTime : t;
}
DWORD CKSConfig::GetLogBackupFrequency() { return m_logBackupFrequency = GetDWORD(u"LogBackupFrequency", 4); }
DWORD CKSConfig::GetLogDayOfWeek() { return m_logDayOfWeek = GetDWORD(u"LogDayOfWeek", 0); }
DWORD CKSConfig::GetLogDayOfMonth() { return m_logDayOfMonth = GetDWORD(u"LogDayOfMonth", 0); }
DWORD CKSConfig::GetLogTimeZone() { return m_logTimeZone = GetDWORD(u"LogTimeZone", 0); }
bool CKSConfig::GetAutoDiscover() {
    // A failed read sets the member back to true, so an earlier false does not outlive its
    // registry value.
    if (!ReadBool(u"AutoDiscover", &m_autoDiscover)) m_autoDiscover = true;
    return m_autoDiscover;
}

// The member takes the bare level even when the write fails, and lacks the 0x8000 bit until
// GetTraceLevel is called again.
bool CKSConfig::SetTraceLevel(DWORD level) { return WriteDWORD(u"TraceLevel", m_traceLevel = level); }
bool CKSConfig::SetTraceFileSize(DWORD size) { return WriteDWORD(u"TraceFileSize", m_traceFileSize = size); }
bool CKSConfig::SetLogArchiveType(DWORD type) { return WriteDWORD(u"LogArchiveType", m_logArchiveType = type); }
bool CKSConfig::SetLogNumberOfFilesToKeep(DWORD count) {
    // Not limited here: 300 is kept and stored as 300, and the next getter call brings the member
    // down to 250.
    return WriteDWORD(u"LogNumberOfFilesToKeep", m_logNumberOfFilesToKeep = count);
}
bool CKSConfig::SetLogBackupTime(DWORD time) { return WriteDWORD(u"LogBackupTime", m_logBackupTime = time); }
bool CKSConfig::SetLogBackupFrequency(DWORD frequency) {
    return WriteDWORD(u"LogBackupFrequency", m_logBackupFrequency = frequency);
}
bool CKSConfig::SetLogDayOfWeek(DWORD day) { return WriteDWORD(u"LogDayOfWeek", m_logDayOfWeek = day); }
bool CKSConfig::SetLogDayOfMonth(DWORD day) { return WriteDWORD(u"LogDayOfMonth", m_logDayOfMonth = day); }
bool CKSConfig::SetLogTimeZone(DWORD zone) { return WriteDWORD(u"LogTimeZone", m_logTimeZone = zone); }
bool CKSConfig::SetAutoDiscover(bool on) { return WriteDWORD(u"AutoDiscover", (m_autoDiscover = on) ? 1 : 0); }

// Takes the folder as given, without creating it or testing that it can be written. The members
// change even when the registry write fails.
bool CKSConfig::SetTraceFileLocation(const WCHAR* folder) {
    CKSString text(folder ? folder : u"");
    text.Trim();
    // Empty text gets no backslash, which leaves the log path as the bare file name.
    if (!text.IsEmpty() && !EndsWithBackslash(text)) text += u'\\';
    m_logFolder = text;
    const bool written = WriteString(u"TraceFileLocation", text);
    m_logFilePath = m_logFolder + m_logFileName;
    return written;
}

// Tries the places in order and leaves the choice in m_logFolder and m_logFilePath. These are
// overwritten at each step, so the members hold the last candidate tried when a later step accepts
// it.
CKSString CKSConfig::InitLogFilePath(const WCHAR* fallbackFolder) {
    bool pathSet = false;

    // 1. The configured location, when its folder can be made and the file written there.
    bool configured = false;
    CKSString location = ReadText(u"TraceFileLocation", kPathText, &configured);
    if (configured) {
        if (!EndsWithBackslash(location)) location += u'\\';
        m_logFolder = DriveAndDirectory(location);
        m_logFilePath = m_logFolder + m_logFileName;
        // Keeps the configured path as a candidate for step 4 if no installation folder replaces
        // it.
        pathSet = true;
        // The result is not checked: the write test that follows decides.
        KSCreateDirectories(m_logFolder, nullptr);
        if (KSCanWriteFile(m_logFilePath)) return m_logFilePath;
    }

    // 2, 3. The installation folder's "logs" folder.
    if (m_installFolder.IsEmpty()) ReadInstallFolder();
    if (m_installFolder.IsEmpty() && fallbackFolder && *fallbackFolder) {
        // The fallback stays in m_installFolder, so GetInstallFolder returns it from then on.
        m_installFolder = fallbackFolder;
        if (!EndsWithBackslash(m_installFolder)) m_installFolder += u'\\';
    }
    if (!m_installFolder.IsEmpty()) {
        m_logFolder = m_installFolder + u"logs\\";
        m_logFilePath = m_logFolder + m_logFileName;
        pathSet = true;
    }

    // 4. A folder that does not exist yet is made by the log set-up later.
    if (pathSet && (!KSDirectoryExists(m_logFolder) || KSCanWriteFile(m_logFilePath))) return m_logFilePath;

    // 5. The temporary folder, else the root folder.
    CKSString candidate;
    // Here the path is wanted only for its folder; the file name is joined on again below, the
    // same way as for the root folder.
    if (KSGetTempFilePath(m_logFileName, false, candidate))
        m_logFolder = DriveAndDirectory(candidate);
    else
        m_logFolder = u"\\";
    m_logFilePath = m_logFolder + m_logFileName;
    return m_logFilePath;
}

// Presence decides, not content: an empty "BrokerAddress" still hides "ControllerAddress". Takes
// no lock itself, since its caller holds it.
std::vector<CKSString> CKSConfig::ReadBrokerList() {
    bool found = false;
    CKSString text = ReadText(u"BrokerAddress", kAddressText, &found);
    if (!found) text = ReadText(u"ControllerAddress", kAddressText);
    text.Trim();
    return text.Split(u',');
}

CKSString CKSConfig::GetBrokerAddress() {
    CKSAutoLock lock(&m_lock);
    return m_brokerAddresses.empty() ? m_defaultBrokerAddress : m_brokerAddresses.front();
}

std::vector<CKSString> CKSConfig::GetBrokerAddresses() {
    // The copy is made under the lock, so a writer never changes the list beneath it.
    CKSAutoLock lock(&m_lock);
    return m_brokerAddresses;
}

std::vector<CKSString> CKSConfig::ReadBrokerAddresses() {
    CKSAutoLock lock(&m_lock);
    // Replaces the whole list under the lock, so readers get either the old list or the new one.
    m_brokerAddresses = ReadBrokerList();
    return m_brokerAddresses;
}

CKSString CKSConfig::ReadBrokerAddress() {
    // Works on its own copy, so the first address comes from this read even if another thread
    // replaces the list meanwhile.
    const std::vector<CKSString> list = ReadBrokerAddresses();
    if (!list.empty()) return list.front();
    CKSAutoLock lock(&m_lock);
    return m_defaultBrokerAddress;
}

// Keeps the order of first appearance: b1, B1, b1, b2, B1 becomes b1, B1, b2.
bool CKSConfig::SetBrokerAddresses(const std::vector<CKSString>& addresses) {
    CKSAutoLock lock(&m_lock);
    std::vector<CKSString> unique;
    for (const CKSString& a : addresses) {
        bool seen = false;
        for (const CKSString& u : unique)
            if (u == a) {
                seen = true;
                break;
            }
        if (!seen) unique.push_back(a);
    }
    // Memory changes before the write and keeps the new list if that fails. Holding the lock over
    // both steps makes concurrent setters finish one after the other, so the registry and the list
    // agree on the last one.
    m_brokerAddresses = unique;
    return WriteString(u"BrokerAddress", CKSString::Join(unique, u','));
}

bool CKSConfig::SetBrokerAddress(const WCHAR* address) {
    return SetBrokerAddresses({CKSString(address ? address : u"")});
}

// Answers from m_paths once a name has been asked for, so later registry changes go unseen by this
// object.
CKSString CKSConfig::GetPath(const WCHAR* componentName) {
    const CKSString name(componentName ? componentName : u"");
    auto it = m_paths.find(name);
    if (it != m_paths.end()) return it->second;
    // Cached empty first, so a missing value is looked up only once.
    CKSString& entry = m_paths[name];
    entry = ReadText(CKSString(u"Path") + name, kPathText);
    return entry;
}

bool CKSConfig::SetPath(const WCHAR* componentName, const WCHAR* path) {
    const CKSString name(componentName ? componentName : u"");
    const CKSString value(path ? path : u"");
    // Compares with the cached path, loading it first if needed; an equal path returns true
    // without a write.
    if (GetPath(name) == value) return true;
    // On failure the cache keeps the old path, unlike the broker list and the log values, which
    // change regardless.
    if (!WriteString(CKSString(u"Path") + name, value)) return false;
    m_paths[name] = value;
    return true;
}

// Starts from the default for the running Windows and lets the registry override it only with a
// well-formed identifier other than our own.
GUID CKSConfig::GetCredentialProviderGUID() {
    GUID fallback = kLegacyPasswordProvider;
    RTL_OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    // Windows 8 is version 6.2, so 6.1 keeps the older provider while 6.2 and 10.0 take the newer.
    // If the version cannot be read, the older one stands.
    if (NT_SUCCESS(RtlGetVersion(&version)) &&
        (version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2)))
        fallback = kPasswordProvider;

    CKSString text = ReadText(u"CredentialProviderGUID", kGuidText);
    text.Trim();
    if (text.IsEmpty()) return fallback;
    // The registry form with braces is the usual way to write a class identifier.
    if (text.GetLength() == 38 && text.GetAt(0) == u'{' && text.GetAt(37) == u'}') text = text.Mid(1, 36);
    GUID parsed{};
    // A text that is no UUID would leave no password tile at all: the default stands instead.
    if (UuidFromStringW(text, &parsed) != RPC_S_OK) return fallback;
    // Compared after parsing, so letter case and braces in the registry text make no difference.
    if (IsEqualGUID(parsed, kOwnProvider)) return fallback;
    return parsed;
}

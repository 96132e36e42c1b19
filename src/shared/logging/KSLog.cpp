/*
 * Sets up and steers the shared kes::Log: CKSLog keeps the settings it is given and passes them on
 * to that logger and its rotation object, and it holds a file handle, the control mutex and an
 * event source of its own. Opening, moving and rotating the file run under m_lock and then the
 * file lock, which is the control mutex when there is one. A timeout on that mutex is noted in
 * m_bFileLockTimedOut so that it can be logged after the locks are released. ReportEvent writes to
 * the event log first and then to the log itself.
 */
#include "shared/logging/KSLog.h"

#include "platform/eventlog/EventLog.h"
#include "platform/file/File.h"
#include "platform/process/Environment.h"
#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"
#include "platform/security/Security.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/text/FormatMessage.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSCriticalSectionRegistry.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSFile.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/foundation/KSSystem.h"
#include "shared/logging/Log.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kPathChars = 260;

// Cuts text that is too long and always terminates it. capacity must be at least 1, as capacity -
// 1 would wrap at 0.
void CopyText(win::WCHAR* out, std::size_t capacity, std::u16string_view text) {
    const std::size_t n = std::min(text.size(), capacity - 1);
    std::char_traits<win::WCHAR>::copy(out, text.data(), n);
    out[n] = 0;
}

bool IsSeparator(win::WCHAR c) { return c == u'\\' || c == u'/'; }

// Drive and directory of a path, the directory keeping its final separator ("C:\logs\").
std::u16string FolderOf(std::u16string_view path) {
    std::size_t end = path.size();
    while (end > 0 && !IsSeparator(path[end - 1])) --end;
    // C:a.log has no separator but still names a drive, so C: is its folder; a bare a.log gives an
    // empty text.
    if (end == 0 && path.size() >= 2 && path[1] == u':') return std::u16string(path.substr(0, 2));
    return std::u16string(path.substr(0, end));
}

// The rotation's folder: the path without its file name, forward slashes.
std::u16string RotationFolderOf(std::u16string_view path) {
    std::u16string folder = FolderOf(path);
    std::replace(folder.begin(), folder.end(), u'\\', u'/');
    return folder;
}

// The path with environment references expanded; the path itself when the expansion does not
// fit in a path buffer.
std::u16string Expanded(const win::WCHAR* path) {
    win::WCHAR buffer[kPathChars];
    const win::DWORD needed = win::ExpandEnvironmentStringsW(path, buffer, kPathChars);
    // needed counts the terminating null, so exactly 260 still fits and 261 falls back to the path
    // as given.
    if (needed == 0 || needed > kPathChars) return path ? std::u16string(path) : std::u16string();
    return buffer;
}

// Mutex names without a namespace go into the global one, shared by every session.
std::u16string ControlMutexName(const win::WCHAR* name) {
    std::u16string n = name;
    if (win::_wcsnicmp(name, u"Global\\", 7) != 0 && win::_wcsnicmp(name, u"Local\\", 6) != 0)
        n = u"Global\\" + n;
    return n;
}

// Values outside 0-4 become 3, which is never.
int LogBackupFrequency(int frequency) { return frequency >= 0 && frequency <= 4 ? frequency : 3; }

// Weekly schedules pass day - 1 (Sunday 0); a day outside 1-7 still gives a weekday.
int WeekdayOf(int day) { return (((day - 1) % 7) + 7) % 7; }
// 32 stands for the last day here, which ILogBackup expects as 0; other days pass through as they
// are.
int MonthDayOf(int day) { return day == 32 ? 0 : day; }

// The control mutex held around each of the logger's line writes.
class ControlMutexLock final : public kes::ILogFileLock {
public:
    // Borrows the handle: CloseControlMutex unhooks this object from the logger before it closes
    // the mutex.
    explicit ControlMutexLock(win::HANDLE mutex) : m_mutex(mutex) {}
    bool Lock() override {
        const win::DWORD r = win::WaitForSingleObject(m_mutex, CKSLog::kControlMutexWait);
        // WAIT_ABANDONED also gives ownership: the last holder's thread ended without releasing.
        // Treating it as a failure would leave the mutex held.
        return r == win::WAIT_OBJECT_0 || r == win::WAIT_ABANDONED;
    }
    void Unlock() override { win::ReleaseMutex(m_mutex); }

private:
    win::HANDLE m_mutex;
};

// Full access for LocalSystem and the Administrators, synchronize and modify-state for
// authenticated users: the services and the signed-in user's programs share the log.
class ControlMutexSecurity {
public:
    // Builds the descriptor step by step; a failed step leaves m_ok false, and the mutex is then
    // created with default security.
    ControlMutexSecurity() {
        win::SID_IDENTIFIER_AUTHORITY nt = win::SECURITY_NT_AUTHORITY;
        if (!win::AllocateAndInitializeSid(&nt, 1, win::SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &m_system) ||
            !win::AllocateAndInitializeSid(&nt, 2, win::SECURITY_BUILTIN_DOMAIN_RID, win::DOMAIN_ALIAS_RID_ADMINS, 0,
                                           0, 0, 0, 0, 0, &m_admins) ||
            !win::AllocateAndInitializeSid(&nt, 1, win::SECURITY_AUTHENTICATED_USER_RID, 0, 0, 0, 0, 0, 0, 0,
                                           &m_users))
            return;
        // An ACE ends in the first DWORD of its SID, and GetLengthSid counts that DWORD again, so
        // it is taken off here.
        const win::DWORD aceBase = sizeof(win::ACCESS_ALLOWED_ACE) - sizeof(win::DWORD);
        const win::DWORD size = sizeof(win::ACL) + 3 * aceBase + win::GetLengthSid(m_system) +
                                win::GetLengthSid(m_admins) + win::GetLengthSid(m_users);
        // Rounded up to whole DWORDs. With SIDs of 12, 16 and 12 bytes the size is 8 + 3 * 8 + 40
        // = 72, so 18 DWORDs.
        m_acl.assign((size + 3) / 4, 0);
        auto* acl = reinterpret_cast<win::PACL>(m_acl.data());
        m_ok = win::InitializeAcl(acl, size, win::ACL_REVISION) &&
               win::AddAccessAllowedAce(acl, win::ACL_REVISION, win::MUTEX_ALL_ACCESS, m_system) &&
               win::AddAccessAllowedAce(acl, win::ACL_REVISION, win::MUTEX_ALL_ACCESS, m_admins) &&
               win::AddAccessAllowedAce(acl, win::ACL_REVISION, win::SYNCHRONIZE | win::MUTEX_MODIFY_STATE,
                                        m_users) &&
               win::InitializeSecurityDescriptor(&m_sd, win::SECURITY_DESCRIPTOR_REVISION) &&
               win::SetSecurityDescriptorDacl(&m_sd, win::TRUE, acl, win::FALSE);
        m_attributes = {sizeof(win::SECURITY_ATTRIBUTES), &m_sd, win::FALSE};
    }
    ~ControlMutexSecurity() {
        for (win::PSID sid : {m_system, m_admins, m_users})
            if (sid) win::FreeSid(sid);
    }
    // m_attributes points at m_sd, which points into m_acl, and the destructor frees the SIDs, so
    // a copy would dangle and free them twice.
    ControlMutexSecurity(const ControlMutexSecurity&) = delete;
    ControlMutexSecurity& operator=(const ControlMutexSecurity&) = delete;
    win::LPSECURITY_ATTRIBUTES Attributes() { return m_ok ? &m_attributes : nullptr; }

private:
    win::PSID m_system = nullptr;
    win::PSID m_admins = nullptr;
    win::PSID m_users = nullptr;
    std::vector<win::DWORD> m_acl;
    win::SECURITY_DESCRIPTOR m_sd{};
    win::SECURITY_ATTRIBUTES m_attributes{};
    bool m_ok = false;
};

// The module whose message table holds this program's event texts: the one this code is in.
win::HMODULE OwnModule() {
    // A static of this code has an address inside its own module, so in a DLL this finds the DLL
    // and not the program.
    static const int anchor = 0;
    return win::detail::ModuleOfAddress(&anchor);
}

}  // namespace

// Stores the settings and hands them to the shared logger, so a second CKSLog would overwrite
// those of the first. m_hFile stays invalid here; Start and Enable are what open it.
CKSLog::CKSLog(const win::WCHAR* logPath, std::uint32_t maxFileSize, win::DWORD traceLevel,
               const win::WCHAR* backupPrefix, int filesToKeep, const win::WCHAR* controlMutexName,
               int backupFrequency, win::DWORD backupTime, int day, win::DWORD eventLogMask, int timeZone)
    : m_hFile(win::INVALID_HANDLE_VALUE),
      m_dwMaxFileSize(maxFileSize),
      m_dwTraceLevel(traceLevel),
      m_dwEventLogMask(eventLogMask),
      m_nBackupFrequency(backupFrequency),
      m_nBackupDay(day),
      m_nTimeZone(timeZone) {
    win::BOOL wow64 = win::FALSE;
    KSIsWow64Process(&wow64);
    m_bWow64 = wow64 != win::FALSE;

    CopyText(m_szLogPath, kPathChars, logPath ? logPath : u"");
    CopyText(m_szLogFolder, sizeof m_szLogFolder / sizeof m_szLogFolder[0], FolderOf(m_szLogPath));
    // The logger, the rotation and the backup list work on the real file, so they get the
    // expanded form at once; the stored path is expanded by the first open.
    const std::u16string expanded = Expanded(m_szLogPath);
    m_pBackupFiles = std::make_unique<KSLogBackupFiles>(filesToKeep, FolderOf(expanded).c_str(), backupPrefix);
    if (controlMutexName && *controlMutexName) OpenControlMutex(controlMutexName);
    KSInitializeCriticalSection(&m_lock);
    SetBackupTime(backupTime);

    std::shared_ptr<kes::Log> log = kes::Log::Instance();
    log->SetFileName(expanded.substr(0, kPathChars - 1));
    ApplyLevel();
    if (std::shared_ptr<kes::ILogBackup> backup = log->GetLogBackup()) {
        backup->SetMaxFileSize(m_dwMaxFileSize);
        backup->SetFrequency(LogBackupFrequency(backupFrequency));
        backup->SetDayOfWeek(backupFrequency == 1 ? WeekdayOf(day) : 0);
        backup->SetDayOfMonth(backupFrequency == 2 ? MonthDayOf(day) : 0);
        backup->SetOverwrite((m_dwTraceLevel & kOverwrite) != 0);
        // Comes after the time, frequency and day are set, since the next occurrence depends on
        // them.
        backup->ScheduleNextBackup();
        backup->SetLogFolder(RotationFolderOf(expanded));
        if (backupPrefix) backup->SetBackupPrefix(backupPrefix);
        backup->SetFilesToKeep(filesToKeep);
    }
    SetTimeZone(timeZone);
}

// Close takes m_lock, so the critical section is deleted last. CloseControlMutex also takes the
// file lock out of the shared logger, which could otherwise go on using a closed handle.
CKSLog::~CKSLog() {
    if (m_bOpened || m_hFile != win::INVALID_HANDLE_VALUE) Close();
    if (m_hEventSource) {
        win::DeregisterEventSource(m_hEventSource);
        m_hEventSource = nullptr;
    }
    CloseControlMutex();
    KSDeleteCriticalSection(&m_lock);
}

std::uint32_t CKSLog::MaxFileSizeFromMegabytes(win::DWORD megabytes) {
    // 4095 << 20 is 4293918720 and fits 32 bits; 4096 << 20 would wrap to 0.
    return static_cast<std::uint32_t>(std::min<win::DWORD>(megabytes, 4095)) << 20;
}

// Spreads the one mask over the logger's separate fields. Code that changes m_dwTraceLevel must
// call this, or the logger goes on with the old settings; Enable updates its single field itself.
void CKSLog::ApplyLevel() {
    std::shared_ptr<kes::Log> log = kes::Log::Instance();
    const win::DWORD level = m_dwTraceLevel;
    log->enabled = (level & kLogOn) != 0;
    log->obfuscation = (level & kObfuscate) != 0;
    log->levelMask = level;
    log->prefixMode = (level & kModulePrefix) ? 2 : (level & kProcessPrefix) ? 1 : 0;
    log->threadId = (level & kThreadPrefix) != 0;
}

void CKSLog::OpenControlMutex(const win::WCHAR* name) {
    CloseControlMutex();
    const std::u16string full = ControlMutexName(name);
    // Asks only for the two rights that ControlMutexSecurity gives authenticated users; asking for
    // full access would fail in programs without administrator rights.
    win::HANDLE mutex = win::OpenMutexW(win::SYNCHRONIZE | win::MUTEX_MODIFY_STATE, win::FALSE, full.c_str());
    if (mutex) {
        m_bMayTruncate = false;  // another program has the log open: its lines stay
    } else {
        m_bMayTruncate = true;
        ControlMutexSecurity security;
        mutex = win::CreateMutexW(security.Attributes(), win::FALSE, full.c_str());
    }
    // Without a mutex m_hControlMutex stays null and TakeFileLock uses m_lock instead.
    if (!mutex) return;
    m_hControlMutex = mutex;
    m_pFileLock = std::make_shared<ControlMutexLock>(mutex);
    kes::Log::Instance()->SetFileLock(m_pFileLock);
}

void CKSLog::CloseControlMutex() {
    if (!m_hControlMutex) return;
    // Unhooked first: once this returns, no line write is still waiting on the handle.
    std::shared_ptr<kes::Log> log = kes::Log::Instance();
    // Another CKSLog may have hooked its own lock since; only this object's lock is removed.
    if (log->GetFileLock() == m_pFileLock) log->SetFileLock(nullptr);
    m_pFileLock.reset();
    win::CloseHandle(m_hControlMutex);
    m_hControlMutex = nullptr;
}

// Returns which lock it took, so that ReleaseFileLock can undo exactly that. After a timeout the
// caller goes on without the lock. The timeout is only noted here, because a log line written now
// would wait for the same mutex while the caller holds m_lock. The holding thread may take either
// lock again; SetLogFile relies on this when it calls OpenLocked.
CKSLog::FileLock CKSLog::TakeFileLock() {
    if (m_hControlMutex) {
        const win::DWORD r = win::WaitForSingleObject(m_hControlMutex, kControlMutexWait);
        if (r == win::WAIT_OBJECT_0 || r == win::WAIT_ABANDONED) return FileLock::Mutex;
        m_bFileLockTimedOut = true;
        return FileLock::TimedOut;
    }
    win::EnterCriticalSection(&m_lock);
    return FileLock::Section;
}

void CKSLog::ReleaseFileLock(FileLock how) {
    // A timed-out wait owns nothing, so nothing is released for it.
    if (how == FileLock::Mutex) win::ReleaseMutex(m_hControlMutex);
    if (how == FileLock::Section) win::LeaveCriticalSection(&m_lock);
}

bool CKSLog::Start(const win::WCHAR* programName, const win::WCHAR* version, bool truncate,
                   const win::WCHAR* controlMutexName) {
    // Before Open, because opening the mutex decides m_bMayTruncate.
    if (controlMutexName && *controlMutexName) OpenControlMutex(controlMutexName);
    if (!(m_dwTraceLevel & kLogOn)) return false;
    const bool opened = Open(truncate);
    if (!opened || !programName || !version) return opened;
    kes::Log::Inf(u"----- Starting {} {}version({}) -----", programName, m_bWow64 ? u"Wow64 " : u"", version);
    return true;
}

// Needs m_lock held by the caller. A failure is handed back as path and error, so that the caller
// can report it after releasing its locks. A file that is already open is kept, and truncate has
// no effect on it.
bool CKSLog::OpenLocked(bool truncate, CKSString& failedPath, win::DWORD& error) {
    FileLock how = TakeFileLock();
    if (m_hFile == win::INVALID_HANDLE_VALUE) {
        CopyText(m_szLogPath, kPathChars, Expanded(m_szLogPath));
        const bool exists = win::GetFileAttributesW(m_szLogPath) != win::INVALID_FILE_ATTRIBUTES;
        // TRUNCATE_EXISTING fails for a missing file, hence the exists test; OPEN_ALWAYS creates a
        // missing file and keeps the lines of an existing one.
        const win::DWORD disposition =
            exists && truncate && m_bMayTruncate ? win::TRUNCATE_EXISTING : win::OPEN_ALWAYS;
        auto open = [&] {
            // Sharing delete lets the file be renamed or deleted while this handle is open.
            return win::CreateFileW(m_szLogPath, win::GENERIC_WRITE,
                                    win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE, nullptr,
                                    disposition, win::FILE_ATTRIBUTE_NORMAL, nullptr);
        };
        m_hFile = open();
        if (m_hFile == win::INVALID_HANDLE_VALUE) {
            error = win::GetLastError();
            const std::u16string folder = FolderOf(m_szLogPath);
            if (!folder.empty() && !KSDirectoryExists(folder.c_str())) {
                KSCreateDirectories(folder.c_str(), nullptr);
                m_hFile = open();
                if (m_hFile == win::INVALID_HANDLE_VALUE) error = win::GetLastError();
            }
        }
        if (m_hFile == win::INVALID_HANDLE_VALUE) {
            failedPath = m_szLogPath;
            ReleaseFileLock(how);
            return false;
        }
        win::LARGE_INTEGER zero{};
        // OPEN_ALWAYS leaves the position at 0, where a write would go over the old lines.
        win::SetFilePointerEx(m_hFile, zero, nullptr, win::FILE_END);
    }
    ReleaseFileLock(how);
    if (m_pBackupFiles && m_nBackupFrequency != 3) m_pBackupFiles->Scan();
    m_bOpened = true;
    return true;
}

void CKSLog::ReportOpenFailure(const CKSString& path, win::DWORD error) {
    if (!(m_dwEventLogMask & kErrorEvents)) return;
    CKSString number;
    number.Format(u"%d", static_cast<int>(error));
    const win::WCHAR* strings[] = {path, number};
    ReportEvent(win::EVENTLOG_ERROR_TYPE, m_dwEventId, 0, 2, strings);
}

bool CKSLog::Open(bool truncate) {
    CKSString failedPath;
    win::DWORD error = 0;
    bool opened;
    bool timedOut;
    {
        CKSAutoLock lock(&m_lock);
        opened = OpenLocked(truncate, failedPath, error);
        timedOut = std::exchange(m_bFileLockTimedOut, false);
    }
    // Outside the block, as the logger takes the control mutex for its own line and m_lock should
    // be free by then.
    if (timedOut) {
        kes::Log::Wrn(u"Timed out waiting for the log control mutex, opening the log without it");
    }
    if (!opened) ReportOpenFailure(failedPath, error);
    return opened;
}

void CKSLog::Close() {
    if (m_hFile != win::INVALID_HANDLE_VALUE) win::CloseHandle(m_hFile);
    m_hFile = win::INVALID_HANDLE_VALUE;
    // m_lock guards m_hEventSource against ReportEvent in another thread. SetLogFile calls this
    // with m_lock already held, which a critical section allows.
    CKSAutoLock lock(&m_lock);
    if (m_hEventSource) {
        win::DeregisterEventSource(m_hEventSource);
        m_hEventSource = nullptr;
    }
    m_bOpened = false;
}

void CKSLog::Enable(bool on) {
    std::shared_ptr<kes::Log> log = kes::Log::Instance();
    if (on) {
        // The level bit is set only after a successful open, so a failed one leaves logging as it
        // was.
        if (!Open(false)) return;
        m_dwTraceLevel |= kLogOn;
        log->enabled = true;
    } else {
        m_dwTraceLevel &= ~kLogOn;
        log->enabled = false;
    }
}

// Moves the log to a new path; true only when the file was moved or the path is already the
// current one. An existing target is refused, so no other file is replaced. When the move fails
// because a folder is missing, the new path is still taken over, and OpenLocked creates its folder
// if logging is on, but the result is false.
bool CKSLog::SetLogFile(const win::WCHAR* path) {
    if (!path) return false;
    CKSString failedPath;
    win::DWORD error = 0;
    bool reopenFailed = false;
    bool moved = false;
    bool timedOut;
    {
        CKSAutoLock lock(&m_lock);
        if (win::wcscmp(path, m_szLogPath) == 0) return true;
        FileLock how = TakeFileLock();
        const std::u16string target = Expanded(path);
        if (win::GetFileAttributesW(target.c_str()) != win::INVALID_FILE_ATTRIBUTES) {
            ReleaseFileLock(how);
            // Cleared without a warning, so a later call does not report this timeout.
            m_bFileLockTimedOut = false;
            return false;
        }
        // Leaves m_hFile invalid, without which OpenLocked would keep the old handle.
        Close();
        moved = win::MoveFileW(m_szLogPath, target.c_str()) != win::FALSE;
        const win::DWORD moveError = moved ? 0 : win::GetLastError();
        if (moved || moveError == win::ERROR_PATH_NOT_FOUND) {
            CopyText(m_szLogPath, kPathChars, target);
            kes::Log::Instance()->SetFileName(m_szLogPath);
        }
        if (m_dwTraceLevel & kLogOn) reopenFailed = !OpenLocked(false, failedPath, error);
        ReleaseFileLock(how);
        timedOut = std::exchange(m_bFileLockTimedOut, false);
    }
    if (timedOut) {
        kes::Log::Wrn(u"Timed out waiting for the log control mutex, moving the log without it");
    }
    if (reopenFailed) ReportOpenFailure(failedPath, error);
    return moved;
}

// A file already above the new limit is rotated at once: with 5000 bytes in the log, a limit of
// 1000 rotates and one of 8000 is just stored. A new limit of 512 or less is refused, and a failed
// rotation keeps the old limit.
bool CKSLog::SetMaxFileSize(std::uint32_t bytes) {
    if (bytes == m_dwMaxFileSize) return true;
    if (bytes <= 512) return false;
    bool outcome = true;
    bool timedOut;
    {
        CKSAutoLock lock(&m_lock);
        FileLock how = TakeFileLock();
        if (m_hFile != win::INVALID_HANDLE_VALUE && m_pBackupFiles &&
            win::GetFileSize(m_hFile, nullptr) > bytes) {
            const bool rotated = m_pBackupFiles->Rotate(&m_hFile, m_szLogPath, (m_dwTraceLevel & kOverwrite) != 0);
            outcome = rotated && m_hFile != win::INVALID_HANDLE_VALUE;
        }
        ReleaseFileLock(how);
        timedOut = std::exchange(m_bFileLockTimedOut, false);
    }
    if (timedOut) {
        kes::Log::Wrn(u"Timed out waiting for the log control mutex, rotating the log without it");
    }
    if (outcome) {
        m_dwMaxFileSize = bytes;
        if (auto backup = kes::Log::Instance()->GetLogBackup()) backup->SetMaxFileSize(bytes);
    }
    return outcome;
}

void CKSLog::SetTraceLevel(win::DWORD traceLevel) {
    m_dwTraceLevel = traceLevel;
    ApplyLevel();
    if (auto backup = kes::Log::Instance()->GetLogBackup()) backup->SetOverwrite((traceLevel & kOverwrite) != 0);
}

void CKSLog::SetTimeZone(int zone) {
    m_nTimeZone = zone;
    // An unknown zone counts as 0 for the logger, while m_nTimeZone keeps the value given.
    kes::Log::Instance()->timeMode = zone == 0 || zone == 1 ? zone : 0;
}

CKSString CKSLog::GetTimeZoneText(int zone) {
    if (zone == 0) return CKSString(u"System time");
    if (zone == 1) return CKSString(u"UTC time");
    return CKSString(u"Unknown time");
}

void CKSLog::SetArchiveType(int type) {
    if (m_pBackupFiles) m_pBackupFiles->SetArchiveType(type);
}

void CKSLog::SetBackupSchedule(int frequency, int day) {
    CKSAutoLock lock(&m_lock);
    std::shared_ptr<kes::ILogBackup> backup = kes::Log::Instance()->GetLogBackup();
    if (backup) backup->SetFrequency(LogBackupFrequency(frequency));
    if (m_pBackupFiles && frequency != 3) {
        if (day != m_nBackupDay) {
            m_nBackupDay = day;
            if (backup && frequency == 1) backup->SetDayOfWeek(WeekdayOf(day));
            if (backup && frequency == 2) backup->SetDayOfMonth(MonthDayOf(day));
        }
        // A changed day has been passed on by now, so the schedule can use it. m_nBackupFrequency
        // is stored only at the end, since this test needs the old value.
        if (frequency != m_nBackupFrequency) {
            m_pBackupFiles->Scan();
            if (backup) backup->ScheduleNextBackup();
        }
    }
    m_nBackupFrequency = frequency;
}

void CKSLog::SetBackupTime(win::DWORD hhmm) {
    // hhmm is hours * 100 + minutes, so 130 is 01:30. Only the upper end is cut here; a value such
    // as 1275 is passed on as it is.
    if (hhmm > 2359) hhmm = 2359;
    if (auto backup = kes::Log::Instance()->GetLogBackup()) backup->SetBackupTime(hhmm);
}

void CKSLog::SetFilesToKeep(int count) {
    if (!m_pBackupFiles) return;
    m_pBackupFiles->SetFilesToKeep(count);
    if (auto backup = kes::Log::Instance()->GetLogBackup()) backup->SetFilesToKeep(count);
}

bool CKSLog::RegisterEventSource(const win::WCHAR* sourceName, const win::WCHAR* messageFile, win::DWORD eventId,
                                 win::DWORD typesSupported) {
    CKSAutoLock lock(&m_lock);
    // While a source is open, another call returns true without looking at its arguments.
    if (m_hEventSource) return true;
    if (!CKSRegistry::RegisterEventSource(sourceName, messageFile, 0, typesSupported)) return false;
    m_hEventSource = win::RegisterEventSourceW(nullptr, sourceName);
    if (m_hEventSource && eventId != 0) m_dwEventId = eventId;
    return m_hEventSource != nullptr;
}

void CKSLog::ReportEvent(win::WORD type, win::DWORD eventId, win::WORD category, win::WORD count,
                         const win::WCHAR** strings) {
    {
        // Held for the event log only; the log line is written after this block.
        CKSAutoLock lock(&m_lock);
        if (m_hEventSource)
            win::ReportEventW(m_hEventSource, type, category, eventId, nullptr, count, 0, strings, nullptr);
    }
    if (!(m_dwTraceLevel & kLogOn)) return;
    win::WCHAR text[1024] = {};
    std::vector<win::DWORD_PTR> inserts;
    // FormatMessageW reads these as an array of text pointers, so a null text is replaced by an
    // empty one.
    for (win::WORD i = 0; i < count; ++i)
        inserts.push_back(reinterpret_cast<win::DWORD_PTR>(strings && strings[i] ? strings[i] : u""));
    inserts.push_back(0);
    win::DWORD length =
        win::FormatMessageW(win::FORMAT_MESSAGE_FROM_HMODULE | win::FORMAT_MESSAGE_ARGUMENT_ARRAY, OwnModule(),
                            eventId, 0, text, 1024, reinterpret_cast<va_list*>(inserts.data()));
    // When no text can be made for the id, the log gets the system's text for that error instead.
    if (length == 0) {
        length = win::FormatMessageW(win::FORMAT_MESSAGE_FROM_SYSTEM | win::FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                     win::GetLastError(), 0, text, 1024, nullptr);
        if (length == 0) text[0] = 0;
    }
    length = static_cast<win::DWORD>(win::wcslen(text));
    if (length > 2) text[length - 2] = 0;  // the message's line end
    // The text goes in as an argument, not as the pattern, so braces in it print unchanged.
    if (type == win::EVENTLOG_ERROR_TYPE)
        kes::Log::Err(u"{}", text);
    else if (type == win::EVENTLOG_WARNING_TYPE)
        kes::Log::Wrn(u"{}", text);
    else
        kes::Log::Inf(u"{}", text);
}

// The mask bit covers the log line as well: without kInfoEvents neither the event log nor the log
// gets anything.
void CKSLog::ReportInfoEvent(win::DWORD eventId, win::WORD category, win::WORD count, const win::WCHAR** strings) {
    if (m_dwEventLogMask & kInfoEvents) ReportEvent(win::EVENTLOG_INFORMATION_TYPE, eventId, category, count, strings);
}

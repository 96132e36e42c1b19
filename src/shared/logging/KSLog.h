// A program's log set-up: configures the process logger and its rotation from the program's
// log settings, keeps the log file (and its folder) in existence, serialises the file with the
// other programs that write it through a named control mutex, writes the start banner and the
// system-information lines, and reports events to the event log and into the log.
#pragma once
#include "platform/sync/CriticalSection.h"
#include "shared/foundation/KSString.h"
#include "shared/logging/KSLogBackupFiles.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace kes {
class ILogFileLock;
}
namespace win {
struct DEVMODEW;
}

class CKSLog {
public:
    // TraceLevel bits.
    static constexpr win::DWORD kLogOn = 0x0001;
    static constexpr win::DWORD kOverwrite = 0x0200;
    static constexpr win::DWORD kModulePrefix = 0x0800;
    static constexpr win::DWORD kObfuscate = 0x1000;
    static constexpr win::DWORD kThreadPrefix = 0x2000;
    static constexpr win::DWORD kProcessPrefix = 0x8000;
    // Event-log mask bits.
    static constexpr win::DWORD kErrorEvents = 0x02;
    static constexpr win::DWORD kInfoEvents = 0x08;
    // How long a program waits for another one holding the control mutex before it goes on
    // without it (a local user holding the mutex must not hang a service).
    static constexpr win::DWORD kControlMutexWait = 5000;

    // Configures the logger and its rotation; does not open the file. A mutex name without a
    // namespace is taken in the global one ("Global\KSALogMutex"): the programs that share a
    // log file run in different sessions.
    CKSLog(const win::WCHAR* logPath, std::uint32_t maxFileSize, win::DWORD traceLevel, const win::WCHAR* backupPrefix,
           int filesToKeep, const win::WCHAR* controlMutexName, int backupFrequency, win::DWORD backupTime, int day,
           win::DWORD eventLogMask, int timeZone);
    virtual ~CKSLog();
    CKSLog(const CKSLog&) = delete;
    CKSLog& operator=(const CKSLog&) = delete;

    // The maximum-size argument for a TraceFileSize in megabytes, clamped to 4095 MB (4096
    // would wrap to 0 and rotate on every line).
    static std::uint32_t MaxFileSizeFromMegabytes(win::DWORD megabytes);

    bool Start(const win::WCHAR* programName, const win::WCHAR* version, bool truncate,
               const win::WCHAR* controlMutexName);
    bool Open(bool truncate);
    void Close();
    void Enable(bool on);
    bool SetLogFile(const win::WCHAR* path);
    bool SetMaxFileSize(std::uint32_t bytes);
    void SetTraceLevel(win::DWORD traceLevel);
    void SetTimeZone(int zone);
    static CKSString GetTimeZoneText(int zone);
    void SetArchiveType(int type);
    void SetBackupSchedule(int frequency, int day);
    void SetBackupTime(win::DWORD hhmm);
    void SetFilesToKeep(int count);
    bool RegisterEventSource(const win::WCHAR* sourceName, const win::WCHAR* messageFile, win::DWORD eventId,
                             win::DWORD typesSupported);
    void ReportEvent(win::WORD type, win::DWORD eventId, win::WORD category, win::WORD count,
                     const win::WCHAR** strings);
    void ReportInfoEvent(win::DWORD eventId, win::WORD category, win::WORD count, const win::WCHAR** strings);

    // System-information lines, right after the banner.
    void LogSystemInfo();
    void LogNetworkInfo();
    void LogDisplaySettings(const win::WCHAR* deviceName);

    // State, for the programs' option pages and tests.
    bool IsOpened() const { return m_bOpened; }
    const win::WCHAR* GetLogPath() const { return m_szLogPath; }
    const win::WCHAR* GetLogFolder() const { return m_szLogFolder; }
    std::uint32_t GetMaxFileSize() const { return m_dwMaxFileSize; }
    win::DWORD GetTraceLevel() const { return m_dwTraceLevel; }
    win::DWORD GetEventId() const { return m_dwEventId; }
    bool HasControlMutex() const { return m_hControlMutex != nullptr; }
    bool MayTruncate() const { return m_bMayTruncate; }
    int GetTimeZone() const { return m_nTimeZone; }
    // Set by LogSystemInfo on a VMware virtual machine; the agent then skips the rack locator.
    bool IsVirtualMachine() const { return m_bVirtualMachine; }
    const KSLogBackupFiles* GetBackupFiles() const { return m_pBackupFiles.get(); }

    // The display line of a mode: only the fields its field mask names.
    static CKSString DisplayModeText(const win::WCHAR* deviceName, const win::DEVMODEW& mode);

protected:
    bool SystemLinesOn() const;  // logging on and INF
    // How the file lock was taken, so that it is released the same way.
    enum class FileLock { Mutex, Section, TimedOut };
    FileLock TakeFileLock();
    void ReleaseFileLock(FileLock how);
    void OpenControlMutex(const win::WCHAR* name);
    void CloseControlMutex();
    // Open's work under the locks; on failure the path and error for the event, reported by the
    // caller once it holds no file lock (reporting logs, and no line may wait on us).
    bool OpenLocked(bool truncate, CKSString& failedPath, win::DWORD& error);
    void ReportOpenFailure(const CKSString& path, win::DWORD error);
    void ApplyLevel();  // the logger's flags from TraceLevel
    void ApplySchedule(int frequency, int day, bool setDay);

    bool m_bOpened = false;
    win::HANDLE m_hFile;
    win::HANDLE m_hEventSource = nullptr;
    std::uint32_t m_dwMaxFileSize = 0;
    win::WCHAR m_szLogPath[260] = {};
    win::WCHAR m_szLogFolder[261] = {};
    win::HANDLE m_hControlMutex = nullptr;
    bool m_bMayTruncate = true;
    win::CRITICAL_SECTION m_lock;
    std::unique_ptr<KSLogBackupFiles> m_pBackupFiles;
    // Read by every thread that logs, changed by the service's control handler.
    std::atomic<win::DWORD> m_dwTraceLevel{0};
    win::DWORD m_dwEventLogMask = 0;
    int m_nBackupFrequency = 3;
    int m_nBackupDay = 0;
    bool m_bWow64 = false;
    win::DWORD m_dwEventId = 0;
    int m_nTimeZone = 0;
    bool m_bVirtualMachine = false;

    // The control mutex as the logger's line lock, while there is one.
    std::shared_ptr<kes::ILogFileLock> m_pFileLock;
    bool m_bFileLockTimedOut = false;  // a warning is due once the locks are given back
};

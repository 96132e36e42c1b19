// One program's settings under its key in HKEY_LOCAL_MACHINE: the log values every program
// shares, where its log file goes, its installation folder, the broker addresses, broker
// discovery, component paths and the Windows credential provider it wraps.
#pragma once
#include "platform/sync/CriticalSection.h"
#include "shared/foundation/KSRegistry.h"

#include <map>
#include <vector>

class CKSConfig : public CKSRegistry {
public:
    // A null log file name gives "Kestrova.log", a null short name "Kes". The key stays open
    // for the object's life; when it cannot be opened every read gives its default.
    CKSConfig(const win::WCHAR* keyPath, const win::WCHAR* productName, const win::WCHAR* logFileName,
              const win::WCHAR* shortName, win::DWORD defaultTraceLevel, bool create, bool readOnly,
              win::DWORD wow64Flag = 0);
    ~CKSConfig() override;

    // Getters read their value again (limits apply here); setters keep and write the value
    // unchanged and say whether the write succeeded.
    win::DWORD GetTraceLevel();  // always with 0x8000 set
    win::DWORD GetTraceFileSize();
    win::DWORD GetLogArchiveType();
    win::DWORD GetLogNumberOfFilesToKeep();  // at most 250
    win::DWORD GetLogBackupTime();           // hours x 100 + minutes, at most 2359
    win::DWORD GetLogBackupFrequency();
    win::DWORD GetLogDayOfWeek();
    win::DWORD GetLogDayOfMonth();
    win::DWORD GetLogTimeZone();
    bool GetAutoDiscover();
    bool SetTraceLevel(win::DWORD level);
    bool SetTraceFileSize(win::DWORD size);
    bool SetLogArchiveType(win::DWORD type);
    bool SetLogNumberOfFilesToKeep(win::DWORD count);
    bool SetLogBackupTime(win::DWORD time);
    bool SetLogBackupFrequency(win::DWORD frequency);
    bool SetLogDayOfWeek(win::DWORD day);
    bool SetLogDayOfMonth(win::DWORD day);
    bool SetLogTimeZone(win::DWORD zone);
    bool SetAutoDiscover(bool on);

    // Makes the folder (trimmed, with a trailing backslash) the log folder and writes it.
    bool SetTraceFileLocation(const win::WCHAR* folder);
    // Chooses the log folder and returns the log file path: the configured location, else the
    // installation folder's "logs\" (the fallback folder standing in for a missing
    // installation folder), else the temporary folder, else the root folder "\".
    CKSString InitLogFilePath(const win::WCHAR* fallbackFolder);

    // Broker addresses, guarded by the lock.
    CKSString GetBrokerAddress();  // the first, or the default broker address
    std::vector<CKSString> GetBrokerAddresses();
    std::vector<CKSString> ReadBrokerAddresses();  // from the registry again
    CKSString ReadBrokerAddress();
    // Repeated entries (code unit by code unit) are dropped, the first staying.
    bool SetBrokerAddresses(const std::vector<CKSString>& addresses);
    bool SetBrokerAddress(const win::WCHAR* address);

    // The installation path of a component ("Path" + name), read once and cached.
    CKSString GetPath(const win::WCHAR* componentName);
    bool SetPath(const win::WCHAR* componentName, const win::WCHAR* path);

    // The Windows credential provider to wrap: "CredentialProviderGUID", else (and for our
    // own provider or a text that is no UUID) the Windows password provider.
    win::GUID GetCredentialProviderGUID();

    win::DWORD m_logArchiveType = 1;
    win::DWORD m_logNumberOfFilesToKeep = 1;
    win::DWORD m_logDayOfWeek = 0;
    win::DWORD m_logDayOfMonth = 0;
    std::vector<CKSString> m_brokerAddresses;
    CKSString m_defaultBrokerAddress;
    bool m_autoDiscover = true;
    CKSString m_logFolder;
    CKSString m_logFilePath;
    CKSString m_shortName;
    win::DWORD m_traceLevel = 0;
    win::DWORD m_defaultTraceLevel = 0;
    win::DWORD m_traceFileSize = 10;
    win::DWORD m_logBackupFrequency = 4;
    win::DWORD m_logTimeZone = 0;
    win::DWORD m_logBackupTime = 1200;
    CKSString m_logFileName;
    std::map<CKSString, CKSString> m_paths;
    win::CRITICAL_SECTION m_lock;
    CKSString m_productName;
    CKSString m_installFolder;  // ends in a backslash when not empty

    // The installation folder, read when not known yet (the log's own location skips it).
    const CKSString& GetInstallFolder() {
        if (m_installFolder.IsEmpty()) ReadInstallFolder();
        return m_installFolder;
    }

private:
    void ReadInstallFolder();
    std::vector<CKSString> ReadBrokerList();
    CKSString ReadText(const win::WCHAR* name, int limit, bool* found = nullptr);
};

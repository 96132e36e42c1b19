// advapi32 event log: sources and reports. Every report is appended as one line to
// eventlog/<log>.log under the platform root, the log being the one whose registry key
// (HKLM "System\CurrentControlSet\Services\EventLog\<log>\<source>") names the source, else
// "Application", as Windows does for a source that was never registered.
#pragma once
#include "platform/rt/WinTypes.h"

#include <string>
#include <vector>

namespace win {

constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// Only the local machine (server null or empty; another name answers RPC_S_SERVER_UNAVAILABLE).
// The handle is closed with DeregisterEventSource, never with CloseHandle.
HANDLE RegisterEventSourceW(LPCWSTR serverName, LPCWSTR sourceName);
BOOL DeregisterEventSource(HANDLE eventLog);
// The user SID and the binary data are accepted and not kept.
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PVOID userSid, WORD numStrings,
                  DWORD dataSize, LPCWSTR* strings, LPVOID rawData);

// Reading a log: records are numbered from 1 in the order they were reported and keep their
// numbers. A log opens when its registry key exists or it has records; otherwise
// ERROR_FILE_NOT_FOUND. The handle is closed with CloseEventLog.
constexpr DWORD EVENTLOG_SEQUENTIAL_READ = 0x0001;
constexpr DWORD EVENTLOG_SEEK_READ = 0x0002;
constexpr DWORD EVENTLOG_FORWARDS_READ = 0x0004;
constexpr DWORD EVENTLOG_BACKWARDS_READ = 0x0008;

// The fixed part of a record as ReadEventLogW lays it out; after it come the source name and the
// computer name (NUL-terminated UTF-16), the strings at StringOffset, and the length again as the
// record's last four bytes.
struct EVENTLOGRECORD {
    DWORD Length;
    DWORD Reserved;   // 0x654C664C ("LfLe")
    DWORD RecordNumber;
    DWORD TimeGenerated;   // seconds since 1970, UTC
    DWORD TimeWritten;
    DWORD EventID;
    WORD EventType;
    WORD NumStrings;
    WORD EventCategory;
    WORD ReservedFlags;
    DWORD ClosingRecordNumber;
    DWORD StringOffset;
    DWORD UserSidLength;
    DWORD UserSidOffset;
    DWORD DataLength;
    DWORD DataOffset;
};
static_assert(sizeof(EVENTLOGRECORD) == 56);

HANDLE OpenEventLogW(LPCWSTR serverName, LPCWSTR logName);
BOOL CloseEventLog(HANDLE eventLog);
// The oldest record's number (0 for an empty log) and the number of records.
BOOL GetOldestEventLogRecord(HANDLE eventLog, DWORD* oldestRecord);
BOOL GetNumberOfEventLogRecords(HANDLE eventLog, DWORD* numberOfRecords);
// As many whole records as fit, from the handle's position (sequential) or from recordOffset
// (seek), forwards or backwards; the position then follows the last record read. A first record
// that does not fit: ERROR_INSUFFICIENT_BUFFER with *minNumberOfBytesNeeded; no record left:
// ERROR_HANDLE_EOF.
BOOL ReadEventLogW(HANDLE eventLog, DWORD readFlags, DWORD recordOffset, LPVOID buffer, DWORD numberOfBytesToRead,
                   DWORD* bytesRead, DWORD* minNumberOfBytesNeeded);

namespace test {

struct EventLogEntry {
    std::u16string source;
    WORD type = 0;
    WORD category = 0;
    DWORD eventId = 0;
    std::vector<std::u16string> strings;
};

// The entries of one log, oldest first (none when the log has no file yet).
std::vector<EventLogEntry> ReadEventLog(const std::u16string& log = u"Application");
// Writes an entry into a log of any name, as another program's report would arrive there.
bool WriteEventLog(const std::u16string& log, const EventLogEntry& entry);

}  // namespace test
}  // namespace win

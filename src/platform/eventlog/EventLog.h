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

}  // namespace test
}  // namespace win

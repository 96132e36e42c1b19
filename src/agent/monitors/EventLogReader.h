// Reads the records of one event source that a log received after the reader was placed.
#pragma once
#include "agent/monitors/EventLogEntry.h"
#include "platform/rt/WinTypes.h"
#include "shared/foundation/KSString.h"

#include <memory>
#include <vector>

class EventLogReader {
public:
    EventLogReader() = default;
    ~EventLogReader();
    EventLogReader(const EventLogReader&) = delete;
    EventLogReader& operator=(const EventLogReader&) = delete;

    // Opens the log of the local computer and places the reader after its newest record.
    bool Open(const CKSString& logName, const CKSString& sourceName);
    // The names and the handle, for a caller that opened the log itself.
    void SetNames(const CKSString& logName, const CKSString& sourceName);
    void SetHandle(win::HANDLE log);
    // 0 once the reader stands after the newest record (before the first of an empty log).
    win::DWORD SeekToNewest();
    win::DWORD GetNewestRecord(win::DWORD& record);
    // One record into a buffer of its own size; 38 at the end of the log.
    win::DWORD ReadRecord(win::DWORD record, win::DWORD flags, std::unique_ptr<win::BYTE[]>& buffer);
    // The source's records since the last call, oldest first.
    std::vector<EventLogEntry> ReadNew();

private:
    win::HANDLE m_log = nullptr;
    CKSString m_logName;
    CKSString m_sourceName;
};

/*
 * Follows an event log and picks out the records of one source. Open stores the names, takes the
 * handle and reads the newest record to move the position past it; ReadNew then reads forward to
 * the end of the log. The position lives in the log handle, so a replaced handle must be placed
 * again with SeekToNewest before ReadNew, or old records may be returned.
 */
#include "agent/monitors/EventLogReader.h"

#include "platform/eventlog/EventLog.h"
#include "platform/rt/WinError.h"
#include "shared/logging/Log.h"

#include <cstring>
#include <new>

using namespace win;

namespace {
constexpr DWORD kFixedPart = sizeof(EVENTLOGRECORD);
constexpr DWORD kEndOfLog = ERROR_HANDLE_EOF;
constexpr DWORD kNotEnoughMemory = 8;
}  // namespace

EventLogReader::~EventLogReader() {
    if (m_log) CloseEventLog(m_log);
}

void EventLogReader::SetNames(const CKSString& logName, const CKSString& sourceName) {
    m_logName = logName;
    m_sourceName = sourceName;
}

// The reader owns the handle from here on: it is closed when another replaces it or when the
// reader is destroyed, so the caller must not close it.
void EventLogReader::SetHandle(HANDLE log) {
    if (m_log) CloseEventLog(m_log);
    m_log = log;
}

bool EventLogReader::Open(const CKSString& logName, const CKSString& sourceName) {
    SetNames(logName, sourceName);
    HANDLE log = OpenEventLogW(nullptr, logName);
    if (!log) {
        kes::Log::Dig(u"Can't open event log '{}'", logName);
        return false;
    }
    SetHandle(log);
    // If placing fails, Open returns false but the handle stays held until it is replaced or the
    // reader goes.
    return SeekToNewest() == 0;
}

DWORD EventLogReader::GetNewestRecord(DWORD& record) {
    DWORD oldest = 0, count = 0;
    if (!GetOldestEventLogRecord(m_log, &oldest) || !GetNumberOfEventLogRecords(m_log, &count)) {
        const DWORD error = GetLastError();
        kes::Log::Dig(u"GetOldestEventLogRecord() failed with {}.\n", error);
        if (error != 0) return error;
    }
    // With oldest record 101 and 50 records, the newest is 150.
    record = oldest + count - 1;
    return 0;
}

DWORD EventLogReader::SeekToNewest() {
    DWORD oldest = 0, count = 0;
    if (!GetOldestEventLogRecord(m_log, &oldest) || !GetNumberOfEventLogRecords(m_log, &count)) {
        const DWORD error = GetLastError();
        kes::Log::Dig(u"GetOldestEventLogRecord() failed with {}.\n", error);
        if (error != 0) return error;
    }
    // An empty log: the reader already stands before its first record.
    if (count == 0) return 0;
    std::unique_ptr<BYTE[]> newest;
    // The record's content is dropped; reading it is what moves the position, so that the next
    // sequential read starts after it.
    return ReadRecord(oldest + count - 1, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, newest);
}

DWORD EventLogReader::ReadRecord(DWORD record, DWORD flags, std::unique_ptr<BYTE[]>& buffer) {
    // The first try has room for the fixed part alone. A longer record fails with the size it
    // needs, and the second try reads the same record into a buffer of that size.
    DWORD size = kFixedPart, read = 0, needed = 0;
    buffer.reset(new (std::nothrow) BYTE[size]);
    if (!buffer) return kNotEnoughMemory;
    if (ReadEventLogW(m_log, flags, record, buffer.get(), size, &read, &needed)) return 0;
    DWORD error = GetLastError();
    if (error == ERROR_INSUFFICIENT_BUFFER) {
        buffer.reset(new (std::nothrow) BYTE[needed]);
        if (!buffer) {
            kes::Log::Dig(u"Failed to reallocate memory for the record buffer ({} bytes).\n", needed);
            return kNotEnoughMemory;
        }
        if (ReadEventLogW(m_log, flags, record, buffer.get(), needed, &read, &needed)) return 0;
        error = GetLastError();
        kes::Log::Dig(u"Second ReadEventLog failed with {}.\n", error);
        buffer.reset();
        return error;
    }
    buffer.reset();
    // Reaching the end is how a normal pass finishes, so it is returned without a log line.
    if (error != kEndOfLog) kes::Log::Dig(u"ReadEventLog failed with {}.\n", error);
    return error;
}

std::vector<EventLogEntry> EventLogReader::ReadNew() {
    std::vector<EventLogEntry> entries;
    for (;;) {
        std::unique_ptr<BYTE[]> buffer;
        // The record number is ignored in a sequential read.
        const DWORD result = ReadRecord(0, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, buffer);
        if (result != 0) {
            if (result != kEndOfLog) kes::Log::Dig(u"ReadRecord failed.\n");
            // Entries gathered before an error are still returned.
            break;
        }
        EVENTLOGRECORD header;
        std::memcpy(&header, buffer.get(), sizeof header);
        // Texts are read within the record: the source name after the fixed part, the first
        // string at its offset.
        auto textAt = [&](DWORD offset) {
            CKSString text;
            // Both bytes of a character must lie inside the record: with a length of 100 the last
            // one read starts at 98.
            for (DWORD at = offset; at + 1 < header.Length; at += 2) {
                char16_t c;
                std::memcpy(&c, buffer.get() + at, sizeof c);
                if (c == 0) break;
                text += c;
            }
            return text;
        };
        const CKSString source = textAt(kFixedPart);
        // Records of other sources are passed over for good, as the read has already moved beyond
        // them.
        if (source != m_sourceName) continue;
        EventLogEntry entry;
        entry.eventId = header.EventID;
        if (header.NumStrings > 0 && header.StringOffset < header.Length) entry.data = textAt(header.StringOffset);
        kes::Log::Dig(u"New Event Log, Source '{}', EventId: {}, Data: '{}'", source, entry.eventId, entry.data);
        entries.push_back(entry);
    }
    return entries;
}

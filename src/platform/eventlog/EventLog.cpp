/*
 * Keeps Windows-style event logs as text files, one escaped, tab-separated line per entry, and
 * hands them back as binary records. Two handle tables, each behind its own mutex, hold the state
 * in memory: one ties a registered source to its log, the other keeps each reader's position. A
 * report looks up its source, becomes a line and is appended under a file lock. A read parses the
 * whole file anew, so reports from other processes show up on the next call, and a record's number
 * is its place among the lines parsed.
 */
#include "platform/eventlog/EventLog.h"

#include "platform/registry/Registry.h"
#include "platform/rt/Clock.h"
#include "platform/rt/Root.h"
#include "platform/security/Lsa.h"  // RPC_S_SERVER_UNAVAILABLE
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"
#include "platform/sysinfo/ComputerName.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace win {
namespace {

constexpr const WCHAR* kEventLogKey = u"System\\CurrentControlSet\\Services\\EventLog";

// The log is settled at registration, so a registry key added later does not redirect a handle
// that is already open.
struct Source {
    std::u16string name;
    std::u16string log;
};

struct Sources {
    std::mutex lock;
    std::map<std::uintptr_t, Source> open;
    // Goes up by 4 per registration (0x4E000, 0x4E004, ...) and ids are not reused, so a handle
    // used after deregistration is refused instead of reaching another source.
    std::uintptr_t next = 0x4E000;  // event-log handles are no kernel handles: a range of their own
};

Sources& Table() {
    static Sources* table = new Sources;  // reports may come from static destructors
    return *table;
}

// The log whose key lists the source; Application when none does.
std::u16string LogOfSource(const std::u16string& source) {
    HKEY logs = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEventLogKey, 0, KEY_READ, &logs) != ERROR_SUCCESS) return u"Application";
    std::u16string found = u"Application";
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        // In: the buffer's capacity; out: the name's length without its NUL. It has to be set
        // again for each key, or a short name would shrink the room for the next one.
        DWORD chars = 256;
        // Any failure ends the walk, the normal end of the list included, and leaves Application
        // as the answer.
        if (RegEnumKeyExW(logs, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        // A path relative to the EventLog key, such as System\KestrovaAgent. The first log that
        // has such a subkey wins when several list the source.
        const std::u16string sub = std::u16string(name, chars) + u"\\" + source;
        HKEY key = nullptr;
        if (RegOpenKeyExW(logs, sub.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
            RegCloseKey(key);
            found.assign(name, chars);
            break;
        }
    }
    RegCloseKey(logs);
    return found;
}

// One field of a line: tabs, line ends and backslashes are escaped so that a line is an entry.
std::string Escape(std::u16string_view text) {
    std::string out;
    // Going byte by byte is enough: in UTF-8 the bytes of a non-ASCII character are all 0x80 or
    // above, so none can look like a tab, a line end or a backslash.
    for (char c : Utf16ToUtf8(text)) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

// Undoes Escape on one field, after the line has been split at its tabs. An escaped character
// other than t, n or r stands for itself, which is how a doubled backslash becomes one; a lone
// backslash at the end is kept.
std::u16string Unescape(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        char c = field[i];
        if (c == '\\' && i + 1 < field.size()) {
            char e = field[++i];
            c = e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
        }
        out += c;
    }
    return Utf8ToUtf16(out);
}

std::string LogFile(const std::u16string& log) { return PlatformPath("eventlog/" + Utf16ToUtf8(log) + ".log"); }

bool AppendLine(const std::string& path, const std::string& line) {
    // O_APPEND puts each write at the current end of the file, whatever other processes have added
    // since the open. Each call has its own open file, so the flock also holds threads of one
    // process apart.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // One write per entry, under a lock, so that processes reporting at once never mix lines.
    ::flock(fd, LOCK_EX);
    std::size_t done = 0;
    bool ok = true;
    while (done < line.size()) {
        // A write may take only part of the line; the loop goes on from done, still under the
        // lock, so the rest follows directly.
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return ok;
}

// Builds the line ReadEntries parses: UTC time, source, type, category, id in hex, number of
// strings, then the strings. Error 7 from source X without strings ends in X, 1, 0, 0x00000007, 0.
// The two functions must change together, since fields are found by position.
std::string EntryLine(const std::u16string& source, WORD type, WORD category, DWORD eventId,
                      const std::vector<std::u16string>& strings) {
    SYSTEMTIME now;
    GetSystemTime(&now);
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02uT%02u:%02u:%02uZ", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond);
    // The longest case, 65535, 65535, 0xFFFFFFFF and a ten-digit count with three tabs, takes 33
    // characters and the NUL.
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "%u\t%u\t0x%08X\t%u", static_cast<unsigned>(type),
                  static_cast<unsigned>(category), static_cast<unsigned>(eventId),
                  static_cast<unsigned>(strings.size()));
    std::string line = std::string(stamp) + "\t" + Escape(source) + "\t" + numbers;
    for (const std::u16string& text : strings) line += '\t' + Escape(text);
    return line + '\n';
}

// The time is held beside the entry because test::EventLogEntry has no field for it.
struct StoredEntry {
    test::EventLogEntry entry;
    DWORD time = 0;   // seconds since 1970
};

// Every entry of a log's file, oldest first; lines that cannot be read are skipped.
std::vector<StoredEntry> ReadEntries(const std::u16string& log) {
    std::vector<StoredEntry> entries;
    std::ifstream in(LogFile(log), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        // Splits at raw tabs before anything is unescaped, so a tab inside a string cannot break
        // its field. Two tabs in a row give an empty field, which is how empty strings survive.
        for (;;) {
            const std::size_t tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        // Six fields come before the strings; an entry without strings has exactly six.
        if (fields.size() < 6) continue;
        StoredEntry s;
        // std::stoul throws on text that is no number or is out of range; the line is then dropped
        // and reading goes on.
        try {
            s.entry.source = Unescape(fields[1]);
            s.entry.type = static_cast<WORD>(std::stoul(fields[2]));
            s.entry.category = static_cast<WORD>(std::stoul(fields[3]));
            // Base 16 accepts the 0x prefix that EntryLine writes.
            s.entry.eventId = static_cast<DWORD>(std::stoul(fields[4], nullptr, 16));
            const std::size_t count = std::stoul(fields[5]);
            // Bounded by the fields present as well as by the count, so a count that is too large
            // cannot read past the line.
            for (std::size_t i = 0; i < count && 6 + i < fields.size(); ++i) s.entry.strings.push_back(Unescape(fields[6 + i]));
        } catch (const std::exception&) {
            continue;
        }
        std::tm t{};
        // A stamp that does not parse leaves the time at 0, but the entry is still kept.
        if (std::sscanf(fields[0].c_str(), "%d-%d-%dT%d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                        &t.tm_sec) == 6) {
            // std::tm counts years from 1900 and months from 0: 2024-03 becomes 124 and 2. timegm
            // reads the result as UTC, matching GetSystemTime in EntryLine.
            t.tm_year -= 1900;
            t.tm_mon -= 1;
            s.time = static_cast<DWORD>(::timegm(&t));
        }
        entries.push_back(std::move(s));
    }
    return entries;
}

// The record ReadEventLogW hands out for an entry.
std::vector<BYTE> RecordOf(const StoredEntry& s, DWORD number) {
    // Copies the text with its terminating NUL, hence size() + 1 units of two bytes.
    auto append = [](std::vector<BYTE>& out, const std::u16string& text) {
        const auto* p = reinterpret_cast<const BYTE*>(text.c_str());
        out.insert(out.end(), p, p + (text.size() + 1) * sizeof(char16_t));
    };
    // Room for the header comes first but is filled in last, since the length and offsets are
    // known only once the tail is built. Source X, computer PC and one string "a": the strings
    // start at 56 + 4 + 6 = 66 and end at 70, padding brings 72, and the closing length makes 76.
    std::vector<BYTE> out(sizeof(EVENTLOGRECORD), 0);
    append(out, s.entry.source);
    append(out, detail::NetBiosName());
    const DWORD stringOffset = static_cast<DWORD>(out.size());
    for (const std::u16string& text : s.entry.strings) append(out, text);
    const DWORD dataOffset = static_cast<DWORD>(out.size());
    while (out.size() % 4) out.push_back(0);
    out.resize(out.size() + sizeof(DWORD));
    // Zeroed, so the lengths of the user SID and the data stay 0; their offsets both point just
    // behind the strings.
    EVENTLOGRECORD r{};
    r.Length = static_cast<DWORD>(out.size());
    r.Reserved = 0x654C664C;
    r.RecordNumber = number;
    r.TimeGenerated = r.TimeWritten = s.time;
    r.EventID = s.entry.eventId;
    r.EventType = s.entry.type;
    r.NumStrings = static_cast<WORD>(s.entry.strings.size());
    r.EventCategory = s.entry.category;
    r.StringOffset = stringOffset;
    r.UserSidOffset = dataOffset;
    r.DataOffset = dataOffset;
    std::memcpy(out.data(), &r, sizeof r);
    // The closing copy of the length lets a record be found from its end.
    std::memcpy(out.data() + out.size() - sizeof(DWORD), &r.Length, sizeof(DWORD));
    return out;
}

// A reader's place in its log. After a read, next is one step past the last record in the
// direction of that read, so it has meaning only together with backwards.
struct Reader {
    std::u16string log;
    DWORD next = 1;       // the record a forwards sequential read gives next
    bool backwards = false;
    bool positioned = false;   // a backwards read without a seek starts at the newest record
};

struct Readers {
    std::mutex lock;
    std::map<std::uintptr_t, Reader> open;
    std::uintptr_t next = 0x4F000;
};

// A table apart from the sources, so a source's handle is looked up among other ids than a
// reader's. It is not destroyed at exit either.
Readers& ReaderTable() {
    static Readers* table = new Readers;
    return *table;
}

// Either sign is enough: a key without a file is an empty log, and a file without a key is a log
// that was written to directly.
bool LogExists(const std::u16string& log) {
    HKEY key = nullptr;
    const std::u16string path = std::u16string(kEventLogKey) + u"\\" + log;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
        RegCloseKey(key);
        return true;
    }
    return ::access(LogFile(log).c_str(), F_OK) == 0;
}

}  // namespace

// Only existence is checked here; the file is not read until a call asks for records. The new
// reader starts before record 1 for forwards reads.
HANDLE OpenEventLogW(LPCWSTR serverName, LPCWSTR logName) {
    if (serverName && *serverName) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    if (!logName || !*logName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!LogExists(logName)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    Readers& t = ReaderTable();
    std::lock_guard<std::mutex> g(t.lock);
    const std::uintptr_t id = t.next;
    t.next += 4;
    t.open.emplace(id, Reader{logName});
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<HANDLE>(id);
}

// Erasing nothing means the handle is unknown or already closed.
BOOL CloseEventLog(HANDLE eventLog) {
    Readers& t = ReaderTable();
    std::lock_guard<std::mutex> g(t.lock);
    if (t.open.erase(reinterpret_cast<std::uintptr_t>(eventLog)) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

namespace {

// The reader's log name, or false with ERROR_INVALID_HANDLE.
bool LogOfReader(HANDLE eventLog, std::u16string& log) {
    // The name is copied out so that the callers can parse the file without holding the lock.
    Readers& t = ReaderTable();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.open.find(reinterpret_cast<std::uintptr_t>(eventLog));
    if (it == t.open.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    log = it->second.log;
    return true;
}

}  // namespace

// Numbering starts at 1 whenever there are entries, so the answer can only be 0 or 1. The handle
// is checked before the pointer.
BOOL GetOldestEventLogRecord(HANDLE eventLog, DWORD* oldestRecord) {
    std::u16string log;
    if (!LogOfReader(eventLog, log)) return FALSE;
    if (!oldestRecord) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *oldestRecord = ReadEntries(log).empty() ? 0 : 1;
    return TRUE;
}

// Counts by parsing the file, so the cost grows with the log and the number may be outdated once
// another process reports.
BOOL GetNumberOfEventLogRecords(HANDLE eventLog, DWORD* numberOfRecords) {
    std::u16string log;
    if (!LogOfReader(eventLog, log)) return FALSE;
    if (!numberOfRecords) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *numberOfRecords = static_cast<DWORD>(ReadEntries(log).size());
    return TRUE;
}

BOOL ReadEventLogW(HANDLE eventLog, DWORD readFlags, DWORD recordOffset, LPVOID buffer, DWORD numberOfBytesToRead,
                   DWORD* bytesRead, DWORD* minNumberOfBytesNeeded) {
    const bool seek = readFlags & EVENTLOG_SEEK_READ, sequential = readFlags & EVENTLOG_SEQUENTIAL_READ;
    const bool forwards = readFlags & EVENTLOG_FORWARDS_READ, backwards = readFlags & EVENTLOG_BACKWARDS_READ;
    // Exactly one of seek and sequential and exactly one direction must be set; equal flags mean
    // both or neither. A null buffer is accepted with size 0, which serves to ask for the size of
    // the next record.
    if (seek == sequential || forwards == backwards || !bytesRead || !minNumberOfBytesNeeded ||
        (!buffer && numberOfBytesToRead)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Readers& t = ReaderTable();
    // Held to the end of the call, file reading included, because reader refers into the table: a
    // CloseEventLog in between would destroy it, and two reads on one handle would otherwise share
    // a position.
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.open.find(reinterpret_cast<std::uintptr_t>(eventLog));
    if (it == t.open.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Reader& reader = it->second;
    const std::vector<StoredEntry> entries = ReadEntries(reader.log);
    const DWORD count = static_cast<DWORD>(entries.size());
    *bytesRead = 0;
    *minNumberOfBytesNeeded = 0;
    // Record numbers run from 1 to count; 0 and count + 1 stand outside them.
    std::int64_t at;
    if (seek) {
        // An empty log refuses every seek, as count is 0.
        if (recordOffset == 0 || recordOffset > count) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        at = recordOffset;
    } else if (backwards && !reader.positioned) {
        at = count;
    } else {
        // Turning round must not repeat the last record. After reading 3 forwards, next is 4 and a
        // backwards read starts at 4 - 2 = 2; after reading 3 backwards, next is 2 and a forwards
        // read starts at 2 + 2 = 4.
        at = reader.backwards == backwards ? reader.next : (backwards ? reader.next - 2 : reader.next + 2);
    }
    auto* out = static_cast<BYTE*>(buffer);
    DWORD used = 0;
    while (at >= 1 && at <= count) {
        const std::vector<BYTE> record = RecordOf(entries[static_cast<std::size_t>(at - 1)], static_cast<DWORD>(at));
        // used never exceeds the buffer size, so the subtraction cannot wrap. Too little room is
        // an error only for the first record; the position then stays put, so a retry with a
        // larger buffer gets the same record.
        if (record.size() > numberOfBytesToRead - used) {
            if (used == 0) {
                *minNumberOfBytesNeeded = static_cast<DWORD>(record.size());
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return FALSE;
            }
            break;
        }
        std::memcpy(out + used, record.data(), record.size());
        used += static_cast<DWORD>(record.size());
        at += backwards ? -1 : 1;
    }
    // Nothing was in range. The position is unchanged, so a forwards reader at the end picks up
    // entries reported later.
    if (used == 0) {
        SetLastError(ERROR_HANDLE_EOF);
        return FALSE;
    }
    // A backwards read through record 1 ends with at 0, and the next backwards read then reports
    // the end.
    reader.next = static_cast<DWORD>(std::max<std::int64_t>(at, 0));
    reader.backwards = backwards;
    reader.positioned = true;
    *bytesRead = used;
    return TRUE;
}

HANDLE RegisterEventSourceW(LPCWSTR serverName, LPCWSTR sourceName) {
    if (serverName && *serverName) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    if (!sourceName || !*sourceName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Done before the lock is taken, so the registry search does not hold up other reports.
    Source source{sourceName, LogOfSource(sourceName)};
    Sources& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    const std::uintptr_t id = t.next;
    t.next += 4;
    t.open.emplace(id, std::move(source));
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<HANDLE>(id);
}

// Reports already under way are unaffected, because ReportEventW works on a copy of the source.
BOOL DeregisterEventSource(HANDLE eventLog) {
    Sources& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    if (t.open.erase(reinterpret_cast<std::uintptr_t>(eventLog)) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PVOID, WORD numStrings, DWORD,
                  LPCWSTR* strings, LPVOID) {
    // Copied under the lock and used after it, so file writes do not block other handles.
    Source source;
    {
        Sources& t = Table();
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.open.find(reinterpret_cast<std::uintptr_t>(eventLog));
        if (it == t.open.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        source = it->second;
    }
    if (numStrings > 0 && !strings) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::u16string> texts;
    // A null string is stored as an empty one, which keeps the later strings in their places.
    for (WORD i = 0; i < numStrings; ++i) texts.push_back(strings[i] ? strings[i] : u"");
    if (!AppendLine(LogFile(source.log), EntryLine(source.name, type, category, eventId, texts))) {
        SetLastError(ERROR_CANTWRITE);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace test {

// Drops the times and keeps the file's order.
std::vector<EventLogEntry> ReadEventLog(const std::u16string& log) {
    std::vector<EventLogEntry> out;
    for (StoredEntry& s : ReadEntries(log)) out.push_back(std::move(s.entry));
    return out;
}

// Needs neither a handle nor a registry key. The file it creates is enough for OpenEventLogW to
// find the log.
bool WriteEventLog(const std::u16string& log, const EventLogEntry& entry) {
    return AppendLine(LogFile(log), EntryLine(entry.source, entry.type, entry.category, entry.eventId, entry.strings));
}

}  // namespace test
}  // namespace win

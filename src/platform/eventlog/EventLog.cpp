#include "platform/eventlog/EventLog.h"

#include "platform/registry/Registry.h"
#include "platform/rt/Clock.h"
#include "platform/rt/Root.h"
#include "platform/security/Lsa.h"  // RPC_S_SERVER_UNAVAILABLE
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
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

struct Source {
    std::u16string name;
    std::u16string log;
};

struct Sources {
    std::mutex lock;
    std::map<std::uintptr_t, Source> open;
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
        DWORD chars = 256;
        if (RegEnumKeyExW(logs, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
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
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // One write per entry, under a lock, so that processes reporting at once never mix lines.
    ::flock(fd, LOCK_EX);
    std::size_t done = 0;
    bool ok = true;
    while (done < line.size()) {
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

}  // namespace

HANDLE RegisterEventSourceW(LPCWSTR serverName, LPCWSTR sourceName) {
    if (serverName && *serverName) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    if (!sourceName || !*sourceName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Source source{sourceName, LogOfSource(sourceName)};
    Sources& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    const std::uintptr_t id = t.next;
    t.next += 4;
    t.open.emplace(id, std::move(source));
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<HANDLE>(id);
}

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
    SYSTEMTIME now;
    GetSystemTime(&now);
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02uT%02u:%02u:%02uZ", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond);
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "%u\t%u\t0x%08X\t%u", static_cast<unsigned>(type),
                  static_cast<unsigned>(category), static_cast<unsigned>(eventId), static_cast<unsigned>(numStrings));
    std::string line = std::string(stamp) + "\t" + Escape(source.name) + "\t" + numbers;
    for (WORD i = 0; i < numStrings; ++i) {
        line += '\t';
        if (strings[i]) line += Escape(strings[i]);
    }
    line += '\n';
    if (!AppendLine(LogFile(source.log), line)) {
        SetLastError(ERROR_CANTWRITE);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace test {

std::vector<EventLogEntry> ReadEventLog(const std::u16string& log) {
    std::vector<EventLogEntry> entries;
    std::ifstream in(LogFile(log), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (;;) {
            const std::size_t tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        if (fields.size() < 6) continue;
        EventLogEntry e;
        e.source = Unescape(fields[1]);
        e.type = static_cast<WORD>(std::stoul(fields[2]));
        e.category = static_cast<WORD>(std::stoul(fields[3]));
        e.eventId = static_cast<DWORD>(std::stoul(fields[4], nullptr, 16));
        const std::size_t count = std::stoul(fields[5]);
        for (std::size_t i = 0; i < count && 6 + i < fields.size(); ++i) e.strings.push_back(Unescape(fields[6 + i]));
        entries.push_back(std::move(e));
    }
    return entries;
}

}  // namespace test
}  // namespace win

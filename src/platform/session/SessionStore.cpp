// The session table and the session area's records, as text files under <root>/session.
#include "platform/session/SessionStore.h"

#include "platform/rt/Root.h"
#include "platform/text/Text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace win {
namespace detail {
namespace {

// Built at each call and not kept, so the path follows the platform root if that moves.
std::string TablePath() { return PlatformPath("session/sessions"); }

// Values are one line each: backslash, line ends and tabs are escaped.
std::string Escape(const std::string& s) {
    // The backslash has to be escaped as well, or a text that really contains a backslash and an n
    // would come back as a line end. Tabs matter because the log files separate their fields with
    // them.
    std::string out;
    for (char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out;
}

std::string Unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is. Otherwise the
        // next character decides; an unknown one stands for itself, which is also how a doubled
        // backslash becomes a single one.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        switch (s[++i]) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            default: out += s[i];
        }
    }
    return out;
}

// Accepts a value only if the whole text is a decimal number that fits. Empty text, trailing
// characters such as "12x" and overflow give the fallback.
unsigned long Number(const std::string& s, unsigned long fallback) {
    if (s.empty()) return fallback;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise spoil a good number.
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || *end != 0) return fallback;
    return static_cast<unsigned long>(v);
}

// Two lower-case digits a byte, high half first, with leading zeros kept: 10 becomes "0a".
std::string Hex(const BYTE* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Takes digits in pairs and stops at the first bad pair, keeping the bytes before it. A single
// digit left at the end is dropped: "0a1" gives the one byte 10.
std::vector<BYTE> Unhex(const std::string& s) {
    std::vector<BYTE> out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        const int hi = nibble(s[i]), lo = nibble(s[i + 1]);
        if (hi < 0 || lo < 0) break;
        out.push_back(static_cast<BYTE>(hi * 16 + lo));
    }
    return out;
}

// Text and Wide are exact opposites in order: convert then escape, unescape then convert. Fields
// from ReadLines are already unescaped, so their readers call Utf8ToUtf16 directly; Wide would
// unescape them twice.
std::string Text(const std::u16string& s) { return Escape(Utf16ToUtf8(s)); }
std::u16string Wide(const std::string& s) { return Utf8ToUtf16(Unescape(s)); }

// Missing permission and a read-only file system count as access denied; other failures, a full
// disk among them, as a write fault.
DWORD ErrorOf(int error) { return error == EACCES || error == EPERM || error == EROFS ? ERROR_ACCESS_DENIED : ERROR_WRITE_FAULT; }

// Replaces a file as a whole (written beside it and renamed, so readers never see half), readable
// by every account.
bool ReplaceFile(const std::string& path, const std::string& text) {
    static std::atomic<unsigned> counter{0};
    // The process id keeps processes apart and the atomic counter the threads of one process. The
    // file lies in the target's own directory because rename replaces atomically only within one
    // file system.
    const std::string temp = path + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".new";
    // O_EXCL and O_NOFOLLOW make the open fail on an existing name or a link instead of writing
    // through it. The process's umask can narrow the mode given here, so fchmod sets it again.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        SetLastError(ErrorOf(errno));
        return false;
    }
    ::fchmod(fd, 0644);
    std::size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        // A write may take just part of the text, so the loop goes on from the bytes done. An
        // interrupted write is repeated.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so this counts as a failure before
    // the rename can publish the file.
    if (::close(fd) != 0) ok = false;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        // Saved first, because unlink may change errno.
        const int error = errno;
        ::unlink(temp.c_str());
        SetLastError(ErrorOf(error));
        return false;
    }
    return true;
}

// A missing file reads the same as an empty one, so a store that was never written yields a table
// without sessions and not an error.
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The machine-wide lock of the table and the user configuration, for one read-change-write.
class TableLock {
public:
    // Locks a file of its own, not the table: ReplaceFile puts a new file in the table's place,
    // and a lock on the old one would not hold back whoever opens the new one.
    TableLock() {
        const std::string path = PlatformPath("session/sessions.lock");
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // An account that may not write the lock file can still open it for reading, and flock
        // needs no more than that.
        if (m_fd < 0) m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd >= 0)
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~TableLock() {
        // Closing the descriptor gives up the lock.
        if (m_fd >= 0) ::close(m_fd);
    }
    // A copy would close the same descriptor a second time and could end the lock early.
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

private:
    int m_fd = -1;
};

std::string Format(const SessionTable& table) {
    // Has to come before the first session, since Parse looks for the console value only until it
    // meets a "[session]" line.
    std::string out = "console=" + std::to_string(static_cast<long long>(table.console == 0xFFFFFFFF ? -1 : table.console)) + "\n";
    for (const SessionRecord& s : table.sessions) {
        out += "[session]\n";
        out += "id=" + std::to_string(s.id) + "\n";
        out += "station=" + Text(s.station) + "\n";
        out += "state=" + std::to_string(static_cast<int>(s.state)) + "\n";
        out += "user=" + Text(s.user) + "\n";
        out += "domain=" + Text(s.domain) + "\n";
        out += "protocol=" + std::to_string(s.protocol) + "\n";
        out += "family=" + std::to_string(s.clientFamily) + "\n";
        out += "address=" + Hex(s.clientAddress.data(), s.clientAddress.size()) + "\n";
        out += std::string("signedon=") + (s.signedOn ? "1" : "0") + "\n";
        out += std::string("locked=") + (s.locked ? "1" : "0") + "\n";
        out += "answer=" + std::to_string(s.answer) + "\n";
        // Left out when zero; Parse then leaves the record's initial value in place.
        if (s.lastInput) out += "lastinput=" + std::to_string(s.lastInput) + "\n";
    }
    return out;
}

// Tolerant by design of the format: lines without "=" and unknown keys are skipped, and a missing
// key leaves the record's initial value.
SessionTable Parse(const std::string& text) {
    SessionTable table;
    std::istringstream in(text);
    std::string line;
    SessionRecord* current = nullptr;
    while (std::getline(in, line)) {
        if (line == "[session]") {
            table.sessions.emplace_back();
            // Adding a record can move the earlier ones in memory, so the pointer is taken again
            // after each addition.
            current = &table.sessions.back();
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Splits at the first "=", so a value may contain more of them: "user=a=b" gives the user
        // "a=b".
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (!current) {
            if (key == "console") table.console = static_cast<DWORD>(Number(value, 0xFFFFFFFF));
            continue;
        }
        SessionRecord& s = *current;
        // Each number has its own fallback for unreadable text; a state that cannot be read
        // becomes WTSDown.
        if (key == "id") s.id = static_cast<DWORD>(Number(value, 0));
        else if (key == "station") s.station = Wide(value);
        else if (key == "state") s.state = static_cast<WTS_CONNECTSTATE_CLASS>(Number(value, WTSDown));
        else if (key == "user") s.user = Wide(value);
        else if (key == "domain") s.domain = Wide(value);
        else if (key == "protocol") s.protocol = static_cast<USHORT>(Number(value, 0));
        else if (key == "family") s.clientFamily = static_cast<DWORD>(Number(value, 0));
        else if (key == "address") {
            const std::vector<BYTE> bytes = Unhex(value);
            // Bounded by both lengths: surplus bytes are ignored, and a short address leaves the
            // rest of the array as it was.
            for (std::size_t i = 0; i < bytes.size() && i < s.clientAddress.size(); ++i) s.clientAddress[i] = bytes[i];
        } else if (key == "signedon") s.signedOn = value == "1";
        else if (key == "locked") s.locked = value == "1";
        else if (key == "answer") s.answer = static_cast<int>(Number(value, 0));
        else if (key == "lastinput") s.lastInput = std::strtoull(value.c_str(), nullptr, 10);
    }
    SortSessions(table);
    return table;
}

// Callers have to escape free text themselves, since a raw tab or line end would split the record.
// Nothing is reported back: if the file cannot be opened, the line is not recorded.
void AppendLine(const std::string& file, const std::string& line) {
    const std::string path = PlatformPath("session/" + file);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    const std::string text = line + "\n";
    // One write of a short line with O_APPEND: lines of several processes never interleave.
    [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

// Splits at the tabs first and unescapes afterwards, so an escaped tab inside a text does not
// start a new field. An empty line gives one empty field, which the callers have to expect.
std::vector<std::vector<std::string>> ReadLines(const std::string& file) {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(ReadWhole(PlatformPath("session/" + file)));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        while (true) {
            const std::size_t tab = line.find('\t', start);
            fields.push_back(Unescape(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        out.push_back(std::move(fields));
    }
    return out;
}

}  // namespace

// Stable, so records with equal ids keep their order, and Find returns the first of them.
void SortSessions(SessionTable& table) {
    std::stable_sort(table.sessions.begin(), table.sessions.end(),
                     [](const SessionRecord& a, const SessionRecord& b) { return a.id < b.id; });
}

// The pointer leads into the vector, so it is good only until sessions are added, removed or
// sorted. An unknown id gives null.
SessionRecord* SessionTable::Find(DWORD id) {
    for (SessionRecord& s : sessions)
        if (s.id == id) return &s;
    return nullptr;
}

// Needs no lock: the table is replaced by a rename, so a reader gets the old or the new one whole.
// Changes based on what was read belong in ChangeSessionTableWith.
SessionTable ReadSessionTable() { return Parse(ReadWhole(TablePath())); }

// Reads, changes and writes under one lock, so no other change made this way is lost in between.
// The callback must not call this function or WriteUserConfig: a second TableLock opens the file
// anew and would wait for the first without end.
bool ChangeSessionTableWith(bool (*apply)(SessionTable&, void*), void* context) {
    TableLock lock;
    SessionTable table = ReadSessionTable();
    // A callback returning false leaves the file untouched. The caller also sees false when
    // writing fails, but then with the last error set.
    if (!apply(table, context)) return false;
    SortSessions(table);
    return ReplaceFile(TablePath(), Format(table));
}

void RecordMessage(const SentMessage& m) {
    // The order of the seven fields is the one ReadMessages reads by index, so the two have to
    // change together.
    AppendLine("messages.log", std::to_string(m.session) + "\t" + Text(m.title) + "\t" + Text(m.message) + "\t" +
                                   std::to_string(m.style) + "\t" + std::to_string(m.timeout) + "\t" +
                                   (m.wait ? "1" : "0") + "\t" + std::to_string(m.response));
}

std::vector<SentMessage> ReadMessages() {
    std::vector<SentMessage> out;
    for (const auto& f : ReadLines("messages.log")) {
        // Skips lines with too few fields, as the code below reads up to index 6.
        if (f.size() < 7) continue;
        SentMessage m;
        m.session = static_cast<DWORD>(Number(f[0], 0));
        m.title = Utf8ToUtf16(f[1]);
        m.message = Utf8ToUtf16(f[2]);
        m.style = static_cast<DWORD>(Number(f[3], 0));
        m.timeout = static_cast<DWORD>(Number(f[4], 0));
        m.wait = f[5] == "1";
        m.response = static_cast<DWORD>(Number(f[6], 0));
        out.push_back(std::move(m));
    }
    return out;
}

void RecordShutdown(DWORD flags) { AppendLine("shutdown.log", std::to_string(flags)); }

void RecordLock(DWORD session) { AppendLine("locks.log", std::to_string(session)); }

std::vector<DWORD> ReadLocks() {
    std::vector<DWORD> out;
    // Empty lines are skipped because Number would turn them into 0, which would read as a lock of
    // session 0.
    for (const auto& f : ReadLines("locks.log"))
        if (!f.empty() && !f[0].empty()) out.push_back(static_cast<DWORD>(Number(f[0], 0)));
    return out;
}

std::vector<DWORD> ReadShutdowns() {
    std::vector<DWORD> out;
    for (const auto& f : ReadLines("shutdown.log"))
        if (!f.empty() && !f[0].empty()) out.push_back(static_cast<DWORD>(Number(f[0], 0)));
    return out;
}

// Rewrites the file without the old entry for this user and class, then appends the new one, so
// the pair has one entry. It takes the table's lock, so two writers cannot drop each other's
// changes.
bool WriteUserConfig(const std::u16string& user, DWORD configClass, const std::vector<BYTE>& value) {
    TableLock lock;
    const std::string path = PlatformPath("session/userconfig");
    std::string kept;
    std::istringstream in(ReadWhole(path));
    std::string line;
    const std::string name = Text(user);
    while (std::getline(in, line)) {
        const std::size_t a = line.find('\t');
        // Without a first tab the second is not searched for, since adding 1 to npos would wrap
        // round to the line's start. Lines lacking either tab are not carried over.
        const std::size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (b == std::string::npos) continue;
        // The line is still escaped here, hence Wide. For "bob", tab, "4", tab, "ff" the tabs are
        // at 3 and 5, so the class is the one character at 4. Kept lines are copied in their
        // escaped form.
        const bool same = _wcsicmp(Wide(line.substr(0, a)).c_str(), user.c_str()) == 0 &&
                          Number(line.substr(a + 1, b - a - 1), 0xFFFFFFFF) == configClass;
        if (!same) kept += line + "\n";
    }
    kept += name + "\t" + std::to_string(configClass) + "\t" + Hex(value.data(), value.size()) + "\n";
    return ReplaceFile(path, kept);
}

// No value means there is no entry; an entry with empty data gives an empty vector instead. User
// names match without regard to case, as in WriteUserConfig.
std::optional<std::vector<BYTE>> ReadUserConfig(const std::u16string& user, DWORD configClass) {
    for (const auto& f : ReadLines("userconfig")) {
        if (f.size() < 3) continue;
        if (_wcsicmp(Utf8ToUtf16(f[0]).c_str(), user.c_str()) == 0 && Number(f[1], 0xFFFFFFFF) == configClass)
            return Unhex(f[2]);
    }
    return std::nullopt;
}

}  // namespace detail
}  // namespace win

/*
 * Keeps a per-process text file of top-level windows, and reads the files of the session's other
 * processes to list, find and order windows across them. Publish turns the window state and
 * registered foreign windows into lines under a header with the process's start time, z-order
 * stamp and idle mark. Readers go through OtherFiles, which parses the files, discards those of
 * ended processes and sorts the rest by stamp. Last() holds what was written before and, like
 * Foreigns(), is guarded by the system lock. That lock is not recursive, so functions that take it
 * must be called without it.
 */
#include "platform/ui/window/WindowTable.h"

#include "platform/process/Process.h"
#include "platform/rt/Root.h"
#include "platform/text/Text.h"
#include "platform/ui/window/CrossProcess.h"
#include "platform/ui/window/WindowSystem.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace win::ui_detail {
namespace {

// What this process wrote last, so that unchanged tables are not written again.
struct Published {
    // The window lines only, without the header: a new stamp or idle mark alone does not make it
    // differ.
    std::string text;
    DWORD top = 0;                  // the topmost window when the stamp was taken
    unsigned long long stamp = 0;   // the process's place in the session's z-order
    // Goes into the header of the next table written; only a change of root sets it back.
    bool idle = false;
    bool any = false;               // a file was written under this root
};

// Made on first use and never freed, so it stays usable while the process exits. The callback
// forgets what was written under the old root, so the next Publish starts afresh. It takes the
// lock itself, so the root must not be changed by a thread holding the lock.
Published& Last() {
    static auto* p = [] {
        auto* x = new Published;
        test::OnRootChanged([] {
            Guard g(Lock());
            Last() = Published{};
            Foreigns().clear();
        });
        return x;
    }();
    return *p;
}

// Keeps a class name or title within one field of one line: a title of a, tab, b is written as a,
// backslash, t, b. Going byte by byte is sound because the bytes of a multi-byte UTF-8 character
// are all 0x80 or above and never equal a separator.
std::string Escape(const std::u16string& s) {
    std::string out;
    for (char c : Utf16ToUtf8(s)) {
        if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

// Reverses Escape. An escaped character other than t, n or r stands for itself, which is how a
// doubled backslash becomes one; a lone backslash at the end is kept.
std::u16string Unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char n = s[++i];
        out += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    }
    return Utf8ToUtf16(out);
}

// Empty fields are kept, so an empty title still counts as a field and ParseLine can insist on an
// exact number. An empty line gives one empty part.
std::vector<std::string> Split(const std::string& line, char sep) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    for (;;) {
        std::size_t end = line.find(sep, pos);
        parts.push_back(line.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) return parts;
        pos = end + 1;
    }
}

// Eleven fields separated by tabs: handle in hex, three ids, three flag letters, four edges, class
// and title. ParseLine reads them by position, so the two must change together. The numeric part
// needs under 100 characters even at its widest, which fits the buffer.
std::string Line(const TableEntry& e) {
    char head[160];
    std::snprintf(head, sizeof head, "%lx\t%lu\t%lu\t%lu\t%c%c%c\t%ld\t%ld\t%ld\t%ld\t", static_cast<unsigned long>(e.hwnd),
                  static_cast<unsigned long>(e.pid), static_cast<unsigned long>(e.tid), static_cast<unsigned long>(e.via),
                  e.visible ? 'v' : '-', e.enabled ? 'e' : '-', e.foreign ? 'f' : '-', static_cast<long>(e.rect.left),
                  static_cast<long>(e.rect.top), static_cast<long>(e.rect.right), static_cast<long>(e.rect.bottom));
    return head + Escape(e.className) + "\t" + Escape(e.title) + "\n";
}

// Numbers that cannot be read come out as 0; only a zero handle makes the entry invalid, since
// nothing could address it.
std::optional<TableEntry> ParseLine(const std::string& line) {
    auto f = Split(line, '\t');
    if (f.size() != 11 || f[4].size() != 3) return std::nullopt;
    TableEntry e;
    e.hwnd = static_cast<DWORD>(std::strtoul(f[0].c_str(), nullptr, 16));
    e.pid = static_cast<DWORD>(std::strtoul(f[1].c_str(), nullptr, 10));
    e.tid = static_cast<DWORD>(std::strtoul(f[2].c_str(), nullptr, 10));
    e.via = static_cast<DWORD>(std::strtoul(f[3].c_str(), nullptr, 10));
    e.visible = f[4][0] == 'v';
    e.enabled = f[4][1] == 'e';
    e.foreign = f[4][2] == 'f';
    e.rect = {std::atoi(f[5].c_str()), std::atoi(f[6].c_str()), std::atoi(f[7].c_str()), std::atoi(f[8].c_str())};
    e.className = Unescape(f[9]);
    e.title = Unescape(f[10]);
    if (!e.hwnd) return std::nullopt;
    return e;
}

// A number that grows with every raise in the session: higher is nearer the top.
unsigned long long NextStamp() {
    std::string path = PlatformPath(WindowTable::SessionFolder() + "z-order");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    unsigned long long n = 0;
    // The exclusive lock covers reading, adding and writing back, so two processes raising at once
    // cannot get the same number: with 41 in the file, one gets 42 and the other 43. Closing the
    // descriptor releases it. A result of 0 means no stamp was obtained.
    if (::flock(fd, LOCK_EX) == 0) {
        // Zero-filled and read one byte short, so the text always ends in a null for strtoull.
        char buf[32] = {};
        ssize_t got = ::pread(fd, buf, sizeof buf - 1, 0);
        if (got > 0) n = std::strtoull(buf, nullptr, 10);
        ++n;
        std::string text = std::to_string(n);
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
            n = 0;
    }
    ::close(fd);
    return n;
}

// Written whole under a temporary name and renamed, so readers never see half a table.
bool WriteWhole(const std::string& path, const std::string& text) {
    // In the same folder as the target, since rename replaces a file atomically only within one
    // file system.
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    // A short write counts as failure and skips the rename, leaving the previous file in place.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::fchmod(fd, 0644);
    ::close(fd);
    return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

// A missing or unreadable file gives an empty string, which Parse and the other callers treat as
// no data.
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string TablePath(DWORD pid) { return WindowTable::SessionFolder() + "windows/" + std::to_string(pid); }

// One process's file: its header and windows.
struct ProcessFile {
    DWORD pid = 0;
    // Compared with the running process's start time, so that a reused process id is not taken for
    // the writer.
    unsigned long long started = 0;
    unsigned long long stamp = 0;
    bool idle = false;
    std::vector<TableEntry> windows;
};

// The header has five fields separated by spaces, such as "table 500 81234 42 0": id, start,
// stamp, idle. A bad header rejects the whole file, a bad window line only itself.
std::optional<ProcessFile> Parse(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    auto h = Split(line, ' ');
    if (h.size() != 5 || h[0] != "table") return std::nullopt;
    ProcessFile p;
    p.pid = static_cast<DWORD>(std::strtoul(h[1].c_str(), nullptr, 10));
    p.started = std::strtoull(h[2].c_str(), nullptr, 10);
    p.stamp = std::strtoull(h[3].c_str(), nullptr, 10);
    p.idle = h[4] == "1";
    while (std::getline(in, line))
        if (auto e = ParseLine(line)) p.windows.push_back(*e);
    return p;
}

// Every other process's file of the session; files of ended processes are removed, with what
// else they held in the session.
std::vector<ProcessFile> OtherFiles() {
    std::vector<ProcessFile> files;
    std::string folder = PlatformPath(WindowTable::SessionFolder() + "windows/.");
    // Drops the dot but keeps the slash, so file names can be appended directly.
    folder.pop_back();
    DIR* d = ::opendir(folder.c_str());
    if (!d) return files;
    DWORD self = GetCurrentProcessId();
    // Collected here and removed after the loop, so the folder is not changed while it is being
    // read.
    std::vector<DWORD> gone;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        unsigned long pid = std::strtoul(e->d_name, &end, 10);
        // Only names that are entirely a nonzero number are tables. This passes over "." and "..",
        // and also "500.tmp", a table still being written.
        if (!pid || *end) continue;
        if (pid == self) continue;
        auto p = Parse(ReadWhole(folder + e->d_name));
        if (!p) continue;
        // A file left by process 500 started at 1000 is dropped even if a new process 500, started
        // at 2000, is running.
        if (!WindowTable::ProcessAlive(p->pid, p->started)) {
            gone.push_back(p->pid);
            continue;
        }
        // A foreign window goes with the program it stands for, too.
        auto& w = p->windows;
        w.erase(std::remove_if(w.begin(), w.end(),
                               [](const TableEntry& t) { return t.foreign && !WindowTable::ProcessAlive(t.pid); }),
                w.end());
        files.push_back(std::move(*p));
    }
    ::closedir(d);
    for (DWORD pid : gone) {
        ::unlink((folder + std::to_string(pid)).c_str());
        CrossProcess::ProcessEnded(pid);
    }
    // Highest stamp first, so the process raised last leads; equal stamps keep the order in which
    // the folder listed them.
    std::stable_sort(files.begin(), files.end(), [](const ProcessFile& a, const ProcessFile& b) { return a.stamp > b.stamp; });
    return files;
}

TableEntry EntryOf(const Window& w) {
    TableEntry e;
    e.hwnd = w.value;
    e.pid = w.pid ? w.pid : GetCurrentProcessId();
    e.tid = w.tid;
    e.via = GetCurrentProcessId();
    e.visible = (w.style & WS_VISIBLE) != 0;
    e.enabled = !(w.style & WS_DISABLED);
    e.rect = w.rect;   // a top-level window's rectangle is in screen coordinates
    e.className = w.cls ? w.cls->name : u"";
    e.title = w.text;
    return e;
}

}  // namespace

std::vector<ForeignRecord>& Foreigns() {
    static auto* f = new std::vector<ForeignRecord>;
    return *f;
}

// The pointer goes into the vector, so it holds only until a record is added or removed; keep the
// lock while using it.
ForeignRecord* FindForeign(DWORD hwnd) {
    for (auto& f : Foreigns())
        if (f.entry.hwnd == hwnd) return &f;
    return nullptr;
}

std::string WindowTable::SessionFolder() {
    DWORD session = 1;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    return "ui/session-" + std::to_string(session) + "/";
}

unsigned long long WindowTable::ProcessStart(DWORD pid) {
    std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself contain spaces or parentheses, so
    // fields are counted from the last closing one.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // Fields after the name: state is the 3rd field overall, start time the 22nd.
    auto f = Split(stat.substr(close + 2), ' ');
    if (f.size() < 20) return 0;
    // A zombie or dead process still has its entry in /proc but counts as ended.
    if (f[0] == "Z" || f[0] == "X") return 0;
    // The list starts at the 3rd field, so the 22nd is at index 22 - 3 = 19.
    return std::strtoull(f[19].c_str(), nullptr, 10);
}

bool WindowTable::ProcessAlive(DWORD pid, unsigned long long started) {
    if (!pid) return false;
    unsigned long long now = ProcessStart(pid);
    return now != 0 && (started == 0 || now == started);
}

// Rebuilds the window lines, compares them with the last written ones, and touches the disk only
// for a difference, a new topmost window or a first write.
void WindowTable::Publish() {
    Published& last = Last();
    Window* d = Find(S().desktop);
    if (!d) return;
    std::string body;
    DWORD top = 0;
    for (HWND h : d->children) {
        Window* w = Find(h);
        if (!w || w->dead) continue;
        if (!top) top = w->value;
        body += Line(EntryOf(*w));
    }
    for (auto& f : Foreigns())
        if (!f.screenWindow) body += Line(f.entry);
    // A process that never had a window gets no file. Once a file exists, an empty list is still
    // written, so closed windows vanish for the readers.
    if (body.empty() && !last.any) return;
    bool raised = top && top != last.top;
    if (body == last.text && !raised && last.any) return;
    // Only a new topmost window moves the process up in the session; a move or a new title keeps
    // its stamp. A stamp of 0, from a failed attempt, is asked for again.
    if (raised || !last.stamp) {
        last.stamp = NextStamp();
        last.top = top;
    }
    DWORD self = GetCurrentProcessId();
    // Messages for these windows come over this process's socket: it listens before anyone reads.
    if (!body.empty()) CrossProcess::Listen();
    std::string text = "table " + std::to_string(self) + " " + std::to_string(ProcessStart(self)) + " " +
                       std::to_string(last.stamp) + " " + (last.idle ? "1" : "0") + "\n" + body;
    if (WriteWhole(PlatformPath(TablePath(self)), text)) {
        // Remembered only after a successful write, so that a failed one does not pass for the
        // current table.
        last.text = body;
        last.any = true;
    }
}

std::vector<TableEntry> WindowTable::Others() {
    std::vector<TableEntry> all;
    for (auto& f : OtherFiles())
        for (auto& w : f.windows) all.push_back(std::move(w));
    // Foreign windows this process registered are others' windows too.
    Guard g(Lock());
    // Appended after the windows from the files, including the screen's windows that Publish
    // leaves out.
    for (auto& f : Foreigns()) all.push_back(f.entry);
    return all;
}

std::optional<TableEntry> WindowTable::Lookup(HWND hwnd) {
    // This process's own windows are not found here unless registered as foreign, because
    // OtherFiles passes over its own file.
    DWORD value = ValueOf(hwnd);
    if (!value) return std::nullopt;
    {
        Guard g(Lock());
        if (ForeignRecord* f = FindForeign(value)) return f->entry;
    }
    for (auto& f : OtherFiles())
        for (auto& w : f.windows)
            if (w.hwnd == value) return w;
    return std::nullopt;
}

// Orders whole processes by stamp, so one process's windows stay together. With others at 9 and 4
// and this one at 6, the result is the windows of 9, ours, then those of 4, with the registered
// foreign windows last.
std::vector<HWND> WindowTable::SessionOrder() {
    auto files = OtherFiles();
    std::vector<HWND> mine;
    std::vector<HWND> foreign;
    unsigned long long stamp;
    {
        Guard g(Lock());
        if (Window* d = Find(S().desktop))
            for (HWND h : d->children)
                if (Window* w = Find(h); w && !w->dead) mine.push_back(h);
        for (auto& f : Foreigns()) foreign.push_back(HandleOf(f.entry.hwnd));
        stamp = Last().stamp;
    }
    std::vector<HWND> order;
    bool placed = false;
    for (auto& f : files) {
        // On equal stamps this process's windows go first.
        if (!placed && stamp >= f.stamp) {
            order.insert(order.end(), mine.begin(), mine.end());
            placed = true;
        }
        for (auto& w : f.windows) order.push_back(HandleOf(w.hwnd));
    }
    // Reached when every other process has a higher stamp, or there are no others.
    if (!placed) order.insert(order.end(), mine.begin(), mine.end());
    order.insert(order.end(), foreign.begin(), foreign.end());
    return order;
}

void WindowTable::SetForeground(HWND hwnd, DWORD pid) {
    char text[64];
    // The start time goes along so that Foreground can tell the process from a later one with the
    // same id.
    std::snprintf(text, sizeof text, "%lx %lu %llu\n", static_cast<unsigned long>(ValueOf(hwnd)),
                  static_cast<unsigned long>(pid), WindowTable::ProcessStart(pid));
    WriteWhole(PlatformPath(SessionFolder() + "foreground"), text);
}

std::optional<std::pair<HWND, DWORD>> WindowTable::Foreground() {
    std::string text = ReadWhole(PlatformPath(SessionFolder() + "foreground"));
    unsigned long hwnd = 0, pid = 0;
    unsigned long long started = 0;
    // A missing file reads as empty and fails the count of three. A zero handle means that no
    // window is in front.
    if (std::sscanf(text.c_str(), "%lx %lu %llu", &hwnd, &pid, &started) != 3 || !hwnd) return std::nullopt;
    if (pid != GetCurrentProcessId() && !ProcessAlive(static_cast<DWORD>(pid), started)) return std::nullopt;
    return std::make_pair(HandleOf(static_cast<DWORD>(hwnd)), static_cast<DWORD>(pid));
}

void WindowTable::NoteInputIdle() {
    Guard g(Lock());
    Published& last = Last();
    if (last.idle) return;
    last.idle = true;
    // Without clearing both fields, Publish would find the lines unchanged and skip the write. If
    // there is no window to list, nothing is written now and the mark goes out with the next
    // table.
    last.text.clear();   // written again with the mark
    last.any = false;
    Publish();
}

void WindowTable::WaitingForInput() {
    {
        Guard g(Lock());
        // Once the mark is set, later waits end here without going through the windows.
        if (Last().idle) return;
        DWORD tid = CurrentTid();
        bool windows = false;
        for (auto& [v, w] : S().windows)
            if (w->tid == tid && !w->dead && IsTopLevel(*w)) windows = true;
        if (!windows) return;
    }
    // Called after the block has released the lock, because NoteInputIdle takes it again and would
    // otherwise deadlock.
    NoteInputIdle();
}

std::optional<bool> WindowTable::InputIdle(DWORD pid) {
    std::string text = ReadWhole(PlatformPath(TablePath(pid)));
    // The id and start time must both match, so a file left by an earlier process with this id
    // does not answer for the new one.
    if (auto p = Parse(text); p && p->pid == pid && ProcessAlive(pid, p->started)) return p->idle;
    // A process of ours that made no window yet: it runs the platform library.
    std::string proc = "/proc/" + std::to_string(pid);
    if (ReadWhole(proc + "/maps").find("libkes_platform") != std::string::npos) return false;
    // Just started, its libraries may not be loaded yet: the program file names the library.
    if (ReadWhole(proc + "/exe").find("libkes_platform") != std::string::npos) return false;
    return std::nullopt;
}

}  // namespace win::ui_detail

/*
 * Keeps the session's text clipboard in one file and answers the clipboard calls from it. A call
 * takes the file lock, reads the whole state and, where it matters, checks that the calling thread
 * has the clipboard open; a change is written back whole, with a higher sequence number when the
 * content changed. Memory handles mean nothing in another process, so each process keeps its own
 * set, tied to the sequence and text they were made from. A caller opens, empties, sets or gets,
 * and closes on one thread. Where both locks are held, the file lock is taken first.
 */
#include "platform/ui/window/Clipboard.h"

#include "platform/process/Process.h"
#include "platform/rt/Root.h"
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"
#include "platform/ui/window/Backend.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowTable.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace win {

namespace {

using ui_detail::WindowTable;

// The session's clipboard as its file holds it. The opener is who has it open (pid 0: nobody);
// a process that ended while holding it no longer counts.
struct Shared {
    // Raised by each emptying and each setting of the text, not by opening or closing; the local
    // handles are checked against it.
    unsigned long long seq = 0;
    DWORD openPid = 0;
    // The start time beside the id tells the opener from a later process that was given the same
    // id.
    unsigned long long openStarted = 0;
    DWORD openTid = 0;
    DWORD openHwnd = 0;
    // Set by EmptyClipboard alone, from the window that had the clipboard open, and kept after
    // closing.
    DWORD owner = 0;
    bool hasText = false;
    std::u16string text;
};

// Handles go into the file as 32-bit numbers and come back through Hwnd.
DWORD Id(HWND w) { return static_cast<DWORD>(reinterpret_cast<UINT_PTR>(w)); }
HWND Hwnd(DWORD id) { return reinterpret_cast<HWND>(static_cast<UINT_PTR>(id)); }

std::string StatePath() { return PlatformPath(WindowTable::SessionFolder() + "clipboard"); }

// Every change of the file is a read, change and whole write under this lock.
class FileLock {
public:
    FileLock() {
        // The lock sits on a file of its own because Write replaces the state file by renaming: a
        // lock on the state file would stay with the replaced one. Closing the descriptor releases
        // it.
        m_fd = ::open((StatePath() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~FileLock() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int m_fd = -1;
};

// The file is one header line, then the text as UTF-8 up to the end; the text may hold line
// breaks, since only the first one ends the header. A missing or malformed file counts as an empty
// clipboard that nobody has open.
Shared Read() {
    Shared s;
    int fd = ::open(StatePath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return s;
    std::string all;
    char buf[4096];
    for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(got));
    ::close(fd);
    const std::size_t eol = all.find('\n');
    if (eol == std::string::npos) return s;
    std::istringstream head(all.substr(0, eol));
    std::string tag;
    int hasText = 0;
    if (!(head >> tag >> s.seq >> s.openPid >> s.openStarted >> s.openTid >> s.openHwnd >> s.owner >> hasText) ||
        tag != "clipboard")
        return Shared{};
    s.hasText = hasText != 0;
    if (s.hasText) s.text = Utf8ToUtf16(std::string_view(all).substr(eol + 1));
    // Cleared only in the copy returned; the file follows with the next Write.
    if (s.openPid && !WindowTable::ProcessAlive(s.openPid, s.openStarted)) s.openPid = 0;
    return s;
}

// Written under a temporary name and renamed, mode 0600: the text may be a password.
bool Write(const Shared& s) {
    std::ostringstream out;
    out << "clipboard " << s.seq << ' ' << s.openPid << ' ' << s.openStarted << ' ' << s.openTid << ' '
        << s.openHwnd << ' ' << s.owner << ' ' << (s.hasText ? 1 : 0) << '\n';
    if (s.hasText) out << Utf16ToUtf8(s.text);
    // One fixed temporary name is enough, as writers hold the file lock. A failed or short write
    // never reaches the rename, so the former state stays in place.
    const std::string text = out.str(), path = StatePath(), tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0 &&
              ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

// This process's side: the handles the clipboard holds for it, valid while the sequence stays.
struct Local {
    std::mutex lock;
    // Starts at a value a fresh file, which counts from 0, does not have, so the first
    // GetClipboardData takes over the file's sequence and text.
    unsigned long long seq = ~0ull;
    std::u16string text;   // what the handles hold
    std::map<UINT, HGLOBAL> handles;
};
Local& Mine() {
    static Local* local = new Local;
    return *local;
}

// Frees what callers may still have from GetClipboardData, so it runs only when the data changed.
// The caller holds the lock of `l`.
void DropHandles(Local& l) {
    for (auto& [format, h] : l.handles) GlobalFree(h);
    l.handles.clear();
}

bool OpenedHere(const Shared& s) { return s.openPid == GetCurrentProcessId() && s.openTid == GetCurrentThreadId(); }

HGLOBAL TextHandle(const void* data, std::size_t bytes) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!h) return nullptr;
    std::memcpy(GlobalLock(h), data, bytes);
    GlobalUnlock(h);
    return h;
}

// The text of a handle, up to its terminator or its end.
std::optional<std::u16string> TextOf(UINT format, HGLOBAL h) {
    // The size bounds the search for the terminator, so a block without one is read to its end: 8
    // bytes with no zero unit give 4 characters.
    const SIZE_T size = GlobalSize(h);
    void* p = GlobalLock(h);
    if (!p) return std::nullopt;
    std::u16string text;
    if (format == CF_UNICODETEXT) {
        const auto* c = static_cast<const char16_t*>(p);
        std::size_t n = 0;
        while (n < size / 2 && c[n]) ++n;
        text.assign(c, n);
    } else {
        const auto* c = static_cast<const char*>(p);
        const std::size_t n = ::strnlen(c, size);
        if (n) {
            // The length leaves out the terminator, so the count does too and fits `text` exactly.
            // Empty text skips the conversion, which fails for a length of 0.
            const int chars = MultiByteToWideChar(CP_ACP, 0, c, static_cast<int>(n), nullptr, 0);
            text.resize(static_cast<std::size_t>(std::max(chars, 0)));
            MultiByteToWideChar(CP_ACP, 0, c, static_cast<int>(n), reinterpret_cast<LPWSTR>(text.data()), chars);
        }
    }
    GlobalUnlock(h);
    return text;
}

// Another X client's text when it owns the selection, else ours.
std::optional<std::u16string> CurrentText(const Shared& s) {
    if (auto screen = ui_detail::ScreenBackend())
        if (auto foreign = screen->ClipboardText()) return foreign;
    if (s.hasText) return s.text;
    return std::nullopt;
}

}  // namespace

BOOL OpenClipboard(HWND newOwner) {
    FileLock lock;
    Shared s = Read();
    // The same thread may open again for the same window; another window or thread of this process
    // is refused like another process. Opens are not counted: one CloseClipboard ends them.
    if (s.openPid && !(OpenedHere(s) && s.openHwnd == Id(newOwner))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    s.openPid = GetCurrentProcessId();
    s.openStarted = WindowTable::ProcessStart(s.openPid);
    s.openTid = GetCurrentThreadId();
    s.openHwnd = Id(newOwner);
    if (!Write(s)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

BOOL CloseClipboard() {
    FileLock lock;
    Shared s = Read();
    if (!s.openPid || !OpenedHere(s)) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return FALSE;
    }
    s.openPid = 0;
    s.openStarted = 0;
    s.openTid = 0;
    s.openHwnd = 0;
    return Write(s) ? TRUE : FALSE;
}

BOOL EmptyClipboard() {
    FileLock lock;
    Shared s = Read();
    if (!s.openPid || !OpenedHere(s)) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return FALSE;
    }
    ++s.seq;
    s.owner = s.openHwnd;
    s.hasText = false;
    s.text.clear();
    {
        // The handles go with the old content, and taking over the new sequence marks the empty
        // set as current.
        Local& l = Mine();
        std::lock_guard<std::mutex> guard(l.lock);
        DropHandles(l);
        l.seq = s.seq;
    }
    if (!Write(s)) return FALSE;
    if (auto screen = ui_detail::ScreenBackend()) screen->ClipboardEmptied();
    return TRUE;
}

HANDLE SetClipboardData(UINT format, HANDLE memory) {
    if (format != CF_UNICODETEXT && format != CF_TEXT) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    std::optional<std::u16string> text;
    {
        FileLock lock;
        Shared s = Read();
        if (!s.openPid || !OpenedHere(s)) {
            SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
            return nullptr;
        }
        // Rendering on request is not kept: the data is there at once or not at all.
        text = memory ? TextOf(format, memory) : std::nullopt;
        if (!text) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // The file is written before the handle is taken over, so on each failure up to here the
        // memory still belongs to the caller.
        ++s.seq;
        s.hasText = true;
        s.text = *text;
        if (!Write(s)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        // The handle is the clipboard's now: it answers GetClipboardData in this format until
        // the data changes, and is freed then.
        Local& l = Mine();
        std::lock_guard<std::mutex> guard(l.lock);
        DropHandles(l);
        l.seq = s.seq;
        l.text = *text;
        l.handles[format] = memory;
    }
    // Called with the file lock released, since the braces above end it; `text` lives outside them
    // for this call.
    if (auto screen = ui_detail::ScreenBackend()) screen->OwnClipboard(*text);
    return memory;
}

HANDLE GetClipboardData(UINT format) {
    if (format != CF_UNICODETEXT && format != CF_TEXT) return nullptr;
    Shared s;
    {
        FileLock lock;
        s = Read();
    }
    if (!s.openPid || !OpenedHere(s)) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return nullptr;
    }
    // Asked after the file lock is released, as the answer may have to come from another X client.
    const std::optional<std::u16string> text = CurrentText(s);
    if (!text) return nullptr;
    Local& l = Mine();
    std::lock_guard<std::mutex> guard(l.lock);
    // Another client's text may change under the same sequence, and another root's sequence
    // start again: the handles go with the text they were made from.
    if (l.seq != s.seq || l.text != *text) {
        DropHandles(l);
        l.seq = s.seq;
        l.text = *text;
    }
    // With "alice" set as CF_TEXT, asking for CF_TEXT returns the very handle that was set; asking
    // for CF_UNICODETEXT makes one of 12 bytes and keeps it beside the first, so a second request
    // returns the same handle.
    auto it = l.handles.find(format);
    if (it != l.handles.end()) return it->second;
    HGLOBAL h = nullptr;
    if (format == CF_UNICODETEXT) {
        h = TextHandle(text->c_str(), (text->size() + 1) * sizeof(char16_t));
    } else {
        const auto* wide = reinterpret_cast<LPCWSTR>(text->c_str());
        // Length -1 makes the count include the terminator: 6 for "alice". A failed conversion
        // gives 0, and the buffer of at least one byte then holds an empty string.
        const int bytes = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
        std::string ansi(static_cast<std::size_t>(std::max(bytes, 1)), '\0');
        if (bytes > 0) WideCharToMultiByte(CP_ACP, 0, wide, -1, ansi.data(), bytes, nullptr, nullptr);
        h = TextHandle(ansi.data(), ansi.size());
    }
    if (h) l.handles[format] = h;
    return h;
}

// Needs no open clipboard. Both text formats get the same answer, as each is converted from the
// same text.
BOOL IsClipboardFormatAvailable(UINT format) {
    if (format != CF_UNICODETEXT && format != CF_TEXT) return FALSE;
    Shared s;
    {
        FileLock lock;
        s = Read();
    }
    return CurrentText(s) ? TRUE : FALSE;
}

HWND GetClipboardOwner() {
    FileLock lock;
    return Hwnd(Read().owner);
}

HWND GetOpenClipboardWindow() {
    FileLock lock;
    const Shared s = Read();
    // Null also when a thread opened the clipboard without a window, so null does not prove that
    // it is free.
    return s.openPid ? Hwnd(s.openHwnd) : nullptr;
}

DWORD GetClipboardSequenceNumber() {
    FileLock lock;
    return static_cast<DWORD>(Read().seq);
}

}  // namespace win

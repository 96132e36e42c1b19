/*
 * Hands out window handle blocks and message numbers that stay unique within a session, keeping
 * the state in one small file for each kind. A call opens its file under an exclusive lock, reads
 * it, works out the answer, writes the new state and drops the lock when the LockedFile goes out
 * of scope. Processes therefore take turns, and nothing is cached in memory. Both functions answer
 * 0 on failure.
 */
#include "platform/ui/window/SessionTable.h"

#include "platform/process/Process.h"
#include "platform/rt/Root.h"
#include "platform/text/Text.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace win::ui_detail {
namespace {

// The session's file, locked for the whole call.
class LockedFile {
public:
    explicit LockedFile(const char* name) {
        // Session 1 is used when the lookup fails.
        DWORD session = 1;
        ProcessIdToSessionId(GetCurrentProcessId(), &session);
        std::string path = PlatformPath("ui/session-" + std::to_string(session) + "/" + name);
        // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, and the lock
        // with it.
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~LockedFile() {
        if (m_fd >= 0) ::close(m_fd);   // closing drops the lock
    }
    bool Ok() const { return m_fd >= 0; }
    std::string ReadAll() {
        std::string s;
        char buf[4096];
        ::lseek(m_fd, 0, SEEK_SET);
        for (;;) {
            ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n <= 0) break;
            s.append(buf, static_cast<std::size_t>(n));
        }
        return s;
    }
    bool Append(const std::string& s) {
        ::lseek(m_fd, 0, SEEK_END);
        return ::write(m_fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
    }
    bool Replace(const std::string& s) {
        if (::ftruncate(m_fd, 0) != 0) return false;
        ::lseek(m_fd, 0, SEEK_SET);
        return ::write(m_fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
    }

private:
    int m_fd = -1;
};

constexpr DWORD kFirstHandle = 0x00010010;

}  // namespace

DWORD SessionTable::ReserveHandles(DWORD count) {
    LockedFile f("window-handles");
    if (!f.Ok()) return 0;
    // An empty file reads as 0 and is raised to kFirstHandle. A first call for 0x100 handles
    // returns 0x10010 and stores 10110.
    unsigned long next = std::strtoul(f.ReadAll().c_str(), nullptr, 16);
    if (next < kFirstHandle) next = kFirstHandle;
    unsigned long after = next + count;
    char text[16];
    std::snprintf(text, sizeof text, "%lx", after);
    // The limit is tested first, so a refused request leaves the file as it was.
    if (after > 0xFFFFFFF0ul || !f.Replace(text)) return 0;
    return static_cast<DWORD>(next);
}

UINT SessionTable::MessageNumber(const std::u16string& key) {
    LockedFile f("registered-messages");
    if (!f.Ok()) return 0;
    std::string all = f.ReadAll();
    // One name per line: line breaks and backslashes in a name are escaped.
    std::string wanted;
    for (char c : Utf16ToUtf8(key)) {
        if (c == '\\') wanted += "\\\\";
        else if (c == '\n') wanted += "\\n";
        else if (c == '\r') wanted += "\\r";
        else wanted += c;
    }
    UINT index = 0;
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t end = all.find('\n', pos);
        if (end == std::string::npos) break;   // a torn last line is not a name
        // The line's position is the number: the third name gets 0xC002. Lines must never be
        // reordered or removed.
        if (all.compare(pos, end - pos, wanted) == 0) return 0xC000 + index;
        ++index;
        pos = end + 1;
    }
    // Index 0x3FFF gives 0xFFFF, the last number.
    if (index > 0x3FFF) return 0;
    // Cuts off a torn last line, so the new name starts a line of its own.
    if (pos < all.size() && !f.Replace(all.substr(0, pos))) return 0;
    if (!f.Append(wanted + "\n")) return 0;
    return 0xC000 + index;
}

}  // namespace win::ui_detail

/*
 * Turns each message into bytes and appends them to one log file, opened and closed again for
 * every message, so no descriptor or lock is held between calls. A null or empty text, or a log
 * that cannot be opened, drops the message without an error.
 */
#include "platform/process/DebugOutput.h"

#include "platform/rt/Root.h"
#include "platform/text/Text.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace win {
namespace {

std::string SinkPath() { return PlatformPath("debug/output.log"); }

void Append(const std::string& bytes) {
    if (bytes.empty()) return;
    const int fd = ::open(SinkPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;  // the debugger output is best effort, as on Windows
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A write may take only part of the bytes; the rest follows from where it stopped.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace

void OutputDebugStringW(LPCWSTR text) {
    if (text) Append(Utf16ToUtf8(std::u16string_view(text, wcslen(text))));
}

void OutputDebugStringA(LPCSTR text) {
    if (text) Append(text);
}

namespace test {
std::string DebugOutput() {
    std::ifstream in(SinkPath(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
}  // namespace test

}  // namespace win

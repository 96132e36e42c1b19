#include "platform/process/ProcFile.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace win::detail {

bool ReadProcFile(const std::string& path, std::string& contents) {
    contents.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            contents.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    if (!ok) contents.clear();
    return ok;
}

std::vector<std::string> StatFields(const std::string& proc) {
    std::string stat;
    std::vector<std::string> fields;
    if (!ReadProcFile(proc + "/stat", stat)) return fields;
    // The command name in parentheses may hold blanks and parentheses of its own.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return fields;
    for (std::size_t i = close + 2; i < stat.size();) {
        std::size_t j = stat.find(' ', i);
        if (j == std::string::npos) j = stat.size();
        fields.push_back(stat.substr(i, j - i));
        i = j + 1;
    }
    return fields;
}

bool OfAnotherRoot(const std::string& proc) {
    const char* ours = std::getenv("KESTROVA_ROOT");
    if (!ours || !*ours) return false;
    std::string env;
    if (!ReadProcFile(proc + "/environ", env)) return false;
    // A program being started reads as having no environment for a moment (its new image is
    // mapped before its environment is placed in it): one with a program file is read again
    // before it passes for one of ours. Kernel threads, which have none, are not waited for.
    std::error_code noImage;
    for (int i = 0; env.empty() && i < 40 && !std::filesystem::read_symlink(proc + "/exe", noImage).empty(); ++i) {
        ::usleep(250);
        if (!ReadProcFile(proc + "/environ", env)) return false;
    }
    constexpr std::string_view kRoot = "KESTROVA_ROOT=";
    for (std::size_t start = 0; start < env.size();) {
        std::size_t end = env.find('\0', start);
        if (end == std::string::npos) end = env.size();
        const std::string_view entry(env.data() + start, end - start);
        if (entry.substr(0, kRoot.size()) == kRoot) return entry.substr(kRoot.size()) != ours;
        start = end + 1;
    }
    return false;
}

}  // namespace win::detail

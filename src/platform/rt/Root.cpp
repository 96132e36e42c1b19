/*
 * Works out the state folder from the environment on every call, but creates it only when the path
 * differs from the last one made. Tests that move the root call RootChanged, which forgets that
 * path and then runs the registered resets.
 */
#include "platform/rt/Root.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace win {

namespace {
// The last root made, so that a hot path (every registry call) does not touch the file system.
std::mutex& MadeLock() {
    // Built on first call, so it is ready even for callers running during static initialisation.
    static std::mutex m;
    return m;
}
std::string& MadeRoot() {
    static std::string made;
    return made;
}
}  // namespace

std::string PlatformRoot() {
    std::string root;
    if (const char* env = std::getenv("KESTROVA_ROOT"); env && *env) {
        root = env;
    } else if (::geteuid() == 0) {
        root = "/var/lib/kestrova";
    } else {
        const char* home = std::getenv("HOME");
        root = std::string(home && *home ? home : "/tmp") + "/.local/state/kestrova";
    }
    std::lock_guard<std::mutex> g(MadeLock());
    if (MadeRoot() != root) {
        std::error_code ec;
        std::filesystem::create_directories(root, ec);
        // Remembered only on success, so a failed creation is tried again next time; the path is
        // returned either way.
        if (!ec) MadeRoot() = root;
    }
    return root;
}

std::string PlatformPath(const std::string& relative) {
    // The argument must not start with a slash, since operator/ would then drop the root.
    std::filesystem::path p = std::filesystem::path(PlatformRoot()) / relative;
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    return p.string();
}

namespace test {
namespace {
std::mutex& ResetLock() {
    static std::mutex m;
    return m;
}
std::vector<std::function<void()>>& Resets() {
    static std::vector<std::function<void()>> v;
    return v;
}
}  // namespace

void OnRootChanged(std::function<void()> reset) {
    std::lock_guard<std::mutex> g(ResetLock());
    Resets().push_back(std::move(reset));
}

void RootChanged() {
    {
        std::lock_guard<std::mutex> g(MadeLock());
        MadeRoot().clear();
    }
    // Resets run from a copy with no lock held, so one may call PlatformRoot or OnRootChanged
    // without deadlock.
    std::vector<std::function<void()>> copy;
    {
        std::lock_guard<std::mutex> g(ResetLock());
        copy = Resets();
    }
    for (auto& f : copy) f();
}
}  // namespace test

}  // namespace win

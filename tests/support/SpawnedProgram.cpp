/*
 * Runs a copy of sleep under a chosen file name, so that a test has a real process with a known
 * program path and environment. The constructor returns only once /proc shows both, and the
 * destructor kills and reaps the child.
 */
#include "support/SpawnedProgram.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>
#include <filesystem>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kes::test {

SpawnedProgram::SpawnedProgram(const std::string& folder, const std::string& fileName,
                               const std::vector<std::string>& env) {
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/" + fileName;
    std::filesystem::copy_file("/bin/sleep", path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);

    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) entries.emplace_back(*e);
    for (const std::string& extra : env) {
        // The name keeps its '=', so an extra "PATH=/x" replaces "PATH=..." but leaves
        // "PATHEXT=..." alone.
        const std::string name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(entries, [&](const std::string& s) { return s.compare(0, name.size(), name) == 0; });
        entries.push_back(extra);
    }
    // These pointers lead into the strings of entries, which must not change from here until the
    // spawn.
    std::vector<char*> envp;
    for (std::string& s : entries) envp.push_back(s.data());
    envp.push_back(nullptr);
    // Sleep ends by itself after 600 seconds, which bounds how long a test can rely on the
    // process.
    std::string arg0 = path, arg1 = "600";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    if (::posix_spawn(&m_pid, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
        throw std::runtime_error("posix_spawn failed");

    // posix_spawn returns while exec is still laying out the new program, so wait (bounded)
    // until /proc shows the new program file and its environment.
    const std::string proc = "/proc/" + std::to_string(m_pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::error_code ec;
        // The exe link holds the resolved absolute path, so the folder must be given as an
        // absolute path without symbolic links, or the wait runs out.
        const bool exeReady = std::filesystem::read_symlink(proc + "/exe", ec) == path;
        std::ifstream in(proc + "/environ", std::ios::binary);
        const std::string environment((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Must be non-empty even when no extra entries were asked for, as the loop below would
        // then check nothing.
        bool envReady = !environment.empty();
        for (const std::string& extra : env) envReady = envReady && environment.find(extra) != std::string::npos;
        if (exeReady && envReady) break;
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("spawned program did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

SpawnedProgram::~SpawnedProgram() {
    // A pid of -1 would make kill signal every process it may reach.
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        // Waiting after the kill collects the child, which would otherwise stay behind as a
        // zombie.
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
}

}  // namespace kes::test

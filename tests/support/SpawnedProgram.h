// Test helper: a program file of a chosen name (a copy of sleep) running as a child process,
// stopped and reaped when the object goes.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

namespace kes::test {

class SpawnedProgram {
public:
    // Copies sleep to <folder>/<fileName> and starts it with the given extra environment
    // entries ("NAME=value"); the process runs until the object is destroyed.
    SpawnedProgram(const std::string& folder, const std::string& fileName, const std::vector<std::string>& env);
    ~SpawnedProgram();
    SpawnedProgram(const SpawnedProgram&) = delete;
    SpawnedProgram& operator=(const SpawnedProgram&) = delete;
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

}  // namespace kes::test

// The recording fake viewer (tests/peers/fake_viewer.cpp) placed under the platform root at the
// Windows path a viewer class looks for, with its record file and optional script.
#pragma once
#include "support/Json.h"

#include <string>
#include <vector>

namespace kes::test {

class FakeViewer {
public:
    // Copies the fake to this Windows path of the current platform root (its folders made) and
    // points KES_FAKE_VIEWER_RECORD, for this process and the programs it starts, at a record
    // file beside it (one record for every copy this process places).
    explicit FakeViewer(const std::u16string& windowsPath);

    bool Installed() const { return m_installed; }
    const std::string& LinuxPath() const { return m_path; }
    const std::u16string& WindowsPath() const { return m_windowsPath; }
    // The script the copy follows (lines of "print", "write", "start", "exit", "stay").
    bool SetScript(const std::string& text) const;

    // Every recorded line, of every copy, in order.
    static std::vector<Json> Records();
    // The start records of this copy.
    std::vector<Json> Starts() const;
    // Waits up to `ms` real milliseconds for `count` start records of this copy.
    bool WaitForStarts(std::size_t count, int ms = 10000) const;
    // Waits up to `ms` for the end record of that pid; its "how" or "" when none came.
    static std::string WaitForEnd(std::int64_t pid, int ms = 10000);

private:
    std::u16string m_windowsPath;
    std::string m_path;
    bool m_installed = false;
};

}  // namespace kes::test

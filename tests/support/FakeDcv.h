// The DCV server's command program for tests: tests/peers/fake_dcv.py copied to the program's
// path under the platform root, where the agent's process stand-in runs it. It answers each
// command from a scenario and records the arguments of every run.
#pragma once
#include "support/Json.h"

#include <string>
#include <vector>

namespace kes::test {

class FakeDcv {
public:
    // Places the program at this Windows path of the current platform root.
    explicit FakeDcv(const std::u16string& windowsPath = u"c:\\Program Files\\NICE\\DCV\\Server\\bin\\dcv.exe");

    bool Installed() const { return m_installed; }
    // The scenario as fake_dcv.py reads it ({"list-sessions": [{"output": ..., "exit": ...,
    // "delay": ...}, ...], ...}); the runs counted so far and the recorded calls start over.
    bool SetScenario(const std::string& json);
    // The recorded runs in order: {"args": [...], "file": text or null, "mode": bits or null}.
    std::vector<Json> Calls() const;
    // Each run's arguments joined by blanks.
    std::vector<std::string> CommandLines() const;

private:
    std::string m_folder;
    bool m_installed = false;
};

}  // namespace kes::test

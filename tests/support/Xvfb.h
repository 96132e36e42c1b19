// Test helper: a private X server (Xvfb) on a display it picks itself (-displayfd), reachable only
// through its local socket (-nolisten tcp), stopped and reaped when the object goes. Its keys do
// not repeat unless asked: a key a tool holds down for a moment too long on a loaded machine would
// otherwise type itself again. Tools such as
// xdotool and xrandr run against it through Run, which hands them DISPLAY without touching this
// process's environment.
#pragma once
#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kes::test {

class Xvfb {
public:
    // screen: "WIDTHxHEIGHTxDEPTH" of screen 0; keysRepeat: the server's key auto-repeat on.
    explicit Xvfb(const std::string& screen = "1280x1024x24", bool keysRepeat = false);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // Empty when the server runs; otherwise why it does not (for GTEST_SKIP).
    const std::string& Skip() const { return m_skip; }
    // ":N", the value for DISPLAY.
    const std::string& Display() const { return m_display; }
    pid_t Pid() const { return m_pid; }

    // Runs a program to its end with DISPLAY set to this server; answers its exit status (-1 when
    // it had to be stopped after the timeout). Its output goes to output when given.
    int Run(const std::vector<std::string>& argv, std::string* output = nullptr,
            std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // True when the named program is installed (in /usr/bin).
    static bool HasTool(const std::string& name);

private:
    std::string m_skip;
    std::string m_display;
    pid_t m_pid = -1;
};

}  // namespace kes::test

// Test helper: a peer program (openssl s_server, a python peer) started from an argument vector,
// never through a shell. Its input is a pipe, its output and error output are collected together;
// it is stopped and reaped when the object goes. Every wait is bounded.
#pragma once
#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kes::test {

class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& argv);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }

    void Write(const std::string& data);  // to the peer's input
    void CloseInput();
    // True once the output holds the text; false when the time ran out or the peer ended first.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
    // The exit status (a signal number is given as 128 + signal), or -1 when it still runs.
    int WaitForExit(std::chrono::milliseconds timeout);
    // Everything written so far.
    const std::string& Output();

private:
    // Reads what the pipe holds, waiting up to the timeout for something; false at its end.
    bool Pump(std::chrono::milliseconds timeout);

    pid_t m_pid = -1;
    int m_pidfd = -1;
    int m_input = -1;
    int m_output = -1;
    int m_status = -1;
    std::string m_collected;
};

// Runs a program to its end and returns its exit status (-1 when it had to be stopped after the
// timeout); its output goes to output when given.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr,
               std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace kes::test

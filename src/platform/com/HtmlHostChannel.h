// The browser control's end of its page program: the program started on a socket pair, a
// reader thread that queues what the program says and wakes the control window, and the
// waits for an answer (the program ready, a script's result) that keep serving the page's
// other requests meanwhile, so that neither side blocks the other.
#pragma once
#include "platform/com/HtmlHostProtocol.h"
#include "platform/ui/window/WinUser.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace win::detail {

class HtmlHostChannel {
public:
    struct Options {
        std::string program;
        std::string display;
        std::vector<std::string> arguments;
    };
    struct ScriptAnswer {
        std::string kind;  // "string", "none" or "error"
        std::string text;
    };
    using Handler = std::function<void(htmlhost::Frame&)>;

    // The posted message that tells the window frames are waiting (its own class's message).
    static constexpr UINT kFramesMessage = WM_APP + 0x2A1;

    // Starts the program and waits (bounded) until it is ready; null with the system error in
    // error when it cannot start or does not get ready (no display, for one).
    static std::shared_ptr<HtmlHostChannel> Start(const Options& options, DWORD& error);
    ~HtmlHostChannel();
    HtmlHostChannel(const HtmlHostChannel&) = delete;
    HtmlHostChannel& operator=(const HtmlHostChannel&) = delete;

    // The window to wake and what handles each frame (on the window's thread).
    void Attach(HWND window, Handler handler);
    bool Send(htmlhost::Kind kind, const std::vector<std::string>& fields);
    // Hands every queued frame to the handler.
    void Drain();
    // Runs a script in the page and waits for its answer, serving the page meanwhile;
    // RPC_E_DISCONNECTED when the program is gone, HRESULT_FROM_WIN32(ERROR_TIMEOUT) after the bound.
    HRESULT RunScript(const std::string& script, ScriptAnswer& answer, DWORD milliseconds = 30000);
    // Asks the program to quit, waits for it (bounded; killed after) and stops the reader.
    void Close();
    bool Ended() const { return m_ended.load(); }
    pid_t Pid() const { return m_pid; }

private:
    HtmlHostChannel() = default;
    void ReadLoop();
    bool HandleOne(std::unique_lock<std::mutex>& lock);

    int m_socket = -1;
    pid_t m_pid = -1;
    int m_pidfd = -1;
    std::thread m_reader;
    std::atomic<bool> m_ended{false};
    std::atomic<bool> m_closed{false};

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<htmlhost::Frame> m_queue;
    std::map<std::string, ScriptAnswer> m_answers;
    bool m_ready = false;
    bool m_posted = false;
    HWND m_window = nullptr;
    Handler m_handler;
    unsigned m_nextScript = 1;
};

}  // namespace win::detail

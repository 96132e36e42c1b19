/*
 * Starts a separate page program on one end of a socket pair and exchanges frames with it over the
 * other. A reader thread sorts what arrives: readiness and script results wake waiting threads,
 * while other frames are queued and announced to the window by a posted message. Drain and
 * RunScript take frames off that queue and run the handler with the lock released. Close ends the
 * program first, then the reader, and the destructor calls it too.
 */
#include "platform/com/HtmlHostChannel.h"

#include "platform/com/WebBrowser.h"
#include "platform/ui/window/Message.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace win::detail {

using htmlhost::Frame;
using htmlhost::Kind;

namespace {
constexpr int kChildSocket = 3;
constexpr auto kReadyBound = std::chrono::seconds(60);  // WebKit's first start on a loaded machine
constexpr int kQuitBoundMs = 10000;
}  // namespace

std::shared_ptr<HtmlHostChannel> HtmlHostChannel::Start(const Options& options, DWORD& error) {
    error = ERROR_SUCCESS;
    if (options.display.empty()) {
        error = ERROR_DEVICE_NOT_AVAILABLE;
        return nullptr;
    }
    if (::access(options.program.c_str(), X_OK) != 0) {
        error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    int childEnd = pair[1];
    if (childEnd == kChildSocket) {  // dup2 onto itself would keep close-on-exec
        childEnd = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
        ::close(pair[1]);
    }

    std::vector<std::string> args{options.program, "--socket=" + std::to_string(kChildSocket)};
    args.insert(args.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must be complete before this loop and outlive
    // the spawn; env and envp follow the same rule.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    env.push_back("DISPLAY=" + options.display);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The socket is duplicated before 0 and 1 are opened, because childEnd may itself be one of
    // those numbers when the parent runs without standard streams.
    posix_spawn_file_actions_adddup2(&actions, childEnd, kChildSocket);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, options.program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent also drops its copy of the child's end next. While that stayed open, the reader
    // would not see the stream end when the program exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(childEnd);
    if (rc != 0) {
        ::close(pair[0]);
        error = rc == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
        return nullptr;
    }

    std::shared_ptr<HtmlHostChannel> channel(new HtmlHostChannel);
    channel->m_socket = pair[0];
    channel->m_pid = pid;
    channel->m_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // The thread takes a plain pointer: a shared one would keep the channel alive and its
    // destructor from running. Close joins the thread before the members go.
    channel->m_reader = std::thread([c = channel.get()] { c->ReadLoop(); });

    std::unique_lock<std::mutex> lock(channel->m_lock);
    channel->m_changed.wait_for(lock, kReadyBound, [&] { return channel->m_ready || channel->m_ended.load(); });
    const bool ready = channel->m_ready;
    // Close takes m_lock and joins a reader that needs it too, so it must be released first.
    lock.unlock();
    if (!ready) {
        // The program could not open the display (or ended some other way) before it was ready.
        error = channel->m_ended ? ERROR_DEVICE_NOT_AVAILABLE : ERROR_TIMEOUT;
        channel->Close();
        return nullptr;
    }
    return channel;
}

HtmlHostChannel::~HtmlHostChannel() { Close(); }

void HtmlHostChannel::ReadLoop() {
    htmlhost::Reader reader;
    while (reader.Fill(m_socket)) {
        Frame f;
        bool wake = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            while (reader.Next(f)) {
                if (f.kind == Kind::Ready) {
                    m_ready = true;
                } else if (f.kind == Kind::ScriptResult) {
                    m_answers[f.Field(0)] = ScriptAnswer{f.Field(1), f.Field(2)};
                } else {
                    m_queue.push_back(std::move(f));
                    f = Frame{};
                    // Ten frames arriving before the window drains cost one message, since
                    // m_posted stays set until Drain clears it.
                    if (!m_posted && m_window) wake = m_posted = true;
                }
            }
            if (reader.Bad()) break;
        }
        m_changed.notify_all();
        if (wake) PostMessageW(m_window, kFramesMessage, 0, 0);
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Set under the lock so that a waiter cannot test it, miss the change and then sleep
        // through the notification.
        m_ended = true;
        if (!m_posted && m_window) {
            m_posted = true;
            PostMessageW(m_window, kFramesMessage, 0, 0);
        }
    }
    m_changed.notify_all();
}

void HtmlHostChannel::Attach(HWND window, Handler handler) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_window = window;
    m_handler = std::move(handler);
    if (window && !m_queue.empty() && !m_posted) {
        m_posted = true;
        PostMessageW(window, kFramesMessage, 0, 0);
    }
}

bool HtmlHostChannel::Send(Kind kind, const std::vector<std::string>& fields) {
    if (m_closed || m_ended) return false;
    return htmlhost::Send(m_socket, kind, fields);
}

bool HtmlHostChannel::HandleOne(std::unique_lock<std::mutex>& lock) {
    if (m_queue.empty()) return false;
    Frame f = std::move(m_queue.front());
    m_queue.pop_front();
    Handler handler = m_handler;
    // The handler may run a script or attach another window; both take the lock and would deadlock
    // if it were still held.
    lock.unlock();
    if (handler) handler(f);
    // The descriptor is closed here, so a handler that keeps it must duplicate it or set f.fd to
    // -1.
    if (f.fd >= 0) ::close(f.fd);
    lock.lock();
    return true;
}

void HtmlHostChannel::Drain() {
    std::unique_lock<std::mutex> lock(m_lock);
    // Cleared before the loop so that frames arriving while a handler runs post a new message,
    // which a handler with its own message loop depends on.
    m_posted = false;
    while (HandleOne(lock)) {
    }
}

HRESULT HtmlHostChannel::RunScript(const std::string& script, ScriptAnswer& answer, DWORD milliseconds) {
    std::string id;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        id = std::to_string(m_nextScript++);
    }
    if (!Send(Kind::RunScript, {id, script})) return RPC_E_DISCONNECTED;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        auto it = m_answers.find(id);
        if (it != m_answers.end()) {
            answer = std::move(it->second);
            m_answers.erase(it);
            return S_OK;
        }
        if (HandleOne(lock)) continue;  // an alert inside the script, a navigation it starts
        // Tested after the answer and the queue, so what arrived before the end is still
        // delivered.
        if (m_ended) return RPC_E_DISCONNECTED;
        if (m_changed.wait_until(lock, end) == std::cv_status::timeout && m_queue.empty() &&
            m_answers.find(id) == m_answers.end())
            return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    }
}

void HtmlHostChannel::Close() {
    if (m_closed.exchange(true)) return;
    if (!m_ended) htmlhost::Send(m_socket, Kind::Quit, {});
    bool gone = false;
    // A pidfd becomes readable when the process exits, so poll gives a wait with a limit. Without
    // a pidfd the program is killed at once.
    if (m_pidfd >= 0) {
        pollfd p{m_pidfd, POLLIN, 0};
        int rc;
        do rc = ::poll(&p, 1, kQuitBoundMs);
        while (rc < 0 && errno == EINTR);
        gone = rc > 0;
    }
    if (!gone && m_pid > 0) ::kill(m_pid, SIGKILL);  // a page that does not quit in time
    if (m_pid > 0) {
        int status;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ::shutdown(m_socket, SHUT_RDWR);
    // The shutdown above ends the reader's blocking read. The socket is closed only after the
    // join, so its number cannot be reused under a thread still reading it.
    if (m_reader.joinable()) m_reader.join();
    ::close(m_socket);
    if (m_pidfd >= 0) ::close(m_pidfd);
    std::lock_guard<std::mutex> guard(m_lock);
    for (Frame& f : m_queue)
        if (f.fd >= 0) ::close(f.fd);
    m_queue.clear();
    m_window = nullptr;
    m_handler = nullptr;
}

}  // namespace win::detail

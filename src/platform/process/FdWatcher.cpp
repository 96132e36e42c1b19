/*
 * Runs callbacks for ready descriptors on one detached thread, started on first use. The epoll
 * event carries the id of its watch; the thread finds the callback by that id under the lock, then
 * calls it without the lock. A watch reports once and stays silent until it is armed again.
 * Removal takes the entry out of the table and waits for a call of it that is in progress.
 */
#include "platform/process/FdWatcher.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace win::process_detail {
namespace {

struct Watch {
    int fd = -1;
    std::uint32_t events = 0;
    std::function<void()> ready;
    bool once = false;
};

class Watcher {
public:
    Watcher() : m_epoll(::epoll_create1(EPOLL_CLOEXEC)) {
        if (m_epoll >= 0) std::thread([this] { Run(); }).detach();
    }

    std::uint64_t Add(int fd, std::uint32_t events, std::function<void()> ready, bool once) {
        if (m_epoll < 0) return 0;
        // The lock spans both steps: an event may arrive before the entry is stored, and Run must
        // then wait, or it would find no entry and drop the only report.
        std::lock_guard<std::mutex> g(m_lock);
        // Ids start at 1, so 0 is free to mean failure, and they are not reused, so a late event
        // cannot reach a newer watch on the same descriptor number.
        const std::uint64_t id = ++m_next;
        epoll_event ev{};
        ev.events = events | EPOLLONESHOT;
        ev.data.u64 = id;
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
        m_watches.emplace(id, Watch{fd, events, std::move(ready), once});
        return id;
    }

    void Rearm(std::uint64_t id) {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_watches.find(id);
        if (it == m_watches.end()) return;
        epoll_event ev{};
        ev.events = it->second.events | EPOLLONESHOT;
        ev.data.u64 = id;
        ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, it->second.fd, &ev);
    }

    // The caller must not hold a lock that the callback takes, or the wait below never ends.
    void Remove(std::uint64_t id) {
        std::unique_lock<std::mutex> lk(m_lock);
        auto it = m_watches.find(id);
        if (it == m_watches.end()) return;
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
        m_watches.erase(it);
        // A callback of this watch may be running right now: wait for it, unless we are it.
        if (std::this_thread::get_id() != m_thread)
            m_idle.wait(lk, [&] { return m_running != id; });
    }

private:
    void Run() {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_thread = std::this_thread::get_id();
        }
        epoll_event events[32];
        for (;;) {
            const int n = ::epoll_wait(m_epoll, events, 32, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            for (int i = 0; i < n; ++i) {
                const std::uint64_t id = events[i].data.u64;
                std::function<void()> ready;
                {
                    std::lock_guard<std::mutex> g(m_lock);
                    auto it = m_watches.find(id);
                    if (it == m_watches.end()) continue;
                    // A copy, as the entry may be erased while the callback runs.
                    ready = it->second.ready;
                    // Set under the same lock as the lookup: Remove either erases the entry first,
                    // so that the callback is skipped, or sees this id and waits.
                    m_running = id;
                    if (it->second.once) {
                        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
                        m_watches.erase(it);
                    }
                }
                try {
                    // Called without the lock, so a callback may itself rearm or remove watches.
                    ready();
                } catch (...) {
                    // A callback only wakes waiters; nothing may leave the watcher thread.
                }
                {
                    std::lock_guard<std::mutex> g(m_lock);
                    m_running = 0;
                }
                m_idle.notify_all();
            }
        }
    }

    int m_epoll;
    std::mutex m_lock;
    std::condition_variable m_idle;
    std::unordered_map<std::uint64_t, Watch> m_watches;
    std::uint64_t m_next = 0;
    std::uint64_t m_running = 0;
    std::thread::id m_thread;
};

// Never destroyed: objects may be closed by static destructors at exit.
Watcher& TheWatcher() {
    static Watcher* watcher = new Watcher;
    return *watcher;
}

}  // namespace

std::uint64_t WatchDescriptor(int fd, std::uint32_t events, std::function<void()> ready) {
    return TheWatcher().Add(fd, events, std::move(ready), false);
}

std::uint64_t WatchDescriptorOnce(int fd, std::uint32_t events, std::function<void()> ready) {
    return TheWatcher().Add(fd, events, std::move(ready), true);
}

void RearmDescriptor(std::uint64_t id) {
    if (id) TheWatcher().Rearm(id);
}

void RemoveDescriptor(std::uint64_t id) {
    if (id) TheWatcher().Remove(id);
}

}  // namespace win::process_detail

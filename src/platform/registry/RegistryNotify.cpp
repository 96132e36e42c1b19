#include "platform/registry/RegistryNotify.h"

#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <pthread.h>

namespace win::detail {
namespace {

void SignalEvent(HANDLE event) { win::SetEvent(event); }

struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool fired = false;
};

struct Watch {
    ULONG_PTR handle;
    std::shared_ptr<Hive> hive;
    std::int64_t key;
    std::string mark;  // "/<key>/" inside a change's chain
    bool subtree;
    DWORD filter;
    std::int64_t after;
    HANDLE event;
    std::shared_ptr<Waiter> waiter;
};

// Process-wide and never destroyed, so the poller can outlive static destruction.
struct Notifier {
    std::mutex m;
    std::condition_variable cv;
    std::list<Watch> watches;
    bool kicked = false;
    bool running = false;
    // What a forked child inherited: kept, never destroyed, since its lock may be held by a
    // thread that did not come along.
    Notifier* inherited = nullptr;
};

std::atomic<Notifier*> g_notifier{nullptr};

// A forked child has the parent's watches but not its poller thread; it starts afresh. Only
// the forking thread runs in the child here, so the swap needs no lock.
void StartAfreshInChild() {
    if (Notifier* parents = g_notifier.load(std::memory_order_relaxed)) {
        auto* n = new Notifier();
        n->inherited = parents;
        g_notifier.store(n, std::memory_order_relaxed);
    }
}
[[maybe_unused]] const int g_forkHandler = ::pthread_atfork(nullptr, nullptr, StartAfreshInChild);

Notifier& The() {
    Notifier* n = g_notifier.load(std::memory_order_acquire);
    if (!n) {
        // Two first callers at once make one notifier between them.
        auto* made = new Notifier();
        if (g_notifier.compare_exchange_strong(n, made, std::memory_order_acq_rel)) n = made;
        else delete made;
    }
    return *n;
}

void Fire(Watch& w) {
    if (w.event) SignalEvent(w.event);
    if (w.waiter) {
        std::lock_guard<std::mutex> g(w.waiter->m);
        w.waiter->fired = true;
        w.waiter->cv.notify_all();
    }
}

bool Matches(const Watch& w, const Hive::Change& c) {
    if (!(c.filter & (w.filter | kNotifyDeleted))) return false;
    if (c.key == w.key) return true;
    if (c.filter & kNotifyDeleted) return c.chain.find(w.mark) != std::string::npos;  // an ancestor went
    return w.subtree && c.chain.find(w.mark) != std::string::npos;
}

void Poll(Notifier& n) {
    std::unique_lock<std::mutex> lk(n.m);
    for (;;) {
        if (n.watches.empty()) {
            n.cv.wait(lk, [&] { return !n.watches.empty(); });
            continue;
        }
        std::vector<std::shared_ptr<Hive>> hives;
        for (auto& w : n.watches) {
            bool seen = false;
            for (auto& h : hives) seen = seen || h == w.hive;
            if (!seen) hives.push_back(w.hive);
        }
        lk.unlock();
        std::vector<std::pair<Hive*, std::vector<Hive::Change>>> found;
        for (auto& h : hives) {
            if (h->Stale()) {
                found.push_back({h.get(), {}});
                continue;
            }
            std::int64_t from = INT64_MAX;
            {
                std::lock_guard<std::mutex> g(n.m);
                for (auto& w : n.watches)
                    if (w.hive == h) from = std::min(from, w.after);
            }
            std::vector<Hive::Change> changes;
            std::lock_guard<std::recursive_mutex> g(h->Lock());
            if (h->ChangesAfter(from, changes) == ERROR_SUCCESS) found.push_back({h.get(), std::move(changes)});
        }
        lk.lock();
        for (auto it = n.watches.begin(); it != n.watches.end();) {
            bool fire = false;
            for (auto& [hive, changes] : found) {
                if (hive != it->hive.get()) continue;
                if (hive->Stale()) fire = true;  // the root moved: the key is gone
                for (auto& c : changes)
                    if (c.seq > it->after && Matches(*it, c)) fire = true;
            }
            if (fire) {
                Fire(*it);
                it = n.watches.erase(it);
            } else {
                ++it;
            }
        }
        // In-process changes kick us at once; other processes are seen within a few ms.
        n.cv.wait_for(lk, std::chrono::milliseconds(3), [&] { return n.kicked; });
        n.kicked = false;
    }
}

}  // namespace

LSTATUS WatchKey(ULONG_PTR handle, std::shared_ptr<Hive> hive, std::int64_t key, bool subtree, DWORD filter,
                 HANDLE event) {
    if (event && !ReferenceHandle(event)) return ERROR_INVALID_HANDLE;
    std::int64_t after = 0;
    {
        std::lock_guard<std::recursive_mutex> g(hive->Lock());
        LSTATUS st = hive->LastChange(after);
        if (st != ERROR_SUCCESS) return st;
    }
    Watch w{handle, hive, key, "/" + std::to_string(key) + "/", subtree, filter, after, event, nullptr};
    if (!event) w.waiter = std::make_shared<Waiter>();
    auto waiter = w.waiter;
    Notifier& n = The();
    {
        std::lock_guard<std::mutex> g(n.m);
        n.watches.push_back(std::move(w));
        if (!n.running) {
            n.running = true;
            std::thread([&n] { Poll(n); }).detach();
        }
        n.cv.notify_all();
    }
    if (waiter) {
        std::unique_lock<std::mutex> lk(waiter->m);
        waiter->cv.wait(lk, [&] { return waiter->fired; });
    }
    return ERROR_SUCCESS;
}

void NotifyLocalChange() {
    // Writes before the first watch make no notifier.
    Notifier* made = g_notifier.load(std::memory_order_acquire);
    if (!made) return;
    Notifier& n = *made;
    std::lock_guard<std::mutex> g(n.m);
    if (n.watches.empty()) return;
    n.kicked = true;
    n.cv.notify_all();
}

void CancelNotifications(ULONG_PTR handle) {
    Notifier* made = g_notifier.load(std::memory_order_acquire);
    if (!handle || !made) return;
    Notifier& n = *made;
    std::lock_guard<std::mutex> g(n.m);
    for (auto it = n.watches.begin(); it != n.watches.end();) {
        if (it->handle == handle) {
            Fire(*it);
            it = n.watches.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace win::detail

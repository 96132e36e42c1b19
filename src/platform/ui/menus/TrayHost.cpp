/*
 * Keeps the process's one set of tray callbacks under a mutex; readers get a copy, so they call it
 * without the lock.
 */
#include "platform/ui/menus/TrayHost.h"

#include <mutex>

namespace win::ui_detail {

namespace {

struct Host {
    std::mutex lock;
    TrayEvents events;
};

Host& TheHost() {
    // Never freed, so threads still running at exit can use it.
    static Host* host = new Host;
    return *host;
}

}  // namespace

void SetTrayEvents(TrayEvents events) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> g(h.lock);
    h.events = std::move(events);
}

TrayEvents TheTrayEvents() {
    Host& h = TheHost();
    std::lock_guard<std::mutex> g(h.lock);
    return h.events;
}

}  // namespace win::ui_detail

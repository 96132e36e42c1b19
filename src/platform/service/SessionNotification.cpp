#include "platform/service/SessionNotification.h"
#include "platform/service/ServiceStore.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace win::service_detail {
namespace {

// How long a waiting caller waits for the services' answers, in real time.
constexpr auto kDeliveryBound = std::chrono::seconds(60);

struct Delivery {
    std::uint64_t number = 0;
    std::vector<std::string> sockets;  // resolved when the change was made
    DWORD eventType = 0;
    DWORD sessionId = 0;
};

struct Deliveries {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Delivery> queue;
    std::uint64_t made = 0;
    std::uint64_t done = 0;
    pid_t thread = 0;  // the process whose delivery thread runs: a forked child starts its own
};

// Made once and never destroyed: the delivery thread may still run while the process exits.
Deliveries& TheDeliveries() {
    static Deliveries* deliveries = new Deliveries;
    return *deliveries;
}

// The dispatcher sockets of the running services that take session changes. Read by the caller,
// never by the delivery thread: the platform root is the caller's (a test may move it).
std::vector<std::string> Targets() {
    std::vector<std::string> sockets;
    for (const auto& name : RecordedServices()) {
        const SERVICE_STATUS status = EffectiveStatus(name, SERVICE_WIN32_OWN_PROCESS);
        if (status.dwCurrentState != SERVICE_STOPPED && (status.dwControlsAccepted & SERVICE_ACCEPT_SESSIONCHANGE))
            sockets.push_back(SocketPath(name));
    }
    return sockets;
}

void Deliver(const Delivery& delivery) {
    ControlRequest request{};
    request.magic = kRequestMagic;
    request.control = SERVICE_CONTROL_SESSIONCHANGE;
    request.eventType = delivery.eventType;
    request.hasEventData = 1;
    request.eventData[0] = 2 * sizeof(DWORD);
    request.eventData[1] = delivery.sessionId;
    for (const auto& socket : delivery.sockets) {
        SERVICE_STATUS ignored{};
        SendControlTo(socket, request, ignored);
    }
}

void DeliveryThread(Deliveries& d) {
    std::unique_lock<std::mutex> hold(d.lock);
    for (;;) {
        d.changed.wait(hold, [&] { return !d.queue.empty(); });
        const Delivery next = d.queue.front();
        d.queue.pop_front();
        hold.unlock();
        Deliver(next);
        hold.lock();
        d.done = next.number;
        d.changed.notify_all();
    }
}

}  // namespace

void NotifySessionChange(DWORD eventType, DWORD sessionId, bool wait) {
    std::vector<std::string> sockets = Targets();
    if (sockets.empty()) return;
    Deliveries& d = TheDeliveries();
    std::unique_lock<std::mutex> hold(d.lock);
    if (d.thread != ::getpid()) {
        d.queue.clear();
        d.done = d.made;
        std::thread(DeliveryThread, std::ref(d)).detach();
        d.thread = ::getpid();
    }
    const std::uint64_t number = ++d.made;
    d.queue.push_back(Delivery{number, std::move(sockets), eventType, sessionId});
    d.changed.notify_all();
    if (wait) d.changed.wait_for(hold, kDeliveryBound, [&] { return d.done >= number; });
}

}  // namespace win::service_detail

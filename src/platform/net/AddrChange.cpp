// Address-change requests over rtnetlink. Each request has a netlink socket of its own, opened on
// the calling thread (so in its network namespace) and bound to the IPv4 address group; one
// watcher thread of the process polls them all and completes a request at its first IPv4
// address message. Only the watcher closes the sockets, after its poll returned, so that no
// socket number it polls can be reused under it.
#include "platform/net/IpHelper.h"

#include "platform/rt/WinError.h"
#include "platform/sync/Overlapped.h"
#include "platform/sync/Sync.h"

#include <cerrno>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace win {
namespace {

struct Request {
    LPOVERLAPPED overlapped;
    HANDLE event;
    int fd;
};

struct Watch {
    std::mutex lock;
    std::vector<Request> pending;
    std::vector<int> closing;  // sockets of ended requests, closed by the watcher
    int wakeFd = -1;
    bool started = false;
};

Watch& TheWatch() {
    static Watch* watch = new Watch;  // lives for the process: the watcher thread never ends
    return *watch;
}

void Wake(Watch& w) {
    const std::uint64_t one = 1;
    if (w.wakeFd >= 0) (void)!::write(w.wakeFd, &one, sizeof one);
}

// Under the lock: the request leaves the pending list with its status, then its event is set.
void Complete(Watch& w, std::size_t at, ULONG_PTR status) {
    const Request r = w.pending[at];
    w.pending.erase(w.pending.begin() + static_cast<std::ptrdiff_t>(at));
    w.closing.push_back(r.fd);
    sync_detail::SetOverlappedStatus(*r.overlapped, status);
    SetEvent(r.event);
}

// Reads what the socket holds; true when an IPv4 address came or went (or messages were lost).
bool AddressChanged(int fd) {
    bool changed = false;
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOBUFS) changed = true;  // the kernel dropped messages: assume a change
            break;
        }
        if (n == 0) break;
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type != RTM_NEWADDR && h->nlmsg_type != RTM_DELADDR) continue;
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
            const auto* a = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
            if (a->ifa_family == AF_INET) changed = true;
        }
    }
    return changed;
}

void WatcherThread(Watch& w) {
    std::vector<pollfd> polled;
    for (;;) {
        polled.assign(1, pollfd{w.wakeFd, POLLIN, 0});
        {
            std::lock_guard<std::mutex> guard(w.lock);
            for (const Request& r : w.pending) polled.push_back(pollfd{r.fd, POLLIN, 0});
        }
        if (::poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR) continue;
        if (polled[0].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!::read(w.wakeFd, &count, sizeof count);
        }
        std::lock_guard<std::mutex> guard(w.lock);
        for (int fd : w.closing) ::close(fd);
        w.closing.clear();
        for (std::size_t i = 1; i < polled.size(); ++i) {
            if (!(polled[i].revents & (POLLIN | POLLERR))) continue;
            // The socket may have ended (and its number been reused) since the poll began: only a
            // pending request's socket is read, and only what it really holds counts.
            for (std::size_t at = 0; at < w.pending.size(); ++at) {
                if (w.pending[at].fd != polled[i].fd) continue;
                if (AddressChanged(polled[i].fd)) Complete(w, at, 0);
                break;
            }
        }
    }
}

// Under the lock.
bool StartWatcher(Watch& w) {
    if (w.started) return true;
    w.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w.wakeFd < 0) return false;
    try {
        std::thread(WatcherThread, std::ref(w)).detach();
    } catch (...) {
        ::close(w.wakeFd);
        w.wakeFd = -1;
        return false;
    }
    w.started = true;
    return true;
}

int OpenAddressSocket() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The last socket error is the thread's last error, as WSAGetLastError reads it. (Winsock.h is
// left out here: its poll constants are the Windows ones.)
DWORD Fail(DWORD error) {
    SetLastError(error);
    return error;
}

}  // namespace

DWORD NotifyAddrChange(PHANDLE handle, LPOVERLAPPED overlapped) {
    if (!overlapped || !overlapped->hEvent) return Fail(ERROR_INVALID_PARAMETER);
    const int fd = OpenAddressSocket();
    if (fd < 0) return Fail(ERROR_NOT_SUPPORTED);
    Watch& w = TheWatch();
    {
        std::lock_guard<std::mutex> guard(w.lock);
        if (!StartWatcher(w)) {
            ::close(fd);
            return Fail(ERROR_NOT_ENOUGH_MEMORY);
        }
        // A request already pending in this OVERLAPPED is replaced by the new one.
        for (std::size_t at = 0; at < w.pending.size(); ++at) {
            if (w.pending[at].overlapped != overlapped) continue;
            w.closing.push_back(w.pending[at].fd);
            w.pending.erase(w.pending.begin() + static_cast<std::ptrdiff_t>(at));
            break;
        }
        sync_detail::SetOverlappedStatus(*overlapped, STATUS_PENDING);
        w.pending.push_back(Request{overlapped, overlapped->hEvent, fd});
        Wake(w);
    }
    if (handle) *handle = overlapped->hEvent;
    return Fail(ERROR_IO_PENDING);
}

BOOL CancelIPChangeNotify(LPOVERLAPPED overlapped) {
    if (!overlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Watch& w = TheWatch();
    std::lock_guard<std::mutex> guard(w.lock);
    for (std::size_t at = 0; at < w.pending.size(); ++at) {
        if (w.pending[at].overlapped != overlapped) continue;
        Complete(w, at, STATUS_CANCELLED);
        Wake(w);
        return TRUE;
    }
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
}

void net::CompleteAddrChangeRequests() {
    Watch& w = TheWatch();
    std::lock_guard<std::mutex> guard(w.lock);
    if (w.pending.empty()) return;
    while (!w.pending.empty()) Complete(w, 0, 0);
    Wake(w);
}

}  // namespace win

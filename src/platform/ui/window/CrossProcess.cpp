/*
 * Carries window messages between the processes of a session over Unix sockets, each process
 * listening on one named by its id. The sending side finds the process that takes a window's
 * messages, writes a fixed-size request on a pooled or new connection and gets one reply: quick
 * requests read it themselves, while sends leave it to a reader thread and wait on their own
 * queue. The receiving side serves each connection on its own thread and repeats the request
 * through the ordinary message calls. Others can reach a process only after it called Listen.
 */
#include "platform/ui/window/CrossProcess.h"

#include "platform/ui/window/Backend.h"

#include "platform/process/DebugOutput.h"
#include "platform/process/Process.h"
#include "platform/rt/Clock.h"
#include "platform/rt/Root.h"
#include "platform/rt/WinError.h"
#include "platform/sync/SyncInternal.h"
#include "platform/text/Text.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowSystem.h"
#include "platform/ui/window/WindowTable.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace win::ui_detail {
namespace {

constexpr DWORD ERROR_MESSAGE_SYNC_ONLY = 1159;
// A quick request (post, notify, foreground) is answered at once; this only bounds a stuck peer.
constexpr int kQuickAnswerMs = 10000;

// These numbers travel in Request::op, so the processes of a session must agree on them.
// kEndSession names no window; the others do.
enum Op : std::uint32_t { kPost = 1, kSend = 2, kNotify = 3, kForeground = 4, kEndSession = 5 };

// Sent as raw bytes: six 32-bit fields fill 24, so wParam starts at 24 and lParam at 32, 40 bytes
// with no gap between them. The receiver reads exactly this size, so a changed layout must reach
// all processes that talk to each other.
struct Request {
    std::uint32_t op;
    std::uint32_t hwnd;
    std::uint32_t message;
    std::uint32_t flags;
    std::uint32_t timeout;
    std::uint32_t pad;
    std::uint64_t wParam;
    std::int64_t lParam;
};

// Sixteen raw bytes, one for each Request. `result` carries the window's answer to a kSend and
// stays 0 for the other requests.
struct Reply {
    std::uint32_t ok;
    std::uint32_t error;
    std::int64_t result;
};

// Messages whose parameters point to data in the sender's memory: they cannot cross.
bool PointsToData(UINT message, LPARAM lParam) {
    switch (message) {
    case 0x0001:   // WM_CREATE
    case 0x000C:   // WM_SETTEXT
    case 0x000D:   // WM_GETTEXT
    case 0x0024:   // WM_GETMINMAXINFO
    case 0x002B:   // WM_DRAWITEM
    case 0x002C:   // WM_MEASUREITEM
    case 0x002D:   // WM_DELETEITEM
    case 0x0039:   // WM_COMPAREITEM
    case 0x0046:   // WM_WINDOWPOSCHANGING
    case 0x0047:   // WM_WINDOWPOSCHANGED
    case 0x004A:   // WM_COPYDATA
    case 0x004E:   // WM_NOTIFY
    case 0x0053:   // WM_HELP
    case 0x007C:   // WM_STYLECHANGING
    case 0x007D:   // WM_STYLECHANGED
    case 0x0081:   // WM_NCCREATE
    case 0x0083:   // WM_NCCALCSIZE
    case 0x00C4:   // EM_GETLINE
    case 0x00C2:   // EM_REPLACESEL
    case 0x0143:   // CB_ADDSTRING
    case 0x0148:   // CB_GETLBTEXT
    case 0x014A:   // CB_INSERTSTRING
    case 0x014C:   // CB_FINDSTRING
    case 0x014D:   // CB_SELECTSTRING
    case 0x0180:   // LB_ADDSTRING
    case 0x0181:   // LB_INSERTSTRING
    case 0x0189:   // LB_GETTEXT
    case 0x018C:   // LB_SELECTSTRING
    case 0x018F:   // LB_FINDSTRING
        return true;
    case 0x001A:   // WM_SETTINGCHANGE: a section name when lParam is set
    case 0x001B:   // WM_DEVMODECHANGE
        // With lParam 0 there is nothing to point to and the message may cross.
        return lParam != 0;
    default:
        return false;
    }
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns writing to a closed peer
// into a false return instead of a SIGPIPE, which would end the process by default.
bool WriteAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// True only when all `size` bytes were read. After false the stream may stand in the middle of a
// record, so the connection has to be closed. A negative timeoutMs waits without limit; otherwise
// the limit applies to each wait for more bytes, not to the whole read.
bool ReadAll(int fd, void* data, std::size_t size, int timeoutMs) {
    char* p = static_cast<char*>(data);
    while (size) {
        if (timeoutMs >= 0) {
            pollfd pf{fd, POLLIN, 0};
            int r = ::poll(&pf, 1, timeoutMs);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
        }
        ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string SocketPath(DWORD pid) {
    return PlatformPath(WindowTable::SessionFolder() + "queues/" + std::to_string(pid));
}

bool FillAddress(const std::string& path, sockaddr_un* a) {
    std::memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    // sun_path holds 108 bytes on Linux, so 107 characters and the terminator are the most that
    // fit. A longer path is refused, since a cut one would name another socket.
    if (path.size() >= sizeof a->sun_path) return false;
    std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// ---- the receiving side ----

struct Listener {
    std::mutex lock;
    int fd = -1;
    // Compared by Listen: when it differs from the path of now, the root or session moved and a
    // new socket is needed.
    std::string path;
};

Listener& L() {
    static auto* l = new Listener;
    return *l;
}

// The end of the session to this process's top-level windows, each bounded; one that does not
// answer is given up, so the session's end is not held by it.
void EndOwnSession(BOOL ending, LPARAM reason, DWORD perWindowMs) {
    // Only handles are kept, so the sends below run without the lock. A window may be gone by its
    // turn, hence the IsWindow checks.
    std::vector<HWND> windows;
    {
        Guard g(Lock());
        if (Window* d = Find(S().desktop))
            for (HWND h : d->children)
                if (Window* w = Find(h); w && !w->dead) windows.push_back(h);
    }
    for (HWND h : windows) {
        DWORD_PTR answer = 0;
        // Only whether the window answered counts, not what it answered; WM_ENDSESSION carries the
        // caller's `ending`. Each message has its own limit, so with 5000 ms a silent window can
        // take 10 seconds.
        const bool queried = SendMessageTimeoutW(h, WM_QUERYENDSESSION, 0, reason, SMTO_BLOCK, perWindowMs, &answer);
        const bool told = IsWindow(h) && SendMessageTimeoutW(h, 0x0016 /* WM_ENDSESSION */, static_cast<WPARAM>(ending),
                                                             reason, SMTO_BLOCK, perWindowMs, &answer);
        if ((!queried || !told) && IsWindow(h)) {
            char text[96];
            std::snprintf(text, sizeof text, "End of session not answered by window 0x%lx, given up\n",
                          static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(h)));
            OutputDebugStringW(Utf8ToUtf16(text).c_str());
        }
    }
}

// Runs on the connection's thread. A top-level window of this process gets the message through the
// usual calls. For a foreign window it is only recorded, and a send is answered at once with
// result 0. Other handles, child windows among them, give ERROR_INVALID_WINDOW_HANDLE, on which
// the sender forgets its route.
Reply Handle(const Request& rq) {
    Reply rp{0, 0, 0};
    if (rq.op == kEndSession) {
        EndOwnSession(static_cast<BOOL>(rq.wParam), static_cast<LPARAM>(rq.lParam), rq.timeout);
        rp.ok = 1;
        return rp;
    }
    HWND hwnd = HandleOf(rq.hwnd);
    auto message = static_cast<UINT>(rq.message);
    auto wParam = static_cast<WPARAM>(rq.wParam);
    auto lParam = static_cast<LPARAM>(rq.lParam);
    bool local, foreign = false;
    {
        Guard g(Lock());
        Window* w = Find(hwnd);
        local = w && IsTopLevel(*w);
        if (!local)
            if (ForeignRecord* f = FindForeign(rq.hwnd)) {
                foreign = true;
                if (rq.op == kForeground) f->broughtForward = true;
                else f->messages.push_back(MSG{hwnd, message, wParam, lParam, GetTickCount(), {}});
            }
    }
    if (foreign) {
        rp.ok = 1;
        return rp;
    }
    if (!local) {
        rp.error = ERROR_INVALID_WINDOW_HANDLE;
        return rp;
    }
    BOOL ok = FALSE;
    // Cleared so that a failure reports its own code and not one an earlier request left on this
    // thread.
    SetLastError(0);
    switch (rq.op) {
    case kPost: ok = PostMessageW(hwnd, message, wParam, lParam); break;
    case kNotify: ok = SendNotifyMessageW(hwnd, message, wParam, lParam); break;
    case kForeground: ok = SetForegroundWindow(hwnd); break;
    case kSend: {
        DWORD_PTR result = 0;
        // This thread stands for the sender; it has nothing else to handle meanwhile.
        ok = SendMessageTimeoutW(hwnd, message, wParam, lParam, rq.flags | SMTO_BLOCK, rq.timeout, &result) ? TRUE
                                                                                                            : FALSE;
        rp.result = static_cast<std::int64_t>(result);
        break;
    }
    default: SetLastError(ERROR_INVALID_PARAMETER); break;
    }
    rp.ok = ok ? 1 : 0;
    if (!ok) rp.error = GetLastError();
    return rp;
}

// Owns `fd` and answers one request after another until the peer closes, so replies need no number
// to be matched. A peer that is not allowed still gets a reply to each request,
// ERROR_ACCESS_DENIED.
void Serve(int fd, bool allowed) {
    // An exception ends this connection only; leaving the thread's function, it would end the
    // process.
    try {
        Request rq;
        while (ReadAll(fd, &rq, sizeof rq, -1)) {
            Reply rp{0, ERROR_ACCESS_DENIED, 0};
            if (allowed) rp = Handle(rq);
            if (!WriteAll(fd, &rp, sizeof rp)) break;
        }
    } catch (...) {
    }
    ::close(fd);
}

// Owns `fd` and closes it once Listen has shut it down. Each connection gets a thread of its own,
// since a kSend can hold it until the window answers.
void AcceptLoop(int fd) {
    for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
            break;   // shut down: the process moved to another root
        }
        // Only the same user or root may reach this session's windows.
        ucred cred{};
        // The kernel recorded these credentials when the peer connected, so one look holds for the
        // connection's whole life.
        socklen_t len = sizeof cred;
        bool allowed = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                       (cred.uid == ::geteuid() || cred.uid == 0);
        std::thread(Serve, c, allowed).detach();
    }
    ::close(fd);
}

// ---- the sending side ----

// Idle connections to other processes, reused by later requests.
struct Pool {
    std::mutex lock;
    // Keyed by process id. A connection rests here only after its reply was read whole; with one
    // still due, the next request would take the answer to the one before.
    std::map<DWORD, std::vector<int>> idle;
};

Pool& P() {
    static auto* p = [] {
        auto* x = new Pool;
        // Under another root a process id leads to another socket, so connections made under the
        // old root are closed, not reused.
        test::OnRootChanged([] {
            std::lock_guard<std::mutex> g(P().lock);
            for (auto& [pid, fds] : P().idle)
                for (int fd : fds) ::close(fd);
            P().idle.clear();
        });
        return x;
    }();
    return *p;
}

int Connect(DWORD pid) {
    sockaddr_un a;
    if (!FillAddress(SocketPath(pid), &a)) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Takes the connection out of the pool, so no other thread writes on it meanwhile. The caller owns
// it and either gives it back or closes it. -1 when the process cannot be reached.
int Checkout(DWORD pid, bool* pooled) {
    {
        std::lock_guard<std::mutex> g(P().lock);
        auto& v = P().idle[pid];
        if (!v.empty()) {
            int fd = v.back();
            v.pop_back();
            *pooled = true;
            return fd;
        }
    }
    *pooled = false;
    return Connect(pid);
}

void GiveBack(DWORD pid, int fd) {
    std::lock_guard<std::mutex> g(P().lock);
    P().idle[pid].push_back(fd);
}

// A connection with the request written on it; a pooled one the peer closed meanwhile is
// replaced by a new one.
int Deliver(DWORD pid, const Request& rq) {
    bool pooled;
    int fd = Checkout(pid, &pooled);
    if (fd >= 0 && WriteAll(fd, &rq, sizeof rq)) return fd;
    if (fd >= 0) ::close(fd);
    // A connection that was new and failed is not tried again. A pooled one may only be old, so
    // one new connection is tried for it.
    if (!pooled) return -1;
    fd = Connect(pid);
    if (fd >= 0 && WriteAll(fd, &rq, sizeof rq)) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Replies to sends are read by one thread, which wakes the waiting sender through its queue, so
// that a sender handles what is sent to it meanwhile.
struct Pending {
    std::shared_ptr<SentMessage> m;
    int fd = -1;
    Reply reply{};
    // Written before `m` is marked done, so the sender may read `got` and `reply` once it has seen
    // `done`. False then means that the peer closed or gave no whole reply.
    bool got = false;
};

struct Replies {
    std::mutex lock;
    int epoll = -1;
    // Starts at 1 because Watch returns 0 for failure. Numbers are not reused, so an event for a
    // watch that has ended finds no entry and is skipped.
    std::uint64_t next = 1;
    std::map<std::uint64_t, std::shared_ptr<Pending>> pending;
};

void ReadReplies(Replies* r) {
    epoll_event events[16];
    for (;;) {
        int n = ::epoll_wait(r->epoll, events, 16, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < n; ++i) {
            std::shared_ptr<Pending> p;
            {
                std::lock_guard<std::mutex> g(r->lock);
                // Erasing the entry under this lock settles the race with Unwatch: whichever comes
                // first decides whether the send ends with the reply or with its timeout.
                auto it = r->pending.find(events[i].data.u64);
                if (it == r->pending.end()) continue;
                p = it->second;
                r->pending.erase(it);
                ::epoll_ctl(r->epoll, EPOLL_CTL_DEL, p->fd, nullptr);
                p->got = ReadAll(p->fd, &p->reply, sizeof p->reply, kQuickAnswerMs);
            }
            // Done also when reading failed, as the sender would otherwise go on waiting. The lock
            // of Replies is released by now, so the two are not nested.
            Guard g(Lock());
            CompleteSent(*p->m, p->reply.result);
        }
    }
}

// The object is never destroyed, because the detached reader thread uses it for as long as the
// process runs.
Replies& R() {
    static auto* r = [] {
        auto* x = new Replies;
        x->epoll = ::epoll_create1(EPOLL_CLOEXEC);
        std::thread(ReadReplies, x).detach();
        return x;
    }();
    return *r;
}

// The entry is made before the descriptor is added, with the lock held over both, so the reader
// finds it even when the reply is already there. EPOLLRDHUP reports a peer that went without
// answering; EPOLLONESHOT prevents a second event for the same watch.
std::uint64_t Watch(const std::shared_ptr<Pending>& p) {
    Replies& r = R();
    std::lock_guard<std::mutex> g(r.lock);
    std::uint64_t id = r.next++;
    r.pending[id] = p;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(r.epoll, EPOLL_CTL_ADD, p->fd, &ev) != 0) {
        r.pending.erase(id);
        return 0;
    }
    return id;
}

// True when the reply was not yet taken: the watch ends here.
bool Unwatch(std::uint64_t id) {
    Replies& r = R();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.pending.find(id);
    // The reader has the reply. The sender must then wait for `done` and not close the connection
    // while it is being read.
    if (it == r.pending.end()) return false;
    ::epoll_ctl(r.epoll, EPOLL_CTL_DEL, it->second->fd, nullptr);
    r.pending.erase(it);
    return true;
}

// Which process takes a window's messages, remembered once found in the table: handles are never
// reused in a session, and the process checks the handle again on every request.
struct Routes {
    std::mutex lock;
    // From window to process id. Only routes to other processes are entered, so windows recorded
    // in this one go through the table each time.
    std::map<DWORD, DWORD> via;
};

Routes& Ro() {
    static auto* r = [] {
        auto* x = new Routes;
        test::OnRootChanged([] {
            std::lock_guard<std::mutex> g(Ro().lock);
            Ro().via.clear();
        });
        return x;
    }();
    return *r;
}

// Called when the peer cannot be reached or no longer knows the window, so that the next message
// looks in the table again.
void Forget(DWORD hwnd) {
    std::lock_guard<std::mutex> g(Ro().lock);
    Ro().via.erase(hwnd);
}

// The window's route for a message from here; false with the last error set when there is none,
// or it is a foreign window of this process (then recorded here, `handled`).
bool Target(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool forForeground, TableEntry* e,
            bool* handled) {
    *handled = false;
    DWORD value = ValueOf(hwnd);
    {
        // A remembered route skips the table and fills only `hwnd` and `via`, so callers must not
        // use other fields of the entry. A stale one shows when the request fails.
        std::lock_guard<std::mutex> g(Ro().lock);
        auto it = Ro().via.find(value);
        if (it != Ro().via.end()) {
            e->hwnd = value;
            e->via = it->second;
            return true;
        }
    }
    auto found = WindowTable::Lookup(hwnd);
    if (!found) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    *e = *found;
    if (e->via != GetCurrentProcessId()) {
        std::lock_guard<std::mutex> g(Ro().lock);
        Ro().via[value] = e->via;
        return true;
    }
    // Copied out under the lock and used after it, because the backend's calls are made with no
    // lock held.
    std::uint32_t screenWindow = 0;
    {
        Guard g(Lock());
        ForeignRecord* f = FindForeign(e->hwnd);
        // The table names this process for the window, yet no foreign window is recorded under the
        // handle, so it counts as unknown.
        if (!f) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        if (forForeground) f->broughtForward = true;
        else f->messages.push_back(MSG{hwnd, message, wParam, lParam, GetTickCount(), {}});
        screenWindow = f->screenWindow;
    }
    // Another X client's window: the screen backend tells it.
    if (screenWindow)
        if (auto b = ScreenBackend()) {
            if (forForeground) b->ForeignForeground(e->hwnd);
            else b->ForeignMessage(e->hwnd, message);
        }
    *handled = true;
    return true;
}

// Post, notify and foreground: answered at once by the peer.
BOOL Quick(Op op, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    TableEntry e;
    bool handled;
    if (!Target(hwnd, message, wParam, lParam, op == kForeground, &e, &handled)) return FALSE;
    if (handled) return TRUE;
    Request rq{op, e.hwnd, message, 0, 0, 0, static_cast<std::uint64_t>(wParam), static_cast<std::int64_t>(lParam)};
    int fd = Deliver(e.via, rq);
    if (fd < 0) {
        Forget(e.hwnd);
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    Reply rp;
    // Without a whole reply the connection cannot return to the pool, where a late answer would be
    // taken for the next request's.
    if (!ReadAll(fd, &rp, sizeof rp, kQuickAnswerMs)) {
        ::close(fd);
        Forget(e.hwnd);
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    GiveBack(e.via, fd);
    // The peer answered, so the connection was worth keeping even if the request failed. Only an
    // unknown handle makes the route stale; other errors leave it.
    if (!rp.ok && rp.error == ERROR_INVALID_WINDOW_HANDLE) Forget(e.hwnd);
    if (!rp.ok) {
        SetLastError(rp.error);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

// Does nothing while the path is unchanged. When it changed, the old socket is shut down and a new
// one made. A failure is not reported: `fd` stays -1, and a later call tries again.
void CrossProcess::Listen() {
    Listener& l = L();
    std::string path = SocketPath(GetCurrentProcessId());
    std::lock_guard<std::mutex> g(l.lock);
    if (l.fd >= 0 && l.path == path) return;
    if (l.fd >= 0) {
        ::shutdown(l.fd, SHUT_RDWR);   // its accept loop ends and closes it
        l.fd = -1;
    }
    sockaddr_un a;
    if (!FillAddress(path, &a)) return;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ::unlink(path.c_str());   // left by an ended process that had this id
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return;
    }
    // Any account may connect; who may send is decided by the peer's credentials.
    ::chmod(path.c_str(), 0666);
    l.fd = fd;
    l.path = path;
    std::thread(AcceptLoop, fd).detach();
}

// A message that points into this process's memory is refused before anything is sent. The window
// is looked up first, so ERROR_MESSAGE_SYNC_ONLY is given only for one that the table knows.
BOOL CrossProcess::Post(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (PointsToData(message, lParam)) {
        if (!WindowTable::Lookup(hwnd)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        SetLastError(ERROR_MESSAGE_SYNC_ONLY);
        return FALSE;
    }
    return Quick(kPost, hwnd, message, wParam, lParam);
}

// Works like Post, but a message that points to data fails with ERROR_NOT_SUPPORTED.
BOOL CrossProcess::Notify(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (PointsToData(message, lParam)) {
        if (!WindowTable::Lookup(hwnd)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    return Quick(kNotify, hwnd, message, wParam, lParam);
}

BOOL CrossProcess::Foreground(HWND hwnd) { return Quick(kForeground, hwnd, 0, 0, 0); }

// Delivers the request, hands the connection to the reader thread and waits on this thread's queue
// until the answer is marked done or the time is up. On false *result stays 0; for a foreign
// window recorded in this process it returns true with result 0.
bool CrossProcess::Send(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, DWORD timeout,
                        LRESULT* result) {
    *result = 0;
    TableEntry e;
    bool handled;
    if (PointsToData(message, lParam)) {
        if (!WindowTable::Lookup(hwnd)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    if (!Target(hwnd, message, wParam, lParam, false, &e, &handled)) return false;
    if (handled) return true;
    Request rq{kSend, e.hwnd, message, flags, timeout, 0, static_cast<std::uint64_t>(wParam),
               static_cast<std::int64_t>(lParam)};
    auto p = std::make_shared<Pending>();
    p->fd = Deliver(e.via, rq);
    if (p->fd < 0) {
        Forget(e.hwnd);
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    auto mine = CurrentQueue();
    // Has to be complete before Watch: the reader may finish the reply at once, and it wakes the
    // sender through `m`.
    p->m = std::make_shared<SentMessage>();
    p->m->sender = mine;
    std::uint64_t id = Watch(p);
    if (!id) {
        ::close(p->fd);
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    bool block = (flags & SMTO_BLOCK) != 0;
    auto deadline = timeout == INFINITE ? std::nullopt : sync_detail::DeadlineAfter(timeout);
    for (;;) {
        // Messages sent to this thread meanwhile are handled, as in a send between threads.
        if (!block) HandleSentMessages(mine);
        bool late = false;
        {
            Guard g(Lock());
            // Looked at before the clock, so an answer that is there wins over a deadline that has
            // just passed.
            if (p->m->done) break;
            late = deadline && Clock::now() >= *deadline;
        }
        if (late && Unwatch(id)) {
            // The peer may still answer; that connection is not used again.
            ::close(p->fd);
            SetLastError(ERROR_TIMEOUT);
            return false;
        }
        // Left in place, the passed deadline would end each further wait at once, and the loop
        // would spin until the reader is done.
        if (late) deadline.reset();   // the answer is being read: it comes at once
        WaitOnQueue(mine, 0, block, p->m.get(), deadline);
    }
    // The reader has let go of the descriptor by now, so this thread closes it or, after a whole
    // reply, gives it back below.
    if (!p->got) {
        ::close(p->fd);
        Forget(e.hwnd);
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    GiveBack(e.via, p->fd);
    if (!p->reply.ok && p->reply.error == ERROR_INVALID_WINDOW_HANDLE) Forget(e.hwnd);
    if (!p->reply.ok) {
        SetLastError(p->reply.error);
        return false;
    }
    *result = static_cast<LRESULT>(p->reply.result);
    return true;
}

// Failures are ignored and the caller's last error is put back, so a window that is gone does not
// show. Sends go one after another, each with the full timeout: three silent windows at 1000 ms
// can hold the caller for about 3 seconds.
void CrossProcess::Broadcast(Kind kind, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, DWORD timeout) {
    DWORD error = GetLastError();
    for (auto& e : WindowTable::Others()) {
        HWND h = HandleOf(e.hwnd);
        LRESULT ignored;
        switch (kind) {
        case Kind::Post: Post(h, message, wParam, lParam); break;
        case Kind::Notify: Notify(h, message, wParam, lParam); break;
        case Kind::Send: Send(h, message, wParam, lParam, flags, timeout, &ignored); break;
        }
    }
    SetLastError(error);
}

// A `pid` of 0 stands for all processes of the session. This process is handled by a direct call,
// the others through the sockets in the session's folder. The folder is built from `session`, as
// it may not be the caller's own.
void CrossProcess::EndSession(DWORD session, DWORD pid, BOOL ending, LPARAM reason, DWORD perWindowMs) {
    const DWORD self = GetCurrentProcessId();
    DWORD own = 1;
    ProcessIdToSessionId(self, &own);
    if (own == session && (pid == 0 || pid == self)) EndOwnSession(ending, reason, perWindowMs);
    const std::string folder = PlatformPath("ui/session-" + std::to_string(session) + "/queues/");
    std::vector<DWORD> peers;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            char* end = nullptr;
            const unsigned long id = std::strtoul(e->d_name, &end, 10);
            // Takes names that are a decimal number as a whole: "4711" passes, while "." gives 0
            // and "12.tmp" stops at the dot, so both are left out.
            if (id && !*end && id != self && (pid == 0 || id == pid)) peers.push_back(static_cast<DWORD>(id));
        }
        ::closedir(d);
    }
    for (DWORD peer : peers) {
        sockaddr_un a;
        if (!FillAddress(folder + std::to_string(peer), &a)) continue;
        // A connection of its own rather than a pooled one, since the pool's belong to this
        // process's session. A socket left by an ended process refuses the connection and is
        // passed over.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            Request rq{kEndSession, 0, 0, 0, perWindowMs, 0, static_cast<std::uint64_t>(ending), static_cast<std::int64_t>(reason)};
            // Its content is not used: waiting for it only keeps the next peer from being asked
            // before this one is through.
            Reply rp{};
            // The peer bounds every window itself; this only bounds a peer that is stuck whole.
            if (WriteAll(fd, &rq, sizeof rq)) ReadAll(fd, &rp, sizeof rp, kQuickAnswerMs * 3);
        }
        ::close(fd);
    }
}

// Removes the socket and the idle connections of an ended process, so that a later process given
// the same id is not mistaken for it.
void CrossProcess::ProcessEnded(DWORD pid) {
    ::unlink(SocketPath(pid).c_str());
    std::lock_guard<std::mutex> g(P().lock);
    auto it = P().idle.find(pid);
    if (it == P().idle.end()) return;
    for (int fd : it->second) ::close(fd);
    P().idle.erase(it);
}

}  // namespace win::ui_detail

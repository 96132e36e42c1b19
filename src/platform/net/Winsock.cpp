// poll()'s own bit values and FIONREAD, kept before the Winsock header gives the names Winsock's values.
#include <poll.h>
#include <sys/ioctl.h>
namespace {
// The constant must take its value here: after the Winsock header the same name stands for
// Winsock's command number, which the kernel's ioctl would not understand.
constexpr unsigned long FIONREAD_LINUX = FIONREAD;
constexpr short kPollIn = POLLIN;
constexpr short kPollPri = POLLPRI;
constexpr short kPollOut = POLLOUT;
constexpr short kPollErr = POLLERR;
constexpr short kPollHup = POLLHUP;
constexpr short kPollNval = POLLNVAL;
}  // namespace

#include "platform/net/Winsock.h"

#include "platform/net/IpHelper.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace win {
namespace {

// Balances WSAStartup against WSACleanup and nothing more; the socket calls below work whatever
// its value.
std::atomic<int> g_startups{0};

// Returns SOCKET_ERROR so that a caller can set the last error and leave in one statement.
int Fail(int error) {
    WSASetLastError(error);
    return SOCKET_ERROR;
}

// Call it straight after the failed system call, before anything else can change errno.
int FailErrno() { return Fail(WSAErrorFromErrno(errno)); }

// A handle above INT32_MAX would be cut to some other descriptor's number by the cast. It becomes
// -1 instead, which the system calls refuse with EBADF, reported as WSAENOTSOCK.
int Fd(SOCKET s) { return s > static_cast<SOCKET>(INT32_MAX) ? -1 : static_cast<int>(s); }

// poll() over the sockets for at most `wait` (none: without end), resumed after signals.
int PollFor(std::vector<pollfd>& fds, std::optional<std::chrono::nanoseconds> wait) {
    using Clock = std::chrono::steady_clock;
    // The end is fixed once, so each round after a signal waits only for what is left and signals
    // cannot lengthen the wait.
    const auto deadline = wait ? Clock::now() + *wait : Clock::time_point::max();
    for (;;) {
        int waitMs = -1;
        if (wait) {
            // Rounded up, so 0.4 ms left waits 1 ms; rounded down it would be 0 and the poll would
            // return before the deadline. A deadline already past gives a negative number, raised
            // to 0 for one last look without blocking, because -1 would mean no limit.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            waitMs = static_cast<int>(std::clamp<long long>(left, 0, INT32_MAX));
        }
        const int n = ::poll(fds.data(), fds.size(), waitMs);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Codes outside the four known ones, such as the resolver's internal error, count as a failure
// that a retry will not mend.
int FromResolver(int hostError) {
    switch (hostError) {
        case HOST_NOT_FOUND: return WSAHOST_NOT_FOUND;
        case TRY_AGAIN: return WSATRY_AGAIN;
        case NO_RECOVERY: return WSANO_RECOVERY;
        case NO_DATA: return WSANO_DATA;
        default: return WSANO_RECOVERY;
    }
}

// One thread's answer of gethostbyname/gethostbyaddr, as Winsock keeps it per thread.
struct HostAnswer {
    // Its pointers lead into buffer after Lookup, but into name, addresses, noAliases and
    // addressList after LocalHost.
    HOSTENT entry{};
    std::vector<char> buffer = std::vector<char>(1024);
    std::string name;
    // Network byte order. addressList points at these elements, so the vector must not grow once
    // the pointers are taken.
    std::vector<std::uint32_t> addresses;
    std::vector<char*> addressList;
    char* noAliases[1] = {nullptr};
};
// Callers get a pointer into this object and do not free it; the next lookup on the same thread
// overwrites the answer.
thread_local HostAnswer t_host;

// Runs one of the reentrant resolver calls on this thread's answer, with a larger buffer as long
// as it reports ERANGE. Returns the thread's entry, or null with the last error set.
template <typename Call>
HOSTENT* Lookup(Call call) {
    HOSTENT* result = nullptr;
    int hostError = 0;
    for (;;) {
        const int rc = call(&t_host.entry, t_host.buffer.data(), t_host.buffer.size(), &result, &hostError);
        // Doubles from 1024 bytes up to 1 MiB; if even that is too small, the loop ends and the
        // lookup fails. Moving the buffer is harmless here, as the repeated call fills the entry
        // anew.
        if (rc == ERANGE && t_host.buffer.size() < (1u << 20)) {
            t_host.buffer.resize(t_host.buffer.size() * 2);
            continue;
        }
        break;
    }
    // The result pointer decides, not the return code: a name that is not found can come back with
    // code 0 and a null result.
    if (!result) {
        WSASetLastError(FromResolver(hostError));
        return nullptr;
    }
    return result;
}

// gethostbyname(""): this host's name and its IPv4 addresses (loopback when it has none).
HOSTENT* LocalHost() {
    // One byte is held back from gethostname, so the zeroed array stays terminated even if the
    // name is cut.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) {
        WSASetLastError(WSAErrorFromErrno(errno));
        return nullptr;
    }
    t_host.name = host;
    {
        // Asks the resolver for the official name, which may be longer than the plain host name. A
        // failure here does not end the call: the name from gethostname stays. The name is copied
        // out at once because the entry is rebuilt below.
        HOSTENT* named = Lookup([&](HOSTENT* e, char* b, std::size_t n, HOSTENT** r, int* h) {
            return ::gethostbyname_r(host, e, b, n, r, h);
        });
        if (named && named->h_name) t_host.name = named->h_name;
    }
    t_host.addresses = net::LocalIPv4Addresses();
    // The list is never empty, so a caller that reads the first address without a check gets
    // 127.0.0.1.
    if (t_host.addresses.empty()) t_host.addresses.push_back(htonl(INADDR_LOOPBACK));
    t_host.addressList.clear();
    // By reference, since the pointers must lead to the stored elements and not to a loop copy.
    for (std::uint32_t& a : t_host.addresses) t_host.addressList.push_back(reinterpret_cast<char*>(&a));
    t_host.addressList.push_back(nullptr);
    // Drops what the lookup above left in the entry, so that every pointer set below leads to
    // storage this function filled.
    t_host.entry = HOSTENT{};
    t_host.entry.h_name = t_host.name.data();
    t_host.entry.h_aliases = t_host.noAliases;
    t_host.entry.h_addrtype = AF_INET;
    t_host.entry.h_length = 4;
    t_host.entry.h_addr_list = t_host.addressList.data();
    return &t_host.entry;
}

}  // namespace

// Translates the errno of a failed call into Winsock's number. It is also used for the value of
// SO_ERROR, which is why 0 must stay 0. Several errno values share one result, so the way back is
// not unique, and an unlisted one becomes WSAEINVAL.
int WSAErrorFromErrno(int error) {
    switch (error) {
        case 0: return 0;
        case EINTR: return WSAEINTR;
        case EBADF: return WSAENOTSOCK;
        case EACCES:
        case EPERM: return WSAEACCES;
        case EFAULT: return WSAEFAULT;
        case EINVAL: return WSAEINVAL;
        case EMFILE:
        case ENFILE: return WSAEMFILE;
        case EAGAIN: return WSAEWOULDBLOCK;
        case EINPROGRESS: return WSAEINPROGRESS;
        case EALREADY: return WSAEALREADY;
        case ENOTSOCK: return WSAENOTSOCK;
        case EDESTADDRREQ: return WSAEDESTADDRREQ;
        case EMSGSIZE: return WSAEMSGSIZE;
        case EPROTOTYPE: return WSAEPROTOTYPE;
        case ENOPROTOOPT: return WSAENOPROTOOPT;
        case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
        case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
        case EOPNOTSUPP: return WSAEOPNOTSUPP;
        case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
        case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
        case EADDRINUSE: return WSAEADDRINUSE;
        case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
        case ENETDOWN: return WSAENETDOWN;
        case ENETUNREACH: return WSAENETUNREACH;
        case ENETRESET: return WSAENETRESET;
        case ECONNABORTED: return WSAECONNABORTED;
        case ECONNRESET:
        // Writing to a connection the peer has closed gives EPIPE on Linux; callers see it as a
        // reset connection.
        case EPIPE: return WSAECONNRESET;
        case ENOBUFS:
        case ENOMEM: return WSAENOBUFS;
        case EISCONN: return WSAEISCONN;
        case ENOTCONN: return WSAENOTCONN;
        case ESHUTDOWN: return WSAESHUTDOWN;
        case ETIMEDOUT: return WSAETIMEDOUT;
        case ECONNREFUSED: return WSAECONNREFUSED;
        case ELOOP: return WSAELOOP;
        case ENAMETOOLONG: return WSAENAMETOOLONG;
        case EHOSTDOWN: return WSAEHOSTDOWN;
        case EHOSTUNREACH: return WSAEHOSTUNREACH;
        default: return WSAEINVAL;
    }
}

// Errors are returned directly and the last error is left alone. Only a successful call is counted
// and needs a WSACleanup.
int WSAStartup(WORD versionRequested, LPWSADATA data) {
    if (!data) return WSAEFAULT;
    const BYTE major = LOBYTE(versionRequested);
    const BYTE minor = static_cast<BYTE>(versionRequested >> 8);
    if (major < 1) return WSAVERNOTSUPPORTED;
    std::memset(data, 0, sizeof *data);
    data->wHighVersion = MAKEWORD(2, 2);
    // The major version is in the low byte. A request for 2.3 (0x0302) or 3.0 is brought down to
    // 2.2 (0x0202), while 1.1 (0x0101) is granted as asked.
    data->wVersion = (major > 2 || (major == 2 && minor > 2)) ? MAKEWORD(2, 2) : versionRequested;
    data->iMaxSockets = 0;
    data->iMaxUdpDg = 0;
    std::strcpy(data->szDescription, "WinSock 2.0");
    std::strcpy(data->szSystemStatus, "Running");
    ++g_startups;
    return 0;
}

int WSACleanup() {
    int count = g_startups.load();
    // Lowers the count without ever passing zero. If two threads find 1, one exchange succeeds;
    // the other fails, reloads count as 0 and leaves the loop with an error. After a success count
    // still holds the old value, so the test below sees it above zero.
    while (count > 0 && !g_startups.compare_exchange_weak(count, count - 1)) {
    }
    if (count <= 0) return Fail(WSANOTINITIALISED);
    return 0;
}

// Winsock errors share the one last-error value of GetLastError, so any later call that sets it
// replaces them.
int WSAGetLastError() { return static_cast<int>(GetLastError()); }
void WSASetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

SOCKET socket(int family, int type, int protocol) {
    // Close-on-exec: the programs we start must not keep our connections open.
    const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        FailErrno();
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(fd);
}

// A handle out of range is refused before close is reached; other bad handles are found by close
// itself.
int closesocket(SOCKET s) {
    const int fd = Fd(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    return ::close(fd) == 0 ? 0 : FailErrno();
}

int connect(SOCKET s, const ::sockaddr* name, int nameLength) {
    if (::connect(Fd(s), name, static_cast<socklen_t>(nameLength)) == 0) return 0;
    // Winsock reports a connect under way on a non-blocking socket as "would block".
    return Fail(errno == EINPROGRESS ? WSAEWOULDBLOCK : WSAErrorFromErrno(errno));
}

int bind(SOCKET s, const ::sockaddr* name, int nameLength) {
    return ::bind(Fd(s), name, static_cast<socklen_t>(nameLength)) == 0 ? 0 : FailErrno();
}

int listen(SOCKET s, int backlog) { return ::listen(Fd(s), backlog) == 0 ? 0 : FailErrno(); }

SOCKET accept(SOCKET s, ::sockaddr* address, int* addressLength) {
    // The length goes in as the room at address and comes out as the size of the peer's address.
    // It is written back only on success.
    socklen_t length = addressLength ? static_cast<socklen_t>(*addressLength) : 0;
    // The accepted descriptor does not inherit close-on-exec from the listener, so it is asked for
    // here as in socket().
    const int fd = ::accept4(Fd(s), address, addressLength ? &length : nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        FailErrno();
        return INVALID_SOCKET;
    }
    if (addressLength) *addressLength = static_cast<int>(length);
    return static_cast<SOCKET>(fd);
}

// A blocking socket that would block ran out of its SO_RCVTIMEO or SO_SNDTIMEO: Winsock calls
// that a time-out, not "would block".
int FailTransfer(SOCKET s) {
    // Saved first, because the fcntl below may overwrite errno.
    const int error = errno;
    if (error == EAGAIN) {
        // If the flags cannot be read, the error stays "would block".
        const int flags = ::fcntl(Fd(s), F_GETFL);
        if (flags >= 0 && !(flags & O_NONBLOCK)) return Fail(WSAETIMEDOUT);
    }
    return Fail(WSAErrorFromErrno(error));
}

int send(SOCKET s, const char* buffer, int length, int flags) {
    // A negative length would turn into a huge size_t, so it is sent as 0. MSG_NOSIGNAL keeps a
    // closed peer from raising SIGPIPE, which by default ends the process; the call fails with
    // EPIPE instead.
    const ssize_t n = ::send(Fd(s), buffer, static_cast<std::size_t>(std::max(length, 0)), flags | MSG_NOSIGNAL);
    return n < 0 ? FailTransfer(s) : static_cast<int>(n);
}

int sendto(SOCKET s, const char* buffer, int length, int flags, const ::sockaddr* to, int toLength) {
    // Linux would accept a null address on a connected socket; here it is always an error.
    if (!to || toLength < 0) return Fail(WSAEFAULT);
    const ssize_t n = ::sendto(Fd(s), buffer, static_cast<std::size_t>(std::max(length, 0)), flags | MSG_NOSIGNAL, to,
                               static_cast<socklen_t>(toLength));
    return n < 0 ? FailTransfer(s) : static_cast<int>(n);
}

int recv(SOCKET s, char* buffer, int length, int flags) {
    // On a stream socket 0 means the peer has finished sending, so it is passed on as a plain
    // result and not as an error.
    const ssize_t n = ::recv(Fd(s), buffer, static_cast<std::size_t>(std::max(length, 0)), flags);
    return n < 0 ? FailTransfer(s) : static_cast<int>(n);
}

// The values of how pass unchanged, as both systems number receive, send and both as 0, 1 and 2.
int shutdown(SOCKET s, int how) { return ::shutdown(Fd(s), how) == 0 ? 0 : FailErrno(); }

// Handles the blocking mode and the count of readable bytes; any other command is refused before
// the socket is touched.
int ioctlsocket(SOCKET s, long command, u_long* argument) {
    if (command != FIONBIO && command != FIONREAD) return Fail(WSAEINVAL);
    if (!argument) return Fail(WSAEFAULT);
    const int fd = Fd(s);
    if (command == FIONREAD) {
        // The kernel writes an int, whatever the width of the caller's u_long, so it gets a
        // variable of its own.
        int readable = 0;
        if (::ioctl(fd, FIONREAD_LINUX, &readable) != 0) return FailErrno();
        *argument = static_cast<u_long>(readable);
        return 0;
    }
    // Reads the present flags so that only O_NONBLOCK changes; setting it alone would clear the
    // others, such as O_APPEND.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return FailErrno();
    const int wanted = *argument ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, wanted) == 0 ? 0 : FailErrno();
}

int getsockopt(SOCKET s, int level, int name, char* value, int* length) {
    if (!value || !length || *length < 0) return Fail(WSAEFAULT);
    socklen_t n = static_cast<socklen_t>(*length);
    if (::getsockopt(Fd(s), level, name, value, &n) != 0) return FailErrno();
    // The pending error is an errno value, so a refused connect is turned into WSAECONNREFUSED
    // before the caller sees it. A buffer shorter than an int holds only part of the number and is
    // left as it is. memcpy is used because value need not be aligned.
    if (level == SOL_SOCKET && name == SO_ERROR && n >= sizeof(int)) {
        int error = 0;
        std::memcpy(&error, value, sizeof error);
        error = WSAErrorFromErrno(error);
        std::memcpy(value, &error, sizeof error);
    }
    *length = static_cast<int>(n);
    return 0;
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
    // Winsock gives these limits as a DWORD of milliseconds, Linux as a timeval. The length tells
    // them apart: a caller that passes a timeval falls through to the plain call below.
    if (level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO) && length == sizeof(DWORD)) {
        if (!value) return Fail(WSAEFAULT);
        DWORD milliseconds = 0;
        std::memcpy(&milliseconds, value, sizeof milliseconds);
        ::timeval limit{};
        // Zero means no limit on both sides and keeps the zeroed timeval. Otherwise, if scaling
        // leaves 1500 ms as it is, 1500000 us are split into tv_sec 1 and tv_usec 500000.
        if (milliseconds != 0) {
            const auto real = std::chrono::duration_cast<std::chrono::microseconds>(rt::ScaledDuration(milliseconds));
            const long long us = std::max<long long>(real.count(), 1);  // 0 would mean no limit
            limit.tv_sec = static_cast<time_t>(us / 1000000);
            limit.tv_usec = static_cast<suseconds_t>(us % 1000000);
        }
        return ::setsockopt(Fd(s), level, name, &limit, sizeof limit) == 0 ? 0 : FailErrno();
    }
    return ::setsockopt(Fd(s), level, name, value, static_cast<socklen_t>(length)) == 0 ? 0 : FailErrno();
}

// Built on poll(): the sets become a list of descriptors, and its results are written back into
// the sets. The first argument is ignored, as in Winsock, so the whole range up to FD_SETSIZE is
// searched.
int select(int, ::fd_set* readSet, ::fd_set* writeSet, ::fd_set* exceptSet, const TIMEVAL* timeout) {
    // Remembers which sets a descriptor came from; entries[i] belongs to fds[i], so both lists
    // must grow together.
    struct Entry {
        int fd;
        bool read, write, except;
    };
    std::vector<Entry> entries;
    std::vector<pollfd> fds;
    for (int fd = 0; fd < FD_SETSIZE; ++fd) {
        const bool r = readSet && FD_ISSET(fd, readSet);
        const bool w = writeSet && FD_ISSET(fd, writeSet);
        const bool e = exceptSet && FD_ISSET(fd, exceptSet);
        if (!r && !w && !e) continue;
        entries.push_back({fd, r, w, e});
        fds.push_back({fd, static_cast<short>((r ? kPollIn : 0) | (w ? kPollOut : 0) | (e ? kPollPri : 0)), 0});
    }
    if (fds.empty()) return Fail(WSAEINVAL);  // Winsock refuses a select over no socket

    std::optional<std::chrono::nanoseconds> wait;
    // A null timeout leaves wait empty, which PollFor takes as no limit; a zero one only looks and
    // returns.
    if (timeout) wait = std::chrono::seconds(timeout->tv_sec) + std::chrono::microseconds(timeout->tv_usec);
    const int n = PollFor(fds, wait);
    if (n < 0) return FailErrno();

    // Cleared only after the poll has succeeded, since their contents were the input until then.
    // On a time-out they come back empty and the result is 0.
    if (readSet) FD_ZERO(readSet);
    if (writeSet) FD_ZERO(writeSet);
    if (exceptSet) FD_ZERO(exceptSet);
    int count = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        const short ev = fds[i].revents;
        if (ev & kPollNval) return Fail(WSAENOTSOCK);
        // A pending error (a refused or failed connect) is an exception, not writability; the
        // error itself stays for getsockopt(SO_ERROR).
        const bool failed = ev & kPollErr;
        // A hang-up or an error also counts as readable, because a recv would then return at once
        // instead of blocking.
        if (entries[i].read && (ev & (kPollIn | kPollHup | kPollErr))) {
            FD_SET(entries[i].fd, readSet);
            // Counts set members, not sockets: one that is both readable and writable, and was
            // asked for both, adds 2.
            ++count;
        }
        if (entries[i].write && (ev & kPollOut) && !failed) {
            FD_SET(entries[i].fd, writeSet);
            ++count;
        }
        if (entries[i].except && (failed || (ev & kPollPri))) {
            FD_SET(entries[i].fd, exceptSet);
            ++count;
        }
    }
    return count;
}

// Translates Winsock's event bits to poll()'s and back, as the two use different values. The
// caller's array is written only after the poll has succeeded; on a time-out every revents becomes
// 0.
int WSAPoll(LPWSAPOLLFD fdArray, ULONG fds, INT timeout) {
    if (!fdArray && fds) return Fail(WSAEFAULT);
    if (fds == 0) return Fail(WSAEINVAL);
    std::vector<pollfd> polled(fds);
    for (ULONG i = 0; i < fds; ++i) {
        const SHORT want = fdArray[i].events;
        polled[i].fd = Fd(fdArray[i].fd);
        // Normal and priority-band data both map to one poll() bit, so the difference between them
        // is lost here.
        polled[i].events = static_cast<short>(((want & (POLLRDNORM | POLLRDBAND)) ? kPollIn : 0) |
                                              ((want & POLLPRI) ? kPollPri : 0) |
                                              ((want & (POLLWRNORM | POLLWRBAND)) ? kPollOut : 0));
    }
    std::optional<std::chrono::nanoseconds> wait;
    // A negative timeout means no limit. Others pass through ScaledDuration, like the socket
    // time-outs in setsockopt.
    if (timeout >= 0) wait = rt::ScaledDuration(static_cast<DWORD>(timeout));
    const int n = PollFor(polled, wait);
    if (n < 0) return FailErrno();
    int count = 0;
    for (ULONG i = 0; i < fds; ++i) {
        const short ev = polled[i].revents;
        SHORT out = 0;
        // Masked with what was asked: a caller that polls for POLLRDNORM alone does not get
        // POLLRDBAND too. Errors, hang-ups and invalid descriptors are reported below even when
        // not asked for, as poll() does.
        if (ev & kPollIn) out |= static_cast<SHORT>(fdArray[i].events & (POLLRDNORM | POLLRDBAND));
        if (ev & kPollPri) out |= POLLPRI;
        if (ev & kPollOut) out |= static_cast<SHORT>(fdArray[i].events & (POLLWRNORM | POLLWRBAND));
        if (ev & kPollErr) out |= POLLERR;
        if (ev & kPollHup) out |= POLLHUP;
        if (ev & kPollNval) out |= POLLNVAL;
        fdArray[i].revents = out;
        // One per socket, however many events it has, unlike the count of select.
        if (out) ++count;
    }
    return count;
}

// The error is both returned and set as the last error, 0 on success. The list comes straight from
// the C library and must go back through freeaddrinfo.
int getaddrinfo(const char* node, const char* service, const ADDRINFOA* hints, PADDRINFOA* result) {
    const int rc = ::getaddrinfo(node, service, hints, result);
    int error = 0;
    switch (rc) {
        case 0: error = 0; break;
        case EAI_NONAME: error = WSAHOST_NOT_FOUND; break;
        case EAI_AGAIN: error = WSATRY_AGAIN; break;
        case EAI_FAIL: error = WSANO_RECOVERY; break;
        case EAI_NODATA:
        case EAI_ADDRFAMILY: error = WSANO_DATA; break;
        case EAI_MEMORY: error = static_cast<int>(ERROR_NOT_ENOUGH_MEMORY); break;
        case EAI_FAMILY: error = WSAEAFNOSUPPORT; break;
        case EAI_SOCKTYPE: error = WSAESOCKTNOSUPPORT; break;
        case EAI_SERVICE: error = WSATYPE_NOT_FOUND; break;
        case EAI_BADFLAGS: error = WSAEINVAL; break;
        // Only for this code does errno hold the real cause, so it is read before any other call.
        case EAI_SYSTEM: error = WSAErrorFromErrno(errno); break;
        default: error = WSANO_RECOVERY; break;
    }
    WSASetLastError(error);
    return error;
}

void freeaddrinfo(PADDRINFOA info) {
    if (info) ::freeaddrinfo(info);
}

int gethostname(char* name, int length) {
    if (!name || length <= 0) return Fail(WSAEFAULT);
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return FailErrno();
    // Room for the terminator is needed too: a name of 3 characters fits a buffer of 4 but not of
    // 3. The name is never cut short.
    if (std::strlen(host) + 1 > static_cast<std::size_t>(length)) return Fail(WSAEFAULT);
    std::strcpy(name, host);
    return 0;
}

HOSTENT* gethostbyname(const char* name) {
    // No name means this machine, whose answer is put together by LocalHost instead of taken from
    // the resolver alone.
    if (!name || !*name) return LocalHost();
    return Lookup([&](HOSTENT* e, char* b, std::size_t n, HOSTENT** r, int* h) {
        return ::gethostbyname_r(name, e, b, n, r, h);
    });
}

// The address is in binary form and network byte order, not text: 4 bytes for AF_INET. The answer
// lies in the same per-thread storage as that of gethostbyname.
HOSTENT* gethostbyaddr(const char* address, int length, int type) {
    if (!address) {
        WSASetLastError(WSAEFAULT);
        return nullptr;
    }
    return Lookup([&](HOSTENT* e, char* b, std::size_t n, HOSTENT** r, int* h) {
        return ::gethostbyaddr_r(address, static_cast<socklen_t>(length), type, e, b, n, r, h);
    });
}

ULONG inet_addr(const char* text) { return text ? static_cast<ULONG>(::inet_addr(text)) : INADDR_NONE; }

}  // namespace win

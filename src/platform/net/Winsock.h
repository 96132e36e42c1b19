// Winsock over the Linux socket layer: the same sockets, with Winsock's names, result values and
// error numbers (mapped from errno or the resolver's codes into the thread's last error).
//
// Differences from BSD sockets that callers rely on, kept here:
//  - a non-blocking connect in progress answers WSAEWOULDBLOCK, as Winsock does (not EINPROGRESS);
//  - select() reports a connect that failed in the exception set and not as writable (Linux shows
//    it writable); its pending error stays readable through getsockopt(SO_ERROR), as a Winsock code;
//  - gethostbyname keeps its answer per thread, and gethostbyname("") answers the local host's
//    IPv4 addresses.
//
// Socket address and addrinfo records are the system's own (their fields have the Winsock names);
// fd_set is the system's too, so FD_ZERO/FD_SET/FD_ISSET are the C library's macros.
#pragma once
#include "platform/rt/WinTypes.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

// The C library's FIONBIO and FIONREAD (other values) would shadow Winsock's; ioctlsocket is the
// way here.
#undef FIONBIO
#undef FIONREAD
// poll()'s bit names take Winsock's values below; WSAPoll is the way here.
#undef POLLRDNORM
#undef POLLRDBAND
#undef POLLIN
#undef POLLPRI
#undef POLLWRNORM
#undef POLLOUT
#undef POLLWRBAND
#undef POLLERR
#undef POLLHUP
#undef POLLNVAL

namespace win {

using SOCKET = UINT_PTR;
constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
constexpr int SOCKET_ERROR = -1;
using u_long = ULONG;
using u_short = USHORT;
using ADDRINFOA = ::addrinfo;
using PADDRINFOA = ::addrinfo*;
using HOSTENT = ::hostent;
using TIMEVAL = ::timeval;

// shutdown() directions.
constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

constexpr long FIONBIO = static_cast<long>(0x8004667Eu);
constexpr long FIONREAD = static_cast<long>(0x4004667Fu);  // bytes readable now

struct WSAPOLLFD {
    SOCKET fd;
    SHORT events;
    SHORT revents;
};
using LPWSAPOLLFD = WSAPOLLFD*;
constexpr SHORT POLLRDNORM = 0x0100;
constexpr SHORT POLLRDBAND = 0x0200;
constexpr SHORT POLLIN = POLLRDNORM | POLLRDBAND;
constexpr SHORT POLLPRI = 0x0400;
constexpr SHORT POLLWRNORM = 0x0010;
constexpr SHORT POLLOUT = POLLWRNORM;
constexpr SHORT POLLWRBAND = 0x0020;
constexpr SHORT POLLERR = 0x0001;
constexpr SHORT POLLHUP = 0x0002;
constexpr SHORT POLLNVAL = 0x0004;

constexpr WORD MAKEWORD(BYTE low, BYTE high) { return static_cast<WORD>(low | (high << 8)); }

constexpr int WSADESCRIPTION_LEN = 256;
constexpr int WSASYS_STATUS_LEN = 128;
// The 64-bit layout.
struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
};
using LPWSADATA = WSADATA*;

// Winsock error numbers.
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSATYPE_NOT_FOUND = 10109;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

// Start-up and clean-up are counted; versions 1.0 to 2.2 are accepted. The other functions do not
// insist on a start-up.
int WSAStartup(WORD versionRequested, LPWSADATA data);
int WSACleanup();
// The thread's last error (the same one GetLastError reads).
int WSAGetLastError();
void WSASetLastError(int error);
// errno (or 0 for errno 0) as a Winsock error number.
int WSAErrorFromErrno(int error);

SOCKET socket(int family, int type, int protocol);
int closesocket(SOCKET s);
int connect(SOCKET s, const ::sockaddr* name, int nameLength);
int bind(SOCKET s, const ::sockaddr* name, int nameLength);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, ::sockaddr* address, int* addressLength);
int send(SOCKET s, const char* buffer, int length, int flags);
// A datagram to that address; a broadcast address needs SO_BROADCAST on the socket first.
int sendto(SOCKET s, const char* buffer, int length, int flags, const ::sockaddr* to, int toLength);
int recv(SOCKET s, char* buffer, int length, int flags);
int shutdown(SOCKET s, int how);
// FIONBIO only.
int ioctlsocket(SOCKET s, long command, u_long* argument);
// SO_ERROR answers a Winsock error number.
int getsockopt(SOCKET s, int level, int name, char* value, int* length);
// SO_RCVTIMEO and SO_SNDTIMEO given as a DWORD take Winsock's form: milliseconds of platform
// time (the time scale applies), 0 for no limit. Given as a TIMEVAL they pass through unscaled.
int setsockopt(SOCKET s, int level, int name, const char* value, int length);
// The first argument is ignored, as on Windows. A null time-out blocks. Answers the number of
// sockets left in the sets, 0 on time-out, SOCKET_ERROR on failure.
int select(int ignored, ::fd_set* readSet, ::fd_set* writeSet, ::fd_set* exceptSet, const TIMEVAL* timeout);
// Any descriptor number (no FD_SETSIZE limit). The time-out is in milliseconds of platform time
// (the time scale applies); below 0 waits without limit. Answers the number of entries with
// events, 0 on time-out, SOCKET_ERROR on failure. A failed connect shows POLLERR and POLLHUP.
int WSAPoll(LPWSAPOLLFD fdArray, ULONG fds, INT timeout);

// Answers a Winsock error number (0 on success) and sets it as the last error.
int getaddrinfo(const char* node, const char* service, const ADDRINFOA* hints, PADDRINFOA* result);
void freeaddrinfo(PADDRINFOA info);

int gethostname(char* name, int length);
// Thread-local answers, valid until the thread's next call.
HOSTENT* gethostbyname(const char* name);
HOSTENT* gethostbyaddr(const char* address, int length, int type);
ULONG inet_addr(const char* text);

}  // namespace win

/*
 * Runs the Winsock layer against real sockets on the loopback network and checks both what each
 * call answers and the error number it leaves behind. The fixture's helpers form one path: start a
 * non-blocking connect, wait for it in select, then read the pending error. The tests cast plain
 * descriptors to SOCKET and back, so system calls can build the cases that the layer has no
 * function for, such as socket pairs and high descriptor numbers. Only the start-up test calls
 * WSAStartup; the others use sockets without it.
 */
#include "platform/net/Winsock.h"

#include "platform/rt/WinError.h"
#include "support/NetPeers.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The fixture holds no state of its own: the helpers are static, and a socket from StartConnect
// belongs to the test, which closes it.
class WinsockTest : public kes::test::TempRoot {
protected:
    // A non-blocking connect to the address, expected to be under way or refused at once.
    static win::SOCKET StartConnect(const std::string& address, std::uint16_t port, int* immediate) {
        win::SOCKET s = win::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        EXPECT_NE(s, win::INVALID_SOCKET);
        win::u_long on = 1;
        // This must come before connect. On a blocking socket connect would return only with the
        // final outcome, and the select path would never run.
        EXPECT_EQ(win::ioctlsocket(s, win::FIONBIO, &on), 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        *immediate = win::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : win::WSAGetLastError();
        return s;
    }

    // select over write and exception sets; the outcome for the one socket.
    static int Select(win::SOCKET s, int seconds, bool* writable, bool* failed) {
        // select overwrites its sets with the result, so they are built afresh for each call and
        // read only afterwards.
        fd_set w, e;
        FD_ZERO(&w);
        FD_ZERO(&e);
        FD_SET(static_cast<int>(s), &w);
        FD_SET(static_cast<int>(s), &e);
        win::TIMEVAL t{seconds, 0};
        const int n = win::select(0, nullptr, &w, &e, &t);
        *writable = FD_ISSET(static_cast<int>(s), &w);
        *failed = FD_ISSET(static_cast<int>(s), &e);
        return n;
    }

    static int PendingError(win::SOCKET s) {
        // Starts at -1 so that a getsockopt that wrote nothing cannot pass for 0, which means no
        // error.
        int error = -1;
        int length = sizeof error;
        EXPECT_EQ(win::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length), 0);
        return error;
    }
};

// Takes a connect that succeeds and one that is refused through the same steps. The first must
// come back only as writable, the second only in the exception set.
TEST_F(WinsockTest, NonBlockingConnectsReportAsWinsockDoes) {
    const std::string host = kes::test::PrivateLoopback(1);
    kes::test::TcpListener listener(host, 0);
    ASSERT_TRUE(listener.Listening());

    // The error is compared in one of two places: with connect's own result if it finished at
    // once, or with SO_ERROR after select.
    struct Case {
        const char* what;
        std::uint16_t port;
        bool writable;
        int error;
    } cases[] = {
        {"listening port", listener.Port(), true, 0},
        {"closed port", kes::test::ClosedPort(host), false, win::WSAECONNREFUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int immediate = 0;
        win::SOCKET s = StartConnect(host, c.port, &immediate);
        // A loopback connect may be decided before connect returns. Then there is nothing to wait
        // for, and only the immediate result is checked.
        if (immediate == win::WSAEWOULDBLOCK) {
            bool writable = false, failed = false;
            // With no sets and no time-out, the Linux select would sleep without limit; the layer
            // has to refuse the call instead.
            EXPECT_EQ(win::select(0, nullptr, nullptr, nullptr, nullptr), win::SOCKET_ERROR);  // no socket at all
            EXPECT_EQ(win::WSAGetLastError(), win::WSAEINVAL);
            // The count is 1 for the refused connect too, because the socket stays in one set
            // only. Linux alone would mark it writable.
            EXPECT_EQ(Select(s, 5, &writable, &failed), 1);
            EXPECT_EQ(writable, c.writable);
            EXPECT_EQ(failed, !c.writable);
            EXPECT_EQ(PendingError(s), c.error);  // a Winsock number, still there after select
        } else {
            EXPECT_EQ(immediate, c.error);
        }
        EXPECT_EQ(win::closesocket(s), 0);
    }
}

// With the accept queue full the handshake gets no answer, so the connect is neither made nor
// refused and select has to run out its second.
TEST_F(WinsockTest, ConnectToAFullAcceptQueueTimesOutInSelect) {
    kes::test::TcpListener listener(kes::test::PrivateLoopback(2), 0, 0);
    ASSERT_TRUE(listener.Listening());
    ASSERT_TRUE(listener.FillAcceptQueue());
    int immediate = 0;
    win::SOCKET s = StartConnect(listener.Address(), listener.Port(), &immediate);
    ASSERT_EQ(immediate, win::WSAEWOULDBLOCK);
    // Both start as true, so the checks below show that the time-out emptied the sets.
    bool writable = true, failed = true;
    EXPECT_EQ(Select(s, 1, &writable, &failed), 0);
    EXPECT_FALSE(writable);
    EXPECT_FALSE(failed);
    win::closesocket(s);
}

TEST_F(WinsockTest, NamesAndStartUp) {
    win::WSADATA data;
    ASSERT_EQ(win::WSAStartup(win::MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(data.wVersion, win::MAKEWORD(2, 2));
    // Version 0.9 is below the accepted range, and the refused call must not count as a start-up:
    // the first WSACleanup below balances the one good start, and the second has nothing left to
    // undo.
    EXPECT_EQ(win::WSAStartup(win::MAKEWORD(0, 9), &data), win::WSAVERNOTSUPPORTED);
    EXPECT_EQ(win::WSACleanup(), 0);
    EXPECT_EQ(win::WSACleanup(), win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSANOTINITIALISED);

    char name[256];
    ASSERT_EQ(win::gethostname(name, sizeof name), 0);
    // One byte has room for the terminator only, so any real name is too long.
    char tiny[1];
    EXPECT_EQ(win::gethostname(tiny, sizeof tiny), win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEFAULT);

    win::HOSTENT* local = win::gethostbyname("localhost");
    ASSERT_NE(local, nullptr);
    EXPECT_STREQ(inet_ntoa(*reinterpret_cast<in_addr*>(local->h_addr_list[0])), "127.0.0.1");
    EXPECT_EQ(win::inet_addr("10.1.2.3"), htonl(0x0A010203));
    EXPECT_EQ(win::inet_addr("not an address"), INADDR_NONE);

    win::PADDRINFOA info = nullptr;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Forbids a resolver lookup, so the text fails at once and the result does not depend on the
    // network.
    hints.ai_flags = AI_NUMERICHOST;
    EXPECT_EQ(win::getaddrinfo("not-numeric", "443", &hints, &info), win::WSAHOST_NOT_FOUND);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAHOST_NOT_FOUND);
    ASSERT_EQ(win::getaddrinfo("127.0.0.1", "443", &hints, &info), 0);
    win::freeaddrinfo(info);
}

// WSAPoll takes any descriptor number and tells a refused connect by POLLERR and POLLHUP.
TEST_F(WinsockTest, WSAPollHasNoDescriptorLimitAndShowsFailedConnects) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The test needs descriptors from 2000 and from 2050 upwards. F_DUPFD fails when its minimum
    // reaches the soft limit, hence the raise to the hard limit below.
    if (limit.rlim_max < 2100) GTEST_SKIP() << "the descriptor limit is below 2100";
    const rlimit before = limit;
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    const std::string host = kes::test::PrivateLoopback(3);
    int immediate = 0;
    const win::SOCKET low = StartConnect(host, kes::test::ClosedPort(host), &immediate);
    // Takes the lowest free number from 2000 up. The duplicate shares the same open socket, so the
    // connect goes on after the low number is closed.
    const int high = ::fcntl(static_cast<int>(low), F_DUPFD_CLOEXEC, 2000);  // far above FD_SETSIZE
    ASSERT_GE(high, 2000);
    ::close(static_cast<int>(low));
    const win::SOCKET s = static_cast<win::SOCKET>(high);
    if (immediate == win::WSAEWOULDBLOCK) {
        // Only writability is asked for; POLLERR and POLLHUP must be reported without being
        // requested.
        win::WSAPOLLFD entry{s, win::POLLWRNORM, 0};
        ASSERT_EQ(win::WSAPoll(&entry, 1, 5000), 1);
        EXPECT_TRUE(entry.revents & win::POLLERR);
        EXPECT_TRUE(entry.revents & win::POLLHUP);
        EXPECT_EQ(PendingError(s), win::WSAECONNREFUSED);
    } else {
        EXPECT_EQ(immediate, win::WSAECONNREFUSED);
    }
    win::closesocket(s);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int quiet = ::fcntl(pair[0], F_DUPFD_CLOEXEC, 2050);
    win::WSAPOLLFD read{static_cast<win::SOCKET>(quiet), win::POLLRDNORM, 0};
    EXPECT_EQ(win::WSAPoll(&read, 1, 0), 0);  // nothing to read yet
    ASSERT_EQ(::write(pair[1], "x", 1), 1);
    EXPECT_EQ(win::WSAPoll(&read, 1, 5000), 1);
    // Compared for equality, so the answer may hold no bit beyond the one asked for, such as
    // POLLRDBAND.
    EXPECT_EQ(read.revents, win::POLLRDNORM);
    ::close(quiet);
    ::close(pair[0]);
    ::close(pair[1]);
    ::setrlimit(RLIMIT_NOFILE, &before);
}

// A receive limit given in Winsock's form (milliseconds, platform time) ends a blocking recv
// with WSAETIMEDOUT; at a time scale of 1000, 10 s of platform time pass in 10 ms.
TEST_F(WinsockTest, ReceiveTimeOutInMillisecondsEndsABlockingRecv) {
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "1000");
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const win::SOCKET s = static_cast<win::SOCKET>(pair[0]);
    const win::DWORD limit = 10000;
    ASSERT_EQ(win::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit), 0);
    char byte;
    // The peer end stays open and silent, so only the receive limit can end this call.
    EXPECT_EQ(win::recv(s, &byte, 1, 0), win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAETIMEDOUT);
    // A non-blocking socket with nothing to read still says "would block".
    win::u_long on = 1;
    // Linux gives the same errno for an expired receive limit and for a non-blocking socket
    // without data. The limit is still set here, so the layer must tell the two apart.
    ASSERT_EQ(win::ioctlsocket(s, win::FIONBIO, &on), 0);
    EXPECT_EQ(win::recv(s, &byte, 1, 0), win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEWOULDBLOCK);
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace

namespace {

TEST_F(WinsockTest, DatagramsGoToTheirAddressAndBroadcastsNeedTheOption) {
    // A receiver on the loopback network, on a port the system chose.
    const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(receiver, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    // Listening on every local address lets the receiver also get the datagram sent to
    // 127.0.0.255. The port is left at 0 and read back with getsockname.
    bound.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&bound), &length), 0);

    win::SOCKET s = win::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(s, win::INVALID_SOCKET);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Already in network byte order, so it is copied without htons.
    to.sin_port = bound.sin_port;
    inet_pton(AF_INET, "127.0.0.255", &to.sin_addr);  // the broadcast address of a 127.0.0.0/24 adapter
    const char text[] = "magic";
    const auto* address = reinterpret_cast<const sockaddr*>(&to);
    EXPECT_EQ(win::sendto(s, text, 5, 0, nullptr, sizeof to), win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEFAULT);
    sockaddr_in limited = to;
    limited.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    EXPECT_EQ(win::sendto(s, text, 5, 0, reinterpret_cast<const sockaddr*>(&limited), sizeof limited), win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEACCES);  // no broadcast without SO_BROADCAST

    const int on = 1;
    ASSERT_EQ(win::setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on), 0);
    int read = 0;
    int readLength = sizeof read;
    ASSERT_EQ(win::getsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<char*>(&read), &readLength), 0);
    EXPECT_EQ(read, 1);
    // The 5 bytes leave out the terminator; the zero-filled receive buffer supplies it for the
    // string comparison.
    ASSERT_EQ(win::sendto(s, text, 5, 0, address, sizeof to), 5);
    char received[16] = {};
    win::WSAPOLLFD wait{static_cast<win::SOCKET>(receiver), win::POLLRDNORM, 0};
    // Waiting here first means a lost datagram fails the test after the limit instead of hanging
    // the blocking recv.
    ASSERT_EQ(win::WSAPoll(&wait, 1, 10000), 1);
    EXPECT_EQ(::recv(receiver, received, sizeof received, 0), 5);
    EXPECT_STREQ(received, "magic");
    win::closesocket(s);
    ::close(receiver);
}

}  // namespace

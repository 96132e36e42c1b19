#include "platform/net/IpTables.h"

#include "platform/rt/WinError.h"
#include "support/TempRoot.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

class IpTablesTest : public kes::test::TempRoot {};

win::DWORD Ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

win::DWORD Port(std::uint16_t port) { return htons(port); }

std::vector<win::MIB_TCPROW> TcpRows(win::BOOL order = win::TRUE) {
    win::ULONG size = 0;
    std::vector<unsigned char> buffer;
    win::DWORD status;
    // The table may grow between the two calls when other tests open sockets.
    do {
        buffer.resize(size);
        status = win::GetTcpTable(size ? reinterpret_cast<win::PMIB_TCPTABLE>(buffer.data()) : nullptr, &size, order);
    } while (status == win::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(status, win::NO_ERROR);
    if (status != win::NO_ERROR) return {};
    auto* table = reinterpret_cast<win::PMIB_TCPTABLE>(buffer.data());
    return {table->table, table->table + table->dwNumEntries};
}

std::vector<win::MIB_UDPROW> UdpRows() {
    win::ULONG size = 0;
    std::vector<unsigned char> buffer;
    win::DWORD status;
    do {
        buffer.resize(size);
        status = win::GetUdpTable(size ? reinterpret_cast<win::PMIB_UDPTABLE>(buffer.data()) : nullptr, &size, win::TRUE);
    } while (status == win::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(status, win::NO_ERROR);
    if (status != win::NO_ERROR) return {};
    auto* table = reinterpret_cast<win::PMIB_UDPTABLE>(buffer.data());
    return {table->table, table->table + table->dwNumEntries};
}

// The state of the one row with these ends, 0 when there is none.
win::DWORD StateOf(const std::vector<win::MIB_TCPROW>& rows, std::uint16_t localPort, std::uint16_t remotePort) {
    for (const auto& r : rows) {
        if (r.dwLocalAddr == Ip("127.0.0.1") && r.dwLocalPort == Port(localPort) &&
            r.dwRemotePort == Port(remotePort) && (remotePort == 0 ? r.dwRemoteAddr == 0 : r.dwRemoteAddr == Ip("127.0.0.1")))
            return r.dwState;
    }
    return 0;
}

// Waits, within a bound, until the row with these ends has the state.
bool ReachesState(std::uint16_t localPort, std::uint16_t remotePort, win::DWORD state) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (StateOf(TcpRows(), localPort, remotePort) == state) return true;
        std::this_thread::yield();
    }
    return false;
}

std::uint16_t LocalPort(int fd) {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port);
}

// A listener on 127.0.0.1, or on [::] accepting IPv4 peers too, at a free port.
int Listen(bool dualStack) {
    const int fd = socket(dualStack ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (dualStack) {
        int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = Ip("127.0.0.1");
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    EXPECT_EQ(listen(fd, 4), 0);
    return fd;
}

int ConnectIPv4(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = Ip("127.0.0.1");
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

bool Sorted(const std::vector<win::MIB_TCPROW>& rows) {
    auto key = [](const win::MIB_TCPROW& r) {
        return std::make_tuple(ntohl(r.dwLocalAddr), ntohs(static_cast<std::uint16_t>(r.dwLocalPort)),
                               ntohl(r.dwRemoteAddr), ntohs(static_cast<std::uint16_t>(r.dwRemotePort)));
    };
    for (std::size_t i = 1; i < rows.size(); ++i)
        if (key(rows[i]) < key(rows[i - 1])) return false;
    return true;
}

// A real connection on a free port, accepted by an IPv4 listener or by a dual-stack one (whose
// accepted end the kernel lists only in its IPv6 table, with mapped addresses): the accepted end
// and the connecting end are ESTABLISHED, the listener LISTEN; and as each side closes, the
// kernel's states come out with the Windows numbers.
TEST_F(IpTablesTest, RealConnectionsShowTheirStatesAlsoOverADualStackListener) {
    for (const bool dualStack : {false, true}) {
        SCOPED_TRACE(dualStack ? "dual-stack listener" : "IPv4 listener");
        const int listener = Listen(dualStack);
        const std::uint16_t port = LocalPort(listener);
        const int client = ConnectIPv4(port);
        const int served = accept(listener, nullptr, nullptr);
        ASSERT_GE(served, 0);
        const std::uint16_t clientPort = LocalPort(client);

        const auto rows = TcpRows();
        EXPECT_TRUE(Sorted(rows));
        EXPECT_EQ(StateOf(rows, port, clientPort), win::MIB_TCP_STATE_ESTAB);  // the accepted end
        EXPECT_EQ(StateOf(rows, clientPort, port), win::MIB_TCP_STATE_ESTAB);
        if (!dualStack) {
            EXPECT_EQ(StateOf(rows, port, 0), win::MIB_TCP_STATE_LISTEN);
        }

        // The client closes first: it waits in FIN-WAIT-2, the served end in CLOSE-WAIT; once
        // that closes too, the client's end stays in TIME-WAIT.
        shutdown(client, SHUT_WR);
        EXPECT_TRUE(ReachesState(clientPort, port, win::MIB_TCP_STATE_FIN_WAIT2));
        EXPECT_TRUE(ReachesState(port, clientPort, win::MIB_TCP_STATE_CLOSE_WAIT));
        close(served);
        EXPECT_TRUE(ReachesState(clientPort, port, win::MIB_TCP_STATE_TIME_WAIT));
        close(client);
        close(listener);
    }
}

TEST_F(IpTablesTest, BoundUdpSocketsAppearAlsoWhenMappedInTheIPv6Table) {
    const int v4 = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Ip("127.0.0.1");
    ASSERT_EQ(bind(v4, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    const int v6 = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &b.sin6_addr);
    ASSERT_EQ(bind(v6, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);

    const auto rows = UdpRows();
    for (const int fd : {v4, v6}) {
        const std::uint16_t port = LocalPort(fd);
        bool found = false;
        for (const auto& r : rows) found |= r.dwLocalAddr == Ip("127.0.0.1") && r.dwLocalPort == Port(port);
        EXPECT_TRUE(found) << "port " << port;
    }
    close(v4);
    close(v6);
}

std::vector<win::MIB_TCPROW> FilteredRows(const win::TcpTableFilter& filter) {
    win::ULONG size = 0;
    std::vector<unsigned char> buffer;
    win::DWORD status;
    do {
        buffer.resize(size);
        status = win::GetTcpTableFiltered(size ? reinterpret_cast<win::PMIB_TCPTABLE>(buffer.data()) : nullptr, &size,
                                          win::TRUE, filter);
    } while (status == win::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(status, win::NO_ERROR);
    if (status != win::NO_ERROR) return {};
    auto* table = reinterpret_cast<win::PMIB_TCPTABLE>(buffer.data());
    return {table->table, table->table + table->dwNumEntries};
}

// The kernel chooses the rows of a filtered table: by state and remote port, over both the
// IPv4 table and the mapped rows of a dual-stack listener's accepted ends.
TEST_F(IpTablesTest, FilteredTablesHoldOnlyTheRowsAskedFor) {
    const int listener = Listen(false);
    const int dual = Listen(true);
    const std::uint16_t port = LocalPort(listener);
    const std::uint16_t dualPort = LocalPort(dual);
    const int a = ConnectIPv4(port);
    const int b = ConnectIPv4(port);
    const int c = ConnectIPv4(dualPort);
    const int served = accept(dual, nullptr, nullptr);  // listed with mapped addresses
    ASSERT_GE(served, 0);

    auto ends = [](const std::vector<win::MIB_TCPROW>& rows) {
        std::vector<std::tuple<win::DWORD, std::uint16_t, std::uint16_t>> out;
        for (const auto& r : rows) out.emplace_back(r.dwState, ntohs(static_cast<std::uint16_t>(r.dwLocalPort)), ntohs(static_cast<std::uint16_t>(r.dwRemotePort)));
        return out;
    };
    using Ends = std::vector<std::tuple<win::DWORD, std::uint16_t, std::uint16_t>>;
    const win::DWORD established = 1u << win::MIB_TCP_STATE_ESTAB;
    // The accepted ends of the IPv4 listener are in its backlog, established too.
    Ends toPort = {{win::MIB_TCP_STATE_ESTAB, LocalPort(a), port}, {win::MIB_TCP_STATE_ESTAB, LocalPort(b), port}};
    std::sort(toPort.begin(), toPort.end(), [](const auto& x, const auto& y) { return std::get<1>(x) < std::get<1>(y); });
    EXPECT_EQ(ends(FilteredRows({established, port})), toPort);
    EXPECT_EQ(ends(FilteredRows({established, LocalPort(c)})), (Ends{{win::MIB_TCP_STATE_ESTAB, dualPort, LocalPort(c)}}));
    EXPECT_EQ(ends(FilteredRows({1u << win::MIB_TCP_STATE_LISTEN, port})), Ends{});  // a listener has no remote port
    bool listening = false;
    for (const auto& r : FilteredRows({1u << win::MIB_TCP_STATE_LISTEN, 0})) {
        EXPECT_EQ(r.dwState, win::MIB_TCP_STATE_LISTEN);
        listening |= r.dwLocalPort == Port(port);
    }
    EXPECT_TRUE(listening);
    // One row fits the smallest table: a look for one connection is answered in one call.
    win::MIB_TCPTABLE one{};
    win::ULONG size = sizeof one;
    ASSERT_EQ(win::GetTcpTableFiltered(&one, &size, win::TRUE, {established, LocalPort(c)}), win::NO_ERROR);
    EXPECT_EQ(one.dwNumEntries, 1u);
    for (const int fd : {a, b, c, served, listener, dual}) close(fd);
}

// The rows read after a size answer are those the size was counted from: a connection opened
// in between is not in them, and the next size query sees it.
TEST_F(IpTablesTest, TheReadAfterASizeAnswerGetsTheSameDump) {
    const int listener = Listen(false);
    const std::uint16_t port = LocalPort(listener);
    const win::TcpTableFilter toListener{1u << win::MIB_TCP_STATE_ESTAB, port};
    const int first = ConnectIPv4(port);
    win::ULONG size = 0;
    ASSERT_EQ(win::GetTcpTableFiltered(nullptr, &size, win::TRUE, toListener), win::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 4 + sizeof(win::MIB_TCPROW));
    const int second = ConnectIPv4(port);
    std::vector<unsigned char> buffer(size);
    auto* table = reinterpret_cast<win::PMIB_TCPTABLE>(buffer.data());
    ASSERT_EQ(win::GetTcpTableFiltered(table, &size, win::TRUE, toListener), win::NO_ERROR);
    ASSERT_EQ(table->dwNumEntries, 1u);
    EXPECT_EQ(table->table[0].dwLocalPort, Port(LocalPort(first)));
    EXPECT_EQ(FilteredRows(toListener).size(), 2u);

    // The whole table keeps the contract: size first, then the rows of that size.
    size = 0;
    ASSERT_EQ(win::GetTcpTable(nullptr, &size, win::TRUE), win::ERROR_INSUFFICIENT_BUFFER);
    const int third = ConnectIPv4(port);
    buffer.assign(size, 0);
    table = reinterpret_cast<win::PMIB_TCPTABLE>(buffer.data());
    ASSERT_EQ(win::GetTcpTable(table, &size, win::TRUE), win::NO_ERROR);
    EXPECT_EQ(4 + table->dwNumEntries * sizeof(win::MIB_TCPROW), size);
    EXPECT_EQ(StateOf(TcpRows(), LocalPort(third), port), win::MIB_TCP_STATE_ESTAB);
    for (const int fd : {first, second, third, listener}) close(fd);
}

win::MIB_TCPROW Row(win::DWORD state, const char* local, std::uint16_t localPort, const char* remote,
                    std::uint16_t remotePort) {
    win::MIB_TCPROW r{};
    r.dwState = state;
    r.dwLocalAddr = Ip(local);
    r.dwLocalPort = Port(localPort);
    r.dwRemoteAddr = Ip(remote);
    r.dwRemotePort = Port(remotePort);
    return r;
}

// Too small a buffer (none, one byte short) answers ERROR_INSUFFICIENT_BUFFER with the size of
// the whole table; the exact size is enough; rows are sorted on request and kept otherwise.
TEST_F(IpTablesTest, ShortBuffersAnswerTheSizeNeededAndRowsAreSortedOnRequest) {
    // Ordered by number, not by byte: 10.0.0.2 before 10.0.0.10, port 80 before 4000.
    const std::vector<win::MIB_TCPROW> given = {
        Row(win::MIB_TCP_STATE_ESTAB, "10.0.0.10", 80, "10.0.0.1", 5000),
        Row(win::MIB_TCP_STATE_LISTEN, "10.0.0.2", 4000, "0.0.0.0", 0),
        Row(win::MIB_TCP_STATE_TIME_WAIT, "10.0.0.2", 80, "10.0.0.3", 6000),
        Row(win::MIB_TCP_STATE_ESTAB, "10.0.0.2", 80, "10.0.0.3", 300),
    };
    win::test::SetTcpRows(given);
    const win::ULONG whole = 4 + 4 * sizeof(win::MIB_TCPROW);

    win::ULONG size = 0;
    EXPECT_EQ(win::GetTcpTable(nullptr, &size, win::TRUE), win::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, whole);
    std::vector<unsigned char> buffer(whole);
    auto* table = reinterpret_cast<win::PMIB_TCPTABLE>(buffer.data());
    size = whole - 1;
    EXPECT_EQ(win::GetTcpTable(table, &size, win::TRUE), win::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, whole);
    EXPECT_EQ(win::GetTcpTable(table, nullptr, win::TRUE), win::ERROR_INVALID_PARAMETER);

    ASSERT_EQ(win::GetTcpTable(table, &size, win::TRUE), win::NO_ERROR);
    ASSERT_EQ(table->dwNumEntries, 4u);
    const std::vector<win::DWORD> sortedStates = {win::MIB_TCP_STATE_ESTAB, win::MIB_TCP_STATE_TIME_WAIT,
                                                  win::MIB_TCP_STATE_LISTEN, win::MIB_TCP_STATE_ESTAB};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(table->table[i].dwState, sortedStates[i]) << i;
    EXPECT_EQ(table->table[0].dwRemotePort, Port(300));
    EXPECT_EQ(table->table[3].dwLocalAddr, Ip("10.0.0.10"));

    const auto unsorted = TcpRows(win::FALSE);
    ASSERT_EQ(unsorted.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(std::memcmp(&unsorted[i], &given[i], sizeof given[i]), 0) << i;

    // A filter chooses among the given rows as the kernel would.
    const auto toPort5000 = FilteredRows({1u << win::MIB_TCP_STATE_TIME_WAIT | 1u << win::MIB_TCP_STATE_ESTAB, 5000});
    ASSERT_EQ(toPort5000.size(), 1u);
    EXPECT_EQ(toPort5000[0].dwLocalAddr, Ip("10.0.0.10"));
    EXPECT_EQ(FilteredRows({1u << win::MIB_TCP_STATE_LISTEN, 0}).size(), 1u);

    // An empty table still has room for its count.
    win::test::SetUdpRows({});
    size = 0;
    EXPECT_EQ(win::GetUdpTable(nullptr, &size, win::TRUE), win::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, sizeof(win::MIB_UDPTABLE));
    win::MIB_UDPTABLE empty{};
    empty.dwNumEntries = 7;
    EXPECT_EQ(win::GetUdpTable(&empty, &size, win::TRUE), win::NO_ERROR);
    EXPECT_EQ(empty.dwNumEntries, 0u);

    win::test::SetUdpRows({{Ip("10.0.0.9"), Port(4172)}, {Ip("10.0.0.1"), Port(4172)}});
    size = sizeof(win::MIB_UDPTABLE);
    EXPECT_EQ(win::GetUdpTable(&empty, &size, win::TRUE), win::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 4 + 2 * sizeof(win::MIB_UDPROW));
    const auto udp = UdpRows();
    ASSERT_EQ(udp.size(), 2u);
    EXPECT_EQ(udp[0].dwLocalAddr, Ip("10.0.0.1"));

    // Cleared, the kernel's rows are back.
    win::test::ClearNetTableRows();
    const int listener = Listen(false);
    EXPECT_EQ(StateOf(TcpRows(), LocalPort(listener), 0), win::MIB_TCP_STATE_LISTEN);
    close(listener);
}

}  // namespace

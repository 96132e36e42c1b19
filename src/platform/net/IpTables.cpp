#include "platform/net/IpTables.h"

#include "platform/rt/Root.h"
#include "platform/rt/WinError.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

namespace win {
namespace {

struct TestRows {
    std::mutex lock;
    std::optional<std::vector<MIB_TCPROW>> tcp;
    std::optional<std::vector<MIB_UDPROW>> udp;
};

TestRows& Overrides() {
    static TestRows* rows = [] {
        auto* r = new TestRows;  // lives for the process: read from any thread until exit
        test::OnRootChanged([] { test::ClearNetTableRows(); });
        return r;
    }();
    return *rows;
}

// The kernel's TCP state numbers (include/net/tcp_states.h) as Windows numbers them; 0 for one
// Windows has no row for.
DWORD WindowsTcpState(unsigned kernel) {
    switch (kernel) {
        case 0x01: return MIB_TCP_STATE_ESTAB;
        case 0x02: return MIB_TCP_STATE_SYN_SENT;
        case 0x03: return MIB_TCP_STATE_SYN_RCVD;
        case 0x04: return MIB_TCP_STATE_FIN_WAIT1;
        case 0x05: return MIB_TCP_STATE_FIN_WAIT2;
        case 0x06: return MIB_TCP_STATE_TIME_WAIT;
        case 0x07: return MIB_TCP_STATE_CLOSED;
        case 0x08: return MIB_TCP_STATE_CLOSE_WAIT;
        case 0x09: return MIB_TCP_STATE_LAST_ACK;
        case 0x0A: return MIB_TCP_STATE_LISTEN;
        case 0x0B: return MIB_TCP_STATE_CLOSING;
        case 0x0C: return MIB_TCP_STATE_SYN_RCVD;  // a request not yet a socket
        default: return 0;
    }
}

// One endpoint as the kernel prints it: the address words as they lie in memory, printed as
// host numbers ("0100007F" is 127.0.0.1 here), and the port as a host number. An IPv6 address
// counts only when it is IPv4-mapped (::ffff:a.b.c.d).
bool ParseEndpoint(const char* text, bool six, DWORD& address, DWORD& port) {
    unsigned p = 0;
    if (!six) {
        unsigned a = 0;
        if (std::sscanf(text, "%8X:%4X", &a, &p) != 2) return false;
        address = a;
    } else {
        unsigned w[4] = {};
        if (std::sscanf(text, "%8X%8X%8X%8X:%4X", &w[0], &w[1], &w[2], &w[3], &p) != 5) return false;
        if (w[0] != 0 || w[1] != 0 || w[2] != htonl(0x0000FFFFu)) return false;
        address = w[3];
    }
    port = htons(static_cast<std::uint16_t>(p));
    return true;
}

// The lines of one kernel table after its heading, each split into local, remote and state.
template <typename Each>
void ReadKernelTable(const char* path, Each each) {
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) return;  // the heading
    while (std::getline(in, line)) {
        char local[64] = {}, remote[64] = {};
        unsigned state = 0;
        if (std::sscanf(line.c_str(), " %*u: %63s %63s %X", local, remote, &state) != 3) continue;
        each(local, remote, state);
    }
}

std::vector<MIB_TCPROW> ProcTcpRows() {
    std::vector<MIB_TCPROW> rows;
    for (const bool six : {false, true}) {
        ReadKernelTable(six ? "/proc/net/tcp6" : "/proc/net/tcp", [&](const char* local, const char* remote, unsigned state) {
            MIB_TCPROW row{};
            row.dwState = WindowsTcpState(state);
            if (row.dwState == 0) return;
            if (!ParseEndpoint(local, six, row.dwLocalAddr, row.dwLocalPort)) return;
            if (!ParseEndpoint(remote, six, row.dwRemoteAddr, row.dwRemotePort)) {
                // A mapped local end with an unspecified remote end (a listener bound to a
                // mapped address) still belongs here.
                if (std::strspn(remote, "0:") != std::strlen(remote)) return;
                row.dwRemoteAddr = 0;
                row.dwRemotePort = 0;
            }
            rows.push_back(row);
        });
    }
    return rows;
}

// The kernel's states (as bits) that give the Windows states of a filter; every state for none.
std::uint32_t KernelStates(DWORD windowsStates) {
    std::uint32_t kernel = 0;
    for (unsigned state = 0x01; state <= 0x0C; ++state) {
        const DWORD windows = WindowsTcpState(state);
        if (windows != 0 && (windowsStates == 0 || (windowsStates & (1u << windows)) != 0)) kernel |= 1u << state;
    }
    return kernel;
}

// An IPv4 address of a sock_diag row: the first word for IPv4, the last of a mapped IPv6 one.
bool DiagAddress(const inet_diag_msg& message, const __be32 (&words)[4], DWORD& address) {
    if (message.idiag_family == AF_INET) {
        address = words[0];
        return true;
    }
    if (words[0] != 0 || words[1] != 0 || words[2] != htonl(0x0000FFFFu)) return false;
    address = words[3];
    return true;
}

// One family's sockets in the states given and, with a port, only those to that remote port;
// false when the kernel did not answer the dump.
bool DumpTcp(int fd, int family, std::uint32_t states, std::uint16_t remotePort, std::vector<MIB_TCPROW>& rows) {
    // The kernel runs this filter on every socket: accept when remote port >= p and <= p. A
    // jump to the end accepts, one past it (length + 4) rejects.
    struct Filter {
        inet_diag_bc_op atLeast;
        inet_diag_bc_op atLeastPort;
        inet_diag_bc_op atMost;
        inet_diag_bc_op atMostPort;
    };
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
        nlattr attribute;
        Filter filter;
    } request{};
    static_assert(sizeof(Filter) == 16 && offsetof(Request, attribute) == NLMSG_ALIGN(sizeof(nlmsghdr) + sizeof(inet_diag_req_v2)));
    std::size_t length = offsetof(Request, attribute);
    if (remotePort != 0) {
        request.filter.atLeast = {INET_DIAG_BC_D_GE, 8, 20};
        request.filter.atLeastPort = {0, 0, remotePort};
        request.filter.atMost = {INET_DIAG_BC_D_LE, 8, 12};
        request.filter.atMostPort = {0, 0, remotePort};
        request.attribute.nla_type = INET_DIAG_REQ_BYTECODE;
        request.attribute.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + sizeof(Filter));
        length = sizeof(Request);
    }
    request.header.nlmsg_len = static_cast<std::uint32_t>(length);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.body.sdiag_family = static_cast<std::uint8_t>(family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = states;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != static_cast<ssize_t>(length))
        return false;
    alignas(nlmsghdr) static thread_local char buffer[32768];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        int left = static_cast<int>(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE) return true;
            if (header->nlmsg_type == NLMSG_ERROR) return false;
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto& message = *static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            MIB_TCPROW row{};
            row.dwState = WindowsTcpState(message.idiag_state);
            if (row.dwState == 0 || !DiagAddress(message, message.id.idiag_src, row.dwLocalAddr)) continue;
            row.dwLocalPort = message.id.idiag_sport;
            if (DiagAddress(message, message.id.idiag_dst, row.dwRemoteAddr)) {
                row.dwRemotePort = message.id.idiag_dport;
            } else {
                // A mapped local end with an unspecified remote end (a listener bound to a
                // mapped address) still belongs here.
                const auto& d = message.id.idiag_dst;
                if ((d[0] | d[1] | d[2] | d[3]) != 0 || message.id.idiag_dport != 0) continue;
                row.dwRemoteAddr = 0;
                row.dwRemotePort = 0;
            }
            rows.push_back(row);
        }
    }
}

bool Matches(const MIB_TCPROW& row, const TcpTableFilter& filter) {
    if (filter.states != 0 && (row.dwState >= 32 || (filter.states & (1u << row.dwState)) == 0)) return false;
    return filter.remotePort == 0 || row.dwRemotePort == htons(filter.remotePort);
}

// The IPv4 and mapped rows in one dump per family over one netlink socket; the /proc tables
// (with the filter applied here) where netlink cannot answer.
std::vector<MIB_TCPROW> KernelTcpRows(const TcpTableFilter& filter) {
    std::vector<MIB_TCPROW> rows;
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd >= 0) {
        const std::uint32_t states = KernelStates(filter.states);
        const bool dumped = DumpTcp(fd, AF_INET, states, filter.remotePort, rows) &&
                            DumpTcp(fd, AF_INET6, states, filter.remotePort, rows);
        ::close(fd);
        if (dumped) return rows;
        rows.clear();
    }
    for (const MIB_TCPROW& row : ProcTcpRows())
        if (Matches(row, filter)) rows.push_back(row);
    return rows;
}

std::vector<MIB_UDPROW> KernelUdpRows() {
    std::vector<MIB_UDPROW> rows;
    for (const bool six : {false, true}) {
        ReadKernelTable(six ? "/proc/net/udp6" : "/proc/net/udp", [&](const char* local, const char*, unsigned) {
            MIB_UDPROW row{};
            if (ParseEndpoint(local, six, row.dwLocalAddr, row.dwLocalPort)) rows.push_back(row);
        });
    }
    return rows;
}

auto SortKey(const MIB_TCPROW& r) {
    return std::make_tuple(ntohl(r.dwLocalAddr), ntohs(static_cast<std::uint16_t>(r.dwLocalPort)),
                           ntohl(r.dwRemoteAddr), ntohs(static_cast<std::uint16_t>(r.dwRemotePort)));
}

auto SortKey(const MIB_UDPROW& r) {
    return std::make_tuple(ntohl(r.dwLocalAddr), ntohs(static_cast<std::uint16_t>(r.dwLocalPort)));
}

// Fills a table of rows into the caller's buffer, or says how large it must be.
template <typename Table, typename Row>
DWORD Answer(Table* table, ULONG* size, BOOL order, std::vector<Row>& rows) {
    if (size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    if (order) {
        std::stable_sort(rows.begin(), rows.end(),
                         [](const Row& a, const Row& b) { return SortKey(a) < SortKey(b); });
    }
    const std::size_t needed = std::max(sizeof(Table), offsetof(Table, table) + rows.size() * sizeof(Row));
    if (table == nullptr || *size < needed) {
        *size = static_cast<ULONG>(needed);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    table->dwNumEntries = static_cast<DWORD>(rows.size());
    if (!rows.empty()) std::memcpy(table->table, rows.data(), rows.size() * sizeof(Row));
    return NO_ERROR;
}

}  // namespace

namespace {
// The dump a size answer was given from, kept for the same thread's next call with the same
// filter (a caller asks the size, then reads), for a short while only.
struct HeldDump {
    bool held = false;
    TcpTableFilter filter;
    std::chrono::steady_clock::time_point when;
    std::vector<MIB_TCPROW> rows;
};
constexpr auto kHeldDumpLife = std::chrono::seconds(2);

DWORD AnswerTcp(PMIB_TCPTABLE table, ULONG* size, BOOL order, const TcpTableFilter& filter) {
    std::optional<std::vector<MIB_TCPROW>> rows;
    {
        std::lock_guard<std::mutex> guard(Overrides().lock);
        rows = Overrides().tcp;
    }
    if (rows) {
        std::vector<MIB_TCPROW> chosen;
        for (const MIB_TCPROW& row : *rows)
            if (Matches(row, filter)) chosen.push_back(row);
        return Answer(table, size, order, chosen);
    }
    if (size == nullptr) {
        std::vector<MIB_TCPROW> none;
        return Answer(table, size, order, none);
    }
    static thread_local HeldDump held;
    const auto now = std::chrono::steady_clock::now();
    std::vector<MIB_TCPROW> dump;
    if (held.held && held.filter.states == filter.states && held.filter.remotePort == filter.remotePort &&
        now - held.when < kHeldDumpLife)
        dump = std::move(held.rows);
    else
        dump = KernelTcpRows(filter);
    held.held = false;
    held.rows.clear();
    const DWORD result = Answer(table, size, order, dump);
    if (result == ERROR_INSUFFICIENT_BUFFER) {
        held.held = true;
        held.filter = filter;
        held.when = now;
        held.rows = std::move(dump);
    }
    return result;
}
}  // namespace

DWORD GetTcpTable(PMIB_TCPTABLE table, ULONG* size, BOOL order) { return AnswerTcp(table, size, order, {}); }

DWORD GetTcpTableFiltered(PMIB_TCPTABLE table, ULONG* size, BOOL order, const TcpTableFilter& filter) {
    return AnswerTcp(table, size, order, filter);
}

DWORD GetUdpTable(PMIB_UDPTABLE table, ULONG* size, BOOL order) {
    std::optional<std::vector<MIB_UDPROW>> rows;
    {
        std::lock_guard<std::mutex> guard(Overrides().lock);
        rows = Overrides().udp;
    }
    std::vector<MIB_UDPROW> chosen = rows ? std::move(*rows) : KernelUdpRows();
    return Answer(table, size, order, chosen);
}

namespace test {

void SetTcpRows(const std::vector<MIB_TCPROW>& rows) {
    std::lock_guard<std::mutex> guard(Overrides().lock);
    Overrides().tcp = rows;
}

void SetUdpRows(const std::vector<MIB_UDPROW>& rows) {
    std::lock_guard<std::mutex> guard(Overrides().lock);
    Overrides().udp = rows;
}

void ClearNetTableRows() {
    std::lock_guard<std::mutex> guard(Overrides().lock);
    Overrides().tcp.reset();
    Overrides().udp.reset();
}

}  // namespace test
}  // namespace win

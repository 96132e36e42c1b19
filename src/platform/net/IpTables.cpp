#include "platform/net/IpTables.h"

#include "platform/rt/Root.h"
#include "platform/rt/WinError.h"

#include <algorithm>
#include <arpa/inet.h>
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

std::vector<MIB_TCPROW> KernelTcpRows() {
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
DWORD Answer(Table* table, ULONG* size, BOOL order, std::vector<Row> rows) {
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

DWORD GetTcpTable(PMIB_TCPTABLE table, ULONG* size, BOOL order) {
    std::optional<std::vector<MIB_TCPROW>> rows;
    {
        std::lock_guard<std::mutex> guard(Overrides().lock);
        rows = Overrides().tcp;
    }
    return Answer(table, size, order, rows ? std::move(*rows) : KernelTcpRows());
}

DWORD GetUdpTable(PMIB_UDPTABLE table, ULONG* size, BOOL order) {
    std::optional<std::vector<MIB_UDPROW>> rows;
    {
        std::lock_guard<std::mutex> guard(Overrides().lock);
        rows = Overrides().udp;
    }
    return Answer(table, size, order, rows ? std::move(*rows) : KernelUdpRows());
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

// The IP helper's IPv4 TCP and UDP tables over the kernel's socket tables: the TCP rows from
// one sock_diag dump over netlink (/proc/net/tcp where netlink cannot answer), the UDP rows from
// /proc/net/udp; both with the IPv4-mapped rows of the IPv6 table (a dual-stack socket shows
// its IPv4 peers only there). Addresses and ports are in network byte order, as on
// Windows; the kernel's TCP states are given the Windows numbers.
//
// A test can replace the kernel's rows (win::test::SetTcpRows, SetUdpRows); the rows it gives
// are then sorted and sized exactly as the kernel's would be.
#pragma once
#include "platform/rt/WinTypes.h"

#include <vector>

namespace win {

enum MIB_TCP_STATE : DWORD {
    MIB_TCP_STATE_CLOSED = 1,
    MIB_TCP_STATE_LISTEN = 2,
    MIB_TCP_STATE_SYN_SENT = 3,
    MIB_TCP_STATE_SYN_RCVD = 4,
    MIB_TCP_STATE_ESTAB = 5,
    MIB_TCP_STATE_FIN_WAIT1 = 6,
    MIB_TCP_STATE_FIN_WAIT2 = 7,
    MIB_TCP_STATE_CLOSE_WAIT = 8,
    MIB_TCP_STATE_CLOSING = 9,
    MIB_TCP_STATE_LAST_ACK = 10,
    MIB_TCP_STATE_TIME_WAIT = 11,
    MIB_TCP_STATE_DELETE_TCB = 12,
};

struct MIB_TCPROW {
    union {
        DWORD dwState;
        MIB_TCP_STATE State;
    };
    DWORD dwLocalAddr;
    DWORD dwLocalPort;  // the port in network byte order in the low 16 bits
    DWORD dwRemoteAddr;
    DWORD dwRemotePort;
};
using PMIB_TCPROW = MIB_TCPROW*;
static_assert(sizeof(MIB_TCPROW) == 20);

struct MIB_TCPTABLE {
    DWORD dwNumEntries;
    MIB_TCPROW table[1];
};
using PMIB_TCPTABLE = MIB_TCPTABLE*;

struct MIB_UDPROW {
    DWORD dwLocalAddr;
    DWORD dwLocalPort;
};
using PMIB_UDPROW = MIB_UDPROW*;
static_assert(sizeof(MIB_UDPROW) == 8);

struct MIB_UDPTABLE {
    DWORD dwNumEntries;
    MIB_UDPROW table[1];
};
using PMIB_UDPTABLE = MIB_UDPTABLE*;

// With order TRUE the rows are sorted by local address, local port, remote address and remote
// port (each as a number in host order); otherwise they come in the kernel's order.
// ERROR_INSUFFICIENT_BUFFER with the size needed in *size when the table (or its buffer) is too
// small; ERROR_INVALID_PARAMETER without a size.
// A size answer comes from a dump the same thread's next call is given, so the rows of a size
// query and the read that follows it are the same.
DWORD GetTcpTable(PMIB_TCPTABLE table, ULONG* size, BOOL order);
// Not of Win32: GetTcpTable's table with only the rows a caller asks about, chosen by the kernel
// (so a look for one connection costs a dump of that connection, not of the machine's).
struct TcpTableFilter {
    DWORD states = 0;       // bits 1 << MIB_TCP_STATE_*; 0 for every state
    USHORT remotePort = 0;  // host order; 0 for any
};
DWORD GetTcpTableFiltered(PMIB_TCPTABLE table, ULONG* size, BOOL order, const TcpTableFilter& filter);
DWORD GetUdpTable(PMIB_UDPTABLE table, ULONG* size, BOOL order);

namespace test {
// Replace the kernel's rows for this process until cleared (or the root changes).
void SetTcpRows(const std::vector<MIB_TCPROW>& rows);
void SetUdpRows(const std::vector<MIB_UDPROW>& rows);
void ClearNetTableRows();
}  // namespace test

}  // namespace win

/*
 * Answers questions about local ports from the system's TCP and UDP tables. ReadTable does the
 * sizing, the retry and the error lines for both protocols; the callers then walk the rows inside
 * the buffer they own until they return. The range query repeats the single-port query, so each
 * port is judged on a fresh read of the table. Nothing is kept between calls.
 */
#include "agent/monitors/PortState.h"

#include "platform/net/IpTables.h"
#include "platform/rt/WinError.h"
#include "shared/logging/Log.h"

#include <arpa/inet.h>
#include <memory>
#include <new>

using win::DWORD;
using win::ULONG;

namespace {

constexpr int kTcpListen = 2;

// Reads a table into a small first buffer and, when that is too small, once more into one of the
// size asked for. Null (after the line) when either allocation or the read fails.
template <typename Table>
std::unique_ptr<unsigned char[]> ReadTable(DWORD (*read)(Table*, ULONG*, win::BOOL), const char16_t* noMemory,
                                           const char16_t* noMemorySize, const char16_t* failed) {
    ULONG size = sizeof(Table);
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size]);
    if (!buffer) {
        kes::Log::Err(noMemory);
        return nullptr;
    }
    DWORD status = read(reinterpret_cast<Table*>(buffer.get()), &size, win::TRUE);
    if (status == win::ERROR_INSUFFICIENT_BUFFER) {
        buffer.reset(new (std::nothrow) unsigned char[size]);
        if (!buffer) {
            kes::Log::Err(noMemorySize, size);
            return nullptr;
        }
        status = read(reinterpret_cast<Table*>(buffer.get()), &size, win::TRUE);
    }
    // Checks whichever read came last. A table that grew between the two calls ends here too, with
    // the insufficient-buffer status in the line.
    if (status != win::NO_ERROR) {
        kes::Log::Err(failed, status);
        return nullptr;
    }
    return buffer;
}

// The table keeps the port in network order in the low 16 bits, so the cast drops the upper half
// before the swap. On a little-endian machine port 42966 (0xA7D6) is stored as 0xD6A7 and comes
// back as 0xA7D6.
win::USHORT LocalPort(DWORD tablePort) { return ntohs(static_cast<std::uint16_t>(tablePort)); }

}  // namespace

CKSString TcpStateName(int state) {
    switch (state) {
        case 1: return u"CLOSED";
        case 2: return u"LISTEN";
        case 3: return u"SYN-SENT";
        case 4: return u"SYN-RECEIVED";
        case 5: return u"ESTABLISHED";
        case 6: return u"FIN-WAIT-1";
        case 7: return u"FIN-WAIT-2 ";
        case 8: return u"CLOSE-WAIT";
        case 9: return u"CLOSING";
        case 10: return u"LAST-ACK";
        case 11: return u"TIME-WAIT";
        case 12: return u"DELETE-TCB";
        default: return u"UNKNOWN";
    }
}

PortState GetTcpPortState(win::USHORT port) {
    const auto buffer = ReadTable<win::MIB_TCPTABLE>(&win::GetTcpTable, u"Failed to allocate memory for TCP table",
                                                     u"Failed to allocate memory for TCP table, size({})",
                                                     u"Failed to get TCP table, error {}");
    if (!buffer) return PortState{};
    const auto* table = reinterpret_cast<const win::MIB_TCPTABLE*>(buffer.get());
    int state = -1;
    for (DWORD i = 0; i < table->dwNumEntries && state != kTcpEstablished; ++i) {
        const win::MIB_TCPROW& row = table->table[i];
        if (LocalPort(row.dwLocalPort) != port) continue;
        const int rowState = static_cast<int>(row.dwState);
        // While state is -1 no row has matched, so even LISTEN is taken. Rows 2, 11, 2 give 2,
        // then 11, and the last LISTEN leaves 11 standing.
        if (state == -1 || rowState != kTcpListen) state = rowState;
    }
    return PortState{state, TcpStateName(state)};
}

win::LONG GetUdpPortAddress(win::USHORT port) {
    const auto buffer = ReadTable<win::MIB_UDPTABLE>(&win::GetUdpTable, u"Failed to allocate memory for UDP table",
                                                     u"Failed to allocate memory for UDP table, size({})",
                                                     u"Failed to get UDP table, error {}");
    if (!buffer) return -1;
    const auto* table = reinterpret_cast<const win::MIB_UDPTABLE*>(buffer.get());
    // A socket bound to all local addresses has address 0, so callers must compare the result with
    // -1, not with zero.
    for (DWORD i = 0; i < table->dwNumEntries; ++i)
        if (LocalPort(table->table[i].dwLocalPort) == port) return static_cast<win::LONG>(table->table[i].dwLocalAddr);
    return -1;
}

PortState GetTcpPortRangeState(win::USHORT first, int count) {
    PortState firstState;
    // With a count of zero or less the loop does not run and the default record, -1 with an empty
    // name, is returned.
    for (int i = 0; i < count; ++i) {
        PortState s = GetTcpPortState(static_cast<win::USHORT>(first + i));
        if (s.state == kTcpEstablished) return s;
        if (i == 0) firstState = s;
    }
    return firstState;
}

// The local TCP and UDP tables as the port monitors read them: the state of one TCP port (or of
// a range), and the address bound to one UDP port. Stateless; any thread may call them.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/foundation/KSString.h"

// A TCP state number of the Windows table with its name; -1 when the port has no row.
struct PortState {
    int state = -1;
    CKSString name;
};

// Connected means established, and nothing else.
constexpr int kTcpEstablished = 5;

// The agent's own names of the states; "UNKNOWN" for -1 and any other number.
CKSString TcpStateName(int state);
// The port's rows in table order: the first gives the state, a later one replaces it unless it
// is LISTEN, and ESTABLISHED ends the scan. (-1, "UNKNOWN") without a row; (-1, "") when the
// table cannot be read.
PortState GetTcpPortState(win::USHORT port);
// The local address (network order, as the table holds it) of the first row of the port; -1
// without a row or when the table cannot be read.
win::LONG GetUdpPortAddress(win::USHORT port);
// The first established port of first .. first + count - 1, else the state of the first.
PortState GetTcpPortRangeState(win::USHORT first, int count);

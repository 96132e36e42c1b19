// A descriptor that a loop waiting in WSAPoll keeps in its set beside its sockets, so that
// another thread can wake it: Signal makes it readable until Reset. (A Winsock loop would wait
// on an event beside its sockets; here events and sockets are descriptors alike.)
#pragma once
#include "platform/net/Winsock.h"

namespace win {

class WakeDescriptor {
public:
    WakeDescriptor();
    ~WakeDescriptor();
    WakeDescriptor(const WakeDescriptor&) = delete;
    WakeDescriptor& operator=(const WakeDescriptor&) = delete;

    // False when the descriptor could not be made (the last error tells why).
    bool IsValid() const { return m_fd >= 0; }
    // For the fd member of a WSAPOLLFD; poll it for POLLRDNORM.
    SOCKET Descriptor() const { return IsValid() ? static_cast<SOCKET>(m_fd) : INVALID_SOCKET; }
    // Readable from now on; any number of signals before a Reset count as one. Safe from any thread.
    void Signal();
    // Not readable again until the next Signal.
    void Reset();

private:
    int m_fd = -1;
};

}  // namespace win

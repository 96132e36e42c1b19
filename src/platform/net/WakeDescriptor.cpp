#include "platform/net/WakeDescriptor.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace win {

WakeDescriptor::WakeDescriptor() {
    m_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_fd < 0) WSASetLastError(WSAErrorFromErrno(errno));
}

WakeDescriptor::~WakeDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
}

void WakeDescriptor::Signal() {
    if (m_fd < 0) return;
    const std::uint64_t one = 1;
    // Only a counter at its maximum refuses; it is readable then anyway.
    while (::write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void WakeDescriptor::Reset() {
    if (m_fd < 0) return;
    std::uint64_t count = 0;
    while (::read(m_fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

}  // namespace win

// One thread that watches descriptors (process pidfds, pipe read ends) with epoll, so that the
// waitable objects behind them wake their waiters without anyone polling.
#pragma once
#include <cstdint>
#include <functional>

namespace win::process_detail {

// Watches `fd` for `events` (EPOLLIN, ...) once: `ready` runs on the watcher thread when the
// descriptor is ready, and the watch then sleeps until Rearm. `ready` must not block; it is
// never called after Remove returned. Answers 0 when the watch could not be set up.
std::uint64_t WatchDescriptor(int fd, std::uint32_t events, std::function<void()> ready);
// The same for a watch that ends with its one call (the watch is gone before `ready` runs).
std::uint64_t WatchDescriptorOnce(int fd, std::uint32_t events, std::function<void()> ready);
// Watch again (after the reader consumed what made the descriptor ready).
void RearmDescriptor(std::uint64_t id);
// Before the descriptor is closed.
void RemoveDescriptor(std::uint64_t id);

}  // namespace win::process_detail

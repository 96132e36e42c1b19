// Change notification for registry keys, across threads and processes.
#pragma once
#include "platform/registry/Hive.h"

#include <memory>

namespace win::detail {

// Logged for a key that was deleted: it wakes every watch on that key, whatever its filter.
constexpr DWORD kNotifyDeleted = 0x80000000u;

// Watches the key for one change matching `filter`. With an event, returns at once and
// signals the event later; without, blocks until the change (or until the handle closes).
LSTATUS WatchKey(ULONG_PTR handle, std::shared_ptr<Hive> hive, std::int64_t key, bool subtree, DWORD filter,
                 HANDLE event);
// A change was committed in this process: look now rather than at the next poll.
void NotifyLocalChange();
// The handle closed: its watches end, and their events are signalled as Windows does.
void CancelNotifications(ULONG_PTR handle);

}  // namespace win::detail

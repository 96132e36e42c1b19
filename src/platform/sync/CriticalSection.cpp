/*
 * Implements a recursive lock on a futex word, with the owner and the recursion count held in the
 * structure itself. A zeroed structure is a free lock, so initialising and deleting both just
 * clear it. Entering takes the word first and then records the owner; leaving undoes this in
 * reverse.
 */
#include "platform/sync/CriticalSection.h"

#include "platform/sync/SyncInternal.h"

#include <cstring>

namespace win {
namespace {

HANDLE AsOwner(DWORD tid) { return reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(tid)); }

HANDLE Owner(LPCRITICAL_SECTION cs) { return __atomic_load_n(&cs->OwningThread, __ATOMIC_RELAXED); }

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section) { std::memset(section, 0, sizeof *section); }

void DeleteCriticalSection(LPCRITICAL_SECTION section) { std::memset(section, 0, sizeof *section); }

void EnterCriticalSection(LPCRITICAL_SECTION section) {
    HANDLE self = AsOwner(sync_detail::CurrentThreadId());
    // A relaxed read is enough: this thread's id is stored by this thread alone, so a stale value
    // can't match by mistake.
    if (Owner(section) == self) {
        ++section->RecursionCount;
        return;
    }
    // The three-state futex lock: waiters mark the word 2 so that the leaving owner wakes one.
    LONG c = 0;
    if (!__atomic_compare_exchange_n(&section->LockCount, &c, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        // Getting 0 back means the lock was free and is now ours, though marked 2; the cost is at
        // most one needless wake on leaving.
        if (c != 2) c = __atomic_exchange_n(&section->LockCount, 2, __ATOMIC_ACQUIRE);
        while (c != 0) {
            sync_detail::FutexWait(sync_detail::FutexWordAt(&section->LockCount), 2, std::nullopt, false);
            c = __atomic_exchange_n(&section->LockCount, 2, __ATOMIC_ACQUIRE);
        }
    }
    __atomic_store_n(&section->OwningThread, self, __ATOMIC_RELAXED);
    section->RecursionCount = 1;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    if (Owner(section) != AsOwner(sync_detail::CurrentThreadId())) return;
    if (--section->RecursionCount > 0) return;
    section->RecursionCount = 0;
    // Cleared while the word is still held, or it could wipe out the next owner's id.
    __atomic_store_n(&section->OwningThread, nullptr, __ATOMIC_RELAXED);
    // From 1 the word drops to 0 and nobody needs waking. From 2 it drops to 1, so it is set to 0
    // and one waiter is woken.
    if (__atomic_fetch_sub(&section->LockCount, 1, __ATOMIC_RELEASE) != 1) {
        __atomic_store_n(&section->LockCount, 0, __ATOMIC_RELEASE);
        sync_detail::FutexWake(sync_detail::FutexWordAt(&section->LockCount), false, 1);
    }
}

}  // namespace win

// Events, mutexes and semaphores, unnamed (in-process) or named (shared between processes).
#pragma once
#include "platform/rt/WinTypes.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Wait.h"

namespace win {

constexpr DWORD DELETE = 0x00010000;
constexpr DWORD READ_CONTROL = 0x00020000;
constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD EVENT_ALL_ACCESS = 0x1F0003;
constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
constexpr DWORD MUTEX_ALL_ACCESS = 0x1F0001;
constexpr DWORD SEMAPHORE_MODIFY_STATE = 0x0002;
constexpr DWORD SEMAPHORE_ALL_ACCESS = 0x1F0003;

// Create* answer the existing object of that name with ERROR_ALREADY_EXISTS (its state as it
// is; the initial values given are ignored), a new one with last error 0, and null with
// ERROR_INVALID_HANDLE when the name belongs to another kind of object. Open* answer
// ERROR_FILE_NOT_FOUND when no object has the name. Access masks are accepted but not kept per
// handle; who may open a named object is decided by its backing file's mode: the creating
// account only, except for a mutex or an event whose security descriptor lets every account in
// (its DACL allows Everyone, Authenticated Users, Users or Interactive, or is null), which any
// account may open, or names one account besides SYSTEM, which that account may open.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
// The same with a narrow (UTF-8) name, which names the same object as its wide form.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
HANDLE OpenEventA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
// Setting a manual-reset event releases every wait on it that began before, even when the
// event is reset again before a waiter looks.
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// A mutex whose owner thread ends (or whose owner process dies) while holding it is abandoned:
// the next wait that takes it answers WAIT_ABANDONED_0 + index.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
HANDLE OpenMutexW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
BOOL ReleaseMutex(HANDLE mutex);   // ERROR_NOT_OWNER unless the caller owns it

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount,
                        LPCWSTR name);
HANDLE OpenSemaphoreW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
// ERROR_TOO_MANY_POSTS, count unchanged, when the release would pass the maximum.
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount);

namespace test {
// The calling thread's next `count` CreateEventW calls fail with ERROR_NOT_ENOUGH_MEMORY, as
// they do when the system has run out of resources.
void FailEventCreation(DWORD count);
}  // namespace test

}  // namespace win

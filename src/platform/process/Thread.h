// Threads: the CreateThread and _beginthreadex shapes, exit codes, waitable thread handles and
// suspend counts, and Sleep on the platform clock.
#pragma once
#include "platform/rt/WinTypes.h"
#include "platform/sync/Handle.h"

namespace win {

constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;
constexpr DWORD MAXIMUM_SUSPEND_COUNT = 0x7F;

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);

// The handle is signalled when the thread ends; its exit code is what the start routine
// returned. An exception escaping the start routine ends the thread with exit code
// 0xE06D7363 (the code Windows gives C++ exceptions) instead of crossing the thread entry.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId);
// The C runtime's form: 0 on failure; the result is a thread handle for CloseHandle.
std::uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*start)(void*), void* argList,
                              unsigned initFlag, unsigned* threadAddress);

// STILL_ACTIVE while the thread runs.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);

// Suspend counts. Linux cannot stop another thread safely, so a thread stops only where it
// suspends itself (SuspendThread on its own handle blocks until its count is back to 0) and
// before a CREATE_SUSPENDED thread first runs; suspending another thread only counts. Both
// answer the previous count, or (DWORD)-1 on failure.
DWORD SuspendThread(HANDLE thread);
DWORD ResumeThread(HANDLE thread);

// Sleeps on the platform clock (KESTROVA_TIME_SCALE shortens it); 0 gives up the time slice.
void Sleep(DWORD milliseconds);

namespace test {
// The calling thread's next `count` thread starts fail as when the system has no room for
// another thread (ERROR_NOT_ENOUGH_MEMORY); other threads' starts are not affected.
void FailThreadStarts(int count);
}  // namespace test

}  // namespace win

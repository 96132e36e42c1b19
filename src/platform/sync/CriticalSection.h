// Critical sections: recursive in-process locks whose owner thread and recursion count can be
// read, as Windows code reads them from the structure.
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

struct RTL_CRITICAL_SECTION {
    void* DebugInfo;
    LONG LockCount;        // our lock word: 0 free, 1 held, 2 held with threads waiting
    LONG RecursionCount;   // entries of the owner not yet left
    HANDLE OwningThread;   // the owner's thread id (GetCurrentThreadId), null while free
    HANDLE LockSemaphore;
    ULONG_PTR SpinCount;
};
using CRITICAL_SECTION = RTL_CRITICAL_SECTION;
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
using PCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
// A thread that does not own the section leaves nothing.
void LeaveCriticalSection(LPCRITICAL_SECTION section);

}  // namespace win

// Waits on a value in memory, within one process: a thread sleeps while a 32-bit word still holds
// the value it saw, until another thread changes the word and wakes it.
//
//   std::atomic<LONG> state{0};
//   LONG seen = 0;
//   while (state.load() == seen) win::WaitOnAddress(&state, &seen, sizeof seen, INFINITE);
//   ...                                            // elsewhere:
//   state.store(1);
//   win::WakeByAddressSingle(&state);
//
// A wait may end without a wake (its caller looks at the word again); a wake with no one
// waiting costs one system call and does nothing.
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

// TRUE once woken, or at once when the word no longer equals *compare; FALSE with ERROR_TIMEOUT
// when the time ran out (platform milliseconds, INFINITE for none). Only 4-byte words are
// supported: another size fails with ERROR_INVALID_PARAMETER.
BOOL WaitOnAddress(volatile void* address, void* compare, SIZE_T size, DWORD milliseconds);
void WakeByAddressSingle(void* address);
void WakeByAddressAll(void* address);

}  // namespace win

// Anonymous pipes: CreatePipe over a Linux pipe. Both ends are kernel objects read and written
// with ReadFile/WriteFile (they are StreamObjects) and handed to children as standard handles.
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

// The handles are inheritable when the attributes say so. The size is a hint and not used
// (Linux pipes hold 64 KiB). ReadFile on the read end returns what has arrived (at least one
// byte) and fails with ERROR_BROKEN_PIPE once every write end is closed and the pipe is
// empty; WriteFile writes everything and fails with ERROR_NO_DATA when no read end is open.
//
// The read end is also waitable, which Windows pipes are not: it is signalled while a read
// would not block (data waiting, or every write end closed), so a reader can bound its wait
// with WaitForSingleObject. The write end is always signalled.
BOOL CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES attributes, DWORD size);

}  // namespace win

// Process and thread identity, and the terminal session a process belongs to.
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();  // the kernel thread id, unique machine-wide as on Windows

// The session of a process: KESTROVA_SESSION_ID of its environment (the current environment
// for the calling process). Without it a service is in session 0 and anything else in 1; a
// service is a process whose environment has KESTROVA_SERVICE_NAME, which the service
// stand-in gives every service it starts. FALSE with ERROR_INVALID_PARAMETER for a process that
// does not exist or a null output, ERROR_ACCESS_DENIED when its environment cannot be read.
BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId);

// Child processes over posix_spawn. Creation flags: priority classes are accepted and not
// applied; DETACHED_PROCESS and CREATE_NO_WINDOW give the child no console, which here means a
// session of its own (no controlling terminal); CREATE_SUSPENDED and debugging answer
// ERROR_NOT_SUPPORTED.
constexpr DWORD DEBUG_PROCESS = 0x00000001;
constexpr DWORD DEBUG_ONLY_THIS_PROCESS = 0x00000002;
constexpr DWORD DETACHED_PROCESS = 0x00000008;
constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;

struct STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// Starts a program from an argument vector, never through a shell.
// - The program is `applicationName` (a path, not searched), else the first part of the command
//   line. A name without a folder is looked for in the running program's folder, the current
//   folder and the folders of PATH. Paths are Windows-form (see platform/file/Path.h). A name
//   without an extension gets ".exe"; and `X.exe` that does not exist runs the file `X`, as
//   Linux programs have no extension. ERROR_FILE_NOT_FOUND when nothing is found,
//   ERROR_ACCESS_DENIED when it is not executable, ERROR_BAD_EXE_FORMAT when Linux cannot run it.
// - The child's arguments are the command line split by Windows rules (CommandLine.h); the
//   first is the program part as written.
// - Standard handles: with STARTF_USESTDHANDLES each one given that is an inheritable pipe or
//   file handle (and inheritHandles set) becomes the child's descriptor 0, 1 or 2; any other
//   value (null, INVALID_HANDLE_VALUE, not inheritable) gives it /dev/null. Without the flag
//   the child shares this process's standard descriptors. No other handle reaches the child.
// - environment must be null (the child gets this process's environment); currentDirectory is
//   a Windows-form folder or null.
// The process handle is signalled when the child ends; the thread handle is a second handle to
// the same object (the main thread of a Linux process ends with it; its id is the process id).
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation);

// Ends the child with this exit code (SIGKILL; the code is what GetExitCodeProcess then
// reports). ERROR_ACCESS_DENIED when it has already ended.
BOOL TerminateProcess(HANDLE process, UINT exitCode);

// STILL_ACTIVE (259) while the child runs; then its exit status, the code given to
// TerminateProcess, or 128 + the signal number for a child another signal ended.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);

// user32: there are no windows yet, so no child has a message queue to wait for: answers 0 at
// once for a process handle, WAIT_FAILED with ERROR_INVALID_HANDLE for anything else.
DWORD WaitForInputIdle(HANDLE process, DWORD milliseconds);

}  // namespace win

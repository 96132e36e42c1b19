// What CreateProcessW and CreateProcessAsUserW share: starting the child and making its handles.
#pragma once
#include "platform/process/Process.h"

#include <string>
#include <vector>

namespace win::process_detail {

// The Linux account a child runs as.
struct RunAs {
    unsigned uid = 0;
    unsigned gid = 0;
    std::vector<unsigned> groups;  // supplementary groups
};

// CreateProcessW's work after its argument checks. `environment` ("NAME=value" entries) replaces
// this process's environment when given; `as` starts the child as that account (the caller must be
// root for another account).
BOOL Spawn(LPCWSTR applicationName, LPWSTR commandLine, BOOL inheritHandles, DWORD creationFlags,
           const std::vector<std::string>* environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
           LPPROCESS_INFORMATION processInformation, const RunAs* as);

// OpenProcess of a process to wait for or end (SYNCHRONIZE or PROCESS_TERMINATE asked): a
// handle the waits take, signalled when the process ends, that TerminateProcess ends.
HANDLE OpenWaitableProcess(DWORD processId, BOOL inheritHandle);
// The id of a child's handle or of such an opened process.
bool WaitableProcessId(HANDLE process, DWORD& processId);

}  // namespace win::process_detail

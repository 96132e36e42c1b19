// Reading the small files of /proc/<pid>: the process may end while we read, and the C++ file
// streams of libstdc++ then throw out of the read (ESRCH) whatever their exception mask says.
#pragma once
#include <string>
#include <vector>

namespace win::detail {

// The whole file; false when it cannot be opened or a read fails (the process went away).
bool ReadProcFile(const std::string& path, std::string& contents);

// The fields of /proc/<pid>/stat after the command name, from the state on ([0] state, [1] ppid,
// [11] utime, [17] num_threads, [19] starttime); empty when it cannot be read.
std::vector<std::string> StatFields(const std::string& proc);

// Whether the process at /proc/<pid> runs under another platform root than ours: both name one
// and the two differ. Such a process is another machine's; one whose environment cannot be read,
// or that names no root, counts as ours.
bool OfAnotherRoot(const std::string& proc);

}  // namespace win::detail

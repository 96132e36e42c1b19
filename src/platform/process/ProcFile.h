// Reading the small files of /proc/<pid>: the process may end while we read, and the C++ file
// streams of libstdc++ then throw out of the read (ESRCH) whatever their exception mask says.
#pragma once
#include <string>

namespace win::detail {

// The whole file; false when it cannot be opened or a read fails (the process went away).
bool ReadProcFile(const std::string& path, std::string& contents);

}  // namespace win::detail

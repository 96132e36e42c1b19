// The table of Windows modules that the platform stands in for (used by LoadLibraryW).
#pragma once
#include "platform/rt/Library.h"

#include <cstddef>

namespace win::detail {

struct BuiltinExport {
    const char* name;
    FARPROC address;
};
struct BuiltinModule {
    const char16_t* name;  // lower case, with ".dll"
    const BuiltinExport* exports;
    std::size_t count;
};
const BuiltinModule* BuiltinModules(std::size_t& count);

}  // namespace win::detail

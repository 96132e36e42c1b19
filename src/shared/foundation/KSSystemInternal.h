// Scope objects shared by the system helpers' sources.
#pragma once
#include "platform/sync/Handle.h"

namespace kes::detail {

// A kernel handle closed with the scope (null: nothing open).
class HandleScope {
public:
    HandleScope() = default;
    ~HandleScope() {
        if (h) win::CloseHandle(h);
    }
    HandleScope(const HandleScope&) = delete;
    HandleScope& operator=(const HandleScope&) = delete;
    win::HANDLE h = nullptr;
};

}  // namespace kes::detail

// A library loaded by the module tests: it links the platform library, so the handles and
// named objects it sees are its host's.
#include "platform/sync/Sync.h"

extern "C" {

__attribute__((visibility("default"))) int ModulePeerSetEvent(win::HANDLE event) {
    return win::SetEvent(event) ? 1 : 0;
}

// Opens the host's named event, signals it and closes the library's own handle.
__attribute__((visibility("default"))) int ModulePeerSignalNamed(const char16_t* name) {
    win::HANDLE event = win::OpenEventW(win::EVENT_MODIFY_STATE, win::FALSE, name);
    if (!event) return 0;
    const int set = win::SetEvent(event) ? 1 : 0;
    win::CloseHandle(event);
    return set;
}

}  // extern "C"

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

#include "platform/rt/Module.h"

#include <cstdio>
#include <cstdlib>

extern "C" {

// The entry point, exported: appends "<reason> <own handle found>" to the file KES_MODULE_PEER_LOG
// names, and refuses the attach when KES_MODULE_PEER_REFUSE is set.
__attribute__((visibility("default"))) win::BOOL DllMain(win::HINSTANCE instance, win::DWORD reason, win::LPVOID) {
    if (const char* log = std::getenv("KES_MODULE_PEER_LOG")) {
        if (FILE* f = std::fopen(log, "a")) {
            const bool found = win::GetModuleHandleW(u"ModulePeer.dll") == instance;
            std::fprintf(f, "%lu %d\n", static_cast<unsigned long>(reason), found ? 1 : 0);
            std::fclose(f);
        }
    }
    if (reason == win::DLL_PROCESS_ATTACH) {
        win::DisableThreadLibraryCalls(instance);
        if (std::getenv("KES_MODULE_PEER_REFUSE")) return win::FALSE;
    }
    return win::TRUE;
}

}  // extern "C"

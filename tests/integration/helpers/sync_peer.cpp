// A second process for the named-object tests: each command does one thing with a named
// object and answers through its exit code (0 done, 1 timed out, 2 not found, 3 other failure,
// 4 already there).
#include "platform/rt/WinError.h"
#include "platform/sync/FileMapping.h"
#include "platform/sync/Sync.h"
#include "platform/text/Text.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

using namespace win;

namespace {

constexpr DWORD kBound = 10000;

std::u16string W(const char* s) { return Utf8ToUtf16(s); }

int OpenFailure() { return GetLastError() == ERROR_FILE_NOT_FOUND ? 2 : 3; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 3;
    std::string cmd = argv[1];
    std::u16string name = W(argv[2]);
    if (cmd == "hold-mutex" && argc == 4) {
        // Takes the mutex, says so, and dies without releasing it or closing anything.
        HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
        HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, W(argv[3]).c_str());
        if (!m || !ready) return OpenFailure();
        if (WaitForSingleObject(m, kBound) != WAIT_OBJECT_0) return 1;
        SetEvent(ready);
        ::_exit(0);
    }
    if (cmd == "set-event") {
        HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
        if (!e) return OpenFailure();
        return SetEvent(e) ? 0 : 3;
    }
    if (cmd == "wait-event" && argc == 4) {
        // Waits for the parent's event and answers with another.
        HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
        HANDLE reply = OpenEventW(EVENT_MODIFY_STATE, FALSE, W(argv[3]).c_str());
        if (!e || !reply) return OpenFailure();
        SetEvent(reply);
        if (WaitForSingleObject(e, kBound) != WAIT_OBJECT_0) return 1;
        return SetEvent(reply) ? 0 : 3;
    }
    if (cmd == "create-mutex") {
        // Whether this process could make the mutex, as a second instance of a program tries.
        HANDLE m = CreateMutexW(nullptr, FALSE, name.c_str());
        if (!m) return 3;
        const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
        CloseHandle(m);
        return existed ? 4 : 0;
    }
    if (cmd == "create-and-die") {
        if (!CreateEventW(nullptr, TRUE, TRUE, name.c_str())) return 3;
        ::_exit(0);
    }
    if (cmd == "create-and-exit") {
        HANDLE e = CreateEventW(nullptr, TRUE, TRUE, name.c_str());
        if (!e) return 3;
        CloseHandle(e);
        return 0;
    }
    if (cmd == "can-open") {
        HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
        if (!e) return OpenFailure();
        CloseHandle(e);
        return 0;
    }
    if (cmd == "write-mapping" && argc == 4) {
        HANDLE m = OpenFileMappingW(FILE_MAP_WRITE, FALSE, name.c_str());
        if (!m) return OpenFailure();
        void* view = MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0);
        if (!view) return 3;
        std::strcpy(static_cast<char*>(view), argv[3]);
        UnmapViewOfFile(view);
        CloseHandle(m);
        return 0;
    }
    if (cmd == "release-semaphore") {
        HANDLE s = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, name.c_str());
        if (!s) return OpenFailure();
        if (ReleaseSemaphore(s, 1, nullptr)) return 0;
        return GetLastError() == ERROR_TOO_MANY_POSTS ? 4 : 3;
    }
    return 3;
}

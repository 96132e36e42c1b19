/*
 * Answers whether a process is a 32-bit guest: a handle other than GetCurrentProcess() only has to
 * be known and gets FALSE, while the own process gets TRUE if the test flag is set or
 * KESTROVA_WOW64_GUEST is exactly "1".
 */
#include "platform/process/Wow64.h"

#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"

#include <atomic>
#include <cstdlib>
#include <string>

namespace win {

namespace {
std::atomic<bool> g_wow64Guest{false};

bool Wow64Guest() {
    if (g_wow64Guest.load()) return true;
    const char* text = std::getenv("KESTROVA_WOW64_GUEST");
    return text && std::string(text) == "1";
}
}  // namespace

BOOL IsWow64Process(HANDLE process, BOOL* wow64) {
    if (!wow64) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const bool own = process == GetCurrentProcess();
    if (!own && !ReferenceHandle(process)) return FALSE;
    *wow64 = own && Wow64Guest() ? TRUE : FALSE;
    return TRUE;
}

namespace test {
void SetWow64Guest(bool guest) { g_wow64Guest = guest; }
}  // namespace test

}  // namespace win

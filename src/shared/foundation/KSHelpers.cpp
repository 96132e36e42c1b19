/*
 * Gathers small helpers with little in common: privileges, server and host names, text scanning,
 * number formatting and window lookup. Most work only on their arguments. KSFindHwndByPid is the
 * exception: its enumeration callback hands the answer back through a global, so a named critical
 * section covers the whole enumeration.
 */
#include "shared/foundation/KSHelpers.h"

#include "platform/rt/WinError.h"
#include "platform/security/Security.h"
#include "platform/sync/Handle.h"
#include "platform/sysinfo/Domain.h"
#include "platform/text/Printf.h"
#include "platform/text/Text.h"
#include "platform/ui/window/SystemMetrics.h"
#include "platform/ui/window/Window.h"
#include "shared/foundation/KSNamedCriticalSectionFactory.h"

#include <string>

using namespace win;

namespace {

int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

bool HasDot(const WCHAR* s) {
    for (; *s; ++s)
        if (*s == u'.') return true;
    return false;
}

// Decimal with a comma between each group of three digits from the right.
std::u16string Grouped(ULONGLONG n) {
    const std::string digits = std::to_string(n);
    std::u16string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever a multiple of three digits remains: for 1234567 that is at i =
        // 1 (6 left) and i = 4 (3 left), giving 1,234,567.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += u',';
        out += static_cast<WCHAR>(digits[i]);
    }
    return out;
}

}  // namespace

bool KSEnablePrivilege(const WCHAR* privilege) {
    if (!privilege) return false;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
    TOKEN_PRIVILEGES state{};
    bool ok = LookupPrivilegeValueW(nullptr, privilege, &state.Privileges[0].Luid) != FALSE;
    if (ok) {
        state.PrivilegeCount = 1;
        state.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        // AdjustTokenPrivileges also returns success when the token does not hold the privilege;
        // only the last error tells, so both are checked.
        ok = AdjustTokenPrivileges(token, FALSE, &state, sizeof state, nullptr, nullptr) != FALSE &&
             GetLastError() == ERROR_SUCCESS;
    }
    CloseHandle(token);
    return ok;
}

bool KSServerExists(const WCHAR* server) {
    std::u16string name = server ? server : u"";
    LPBYTE info = nullptr;
    const NET_API_STATUS status = NetServerGetInfo(server ? name.data() : nullptr, 100, &info);
    if (info) NetApiBufferFree(info);
    // A refusal for lack of rights still proves that a server answered.
    return status == NERR_Success || status == ERROR_ACCESS_DENIED;
}

int KSCompareHostNames(const WCHAR* a, const WCHAR* b) {
    if (!a || !b) return 1;
    const std::size_t la = wcslen(a), lb = wcslen(b);
    if (la != lb && HasDot(a) && HasDot(b)) {
        const WCHAR* longer = la > lb ? a : b;
        const WCHAR* shorter = la > lb ? b : a;
        const std::size_t n = la > lb ? lb : la;
        const std::size_t ln = la > lb ? la : lb;
        // The lengths differ, so the index is never negative. For srv.corp.local and corp.local
        // (14 and 10 characters) it is 3, a dot, so only the tail corp.local is compared and the
        // names count as equal.
        if (longer[ln - n - 1] == u'.') {
            const int c = Sign(_wcsicmp(shorter, longer + (ln - n)));
            return la > lb ? -c : c;  // the sign as a compared with b
        }
    }
    return Sign(_wcsicmp(a, b));
}

// Returns the position just after the first character found in the set, not the character itself:
// "a=b" with the set "=" gives "b".
const WCHAR* KSFindFirstOf(const WCHAR* text, const WCHAR* set) {
    if (!text || !set) return nullptr;
    for (; *text; ++text)
        for (const WCHAR* s = set; *s; ++s)
            if (*text == *s) return text + 1;
    return nullptr;
}

int KSFormatBitRate(double bytesPerSecond, WCHAR* buffer, int capacity) {
    // The input counts bytes and the output bits: 128 bytes per second are 1024 bits, shown as
    // 1.00 kbps.
    const double bits = bytesPerSecond * 8;
    WCHAR text[64];
    int length = 0;
    if (bits < 1024)
        length = swprintf_s(text, 64, u"%.2f bps", bits);
    else if (bits < 1048576)
        length = swprintf_s(text, 64, u"%.2f kbps", bits / 1024);
    else if (bits < 1073741824.0)
        length = swprintf_s(text, 64, u"%.2f Mbps", bits / 1048576);
    if (length <= 0) return 0;
    // Copied only with room for the terminator too.
    if (buffer && capacity > length) std::char_traits<WCHAR>::copy(buffer, text, static_cast<std::size_t>(length) + 1);
    return length;
}

void KSFormatByteSize(ULONGLONG n, CKSString& text) {
    if (n < 1024) {
        text = (Grouped(n) + u" bytes").c_str();
    } else if (n <= 1048575ULL) {
        text.Format(u"%3.2f KB", static_cast<double>(n) / 1024);
    } else if (n <= 1073741823ULL) {
        text.Format(u"%3.2f MB", static_cast<double>(n) / 1048576);
    } else if (n <= 1099511627775ULL) {
        text.Format(u"%3.2f GB", static_cast<double>(n) / 1073741824.0);
    } else {
        // Whole gigabytes only, the remainder being dropped: 1099511627776 bytes give 1,024 GB.
        text = (Grouped(n / 1073741824ULL) + u" GB").c_str();
    }
}

namespace {

// The enumeration's answer, read under the section.
HWND g_foundHwnd = nullptr;

// Returning FALSE ends the enumeration, so the first window of the process wins.
BOOL MatchProcess(HWND hwnd, LPARAM processId) {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid != static_cast<DWORD>(processId)) return TRUE;
    g_foundHwnd = hwnd;
    return FALSE;
}

}  // namespace

void KSCenterWindow(HWND window) {
    RECT rect{};
    if (!GetWindowRect(window, &rect)) return;
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    MoveWindow(window, (GetSystemMetrics(SM_CXSCREEN) - width) / 2, (GetSystemMetrics(SM_CYSCREEN) - height) / 2, width,
               height, TRUE);
}

HWND KSFindHwndByPid(DWORD processId) {
    // Taken once and held for the process's life.
    static CRITICAL_SECTION* section =
        CKSNamedCriticalSectionFactory::GetInstance()->GetCriticalSection(u"KSFindHwndByPid");
    EnterCriticalSection(section);
    // Cleared on each call; otherwise a process without windows would get the previous caller's
    // answer.
    g_foundHwnd = nullptr;
    EnumWindows(MatchProcess, static_cast<LPARAM>(processId));
    HWND found = g_foundHwnd;
    LeaveCriticalSection(section);
    return found;
}

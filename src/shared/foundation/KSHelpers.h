// Privileges, server look-ups, host-name comparison and the texts of sizes and rates.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/foundation/KSString.h"

// True when the privilege ("SeDebugPrivilege") is now enabled in the process token; a
// privilege the account does not hold is a failure.
bool KSEnablePrivilege(const win::WCHAR* privilege);

// True when the server ("\\NAME" or "NAME") answers NetServerGetInfo at level 100, also when it
// refuses with ERROR_ACCESS_DENIED: a refusal still proves it is there.
bool KSServerExists(const win::WCHAR* server);

// 0 when the names name the same host, otherwise the sign of a case-insensitive comparison; 1
// when either is null. Two dotted names of different lengths are the same host when the longer
// ends with a dot followed by the shorter ("pc.corp.example.com" and "corp.example.com"), so a
// dotted name also equals every longer name below it; a name without a dot equals only itself.
int KSCompareHostNames(const win::WCHAR* a, const win::WCHAR* b);

// The character after the first character of text that belongs to set; null when none.
const win::WCHAR* KSFindFirstOf(const win::WCHAR* text, const win::WCHAR* set);

// The rate as bits per second: "%.2f bps", "%.2f kbps" (/1024) or "%.2f Mbps" (/1048576). The
// text is copied when it fits with its terminator; its length is returned either way. Rates
// of 2^30 bits per second and more have no unit: length 0, nothing copied.
int KSFormatBitRate(double bytesPerSecond, win::WCHAR* buffer, int capacity);

// "1,023 bytes", "1.00 KB", "1.50 MB", "2.00 GB"; from 1 TB on whole gigabytes with comma
// groups ("1,024 GB").
void KSFormatByteSize(win::ULONGLONG bytes, CKSString& text);

// The first top-level window (in EnumWindows order, hidden ones too) of the process; null when
// it has none. Callers take turns on the process's section "KSFindHwndByPid", as the answer of
// the enumeration is kept in one process-wide place.
win::HWND KSFindHwndByPid(win::DWORD processId);

// Moves the window to the centre of the primary screen, its size kept, and repaints it.
void KSCenterWindow(win::HWND window);

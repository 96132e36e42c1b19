// user32: WinHelpW. There is no help viewer on Linux: each request is recorded for win::test,
// nothing is shown, and the answer is TRUE.
#pragma once
#include "platform/ui/window/WinUser.h"

#include <string>
#include <vector>

namespace win {

constexpr UINT HELP_CONTEXT = 0x0001;
constexpr UINT HELP_QUIT = 0x0002;
constexpr UINT HELP_INDEX = 0x0003;
constexpr UINT HELP_CONTENTS = 0x0003;
constexpr UINT HELP_HELPONHELP = 0x0004;
constexpr UINT HELP_SETINDEX = 0x0005;
constexpr UINT HELP_SETCONTENTS = 0x0005;
constexpr UINT HELP_CONTEXTPOPUP = 0x0008;
constexpr UINT HELP_FORCEFILE = 0x0009;
constexpr UINT HELP_CONTEXTMENU = 0x000A;
constexpr UINT HELP_FINDER = 0x000B;
constexpr UINT HELP_WM_HELP = 0x000C;
constexpr UINT HELP_SETPOPUP_POS = 0x000D;
constexpr UINT HELP_KEY = 0x0101;
constexpr UINT HELP_COMMAND = 0x0102;
constexpr UINT HELP_PARTIALKEY = 0x0105;
constexpr UINT HELP_MULTIKEY = 0x0201;
constexpr UINT HELP_SETWINPOS = 0x0203;
constexpr UINT HELP_TCARD = 0x8000;

// For HELP_WM_HELP and HELP_CONTEXTMENU, data points to pairs of 32-bit numbers (control id,
// help context id) ended by a pair whose control id is 0.
BOOL WinHelpW(HWND window, LPCWSTR helpFile, UINT command, ULONG_PTR data);

namespace test {

struct HelpRequest {
    HWND window = nullptr;
    std::u16string file;
    UINT command = 0;
    ULONG_PTR data = 0;
    std::vector<DWORD> pairs;   // HELP_WM_HELP and HELP_CONTEXTMENU: the table, its zero pair included
};

std::vector<HelpRequest> HelpRequests();
void ClearHelpRequests();

}  // namespace test

}  // namespace win

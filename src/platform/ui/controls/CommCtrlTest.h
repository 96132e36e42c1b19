// Test hooks of the common controls. Production code never calls these.
#pragma once
#include "platform/ui/window/WinUser.h"

#include <optional>
#include <string>

namespace win::test {

// The version comctl32's DllGetVersion reports (6.10 by default); (0, 0) brings the default back.
void SetCommonControlsVersion(DWORD major, DWORD minor);
// What IsAppThemed and IsThemeActive answer (both true by default).
void SetThemeState(bool appThemed, bool active);

// A tooltip that shows its tip now: the tip's text and screen rectangle.
struct TooltipFacts {
    HWND tooltip = nullptr;
    std::u16string text;
    RECT rect{};
};
// The shown tip of `tooltip`, or of any tooltip of the process when it is null.
std::optional<TooltipFacts> ShownTooltip(HWND tooltip = nullptr);

}  // namespace win::test

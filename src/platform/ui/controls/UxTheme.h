// UxTheme: whether the application is themed, and theme handles for window classes. The look
// of every control stays classic; these only answer what a themed system would.
#pragma once
#include "platform/ui/window/WinUser.h"

namespace win {

constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);

struct HTHEME__;
using HTHEME = HTHEME__*;

// TRUE by default (win::test::SetThemeState changes it).
BOOL IsAppThemed();
BOOL IsThemeActive();
// A handle for a non-empty class list ("ListView", "Button;Edit") while the theme is active;
// null otherwise (ERROR_NOT_SUPPORTED when inactive).
HTHEME OpenThemeData(HWND window, LPCWSTR classList);
HRESULT CloseThemeData(HTHEME theme);
// Takes theme names for a window (E_HANDLE for no window); nothing draws differently.
HRESULT SetWindowTheme(HWND window, LPCWSTR subAppName, LPCWSTR subIdList);

}  // namespace win

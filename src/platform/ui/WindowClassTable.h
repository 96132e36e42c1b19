// Looking classes up by name or atom. Not for the system's code.
#pragma once
#include "platform/ui/WindowSystem.h"

namespace win::ui_detail {

// Under the lock: the module's own class first, then a global one (any module unless exact),
// then a predefined one.
std::shared_ptr<ClassRec> FindClass(LPCWSTR name, HINSTANCE instance, bool exactInstance);
// Under the lock: the predefined class of that name or atom, registered on first use; null when
// there is none.
std::shared_ptr<ClassRec> FindSystemClass(LPCWSTR name);

// The predefined classes' procedures.
LRESULT ButtonProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT StaticProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace win::ui_detail

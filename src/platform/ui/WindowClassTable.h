// Looking classes up by name or atom. Not for the system's code.
#pragma once
#include "platform/ui/WindowSystem.h"

namespace win::ui_detail {

// Under the lock: the module's own class first, then a global one (any module unless exact).
std::shared_ptr<ClassRec> FindClass(LPCWSTR name, HINSTANCE instance, bool exactInstance);

}  // namespace win::ui_detail

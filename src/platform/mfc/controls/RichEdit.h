// The framework's rich-edit start-up. The window system's edit control stands in for the rich
// edit one, so there is nothing to load: it always succeeds.
#pragma once
#include "platform/rt/WinTypes.h"

namespace mfc {

win::BOOL AfxInitRichEdit();

}  // namespace mfc

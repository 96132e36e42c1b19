#include "platform/mfc/app/WaitCursor.h"

#include "platform/gdi/Gdi.h"
#include "platform/ui/input/Input.h"

namespace mfc {

CWaitCursor::CWaitCursor() : m_previous(SetCursor(LoadCursorW(nullptr, IDC_WAIT))) {}

CWaitCursor::~CWaitCursor() { SetCursor(m_previous); }

void CWaitCursor::Restore() { SetCursor(LoadCursorW(nullptr, IDC_WAIT)); }

}  // namespace mfc

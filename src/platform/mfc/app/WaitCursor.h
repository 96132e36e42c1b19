// The hourglass for as long as the object lives; the cursor before it comes back at the end.
#pragma once
#include "platform/mfc/app/RuntimeClass.h"
#include "platform/ui/window/WinUser.h"

namespace mfc {

class CWaitCursor {
public:
    CWaitCursor();
    ~CWaitCursor();
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;
    // Sets the hourglass again (after a message box changed the cursor).
    void Restore();

private:
    HCURSOR m_previous;
};

}  // namespace mfc

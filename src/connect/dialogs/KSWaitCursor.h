// Shows the wait cursor while it lives; at its end the arrow again, and the mouse capture is
// released.
#pragma once

class CKSWaitCursor {
public:
    CKSWaitCursor();
    virtual ~CKSWaitCursor();
    CKSWaitCursor(const CKSWaitCursor&) = delete;
    CKSWaitCursor& operator=(const CKSWaitCursor&) = delete;
};

// Hides the client's please-wait window once when the scope ends, matching one Show; code that
// hides it earlier calls Hide here, which clears the pointer.
#pragma once
#include "connect/dialogs/IKSStatusCallback.h"

class CKSStatusGuard {
public:
    explicit CKSStatusGuard(IKSStatusCallback* status) : m_pStatus(status) {}
    ~CKSStatusGuard() { Hide(); }
    CKSStatusGuard(const CKSStatusGuard&) = delete;
    CKSStatusGuard& operator=(const CKSStatusGuard&) = delete;

    void Hide() {
        if (m_pStatus) m_pStatus->Hide();
        m_pStatus = nullptr;
    }

private:
    IKSStatusCallback* m_pStatus;
};

// A page's combo box as a combo-box object for one scope: the window map holds only a plain window
// object for a dialog's control, which is no combo box to cast to.
#pragma once
#include "platform/mfc/controls/ComboBox.h"
#include "platform/ui/dialogs/Dialog.h"

class CKSScopedCombo {
public:
    CKSScopedCombo(mfc::CWnd& page, int id) {
        if (win::HWND control = win::GetDlgItem(page.GetSafeHwnd(), id)) m_combo.Attach(control);
    }
    ~CKSScopedCombo() { m_combo.Detach(); }
    CKSScopedCombo(const CKSScopedCombo&) = delete;
    CKSScopedCombo& operator=(const CKSScopedCombo&) = delete;
    // Null when the page has no such control (or another object holds it already).
    mfc::CComboBox* get() { return m_combo.GetSafeHwnd() != nullptr ? &m_combo : nullptr; }

private:
    mfc::CComboBox m_combo;
};

// The applet's control-panel item: its double-click runs the configuration sheet.
#pragma once
#include "agent_config/ControlPanel.h"
#include "platform/mfc/dialogs/PropertyPage.h"
#include "shared/gui/KSPropertySheet.h"

class CConfigPanel : public CControlPanel {
public:
    CConfigPanel();
    ~CConfigPanel() override;

    win::LONG_PTR DoubleClick(win::HWND window, win::LPARAM value1, win::LPARAM value2) override;
    win::LONG_PTR Inquire(win::LPARAM value1, win::CPLINFO* info) override;

    // Builds the sheet and its pages over the parent; false when they could not be made.
    bool CreateSheet(mfc::CWnd* parent);
    // The Options page's broker list resolves (an Options page never shown has none).
    bool ValidateOptions();
    // Removes the pages from the sheet (first page first) and deletes them and the sheet.
    void DestroySheet();
    // Makes the page built on that template the active one; nothing when none matches.
    void ActivatePage(win::UINT templateId);

    // Valid only while a double-click runs.
    CKSPropertySheet* m_pSheet = nullptr;
    mfc::CPropertyPage* m_pOptions = nullptr;
    mfc::CPropertyPage* m_pStatus = nullptr;
    mfc::CPropertyPage* m_pAbout = nullptr;
};

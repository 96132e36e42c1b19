// The configuration sheet: Status, Options and About, with a taskbar button and a minimise box.
#pragma once
#include "shared/gui/KSPropertySheet.h"

class CConfigSheet : public CKSPropertySheet {
public:
    explicit CConfigSheet(mfc::CWnd* pParentWnd = nullptr);
    ~CConfigSheet() override;

    win::BOOL OnInitDialog() override;
    // Whether any page has unapplied changes.
    bool IsModified();
    // Applies every modified page in order; true only when all of them applied.
    bool ApplyAllPages();
};

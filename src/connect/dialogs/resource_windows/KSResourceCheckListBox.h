// The manage window's resources: a category list box ("Desktops", "Applications") with a tool
// tip per row.
#pragma once
#include "connect/dialogs/KSListBox.h"
#include "shared/gui/KSCategoryListBox.h"

class CKSResourceCheckListBox : public CKSListBox<CKSCategoryListBox> {
public:
    CKSResourceCheckListBox() : CKSListBox<CKSCategoryListBox>(win::FALSE) {}
};

// The Connect dialog (template 134) over the user-context list, run modally on the thread that
// asks for it.
#pragma once
#include "connect/app/KSResourceList.h"
#include "platform/rt/WinTypes.h"

class IKSSelectResourceDialog {
public:
    virtual ~IKSSelectResourceDialog() = default;
    virtual win::INT_PTR DoModal() = 0;
    // After IDOK: the resources the user picked.
    virtual const CKSResourceList& GetSelected() const = 0;
};

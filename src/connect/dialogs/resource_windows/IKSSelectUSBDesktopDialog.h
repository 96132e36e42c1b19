// The choice of the desktop a USB device goes to (template 312), run modally on the thread
// that asks for it.
#pragma once
#include "connect/app/KSResourceList.h"
#include "platform/rt/WinTypes.h"

class IKSSelectUSBDesktopDialog {
public:
    virtual ~IKSSelectUSBDesktopDialog() = default;
    virtual win::INT_PTR DoModal() = 0;
    // After IDOK: the chosen desktops; the first one is used.
    virtual const CKSResourceList& GetSelected() const = 0;
};

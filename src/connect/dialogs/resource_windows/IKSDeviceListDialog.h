// The USB device list (template 138), run modally on the thread that asks for it. In mode 2
// the user picks local devices and the desktop they go to.
#pragma once
#include "connect/app/KSResourceList.h"
#include "platform/rt/WinTypes.h"

#include <cstdint>

class IKSDeviceListDialog {
public:
    static constexpr std::int32_t MODE_ATTACH = 0;
    static constexpr std::int32_t MODE_DETACH = 1;
    static constexpr std::int32_t MODE_CONNECT = 2;

    virtual ~IKSDeviceListDialog() = default;
    // On IDOK the device id list it was made with holds the chosen devices.
    virtual win::INT_PTR DoModal() = 0;
    // After IDOK: the desktop chosen for them; false when none was.
    virtual bool GetSelectedDesktop(CKSResourceContext& desktop) const = 0;
};

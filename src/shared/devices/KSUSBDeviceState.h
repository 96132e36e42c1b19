// The state of a USB device as the USB redirector reports it in the device descriptor.
#pragma once
#include "platform/rt/WinTypes.h"

enum KSUSBDeviceState : win::DWORD {
    KSUSBDeviceStatePluggedIn = 0,
    KSUSBDeviceStateNoDriver = 1,
    KSUSBDeviceStateSharing = 2,
    KSUSBDeviceStateReadyToShare = 3,
    KSUSBDeviceStateRedirected = 4,
    KSUSBDeviceStateSharedUnplugged = 5,
    KSUSBDeviceStateConnected = 6,
    KSUSBDeviceStateDisconnecting = 7,
    KSUSBDeviceStateNotAvailable = 8,
    KSUSBDeviceStateInactive = 9,
    KSUSBDeviceStateNotShared = 10,
    KSUSBDeviceStateUnsharing = 11,
};

// The state's text for logs and the client ("Plugged In", ...); "Unknown" for any other value.
const win::WCHAR* KSUSBDeviceStateName(win::DWORD state);

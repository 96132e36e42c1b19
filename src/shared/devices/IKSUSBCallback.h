// What a share job tells its owner, on the job's own thread.
#pragma once
#include "platform/rt/WinTypes.h"

class CKSUSBDevice;
class CKSUSBUserData;

class IKSUSBCallback {
public:
    // The device reads ReadyToShare: the owner connects it to its remote desktop (normally with
    // USBManager::ConnectDevice) and answers whether that worked; false makes the job unshare it.
    virtual bool OnDeviceShared(CKSUSBDevice& device, CKSUSBUserData& userData) = 0;
    // Codes: 0 sharing under way, 1 shared, 3 the job has ended, 4 the device needs
    // reinitialisation (detail: the device id). The result is not read.
    virtual bool OnShareProgress(win::DWORD code, win::DWORD detail) = 0;

protected:
    ~IKSUSBCallback() = default;
};

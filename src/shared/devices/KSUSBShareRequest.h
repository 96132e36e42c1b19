// One share or unshare job: made by the starting call, owned and freed by the job's thread.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/devices/KSUSBUserData.h"
#include "shared/foundation/KSString.h"

class IKSUSBCallback;
class USBManager;

struct KSUSBShareRequest {
    USBManager* manager = nullptr;  // not owned; the job holds one reference to it
    win::DWORD deviceId = 0;
    CKSString clientAddress;  // the remote desktop; empty for unshare jobs
    win::WORD port = 0;       // where the agent there is tested; 0 for unshare jobs
    IKSUSBCallback* callback = nullptr;  // not owned; may be null for unshare jobs
    CKSUSBUserData userData;  // a copy of the caller's tag; empty for unshare jobs
};

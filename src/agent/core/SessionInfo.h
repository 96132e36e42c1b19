// The agent's record of one Windows session, as the session cache keeps it.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/foundation/KSString.h"

struct SessionInfo {
    CKSString userName;         // kept once known, also after the user logged off
    CKSString domain;           // fully qualified when the domain controller look-up succeeds
    CKSString sessionType;      // "CONSOLE", "RDP", the marked protocol's name, or empty
    CKSString dcvSessionId;     // the NICE DCV session showing this one; written by the DCV monitor
    win::HANDLE abortEvent = nullptr;  // borrowed: its wait-before-logout thread owns and closes it
    win::DWORD sessionId = 0;
};

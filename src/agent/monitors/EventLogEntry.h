// One record of an event log as the reader hands it to a monitor.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/foundation/KSString.h"

struct EventLogEntry {
    win::DWORD eventId = 0;   // as stored, qualifier bits included
    CKSString data;           // the first insertion string; empty when the record has none
};

// The user-defined service control codes the applet sends the running agent service, which
// makes it read the matching settings again; the upgrade passes 136 and 137 to the handler
// directly. 138 has no meaning.
#pragma once
#include "platform/rt/WinTypes.h"

enum ServiceControlCode : win::DWORD {
    SERVICE_CONTROL_CHANGETRACELEVEL = 129,
    SERVICE_CONTROL_CHANGEFILELOCATION = 130,
    SERVICE_CONTROL_CHANGEFILESIZE = 131,
    SERVICE_CONTROL_CHANGEARCHIVETYPE = 132,
    SERVICE_CONTROL_CHANGE_LOGFREQUENCY = 133,
    SERVICE_CONTROL_CHANGE_LISTENPORTS = 134,
    SERVICE_CONTROL_CHANGE_BROKER_ADDRESS = 135,
    SERVICE_CONTROL_START_SHUTDOWN = 136,   // the agent's own, around its upgrade
    SERVICE_CONTROL_FINISH_SHUTDOWN = 137,
    SERVICE_CONTROL_CHANGE_TIME_ZONE = 139,
};

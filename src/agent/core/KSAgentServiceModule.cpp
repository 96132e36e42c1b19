// The agent program's one service module, made during static initialisation, before the program
// entry reads its command line. Only the program refers to it, so that libraries and tests that
// link the agent core do not make one.
#include "agent/core/KSAgentService.h"

CKSAgentService _Module;

/*
 * Answers false from its start, whatever the machine has installed.
 */
#include "agent/monitors/AbsentMonitor.h"

bool AbsentMonitor::Start() { return false; }

/*
 * Initialises the base first; if that fails, the module's Init is not called.
 */
#include "agent/core/cmdline/ServiceCmdWindows.h"

#include "agent/core/cmdline/KSAgentServiceWrapper.h"

bool ServiceCmdWindows::Initialize() { return ServiceCmd::Initialize() && m_wrapper->Init(); }

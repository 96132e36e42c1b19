/*
 * Forwards the commands' requests to the service module, which it holds by reference, so the
 * module must outlive the wrapper.
 */
#include "agent/core/cmdline/KSAgentServiceWrapper.h"

#include "agent/core/KSAgentService.h"

namespace {
// Init gets this table without a length; its single entry is all null.
KSObjectMapEntry g_objectMap[] = {{nullptr, nullptr, nullptr, 0}};
}  // namespace

bool CKSAgentServiceWrapper::Init() { return m_module.Init(g_objectMap, m_hInstance); }

void CKSAgentServiceWrapper::SetDebug(bool debug) { m_module.SetDebug(debug); }

bool CKSAgentServiceWrapper::IsDebug() const { return m_module.IsDebug(); }

int CKSAgentServiceWrapper::GetExitCode() { return static_cast<int>(m_module.GetStatus().dwServiceSpecificExitCode); }

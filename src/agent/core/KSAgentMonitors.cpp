// The agent's display-protocol monitors: the fixed ones and one per installed CCCraft sender.
#include "agent/core/KSAgent.h"

#include "agent/core/KSTSManager.h"
#include "agent/monitors/AgentMonitors.h"
#include "agent/monitors/MonitorAgentOf.h"
#include "agent/monitors/MonitorList.h"

void CKSAgent::StartMonitors() {
    ClearMonitors();
    m_pMonitorView = std::make_unique<MonitorAgentOf<CKSAgent, CKSTSManager>>(*this);
    // Before the monitors are added: their start reads the agent through it.
    MonitorAgent::SetInstance(m_pMonitorView.get());
    m_pMonitors = std::make_shared<MonitorList>();
    AddAgentMonitors(*m_pMonitors);
    AddCCCraftMonitors();
    m_pMonitors->StartThreads();
}

void CKSAgent::AddCCCraftMonitors() {
    if (m_pMonitors) ::AddCCCraftMonitors(*m_pMonitors, m_installedSenders);
}

// Waits for every monitor thread, so it comes after the stopping state and the stop event.
void CKSAgent::ClearMonitors() {
    m_pMonitors.reset();
    if (m_pMonitorView) {
        MonitorAgent::SetInstance(nullptr);
        m_pMonitorView.reset();
    }
}

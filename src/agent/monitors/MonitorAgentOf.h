// The monitors' view of the agent core, made by the core over its agent object and its session
// manager:
//
//   static MonitorAgentOf<CKSAgent, CKSTSManager> view(*this);
//   MonitorAgent::SetInstance(&view);
//
// A template, so that the monitors library needs nothing of the core to link.
#pragma once
#include "agent/monitors/MonitorAgent.h"

template <class Agent, class Sessions>
class MonitorAgentOf : public MonitorAgent {
public:
    explicit MonitorAgentOf(Agent& agent) : m_agent(agent) {}

    int GetRunState() const override { return static_cast<int>(m_agent.GetState()); }
    win::HANDLE GetStopEvent() const override { return m_agent.m_hStopEvent; }
    const CKSInstalledSenders& GetInstalledSenders() const override { return m_agent.m_installedSenders; }
    CKSString GetPublicAddress() const override { return m_agent.m_publicAddress; }
    bool ProcessEvent(AgentEventType event, const SessionInfo* session, const CKSString* brokerAddress) override {
        return m_agent.ProcessEvent(event, session,
                                    brokerAddress ? static_cast<const win::WCHAR*>(*brokerAddress) : nullptr);
    }
    void SetProtocolSession(win::DWORD session, const CKSString& protocolName) override {
        Sessions::SetProtocolSession(session, protocolName);
    }
    bool LookupCachedSession(win::DWORD session, SessionInfo& record) override {
        return Sessions::LookupCachedSession(session, record);
    }
    bool UpdateCachedSession(win::DWORD session, const SessionInfo& record) override {
        return Sessions::UpdateCachedSession(session, record);
    }

private:
    Agent& m_agent;
};

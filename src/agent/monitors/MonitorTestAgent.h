// For the monitors' tests only: an agent that records the events handed to it, with a run
// state and stop event the test drives, over the real session cache.
#pragma once
#include "agent/core/KSTSManager.h"
#include "agent/monitors/MonitorAgent.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "shared/foundation/KSCriticalSectionRegistry.h"

#include <atomic>
#include <mutex>
#include <vector>

class MonitorTestAgent : public MonitorAgent {
public:
    struct Recorded {
        AgentEventType type;
        SessionInfo session;
        int locksHeld;  // registered critical sections the reporting thread held
    };

    MonitorTestAgent() : m_stopEvent(win::CreateEventW(nullptr, win::FALSE, win::FALSE, nullptr)) { SetInstance(this); }
    ~MonitorTestAgent() override {
        SetInstance(nullptr);
        win::CloseHandle(m_stopEvent);
    }

    int GetRunState() const override { return runState.load(); }
    win::HANDLE GetStopEvent() const override { return m_stopEvent; }
    const CKSInstalledSenders& GetInstalledSenders() const override { return senders; }
    CKSString GetPublicAddress() const override { return publicAddress; }
    bool ProcessEvent(AgentEventType event, const SessionInfo* session, const CKSString*) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back({event, session ? *session : SessionInfo(), CKSCriticalSectionRegistry::Get().GetOwnedCount()});
        return true;
    }
    void SetProtocolSession(win::DWORD session, const CKSString& protocolName) override {
        CKSTSManager::SetProtocolSession(session, protocolName);
    }
    bool LookupCachedSession(win::DWORD session, SessionInfo& record) override {
        return CKSTSManager::LookupCachedSession(session, record);
    }
    bool UpdateCachedSession(win::DWORD session, const SessionInfo& record) override {
        return CKSTSManager::UpdateCachedSession(session, record);
    }

    // The agent's stop as the monitors see it: stopping, then the stop event signalled once.
    void Stop() {
        runState = kStopping;
        win::SetEvent(m_stopEvent);
    }

    std::vector<Recorded> Take() {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<Recorded> events;
        events.swap(m_events);
        return events;
    }

    std::atomic<int> runState{kRunning};
    CKSInstalledSenders senders;
    CKSString publicAddress;

private:
    win::HANDLE m_stopEvent;
    std::mutex m_lock;
    std::vector<Recorded> m_events;
};

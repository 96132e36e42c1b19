// What the monitors use of the agent core: its run state, its stop event, its installed senders,
// its public address, its event processing and its session cache (read and written back). The agent core provides it
// (MonitorAgentOf) and makes it the process-wide instance while its monitors exist; a monitor
// thread started without one does nothing. The monitors link nothing of the core through it.
#pragma once
#include "agent/core/SessionInfo.h"
#include "platform/rt/WinTypes.h"
#include "shared/broker/records/AgentEventType.h"
#include "shared/broker/records/KSInstalledSenders.h"
#include "shared/foundation/KSString.h"

class MonitorAgent {
public:
    // The agent's run states.
    static constexpr int kRunning = 0;
    static constexpr int kStopping = 1;
    static constexpr int kStopped = 2;

    virtual ~MonitorAgent() = default;

    virtual int GetRunState() const = 0;
    // Auto-reset, signalled once by the agent's stop.
    virtual win::HANDLE GetStopEvent() const = 0;
    // Filled at initialisation, before any monitor starts; read-only afterwards.
    virtual const CKSInstalledSenders& GetInstalledSenders() const = 0;
    // PUBLIC_ADDRESS of the broker's reply to the registration; empty until one carried it.
    virtual CKSString GetPublicAddress() const = 0;
    // Queues the broker notifications of one event and returns at once. No broker address: every
    // registered broker.
    virtual bool ProcessEvent(AgentEventType event, const SessionInfo* session, const CKSString* brokerAddress) = 0;
    // The session cache's protocol mark and record copy (CKSTSManager), under the cache's lock.
    virtual void SetProtocolSession(win::DWORD session, const CKSString& protocolName) = 0;
    virtual bool LookupCachedSession(win::DWORD session, SessionInfo& record) = 0;
    // Writes the record back; changes nothing when the session is not cached.
    virtual bool UpdateCachedSession(win::DWORD session, const SessionInfo& record) = 0;

    // The process-wide agent, or null.
    static MonitorAgent* Instance();
    static void SetInstance(MonitorAgent* agent);
};

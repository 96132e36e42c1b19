// The base of the display-protocol monitors: one poll at a time, under the lock of the monitor's
// context, and the common steps by which a monitor reports a remote connect or disconnect.
#pragma once
#include "agent/core/SessionInfo.h"
#include "platform/rt/WinTypes.h"
#include "shared/broker/records/AgentEventType.h"
#include "shared/foundation/KSString.h"

#include <vector>

class Monitor {
public:
    Monitor() = default;
    virtual ~Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // Decides whether the monitor is installed; the result is recorded in the installed flag.
    virtual bool Start();
    virtual bool Stop();
    // One poll.
    virtual bool Check();
    virtual bool IsInstalled();

    // One event a check found: the event and its copy of the session's cached record.
    struct Event {
        AgentEventType type;
        SessionInfo session;
    };
    // The events found since the last call, in order. A check only collects them; the framework
    // hands them to the agent once the context's lock is left, so no lock is held while the agent
    // takes them.
    std::vector<Event> TakeEvents();

protected:
    // The physical console's session; 0, after the warning, when none is attached.
    static win::DWORD ConsoleSession(const char16_t* detachedWarning = u"Physical console session is not attached");
    // A copy of the session's cached record; an empty record when it is not cached.
    static SessionInfo CachedSession(win::DWORD session);
    // Marks the session with the protocol name, copies its cached record and reports it.
    void Report(win::DWORD session, const CKSString& protocolName, AgentEventType event);
    // Reports a record the monitor prepared.
    void Queue(AgentEventType event, const SessionInfo& session);

    bool m_installed = false;

private:
    std::vector<Event> m_events;  // under the context's lock, as the check that adds them
};

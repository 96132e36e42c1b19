// One connection being processed by the client on its own thread; held through std::shared_ptr.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/broker/transport/KSCallCut.h"
#include "shared/foundation/KSString.h"

#include <cstdint>
#include <memory>

class IKSRemoteViewer;

class CKSThreadContext {
public:
    // m_state values; running and processing count as active.
    static constexpr std::int32_t STATE_NEW = 0;
    static constexpr std::int32_t STATE_ERROR = 1;
    static constexpr std::int32_t STATE_RUNNING = 2;
    static constexpr std::int32_t STATE_PROCESSING = 3;
    static constexpr std::int32_t STATE_RESTARTING = 4;
    static constexpr std::int32_t STATE_DONE = 5;

    bool IsActive() const { return m_state == STATE_RUNNING || m_state == STATE_PROCESSING; }

    CKSString m_sessionId;
    CKSString m_resourceId;
    std::int32_t m_type = 0;                   // the resource type: 0 desktop, 1 application
    win::HANDLE m_thread = nullptr;            // the connection thread, once it runs
    std::int32_t m_state = STATE_PROCESSING;
    CKSString m_statusText;                    // recorded with the last state change
    bool m_managedOrInvited = false;
    std::shared_ptr<IKSRemoteViewer> m_viewer; // empty until the viewer starts
    bool m_stopRequested = false;              // set before the viewer is told to stop
    bool m_abandoned = false;                  // set before the viewer is told to stop waiting
    // Cuts the thread's broker calls; shared with the thread, which may outlive the list entry.
    std::shared_ptr<CKSCallCut> m_callCut = std::make_shared<CKSCallCut>();
};

// A change of the listener port asked for over the listener itself: the request that asks for
// it gets its reply on the old port, and only then is the agent restarted, on a thread of its
// own (a restart on a pool worker would stop the listener under the request being served).
// Connections other workers serve keep their own reference to the old server record.
#include "agent/core/KSAgent.h"

#include "agent/core/KSAgentEntry.h"
#include "agent/core/settings/DesktopSettingsBlock.h"
#include "agent/core/settings/KSDesktopSettings.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "agent/rpc/AbyssServer.h"
#include "platform/process/Thread.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "shared/foundation/KSCriticalSectionRegistry.h"
#include "shared/logging/Log.h"

#include <atomic>
#include <mutex>

using namespace win;

namespace {

// Set on the worker whose request asked for a restart, until its connection has ended.
thread_local bool t_restartAfterReply = false;

}  // namespace

void CKSAgent::ChangeRpcPort(WORD port) {
    {
        std::lock_guard<std::mutex> hold(m_settingsReadLock);
        GetSettings().SetRpcPort(port);
    }
    if (const std::shared_ptr<KSAbyssServer> server = std::atomic_load(&m_pServer)) server->port = port;
    {
        // The lock that guards the settings object against Stop's reset of it.
        std::lock_guard<std::mutex> sessions(m_delayedEventsLock);
        if (m_pDesktopSettings && m_pDesktopSettings->GetBlock()) {
            CKSDesktopSettings::BlockLock lock(*m_pDesktopSettings, u"ChangeRpcPort");
            if (lock.Held()) m_pDesktopSettings->GetBlock()->rpcPort = port;
        }
    }
    t_restartAfterReply = true;
    // Not on a served connection: there is no reply to wait for.
    if (!kes::rpc::EndConnectionAfterReply()) RestartAfterReply();
}

void CKSAgent::RestartAfterReply() {
    if (!t_restartAfterReply) return;
    t_restartAfterReply = false;
    EnterThread();
    DWORD threadId = 0;
    HANDLE thread = CreateThread(nullptr, 0, &CKSAgent::_RestartThread, this, 0, &threadId);
    if (!thread) {
        kes::Log::Err(u"Unable to start the agent restart thread, error {}", GetLastError());
        LeaveThread();
        return;
    }
    CloseHandle(thread);
}

DWORD CKSAgent::_RestartThread(void* agent) {
    auto* self = static_cast<CKSAgent*>(agent);
    if (!self) return 1;
    // RestartAfterReply counted this thread before it started it.
    struct Leave {
        CKSAgent* agent;
        ~Leave() { agent->LeaveThread(); }
    } leave{self};
    const DWORD result = KSRunAgentEntry(u"CKSAgent::RestartThread exited abnormally! {}", [self] {
        std::lock_guard<std::mutex> one(self->m_restartLock);
        if (self->IsStopping()) return;
        kes::Log::Trc(u"Restarting agent on RPC port {}", self->ReadRpcPort());
        self->Restart();
    });
    if (result == 0) KSLeaveCriticalSections();
    return result;
}

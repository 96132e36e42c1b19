// The agent's entry point for events and their delivery to the brokers: one notification task
// per event and broker on the worker pool, or every broker on the calling thread.
#include "agent/core/KSAgent.h"

#include "agent/core/BrokerCommand.h"
#include "agent/core/KSAgentEntry.h"
#include "agent/core/NotificationTask.h"
#include "agent/core/RegisteredBrokerList.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "platform/rt/Clock.h"
#include "platform/sync/Sync.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/WinUser.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSHostAddress.h"
#include "shared/foundation/KSThreadPool.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string_view>
#include <vector>

using namespace win;

namespace {

// Tasks queued and not yet begun. The pool drops the jobs still queued when it stops, so the
// agent's destructor takes back what no worker began; a worker claims its task first, and one
// that finds it taken back leaves the agent alone.
struct QueuedTasks {
    std::mutex lock;
    std::set<NotificationTask*> tasks;
};
QueuedTasks& Queued() {
    static QueuedTasks queued;
    return queued;
}

bool Claim(NotificationTask* task) {
    QueuedTasks& queued = Queued();
    std::lock_guard<std::mutex> hold(queued.lock);
    return queued.tasks.erase(task) == 1;
}

bool IsUnregistration(std::int32_t code) { return code == AgentEventAgentStop || code == AgentEventSystemShutdown; }

std::u16string_view Text(const CKSString& text) { return std::u16string_view(static_cast<const WCHAR*>(text)); }

}  // namespace

bool CKSAgent::ProcessEvent(AgentEventType event, const SessionInfo* session, const WCHAR* broker) {
    kes::Log::Dig(u"Process event({}) for session {}", AgentEventName(event), session ? session->sessionId : 0u);
    if (event == AgentEventAgentStop) {
        m_bStopping = true;
        m_state.Wake();  // the listener takes no new connection from now on
    }
    else if (event == AgentEventIdleTime && m_hIdleCancelEvent)
        ResetEvent(m_hIdleCancelEvent);
    else if (event == AgentEventIdleTimeCancelled && m_hIdleCancelEvent)
        SetEvent(m_hIdleCancelEvent);

    std::vector<RegisteredBroker> targets;
    if (m_pRegisteredBrokers) {
        if (broker) {
            RegisteredBroker entry;
            if (m_pRegisteredBrokers->Find(CKSString(broker), entry)) targets.push_back(entry);
        } else {
            targets = m_pRegisteredBrokers->GetAll();
            // Only so many brokers are told: each one may hold a worker for its retry window.
            const std::size_t limit = m_pRegisteredBrokers->GetNotificationServerLimit();
            if (targets.size() > limit) {
                kes::Log::Dig(u"Notifying {} of {} registered brokers (MaxNotificationServers)", limit, targets.size());
                targets.resize(limit);
            }
        }
    }
    for (const RegisteredBroker& target : targets) {
        kes::Log::Dig(u"Sending notification({}) to broker({}), cluster({})", AgentEventName(event),
                      kes::Log::Obfuscate(target.address), kes::Log::Obfuscate(target.cluster));
        if (!QueueNotification(event, session, target)) kes::Log::Err(u"Unable to start notification thread");
    }
    return true;
}

bool CKSAgent::QueueNotification(AgentEventType event, const SessionInfo* session, const RegisteredBroker& target) {
    if (!m_pTaskQueue) return false;
    auto* task = new (std::nothrow) NotificationTask{session ? *session : SessionInfo{}, event, target, this};
    if (!task) return false;
    // Counted from here, so that the stop's wait for unregistrations and the destructor's wait
    // see a task that no worker has begun yet.
    const bool unregistration = IsUnregistration(event);
    {
        // Once the destructor has taken the tasks back, the stopped pool would never run one.
        QueuedTasks& queued = Queued();
        std::lock_guard<std::mutex> hold(queued.lock);
        if (m_bNotificationsClosed) {
            delete task;
            return false;
        }
        queued.tasks.insert(task);
        if (unregistration) ++m_nPendingUnregister;
        EnterThread();
    }
    if (m_pTaskQueue->QueueJob(&CKSAgent::SessionNotificationThread, task) == 0) return true;
    if (Claim(task)) {
        delete task;
        if (unregistration) EndUnregistration();
        LeaveThread();
    }
    return false;
}

void CKSAgent::ReclaimNotificationTasks() {
    std::vector<NotificationTask*> mine;
    {
        QueuedTasks& queued = Queued();
        std::lock_guard<std::mutex> hold(queued.lock);
        m_bNotificationsClosed = true;
        for (auto at = queued.tasks.begin(); at != queued.tasks.end();) {
            if ((*at)->agent == this) {
                mine.push_back(*at);
                at = queued.tasks.erase(at);
            } else {
                ++at;
            }
        }
    }
    for (NotificationTask* task : mine) {
        if (IsUnregistration(task->code)) EndUnregistration();
        delete task;
        LeaveThread();
    }
}

void CKSAgent::EndUnregistration() {
    const std::int32_t left = --m_nPendingUnregister;
    if (left == 0) {
        if (m_hUnregisterEvent) SetEvent(m_hUnregisterEvent);
        kes::Log::Dig(u"Signalled unregister event");
    } else {
        kes::Log::Dig(u"Dereferenced unregister event, count({})", left);
    }
}

bool CKSAgent::SendEventSync(AgentEventType event) {
    kes::Log::Dig(u"Send event({}) to brokers [sync]", AgentEventName(event));
    if (!m_pRegisteredBrokers) return true;
    const SessionInfo none{};
    for (const RegisteredBroker& target : m_pRegisteredBrokers->GetAll()) {
        kes::Log::Dig(u"Sending notification({}) to broker({}), cluster({}) [sync]", AgentEventName(event),
                      kes::Log::Obfuscate(target.address), kes::Log::Obfuscate(target.cluster));
        SendNotification(event, target, none);
    }
    return true;
}

void CKSAgent::SendNotification(std::int32_t code, const RegisteredBroker& target, const SessionInfo& session) {
    kes::TraceScope scope(u"SendNotification", true);
    const std::shared_ptr<BrokerCommand> command = BrokerCommand::Create(code, &session);

    std::shared_ptr<CKSBrokerCommunicator> communicator = GetCommunicator();
    if (!communicator || Text(communicator->GetAddress()) != Text(target.address))
        communicator = CreateBrokerCommunicator(target.address, false);

    bool delivered = false;
    if (communicator) {
        const CKSString resolved =
            m_pRegisteredBrokers ? m_pRegisteredBrokers->GetResolvedAddress(target.address) : CKSString();
        if (!resolved.IsEmpty() && KSIsIPv4Address(resolved) && !KSIsIPv4Address(target.address)) {
            // The name may no longer resolve: one attempt on it, then the address it had.
            delivered = ExecuteBrokerCommand(communicator, command);
            if (!delivered) {
                std::shared_ptr<CKSBrokerCommunicator> fallback = CreateBrokerCommunicator(resolved, false);
                if (fallback) communicator = std::move(fallback);
            }
        }
        if (!delivered) delivered = ExecuteBrokerCommandWithRetry(communicator, command);
    }
    const CKSString current = communicator ? communicator->GetAddress() : CKSString();
    if (delivered) kes::Log::Inf(u"Sent notification({}) to broker({})", AgentEventName(code), kes::Log::Obfuscate(current));

    if (communicator && Text(current) != Text(target.address) && ReadAutoDiscover()) RediscoverBroker();

    if (delivered && m_pRegisteredBrokers) {
        // Kept under the broker's own entry: after a fall-back the address reached is not one.
        const CKSString reached = communicator->GetResolvedAddress();
        CKSString cluster;
        {
            CKSAutoLock lock(communicator->GetLock());
            cluster = communicator->GetClusterId();
        }
        if (!reached.IsEmpty()) m_pRegisteredBrokers->SetResolvedAddress(target.address, reached);
        if (!cluster.IsEmpty()) m_pRegisteredBrokers->UpdateCluster(target.address, cluster);
    }

    // A pre-shutdown leaves the service loop running until the brokers have been told.
    if (IsUnregistration(code) && m_host.IsPreShutdownReceived())
        PostThreadMessageW(m_host.GetServiceThreadId(), WM_QUIT, 0, 0);
}

void CKSAgent::RediscoverBroker() {
    // Each discovery registers with every broker again: at most one per damping interval.
    {
        std::lock_guard<std::mutex> hold(m_rediscoveryLock);
        const ULONGLONG now = GetTickCount64();
        if (m_bRediscovered && now - m_lastRediscovery < kRediscoveryDampingMs) {
            kes::Log::Dig(u"Broker discovery ran {} ms ago, not again before {} ms", now - m_lastRediscovery,
                          kRediscoveryDampingMs);
            return;
        }
        m_bRediscovered = true;
        m_lastRediscovery = now;
    }
    DiscoverBroker(nullptr);
}

DWORD CKSAgent::SessionNotificationThread(void* argument) {
    auto* task = static_cast<NotificationTask*>(argument);
    // Taken back by the agent's destructor: nothing here may touch the agent.
    if (!task || !Claim(task)) return 1;
    std::unique_ptr<NotificationTask> owned(task);
    CKSAgent* agent = task->agent;
    if (!agent) {
        kes::Log::Err(u"CKSAgent: unable to get agent pointer");
        return 1;
    }
    // The counts taken when the task was queued are given back on every path, so that neither
    // the stop's wait nor the destructor's waits for a task that ended in an exception.
    struct Counted {
        CKSAgent& agent;
        bool unregistration;
        ~Counted() {
            if (unregistration) agent.EndUnregistration();
            agent.LeaveThread();
        }
    } counted{*agent, IsUnregistration(task->code)};
    return KSRunAgentEntry(u"CKSAgent::SessionNotificationThread exited abnormally: {}",
                           [&] { agent->SendNotification(task->code, task->target, task->session); });
}

WORD CKSAgent::ReadRpcPort() {
    std::lock_guard<std::mutex> hold(m_settingsReadLock);
    return GetSettings().GetRpcPort();
}

bool CKSAgent::ReadAutoDiscover() {
    std::lock_guard<std::mutex> hold(m_settingsReadLock);
    return GetSettings().GetAutoDiscover();
}

CKSString CKSAgent::GetPublicAddress() {
    std::lock_guard<std::mutex> hold(m_publicAddressLock);
    return m_publicAddress;
}

void CKSAgent::SetPublicAddress(const CKSString& address) {
    std::lock_guard<std::mutex> hold(m_publicAddressLock);
    m_publicAddress = address;
}

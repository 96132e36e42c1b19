/*
 * Runs the checks of one monitor, both from a thread of its own and from calls to Poll on other
 * threads. Either way CheckLocked runs the check and takes its events under the context's lock,
 * and Deliver hands them to the agent once the lock is released. ThreadProc wraps Run, which polls
 * until the agent stops, and turns a failed check into a log line and an exit code. The thread
 * must have ended before the context is destroyed, as neither Reset nor the destructor waits for
 * it.
 */
#include "agent/monitors/MonitorContext.h"

#include "agent/core/seh/SEexception.h"
#include "agent/core/seh/SETranslator.h"
#include "agent/monitors/MonitorAgent.h"
#include "platform/process/Thread.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Wait.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSCriticalSectionRegistry.h"
#include "shared/logging/Log.h"

#include <exception>

using win::DWORD;

namespace {

// One check under the context's lock; the events it found.
std::vector<Monitor::Event> CheckLocked(MonitorContext& context) {
    CKSAutoLock guard(&context.lock);
    if (!context.monitor || !context.monitor->IsInstalled()) return {};
    // The result of the check is not looked at; the events it queued are taken in the same hold of
    // the lock, so another poller cannot take them in between.
    context.monitor->Check();
    return context.monitor->TakeEvents();
}

// The agent only queues the notifications, but it is still called with no lock held.
void Deliver(const std::vector<Monitor::Event>& events) {
    if (events.empty()) return;
    MonitorAgent* agent = MonitorAgent::Instance();
    if (!agent) return;
    for (const Monitor::Event& e : events) agent->ProcessEvent(e.type, &e.session, nullptr);
}

}  // namespace

MonitorContext::MonitorContext(const CKSString& name, std::shared_ptr<Monitor> monitor)
    : monitor(std::move(monitor)), name(name) {
    KSInitializeCriticalSection(&lock);
}

MonitorContext::~MonitorContext() {
    // The monitor is released while the lock still exists. Closing the handle does not end a
    // thread.
    Reset();
    KSDeleteCriticalSection(&lock);
}

bool MonitorContext::StartThread() {
    if (!monitor || !monitor->IsInstalled()) return false;
    if (started) return true;
    started = true;
    thread = win::CreateThread(nullptr, 0, &MonitorContext::ThreadProc, this, 0, nullptr);
    if (!thread) {
        kes::Log::Err(u"Unable to start {} monitor thread, error {}", name, win::GetLastError());
        return false;
    }
    return true;
}

DWORD MonitorContext::ThreadProc(win::LPVOID parameter) {
    auto* context = static_cast<MonitorContext*>(parameter);
    if (!context) return 0;
    // The translator turns a fault in a check into an SEexception, so it must be in place before
    // the checks run.
    InstallSETranslator();
    try {
        kes::Log::Trc(u"Monitor({}): enter", context->name);
        if (!MonitorAgent::Instance()) return 0;
        context->Run();
        kes::Log::Trc(u"Monitor({}): exit", context->name);
        return 0;
    } catch (const SEexception& e) {
        kes::Log::Err(u"'{}' thread exited abnormally! {}", context->name, e.message);
    } catch (const std::exception& e) {
        kes::Log::Err(u"'{}' thread exited abnormally! {}", context->name, win::Utf8ToUtf16(e.what()));
    }
    // A check that failed inside the context's lock (or any other registered lock) gives it back.
    KSLeaveCriticalSections();
    return 1;
}

void MonitorContext::Poll() { Deliver(CheckLocked(*this)); }

void MonitorContext::Run() {
    MonitorAgent* agent = MonitorAgent::Instance();
    if (!agent) return;
    while (agent->GetRunState() != MonitorAgent::kStopping && agent->GetRunState() != MonitorAgent::kStopped) {
        // Polling comes before the wait, so the first check runs at once and the next one an
        // interval later.
        Poll();
        // Only a time-out goes on: the stop event, or a wait that fails, ends the loop.
        if (win::WaitForSingleObject(agent->GetStopEvent(), interval) != win::WAIT_TIMEOUT) break;
    }
}

bool MonitorContext::SetMonitor(const CKSString& newName, std::shared_ptr<Monitor> newMonitor) {
    name = newName;
    monitor = std::move(newMonitor);
    if (monitor) monitor->Start();
    return true;
}

void MonitorContext::Reset() {
    if (thread) {
        win::CloseHandle(thread);
        thread = nullptr;
    }
    monitor.reset();
}

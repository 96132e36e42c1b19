/*
 * Owns the monitor contexts and passes thread starts and polls on to each in list order. Each
 * thread holds a plain pointer to its context, so Clear frees the contexts only after the threads
 * have ended.
 */
#include "agent/monitors/MonitorList.h"

#include "platform/sync/Wait.h"
#include "shared/logging/Log.h"

namespace {
// Every check is bounded by its own time-outs, so a thread that takes this long is worth a line.
constexpr win::DWORD kSlowThreadEnd = 30000;
}  // namespace

MonitorList::~MonitorList() { Clear(); }

void MonitorList::Add(const CKSString& name, std::shared_ptr<Monitor> monitor) {
    auto context = std::make_unique<MonitorContext>(name, std::move(monitor));
    if (context->monitor) context->monitor->Start();
    contexts.push_back(std::move(context));
}

void MonitorList::StartThreads() {
    for (auto& context : contexts) context->StartThread();
}

void MonitorList::PollAll() {
    for (auto& context : contexts) context->Poll();
}

void MonitorList::Clear() {
    for (auto& context : contexts) {
        // A context without a thread has nothing to wait for; it is freed with the list below.
        if (!context->thread) continue;
        if (win::WaitForSingleObject(context->thread, kSlowThreadEnd) == win::WAIT_TIMEOUT) {
            kes::Log::Wrn(u"Monitor({}): thread still running after {} ms, waiting for it to end", context->name,
                          kSlowThreadEnd);
            // This wait has no limit, because a thread still in its check goes on using the
            // context.
            win::WaitForSingleObject(context->thread, win::INFINITE);
        }
        context->Reset();
    }
    contexts.clear();
}

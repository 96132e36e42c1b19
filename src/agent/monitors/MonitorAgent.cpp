/*
 * Publishes the process-wide agent pointer; release and acquire let readers see what was written
 * before SetInstance.
 */
#include "agent/monitors/MonitorAgent.h"

#include <atomic>

namespace {
std::atomic<MonitorAgent*> s_instance{nullptr};
}  // namespace

MonitorAgent* MonitorAgent::Instance() { return s_instance.load(std::memory_order_acquire); }

void MonitorAgent::SetInstance(MonitorAgent* agent) { s_instance.store(agent, std::memory_order_release); }

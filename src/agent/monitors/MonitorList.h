// The agent's monitors in the order they were added. Filled and emptied only by the agent's start
// and stop; walked by the thread start and by the session-change polls.
#pragma once
#include "agent/monitors/MonitorContext.h"

#include <list>
#include <memory>

class MonitorList {
public:
    MonitorList() = default;
    ~MonitorList();
    MonitorList(const MonitorList&) = delete;
    MonitorList& operator=(const MonitorList&) = delete;

    // Starts the monitor (it records whether it is installed) and appends its context.
    void Add(const CKSString& name, std::shared_ptr<Monitor> monitor);
    void StartThreads();
    // One check of every installed monitor, each under its own lock, in list order.
    void PollAll();
    // Waits for every monitor thread to end, then frees the monitors and their contexts. Call it
    // only once the agent is stopping and its stop event is signalled.
    void Clear();

    // Contexts stay where they are: their threads hold them.
    std::list<std::unique_ptr<MonitorContext>> contexts;
};

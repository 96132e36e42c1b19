// The record of one monitor in the agent's monitor list: the monitor, its name, its thread and
// the lock that serialises its checks between that thread and the agent's session-change polls.
#pragma once
#include "agent/monitors/Monitor.h"
#include "platform/sync/CriticalSection.h"
#include "shared/foundation/KSString.h"

#include <memory>

class MonitorContext {
public:
    MonitorContext(const CKSString& name, std::shared_ptr<Monitor> monitor);
    ~MonitorContext();
    MonitorContext(const MonitorContext&) = delete;
    MonitorContext& operator=(const MonitorContext&) = delete;

    // False without an installed monitor; true at once when already started. A thread that
    // cannot be made is logged and never tried again.
    bool StartThread();
    // The thread entry: 0 after a normal end, 1 after an exception.
    static win::DWORD ThreadProc(win::LPVOID context);
    // One check of the installed monitor under the lock; its events then go to the agent.
    void Poll();
    // The thread's loop, without the translator and the exception handler.
    void Run();
    bool SetMonitor(const CKSString& name, std::shared_ptr<Monitor> monitor);
    // Closes the thread handle and releases the monitor.
    void Reset();

    std::shared_ptr<Monitor> monitor;
    CKSString name;
    bool started = false;
    win::HANDLE thread = nullptr;
    win::DWORD interval = 5000;
    win::CRITICAL_SECTION lock;  // registered, so that a thread ended by an exception can leave it
};

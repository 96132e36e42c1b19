// Holds the place of a protocol's monitor that this agent does not have yet: it is never
// installed, so it gets no thread and no poll.
#pragma once
#include "agent/monitors/Monitor.h"

class AbsentMonitor : public Monitor {
public:
    bool Start() override;
};

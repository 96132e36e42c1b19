// The agent's monitors as its start makes them.
#pragma once
#include "agent/monitors/MonitorList.h"
#include "shared/broker/records/KSInstalledSenders.h"

// Adds, in this order, "PCoIP", "RGS", "TGX", "DCV" and "NX", then one "CCCraft" per installed
// CCCraft sender. Each start runs here, on the calling thread; the threads are not started.
void AddAgentMonitors(MonitorList& list, const CKSInstalledSenders& senders);
// One "CCCraft" monitor per CCCraft record, in list order.
void AddCCCraftMonitors(MonitorList& list, const CKSInstalledSenders& senders);

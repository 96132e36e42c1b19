// The agent's monitors as its start makes them.
#pragma once
#include "agent/monitors/MonitorList.h"
#include "shared/broker/records/KSInstalledSenders.h"

// The agent's start adds them in three steps, each start running on its thread:
//
//   AddAgentMonitors(list);                  // "PCoIP", "RGS", "TGX", "DCV", "NX"
//   AddCCCraftMonitors(list, senders);       // one "CCCraft" per installed CCCraft sender
//   list.StartThreads();

void AddAgentMonitors(MonitorList& list);
// One "CCCraft" monitor per CCCraft record, in list order.
void AddCCCraftMonitors(MonitorList& list, const CKSInstalledSenders& senders);

/*
 * Fills a monitor list in two steps: a fixed set with one monitor per protocol, then one monitor
 * for each CCCraft record among the installed senders.
 */
#include "agent/monitors/AgentMonitors.h"

#include "agent/monitors/AbsentMonitor.h"
#include "agent/monitors/MonitorCCCraft.h"
#include "agent/monitors/MonitorDCVUsingAPI.h"
#include "agent/monitors/MonitorNX.h"
#include "agent/monitors/MonitorPCoIP.h"
#include "agent/monitors/MonitorRGSUsingEventLog.h"
#include "agent/monitors/MonitorTGX.h"

#include <memory>

void AddAgentMonitors(MonitorList& list) {
    list.Add(u"PCoIP", std::make_shared<MonitorPCoIP>());
    list.Add(u"RGS", std::make_shared<MonitorRGSUsingEventLog>());
    list.Add(u"TGX", std::make_shared<MonitorTGX>());
    list.Add(u"DCV", std::make_shared<MonitorDCVUsingAPI>());
    list.Add(u"NX", std::make_shared<MonitorNX>());
}

void AddCCCraftMonitors(MonitorList& list, const CKSInstalledSenders& senders) {
    for (const KSSENDERINFO& sender : senders) {
        // Records of other protocols are passed over. Two CCCraft records give two monitors under
        // the same list name, told apart by their protocolName and configFile.
        if (sender.protocol == SENDER_CCCRAFT)
            list.Add(u"CCCraft", std::make_shared<MonitorCCCraft>(sender.protocolName, sender.configFile));
    }
}

#include "agent/core/RpcMethods.h"

#include "agent/core/RpcAgentLogMethods.h"
#include "agent/core/RpcServerMethods.h"

RpcMethodTable& GetRpcMethodTable() {
    static RpcMethodTable* const table = [] {
        auto* made = new RpcMethodTable;  // lives for the process: handlers may run until exit
        // In the order of the method list; the methods of the other areas join as they are built.
        made->SetAt("Agent.PortCheck", &RpcAgentPortCheck);
        made->SetAt("Agent.Version", &RpcAgentVersion);
        made->SetAt("Agent.Upgrade", &RpcAgentUpgrade);
        made->SetAt("Agent.Log.Get", &RpcAgentLogGet);
        made->SetAt("Agent.Log", &RpcAgentLog);
        made->SetAt("Agent.Stats", &RpcAgentStats);
        made->SetAt("Server.Information", &RpcServerInformation);
        made->SetAt("Server.Shutdown", &RpcServerShutdown);
        made->SetAt("Server.Status", &RpcServerStatus);
        made->SetAt("Server.WakeOnLan", &RpcServerWakeOnLan);
        made->SetAt("Server.JoinDomain", &RpcServerJoinDomain);
        return made;
    }();
    return *table;
}

void RegisterRpcMethods(xmlrpc_registry* registry, CKSAgent* agent) {
    RegisterRpcMethodTable(GetRpcMethodTable(), registry, agent);
}

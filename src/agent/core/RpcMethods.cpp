/*
 * Ties the XML-RPC method names to the functions that answer them. RegisterRpcMethods passes the
 * table from GetRpcMethodTable, together with the agent, to RegisterRpcMethodTable. The name
 * strings are what a caller sends, so changing one breaks its callers even though the code still
 * compiles.
 */
#include "agent/core/RpcMethods.h"

#include "agent/core/RpcAgentConfigMethods.h"
#include "agent/core/RpcSenderMethods.h"
#include "agent/core/RpcServerConfigMethods.h"
#include "agent/core/RpcAgentLogMethods.h"
#include "agent/core/RpcServerMethods.h"
#include "agent/core/RpcTSMethods.h"

RpcMethodTable& GetRpcMethodTable() {
    // The lambda runs once, under the lock C++ puts around the initialization of a local static,
    // so threads that arrive together wait and then see the finished table. If it throws, the
    // static stays unset and the next call builds again.
    static RpcMethodTable* const table = [] {
        auto* made = new RpcMethodTable;  // lives for the process: handlers may run until exit
        // In the order of the method list; the methods of the other areas join as they are built.
        made->SetAt("Sender.Start", &RpcSenderStart);
        made->SetAt("Sender.Stop", &RpcSenderStop);
        made->SetAt("Agent.Register", &RpcAgentRegister);
        made->SetAt("Agent.Connect", &RpcAgentConnect);
        made->SetAt("Agent.Config.Set", &RpcAgentConfigSet);
        made->SetAt("Agent.Config.Get", &RpcAgentConfigGet);
        made->SetAt("Agent.SessionNotification", &RpcAgentSessionNotification);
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
        made->SetAt("Server.Config.Set", &RpcServerConfigSet);
        made->SetAt("Server.Config.Get", &RpcServerConfigGet);
        made->SetAt("Server.JoinDomain", &RpcServerJoinDomain);
        made->SetAt("TS.Desktop.Lock", &RpcTSDesktopLock);
        made->SetAt("TS.Desktop.Login", &RpcTSDesktopLogin);
        made->SetAt("TS.Desktop.Logout", &RpcTSDesktopLogout);
        made->SetAt("TS.Desktop.Unlock", &RpcTSDesktopUnlock);
        made->SetAt("TS.Session.Disconnect", &RpcTSSessionDisconnect);
        made->SetAt("TS.Session.Lock", &RpcTSSessionLock);
        made->SetAt("TS.Session.Logoff", &RpcTSSessionLogoff);
        made->SetAt("TS.Session.SendMessage", &RpcTSSessionSendMessage);
        made->SetAt("TS.Session.Status", &RpcTSSessionStatus);
        made->SetAt("TS.Sessions.List", &RpcTSSessionsList);
        made->SetAt("TS.Shutdown", &RpcTSShutdown);
        made->SetAt("TS.UserConfig.Set", &RpcTSUserConfigSet);
        return made;
    }();
    // Callers share this one object and must not delete it. The static's lock covers only the
    // building, so a later SetAt would need its own locking.
    return *table;
}

void RegisterRpcMethods(xmlrpc_registry* registry, CKSAgent* agent) {
    // The handlers get the agent back as a void pointer and cast it to CKSAgent, as RpcSenderStart
    // does, so exactly this pointer type must go in.
    RegisterRpcMethodTable(GetRpcMethodTable(), registry, agent);
}

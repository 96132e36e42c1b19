// The agent's table of XML-RPC methods and its registration with the registry of "/RPC2".
#pragma once
#include "agent/rpc/RpcMethodTable.h"

class CKSAgent;

// The table, built on the first call (thread-safe) and kept for the process.
RpcMethodTable& GetRpcMethodTable();
// Registers every method of the table with the registry, the agent as each one's user data.
void RegisterRpcMethods(xmlrpc_registry* registry, CKSAgent* agent);

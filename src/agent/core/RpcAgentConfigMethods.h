// The broker's methods on the agent's own configuration and registration: "Agent.Config.Get",
// "Agent.Config.Set", "Agent.Connect", "Agent.Register", and the session program's
// "Agent.SessionNotification". Each is an XML-RPC method of the agent's registry; the user data
// is the agent.
#pragma once
#include "platform/rt/WinTypes.h"

#include <xmlrpc-c/base.h>

xmlrpc_value* RpcAgentConfigGet(xmlrpc_env* env, xmlrpc_value* params, void* agent);
xmlrpc_value* RpcAgentConfigSet(xmlrpc_env* env, xmlrpc_value* params, void* agent);
xmlrpc_value* RpcAgentConnect(xmlrpc_env* env, xmlrpc_value* params, void* agent);
xmlrpc_value* RpcAgentRegister(xmlrpc_env* env, xmlrpc_value* params, void* agent);
xmlrpc_value* RpcAgentSessionNotification(xmlrpc_env* env, xmlrpc_value* params, void* agent);

// Whether a BROKER_ADDRESS names exactly one host the way the broker list stores it: not empty,
// at most 255 characters, no ',' (the list's separator), no blank and no control character.
bool IsSingleBrokerAddress(const win::WCHAR* address);

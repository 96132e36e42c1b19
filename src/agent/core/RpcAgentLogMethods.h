// The broker's methods that look after the agent itself: "Agent.Log", "Agent.Log.Get",
// "Agent.PortCheck", "Agent.Stats", "Agent.Upgrade" and "Agent.Version". Each is an XML-RPC
// method of the agent's registry; the user data is the agent.
#pragma once
#include <xmlrpc-c/base.h>

#include <cstddef>

xmlrpc_value* RpcAgentLog(xmlrpc_env* env, xmlrpc_value* params, void* agent);
xmlrpc_value* RpcAgentLogGet(xmlrpc_env* env, xmlrpc_value* params, void* agent);
xmlrpc_value* RpcAgentPortCheck(xmlrpc_env* env, xmlrpc_value* params, void* agent);
xmlrpc_value* RpcAgentStats(xmlrpc_env* env, xmlrpc_value* params, void* agent);
xmlrpc_value* RpcAgentUpgrade(xmlrpc_env* env, xmlrpc_value* params, void* agent);
xmlrpc_value* RpcAgentVersion(xmlrpc_env* env, xmlrpc_value* params, void* agent);

// The most of the log's end that "Agent.Log.Get" sends, and the buffer its compression gets.
inline constexpr std::size_t KS_LOG_GET_MAX_BYTES = 5242880;
constexpr std::size_t LogGetCompressedBound(std::size_t n) { return n + n * 10 / 100 + 12; }

// The broker's methods on the desktop machine as a whole: "Server.Information",
// "Server.Status", "Server.Shutdown", "Server.JoinDomain" and "Server.WakeOnLan". Each is an
// XML-RPC method of the agent's registry; the user data is the agent.
#pragma once
#include <xmlrpc-c/base.h>

#include <cstdint>

xmlrpc_value* RpcServerInformation(xmlrpc_env* env, xmlrpc_value* params, void* agent);
xmlrpc_value* RpcServerStatus(xmlrpc_env* env, xmlrpc_value* params, void* agent);
xmlrpc_value* RpcServerShutdown(xmlrpc_env* env, xmlrpc_value* params, void* agent);
xmlrpc_value* RpcServerJoinDomain(xmlrpc_env* env, xmlrpc_value* params, void* agent);
xmlrpc_value* RpcServerWakeOnLan(xmlrpc_env* env, xmlrpc_value* params, void* agent);

// The ExitWindowsEx flags of a "Server.Shutdown" request.
std::uint32_t ServerShutdownFlags(bool restart, bool force, bool powerOff);

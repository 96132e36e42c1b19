// The broker's terminal-services methods: signing on, unlocking, locking and logging off the
// console through the credential-provider channel ("TS.Desktop."), acting on one session by its
// id ("TS.Session."), listing the sessions, shutting the machine down and one per-user setting.
// Each is an XML-RPC method of the agent's registry; the user data is the agent.
#pragma once
#include "platform/rt/WinTypes.h"

#include <xmlrpc-c/base.h>

#include <cstdint>

xmlrpc_value* RpcTSDesktopLock(xmlrpc_env* env, xmlrpc_value* params, void* agent);
xmlrpc_value* RpcTSDesktopLogin(xmlrpc_env* env, xmlrpc_value* params, void* agent);
xmlrpc_value* RpcTSDesktopLogout(xmlrpc_env* env, xmlrpc_value* params, void* agent);
xmlrpc_value* RpcTSDesktopUnlock(xmlrpc_env* env, xmlrpc_value* params, void* agent);
xmlrpc_value* RpcTSSessionDisconnect(xmlrpc_env* env, xmlrpc_value* params, void* agent);
xmlrpc_value* RpcTSSessionLock(xmlrpc_env* env, xmlrpc_value* params, void* agent);
xmlrpc_value* RpcTSSessionLogoff(xmlrpc_env* env, xmlrpc_value* params, void* agent);
xmlrpc_value* RpcTSSessionSendMessage(xmlrpc_env* env, xmlrpc_value* params, void* agent);
xmlrpc_value* RpcTSSessionStatus(xmlrpc_env* env, xmlrpc_value* params, void* agent);
xmlrpc_value* RpcTSSessionsList(xmlrpc_env* env, xmlrpc_value* params, void* agent);
xmlrpc_value* RpcTSShutdown(xmlrpc_env* env, xmlrpc_value* params, void* agent);
xmlrpc_value* RpcTSUserConfigSet(xmlrpc_env* env, xmlrpc_value* params, void* agent);

// The state to report for the active console session while it is locked: the given one while
// a display-protocol client holds an established connection, else 4 (DISCONNECTED).
int IsLockedConsoleDisconnected(int state, win::DWORD session);
// The name of a message-box answer ("OK" ... "ASYNC"), "UNKNOWN" for any other.
const win::WCHAR* MessageResponseName(int response);
// The shutdown flag of an exact kind name ("LOGOFF" ... "FASTREBOOT"), -1 for any other text.
int ShutdownKindName(const win::WCHAR* kind);
// The name of a session's connect state ("ACTIVE" ... "INIT"), "UNKNOWN" for any other.
const win::WCHAR* SessionStateName(int state);

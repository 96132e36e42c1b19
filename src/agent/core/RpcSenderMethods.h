// The broker's methods for the display-protocol senders: "Sender.Start" makes sure a DCV session
// exists for the user (or applies the permissions the broker sends to an existing one) and
// answers the DCV web port; "Sender.Stop" closes a DCV session. Other session types are answered
// without anything being run. The user data is the agent.
#pragma once
#include "shared/foundation/SystemCommand.h"

#include <xmlrpc-c/base.h>

#include <string>

xmlrpc_value* RpcSenderStart(xmlrpc_env* env, xmlrpc_value* params, void* agent);
xmlrpc_value* RpcSenderStop(xmlrpc_env* env, xmlrpc_value* params, void* agent);

// The bytes of a base64 value, or of a string value that holds Base64; empty for anything else,
// for an undecodable text and for null.
std::string RpcValueGetBinary(xmlrpc_value* value);
// Runs one command through the process-wide command runner.
SystemCommand::Result ExecuteSystemCommand(const SystemCommand::Command& command);
// Whether a dcv list-sessions output shows the whole session name: bounded on each side by the
// text's edge or by a character that cannot be in a session name.
bool DcvListShowsSession(const CKSString& output, const CKSString& sessionName);

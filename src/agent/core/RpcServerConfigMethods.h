// The broker's configuration methods of the desktop machine: "Server.Config.Get" lists the
// printers the desktop knows; "Server.Config.Set" applies one batch of per-user desktop
// settings, the time zone, registry values, local accounts, group members and a user's CPU-load
// thresholds. Each is an XML-RPC method of the agent's registry; the user data is the agent.
#pragma once
#include "agent/core/settings/DesktopSettingsBlock.h"
#include "platform/rt/WinTypes.h"
#include "shared/broker/rpc/KSRpcArgsArray.h"
#include "shared/foundation/KSString.h"

#include <xmlrpc-c/base.h>

#include <cstdint>

xmlrpc_value* RpcServerConfigGet(xmlrpc_env* env, xmlrpc_value* params, void* agent);
xmlrpc_value* RpcServerConfigSet(xmlrpc_env* env, xmlrpc_value* params, void* agent);

// Fills up to 16 printer slots, the default printer's name (a slot's size) and the count from
// a PRINTER_LIST array. False when an entry is no struct or a name is longer than 511
// characters, with the code and text; the slots filled before stay valid.
bool ParsePrinterList(CKSRpcArgsArray& list, win::WCHAR (*slots)[KS_DESKTOP_SETTINGS_PRINTER_CHARS],
                      win::WCHAR* defaultPrinter, win::WORD* count, std::int32_t* errorCode, CKSString* errorText);

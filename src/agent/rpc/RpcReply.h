// The reply struct every agent method answers with (ERROR, and ERROR_TEXT when not empty), its
// builders with their "Response" log lines, and the reply trace.
#pragma once
#include "platform/rt/WinTypes.h"

#include <xmlrpc-c/base.h>

#include <cstdint>

// The agent's string-table entries that replies use.
constexpr unsigned KS_IDS_NO_PARAMETER = 2;        // "No parameter specified"
constexpr unsigned KS_IDS_INVALID_PORT = 3;        // "The port number specified is invalid."
constexpr unsigned KS_IDS_INVALID_PARAMETERS = 4;  // "Invalid parameters"
constexpr unsigned KS_IDS_INVALID_PARAMETER_COUNT = 5;
constexpr unsigned KS_IDS_LOG_NOT_ENABLED = 12;
constexpr unsigned KS_IDS_PARAMETER_NOT_VALID = 13;  // "\"%s\" parameter is not valid"
constexpr unsigned KS_IDS_INSTALL_FAILED = 15;

// Each returns a new reply struct owned by the caller (a handler hands it to the registry).
// ERR line for a code other than 0, else TRC.
xmlrpc_value* MakeRpcError(std::int32_t code, const win::WCHAR* text);
// ERROR_TEXT is the string of that id when it loads and is not empty (id 0 never loads).
xmlrpc_value* MakeRpcResultF(std::int32_t code, unsigned stringId);
// printf-style wide format; with no format nothing is set but ERROR, and nothing logged.
xmlrpc_value* MakeRpcResultW(std::int32_t code, const win::WCHAR* format, ...);
// As MakeRpcResultW, but the line is always TRC: for a failure that is a result, not an error.
xmlrpc_value* MakeRpcResult(std::int32_t code, const win::WCHAR* format, ...);
// From a fault environment: its code and text when a fault occurred, else 0; then traced.
xmlrpc_value* MakeRpcResultArgs(const xmlrpc_env* env);

// Writes the reply to the log when DMP tracing is on (PASSWORD values starred) and returns it.
xmlrpc_value* LogRpcResponse(xmlrpc_value* value);

// Stars the string value that directly follows each "<name>PASSWORD</name>" (white space
// between allowed) of a serialised XML-RPC text, in place.
void MaskPasswordValues(char* text, std::size_t length);

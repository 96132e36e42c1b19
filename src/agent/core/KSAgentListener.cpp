// The agent's XML-RPC listener members. The listener itself (the HTTP server, its TLS channel
// and the method table) is not part of the agent yet: until it is, there is never a listening
// socket, so starting, stopping and freeing it have nothing to do.
#include "agent/core/KSAgent.h"

void CKSAgent::StartXmlRpcServices() {}

void CKSAgent::StopXmlRpcServices() {}

void CKSAgent::StopListener() {}

void CKSAgent::FreeServer() {}

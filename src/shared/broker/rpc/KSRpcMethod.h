// One broker call being serialised: its fault environment, the serialised call, the request
// and the endpoint that sends it. The call fills the fields itself.
#pragma once
#include <xmlrpc-c/base.h>

class CKSRpcArgs;
class CKSRpcCommunicator;

class CKSRpcMethod {
public:
    CKSRpcMethod();
    virtual ~CKSRpcMethod();  // frees the buffer and cleans the environment
    CKSRpcMethod(const CKSRpcMethod&) = delete;
    CKSRpcMethod& operator=(const CKSRpcMethod&) = delete;

    xmlrpc_env env;
    xmlrpc_mem_block* buffer = nullptr;
    CKSRpcArgs* request = nullptr;              // not owned
    CKSRpcCommunicator* communicator = nullptr;  // not owned
};

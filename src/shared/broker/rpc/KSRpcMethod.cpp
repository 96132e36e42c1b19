/*
 * Ties the fault environment to the object's lifetime and frees the buffer, if one was set, before
 * cleaning the environment.
 */
#include "shared/broker/rpc/KSRpcMethod.h"

CKSRpcMethod::CKSRpcMethod() { xmlrpc_env_init(&env); }

CKSRpcMethod::~CKSRpcMethod() {
    if (buffer) XMLRPC_MEMBLOCK_FREE(char, buffer);
    xmlrpc_env_clean(&env);
}

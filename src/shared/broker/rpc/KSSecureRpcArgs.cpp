/*
 * Adds the security token during construction; success must be read from the object.
 */
#include "shared/broker/rpc/KSSecureRpcArgs.h"

CKSSecureRpcArgs::CKSSecureRpcArgs(const char* peerAddress) : CKSRpcArgs() { AddSecurityToken(peerAddress); }

CKSSecureRpcArgs::~CKSSecureRpcArgs() = default;

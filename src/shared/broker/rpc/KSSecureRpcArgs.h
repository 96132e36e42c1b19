// A request struct that carries the message security token from the start.
#pragma once
#include "shared/broker/rpc/KSRpcArgs.h"

class CKSSecureRpcArgs : public CKSRpcArgs {
public:
    // The token carries the identifier last received from peerAddress (null: from any peer).
    explicit CKSSecureRpcArgs(const char* peerAddress = nullptr);
    ~CKSSecureRpcArgs() override;
};

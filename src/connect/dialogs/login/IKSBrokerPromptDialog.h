// The broker-address prompt (template 156), run modally on the thread that asks for it. On OK
// it has made the address the broker communicator's and the machine's configured one.
#pragma once
#include "platform/rt/WinTypes.h"

class IKSBrokerPromptDialog {
public:
    virtual ~IKSBrokerPromptDialog() = default;
    virtual win::INT_PTR DoModal() = 0;
};

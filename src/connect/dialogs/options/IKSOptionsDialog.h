// The options sheet, run modally on the thread that asks for it.
#pragma once
#include "platform/rt/WinTypes.h"

class IKSOptionsDialog {
public:
    virtual ~IKSOptionsDialog() = default;
    virtual win::INT_PTR DoModal() = 0;
};

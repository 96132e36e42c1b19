// Where the agent's commands show their messages; this one shows nothing.
#pragma once
#include "platform/rt/WinTypes.h"

class ServiceViewer {
public:
    virtual ~ServiceViewer() = default;
    virtual void Show(const win::WCHAR* caption, const win::WCHAR* text);
};

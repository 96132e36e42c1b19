// A control-panel item: what CPlApplet hands each message to.
#pragma once
#include "platform/shell/Cpl.h"

class CControlPanel {
public:
    virtual ~CControlPanel();
    virtual win::LONG_PTR DoubleClick(win::HWND window, win::LPARAM value1, win::LPARAM value2) = 0;
    virtual win::LONG_PTR Exit();
    virtual win::LONG_PTR GetCount();
    virtual win::LONG_PTR Init();
    // Nothing calls it: CPL_NEWINQUIRE is not answered, so the control panel asks CPL_INQUIRE.
    virtual win::LONG_PTR NewInquire(win::LPARAM value1, win::NEWCPLINFOW* info);
    virtual win::LONG_PTR Inquire(win::LPARAM value1, win::CPLINFO* info) = 0;
    virtual win::LONG_PTR Select(win::LPARAM value1, win::LPARAM value2);
    virtual win::LONG_PTR Stop(win::LPARAM value1, win::LPARAM value2);
};

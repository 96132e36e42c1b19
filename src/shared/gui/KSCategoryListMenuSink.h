// What the category list tells about its group context menu: the command the user chose.
#pragma once
#include "platform/rt/WinTypes.h"

class IKSCategoryListMenuSink {
public:
    // The chosen entry's command id, 0 when the menu was dismissed.
    virtual void OnCategoryListMenuCommand(win::UINT commandId) = 0;

protected:
    ~IKSCategoryListMenuSink() = default;   // the list never owns its sink
};

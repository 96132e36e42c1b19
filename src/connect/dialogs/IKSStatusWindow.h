// The client's please-wait window as the client drives it: the shared show count and one line
// of status text.
#pragma once
#include "connect/dialogs/IKSStatusCallback.h"
#include "platform/rt/WinTypes.h"

class IKSStatusWindow : public IKSStatusCallback {
public:
    virtual ~IKSStatusWindow() = default;
    // A text, or a string id (a value below 65536) whose string is loaded; dropped while
    // updates are off.
    virtual void SetStatusText(const win::WCHAR* text) = 0;
    virtual void DisableUpdates() = 0;
    virtual void EnableUpdates() = 0;
};

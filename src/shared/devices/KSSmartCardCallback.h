// What the smart-card monitor tells its owner, on the monitor's thread.
#pragma once

class IKSSmartCardCallback {
public:
    virtual ~IKSSmartCardCallback() = default;
    // True when the receiver handled the insertion; otherwise the reader signals its event.
    virtual bool OnCardInserted() = 0;
    virtual void OnCardRemoved() = 0;
};

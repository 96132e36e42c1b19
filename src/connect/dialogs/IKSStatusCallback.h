// Shows and hides the client's please-wait window; calls nest and may come from any thread.
#pragma once

class IKSStatusCallback {
public:
    // Counts one more user; the first lets the window appear after its delay.
    virtual void Show() = 0;
    // Counts one less; at zero the window goes (an extra Hide leaves the count at zero).
    virtual void Hide() = 0;

protected:
    ~IKSStatusCallback() = default;
};

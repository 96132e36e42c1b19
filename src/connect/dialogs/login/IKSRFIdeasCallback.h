// Told by the proximity-card manager, on its monitor thread, that a new card id was read.
#pragma once

class IKSRFIdeasCallback {
public:
    virtual void OnCardDetected() = 0;

protected:
    ~IKSRFIdeasCallback() = default;
};

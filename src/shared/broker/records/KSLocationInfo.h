// One location a user may choose for a resource, as the broker's location list gives it.
#pragma once
#include "shared/foundation/KSString.h"

struct KSLOCATIONINFO {
    CKSString strLocationId;
    CKSString strDisplayName;
    CKSString strDescription;  // the display name when the broker sends none
    bool bDefault = false;
};

// One data center of the broker.
#pragma once
#include "shared/foundation/KSString.h"

struct KSCenterInfo {
    CKSString strCenterId;
    CKSString strName;
    CKSString strAddress;
};

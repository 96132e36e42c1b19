// A user's offer list: copies of the resources the broker offered, destroyed with the list.
#pragma once
#include "shared/broker/records/KSResourceContext.h"
#include "shared/foundation/KSList.h"

// Over the list of records itself, so the broker's resource-list call fills it as it is.
class CKSResourceList : public CKSList<CKSResourceContext> {
public:
    CKSResourceList() = default;
    CKSResourceList(const CKSResourceList&) = default;
    CKSResourceList& operator=(const CKSResourceList&) = default;
    ~CKSResourceList() override = default;
};

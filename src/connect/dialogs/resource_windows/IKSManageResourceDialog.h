// The manage-resource dialog (template 330): another user's (or the session user's own)
// resources by location, run modally on the thread that asks for it.
#pragma once
#include "connect/app/KSResourceList.h"
#include "platform/rt/WinTypes.h"
#include "shared/broker/records/KSLocationInfo.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSString.h"

// What the opener hands the dialog and reads back after it closed.
struct KSMANAGERESOURCESTATE {
    CKSString m_sessionId;  // emptied by the dialog when the broker reported the session expired
    CKSString m_userName;
    CKSString m_domain;
    CKSString m_locationId;
    CKSResourceList m_resources;
    CKSList<KSLOCATIONINFO> m_locations;
    bool m_loadOnOpen = true;
};

class IKSManageResourceDialog {
public:
    virtual ~IKSManageResourceDialog() = default;
    // Set before DoModal, read back after it.
    virtual KSMANAGERESOURCESTATE& State() = 0;
    // IDOK after Connect on a resource row; IDCANCEL otherwise.
    virtual win::INT_PTR DoModal() = 0;
    // After IDOK: the resource the user chose.
    virtual const CKSResourceContext& GetChosenResource() const = 0;
};

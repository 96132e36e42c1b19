// One certificate the broker accepts for a smart-card login, as its ACCEPTED_CERT_LIST sends it.
#pragma once
#include "shared/broker/rpc/KSRpcArgs.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSString.h"

#include <cstdint>

struct _KSAcceptedCertificate {
    std::int32_t m_id = 0;
    CKSString m_displayName;
    CKSString m_userName;
};

// Reads ACCEPTED_CERT_LIST of a login reply when the call ended with error code 0 or 135 (the
// broker's "pick a certificate" answer); a reply without it leaves the list alone. A member
// that is no array puts its fault into errorCode and errorText and gives false. Entries
// without CERT_ID or DISPLAY_NAME are skipped.
bool KSReadAcceptedCertificates(CKSRpcArgs& reply, CKSList<_KSAcceptedCertificate>& list, std::int32_t& errorCode,
                                CKSString& errorText);

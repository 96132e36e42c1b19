// One certificate of the user's smart card, as the login hands it to the broker.
#pragma once
#include "shared/devices/KSNamedValue.h"
#include "shared/foundation/KSList.h"

#include <cstdint>

struct _KSCertificate {
    std::int32_t m_id = 0;
    CKSList<CKSNamedValue> m_subject;  // one element per attribute of the certificate's subject
};

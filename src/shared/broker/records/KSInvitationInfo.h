// One desktop-sharing invitation of the broker's invitation list. The date texts are the
// broker's own and are not parsed.
#pragma once
#include "shared/foundation/KSString.h"

#include <cstdint>

struct KSINVITATIONINFO {
    std::int32_t nInviteId = 0;
    CKSString strSessionOwnerUserName;
    CKSString strInvitedUserName;
    CKSString strDesktopName;
    std::int32_t nResourceId = 0;
    CKSString strStatus;
    CKSString strSentDateTime;
    CKSString strExpirationDateTime;
    CKSString strNotes;
};

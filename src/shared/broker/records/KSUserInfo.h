// One broker user. The password is only ever the one the caller gave; it is never read from
// a reply.
#pragma once
#include "shared/foundation/KSString.h"

struct KSUserInfo {
    CKSString strUserId;
    CKSString strDistinguishedName;
    CKSString strUserName;
    CKSString strDomain;
    CKSString strPassword;
    CKSString strDisplayName;
};

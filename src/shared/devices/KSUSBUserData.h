// The caller's tag on a USB device: integer keys to texts (the client keeps the session and
// resource a shared device belongs to), and the last joined text of the values.
#pragma once
#include "shared/foundation/KSMap.h"
#include "shared/foundation/KSString.h"

class CKSUSBUserData {
public:
    // The values in the map's iteration order, joined with ","; kept in m_text and returned.
    const CKSString& ToString();

    CKSMap<int, CKSString> m_values{10};
    CKSString m_text;
};

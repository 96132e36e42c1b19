/*
 * Maps a numeric viewer type to its fixed name. Type 20 gives the name stored in the object
 * instead, and a number without a case gives UNKNOWN, so the caller gets a string for every value.
 */
#include "shared/broker/KSViewerType.h"

CKSString KSViewerType::GetName() const {
    switch (m_type) {
        case 1: return CKSString(u"RDP");
        case 2: return CKSString(u"VNC");
        case 3: return CKSString(u"REAL_VNC");
        case 4: return CKSString(u"REAL_ENT_VNC");
        case 5: return CKSString(u"TIGHT_VNC");
        case 6: return CKSString(u"ULTRA_VNC");
        case 7: return CKSString(u"TIGER_VNC");
        case 10: return CKSString(u"HPRGS");
        case 11: return CKSString(u"NX");
        case 16: return CKSString(u"PCOIP");
        case 17: return CKSString(u"TGX");
        case 18: return CKSString(u"DCV");
        case 20: return m_name;
        default: return CKSString(u"UNKNOWN");
    }
}

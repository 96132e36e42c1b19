/*
 * Joins the map's values with commas; the returned reference is to m_text, so the next call
 * overwrites that text.
 */
#include "shared/devices/KSUSBUserData.h"

const CKSString& CKSUSBUserData::ToString() {
    CKSString joined;
    bool first = true;
    for (auto position = m_values.GetStartPosition(); position;) {
        int key = 0;
        CKSString value;
        m_values.GetNextAssoc(position, key, value);
        if (!first) joined += u",";
        joined += value;
        first = false;
    }
    m_text = joined;
    return m_text;
}

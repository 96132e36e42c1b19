/*
 * Translates between a display protocol's number and its name. Parse turns the broker's text into
 * a number, and GetName turns the number back into text. Both work on m_type, with m_name filled
 * by Parse only for the generic type 20, where the number alone cannot tell the viewers apart.
 */
#include "shared/broker/records/KSViewerType.h"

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

namespace {

struct KnownProtocol {
    const win::WCHAR* name;
    std::int32_t number;
};

// These pairs must agree with the switch in GetName, or a parsed name would not come back as
// itself.
constexpr KnownProtocol kProtocols[] = {
    {u"RDP", 1},        {u"VNC", 2},         {u"REAL_VNC", 3}, {u"REAL_ENT_VNC", 4}, {u"TIGHT_VNC", 5},
    {u"ULTRA_VNC", 6},  {u"TIGER_VNC", 7},   {u"HPRGS", 10},   {u"NX", 11},          {u"PCOIP", 16},
    {u"TGX", 17},       {u"DCV", 18},
};

// Viewers the client knows that share the generic type; fixed for the program's life.
constexpr const win::WCHAR* kOtherViewers[] = {u"SCYLD", u"WXREMOTE", u"RAP_VDI", u"TAZMERO"};

}  // namespace

void KSViewerType::Parse(const CKSString& protocolName) {
    // Cleared first, so that parsing again from a generic viewer to "rdp" leaves type 1 and no old
    // name.
    m_name.Empty();
    CKSString upper(static_cast<const win::WCHAR*>(protocolName));
    upper.MakeUpper();
    const std::u16string_view text(upper);
    for (const KnownProtocol& p : kProtocols)
        if (text == p.name) {
            m_type = p.number;
            return;
        }
    for (const win::WCHAR* other : kOtherViewers)
        if (text == other) {
            m_type = 20;
            m_name = upper;
            return;
        }
    m_type = 0;
}

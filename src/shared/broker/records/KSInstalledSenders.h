// The display-protocol senders installed on this desktop, as the agent's sender discovery finds
// them at initialisation. The broker registration and the agent's replies send them as
// {TYPE, VERSION} structs; the monitors look their own protocol up here.
#pragma once
#include "shared/broker/rpc/KSRpcArgs.h"
#include "shared/broker/rpc/KSRpcArgsArray.h"
#include "shared/foundation/KSString.h"
#include "shared/foundation/KSVersion.h"

#include <cstdint>
#include <list>
#include <string>

// The protocol code of an installed sender.
enum SenderProtocol : std::int32_t {
    SENDER_UNKNOWN = 0,
    SENDER_RDP = 1,
    SENDER_VNC = 2,
    SENDER_REAL_VNC = 3,
    SENDER_REAL_ENT_VNC = 4,
    SENDER_TIGHT_VNC = 5,
    SENDER_ULTRA_VNC = 6,
    SENDER_TIGER_VNC = 7,
    SENDER_HPRGS = 10,
    SENDER_NX = 11,
    SENDER_PCOIP = 16,
    SENDER_TGX = 17,
    SENDER_DCV = 18,
    SENDER_CCCRAFT = 20,  // names its own protocol
};

// One installed sender.
struct KSSENDERINFO {
    SenderProtocol protocol = SENDER_UNKNOWN;
    CKSString name;          // for a sender that names its own protocol, its own name
    CKSVersion version;      // the sender program's file version; all zero when not found
    CKSString protocolName;  // set only for a sender that names its own protocol
    std::string configFile;  // the sender's configuration file, for the finder that knows one

    // The protocol text the broker receives for this sender.
    CKSString GetTypeName() const {
        if (!protocolName.IsEmpty()) return protocolName;
        if (protocol == SENDER_HPRGS) {
            // From release 8 the product goes by its new name.
            CKSVersion eight;
            eight.m_major = 8;
            return version.Compare(eight) < 0 ? u"HPRGS" : u"BOOST";
        }
        return GetProtocolName();
    }

    // The protocol name a monitor marks its session with. Unlike the broker's type text it
    // keeps one name per protocol whatever the version.
    CKSString GetProtocolName() const {
        switch (protocol) {
        case SENDER_RDP: return u"RDP";
        case SENDER_VNC: return u"VNC";
        case SENDER_REAL_VNC: return u"REAL_VNC";
        case SENDER_REAL_ENT_VNC: return u"REAL_ENT_VNC";
        case SENDER_TIGHT_VNC: return u"TIGHT_VNC";
        case SENDER_ULTRA_VNC: return u"ULTRA_VNC";
        case SENDER_TIGER_VNC: return u"TIGER_VNC";
        case SENDER_HPRGS: return u"HPRGS";
        case SENDER_NX: return u"NX";
        case SENDER_PCOIP: return u"PCOIP";
        case SENDER_TGX: return u"TGX";
        case SENDER_DCV: return u"DCV";
        case SENDER_CCCRAFT: return name;
        default: return u"UNKNOWN";
        }
    }
};

class CKSInstalledSenders : public std::list<KSSENDERINFO> {
public:
    CKSInstalledSenders() = default;
    CKSInstalledSenders(const CKSInstalledSenders&) = default;
    CKSInstalledSenders& operator=(const CKSInstalledSenders&) = default;
    virtual ~CKSInstalledSenders() = default;

    // A copy of the first sender of the type; the output is left alone when there is none.
    bool Find(SenderProtocol type, KSSENDERINFO& sender) const {
        for (const KSSENDERINFO& each : *this) {
            if (each.protocol == type) {
                sender = each;
                return true;
            }
        }
        return false;
    }

    // Appends one {TYPE, VERSION} struct per sender, in list order; returns the sender count.
    int GetProtocols(CKSRpcArgsArray& array) const {
        for (const KSSENDERINFO& each : *this) {
            CKSRpcArgs item;
            item.SetString(u"TYPE", each.GetTypeName());
            CKSString text;
            text.Format(u"%d.%d.%d.%d", each.version.m_major, each.version.m_minor, each.version.m_build,
                        each.version.m_revision);
            item.SetString(u"VERSION", text);
            array.Append(item.GetStruct());
        }
        return static_cast<int>(size());
    }
};

// One desktop or application offered to a user, with its identity, how to connect to it and
// what USB devices may follow it. Kept by value in lists; copies share their strings.
#pragma once
#include "shared/broker/records/KSMessage.h"
#include "shared/broker/records/KSViewerType.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSMap.h"
#include "shared/foundation/KSString.h"
#include "shared/foundation/KSVersion.h"

#include <cstdint>

// The identity of a resource. The OS text is kept as the broker sent it.
struct KSRESOURCEINFO {
    CKSString m_resourceId;
    CKSString m_name;
    CKSString m_centerId;
    std::int32_t m_assignmentKind = 0;
    CKSString m_userId;
    std::int32_t m_statusCode = 0;
    CKSString m_os;
    CKSString m_mac;
    CKSString m_hostUuid;
    CKSString m_notes;
};

struct KSVPNINFO {
    static constexpr std::int32_t VPN_NONE = 0;
    static constexpr std::int32_t VPN_CISCO = 1;

    std::int32_t m_type = VPN_NONE;
    CKSString m_userName;
    CKSString m_password;
    CKSString m_profile;
};

// How to connect to one resource, as the connection configuration call fills it.
struct KSCONNECTIONINFO {
    CKSString m_configFile;
    CKSString m_commandParams;
    CKSString m_certificate;
    CKSString m_connectionFile;    // the path the viewer's WriteConfigFile wrote
    KSViewerType m_viewerType;
    KSVPNINFO m_vpn;
    CKSString m_userName;
    CKSString m_password;          // protected, as upper-case hex text
    CKSString m_domain;
    CKSString m_hostAddress;
    CKSString m_hostIp;
    std::uint16_t m_hostAgentPort = 8080;
    bool m_usbSession = false;     // an HP RGS connection that asks for a USB session
    bool m_windowsDesktop = false; // set just before the viewer starts: the host is not Linux or BSD
    std::uint16_t m_hostUsbPort = 0;
};

// USB class (or vendor id) to the subclasses (or product ids) allowed; an empty list allows all.
using KSUsbIdMap = CKSMap<std::int32_t, CKSList<std::int32_t>>;

struct KSUSBPOLICY {
    bool m_usbEnabled = true;
    bool m_usbVersionSupported = true;  // the resource's redirector suits this client
    bool m_allowAll = false;
    bool m_powerControlEnabled = false;
    CKSVersion m_usbVersion;
    KSUsbIdMap m_vendorProducts{10};
    KSUsbIdMap m_classSubclasses{10};

    bool IsDeviceAuthorized(std::int32_t usbClass, std::int32_t subclass, std::int32_t vendorId,
                            std::int32_t productId) const;
};

class CKSResourceContext {
public:
    // m_kind values.
    static constexpr std::int32_t KIND_OFFERED = 0;
    static constexpr std::int32_t KIND_MANAGED = 1;   // its start call carries the management flag
    static constexpr std::int32_t KIND_INVITED = 2;
    // m_type values.
    static constexpr std::int32_t TYPE_DESKTOP = 0;
    static constexpr std::int32_t TYPE_APPLICATION = 1;

    CKSResourceContext() = default;
    // Member-wise: strings share their data, the USB maps and the message are copied.
    CKSResourceContext(const CKSResourceContext&) = default;
    CKSResourceContext& operator=(const CKSResourceContext&) = default;
    ~CKSResourceContext() = default;

    CKSString m_displayName;
    CKSString m_sessionId;           // broker session of the user it was offered to
    CKSString m_description;
    CKSString m_address;
    std::uint16_t m_hostAgentPort = 8080;
    std::uint16_t m_hostUsbPort = 0;
    KSRESOURCEINFO m_resourceInfo;
    KSCONNECTIONINFO m_connectionInfo;
    std::uint64_t m_lease = 0;              // milliseconds
    std::uint64_t m_configurationTime = 0;  // tick count when the connection information was read
    KSUSBPOLICY m_usbPolicy;
    std::int32_t m_kind = KIND_OFFERED;
    bool m_allowRelease = false;
    bool m_assigned = false;
    bool m_offered = false;
    bool m_allowInvite = false;
    bool m_clientPrompt = false;
    CKSMessage m_message;                   // of a failover answer
    bool m_configurable = false;
    std::int32_t m_type = TYPE_DESKTOP;
};

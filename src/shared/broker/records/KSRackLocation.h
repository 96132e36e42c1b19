// The agent's hardware identity: the rack and blade-enclosure location of the SMBIOS structure of
// type 204. The agent fills it, the broker communicator keeps a copy and the registration sends
// the bays and the texts when it is valid. The registration code knows it as KSENCLOSUREINFO.
#pragma once
#include "shared/foundation/KSString.h"

#include <cstdint>

struct KSRackLocation {
    // String numbers of the structure's fields (0: no string).
    std::uint8_t rackNameString = 0;
    std::uint8_t enclosureNameString = 0;
    std::uint8_t enclosureModelString = 0;
    std::uint8_t enclosureBayString = 0;
    std::int32_t bays = 0;
    std::int32_t baysFilled = 0;
    std::uint8_t enclosureSerialString = 0;
    CKSString rackName;
    CKSString enclosureName;
    CKSString enclosureModel;
    CKSString serverBay;  // the enclosure-bay text
    CKSString enclosureSerial;
    bool valid = false;   // set when the structure was found
};

using KSENCLOSUREINFO = KSRackLocation;

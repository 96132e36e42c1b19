// The agent's blade-enclosure facts, read from the SMBIOS structure of type 204. The broker
// communicator keeps a copy and the registration sends the bays, the texts and the flag.
#pragma once
#include "shared/foundation/KSString.h"

#include <cstdint>

struct KSENCLOSUREINFO {
    std::uint8_t header[4] = {};      // the structure's first four bytes; never sent
    std::int32_t bays = 0;
    std::int32_t baysFilled = 0;
    std::uint8_t reserved = 0;        // never sent
    CKSString rackName;
    CKSString enclosureName;
    CKSString enclosureModel;
    CKSString serverBay;
    CKSString enclosureSerial;
    std::uint8_t present = 0;         // set when the structure was found
};

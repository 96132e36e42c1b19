// The records this library hands out, byte for byte (little-endian, packed).
#pragma once
#include <cstdint>

namespace usbrdr {

#pragma pack(push, 1)
struct DeviceRecord {
    std::uint32_t deviceId;
    std::uint32_t clientId;
    std::uint32_t state;
    std::uint8_t reserved1[20];
    std::uint16_t vendorId;
    std::uint16_t productId;
    std::uint8_t reserved2[2];
    std::uint8_t classCode;
    std::uint8_t subclassCode;
    std::uint8_t protocolCode;
    std::uint8_t reserved3[4];
    char firstText[256];
    char secondText[256];
    char instance[768];
};
struct PeerRecord {
    std::uint32_t id;
    std::uint32_t connectionState;
    std::uint8_t reserved[20];
    std::uint16_t port;
    char address[256];
};
#pragma pack(pop)
// The texts start at offset 45, and 45 + 256 + 256 + 768 gives 1325; a peer is 30 + 256 = 286. The
// enumerations write records back to back at these sizes, so padding would shift those after the
// first.
static_assert(sizeof(DeviceRecord) == 1325 && sizeof(PeerRecord) == 286);

}  // namespace usbrdr

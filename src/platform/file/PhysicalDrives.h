// The physical drives of devices/: their attributes and what their images hold. Internal to
// platform/file.
#pragma once
#include "platform/file/Devices.h"

#include <optional>
#include <string>
#include <vector>

namespace win::detail {

struct DriveAttributes {
    DWORD bus = BusTypeAta;
    DWORD media = FixedMedia;
    bool ready = true;
    std::string volumes;
};

// The attributes of drive number, or none when neither its image nor its attributes exist.
std::optional<DriveAttributes> ReadDriveAttributes(int number);
// Every drive number that has an attributes file or an image, ascending.
std::vector<int> PhysicalDriveNumbers();

// Of a drive's image: the size in bytes, false when it cannot be read.
bool ImageSize(int number, ULONGLONG& size);
// The layout of the image as the disk driver reports it: header and entries, in bytes.
// False with the Win32 error when the image cannot be read.
bool ReadLayout(int number, std::vector<BYTE>& layout, DWORD& error);

}  // namespace win::detail

// The machine's drives as kernel32 shows them: drive letters with their types, volume labels and
// the media of optical drives, kept in the drive table devices/drives under the platform root
// (one line per letter: "<letter>|<type>|<media>|<label>", type one of removable, fixed, remote,
// cdrom, ramdisk; media "cd" or "dvd" for optical drives). Letters not in the table are the drive
// folders the root holds (C: and any drive_<x>) and Z: (the Linux root), all fixed.
// Physical drives sit beside it: devices/PhysicalDriveN.img is the whole disk of "\\.\PHYSICALDRIVEN"
// (its MBR or GPT read for real, 512-byte sectors) and devices/PhysicalDriveN.attr its attributes,
// one "key=value" a line: bus (scsi, atapi, ata, usb, raid, sas, sata, ... or a number), media
// (fixed, removable, unknown or a number), ready (no for a drive that is not ready) and volumes
// (the letters of the volumes it holds, in partition order: "CD"). Either file makes the drive.
#pragma once
#include "platform/rt/WinTypes.h"

#include <string>

namespace win {

constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;
constexpr UINT DRIVE_RAMDISK = 6;

constexpr DWORD FILE_DEVICE_CD_ROM = 0x00000002;
constexpr DWORD FILE_DEVICE_DISK = 0x00000007;
constexpr DWORD FILE_DEVICE_DVD = 0x00000033;
constexpr DWORD IOCTL_STORAGE_GET_MEDIA_TYPES_EX = 0x002D0C04;
constexpr DWORD IOCTL_DISK_GET_DRIVE_GEOMETRY_EX = 0x000700A0;
constexpr DWORD IOCTL_DISK_GET_DRIVE_LAYOUT_EX = 0x00070050;
constexpr DWORD IOCTL_STORAGE_QUERY_PROPERTY = 0x002D1400;
constexpr DWORD IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x002D1080;

// MEDIA_TYPE values of DISK_GEOMETRY.
constexpr DWORD Unknown = 0;
constexpr DWORD RemovableMedia = 11;
constexpr DWORD FixedMedia = 12;

struct DISK_GEOMETRY {
    LARGE_INTEGER Cylinders;
    DWORD MediaType;
    DWORD TracksPerCylinder;
    DWORD SectorsPerTrack;
    DWORD BytesPerSector;
};

struct DISK_GEOMETRY_EX {
    DISK_GEOMETRY Geometry;
    LARGE_INTEGER DiskSize;
    BYTE Data[1];
};

enum STORAGE_PROPERTY_ID : DWORD { StorageDeviceProperty = 0 };
enum STORAGE_QUERY_TYPE : DWORD { PropertyStandardQuery = 0, PropertyExistsQuery = 1 };

struct STORAGE_PROPERTY_QUERY {
    STORAGE_PROPERTY_ID PropertyId;
    STORAGE_QUERY_TYPE QueryType;
    BYTE AdditionalParameters[1];
};

enum STORAGE_BUS_TYPE : DWORD {
    BusTypeUnknown = 0,
    BusTypeScsi = 1,
    BusTypeAtapi = 2,
    BusTypeAta = 3,
    BusType1394 = 4,
    BusTypeSsa = 5,
    BusTypeFibre = 6,
    BusTypeUsb = 7,
    BusTypeRAID = 8,
    BusTypeiScsi = 9,
    BusTypeSas = 10,
    BusTypeSata = 11,
};

struct STORAGE_DEVICE_DESCRIPTOR {
    DWORD Version;
    DWORD Size;
    BYTE DeviceType;
    BYTE DeviceTypeModifier;
    BOOLEAN RemovableMedia;
    BOOLEAN CommandQueueing;
    DWORD VendorIdOffset;
    DWORD ProductIdOffset;
    DWORD ProductRevisionOffset;
    DWORD SerialNumberOffset;
    STORAGE_BUS_TYPE BusType;
    DWORD RawPropertiesLength;
    BYTE RawDeviceProperties[1];
};

struct STORAGE_DEVICE_NUMBER {
    DWORD DeviceType;
    DWORD DeviceNumber;
    DWORD PartitionNumber;  // 0 for the whole disk, from 1 for its volumes
};

enum PARTITION_STYLE : DWORD { PARTITION_STYLE_MBR = 0, PARTITION_STYLE_GPT = 1, PARTITION_STYLE_RAW = 2 };

struct PARTITION_INFORMATION_MBR {
    BYTE PartitionType;
    BOOLEAN BootIndicator;
    BOOLEAN RecognizedPartition;
    DWORD HiddenSectors;
    GUID PartitionId;
};

struct PARTITION_INFORMATION_GPT {
    GUID PartitionType;
    GUID PartitionId;
    ULONGLONG Attributes;
    WCHAR Name[36];
};

struct PARTITION_INFORMATION_EX {
    PARTITION_STYLE PartitionStyle;
    LARGE_INTEGER StartingOffset;
    LARGE_INTEGER PartitionLength;
    DWORD PartitionNumber;
    BOOLEAN RewritePartition;
    BOOLEAN IsServicePartition;
    union {
        PARTITION_INFORMATION_MBR Mbr;
        PARTITION_INFORMATION_GPT Gpt;
    };
};

struct DRIVE_LAYOUT_INFORMATION_MBR {
    DWORD Signature;
    DWORD CheckSum;
};

struct DRIVE_LAYOUT_INFORMATION_GPT {
    GUID DiskId;
    LARGE_INTEGER StartingUsableOffset;
    LARGE_INTEGER UsableLength;
    DWORD MaxPartitionCount;
};

// MBR disks list the four entries of the MBR, then four for each extended boot record (the
// logical partition, the link to the next record, two empty ones).
struct DRIVE_LAYOUT_INFORMATION_EX {
    DWORD PartitionStyle;
    DWORD PartitionCount;
    union {
        DRIVE_LAYOUT_INFORMATION_MBR Mbr;
        DRIVE_LAYOUT_INFORMATION_GPT Gpt;
    };
    PARTITION_INFORMATION_EX PartitionEntry[1];
};

struct DEVICE_MEDIA_INFO {
    // The disk layout of the union, which every kind of device here fills.
    LARGE_INTEGER Cylinders;
    DWORD MediaType;
    DWORD TracksPerCylinder;
    DWORD SectorsPerTrack;
    DWORD BytesPerSector;
    DWORD NumberMediaSides;
    DWORD MediaCharacteristics;
};

struct GET_MEDIA_TYPES {
    DWORD DeviceType;  // FILE_DEVICE_DVD, FILE_DEVICE_CD_ROM, FILE_DEVICE_DISK
    DWORD MediaInfoCount;
    DEVICE_MEDIA_INFO MediaInfo[1];
};

// "C:\<NUL>D:\<NUL>...<NUL>" in letter order; the characters needed with the last terminator when
// the buffer is too small (as on Windows: the length without it when it fits).
DWORD GetLogicalDriveStringsW(DWORD bufferLength, LPWSTR buffer);
// Of a drive root ("D:\", "D:" or "D"); DRIVE_NO_ROOT_DIR for a letter the machine lacks.
UINT GetDriveTypeW(LPCWSTR rootPathName);
// Device control of a handle CreateFileW opened on "\\.\X:" or "\\.\PHYSICALDRIVEN": the media
// types (volumes only), the geometry, the storage device property, the device number and the
// layout; a volume answers the last three for the drive that holds it (ERROR_INVALID_FUNCTION
// when no drive does). ERROR_INVALID_FUNCTION for other codes, ERROR_INSUFFICIENT_BUFFER for a
// short output buffer (the layout: when its entries do not fit).
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPVOID overlapped);

namespace detail {
// CreateFileW of a device path ("\\.\X:", "\\.\PHYSICALDRIVEN"); ERROR_FILE_NOT_FOUND for a
// missing drive, ERROR_NOT_READY for a drive that is not ready, ERROR_GEN_FAILURE for a drive
// whose image is no file.
HANDLE OpenDevice(const std::u16string& name);
bool IsDevicePath(LPCWSTR name);
// The shell's display name of a drive root: "<label> (X:)", else by type ("Local Disk (C:)",
// "CD Drive (D:)", "DVD Drive (E:)", ...); empty for a letter the machine lacks.
std::u16string DriveDisplayName(WCHAR letter);
}  // namespace detail

namespace test {
// Writes the drive table entry of a letter (type a DRIVE_ value; media "cd", "dvd" or empty).
void SetDrive(WCHAR letter, UINT type, const std::u16string& media, const std::u16string& label);
void RemoveDrive(WCHAR letter);

struct PhysicalDrive {
    std::string bus = "ata";
    std::string media = "fixed";
    bool ready = true;
    std::string volumes;  // letters
};
// Writes the attributes file of drive number; the image is the caller's (PhysicalDriveImage).
void SetPhysicalDrive(int number, const PhysicalDrive& drive);
// The Linux path of the drive's image file.
std::string PhysicalDriveImage(int number);
}  // namespace test

}  // namespace win

// The machine's drives as kernel32 shows them: drive letters with their types, volume labels and
// the media of optical drives, kept in the drive table devices/drives under the platform root
// (one line per letter: "<letter>|<type>|<media>|<label>", type one of removable, fixed, remote,
// cdrom, ramdisk; media "cd" or "dvd" for optical drives). Letters not in the table are the drive
// folders the root holds (C: and any drive_<x>) and Z: (the Linux root), all fixed.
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
// Device control of a handle CreateFileW opened on "\\.\X:": IOCTL_STORAGE_GET_MEDIA_TYPES_EX.
// ERROR_INVALID_FUNCTION for other codes, ERROR_INSUFFICIENT_BUFFER for a short output buffer.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPVOID overlapped);

namespace detail {
// CreateFileW of a device path ("\\.\X:"); ERROR_FILE_NOT_FOUND for a missing drive.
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
}  // namespace test

}  // namespace win

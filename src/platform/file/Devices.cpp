/*
 * Answers the Windows drive and device calls from the drive table, the drive folders and the
 * physical drive files under the platform root. Letter queries build a fresh map of drives on each
 * call, so a changed table shows at once. OpenDevice turns a device path into a kernel object
 * behind a handle, and DeviceIoControl later finds that object again and picks the answer by its
 * kind. Requests about a disk meet in DiskControl, whether they came through a physical drive or
 * through a volume it holds. One lock guards the drive table within the process.
 */
#include "platform/file/Devices.h"

#include "platform/file/PhysicalDrives.h"

#include "platform/rt/Root.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/text/Text.h"

#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>
#include <cstddef>

namespace win {
namespace {

// The defaults describe a plain fixed disk, which is what Drives() gives a letter that has no line
// in the table.
struct Drive {
    UINT type = DRIVE_FIXED;
    std::string media;  // "cd", "dvd" or empty
    std::string label;
};

// Read in both directions, name to type by ReadTable and type to name by WriteTable, so the two
// stay in step through this one list.
const struct {
    const char* name;
    UINT type;
} kTypes[] = {{"removable", DRIVE_REMOVABLE}, {"fixed", DRIVE_FIXED},   {"remote", DRIVE_REMOTE},
              {"cdrom", DRIVE_CDROM},         {"ramdisk", DRIVE_RAMDISK}};

// ReadTable and WriteTable do not take this lock themselves: their callers hold it, across both
// calls when they change the table. It is not recursive, so code holding it must not call
// Drives().
std::mutex& TableLock() {
    static std::mutex lock;
    return lock;
}

std::string TableFile() { return PlatformPath("devices/drives"); }

// A missing file gives an empty table, as the first getline fails. Lines without a type or without
// a single ASCII letter in front are skipped, and when a letter appears twice the later line wins.
std::map<char, Drive> ReadTable() {
    std::map<char, Drive> table;
    std::ifstream in(TableFile());
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream parts(line);
        // A trailing empty field is not produced: "D|fixed||" splits into "D", "fixed" and one
        // empty string. That is why media and label are each read only after a check of the count.
        for (std::string field; std::getline(parts, field, '|');) fields.push_back(field);
        if (fields.size() < 2 || fields[0].size() != 1 || !std::isalpha(static_cast<unsigned char>(fields[0][0])))
            continue;
        Drive drive;
        // A type name that is not in kTypes leaves the letter present, with an unknown type.
        drive.type = DRIVE_UNKNOWN;
        for (const auto& t : kTypes)
            if (fields[1] == t.name) drive.type = t.type;
        if (fields.size() > 2) drive.media = fields[2];
        if (fields.size() > 3) drive.label = fields[3];
        table[static_cast<char>(std::toupper(static_cast<unsigned char>(fields[0][0])))] = drive;
    }
    return table;
}

// Replaces the whole file, so the caller must pass every entry that is to remain, not just the
// changed one.
void WriteTable(const std::map<char, Drive>& table) {
    std::ofstream out(TableFile(), std::ios::trunc);
    for (const auto& [letter, drive] : table) {
        const char* type = "fixed";
        for (const auto& t : kTypes)
            if (t.type == drive.type) type = t.name;
        out << letter << '|' << type << '|' << drive.media << '|' << drive.label << '\n';
    }
}

// stat follows symbolic links, so a link to a folder counts as a folder.
bool IsFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every drive of the machine: the table's, the root's drive folders, and Z:.
std::map<char, Drive> Drives() {
    std::lock_guard<std::mutex> g(TableLock());
    std::map<char, Drive> drives = ReadTable();
    const std::string root = PlatformRoot();
    // A table entry takes precedence over a folder. For the rest, 'D' looks for drive_d under the
    // root, while C is there even without its folder. Z is left to the line after the loop, as it
    // has no folder to look for.
    for (char c = 'A'; c <= 'Y'; ++c) {
        if (drives.count(c)) continue;
        const std::string folder = root + "/drive_" + static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (c == 'C' || IsFolder(folder)) drives[c] = Drive{};
    }
    if (!drives.count('Z')) drives['Z'] = Drive{};
    return drives;
}

// The letter of "X", "X:" or "X:\" (either separator); 0 for anything else.
char LetterOf(LPCWSTR root) {
    // The range check must come before the cast, which would cut U+0141 down to 0x41 and take it
    // for 'A'. The characters are tested in order, so nothing is read past the terminator of a
    // short string.
    if (!root || !root[0] || root[0] > 0x7F || !std::isalpha(static_cast<unsigned char>(root[0]))) return 0;
    if (root[1] == 0) return static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
    if (root[1] != u':') return 0;
    if (root[2] == 0 || ((root[2] == u'\\' || root[2] == u'/') && root[3] == 0))
        return static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
    return 0;
}

// A volume opened by its device path.
class VolumeDevice final : public KernelObject {
public:
    // Keeps a copy of the drive as it was at opening; a later change to the table does not alter
    // what this handle reports as its media types.
    VolumeDevice(char letter, Drive drive) : m_letter(letter), m_drive(std::move(drive)) {}
    const char* TypeName() const override { return "Device"; }
    char Letter() const { return m_letter; }
    const Drive& Info() const { return m_drive; }

private:
    char m_letter;
    Drive m_drive;
};

// A physical drive opened by its device path.
class PhysicalDevice final : public KernelObject {
public:
    // Only the number is kept. The attributes are read again for each request, so an open handle
    // notices when its drive changes or goes away.
    explicit PhysicalDevice(int number) : m_number(number) {}
    const char* TypeName() const override { return "Device"; }
    int Number() const { return m_number; }

private:
    int m_number;
};

// "PHYSICALDRIVE<digits>" without case; -1 for anything else.
int PhysicalDriveNumber(const std::u16string& name) {
    static const std::u16string prefix = u"PHYSICALDRIVE";
    // One to six digits are allowed, so the number is at most 999999 and cannot overflow an int.
    // "physicaldrive12" passes with 15 characters and gives 1, then 12.
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 6) return -1;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (name[i] > 0x7F || std::toupper(static_cast<unsigned char>(name[i])) != prefix[i]) return -1;
    int number = 0;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        if (name[i] < u'0' || name[i] > u'9') return -1;
        number = number * 10 + (name[i] - u'0');
    }
    return number;
}

// The drive holding a volume letter, and the volume's partition number there (from 1).
bool DriveOfVolume(char letter, int& number, DWORD& partition) {
    for (int candidate : detail::PhysicalDriveNumbers()) {
        auto attributes = detail::ReadDriveAttributes(candidate);
        if (!attributes) continue;
        const auto at = attributes->volumes.find(letter);
        // The position in the list is the partition number less one: with volumes "CD", D is found
        // at 1 and is partition 2. The first drive that lists the letter wins, and the outputs
        // stay untouched when none does.
        if (at == std::string::npos) continue;
        number = candidate;
        partition = static_cast<DWORD>(at + 1);
        return true;
    }
    return false;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// The caller must already have checked that the buffer holds size bytes. With a size of 0 the
// buffer is not touched and may be null.
BOOL Answer(const void* data, DWORD size, LPVOID outBuffer, LPDWORD bytesReturned) {
    if (size) std::memcpy(outBuffer, data, size);
    if (bytesReturned) *bytesReturned = size;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// The disk-level requests, for drive number (a volume asks those of its drive).
BOOL DiskControl(int number, DWORD partition, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                 LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned) {
    auto attributes = detail::ReadDriveAttributes(number);
    if (!attributes) return Fail(ERROR_FILE_NOT_FOUND);  // removed while open
    if (!attributes->ready) return Fail(ERROR_NOT_READY);
    switch (ioControlCode) {
        case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: {
            // Only the fixed part before Data is required and returned, so a buffer without room
            // for the variable part is enough.
            constexpr DWORD size = offsetof(DISK_GEOMETRY_EX, Data);
            if (!outBuffer || outBufferSize < size) return Fail(ERROR_INSUFFICIENT_BUFFER);
            ULONGLONG bytes = 0;
            if (!detail::ImageSize(number, bytes)) return Fail(ERROR_GEN_FAILURE);
            DISK_GEOMETRY_EX geometry{};
            geometry.Geometry.BytesPerSector = 512;
            geometry.Geometry.SectorsPerTrack = 63;
            geometry.Geometry.TracksPerCylinder = 255;
            // Rounded down to whole cylinders of 8225280 bytes: an image of 10485760 bytes has 1
            // cylinder, while DiskSize still gives its exact length.
            geometry.Geometry.Cylinders.QuadPart = static_cast<LONGLONG>(bytes / (512ULL * 63 * 255));
            geometry.Geometry.MediaType = attributes->media;
            geometry.DiskSize.QuadPart = static_cast<LONGLONG>(bytes);
            return Answer(&geometry, size, outBuffer, bytesReturned);
        }
        case IOCTL_STORAGE_QUERY_PROPERTY: {
            STORAGE_PROPERTY_QUERY query{};
            if (!inBuffer || inBufferSize < offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters))
                return Fail(ERROR_INVALID_PARAMETER);
            // Copies just the two fixed fields, since the caller's buffer may end right after
            // them.
            std::memcpy(&query, inBuffer, offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters));
            if (query.PropertyId != StorageDeviceProperty) return Fail(ERROR_NOT_SUPPORTED);
            // Asking whether the property exists returns success with no data, so it is answered
            // before the output buffer is checked.
            if (query.QueryType == PropertyExistsQuery) return Answer(&query, 0, outBuffer, bytesReturned);
            if (query.QueryType != PropertyStandardQuery) return Fail(ERROR_INVALID_PARAMETER);
            constexpr DWORD size = offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties);
            if (!outBuffer || outBufferSize < size) return Fail(ERROR_INSUFFICIENT_BUFFER);
            STORAGE_DEVICE_DESCRIPTOR descriptor{};
            // Version carries the size of the whole structure, while Size counts only the bytes
            // returned, which stop before the raw properties. The string offsets stay zero,
            // meaning that no vendor, product, revision or serial text follows.
            descriptor.Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
            descriptor.Size = size;
            descriptor.RemovableMedia = attributes->media == RemovableMedia;
            descriptor.BusType = static_cast<STORAGE_BUS_TYPE>(attributes->bus);
            return Answer(&descriptor, size, outBuffer, bytesReturned);
        }
        case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
            if (!outBuffer || outBufferSize < sizeof(STORAGE_DEVICE_NUMBER)) return Fail(ERROR_INSUFFICIENT_BUFFER);
            const STORAGE_DEVICE_NUMBER device{FILE_DEVICE_DISK, static_cast<DWORD>(number), partition};
            return Answer(&device, sizeof(device), outBuffer, bytesReturned);
        }
        case IOCTL_DISK_GET_DRIVE_LAYOUT_EX: {
            std::vector<BYTE> layout;
            DWORD error = 0;
            // The layout is read before the buffer is checked because its length depends on the
            // disk's entries; a read error is therefore reported ahead of a short buffer.
            if (!detail::ReadLayout(number, layout, error)) return Fail(error);
            if (!outBuffer || outBufferSize < layout.size()) return Fail(ERROR_INSUFFICIENT_BUFFER);
            return Answer(layout.data(), static_cast<DWORD>(layout.size()), outBuffer, bytesReturned);
        }
        default: return Fail(ERROR_INVALID_FUNCTION);
    }
}

}  // namespace

// Each drive takes four characters with its NUL. For C and Z the text is 8 long and needs a buffer
// of 9: the result is 8 when it fits and 9, with nothing written, when it does not.
DWORD GetLogicalDriveStringsW(DWORD bufferLength, LPWSTR buffer) {
    std::u16string text;
    for (const auto& [letter, drive] : Drives()) {
        text += static_cast<char16_t>(letter);
        text += u":\\";
        // Added as a single character, since a string literal would be taken to end before its
        // NUL.
        text += u'\0';
    }
    const DWORD length = static_cast<DWORD>(text.size());
    if (!buffer || bufferLength < length + 1) return length + 1;
    std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    buffer[length] = 0;
    SetLastError(ERROR_SUCCESS);
    return length;
}

UINT GetDriveTypeW(LPCWSTR rootPathName) {
    const char letter = LetterOf(rootPathName);
    if (!letter) return DRIVE_NO_ROOT_DIR;
    const auto drives = Drives();
    auto it = drives.find(letter);
    return it == drives.end() ? DRIVE_NO_ROOT_DIR : it->second.type;
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPVOID overlapped) {
    // The shared pointer keeps the object alive until the call returns, even if another thread
    // closes the handle meanwhile.
    auto object = ReferenceHandle(device);
    if (!object) return FALSE;
    auto physical = std::dynamic_pointer_cast<PhysicalDevice>(object);
    auto volume = std::dynamic_pointer_cast<VolumeDevice>(object);
    // A valid handle to some other kind of kernel object is refused just like a bad one.
    if (!physical && !volume) {
        SetInvalidHandleError();
        return FALSE;
    }
    if (overlapped) return Fail(ERROR_NOT_SUPPORTED);
    if (physical)
        return DiskControl(physical->Number(), 0, ioControlCode, inBuffer, inBufferSize, outBuffer, outBufferSize,
                           bytesReturned);
    // Media types come from the volume's own drive entry and need no physical drive behind it.
    // Every other code is passed to the drive that lists the letter, with the partition number
    // found there.
    if (ioControlCode != IOCTL_STORAGE_GET_MEDIA_TYPES_EX) {
        int number = 0;
        DWORD partition = 0;
        if (!DriveOfVolume(volume->Letter(), number, partition)) return Fail(ERROR_INVALID_FUNCTION);
        return DiskControl(number, partition, ioControlCode, inBuffer, inBufferSize, outBuffer, outBufferSize,
                           bytesReturned);
    }
    if (!outBuffer || outBufferSize < sizeof(GET_MEDIA_TYPES)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    GET_MEDIA_TYPES types{};
    const Drive& drive = volume->Info();
    // An optical drive is a DVD drive only when its media is exactly "dvd"; empty or other media
    // makes it a CD drive.
    types.DeviceType = drive.type != DRIVE_CDROM ? FILE_DEVICE_DISK
                       : drive.media == "dvd"    ? FILE_DEVICE_DVD
                                                 : FILE_DEVICE_CD_ROM;
    types.MediaInfoCount = 1;
    types.MediaInfo[0].BytesPerSector = drive.type == DRIVE_CDROM ? 2048 : 512;
    return Answer(&types, sizeof(types), outBuffer, bytesReturned);
}

// The comparison stops at the first mismatch, so a name shorter than the prefix is not read beyond
// its terminator.
bool detail::IsDevicePath(LPCWSTR name) {
    return name && name[0] == u'\\' && name[1] == u'\\' && name[2] == u'.' && name[3] == u'\\';
}

// The name must begin with the four-character device prefix that IsDevicePath tests for: substr
// throws on a shorter string. What follows is tried as a physical drive first, then as a volume
// letter.
HANDLE detail::OpenDevice(const std::u16string& name) {
    const int number = PhysicalDriveNumber(name.substr(4));
    if (number >= 0) {
        auto attributes = ReadDriveAttributes(number);
        ULONGLONG size = 0;
        if (!attributes) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        // The image is not measured when the drive is not ready, so that state decides the error
        // even if the image is unusable too.
        if (!attributes->ready || !ImageSize(number, size)) {
            SetLastError(attributes->ready ? ERROR_GEN_FAILURE : ERROR_NOT_READY);
            return INVALID_HANDLE_VALUE;
        }
        HANDLE handle = InsertHandle(std::make_shared<PhysicalDevice>(number));
        if (!handle) return INVALID_HANDLE_VALUE;
        SetLastError(ERROR_SUCCESS);
        return handle;
    }
    const char letter = LetterOf(name.c_str() + 4);
    const auto drives = Drives();
    auto it = letter ? drives.find(letter) : drives.end();
    // LetterOf also accepts "D" and "D:\", so the length of six restricts a volume to the prefix
    // plus "D:". The iterator is used only after this check.
    if (name.size() != 6 || it == drives.end()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = InsertHandle(std::make_shared<VolumeDevice>(letter, it->second));
    if (!handle) return INVALID_HANDLE_VALUE;
    SetLastError(ERROR_SUCCESS);
    return handle;
}

// A label from the table comes first, so 'd' labelled "Data" gives "Data (D:)". Without one the
// type chooses the text, and types without a case of their own, such as a RAM disk, read "Local
// Disk".
std::u16string detail::DriveDisplayName(WCHAR letter) {
    if (letter > 0x7F || !std::isalpha(static_cast<unsigned char>(letter))) return {};
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    const auto drives = Drives();
    auto it = drives.find(upper);
    if (it == drives.end()) return {};
    std::u16string label = Utf8ToUtf16(it->second.label);
    if (label.empty()) {
        switch (it->second.type) {
            case DRIVE_CDROM: label = it->second.media == "dvd" ? u"DVD Drive" : u"CD Drive"; break;
            case DRIVE_REMOVABLE: label = u"USB Drive"; break;
            case DRIVE_REMOTE: label = u"Network Drive"; break;
            default: label = u"Local Disk"; break;
        }
    }
    return label + u" (" + static_cast<char16_t>(upper) + u":)";
}

void test::SetDrive(WCHAR letter, UINT type, const std::u16string& media, const std::u16string& label) {
    // Held from the read to the write, so that two threads changing different letters do not lose
    // each other's entry.
    std::lock_guard<std::mutex> g(TableLock());
    auto table = ReadTable();
    Drive drive;
    drive.type = type;
    drive.media = Utf16ToUtf8(media);
    drive.label = Utf16ToUtf8(label);
    table[static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))] = drive;
    WriteTable(table);
}

void test::RemoveDrive(WCHAR letter) {
    std::lock_guard<std::mutex> g(TableLock());
    auto table = ReadTable();
    // Removes the table line only. C, Z and a letter with a drive folder remain drives and fall
    // back to a fixed disk without a label.
    table.erase(static_cast<char>(std::toupper(static_cast<unsigned char>(letter))));
    WriteTable(table);
}

}  // namespace win

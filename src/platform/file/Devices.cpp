#include "platform/file/Devices.h"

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

namespace win {
namespace {

struct Drive {
    UINT type = DRIVE_FIXED;
    std::string media;  // "cd", "dvd" or empty
    std::string label;
};

const struct {
    const char* name;
    UINT type;
} kTypes[] = {{"removable", DRIVE_REMOVABLE}, {"fixed", DRIVE_FIXED},   {"remote", DRIVE_REMOTE},
              {"cdrom", DRIVE_CDROM},         {"ramdisk", DRIVE_RAMDISK}};

std::mutex& TableLock() {
    static std::mutex lock;
    return lock;
}

std::string TableFile() { return PlatformPath("devices/drives"); }

std::map<char, Drive> ReadTable() {
    std::map<char, Drive> table;
    std::ifstream in(TableFile());
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream parts(line);
        for (std::string field; std::getline(parts, field, '|');) fields.push_back(field);
        if (fields.size() < 2 || fields[0].size() != 1 || !std::isalpha(static_cast<unsigned char>(fields[0][0])))
            continue;
        Drive drive;
        drive.type = DRIVE_UNKNOWN;
        for (const auto& t : kTypes)
            if (fields[1] == t.name) drive.type = t.type;
        if (fields.size() > 2) drive.media = fields[2];
        if (fields.size() > 3) drive.label = fields[3];
        table[static_cast<char>(std::toupper(static_cast<unsigned char>(fields[0][0])))] = drive;
    }
    return table;
}

void WriteTable(const std::map<char, Drive>& table) {
    std::ofstream out(TableFile(), std::ios::trunc);
    for (const auto& [letter, drive] : table) {
        const char* type = "fixed";
        for (const auto& t : kTypes)
            if (t.type == drive.type) type = t.name;
        out << letter << '|' << type << '|' << drive.media << '|' << drive.label << '\n';
    }
}

bool IsFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every drive of the machine: the table's, the root's drive folders, and Z:.
std::map<char, Drive> Drives() {
    std::lock_guard<std::mutex> g(TableLock());
    std::map<char, Drive> drives = ReadTable();
    const std::string root = PlatformRoot();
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
    VolumeDevice(char letter, Drive drive) : m_letter(letter), m_drive(std::move(drive)) {}
    const char* TypeName() const override { return "Device"; }
    char Letter() const { return m_letter; }
    const Drive& Info() const { return m_drive; }

private:
    char m_letter;
    Drive m_drive;
};

}  // namespace

DWORD GetLogicalDriveStringsW(DWORD bufferLength, LPWSTR buffer) {
    std::u16string text;
    for (const auto& [letter, drive] : Drives()) {
        text += static_cast<char16_t>(letter);
        text += u":\\";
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

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID /*inBuffer*/, DWORD /*inBufferSize*/,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned, LPVOID overlapped) {
    auto volume = ReferenceHandleAs<VolumeDevice>(device);
    if (!volume) return FALSE;
    if (overlapped) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (ioControlCode != IOCTL_STORAGE_GET_MEDIA_TYPES_EX) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    if (!outBuffer || outBufferSize < sizeof(GET_MEDIA_TYPES)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    GET_MEDIA_TYPES types{};
    const Drive& drive = volume->Info();
    types.DeviceType = drive.type != DRIVE_CDROM ? FILE_DEVICE_DISK
                       : drive.media == "dvd"    ? FILE_DEVICE_DVD
                                                 : FILE_DEVICE_CD_ROM;
    types.MediaInfoCount = 1;
    types.MediaInfo[0].BytesPerSector = drive.type == DRIVE_CDROM ? 2048 : 512;
    std::memcpy(outBuffer, &types, sizeof(types));
    if (bytesReturned) *bytesReturned = sizeof(types);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

bool detail::IsDevicePath(LPCWSTR name) {
    return name && name[0] == u'\\' && name[1] == u'\\' && name[2] == u'.' && name[3] == u'\\';
}

HANDLE detail::OpenDevice(const std::u16string& name) {
    const char letter = LetterOf(name.c_str() + 4);
    const auto drives = Drives();
    auto it = letter ? drives.find(letter) : drives.end();
    if (name.size() != 6 || it == drives.end()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = InsertHandle(std::make_shared<VolumeDevice>(letter, it->second));
    if (!handle) return INVALID_HANDLE_VALUE;
    SetLastError(ERROR_SUCCESS);
    return handle;
}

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
    table.erase(static_cast<char>(std::toupper(static_cast<unsigned char>(letter))));
    WriteTable(table);
}

}  // namespace win

/*
 * Presents files in the root's devices folder as physical drives: which numbers exist, their
 * attributes, size and partitions. A drive can have a text file of key=value lines, written by
 * SetPhysicalDrive and parsed by ReadDriveAttributes, and an image holding its raw sectors.
 * ReadLayout starts from the image's first sector, tries GPT when the first slot asks for it, and
 * otherwise lists the MBR slots and follows the chain of extended boot records. The result is one
 * byte buffer, a header followed directly by its entries. Nothing is cached, so every call reads
 * the files anew.
 */
#include "platform/file/PhysicalDrives.h"

#include "platform/rt/Root.h"
#include "platform/rt/WinError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace win::detail {
namespace {

// Sector numbers found in the image are multiplied by this to get byte offsets and lengths.
constexpr ULONGLONG kSector = 512;
// Extended boot records followed past this many are taken for a loop in a damaged chain.
constexpr int kMaxLogical = 128;

std::string AttributesFile(int number) {
    return PlatformPath("devices/PhysicalDrive" + std::to_string(number) + ".attr");
}

const struct {
    const char* name;
    DWORD value;
} kBuses[] = {{"unknown", BusTypeUnknown}, {"scsi", BusTypeScsi}, {"atapi", BusTypeAtapi}, {"ata", BusTypeAta},
              {"1394", BusType1394},       {"ssa", BusTypeSsa},   {"fibre", BusTypeFibre}, {"usb", BusTypeUsb},
              {"raid", BusTypeRAID},       {"iscsi", BusTypeiScsi}, {"sas", BusTypeSas},   {"sata", BusTypeSata}};

// Digits are taken as the value itself, so "17" gives 17 even without a name for it. Names must
// match exactly in lower case: "SATA" gives the fallback.
DWORD NamedNumber(const std::string& text, DWORD fallback, bool bus) {
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return static_cast<DWORD>(std::stoul(text));
    if (bus) {
        for (const auto& b : kBuses)
            if (text == b.name) return b.value;
        return fallback;
    }
    if (text == "fixed") return FixedMedia;
    if (text == "removable") return RemovableMedia;
    if (text == "unknown") return Unknown;
    return fallback;
}

std::string Trim(const std::string& text) {
    // Including \r lets a file with Windows line ends parse the same way.
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Reads count bytes at offset; false on a short read.
bool ReadAt(int fd, ULONGLONG offset, void* buffer, std::size_t count) {
    auto* bytes = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
        // A signal may interrupt the read before any byte arrives, which is no error; a result of
        // 0 is the end of the file.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// The top byte is made unsigned before the shift, since 0x80 or more shifted by 24 does not fit an
// int.
std::uint32_t Le32(const BYTE* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24); }
std::uint64_t Le64(const BYTE* p) { return Le32(p) | (static_cast<std::uint64_t>(Le32(p + 4)) << 32); }

// The two extended partition types, which hold a chain of further records instead of a file
// system.
bool IsContainer(BYTE type) { return type == 0x05 || type == 0x0F; }
// What the disk driver recognises as a partition it mounts (containers and empty slots are not).
bool Recognized(BYTE type) { return type != 0 && !IsContainer(type); }

struct MbrSlot {
    BYTE boot;
    BYTE type;
    std::uint32_t start;   // sectors, relative to the record's base
    std::uint32_t length;  // sectors
};

// The four 16-byte slots fill bytes 446 to 509, just before the signature, so sector must hold a
// full 512 bytes. The cylinder/head/sector fields are skipped.
void ReadSlots(const BYTE* sector, MbrSlot slots[4]) {
    for (int i = 0; i < 4; ++i) {
        const BYTE* e = sector + 446 + 16 * i;
        slots[i] = {e[0], e[4], Le32(e + 8), Le32(e + 12)};
    }
}

// base is the sector that slot.start counts from: start 63 with base 0 gives byte 32256. number
// advances for recognised partitions only, so containers and empty slots get 0 and leave no gap in
// the numbering.
PARTITION_INFORMATION_EX MbrEntry(const MbrSlot& slot, ULONGLONG base, DWORD& number) {
    PARTITION_INFORMATION_EX entry{};
    entry.PartitionStyle = PARTITION_STYLE_MBR;
    if (slot.type != 0) {
        entry.StartingOffset.QuadPart = static_cast<LONGLONG>((base + slot.start) * kSector);
        entry.PartitionLength.QuadPart = static_cast<LONGLONG>(static_cast<ULONGLONG>(slot.length) * kSector);
        entry.Mbr.HiddenSectors = slot.start;
    }
    entry.Mbr.PartitionType = slot.type;
    entry.Mbr.BootIndicator = slot.boot == 0x80;
    entry.Mbr.RecognizedPartition = Recognized(slot.type);
    entry.PartitionNumber = Recognized(slot.type) ? number++ : 0;
    return entry;
}

void Append(std::vector<BYTE>& layout, const PARTITION_INFORMATION_EX& entry) {
    const auto* bytes = reinterpret_cast<const BYTE*>(&entry);
    layout.insert(layout.end(), bytes, bytes + sizeof(entry));
}

// offsetof and not sizeof, so that the first appended entry lands exactly at PartitionEntry.
constexpr std::size_t kHeader = offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry);

// False makes the caller fall back to the MBR. The layout may hold some entries by then, so the
// caller has to reset it.
bool ReadGpt(int fd, ULONGLONG size, std::vector<BYTE>& layout) {
    BYTE header[kSector];
    if (!ReadAt(fd, kSector, header, sizeof(header)) || std::memcmp(header, "EFI PART", 8) != 0) return false;
    DRIVE_LAYOUT_INFORMATION_EX info{};
    info.PartitionStyle = PARTITION_STYLE_GPT;
    // GPT stores a GUID in the byte order of the little-endian struct, so it is copied unchanged.
    std::memcpy(&info.Gpt.DiskId, header + 56, sizeof(GUID));
    const std::uint64_t firstUsable = Le64(header + 40);
    const std::uint64_t lastUsable = Le64(header + 48);
    info.Gpt.StartingUsableOffset.QuadPart = static_cast<LONGLONG>(firstUsable * kSector);
    // Both ends are inclusive, hence the 1: sectors 34 to 2014 are 1981 sectors. A reversed range
    // gives 0 instead of wrapping around.
    info.Gpt.UsableLength.QuadPart =
        lastUsable >= firstUsable ? static_cast<LONGLONG>((lastUsable - firstUsable + 1) * kSector) : 0;
    const std::uint64_t entriesAt = Le64(header + 72);
    const std::uint32_t count = Le32(header + 80);
    const std::uint32_t entrySize = Le32(header + 84);
    // The number of slots in the table; PartitionCount below counts the used ones only.
    info.Gpt.MaxPartitionCount = count;
    layout.assign(kHeader, 0);
    // The fields read below reach up to byte 128, so a shorter entry would run into the next one.
    // The cap on count bounds the loop.
    if (entrySize < 128 || count > 1024) return false;
    std::vector<BYTE> raw(128);
    DWORD number = 1;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Entries are entrySize apart though only 128 bytes of each are read: with the table at
        // sector 2 and entries of 128 bytes, entry 3 starts at 1024 + 384 = 1408.
        const ULONGLONG at = entriesAt * kSector + static_cast<ULONGLONG>(i) * entrySize;
        if (at + 128 > size || !ReadAt(fd, at, raw.data(), 128)) return false;
        // An all-zero type marks an unused slot. It takes no number, so a partition's number can
        // differ from its slot.
        if (std::all_of(raw.begin(), raw.begin() + 16, [](BYTE b) { return b == 0; })) continue;
        PARTITION_INFORMATION_EX entry{};
        entry.PartitionStyle = PARTITION_STYLE_GPT;
        const std::uint64_t first = Le64(raw.data() + 32);
        const std::uint64_t last = Le64(raw.data() + 40);
        entry.StartingOffset.QuadPart = static_cast<LONGLONG>(first * kSector);
        entry.PartitionLength.QuadPart = last >= first ? static_cast<LONGLONG>((last - first + 1) * kSector) : 0;
        entry.PartitionNumber = number++;
        std::memcpy(&entry.Gpt.PartitionType, raw.data(), sizeof(GUID));
        std::memcpy(&entry.Gpt.PartitionId, raw.data() + 16, sizeof(GUID));
        entry.Gpt.Attributes = Le64(raw.data() + 48);
        // The name is 36 UTF-16 units, low byte first; one that uses all 36 has no terminator.
        for (int c = 0; c < 36; ++c) entry.Gpt.Name[c] = static_cast<WCHAR>(raw[56 + 2 * c] | (raw[57 + 2 * c] << 8));
        Append(layout, entry);
        ++info.PartitionCount;
    }
    // Copied in last, because PartitionCount is known only after the loop.
    std::memcpy(layout.data(), &info, kHeader);
    return true;
}

}  // namespace

std::optional<DriveAttributes> ReadDriveAttributes(int number) {
    std::ifstream in(AttributesFile(number));
    struct stat st;
    // Either file is enough for the drive to exist; with only an image, the attributes keep their
    // defaults.
    if (!in && ::stat(test::PhysicalDriveImage(number).c_str(), &st) != 0) return std::nullopt;
    DriveAttributes attributes;
    std::string line;
    while (std::getline(in, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = Trim(line.substr(0, equals));
        const std::string value = Trim(line.substr(equals + 1));
        // Unknown keys are ignored. Anything but "no" counts as ready, and volumes keeps just the
        // letters, so "c, d" becomes "CD".
        if (key == "bus")
            attributes.bus = NamedNumber(value, BusTypeUnknown, true);
        else if (key == "media")
            attributes.media = NamedNumber(value, Unknown, false);
        else if (key == "ready")
            attributes.ready = value != "no";
        else if (key == "volumes")
            for (char c : value)
                if (std::isalpha(static_cast<unsigned char>(c)))
                    attributes.volumes += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return attributes;
}

std::vector<int> PhysicalDriveNumbers() {
    std::vector<int> numbers;
    std::error_code error;
    // With the error code given, a missing devices folder yields an empty range, and so no drives.
    for (const auto& entry : std::filesystem::directory_iterator(PlatformPath("devices"), error)) {
        const std::string name = entry.path().filename().string();
        const std::string prefix = "PhysicalDrive";
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const auto dot = name.find('.', prefix.size());
        // PhysicalDrive3.img gives "3"; without a dot the count is still huge, so the rest of the
        // name is taken.
        const std::string digits = name.substr(prefix.size(), dot - prefix.size());
        // Six digits at most keep stoi within the range of an int.
        if (digits.empty() || digits.size() > 6 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            continue;
        numbers.push_back(std::stoi(digits));
    }
    std::sort(numbers.begin(), numbers.end());
    // A drive with both files shows up twice; unique drops only neighbours, so the sort must come
    // first.
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

// size is left untouched on failure, which includes anything that is not a regular file.
bool ImageSize(int number, ULONGLONG& size) {
    struct stat st;
    if (::stat(test::PhysicalDriveImage(number).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = static_cast<ULONGLONG>(st.st_size);
    return true;
}

// False, with error set, means the image could not be opened; an image without a usable partition
// table still succeeds.
bool ReadLayout(int number, std::vector<BYTE>& layout, DWORD& error) {
    ULONGLONG size = 0;
    const int fd = ImageSize(number, size) ? ::open(test::PhysicalDriveImage(number).c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        error = ERROR_GEN_FAILURE;
        return false;
    }
    BYTE mbr[kSector];
    DRIVE_LAYOUT_INFORMATION_EX info{};
    layout.assign(kHeader, 0);
    // An image shorter than one sector also ends up here.
    if (!ReadAt(fd, 0, mbr, sizeof(mbr)) || mbr[510] != 0x55 || mbr[511] != 0xAA) {
        info.PartitionStyle = PARTITION_STYLE_RAW;  // a blank disk
        std::memcpy(layout.data(), &info, kHeader);
        ::close(fd);
        return true;
    }
    MbrSlot slots[4];
    ReadSlots(mbr, slots);
    // Type 0xEE is the protective slot a GPT disk carries. When the GPT cannot be read, that slot
    // is listed like any other MBR partition.
    if (slots[0].type == 0xEE && ReadGpt(fd, size, layout)) {
        ::close(fd);
        return true;
    }
    // Throws away what a failed ReadGpt may have appended.
    layout.assign(kHeader, 0);
    info.PartitionStyle = PARTITION_STYLE_MBR;
    info.Mbr.Signature = Le32(mbr + 440);
    DWORD partitionNumber = 1;
    ULONGLONG extendedBase = 0;
    for (const MbrSlot& slot : slots) {
        Append(layout, MbrEntry(slot, 0, partitionNumber));
        ++info.PartitionCount;
        // The first container alone starts the chain, and its start is the base for all links in
        // it.
        if (IsContainer(slot.type) && extendedBase == 0) extendedBase = slot.start;
    }
    // Each extended boot record: its logical partition relative to the record, the link to the
    // next record relative to the container.
    ULONGLONG record = extendedBase;
    for (int n = 0; record != 0 && n < kMaxLogical; ++n) {
        BYTE ebr[kSector];
        if (record * kSector + kSector > size || !ReadAt(fd, record * kSector, ebr, sizeof(ebr)) || ebr[510] != 0x55 ||
            ebr[511] != 0xAA)
            break;
        MbrSlot links[4];
        ReadSlots(ebr, links);
        ULONGLONG next = 0;
        for (int i = 0; i < 4; ++i) {
            const bool link = IsContainer(links[i].type);
            // With the container at sector 2048 and the record at 6144, a logical partition with
            // start 63 begins at 6207, while a link with start 8192 leads to 10240.
            Append(layout, MbrEntry(links[i], link ? extendedBase : record, partitionNumber));
            ++info.PartitionCount;
            if (link && next == 0) next = extendedBase + links[i].start;
        }
        // A link back to this record or an earlier one ends the walk, so no record is read twice.
        record = next > record ? next : 0;  // a chain only moves forward
    }
    std::memcpy(layout.data(), &info, kHeader);
    ::close(fd);
    return true;
}

}  // namespace win::detail

namespace win::test {

std::string PhysicalDriveImage(int number) {
    return PlatformPath("devices/PhysicalDrive" + std::to_string(number) + ".img");
}

// Replaces the attribute file and makes no image, so ImageSize fails until one is put in place. A
// bus or media text that NamedNumber does not know reads back as unknown.
void SetPhysicalDrive(int number, const PhysicalDrive& drive) {
    std::filesystem::create_directories(PlatformPath("devices"));
    std::ofstream out(detail::AttributesFile(number), std::ios::trunc);
    out << "bus=" << drive.bus << "\nmedia=" << drive.media << "\nready=" << (drive.ready ? "yes" : "no")
        << "\nvolumes=" << drive.volumes << "\n";
}

}  // namespace win::test

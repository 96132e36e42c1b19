/*
 * Exercises the emulated drives the way a Windows program would, with CreateFileW on a device path
 * followed by DeviceIoControl. A test first stores a drive's attributes and, where it needs one,
 * an image built from a partition script. It then opens the device and compares the answers with
 * numbers worked out from that script. The checks run from open errors through geometry and bus
 * type to MBR, GPT and blank layouts, and end with the mapping of volume letters to drives and
 * partitions.
 */
#include "platform/file/Devices.h"

#include "platform/file/File.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "support/DiskImage.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

using namespace win;

namespace {

// The 64-bit type matters: 20000 * MiB is 20971520000, which does not fit in 32 bits.
constexpr ULONGLONG MiB = 1024 * 1024;

// Fixture with helpers for both ends of a test: MakeDrive stores the attributes and builds the
// image from a script, while Layout fetches the partition table as raw bytes and Info views those
// bytes as the Windows structure.
class PhysicalDrives : public kes::test::TempRoot {
protected:
    // Access 0 asks for neither reading nor writing, which the tests expect to be enough for
    // geometry, property and layout queries. OPEN_EXISTING makes a missing drive an error.
    static HANDLE Open(const char16_t* path, DWORD access = 0) {
        return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    // Widening char by char is correct here because the path is plain ASCII.
    static std::u16string DrivePath(int number) {
        const std::string text = "\\\\.\\PHYSICALDRIVE" + std::to_string(number);
        return std::u16string(text.begin(), text.end());
    }
    // The drive's layout through a handle of path.
    static std::vector<BYTE> Layout(const char16_t* path) {
        // EXPECT is used instead of ASSERT because a fatal assertion can only stand in a function
        // returning void, and this one returns the bytes.
        HANDLE device = Open(path, GENERIC_READ | GENERIC_WRITE);
        EXPECT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
        // Room for 33 entries: 48 bytes of header and 33 * 144 bytes of entries make 4800. A
        // layout with more entries needs a larger buffer here.
        std::vector<BYTE> buffer(4800);
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(device, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer.data(),
                                    static_cast<DWORD>(buffer.size()), &returned, nullptr))
            << GetLastError();
        CloseHandle(device);
        // Cut to the bytes reported, so that a test can check the exact size of the answer.
        buffer.resize(returned);
        return buffer;
    }
    // The reference points into the vector's own storage, so it is valid only while that vector
    // lives and is not resized.
    static const DRIVE_LAYOUT_INFORMATION_EX& Info(const std::vector<BYTE>& layout) {
        return *reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(layout.data());
    }
    // Expands the shorthand of a partition script, putting the image path in place of a leading @,
    // so "@1 : start=2048" becomes the path followed by "1 : start=2048". Each line of body must
    // end with a newline, the last one included, because the scan resumes one past the newline it
    // found. An empty body gives an empty script.
    static std::string Script(int number, const std::string& body) {
        std::string script;
        const std::string image = test::PhysicalDriveImage(number);
        for (std::size_t at = 0; at < body.size();) {
            std::size_t end = body.find('\n', at);
            std::string line = body.substr(at, end - at);
            at = end + 1;
            if (!line.empty() && line[0] == '@') line = image + line.substr(1);  // "@5 : ..." names partition 5
            script += line + "\n";
        }
        return script;
    }
    // Returns void so that ASSERT_TRUE may be used. A fatal failure here leaves only this helper,
    // so callers wrap the call in ASSERT_NO_FATAL_FAILURE to end the test too.
    static void MakeDrive(int number, ULONGLONG bytes, const std::string& body, test::PhysicalDrive drive = {}) {
        test::SetPhysicalDrive(number, drive);
        ASSERT_TRUE(kes::test::MakeDiskImage(test::PhysicalDriveImage(number), bytes, Script(number, body)));
    }
};

// Four drives in different states and some malformed names, each with the error that opening must
// give. Drive 4 is never set up, so it stands for a number with neither attributes nor image.
TEST_F(PhysicalDrives, OpeningTellsMissingNotReadyAndBrokenDrivesApart) {
    ASSERT_NO_FATAL_FAILURE(MakeDrive(0, 64 * MiB, ""));
    test::PhysicalDrive notReady;
    notReady.ready = false;
    // Drive 1 gets no image either, yet ERROR_NOT_READY is expected, so the ready attribute has to
    // be examined before the image.
    test::SetPhysicalDrive(1, notReady);
    test::SetPhysicalDrive(2, {});  // no image
    ASSERT_EQ(::mkdir(test::PhysicalDriveImage(3).c_str(), 0755), 0);  // an image that is no file
    const struct {
        const char16_t* path;
        DWORD error;
    } cases[] = {
        {u"\\\\.\\PHYSICALDRIVE0", ERROR_SUCCESS}, {u"\\\\.\\PhysicalDrive0", ERROR_SUCCESS},
        {u"\\\\.\\PHYSICALDRIVE1", ERROR_NOT_READY}, {u"\\\\.\\PHYSICALDRIVE2", ERROR_GEN_FAILURE},
        {u"\\\\.\\PHYSICALDRIVE3", ERROR_GEN_FAILURE}, {u"\\\\.\\PHYSICALDRIVE4", ERROR_FILE_NOT_FOUND},
        {u"\\\\.\\PHYSICALDRIVE", ERROR_FILE_NOT_FOUND}, {u"\\\\.\\PHYSICALDRIVE0x", ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        HANDLE device = Open(c.path);
        // The error is read straight after the open, before another call can replace it.
        const DWORD error = device == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        EXPECT_EQ(error, c.error) << std::string(c.path, c.path + std::u16string(c.path).size());
        if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
    }
}

// Each case builds its own drive, so the attributes of one cannot show up in the next. The last
// case gives bus and media as numbers in place of words: 7 is BusTypeUsb and 12 is FixedMedia.
TEST_F(PhysicalDrives, GeometryAndBusComeFromTheImageAndItsAttributes) {
    const struct {
        const char* bus;
        const char* media;
        DWORD busType;
        DWORD mediaType;
    } cases[] = {{"scsi", "fixed", BusTypeScsi, FixedMedia}, {"raid", "unknown", BusTypeRAID, Unknown},
                 {"sata", "removable", BusTypeSata, RemovableMedia}, {"7", "12", BusTypeUsb, FixedMedia}};
    int number = 0;
    for (const auto& c : cases) {
        test::PhysicalDrive drive;
        drive.bus = c.bus;
        drive.media = c.media;
        // The odd byte past 20000 MiB shows that DiskSize is the image's exact size, not one
        // rounded to whole sectors or cylinders.
        ASSERT_NO_FATAL_FAILURE(MakeDrive(number, 20000 * MiB + 1, "", drive));
        HANDLE device = Open(DrivePath(number).c_str());
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        DISK_GEOMETRY_EX geometry{};
        DWORD returned = 0;
        ASSERT_TRUE(DeviceIoControl(device, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry, sizeof(geometry),
                                    &returned, nullptr));
        EXPECT_EQ(geometry.DiskSize.QuadPart, static_cast<LONGLONG>(20000 * MiB + 1));
        EXPECT_EQ(geometry.Geometry.MediaType, c.mediaType) << c.media;
        EXPECT_EQ(geometry.Geometry.BytesPerSector, 512u);
        // An exists query only asks whether the property is supported, so it succeeds without an
        // output buffer and returns no bytes.
        STORAGE_PROPERTY_QUERY exists{StorageDeviceProperty, PropertyExistsQuery, {0}};
        EXPECT_TRUE(DeviceIoControl(device, IOCTL_STORAGE_QUERY_PROPERTY, &exists, sizeof(exists), nullptr, 0,
                                    &returned, nullptr));
        EXPECT_EQ(returned, 0u);
        STORAGE_PROPERTY_QUERY query{StorageDeviceProperty, PropertyStandardQuery, {0}};
        // 40 bytes reach past BusType, which lies at offset 28 and takes 4 bytes.
        BYTE descriptor[40] = {};
        ASSERT_TRUE(DeviceIoControl(device, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), descriptor,
                                    sizeof(descriptor), &returned, nullptr));
        EXPECT_EQ(reinterpret_cast<STORAGE_DEVICE_DESCRIPTOR*>(descriptor)->BusType, c.busType) << c.bus;
        // 16 bytes cannot hold even the 24 bytes of DISK_GEOMETRY, so the call must fail instead
        // of returning a part.
        BYTE tooSmall[16];
        EXPECT_FALSE(DeviceIoControl(device, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, tooSmall, sizeof(tooSmall),
                                     &returned, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        CloseHandle(device);
        ++number;
    }
    // The layouts callers size their buffers by.
    EXPECT_EQ(offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType), 28u);
    EXPECT_EQ(sizeof(DISK_GEOMETRY), 24u);
    EXPECT_EQ(sizeof(STORAGE_DEVICE_NUMBER), 12u);
    EXPECT_EQ(sizeof(PARTITION_INFORMATION_EX), 144u);
    EXPECT_EQ(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry), 48u);
}

// The script gives one primary partition and one extended partition with two logical ones. That
// makes three boot records, the MBR and one per logical partition, and each contributes four
// entries whether used or not, hence 12.
TEST_F(PhysicalDrives, MbrLayoutListsFourEntriesPerExtendedBootRecord) {
    ASSERT_NO_FATAL_FAILURE(MakeDrive(0, 20000 * MiB,
                                      "label: dos\n"
                                      "@1 : start=2048, size=10000MiB, type=83, bootable\n"
                                      "@2 : size=5000MiB, type=5\n"
                                      "@5 : size=1000MiB, type=83\n"
                                      "@6 : size=1000MiB, type=7\n"));
    const auto layout = Layout(u"\\\\.\\PHYSICALDRIVE0");
    // Makes sure the header is there before Info reads it.
    ASSERT_GE(layout.size(), offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry));
    const auto& info = Info(layout);
    EXPECT_EQ(info.PartitionStyle, static_cast<DWORD>(PARTITION_STYLE_MBR));
    ASSERT_EQ(info.PartitionCount, 12u);
    ASSERT_EQ(layout.size(), offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) + 12 * sizeof(PARTITION_INFORMATION_EX));
    // Worked in sectors, 2048 to the MiB. Partition 1 ends at 2048 + 20480000 = 20482048, where
    // the extended one starts. Partition 5 lies 2048 further on, at 20484096, and ends at
    // 22532096, where the second record begins. The link to that record spans the gap and
    // partition 6: 2048 + 2048000 = 2050048. Used partitions are numbered 1 to 3 in order, while
    // the extended, link and empty entries carry 0.
    const struct {
        int index;
        BYTE type;
        bool boot;
        ULONGLONG start;  // sectors
        ULONGLONG length;
        DWORD number;
    } entries[] = {
        {0, 0x83, true, 2048, 20480000, 1},
        {1, 0x05, false, 20482048, 10240000, 0},
        {2, 0x00, false, 0, 0, 0},
        {3, 0x00, false, 0, 0, 0},
        {4, 0x83, false, 20484096, 2048000, 2},
        {5, 0x05, false, 22532096, 2050048, 0},  // the link to the second record
        {6, 0x00, false, 0, 0, 0},
        {8, 0x07, false, 22534144, 2048000, 3},
        {9, 0x00, false, 0, 0, 0},
        {11, 0x00, false, 0, 0, 0},
    };
    for (const auto& e : entries) {
        const PARTITION_INFORMATION_EX& entry = info.PartitionEntry[e.index];
        EXPECT_EQ(entry.PartitionStyle, PARTITION_STYLE_MBR) << e.index;
        EXPECT_EQ(entry.Mbr.PartitionType, e.type) << e.index;
        EXPECT_EQ(entry.Mbr.BootIndicator != 0, e.boot) << e.index;
        EXPECT_EQ(static_cast<ULONGLONG>(entry.StartingOffset.QuadPart), e.start * 512) << e.index;
        EXPECT_EQ(static_cast<ULONGLONG>(entry.PartitionLength.QuadPart), e.length * 512) << e.index;
        EXPECT_EQ(entry.PartitionNumber, e.number) << e.index;
    }
    // One byte less than the whole layout has to fail, so a caller never gets a table with its end
    // missing.
    std::vector<BYTE> small(layout.size() - 1);
    HANDLE device = Open(u"\\\\.\\PHYSICALDRIVE0");
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, small.data(),
                                 static_cast<DWORD>(small.size()), &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    CloseHandle(device);
}

// Unlike MBR, a GPT layout lists just the partitions in use, so two script lines give a count of
// 2. An image without a label is reported as RAW with no entries.
TEST_F(PhysicalDrives, GptAndBlankDisksHaveTheirOwnStyles) {
    ASSERT_NO_FATAL_FAILURE(MakeDrive(0, 1000 * MiB,
                                      "label: gpt\n"
                                      "@1 : start=2048, size=100MiB, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=data\n"
                                      "@2 : size=200MiB, type=AF9B60A0-1431-4F62-BC68-3311714A69AD\n"));
    ASSERT_NO_FATAL_FAILURE(MakeDrive(1, 10 * MiB, ""));
    const auto gpt = Layout(u"\\\\.\\PHYSICALDRIVE0");
    const auto& info = Info(gpt);
    EXPECT_EQ(info.PartitionStyle, static_cast<DWORD>(PARTITION_STYLE_GPT));
    ASSERT_EQ(info.PartitionCount, 2u);
    EXPECT_EQ(info.PartitionEntry[0].PartitionStyle, PARTITION_STYLE_GPT);
    EXPECT_EQ(info.PartitionEntry[0].Gpt.PartitionType.Data1, 0x0FC63DAFu);
    EXPECT_EQ(info.PartitionEntry[0].StartingOffset.QuadPart, 2048 * 512);
    EXPECT_EQ(static_cast<ULONGLONG>(info.PartitionEntry[0].PartitionLength.QuadPart), 100 * MiB);
    EXPECT_EQ(std::u16string(info.PartitionEntry[0].Gpt.Name), u"data");
    EXPECT_EQ(info.PartitionEntry[1].Gpt.PartitionType.Data1, 0xAF9B60A0u);
    // The last byte of the type GUID's text. Together with Data1 it shows that both ends of the
    // GUID arrive in the right byte order.
    EXPECT_EQ(info.PartitionEntry[1].Gpt.PartitionType.Data4[7], 0xADu);
    const auto blank = Layout(u"\\\\.\\PHYSICALDRIVE1");
    EXPECT_EQ(Info(blank).PartitionStyle, static_cast<DWORD>(PARTITION_STYLE_RAW));
    EXPECT_EQ(Info(blank).PartitionCount, 0u);
}

// A letter's place in the volumes string gives its partition number: with "EC" on drive 1, E is
// partition 1 and C is partition 2. C keeps that number although the image has a single partition,
// so the answer comes from the string, not from the table.
TEST_F(PhysicalDrives, VolumesAnswerForTheDriveThatHoldsThem) {
    test::PhysicalDrive drive;
    drive.volumes = "D";
    ASSERT_NO_FATAL_FAILURE(MakeDrive(0, 64 * MiB, "label: dos\n@1 : start=2048, size=32MiB, type=7\n", drive));
    drive.volumes = "EC";
    ASSERT_NO_FATAL_FAILURE(MakeDrive(1, 128 * MiB, "label: dos\n@1 : start=2048, size=32MiB, type=7, bootable\n", drive));
    test::SetDrive(u'E', DRIVE_FIXED, u"", u"");
    test::SetDrive(u'F', DRIVE_FIXED, u"", u"");
    // A device opened as a whole drive reports partition 0.
    const struct {
        const char16_t* path;
        DWORD device;
        DWORD partition;
    } cases[] = {{u"\\\\.\\C:", 1, 2}, {u"\\\\.\\E:", 1, 1}, {u"\\\\.\\PHYSICALDRIVE0", 0, 0}, {u"\\\\.\\PHYSICALDRIVE1", 1, 0}};
    for (const auto& c : cases) {
        HANDLE device = Open(c.path, GENERIC_READ);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        STORAGE_DEVICE_NUMBER number{};
        DWORD returned = 0;
        ASSERT_TRUE(DeviceIoControl(device, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof(number),
                                    &returned, nullptr));
        EXPECT_EQ(returned, 12u);
        EXPECT_EQ(number.DeviceNumber, c.device);
        EXPECT_EQ(number.PartitionNumber, c.partition);
        CloseHandle(device);
    }
    // Only drive 1 has a bootable first partition, so the flag proves that C: answers with the
    // table of its own drive. The temporary layout lives until the end of this expression, which
    // is long enough to read the flag.
    EXPECT_TRUE(Info(Layout(u"\\\\.\\C:")).PartitionEntry[0].Mbr.BootIndicator);
    // F: has been declared as a drive letter, so it opens, but no volumes string names it and
    // there is no device number to give.
    HANDLE loose = Open(u"\\\\.\\F:", GENERIC_READ);  // on no drive of the table
    ASSERT_NE(loose, INVALID_HANDLE_VALUE);
    STORAGE_DEVICE_NUMBER number{};
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(loose, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof(number),
                                 &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    CloseHandle(loose);
}

}  // namespace

/*
 * Checks how disks and CD drives are found, given bus positions and turned into RPC structs. The
 * base fixture fakes a machine under a temporary root: drive images partitioned by sfdisk, drive
 * attributes, and registry keys of the SCSI device map. A test sets up its drives, calls a list
 * function on a CKSDeviceList and compares drive numbers or bus, controller and unit triples.
 * Three sources are covered: the walk over drive numbers, the system list, and the SCSI map, which
 * falls back to the walk. A derived fixture converts lists to RPC arrays and RPC arrays to lists.
 */
#include "desktop/KSDeviceInventory.h"

#include "platform/file/Devices.h"
#include "platform/rt/Root.h"
#include "shared/broker/rpc/KSRpcArgs.h"
#include "shared/foundation/KSRegistry.h"
#include "support/CapturedLog.h"
#include "support/DiskImage.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <memory>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

// A null pointer becomes a visible text, so a missing string shows up as a failed comparison and
// is not read through.
std::u16string Text(const win::WCHAR* text) { return text ? std::u16string(text) : std::u16string(u"(null)"); }

class DeviceInventory : public kes::test::TempRoot {
protected:
    // A drive whose image sfdisk partitions; "@5 : ..." in the script names partition 5.
    static void Drive(int number, std::uint64_t bytes, const std::string& body = "", win::test::PhysicalDrive drive = {}) {
        win::test::SetPhysicalDrive(number, drive);
        const std::string image = win::test::PhysicalDriveImage(number);
        std::string script;
        // sfdisk names a partition by the device name followed by its number, so a leading @ is
        // swapped for the image path: "@5 : size=1000MiB" becomes the path, then "5 :
        // size=1000MiB". Lines without it, such as "label: dos", pass unchanged. A body that is
        // not empty has to end in a newline, because the walk moves on to one past the newline it
        // found.
        for (std::size_t at = 0; at < body.size();) {
            const std::size_t end = body.find('\n', at);
            std::string line = body.substr(at, end - at);
            at = end + 1;
            if (!line.empty() && line[0] == '@') line = image + line.substr(1);
            script += line + "\n";
        }
        // ASSERT leaves just this helper, not the test that called it, so the tests wrap calls to
        // it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(kes::test::MakeDiskImage(image, bytes, script));
    }
    static void NotReady(int number) {
        win::test::PhysicalDrive drive;
        drive.ready = false;
        win::test::SetPhysicalDrive(number, drive);
    }
    // A drive whose open fails with an error the enumerators do not expect.
    static void Broken(int number) {
        win::test::SetPhysicalDrive(number, {});
        // A directory where the image should be makes the open fail although the drive is
        // declared. mkdir also fails if something is already there, so the path has to be free.
        ASSERT_EQ(::mkdir(win::test::PhysicalDriveImage(number).c_str(), 0755), 0);
    }
    // The pointers refer to entries inside the list, so the list has to outlive them. GetNext
    // hands back the current entry and moves the position on; a null position ends the walk.
    static std::vector<const tagDeviceInfo*> Devices(const CKSDeviceList& list) {
        std::vector<const tagDeviceInfo*> out;
        for (POSITION at = list.GetHeadPosition(); at;) out.push_back(&list.GetNext(at));
        return out;
    }
    // Triples come in list order, so one comparison checks both the order of the devices and where
    // they were put.
    static std::vector<std::tuple<int, int, int>> Places(const CKSDeviceList& list) {
        std::vector<std::tuple<int, int, int>> out;  // bus, controller, unit
        for (const tagDeviceInfo* d : Devices(list)) out.emplace_back(d->nBus, d->nController, d->nUnit);
        return out;
    }
    static std::vector<int> Numbers(const CKSDeviceList& list) {
        std::vector<int> out;
        for (const tagDeviceInfo* d : Devices(list)) out.push_back(d->nDriveNumber);
        return out;
    }
    // One logical unit of the SCSI device map.
    static void ScsiUnit(const std::u16string& port, const win::WCHAR* driver, const std::u16string& target,
                         const win::WCHAR* type, const win::WCHAR* initiator = u"Initiator Id 7") {
        // Opening creates what is not there, so several calls for one port add targets side by
        // side under the same bus. A null driver writes no Driver value.
        const std::u16string portPath = u"HARDWARE\\DEVICEMAP\\Scsi\\" + port;
        CKSRegistry portKey(portPath.c_str(), win::HKEY_LOCAL_MACHINE, true);
        if (driver) {
            ASSERT_TRUE(portKey.WriteString(u"Driver", driver));
        }
        const std::u16string busPath = portPath + u"\\Scsi Bus 0";
        // The initiator key gets no values. It stands beside the targets because the adapter has
        // an entry of its own on the bus.
        CKSRegistry initiatorKey((busPath + u"\\" + initiator).c_str(), win::HKEY_LOCAL_MACHINE, true);
        CKSRegistry unit((busPath + u"\\" + target + u"\\Logical Unit Id 0").c_str(), win::HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(unit.WriteString(u"Type", type));
        ASSERT_TRUE(unit.WriteString(u"Identifier", u"VENDOR MODEL"));
    }
};

// nNumber is one less than the partition's number in the table, so partition 5 gives 4, while the
// label counts entries by their place in the list. Unallocated space has the number -1. The
// partition of the GPT disk is not listed, and the whole disk counts as unallocated.
TEST_F(DeviceInventory, PartitionTablesListDataContainersLogicalsAndUnallocatedSpace) {
    ASSERT_NO_FATAL_FAILURE(Drive(0, 20000 * MiB, "label: dos\n@1 : start=2048, size=10000MiB, type=83\n"));
    // Type f is the extended container around partitions 5 and 6 and is listed with bData false.
    // Its own 5000 MiB do not count as used, but its logical partitions do: 20000 - 10000 - 1000 -
    // 1000 leaves 8000 MiB unallocated.
    ASSERT_NO_FATAL_FAILURE(Drive(1, 20000 * MiB,
                                  "label: dos\n"
                                  "@1 : start=2048, size=10000MiB, type=7, bootable\n"
                                  "@2 : size=5000MiB, type=f\n"
                                  "@5 : size=1000MiB, type=83\n"
                                  "@6 : size=1000MiB, type=7\n"));
    ASSERT_NO_FATAL_FAILURE(Drive(2, 20000 * MiB, "label: gpt\n@1 : start=2048, size=10000MiB\n"));
    struct Entry {
        std::u16string label;
        int number;
        bool data;
        std::uint64_t size;
    };
    const struct {
        int drive;
        std::vector<Entry> entries;
        int dataPartitions;
    } cases[] = {
        {0, {{u"Partition 0", 0, true, 10000 * MiB}, {u"Unallocated", -1, true, 10000 * MiB}}, 1},
        {1,
         {{u"Partition 0", 0, true, 10000 * MiB},
          {u"Partition 1", 1, false, 5000 * MiB},
          {u"Partition 2", 4, true, 1000 * MiB},
          {u"Partition 3", 5, true, 1000 * MiB},
          {u"Unallocated", -1, true, 8000 * MiB}},
         3},
        {2, {{u"Unallocated", -1, true, 20000 * MiB}}, 0},
        {7, {{u"Unallocated", -1, true, 20000 * MiB}}, 0},  // no such drive
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.drive);
        // The second argument is the capacity in MiB from which the unallocated rest is worked
        // out. That is why drive 7, which does not exist, still yields one entry of 20000 MiB.
        const KSPARTITIONTABLE table = KSGetDiskPartitions(c.drive, 20000);
        ASSERT_EQ(table.GetSize(), static_cast<int>(c.entries.size()));
        for (int i = 0; i < table.GetSize(); ++i) {
            EXPECT_EQ(Text(table[i].strLabel), c.entries[i].label) << i;
            EXPECT_EQ(table[i].nNumber, c.entries[i].number) << i;
            EXPECT_EQ(table[i].bData, c.entries[i].data) << i;
            EXPECT_EQ(table[i].nSize, c.entries[i].size) << i;
        }
        EXPECT_EQ(table.m_nUnallocatedIndex, table.GetSize() - 1);
        EXPECT_EQ(table.m_nDataPartitions, c.dataPartitions);
    }
    const KSPARTITIONTABLE boot = KSGetDiskPartitions(1, 20000);
    EXPECT_TRUE(boot[0].bBootable);
    EXPECT_EQ(boot[1].nType, 0x0F);
    // The two logical partitions count here without their container. m_nDataPartitions was 3 for
    // the same disk because it takes in the primary one as well.
    EXPECT_EQ(boot.m_nLogicalPartitions, 2);
    // A disk filled to the last MiB has no unallocated entry.
    const KSPARTITIONTABLE full = KSGetDiskPartitions(0, 10000);
    // The image is still 20000 MiB long. The capacity passed in is 10000, which partition 0 uses
    // up, so the rest is zero and the index stays -1.
    EXPECT_EQ(full.GetSize(), 1);
    EXPECT_EQ(full.m_nUnallocatedIndex, -1);
}

// One entry object is reused for forty additions, so the table has to store copies, and Add has to
// return the index of the new entry. Changing entry 3 after the copy was made must not show in the
// copy.
TEST_F(DeviceInventory, TablesGrowAndCopyEveryEntry) {
    KSPARTITIONTABLE table;
    KSPARTITIONINFO entry;
    for (int i = 0; i < 40; ++i) {
        entry.nNumber = i;
        entry.strLabel.Format(u"Partition %d", i);
        EXPECT_EQ(table.Add(entry), i);
    }
    EXPECT_GE(table.GetCapacity(), 40);
    KSPARTITIONTABLE copy(table);
    table[3].strLabel = u"changed";
    ASSERT_EQ(copy.GetSize(), 40);
    EXPECT_EQ(Text(copy[3].strLabel), u"Partition 3");
    EXPECT_EQ(copy[39].nNumber, 39);
}

// The two list functions answer a missing drive 0 differently. The disk walk reports failure,
// while the system list reports success with nothing in it, having dropped the stale entry it was
// handed.
TEST_F(DeviceInventory, WithoutDriveZeroTheDiskListFailsAndTheSystemListIsEmpty) {
    CKSDeviceList list;
    EXPECT_FALSE(KSGetDiskDeviceList(list, true));
    EXPECT_EQ(list.GetCount(), 0);
    tagDeviceInfo stale;
    stale.nDeviceType = KS_DEVICE_HARDDISK;
    list.AddDevice(stale);
    EXPECT_TRUE(KSGetSysDeviceList2(list, true));
    EXPECT_EQ(list.GetCount(), 0);
}

// Unexpected errors are counted over the whole walk, and a good drive does not reset the count. In
// the second case four broken drives surround drive 2, so drive 5 is still reached. In the third,
// drives 0 to 3 and 5 make five errors, and the walk ends before drive 6 although that one is
// good.
TEST_F(DeviceInventory, DriveWalkSkipsNotReadyDrivesAndStopsAtTheFifthUnexpectedError) {
    const struct {
        const char* name;
        std::vector<char> drives;  // g good, n not ready, b broken
        std::vector<int> listed;
    } cases[] = {
        {"not ready in the middle", {'g', 'n', 'g'}, {0, 2}},
        {"four broken then good", {'b', 'b', 'g', 'b', 'b', 'g'}, {2, 5}},
        {"fifth broken ends", {'b', 'b', 'b', 'b', 'g', 'b', 'g'}, {4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // The cases reuse the same drive numbers. Drive 0 is an image in the first case and has to
        // be a directory in the second, which mkdir cannot make while the old image is there.
        std::filesystem::remove_all(win::PlatformPath("devices"), ignored);
        for (std::size_t n = 0; n < c.drives.size(); ++n) {
            const int number = static_cast<int>(n);
            if (c.drives[n] == 'g') {
            ASSERT_NO_FATAL_FAILURE(Drive(number, 64 * MiB));
        }
            if (c.drives[n] == 'n') NotReady(number);
            if (c.drives[n] == 'b') {
            ASSERT_NO_FATAL_FAILURE(Broken(number));
        }
        }
        kes::test::CapturedLog log(kes::Log::kErr | kes::Log::kWrn | kes::Log::kTrc);
        // Drops the lines logged so far, so that the ones looked for below come from the two walks
        // of this case.
        log.Take();
        CKSDeviceList disks;
        EXPECT_TRUE(KSGetDiskDeviceList(disks, false));
        EXPECT_EQ(Numbers(disks), c.listed);
        CKSDeviceList system;
        // The system list meets the same drives and must skip and stop at the same ones as the
        // disk walk.
        EXPECT_TRUE(KSGetSysDeviceList2(system, false));
        EXPECT_EQ(Numbers(system), c.listed);
        if (c.drives[1] == 'n') {
            EXPECT_TRUE(log.Has("WRN", "Drive 1 Not Ready. Skipping"));
        }
        if (c.drives[0] == 'b') {
            EXPECT_TRUE(log.Has("ERR", "Drive 0, error 31; skipping"));
        }
    }
}

TEST_F(DeviceInventory, DiskRecordsCarrySizeBootFlagLabelAndTheNextScsiPosition) {
    // One byte over 10000 MiB shows the rounding: nCapacity goes up to the next whole MiB, 10001,
    // while nSize keeps the exact byte count.
    ASSERT_NO_FATAL_FAILURE(Drive(0, 10000 * MiB + 1));
    ASSERT_NO_FATAL_FAILURE(Drive(1, 200 * MiB, "label: dos\n@1 : start=2048, size=100MiB, type=7, bootable\n"));
    CKSDeviceList list;
    tagDeviceInfo cd;
    cd.nDeviceType = KS_DEVICE_CDROM_RAW;
    list.AddDevice(cd);  // already at SCSI 0/0
    tagDeviceInfo ide;
    ide.nBus = KS_BUS_IDE;
    ide.nDeviceType = KS_DEVICE_CDROM;
    // This one is at 0/0 too, but on IDE, so it takes no SCSI position away. The raw CD does, and
    // the two disks therefore land at SCSI 0/1 and 0/2.
    list.AddDevice(ide);
    // The walk appends to the list it is given. The two CD entries stay in front, and the disks
    // are found at index 2 and 3.
    ASSERT_TRUE(KSGetDiskDeviceList(list, true));
    const auto devices = Devices(list);
    ASSERT_EQ(devices.size(), 4u);
    const tagDeviceInfo& first = *devices[2];
    EXPECT_EQ(first.nCapacity, 10001);
    EXPECT_EQ(first.nSize, 10000 * MiB + 1);
    EXPECT_EQ(first.nDeviceType, KS_DEVICE_HARDDISK);
    EXPECT_EQ(first.nDriveMode, KS_DRIVE_PERSISTENT);
    EXPECT_FALSE(first.bBootDrive);
    EXPECT_EQ(Text(first.strLabel), u"Disk 0");
    EXPECT_EQ(std::make_tuple(first.nBus, first.nController, first.nUnit), std::make_tuple(KS_BUS_SCSI, 0, 1));
    EXPECT_EQ(first.partitions.GetSize(), 1);  // all unallocated
    const tagDeviceInfo& second = *devices[3];
    EXPECT_TRUE(second.bBootDrive);
    EXPECT_EQ(Text(second.strLabel), u"Disk 1");
    EXPECT_EQ(second.nUnit, 2);
    // One entry is the 100 MiB partition, the other the unallocated rest of the 200 MiB disk.
    EXPECT_EQ(second.partitions.GetSize(), 2);
    EXPECT_EQ(list.m_nHardDisks, 2);
    // Two CD entries are in the list but the count is 1: KS_DEVICE_CDROM_RAW is counted and
    // KS_DEVICE_CDROM is not.
    EXPECT_EQ(list.m_nCdRoms, 1);
}

TEST_F(DeviceInventory, TheSystemListTakesTheBusFromEachDrive) {
    const char* buses[] = {"sata", "scsi", "usb", "ata", "raid", "atapi"};
    for (int n = 0; n < 6; ++n) {
        win::test::PhysicalDrive drive;
        drive.bus = buses[n];
        ASSERT_NO_FATAL_FAILURE(Drive(n, 8 * MiB, "", drive));
    }
    CKSDeviceList list;
    ASSERT_TRUE(KSGetSysDeviceList2(list, false));
    // IDE takes two units to a controller, so sata, ata and atapi, the first to third IDE devices,
    // land at 0/0, 0/1 and 1/0. The scsi, usb and raid drives take SCSI 0/0 to 0/2, since
    // positions are counted separately per bus. The raid drive follows an IDE one and still goes
    // to SCSI, so its bus is not inherited.
    const std::vector<std::tuple<int, int, int>> expected = {
        {KS_BUS_IDE, 0, 0},   // another bus keeps the previous one, IDE at first
        {KS_BUS_SCSI, 0, 0},  {KS_BUS_SCSI, 0, 1},  // usb: as the drive before
        {KS_BUS_IDE, 0, 1},   {KS_BUS_SCSI, 0, 2},  {KS_BUS_IDE, 1, 0}};
    EXPECT_EQ(Places(list), expected);
}

TEST_F(DeviceInventory, TheLastPositionOfABusIsGivenAndDevicesPastItArePassedOver) {
    for (int n = 0; n < 6; ++n) {
        win::test::PhysicalDrive drive;
        drive.bus = "ata";
        ASSERT_NO_FATAL_FAILURE(Drive(n, 8 * MiB, "", drive));
    }
    CKSDeviceList system;
    ASSERT_TRUE(KSGetSysDeviceList2(system, false));
    // Two IDE controllers with two units hold four devices. Drives 4 and 5 find no position and
    // are left out, yet the call succeeds.
    EXPECT_EQ(Numbers(system), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(std::get<1>(Places(system).back()), 1);
    EXPECT_EQ(std::get<2>(Places(system).back()), 1);

    CKSDeviceList list;
    for (int i = 0; i < 26; ++i) {
        tagDeviceInfo taken;
        taken.nDeviceType = KS_DEVICE_CDROM_RAW;
        list.AddDevice(taken);
    }
    // SCSI has room for four controllers of seven units, 28 devices. With 26 entries present the
    // next position is 26 = 3 * 7 + 5, controller 3 unit 5, and then 3/6. Two of the six drives
    // fit and the other four are passed over. This walk puts drives on SCSI even when their bus is
    // ata.
    ASSERT_TRUE(KSGetDiskDeviceList(list, false));
    ASSERT_EQ(list.GetCount(), 28);
    EXPECT_EQ(Places(list)[26], std::make_tuple(KS_BUS_SCSI, 3, 5));
    EXPECT_EQ(Places(list)[27], std::make_tuple(KS_BUS_SCSI, 3, 6));
}

// The type DiskPeripheral makes a unit a disk, compared without case and without the blanks around
// it. An empty type is accepted for the two RAID drivers, whose names are also compared without
// case, but not for storport. A RAID driver does not help a unit that names another type.
TEST_F(DeviceInventory, ScsiMapDecidesWhichUnitsAreDisks) {
    const struct {
        const char* name;
        const win::WCHAR* driver;
        const win::WCHAR* type;
        bool disk;
    } cases[] = {
        {"raid driver, empty type", u"percsas", u"", true},
        {"raid driver without case, empty type", u"LSI_SAS", u"", true},
        {"raid driver, other type", u"percsas", u"OtherPeripheral", false},
        {"disk peripheral with blanks", u"storport", u"  DiskPeripheral  ", true},
        {"disk peripheral without case", u"storport", u"diskperipheral", true},
        {"other driver, empty type", u"storport", u"", false},
    };
    ASSERT_NO_FATAL_FAILURE(Drive(0, 64 * MiB));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The map is built anew for each case, so no key of the case before takes part.
        CKSRegistry::DeleteKey(u"HARDWARE\\DEVICEMAP", u"Scsi", true, win::HKEY_LOCAL_MACHINE);
        ASSERT_NO_FATAL_FAILURE(ScsiUnit(u"Scsi Port 0", c.driver, u"Target Id 0", c.type));
        kes::test::CapturedLog log(kes::Log::kErr | kes::Log::kWrn | kes::Log::kTrc);
        log.Take();  // the lines of the case before
        CKSDeviceList list;
        EXPECT_TRUE(KSGetScsiDeviceList(list, true, false));
        EXPECT_EQ(Numbers(list), std::vector<int>{0});  // the backup walk finds the drive too
        // The drive number is the same on both paths, so the log has to tell them apart: no line
        // about the backup method means that the map itself supplied the disk.
        EXPECT_EQ(log.Containing("using backup method").empty(), c.disk);
    }
}

// Bus positions and drive numbers advance separately. The CD takes IDE 0/0 and no number, so the
// first disk is drive 0 at IDE 0/1. Removable drive 1 uses up its number but no position, so the
// next disk is drive 2 at SCSI 0/0.
TEST_F(DeviceInventory, ScsiMapCdRomsTakeAPositionButNoDriveNumber) {
    ASSERT_NO_FATAL_FAILURE(Drive(0, 64 * MiB));
    ASSERT_NO_FATAL_FAILURE(Drive(1, 32 * MiB, "", {"scsi", "removable", true, ""}));
    ASSERT_NO_FATAL_FAILURE(Drive(2, 16 * MiB));
    // Port 0, with the atapi driver and initiator 255, is expected to give IDE positions. Port 1,
    // with storport and the default initiator 7, gives SCSI ones.
    ASSERT_NO_FATAL_FAILURE(ScsiUnit(u"Scsi Port 0", u"atapi", u"Target Id 0", u"CdRomPeripheral", u"Initiator Id 255"));
    ASSERT_NO_FATAL_FAILURE(ScsiUnit(u"Scsi Port 0", u"atapi", u"Target Id 1", u"DiskPeripheral", u"Initiator Id 255"));
    ASSERT_NO_FATAL_FAILURE(ScsiUnit(u"Scsi Port 1", u"storport", u"Target Id 0", u"DiskPeripheral"));
    ASSERT_NO_FATAL_FAILURE(ScsiUnit(u"Scsi Port 1", u"storport", u"Target Id 1", u"DiskPeripheral"));
    CKSDeviceList list;
    ASSERT_TRUE(KSGetScsiDeviceList(list, true, false));
    const auto devices = Devices(list);
    ASSERT_EQ(devices.size(), 3u);  // drive 1 holds removable media
    EXPECT_EQ(devices[0]->nDeviceType, KS_DEVICE_CDROM_RAW);
    EXPECT_EQ(std::make_tuple(devices[0]->nBus, devices[0]->nController, devices[0]->nUnit),
              std::make_tuple(KS_BUS_IDE, 0, 0));
    EXPECT_EQ(devices[1]->nDriveNumber, 0);
    EXPECT_EQ(std::make_tuple(devices[1]->nBus, devices[1]->nController, devices[1]->nUnit),
              std::make_tuple(KS_BUS_IDE, 0, 1));
    EXPECT_EQ(devices[2]->nDriveNumber, 2);
    EXPECT_EQ(std::make_tuple(devices[2]->nBus, devices[2]->nController, devices[2]->nUnit),
              std::make_tuple(KS_BUS_SCSI, 0, 0));
    EXPECT_EQ(devices[2]->nSize, 16 * MiB);
    EXPECT_EQ(list.m_nCdRoms, 1);

    CKSDeviceList withoutCds;
    // With the second argument false the CD is left out. The drive numbers stay 0 and 2, because
    // the CD had none to give back.
    ASSERT_TRUE(KSGetScsiDeviceList(withoutCds, false, false));
    EXPECT_EQ(Numbers(withoutCds), (std::vector<int>{0, 2}));
}

// With no map in the registry the answer is that of the disk walk, its result included: false
// while there is no drive 0, true once there is one.
TEST_F(DeviceInventory, WithoutAScsiMapTheDiskWalkAnswers) {
    CKSDeviceList list;
    EXPECT_FALSE(KSGetScsiDeviceList(list, true, false));  // no drive 0 either
    ASSERT_NO_FATAL_FAILURE(Drive(0, 8 * MiB));
    EXPECT_TRUE(KSGetScsiDeviceList(list, true, false));
    EXPECT_EQ(Numbers(list), std::vector<int>{0});
}

TEST_F(DeviceInventory, GeometryAndDeviceNumberHelpersRefuseNamesTooLongForTheirBuffers) {
    win::test::PhysicalDrive drive;
    // Ties the letter C to drive 3, so that the volume helpers below reach this image.
    drive.volumes = "C";
    ASSERT_NO_FATAL_FAILURE(Drive(3, 64 * MiB, "label: dos\n@1 : start=2048, size=32MiB, type=7, bootable\n", drive));
    win::DISK_GEOMETRY geometry{};
    std::uint64_t size = 0;
    EXPECT_TRUE(KSGetVolumeGeometry(u"C:\\", &geometry, &size));
    // The size is that of the whole disk, 64 MiB, not of the 32 MiB partition behind the volume.
    EXPECT_EQ(size, 64 * MiB);
    EXPECT_FALSE(KSGetVolumeGeometry(u"C:\\", nullptr, &size));
    EXPECT_TRUE(KSGetPhysicalDriveGeometry(3, &geometry, &size));
    EXPECT_EQ(geometry.MediaType, win::FixedMedia);
    EXPECT_FALSE(KSGetPhysicalDriveGeometry(4, &geometry, &size));
    // No expected result is 99, so a helper that reports success without filling its outputs is
    // noticed.
    win::DWORD device = 99, partition = 99;
    EXPECT_TRUE(KSGetVolumeDeviceNumber(u"C:\\", &device, &partition));
    EXPECT_EQ(device, 3u);
    // Partitions are counted from 1 here, while nNumber in the partition tables starts at 0.
    EXPECT_EQ(partition, 1u);
    // Past "\\.\" the geometry buffer holds 19 characters and the device-number one 27.
    EXPECT_FALSE(KSGetVolumeGeometry(std::u16string(20, u'x').c_str(), &geometry, &size));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(KSGetVolumeDeviceNumber(std::u16string(28, u'y').c_str(), &device, &partition));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(KSGetVolumeDeviceNumber(std::u16string(27, u'y').c_str(), &device, &partition));
    EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);  // fits, and is no volume
    // The trailing backslash has to go: \\.\C: opens the volume itself, whereas with the backslash
    // the path would mean its root directory.
    KSDriveLayout volume(u"C:\\");
    EXPECT_EQ(Text(volume.m_strPath), u"\\\\.\\C:");
    EXPECT_TRUE(volume.IsBootable());
    // An MBR has four primary slots, and empty ones are counted too, so one partition gives 4. The
    // partitioned length adds up just the 32 MiB in use.
    EXPECT_EQ(volume.GetPartitionCount(), 4u);
    std::uint64_t partitioned = 0;
    EXPECT_TRUE(volume.GetPartitionedLength(&partitioned));
    EXPECT_EQ(partitioned, 32 * MiB);
    // The constructor has no result to return, so a failed open is kept in m_bOpenFailed and
    // m_dwError. The queries below still answer, with zero and false.
    KSDriveLayout missing(9);
    EXPECT_TRUE(missing.m_bOpenFailed);
    EXPECT_EQ(missing.m_dwError, win::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(missing.GetPartitionCount(), 0u);
    EXPECT_FALSE(missing.IsBootable());
}

// The type is looked up according to the table's label: 42 on the MBR disk and the given GUID on
// the GPT disk mark a dynamic disk. The third disk leaves the type to sfdisk's default, which does
// not.
TEST_F(DeviceInventory, DynamicDisksAreToldByTheirPartitionTypes) {
    ASSERT_NO_FATAL_FAILURE(Drive(0, 64 * MiB, "label: dos\n@1 : start=2048, size=8MiB, type=42\n"));
    ASSERT_NO_FATAL_FAILURE(
        Drive(1, 64 * MiB, "label: gpt\n@1 : start=2048, size=8MiB, type=AF9B60A0-1431-4F62-BC68-3311714A69AD\n"));
    ASSERT_NO_FATAL_FAILURE(Drive(2, 64 * MiB, "label: gpt\n@1 : start=2048, size=8MiB\n"));
    EXPECT_TRUE(KSDriveLayout(0).IsDynamic());
    EXPECT_TRUE(KSDriveLayout(1).IsDynamic());
    EXPECT_FALSE(KSDriveLayout(2).IsDynamic());
    std::uint8_t type = 0;
    EXPECT_FALSE(KSDriveLayout(1).GetPartitionType(0, &type));  // no MBR type on a GPT disk
}

class DeviceListArrays : public DeviceInventory {
protected:
    // Presents the array as the named value that KSReadDeviceList expects, so a test can fill
    // m_array by hand and read it back as a list.
    CKSRpcValue Value() { return CKSRpcValue(nullptr, CKSString(u"DEVICE_LIST"), m_array.GetArray()); }
    // The wrapper is owned by m_items, so the returned pointer stays good for the rest of the
    // test. Holding it through unique_ptr means that growth of the vector does not move wrappers
    // handed out earlier.
    CKSRpcArgs* Item(int index) {
        m_items.push_back(std::make_unique<CKSRpcArgs>(m_array.GetItem(index).GetValue()));
        return m_items.back().get();
    }
    CKSRpcArgsArray m_array;
    std::vector<std::unique_ptr<CKSRpcArgs>> m_items;
};

TEST_F(DeviceListArrays, DisksCarryTheirPartitionsWithSizesAsText) {
    ASSERT_NO_FATAL_FAILURE(Drive(0, 20000 * MiB, "label: dos\n@1 : start=2048, size=10000MiB, type=7, bootable\n"));
    CKSDeviceList list;
    ASSERT_TRUE(KSGetDiskDeviceList(list, true));
    tagDeviceInfo cd;
    cd.nDeviceType = KS_DEVICE_CDROM_IMAGE;
    cd.nBus = KS_BUS_IDE;
    cd.nUnit = 1;
    cd.strFileName = u"C:\\images\\setup.iso";
    list.AddDevice(cd);
    tagDeviceInfo hidden;
    hidden.nDeviceType = KS_DEVICE_CDROM;
    // A device that is not included gets no struct, so three devices in the list make two items.
    hidden.bIncluded = false;
    list.AddDevice(hidden);
    ASSERT_TRUE(KSAddDeviceListToArray(list, m_array, true));
    ASSERT_EQ(m_array.GetItemCount(), 2);
    CKSRpcArgs& disk = *Item(0);
    EXPECT_EQ(Text(disk.GetMember(u"DEVICE_BUS_TYPE").GetString()), u"SCSI");
    EXPECT_EQ(Text(disk.GetMember(u"DEVICE_TYPE").GetString()), u"HARDDISK");
    EXPECT_EQ(Text(disk.GetMember(u"DEVICE_DRIVE_MODE").GetString()), u"PERSISTENT");
    EXPECT_EQ(Text(disk.GetMember(u"DEVICE_SCSI_DRIVER").GetString()), u"UNKNOWN");
    EXPECT_EQ(disk.GetMember(u"DEVICE_CAPACITY").GetInt(), 20000);
    EXPECT_EQ(disk.GetMember(u"DRIVE_NUMBER").GetInt(), 0);
    EXPECT_TRUE(disk.GetMember(u"BOOT_DRIVE").GetBool());
    EXPECT_EQ(Text(disk.GetMember(u"DRIVE_LABEL").GetString()), u"Disk 0");
    // Index 1 is the second entry of PARTITION_LIST, the unallocated one, whose partition number
    // is -1.
    EXPECT_EQ(disk.GetMember(u"UNALLOCATED_SPACE_INDEX").GetInt(), 1);
    // A member left out of the struct reads as a null value. The disk carries neither a
    // start-connected flag nor a file name. The CD image below has both, but no drive mode and no
    // capacity.
    EXPECT_EQ(disk.GetMember(u"DEVICE_START_CONNECTED").GetValue(), nullptr);
    EXPECT_EQ(disk.GetMember(u"DEVICE_FILENAME").GetValue(), nullptr);
    CKSRpcArgsArray partitions(disk.GetMember(u"PARTITION_LIST").GetValue());
    ASSERT_EQ(partitions.GetItemCount(), 2);
    CKSRpcArgs first(partitions.GetItem(0).GetValue());
    // 10000 MiB are 10000 * 1048576 = 10485760000 bytes, more than a 32-bit integer can hold, so
    // the size has to travel as text.
    EXPECT_EQ(Text(first.GetMember(u"PARTITION_SIZE").GetString()), u"10485760000");
    EXPECT_EQ(first.GetMember(u"PARTITION_NUMBER").GetInt(), 0);
    EXPECT_TRUE(first.GetMember(u"BOOT_PARTITION").GetBool());
    EXPECT_EQ(first.GetMember(u"PARTITION_TYPE").GetInt(), 7);
    EXPECT_EQ(Text(first.GetMember(u"PARTITION_LABEL").GetString()), u"Partition 0");
    CKSRpcArgs second(partitions.GetItem(1).GetValue());
    EXPECT_EQ(second.GetMember(u"PARTITION_NUMBER").GetInt(), -1);
    EXPECT_EQ(Text(second.GetMember(u"PARTITION_LABEL").GetString()), u"Unallocated");
    CKSRpcArgs& image = *Item(1);
    EXPECT_EQ(Text(image.GetMember(u"DEVICE_BUS_TYPE").GetString()), u"IDE");
    EXPECT_EQ(Text(image.GetMember(u"DEVICE_TYPE").GetString()), u"CDROM_IMAGE");
    EXPECT_EQ(Text(image.GetMember(u"DEVICE_FILENAME").GetString()), u"C:\\images\\setup.iso");
    EXPECT_TRUE(image.GetMember(u"DEVICE_START_CONNECTED").GetBool());
    EXPECT_EQ(image.GetMember(u"DEVICE_DRIVE_MODE").GetValue(), nullptr);
    EXPECT_EQ(image.GetMember(u"DEVICE_CAPACITY").GetValue(), nullptr);
    EXPECT_EQ(image.GetMember(u"ID").GetInt(), 1);

    CKSRpcArgsArray without;
    // With the last argument false the partition list and the drive number are both missing from
    // the struct.
    ASSERT_TRUE(KSAddDeviceListToArray(list, without, false));
    CKSRpcArgs plain(without.GetItem(0).GetValue());
    EXPECT_EQ(plain.GetMember(u"PARTITION_LIST").GetValue(), nullptr);
    EXPECT_EQ(plain.GetMember(u"DRIVE_NUMBER").GetValue(), nullptr);
}

// A default tagDeviceInfo has no type, and the conversion returns false when it meets one. The
// struct made before it stays in the array and the third device is not reached, so after false the
// array may hold part of the list.
TEST_F(DeviceListArrays, ADeviceWithoutTypeEndsTheConversionAndKeepsTheEarlierStructs) {
    CKSDeviceList list;
    tagDeviceInfo disk;
    disk.nDeviceType = KS_DEVICE_HARDDISK;
    disk.nDriveMode = KS_DRIVE_UNDOABLE;
    disk.nScsiDriver = KS_SCSI_LSILOGIC;
    list.AddDevice(disk);
    list.AddDevice(tagDeviceInfo());
    list.AddDevice(disk);
    EXPECT_FALSE(KSAddDeviceListToArray(list, m_array, false));
    ASSERT_EQ(m_array.GetItemCount(), 1);
    EXPECT_EQ(Text(Item(0)->GetMember(u"DEVICE_DRIVE_MODE").GetString()), u"UNDOABLE");
    EXPECT_EQ(Text(Item(0)->GetMember(u"DEVICE_SCSI_DRIVER").GetString()), u"LSILOGIC");
}

// Position 0/0 counts as not given. The first device of a bus keeps it, and later ones at 0/0 move
// to the next free position. Entries passed over take no position, and IDE being full does not
// affect SCSI, so the last disk still gets 0/3.
TEST_F(DeviceListArrays, ReadingPlacesDevicesWithoutPositionAtTheNextFreeOnes) {
    auto add = [this](const win::WCHAR* type, const win::WCHAR* bus, int controller, int unit) {
        CKSRpcArgs item;
        if (type) item.SetString(u"DEVICE_TYPE", type);
        item.SetString(u"DEVICE_BUS_TYPE", bus);
        item.SetInt(u"CONTROLLER_ID", static_cast<std::uint32_t>(controller));
        item.SetInt(u"ID", static_cast<std::uint32_t>(unit));
        m_array.Append(item.GetStruct());
    };
    add(u"harddisk", u"SCSI", 0, 0);  // the first at 0/0 keeps it
    add(u"HARDDISK", u"SCSI", 0, 1);
    add(u"HARDDISK", u"SCSI", 0, 0);  // -> 0/2
    add(nullptr, u"SCSI", 0, 0);      // no type: passed over
    add(u"FLOPPY", u"SCSI", 0, 0);    // unknown type: passed over
    add(u"CDROM", u"ide", 0, 0);
    add(u"CDROM_RAW", u"IDE", 0, 0);  // -> 0/1
    add(u"CDROM", u"IDE", 0, 0);      // -> 1/0
    add(u"CDROM", u"IDE", 0, 0);      // -> 1/1
    add(u"CDROM", u"IDE", 0, 0);      // no position left
    add(u"HARDDISK", u"SCSI", 0, 0);  // -> 0/3
    CKSDeviceList list;
    // The IDE device that finds no position is dropped without failing the read.
    ASSERT_TRUE(KSReadDeviceList(Value(), list));
    const std::vector<std::tuple<int, int, int>> expected = {
        {KS_BUS_SCSI, 0, 0}, {KS_BUS_SCSI, 0, 1}, {KS_BUS_SCSI, 0, 2}, {KS_BUS_IDE, 0, 0},
        {KS_BUS_IDE, 0, 1},  {KS_BUS_IDE, 1, 0},  {KS_BUS_IDE, 1, 1},  {KS_BUS_SCSI, 0, 3}};
    EXPECT_EQ(Places(list), expected);
    EXPECT_EQ(list.m_nHardDisks, 4);
    // Three CDROM entries and one CDROM_RAW were placed, and just the raw one is counted.
    EXPECT_EQ(list.m_nCdRoms, 1);
    EXPECT_FALSE(KSReadDeviceList(CKSRpcValue(), list));
}

TEST_F(DeviceListArrays, ReadingFillsDefaultsAndAcceptsNumbersAsText) {
    CKSRpcArgs disk;
    disk.SetString(u"DEVICE_TYPE", u"HARDDISK");
    disk.SetString(u"CONTROLLER_ID", u"2");
    disk.SetString(u"ID", u"5");
    disk.SetString(u"DEVICE_DRIVE_MODE", u"nonpersistent");
    disk.SetString(u"DEVICE_SCSI_DRIVER", u"whatever");
    disk.SetString(u"DEVICE_FILENAME", u"disk.vmdk");
    m_array.Append(disk.GetStruct());
    CKSRpcArgs cd;
    cd.SetString(u"DEVICE_TYPE", u"CDROM");
    cd.SetInt(u"DEVICE_CAPACITY", 700);
    // Nonzero IDs here and on the next disk are positions of their own, so the moving of 0/0
    // entries plays no part in this test.
    cd.SetInt(u"ID", 1);
    m_array.Append(cd.GetStruct());
    CKSRpcArgs plain;
    plain.SetString(u"DEVICE_TYPE", u"HARDDISK");
    plain.SetInt(u"ID", 2);
    plain.SetString(u"DEVICE_SCSI_DRIVER", u"lsilogic");
    m_array.Append(plain.GetStruct());
    CKSRpcArgs none;
    m_array.Append(none.GetStruct());  // no type
    CKSDeviceList list;
    ASSERT_TRUE(KSReadDeviceList(Value(), list));
    const auto devices = Devices(list);
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0]->nController, 2);
    EXPECT_EQ(devices[0]->nUnit, 5);
    EXPECT_EQ(devices[0]->nDriveMode, KS_DRIVE_NONPERSISTENT);
    // A driver name that is not known falls back to KS_SCSI_BUSLOGIC, and a disk without a
    // capacity gets 4096.
    EXPECT_EQ(devices[0]->nScsiDriver, KS_SCSI_BUSLOGIC);
    EXPECT_EQ(devices[0]->nCapacity, 4096);
    EXPECT_TRUE(devices[0]->bStartConnected);
    EXPECT_EQ(Text(devices[0]->strFileName), u"disk.vmdk");
    // A CD has no drive mode, so the field stays 0, while the last disk, which names none either,
    // becomes persistent. The CD also shows that a missing bus type reads as SCSI.
    EXPECT_EQ(devices[1]->nDriveMode, 0);
    EXPECT_FALSE(devices[1]->bStartConnected);
    EXPECT_EQ(devices[1]->nCapacity, 700);
    EXPECT_EQ(devices[1]->nBus, KS_BUS_SCSI);
    EXPECT_EQ(devices[2]->nScsiDriver, KS_SCSI_LSILOGIC);
    EXPECT_EQ(devices[2]->nDriveMode, KS_DRIVE_PERSISTENT);
}

}  // namespace

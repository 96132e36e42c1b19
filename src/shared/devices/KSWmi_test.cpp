/*
 * Checks CKSWmi against scripted WMI answers: a test writes one text file per WMI class below the
 * temporary root, builds a CKSWmi, calls a getter and compares the value, the error text and the
 * last HRESULT. Several results, such as the serial number, MAC address, disk list and GPU list,
 * are kept for the whole process and outlive the object that read them. The fixture therefore
 * empties these caches around its tests, and a test that needs a new query empties them again
 * midway. Query counts and recorded method calls show whether a call reached WMI at all. The last
 * test writes no answers and checks only the shape of what the machine returns.
 */
#include "shared/devices/KSWmi.h"

#include "platform/com/Com.h"
#include "platform/file/Path.h"
#include "platform/text/Text.h"
#include "support/TempRoot.h"

#include <gmock/gmock.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace win;

// Converts to UTF-8 so that values compare with plain literals and print readably when a check
// fails.
std::string Narrow(const CKSString& s) { return Utf16ToUtf8(static_cast<const WCHAR*>(s)); }

// Isolates each test from the others, since the caches, the fact root and the time scale belong to
// the process and not to a CKSWmi object.
class KSWmiTest : public kes::test::TempRoot {
protected:
    // The base runs first because the fact folder is placed below RootPath().
    void SetUp() override {
        TempRoot::SetUp();
        // A value kept by an earlier test in this process would otherwise be returned here without
        // any query.
        kes::test::ResetWmiCaches();
        test::SetWmiFactRoot(RootPath() + "/facts");  // nothing of this machine leaks in
        ::setenv("KESTROVA_TIME_SCALE", "1000", 1);     // the one-second load sample
    }
    // Undoes the set-up before the base finishes. The variable and the fact root are process-wide,
    // so left in place they would also reach the smoke test, which does not use this fixture.
    void TearDown() override {
        ::unsetenv("KESTROVA_TIME_SCALE");
        test::SetWmiFactRoot("");
        kes::test::ResetWmiCaches();
        TempRoot::TearDown();
    }
    // Replaces the whole scripted answer of one class. Lines are Property=value or
    // Property:type=value, a blank line separates objects, and a property left out reads as null.
    // Lines starting with "!" script a failure or a method's return value, "----" separates
    // successive answers, and an empty text means no objects.
    void Override(const std::string& className, const std::string& text) {
        const std::string path = RootPath() + "/wmi/" + className + ".txt";
        std::filesystem::create_directories(RootPath() + "/wmi");
        // The temporary stream is flushed and closed at the end of this statement, so a query made
        // right after it sees the full text.
        std::ofstream(path) << text;
    }
};

// Serial number, model and clock speed are served from the process's copy once a real value was
// read; the UUID is not kept. The second half changes the files and uses a second object to tell
// the two kinds apart.
TEST_F(KSWmiTest, SingleValuesAreReadAndTheSteadyOnesKept) {
    Override("Win32_ComputerSystemProduct", "UUID=4C4C4544-0042-3510-8052-B4C04F563232\n");
    Override("Win32_BIOS", "SerialNumber=ABC123\n");
    Override("Win32_ComputerSystem", "Model=OptiPlex 7090\n");
    Override("Win32_Processor", "MaxClockSpeed=3500\n\nMaxClockSpeed=2000\n");
    Override("Win32_OperatingSystem", "Manufacturer=Microsoft Corporation\n");
    CKSWmi wmi(u"root\\CIMV2", true);
    CKSString uuid, serial, model, maker;
    std::int32_t mhz = 0;
    ASSERT_TRUE(wmi.GetComputerUUID(uuid)) << Narrow(wmi.GetErrorText());
    EXPECT_EQ(Narrow(uuid), "4C4C4544-0042-3510-8052-B4C04F563232");
    ASSERT_TRUE(wmi.GetBIOSSerialNumber(serial));
    EXPECT_EQ(Narrow(serial), "ABC123");
    ASSERT_TRUE(wmi.GetComputerModel(model));
    EXPECT_EQ(Narrow(model), "OptiPlex 7090");
    ASSERT_TRUE(wmi.GetMaxClockSpeed(mhz));
    EXPECT_EQ(mhz, 3500);  // the first processor
    // GetOSManufacturer does not connect by itself; the getters above have already done so for
    // this object.
    ASSERT_TRUE(wmi.GetOSManufacturer(maker));
    EXPECT_EQ(Narrow(maker), "Microsoft Corporation");

    // The facts change; the kept ones do not, the UUID is read again.
    Override("Win32_ComputerSystemProduct", "UUID=00000000-0000-0000-0000-000000000001\n");
    Override("Win32_BIOS", "SerialNumber=OTHER\n");
    Override("Win32_ComputerSystem", "Model=Other\n");
    Override("Win32_Processor", "MaxClockSpeed=1\n");
    CKSWmi second(u"root\\CIMV2", true);
    // Taken just before the three kept getters, so an unchanged count proves that none of them
    // queried.
    const unsigned long before = test::WmiQueryCount();
    ASSERT_TRUE(second.GetBIOSSerialNumber(serial));
    ASSERT_TRUE(second.GetComputerModel(model));
    ASSERT_TRUE(second.GetMaxClockSpeed(mhz));
    EXPECT_EQ(test::WmiQueryCount(), before);
    EXPECT_EQ(Narrow(serial), "ABC123");
    EXPECT_EQ(Narrow(model), "OptiPlex 7090");
    EXPECT_EQ(mhz, 3500);
    ASSERT_TRUE(second.GetComputerUUID(uuid));
    EXPECT_EQ(Narrow(uuid), "00000000-0000-0000-0000-000000000001");
}

// A null or empty property is a success with an empty string or 0, but it is not kept. The same
// object therefore picks up a value that appears later, here "Latitude 5420" and 2400.
TEST_F(KSWmiTest, EmptyOrNullValuesSucceedEmptyAndAreQueriedAgain) {
    Override("Win32_ComputerSystem", "Name=HOST\n");  // Model null
    Override("Win32_BIOS", "SerialNumber=\n");
    Override("Win32_Processor", "DeviceID=CPU0\n");
    CKSWmi wmi(u"root\\CIMV2", true);
    // The outputs start non-empty, and the clock speed at -1, so the checks show that the getters
    // really overwrite them.
    CKSString model(u"x"), serial(u"x");
    std::int32_t mhz = -1;
    ASSERT_TRUE(wmi.GetComputerModel(model));
    EXPECT_TRUE(model.IsEmpty());
    ASSERT_TRUE(wmi.GetBIOSSerialNumber(serial));
    EXPECT_TRUE(serial.IsEmpty());
    ASSERT_TRUE(wmi.GetMaxClockSpeed(mhz));
    EXPECT_EQ(mhz, 0);
    Override("Win32_ComputerSystem", "Model=Latitude 5420\n");
    Override("Win32_Processor", "MaxClockSpeed=2400\n");
    ASSERT_TRUE(wmi.GetComputerModel(model));
    EXPECT_EQ(Narrow(model), "Latitude 5420");
    ASSERT_TRUE(wmi.GetMaxClockSpeed(mhz));
    EXPECT_EQ(mhz, 2400);
}

// A property of an unexpected type fails, and the text ends in its VARIANT type: 3 is VT_I4, 11
// VT_BOOL, 17 VT_UI1, and 8200 is VT_ARRAY (8192) plus VT_BSTR (8). The MAC address has no such
// text: an adapter whose address is not a string is passed over, which ends in "Mac address not
// found".
TEST_F(KSWmiTest, ValuesOfAnotherTypeFailWithTheirOwnText) {
    struct Case {
        const char* className;
        const char* line;
        // Lambdas without captures convert to this pointer, so each row can carry its own getter;
        // the Manufacturer row connects first because its getter needs that.
        bool (*call)(CKSWmi&);
        const char* text;
    } cases[] = {
        {"Win32_ComputerSystem", "Model:sint32=5",
         [](CKSWmi& w) { CKSString s; return w.GetComputerModel(s); }, "Unsupported data type for Computer Model, type 3"},
        {"Win32_BIOS", "SerialNumber:boolean=true",
         [](CKSWmi& w) { CKSString s; return w.GetBIOSSerialNumber(s); }, "Unsupported data type for SerialNumber, type 11"},
        {"Win32_ComputerSystemProduct", "UUID:uint8=1",
         [](CKSWmi& w) { CKSString s; return w.GetComputerUUID(s); }, "Unsupported data type for Computer UUID, type 17"},
        {"Win32_OperatingSystem", "Manufacturer:string[]=a,b",
         [](CKSWmi& w) { CKSString s; w.Connect(); return w.GetOSManufacturer(s); },
         "Unsupported data type for Manufacturer, type 8200"},
        {"Win32_NetworkAdapter", "Index=1\nMACAddress:sint32=7",
         [](CKSWmi& w) { CKSString s; return w.GetMACAddress(s); }, "Mac address not found"},
    };
    for (const Case& c : cases) {
        kes::test::ResetWmiCaches();
        Override("Win32_NetworkAdapter", "");
        // The appended status and type lines make the adapter of the last row eligible, so only
        // the type of its address can fail it. In that row this text also replaces the empty file
        // written just above.
        Override(c.className, std::string(c.line) + "\nNetConnectionStatus=2\nAdapterTypeID=0\n");
        CKSWmi wmi(u"root\\CIMV2", true);
        EXPECT_FALSE(c.call(wmi)) << c.className;
        EXPECT_EQ(Narrow(wmi.GetErrorText()), c.text) << c.className;
    }
}

// The lowest index wins whatever the order of the answer: with adapters 7 and 3 eligible, both
// orders give the address of 3.
TEST_F(KSWmiTest, MacAddressOfTheLowestIndexIsKeptForTheProcess) {
    for (const char* order : {"7,3", "3,7"}) {
        kes::test::ResetWmiCaches();
        const std::string a = "Index=7\nMACAddress=52:54:00:00:00:07\nNetConnectionStatus=2\nAdapterTypeID=0\n";
        const std::string b = "Index=3\nMACAddress=52:54:00:00:00:03\nNetConnectionStatus=9\nAdapterTypeID=0\n";
        // Index 1 is the lowest of all, but its connection status 7 rules it out, while 2 and 9
        // are accepted. Without that filter this address would win.
        const std::string d = "Index=1\nMACAddress=52:54:00:00:00:01\nNetConnectionStatus=7\nAdapterTypeID=0\n";
        Override("Win32_NetworkAdapter", std::string(order) == "7,3" ? a + "\n" + b + "\n" + d : b + "\n" + a + "\n" + d);
        CKSWmi wmi(u"root\\CIMV2", true);
        CKSString mac;
        ASSERT_TRUE(wmi.GetMACAddress(mac)) << order;
        EXPECT_EQ(Narrow(mac), "52:54:00:00:00:03") << order;
    }
    // From here on a query is refused, so a successful read can only come from the process's copy.
    Override("Win32_NetworkAdapter", "!ExecQuery=0x80041001\n");
    CKSWmi other(u"root\\CIMV2", true);
    const unsigned long before = test::WmiQueryCount();
    CKSString mac;
    ASSERT_TRUE(other.GetMACAddress(mac));  // a second object: from the process's copy, no query
    EXPECT_EQ(Narrow(mac), "52:54:00:00:00:03");
    EXPECT_EQ(test::WmiQueryCount(), before);

    // With the copy gone, the same refusal reaches the caller as a text and a result.
    kes::test::ResetWmiCaches();
    CKSWmi refused(u"root\\CIMV2", true);
    EXPECT_FALSE(refused.GetMACAddress(mac));
    EXPECT_EQ(Narrow(refused.GetErrorText()), "Failed to execute Win32_NetworkAdapter query");
    EXPECT_EQ(refused.GetLastResult(), static_cast<HRESULT>(0x80041001u));
    // The adapter is eligible by status and type, yet index 9999 is not accepted, and the outcome
    // is the same as with no adapter.
    Override("Win32_NetworkAdapter", "Index=9999\nMACAddress=52:54:00:00:00:99\nNetConnectionStatus=2\nAdapterTypeID=0\n");
    CKSWmi none(u"root\\CIMV2", true);
    EXPECT_FALSE(none.GetMACAddress(mac));
    EXPECT_EQ(Narrow(none.GetErrorText()), "Mac address not found");
}

// Only the first entry of the array counts, so "10,3" gives 10. Codes outside 1 to 24 become 2, as
// 0 and 25 show on either side of the range, while 24 passes unchanged. A property that is null or
// not an array fails.
TEST_F(KSWmiTest, ChassisTypeTakesTheFirstEntryAndMapsUnknownCodes) {
    struct Case {
        const char* line;
        bool ok;
        DWORD want;
    } cases[] = {
        {"ChassisTypes=10,3", true, 10}, {"ChassisTypes=0", true, 2}, {"ChassisTypes=25", true, 2},
        {"ChassisTypes=24", true, 24},   {"ChassisTypes:string=3", false, 0}, {"Tag=x", false, 0},
    };
    for (const Case& c : cases) {
        kes::test::ResetWmiCaches();
        Override("Win32_SystemEnclosure", std::string(c.line) + "\n");
        CKSWmi wmi(u"root\\CIMV2", true);
        DWORD chassis = 0;
        EXPECT_EQ(wmi.GetChassisType(chassis), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(chassis, c.want) << c.line;
        } else {
            // This getter fails without setting a text, so a caller must go by the return value.
            EXPECT_TRUE(wmi.GetErrorText().IsEmpty()) << c.line;
        }
    }
    Override("Win32_SystemEnclosure", "ChassisTypes=3\n");
    CKSWmi wmi(u"root\\CIMV2", true);
    DWORD chassis = 0;
    ASSERT_TRUE(wmi.GetChassisType(chassis));
    // The file now says 9, but the 3 read before is kept for the process, and the last check still
    // expects it.
    Override("Win32_SystemEnclosure", "ChassisTypes=9\n");
    ASSERT_TRUE(wmi.GetChassisType(chassis));
    EXPECT_EQ(chassis, 3u);
}

// Follows the chain from drive to partition to logical disk. Both partitions belong to disk 0, so
// the second drive must still be listed, with an empty partition list.
TEST_F(KSWmiTest, DiskDrivesWithPartitionsAndMountPoints) {
    Override("Win32_DiskDrive", "DeviceID=\\\\.\\PHYSICALDRIVE0\nIndex=0\n\nDeviceID=\\\\.\\PHYSICALDRIVE1\nIndex=1\n");
    Override("Win32_DiskPartition",
             "DeviceID=Disk #0, Partition #0\nDiskIndex=0\nIndex=0\n\nDeviceID=Disk #0, Partition #1\nDiskIndex=0\nIndex=1\n");
    Override("Win32_LogicalDisk", "DeviceID=C:\n");
    // Links partition 0 to C: through the two DeviceIDs. Partition 1 has no such link, so its
    // mount point stays empty and the call still succeeds.
    Override("Win32_LogicalDiskToPartition",
             "Antecedent=Win32_DiskPartition.DeviceID=\"Disk #0, Partition #0\"\nDependent=Win32_LogicalDisk.DeviceID=\"C:\"\n");
    CKSWmi wmi(u"root\\CIMV2", true);
    KSDiskDriveList drives;
    ASSERT_TRUE(wmi.GetDiskDrives(drives)) << Narrow(wmi.GetErrorText());
    ASSERT_EQ(drives.GetSize(), 2);
    EXPECT_EQ(Narrow(drives[0].m_name), "drive1");
    ASSERT_EQ(drives[0].m_partitions.GetSize(), 2);
    EXPECT_EQ(Narrow(drives[0].m_partitions[0].m_name), "part1");
    EXPECT_EQ(Narrow(drives[0].m_partitions[0].m_mountPoint), "C:");
    EXPECT_EQ(Narrow(drives[0].m_partitions[1].m_name), "part2");
    EXPECT_TRUE(drives[0].m_partitions[1].m_mountPoint.IsEmpty());
    EXPECT_EQ(Narrow(drives[1].m_name), "drive2");
    EXPECT_EQ(drives[1].m_partitions.GetSize(), 0);

    Override("Win32_DiskDrive", "!ExecQuery=0x80041001\n");
    CKSWmi again(u"root\\CIMV2", true);
    KSDiskDriveList copy;
    ASSERT_TRUE(again.GetDiskDrives(copy));  // the process's list, no query
    EXPECT_EQ(copy.GetSize(), 2);
    copy[0].m_name = u"changed";
    KSDiskDriveList third;
    again.GetDiskDrives(third);
    EXPECT_EQ(Narrow(third[0].m_name), "drive1");  // callers get copies
}

// Refuses the query at each of the three levels in turn and expects the text of that level. The
// caches are not emptied between rounds, so a list kept by a failed round would make the next call
// succeed and break the test.
TEST_F(KSWmiTest, DiskQueryFailuresNameTheirLevelAndKeepNothing) {
    const std::string drives = "DeviceID=\\\\.\\PHYSICALDRIVE0\nIndex=0\n\nDeviceID=\\\\.\\PHYSICALDRIVE1\nIndex=1\n";
    // The only partition sits on the second drive, so in the last case the first drive is already
    // complete when the logical disk query fails.
    const std::string partitions = "DeviceID=Disk #1, Partition #0\nDiskIndex=1\nIndex=0\n";
    struct Case {
        const char* refusedClass;
        const char* text;
    } cases[] = {{"Win32_DiskDrive", "Query for drives failed"},
                 {"Win32_DiskDriveToDiskPartition", "Query for partitions failed"},
                 {"Win32_LogicalDiskToPartition", "Query for logical disk to partition failed"}};
    for (const Case& c : cases) {
        // Removes the refusal of the previous round, which would otherwise fail this one at the
        // wrong level.
        std::filesystem::remove_all(RootPath() + "/wmi");
        Override("Win32_DiskDrive", drives);
        Override("Win32_DiskPartition", partitions);
        Override("Win32_LogicalDisk", "");
        Override("Win32_LogicalDiskToPartition", "");
        // Written last, because for the drive and logical disk cases it must replace the regular
        // answer set above.
        Override(c.refusedClass, "!ExecQuery=0x80041004\n");
        CKSWmi wmi(u"root\\CIMV2", true);
        KSDiskDriveList list;
        EXPECT_FALSE(wmi.GetDiskDrives(list)) << c.refusedClass;
        EXPECT_EQ(Narrow(wmi.GetErrorText()), c.text);
        EXPECT_EQ(wmi.GetLastResult(), WBEM_E_PROVIDER_FAILURE);
    }
    // The drive finished before the failure was not kept as if it were the whole list.
    std::filesystem::remove_all(RootPath() + "/wmi");
    Override("Win32_DiskDrive", drives);
    Override("Win32_DiskPartition", "");
    CKSWmi wmi(u"root\\CIMV2", true);
    KSDiskDriveList list;
    ASSERT_TRUE(wmi.GetDiskDrives(list));
    EXPECT_EQ(list.GetSize(), 2);
}

TEST_F(KSWmiTest, GraphicsAdaptersWithTheirMemory) {
    // The second adapter has no memory value and the third no name; both stay in the list, with 0
    // and an empty name.
    Override("Win32_VideoController", "Name=NVIDIA GeForce RTX 3080\nAdapterRAM=4293918720\n\nName=Basic Display\n\nAdapterRAM=1024\n");
    CKSWmi wmi(u"root\\CIMV2", true);
    KSGpuList gpus;
    ASSERT_TRUE(wmi.GetGPUs(gpus));
    ASSERT_EQ(gpus.GetSize(), 3);
    EXPECT_EQ(Narrow(gpus[0].m_name), "NVIDIA GeForce RTX 3080");
    EXPECT_EQ(gpus[0].m_adapterMemory, 4293918720ull);  // above 2^31: not sign-extended
    // 4293918720 is 2^32 - 2^20, just under 4 GiB, so the shift leaves 3. A sign-extended value
    // would leave 2^34 - 1.
    EXPECT_EQ(gpus[0].m_adapterMemory >> 30, 3u);
    EXPECT_EQ(gpus[1].m_adapterMemory, 0u);
    EXPECT_TRUE(gpus[2].m_name.IsEmpty());
    Override("Win32_VideoController", "!ExecQuery=0x80041001\n");
    KSGpuList again;
    // The temporary object lives until the end of the statement. The list comes from the process's
    // copy, as a query would now be refused.
    ASSERT_TRUE(CKSWmi(u"root\\CIMV2", true).GetGPUs(again));
    EXPECT_EQ(again.GetSize(), 3);

    kes::test::ResetWmiCaches();
    CKSWmi refused(u"root\\CIMV2", true);
    EXPECT_FALSE(refused.GetGPUs(again));
    EXPECT_EQ(Narrow(refused.GetErrorText()), "Query for GPUs failed");
    EXPECT_EQ(refused.GetLastResult(), WBEM_E_FAILED);
}

// Covers three ways to fail: the query is accepted but fetching its object fails, the class has no
// facts, and the query itself is refused. None of them may look like an empty success, and the
// same object stays usable after each.
TEST_F(KSWmiTest, UnreadableFactsFailWithTheirResult) {
    Override("Win32_ComputerSystemProduct", "!Next=0x80041003\n");
    CKSWmi wmi(u"root\\CIMV2", true);
    CKSString uuid;
    EXPECT_FALSE(wmi.GetComputerUUID(uuid));
    EXPECT_EQ(wmi.GetLastResult(), WBEM_E_ACCESS_DENIED);
    // Without DMI facts at all (the fact folder is empty).
    std::filesystem::remove_all(RootPath() + "/wmi");
    // No file overrides Win32_BIOS now, so the answer is looked up in the empty fact folder and
    // ends in WBEM_E_NOT_FOUND.
    CKSString serial;
    EXPECT_FALSE(wmi.GetBIOSSerialNumber(serial));
    EXPECT_EQ(wmi.GetLastResult(), WBEM_E_NOT_FOUND);
    Override("Win32_BIOS", "!ExecQuery=0x80041010\n");
    EXPECT_FALSE(wmi.GetBIOSSerialNumber(serial));
    EXPECT_EQ(Narrow(wmi.GetErrorText()), "Failed to execute Win32_BIOS query");
}

// COM is initialised per thread, so each case runs on a thread of its own and leaves the test
// runner's thread as it was. Each thread is joined before the next one starts.
TEST_F(KSWmiTest, ComReadinessAndConnectionFailures) {
    std::thread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        {
            CKSWmi wmi(u"root\\CIMV2", true);  // the thread is in another apartment
            // A constructor cannot return a failure, so the text and the result are the only signs
            // of it; after that the getters and Connect() return false.
            EXPECT_EQ(Narrow(wmi.GetErrorText()), "WMI CoInitializeEx failed");
            EXPECT_EQ(wmi.GetLastResult(), RPC_E_CHANGED_MODE);
            CKSString uuid;
            EXPECT_FALSE(wmi.GetComputerUUID(uuid));
            EXPECT_FALSE(wmi.Connect());
        }
        // The inner block has ended, so the object is destroyed before the thread gives up the
        // apartment it entered itself.
        CoUninitialize();
    }).join();
    std::thread([] {
        CKSWmi wmi(u"root\\CIMV2", false);  // relies on a COM this thread never started
        CKSString uuid;
        EXPECT_FALSE(wmi.GetComputerUUID(uuid));
        EXPECT_EQ(Narrow(wmi.GetErrorText()), "WMI CoCreateInstance(CLSID_WbemAdministrativeLocator) instance failed");
        EXPECT_EQ(wmi.GetLastResult(), CO_E_NOTINITIALIZED);
    }).join();
    std::thread([] {
        CKSWmi wmi(u"root\\nothere", true);
        EXPECT_FALSE(wmi.Connect());
        EXPECT_EQ(Narrow(wmi.GetErrorText()), "WMI ConnectServer failed, namespace: root\\nothere");
        EXPECT_EQ(wmi.GetLastResult(), WBEM_E_INVALID_NAMESPACE);
        // A second owning object on the same thread, for another namespace, must work although the
        // first one failed to connect and still exists.
        CKSWmi fine(u"ROOT\\WMI", true);
        EXPECT_TRUE(fine.Connect());
        // Connecting again reports success; the object keeps the connection it has.
        EXPECT_TRUE(fine.Connect());
        // S_FALSE means that this thread had already joined the multithreaded apartment. Such a
        // call still counts, so it needs the matching CoUninitialize() below.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);  // the objects still hold COM
        CoUninitialize();
    }).join();
    std::thread([] {  // every object let go of COM when it went
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        CoUninitialize();
    }).join();
}

// The SID becomes part of the query text, so its form is checked first and a malformed one fails
// without a query. A matching group without a name is reported as not found, and one whose name is
// not a string gives the type text.
TEST_F(KSWmiTest, GroupNamesBySid) {
    Override("Win32_Group", "Name=Administrators\nSID=S-1-5-32-544\n\nName=Remote Desktop Users\nSID=S-1-5-32-555\n\n"
                            "SID=S-1-5-32-546\n\nName:sint32=4\nSID=S-1-5-32-547\n");
    CKSWmi wmi(u"root\\CIMV2", true);
    CKSString name;
    ASSERT_TRUE(wmi.GetGroupNameBySid(u"S-1-5-32-544", name));
    EXPECT_EQ(Narrow(name), "Administrators");
    ASSERT_TRUE(wmi.GetGroupNameBySid(u"S-1-5-32-555", name));
    EXPECT_EQ(Narrow(name), "Remote Desktop Users");
    // The queried flag says whether the SID passes the form check: a capital S, then numbers
    // joined by dashes. A quote, a space, a letter, a lower-case s or a dash at the end fails it.
    struct Case {
        const char16_t* sid;
        bool queried;
        const char* text;
    } cases[] = {
        {u"S-1-5-32-546", true, "SID(S-1-5-32-546) not not found"},
        {u"S-1-5-32-547", true, "Unsupported data type for group(S-1-5-32-547), type 3"},
        {u"S-1-5-32-999", true, "SID(S-1-5-32-999) not not found"},
        {u"S-1-5-32-544' or '1'='1", false, "SID(S-1-5-32-544' or '1'='1) not not found"},
        {u"S-1-5 -32", false, "SID(S-1-5 -32) not not found"},
        {u"S-1-5-X", false, "SID(S-1-5-X) not not found"},
        {u"S", false, "SID(S) not not found"},
        {u"s-1-5", false, "SID(s-1-5) not not found"},
        {u"S-1-", false, "SID(S-1-) not not found"},
    };
    for (const Case& c : cases) {
        // Read again for each row, so the expected increase of one or zero belongs to this call
        // alone.
        const unsigned long before = test::WmiQueryCount();
        EXPECT_FALSE(wmi.GetGroupNameBySid(c.sid, name)) << Utf16ToUtf8(c.sid);
        EXPECT_EQ(Narrow(wmi.GetErrorText()), c.text);
        EXPECT_EQ(test::WmiQueryCount(), before + (c.queried ? 1 : 0)) << Utf16ToUtf8(c.sid);
    }
    // A null SID is refused like a malformed one.
    EXPECT_FALSE(wmi.GetGroupNameBySid(nullptr, name));
}

// Load is 100 minus the share of elapsed time spent idle, taken between two samples. The counter
// is read as idle time despite its property name, and the last object is the total.
TEST_F(KSWmiTest, ProcessorLoadFromTwoSamples) {
    // Four processors and the total; in one second (10^7 units) processor 0 idles 25 %, 1 all of
    // it, 2 not at all, and 3's stamp does not move.
    Override("Win32_PerfRawData_PerfOS_Processor",
             "PercentProcessorTime=1000\nTimeStamp_Sys100NS=50000000\n\n"
             "PercentProcessorTime=1000\nTimeStamp_Sys100NS=50000000\n\n"
             "PercentProcessorTime=1000\nTimeStamp_Sys100NS=50000000\n\n"
             "PercentProcessorTime=1000\nTimeStamp_Sys100NS=50000000\n\n"
             "PercentProcessorTime=1000\nTimeStamp_Sys100NS=50000000\n"
             "----\n"
             "PercentProcessorTime=2501000\nTimeStamp_Sys100NS=60000000\n\n"
             "PercentProcessorTime=10001000xyz\nTimeStamp_Sys100NS=60000000\n\n"
             "PercentProcessorTime=1000\nTimeStamp_Sys100NS=60000000\n\n"
             "PercentProcessorTime=1000\nTimeStamp_Sys100NS=50000000\n\n"
             "PercentProcessorTime=1\nTimeStamp_Sys100NS=60000000\n");
    CKSWmi wmi(u"root\\CIMV2", true);
    const CKSArray<double> usage = wmi.GetCpuUsage();
    // Five objects were answered; the total at the end is dropped.
    ASSERT_EQ(usage.GetSize(), 4);
    // Idle grew by 2501000 - 1000 = 2500000 of 10000000 units, which is 25 %, leaving 75 % busy.
    EXPECT_DOUBLE_EQ(usage[0], 75.0);
    // Reading stops at the first character that is not a digit, so "10001000xyz" counts as
    // 10001000 and the processor idled for the full second.
    EXPECT_DOUBLE_EQ(usage[1], 0.0);
    EXPECT_DOUBLE_EQ(usage[2], 100.0);
    EXPECT_DOUBLE_EQ(usage[3], 0.0);  // no time passed: no load, no division by zero
    // The file's last answer now repeats: two equal samples give no load anywhere.
    EXPECT_DOUBLE_EQ(wmi.GetMaxCpuUsage(), 0.0);

    // A single object is taken as the total, so no processor remains and the result is empty.
    Override("Win32_PerfRawData_PerfOS_Processor", "PercentProcessorTime=1\nTimeStamp_Sys100NS=2\n");
    EXPECT_EQ(wmi.GetCpuUsage().GetSize(), 0);  // only the total
    Override("Win32_PerfRawData_PerfOS_Processor", "");
    // -1.0 keeps "no processors answered" apart from a real load of 0.
    EXPECT_DOUBLE_EQ(wmi.GetMaxCpuUsage(), -1.0);
    CKSArray<std::uint64_t> times, stamps;
    wmi.GetProcessorTimes(times, stamps);
    EXPECT_EQ(times.GetSize(), 0);
}

// Byte counts are divided by 1048576, so 524288 becomes 0.5. A text that is no number counts as 0,
// and one too large for 32 bits is capped at 4294967295, just under 4096 MiB.
TEST_F(KSWmiTest, NetworkRatesInMebibytesPerSecond) {
    Override("Win32_PerfFormattedData_Tcpip_NetworkInterface",
             "Name=eth0\nBytesReceivedPerSec=1048576\nBytesSentPerSec=524288\n\n"
             "Name=eth1\nBytesReceivedPerSec=2097152\nBytesSentPerSec=abc\n\n"
             "Name=eth2\nBytesReceivedPerSec=99999999999999\nBytesSentPerSec=3145728\n");
    CKSWmi wmi(u"root\\CIMV2", true);
    const KSNetworkRates rates = wmi.GetNetworkRates();
    ASSERT_EQ(rates.GetSize(), 3);
    EXPECT_DOUBLE_EQ(rates[0].first, 1.0);
    EXPECT_DOUBLE_EQ(rates[0].second, 0.5);
    EXPECT_DOUBLE_EQ(rates[1].second, 0.0);                        // not a number
    EXPECT_DOUBLE_EQ(rates[2].first, 4294967295.0 / 1048576.0);    // beyond 32 bits: the largest that fits
    double received = -1, sent = -1;
    Override("Win32_PerfFormattedData_Tcpip_NetworkInterface",
             "BytesReceivedPerSec=1048576\nBytesSentPerSec=0\n\nBytesReceivedPerSec=0\nBytesSentPerSec=2097152\n");
    // The maximum is taken for each direction on its own: received comes from the first interface
    // and sent from the second.
    wmi.GetMaxNetworkRates(received, sent);
    EXPECT_DOUBLE_EQ(received, 1.0);
    EXPECT_DOUBLE_EQ(sent, 2.0);
    Override("Win32_PerfFormattedData_Tcpip_NetworkInterface", "");
    // Without interfaces both outputs are set to 0, overwriting the earlier values; there is no -1
    // here as there is for the processor load.
    wmi.GetMaxNetworkRates(received, sent);
    EXPECT_DOUBLE_EQ(received, 0.0);
    EXPECT_DOUBLE_EQ(sent, 0.0);
}

// The adapter query as the object holds it.
class AdapterWmi : public CKSWmi {
public:
    AdapterWmi() : CKSWmi(u"root\\CIMV2", true) {}
    // The query is null until SelectAdapter() is called, and a std::u16string must not be built
    // from a null pointer.
    std::u16string Query() const { return m_adapterQuery ? std::u16string(m_adapterQuery) : std::u16string(); }
};

// Walks through the adapter calls in the order they depend on each other: connect, select, read or
// find the adapter, prepare the methods, then change it. The adapter found by GetNetworkAdapter()
// is the one the later changes act on.
TEST_F(KSWmiTest, AdapterConfigurationIsReadAndChangesAreRecorded) {
    Override("Win32_NetworkAdapterConfiguration",
             "Index=1\nMACAddress=52:54:00:00:00:01\nCaption=[00000001] wlan0\nDHCPEnabled=true\n\n"
             "Index=2\nMACAddress=52:54:00:00:00:02\nCaption=[00000002] eth0\nDHCPEnabled=false\n"
             "IPAddress=10.0.0.5,fe80::1\nIPSubnet=255.255.255.0,64\nDefaultIPGateway=10.0.0.1\n");
    Override("Win32_NetworkAdapter", "DeviceID=1\nIndex=1\nAdapterType=Wireless\n\nDeviceID=2\nIndex=2\nAdapterType=ethernet 802.3\n");
    AdapterWmi wmi;
    ASSERT_TRUE(wmi.Connect());
    struct Case {
        const char16_t* mac;
        const char16_t* caption;
        const char16_t* query;
    } queries[] = {
        {u"52:54:00:00:00:02", u"x", u"Select * from Win32_NetworkAdapterConfiguration where MACAddress='52:54:00:00:00:02'"},
        {nullptr, u"eth'0\\", u"Select * from Win32_NetworkAdapterConfiguration where Caption like '%eth\\'0\\\\%'"},
        {nullptr, nullptr, u"Select * from Win32_NetworkAdapterConfiguration"},
    };
    for (const Case& c : queries) {
        wmi.SelectAdapter(c.mac, c.caption);
        EXPECT_EQ(wmi.Query(), c.query);
    }
    wmi.SelectAdapter(u"52:54:00:00:00:02", nullptr);
    CKSString address, subnet, gateway;
    // Starts as true so that the false read below proves the flag was written.
    bool dhcp = true;
    ASSERT_TRUE(wmi.GetIPConfiguration(address, &subnet, &gateway, &dhcp));
    EXPECT_FALSE(dhcp);
    // The adapter has an IPv4 and an IPv6 address; the first entry of each list is returned, which
    // keeps address and mask together.
    EXPECT_EQ(Narrow(address), "10.0.0.5");
    EXPECT_EQ(Narrow(subnet), "255.255.255.0");
    EXPECT_EQ(Narrow(gateway), "10.0.0.1");
    wmi.SelectAdapter(nullptr, u"wlan0");
    // Null outputs are skipped. This adapter has no address at all, and the call still succeeds.
    ASSERT_TRUE(wmi.GetIPConfiguration(address, nullptr, nullptr, &dhcp));
    EXPECT_TRUE(dhcp);

    // Without a filter both configurations are candidates, and index 1 is passed over because its
    // adapter is of type Wireless.
    wmi.SelectAdapter(nullptr, nullptr);
    CKSString path;
    ASSERT_TRUE(wmi.GetNetworkAdapter(path));  // the Ethernet one, whatever the case of its type
    EXPECT_EQ(Narrow(path), "Win32_NetworkAdapterConfiguration.Index=2");
    EXPECT_FALSE(wmi.EnableStatic(u"10.0.0.9", u"255.0.0.0"));  // methods not prepared
    ASSERT_TRUE(wmi.PrepareMethods());
    // Passing a gateway adds a second method call after the address is set, hence the separate
    // SetGateways entry below.
    ASSERT_TRUE(wmi.EnableStatic(u"10.0.0.9", u"255.0.0.0", u"10.0.0.254"));
    ASSERT_TRUE(wmi.EnableDHCP());
    // ElementsAre wants exactly these calls in this order, so it also shows that the attempt
    // before PrepareMethods() reached no adapter.
    EXPECT_THAT(test::WmiMethodCalls(),
                ::testing::ElementsAre("EnableStatic Win32_NetworkAdapterConfiguration.Index=2 IPAddress={10.0.0.9} "
                                       "SubnetMask={255.0.0.0}",
                                       "SetGateways Win32_NetworkAdapterConfiguration.Index=2 "
                                       "DefaultIPGateway={10.0.0.254} GatewayCostMetric=NULL",
                                       "EnableDHCP Win32_NetworkAdapterConfiguration.Index=2"));

    // A refusing adapter: a nonzero return value fails the change, and a gateway set after it
    // does not make it a success.
    Override("Win32_NetworkAdapterConfiguration", "!ReturnValue=70\nIndex=2\n");
    EXPECT_FALSE(wmi.EnableDHCP());
    EXPECT_FALSE(wmi.EnableStatic(u"10.0.0.9", u"255.0.0.0", u"10.0.0.254"));
    EXPECT_EQ(Narrow(wmi.GetErrorText()), "SetStaticIP failed");
    // Three calls came from the successful changes and two from the refused ones, since a call is
    // recorded even when the adapter returns an error.
    EXPECT_EQ(test::WmiMethodCalls().size(), 5u);  // EnableDHCP and EnableStatic, no SetGateways

    Override("Win32_NetworkAdapterConfiguration", "Index=2\n");
    Override("Win32_NetworkAdapter", "DeviceID=2\nIndex=2\n");
    ASSERT_TRUE(wmi.GetNetworkAdapter(path));  // no Ethernet adapter, yet a configuration was read
    // The call returned true and still set a text, so a text alone does not mean failure here.
    EXPECT_EQ(Narrow(wmi.GetErrorText()), "GetNetworkAdapter, no more devices found");
    Override("Win32_NetworkAdapter", "!ExecQuery=0x80041017\n");
    // Refusing the adapter lookup has the same outcome: the configuration already read is used,
    // and the text names the lookup that failed.
    ASSERT_TRUE(wmi.GetNetworkAdapter(path));
    EXPECT_EQ(Narrow(wmi.GetErrorText()), "'Select * from Win32_NetworkAdapter where Index=2' ExecQuery failed");

    AdapterWmi fresh;
    ASSERT_TRUE(fresh.Connect());
    EXPECT_FALSE(fresh.GetNetworkAdapter(path));  // no adapter query yet: refused
    EXPECT_EQ(Narrow(fresh.GetErrorText()), "'' ExecQuery failed");
    // Nothing was prepared or found on this object, so there is no adapter to change.
    EXPECT_FALSE(fresh.EnableDHCP());
}

// The values depend on the machine, so only their form and range are checked, and facts a machine
// may lack are allowed to fail as long as they say why.
TEST(KSWmiSmoke, ThisMachineAnswersInTheRightShapes) {
    kes::test::ScopedTempRoot root;
    kes::test::ResetWmiCaches();
    CKSWmi wmi(u"root\\CIMV2", true);
    ASSERT_TRUE(wmi.Connect());
    KSDiskDriveList drives;
    ASSERT_TRUE(wmi.GetDiskDrives(drives)) << Narrow(wmi.GetErrorText());
    for (std::int32_t i = 0; i < drives.GetSize(); ++i) {
        EXPECT_EQ(Narrow(drives[i].m_name).rfind("drive", 0), 0u);
        for (std::int32_t k = 0; k < drives[i].m_partitions.GetSize(); ++k)
            EXPECT_EQ(Narrow(drives[i].m_partitions[k].m_name).rfind("part", 0), 0u);
    }
    KSGpuList gpus;
    EXPECT_TRUE(wmi.GetGPUs(gpus));
    CKSString mac;
    // A machine may have no eligible adapter; in that case a text must explain it.
    if (wmi.GetMACAddress(mac) && !mac.IsEmpty()) {
        EXPECT_THAT(Narrow(mac), ::testing::MatchesRegex("([0-9A-F]{2}:){5}[0-9A-F]{2}"));
    } else {
        EXPECT_FALSE(wmi.GetErrorText().IsEmpty());
    }
    CKSString uuid;
    // The UUID may be unreadable on some machines, but the failure must then be visible in the
    // last result.
    if (!wmi.GetComputerUUID(uuid)) {
        EXPECT_TRUE(FAILED(wmi.GetLastResult()));
    }
    std::int32_t mhz = -1;
    // An unknown clock speed is a success with 0, so the call itself must succeed.
    ASSERT_TRUE(wmi.GetMaxClockSpeed(mhz));
    EXPECT_GE(mhz, 0);
    DWORD chassis = 0;
    if (wmi.GetChassisType(chassis)) {
        // Codes outside 1 to 24 are mapped before they are returned, so the range holds whatever
        // the hardware reports.
        EXPECT_GE(chassis, 1u);
        EXPECT_LE(chassis, 24u);
    }
    CKSString group;
    // S-1-5-32-544 is the well-known SID of the built-in Administrators group.
    ASSERT_TRUE(wmi.GetGroupNameBySid(u"S-1-5-32-544", group));
    EXPECT_EQ(Narrow(group), "Administrators");
    ::setenv("KESTROVA_TIME_SCALE", "1000", 1);
    const CKSArray<double> usage = wmi.GetCpuUsage();
    ::unsetenv("KESTROVA_TIME_SCALE");
    EXPECT_GT(usage.GetSize(), 0);
    // Negative starting values show that both outputs are written even when there is no traffic.
    double received = -1, sent = -1;
    wmi.GetMaxNetworkRates(received, sent);
    EXPECT_GE(received, 0.0);
    EXPECT_GE(sent, 0.0);
    // Drops what was read from this machine, so that no later test in the process is answered from
    // it.
    kes::test::ResetWmiCaches();
}

}  // namespace

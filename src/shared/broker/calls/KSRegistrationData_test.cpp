/*
 * Tests the registration builders by turning the struct they fill into compact text and comparing
 * it with the expected members, so order and presence are checked along with the values. Registry
 * keys, a fake agent program and WMI answers are set up by the fixtures under a temporary root.
 * Because the code under test keeps its findings process-wide, the fixtures forget them before and
 * after each test; a test that wants a second search has to reset them itself. Values that depend
 * on the machine are computed through the same helpers or reduced to their names.
 */
#include "shared/broker/calls/KSRegistrationData.h"

#include "platform/com/Com.h"
#include "platform/file/Path.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/sysinfo/ComputerName.h"
#include "platform/sysinfo/Domain.h"
#include "platform/wmi/Wbem.h"
#include "platform/text/Text.h"
#include "shared/broker/rpc/KSRpcArgs.h"
#include "shared/broker/calls/KSClientFacts.h"
#include "shared/broker/rpc/KSRpcArgsArray.h"
#include "shared/devices/KSWmi.h"
#include "shared/foundation/KSSystem.h"
#include "support/TempRoot.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// A value as compact text, members in their order: {A="x",B=1,C=[{...}]}.
std::string Render(xmlrpc_value* value) {
    // Structs and arrays recurse with an environment of their own at each level, cleaned before
    // the text is returned.
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    std::string out;
    switch (xmlrpc_value_type(value)) {
    case XMLRPC_TYPE_STRUCT: {
        out = "{";
        const int n = xmlrpc_struct_size(&env, value);
        for (int i = 0; i < n; ++i) {
            xmlrpc_value* key = nullptr;
            xmlrpc_value* member = nullptr;
            // Reading a member hands out a reference to both key and value, so both are released
            // once their text has been taken.
            xmlrpc_struct_read_member(&env, value, static_cast<unsigned>(i), &key, &member);
            const char* name = nullptr;
            xmlrpc_read_string(&env, key, &name);
            if (i) out += ",";
            out += std::string(name) + "=" + Render(member);
            // The library returns the string as an allocated copy that the reader has to free.
            std::free(const_cast<char*>(name));
            xmlrpc_DECREF(key);
            xmlrpc_DECREF(member);
        }
        out += "}";
        break;
    }
    case XMLRPC_TYPE_ARRAY: {
        out = "[";
        const int n = xmlrpc_array_size(&env, value);
        for (int i = 0; i < n; ++i) {
            xmlrpc_value* item = nullptr;
            xmlrpc_array_read_item(&env, value, i, &item);
            if (i) out += ",";
            out += Render(item);
            xmlrpc_DECREF(item);
        }
        out += "]";
        break;
    }
    case XMLRPC_TYPE_STRING: {
        const char* text = nullptr;
        xmlrpc_read_string(&env, value, &text);
        out = "\"" + std::string(text) + "\"";
        std::free(const_cast<char*>(text));
        break;
    }
    case XMLRPC_TYPE_INT: {
        int n = 0;
        xmlrpc_read_int(&env, value, &n);
        out = std::to_string(n);
        break;
    }
    // A double becomes a fixed word, so expected texts do not depend on a measured number such as
    // the CPU share.
    case XMLRPC_TYPE_DOUBLE: out = "double"; break;
    default: out = "?"; break;
    }
    xmlrpc_env_clean(&env);
    return out;
}

std::string Render(CKSRpcArgs& args) { return Render(args.GetStruct()); }

KSSENDERINFO Sender(SenderProtocol protocol, const char* version, const char16_t* name = u"",
                    const char16_t* protocolName = u"") {
    KSSENDERINFO s;
    s.protocol = protocol;
    s.name = name;
    s.version = CKSVersion(win::Utf8ToUtf16(version).c_str());
    s.protocolName = protocolName;
    return s;
}

TEST(InstalledSendersTest, TypeNamesFollowCodeVersionAndOwnProtocol) {
    struct Case {
        KSSENDERINFO sender;
        const char* expected;
    } cases[] = {
        {Sender(SENDER_RDP, "10.0.0.0"), "RDP"},
        {Sender(SENDER_VNC, "1.0.0.0"), "VNC"},
        {Sender(SENDER_REAL_VNC, "1.0.0.0"), "REAL_VNC"},
        {Sender(SENDER_REAL_ENT_VNC, "1.0.0.0"), "REAL_ENT_VNC"},
        {Sender(SENDER_TIGHT_VNC, "1.0.0.0"), "TIGHT_VNC"},
        {Sender(SENDER_ULTRA_VNC, "1.0.0.0"), "ULTRA_VNC"},
        {Sender(SENDER_TIGER_VNC, "1.0.0.0"), "TIGER_VNC"},
        {Sender(SENDER_HPRGS, "7.9.0.0"), "HPRGS"},
        {Sender(SENDER_HPRGS, "7.99.99.99"), "HPRGS"},
        {Sender(SENDER_HPRGS, "8.0.0.0"), "BOOST"},
        {Sender(SENDER_HPRGS, "9.1.0.0"), "BOOST"},
        {Sender(SENDER_NX, "1.0.0.0"), "NX"},
        {Sender(SENDER_PCOIP, "1.0.0.0"), "PCOIP"},
        {Sender(SENDER_TGX, "1.0.0.0"), "TGX"},
        {Sender(SENDER_DCV, "1.0.0.0"), "DCV"},
        {Sender(SENDER_CCCRAFT, "1.0.0.0", u"Craft One"), "Craft One"},
        {Sender(static_cast<SenderProtocol>(12), "1.0.0.0"), "UNKNOWN"},
        {Sender(SENDER_UNKNOWN, "1.0.0.0"), "UNKNOWN"},
        // a sender that names its protocol sends that name, whatever its code
        {Sender(SENDER_RDP, "1.0.0.0", u"", u"MYPROTO"), "MYPROTO"},
        {Sender(SENDER_HPRGS, "7.0.0.0", u"x", u"OWN"), "OWN"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(win::Utf16ToUtf8(static_cast<const win::WCHAR*>(c.sender.GetTypeName())), c.expected)
            << c.expected;
}

TEST(InstalledSendersTest, FindCopiesTheFirstOfItsTypeAndProtocolsKeepListOrder) {
    CKSInstalledSenders senders;
    senders.push_back(Sender(SENDER_HPRGS, "7.9.0.0"));
    senders.push_back(Sender(SENDER_DCV, "2023.1.16388.0"));
    // The second DCV entry differs in version and has a config file, so the checks below can tell
    // which of the two was copied.
    KSSENDERINFO second = Sender(SENDER_DCV, "1.0.0.0");
    second.configFile = "/etc/dcv.conf";
    senders.push_back(second);

    // Starts out with foreign values, to show that a hit overwrites them.
    KSSENDERINFO found = Sender(SENDER_NX, "5.5.5.5");
    ASSERT_TRUE(senders.Find(SENDER_DCV, found));
    EXPECT_EQ(found.version.m_major, 2023);
    EXPECT_EQ(found.version.m_build, 16388);
    // An empty config file proves that the copy came from the first DCV entry and was not mixed
    // with the second.
    EXPECT_TRUE(found.configFile.empty());

    // A miss must leave the caller's record as it was, both protocol and version.
    KSSENDERINFO untouched = Sender(SENDER_NX, "5.5.5.5");
    EXPECT_FALSE(senders.Find(SENDER_PCOIP, untouched));
    EXPECT_EQ(untouched.protocol, SENDER_NX);
    EXPECT_EQ(untouched.version.m_major, 5);

    CKSRpcArgsArray protocols;
    // The return value is the number of entries added, and the two DCV entries both appear: the
    // list is not reduced to one per type.
    EXPECT_EQ(senders.GetProtocols(protocols), 3);
    EXPECT_EQ(Render(protocols.GetArray()), "[{TYPE=\"HPRGS\",VERSION=\"7.9.0.0\"},{TYPE=\"DCV\",VERSION=\"2023.1.16388.0\"},"
                                            "{TYPE=\"DCV\",VERSION=\"1.0.0.0\"}]");
    CKSRpcArgsArray none;
    EXPECT_EQ(CKSInstalledSenders().GetProtocols(none), 0);
    EXPECT_EQ(none.GetItemCount(), 0);
}

class RegistrationDataTest : public kes::test::TempRoot {
protected:
    // The root is set up before the data is forgotten, and teardown goes the other way round.
    // Without the reset, the PCoIP list found by one test would be sent in the next.
    void SetUp() override {
        TempRoot::SetUp();
        kes::test::ResetRegistrationData();
    }
    void TearDown() override {
        kes::test::ResetRegistrationData();
        TempRoot::TearDown();
    }

    static void SetValue(const char16_t* keyPath, const char16_t* name, win::DWORD type, const std::u16string& text) {
        win::HKEY key = nullptr;
        // A fatal assertion leaves just this helper, not the test that called it, so a failed
        // setup is reported here and the test runs on.
        ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr,
                                       &key, nullptr),
                  win::ERROR_SUCCESS);
        // The size is in bytes and includes the terminator: "8443" is stored as (4 + 1) * 2 = 10
        // bytes.
        ASSERT_EQ(win::RegSetValueExW(key, name, 0, type, reinterpret_cast<const win::BYTE*>(text.c_str()),
                                      static_cast<win::DWORD>((text.size() + 1) * sizeof(char16_t))),
                  win::ERROR_SUCCESS);
        win::RegCloseKey(key);
    }
    // Creates a key without values, which is enough for the PCI scan because it reads key names
    // alone.
    static void MakeKey(const std::u16string& keyPath) {
        win::HKEY key = nullptr;
        ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, win::KEY_ALL_ACCESS,
                                       nullptr, &key, nullptr),
                  win::ERROR_SUCCESS);
        win::RegCloseKey(key);
    }

    // A fake PCoIP agent program in a folder with a blank in its name; it writes `output` to the
    // file named by its second argument when its first is "-info", records its arguments and
    // exits with `exitCode`.
    std::string FakePCoIPAgent(const std::string& output, int exitCode = 0) {
        const std::string folder = RootPath() + "/Program Files/PCoIP Agent";
        std::filesystem::create_directories(folder);
        const std::string program = folder + "/pcoip_agent";
        // Written in binary mode so that the mixed "\r\n" and "\n" endings of the cases reach the
        // reader unchanged.
        std::ofstream(folder + "/output.txt", std::ios::binary) << output;
        // The script overwrites args.txt with one argument per line and copies the prepared output
        // before it exits. A run with a nonzero code therefore still leaves a filled file, which
        // the search has to ignore.
        std::ofstream(program) << "#!/bin/sh\n"
                               << "printf '%s\\n' \"$@\" > '" << RootPath() << "/args.txt'\n"
                               // the program is handed a Windows-form path on drive C:
                               << "f=$(printf '%s' \"$2\" | sed -e 's|^[Cc]:|'\"$KESTROVA_ROOT\"'/drive_c|' -e 's|\\\\|/|g')\n"
                               << "[ \"$1\" = -info ] && cp '" << folder << "/output.txt' \"$f\"\n"
                               << "exit " << exitCode << "\n";
        ::chmod(program.c_str(), 0755);
        return program;
    }
    // Stores the path in quotes and with the service switch behind it, the form the search has to
    // take apart before it can start the program.
    void InstallService(const std::string& program, win::DWORD type = win::REG_SZ) {
        SetValue(u"SYSTEM\\CurrentControlSet\\services\\PCoIP Agent Service", u"ImagePath", type,
                 u"\"" + win::ToZPath(program) + u".exe\" -service_run");
    }
    std::string ArgsSeen() const {
        // If the program was not started there is no file, and the result is an empty text.
        std::ifstream in(RootPath() + "/args.txt");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Files the search left in the temporary folder.
    int TempFilesLeft() const {
        win::WCHAR name[520] = {};
        // A name is requested just to learn which folder the search uses. -1 keeps a failure here
        // from passing as "no files left".
        if (!KSGetTempFileName(u"_pc", nullptr, name, 520, nullptr)) return -1;
        const std::filesystem::path folder = std::filesystem::path(win::ToLinuxPath(name)).parent_path();
        int count = 0;
        // rfind with position 0 tests whether the name starts with "_pc", the prefix the search
        // uses for its file.
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().filename().string().rfind("_pc", 0) == 0) ++count;
        return count;
    }
    std::string PCoIPMembers() {
        // Each call fills a new struct, so whatever a second call shows comes from the
        // process-wide data.
        CKSRpcArgs args;
        KSAddPCoIPInfo(args);
        return Render(args);
    }
};

// Covers where a card ends: at a blank line, even one made of spaces, or at the end of the file if
// its MAC was seen. In the second case a card with nothing but an IP is kept because a blank line
// closes it, while the first case drops the same card at the end of the file.
TEST_F(RegistrationDataTest, PCoIPCardsAreReadFromTheAgentProgramsOutput) {
    const std::string firstCard = "PCoIP Host card MAC: 00-11-22-33-44-55\r\nPCoIP Host card IP: 10.0.0.5\n"
                                  "PCoIP Host SW Version: 4.7.1\n";
    struct Case {
        const char* what;
        std::string output;
        std::string expected;
    } cases[] = {
        {"a last card without its MAC and without an empty line after it is dropped",
         firstCard + "\nPCoIP Host card IP: 10.0.0.6",
         "{PCOIP_DEVICE_ID_LIST=[{MAC_ADDRESS=\"00:11:22:33:44:55\",HOST_IP=\"10.0.0.5\",REVISION=\"4.7.1\"}]}"},
        {"an empty line ends the second card too",
         firstCard + "  \nPCoIP Host card IP: 10.0.0.6\n\n",
         "{PCOIP_DEVICE_ID_LIST=[{MAC_ADDRESS=\"00:11:22:33:44:55\",HOST_IP=\"10.0.0.5\",REVISION=\"4.7.1\"},"
         "{HOST_IP=\"10.0.0.6\"}]}"},
        {"the last card with its MAC counts at the end of the file",
         "other text\nPCoIP Host card MAC:  aa-bb-cc-dd-ee-ff  ",
         "{PCOIP_DEVICE_ID_LIST=[{MAC_ADDRESS=\"aa:bb:cc:dd:ee:ff\"}]}"},
        {"no card at all", "nothing here\n\n", "{}"},
    };
    for (const Case& c : cases) {
        // Each case needs its own search; without the reset, the later ones would repeat the first
        // case's list.
        kes::test::ResetRegistrationData();
        InstallService(FakePCoIPAgent(c.output));
        EXPECT_EQ(PCoIPMembers(), c.expected) << c.what;
        EXPECT_EQ(TempFilesLeft(), 0) << c.what;
    }
    // The program got its two arguments, the second the temporary file.
    const std::string args = ArgsSeen();
    // args.txt holds the last run, with "-info" alone on its first line and the temporary file on
    // the second.
    EXPECT_EQ(args.rfind("-info\n", 0), 0u) << args;
    EXPECT_NE(args.find("_pc"), std::string::npos) << args;
}

TEST_F(RegistrationDataTest, PCoIPSearchRunsOncePerProcessAndExpandsItsPath) {
    const std::string program = FakePCoIPAgent("PCoIP Host card MAC: 01-02-03-04-05-06\n");
    // The environment variable holds the folder in Windows form, so the program is found only if
    // the stored path is expanded before it is run.
    const std::u16string folder = win::ToZPath(std::filesystem::path(program).parent_path().string());
    ::setenv("KES_TEST_PCOIP_HOME", win::Utf16ToUtf8(folder).c_str(), 1);
    SetValue(u"SYSTEM\\CurrentControlSet\\services\\PCoIP Agent Service", u"ImagePath", win::REG_EXPAND_SZ,
             u"\"%KES_TEST_PCOIP_HOME%\\pcoip_agent.exe\" -service_run");
    const std::string expected = "{PCOIP_DEVICE_ID_LIST=[{MAC_ADDRESS=\"01:02:03:04:05:06\"}]}";
    EXPECT_EQ(PCoIPMembers(), expected);
    // With the argument record and the program both gone, a second search could not return the
    // same card, and a new run would show up as a new args.txt.
    std::filesystem::remove(RootPath() + "/args.txt");
    std::filesystem::remove(program);
    EXPECT_EQ(PCoIPMembers(), expected);  // kept, not searched again
    EXPECT_FALSE(std::filesystem::exists(RootPath() + "/args.txt"));
    ::unsetenv("KES_TEST_PCOIP_HOME");
}

TEST_F(RegistrationDataTest, AFailingPCoIPProgramLeavesNoFileAndFallsBackToThePciBus) {
    // The output names a valid card, but exit code 3 means it must not be read; the expected
    // device comes from the PCI key instead.
    InstallService(FakePCoIPAgent("PCoIP Host card MAC: 00-11-22-33-44-55\n", 3));
    MakeKey(u"SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_6549&DEV_1100&SUBSYS_12345678&REV_02");
    EXPECT_EQ(PCoIPMembers(), "{PCOIP_DEVICE_ID_LIST=[{VENDOR_ID=\"6549\",MODEL_NUMBER=\"1100\",DEVICE_ID=\"12345678\","
                              "REVISION=\"02\"}]}");
    // Shows that the program did run, so the fallback came from its exit code and not from a
    // service that was not found.
    EXPECT_FALSE(ArgsSeen().empty());
    EXPECT_EQ(TempFilesLeft(), 0);
}

// No agent service is installed here, so the search goes straight to the bus. Of the four keys
// just model 2200 remains: one has another vendor, one has subsystem 11006549, which is model 1100
// plus vendor 6549, and 33006549X begins with its own model and vendor in the same way.
TEST_F(RegistrationDataTest, PciScanSkipsTheCardsOwnSubsystemAndOtherVendors) {
    const std::u16string pci = u"SYSTEM\\CurrentControlSet\\Enum\\PCI\\";
    MakeKey(pci + u"VEN_8086&DEV_1100&SUBSYS_12345678&REV_01");
    MakeKey(pci + u"VEN_6549&DEV_1100&SUBSYS_11006549&REV_01");  // the card's own subsystem
    MakeKey(pci + u"VEN_6549&DEV_2200&SUBSYS_AB&REV_07");
    MakeKey(pci + u"VEN_6549&DEV_3300&SUBSYS_33006549X&REV_1A");
    EXPECT_EQ(PCoIPMembers(), "{PCOIP_DEVICE_ID_LIST=["
                              "{VENDOR_ID=\"6549\",MODEL_NUMBER=\"2200\",DEVICE_ID=\"AB\",REVISION=\"07\"}]}");
}

TEST_F(RegistrationDataTest, NoPCoIPAnywhereAddsNothing) {
    EXPECT_EQ(PCoIPMembers(), "{}");
    // The second round has a service key, under the fallback name, whose path is blank and trims
    // to nothing. The reset is needed because the first call already marked the search as done.
    SetValue(u"SYSTEM\\CurrentControlSet\\services\\PCoIP Host Card Service", u"ImagePath", win::REG_SZ, u"  ");
    kes::test::ResetRegistrationData();
    EXPECT_EQ(PCoIPMembers(), "{}");
}

TEST_F(RegistrationDataTest, MetadataIsOneStructOnlyWhenThereIsAny) {
    CKSRpcArgs empty;
    KSAddMetadata(KSMetadataMap(), empty);
    EXPECT_EQ(Render(empty), "{}");
    CKSRpcArgs args;
    // The pairs are given with "instance-id" first but come out with "az" first, because the map
    // keeps its names in order.
    KSAddMetadata({{u"instance-id", u"i-123"}, {u"az", u"eu-1a"}}, args);
    EXPECT_EQ(Render(args), "{METADATA={az=\"eu-1a\",instance-id=\"i-123\"}}");
}

TEST_F(RegistrationDataTest, ProcessListHoldsThisProcessWithItsNameAndMemory) {
    CKSRpcArgs args;
    KSAddProcessList(args);
    CKSRpcValue list = args.GetMember(u"PROCESS_LIST");
    ASSERT_NE(list.GetValue(), nullptr);
    CKSRpcArgsArray processes(list.GetValue());
    ASSERT_GT(processes.GetItemCount(), 1);
    const std::string self = std::to_string(win::GetCurrentProcessId());
    // The expected name is this program's file name plus ".exe", the form in which the module name
    // is reported here.
    const std::string ownName = std::filesystem::read_symlink("/proc/self/exe").filename().string() + ".exe";
    bool found = false;
    for (int i = 0; i < processes.GetItemCount(); ++i) {
        const std::string item = Render(processes.GetItem(i).GetValue());
        ASSERT_EQ(item.rfind("{NAME=", 0), 0u) << item;
        // The commas on both sides make the match exact, so process 12 is not taken for 123.
        if (item.find(",PID=" + self + ",") == std::string::npos) continue;
        found = true;
        // The quote after RAM_USAGE= shows that the 64-bit size is sent as text, while the PID is
        // a plain integer.
        EXPECT_EQ(item.rfind("{NAME=\"" + ownName + "\",PID=" + self + ",RAM_USAGE=\"", 0), 0u) << item;
        EXPECT_EQ(item.find("RAM_USAGE=\"0\""), std::string::npos) << item;
        EXPECT_NE(item.find(",CPU_PERCENT=double}"), std::string::npos) << item;
    }
    EXPECT_TRUE(found);
    // CPU time is counted in whole clock ticks, which a short run under load may not have used
    // yet: work until it has, within a bound.
    std::uint64_t used = 0;
    // Volatile keeps the compiler from removing the loop, which would leave no CPU time to
    // measure.
    volatile std::uint64_t work = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((used = KSGetProcessCpuTime(win::GetCurrentProcessId())) == 0 && std::chrono::steady_clock::now() < until)
        for (int i = 0; i < 1000000; ++i) work = work + i;
    EXPECT_GT(used, 0u);
    // An id that no running process is expected to have gives 0, the result for a process that
    // does not open.
    EXPECT_EQ(KSGetProcessCpuTime(0x7FFFFFF0), 0u);
}

}  // namespace

namespace {

// Adds prepared WMI answers to the registration setup. The caches are emptied on both sides of a
// test, so answers read under one root are not seen under another, and the base class takes the
// root down last.
class HostInfoTest : public RegistrationDataTest {
protected:
    void SetUp() override {
        RegistrationDataTest::SetUp();
        kes::test::ResetWmiCaches();
        win::test::SetWmiFactRoot(RootPath() + "/facts");
    }
    void TearDown() override {
        win::test::SetWmiFactRoot("");
        kes::test::ResetWmiCaches();
        RegistrationDataTest::TearDown();
    }
    // Writes the answer for one WMI class as Name=value lines; a blank line separates two
    // instances, as the partition text below does.
    void Override(const std::string& className, const std::string& text) {
        std::filesystem::create_directories(RootPath() + "/wmi");
        std::ofstream(RootPath() + "/wmi/" + className + ".txt") << text;
    }
    // The members as NAME=value, the ones that change with the machine's load left out.
    static std::string Stable(CKSRpcArgs& args) {
        std::string out;
        xmlrpc_env env;
        xmlrpc_env_init(&env);
        const int n = xmlrpc_struct_size(&env, args.GetStruct());
        for (int i = 0; i < n; ++i) {
            xmlrpc_value* key = nullptr;
            xmlrpc_value* member = nullptr;
            xmlrpc_struct_read_member(&env, args.GetStruct(), static_cast<unsigned>(i), &key, &member);
            const char* name = nullptr;
            xmlrpc_read_string(&env, key, &name);
            const std::string text(name);
            std::free(const_cast<char*>(name));
            // For these members the name alone is kept. Their place in the order is still checked,
            // but not a value that differs between machines or moments.
            const bool varies = text.rfind("LARGE_", 0) == 0 || text == "UPTIME" || text == "HOST_NAME" ||
                                text == "NUMBER_PROCESSORS" || text == "ACTIVEPROCESSOR_MASK";
            out += varies ? text + "\n" : text + "=" + Render(member) + "\n";
            xmlrpc_DECREF(key);
            xmlrpc_DECREF(member);
        }
        xmlrpc_env_clean(&env);
        return out;
    }
};

TEST_F(HostInfoTest, HardwareWindowsAndDomainFactsWithDrivesAndGpusReadOnce) {
    Override("Win32_ComputerSystem", "Model=OptiPlex 7090\n");
    Override("Win32_BIOS", "SerialNumber=ABC123\n");
    Override("Win32_Processor", "MaxClockSpeed=3500\n");
    // The chain behind DRIVE_LIST: both partitions belong to the disk through DiskIndex 0, and the
    // mapping ties C: to partition 0 alone. That is why "part2" is expected with an empty mount
    // point.
    Override("Win32_DiskDrive", "DeviceID=\\\\.\\PHYSICALDRIVE0\nIndex=0\n");
    Override("Win32_DiskPartition",
             "DeviceID=Disk #0, Partition #0\nDiskIndex=0\nIndex=0\n\nDeviceID=Disk #0, Partition #1\nDiskIndex=0\nIndex=1\n");
    Override("Win32_LogicalDisk", "DeviceID=C:\n");
    Override("Win32_LogicalDiskToPartition",
             "Antecedent=Win32_DiskPartition.DeviceID=\"Disk #0, Partition #0\"\nDependent=Win32_LogicalDisk.DeviceID=\"C:\"\n");
    // 4293918720 bytes are 4095 MB, just short of 4 GB. The expected RAM_GB of "3" shows that the
    // size is cut to whole gigabytes, not rounded.
    Override("Win32_VideoController", "Name=GPU One\nAdapterRAM=4293918720\n");
    // Stored as text in the registry, but expected below as the integer 8443, without quotes.
    SetValue(u"SOFTWARE\\VMware, Inc.\\VMware VDM\\Agent\\Configuration\\XMLAPI", u"httpsPortNumber", win::REG_SZ,
             u"8443");
    win::detail::DomainSetting domain;
    // One DNS name feeds two expected members: its first label in capitals, "CORP", is
    // COMPUTER_JOIN, and its three labels become the DC parts of NEW_DN.
    domain.dnsName = u"corp.example.com";
    ASSERT_TRUE(win::test::WriteDomainSetting(domain));
    const std::string dn = "\"CN=" + win::Utf16ToUtf8(win::detail::NetBiosName()) + ",CN=Computers,DC=corp,DC=example,DC=com\"";

    // Without COM on the thread WMI cannot answer: its facts are left out, the lists sent empty
    // and asked for again next time.
    CKSRpcArgs noCom;
    KSAddHostInfo(noCom);
    const std::string first = Stable(noCom);
    EXPECT_EQ(first.find("COMPUTER_MODEL"), std::string::npos) << first;
    EXPECT_EQ(first.find("SERIAL_NUMBER"), std::string::npos) << first;
    // The lists are present but empty. They must not count as read, or the next call, which has
    // COM, would send them empty again.
    EXPECT_NE(first.find("DRIVE_LIST=[]\nGPU_LIST=[]\n"), std::string::npos) << first;

    // From here on WMI can answer on this thread; the matching CoUninitialize stands at the end of
    // the test.
    ASSERT_EQ(win::CoInitializeEx(nullptr, win::COINIT_MULTITHREADED), win::S_OK);
    CKSRpcArgs args;
    KSAddHostInfo(args);
    // Product name and version depend on the machine, so the expected text gets them from the
    // helpers instead of fixed values.
    CKSString product;
    KSGetWindowsProductName(product);
    CKSVersion windows;
    KSGetWindowsVersion(windows);
    CKSString osVersion;
    osVersion.Format(u"%d.%d.%d.%d", windows.m_major, windows.m_minor, windows.m_build, windows.m_revision);
    const std::string drives = "DRIVE_LIST=[{NAME=\"drive1\",PARTITION_LIST=[{NAME=\"part1\",MOUNTPOINT=\"C:\"},"
                               "{NAME=\"part2\",MOUNTPOINT=\"\"}]}]\n";
    const std::string gpus = "GPU_LIST=[{MODEL=\"GPU One\",RAM_GB=\"3\"}]\n";
    // The whole text is compared, so a member that is added, missing or moved fails the test.
    // OS_VERSION_DESCRIPTION is expected only when the machine has a product name.
    const std::string head = "HOST_NAME\nNUMBER_PROCESSORS\nACTIVEPROCESSOR_MASK\nCOMPUTER_MODEL=\"OptiPlex 7090\"\n"
                             "SERIAL_NUMBER=\"ABC123\"\nMAX_CLOCK_SPEED=3500\nOS=\"" +
                             CKSString(KSGetOSFamilyName()).ToStdString() + "\"\nOS_VERSION=\"" +
                             osVersion.ToStdString() + "\"\n" +
                             (product.IsEmpty() ? "" : "OS_VERSION_DESCRIPTION=\"" + product.ToStdString() + "\"\n") +
                             "LARGE_AVAILABLE_RAM\nLARGE_AVAILABLE_VIRTUAL_RAM\nLARGE_TOTAL_RAM\nLARGE_TOTAL_VIRTUAL_RAM\n"
                             "UPTIME\nVMWARE_VDM_AGENT_PORT=8443\nCOMPUTER_JOIN=\"CORP\"\nJOIN_TYPE=\"Domain\"\nNEW_DN=" +
                             dn + "\n";
    EXPECT_EQ(Stable(args), head + drives + gpus);

    // Drives and GPUs are sent as first read, even when the machine reports others later.
    kes::test::ResetWmiCaches();
    // With the WMI caches emptied, a new query would return these other devices; finding the old
    // lists proves that they come from the registration data.
    Override("Win32_DiskDrive", "DeviceID=\\\\.\\PHYSICALDRIVE9\nIndex=9\n");
    Override("Win32_VideoController", "Name=Other\nAdapterRAM=1\n");
    CKSRpcArgs again;
    KSAddHostInfo(again);
    const std::string second = Stable(again);
    EXPECT_NE(second.find(drives + gpus), std::string::npos) << second;
    win::CoUninitialize();

}

}  // namespace

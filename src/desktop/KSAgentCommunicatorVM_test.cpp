/*
 * Drives CKSAgentCommunicator's VM host calls against a stub agent and checks both sides of the
 * exchange: what was posted and what the caller got back. StartHost turns a list of methods and
 * scripted replies into the stub's scenario, then points a pinned communicator at the stub's port.
 * A large table runs the operations through one success and one error reply apiece. The smaller
 * tests cover what the table can't show: requests refused before posting, the fallback from
 * VM.FastList to VM.List, absent or malformed lists, and credentials staying out of the logs.
 * Replies are consumed in order, so the sequence of calls in a test must match its script.
 */
#include "desktop/KSAgentCommunicator.h"

#include "desktop/DesktopTest.h"
#include "platform/text/Text.h"
#include "shared/broker/rpc/KSSecurityToken.h"
#include "support/CapturedLog.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using kes::test::Json;
using kes::test::RequestMember;
using kes::test::RequestMemberNames;

// Name of the member that carries the security token. Between expects it in first place in a
// request, and the Agent.Connect replies carry it too.
const std::string kToken = "MEJXA77E479ZP7C6R";
// Serves as the second reply of every method in the table test, which expects code 7 and this text
// to reach the caller unchanged.
const std::string kError = R"({"result": {"ERROR": 7, "ERROR_TEXT": "host says no"}})";

std::string Narrow(const CKSString& text) { return win::Utf16ToUtf8(static_cast<const win::WCHAR*>(text)); }

// Fixture owning the communicator under test. StartHost has to run before m_communicator is used,
// since the pointer is empty until then.
class VMHostClient : public kes::test::DesktopTest {
protected:
    void TearDown() override {
        // The tokens are reset before the base class tears down, so that no test depends on the
        // tokens an earlier one left behind.
        kes::test::ResetSecurityTokens();
        DesktopTest::TearDown();
    }
    // The stub as a VM host knowing the given methods, each answered with its replies in turn.
    void StartHost(const std::vector<std::pair<std::string, std::string>>& methods) {
        // Two JSON fragments grow side by side: for methods A and B, known becomes "A", "B" and
        // map becomes "A": [...], "B": [...]. The replies text must already be a JSON array,
        // because it is pasted in as it stands.
        std::string known, map;
        for (const auto& [name, replies] : methods) {
            known += (known.empty() ? "\"" : ", \"") + name + "\"";
            map += (map.empty() ? "\"" : ", \"") + name + "\": " + replies;
        }
        // On a fatal failure this returns from StartHost alone, leaving m_communicator unset. That
        // is why the tests wrap their call to StartHost in the same macro.
        ASSERT_NO_FATAL_FAILURE(StartAgentStub("{\"known_methods\": [" + known + "], \"methods\": {" + map + "}}"));
        m_communicator = std::make_unique<CKSAgentCommunicator>();
        kes::KesSSLClientTrust trust;
        trust.pinnedCertificateFile = u"C:\\Program Files\\Kestrova\\tpc\\agent.pem";
        m_communicator->SetTrust(trust);
        // The port is known only once the stub is running, so the address can't be set before
        // StartAgentStub.
        m_communicator->SetAddress(u"127.0.0.1", m_stub->Port(), 0, 0, true);
    }
    // Returns the member names that belong to the operation itself, after checking that the token
    // comes first and CALL_GUID last. With just those two present the result is empty, which is
    // what operations without parameters expect.
    static std::vector<std::string> Between(const Json& request) {
        std::vector<std::string> names = RequestMemberNames(request);
        EXPECT_GE(names.size(), 2u);
        // Fewer than two names would make the iterator range below run backwards. The checks here
        // are EXPECT and not ASSERT because a function that returns a value can't use ASSERT.
        if (names.size() < 2) return names;
        EXPECT_EQ(names.front(), kToken);
        EXPECT_EQ(names.back(), "CALL_GUID");
        return std::vector<std::string>(names.begin() + 1, names.end() - 1);
    }
    // The type has to be set: a device without one makes the whole list unconvertible, as the
    // CreateVM test below shows.
    static tagDeviceInfo Disk() {
        tagDeviceInfo disk;
        disk.nDeviceType = KS_DEVICE_HARDDISK;
        disk.nCapacity = 8192;
        return disk;
    }
    std::unique_ptr<CKSAgentCommunicator> m_communicator;
};

// Each row names a method, its success reply, the call to make, the members expected in the
// request and a check of the results. The loop at the end makes every call twice, first against
// the success reply and then against kError.
TEST_F(VMHostClient, EveryOperationPostsItsMethodAndReadsItsReplyOrGivesBackTheError) {
    // The lambdas in the table capture these locals by reference: a row's op fills them and its
    // check reads them afterwards. They must therefore be declared before rows and keep their
    // values until the loop has passed that row.
    KSAGENTINFO agent;
    CKSVersion version;
    std::int32_t productId = 0;
    KSSERVERINFO server;
    CKSList<KSVMHANDLERINFO> handlers;
    CKSList<KSVNAINFO> vnas;
    CKSList<KSVMINFO> vms;
    KSVMSTATUS status;
    CKSString vmi, cdId;
    CKSDeviceList devices;
    devices.AddDevice(Disk());
    CKSList<KSNETADAPTERINFO> adapters;
    // The default adapters come to one entry, which the VM.Create row sees as a single item in
    // ETH_LIST.
    KSSetDefaultNetAdapters(adapters);
    CKSRpcArgs start;
    start.SetString(u"START_MODE", u"headless");
    // Three bytes make exactly one base64 group without padding: 1, 2, 3 is encoded as "AQID", the
    // value the VM.Floppy.Attach row looks for.
    const win::BYTE floppy[] = {1, 2, 3};
    using Op = std::function<bool(CKSAgentCommunicator&, std::int32_t*, CKSString*)>;
    // members lists the names between the token and CALL_GUID in the order they are posted. check
    // may be null when the request and the return value say enough.
    struct Row {
        const char* method;
        std::string reply;
        Op op;
        std::vector<std::string> members;
        std::function<void(const Json&)> check;
    };
    const std::vector<Row> rows = {
        {"Agent.Connect",
         R"({"result": {"MEJXA77E479ZP7C6R": {"$token": {"peer": "AGENT"}}, "HOST_NAME": "vmhost", "AGENT_VERSION": "3.2.1.9",
             "AGENT_UUID": "U-1", "VM_HANDLERS": "VMWARE_ESX,MSVS", "PRODUCT_ID": 7, "ERROR": 0}})",
         [&](auto& c, auto* code, auto* text) { return c.Connect(agent, code, text); }, {},
         [&](const Json&) {
             EXPECT_EQ(Narrow(agent.strHostName), "vmhost");
             EXPECT_EQ(agent.version.m_minor, 2);
             EXPECT_EQ(agent.version.m_revision, 9);
             EXPECT_EQ(Narrow(agent.strAgentId), "U-1");
             EXPECT_EQ(Narrow(agent.strVMHandlers), "VMWARE_ESX,MSVS");
             EXPECT_EQ(agent.nProductId, 7);
         }},
        {"Agent.Version", R"({"result": {"AGENT_VERSION": "4.5.6.7", "PRODUCT_ID": 3, "ERROR": 0}})",
         [&](auto& c, auto* code, auto* text) { return c.GetVersion(version, productId, code, text); }, {},
         [&](const Json&) {
             EXPECT_EQ(version.m_major, 4);
             EXPECT_EQ(version.m_build, 6);
             EXPECT_EQ(productId, 3);
         }},
        {"Server.Information",
         R"({"result": {"HOST_NAME": "h", "PROCESSOR_ARCHITECTURE": "amd64", "NUMBER_PROCESSORS": 8,
             "ACTIVEPROCESSOR_MASK": 255, "CPU_PERCENT": 12.5, "NUMBER_PROCESSES": 90, "NUMBER_THREADS": 900,
             "OS": "Windows", "OS_VERSION": "5.2", "AVAILABLE_RAM": 1000, "AVAILABLE_VIRTUAL_RAM": 2000,
             "MEMORY_LOAD": 40, "TOTAL_RAM": 4000, "TOTAL_VIRTUAL_RAM": 8000, "DATETIME": "5/3/2009 14:07:09 UTC",
             "PARTITION_LIST": [{"PARTITION_VOLUME": "C:", "PARTITION_LABEL": "System", "PARTITION_VM_HANDLERS": "MSVS",
                                 "PARTITION_SIZE": "6442450944", "PARTITION_FREE": "5000000000"}, 5,
                                {"PARTITION_VOLUME": "D:"}], "ERROR": 0}})",
         [&](auto& c, auto* code, auto* text) { return c.GetServerInformation(server, code, text); }, {},
         [&](const Json&) {
             // The host sends the architecture as a name and the client stores the Windows number
             // for it, so "amd64" becomes 9, PROCESSOR_ARCHITECTURE_AMD64.
             EXPECT_EQ(server.wProcessorArchitecture, 9);
             EXPECT_EQ(server.nNumberOfProcessors, 8);
             EXPECT_EQ(server.nActiveProcessorMask, 255);
             EXPECT_DOUBLE_EQ(server.dCpuPercent, 12.5);
             EXPECT_EQ(server.nNumberOfThreads, 900);
             EXPECT_EQ(Narrow(server.strOSVersion), "5.2");
             EXPECT_EQ(server.nTotalVirtualRam, 8000);
             // "5/3/2009" is read day first, as 5 March and not 3 May.
             EXPECT_EQ(server.dateTime.wDay, 5);
             EXPECT_EQ(server.dateTime.wMonth, 3);
             EXPECT_EQ(server.dateTime.wYear, 2009);
             EXPECT_EQ(server.dateTime.wHour, 14);
             EXPECT_EQ(server.dateTime.wSecond, 9);
             // The reply holds no weekday, so it has to be worked out from the date: 5 March 2009
             // was a Thursday, which is 4 when Sunday is 0.
             EXPECT_EQ(server.dateTime.wDayOfWeek, 4);
             // The reply's list has three items, but the bare 5 in the middle is no struct and is
             // passed over. The count is asserted because the head and tail are read next; a
             // failure leaves this lambda, not the whole test.
             ASSERT_EQ(server.partitions.GetCount(), 2);
             // 6442450944 is 6 GiB and doesn't fit in 32 bits. The host sends sizes as text for
             // that reason, and the value must come through without being cut.
             EXPECT_EQ(server.partitions.GetHead().nSize, 6442450944ULL);
             EXPECT_EQ(server.partitions.GetHead().nFree, 5000000000ULL);
             EXPECT_EQ(Narrow(server.partitions.GetHead().strVMHandlers), "MSVS");
             // The "D:" entry names no size; a missing number reads as 0 and doesn't cause the
             // entry to be dropped.
             EXPECT_EQ(server.partitions.GetTail().nSize, 0u);
         }},
        {"VM.Handlers",
         R"({"result": {"VM_HANDLER_LIST": [{"VM_HANDLER_NAME": "MSVS", "VM_HANDLER_VERSION": "1.1.0.0",
             "VM_HANDLER_DESCRIPTION": "d"}, {"VM_HANDLER_NAME": "vmware_esx", "VM_HANDLER_VERSION": "3.5",
             "CAPABILITIES": 6, "MAX_CPU": 4, "MAX_RAM": 65536}], "ERROR": 0}})",
         [&](auto& c, auto* code, auto* text) { return c.GetVMHandlers(&handlers, code, text); }, {},
         [&](const Json&) {
             ASSERT_EQ(handlers.GetCount(), 2);
             const KSVMHANDLERINFO& msvs = handlers.GetHead();
             EXPECT_EQ(msvs.nVMType, 5);
             // The MSVS entry leaves out its limits, so the defaults show: one CPU, -1 for the RAM
             // limit and no capabilities.
             EXPECT_EQ(msvs.nMaxCpu, 1);
             EXPECT_EQ(msvs.nMaxRam, -1);
             EXPECT_EQ(msvs.nCapabilities, 0);
             EXPECT_EQ(Narrow(msvs.strDisplayName), "Microsoft Virtual Server 2005");
             EXPECT_EQ(Narrow(msvs.strDescription), "d");
             const KSVMHANDLERINFO& esx = handlers.GetTail();
             // The reply spells the handler "vmware_esx" in lower case, so names must be matched
             // without regard to case.
             EXPECT_EQ(esx.nVMType, 3);
             EXPECT_EQ(esx.nMaxCpu, 4);
             EXPECT_EQ(esx.nMaxRam, 65536);
             EXPECT_EQ(Narrow(esx.strDisplayName), "VMware ESX 3.5");
         }},
        {"Handler.Config.Get",
         R"({"result": {"HANDLER_VNA_LIST": [{"VM_HANDLER_NAME": "MSVS", "ETH_VN_ADAPTER_NAME": "External",
             "ETH_ADAPTER_NAME": "eth0"}], "ERROR": 0}})",
         [&](auto& c, auto* code, auto* text) { return c.GetHandlerConfig(vnas, code, text); }, {},
         [&](const Json&) {
             ASSERT_EQ(vnas.GetCount(), 1);
             EXPECT_EQ(vnas.GetHead().nVMType, 5);
             EXPECT_EQ(Narrow(vnas.GetHead().strVNAdapterName), "External");
             EXPECT_EQ(Narrow(vnas.GetHead().strAdapterName), "eth0");
         }},
        {"VM.FastList", R"({"result": {"VM_LIST": [{"VMI": "vm-1", "VM_TYPE": "MSVS"}], "ERROR": 0}})",
         [&](auto& c, auto* code, auto* text) { return c.GetVMList(vms, code, text); }, {},
         [&](const Json&) {
             ASSERT_EQ(vms.GetCount(), 1);
             // Here the type comes from VM_TYPE. The VM.List test further down supplies it through
             // VM_HANDLER_NAME instead, and both members have to be understood.
             EXPECT_EQ(vms.GetHead().nVMType, 5);
         }},
        {"VM.Status",
         R"({"result": {"STATUS": "running", "RAM_PERCENT": 25.5, "CPU_PERCENT": 3.25, "DISK_USAGE": 100,
             "RAM_USAGE": 512, "ERROR": 0}})",
         [&](auto& c, auto* code, auto* text) { return c.GetVMStatus(u"vm-1", status, code, text); }, {"VMI"},
         [&](const Json& request) {
             EXPECT_EQ(RequestMember(request, "VMI")["value"].Str(), "vm-1");
             // The status word "running" maps to state 1.
             EXPECT_EQ(status.nState, 1);
             EXPECT_DOUBLE_EQ(status.dRamPercent, 25.5);
             EXPECT_DOUBLE_EQ(status.dCpuPercent, 3.25);
             EXPECT_EQ(status.nDiskUsage, 100);
             EXPECT_EQ(status.nRamUsage, 512);
         }},
        {"VM.Create", R"({"result": {"VMI": "vm-new", "ERROR": 0}})",
         [&](auto& c, auto* code, auto* text) {
             return c.CreateVM(6, u"WINXP", u"Desk", u"desk", true, 512, 1, devices, adapters, vmi, code, text);
         },
         {"GUEST_OS", "DISPLAY_NAME", "TOTAL_RAM", "CPU_COUNT", "DIRECTORY_NAME", "CREATE_DIRECTORY", "VM_TYPE",
          "DEVICE_LIST", "ETH_LIST"},
         [&](const Json& request) {
             // The mapping of types is not symmetric. CreateVM was given type 6 and posts "MSVS",
             // while "MSVS" in a reply reads as 5 and "MSVPC" as 6.
             EXPECT_EQ(RequestMember(request, "VM_TYPE")["value"].Str(), "MSVS");
             EXPECT_EQ(RequestMember(request, "TOTAL_RAM")["value"].Str(), "512");
             // The stub reports scalar values as text, so true shows up as "1" and the RAM size
             // above as "512".
             EXPECT_EQ(RequestMember(request, "CREATE_DIRECTORY")["value"].Str(), "1");
             EXPECT_EQ(RequestMember(request, "DEVICE_LIST")["items"].Size(), 1u);
             EXPECT_EQ(RequestMember(request, "ETH_LIST")["items"].Size(), 1u);
             EXPECT_EQ(Narrow(vmi), "vm-new");
         }},
        {"VM.Delete", R"({"result": {"ERROR": 0}})",
         [&](auto& c, auto* code, auto* text) { return c.DeleteVM(u"vm-1", true, code, text); },
         {"VMI", "DELETE_DISKS"},
         [&](const Json& request) { EXPECT_EQ(RequestMember(request, "DELETE_DISKS")["type"].Str(), "boolean"); }},
        {"VM.Start", R"({"result": {"ERROR": 0}})",
         [&](auto& c, auto* code, auto* text) { return c.StartVM(u"vm-1", &start, code, text); },
         {"VMI", "START_MODE"},
         [&](const Json& request) { EXPECT_EQ(RequestMember(request, "START_MODE")["value"].Str(), "headless"); }},
        {"VM.Stop", R"({"result": {"ERROR": 0}})",
         [&](auto& c, auto* code, auto* text) { return c.StopVM(u"vm-1", code, text); }, {"VMI"}, nullptr},
        {"VM.Reset", R"({"result": {"ERROR": 0}})",
         [&](auto& c, auto* code, auto* text) { return c.ResetVM(u"vm-1", code, text); }, {"VMI"}, nullptr},
        {"VM.Device.Config.Set", R"({"result": {"ERROR": 0}})",
         [&](auto& c, auto* code, auto* text) { return c.SetDeviceConfig(u"vm-1", devices, code, text); },
         {"VMI", "DEVICE_LIST"},
         [&](const Json& request) {
             const Json& item = RequestMember(request, "DEVICE_LIST")["items"][0];
             // Indexing an empty list would not give an object, so this stops the check before the
             // item's type is read.
             ASSERT_TRUE(item.IsObject());
             EXPECT_EQ(item["type"].Str(), "struct");
         }},
        {"VM.Floppy.Attach", R"({"result": {"ERROR": 0}})",
         [&](auto& c, auto* code, auto* text) { return c.AttachFloppy(u"vm-1", floppy, sizeof(floppy), code, text); },
         {"VMI", "FLOPPY_IMAGE"},
         [&](const Json& request) { EXPECT_EQ(RequestMember(request, "FLOPPY_IMAGE")["value"].Str(), "AQID"); }},
        {"VM.Floppy.Detach", R"({"result": {"ERROR": 0}})",
         [&](auto& c, auto* code, auto* text) { return c.DetachFloppy(u"vm-1", code, text); }, {"VMI"}, nullptr},
        {"VM.CD.Attach", R"({"result": {"ID": "cd-9", "ERROR": 0}})",
         [&](auto& c, auto* code, auto* text) { return c.AttachCD(u"vm-1", cdId, code, text); }, {"VMI", "VM_TOOLS"},
         [&](const Json& request) {
             // AttachCD takes no such argument from its caller; the communicator adds VM_TOOLS on
             // its own.
             EXPECT_EQ(RequestMember(request, "VM_TOOLS")["value"].Str(), "1");
             EXPECT_EQ(Narrow(cdId), "cd-9");
         }},
        {"VM.CD.Detach", R"({"result": {"ERROR": 0}})",
         [&](auto& c, auto* code, auto* text) { return c.DetachCD(u"vm-1", u"cd-9", code, text); }, {"VMI", "ID"},
         [&](const Json& request) { EXPECT_EQ(RequestMember(request, "ID")["value"].Str(), "cd-9"); }},
        {"Agent.Log", R"({"result": {"ERROR": 0}})",
         [&](auto& c, auto* code, auto* text) {
             // Log sends this id along with the message. It is set by hand because no registration
             // runs in this test that could supply it.
             c.m_agentInstanceId = u"INST";
             return c.Log(u"INFO", u"hello", code, text);
         },
         {"AGENT_INSTANCE_UUID", "LEVEL", "MESSAGE"},
         [&](const Json& request) {
             EXPECT_EQ(RequestMember(request, "AGENT_INSTANCE_UUID")["value"].Str(), "INST");
             EXPECT_EQ(RequestMember(request, "LEVEL")["value"].Str(), "INFO");
             const std::string message = RequestMember(request, "MESSAGE")["value"].Str();
             // "[<MAC address>] hello" where the machine has one.
             EXPECT_TRUE(message == "hello" || (message.front() == '[' && message.find("] hello") != std::string::npos))
                 << message;
         }},
        {"Agent.ValidateCredentials", R"({"result": {"ERROR": 0}})",
         [&](auto& c, auto* code, auto* text) { return c.ValidateCredentials(u"bob", u"pw", code, text); },
         {"CREDENTIALS"},
         [&](const Json& request) {
             EXPECT_EQ(RequestMember(request, "CREDENTIALS")["type"].Str(), "base64");
             // "bob:pw" travels as UTF-16 in little-endian order, so 6 characters make 12 bytes.
             // The length is passed explicitly because the string constructor would otherwise stop
             // at the first zero byte.
             EXPECT_EQ(kes::test::Base64Decode(RequestMember(request, "CREDENTIALS")["value"].Str()),
                       std::string("b\0o\0b\0:\0p\0w\0", 12));
         }},
    };
    std::vector<std::pair<std::string, std::string>> methods;
    // Each method gets a two-element array, its success reply followed by the error, matching the
    // two calls the loop makes.
    for (const Row& row : rows) methods.emplace_back(row.method, "[" + row.reply + ", " + kError + "]");
    ASSERT_NO_FATAL_FAILURE(StartHost(methods));
    // Number of requests already accounted for. It grows by two per row, so the third row starts
    // at 4, and a call that posted twice or not at all is caught at once.
    std::size_t seen = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.method);
        std::int32_t code = -1;
        CKSString text;
        EXPECT_TRUE(row.op(*m_communicator, &code, &text)) << code << " " << Narrow(text);
        // This is a copy of the stub's list, so the reference taken into it below stays valid
        // while later calls add requests.
        const auto requests = m_stub->Requests();
        ASSERT_EQ(requests.size(), seen + 1);
        const Json& request = requests[seen++];
        EXPECT_EQ(request["method"].Str(), row.method);
        EXPECT_TRUE(request["token"]["valid"].Bool());
        EXPECT_EQ(Between(request), row.members);
        // An empty std::function tests false; calling it would throw.
        if (row.check) row.check(request);

        // Cleared so that the 7 checked below can only have come from this call.
        code = 0;
        EXPECT_FALSE(row.op(*m_communicator, &code, &text));
        EXPECT_EQ(code, 7);
        EXPECT_EQ(Narrow(text), "host says no");
        ASSERT_EQ(m_stub->Requests().size(), ++seen);
    }
}

// Three calls with one scripted reply: the first two must fail before anything is posted, and only
// the third reaches the host.
TEST_F(VMHostClient, CreateRefusesUnknownTypesSendsOnlyNonEmptyListsAndWantsAVmi) {
    ASSERT_NO_FATAL_FAILURE(StartHost({{"VM.Create", R"([{"result": {"ERROR": 0}}])"}}));
    CKSDeviceList devices;
    CKSList<KSNETADAPTERINFO> adapters;
    CKSString vmi(u"kept");
    std::int32_t code = 0;
    CKSString text;
    EXPECT_FALSE(m_communicator->CreateVM(0, u"WINXP", u"d", u"d", false, 1, 1, devices, adapters, vmi, &code, &text));
    // Type 0 is turned down by the communicator itself, with code 104 and its own text, so the
    // stub sees nothing.
    EXPECT_EQ(code, 104);
    EXPECT_EQ(Narrow(text), "UNKNOWN VM type creation not allowed.");
    EXPECT_TRUE(m_stub->Requests().empty());

    devices.AddDevice(tagDeviceInfo());  // no type: cannot be converted
    code = 0;
    EXPECT_FALSE(m_communicator->CreateVM(6, u"WINXP", u"d", u"d", false, 1, 1, devices, adapters, vmi, &code, &text));
    // A device list that can't be converted makes the call fail without setting a code. Callers
    // have to go by the return value and not by the code alone.
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(m_stub->Requests().empty());

    devices.RemoveAll();
    // With both lists empty the request goes out, but the reply has no VMI. A creation that yields
    // no id counts as failed even though the host reported ERROR 0.
    EXPECT_FALSE(m_communicator->CreateVM(6, u"WINXP", u"d", u"d", false, 1, 1, devices, adapters, vmi, &code, &text));
    ASSERT_EQ(m_stub->Requests().size(), 1u);
    const auto request = m_stub->Requests()[0];
    EXPECT_EQ(RequestMember(request, "VM_TYPE")["value"].Str(), "MSVS");
    // DEVICE_LIST and ETH_LIST are absent altogether rather than sent as empty arrays.
    EXPECT_EQ(Between(request), (std::vector<std::string>{"GUEST_OS", "DISPLAY_NAME", "TOTAL_RAM", "CPU_COUNT",
                                                          "DIRECTORY_NAME", "CREATE_DIRECTORY", "VM_TYPE"}));
    // The id passed in was "kept"; it has to be gone, so that a caller can't mistake it for the id
    // of a new machine.
    EXPECT_TRUE(vmi.IsEmpty());
}

// Unlike CreateVM, which leaves an empty list out and carries on, SetDeviceConfig has nothing to
// do without devices and refuses with code 104.
TEST_F(VMHostClient, DeviceConfigOfAnEmptyListPostsNothing) {
    ASSERT_NO_FATAL_FAILURE(StartHost({{"VM.Device.Config.Set", R"([{"result": {"ERROR": 0}}])"}}));
    CKSDeviceList devices;
    std::int32_t code = 0;
    CKSString text;
    EXPECT_FALSE(m_communicator->SetDeviceConfig(u"vm-1", devices, &code, &text));
    EXPECT_EQ(code, 104);
    EXPECT_EQ(Narrow(text), "Device list is empty");
    EXPECT_TRUE(m_stub->Requests().empty());
}

// Checks the fallback for hosts that lack VM.FastList: a single GetVMList call posts twice, and
// the caller sees the second answer alone.
TEST_F(VMHostClient, AHostWithoutFastListIsAskedListWithoutAnyParameter) {
    // The stub answers -506 for a method it does not know.
    ASSERT_NO_FATAL_FAILURE(StartHost(
        {{"VM.List", R"([{"result": {"VM_LIST": [{"VMI": "a", "VM_HANDLER_NAME": "MSVPC"}, {"VMI": "b"}], "ERROR": 0}}])"}}));
    CKSList<KSVMINFO> vms;
    std::int32_t code = 0;
    CKSString text;
    ASSERT_TRUE(m_communicator->GetVMList(vms, &code, &text)) << code << Narrow(text);
    ASSERT_EQ(vms.GetCount(), 2);
    // "MSVPC" reads as type 6. The second entry has no type at all and is still listed.
    EXPECT_EQ(vms.GetHead().nVMType, 6);
    const auto requests = m_stub->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["method"].Str(), "VM.FastList");
    EXPECT_EQ(requests[1]["method"].Str(), "VM.List");
    // VM.FastList carries one parameter, while VM.List is posted with an empty parameter array, so
    // there is nowhere for a token to travel and the stub finds none valid.
    EXPECT_EQ(requests[0]["params"].Size(), 1u);
    ASSERT_TRUE(requests[1]["params"].IsArray());
    EXPECT_EQ(requests[1]["params"].Size(), 0u);
    EXPECT_FALSE(requests[1]["token"]["valid"].Bool());
}

// The three scripted replies are a fault other than -506, a VM_LIST that is a string, and a result
// without VM_LIST. Each must fail, and three requests in total show that none of them led to a
// VM.List call.
TEST_F(VMHostClient, OnlyTheUnknownMethodFaultFallsBackAndAListThatIsNoArrayFails) {
    ASSERT_NO_FATAL_FAILURE(StartHost({{"VM.FastList", R"([{"fault": {"code": -504, "string": "busy"}},
                                                          {"result": {"VM_LIST": "none", "ERROR": 0}},
                                                          {"result": {"ERROR": 0}}])"}}));
    CKSList<KSVMINFO> vms;
    std::int32_t code = 0;
    CKSString text;
    EXPECT_FALSE(m_communicator->GetVMList(vms, &code, &text));
    EXPECT_EQ(code, -504);
    EXPECT_FALSE(m_communicator->GetVMList(vms, &code, &text));
    EXPECT_FALSE(m_communicator->GetVMList(vms, &code, &text));
    EXPECT_EQ(m_stub->Requests().size(), 3u);
}

// Covers four reply shapes for the two handler queries. A missing list is acceptable to both, but
// a list of the wrong type is an error.
TEST_F(VMHostClient, HandlerListsMayBeAbsentOrUnwanted) {
    ASSERT_NO_FATAL_FAILURE(StartHost({{"VM.Handlers", R"([{"result": {"ERROR": 0}},
        {"result": {"VM_HANDLER_LIST": [{"VM_HANDLER_NAME": "MSVS"}], "ERROR": 0}},
        {"result": {"VM_HANDLER_LIST": 5, "ERROR": 0}}])"},
                                       {"Handler.Config.Get", R"([{"result": {"ERROR": 0}}])"}}));
    CKSList<KSVMHANDLERINFO> handlers;
    // A stale entry is put in first, to show that GetVMHandlers empties the list even when the
    // host sends none.
    handlers.AddTail(KSVMHANDLERINFO());
    EXPECT_TRUE(m_communicator->GetVMHandlers(&handlers));
    EXPECT_EQ(handlers.GetCount(), 0);
    // A null list means that the caller wants no details; the call still succeeds, here with a
    // reply that does contain a handler.
    EXPECT_TRUE(m_communicator->GetVMHandlers(nullptr));
    EXPECT_FALSE(m_communicator->GetVMHandlers(&handlers));
    CKSList<KSVNAINFO> vnas;
    vnas.AddTail(KSVNAINFO());
    EXPECT_TRUE(m_communicator->GetHandlerConfig(vnas));
    EXPECT_EQ(vnas.GetCount(), 1);  // kept when the host sends no list
}

// For user "u" and no password the text is "u:", which is 75 00 3A 00 in UTF-16 and "dQA6AA==" in
// base64. The colon must survive, since it separates name from password.
TEST_F(VMHostClient, CredentialsWithAnEmptyPasswordKeepTheColonAndAreNeverLogged) {
    ASSERT_NO_FATAL_FAILURE(StartHost({{"Agent.ValidateCredentials", R"([{"result": {"ERROR": 0}}])"}}));
    // The capture has to be in place before the call, or the dump of the request would be missed.
    kes::test::CapturedLog captured(0xFFFFFFFFu);  // every level, dumps of the posts too
    EXPECT_TRUE(m_communicator->ValidateCredentials(u"u", u""));
    ASSERT_EQ(m_stub->Requests().size(), 1u);
    EXPECT_EQ(RequestMember(m_stub->Requests()[0], "CREDENTIALS")["value"].Str(), "dQA6AA==");
    const std::string log = captured.Text() + AgentLog();
    // This keeps the next check meaningful: without a dump in the log, the credentials would be
    // absent for the wrong reason.
    EXPECT_NE(log.find("Agent.Validate"), std::string::npos);  // the post was dumped
    EXPECT_EQ(log.find("dQA6AA=="), std::string::npos);
}

// The first reply has no token member and is rejected with 142, although it reports ERROR 0. The
// second has a token but no AGENT_VERSION.
TEST_F(VMHostClient, ConnectChecksTheReplysTokenAndEmptiesAMissingVersion) {
    ASSERT_NO_FATAL_FAILURE(StartHost({{"Agent.Connect", R"([{"result": {"HOST_NAME": "x", "ERROR": 0}},
        {"result": {"MEJXA77E479ZP7C6R": {"$token": {"peer": "AGENT"}}, "ERROR": 0}}])"}}));
    KSAGENTINFO agent;
    // A version is preset so that the zeros checked at the end prove it was overwritten and not
    // just left alone.
    agent.version = CKSVersion(u"1.2.3.4");
    std::int32_t code = 0;
    CKSString text;
    EXPECT_FALSE(m_communicator->Connect(agent, &code, &text));
    EXPECT_EQ(code, 142);
    EXPECT_TRUE(m_communicator->Connect(agent, &code, &text));
    EXPECT_EQ(agent.version.m_major, 0);
    EXPECT_EQ(agent.version.m_revision, 0);
}

}  // namespace

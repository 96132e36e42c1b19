// The agent core's lifecycle, each test in a platform root of its own with a small host in
// place of the service module.
#include "agent/core/KSAgent.h"

#include "agent/core/KSTSManager.h"
#include "agent/core/RegisteredBrokerList.h"
#include "shared/foundation/CredProvBlock.h"
#include "agent/core/settings/DesktopSettingsBlock.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "platform/com/Com.h"
#include "platform/file/KnownFolders.h"
#include "platform/firewall/FirewallModel.h"
#include "platform/firewall/NetFw.h"
#include "platform/file/Path.h"
#include "platform/net/IpHelper.h"
#include "platform/process/Thread.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/service/Service.h"
#include "platform/session/Wts.h"
#include "platform/sync/FileMapping.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/text/Text.h"
#include "platform/wmi/Wbem.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/rpc/KSPublicKeyStore.h"
#include "shared/broker/transport/KesSSL.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/foundation/KSThreadPool.h"
#include "support/BrokerStub.h"
#include "support/CapturedLog.h"
#include "support/NetPeers.h"
#include "support/OtherAccount.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"
#include "support/UsbRedirector.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace win;

// The same path serves AgentValue, which writes a setting before a run, and BrokerAddressValue,
// which reads back what the agent saved there.
constexpr const WCHAR* kAgentKey = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";
constexpr const WCHAR* kNovellKey = u"SOFTWARE\\Novell\\Login";
// The conventional unprivileged user id on Linux. The planted-block test needs an owner that
// differs from root, under which that test runs.
constexpr unsigned kNobody = 65534;

// A null pointer becomes an empty text, so a getter that yields null shows up as a failed
// comparison instead of a crash.
std::string Narrow(const WCHAR* text) { return Utf16ToUtf8(text ? text : u""); }

// The service module's part: the settings, the instance id and the stop flags.
class TestHost : public IKSAgentHost {
public:
    // A test has to write its AgentValue settings before it declares its TestHost, which is why
    // the table tests build a new host for each case.
    TestHost() : settings(std::make_unique<CKSServiceConfig>()) {}
    // The agent works on the host's own object through this reference, so the host must outlive
    // the agent. The tests declare the host first, and destruction in reverse order then keeps it
    // alive long enough.
    CKSServiceConfig& GetSettings() override { return *settings; }
    CKSString& GetInstanceId() override { return instanceId; }
    bool IsStopRequested() override { return stopRequested; }
    bool IsShuttingDown() override { return shuttingDown; }
    DWORD GetServiceThreadId() override { return serviceThread; }
    bool IsVirtualMachine() override { return false; }

    std::unique_ptr<CKSServiceConfig> settings;
    // No test fills this in. The agent writes it through the GetInstanceId reference, and the
    // published settings block is compared with it.
    CKSString instanceId;
    // These are plain fields so that a test can record a service stop or a system shutdown before
    // it calls the agent, as the NotifyStop test does.
    bool stopRequested = false;
    bool shuttingDown = false;
    DWORD serviceThread = 0;
};

// Only the addresses vary between callers; a caller that needs more, such as the DNS suffix in the
// discovery fixture, sets it on the returned copy.
test::NetAdapter Adapter(std::vector<std::string> addresses) {
    test::NetAdapter a;
    a.name = "eth0";
    a.description = "Test Ethernet";
    a.type = MIB_IF_TYPE_ETHERNET;
    a.mac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    a.addresses = std::move(addresses);
    return a;
}

class AgentTest : public kes::test::TempRoot {
public:
    void SetUp() override {
        TempRoot::SetUp();
        // The facts lie inside the temporary root, and the fact root is set before an agent
        // exists, because Initialize already looks up the UUIDs.
        m_facts = RootPath() + "/facts";
        test::SetWmiFactRoot(m_facts);
        // The service module joins the multithreaded apartment before the agent starts.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        // One address is enough for Start to go on at once. Without it every test that starts an
        // agent would sit through the address wait.
        test::SetAdapters({Adapter({"10.0.0.5"})});
        // The program's folder lies in the root, so that nothing is written beside the test.
        test::SetModuleFileName(u"C:\\Program Files\\Kestrova\\KestrovaAgent.exe");
        // Keeps keys stored by an earlier test in the same process from reaching this one.
        kes::test::ResetPublicKeyStore();
        // No cloud here: both metadata endpoints refuse at once.
        AgentValue(u"MetadataEndpointAWS", u"127.0.0.1");
        AgentValue(u"MetadataEndpointGoogleCloud", u"127.0.0.1");
        AgentValue(u"BrokerAddress", u"b1.example.com");
        // With discovery off, the address above is the broker the agent works with. The discovery
        // fixture turns this setting around.
        AgentValue(u"AutoDiscover", DWORD(0));
    }
    void TearDown() override {
        test::SetModuleFileName(u"");
        test::ClearAdapters();
        CoUninitialize();
        test::SetWmiFactRoot("");
        TempRoot::TearDown();
    }

    // Agent-key values are read when the host's settings are made.
    static void AgentValue(const WCHAR* name, const WCHAR* text) {
        // Passing true lets the key be created when it is missing; reads and deletions in these
        // tests pass false. A failed ASSERT here leaves this helper but does not end the calling
        // test, which runs on with the failure recorded.
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteString(name, text));
    }
    // Callers have to write the cast, as in DWORD(0). A bare 0 converts equally well to a null
    // text pointer and to a number, so the call would be ambiguous.
    static void AgentValue(const WCHAR* name, DWORD number) {
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteDWORD(name, number));
    }
    // The path must begin with a slash, because it is appended to the fact root as plain text.
    // Binary mode and the string's own length let contents with zero bytes, such as the firmware
    // tables, arrive unchanged.
    void Fact(const std::string& path, const std::string& content) {
        const std::filesystem::path file = m_facts + path;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }
    // Firmware tables of version 3.0 holding one type 1 structure whose UUID bytes run 00 11 ... FF.
    void SystemInformationTable() {
        // The entry is put together from the five anchor characters, five single bytes with the
        // version as 3 and 0, and 19 zero bytes, 29 bytes in all. The braces build the string from
        // a list of characters; a literal would end at its first zero byte.
        std::string entry = "_SM3_";
        entry += std::string{'\x18', '\x18', 3, 0, '\0'};
        entry += std::string(19, '\0');
        Fact("/sys/firmware/dmi/tables/smbios_entry_point", entry);
        // The second byte is the structure's length without its strings: 4 header bytes, 4 string
        // numbers, 16 UUID bytes and 3 closing bytes make 27. The pieces appended below must keep
        // adding up to that. The numbers 1 to 4 refer to the texts in their order, so 1 means
        // "Maker".
        std::string type1{1, 4 + 4 + 16 + 3, 0x34, 0x12, 1, 2, 3, 4};
        // Byte i holds i * 0x11, so byte 1 is 11 and byte 15 is FF. Since all bytes differ, a
        // reader that swapped some of them would log a different host UUID from the one
        // InitializeReportsWhatItFinds expects.
        for (int i = 0; i < 16; ++i) type1 += static_cast<char>(i * 0x11);
        type1 += std::string{6, 0, 0};
        for (const char* text : {"Maker", "Model", "1.0", "SER-1"}) type1 += std::string(text) + '\0';
        // Each text brought its own terminator; this additional zero byte closes the whole set of
        // strings.
        type1 += '\0';
        Fact("/sys/firmware/dmi/tables/DMI", type1);
    }
    // A firewall model that cannot be read, so that the firewall manager cannot be had.
    void BreakFirewall() {
        // The file stays in the root until it is deleted, so a test that runs several cases in one
        // root must remove it before the next case.
        const std::string file = PlatformPath("firewall/rules");
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        std::ofstream(file) << "not a firewall model\n";
    }

    // Holds no trailing slash, because the paths given to Fact bring a leading one. The Initialize
    // table test deletes the whole folder between its cases.
    std::string m_facts;
};

// The USB redirector service's file in the system folder, with its version record.
void UsbServiceFile(const char* version) {
    // The Windows path is translated to its place on disk, and the folder is created first because
    // a fresh root need not have it.
    const std::string path = ToLinuxPath(KnownFolderPath(KnownFolder::System) + u"\\ksusbredirectorsrv.exe");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "service";
    std::ofstream(path + ".version") << version << "\n";
}

// Opens an existing mapping without creating one, and closes the handle before returning. A named
// mapping lives as long as something holds it, so a probe that kept its handle would make the next
// answer true by itself.
bool MappingExists(const WCHAR* name) {
    HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, name);
    if (h) CloseHandle(h);
    return h != nullptr;
}

bool EventExists(const WCHAR* name) {
    // SYNCHRONIZE is enough to find out whether the name exists. Nothing is waited on, so the
    // event's state is left as it was.
    HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, name);
    if (h) CloseHandle(h);
    return h != nullptr;
}

// A timeout of zero makes this a poll. On an auto-reset event a true answer also consumes the
// signal, so such an event must not be asked twice.
bool IsSet(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// The lines that hold one of the texts, in the order they were written: the index of each
// text's first line, -1 for a text not logged.
std::vector<int> Order(const kes::test::CapturedLog& log, const std::vector<std::string>& texts) {
    const std::vector<std::string> lines = log.Lines();
    std::vector<int> at;
    for (const std::string& text : texts) {
        int found = -1;
        for (std::size_t i = 0; i < lines.size() && found < 0; ++i)
            if (lines[i].find(text) != std::string::npos) found = static_cast<int>(i);
        at.push_back(found);
    }
    return at;
}

TEST_F(AgentTest, ConstructionMakesTheOneAgentAndDestructionClearsIt) {
    // Declared ahead of the agent because the lines checked below are written by the constructor.
    kes::test::CapturedLog log;
    TestHost host;
    {
        CKSAgent agent(host);
        EXPECT_EQ(CKSAgent::GetInstance(), &agent);
        EXPECT_EQ(agent.GetState(), KS_AGENT_STOPPED);
        ASSERT_TRUE(agent.m_pTaskQueue);
        ASSERT_TRUE(agent.m_pRegisteredBrokers);
        EXPECT_EQ(agent.m_pRegisteredBrokers->GetCount(), 1u);  // the configured broker
        EXPECT_NE(agent.m_hStopEvent, nullptr);
        EXPECT_NE(agent.m_hIdleCancelEvent, nullptr);
        EXPECT_FALSE(IsSet(agent.m_hIdleCancelEvent));
        EXPECT_TRUE(log.Has("INF", "Started Task Queue"));
        EXPECT_TRUE(log.Has("INF", "Installed options: <none>"));
    }
    // The agent lives in an inner block so that its destruction can be observed here, while the
    // host still exists.
    EXPECT_EQ(CKSAgent::GetInstance(), nullptr);
}

// A watcher is counted among the agent's tasks from its queueing: one the pool refuses, and one
// still queued behind busy workers when the agent goes, are let go, so the agent's end waits for
// neither and the queued one never runs.
std::atomic<bool> g_releaseWorkers{false};
// Tells the test when the worker is really occupied (1) and when it has left the loop (0). It is a
// global, like the release flag, because the worker goes on running after the agent's block has
// ended.
std::atomic<int> g_busyWorkers{0};
DWORD BusyWorker(void*) {
    // Counted before the loop, so a value of 1 means the worker is held and can take no other job.
    ++g_busyWorkers;
    while (!g_releaseWorkers.load()) Sleep(5);
    --g_busyWorkers;
    return 0;
}

TEST_F(AgentTest, AWatcherNoWorkerBeganIsLetGoWhenTheAgentEnds) {
    kes::test::CapturedLog log;
    TestHost host;
    // The flag is global and stays true after a run, so it is reset here; otherwise a repeated run
    // would let the worker go at once.
    g_releaseWorkers = false;
    {
        CKSAgent agent(host);
        ASSERT_TRUE(agent.m_pTaskQueue);
        // First the refused case: QueueCounted must report false and take its count back. If it
        // did not, the destructor would wait for a task that no thread will ever finish.
        agent.m_pTaskQueue->RefuseJobs();
        EXPECT_FALSE(agent.QueueCounted(agent.m_pTaskQueue.get(), &CKSAgent::_AddrChangeThread, &agent));
        agent.m_pTaskQueue->AcceptJobs();
        // With a second worker the watcher queued below would find a free thread and begin, and
        // the case of a job still waiting in the queue would not arise.
        ASSERT_EQ(agent.m_pTaskQueue->SetMaxThreads(1), 0);   // one worker, kept busy
        ASSERT_EQ(agent.m_pTaskQueue->QueueJob(&BusyWorker, nullptr), 0);
        ASSERT_TRUE(kes::test::WaitUntil([] { return g_busyWorkers.load() == 1; }, std::chrono::seconds(60)));
        EXPECT_TRUE(agent.QueueCounted(agent.m_pTaskQueue.get(), &CKSAgent::_AddrChangeThread, &agent));
    }
    // Released after the agent is gone, so the destructor had to finish while the watcher was
    // still stuck behind the busy worker.
    g_releaseWorkers = true;
    EXPECT_TRUE(kes::test::WaitUntil([] { return g_busyWorkers.load() == 0; }, std::chrono::seconds(60)));
    // No warning means the destructor did not run into its bounded wait. The missing watcher line
    // below means the queued job was dropped and did not run late on an agent that no longer
    // exists.
    EXPECT_FALSE(log.Has("WRN", "Agent tasks still running")) << log.Text();
    EXPECT_FALSE(log.Has("DIG", "AddrChangeThread: IP(s)")) << log.Text();
}

TEST_F(AgentTest, StartBeforeInitializeFails) {
    kes::test::CapturedLog log;
    TestHost host;
    CKSAgent agent(host);
    // Start reports the failure by its return value and an error line, and the state has to remain
    // stopped instead of hanging somewhere in between.
    EXPECT_FALSE(agent.Start());
    EXPECT_TRUE(log.Has("ERR", "Agent failed to initialize"));
    EXPECT_EQ(agent.GetState(), KS_AGENT_STOPPED);
}

// Single sign-on decides whether the credential provider's block and event exist; a block
// left from an earlier run keeps what it holds.
TEST_F(AgentTest, CredentialProviderObjectsFollowSignOn) {
    struct Case {
        const char* name;
        bool signOn;
        bool leftOver;
        // Compared with the agent's whole capability mask after Start. Going from 0x4 to 0x6 shows
        // that sign-on adds the bit 0x2 and changes nothing else.
        std::uint32_t capabilities;
    } cases[] = {
        {"off", false, false, 0x4},
        {"on, new block", true, false, 0x6},
        {"on, block left over", true, true, 0x6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentValue(u"SignOnEnabled", DWORD(c.signOn ? 1 : 0));
        HANDLE earlier = nullptr;
        if (c.leftOver) {
            // The test makes the named block itself, in place of an earlier run. Its handle stays
            // open, which keeps the block alive until the agent's constructor meets it.
            earlier = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, KS_CRED_PROV_BLOCK_SIZE,
                                         KS_CRED_PROV_MEMORY_BLOCK);
            ASSERT_NE(earlier, nullptr);
            void* view = MapViewOfFile(earlier, FILE_MAP_ALL_ACCESS, 0, 0, KS_CRED_PROV_BLOCK_SIZE);
            ASSERT_NE(view, nullptr);
            // A filler that differs from the zeros of a new mapping, so the check below can tell
            // an untouched block from one the agent cleared.
            std::memset(view, 0x5A, KS_CRED_PROV_BLOCK_SIZE);
            UnmapViewOfFile(view);
        }
        TestHost host;
        {
            CKSAgent agent(host);
            // Checked before Initialize, so both objects have to come from the constructor, or be
            // missing because sign-on is off.
            EXPECT_EQ(MappingExists(KS_CRED_PROV_MEMORY_BLOCK), c.signOn);
            EXPECT_EQ(EventExists(KS_CRED_PROV_EVENT), c.signOn);
            if (c.signOn) {
                ASSERT_NE(agent.m_credProvBlock.m_pView, nullptr);
                const auto* bytes = static_cast<const BYTE*>(agent.m_credProvBlock.m_pView);
                const BYTE expected = c.leftOver ? 0x5A : 0x00;
                // The count must equal the block's full size, so a single changed byte anywhere in
                // it fails the case.
                EXPECT_EQ(std::count(bytes, bytes + KS_CRED_PROV_BLOCK_SIZE, expected),
                          static_cast<std::ptrdiff_t>(KS_CRED_PROV_BLOCK_SIZE));
                EXPECT_FALSE(IsSet(agent.m_hCredProvEvent));
            }
            ASSERT_TRUE(agent.Initialize());
            ASSERT_TRUE(agent.Start());
            EXPECT_EQ(agent.m_capabilities.load(), c.capabilities);
            agent.Stop();
            agent.Uninitialize();
        }
        // Must come before the check below: the test's own handle would otherwise keep the name
        // alive and hide whether the agent let go of the block.
        if (earlier) CloseHandle(earlier);
        EXPECT_FALSE(MappingExists(KS_CRED_PROV_MEMORY_BLOCK));
    }
}

TEST_F(AgentTest, ACredentialProviderBlockAnotherAccountPlantedIsNotUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    // Has to precede the child, which could not otherwise create a named object under its own
    // account.
    kes::test::OpenNamedObjectsToOtherAccounts();
    // Declared before the agent, so the child still holds the planted block for as long as the
    // agent exists.
    kes::test::HeldAsAccount planter(kNobody, [] {
        HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, KS_CRED_PROV_BLOCK_SIZE,
                                      KS_CRED_PROV_MEMORY_BLOCK);
        void* view = h ? MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0) : nullptr;
        // The return value is how the lambda reports. Result gives it back, and anything but 0
        // ends the test, since without a planted block the checks below would prove nothing.
        if (!view) return 1;
        std::memset(view, 0x77, KS_CRED_PROV_BLOCK_SIZE);
        return 0;  // the child holds the block until released
    });
    ASSERT_EQ(planter.Result(), 0);
    AgentValue(u"SignOnEnabled", DWORD(1));
    kes::test::CapturedLog log;
    TestHost host;
    CKSAgent agent(host);
    // The agent attaches no view to a block under the right name when its owner is wrong, and it
    // withholds the matching capability bit although sign-on is switched on.
    EXPECT_EQ(agent.m_credProvBlock.m_pView, nullptr);
    EXPECT_EQ(agent.m_capabilities.load() & KS_CAPABILITY_CREDENTIAL_PROVIDER, 0u);
    EXPECT_TRUE(log.Has("WRN", "Credential provider block was created by another account"));
}

// What a session program sees once the agent started, and what Stop and Restart leave.
TEST_F(AgentTest, StartPublishesTheBlockAndStopTakesItAway) {
    AgentValue(u"RpcPort", DWORD(8123));
    // The session has to exist before Start, which fills the session cache that is looked up
    // further down.
    ASSERT_TRUE(test::AddSession(test::MakeSession(3, u"RDP-Tcp#3", WTSActive, u"alice", u"CORP", 2, "10.1.2.3")));
    kes::test::CapturedLog log(kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf | kes::Log::kTrc | kes::Log::kDig);
    TestHost host;
    CKSAgent agent(host);
    ASSERT_TRUE(agent.Initialize());
    ASSERT_TRUE(agent.Start());
    EXPECT_EQ(agent.GetState(), KS_AGENT_RUNNING);

    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, KS_DESKTOP_SETTINGS_MEMORY);
    ASSERT_NE(mapping, nullptr);
    // An offset and size of 0 map the block from its beginning to its end.
    const auto* bytes = static_cast<const BYTE*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(bytes, nullptr);
    // The id begins at byte 8 and takes 32 UTF-16 units, or 64 bytes. Its terminator therefore
    // lies at byte 72 and the port follows at 74. The offsets are spelled out here, so a shift in
    // the layout that session programs read makes this test fail.
    std::u16string id(reinterpret_cast<const WCHAR*>(bytes + 8), 32);
    EXPECT_EQ(id, std::u16string(host.instanceId));
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](WCHAR c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }))
        << Narrow(id.c_str());
    EXPECT_EQ(bytes[8 + 64], 0);  // terminated
    WORD port = 0;
    // Copied byte by byte, which avoids reading the port through a cast pointer with its alignment
    // and aliasing rules.
    std::memcpy(&port, bytes + 74, sizeof port);
    EXPECT_EQ(port, 8123);
    HANDLE changed = OpenEventW(SYNCHRONIZE, FALSE, KS_DESKTOP_SETTINGS_EVENT);
    ASSERT_NE(changed, nullptr);
    // Start leaves the event signalled, so a program that opens it only after the agent has
    // started still learns of the settings.
    EXPECT_TRUE(IsSet(changed));
    CloseHandle(changed);
    // View and handle must both be given up before Stop. Otherwise the test itself would keep the
    // block alive, and the check that Stop took it away would fail.
    UnmapViewOfFile(bytes);
    CloseHandle(mapping);

    // Start cached the session; one waiting to be logged out is let go by Stop.
    HANDLE abort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SessionInfo waiting;
    ASSERT_TRUE(CKSTSManager::LookupCachedSession(3, waiting));
    EXPECT_EQ(Narrow(waiting.userName), "alice");
    waiting.abortEvent = abort;
    // The lookup returned a copy, so the event has to be written back to the cache for Stop to
    // find it.
    ASSERT_TRUE(CKSTSManager::UpdateCachedSession(3, waiting));

    agent.Stop();
    EXPECT_EQ(agent.GetState(), KS_AGENT_STOPPED);
    EXPECT_TRUE(IsSet(abort));
    SessionInfo gone;
    EXPECT_FALSE(CKSTSManager::LookupCachedSession(3, gone));
    EXPECT_FALSE(MappingExists(KS_DESKTOP_SETTINGS_MEMORY));
    EXPECT_EQ(agent.m_pDesktopSettings, nullptr);
    CloseHandle(abort);

    // Drops the lines of the first run. Order takes the first match, and would otherwise find the
    // earlier "Initializing agent" instead of the one Restart causes.
    log.Take();
    agent.Restart();
    const std::vector<int> at = Order(log, {"Agent::Stop: enter", "Uninitializing Kestrova Agent", "Initializing agent",
                                            "Kestrova Agent successfully initialized", "SSL initialized"});
    // Needed beside the sorted check, since a text that was not logged gives -1 and could still
    // sort correctly at the front.
    for (std::size_t i = 0; i < at.size(); ++i) EXPECT_GE(at[i], 0) << i;
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
    EXPECT_EQ(agent.GetState(), KS_AGENT_RUNNING);
    EXPECT_TRUE(MappingExists(KS_DESKTOP_SETTINGS_MEMORY));
    agent.Stop();
    agent.Uninitialize();
}

// Without an address Start reads the adapters at once and after every second, gives up after
// 90 s of platform time with its warning, and goes on.
TEST_F(AgentTest, StartWaitsForAnAddressAtMostNinetySeconds) {
    // Replaces the adapter from SetUp with none at all.
    test::SetAdapters({});
    // Platform time runs a thousand times faster, so the 90 seconds pass in about a tenth of a
    // second. GetTickCount64 counts in the same scaled time, which is why the elapsed value can be
    // compared with 90000.
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "1000");
    kes::test::CapturedLog log;
    TestHost host;
    CKSAgent agent(host);
    ASSERT_TRUE(agent.Initialize());
    const ULONGLONG before = GetTickCount64();
    // Running out of time is no failure: Start still returns true and publishes the desktop
    // settings, as the checks at the end show.
    ASSERT_TRUE(agent.Start());
    const ULONGLONG spent = GetTickCount64() - before;
    EXPECT_TRUE(log.Has("WRN", "Unable to detect network, reason "));
    EXPECT_TRUE(log.Has("WRN", "Timeout waiting for address assignment after 90 seconds"));
    const std::vector<int> at = Order(log, {"Waiting for address...", "Timeout waiting for address assignment"});
    EXPECT_LT(at[0], at[1]);
    EXPECT_GE(spent, 90000u);
    // Start went on after the warning.
    EXPECT_EQ(agent.m_capabilities.load() & KS_CAPABILITY_DESKTOP_SETTINGS, KS_CAPABILITY_DESKTOP_SETTINGS);
    EXPECT_NE(agent.m_pDesktopSettings, nullptr);
    agent.Stop();
    agent.Uninitialize();
}

// A stop while Start waits for an address ends the wait, and Start goes no further, so the
// start thread never outlives the agent's bounded wait at its end.
TEST_F(AgentTest, AStopDuringTheAddressWaitEndsTheStart) {
    test::SetAdapters({});
    // A smaller factor than in the timeout test: 90 platform seconds last about nine real ones,
    // which leaves room for Stop to arrive while Start is still waiting.
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "10");
    kes::test::CapturedLog log;
    TestHost host;
    {
        CKSAgent agent(host);
        agent.BeginStart();
        // The loop below holds the test until the start thread has reached the wait, because a
        // Stop sent earlier would exercise a different path. Its limit of 60000 platform
        // milliseconds turns a start that hangs into a failure.
        const ULONGLONG start = GetTickCount64();
        while (!log.Has("DIG", "Waiting for address...") && GetTickCount64() - start < 60000) Sleep(5);
        ASSERT_TRUE(log.Has("DIG", "Waiting for address..."));
        agent.Stop();
    }
    EXPECT_FALSE(log.Has("WRN", "Agent tasks still running"));
    // Without this line the wait must have ended because of Stop and not by running out. The
    // missing settings block below shows that Start did not go on to publish.
    EXPECT_FALSE(log.Has("WRN", "Timeout waiting for address assignment"));
    EXPECT_TRUE(log.Has("WRN", "Agent stopped while starting"));
    EXPECT_FALSE(MappingExists(KS_DESKTOP_SETTINGS_MEMORY));
}

TEST_F(AgentTest, AnAddressEndsTheWaitAtOnce) {
    kes::test::CapturedLog log;
    TestHost host;
    CKSAgent agent(host);
    ASSERT_TRUE(agent.Initialize());
    // The adapter from SetUp has an address already, so the first reading has to succeed. Even one
    // failed attempt would show up in the warnings checked below.
    ASSERT_TRUE(agent.Start());
    EXPECT_FALSE(log.Has("WRN", "Timeout waiting for address"));
    EXPECT_FALSE(log.Has("WRN", "Unable to detect network"));
    agent.Stop();
    agent.Uninitialize();
}

// The Novell client's key gets its values only when it exists, and a profile already chosen
// stays.
TEST_F(AgentTest, NovellLoginValuesOnlyWhereTheKeyExists) {
    struct Case {
        const char* name;
        bool key;
        const WCHAR* profile;  // DefaultLoginProfile before, or none
    } cases[] = {
        {"no key", false, nullptr},
        {"key without profile", true, nullptr},
        {"key with profile", true, u"Mine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one registry, so what the previous case left under the key is removed
        // first.
        CKSRegistry::DeleteKey(u"SOFTWARE\\Novell", u"Login", true, HKEY_LOCAL_MACHINE);
        if (c.key) {
            // Opening with true is what makes the key, so the case without a profile leaves it
            // present but empty.
            CKSRegistry key(kNovellKey, HKEY_LOCAL_MACHINE, true);
            if (c.profile) {
                ASSERT_TRUE(key.WriteString(u"DefaultLoginProfile", c.profile));
            }
        }
        TestHost host;
        {
            CKSAgent agent(host);
            ASSERT_TRUE(agent.Initialize());
            ASSERT_TRUE(agent.Start());
            agent.Stop();
            agent.Uninitialize();
        }
        // The key exists afterwards exactly when the test made it; the agent must not create it on
        // a machine without that client.
        ASSERT_EQ(CKSRegistry::KeyExists(HKEY_LOCAL_MACHINE, kNovellKey), c.key);
        if (!c.key) continue;
        CKSRegistry key(kNovellKey, HKEY_LOCAL_MACHINE, false);
        WCHAR text[64] = {};
        // The size is given in bytes: 64 UTF-16 units are 128.
        ASSERT_TRUE(key.ReadString(u"TSClientAutoAdminLogon", text, sizeof text));
        EXPECT_EQ(std::u16string(text), u"1");
        ASSERT_TRUE(key.ReadString(u"DefaultLoginProfile", text, sizeof text));
        EXPECT_EQ(std::u16string(text), c.profile ? c.profile : u"Default");
        // The location profile is written along with the default login profile. Where "Mine" was
        // already chosen neither is touched, so this read has to fail.
        EXPECT_EQ(key.ReadString(u"DefaultLocationProfile", text, sizeof text), c.profile == nullptr);
        // The buffer holds the location profile only if the read above succeeded; in the other
        // case its content says nothing about that value.
        if (!c.profile) {
            EXPECT_EQ(std::u16string(text), u"Default");
        }
    }
}

// Initialize's lines against the settings and the stand-ins around it.
TEST_F(AgentTest, InitializeReportsWhatItFinds) {
    struct Case {
        const char* name;
        // Receives the fixture because the lambdas in the table capture nothing and still have to
        // reach Fact and BreakFirewall.
        std::function<void(AgentTest&)> arrange;
        std::vector<std::pair<const char*, std::string>> logged;
        std::vector<std::string> notLogged;
        // The defaults describe a working firewall without a USB port, so the cases that differ
        // from that are the ones that spell these fields out.
        bool firewallWorks = true;  // the agent's exceptions are written
        bool usbPort = false;
    } cases[] = {
        {"nothing found",
         [](AgentTest&) {},
         {{"INF", "USB passthrough is not installed"},
          {"INF", "Host UUID not found"},
          {"INF", "Computer UUID not found"},
          {"INF", "The Windows Firewall is enabled"},
          {"INF", "Kestrova Agent successfully initialized"}},
         {"Initialized USB passthrough", "Windows firewall service"}},
        {"USB passthrough installed",
         [](AgentTest&) {
             // The redirector counts as installed although it cannot be started. The case
             // therefore expects an error line and also, through its last field, the open USB port
             // in the firewall.
             UsbServiceFile("6.12.0.9");
             kes::test::InstallUsbRedirector();
         },
         // No redirector service is defined here, so it cannot be started.
         {{"ERR", "Unable to initialize USB passthrough"}},
         {"USB passthrough is not installed"},
         true,
         true},
        {"firmware and WMI facts",
         [](AgentTest& t) {
             // The computer UUID comes from this text and is logged in capitals, while the host
             // UUID comes from the raw bytes of the firmware table and is logged in small letters
             // without dashes. The two facts are separate and must not be mixed up.
             t.Fact("/sys/class/dmi/id/product_uuid", "4c4c4544-0042-3510-8052-b4c04f563232\n");
             t.SystemInformationTable();
         },
         {{"INF", "Computer UUID(4C4C4544-0042-3510-8052-B4C04F563232)"},
          {"INF", "Host UUID(00112233445566778899aabbccddeeff)"}},
         {"Computer UUID not found", "Host UUID not found"}},
        {"host_uuid setting",
         [](AgentTest&) { AgentValue(u"host_uuid", u"0123456789abcdef0123456789abcdef"); },
         {{"INF", "Host UUID(0123456789abcdef0123456789abcdef)"}},
         {"Host UUID not found"}},
        {"no firewall service",
         [](AgentTest& t) { t.BreakFirewall(); },
         {{"INF", "Windows firewall service not found"}, {"INF", "Kestrova Agent successfully initialized"}},
         {"The Windows Firewall is"},
         false},
        {"firewall service stopped",
         [](AgentTest& t) {
             // The model is as unreadable as in the case before. What changes the message from
             // "not found" to "not running" is that the service is defined here, though nothing
             // starts it.
             t.BreakFirewall();
             test::ServiceDefinition firewall;
             firewall.name = u"MpsSvc";
             firewall.imagePath = u"C:\\Windows\\System32\\svchost.exe -k LocalServiceNoNetwork";
             ASSERT_TRUE(test::DefineService(firewall));
         },
         {{"INF", "Windows firewall service not running"}},
         {"The Windows Firewall is", "Windows firewall service not found"},
         false},
    };
    kes::test::CapturedLog log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs before the host is made, so that settings written by the case are picked up.
        c.arrange(*this);
        // One log serves all the cases. Emptying it here keeps an earlier case's lines from
        // satisfying this case or from breaking its list of lines that must be missing.
        log.Take();
        TestHost host;
        CKSAgent agent(host);
        ASSERT_TRUE(agent.Initialize());
        EXPECT_TRUE(agent.m_bInitialized.load());
        ASSERT_NE(agent.m_pCommunicator, nullptr);
        EXPECT_EQ(Narrow(agent.m_pCommunicator->GetClientName()), "KestrovaAgent");
        for (const auto& [tag, text] : c.logged) EXPECT_TRUE(log.Has(tag, text)) << tag << " " << text << "\n" << log.Text();
        // Skipped for the broken firewall, whose model file cannot be loaded here either.
        if (c.firewallWorks) {
            detail::FirewallModel model;
            ASSERT_EQ(detail::LoadFirewallModel(model), S_OK);
            const detail::FwRule* rule = model.FindRuleByName(u"Kestrova Agent");
            ASSERT_NE(rule, nullptr);
            // The rule must name the running program, and that is the path the fixture set as the
            // module's file name.
            EXPECT_EQ(Narrow(rule->applicationName.c_str()), "C:\\Program Files\\Kestrova\\KestrovaAgent.exe");
            const detail::FwPort* usb = model.FindPort(20020, NET_FW_IP_PROTOCOL_TCP);
            // The port has to be present when the case expects it and absent otherwise, so a port
            // opened without the redirector fails too.
            EXPECT_EQ(usb != nullptr, c.usbPort);
            if (usb) {
                EXPECT_EQ(Narrow(usb->name.c_str()), "Kestrova USB Port");
            }
        }
        for (const std::string& text : c.notLogged) EXPECT_TRUE(log.Containing(text).empty()) << text;
        agent.Uninitialize();
        // SetUp does not run between the cases, so each one clears the firewall model, the system
        // folder, the facts and the host_uuid value itself. Otherwise a rule or UUID left here
        // would be found by the next case. Removing a file or folder that does not exist is no
        // error.
        std::filesystem::remove(PlatformPath("firewall/rules"));
        std::filesystem::remove_all(ToLinuxPath(KnownFolderPath(KnownFolder::System)));
        std::filesystem::remove_all(m_facts);
        CKSRegistry(kAgentKey, HKEY_LOCAL_MACHINE, false).DeleteValue(u"host_uuid");
    }
}

// "certs" and "tpc" go to the installation folder, or beside the program without one, never
// into the working folder.
TEST_F(AgentTest, TrustFoldersLieInTheInstallationFolder) {
    struct Case {
        const char* name;
        const WCHAR* installLocation;  // none: the program's folder
    } cases[] = {
        {"installed", u"C:\\Program Files\\Kestrova Agent"},
        {"not installed", nullptr},
    };
    kes::test::CapturedLog log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Where the case has no location the value is absent, because the end of the loop deletes
        // what the previous case wrote.
        if (c.installLocation) AgentValue(u"InstallLocation", c.installLocation);
        TestHost host;
        CKSAgent agent(host);
        CKSString folder = agent.GetInstallFolder();
        if (c.installLocation) {
            // GetInstallFolder ends its result with a backslash although the setting has none,
            // which lets callers append a name such as "tpc" directly.
            EXPECT_EQ(Narrow(folder), Narrow(c.installLocation) + "\\");
        } else {
            WCHAR program[MAX_PATH + 1] = {};
            ASSERT_GT(GetModuleFileNameW(nullptr, program, MAX_PATH), 0u);
            std::u16string own(program);
            // Cuts the program's name but keeps the backslash: "C:\Program
            // Files\Kestrova\KestrovaAgent.exe" becomes "C:\Program Files\Kestrova\".
            own.erase(own.find_last_of(u'\\') + 1);
            EXPECT_EQ(std::u16string(folder), own);
        }
        // The listener's certificate is looked for in "tpc" there.
        const std::u16string tpc = std::u16string(folder) + u"tpc";
        std::filesystem::create_directories(ToLinuxPath(tpc));
        // The file only has to be found, since the logged path is what gets checked. Its content
        // is no usable certificate, and Start is still expected to succeed.
        std::ofstream(ToLinuxPath(tpc + u"\\listener.pem")) << "no key here\n";
        // Drops a certificate kept from an earlier run in this process, so that Start looks in the
        // folder again.
        kes::test::ResetServerCertificate();
        log.Take();
        ASSERT_TRUE(agent.Initialize());
        // The test created "tpc" but not "certs", so this folder has to come from Initialize.
        EXPECT_TRUE(std::filesystem::is_directory(ToLinuxPath(std::u16string(folder) + u"certs")));
        ASSERT_TRUE(agent.Start());
        EXPECT_TRUE(log.Has("DIG", "Found PEM file '" + Narrow((tpc + u"\\listener.pem").c_str()) + "'"));
        agent.Stop();
        agent.Uninitialize();
        kes::test::ResetPublicKeyStore();
        CKSRegistry(kAgentKey, HKEY_LOCAL_MACHINE, false).DeleteValue(u"InstallLocation");
    }
}

// The start thread runs Initialize and Start; the agent's destruction waits for it.
TEST_F(AgentTest, TheStartThreadBringsTheAgentUpAndDestructionWaitsForIt) {
    kes::test::CapturedLog log;
    TestHost host;
    {
        CKSAgent agent(host);
        // Returns before the agent is up, so the state is polled below, with a limit that makes a
        // start that fails end in a failed check instead of a hang.
        agent.BeginStart();
        const ULONGLONG start = GetTickCount64();
        while (agent.GetState() != KS_AGENT_RUNNING && GetTickCount64() - start < 60000) Sleep(5);
        EXPECT_EQ(agent.GetState(), KS_AGENT_RUNNING);
        // Destroyed right after, while the start thread may still be in Start.
    }
    EXPECT_EQ(CKSAgent::GetInstance(), nullptr);
    EXPECT_FALSE(log.Has("WRN", "Agent tasks still running"));
    {
        // The second agent is destroyed immediately, at whatever point its start thread has
        // reached, perhaps before Initialize. The destructor has to cope with that as well as with
        // a finished start.
        CKSAgent agent(host);
        agent.BeginStart();
    }
    EXPECT_FALSE(log.Has("WRN", "Agent tasks still running"));
}

}  // namespace

namespace {

// Nothing of the agent's outlives it: a thread still running when the agent goes is waited for.
TEST_F(AgentTest, DestructionWaitsForTheAgentsThreads) {
    kes::test::CapturedLog log;
    TestHost host;
    std::atomic<bool> finished{false};
    // Declared outside the agent's block because it is joined after the agent is gone.
    std::thread worker;
    {
        CKSAgent agent(host);
        // Called here and not in the new thread, so the agent already counts the thread when the
        // destructor begins. Counted from inside, it could be missed if the destructor came first.
        agent.EnterThread();
        worker = std::thread([&agent, &finished] {
            // The stop event is set by the destructor before it waits; the object must still be
            // whole when this thread uses it afterwards.
            WaitForSingleObject(agent.m_hStopEvent, 30000);
            EXPECT_TRUE(agent.IsStopping());
            EXPECT_NE(agent.m_pRegisteredBrokers, nullptr);
            // Set before LeaveThread, because after that call the destructor may finish and the
            // agent must not be touched again. This order also guarantees that the check after the
            // block sees true.
            finished = true;
            agent.LeaveThread();
        });
    }
    EXPECT_TRUE(finished.load());
    // Joining inside the block would hold up the destructor that sets the stop event, and the
    // thread would sit out its full 30 seconds.
    worker.join();
    EXPECT_FALSE(log.Has("WRN", "Agent tasks still running"));
}

TEST_F(AgentTest, SleepUnlessStoppingSleepsInStepsAndEndsOnStopping) {
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "10");
    TestHost host;
    CKSAgent agent(host);
    struct Case {
        const char* name;
        std::uint32_t milliseconds;
        bool stopDuringFirstStep;
        // A sleep of 4500 is taken as 2000, 2000 and 500. When the stop comes about 1000 into the
        // first step, that step is still finished but no second one follows, so the time lies
        // between 2000 and 4000.
        ULONGLONG atLeast, below;  // platform milliseconds
    } cases[] = {
        {"nothing", 0, false, 0, 1000},
        {"three steps", 4500, false, 4500, 1000000},
        {"stopped during the first step", 4500, true, 2000, 4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Atomic because the test thread reads it while the sleeper is running. The elapsed time
        // can be a plain variable, since it is read after the join.
        std::atomic<ULONGLONG> started{0};
        ULONGLONG spent = 0;
        std::thread sleeper([&] {
            started = GetTickCount64();
            agent.SleepUnlessStopping(c.milliseconds);
            spent = GetTickCount64() - started;
        });
        if (c.stopDuringFirstStep) {
            // Halfway into the first step of 2000 ms.
            while (started.load() == 0 || GetTickCount64() - started.load() < 1000) Sleep(1);
            // Sets the flag directly, without the rest of Stop. It is not cleared again, so this
            // case has to stay the last in the table, and the check after the loop builds on it.
            agent.m_bStopping = true;
        }
        sleeper.join();
        EXPECT_GE(spent, c.atLeast);
        EXPECT_LT(spent, c.below);
    }
    // Once stopping, no sleep happens at all.
    const ULONGLONG before = GetTickCount64();
    agent.SleepUnlessStopping(60000);
    // Less than one step of 2000, so the flag must have been tested before the first sleep and not
    // just between steps.
    EXPECT_LT(GetTickCount64() - before, 2000u);
}

// Reads the registry itself and not the host's settings, so the tests can check the stored value
// and the settings object separately.
std::u16string BrokerAddressValue() {
    CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, false);
    WCHAR text[256] = {};
    key.ReadString(u"BrokerAddress", text, sizeof text);
    return text;
}

// The communicator's new address becomes the only configured broker address.
TEST_F(AgentTest, ACommunicatorAddressChangeIsSavedAsTheOnlyBrokerAddress) {
    AgentValue(u"BrokerAddress", u"b1.example.com, b3.example.com");
    TestHost host;
    CKSAgent agent(host);
    ASSERT_TRUE(agent.Initialize());
    ASSERT_NE(agent.m_pCommunicator, nullptr);
    // Of several configured addresses the communicator starts with the first.
    EXPECT_EQ(Narrow(agent.m_pCommunicator->GetAddress()), "b1.example.com");
    // The test calls the communicator alone. That the registry and the settings change afterwards
    // shows that the agent is told of the new address and saves it.
    ASSERT_TRUE(agent.m_pCommunicator->SetBrokerAddress(u"b9.example.com", 0, 0));
    EXPECT_EQ(BrokerAddressValue(), u"b9.example.com");
    const std::vector<CKSString> configured = host.settings->GetBrokerAddresses();
    // The second configured address, b3, is gone as well: the new address replaces the list
    // instead of joining it.
    ASSERT_EQ(configured.size(), 1u);
    EXPECT_EQ(Narrow(configured[0]), "b9.example.com");
    agent.Uninitialize();
}

TEST_F(AgentTest, UpdateBrokerAddressLeavesOneAddressAndOneRegisteredBroker) {
    AgentValue(u"BrokerAddress", u"b1.example.com,b2.example.com");
    kes::test::CapturedLog log;
    TestHost host;
    CKSAgent agent(host);
    ASSERT_TRUE(agent.Initialize());
    ASSERT_EQ(agent.m_pRegisteredBrokers->GetCount(), 2u);
    // Zeroed first, because the copy below brings no terminator and the target is read as a
    // terminated text.
    KSSrvRecord record{};
    const std::u16string target = u"found.example.com";
    std::copy(target.begin(), target.end(), record.target);
    record.ttl = 600;
    record.ttlStart = 5;
    record.found = true;
    agent.UpdateBrokerAddress(record);
    EXPECT_TRUE(log.Has("DIG", "Updating broker address 'b1.example.com'-->'found.example.com'"));
    EXPECT_EQ(Narrow(agent.m_pCommunicator->GetAddress()), "found.example.com");
    // The lifetime of the record goes to the communicator together with the address.
    EXPECT_EQ(agent.m_pCommunicator->GetTtl(), 600);
    EXPECT_EQ(BrokerAddressValue(), u"found.example.com");
    EXPECT_EQ(host.settings->GetBrokerAddresses().size(), 1u);
    const std::vector<RegisteredBroker> brokers = agent.m_pRegisteredBrokers->GetAll();
    // Both earlier entries have been replaced, so neither b1 nor b2 remains registered.
    ASSERT_EQ(brokers.size(), 1u);
    EXPECT_EQ(Narrow(brokers[0].address), "found.example.com");
    agent.Uninitialize();
}

// A stop notification names the stop the service module recorded; other codes pass unchanged.
TEST_F(AgentTest, NotifyStopTurnsCodeZeroIntoTheRecordedStop) {
    struct Case {
        const char* name;
        // Only 0 is replaced by the recorded stop. The last case sets stopRequested as well and
        // still expects the event that belongs to 113.
        std::int32_t code;
        bool stopRequested, shuttingDown;
        const char* event;
    } cases[] = {
        {"service stop", 0, true, false, "AGENT_STOP"},
        {"system shutdown", 0, false, true, "SYSTEM_SHUTDOWN"},
        {"another code", 113, true, false, "HEARTBEAT_SKIPPED"},
    };
    kes::test::CapturedLog log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHost host;
        // The flags belong to the host and are set before the agent is made; NotifyStop is then
        // called without Initialize, which it does not need.
        host.stopRequested = c.stopRequested;
        host.shuttingDown = c.shuttingDown;
        CKSAgent agent(host);
        log.Take();
        agent.NotifyStop(c.code, nullptr);
        EXPECT_TRUE(log.Has("DIG", std::string("Process event(") + c.event + ") for session 0")) << log.Text();
    }
}

// Discovery without DNS: the lines for a broker that cannot be found or is not configured.
TEST_F(AgentTest, DiscoveryThatFindsNothing) {
    struct Case {
        const char* name;
        bool autoDiscover;
        const WCHAR* brokerAddress;
        std::pair<const char*, const char*> logged;
        // Whether the agent goes on to announce itself. With an address it tries although no
        // broker answers there, so the test looks for the event line and not for a successful
        // registration.
        bool registers;
    } cases[] = {
        {"off without an address", false, u"", {"INF", "Connection Broker address is not configured"}, false},
        {"off with an address", false, u"b1.example.com", {"DIG", "Process event(AGENT_START) for session 0"}, true},
    };
    kes::test::CapturedLog log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentValue(u"AutoDiscover", DWORD(c.autoDiscover ? 1 : 0));
        AgentValue(u"BrokerAddress", c.brokerAddress);
        TestHost host;
        CKSAgent agent(host);
        ASSERT_TRUE(agent.Initialize());
        log.Take();
        // Called directly on the test's thread, so the lines are complete when it returns.
        agent.DiscoverBroker(nullptr);
        EXPECT_TRUE(log.Has(c.logged.first, c.logged.second)) << log.Text();
        // Compares absence with absence: the event line must be missing exactly when the case does
        // not register.
        EXPECT_EQ(log.Containing("Process event(AGENT_START)").empty(), !c.registers);
        agent.Uninitialize();
    }
}

}  // namespace

namespace {

// Discovery over a DNS server of the test's own: the service record names a broker stub on
// port 443, or nothing.
class AgentDiscoveryTest : public AgentTest {
public:
    void SetUp() override {
        AgentTest::SetUp();
        // Skipping here keeps the test body from running, but TearDown still follows, so it also
        // meets a stub that was not started.
        if (::geteuid() != 0) GTEST_SKIP() << "a broker on port 443 needs root";
        m_address = kes::test::PrivateLoopback(71);
        kes::test::BrokerStubOptions options;
        options.port = 443;
        options.address = m_address;
        std::string error;
        ASSERT_TRUE(m_stub.Start(options, &error)) << error;
        // The suffix decides which name is looked up: with "disc.test" it is
        // _connection_broker._tcp.disc.test, the name the DNS server below publishes.
        test::NetAdapter lan = Adapter({"10.0.0.5"});
        lan.dnsSuffix = "disc.test";
        test::SetAdapters({lan});
        // These values override the ones AgentTest::SetUp wrote, and they are in place before a
        // test makes its host. The stub's own CA file is configured so that its certificate can be
        // verified.
        AgentValue(u"AutoDiscover", DWORD(1));
        AgentValue(u"BrokerAddress", u"");
        AgentValue(u"BrokerCAFile", ToWindowsPath(m_stub.CaFile()).c_str());
    }
    void TearDown() override {
        m_stub.Stop();
        AgentTest::TearDown();
    }

    std::string m_address;
    kes::test::BrokerStub m_stub;
};

TEST_F(AgentDiscoveryTest, TheServiceRecordsBrokerBecomesTheOneBroker) {
    // The first option keeps names under "test" with this server instead of passing them on. The
    // second publishes the record: service name, target, port 443, then priority and weight, both
    // 0.
    kes::test::DnsServer dns({"local=/test/", "srv-host=_connection_broker._tcp.disc.test," + m_address + ",443,0,0"});
    ASSERT_TRUE(dns.Started()) << dns.Output();
    kes::test::CapturedLog log;
    TestHost host;
    CKSAgent agent(host);
    ASSERT_TRUE(agent.Initialize());
    EXPECT_EQ(agent.m_pRegisteredBrokers->GetCount(), 0u);
    // Leaves the lines written by Initialize out of the checks on discovery.
    log.Take();
    agent.DiscoverBroker(nullptr);
    // The previous address stands between these two pieces of the line, so they are checked
    // separately and the test does not depend on it.
    EXPECT_TRUE(log.Has("DIG", "Updating broker address '")) << log.Text();
    EXPECT_TRUE(log.Has("DIG", "'-->'" + m_address + "'"));
    // The discovered address has to arrive in three places that must agree: the stored setting,
    // the list of registered brokers and the communicator.
    EXPECT_EQ(Narrow(BrokerAddressValue().c_str()), m_address);
    const std::vector<RegisteredBroker> brokers = agent.m_pRegisteredBrokers->GetAll();
    ASSERT_EQ(brokers.size(), 1u);
    EXPECT_EQ(Narrow(brokers[0].address), m_address);
    EXPECT_EQ(Narrow(agent.GetCommunicator()->GetAddress()), m_address);
    EXPECT_TRUE(log.Has("DIG", "Process event(AGENT_START) for session 0"));
    agent.Uninitialize();
}

TEST_F(AgentDiscoveryTest, NoServiceRecordAndNoBrokerListed) {
    // The server answers for "test" but has no service record, so the lookup comes back without a
    // broker instead of waiting for a server that is not there.
    kes::test::DnsServer dns({"local=/test/"});
    ASSERT_TRUE(dns.Started()) << dns.Output();
    kes::test::CapturedLog log;
    TestHost host;
    CKSAgent agent(host);
    ASSERT_TRUE(agent.Initialize());
    log.Take();
    agent.DiscoverBroker(nullptr);
    EXPECT_TRUE(log.Has("ERR", "Unable to find active broker, configure broker address")) << log.Text();
    // Without a broker the agent must not announce its start, so no event line of whatever kind
    // may appear, and the list of brokers stays empty.
    EXPECT_TRUE(log.Containing("Process event(").empty());
    EXPECT_EQ(agent.m_pRegisteredBrokers->GetCount(), 0u);
    agent.Uninitialize();
}

}  // namespace

/*
 * Drives the USB manager against a test redirector: each test writes an override text that scripts
 * devices, servers and failures, calls the manager, and then checks three things, its results, its
 * log lines and the recorded calls into the redirector's library. The lifetime tests use a bare
 * root and need only the log, while the other fixtures build on USBManagerTest, which holds one
 * manager reference for the whole test. The library reads a new override on its own thread, so a
 * test that depends on one must first wait until the library shows it, and stale log text and call
 * records are dropped before the step being checked. Time is scaled by an environment variable
 * that must be set before a thread starts.
 */
#include "shared/devices/USBManager.h"

#include "platform/file/KnownFolders.h"
#include "platform/file/Path.h"
#include "platform/rt/Clock.h"
#include "platform/rt/Module.h"
#include "platform/rt/Root.h"
#include "platform/service/Service.h"
#include "platform/sync/Wait.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "shared/devices/IKSUSBCallback.h"
#include "shared/devices/KSUSBShareRequest.h"
#include "support/CapturedLog.h"
#include "support/HeadlessWindows.h"
#include "support/NetPeers.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"
#include "support/UsbRedirector.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace win;

// The redirector service's file in the system folder, with its version record (null: none).
void ServiceFile(const char* version) {
    const std::string path = ToLinuxPath(KnownFolderPath(KnownFolder::System) + u"\\ksusbredirectorsrv.exe");
    // The folder may be absent, since the construction test below deletes the whole system folder
    // before each case.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "service";
    // The version is kept in a second file beside the program, with .version added to the full
    // name. With null the program file is still written, only without a version to read.
    if (version) std::ofstream(path + ".version") << version << "\n";
}

std::u16string LibraryPath() { return KnownFolderPath(KnownFolder::System) + u"\\usbrdrapi.dll"; }

class USBManagerLifetimeTest : public kes::test::TempRoot {
protected:
    // The root is set up before the log capture and taken down after it, so the capture exists
    // only while the root does. Only errors, warnings and information lines are captured, which
    // are the levels these tests look for.
    void SetUp() override {
        TempRoot::SetUp();
        m_capture = std::make_unique<kes::test::CapturedLog>(kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf);
    }
    void TearDown() override {
        m_capture.reset();
        TempRoot::TearDown();
    }
    kes::test::CapturedLog& Capture() { return *m_capture; }
    std::unique_ptr<kes::test::CapturedLog> m_capture;
};

// Builds the manager three times over different installations: no service, a service without a
// library, and both. The installed flag and the version depend on the service file alone, so the
// second case is installed although its binding cannot be loaded.
TEST_F(USBManagerLifetimeTest, InstalledFlagVersionAndBindingAtConstruction) {
    struct Case {
        const char* service;  // the service file's version record; null: no file
        bool library;
        bool installed;
        const char* version;  // the rewritten text
        const char* constructionLine;
        const char* initializeLine;
    } cases[] = {
        {nullptr, true, false, "", "INF: USB redirector service not installed", "WRN: USB manager not installed"},
        {"6.12.3.4", false, true, "6.12.3.4", "ERR: Unable to load USB API", "WRN: USB API not loaded"},
        {"6.12.0.9", true, true, "6.12.0.9", "INF: USB redirector service installed, version: 6.12.0.9", nullptr},
    };
    for (const Case& c : cases) {
        const std::string label = c.service ? c.service : "no service";
        // Clears what the previous case left. The first case installs the library and the second
        // needs it gone, or its load would succeed.
        std::filesystem::remove_all(ToLinuxPath(KnownFolderPath(KnownFolder::System)));
        if (c.service) ServiceFile(c.service);
        if (c.library) kes::test::InstallUsbRedirector();
        // Drops the earlier log lines, so that the construction line found below was written by
        // this case's manager.
        Capture().Take();
        USBManager* manager = USBManager::GetInstance();
        EXPECT_EQ(manager->IsInstalled(), c.installed) << label;
        EXPECT_STREQ(manager->GetVersion().m_text, c.version) << label;
        EXPECT_EQ(manager->GetPort(), 20020) << label;
        EXPECT_FALSE(manager->IsInitialized()) << label;
        const std::string log = Capture().Text();
        EXPECT_NE(log.find(c.constructionLine), std::string::npos) << label << "\n[" << log << "]";
        // The complete installation has no line here and is not initialised, because this test is
        // about construction. In the other two Initialize must refuse.
        if (c.initializeLine) {
            EXPECT_FALSE(manager->Initialize(20020, true)) << label;
            EXPECT_FALSE(manager->IsInitialized()) << label;
            EXPECT_NE(Capture().Text().find(c.initializeLine), std::string::npos) << label;
        }
        EXPECT_TRUE(kes::test::UsbCalls().empty()) << label;  // nothing reached a library
        // This is the only reference, so the manager is destroyed and the next case's GetInstance
        // builds a new one that looks at the files again.
        manager->Release();
    }
}

TEST_F(USBManagerLifetimeTest, EveryReferenceIsReleasedOnceAndTheLastFreesTheBinding) {
    ServiceFile("6.12.0.0");
    kes::test::InstallUsbRedirector();
    // The test's own load keeps the library's count at 1 or more, so it can still be read after
    // the manager has gone. The expected values are 1 for this load plus 1 while a manager exists,
    // however many references that manager has.
    HMODULE ours = LoadLibraryW(LibraryPath().c_str());  // a load of our own to watch the count
    ASSERT_NE(ours, nullptr);

    USBManager* first = USBManager::GetInstance();
    USBManager* second = USBManager::GetInstance();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->GetReferenceCount(), 2);
    EXPECT_EQ(test::LoadCount(ours), 2);  // the manager holds one binding
    first->Release();
    EXPECT_EQ(test::LoadCount(ours), 2);
    second->Release();
    EXPECT_EQ(test::LoadCount(ours), 1);  // the manager is gone, with its binding

    // Emptied so that the installed line below can only come from the second construction, not
    // from the first.
    Capture().Take();
    USBManager* again = USBManager::GetInstance();  // a new manager, built afresh
    EXPECT_EQ(again->GetReferenceCount(), 1);
    EXPECT_NE(Capture().Text().find("USB redirector service installed"), std::string::npos);
    EXPECT_EQ(test::LoadCount(ours), 2);
    again->Release();
    EXPECT_EQ(test::LoadCount(ours), 1);
    EXPECT_TRUE(FreeLibrary(ours));
}

// A release to zero never races a new reference: threads take and give back references while
// no other holder keeps the manager alive, so every pair may make and free one.
TEST_F(USBManagerLifetimeTest, ReferencesTakenAndReleasedOnManyThreads) {
    // The four threads make 200 pairs of calls in all, each of which may construct a manager and
    // log about it. None of those lines is checked.
    Capture().Log().enabled = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 50; ++i) {
                USBManager* manager = USBManager::GetInstance();
                // The exact count is unknown here, since up to four threads may hold a reference
                // at once. Only the lower bound is certain while this thread holds its own.
                EXPECT_GE(manager->GetReferenceCount(), 1);
                EXPECT_FALSE(manager->IsInstalled());
                manager->Release();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    USBManager* manager = USBManager::GetInstance();
    EXPECT_EQ(manager->GetReferenceCount(), 1);  // nothing was left behind
    manager->Release();
}

}  // namespace

namespace {

using namespace win;

constexpr std::uint32_t kAllLevels =
    kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf | kes::Log::kTrc | kes::Log::kDig;

// One override line of a fake memory stick (no product row for 0001:0002, so its description
// is its first text) or of another device.
std::string Stick(int id, int state, const char* extra = "") {
    // The state numbers used in these tests show their meaning in the manager's log: 0 is Plugged
    // In, 1 No Driver, 4 Redirected and 5 Shared Unplugged. The instance ends in S and the id,
    // which lets log lines be matched to one stick. The extra text goes last, for fields such as
    // client.
    return "device id=" + std::to_string(id) + " vendor=0001 product=0002 class=08 subclass=06 protocol=50 state=" +
           std::to_string(state) + " first=\"Stick " + std::to_string(id) + "\" second=\"Maker\" instance=\"USB\\VID_0001&PID_0002\\S" +
           std::to_string(id) + "\" " + extra + "\n";
}
std::string Keyboard(int id) {
    // No state is given, and the manager then logs Plugged In. The tests use this device as one
    // that the manager must leave out of its snapshots.
    return "device id=" + std::to_string(id) +
           " vendor=0001 product=0003 class=03 subclass=01 protocol=01 first=\"Keys\" instance=\"USB\\KBD\\" +
           std::to_string(id) + "\"\n";
}

std::vector<DWORD> Ids(const CKSList<DWORD>& list) {
    // Copies the ids in list order, so an expectation checks the order as well as the members.
    std::vector<DWORD> ids;
    for (POSITION p = list.GetHeadPosition(); p;) ids.push_back(list.GetNext(p));
    return ids;
}

// Waits for a condition with a bound of real time.
template <typename F>
bool Eventually(F condition, int boundMs = 20000) {
    // The steady clock is used because the manager's own waits run on a scaled clock. The
    // condition is tested before the time, so one that already holds passes whatever the bound is.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The progress a job reports, and its answer to OnDeviceShared.
class Recorder : public IKSUSBCallback {
public:
    // Called on the job's thread while the test reads from its own, so the fields are guarded by
    // m_lock. The lock is still held while answer runs: an answer must not call this recorder's
    // reading methods, as the mutex is not recursive. If it throws, the guard releases the lock.
    bool OnDeviceShared(CKSUSBDevice& device, CKSUSBUserData& userData) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_sharedDevice = device.GetDeviceId();
        m_sharedTag = userData.m_values;
        return answer ? answer(device) : true;
    }
    bool OnShareProgress(DWORD code, DWORD detail) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_codes.push_back({code, detail});
        return true;
    }
    // Returns a copy, so the caller can walk it without the lock while the job adds more.
    std::vector<std::pair<DWORD, DWORD>> Codes() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_codes;
    }
    std::vector<DWORD> CodeList() {
        std::vector<DWORD> codes;
        for (const auto& c : Codes()) codes.push_back(c.first);
        return codes;
    }
    // Waits for a given last code rather than for a number of codes. The code must be chosen per
    // case: a job that needs reinitialisation reports 3 and then 4, so waiting for 3 there could
    // return before the job is done.
    bool Ended(DWORD last = 3) {
        return Eventually([&] {
            const auto codes = Codes();
            return !codes.empty() && codes.back().first == last;
        });
    }
    DWORD SharedDevice() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_sharedDevice;
    }
    CKSMap<int, CKSString> SharedTag() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_sharedTag;
    }

    // Must be set before the job is started, because the job's thread reads it and the assignment
    // does not take the lock. Left empty, the device is accepted.
    std::function<bool(CKSUSBDevice&)> answer;

private:
    std::mutex m_lock;
    std::vector<std::pair<DWORD, DWORD>> m_codes;
    DWORD m_sharedDevice = 0;
    CKSMap<int, CKSString> m_sharedTag;
};

// The redirector stand-in and its service in the test's root, a log of every level, and a time
// scale set before any thread of the manager or the library starts.
class USBManagerTest : public kes::test::HeadlessWindows {
protected:
    virtual const char* Scale() const { return "100"; }
    void SetUp() override {
        // The old value is copied into a string at once, since the pointer from getenv may no
        // longer be valid after setenv. An unset variable is kept apart from an empty one, so
        // TearDown can restore either.
        if (const char* old = std::getenv("KESTROVA_TIME_SCALE")) m_oldScale = old;
        ::setenv("KESTROVA_TIME_SCALE", Scale(), 1);
        HeadlessWindows::SetUp();
        m_log = std::make_unique<kes::test::CapturedLog>(kAllLevels);
        kes::test::InstallUsbRedirector();
        kes::test::InstallUsbRedirectorService();
    }
    void TearDown() override {
        if (m_manager) {
            // Jobs hold references until their threads end; the last release must be ours.
            EXPECT_TRUE(Eventually([&] { return m_manager->GetReferenceCount() == 1; }));
            m_manager->Release();
        }
        // The service is stopped only after the manager has been released, and the log capture
        // outlasts both, so lines written while they end are still captured.
        kes::test::StopUsbRedirectorService();
        m_log.reset();
        HeadlessWindows::TearDown();
        if (m_oldScale)
            ::setenv("KESTROVA_TIME_SCALE", m_oldScale->c_str(), 1);
        else
            ::unsetenv("KESTROVA_TIME_SCALE");
    }
    USBManager& Manager() {
        // The manager is created at first use, which gives a test time to write its override
        // before the construction. This one reference is kept until TearDown, so calling Manager
        // again does not raise the count.
        if (!m_manager) m_manager = USBManager::GetInstance();
        return *m_manager;
    }
    // The manager initialised, its cache filled once in agent mode: no monitor runs, so every
    // update is the test's.
    void AgentWithCache(const std::string& devices) {
        // The override is written first, so the library finds these devices when it starts. The
        // asserts return only from this helper: a test that calls it goes on after a failure here.
        kes::test::WriteUsbOverride(devices);
        ASSERT_TRUE(Manager().Initialize(20020, true));
        bool changed = false;
        ASSERT_TRUE(Manager().UpdateUSBCache(&changed, true));
    }
    // Waits until the library lists that many devices (it reads a rewritten override on its own
    // thread), then forgets the calls so far.
    void AwaitDeviceCount(DWORD count) {
        // Asks the library through a reference of its own instead of through the manager. The
        // manager's cache therefore stays as it was, and the change is still there for the test's
        // own update to find.
        CKSUSBApi* api = CKSUSBApi::GetInstance();
        EXPECT_TRUE(Eventually([&] {
            DWORD size = 0;
            return api->urEnumLocalDevices(nullptr, &size) && size == count * sizeof(KSUSBDEVICEDESC);
        })) << count << "\n" << Log();
        api->Release();
        // The polling is itself recorded as calls of urEnumLocalDevices. Without this the later
        // checks on the call record would see it.
        ClearCalls();
    }
    void AwaitState(DWORD id, DWORD state) {
        // A device can change its state without changing the number listed, so this looks at a
        // single descriptor. The 0 in place of a server id asks for a local device.
        CKSUSBApi* api = CKSUSBApi::GetInstance();
        EXPECT_TRUE(Eventually([&] {
            KSUSBDEVICEDESC d{};
            return api->urGetDeviceDescriptor(0, id, &d) && d.state == state;
        })) << id << " " << state;
        api->Release();
        ClearCalls();
    }
    static void ClearCalls() { std::filesystem::remove(PlatformPath("usbredirector/calls")); }
    // The calls of the named entry points, in order.
    static std::vector<std::string> Calls(std::initializer_list<const char*> entries) {
        // The entry name is matched together with the space after it, so a name that is only the
        // start of a longer one does not match. The lines come back in the order the calls were
        // made, not in the order of the names given.
        std::vector<std::string> out;
        for (const std::string& line : kes::test::UsbCalls())
            for (const char* entry : entries)
                if (line.rfind(std::string(entry) + " ", 0) == 0) out.push_back(line);
        return out;
    }
    // Compares the whole line, arguments and result included, so a call that was made but returned
    // 0 does not count as the same call.
    static bool Called(const std::string& line) {
        for (const std::string& call : kes::test::UsbCalls())
            if (call == line) return true;
        return false;
    }
    std::vector<DWORD> Snapshot(bool changedOnly) {
        // The list is seeded with an id that no test uses, so a snapshot that only appended would
        // show it. Taking a snapshot has an effect: it clears the changed marks, so the next
        // changed-only one starts from there.
        CKSList<DWORD> ids;
        ids.AddTail(12345);  // cleared first
        Manager().GetDeviceListSnapshot(ids, changedOnly);
        return Ids(ids);
    }
    std::string Log() { return m_log->Text(); }
    bool Has(const char* tag, const std::string& text) { return m_log->Has(tag, text); }
    std::size_t Count(const std::string& text) { return m_log->Containing(text).size(); }

    std::unique_ptr<kes::test::CapturedLog> m_log;
    USBManager* m_manager = nullptr;
    std::optional<std::string> m_oldScale;
};

const std::vector<std::string> kNoCalls;

// At the real pace: the service's restart waits for a process to end, and a burst of changes
// made by the test must fall inside the monitor's pause.
class USBManagerRealPaceTest : public USBManagerTest {
protected:
    const char* Scale() const override { return "1"; }
};

TEST_F(USBManagerTest, AgentModeSetsThePortTheEventAndLimitCode5WithoutCacheOrMonitor) {
    kes::test::WriteUsbOverride(Stick(1, 0));
    EXPECT_FALSE(USBManager::IsServiceRunning());
    ASSERT_TRUE(Manager().Initialize(20020, true));
    EXPECT_TRUE(Manager().IsInitialized());
    EXPECT_TRUE(Eventually([] { return USBManager::IsServiceRunning(); }));  // started on the way
    EXPECT_TRUE(Has("TRC", "USB Redirector service is not running, reason "));
    EXPECT_TRUE(Has("DIG", "Initialized USB Redirector service"));
    // The last two names are listed to prove that they do not occur. A device listing would mean
    // that agent mode had filled the cache, and would raise the count above 4.
    std::vector<std::string> calls = Calls({"urInitApi", "urSetLocalTcpPort", "urSetNotificationEvent", "urServiceCall",
                                            "urEnumLocalDevices", "urDeinitApi"});
    // An assert, because the lines below index the vector.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], "urInitApi -> 1");
    EXPECT_EQ(calls[1], "urSetLocalTcpPort 20020 -> 1");
    EXPECT_EQ(calls[2].rfind("urSetNotificationEvent 0x", 0), 0u) << calls[2];
    EXPECT_EQ(calls[3], "urServiceCall 5 4 254 -> 1");
    EXPECT_TRUE(Snapshot(false).empty());
    EXPECT_EQ(Log().find("USBManager::MonitorUSBEvents"), std::string::npos);

    // The two second calls differ in their results: initialising again is true with a warning,
    // since the manager is in the wanted state, while uninitialising again is false.
    EXPECT_TRUE(Manager().Initialize(20020, true));  // once is enough
    EXPECT_TRUE(Has("WRN", "USB manager already initialized"));

    // Clears the record so that exactly one urDeinitApi can be expected after both calls of
    // Uninitialize.
    ClearCalls();
    EXPECT_TRUE(Manager().Uninitialize());
    EXPECT_FALSE(Manager().IsInitialized());
    EXPECT_EQ(Calls({"urDeinitApi"}), std::vector<std::string>{"urDeinitApi -> 1"});
    EXPECT_FALSE(Manager().Uninitialize());
    EXPECT_TRUE(Has("WRN", "USB manager already uninitialized"));
    EXPECT_EQ(Calls({"urDeinitApi"}).size(), 1u);  // the second call only warned
}

TEST_F(USBManagerTest, TheRedirectorServiceStartsRunsAndStops) {
    EXPECT_FALSE(USBManager::IsServiceInState(USBManager::kServiceName, SERVICE_RUNNING));
    EXPECT_TRUE(USBManager::IsServiceInState(USBManager::kServiceName, SERVICE_STOPPED));
    // An unknown service is in no state at all, so asking whether it is stopped gives false as
    // well.
    EXPECT_FALSE(USBManager::IsServiceInState(u"nosuchservice", SERVICE_STOPPED));
    EXPECT_FALSE(USBManager::StopService());  // not running

    ASSERT_TRUE(USBManager::StartService());
    EXPECT_TRUE(Eventually([] { return USBManager::IsServiceRunning(); }));
    // The error is set to 0 first, so the value read below must have been left by this call of
    // StartService.
    SetLastError(0);
    EXPECT_FALSE(USBManager::StartService());
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);  // left for the caller

    EXPECT_TRUE(USBManager::StopService());
    // Checked at once, without waiting, so StopService may return true only when the service has
    // really stopped. Starting is different: the running state has to be awaited above.
    EXPECT_TRUE(USBManager::IsServiceInState(USBManager::kServiceName, SERVICE_STOPPED));

    // Started from a prompt, the program is no service: it ends with 1063 (the exit status keeps
    // its low 8 bits here).
    std::string output;
    const int status = kes::test::RunProgram(
        {ToLinuxPath(KnownFolderPath(KnownFolder::System) + u"\\ksusbredirectorsrv.exe")}, &output);
    // 1063 is 4 times 256 plus 39, so the status that arrives is 39. The full number is looked for
    // in the output instead.
    EXPECT_EQ(status, static_cast<int>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT & 0xFF));
    EXPECT_NE(output.find("error 1063"), std::string::npos) << output;
}

// Client mode differs from agent mode in three ways that are checked here: the first argument of
// urServiceCall is 3 instead of 5, the cache is filled during Initialize, and the monitor thread
// runs.
TEST_F(USBManagerTest, ClientModeSendsLimitCode3FillsTheCacheAndRunsTheMonitor) {
    kes::test::WriteUsbOverride(Keyboard(1) + Stick(2, 0));
    const WORD port = kes::test::ClosedPort("127.0.0.1");
    ASSERT_TRUE(Manager().Initialize(port, false));
    EXPECT_EQ(Manager().GetPort(), port);
    const std::vector<std::string> calls =
        Calls({"urSetLocalTcpPort", "urServiceCall", "urEnumLocalDevices"});
    // The listing takes two calls, one for the size and one with the buffer. The 2650 bytes are
    // two records of 1325 each, so the keyboard is read too and skipped only afterwards.
    EXPECT_EQ(calls, (std::vector<std::string>{"urSetLocalTcpPort " + std::to_string(port) + " -> 1",
                                               "urServiceCall 3 4 254 -> 1", "urEnumLocalDevices null 0 -> 1",
                                               "urEnumLocalDevices buffer 2650 -> 1"}));
    EXPECT_TRUE(Has("DIG", "Local device buffer size(2650), device count: 2"));
    EXPECT_TRUE(Has("DIG", "Skipped USB device(1), instance(USB\\KBD\\1), state(Plugged In)"));
    // The override gives class, subclass and protocol in hexadecimal and the log prints them in
    // decimal, so protocol 50 appears as 80.
    EXPECT_TRUE(Has("DIG", "Added USB device(2), instance(USB\\VID_0001&PID_0002\\S2), state(Plugged In), "
                           "desc(Stick 2), class(8), subclass(6), protocol(80), vendor(1), product(2)"));
    EXPECT_TRUE(Has("DIG", "Skipped 1 devices"));
    EXPECT_EQ(Snapshot(false), std::vector<DWORD>{2});  // the keyboard stays with the machine
    // The monitor writes its line on its own thread, possibly after Initialize has returned, so it
    // is waited for.
    EXPECT_TRUE(Eventually([&] { return Log().find("USBManager::MonitorUSBEvents") != std::string::npos; }));
    EXPECT_TRUE(Manager().Uninitialize());
    EXPECT_TRUE(Has("TRC", "Stopping USB monitor thread"));
    // This warning belongs to a monitor that does not end within the stop's limit. Its absence
    // shows that the monitor ended by itself in time.
    EXPECT_FALSE(Has("WRN", "Terminating USB event thread"));
}

// All three devices start out redirected, each to a client that is known only by its text. The
// address comes from the brackets if there is one, otherwise from resolving the name, and stays 0
// when the name does not resolve.
TEST_F(USBManagerTest, TheFirstFillFindsTheClientOfARedirectedDevice) {
    kes::test::WriteUsbOverride(Stick(1, 4, "client=9") + Stick(2, 4, "client=8") + Stick(3, 4, "client=5") +
                                "client id=5 text=\"nobody.invalid\"\n"
                                "client id=8 text=\"localhost\"\n"
                                "client id=9 text=\"laptop (10.1.2.3)\"\n");
    ASSERT_TRUE(Manager().Initialize(kes::test::ClosedPort("127.0.0.1"), false));
    struct Case {
        DWORD id;
        const char* address;  // "" for none
        const char* line;
    } cases[] = {
        {1, "10.1.2.3", "USB device(1) is already connected to laptop (10.1.2.3)"},
        {2, "127.0.0.1", "USB device(2) is already connected to localhost, ip(127.0.0.1)"},
        {3, "", nullptr},
    };
    for (const Case& c : cases) {
        // Stays 0 for the device without an address. For the others inet_pton writes the four
        // bytes in network order, which is the form GetClientAddress is compared in.
        DWORD expected = 0;
        if (*c.address) {
            ASSERT_EQ(::inet_pton(AF_INET, c.address, &expected), 1);
        }
        const std::shared_ptr<CKSUSBDevice> device = Manager().FindDevice(c.id);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->GetClientAddress(), expected) << c.id;
        if (c.line) {
            EXPECT_TRUE(Has("DIG", c.line)) << c.line;
        }
    }
    EXPECT_FALSE(Has("DIG", "USB device(3) is already connected"));
}

// Both cases must give two attempts at the port with one restart between them. With a listener
// holding the port the second attempt fails too and Initialize gives up. The scripted failure has
// count=1, so it is used up by the first attempt and the second one succeeds.
TEST_F(USBManagerRealPaceTest, APortInUseRestartsTheServiceOnce) {
    struct Case {
        const char* name;
        bool holdPort;            // a listener of another kind holds it
        const char* override;     // a scripted outcome
        bool initialised;
    } cases[] = {
        {"held by a listener", true, "", false},
        {"in use once", false, "fail entry=urSetLocalTcpPort error=10048 extra=3 count=1\n", true},
    };
    // Running before: a service that is still starting would not take the stop control.
    ASSERT_TRUE(USBManager::StartService());
    ASSERT_TRUE(Eventually([] { return USBManager::IsServiceRunning(); }));
    for (const Case& c : cases) {
        std::optional<kes::test::TcpListener> holder;
        WORD port = 0;
        if (c.holdPort) {
            holder.emplace("127.0.0.1", 0);
            ASSERT_TRUE(holder->Listening());
            port = holder->Port();
        } else {
            port = kes::test::ClosedPort("127.0.0.1");
        }
        kes::test::WriteUsbOverride(c.override);
        // Both records are emptied for each case, because the expectations below are exact counts:
        // two attempts and one restart message.
        m_log->Take();
        ClearCalls();
        EXPECT_EQ(Manager().Initialize(port, true), c.initialised) << c.name;
        const std::string portText = std::to_string(port);
        EXPECT_EQ(Calls({"urSetLocalTcpPort"}).size(), 2u) << c.name;
        EXPECT_EQ(Count("USB port " + portText + " is already in use, restarting Usb Redirector"), 1u) << c.name;
        // Error 10048 is the socket error for an address already in use. The line is expected only
        // if the second attempt fails as well; a first failure that the restart cures is not
        // logged as an error.
        EXPECT_EQ(Has("ERR", "Unable to set USB port to " + portText + ", error 10048, extra error 0"), !c.initialised)
            << c.name;
        EXPECT_TRUE(Eventually([] { return USBManager::IsServiceRunning(); })) << c.name;  // started again
        if (!c.initialised) {
            // Freed, the port is taken at the next Initialize, with the event made the first time.
            holder.reset();
            // The record is not cleared between the two initialisations, so it grows from one
            // urSetNotificationEvent to two. Equal lines mean the same handle: the event from the
            // failed attempt was kept and used again.
            const std::vector<std::string> before = Calls({"urSetNotificationEvent"});
            ASSERT_TRUE(Manager().Initialize(port, true)) << c.name;
            const std::vector<std::string> after = Calls({"urSetNotificationEvent"});
            ASSERT_EQ(after.size(), 2u);
            EXPECT_EQ(after[0], after[1]);
            EXPECT_EQ(before.size(), 1u);
        }
        EXPECT_EQ(Manager().GetPort(), port);

        // The current port calls nothing; another one is set at once.
        ClearCalls();
        EXPECT_TRUE(Manager().SetPort(port));
        EXPECT_EQ(kes::test::UsbCalls(), kNoCalls);
        const WORD other = kes::test::ClosedPort("127.0.0.1");
        EXPECT_TRUE(Manager().SetPort(other));
        EXPECT_EQ(Calls({"urSetLocalTcpPort"}),
                  std::vector<std::string>{"urSetLocalTcpPort " + std::to_string(other) + " -> 1"});
        EXPECT_EQ(Manager().GetPort(), other);
        // Ends the manager but keeps the reference, so the next case initialises the same object
        // again.
        EXPECT_TRUE(Manager().Uninitialize());
    }
}

TEST_F(USBManagerTest, TheCacheMarksWhatChangedAfterTheFirstFill) {
    AgentWithCache(Stick(1, 0) + Keyboard(2) + Stick(3, 0));
    EXPECT_EQ(Snapshot(true), std::vector<DWORD>{});  // the first fill is not a change
    EXPECT_EQ(Snapshot(false), (std::vector<DWORD>{1, 3}));

    // Plugged in: in exactly one changed-only snapshot.
    kes::test::WriteUsbOverride(Stick(1, 0) + Keyboard(2) + Stick(3, 0) + Stick(4, 0));
    // The count includes the keyboard: ids 1 to 4 make four listed devices, of which the snapshots
    // show three.
    AwaitDeviceCount(4);
    bool changed = false;
    ASSERT_TRUE(Manager().UpdateUSBCache(&changed, false));
    EXPECT_TRUE(changed);
    // The first changed-only snapshot takes the mark away with it, so the second one, with no
    // update in between, is empty.
    EXPECT_EQ(Snapshot(true), std::vector<DWORD>{4});
    EXPECT_EQ(Snapshot(true), std::vector<DWORD>{});

    // Nothing new: no change; a full snapshot also clears the marks.
    changed = false;
    ASSERT_TRUE(Manager().UpdateUSBCache(&changed, false));
    EXPECT_FALSE(changed);
    kes::test::WriteUsbOverride(Stick(1, 0) + Keyboard(2) + Stick(3, 0) + Stick(4, 0) + Stick(5, 0));
    AwaitDeviceCount(5);
    ASSERT_TRUE(Manager().UpdateUSBCache(&changed, false));
    // Device 5 is new here but is reported by a full snapshot. That clears its mark too, so the
    // changed-only one after it finds nothing.
    EXPECT_EQ(Snapshot(false), (std::vector<DWORD>{1, 3, 4, 5}));
    EXPECT_EQ(Snapshot(true), std::vector<DWORD>{});

    // Counts by tag.
    CKSMap<int, CKSString> tag;
    tag[1] = u"session";
    Manager().FindDevice(3)->SetUserData(tag);
    // Device 3 is the only tagged one among 1, 3, 4 and 5, which gives 3 for false and 1 for true.
    // The keyboard is counted in neither.
    EXPECT_EQ(Manager().GetDeviceCount(false, nullptr), 3);
    EXPECT_EQ(Manager().GetDeviceCount(true, nullptr), 1);
    EXPECT_EQ(Manager().GetDeviceCount(true, &tag), 1);
    // Changes only the test's map, not the tag stored with device 3. The device now has one entry
    // fewer than the map, and a partial match does not count.
    tag[2] = u"resource";
    EXPECT_EQ(Manager().GetDeviceCount(true, &tag), 0);

    // All unplugged: the list is empty and every record goes.
    kes::test::WriteUsbOverride("");
    AwaitDeviceCount(0);
    m_log->Take();
    changed = false;
    ASSERT_TRUE(Manager().UpdateUSBCache(&changed, false));
    EXPECT_TRUE(changed);
    EXPECT_TRUE(Has("DIG", "No local USB devices found"));
    // The keyboard has a removal line too, which shows that the cache keeps records of devices it
    // leaves out of the snapshots.
    for (const char* line : {"Removed USB device(1), instance(USB\\VID_0001&PID_0002\\S1), Stick 1",
                             "Removed USB device(2), instance(USB\\KBD\\2), Keys",
                             "Removed USB device(5), instance(USB\\VID_0001&PID_0002\\S5), Stick 5"})
        EXPECT_TRUE(Has("DIG", line)) << line;
    EXPECT_EQ(Snapshot(false), std::vector<DWORD>{});
    EXPECT_EQ(Manager().FindDevice(1), nullptr);
}

TEST_F(USBManagerTest, SharedDevicesThatLeaveTheirClientOrThePlugAreUnsharedAndUntagged) {
    // The four starting states lead to the four different log lines below: two redirected sticks
    // that part ways, one that is only shared, and one in state 6, which the log calls connected.
    AgentWithCache(Stick(1, 4) + Stick(2, 4) + Stick(3, 3) + Stick(4, 6));
    CKSMap<int, CKSString> tag;
    tag[1] = u"session";
    for (DWORD id : {1, 2, 3, 4}) Manager().FindDevice(id)->SetUserData(tag);
    // 1 and 3 and 4 are unplugged (shared, they stay listed as Shared Unplugged); 2 is no
    // longer redirected.
    kes::test::WriteUsbOverride(Stick(2, 3));
    // Each state is awaited before the update, so that a single UpdateUSBCache sees all four
    // changes at once. These waits also clear the call record, leaving only the unshare calls of
    // that update.
    AwaitState(1, 5);
    AwaitState(3, 5);
    AwaitState(4, 5);
    AwaitState(2, 3);
    ASSERT_TRUE(Manager().UpdateUSBCache(nullptr, false));
    struct Case {
        DWORD id;
        const char* line;
    } cases[] = {
        {1, "USB device(1) busy and unplugged, unshare"},
        {2, "USB device(2) is not redirected and shared, unshare"},
        {3, "USB device(3) shared and unplugged, unshare"},
        {4, "USB device(4) connected and unplugged, unshare"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(Has("DIG", c.line)) << c.line;
        EXPECT_TRUE(Called("urUnshareDevice " + std::to_string(c.id) + " -> 1")) << c.id;
        const std::shared_ptr<CKSUSBDevice> device = Manager().FindDevice(c.id);
        // The unplugged devices are still in the cache, because the redirector goes on listing a
        // shared device without its plug. A comparison with null is true only for a device without
        // a tag.
        ASSERT_NE(device, nullptr) << c.id;
        EXPECT_TRUE(device->IsUserDataEqual(nullptr)) << c.id;
    }
    EXPECT_TRUE(Has("DIG", "USB device(1) state change: Redirected -> Shared Unplugged"));
    EXPECT_FALSE(Has("ERR", "Unable to unshare"));
}

// The first attempt is followed by at most five retries, six calls in all. With 5 failures the
// sixth call succeeds, with 6 the last retry fails too and the update is given up.
TEST_F(USBManagerTest, EnumerationUnderWayIsRetriedFiveTimes) {
    struct Case {
        int failures;
        bool updated;
    } cases[] = {{5, true}, {6, false}};
    for (const Case& c : cases) {
        kes::test::WriteUsbOverride(Stick(1, 0) + Stick(2, 0));
        // Only the first case initialises. The second reuses the manager, and the update below
        // brings its cache back to devices 1 and 2.
        if (!Manager().IsInitialized()) AgentWithCache(Stick(1, 0) + Stick(2, 0));
        AwaitDeviceCount(2);
        ASSERT_TRUE(Manager().UpdateUSBCache(nullptr, false));
        ASSERT_EQ(Snapshot(false), (std::vector<DWORD>{1, 2}));
        // The failure is tied to the call with the buffer. AwaitDeviceCount asks only for the
        // size, so its polling does not use up the scripted failures before the update runs.
        kes::test::WriteUsbOverride(Stick(1, 0) + "fail entry=urEnumLocalDevices(buffer) error=1460 extra=7 count=" +
                                    std::to_string(c.failures) + "\n");
        AwaitDeviceCount(1);
        m_log->Take();
        bool changed = false;
        EXPECT_EQ(Manager().UpdateUSBCache(&changed, false), c.updated) << c.failures;
        for (int retry = 1; retry <= 5; ++retry)
            EXPECT_TRUE(Has("WRN", "Timeout waiting for local USB device enumeration, extra error 7, retry " +
                                       std::to_string(retry)))
                << c.failures << " " << retry;
        EXPECT_EQ(Count("retry 6"), 0u);
        EXPECT_EQ(Has("ERR", "Timeout waiting for local USB device enumeration, extra error 7"), !c.updated);
        EXPECT_EQ(changed, c.updated) << c.failures;
        // A failed update leaves the old cache in place, so device 2 is still shown although it is
        // no longer listed.
        EXPECT_EQ(Snapshot(false), c.updated ? std::vector<DWORD>{1} : (std::vector<DWORD>{1, 2})) << c.failures;
    }
}

TEST_F(USBManagerTest, FreeDevicesAreTheRedirectableOnesNeitherSharedNorSharing) {
    // Sticks 2, 3 and 5 are left out for their states 3, 2 and 4, and device 4 because it is a
    // keyboard. That leaves 1, which is plugged in, and 6, which has no driver.
    kes::test::WriteUsbOverride(Stick(1, 0) + Stick(2, 3) + Stick(3, 2) + Keyboard(4) + Stick(5, 4) + Stick(6, 1));
    ASSERT_TRUE(Manager().Initialize(20020, true));
    CKSList<DWORD> ids;
    Manager().GetUnsharedDevices(ids);
    EXPECT_TRUE(ids.IsEmpty());  // no cache in agent mode
    ASSERT_TRUE(Manager().UpdateUSBCache(nullptr, true));
    // The stale id must be gone from the result. After Uninitialize the same trick shows the
    // opposite: the call returns before it touches the list.
    ids.AddTail(99);
    Manager().GetUnsharedDevices(ids);
    EXPECT_EQ(Ids(ids), (std::vector<DWORD>{1, 6}));
    EXPECT_TRUE(Has("DIG", "Unshared USB Device(6), instance(USB\\VID_0001&PID_0002\\S6), state(No Driver), Stick 6"));
    EXPECT_TRUE(Manager().Uninitialize());
    ids.RemoveAll();
    ids.AddTail(7);
    Manager().GetUnsharedDevices(ids);
    EXPECT_EQ(Ids(ids), std::vector<DWORD>{7});  // left as it was
    EXPECT_TRUE(Has("WRN", "Unable to GetUnsharedDevices, USB manager uninitialized"));
}

TEST_F(USBManagerRealPaceTest, ABurstOfChangesGivesOneNotificationAfterThePause) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"USBManagerTestWindow";
    ASSERT_NE(RegisterClassExW(&wc), 0);
    // A message-only window receives the posts without being shown. Its messages are taken out
    // with PeekMessageW and never dispatched, so the test can count each one.
    const HWND window =
        CreateWindowExW(0, wc.lpszClassName, u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    constexpr UINT kNotify = WM_USER + 503;
    // The window is set before Initialize starts the monitor, so the monitor has a target from its
    // first change on.
    Manager().SetNotifyWindow(window, kNotify);
    kes::test::WriteUsbOverride(Stick(1, 0));
    ASSERT_TRUE(Manager().Initialize(kes::test::ClosedPort("127.0.0.1"), false));
    // Three plugs, one after another.
    kes::test::WriteUsbOverride(Stick(1, 0) + Stick(2, 0));
    kes::test::WriteUsbOverride(Stick(1, 0) + Stick(2, 0) + Stick(3, 0));
    kes::test::WriteUsbOverride(Stick(1, 0) + Stick(2, 0) + Stick(3, 0) + Stick(4, 0));
    MSG msg{};
    int notifications = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (notifications == 0 && std::chrono::steady_clock::now() < end) {
        // Waits at most 100 ms at a time, so the loop gets back to its own limit of 20 seconds
        // even if no message arrives.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLEVENTS);
        while (PeekMessageW(&msg, window, 0, 0, PM_REMOVE)) {
            EXPECT_EQ(msg.message, kNotify);
            EXPECT_EQ(msg.wParam, 0u);
            EXPECT_EQ(msg.lParam, 0);
            ++notifications;
        }
    }
    ASSERT_EQ(notifications, 1);
    // The cache was read again after the pause: all four are there by the time of the post.
    EXPECT_EQ(Snapshot(false), (std::vector<DWORD>{1, 2, 3, 4}));
    // The final count means something only once the monitor has ended. After that the queue is
    // emptied once more, and a late second notification would raise the count to 2.
    EXPECT_TRUE(Manager().Uninitialize());  // the monitor has ended: nothing more can come
    while (PeekMessageW(&msg, window, 0, 0, PM_REMOVE)) ++notifications;
    EXPECT_EQ(notifications, 1);
    EXPECT_TRUE(DestroyWindow(window));
}

// A monitor that cannot end within the stop's 5 s (it waits for the manager lock, which a callback
// connection that never comes up holds for 60 s) is waited for, never killed. At a scale of 20:
// the lock is held for 3 s, the stop waits 250 ms.
class USBManagerSlowStopTest : public USBManagerTest {
protected:
    const char* Scale() const override { return "20"; }
};

TEST_F(USBManagerSlowStopTest, AMonitorThatDoesNotEndInTimeIsWaitedFor) {
    kes::test::WriteUsbOverride(Stick(1, 0));
    ASSERT_TRUE(Manager().Initialize(kes::test::ClosedPort("127.0.0.1"), false));
    kes::test::TcpListener silent("127.0.0.1", 0, 0);
    // Connections waiting to be accepted fill the queue, so the manager's attempt is neither
    // accepted nor refused and runs to its full timeout with the lock held.
    ASSERT_TRUE(silent.FillAcceptQueue());
    std::thread holder([&] {
        DWORD connection = 0;
        EXPECT_FALSE(Manager().CreateCallbackConnection(u"127.0.0.1", silent.Port(), connection));
        EXPECT_EQ(connection, 0u);
    });
    // The message shows that the other thread is inside its connection wait. Only then may the
    // device change be written, or the monitor could take the lock first.
    ASSERT_TRUE(Eventually([&] { return Has("DIG", "Wait for connection to USB client"); }));
    const std::size_t updates = Count("USBManager::UpdateUSBCache");
    kes::test::WriteUsbOverride(Stick(1, 0) + Stick(2, 0));  // the monitor wakes and waits for the lock
    // The method logs its name on entry, before it gets the lock. One more such line than before
    // therefore means that the monitor has gone in and is now held up.
    ASSERT_TRUE(Eventually([&] { return Count("USBManager::UpdateUSBCache") > updates; }));
    EXPECT_TRUE(Manager().Uninitialize());
    holder.join();
    EXPECT_TRUE(Has("WRN", "Terminating USB event thread"));
    EXPECT_TRUE(Has("ERR", "Timeout waiting to connect to USB client"));
    // The monitor ended before the manager went on to end the library.
    const std::vector<std::string> lines = m_log->Lines();
    // Each index starts at lines.size(), meaning not found, so the comparisons fail if the
    // Terminating or the Stopping line was never written. The start of StopSharingDevices stands
    // for the manager going on with its shutdown, and its first occurrence is the one kept.
    std::size_t stopped = lines.size(), terminating = lines.size(), deinit = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("Stopping USB monitor thread") != std::string::npos) stopped = i;
        if (lines[i].find("Terminating USB event thread") != std::string::npos) terminating = i;
        if (lines[i].find("USBManager::StopSharingDevices") != std::string::npos && deinit == lines.size()) deinit = i;
    }
    EXPECT_LT(terminating, stopped);
    EXPECT_LT(stopped, deinit);
}

// The share and unshare jobs run at the fixture's time scale, so their 15, 40 and 45 s waits pass
// in a fraction of a second.
class USBManagerJobTest : public USBManagerTest {
protected:
    // The tag has two entries, so tests can offer one with fewer. The text is filled in as well,
    // so a test can show that the manager leaves the caller's object alone.
    void SetUp() override {
        USBManagerTest::SetUp();
        m_tag.m_values[1] = u"session 7";
        m_tag.m_values[2] = u"resource 9";
        m_tag.m_text = u"as the caller left it";
    }
    // The client's manager over these devices; its monitor runs as in the client.
    void Client(const std::string& devices) {
        // Runs in client mode, so the monitor may update the cache at any time alongside a job.
        // Tests therefore wait for a result instead of checking it directly after starting the
        // job.
        kes::test::WriteUsbOverride(devices);
        ASSERT_TRUE(Manager().Initialize(kes::test::ClosedPort("127.0.0.1"), false));
        ClearCalls();
    }
    // With an empty address the job skips the test whether an agent is listening and goes directly
    // to sharing.
    bool Share(Recorder& recorder, DWORD id, const char16_t* address = u"", WORD port = 0) {
        return Manager().ShareDeviceAsync(id, CKSString(address), port, &recorder, m_tag);
    }
    CKSUSBUserData m_tag;
};

using Codes = std::vector<DWORD>;

// A successful job reports 0, then 1 once the device is shared, then 3 at its end. A device
// already being shared gives only 3, a refused share has no 1, and error 1164 adds a 4 after the 3
// with the device id as its detail.
TEST_F(USBManagerJobTest, ShareJobsReportTheirProgress) {
    struct Case {
        const char* name;
        int state;           // the device's state when the job starts
        const char* script;  // scripted outcomes
        bool answer;         // OnDeviceShared's
        std::vector<std::pair<DWORD, DWORD>> codes;
        const char* line;
        bool shareCalled;
        bool unshareCalled;
    } cases[] = {
        {"plugged in", 0, "", true, {{0, 0}, {1, 0}, {3, 0}}, "TRC: USB device(1) shared", true, false},
        {"already sharing", 2, "", true, {{3, 0}}, "WRN: USB device(2) is already being shared", false, false},
        {"owner refuses", 0, "", false, {{0, 0}, {1, 0}, {3, 0}}, "TRC: USB device(3) shared", true, true},
        {"needs reinitialisation", 0, "fail entry=urShareDeviceEx error=1164 extra=2\n", true,
         {{0, 0}, {3, 0}, {4, 4}}, "WRN: Device(4) requires reinitialization, internal error(2)", true, false},
        {"refused", 0, "fail entry=urShareDeviceEx error=31 extra=6\n", true, {{0, 0}, {3, 0}},
         "ERR: Unable to share USB device(5), class(8), subclass(6), vendor(1), product(2), error 31, internal error 6",
         true, false},
    };
    // Each case plugs its own device, so the library is known to have read the case's script
    // once it lists one device more.
    std::string devices = Stick(1, cases[0].state);
    Client(devices);
    for (int i = 0; i < 5; ++i) {
        const Case& c = cases[i];
        const DWORD id = static_cast<DWORD>(i + 1);
        if (i > 0) devices += Stick(i + 1, c.state);
        kes::test::WriteUsbOverride(devices + c.script);
        AwaitDeviceCount(id);
        // The recorder lives for one round only, while the job holds a plain pointer to it. The
        // wait below for a reference count of 1 makes sure that the job has ended before the
        // recorder is destroyed.
        Recorder recorder;
        recorder.answer = [&](CKSUSBDevice&) { return c.answer; };
        ASSERT_TRUE(Share(recorder, id)) << c.name;
        ASSERT_TRUE(recorder.Ended(c.codes.back().first)) << c.name;
        EXPECT_TRUE(Eventually([&] { return Manager().GetReferenceCount() == 1; })) << c.name;  // the job has ended
        EXPECT_EQ(recorder.Codes(), c.codes) << c.name;
        EXPECT_NE(Log().find(c.line), std::string::npos) << c.name << ": " << c.line;
        // The record ends in 1 or 0 with the outcome of the call. This check is only about whether
        // the call was made, so both endings are accepted.
        EXPECT_EQ(Called("urShareDeviceEx " + std::to_string(id) + " 1 -> 1") ||
                      Called("urShareDeviceEx " + std::to_string(id) + " 1 -> 0"),
                  c.shareCalled)
            << c.name;
        EXPECT_EQ(Called("urUnshareDevice " + std::to_string(id) + " -> 1"), c.unshareCalled) << c.name;
        // Only a job that got as far as code 1 asks the owner, so the device id and the tag are
        // checked just there. Both entries of the tag must have arrived.
        if (c.codes.size() == 3 && c.codes[1].first == 1) {
            EXPECT_EQ(recorder.SharedDevice(), id) << c.name;
            CKSMap<int, CKSString> given = recorder.SharedTag();
            CKSString session;
            EXPECT_TRUE(given.Lookup(1, session) && session == CKSString(u"session 7")) << c.name;
            EXPECT_EQ(given.GetCount(), 2) << c.name;
        }
    }
    EXPECT_FALSE(Has("DIG", "Wait for connection with Kestrova Agent"));  // no address: no TCP test
}

TEST_F(USBManagerJobTest, AnExceptionEndsTheJobAtItsThreadEntry) {
    Client(Stick(1, 0));
    Recorder recorder;
    recorder.answer = [](CKSUSBDevice&) -> bool { throw std::runtime_error("owner failed"); };
    ASSERT_TRUE(Share(recorder, 1));
    // The request is freed and the job's reference given back (the fixture's teardown waits for it).
    ASSERT_TRUE(Eventually([&] { return Has("EXP", "USBManager::ShareDevice exited abnormally!"); }));
    EXPECT_TRUE(Eventually([&] { return Manager().GetReferenceCount() == 1; }));
    // There is no closing 3, because the exception leaves the job before it can report the end.
    // The 1 is there, so it is reported before OnDeviceShared is called.
    EXPECT_EQ(recorder.CodeList(), (Codes{0, 1}));
}

TEST_F(USBManagerJobTest, AMissingDeviceIsAwaitedThenGivenUp) {
    Client(Stick(1, 0));
    Recorder recorder;
    // An address is given on purpose: the job must give up on the device before it tries to reach
    // an agent, and the last check shows that it never tried.
    ASSERT_TRUE(Share(recorder, 99, u"127.0.0.1", 1));
    ASSERT_TRUE(recorder.Ended());
    EXPECT_EQ(recorder.CodeList(), Codes{3});
    EXPECT_TRUE(Has("DIG", "Device(99) unavailable, waiting 15 sec"));
    EXPECT_TRUE(Has("WRN", "Device(99) no longer available"));
    EXPECT_FALSE(Has("DIG", "Wait for connection with"));
}

TEST_F(USBManagerJobTest, TheAgentIsAwaitedUntilItListens) {
    Client(Stick(1, 0));
    const WORD port = kes::test::ClosedPort("127.0.0.1");
    Recorder recorder;
    ASSERT_TRUE(Share(recorder, 1, u"127.0.0.1", port));
    // Error 10061 is a refused connection. Waiting for this line makes sure that at least one
    // attempt failed before the listener is opened.
    ASSERT_TRUE(Eventually([&] { return Has("DIG", "Waiting for Kestrova Agent, reason 10061"); }));
    kes::test::TcpListener agent("127.0.0.1", port);  // the agent starts late
    ASSERT_TRUE(agent.Listening());
    ASSERT_TRUE(recorder.Ended());
    // With an address there is one more 0 than in a job without one. The job below, which never
    // reaches its agent, reports only a single 0 before the 3, so the first is sent ahead of the
    // agent wait and the second after it.
    EXPECT_EQ(recorder.CodeList(), (Codes{0, 0, 1, 3}));
    EXPECT_TRUE(Has("DIG", "Wait for connection with Kestrova Agent(127.0.0.1:" + std::to_string(port) + ")"));
    EXPECT_TRUE(Has("DIG", "Kestrova Agent responds"));
}

TEST_F(USBManagerJobTest, AnAgentThatNeverListensFailsTheJob) {
    Client(Stick(1, 0));
    Recorder recorder;
    ASSERT_TRUE(Share(recorder, 1, u"127.0.0.1", kes::test::ClosedPort("127.0.0.1")));
    ASSERT_TRUE(recorder.Ended());
    // The job still ends with 3, the same code as after success. What tells the two apart is the
    // missing 1.
    EXPECT_EQ(recorder.CodeList(), (Codes{0, 3}));
    EXPECT_TRUE(Has("ERR", "Timeout waiting for Kestrova Agent"));
    EXPECT_FALSE(Called("urShareDeviceEx 1 1 -> 1"));
}

TEST_F(USBManagerJobTest, UnshareByTagTouchesOnlyTheMatchingDevices) {
    Client(Stick(1, 3) + Stick(2, 3) + Stick(3, 3) + Stick(4, 0));
    CKSMap<int, CKSString> fewer;
    fewer[1] = u"session 7";
    // Three kinds of tag are set against the given one: an equal one, one with an entry less, and
    // none. Only an exact match may be unshared.
    Manager().FindDevice(1)->SetUserData(m_tag.m_values);
    Manager().FindDevice(2)->SetUserData(fewer);  // one entry less never matches
    // 3 has no tag; 4 has none and is not shared

    Manager().UnshareDeviceByUserData(&m_tag);
    EXPECT_TRUE(Called("urUnshareDevice 1 -> 1"));
    EXPECT_FALSE(Called("urUnshareDevice 2 -> 1"));
    EXPECT_FALSE(Called("urUnshareDevice 3 -> 1"));
    EXPECT_TRUE(Has("TRC", "Unshared device(1), Stick 1"));
    EXPECT_TRUE(Manager().FindDevice(1)->IsUserDataEqual(nullptr));
    EXPECT_TRUE(Manager().FindDevice(2)->IsUserDataEqual(&fewer));
    EXPECT_EQ(m_tag.m_values.GetCount(), 2);  // the given tag is as it was
    EXPECT_EQ(m_tag.m_text, CKSString(u"as the caller left it"));

    ClearCalls();
    // Null selects devices without a tag, so 2 is still passed over. Device 4 is selected as well
    // but is only plugged in, so it gives a log line instead of a call.
    Manager().UnshareDeviceByUserData(nullptr);  // the untagged ones
    EXPECT_TRUE(Called("urUnshareDevice 3 -> 1"));
    EXPECT_FALSE(Called("urUnshareDevice 2 -> 1"));
    EXPECT_TRUE(Has("DIG", "Unable to unshare device(4), Stick 4, state(Plugged In), user data()"));

    // A tag that matches nothing is only logged. The log line shows its value, yet m_text stays
    // empty, so the text is not written back into the caller's object.
    CKSUSBUserData nobody;
    nobody.m_values[5] = u"x";
    Manager().UnshareDeviceByUserData(&nobody);
    EXPECT_TRUE(Has("DIG", "No device found with user data(x)"));
    EXPECT_TRUE(nobody.m_text.IsEmpty());
}

TEST_F(USBManagerJobTest, UnshareJobsReportTheEndAndClearTheTag) {
    // One shared device, one already unsharing and one only plugged in, with 77 as an unknown id.
    // All four jobs report the same single 3, so a caller cannot tell from the code whether
    // anything was unshared.
    Client(Stick(1, 3) + Stick(2, 11) + Stick(3, 0));
    for (DWORD id : {1, 2, 3}) Manager().FindDevice(id)->SetUserData(m_tag.m_values);
    for (DWORD id : {1, 2, 3, 77}) {
        Recorder recorder;
        ASSERT_TRUE(Manager().UnshareDeviceAsync(id, &recorder)) << id;
        ASSERT_TRUE(recorder.Ended()) << id;
        EXPECT_EQ(recorder.CodeList(), Codes{3}) << id;
        EXPECT_TRUE(Eventually([&] { return Manager().GetReferenceCount() == 1; }));
    }
    EXPECT_TRUE(Called("urUnshareDevice 1 -> 1"));
    EXPECT_FALSE(Called("urUnshareDevice 2 -> 1"));
    EXPECT_FALSE(Called("urUnshareDevice 3 -> 1"));
    EXPECT_TRUE(Has("TRC", "Not unsharing device(2), already unsharing"));
    // The tag is cleared for all three, also for the two for which no call was made.
    for (DWORD id : {1, 2, 3}) EXPECT_TRUE(Manager().FindDevice(id)->IsUserDataEqual(nullptr)) << id;
    EXPECT_TRUE(Manager().UnshareDeviceAsync(3, nullptr));  // without a callback
    EXPECT_TRUE(Eventually([&] { return Manager().GetReferenceCount() == 1; }));
}

TEST_F(USBManagerJobTest, ASharedDeviceIsConnectedOverACallbackConnectionOnPort20020) {
    kes::test::WriteUsbOverride(Stick(1, 3));
    ASSERT_TRUE(Manager().Initialize(20020, true));  // this process's redirector listens there
    ClearCalls();
    DWORD connection = 0;
    ASSERT_TRUE(Manager().CreateCallbackConnection(u"127.0.0.1", 0, connection));
    EXPECT_NE(connection, 0u);
    const std::vector<std::string> created = Calls({"urCreateCallbackConnection"});
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].rfind("urCreateCallbackConnection \"127.0.0.1\" 20020 0", 0), 0u) << created[0];
    EXPECT_TRUE(Has("DIG", "Connected to USB client(127.0.0.1:20020)"));

    ClearCalls();
    ASSERT_TRUE(Manager().ConnectDevice(1, u"127.0.0.1", 0));
    const std::vector<std::string> connected = Calls({"urConnectDeviceToClient"});
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_TRUE(Has("TRC", "Redirected USB device(1)"));
    std::unique_ptr<KSUSBPEERDESC[]> clients;
    DWORD count = 0;
    ASSERT_TRUE(Manager().EnumClients(clients, count));
    // One connection was made by the test and another by ConnectDevice, which opens its own
    // instead of using the existing one.
    ASSERT_EQ(count, 2u);  // both connections are up
    EXPECT_STREQ(clients[0].address, "127.0.0.1 (127.0.0.1)");

    EXPECT_EQ(connected, std::vector<std::string>{"urConnectDeviceToClient 1 10002 -> 1"});

    ClearCalls();
    // Only the connection that ConnectDevice recorded is closed, id 10002. The one from
    // CreateCallbackConnection was handed to the caller and is not the manager's to close.
    EXPECT_TRUE(Manager().Uninitialize());  // closes the connection it recorded, not ours
    EXPECT_EQ(Calls({"urCloseCallbackConnection"}), std::vector<std::string>{"urCloseCallbackConnection 10002 -> 1"});
    // The warnings are looked for before the calls as well, so that finding them afterwards proves
    // these calls wrote them.
    for (const char* line : {"Unable to connect device, USB manager uninitialized",
                             "Unable to ShareDeviceAsync, USB manager uninitialized",
                             "Unable to UnshareDeviceAsync, USB manager uninitialized",
                             "Unable to UnshareDeviceByUserData, USB manager uninitialized"})
        EXPECT_FALSE(Has("WRN", line));
    Recorder recorder;
    EXPECT_FALSE(Manager().ConnectDevice(1, u"127.0.0.1", 0));
    EXPECT_FALSE(Manager().ShareDeviceAsync(1, CKSString(u""), 0, &recorder, m_tag));
    EXPECT_FALSE(Manager().UnshareDeviceAsync(1, &recorder));
    Manager().UnshareDeviceByUserData(nullptr);
    for (const char* line : {"Unable to connect device, USB manager uninitialized",
                             "Unable to ShareDeviceAsync, USB manager uninitialized",
                             "Unable to UnshareDeviceAsync, USB manager uninitialized",
                             "Unable to UnshareDeviceByUserData, USB manager uninitialized"})
        EXPECT_TRUE(Has("WRN", line)) << line;
    // A refused request never reaches the callback; the false result is all the caller gets.
    EXPECT_TRUE(recorder.Codes().empty());
}

TEST_F(USBManagerJobTest, ARedirectedDeviceWhoseConnectionClosesIsSharedAgain) {
    kes::test::WriteUsbOverride(Stick(1, 3) + Stick(2, 3));
    // Held in an optional so that the test can close the listener while the device is redirected.
    std::optional<kes::test::TcpListener> client;
    client.emplace("127.0.0.1", 0);
    ASSERT_TRUE(Manager().Initialize(20020, true));
    ASSERT_TRUE(Manager().ConnectDevice(1, u"127.0.0.1", client->Port()));
    AwaitState(1, 4);
    client.reset();  // the client goes away
    // State 3 is the one the device started in. Losing the client ends the redirection but not the
    // sharing, so the device can be connected again.
    AwaitState(1, 3);

    ASSERT_TRUE(Manager().ConnectDevice(2, u"127.0.0.1", 0));
    AwaitState(2, 4);
    Manager().CloseCallbackConnections();  // or the manager closes it
    AwaitState(2, 3);
}

// Text in brackets is taken as the address, even with no closing bracket, and text without
// brackets counts as an address only if it is a complete one. An address that cannot be read gives
// 0 but is still a success; only the empty text fails.
TEST(USBManagerParseClientText, NameAddressOrBoth) {
    struct Case {
        const char* text;
        const char* address;  // dotted, or "" for 0
        const char* host;
        const char* addressText;
        bool result;
    } cases[] = {
        {"laptop (10.1.2.3)", "10.1.2.3", "laptop", "10.1.2.3", true},
        {"laptop (10.1.2.3", "10.1.2.3", "laptop", "10.1.2.3", true},
        {"laptop (not-an-address)", "", "laptop", "not-an-address", true},
        {"laptop 10.1.2.3", "", "laptop", "", true},
        {"laptop", "", "laptop", "", true},
        {"192.168.7.9", "192.168.7.9", "", "192.168.7.9", true},
        {"192.168.7", "", "192.168.7", "", true},
        {"", "", "", "", false},
    };
    for (const Case& c : cases) {
        // The outputs start with values no case expects. The empty text must therefore reset all
        // three although it returns false.
        DWORD address = 1;
        std::string host = "x", addressText = "y";
        EXPECT_EQ(USBManager::ParseClientText(c.text, address, host, addressText), c.result) << c.text;
        DWORD expected = 0;
        if (*c.address) {
            ASSERT_EQ(::inet_pton(AF_INET, c.address, &expected), 1);
        }
        EXPECT_EQ(address, expected) << c.text;
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(addressText, c.addressText) << c.text;
    }
}

}  // namespace

// ---- the desktop side: USB servers, their devices and the callback connections ----

// At a scale where the server wait (45 s) still leaves room for what the tests do meanwhile.
class USBManagerServerTest : public USBManagerTest {
protected:
    // At this scale the 45 s wait for a server lasts 2.25 s of real time, and the 60 s wait for
    // remote devices lasts 3 s.
    const char* Scale() const override { return "20"; }
    void Agent(const std::string& overrideText) {
        kes::test::WriteUsbOverride(overrideText);
        ASSERT_TRUE(Manager().Initialize(20020, true));
        ClearCalls();
    }
    // Widens character by character, which is right only for ASCII. The addresses and instances
    // used here are.
    static std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }
    // Without an id in the extra text the device gets whatever id the redirector picks. A test
    // that checks ids in the call record has to pass them.
    static std::string Remote(const std::string& server, const std::string& instance, const char* extra = "") {
        return "remote server=" + server +
               " vendor=0781 product=5581 class=08 subclass=06 protocol=50 first=\"Ultra Fit\" second=\"SanDisk\" "
               "instance=\"" + instance + "\" " + extra + "\n";
    }
    // The id the call record gave the last added server.
    static DWORD AddedId() {
        // Takes the number that follows the word id in the last recorded add. std::stoul stops at
        // the first character that is not a digit, so the rest of the line does no harm. The
        // result is 0 if no server was added since the record was cleared.
        const std::vector<std::string> added = Calls({"urAddServer"});
        if (added.empty()) return 0;
        const std::string& line = added.back();
        const std::size_t at = line.find(" id ");
        return at == std::string::npos ? 0 : static_cast<DWORD>(std::stoul(line.substr(at + 4)));
    }
};

TEST_F(USBManagerServerTest, AListedServerIsReusedOnItsPortAndReplacedOtherwise) {
    const std::string host = kes::test::PrivateLoopback(41);
    // Two ports on one address: the manager finds a listed server by its address alone, so the
    // second port has to replace the first entry instead of adding another beside it.
    kes::test::TcpListener first(host, 0), second(host, 0);
    ASSERT_TRUE(first.Listening() && second.Listening());
    Agent("");

    const DWORD added = Manager().GetServerHandle(Wide(host).c_str(), first.Port());
    ASSERT_NE(added, 0u);
    EXPECT_EQ(Calls({"urAddServer"}).size(), 1u);
    EXPECT_EQ(added, AddedId());
    EXPECT_TRUE(Has("TRC", "Added USB server(" + std::to_string(added) + "), " + host + ":" + std::to_string(first.Port())));
    EXPECT_TRUE(Has("TRC", "USB server(" + std::to_string(added) + ") is connected"));

    ClearCalls();
    // The same address and port return the same id, with neither an add nor a removal.
    EXPECT_EQ(Manager().GetServerHandle(Wide(host).c_str(), first.Port()), added);
    EXPECT_TRUE(Calls({"urAddServer", "urRemoveServer"}).empty());
    EXPECT_TRUE(Has("DIG", "USB server(" + host + ") port(" + std::to_string(first.Port()) + ") unchanged"));

    ClearCalls();
    const DWORD moved = Manager().GetServerHandle(Wide(host).c_str(), second.Port());
    EXPECT_NE(moved, 0u);
    EXPECT_NE(moved, added);
    EXPECT_TRUE(Has("DIG", "USB server(" + host + ") using port " + std::to_string(first.Port()) + ", expected port " +
                               std::to_string(second.Port()) + ", removing"));
    EXPECT_EQ(Calls({"urRemoveServer"}), std::vector<std::string>{"urRemoveServer " + std::to_string(added) + " -> 1"});
    EXPECT_EQ(Calls({"urAddServer"}).size(), 1u);
}

TEST_F(USBManagerServerTest, AServerThatNeverConnectsIsAwaitedThenReplacedOnPort20020) {
    const std::string host = kes::test::PrivateLoopback(42);   // nothing listens at 20020 there
    Agent("");
    // A port of 0 must turn into 20020 in the recorded add.
    const DWORD id = Manager().GetServerHandle(Wide(host).c_str(), 0);
    ASSERT_NE(id, 0u);   // the id is real; only the connection is missing
    const std::vector<std::string> added = Calls({"urAddServer"});
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].rfind("urAddServer \"" + host + "\" 20020 1 id ", 0), 0u) << added[0];
    EXPECT_TRUE(Has("DIG", "Waiting for USB server(" + std::to_string(id) + ") connection, status 1"));
    EXPECT_TRUE(Has("ERR", "Timeout wating for USB server(" + std::to_string(id) + ") connection"));

    // Listed but not connected: removed and added anew.
    ClearCalls();
    // Now the port is given and equals the listed one, so the entry can only be replaced because
    // it is not connected.
    const DWORD again = Manager().GetServerHandle(Wide(host).c_str(), 20020);
    EXPECT_NE(again, id);
    EXPECT_TRUE(Has("DIG", "USB server(" + host + ") is not connected, removing"));
    EXPECT_EQ(Calls({"urRemoveServer"}), std::vector<std::string>{"urRemoveServer " + std::to_string(id) + " -> 1"});
}

// Two callers for one address: the second waits in 2000 ms steps up to the busy-wait limit and
// goes on; the mark stays the first caller's until that one ends.
TEST_F(USBManagerServerTest, ASecondCallerForTheAddressWaitsUpToTheLimitAndLeavesTheMarkAlone) {
    const std::string host = kes::test::PrivateLoopback(43);
    const std::uint16_t silent = kes::test::ClosedPort(host);
    kes::test::TcpListener listening(host, 0);
    ASSERT_TRUE(listening.Listening());
    // Neither later caller may remove the first's entry: a removal would end the first's wait under it.
    Agent("fail entry=urRemoveServer error=5 extra=0 count=2\n");
    Manager().SetBusyWaitLimit(3000);

    std::atomic<bool> firstDone{false};
    std::thread first([&] {
        Manager().GetServerHandle(Wide(host).c_str(), silent);   // never connects: holds the mark 45 s
        firstDone = true;
    });
    // From this line on the first caller holds the mark and is in its 45 s wait, so the callers
    // that follow are certain to find the address busy.
    ASSERT_TRUE(Eventually([&] { return Has("DIG", "Waiting for server("); }));
    // Measures with GetTickCount64, the clock the gate itself uses. With a limit of 3000 and steps
    // of 2000 each call passes at about 4000 ms, so two of them fit well within the first caller's
    // 45000. They use the listening port, so their own wait for the connection is short.
    auto timed = [&] {
        const ULONGLONG start = GetTickCount64();
        EXPECT_NE(Manager().GetServerHandle(Wide(host).c_str(), listening.Port()), 0u);
        return GetTickCount64() - start;
    };
    EXPECT_GE(timed(), 3000u);   // gated until the limit
    ASSERT_FALSE(firstDone.load());
    EXPECT_TRUE(Has("ERR", "Unable to remove USB server("));
    // The second caller ended without touching the first's mark: a third is gated as well.
    EXPECT_GE(timed(), 3000u);
    EXPECT_FALSE(firstDone.load());
    first.join();
}

TEST_F(USBManagerServerTest, RequestedRemoteDevicesAreConnectedByExactInstanceOnce) {
    const std::string host = kes::test::PrivateLoopback(44);
    kes::test::TcpListener server(host, 0);
    ASSERT_TRUE(server.Listening());
    const std::string a = "USB\\VID_0781&PID_5581\\A", b = "USB\\VID_0781&PID_5581\\B";
    // The first two instances differ only in case, and the one that must not match comes first in
    // the list. The third is already in the connected state and must count as done without a
    // connect call.
    Agent("timing connecting=1000\n" + Remote(host, "usb\\vid_0781&pid_5581\\a", "id=30100") +
          Remote(host, a, "id=30101") + Remote(host, b, "id=30102 state=6"));
    const std::u16string wideHost = Wide(host);

    // An empty request still looks up the server, which adds it, but lists no devices. The id must
    // be read before the record is cleared below, because later calls reuse the entry and add
    // nothing.
    EXPECT_TRUE(Manager().ConnectRemoteDevices(wideHost.c_str(), server.Port(), CKSList<CKSString>()));
    EXPECT_TRUE(Calls({"urEnumRemoteDevices"}).empty());
    const DWORD serverId = AddedId();
    ASSERT_NE(serverId, 0u);

    ClearCalls();
    CKSList<CKSString> wanted;
    wanted.AddTail(CKSString(Wide(a).c_str()));
    wanted.AddTail(CKSString(Wide(b).c_str()));
    EXPECT_TRUE(Manager().ConnectRemoteDevices(wideHost.c_str(), server.Port(), wanted));
    EXPECT_EQ(Calls({"urConnectDeviceToClient"}),
              std::vector<std::string>{"urConnectDeviceToClient " + std::to_string(serverId) + " 30101 -> 1"});
    EXPECT_TRUE(Has("INF", "Connected to device(30101) to server(" + std::to_string(serverId) + ")"));
    EXPECT_TRUE(Has("DIG", "USB device(30102) already connected"));
    EXPECT_TRUE(Has("TRC", "Found remote USB device(30101) on server(" + std::to_string(serverId) + "), instance(" + a));
    // It reads Connected once the redirector has made the connection.
    CKSUSBApi* api = CKSUSBApi::GetInstance();
    // The connect call returns before the device is connected, so the state is awaited. A
    // connected remote device carries its server's id as its client id.
    EXPECT_TRUE(Eventually([&] {
        KSUSBDEVICEDESC d{};
        return api->urGetDeviceDescriptor(serverId, 30101, &d) && d.state == KSUSBDeviceStateConnected &&
               d.clientId == serverId;
    }));
    api->Release();

    // An instance that never shows up: rounds until 60 s, then the warning and false.
    ClearCalls();
    CKSList<CKSString> missing;
    missing.AddTail(CKSString(u"USB\\VID_0781&PID_5581\\C"));
    EXPECT_FALSE(Manager().ConnectRemoteDevices(wideHost.c_str(), server.Port(), missing));
    EXPECT_TRUE(Has("WRN", "Only 0 of 1 devices were connected"));
    EXPECT_TRUE(Calls({"urConnectDeviceToClient"}).empty());
}

TEST_F(USBManagerServerTest, ARemoteDeviceIsDisconnectedByInstanceIgnoringCase) {
    const std::string host = kes::test::PrivateLoopback(45);
    kes::test::TcpListener server(host, 0);
    ASSERT_TRUE(server.Listening());
    Agent("timing disconnecting=0\n" + Remote(host, "USB\\VID_1234&PID_0001\\X", "id=30200 state=6"));
    const std::u16string wideHost = Wide(host);

    // The same instance in lower case is found, where ConnectRemoteDevices would not match it.
    EXPECT_TRUE(Manager().DisconnectRemoteDevice(wideHost.c_str(), server.Port(), u"usb\\vid_1234&pid_0001\\x"));
    EXPECT_EQ(Calls({"urDisconnectDeviceFromClient"}), std::vector<std::string>{"urDisconnectDeviceFromClient 30200 -> 1"});
    EXPECT_TRUE(Has("TRC", "Disconnected USB device(30200) from server("));
    ClearCalls();
    // No device has this instance, and the result is still true: it reports that the list could be
    // read, not that something was disconnected.
    EXPECT_TRUE(Manager().DisconnectRemoteDevice(wideHost.c_str(), server.Port(), u"USB\\VID_1234&PID_0001\\Y"));
    EXPECT_TRUE(Calls({"urDisconnectDeviceFromClient"}).empty());

    EXPECT_TRUE(Manager().Uninitialize());
    EXPECT_FALSE(Manager().DisconnectRemoteDevice(wideHost.c_str(), server.Port(), u"x"));
    EXPECT_TRUE(Has("WRN", "Unable to DisconnectRemoteDevice, USB manager uninitialized"));
    EXPECT_FALSE(Manager().ConnectRemoteDevices(wideHost.c_str(), server.Port(), CKSList<CKSString>()));
    EXPECT_TRUE(Has("WRN", "Unable to ConnectRemoteDevices, USB manager uninitialized"));
}

TEST_F(USBManagerServerTest, ListingsReportEmptyListsAndBothKindsOfFailure) {
    const std::string host = kes::test::PrivateLoopback(46);
    kes::test::TcpListener server(host, 0), client(host, 0);
    ASSERT_TRUE(server.Listening() && client.Listening());
    Agent("");
    const DWORD serverId = Manager().GetServerHandle(Wide(host).c_str(), server.Port());
    ASSERT_NE(serverId, 0u);
    const std::string devices = Remote(host, "USB\\R\\1") + Remote(host, "USB\\R\\2");
    struct Case {
        std::string overrideText;
        bool result;
        DWORD count;
        const char* tag;
        std::string line;
    };
    const std::string sid = std::to_string(serverId);
    const Case remote[] = {
        {"", true, 0, "TRC", "No remote USB devices found on server(" + sid + ")"},
        {devices, true, 2, nullptr, ""},
        {devices + "fail entry=urEnumRemoteDevices error=31 extra=5\n", false, 0, "ERR",
         "Unable to get device buffer size, server(" + sid + "), error 31, internal error 5"},
        {devices + "fail entry=urEnumRemoteDevices(buffer) error=31 extra=6\n", false, 0, "ERR",
         "Unable to enumarate server(" + sid + ") remote USB devices, error 31, extra error 6"},
    };
    // Each case's override is told apart by its number of local devices.
    int marker = 0;
    // Each case has one local stick more than the case before, 1 to 4 for the remote cases and 5
    // to 8 for the callbacks. Once the library lists that many, it has also read the rest of the
    // override, including the scripted failure.
    auto apply = [&](const std::string& text) {
        ++marker;
        std::string locals;
        for (int i = 1; i <= marker; ++i) locals += Stick(i, 0);
        kes::test::WriteUsbOverride(locals + text);
        AwaitDeviceCount(static_cast<DWORD>(marker));
        m_log->Take();
    };
    for (const Case& c : remote) {
        apply(c.overrideText);
        // The buffer and the count start with leftover values. Cases that list nothing, failures
        // included, must come back with a null buffer and 0.
        std::unique_ptr<KSUSBDEVICEDESC[]> list(new KSUSBDEVICEDESC[1]);
        DWORD count = 99;
        EXPECT_EQ(Manager().EnumRemoteDevices(serverId, list, count), c.result) << c.line;
        EXPECT_EQ(count, c.count) << c.line;
        EXPECT_EQ(list != nullptr, c.count > 0) << c.line;
        if (c.count) {
            const DWORD second = list[1].clientId;   // read by value: the records are packed
            EXPECT_EQ(second, serverId);
        }
        if (c.tag) {
            EXPECT_TRUE(Has(c.tag, c.line)) << Log();
        }
    }

    DWORD connection = 0;
    const Case callbacks[] = {
        {"", true, 0, "DIG", "No connected USB callbacks found"},
        {"", true, 1, "DIG", "Enumerating 1 USB callbacks"},
        {"fail entry=urEnumCallbackConnections error=31 extra=5\n", false, 0, "ERR",
         "Unable to get USB client callback buffer size, error 31, extra error 5"},
        {"fail entry=urEnumCallbackConnections(buffer) error=31 extra=6\n", false, 0, "ERR",
         "Unable to retrieve USB callback list, error 31, extra error 6"},
    };
    for (const Case& c : callbacks) {
        apply(c.overrideText);
        // Made once, in the second case, and left open. The failing cases after it would thus have
        // something to list, and their count must be 0 all the same.
        if (c.count && !connection) {
            ASSERT_TRUE(Manager().CreateCallbackConnection(Wide(host).c_str(), client.Port(), connection));
        }
        std::unique_ptr<KSUSBPEERDESC[]> list;
        DWORD count = 99;
        EXPECT_EQ(Manager().EnumCallbackClients(list, count), c.result) << c.line;
        EXPECT_EQ(count, c.count) << c.line;
        if (c.count) {
            const DWORD id = list[0].id;
            EXPECT_EQ(id, connection);
        }
        EXPECT_TRUE(Has(c.tag, c.line)) << Log();
    }
}

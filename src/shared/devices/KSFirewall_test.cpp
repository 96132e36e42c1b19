/*
 * Runs CKSFirewall against a firewall model kept under a temporary root and checks the stored
 * entries, the number of writes and the log lines. Store prepares the model, Model loads it
 * afresh, and the write counter is read before and after a call, so a needless write shows even
 * when the contents come out equal. The cases cover ports, programs on both the newer and the
 * older Windows interfaces, switches and flags, missing profiles and COM's balance on a thread.
 * The last test, as root, checks the resulting nftables rules with real connections inside a
 * network namespace of its own.
 */
#include "shared/devices/KSFirewall.h"

#include "platform/eventlog/EventLog.h"
#include "platform/file/Path.h"
#include "platform/firewall/FirewallModel.h"
#include "platform/sysinfo/Version.h"
#include "shared/logging/Log.h"
#include "support/CapturedLog.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using namespace win;

detail::WindowsVersion Version(DWORD major, DWORD minor) {
    detail::WindowsVersion v;
    v.major = major;
    v.minor = minor;
    return v;
}

// The root is set up before the log capture and taken down after it, so the capture lives wholly
// inside the root's lifetime.
class KSFirewallTest : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        // Trace and debug lines are captured as well, because several tests count TRC and DIG
        // lines; without those two bits these counts would be 0.
        m_log.emplace(kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf | kes::Log::kTrc | kes::Log::kDig);
    }
    void TearDown() override {
        m_log.reset();
        TempRoot::TearDown();
    }

    std::string LogText() const { return m_log->Text(); }
    // Counts the lines holding the text (tag and message, e.g. "WRN: Unable to ...").
    int Logged(const std::string& text) const {
        std::istringstream lines(LogText());
        std::string line;
        int n = 0;
        while (std::getline(lines, line)) n += line.find(text) != std::string::npos;
        return n;
    }
    // Reads the stored model, not the state of a firewall object, so it shows what really was
    // written. EXPECT is used because an ASSERT cannot stand in a function that returns a value.
    static detail::FirewallModel Model() {
        detail::FirewallModel model;
        EXPECT_EQ(detail::LoadFirewallModel(model), S_OK);
        return model;
    }
    static void Store(const std::function<void(detail::FirewallModel&)>& change) {
        ASSERT_EQ(detail::UpdateFirewallModel([&](detail::FirewallModel& m) {
                      change(m);
                      return S_OK;
                  }),
                  S_OK);
    }
    // The raw file, for the test whose rules file cannot be loaded as a model. A missing file
    // gives an empty text.
    std::string ModelBytes() const {
        std::ifstream in(RootPath() + "/firewall/rules", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::optional<kes::test::CapturedLog> m_log;
};

// Each row sets up one state of port 20020, makes a single SetPortException call and compares
// result, stored entry, writes and log line. The row for an already disabled entry expects 1
// write, because disabling does not look at the present value first.
TEST_F(KSFirewallTest, PortExceptionsAreAddedEnabledOrDisabledOnlyWhereNeeded) {
    enum Entry { None, Disabled, Enabled };
    struct Case {
        const char* what;
        Entry before;
        bool enable;
        bool result;
        std::optional<bool> after;  // the entry's enabled flag, none when there is no entry
        unsigned long writes;
        // Must appear exactly once; null means that the log is not checked.
        const char* logged;
    } cases[] = {
        {"a missing port is added", None, true, true, true, 1, "DIG: Add Kestrova USB Port to firewall"},
        {"a disabled entry is enabled, not added twice", Disabled, true, true, true, 1, "DIG: Unblocking port 20020"},
        {"an enabled entry leads to no write", Enabled, true, true, true, 0,
         "INF: Windows Firewall is not blocking port 20020"},
        {"an enabled entry is disabled", Enabled, false, true, false, 1, nullptr},
        {"a disabled entry stays disabled", Disabled, false, true, false, 1, nullptr},
        {"disabling a port without entry fails", None, false, false, std::nullopt, 0,
         "WRN: Unable to disable USB port in Windows Firewall, error 0x80070002"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Store([&](detail::FirewallModel& m) {
            m.ports.clear();
            // Protocol 6 is TCP, the protocol SetPortException looks for. The name differs from
            // the one it gives, so the check at the end of the loop can tell a reused entry from a
            // new one.
            if (c.before != None) m.ports.push_back({20020, 6, u"Set up by hand", c.before == Enabled});
        });
        m_log->Take();  // a fresh log per case

        CKSFirewall firewall;
        ASSERT_EQ(firewall.Initialize(COINIT_MULTITHREADED), S_OK);
        // Taken after Initialize, so that what initialisation writes is not counted as the call's.
        const unsigned long writes = test::FirewallModelWrites();
        EXPECT_EQ(firewall.SetPortException(20020, c.enable, u"USB"), c.result);
        EXPECT_EQ(test::FirewallModelWrites() - writes, c.writes);
        if (c.logged) {
            EXPECT_EQ(Logged(c.logged), 1) << LogText();
        }

        auto model = Model();
        if (!c.after) {
            EXPECT_TRUE(model.ports.empty());
            continue;
        }
        ASSERT_EQ(model.ports.size(), 1u);
        const detail::FwPort& p = model.ports[0];
        EXPECT_EQ(p.port, 20020);
        EXPECT_EQ(p.protocol, NET_FW_IP_PROTOCOL_TCP);
        EXPECT_EQ(p.enabled, *c.after);
        EXPECT_EQ(p.name, c.before == None ? u"Kestrova USB Port" : u"Set up by hand");
    }
}

// The first object adds the rule and is destroyed; the second one finds it, which shows that the
// rule lives in the store and not in the object.
TEST_F(KSFirewallTest, AProgramRuleIsCreatedOnceWithItsPropertiesAndEnabledAgain) {
    const char16_t* agent = u"C:\\Program Files\\Kestrova\\KestrovaAgent.exe";
    {
        CKSFirewall firewall;
        ASSERT_EQ(firewall.Initialize(COINIT_MULTITHREADED), S_OK);
        firewall.SetApplicationException(agent, u"Kestrova Agent", true);
        firewall.SetApplicationException(agent, u"Kestrova Agent", true);
    }
    EXPECT_EQ(Logged("WRN: Kestrova Agent not found in Windows Firewall settings"), 1);
    EXPECT_EQ(Logged("TRC: Adding Kestrova Agent exception to Windows Firewall"), 1);
    EXPECT_EQ(Logged("INF: Windows Firewall is not blocking the Kestrova Agent"), 1);
    auto model = Model();
    ASSERT_EQ(model.rules.size(), 1u);
    EXPECT_TRUE(model.applications.empty());
    const detail::FwRule& rule = model.rules[0];
    EXPECT_EQ(rule.name, u"Kestrova Agent");
    EXPECT_EQ(rule.applicationName, agent);
    EXPECT_EQ(rule.description, u"Allow Kestrova Agent");
    EXPECT_EQ(rule.grouping, u"Kestrova Agent");
    // 1, 6 and 0x7FFFFFFF below are the values of NET_FW_ACTION_ALLOW, NET_FW_IP_PROTOCOL_TCP and
    // NET_FW_PROFILE2_ALL, which AddApplication writes.
    EXPECT_EQ(rule.action, 1);
    EXPECT_TRUE(rule.enabled);
    EXPECT_EQ(rule.protocol, 6);
    EXPECT_EQ(rule.profiles, 0x7FFFFFFF);

    CKSFirewall firewall;
    ASSERT_EQ(firewall.Initialize(COINIT_MULTITHREADED), S_OK);
    firewall.SetApplicationException(agent, u"Kestrova Agent", false);
    // Starts as the opposite of the expected answer, so the check fails if the method leaves it
    // untouched.
    bool enabled = true;
    EXPECT_EQ(firewall.IsApplicationEnabled(u"Kestrova Agent", enabled), S_OK);
    EXPECT_FALSE(enabled);
    firewall.SetApplicationException(agent, u"Kestrova Agent", true);  // exists but disabled
    EXPECT_EQ(Logged("INF: Windows Firewall is blocking the Kestrova Agent"), 1);
    EXPECT_EQ(Logged("TRC: Enable Kestrova Agent exception in Windows Firewall"), 1);
    EXPECT_EQ(firewall.IsApplicationEnabled(u"Kestrova Agent", enabled), S_OK);
    EXPECT_TRUE(enabled);
    // Enabling again changed the rule in place; a second one would make this 2.
    EXPECT_EQ(Model().rules.size(), 1u);

    // A program without a rule cannot be disabled; the path is no key with the newer policy.
    firewall.SetApplicationException(u"C:\\other.exe", u"Other", false);
    EXPECT_EQ(Logged("WRN: Unable to disable application in Windows Firewall, error 0x80070002"), 1);
    EXPECT_EQ(firewall.IsApplicationEnabled(agent, enabled), FW_E_NOT_FOUND);
    EXPECT_EQ(firewall.RemoveApplication(u"Kestrova Agent"), S_OK);
    EXPECT_TRUE(Model().rules.empty());
}

TEST_F(KSFirewallTest, BeforeWindows7ProgramsAreAuthorizedApplicationsKeyedByPath) {
    // Must stand before Initialize, which asks for the version once and then leaves the newer
    // policy out.
    test::ScopedWindowsVersion vista(Version(6, 0));
    const char16_t* agent = u"C:\\Program Files\\Kestrova\\KestrovaAgent.exe";
    Store([](detail::FirewallModel& m) { m.profiles[detail::kFwPrivate].firewallEnabled = false; });
    CKSFirewall firewall;
    ASSERT_EQ(firewall.Initialize(COINIT_MULTITHREADED), S_OK);
    bool on = true;
    EXPECT_EQ(firewall.IsEnabled(on), S_OK);
    EXPECT_FALSE(on);  // the older system's initialisation leaves the firewall as it is

    firewall.SetApplicationException(agent, u"Kestrova Agent", true);
    firewall.SetApplicationException(agent, u"Kestrova Agent", true);
    auto model = Model();
    EXPECT_TRUE(model.rules.empty());
    ASSERT_EQ(model.applications.size(), 1u);
    EXPECT_EQ(model.applications[0].imageFileName, agent);
    EXPECT_EQ(model.applications[0].name, u"Kestrova Agent");
    EXPECT_TRUE(model.applications[0].enabled);

    bool enabled = false;
    EXPECT_EQ(firewall.IsApplicationEnabled(agent, enabled), S_OK);
    EXPECT_TRUE(enabled);
    // The reverse of the newer policy: here the name finds nothing.
    EXPECT_EQ(firewall.IsApplicationEnabled(u"Kestrova Agent", enabled), FW_E_NOT_FOUND);
    EXPECT_EQ(firewall.EnableApplication(agent, false), S_OK);
    EXPECT_FALSE(Model().applications[0].enabled);
    // Without a name nothing could be added: that is said, not reported as done.
    EXPECT_EQ(firewall.AddApplication(u"C:\\nameless.exe", u""), E_INVALIDARG);
    EXPECT_EQ(firewall.RemoveApplication(agent), S_OK);
    EXPECT_TRUE(Model().applications.empty());
}

// Initialize writes through the newer policy, and IsEnabled reads through the older profile; both
// work on the same stored state, so the second sees what the first did.
TEST_F(KSFirewallTest, OnWindows7InitialisationSwitchesTheFirewallOnForEveryProfile) {
    Store([](detail::FirewallModel& m) {
        for (auto& p : m.profiles) p.firewallEnabled = false;
    });
    CKSFirewall firewall;
    ASSERT_EQ(firewall.Initialize(COINIT_MULTITHREADED), S_OK);
    for (const auto& p : Model().profiles) EXPECT_TRUE(p.firewallEnabled);
    bool on = false;
    EXPECT_EQ(firewall.IsEnabled(on), S_OK);
    EXPECT_TRUE(on);
    EXPECT_EQ(Logged("DIG: Getting INetFwMgr"), 1);
    EXPECT_EQ(Logged("DIG: Getting INetFwPolicy2"), 1);

    // The profile's switches and flags.
    EXPECT_TRUE(firewall.DisableFirewall());
    EXPECT_EQ(firewall.IsEnabled(on), S_OK);
    EXPECT_FALSE(on);
    const unsigned long writes = test::FirewallModelWrites();
    EXPECT_TRUE(firewall.DisableFirewall());  // already off: nothing written
    EXPECT_EQ(test::FirewallModelWrites(), writes);
    EXPECT_TRUE(firewall.EnableFirewall());
    EXPECT_TRUE(Model().profiles[detail::kFwPrivate].firewallEnabled);
    // Setter, getter and stored field of one flag. A mix-up between two of the flags shows,
    // because the field is checked in the model and not just through the getter.
    struct Flag {
        bool (CKSFirewall::*set)(bool);
        bool (CKSFirewall::*get)(bool&);
        bool detail::FwProfileState::*field;
    } flags[] = {
        {&CKSFirewall::SetExceptionsNotAllowed, &CKSFirewall::GetExceptionsNotAllowed,
         &detail::FwProfileState::exceptionsNotAllowed},
        {&CKSFirewall::SetNotificationsDisabled, &CKSFirewall::GetNotificationsDisabled,
         &detail::FwProfileState::notificationsDisabled},
        {&CKSFirewall::SetUnicastResponsesDisabled, &CKSFirewall::GetUnicastResponsesDisabled,
         &detail::FwProfileState::unicastResponsesDisabled},
    };
    for (const Flag& f : flags) {
        bool value = true;
        EXPECT_TRUE((firewall.*f.get)(value));
        EXPECT_FALSE(value);
        EXPECT_TRUE((firewall.*f.set)(true));
        EXPECT_TRUE((firewall.*f.get)(value));
        EXPECT_TRUE(value);
        EXPECT_TRUE(Model().profiles[detail::kFwPrivate].*f.field);
    }
}

TEST_F(KSFirewallTest, PortsAddedWithoutANameAndRemoved) {
    CKSFirewall firewall;
    ASSERT_EQ(firewall.Initialize(COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(firewall.AddPort(5000, 0), S_OK);
    // Same number, other protocol: the TCP entry does not count as the UDP one, so there are two
    // entries afterwards.
    EXPECT_EQ(firewall.AddPort(5000, 1, u"Datagrams"), S_OK);  // 1 selects UDP
    auto model = Model();
    ASSERT_EQ(model.ports.size(), 2u);
    EXPECT_EQ(model.ports[0].name, u"Kestrova Specified Port");
    EXPECT_EQ(model.ports[0].protocol, 6);
    EXPECT_EQ(model.ports[1].protocol, 17);

    const unsigned long writes = test::FirewallModelWrites();
    EXPECT_EQ(firewall.AddPort(5000, 0, u"Again"), S_OK);  // already enabled: left alone
    EXPECT_EQ(test::FirewallModelWrites(), writes);
    bool enabled = false;
    EXPECT_EQ(firewall.IsPortEnabled(5000, 7, enabled), S_OK);  // any selector but 1 is TCP
    EXPECT_TRUE(enabled);
    EXPECT_EQ(firewall.IsPortEnabled(5001, 0, enabled), FW_E_NOT_FOUND);
    EXPECT_EQ(firewall.RemovePort(5000, 0), S_OK);
    EXPECT_EQ(firewall.RemovePort(5000, 0), S_OK);  // no entry counts as success
    EXPECT_EQ(firewall.EnablePort(5000, 0, true), FW_E_NOT_FOUND);
    // The UDP entry of the same number must have survived both removals.
    ASSERT_EQ(Model().ports.size(), 1u);
    EXPECT_EQ(Model().ports[0].protocol, 17);
}

// Two objects without a profile go through the same calls: one whose Initialize failed at the
// profile step and one that was never initialised. Methods with an HRESULT answer S_FALSE, the
// bool ones false.
TEST_F(KSFirewallTest, WithoutAProfileEveryOperationAnswersSFalseOrFalseAndWritesNothing) {
    // A model that cannot be read: the profile step fails, and that is Initialize's result.
    std::filesystem::create_directories(RootPath() + "/firewall");
    { std::ofstream(RootPath() + "/firewall/rules") << "CurrentProfile=nowhere\n"; }
    const std::string before = ModelBytes();
    CKSFirewall failed;
    EXPECT_EQ(failed.Initialize(COINIT_MULTITHREADED), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    CKSFirewall uninitialised;

    const unsigned long writes = test::FirewallModelWrites();
    for (CKSFirewall* f : {&failed, &uninitialised}) {
        bool value = true;
        EXPECT_EQ(f->IsEnabled(value), S_FALSE);
        EXPECT_FALSE(value);
        EXPECT_FALSE(f->SetPortException(20020, true, u"USB"));
        EXPECT_FALSE(f->SetPortException(20020, false, u"USB"));
        EXPECT_EQ(f->EnablePort(20020, 0, true), S_FALSE);
        EXPECT_EQ(f->AddPort(20020, 0), S_FALSE);
        value = true;
        EXPECT_EQ(f->IsPortEnabled(20020, 0, value), S_FALSE);
        EXPECT_FALSE(value);
        EXPECT_EQ(f->RemovePort(20020, 0), S_FALSE);
        f->SetApplicationException(u"C:\\a.exe", u"A", true);
        f->SetApplicationException(u"C:\\a.exe", u"A", false);
        value = true;
        EXPECT_EQ(f->IsApplicationEnabled(u"C:\\a.exe", value), S_FALSE);
        EXPECT_FALSE(value);
        EXPECT_EQ(f->AddApplication(u"C:\\a.exe", u"A"), S_FALSE);
        EXPECT_EQ(f->EnableApplication(u"C:\\a.exe", true), S_FALSE);
        EXPECT_EQ(f->RemoveApplication(u"C:\\a.exe"), S_FALSE);
        EXPECT_FALSE(f->EnableFirewall());
        EXPECT_FALSE(f->DisableFirewall());
        EXPECT_FALSE(f->GetExceptionsNotAllowed(value));
        EXPECT_FALSE(f->GetNotificationsDisabled(value));
        EXPECT_FALSE(f->GetUnicastResponsesDisabled(value));
        EXPECT_FALSE(f->SetExceptionsNotAllowed(true));
        EXPECT_FALSE(f->SetNotificationsDisabled(true));
        EXPECT_FALSE(f->SetUnicastResponsesDisabled(true));
    }
    EXPECT_EQ(test::FirewallModelWrites(), writes);
    EXPECT_EQ(ModelBytes(), before);
    // The missing profile is met before the first log call, so not even the disabling calls, which
    // warn when they fail later on, leave a warning.
    EXPECT_EQ(Logged("WRN:"), 0) << LogText();

    // With a profile, the program operations answer the same for a missing key.
    std::filesystem::remove(RootPath() + "/firewall/rules");
    CKSFirewall firewall;
    ASSERT_EQ(firewall.Initialize(COINIT_MULTITHREADED), S_OK);
    bool value = true;
    EXPECT_EQ(firewall.IsApplicationEnabled(u"", value), S_FALSE);
    EXPECT_EQ(firewall.AddApplication(u"C:\\a.exe", nullptr), S_FALSE);  // the name is the key here
    EXPECT_EQ(firewall.EnableApplication(nullptr, true), S_FALSE);
    EXPECT_EQ(firewall.RemoveApplication(u""), S_FALSE);
    EXPECT_TRUE(Model().rules.empty());
}

TEST_F(KSFirewallTest, ComInitialisationIsTheCallersApartmentAndUndoneByTheObject) {
    // Runs on a thread of its own, because COM's mode belongs to a thread and this test must start
    // without one.
    std::thread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        {
            CKSFirewall firewall;
            // The thread is already in the other mode, so Initialize fails before it records COM
            // as its own. The destructor then leaves COM alone, and the CoUninitialize after the
            // block balances the test's own call.
            EXPECT_EQ(firewall.Initialize(COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
            bool on = false;
            EXPECT_EQ(firewall.IsEnabled(on), S_FALSE);
        }
        CoUninitialize();
        {
            CKSFirewall firewall;
            EXPECT_EQ(firewall.Initialize(COINIT_MULTITHREADED), S_OK);
        }
        // Undone by the destructor: another model is possible again.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        CoUninitialize();
    }).join();
}

// ---- applied to nftables, in a network namespace of the test's own

enum class Connect { Connected, Refused, TimedOut, Failed };

// Tells a dropped packet from a refused one: a drop gets no answer and runs into TimedOut after
// waitMs, while a port without a listener answers at once with Refused.
Connect TryConnect(std::uint16_t port, int waitMs) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Connect::Failed;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Connect result = Connect::Failed;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        result = Connect::Connected;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, waitMs);
        // POLLOUT reports the end of the attempt, not its success; the outcome is in SO_ERROR, 0
        // for a connection.
        int error = 0;
        socklen_t size = sizeof error;
        if (n == 0) result = Connect::TimedOut;
        else if (n > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0)
            result = error == 0 ? Connect::Connected : error == ECONNREFUSED ? Connect::Refused : Connect::Failed;
    }
    ::close(fd);
    return result;
}

// Asks for thread-self, since a thread can be in another namespace than its process. Two different
// inode numbers mean two namespaces; 0 stands for a failed query.
ino_t NetNamespace() {
    struct stat s{};
    return ::stat("/proc/thread-self/ns/net", &s) == 0 ? s.st_ino : 0;
}

// A successful change prints nothing, so comparing with an empty text also checks the exit code: a
// failure comes back with "failed: " in front.
std::string Nft(const std::string& command) {
    std::string out;
    if (kes::test::RunProgram({"nft", command}, &out, std::chrono::seconds(20)) != 0) return "failed: " + out;
    return out;
}

TEST_F(KSFirewallTest, AsRootTheTableOfANetworkNamespaceFollowsThePortException) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes a network namespace and writes nftables there";
    std::string hostBefore;
    if (kes::test::RunProgram({"nft", "list", "ruleset"}, &hostBefore) != 0)
        GTEST_SKIP() << "nft cannot read this machine's ruleset: " << hostBefore;

    // GTEST_SKIP inside the thread's function would leave just that function, so the reason is
    // carried out in this text and the skip is made after the join.
    std::string skip;
    constexpr std::uint16_t kPort = 20020;
    // Everything that must see the namespace runs on this thread (and the programs it starts).
    std::thread([&] {
        const ino_t host = NetNamespace();
        // Moves just the calling thread; the test's main thread stays in the machine's namespace
        // and can compare its ruleset at the end.
        if (::unshare(CLONE_NEWNET) != 0) {
            skip = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
            return;
        }
        if (NetNamespace() == host || host == 0) {
            skip = "the thread did not get a network namespace of its own";
            return;
        }
        // The loopback interface of a new namespace is down, and connections over it would fail
        // until it is brought up; the socket just carries the ioctl.
        const int ioctlSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq lo{};
        std::strcpy(lo.ifr_name, "lo");
        lo.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
        const bool up = ioctlSocket >= 0 && ::ioctl(ioctlSocket, SIOCSIFFLAGS, &lo) == 0;
        if (ioctlSocket >= 0) ::close(ioctlSocket);
        ASSERT_TRUE(up) << std::strerror(errno);

        // Someone else's table, which must stay as it is.
        ASSERT_EQ(Nft("add table inet other"), "");
        ASSERT_EQ(Nft("add chain inet other c { type filter hook input priority 10 ; policy accept ; }"), "");
        // Port 9 is not used below, so the counter stays at 0 and the listing can be compared as
        // text at the end.
        ASSERT_EQ(Nft("add rule inet other c tcp dport 9 counter"), "");
        const std::string other = Nft("list table inet other");

        // The setting as the root layout tool writes it for a machine's installation.
        std::string laidOut;
        ASSERT_EQ(kes::test::RunProgram({KES_LAYOUT_ROOT_TOOL, RootPath()}, &laidOut), 0) << laidOut;
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(kPort);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
        // Nothing calls accept: the kernel completes the handshake for connections in the backlog
        // of 16, which is enough for the few made here.
        ASSERT_EQ(::listen(listener, 16), 0);

        {
            CKSFirewall firewall;
            ASSERT_EQ(firewall.Initialize(COINIT_MULTITHREADED), S_OK);
            EXPECT_TRUE(firewall.SetPortException(kPort, true, u"USB"));
            EXPECT_NE(Nft("list table inet kestrova").find("tcp dport 20020 accept"), std::string::npos);
            EXPECT_EQ(TryConnect(kPort, 5000), Connect::Connected);

            EXPECT_TRUE(firewall.SetPortException(kPort, false, u"USB"));
            // A disabled entry is turned into a drop rule, not left out, so the port is closed
            // although the listener still stands.
            EXPECT_NE(Nft("list table inet kestrova").find("tcp dport 20020 drop"), std::string::npos);
            // A timeout is the expected result, so the wait is short; where an answer is expected
            // it is 5000 ms, to give a slow machine time.
            EXPECT_EQ(TryConnect(kPort, 500), Connect::TimedOut);
            EXPECT_EQ(TryConnect(kPort + 1, 5000), Connect::Refused);  // nothing else is dropped

            // The port's entry is still disabled here; the connection works because the table of a
            // firewall that is off holds no port rules.
            EXPECT_TRUE(firewall.DisableFirewall());
            EXPECT_EQ(Nft("list table inet kestrova").find("dport"), std::string::npos);
            EXPECT_EQ(TryConnect(kPort, 5000), Connect::Connected);
        }
        ::close(listener);
        EXPECT_EQ(Nft("list table inet other"), other);
        EXPECT_TRUE(test::ReadEventLog().empty());  // applied, so nothing to warn about
    }).join();
    if (!skip.empty()) GTEST_SKIP() << skip;

    std::string hostAfter;
    // Back on the main thread, in the machine's namespace: its ruleset must read as before.
    ASSERT_EQ(kes::test::RunProgram({"nft", "list", "ruleset"}, &hostAfter), 0);
    EXPECT_EQ(hostAfter, hostBefore);
}

}  // namespace

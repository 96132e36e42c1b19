/*
 * Tests the handler against fake copies of vpngui.exe and vpnclient.exe that leave a record of
 * every start. The helpers turn those records into argument lists and into one sequence of events,
 * from which the tests read what ran and in which order. Environment variables set before Connect
 * choose how the fakes behave. The fixture installs the fakes, owns the launch lock and shortens
 * the handler's waits by a time scale, which two tests set back to 1 because they depend on real
 * time.
 */
#include "connect/launch/KSCiscoHandler.h"

#include "connect/launch/KSViewerSettings.h"
#include "platform/file/Path.h"
#include "platform/registry/Registry.h"
#include "platform/shell/FolderBrowser.h"
#include "platform/shell/Shell.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/window/ModalTest.h"
#include "shared/foundation/KSRegistry.h"
#include "support/CapturedLog.h"
#include "support/FakeViewer.h"
#include "support/HeadlessWindows.h"
#include "support/ScopedEnv.h"
#include "support/WaitUntil.h"
#include "support/ModalResponder.h"
#include "connect/launch/ViewerSettings_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using kes::test::FakeViewer;
using kes::test::Json;

// Ends in a backslash because Install and ProfilesLeft append names to it directly.
const std::u16string kProgramFiles = u"C:\\Program Files\\Cisco Systems\\VPN Client\\";

bool EndsWith(const std::string& text, const std::string& end) {
    // The length is compared first: with a shorter text the unsigned subtraction would wrap round
    // to a huge position.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The start records of the program (its file name), in order, with their arguments.
std::vector<std::vector<std::string>> Runs(const std::string& program) {
    std::vector<std::vector<std::string>> runs;
    for (const Json& record : FakeViewer::Records()) {
        // The added slash makes the whole file name match, so "/vpngui.exe" does not accept a
        // program whose name merely ends that way.
        if (record["event"].Str() != "start" || !EndsWith(record["program"].Str(), "/" + program)) continue;
        std::vector<std::string> arguments;
        for (const Json& a : record["arguments"].Items()) arguments.push_back(a.Str());
        runs.push_back(arguments);
    }
    return runs;
}

// The events of the client's two programs, in order: "gui", "stat", "disconnect".
std::vector<std::string> Events() {
    std::vector<std::string> events;
    for (const Json& record : FakeViewer::Records()) {
        if (record["event"].Str() != "start") continue;
        if (EndsWith(record["program"].Str(), "/vpngui.exe")) events.push_back("gui");
        // The command client is run with exactly one argument, and that argument becomes the
        // event's name.
        if (EndsWith(record["program"].Str(), "/vpnclient.exe") && record["arguments"].Size() == 1)
            events.push_back(record["arguments"][0].Str());
    }
    return events;
}

std::size_t Count(const std::vector<std::string>& events, const std::string& what) {
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), what));
}

// Two infos with the same profile text share a tunnel, so a test that needs a new one must pass a
// different profile.
KSVPNINFO Vpn(const char16_t* profile, const char16_t* user = u"bob", const char16_t* password = u"secret") {
    KSVPNINFO vpn;
    vpn.m_type = KSVPNINFO::VPN_CISCO;
    vpn.m_userName = user;
    vpn.m_password = password;
    vpn.m_profile = profile;
    return vpn;
}

class CiscoTest : public kes::test::ViewerSettingsTestOn<kes::test::HeadlessWindows> {
protected:
    void SetUp() override {
        ViewerSettingsTestOn::SetUp();
        win::InitializeCriticalSection(&m_launchLock);
    }
    void TearDown() override {
        // The answer function may refer to a test's local variables, so it must not outlive the
        // test.
        win::test::SetFolderBrowserAnswer(nullptr);
        win::DeleteCriticalSection(&m_launchLock);
        m_client.clear();
        ViewerSettingsTestOn::TearDown();
    }
    // The two programs in the folder (Windows form, ending in a backslash), with its Profiles folder.
    void Install(const std::u16string& folder) {
        // Kept in m_client so that the fakes stay in place until TearDown; a fake local to this
        // function would be gone when it returned.
        m_client.push_back(std::make_unique<FakeViewer>(folder + u"vpngui.exe"));
        m_client.push_back(std::make_unique<FakeViewer>(folder + u"vpnclient.exe"));
        std::filesystem::create_directories(win::ToLinuxPath(folder + u"Profiles"));
    }
    std::unique_ptr<CKSCiscoHandler> Ready() {
        auto handler = std::make_unique<CKSCiscoHandler>();
        EXPECT_TRUE(handler->Initialize());
        return handler;
    }
    static std::vector<std::string> ProfilesLeft(const std::u16string& folder) {
        std::vector<std::string> left;
        // Throws when the Profiles folder does not exist, so Install has to have run for that
        // folder.
        for (const auto& e : std::filesystem::directory_iterator(win::ToLinuxPath(folder + u"Profiles")))
            left.push_back(e.path().filename().string());
        return left;
    }

    // A member, so the scale holds for the whole test. A test that needs real time puts its own
    // ScopedEnv over it.
    kes::test::ScopedEnv m_scale{"KESTROVA_TIME_SCALE", "100"};
    std::vector<std::unique_ptr<FakeViewer>> m_client;
    win::CRITICAL_SECTION m_launchLock{};
};

TEST_F(CiscoTest, TheClientIsLookedForInTheSettingTheRegistryAndProgramFilesInThatOrder) {
    Install(kProgramFiles);
    Install(u"C:\\Registered\\");
    Install(u"C:\\Configured\\");
    // An existing folder without the client: a place that is found but must be passed over.
    std::filesystem::create_directories(win::ToLinuxPath(u"C:\\Empty"));
    struct Case {
        const char16_t* setting;
        const char16_t* registry;
        // Parts of log lines, each looked for after the end of the one before.
        std::vector<std::string> lines;  // in this order
    } cases[] = {
        {nullptr, nullptr,
         {"Cisco VPN gui client: C:\\Program Files\\Cisco Systems\\VPN Client\\vpngui.exe",
          "Cisco VPN command client: C:\\Program Files\\Cisco Systems\\VPN Client\\vpnclient.exe",
          "Cisco VPN profile path: C:\\Program Files\\Cisco Systems\\VPN Client\\Profiles\\"}},
        {nullptr, u"C:\\Empty", {"Unable to find VPN gui client", "Cisco VPN gui client: C:\\Program Files"}},
        {nullptr, u"C:\\Registered", {"Cisco VPN gui client: C:\\Registered\\vpngui.exe"}},
        {u"C:\\Empty", u"C:\\Registered",
         {"Unable to find configured VPN gui client", "Cisco VPN gui client: C:\\Registered\\vpngui.exe"}},
        {u"C:\\Configured", u"C:\\Registered",
         {"Configured Cisco VPN gui client: C:\\Configured\\vpngui.exe",
          "Configured Cisco VPN command client: C:\\Configured\\vpnclient.exe",
          "Configured Cisco VPN profile path: C:\\Configured\\Profiles\\"}},
    };
    // The cases build on each other, as registry value and setting stay for the next round. A null
    // pointer means "leave as it is", so the order of the table matters.
    for (const Case& c : cases) {
        if (c.registry) {
            CKSRegistry key(u"SOFTWARE\\Cisco Systems\\VPN Client", win::HKEY_LOCAL_MACHINE, true);
            ASSERT_TRUE(key.WriteString(u"InstallPath", c.registry));
        }
        if (c.setting) {
            ASSERT_TRUE(m_settings->SetCiscoVpnInstallPath(c.setting));
        }
        kes::test::CapturedLog log;
        CKSCiscoHandler handler;
        EXPECT_TRUE(handler.Initialize());
        const std::string text = log.Text();
        std::size_t at = 0;
        for (const std::string& line : c.lines) {
            // Searching from the end of the last hit proves the order, for example that the empty
            // registry folder was refused before Program Files was tried. A missing line leaves
            // the position alone, so the lines after it are still checked.
            const std::size_t found = text.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << "\n" << text;
            if (found != std::string::npos) at = found + line.size();
        }
        EXPECT_EQ(handler.GetVersion()->Compare(CKSVersion()), 0);  // the fake has no version record
    }
    // A missing command client is reported but decides nothing.
    std::filesystem::remove(win::ToLinuxPath(u"C:\\Configured\\vpnclient.exe"));
    kes::test::CapturedLog log;
    // The setting is still "C:\Configured" from the last case, so this handler finds the GUI
    // client there and misses only the command client.
    CKSCiscoHandler handler;
    EXPECT_TRUE(handler.Initialize());
    EXPECT_NE(log.Text().find("Unable to find configured VPN command client"), std::string::npos);
}

TEST_F(CiscoTest, WithNoClientFoundThePersonIsAskedUntilTheFolderHoldsIt) {
    std::filesystem::create_directories(win::ToLinuxPath(u"C:\\Empty"));
    Install(u"C:\\Chosen\\");
    // The first folder lacks the client and brings up the question; the Yes leads to the second
    // prompt, which gets the second folder.
    std::vector<std::optional<std::u16string>> answers{u"C:\\Empty", u"C:\\Chosen"};
    std::size_t next = 0;
    std::vector<std::u16string> titles;
    win::test::SetFolderBrowserAnswer([&](const std::u16string& title) {
        titles.push_back(title);
        std::optional<std::u16string> answer;
        // With the answers used up the result is empty and counts as a cancelled prompt, so a
        // handler that asked too often would still come to an end.
        if (next < answers.size()) answer = answers[next++];
        return answer;
    });
    std::vector<std::u16string> questions;
    std::atomic<int> answer{win::IDYES};
    {
        // The block ends the responder before the questions it collected are checked.
        kes::test::ModalResponder responder([&](const win::test::ModalFacts& facts) {
            questions.push_back(facts.text);
            win::test::PressButton(facts.hwnd, answer);
        });
        kes::test::CapturedLog log;
        auto handler = Ready();
        EXPECT_NE(log.Text().find("User specified Cisco VPN gui client: C:\\Chosen\\vpngui.exe"), std::string::npos);
        EXPECT_NE(log.Text().find("User specified Cisco VPN command client: C:\\Chosen\\vpnclient.exe"), std::string::npos);
    }
    const std::u16string title = u"Please identify the Cisco VPN Client (vpngui.exe) installation folder.";
    // Two prompts with one question between them: the good second folder raised no question.
    EXPECT_EQ(titles, (std::vector<std::u16string>{title, title}));
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0], u"Path selected does not contain 'vpngui.exe'. Do you wish to continue looking for the correct path?");
    // The folder was chosen as "C:\Chosen"; the backslash was added before it was stored.
    EXPECT_EQ(std::u16string(m_settings->GetCiscoVpnInstallPath()), u"C:\\Chosen\\");

    // The next connection finds the stored folder first, without asking.
    titles.clear();
    {
        kes::test::CapturedLog log;
        auto again = Ready();
        EXPECT_NE(log.Text().find("Configured Cisco VPN gui client: C:\\Chosen\\vpngui.exe"), std::string::npos);
    }
    // No prompt came up, so the stored setting alone was enough.
    EXPECT_TRUE(titles.empty());

    // Without a client anywhere: No to the question, or Cancel, gives up.
    std::filesystem::remove(win::ToLinuxPath(u"C:\\Chosen\\vpngui.exe"));
    // The two ways to give up. With false the prompt returns "C:\Empty" and the question is
    // answered No; with true the prompt itself returns nothing and no question follows.
    for (bool cancel : {false, true}) {
        answers = cancel ? std::vector<std::optional<std::u16string>>{std::nullopt}
                         : std::vector<std::optional<std::u16string>>{u"C:\\Empty"};
        next = 0;
        answer = win::IDNO;
        questions.clear();
        kes::test::ModalResponder responder([&](const win::test::ModalFacts& facts) {
            questions.push_back(facts.text);
            win::test::PressButton(facts.hwnd, answer);
        });
        kes::test::CapturedLog log;
        CKSCiscoHandler handler;
        EXPECT_FALSE(handler.Initialize());
        EXPECT_EQ(questions.size(), cancel ? 0u : 1u);
        // Compares presence with the way of giving up: the browse message must be there after a
        // cancel and must be absent after a No.
        EXPECT_EQ(log.Text().find("Unable to browse for folder") != std::string::npos, cancel);
        EXPECT_NE(log.Text().find("Unable to find VPN profile path"), std::string::npos);
    }
}

TEST_F(CiscoTest, AskedAgainThePromptStartsAtTheFolderChosenBefore) {
    // The person's waits for each prompt are real time: scaled, a slow machine's prompt comes
    // after them and stays unanswered.
    kes::test::ScopedEnv realTime{"KESTROVA_TIME_SCALE", "1"};
    std::filesystem::create_directories(win::ToLinuxPath(u"C:\\Empty"));
    Install(u"C:\\Chosen\\");
    std::vector<std::u16string> shown;   // path field and status line when each prompt is up
    auto text = [](win::HWND box, int id) {
        win::WCHAR buffer[300] = {};
        win::GetDlgItemTextW(box, id, buffer, 300);
        return std::u16string(buffer);
    };
    std::thread person([&] {
        // The boxes already dealt with are passed to the wait, so that the next one is taken and
        // not the one just closing.
        std::vector<win::HWND> seen;
        // The three boxes in the order they come: prompt, question, prompt. The empty text marks
        // the question, which has no folder to pick.
        for (const char16_t* pick : {u"C:\\Empty", u"", u"C:\\Chosen"}) {
            win::HWND box = win::test::WaitForModal(10000, seen);
            if (!box) return;
            seen.push_back(box);
            if (!*pick) {  // the question: look again
                win::test::PressButton(box, win::IDYES);
                continue;
            }
            // Noted before anything is selected, so it shows where the prompt started and not what
            // was picked.
            shown.push_back(text(box, win::detail::kBrowsePath) + u" | " + text(box, win::detail::kBrowseStatus));
            // Selects the folder by its path with the message a browse callback would send, so no
            // rows need to be clicked.
            win::SendMessageW(box, win::BFFM_SETSELECTIONW, win::TRUE, reinterpret_cast<win::LPARAM>(pick));
            win::test::PressButton(box, win::IDOK);
        }
    });
    CKSCiscoHandler handler;
    // Blocks through all three boxes, which is why the answers come from another thread.
    EXPECT_TRUE(handler.Initialize());
    person.join();
    // The first prompt starts at the computer; the second at the folder chosen first, its path
    // in the status line.
    EXPECT_EQ(shown, (std::vector<std::u16string>{u"Computer | ", u"C:\\Empty | C:\\Empty"}));
    EXPECT_EQ(std::u16string(m_settings->GetCiscoVpnInstallPath()), u"C:\\Chosen\\");
}

TEST_F(CiscoTest, ConnectWritesTheEntryForTheClientsLifeAndQuotesTheCommandLine) {
    Install(kProgramFiles);
    // The client stays a while after connecting, so the status thread sees the entry itself.
    kes::test::ScopedEnv guiMode{"KES_FAKE_CISCO_GUI", "connect-wait"};
    // The client lives on for this time, in milliseconds, after it was started.
    kes::test::ScopedEnv lifetime{"KES_FAKE_VIEWER_LIFETIME_MS", "1000"};
    auto handler = Ready();
    kes::test::CapturedLog log(kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf | kes::Log::kDig | kes::Log::kTrc);
    // The blank in the user name and the blank and quote in the password would split or damage the
    // command line if they were not quoted.
    const KSVPNINFO vpn = Vpn(u"[main]\nHost=vpn.example\n", u"bob smith", u"pa ss\"word");
    ASSERT_TRUE(handler->Connect(vpn, &m_launchLock));
    EXPECT_EQ(handler->GetLastError(), 0);

    const auto gui = Runs("vpngui.exe");
    ASSERT_EQ(gui.size(), 1u);
    // Six arguments: -sc, -user and its value, -pwd and its value, and last the entry name.
    ASSERT_EQ(gui[0].size(), 6u);
    // The entry name is left out of the comparison because it comes from the tick count and
    // differs on each run.
    EXPECT_EQ(std::vector<std::string>(gui[0].begin(), gui[0].end() - 1),
              (std::vector<std::string>{"-sc", "-user", "bob smith", "-pwd", "pa ss\"word"}));
    const std::string entry = gui[0][5];
    // The minus sign is allowed because the handler prints the tick count as a signed 32-bit
    // number.
    EXPECT_TRUE(std::regex_match(entry, std::regex("LP-?[0-9]+"))) << entry;
    // While the client ran, the entry was there with the profile (written in text mode).
    bool seen = false;
    // The fake client records the entry file it found while running. The flag seen keeps the loop
    // from passing when there is no such record at all.
    for (const Json& record : FakeViewer::Records()) {
        if (record["event"].Str() != "cisco-profile") continue;
        seen = true;
        EXPECT_EQ(record["entry"].Str(), entry);
        // Each line feed of the profile has got a carriage return before it.
        EXPECT_EQ(record["text"].Str(), "[main]\r\nHost=vpn.example\r\n");
        EXPECT_EQ(record["mode"].Str(), "600");  // the entry holds the group password: no other account reads it
    }
    EXPECT_TRUE(seen);
    // Connect deletes the entry file before it returns, so the folder is empty again.
    EXPECT_TRUE(ProfilesLeft(kProgramFiles).empty());
    // The start of the password is enough to look for; the kinds of line captured above include
    // the errors and the details.
    EXPECT_EQ(log.Text().find("pa ss"), std::string::npos);  // never logged
    EXPECT_NE(log.Text().find("VPN search string: 'Connection Entry: " + entry + "'"), std::string::npos);

    handler->Disconnect(&m_launchLock);
    EXPECT_EQ(Events().back(), "disconnect");
    handler->Disconnect(&m_launchLock);  // a second disconnect has no tunnel to close
    // The first Disconnect cleared the handler's generation, so the second returns before it runs
    // anything.
    EXPECT_EQ(Count(Events(), "disconnect"), 1u);
}

// Each row sets what the two fakes do and whether Connect must report a tunnel. An empty text
// leaves that fake at its default.
TEST_F(CiscoTest, TheTunnelIsUpOnlyWhenTheEntryIsSeenConnected) {
    Install(kProgramFiles);
    struct Case {
        const char* gui;
        const char* stat;
        const char* lifetime;
        bool up;
    } cases[] = {
        {"connect", "", "", true},              // the client ended first: one last "stat" tells
        {"connect-wait", "", "2000", true},     // the status thread saw it while the client ran
        {"unconnected", "", "", false},
        {"fail", "", "", false},
        {"stay", "", "", false},                // never connected: the client is ended after 33 s
        {"connect-wait", "fail", "", false},    // "stat" fails: the client is ended
    };
    int n = 0;
    for (const Case& c : cases) {
        kes::test::ScopedEnv gui{"KES_FAKE_CISCO_GUI", c.gui};
        kes::test::ScopedEnv stat{"KES_FAKE_CISCO_STAT", c.stat};
        kes::test::ScopedEnv lifetime{"KES_FAKE_VIEWER_LIFETIME_MS", c.lifetime};
        // Every case has a profile of its own, "Host=case0", "Host=case1" and so on, so that none
        // can join a tunnel left by another. The single digit is enough for ten cases.
        const std::u16string profile = u"[main]\nHost=case" + std::u16string(1, static_cast<char16_t>(u'0' + n++));
        auto handler = Ready();
        EXPECT_EQ(handler->Connect(Vpn(profile.c_str()), &m_launchLock), c.up) << c.gui << " " << c.stat;
        // A failed connection leaves the error flag at 1, whichever of the two threads set it.
        EXPECT_EQ(handler->GetLastError(), c.up ? 0 : 1) << c.gui;
        EXPECT_FALSE(handler->WaitForExit(0));  // the client was waited for and is forgotten
        EXPECT_TRUE(ProfilesLeft(kProgramFiles).empty());
        // Takes the count back to 0, so the next case starts without a tunnel.
        if (c.up) handler->Disconnect(&m_launchLock);
    }
}

TEST_F(CiscoTest, OneTunnelIsSharedByTheSameProfileAndReplacedByAnother) {
    Install(kProgramFiles);
    auto first = Ready();
    auto second = Ready();
    auto other = Ready();
    // The use count goes to 1 here and to 2 with the next line, which also shows that a null
    // launch lock is accepted. The second handler's Disconnect takes it back to 1.
    ASSERT_TRUE(first->Connect(Vpn(u"[main]\nHost=shared\n"), &m_launchLock));
    ASSERT_TRUE(second->Connect(Vpn(u"[main]\nHost=shared\n"), nullptr));
    EXPECT_EQ(Count(Events(), "gui"), 1u);  // joined without a start
    second->Disconnect(&m_launchLock);
    EXPECT_EQ(Count(Events(), "disconnect"), 0u);  // the first still uses it

    // Marks how many events there were, so that only those caused by the replacement are looked at
    // below.
    const std::size_t before = Events().size();
    ASSERT_TRUE(other->Connect(Vpn(u"[main]\nHost=other\n"), &m_launchLock));
    std::vector<std::string> events = Events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    // At least two, not exactly two, because the "stat" runs of the new connection follow them.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], "disconnect");  // the old tunnel closed first
    EXPECT_EQ(events[1], "gui");

    first->Disconnect(&m_launchLock);  // its tunnel was replaced: the new one stays
    // Still the one from the replacement: the first handler holds the old generation, so its
    // Disconnect neither lowers the new tunnel's count nor runs the program.
    EXPECT_EQ(Count(Events(), "disconnect"), 1u);
    other->Disconnect(&m_launchLock);
    // The second closing is that of the replacing tunnel, whose only user has now left.
    EXPECT_EQ(Count(Events(), "disconnect"), 2u);
    EXPECT_EQ(Events().back(), "disconnect");
}

TEST_F(CiscoTest, AHandlerDestroyedWhileItsStatusThreadRunsStopsIt) {
    Install(kProgramFiles);
    // With the fixture's scale of 100 the first wait of 3000 ms would last about 30 ms and could
    // be over before the handler is destroyed.
    kes::test::ScopedEnv realTime{"KESTROVA_TIME_SCALE", "1"};
    auto handler = Ready();
    handler->StartStatusMonitor();  // now in its first 3000 ms wait
    std::atomic<bool> gone{false};
    // Destroyed on a thread of its own, so that this one can measure how long the destructor
    // takes.
    std::thread owner([&] {
        handler.reset();
        gone = true;
    });
    // The limit of 2000 ms is shorter than the 3000 ms wait, so the test passes only when the
    // event wakes the thread and not when the wait runs out.
    EXPECT_TRUE(kes::test::WaitUntil([&] { return gone.load(); }, std::chrono::milliseconds(2000)));
    owner.join();
    // A thread stopped in its first wait returns before its first "stat".
    EXPECT_TRUE(Runs("vpnclient.exe").empty());  // it never asked
}

TEST_F(CiscoTest, OnlyTheCiscoTypeHasAHandler) {
    EXPECT_NE(KSCreateVPNHandler(1), nullptr);
    EXPECT_NE(dynamic_cast<CKSCiscoHandler*>(KSCreateVPNHandler(1).get()), nullptr);
    // For each of these the factory returns null instead of a handler that does nothing.
    for (std::int32_t type : {0, 2, -1}) EXPECT_EQ(KSCreateVPNHandler(type), nullptr) << type;
    // An empty profile starts nothing.
    Install(kProgramFiles);
    auto handler = Ready();
    // The client is installed and found, so the false comes from the empty profile. Connect
    // returns before it writes an entry or starts the status thread.
    EXPECT_FALSE(handler->Connect(Vpn(u""), &m_launchLock));
    EXPECT_TRUE(Runs("vpngui.exe").empty());
}

}  // namespace

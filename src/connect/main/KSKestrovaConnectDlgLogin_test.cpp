// The login flow against the stub broker with the scripted logon dialogs (and the stand-in
// logon where a real "Quillane.login" is wanted): the login type, the login job, the kinds of
// login result, the user policy with its USB port, and the session operations.
#include "connect/main/KSKestrovaConnectDlg_test.h"

#include "connect/dialogs/KSStandInDialogs.h"
#include "connect/main/KSKestrovaConnectDlgLogin.h"
#include "platform/file/Path.h"
#include "platform/service/Service.h"
#include "platform/text/Text.h"
#include "shared/broker/calls/BrokerCallTest.h"
#include "shared/devices/USBManager.h"
#include "shared/foundation/KSAutoLock.h"
#include "support/BrokerStub.h"
#include "support/UsbRedirector.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace win;

namespace {

// The limit given to waits on work that the task queue does on its own thread. A login that has
// not finished by then fails the expectation instead of hanging the run.
constexpr auto kBound = std::chrono::seconds(60);

// Null becomes an empty string, so an unset name or session shows up as a failed comparison and
// not as a read through null.
std::string Narrow(const WCHAR* text) { return text ? Utf16ToUtf8(text) : std::string(); }

// The stub broker runs for the whole test, but the application and the dialog exist only once the
// test calls Start. Tests prepare scripted logon answers before the call that will use them, and
// may replace the broker's scenario after Start.
class LoginFlow : public kes::test::MainDialogTest {
protected:
    // The stub comes up before there is an application to aim at it. A fatal failure here makes
    // the test framework skip the test body but still run TearDown, which therefore has to cope
    // with a half-made fixture.
    void SetUp() override {
        kes::test::MainDialogTest::SetUp();
        std::string error;
        ASSERT_TRUE(m_stub.Start(Options(), &error)) << error;
        kes::test::InstallStubSecrets(m_stub);
    }
    void TearDown() override {
        // The queue is stopped before the list is emptied, because login jobs add to that list and
        // work on its contexts. Both pointers are tested because a test that never got as far as
        // Start has neither.
        if (m_app) m_app->m_taskQueue.Stop();
        if (m_dialog) m_dialog->m_userContexts.RemoveAll();
        // Stopped while the test's root is still there: a service left running would hold the
        // test's output open.
        if (m_usb) kes::test::StopUsbRedirectorService();
        // The stub goes last, so it outlives the application and the dialog that were aimed at it.
        kes::test::MainDialogTest::TearDown();
        m_stub.Stop();
    }
    // Called from SetUp and not from a constructor, so an override in a derived fixture takes
    // effect.
    virtual kes::test::BrokerStubOptions Options() const {
        kes::test::BrokerStubOptions options;
        options.scenario = Scenario("");
        return options;
    }
    // The argument is pasted into the "methods" object right after the policy reply, so it must be
    // empty or start with a comma, as in `, "Quillane.login": [...]`. The policy reply is thus
    // part of each scenario, including those set after Start. A method's value is a list of
    // replies.
    static std::string Scenario(const std::string& methods) {
        return R"({"methods": {"Quillane.get_policy": [{"result": {"ERROR": 0, "VERSION": "9.1.0.12"}}])" + methods +
               "}}";
    }
    // The application aimed at the stub with its task queue running, and the dialog made; its
    // start-up reads the policy and asks for no login.
    CKSKestrovaConnectDlg& Start() {
        MakeApp(u"-np");
        // Must come before the dialog is made, since its start-up already asks the broker for the
        // policy.
        kes::test::AimAtStub(m_app->m_communicator, m_stub);
        m_app->m_taskQueue.Start();
        CKSKestrovaConnectDlg& dialog = MakeDialog();
        EXPECT_TRUE(dialog.m_generalPolicy.m_valid) << Log();
        return dialog;
    }
    // Counts over what the stub has recorded up to now, start-up included, so a job still running
    // on the queue may add to it later.
    int Requests(const std::string& method) const {
        int n = 0;
        for (const auto& r : m_stub.Requests())
            if (r["method"].Str() == method) ++n;
        return n;
    }
    // A user with a session in the dialog's list; the list keeps the only reference.
    CKSUserContext* User(const char16_t* name, const char16_t* session, std::uint32_t policy = 0) {
        // The returned pointer is borrowed and lives only as long as the list entry. A test that
        // goes on using the context after it may have left the list takes its own reference first.
        auto* context = new CKSUserContext(name, u"CORP", u"");
        context->m_sessionId = session;
        // Marking the policy valid lets GetUserPolicy work from these flags without a request to
        // the broker, which the USB test checks.
        context->m_userPolicy.m_valid = true;
        context->m_userPolicy.m_flags = policy;
        context->SetLoginState(CKSUserContext::LOGIN_DONE);
        m_dialog->m_userContexts.Add(context);
        context->Release();
        return context;
    }
    // An accepted logon. Tests change single fields for other outcomes, such as modalResult to
    // IDCANCEL for a cancel.
    static kes::test::LogonAnswer Answer(const char16_t* session, const char16_t* user = u"bob") {
        kes::test::LogonAnswer answer;
        answer.silentLogin = true;
        answer.modalResult = IDOK;
        answer.sessionId = session;
        answer.userName = user;
        answer.domain = u"CORP";
        answer.password = u"Secret-1";
        return answer;
    }
    kes::test::BrokerStub m_stub;
    // Set once the redirector's service has been installed; tells TearDown to stop it.
    bool m_usb = false;
};

// The rows show which rule goes first. ALLOW_USERID_LOGIN gives 2 only while the reader is
// monitored, otherwise the password prompt, 5. Card and prompt both required give 0, yet adding
// the user ID flag with a monitored reader turns that into 2. A required card alone gives 3, while
// a merely allowed card falls back to 5.
TEST_F(LoginFlow, TheLoginTypeFollowsThePolicyAndTheProximityReader) {
    CKSKestrovaConnectDlg& dialog = Start();
    using P = CKSGeneralPolicy;
    const struct {
        std::uint32_t flags;
        bool proximity;
        int type;
    } cases[] = {
        {P::ALLOW_USERID_LOGIN, true, 2},
        {P::ALLOW_USERID_LOGIN, false, 5},
        {P::REQUIRE_SC_LOGIN | P::REQUIRE_PROMPT_LOGIN, false, 0},
        {P::REQUIRE_SC_LOGIN | P::REQUIRE_PROMPT_LOGIN | P::ALLOW_USERID_LOGIN, true, 2},
        {P::ALLOW_TOKEN_LOGIN | P::REQUIRE_PROMPT_LOGIN, false, 5},
        {P::ALLOW_SC_LOGIN | P::ALLOW_PROMPT_LOGIN, false, 5},  // no card module or reader here
        {P::REQUIRE_SC_LOGIN, false, 3},
        {P::ALLOW_TOKEN_LOGIN | P::ALLOW_SC_LOGIN, false, 5},
        {0, false, 5},
        {P::ALLOW_SC_LOGIN, false, 5},
    };
    kes::test::ScriptedRFIdeasManager* reader = m_dialogs->RFIdeas();
    ASSERT_NE(reader, nullptr);
    // The reader stays present and initialized for the whole table; only monitoring is switched on
    // and off, so that alone is what "proximity" means in a row.
    reader->SetReaderPresent(true);
    ASSERT_TRUE(reader->Initialize());
    for (const auto& c : cases) {
        if (c.proximity)
            ASSERT_TRUE(reader->StartMonitor(0));
        else
            reader->StopMonitor();
        dialog.m_generalPolicy.m_flags = c.flags;
        EXPECT_EQ(dialog.GetLoginType(), c.type) << std::hex << c.flags << " proximity " << c.proximity;
    }
    reader->StopMonitor();
}

// References are counted through the whole test: the new context has one, the test adds its own,
// and each Login call is handed one. The refused request and the finished job both give theirs
// back, so after RemoveAll only the test's is left and the last Release returns 0.
TEST_F(LoginFlow, ASecondRequestWhileTheFirstIsUnderWayIsRefused) {
    CKSKestrovaConnectDlg& dialog = Start();
    // Queued before Login, because the job asks for the logon on the queue's thread and may get
    // there at once.
    m_dialogs->AnswerLogon(Answer(u"S1"));
    auto* context = new CKSUserContext(u"bob", u"CORP", u"Secret-1");
    context->AddRef();  // the test's own
    dialog.m_silentReloginMode = 2;
    {
        // Held, so that the job cannot finish before the second request.
        CKSAutoLock hold(context->GetLock());
        dialog.Login(context);
        context->AddRef();
        dialog.Login(context);
    }
    EXPECT_EQ(Count("Attempt to login user(bob), while login in progress"), 1) << Log();
    // The lock has to be released by the end of the block above; a job still waiting for it would
    // never reach LOGIN_DONE.
    EXPECT_TRUE(kes::test::WaitUntil([&] { return context->GetLoginState() == CKSUserContext::LOGIN_DONE; }, kBound));
    EXPECT_EQ(m_dialogs->Calls("logon").size(), 1u);
    // FindBySession hands out a reference of its own, which is why the result is released below.
    // Without that the count at the end would be one too high.
    CKSUserContext* stored = dialog.m_userContexts.FindBySession(u"S1");
    ASSERT_NE(stored, nullptr);
    stored->Release();
    EXPECT_EQ(dialog.m_silentReloginMode.load(), 0);
    // The job gave back its reference: the list's and the test's remain.
    dialog.m_userContexts.RemoveAll();
    EXPECT_EQ(context->Release(), 0);
}

// Checks that a refused job undoes what Login had set up: the state returns to LOGIN_DONE and the
// reference is given back. A context left as in progress would have its next login turned away, as
// in the test before.
TEST_F(LoginFlow, AJobTheQueueRefusesLeavesTheContextForALaterLogin) {
    CKSKestrovaConnectDlg& dialog = Start();
    m_app->m_taskQueue.RefuseJobs();
    auto* context = new CKSUserContext(u"bob", u"CORP", u"");
    context->AddRef();
    dialog.Login(context);
    EXPECT_EQ(Count("Failed to start login thread, error -4"), 1) << Log();
    EXPECT_EQ(context->GetLoginState(), CKSUserContext::LOGIN_DONE);
    EXPECT_TRUE(m_dialogs->Calls("logon").empty());
    m_app->m_taskQueue.AcceptJobs();
    m_dialogs->AnswerLogon(Answer(u"S6"));
    dialog.Login(context);  // the handed-over reference was given back: this one is the test's
    // The state is already LOGIN_DONE from the refused attempt, so waiting for the state alone
    // could succeed before the new job has begun. The recorded logon shows that it did.
    EXPECT_TRUE(kes::test::WaitUntil([&] { return m_dialogs->Calls("logon").size() == 1; }, kBound));
    EXPECT_TRUE(kes::test::WaitUntil([&] { return context->GetLoginState() == CKSUserContext::LOGIN_DONE; }, kBound));
}

TEST_F(LoginFlow, WithoutAnUnlockedXyLocBadgeANewLogonIsTheSwitchUserCommand) {
    CKSKestrovaConnectDlg& dialog = Start();
    dialog.PromptForLogon(nullptr);
    MSG taken{};
    ASSERT_TRUE(TakeMessage(dialog.m_hWnd, WM_COMMAND, taken));
    EXPECT_EQ(taken.wParam, CKSKestrovaConnectDlg::kCommandSwitchUser);
    // The two ways exclude each other: with the switch user command posted, no login request may
    // be waiting as well.
    EXPECT_FALSE(TakeMessage(dialog.m_hWnd, CKSKestrovaConnectDlg::WM_KS_LOGIN_REQUEST, taken));
}

TEST_F(LoginFlow, ASilentReloginLogsInAtTheBrokerWithoutAWindow) {
    CKSKestrovaConnectDlg& dialog = Start();
    ASSERT_TRUE(m_stub.SetScenario(Scenario(R"(, "Quillane.login": [{"result": {"ERROR": 0, "SESSION_ID": "S-77", "USER_ID": "u7"}}])")));
    // Replaces the scripted dialogs, whose answers carry a made-up session, so that the login
    // really goes to the broker and the session S-77 comes from its reply.
    CKSStandInDialogs standIn(m_app->m_communicator);
    IKSClientDialogs* previous = KSSetClientDialogs(&standIn);
    dialog.m_generalPolicy.m_flags = 0;  // type 5: the password prompt
    dialog.m_silentReloginMode = 2;
    auto* context = new CKSUserContext(u"bob", u"CORP", u"Secret-1");
    const int result = dialog.RunLogonDialog(context);
    dialog.m_silentReloginMode = 0;
    // Restored before the checks, since standIn is a local: a failed ASSERT leaves the function
    // early, and the global pointer would then refer to a destroyed object.
    KSSetClientDialogs(previous);
    // A first session of the context is a new session of its user.
    EXPECT_EQ(result, CKSKestrovaConnectDlg::kNewSession) << Log();
    EXPECT_EQ(Requests("Quillane.login"), 1);
    CKSUserContext* stored = dialog.m_userContexts.FindBySession(u"S-77");
    ASSERT_NE(stored, nullptr) << Log();
    // The session is written into the context that was passed in, and that same object enters the
    // list, not a copy.
    EXPECT_EQ(stored, context);
    stored->Release();
    context->Release();
    EXPECT_EQ(dialog.m_loginMode.load(), 1);
    // The password travels through the whole login, so the log is searched for it.
    EXPECT_FALSE(Log().find("Secret-1") != std::string::npos);
}

// Each row starts from bob with session S1 in the list. A new session S2 for bob is kNewSession,
// an answer naming alice is kSwitchedUser, and login mode 3 with S1 returned is kUnlocked. The
// cancelled row carries S9 in its answer, yet the context must keep S1.
TEST_F(LoginFlow, TheResultTellsANewSessionAnotherUserAnUnlockAndACancel) {
    CKSKestrovaConnectDlg& dialog = Start();
    const struct {
        const char* what;
        const char16_t* user;          // the context's user; "bob" has session S1 in the list
        std::int32_t loginMode;
        bool cancelled;
        const char16_t* newSession;
        const char16_t* answeredUser;
        int result;
        const char* sessionAfter;
    } cases[] = {
        {"same user, new session", u"bob", 1, false, u"S2", u"bob", CKSKestrovaConnectDlg::kNewSession, "S2"},
        {"another user", u"bob", 1, false, u"S3", u"alice", CKSKestrovaConnectDlg::kSwitchedUser, "S3"},
        {"unlock", u"bob", 3, false, u"S1", u"bob", CKSKestrovaConnectDlg::kUnlocked, "S1"},
        {"cancelled", u"bob", 1, true, u"S9", u"bob", CKSKestrovaConnectDlg::kNotLoggedIn, "S1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dialog.m_userContexts.RemoveAll();
        CKSUserContext* context = User(u"bob", u"S1");
        // The test reads the context after the logon has worked on the list, so it holds a
        // reference of its own.
        context->AddRef();
        dialog.m_loginMode = c.loginMode;
        kes::test::LogonAnswer answer = Answer(c.newSession, c.answeredUser);
        answer.silentLogin = false;
        answer.modalResult = c.cancelled ? IDCANCEL : IDOK;
        m_dialogs->AnswerLogon(answer);
        EXPECT_EQ(dialog.RunLogonDialog(context), c.result);
        EXPECT_EQ(Narrow(context->m_sessionId), c.sessionAfter);
        EXPECT_EQ(dialog.m_userContexts.GetCount(), 1);  // the context itself, whoever it names now
        // A completed login sets the mode to 1, as the unlock row shows going from 3 to 1; a
        // cancel leaves the mode as it was.
        EXPECT_EQ(dialog.m_loginMode.load(), c.cancelled ? c.loginMode : 1);
        context->Release();
    }
    // Another user while several users may log in keeps the new login a login of its own.
    dialog.m_userContexts.RemoveAll();
    dialog.m_generalPolicy.m_flags |= CKSGeneralPolicy::MULTI_USER_ENABLED;
    dialog.m_loginMode = 0;
    // This context names no user and is not in the list, so with several users allowed carol is
    // neither a new session of bob nor a switch from him, and the result is kLoggedIn.
    auto* fresh = new CKSUserContext();
    m_dialogs->AnswerLogon(Answer(u"S4", u"carol"));
    EXPECT_EQ(dialog.RunLogonDialog(fresh), CKSKestrovaConnectDlg::kLoggedIn);
    fresh->Release();
}

// One RunLogonDialog call goes through three logons. The card logon gets bob and is answered with
// a switch to the password; the password logon gets an empty user and cameFromCard 1. Cancelling
// that leads back to the card logon, still with an empty user but cameFromCard 0, and only
// cancelling there ends the call with kNotLoggedIn.
TEST_F(LoginFlow, TheOverrideSwitchesBetweenCardAndPasswordLogonWithAnEmptyUser) {
    CKSKestrovaConnectDlg& dialog = Start();
    kes::test::ScriptedRFIdeasManager* reader = m_dialogs->RFIdeas();
    reader->SetReaderPresent(true);
    ASSERT_TRUE(reader->Initialize());
    ASSERT_TRUE(reader->StartMonitor(0));
    dialog.m_generalPolicy.m_flags = CKSGeneralPolicy::ALLOW_USERID_LOGIN | CKSGeneralPolicy::ALLOW_USERID_OVERRIDE;
    kes::test::LogonAnswer toPassword;
    toPassword.switchToPassword = true;
    // The answers are used up in the order they are queued, one for each logon shown.
    m_dialogs->AnswerLogon(toPassword);             // the card logon: the user asks for the password
    m_dialogs->AnswerLogon(kes::test::LogonAnswer());  // the password logon: cancelled
    m_dialogs->AnswerLogon(kes::test::LogonAnswer());  // the card logon again: cancelled
    auto* context = new CKSUserContext(u"bob", u"CORP", u"");
    EXPECT_EQ(dialog.RunLogonDialog(context), CKSKestrovaConnectDlg::kNotLoggedIn);
    const auto logons = m_dialogs->Calls("logon");
    ASSERT_EQ(logons.size(), 3u);
    EXPECT_EQ(logons[0].given.at("userName"), "bob");
    EXPECT_EQ(logons[1].given.at("userName"), "");
    EXPECT_EQ(logons[1].given.at("cameFromCard"), "1");
    EXPECT_EQ(logons[2].given.at("userName"), "");
    EXPECT_EQ(logons[2].given.at("cameFromCard"), "0");
    EXPECT_EQ(Count("Combined login sc and pwd only"), 2);
    EXPECT_EQ(Count("Prompt login"), 1);
    EXPECT_EQ(dialog.m_userContexts.GetCount(), 0);
    context->Release();
    reader->StopMonitor();
}

TEST_F(LoginFlow, ALogonAlreadyShownIsLeftAloneUnlessSignOnCredentialsCome) {
    CKSKestrovaConnectDlg& dialog = Start();
    // Set by hand to stand for a logon on screen. LoginInternal then returns true without showing
    // one, so true does not mean that somebody logged in.
    m_app->m_bLoginOpen = true;
    auto* context = new CKSUserContext(u"bob", u"CORP", u"");
    EXPECT_TRUE(dialog.LoginInternal(context));
    EXPECT_EQ(Count("Already displaying logon, skipping"), 1) << Log();
    EXPECT_TRUE(m_dialogs->Calls("logon").empty());

    // With this flag the open logon gives way to a new one. Both flags must be cleared afterwards,
    // or the next login would be skipped or would close a logon without cause.
    dialog.m_bSignOn = true;
    m_dialogs->AnswerLogon(Answer(u"S5"));
    dialog.LoginInternal(context);
    EXPECT_EQ(Count("Already displaying logon, closing"), 1) << Log();
    EXPECT_EQ(m_dialogs->Calls("logon").size(), 1u);
    EXPECT_FALSE(dialog.m_bSignOn.load());
    EXPECT_FALSE(m_app->m_bLoginOpen.load());
    EXPECT_EQ(Narrow(context->m_sessionId), "S5");
    context->Release();
}

TEST_F(LoginFlow, AUsbUserStartsTheRedirectorAndItsPortMovesTheFirewallException) {
    // The redirector and its service are put in place before Start, because the dialog made there
    // brings the USB manager whose IsInstalled is checked below.
    kes::test::InstallUsbRedirector();
    kes::test::InstallUsbRedirectorService();
    m_usb = true;
    CKSKestrovaConnectDlg& dialog = Start();
    ASSERT_NE(dialog.m_pUSBManager, nullptr);
    ASSERT_TRUE(dialog.m_pUSBManager->IsInstalled());
    // Reads the file anew at each call, so every check sees the rules as they are after the latest
    // port change.
    auto rules = [this] {
        std::ifstream in(RootPath() + "/firewall/rules", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    CKSUserContext* context = User(u"bob", u"S1", CKSUserPolicy::USB_ENABLED);
    dialog.m_generalPolicy.m_usbPort = 20020;
    EXPECT_TRUE(dialog.GetUserPolicy(context, false));
    EXPECT_TRUE(dialog.m_pUSBManager->IsInitialized()) << Log();
    EXPECT_EQ(dialog.m_pUSBManager->GetPort(), 20020);
    EXPECT_NE(rules().find("20020"), std::string::npos) << rules();
    EXPECT_NE(rules().find("Kestrova USB Port"), std::string::npos) << rules();

    // Only the general policy's port changes here. The next GetUserPolicy has to notice that the
    // running manager still uses 20020 and take it to 20021, together with the firewall rule.
    dialog.m_generalPolicy.m_usbPort = 20021;
    EXPECT_TRUE(dialog.GetUserPolicy(context, false));
    EXPECT_EQ(dialog.m_pUSBManager->GetPort(), 20021);
    EXPECT_NE(rules().find("20021"), std::string::npos) << rules();
    EXPECT_EQ(Requests("Quillane.get_user_policy"), 0);  // the login reply had brought it
    dialog.m_userContexts.RemoveAll();
    dialog.m_pUSBManager->Uninitialize();
}

// ValidateSession only reports: it returns false and posts a message, while the session stays in
// the list. Removal is left to InvalidateSession, so the count is still 2 after the broker's
// refusal and the unknown session "nope".
TEST_F(LoginFlow, SessionsEndByTheBrokerOrByNameAndTheTrayFollows) {
    CKSKestrovaConnectDlg& dialog = Start();
    User(u"bob", u"S1");
    User(u"alice", u"S2");
    ASSERT_TRUE(m_stub.SetScenario(Scenario(R"(, "Quillane.validate_session": [{"result": {"ERROR": 1, "ERROR_TEXT": "Session expired"}}])")));
    EXPECT_FALSE(dialog.ValidateSession(u"S2", nullptr));
    MSG taken{};
    ASSERT_TRUE(TakeMessage(dialog.m_hWnd, CKSKestrovaConnectDlg::WM_KS_INVALID_SESSION, taken));
    // The message carries a reference in lParam that belongs to whoever takes it, so the test
    // releases it in place of the dialog's handler.
    auto* expired = reinterpret_cast<CKSUserContext*>(taken.lParam);
    ASSERT_NE(expired, nullptr);
    EXPECT_EQ(Narrow(expired->m_userName), "alice");
    expired->Release();

    dialog.InvalidateSession(u"nope");
    EXPECT_EQ(Count("Failed to invalidating session(nope), unable to find user context"), 1) << Log();
    EXPECT_EQ(dialog.m_userContexts.GetCount(), 2);

    dialog.InvalidateSession(u"S2");
    EXPECT_EQ(dialog.m_userContexts.GetCount(), 1);
    UINT item = 0;
    BOOL byPosition = TRUE;
    dialog.m_trayIcon.GetMenuDefaultItem(item, byPosition);
    // Bob is still logged in, yet with alice's session gone the tray's default entry is the switch
    // user command.
    EXPECT_EQ(item, CKSKestrovaConnectDlg::kCommandSwitchUser);

    dialog.InvalidateAllSessions();
    EXPECT_EQ(dialog.m_userContexts.GetCount(), 0);
}

// The two policy replies are used in turn. The first only asks for a notification, so one event is
// sent and both users stay; the second ends the session, so bob leaves the list. Two policy
// requests in all show that the policy is asked for again at each removal, even though the context
// already holds a valid one.
TEST_F(LoginFlow, ARemovedCardAppliesTheUsersRemovalPolicy) {
    CKSKestrovaConnectDlg& dialog = Start();
    ASSERT_TRUE(m_stub.SetScenario(Scenario(
        R"(, "Quillane.get_user_policy": [{"result": {"ERROR": 0, "SC_REMOVE_TERM_SESSION": false, "SC_REMOVE_NOTIFY_CB": true}},)"
        R"( {"result": {"ERROR": 0, "SC_REMOVE_TERM_SESSION": true}}])")));
    CKSUserContext* card = User(u"bob", u"S1");
    // This mark is what picks bob for the removal; alice lacks it and must still be there at the
    // end.
    card->m_usedSmartCard = true;
    User(u"alice", u"S2");  // logged in with a password: untouched

    CKSKestrovaConnectDlg::_SmartCardRemoved(&dialog);
    const auto events = [this] {
        std::vector<kes::test::Json> found;
        for (const auto& r : m_stub.Requests())
            if (r["method"].Str() == "Server.EventNotification") found.push_back(r);
        return found;
    };
    ASSERT_EQ(events().size(), 1u);
    std::string sent = kes::test::RequestRaw(events()[0]);
    // Line breaks are taken out first, so the searches below match a name and its value even if
    // the request puts them on separate lines.
    std::erase_if(sent, [](char c) { return c == '\r' || c == '\n'; });
    EXPECT_NE(sent.find("<name>EVENT_TYPE</name><value><string>SC_REMOVED</string>"), std::string::npos) << sent;
    EXPECT_NE(sent.find("<name>SESSION_ID</name><value><string>S1</string>"), std::string::npos) << sent;
    EXPECT_EQ(dialog.m_userContexts.GetCount(), 2);

    CKSKestrovaConnectDlg::_SmartCardRemoved(&dialog);
    EXPECT_EQ(dialog.m_userContexts.GetCount(), 1);
    CKSUserContext* left = dialog.m_userContexts.FindBySession(u"S2");
    EXPECT_NE(left, nullptr);
    if (left) left->Release();
    EXPECT_EQ(Requests("Quillane.get_user_policy"), 2);
}

// Needs only a temporary root for the service definitions, so neither a stub broker nor a dialog
// is started.
class LoginHelpers : public kes::test::TempRoot {};

TEST_F(LoginHelpers, ServiceChecksAnswerByTheServicesDefinitionAndState) {
    EXPECT_FALSE(IsService(u"MpsSvc"));
    // A missing service is in no state, so the answer is false and not an error. Once defined but
    // not started, the same service counts as SERVICE_STOPPED.
    EXPECT_FALSE(CheckService(u"MpsSvc", SERVICE_RUNNING));
    test::ServiceDefinition firewall;
    firewall.name = u"MpsSvc";
    firewall.imagePath = u"C:\\Windows\\System32\\svchost.exe -k LocalServiceNoNetwork";
    ASSERT_TRUE(test::DefineService(firewall));
    EXPECT_TRUE(IsService(u"MpsSvc"));
    EXPECT_TRUE(CheckService(u"MpsSvc", SERVICE_STOPPED));
    EXPECT_FALSE(CheckService(u"MpsSvc", SERVICE_RUNNING));
}

}  // namespace

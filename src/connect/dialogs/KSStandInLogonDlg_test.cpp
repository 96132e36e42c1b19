// The stand-in logon against the test broker: what "Quillane.login" carries, what the dialog
// keeps of the reply and of a refusal, and its prompt run modally on a pool thread.
#include "connect/dialogs/KSStandInDialogs.h"

#include "connect/dialogs/KSStandInLogonDlg.h"
#include "platform/process/Process.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/StdControls.h"

#include "platform/ui/ModalTest.h"
#include "platform/ui/Window.h"
#include "shared/broker/calls/BrokerCallTest.h"
#include "shared/foundation/KSThreadPool.h"
#include "shared/gui/KSMessageBox.h"
#include "support/BrokerStub.h"
#include "support/CapturedLog.h"
#include "support/HeadlessWindows.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <memory>

namespace {

using namespace win;
using kes::test::Json;
using kes::test::RequestMember;

constexpr DWORD kModalBound = 60000;  // the first window of a process loads its fonts

// Gives each test a running broker stub, a communicator aimed at it and a set of dialog makers
// over that communicator.
class StandInLogon : public kes::test::HeadlessWindows {
protected:
    // The stub has to run before the communicator is aimed at it, and the makers come last because
    // they keep a reference to the communicator.
    void SetUp() override {
        HeadlessWindows::SetUp();
        std::string error;
        ASSERT_TRUE(m_stub.Start({}, &error)) << error;
        kes::test::InstallStubSecrets(m_stub);
        m_communicator = std::make_unique<CKSBrokerCommunicator>(nullptr, false, false);
        kes::test::AimAtStub(*m_communicator, m_stub);
        m_dialogs = std::make_unique<CKSStandInDialogs>(*m_communicator);
    }
    // Undoes SetUp in reverse: the makers go before the communicator they refer to, and the stub
    // stops when nobody can call it any more.
    void TearDown() override {
        m_dialogs.reset();
        m_communicator.reset();
        m_stub.Stop();
        HeadlessWindows::TearDown();
    }
    // Puts the reply into the list of answers for the login method. The text must be a complete
    // JSON object, since it is pasted in unchanged.
    void Reply(const std::string& reply) {
        ASSERT_TRUE(m_stub.SetScenario(R"({"methods": {"Quillane.login": [)" + reply + "]}}"));
    }
    // Type 5 has no case in CreateLogonDialog, so the default yields a CKSPromptLoginDlg. The
    // tests below address its controls with the ids of CKSStandInLogonDlg, so the two have to
    // agree on them.
    std::unique_ptr<IKSLogonDialog> Logon(std::int32_t loginType = 5) {
        return m_dialogs->CreateLogonDialog(loginType, IKSLogonDialog::MODE_NEW_LOGIN, nullptr, nullptr, nullptr);
    }
    // Filters the stub's requests down to logins, in the order they are listed, so that other
    // calls do not disturb the counts.
    std::vector<Json> Logins() {
        std::vector<Json> logins;
        for (const Json& request : m_stub.Requests())
            if (request["method"].Str() == "Quillane.login") logins.push_back(request);
        return logins;
    }

    kes::test::BrokerStub m_stub;
    std::unique_ptr<CKSBrokerCommunicator> m_communicator;
    std::unique_ptr<CKSStandInDialogs> m_dialogs;
};

// The user name differs from the "alice" the tests send, so a result of "alice.b" can only come
// from the reply.
constexpr const char* kAccepted = R"({"result": {"ERROR": 0, "SESSION_ID": "S-42", "USER_ID": "U-7",
    "USERNAME": "alice.b", "INVITATION_COUNT": 3, "ALLOW_INVITATIONS": true, "USB_ENABLED": true}})";
constexpr const char* kRefused = R"({"result": {"ERROR": 2, "ERROR_TEXT": "Invalid user name or password"}})";

// Follows one password from the setter to the broker: it must arrive readable after decryption
// there, yet show up neither in the raw request nor in the log.
TEST_F(StandInLogon, PasswordLoginSendsItOnlyEncryptedAndKeepsTheReply) {
    Reply(kAccepted);
    kes::test::CapturedLog log;
    auto logon = Logon();
    logon->SetUserName(u"CORP\\alice");
    logon->SetPassword(u"Pässwörd1");
    ASSERT_TRUE(logon->Login(nullptr, true)) << logon->GetResult().m_errorText.ToStdString();

    const auto logins = Logins();
    ASSERT_EQ(logins.size(), 1u);
    const Json& request = logins[0];
    // "CORP\alice" has been split, so user and domain travel as separate members.
    EXPECT_EQ(RequestMember(request, "USERNAME")["value"].Str(), "alice");
    EXPECT_EQ(RequestMember(request, "DOMAIN")["value"].Str(), "CORP");
    EXPECT_EQ(RequestMember(request, "CLIENT")["value"].Str(), "KSC");
    EXPECT_TRUE(RequestMember(request, "PASSWORD").IsNull());
    const Json& secure = request["passwords"]["SECURE_PASSWORD"];
    EXPECT_TRUE(secure["valid"].Bool()) << secure["error"].Str();
    // The stub gives the decrypted text as UTF-8: ä is the bytes C3 A4 and ö is C3 B6. Letters
    // outside ASCII show that the encoding survives the trip.
    EXPECT_EQ(secure["text"].Str(), "P\xC3\xA4ssw\xC3\xB6rd1");
    // The start of the password is enough to find it, and a hit anywhere in the request would fail
    // the test.
    EXPECT_EQ(kes::test::RequestRaw(request).find("P\xC3\xA4ssw"), std::string::npos);

    const KSLOGONRESULT& result = logon->GetResult();
    EXPECT_EQ(result.m_sessionId, u"S-42");
    EXPECT_EQ(result.m_userId, u"U-7");
    EXPECT_EQ(result.m_userName, u"alice.b");
    // The reply carries no domain, so the one split from the user name must remain.
    EXPECT_EQ(result.m_domain, u"CORP");
    EXPECT_EQ(result.m_invitationCount, 3);
    EXPECT_TRUE(result.m_userPolicy.m_valid);
    EXPECT_TRUE(result.m_userPolicy.IsSet(CKSUserPolicy::USB_ENABLED));
    EXPECT_TRUE(result.m_userPolicy.IsSet(CKSUserPolicy::ALLOW_INVITATIONS));
    EXPECT_EQ(result.m_errorCode, 0);
    EXPECT_EQ(log.Text().find("P\xC3\xA4ssw"), std::string::npos);
}

TEST_F(StandInLogon, RefusalKeepsNothingAndAnswersTheBrokersError) {
    Reply(kRefused);
    auto logon = Logon();
    logon->SetUserName(u"alice@CORP");
    logon->SetPassword(u"wrong");
    EXPECT_FALSE(logon->Login(nullptr, true));  // quiet: no box
    const KSLOGONRESULT& result = logon->GetResult();
    EXPECT_EQ(result.m_errorCode, 2);
    EXPECT_EQ(result.m_errorText, u"Invalid user name or password");
    // These are taken from a reply only when the login succeeds, so after a refusal they are still
    // as empty as in a new dialog.
    EXPECT_TRUE(result.m_sessionId.IsEmpty());
    EXPECT_TRUE(result.m_userId.IsEmpty());
    EXPECT_FALSE(result.m_userPolicy.m_valid);
    // What the user entered outlives the refusal, already split from "alice@CORP".
    EXPECT_EQ(result.m_userName, u"alice");
    EXPECT_EQ(result.m_domain, u"CORP");
    EXPECT_FALSE(logon->SmartCardLogin());
    EXPECT_EQ(Logins().size(), 1u);  // the card login asked nothing
}

TEST_F(StandInLogon, TemplateFollowsTheLoginType) {
    const std::pair<std::int32_t, UINT> cases[] = {{0, 319}, {1, 319}, {2, 332}, {3, 102}, {4, 319}, {5, 320}, {9, 320}};
    // Makes a new dialog for each type. 5 and 9 stand for the types without a case of their own
    // and share 320.
    for (const auto& [type, id] : cases) EXPECT_EQ(Logon(type)->GetTemplateId(), id) << type;
}

// The prompt runs modally on a worker of the pool, as the login job does.
class PromptOnPool {
public:
    // The pool must be running before the job is queued. The job gets this object's address, so
    // the object has to stay until the worker is done, which the destructor waits for.
    explicit PromptOnPool(IKSLogonDialog& logon) : m_logon(logon) {
        m_pool.Start();
        m_pool.QueueJob(&Run, this);
    }
    // Cancels whatever modal window is open, up to 600 times with a wait of 100 ms, which is about
    // a minute. Once the worker is done the loop ends at once. A second wait covers a worker still
    // on its way out before the pool stops.
    ~PromptOnPool() {
        // A test that failed early must not leave the worker in its modal loop.
        for (int i = 0; i < 600 && !m_done; ++i)
            if (HWND open = win::test::WaitForModal(100)) EndDialog(open, IDCANCEL);
        kes::test::WaitUntil([this] { return m_done.load(); }, std::chrono::seconds(60));
        m_pool.Stop();
    }
    bool Done() const { return m_done; }
    INT_PTR Result() const { return m_result; }

private:
    static DWORD Run(void* argument) {
        auto* self = static_cast<PromptOnPool*>(argument);
        // The result is stored before the done flag, so whoever sees the flag set reads the final
        // answer.
        self->m_result = self->m_logon.DoModal();
        self->m_done = true;
        return 0;
    }
    IKSLogonDialog& m_logon;
    CKSThreadPool m_pool;
    // Starts as -1, which is neither IDOK nor IDCANCEL, so a result read too early cannot pass for
    // an answer.
    std::atomic<INT_PTR> m_result{-1};
    std::atomic<bool> m_done{false};
};

// Runs the whole prompt twice over: the first OK meets the refusal and leaves the prompt open, the
// second meets the acceptance and closes it.
TEST_F(StandInLogon, PromptLogsInOnOkAndStaysAfterARefusal) {
    ASSERT_TRUE(m_stub.SetScenario(std::string(R"({"methods": {"Quillane.login": [)") + kRefused + "," + kAccepted +
                                   "]}}"));
    auto logon = Logon();
    logon->SetUserName(u"alice");
    // Declared after the logon and so destroyed before it: the worker has left DoModal before the
    // dialog object goes.
    PromptOnPool run(*logon);
    HWND prompt = win::test::WaitForModal(kModalBound);
    ASSERT_NE(prompt, nullptr);
    auto facts = win::test::ReadModal(prompt);
    ASSERT_TRUE(facts);
    // The prompt belongs to the pool's worker, not to the thread of the test.
    EXPECT_NE(facts->threadId, GetCurrentThreadId());
    for (const auto& control : facts->controls) {
        if (control.id == CKSStandInLogonDlg::IDC_USERNAME) {
            EXPECT_EQ(control.text, u"alice");
        }
        if (control.id == CKSStandInLogonDlg::IDC_PASSWORD) {
            EXPECT_TRUE(control.style & ES_PASSWORD);
        }
    }

    ASSERT_TRUE(win::test::SetControlText(prompt, CKSStandInLogonDlg::IDC_PASSWORD, u"wrong"));
    ASSERT_TRUE(win::test::SetControlText(prompt, CKSStandInLogonDlg::IDC_DOMAIN, u"CORP"));
    // The press returns once OK's handler has: that is after the refusal's box, which this
    // thread answers, so the press comes from a thread of its own.
    std::thread press([prompt] { win::test::PressButton(prompt, IDOK); });
    // The refusal shows the broker's text over the prompt, which stays open.
    HWND box = win::test::WaitForModal(kModalBound, {prompt});
    // The wait above passes over the prompt, which is modal itself. If no box came, the prompt is
    // closed so that the press is not left waiting and the join can finish.
    if (!box) EndDialog(prompt, IDCANCEL);
    // Joins on every way out. A failed ASSERT returns from the test early, and destroying a thread
    // that is still joinable would end the process.
    struct Join {
        std::thread& thread;
        ~Join() { thread.join(); }
    } join{press};
    ASSERT_NE(box, nullptr);
    auto boxFacts = win::test::ReadModal(box);
    ASSERT_TRUE(boxFacts);
    EXPECT_TRUE(boxFacts->messageBox);
    EXPECT_EQ(boxFacts->text, u"Invalid user name or password");
    // The box is owned by the prompt, which keeps the prompt disabled until the box is answered.
    EXPECT_EQ(boxFacts->owner, prompt);
    ASSERT_TRUE(win::test::PressButton(box, IDOK));
    // The press on the box does not prove that it is gone, so its window is watched before the
    // prompt is used again.
    ASSERT_TRUE(kes::test::WaitUntil([&] { return !IsWindow(box); }, std::chrono::seconds(60)));
    EXPECT_FALSE(run.Done());
    EXPECT_TRUE(IsWindow(prompt));

    // Only the password is typed anew; user and domain must still stand in the prompt. No box
    // follows this time, so the press can come from this thread.
    ASSERT_TRUE(win::test::SetControlText(prompt, CKSStandInLogonDlg::IDC_PASSWORD, u"s3cret"));
    ASSERT_TRUE(win::test::PressButton(prompt, IDOK));
    ASSERT_TRUE(kes::test::WaitUntil([&] { return run.Done(); }, std::chrono::seconds(60)));
    EXPECT_EQ(run.Result(), IDOK);
    EXPECT_EQ(logon->GetResult().m_sessionId, u"S-42");
    // Success does not wipe the password: the result keeps the one that was accepted.
    EXPECT_EQ(logon->GetResult().m_password, u"s3cret");

    const auto logins = Logins();
    ASSERT_EQ(logins.size(), 2u);
    // The domain typed before the refusal reaches the second request without being entered again.
    EXPECT_EQ(RequestMember(logins[1], "DOMAIN")["value"].Str(), "CORP");
    EXPECT_EQ(logins[1]["passwords"]["SECURE_PASSWORD"]["text"].Str(), "s3cret");
}

TEST_F(StandInLogon, CancelEndsThePromptWithoutAskingTheBroker) {
    // The stub would accept a login, so one sent by mistake would show both in the request list
    // and as a session id.
    Reply(kAccepted);
    auto logon = Logon();
    logon->SetPassword(u"typed before");
    PromptOnPool run(*logon);
    HWND prompt = win::test::WaitForModal(kModalBound);
    ASSERT_NE(prompt, nullptr);
    ASSERT_TRUE(win::test::PressButton(prompt, IDCANCEL));
    ASSERT_TRUE(kes::test::WaitUntil([&] { return run.Done(); }, std::chrono::seconds(60)));
    EXPECT_EQ(run.Result(), IDCANCEL);
    EXPECT_TRUE(Logins().empty());
    EXPECT_TRUE(logon->GetResult().m_password.IsEmpty());  // wiped on Cancel
    EXPECT_TRUE(logon->GetResult().m_sessionId.IsEmpty());
}

}  // namespace

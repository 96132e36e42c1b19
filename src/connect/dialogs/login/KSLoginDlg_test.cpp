// The login procedure against the test broker, without a window and inside the smart-card
// window: what reaches the broker, every failure's message (none when quiet), redirects, the
// broker's banner, the account choice, the card-wait thread, titles, and the smart card on a
// private resource manager.
#include "connect/dialogs/login/KSLoginDlg.h"

#include "connect/dialogs/login/LoginDialogs_test.h"
#include "connect/main/KSKestrovaConnectDlg.h"
#include "platform/file/KnownFolders.h"
#include "platform/gdi/Gdi.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/WinUser.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/window/Window.h"
#include "shared/broker/records/KSLoginInfo.h"
#include "shared/devices/KSSCReader.h"
#include "shared/foundation/KSUserConfig.h"
#include "support/CapturedLog.h"
#include "support/CardCertificate.h"
#include "support/ModalResponder.h"
#include "support/NetPeers.h"
#include "support/Pcscd.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

using namespace win;
using kes::test::Json;
using kes::test::RequestMember;

// Initialised before main, so the call is made before any test runs. Only its effect counts; the
// value is never read.
[[maybe_unused]] const bool kPrivateSocket = !kes::test::UsePrivatePcscdSocket().empty();

constexpr DWORD kModalBound = 60000;
constexpr const char* kSession = R"({"result": {"ERROR": 0, "SESSION_ID": "S-1", "USER_ID": "U-1"}})";

// Widens byte by byte, which is right for ASCII such as the stub's address but would not decode
// UTF-8.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// What a person answering every window saw: message texts, and the captions of other windows.
struct Seen {
    std::mutex lock;
    std::vector<std::u16string> messages;
    std::vector<std::u16string> dialogs;
    // Runs as the responder's callback for each window it finds. Message boxes are kept by their
    // text and other windows by their caption, so a test can expect one kind and rule out the
    // other.
    void Add(const test::ModalFacts& facts) {
        // A modal window can be found before it is shown; one that ends unshown is not counted.
        kes::test::WaitUntil([&] { return IsWindowVisible(facts.hwnd) || !IsWindow(facts.hwnd); },
                             std::chrono::seconds(10));
        if (!IsWindowVisible(facts.hwnd)) return;
        // Taken only after the wait above, so a window that is slow to show does not keep the
        // lists locked.
        std::lock_guard<std::mutex> hold(lock);
        // The messageBox mark alone does not decide: a window holding the account list or the
        // token field counts as a dialog whatever the mark says.
        bool box = facts.messageBox;
        for (const auto& control : facts.controls)
            if (control.id == 1130 || control.id == 1172) box = false;   // the account list, the token
        (box ? messages : dialogs).push_back(box ? facts.text : facts.caption);
    }
};

// Exposes what a test needs to see of the base and logs in on a card event like a person
// pressing a key would.
class ProbeLoginDlg : public CKSLoginDlg {
public:
    using CKSLoginDlg::CKSLoginDlg;
    HBITMAP Logo() const { return m_logo; }
    bool CardThreadRunning() const { return m_cardThread != nullptr; }
    // Left empty, a card event takes the base's own path. When set, its result is the handler's
    // answer, and true ends the dialog with IDOK.
    std::function<bool()> onCard;
    // Atomic because the handler counts on the dialog's thread, which under Run is the worker,
    // while the test reads it from its own.
    std::atomic<int> cardEvents{0};

protected:
    bool OnCardInserted() override {
        ++cardEvents;
        return onCard ? onCard() : CKSLoginDlg::OnCardInserted();
    }
};

class LoginProcedure : public kes::test::LoginFixture {
protected:
    void SetUp() override {
        kes::test::LoginFixture::SetUp();
        // Tests that assign m_flags as a whole drop this bit and have to add it again if they need
        // it.
        m_policy.SetFlag(CKSGeneralPolicy::ALLOW_PROMPT_LOGIN, true);
    }
    // Runs the dialog modally on a worker, as the login job does; `answer` acts on it.
    INT_PTR Run(CKSLoginDlg& dlg, const std::function<void(HWND)>& answer) {
        std::atomic<INT_PTR> result{-1};
        std::atomic<bool> done{false};
        // The worker's thread owns the dialog and its message loop, so the test thread is free to
        // act as the user and to wait for windows.
        std::thread worker([&] {
            result = dlg.DoModal();
            done = true;
        });
        HWND dialog = test::WaitForModal(kModalBound);
        EXPECT_NE(dialog, nullptr);
        if (dialog) {
            // Read once it is shown: its controls are visible only then.
            EXPECT_TRUE(kes::test::WaitUntil([&] { return IsWindowVisible(dialog) != FALSE; }, std::chrono::seconds(10)));
            answer(dialog);
        }
        // The answer is expected to bring the dialog to its end. If it did not, for instance
        // because an ASSERT in it returned early, Cancel is posted after 30 seconds so that the
        // join cannot wait for ever.
        if (!kes::test::WaitUntil([&] { return done.load(); }, std::chrono::seconds(30)) && dialog)
            PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
        worker.join();
        return result;
    }
    static CKSList<_KSCertificate> Certificates(std::initializer_list<int> ids) {
        CKSList<_KSCertificate> list;
        for (int id : ids) {
            _KSCertificate certificate;
            certificate.m_id = id;
            CKSNamedValue name;
            name.m_name = u"2.5.4.3";
            name.m_value = CKSString(("User " + std::to_string(id)).c_str());
            certificate.m_subject.AddTail(name);
            list.AddTail(certificate);
        }
        return list;
    }
};

TEST_F(LoginProcedure, PasswordLoginSendsTheClientAndTakesOverTheReply) {
    Replies(R"({"result": {"ERROR": 0, "SESSION_ID": "S-7", "USER_ID": "U-77", "USERNAME": "Alice.Smith",
                            "INVITATION_COUNT": 3, "ALLOW_INVITATIONS": true}})");
    CKSLoginDlg dlg(5, IKSLogonDialog::MODE_NEW_LOGIN, &m_policy, nullptr, nullptr, m_host);
    // The domain is split off here, so the broker gets "alice" and "CORP" as two separate values.
    dlg.SetUserName(u"CORP\\alice");
    dlg.SetPassword(u"pa55word");
    // Takes in all four of these levels and starts before the login, because the last check
    // searches this text for the password.
    kes::test::CapturedLog log(kes::Log::kErr | kes::Log::kWrn | kes::Log::kDig | kes::Log::kTrc);
    ASSERT_TRUE(dlg.Login(nullptr, false));

    const auto logins = Requests("Quillane.login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(Value(logins[0], "USERNAME"), "alice");
    EXPECT_EQ(Value(logins[0], "DOMAIN"), "CORP");
    EXPECT_EQ(Value(logins[0], "CLIENT"), "KSC");
    EXPECT_EQ(Value(logins[0], "CLIENT_VERSION"), "2024.1.3.0");
    EXPECT_EQ(logins[0]["passwords"]["SECURE_PASSWORD"]["text"].Str(), "pa55word");
    // The password travels twice, as SECURE_PASSWORD and in this protected form. Only its presence
    // is checked here.
    EXPECT_FALSE(Value(logins[0], "ENCRYPTED_PASSWORD").empty());
    // A null member means that the request does not carry the name at all; MODE_UNLOCK is what
    // adds it.
    EXPECT_TRUE(RequestMember(logins[0], "AUTHENTICATE_ONLY").IsNull());

    const KSLOGONRESULT& result = dlg.GetResult();
    EXPECT_EQ(result.m_sessionId, u"S-7");
    EXPECT_EQ(result.m_userId, u"U-77");
    // The broker's spelling of the name replaces the typed "alice", while the domain, which the
    // reply does not mention, stays as typed.
    EXPECT_EQ(result.m_userName, u"Alice.Smith");
    EXPECT_EQ(result.m_domain, u"CORP");
    EXPECT_EQ(result.m_password, u"pa55word");   // the caller keeps it, protected
    EXPECT_EQ(result.m_invitationCount, 3);
    EXPECT_TRUE(result.m_userPolicy.m_valid);
    EXPECT_FALSE(result.m_certificateLogin);
    EXPECT_EQ(log.Text().find("pa55word"), std::string::npos);
}

TEST_F(LoginProcedure, APasswordTooLongToProtectIsSentOnlyEncrypted) {
    Replies(kSession);
    // One length on each side of the limit: 255 characters still get a protected copy and 300 do
    // not. The lengths between them are not tested.
    const std::u16string longest(255, u'p'), longer(300, u'q');
    for (const std::u16string* password : {&longest, &longer}) {
        kes::test::CapturedLog log;
        CKSLoginDlg dlg(5, IKSLogonDialog::MODE_NEW_LOGIN, &m_policy, nullptr, nullptr, m_host);
        dlg.SetUserName(u"alice");
        dlg.SetPassword(password->c_str());
        ASSERT_TRUE(dlg.Login(nullptr, true));
        // Requests of both rounds add up in the stub, so the latest one belongs to this password.
        const Json last = Requests("Quillane.login").back();
        EXPECT_EQ(last["passwords"]["SECURE_PASSWORD"]["text"].Str(), std::string(password->begin(), password->end()));
        // Expected empty for the 300 characters only. That login still succeeds with
        // SECURE_PASSWORD alone and leaves a warning in the log.
        EXPECT_EQ(Value(last, "ENCRYPTED_PASSWORD").empty(), password == &longer);
        EXPECT_EQ(log.Has("WRN", "sent without its protected copy"), password == &longer);
    }
}

TEST_F(LoginProcedure, UnlockAuthenticatesOnlyFollowsNoRedirectAndNeedsNoSession) {
    // The reply names another broker and has no SESSION_ID. A new login would follow the first and
    // fail for want of the second; an unlock only needs the broker's consent.
    Replies(R"({"result": {"ERROR": 0, "REDIRECT_ADDRESS": "127.0.0.254"}})");
    CKSLoginDlg dlg(5, IKSLogonDialog::MODE_UNLOCK, &m_policy, nullptr, nullptr, m_host);
    dlg.SetUserName(u"alice");
    dlg.SetPassword(u"x");
    ASSERT_TRUE(dlg.Login(nullptr, true));
    const auto logins = Requests("Quillane.login");
    ASSERT_EQ(logins.size(), 1u);
    // Accepts the flag both as a boolean and as the text "1", so the check does not depend on how
    // the request encodes it.
    EXPECT_TRUE(RequestMember(logins[0], "AUTHENTICATE_ONLY")["value"].Bool() ||
                RequestMember(logins[0], "AUTHENTICATE_ONLY")["value"].Str() == "1");
    // The communicator still points at the configured broker, and the single request above shows
    // that nothing was tried elsewhere.
    EXPECT_EQ(m_communicator->GetAddress(), Wide(m_stub.Address()));
    EXPECT_FALSE(dlg.IsRedirected());
    EXPECT_TRUE(dlg.GetSessionId().IsEmpty());
}

// Each failure: what the user is shown (nothing when quiet), the result and the error code.
TEST_F(LoginProcedure, FailuresShowTheirMessageUnlessQuiet) {
    struct Case {
        const char* name;
        std::string replies;
        int certificates;   // offered certificates (ids from 100)
        std::uint32_t policy;
        std::u16string shown;   // empty: no message
        std::int32_t code;
        // Expected in the quiet round as well: quiet holds back message boxes, but the second
        // factor still has to be asked for.
        bool radiusDialog = false;
    };
    const std::u16string address = Wide(m_stub.Address());
    // The same error gives different texts by context. 134 speaks of the Smartcard only when
    // certificates were offered, and 143 offers to re-enroll only when ALLOW_USERID_LOGIN is set;
    // otherwise both get the general text with the broker's own words. For -503 the broker's
    // "down" is replaced by the reboot hint. A missing session id fails with code 0, and 130 comes
    // from the client, since that reply says ERROR 0.
    const Case cases[] = {
        {"no session id", R"({"result": {"ERROR": 0}})", 0, 0, u"", 0},
        {"certificate of nobody", R"({"result": {"ERROR": 134, "ERROR_TEXT": "no match"}})", 2, 0,
         u"The certificate on this Smartcard does not match any users for this domain.\nContact your administrator.", 134},
        {"not enrolled, proximity allowed", R"({"result": {"ERROR": 143, "ERROR_TEXT": "not enrolled"}})", 0,
         CKSGeneralPolicy::ALLOW_USERID_LOGIN,
         u"User credentials enrolled for this card are invalid. Click OK to re-enroll card.", 143},
        {"not enrolled, proximity not allowed", R"({"result": {"ERROR": 143, "ERROR_TEXT": "not enrolled"}})", 0, 0,
         u"Unable to login to Connection Broker (" + address + u").\r\nnot enrolled", 143},
        {"bad password", R"({"result": {"ERROR": 1, "ERROR_TEXT": "Invalid credentials"}})", 0, 0,
         u"Unable to login to Connection Broker (" + address + u").\r\nInvalid credentials", 1},
        {"rebooting broker", R"({"result": {"ERROR": -503, "ERROR_TEXT": "down"}})", 0, 0,
         u"Unable to login to Connection Broker (" + address +
             u").\r\nYour Connection Broker may be rebooting. Please wait 3-5 minutes and restart Kestrova Connect.",
         -503},
        {"134 without certificates", R"({"result": {"ERROR": 134, "ERROR_TEXT": "no match"}})", 0, 0,
         u"Unable to login to Connection Broker (" + address + u").\r\nno match", 134},
        {"RADIUS dialog closed",
         R"({"result": {"ERROR": 0, "REQUIRE_RADIUS_CHECK": true, "RADIUS_SESSION_ID": {"$base64_text": "R-1"},
                        "RADIUS_TITLE": "Second factor"}})",
         0, 0, u"", 130, true},
    };
    for (const Case& c : cases) {
        for (bool quiet : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (quiet ? " (quiet)" : ""));
            Replies(c.replies);
            // Assigned rather than added to, so that the policy bit of one case does not reach the
            // next.
            m_policy.m_flags = CKSGeneralPolicy::ALLOW_PROMPT_LOGIN | c.policy;
            // A fresh dialog for each round, because the error code and the message kept back by a
            // quiet login live in the object.
            CKSLoginDlg dlg(5, IKSLogonDialog::MODE_NEW_LOGIN, &m_policy, nullptr, nullptr, m_host);
            dlg.SetUserName(u"alice");
            dlg.SetPassword(u"secret");
            CKSList<_KSCertificate> offered;
            // Ids count up from 100, so a case with 2 certificates offers 100 and 101.
            for (int i = 0; i < c.certificates; ++i) offered.AddTail(Certificates({100 + i}).GetHead());
            Seen seen;
            kes::test::CapturedLog log;
            {
                // Answers message boxes with OK and anything else with Cancel, which is how the
                // RADIUS dialog gets closed without a token. The responder ends with the block,
                // before its findings are checked.
                kes::test::ModalResponder answer([&](const test::ModalFacts& facts) {
                    seen.Add(facts);
                    test::PressButton(facts.hwnd, facts.messageBox ? IDOK : IDCANCEL);
                });
                // Without certificates the login gets a null list, the way a password login calls
                // it, and not an empty one.
                EXPECT_FALSE(dlg.Login(c.certificates ? &offered : nullptr, quiet));
            }
            // Checked in both rounds: after a quiet failure the code is how the caller learns the
            // reason.
            EXPECT_EQ(dlg.GetErrorCode(), c.code);
            if (quiet || c.shown.empty())
                EXPECT_TRUE(seen.messages.empty()) << (seen.messages.empty() ? "" : std::string(seen.messages[0].begin(), seen.messages[0].end()));
            else
                EXPECT_EQ(seen.messages, std::vector<std::u16string>{c.shown});
            // Holds for quiet and loud alike, and also catches a dialog that no case expects.
            EXPECT_EQ(seen.dialogs, c.radiusDialog ? std::vector<std::u16string>{u"Second factor"}
                                                   : std::vector<std::u16string>{});
        }
    }
}

// A quiet login refused by the broker (the connection file's password) shows nothing itself; the
// dialog that then opens shows the refusal first, once, as a typed login would have shown it.
TEST_F(LoginProcedure, AQuietRefusalIsShownWhenTheDialogOpensAfterIt) {
    Replies(R"({"result": {"ERROR": 1, "ERROR_TEXT": "Invalid credentials"}})");
    CKSLoginDlg dlg(5, IKSLogonDialog::MODE_NEW_LOGIN, &m_policy, nullptr, nullptr, m_host);
    dlg.SetUserName(u"alice");
    dlg.SetPassword(u"from the file");
    Seen seen;
    {
        kes::test::ModalResponder answer([&](const test::ModalFacts& facts) {
            seen.Add(facts);
            test::PressButton(facts.hwnd, facts.messageBox ? IDOK : IDCANCEL);
        });
        EXPECT_FALSE(dlg.Login(nullptr, true));
        EXPECT_TRUE(seen.messages.empty());
        // The first DoModal shows the message kept from the quiet login and then the dialog. The
        // second shows the dialog alone, which makes one message and two dialogs in all.
        EXPECT_EQ(dlg.DoModal(), IDCANCEL);
        EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    }
    EXPECT_EQ(seen.messages, std::vector<std::u16string>{u"Unable to login to Connection Broker (" +
                                                         Wide(m_stub.Address()) + u").\r\nInvalid credentials"});
    EXPECT_EQ(seen.dialogs.size(), 2u);
}

TEST_F(LoginProcedure, NoSessionIdAndClosedRadiusAreOnlyLogged) {
    // ERROR 0 and a user id are not enough: a new login without a SESSION_ID counts as failed.
    Replies(R"({"result": {"ERROR": 0, "USER_ID": "U-1"}})");
    kes::test::CapturedLog log;
    CKSLoginDlg dlg(5, IKSLogonDialog::MODE_NEW_LOGIN, &m_policy, nullptr, nullptr, m_host);
    dlg.SetUserName(u"alice");
    // Although not quiet, neither failure in this test shows a message, so the log is the only
    // place that tells the reason.
    EXPECT_FALSE(dlg.Login(nullptr, false));
    EXPECT_TRUE(log.Has("ERR", "Invalid session ID returned by broker"));

    Replies(R"({"result": {"ERROR": 0, "REQUIRE_RADIUS_CHECK": true, "RADIUS_SESSION_ID": {"$base64_text": "R-1"}}})");
    // Set up only now, since the first login must not open any window; from here on whatever opens
    // is cancelled.
    kes::test::ModalResponder answer([](const test::ModalFacts& facts) { PostMessageW(facts.hwnd, WM_COMMAND, IDCANCEL, 0); });
    EXPECT_FALSE(dlg.Login(nullptr, false));
    EXPECT_TRUE(log.Has("WRN", "User closed RADIUS dialog without entering PIN"));
}

TEST_F(LoginProcedure, RadiusSecondFactorUnderTheBrokersLabelsGivesTheSession) {
    // Two replies, used in turn: the first asks for the second factor and supplies the dialog's
    // texts, the second answers the repeated login with the session.
    Replies(std::string(R"({"result": {"ERROR": 0, "REQUIRE_RADIUS_CHECK": true, "RADIUS_SESSION_ID": {"$base64_text": "R-9"},
                                       "RADIUS_ALLOW_PUSH": true, "RADIUS_LABEL_LOGIN": "Verify",
                                       "RADIUS_LABEL_PUSH": "Push it", "RADIUS_PROMPT": "Code",
                                       "RADIUS_TITLE": "Corp 2FA"}}, )") + kSession);
    CKSLoginDlg dlg(5, IKSLogonDialog::MODE_NEW_LOGIN, &m_policy, nullptr, nullptr, m_host);
    dlg.SetUserName(u"alice");
    dlg.SetPassword(u"secret");
    std::vector<std::u16string> texts;
    {
        kes::test::ModalResponder answer([&](const test::ModalFacts& facts) {
            texts.push_back(facts.caption);
            // Texts are collected in the order in which the controls are listed, so the expected
            // prompt, push and login labels also fix that order.
            for (const auto& control : facts.controls)
                if (control.id == IDOK || control.id == 3 || control.id == 1171) texts.push_back(control.text);
            // Blanks around the token are typed on purpose: the broker must get "123456" without
            // them.
            test::SetControlText(facts.hwnd, 1172, u" 123456 ");
            test::PressButton(facts.hwnd, IDOK);
        });
        ASSERT_TRUE(dlg.Login(nullptr, false));
    }
    EXPECT_EQ(texts, (std::vector<std::u16string>{u"Corp 2FA", u"Code", u"Push it", u"Verify"}));
    const auto logins = Requests("Quillane.login");
    // The second factor is no call of its own but a second Quillane.login, which returns the
    // broker's RADIUS session id together with the token.
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(kes::test::Base64Decode(Value(logins[1], "RADIUS_SESSION_ID")), "R-9");
    EXPECT_EQ(logins[1]["passwords"]["TOKEN"]["text"].Str(), "123456");
    EXPECT_EQ(dlg.GetSessionId(), u"S-1");
}

TEST_F(LoginProcedure, AmbiguousCertificatesOneAcceptedIsTakenUnseenSeveralAreChosen) {
    m_policy.SetFlag(CKSGeneralPolicy::ALLOW_SC_LOGIN, true);
    // Three certificates are offered in both parts, and the broker's ACCEPTED_CERT_LIST narrows
    // them down.
    CKSList<_KSCertificate> offered = Certificates({100, 101, 102});
    {
        SCOPED_TRACE("one accepted");
        // Error 135 with a single accepted certificate leaves nothing to ask: the login is
        // repeated with that one at once. The second reply spells the user differently, to show
        // which reply counts.
        Replies(std::string(R"({"result": {"ERROR": 135, "ACCEPTED_CERT_LIST": [
                              {"CERT_ID": 101, "DISPLAY_NAME": "Bob - Sales", "USERNAME": "bob"}]}}, )") +
                R"({"result": {"ERROR": 0, "SESSION_ID": "S-2", "ACCEPTED_CERT_LIST": [
                              {"CERT_ID": 101, "DISPLAY_NAME": "Bob - Sales", "USERNAME": "bob.s"}]}})");
        CKSLoginDlg dlg(3, IKSLogonDialog::MODE_NEW_LOGIN, &m_policy, nullptr, nullptr, m_host);
        Seen seen;
        {
            kes::test::ModalResponder answer([&](const test::ModalFacts& facts) {
                // No window is expected. One that opened would be recorded here, and cancelled so
                // that the test does not hang.
                seen.Add(facts);
                PostMessageW(facts.hwnd, WM_COMMAND, IDCANCEL, 0);
            });
            ASSERT_TRUE(dlg.Login(&offered, false));
        }
        EXPECT_TRUE(seen.dialogs.empty());
        const auto logins = Requests("Quillane.login");
        ASSERT_EQ(logins.size(), 2u);
        // Counts the CERT_ID names in the raw request, each search starting just behind the last
        // hit: 3 certificates in the first login, 1 in the repeated one.
        auto count = [](const Json& request) {
            const std::string raw = kes::test::RequestRaw(request);
            int n = 0;
            for (auto at = raw.find("<name>CERT_ID</name>"); at != std::string::npos; at = raw.find("<name>CERT_ID</name>", at + 1)) ++n;
            return n;
        };
        EXPECT_EQ(count(logins[0]), 3);
        EXPECT_EQ(count(logins[1]), 1);
        EXPECT_TRUE(RequestMember(logins[1], "USERNAME").IsNull());   // the card alone says who
        const KSLOGONRESULT& result = dlg.GetResult();
        // Taken from the final reply; the first one had said "bob".
        EXPECT_EQ(result.m_userName, u"bob.s");
        EXPECT_EQ(result.m_certificateId, 101);
        EXPECT_TRUE(result.m_certificateLogin);
    }
    {
        SCOPED_TRACE("several accepted, one chosen; then cancelled");
        const std::string ambiguous = R"({"result": {"ERROR": 135, "ACCEPTED_CERT_LIST": [
                              {"CERT_ID": 100, "DISPLAY_NAME": "Alice - IT", "USERNAME": "alice"},
                              {"CERT_ID": 102, "DISPLAY_NAME": "Alice - Admin", "USERNAME": "alice.adm"}]}})";
        Replies(ambiguous + ", " + kSession);
        // The first part has already sent logins to the same stub, so this part counts from here.
        const std::size_t before = Requests("Quillane.login").size();
        CKSLoginDlg dlg(3, IKSLogonDialog::MODE_NEW_LOGIN, &m_policy, nullptr, nullptr, m_host);
        std::vector<bool> okEnabled;
        {
            kes::test::ModalResponder answer([&](const test::ModalFacts& facts) {
                HWND listed = nullptr;
                // While it is open, the account dialog is listed in the process's table of dialogs
                // under its template id, 328.
                EXPECT_TRUE(KSOpenDialogs().Lookup(328, listed) && listed == facts.hwnd);
                for (const auto& control : facts.controls)
                    if (control.id == IDOK) okEnabled.push_back(control.enabled);
                HWND list = GetDlgItem(facts.hwnd, 1130);
                // LB_SETCURSEL from a program does not notify the parent as a click does. The
                // LBN_SELCHANGE is therefore sent by hand, with the control id in the low word and
                // the code in the high one; without it the dialog would not learn of the choice.
                // Index 1 is the second entry, certificate 102.
                SendMessageW(list, LB_SETCURSEL, 1, 0);
                SendMessageW(facts.hwnd, WM_COMMAND, static_cast<WPARAM>(1130 | (LBN_SELCHANGE << 16)), reinterpret_cast<LPARAM>(list));
                test::PressButton(facts.hwnd, IDOK);
            });
            ASSERT_TRUE(dlg.Login(&offered, false));
        }
        EXPECT_EQ(okEnabled, std::vector<bool>{false});   // nothing chosen yet
        const auto logins = Requests("Quillane.login");
        ASSERT_EQ(logins.size(), before + 2);
        const std::string repeated = kes::test::RequestRaw(logins.back());
        // The search for the ids starts at the certificate list, so that an equal number earlier
        // in the request cannot count.
        const auto at = repeated.find("<name>CERT_LIST</name>");
        ASSERT_NE(at, std::string::npos);
        EXPECT_NE(repeated.find("<i4>102</i4>", at), std::string::npos);   // only the chosen certificate
        EXPECT_EQ(repeated.find("<i4>100</i4>", at), std::string::npos);

        // The same dialog object logs in again, this time with the choice cancelled. That is the
        // user's own decision, so it gives no message even though the login is not quiet.
        Replies(ambiguous);
        // The trace level is named because the cancelled choice is logged there and not as an
        // error.
        kes::test::CapturedLog log(kes::Log::kErr | kes::Log::kTrc);
        Seen seen;
        kes::test::ModalResponder answer([&](const test::ModalFacts& facts) {
            seen.Add(facts);
            test::PressButton(facts.hwnd, IDCANCEL);
        });
        EXPECT_FALSE(dlg.Login(&offered, false));
        EXPECT_EQ(seen.dialogs, std::vector<std::u16string>{u"Select Account"});
        EXPECT_TRUE(seen.messages.empty());
        EXPECT_TRUE(log.Has("TRC", "User cancelled login"));
    }
}

// Two brokers on port 443 sharing one CA: the configured one redirects to the second.
class LoginRedirect : public LoginProcedure {
protected:
    // Used for the configured broker and again as the starting point for the second, so both share
    // the port and the CA folder and differ only in address and scenario.
    kes::test::BrokerStubOptions StubOptions() const override {
        kes::test::BrokerStubOptions options;
        options.port = 443;
        options.address = kes::test::PrivateLoopback(120);
        options.caDir = RootPath() + "/stub-ca";
        return options;
    }
    void SetUp() override {
        LoginProcedure::SetUp();
        kes::test::BrokerStubOptions options = StubOptions();
        // Each broker needs a loopback address of its own, as both listen on the same port.
        options.address = kes::test::PrivateLoopback(121);
        options.scenario = std::string(R"({"methods": {"Quillane.login": [)") + kSession + "]}}";
        std::string error;
        ASSERT_TRUE(m_target.Start(options, &error)) << error;
    }
    void TearDown() override {
        m_target.Stop();
        LoginProcedure::TearDown();
    }
    kes::test::BrokerStub m_target;
};

TEST_F(LoginRedirect, FollowsTheRedirectAndReturnsWhenAnotherUserLogsIn) {
    // The reply carries a session as well as a redirect. The redirect wins: "S-A" is dropped and
    // the session in use at the end is the target's "S-1".
    Replies(R"({"result": {"ERROR": 0, "SESSION_ID": "S-A", "REDIRECT_ADDRESS": ")" + m_target.Address() + R"("}})");
    ASSERT_TRUE(m_target.SetScenario(R"({"methods": {"Quillane.login": [{"result": {"ERROR": 1, "ERROR_TEXT": "Bad"}}]}})"));
    CKSLoginDlg dlg(5, IKSLogonDialog::MODE_NEW_LOGIN, &m_policy, nullptr, nullptr, m_host);
    dlg.SetUserName(u"CORP\\alice");
    dlg.SetPassword(u"one");
    Seen seen;
    kes::test::ModalResponder answer([&](const test::ModalFacts& facts) {
        seen.Add(facts);
        test::PressButton(facts.hwnd, IDOK);
    });
    EXPECT_FALSE(dlg.Login(nullptr, false));
    // The client stays with the target even though the login there was refused.
    EXPECT_EQ(m_communicator->GetAddress(), Wide(m_target.Address()));
    EXPECT_TRUE(dlg.IsRedirected());
    // Kept for the whole process and without the domain part. The next login compares its user and
    // domain with this pair to choose where to start.
    EXPECT_EQ(CKSLoginDlg::GetRedirectUser(), u"alice");
    EXPECT_EQ(CKSLoginDlg::GetRedirectDomain(), u"CORP");
    ASSERT_TRUE(kes::test::WaitUntil([&] { return seen.messages.size() == 1; }, std::chrono::seconds(10)));
    // The message names the broker that refused, which is the target and not the configured one.
    EXPECT_EQ(seen.messages[0], u"Unable to login to Connection Broker (" + Wide(m_target.Address()) + u").\r\nBad");

    // The same user and domain stay at the broker the login was sent to.
    EXPECT_FALSE(dlg.Login(nullptr, true));
    // The first login asked both brokers once. The repeated one went straight to the target, hence
    // 1 and 2.
    EXPECT_EQ(Requests("Quillane.login").size(), 1u);
    EXPECT_EQ(Requests("Quillane.login", &m_target).size(), 2u);

    // Another user starts again at the configured broker, which redirects again.
    ASSERT_TRUE(m_target.SetScenario(std::string(R"({"methods": {"Quillane.login": [)") + kSession + "]}}"));
    // "bob" differs from the remembered "alice", so this login begins at the configured broker and
    // is redirected from there, which raises the counts to 2 and 3.
    dlg.SetUserName(u"CORP\\bob");
    ASSERT_TRUE(dlg.Login(nullptr, true));
    EXPECT_EQ(Requests("Quillane.login").size(), 2u);
    EXPECT_EQ(Value(Requests("Quillane.login").back(), "USERNAME"), "bob");
    EXPECT_EQ(Requests("Quillane.login", &m_target).size(), 3u);
    EXPECT_EQ(dlg.GetSessionId(), u"S-1");
    EXPECT_EQ(CKSLoginDlg::GetRedirectUser(), u"bob");
}

// A banner the broker names is fetched once per id into the installation folder.
TEST_F(LoginProcedure, SessionImageIsKeptFetchedOrFailsWithoutFailingTheLogin) {
    const std::string logo = InstallFolder() + "/logo.bmp";
    const std::string picture = kes::test::BmpFile(40, 12, 0x20, 0x80, 0xE0);
    // Encodes the picture as base64 for the reply: three bytes form 24 bits, which are cut into
    // four groups of 6. Missing bytes at the end become "=", so a last single byte 0x42 would give
    // "Qg==".
    auto image = [&](const std::string& replies) {
        std::string encoded;
        static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < picture.size(); i += 3) {
            // The cast through an unsigned byte matters where char is signed: 0x80 or 0xE0 would
            // otherwise set all the bits above it.
            std::uint32_t v = static_cast<std::uint8_t>(picture[i]) << 16;
            if (i + 1 < picture.size()) v |= static_cast<std::uint8_t>(picture[i + 1]) << 8;
            if (i + 2 < picture.size()) v |= static_cast<std::uint8_t>(picture[i + 2]);
            encoded += alphabet[(v >> 18) & 63];
            encoded += alphabet[(v >> 12) & 63];
            encoded += i + 1 < picture.size() ? alphabet[(v >> 6) & 63] : '=';
            encoded += i + 2 < picture.size() ? alphabet[v & 63] : '=';
        }
        // The first image request gets the picture and a further one an error, so a needless
        // second fetch could not pass for a good one.
        Replies(replies, R"("Quillane.session_image": [{"result": {"ERROR": 0, "SESSION_IMAGE": {"$base64": ")" + encoded +
                             R"("}}}, {"result": {"ERROR": 9, "ERROR_TEXT": "no image"}}])");
    };
    const char* withImage = R"({"result": {"ERROR": 0, "SESSION_ID": "S-5", "SESSION_IMAGE_ID": "IMG-2"}})";

    ProbeLoginDlg dlg(3, IKSLogonDialog::MODE_NEW_LOGIN, &m_policy, nullptr, nullptr, m_host);
    image(withImage);
    {
        SCOPED_TRACE("a new id: fetched, remembered, and the banner reloaded");
        const INT_PTR result = Run(dlg, [&](HWND dialog) {
            HWND banner = GetDlgItem(dialog, CKSLoginDlg::IDC_BANNER);
            // The picture shown before the login, kept to compare with the one the dialog holds
            // afterwards.
            const LRESULT before = SendMessageW(banner, STM_GETIMAGE, IMAGE_BITMAP, 0);
            // Set before the card event is posted, because the handler reads it on the dialog's
            // thread.
            dlg.onCard = [&] { return dlg.Login(nullptr, true); };
            // The card event's handler runs the login on the dialog's thread.
            PostMessageW(dialog, WM_COMMAND, CKSLoginDlg::IDC_CARD_EVENT, 0);
            ASSERT_TRUE(kes::test::WaitUntil([&] { return !IsWindow(dialog); }, std::chrono::seconds(30)));
            // A different handle shows that the running dialog loaded the fetched picture in place
            // of the earlier one.
            EXPECT_NE(reinterpret_cast<LRESULT>(dlg.Logo()), before);
            EXPECT_NE(dlg.Logo(), nullptr);
        });
        EXPECT_EQ(result, IDOK);
        EXPECT_EQ(Requests("Quillane.session_image").size(), 1u);
        EXPECT_EQ(Value(Requests("Quillane.session_image")[0], "SESSION_ID"), "S-5");
        std::ifstream in(logo, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), picture);
        // The id is stored in the user's configuration, and a later login compares the broker's id
        // with it.
        EXPECT_EQ(CKSUserConfig(false).GetSessionImageId(), u"IMG-2");
    }
    {
        SCOPED_TRACE("the same id with the file there: not fetched again");
        CKSLoginDlg again(5, IKSLogonDialog::MODE_NEW_LOGIN, &m_policy, nullptr, nullptr, m_host);
        EXPECT_TRUE(again.Login(nullptr, true));
        // Still the one request from before: a known id together with an existing file is enough.
        EXPECT_EQ(Requests("Quillane.session_image").size(), 1u);
    }
    {
        SCOPED_TRACE("another id whose image fails: logged, the login stands, the old id stays");
        Replies(R"({"result": {"ERROR": 0, "SESSION_ID": "S-6", "SESSION_IMAGE_ID": "IMG-3"}})",
                R"("Quillane.session_image": [{"result": {"ERROR": 9, "ERROR_TEXT": "no image"}}])");
        kes::test::CapturedLog log;
        CKSLoginDlg third(5, IKSLogonDialog::MODE_NEW_LOGIN, &m_policy, nullptr, nullptr, m_host);
        // Not quiet, and nobody is there to answer a window: a message about the picture would
        // block the test here.
        EXPECT_TRUE(third.Login(nullptr, false));
        EXPECT_TRUE(log.Has("WRN", "Unable to retrieve logo, error 9, no image"));
        // The stored id goes on naming the picture that is really in logo.bmp, which the failed
        // fetch left alone.
        EXPECT_EQ(CKSUserConfig(false).GetSessionImageId(), u"IMG-2");
        EXPECT_EQ(third.GetSessionId(), u"S-6");
    }
}

TEST_F(LoginProcedure, CardEventsReachTheHandlerOnceAtATime) {
    m_policy.SetFlag(CKSGeneralPolicy::ALLOW_SC_LOGIN, true);
    // An auto-reset event, unset at first: each SetEvent releases one wait, so it stands for one
    // inserted card.
    HANDLE card = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The first card is refused, which brings up the message box the test needs; the login after
    // it succeeds and closes the window.
    Replies(std::string(R"({"result": {"ERROR": 1, "ERROR_TEXT": "Card refused"}}, )") + kSession);
    ProbeLoginDlg dlg(3, IKSLogonDialog::MODE_NEW_LOGIN, &m_policy, card, nullptr, m_host);
    dlg.onCard = [&] { return dlg.Login(nullptr, false); };
    kes::test::CapturedLog log;
    const INT_PTR result = Run(dlg, [&](HWND dialog) {
        EXPECT_TRUE(dlg.CardThreadRunning());
        SetEvent(card);
        // The refusal's message runs a modal loop inside the handler; a card now is skipped.
        HWND box = test::WaitForModal(kModalBound, {dialog});
        ASSERT_NE(box, nullptr);
        // The first handler is still inside its message box, so this card must be dropped, neither
        // run inside the other login nor kept for later.
        SetEvent(card);
        ASSERT_TRUE(kes::test::WaitUntil([&] { return log.Has("DIG", "Smartcard inserted, already processing, skipping"); },
                                         std::chrono::seconds(10)));
        test::PressButton(box, IDOK);
        // The next card has to wait until the box is gone, since one that arrives while the first
        // handler runs would be skipped too.
        ASSERT_TRUE(kes::test::WaitUntil([&] { return !IsWindow(box); }, std::chrono::seconds(10)));
        EXPECT_TRUE(IsWindow(dialog));   // a failed card login leaves the window open
        SetEvent(card);
    });
    EXPECT_EQ(result, IDOK);
    // Three cards were inserted but the handler ran twice: the one during the message box did not
    // reach it.
    EXPECT_EQ(dlg.cardEvents, 2);
    EXPECT_FALSE(dlg.CardThreadRunning());
    EXPECT_EQ(dlg.GetSessionId(), u"S-1");
    // The dialog only borrows the event and its waiting thread has ended, so the test closes the
    // handle itself.
    CloseHandle(card);
}

TEST_F(LoginProcedure, WindowTitlesByModeShellModeCancelAndTheOpenDialogTable) {
    struct Case {
        std::int32_t mode;
        bool shell;
        std::u16string title;
        bool cancelVisible;
    } cases[] = {
        {IKSLogonDialog::MODE_NEW_LOGIN, false, u"Login User", true},
        {IKSLogonDialog::MODE_SWITCH_USER, false, u"Switch User", true},
        {IKSLogonDialog::MODE_UNLOCK, true, u"Unlock Workstation", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Only the unlock case turns the shell on, and it is also the only one that expects no
        // Cancel button.
        m_host.shell = c.shell;
        CKSLoginDlg dlg(3, c.mode, &m_policy, nullptr, nullptr, m_host);
        dlg.SetPassword(u"typed");
        const INT_PTR result = Run(dlg, [&](HWND dialog) {
            auto facts = test::ReadModal(dialog);
            ASSERT_TRUE(facts);
            EXPECT_EQ(facts->caption, c.title);
            for (const auto& control : facts->controls) {
                if (control.id == CKSLoginDlg::IDC_MESSAGE) {
                    EXPECT_EQ(control.text, u"Insert your Smart card to login.");
                }
                if (control.id == IDCANCEL) {
                    EXPECT_EQ(control.visible, c.cancelVisible);
                }
            }
            // The table must list the window under template 102 while it is open; the lookup near
            // the end of the test finds it gone.
            HWND listed = nullptr;
            EXPECT_TRUE(KSOpenDialogs().Lookup(102, listed));
            EXPECT_EQ(listed, dialog);
            // Posted as a command instead of pressing the button, because in shell mode Cancel is
            // hidden and the dialog still has to end.
            PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
        });
        EXPECT_EQ(result, IDCANCEL);
    }
    // The host is shared by all dialogs of the test, and the Cancel button pressed next has to be
    // visible.
    m_host.shell = false;
    {
        CKSLoginDlg dlg(3, 0, &m_policy, nullptr, nullptr, m_host);
        dlg.SetPassword(u"typed");
        EXPECT_EQ(Run(dlg, [](HWND dialog) { test::PressButton(dialog, IDCANCEL); }), IDCANCEL);
        EXPECT_TRUE(dlg.GetResult().m_password.IsEmpty());   // Cancel wipes what was given
    }
    HWND listed = nullptr;
    // Both a removed entry and an entry with a null handle count as closed.
    EXPECT_FALSE(KSOpenDialogs().Lookup(102, listed) && listed);
    WINDOWPLACEMENT placement{};
    // Closing the dialogs above stored the window's position under the name in kPlacementName.
    EXPECT_TRUE(CKSUserConfig(false).ReadWindowPlacement(u"LoginWP", &placement));
}

// Needs neither a broker nor a window: the name is split as soon as it is set, and a null policy
// is enough for that.
TEST(LoginUserName, DomainAndUserAreSplitByBackslashOrAtSign) {
    // A name without a separator leaves the preset domain alone. A leading backslash does name a
    // domain, the empty one, and so clears the preset.
    struct Case {
        const char16_t* text;
        const char16_t* user;
        const char16_t* domain;
    } cases[] = {
        {u"alice", u"alice", u"PRESET"},
        {u"CORP\\alice", u"alice", u"CORP"},
        {u"alice@corp.example", u"alice", u"corp.example"},
        {u"CORP\\alice@x", u"alice@x", u"CORP"},   // a backslash wins
        {u"\\alice", u"alice", u""},
    };
    kes::test::LoginTestHost host;
    for (const Case& c : cases) {
        CKSLoginDlg dlg(3, 0, nullptr, nullptr, nullptr, host);
        // Set before the user name, so that each case shows whether the typed text replaces the
        // domain or leaves it.
        dlg.SetDomain(u"PRESET");
        dlg.SetUserName(c.text);
        EXPECT_EQ(dlg.GetResult().m_userName, c.user);
        EXPECT_EQ(dlg.GetResult().m_domain, c.domain);
    }
}

// Smart-card logins on a private resource manager with vsmartcard's virtual reader and the
// test PKCS #11 module in the system folder.
class SmartCardLogin : public LoginProcedure {
protected:
    // Puts the test module where the system folder's cryptoki.dll is looked for, with a text file
    // beside it that lists its slots, tokens and certificates. Call it before creating the reader;
    // each call replaces the earlier list.
    void InstallModule(const std::string& tokens) {
        const std::string system = win::ToLinuxPath(win::KnownFolderPath(win::KnownFolder::System));
        std::filesystem::create_directories(system);
        std::filesystem::copy_file(KES_TEST_PKCS11_PATH, system + "/cryptoki.dll",
                                   std::filesystem::copy_options::overwrite_existing);
        // The stream is a temporary and closes at the end of the statement, so the list is
        // complete on disk before anything reads it.
        std::ofstream(system + "/cryptoki.dll.tokens") << tokens;
    }
};

TEST_F(SmartCardLogin, WithoutAReaderOnlyARequiredCardSaysSo) {
    InstallModule("slot 1 token\n");
    CKSSCReader reader;
    m_host.reader = &reader;
    // The missing reader is logged either way. Only REQUIRE_SC_LOGIN also shows the message, as
    // the user then has no other way in.
    for (bool required : {false, true}) {
        m_policy.m_flags = required ? CKSGeneralPolicy::REQUIRE_SC_LOGIN : CKSGeneralPolicy::ALLOW_SC_LOGIN;
        CKSLoginDlg dlg(3, 0, &m_policy, nullptr, nullptr, m_host);
        Seen seen;
        kes::test::CapturedLog log;
        {
            kes::test::ModalResponder answer([&](const test::ModalFacts& facts) {
                seen.Add(facts);
                test::PressButton(facts.hwnd, IDOK);
            });
            EXPECT_FALSE(dlg.SmartCardLogin());
        }
        EXPECT_TRUE(log.Has("ERR", "Smartcard login: no reader found"));
        EXPECT_EQ(seen.messages.size(), required ? 1u : 0u);
        if (required && !seen.messages.empty()) {
            EXPECT_EQ(seen.messages[0],
                      u"Unable to find a Smart card reader.\nPlease connect a Smart Card reader and try again.");
        }
    }
    // With no smart-card bit set the login stops with a different error, about support being
    // disabled and not about a reader.
    m_policy.m_flags = 0;
    kes::test::CapturedLog log;
    CKSLoginDlg dlg(3, 0, &m_policy, nullptr, nullptr, m_host);
    EXPECT_FALSE(dlg.SmartCardLogin());
    EXPECT_TRUE(log.Has("ERR", "Smartcard support is disabled"));
    // Covers all three attempts: none of them got as far as the broker.
    EXPECT_TRUE(Requests("Quillane.login").empty());
}

TEST_F(SmartCardLogin, OnTheVirtualReaderTheCardsCertificatesLogIn) {
    // The test is skipped, not failed, where the resource manager cannot run: without root, or
    // when the daemon gives a reason of its own.
    if (::geteuid() != 0) GTEST_SKIP() << "the private resource manager needs root";
    kes::test::Pcscd daemon({"vpcd"});
    if (!daemon.Skip().empty()) GTEST_SKIP() << daemon.Skip();
    // The address is part of the certificate; finding it in the raw request later shows that the
    // card's own data was sent.
    kes::test::CardCertificate alice =
        kes::test::MakeCardCertificate(RootPath() + "/pki", "alice", "/C=US/CN=Alice", "alice@corp.example");
    ASSERT_FALSE(alice.der.empty());
    m_policy.m_flags = CKSGeneralPolicy::REQUIRE_SC_LOGIN;
    {
        SCOPED_TRACE("no token");
        // The slot exists but holds no token, which the client reports like a missing card.
        InstallModule("slot 1\n");
        CKSSCReader reader;
        reader.StartMonitor();
        // Each part sets its own reader, which lives only until the end of its block.
        m_host.reader = &reader;
        kes::test::CapturedLog log;
        CKSLoginDlg dlg(3, 0, &m_policy, nullptr, nullptr, m_host);
        EXPECT_FALSE(dlg.SmartCardLogin());   // no window: nothing shown
        EXPECT_TRUE(log.Has("WRN", "Smartcard login required: no card inserted or card token not valid"));
        reader.StopMonitor();
    }
    {
        SCOPED_TRACE("a token with a certificate");
        // The certificate line gives the slot and the file written above, so this time the token
        // has something to log in with.
        InstallModule("slot 1 token\ncert 1 " + alice.der + "\n");
        CKSSCReader reader;
        reader.StartMonitor();
        m_host.reader = &reader;
        Replies(R"({"result": {"ERROR": 0, "SESSION_ID": "S-SC", "USERNAME": "alice",
                                "ACCEPTED_CERT_LIST": [{"CERT_ID": 100, "DISPLAY_NAME": "Alice", "USERNAME": "alice"}]}})");
        CKSLoginDlg dlg(3, 0, &m_policy, nullptr, nullptr, m_host);
        // A user name and password are given on purpose: a card login must send neither, as the
        // checks on the request show.
        dlg.SetUserName(u"someone");
        dlg.SetPassword(u"unused");
        ASSERT_TRUE(dlg.SmartCardLogin());
        const auto logins = Requests("Quillane.login");
        ASSERT_EQ(logins.size(), 1u);
        const std::string raw = kes::test::RequestRaw(logins[0]);
        EXPECT_NE(raw.find("<name>CERT_LIST</name>"), std::string::npos);
        EXPECT_NE(raw.find("alice@corp.example"), std::string::npos);
        EXPECT_TRUE(RequestMember(logins[0], "USERNAME").IsNull());   // the card alone says who
        EXPECT_TRUE(logins[0]["passwords"]["SECURE_PASSWORD"]["text"].Str().empty());
        EXPECT_TRUE(dlg.GetResult().m_certificateLogin);
        EXPECT_EQ(dlg.GetResult().m_certificateId, 100);
        reader.StopMonitor();
    }
}

// As a person sees the smart-card window: with the template's banner, and with a custom
// "logo.bmp" of the installation folder.
TEST_F(LoginProcedure, PicturesOfTheSmartCardWindow) {
    // The order matters: the logo file stays in the folder once written, so the round with the
    // template's banner has to come first.
    for (bool custom : {false, true}) {
        // Written and closed before the dialog is built, so that the file is there when the banner
        // is loaded.
        if (custom) std::ofstream(InstallFolder() + "/logo.bmp", std::ios::binary) << kes::test::BmpFile(300, 38, 0x40, 0x90, 0x30);
        CKSLoginDlg dlg(3, IKSLogonDialog::MODE_NEW_LOGIN, &m_policy, nullptr, nullptr, m_host);
        const std::string name = custom ? "login-102-logo.png" : "login-102.png";
        Run(dlg, [&](HWND dialog) {
            ASSERT_TRUE(kes::test::WaitUntil([&] { return IsWindowVisible(dialog) != FALSE; }, std::chrono::seconds(10)));
            EXPECT_TRUE(test::ReadModal(dialog));
            // Only the writing of the picture is checked; its content is left for a person to look
            // at.
            EXPECT_TRUE(test::WriteWindowPng(dialog, RootPath() + "/" + name));
            // With KES_PICTURE_DIR set, a second copy goes to that folder. A failure there does
            // not fail the test.
            if (const char* dir = std::getenv("KES_PICTURE_DIR")) test::WriteWindowPng(dialog, std::string(dir) + "/" + name);
            PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
        });
    }
}

}  // namespace

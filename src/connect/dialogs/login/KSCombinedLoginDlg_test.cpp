// The card dialogs with the fake proximity-card library and the test broker: a card that logs
// in at once, PIN entry, the enrollment check and the enrollment dialog in both modes, the link
// to the prompt, and Cancel in PIN mode in shell mode.
#include "connect/dialogs/login/KSCombinedLoginDlg.h"

#include "connect/dialogs/login/KSEnrollmentLoginDlg.h"
#include "connect/dialogs/login/KSRFIdeasManager.h"
#include "connect/dialogs/login/LoginDialogs_test.h"
#include "platform/rt/Module.h"
#include "platform/sync/Wait.h"
#include "platform/ui/input/InputTest.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace win;
using kes::test::RequestMember;

// The session id in this reply, S-1, is what the tests later look for in the dialog's result. Its
// USER_ID differs from the card number, so a check for 12345 in a login request cannot be met by
// the reply.
constexpr const char* kSession = R"({"result": {"ERROR": 0, "SESSION_ID": "S-1", "USER_ID": "U-1"}})";
// Least significant byte first: 0x39 is 57 and 0x30 is 48, so 48 * 256 + 57 gives 12345. The tests
// expect that number in decimal text as USER_ID.
const unsigned char kCard[4] = {0x39, 0x30, 0, 0};   // card id 12345

// Fixture that runs a real card manager over the fake reader library. The test loads the library
// from the same folder that it hands to the manager, so what Present puts on the fake reader is
// what the manager polls. The manager's card event then wakes the dialog under test.
class CardLogin : public kes::test::LoginFixture {
protected:
    // The order matters: the library must be in the install folder before it is loaded, and the
    // fake is reset before a manager exists, so that the first poll cannot see an earlier test's
    // card. A failed assertion leaves the later members null, which is why TearDown checks them.
    void SetUp() override {
        kes::test::LoginFixture::SetUp();
        std::filesystem::copy_file(KES_FAKE_PCPROX_PATH, InstallFolder() + "/pcProxAPI.dll",
                                   std::filesystem::copy_options::overwrite_existing);
        m_module = LoadLibraryW((m_host.installFolder + u"pcProxAPI.dll").c_str());
        ASSERT_NE(m_module, nullptr);
        Proc<void (*)()>("FakeProxReset")();
        m_manager = new CKSRFIdeasManager(m_host.installFolder.c_str());
        ASSERT_TRUE(m_manager->Initialize());
        ASSERT_TRUE(m_manager->StartMonitor(0));
        m_host.manager = m_manager;
    }
    // Present calls into the loaded library and waits for the manager's polls, so it has to run
    // before the manager is released and the library is let go.
    void TearDown() override {
        // The process keeps one card-present mark across managers: a card left on the reader
        // would hide the next test's first card.
        if (m_manager && m_module) Present(false);
        if (m_manager) m_manager->Release();
        if (m_module) FreeLibrary(m_module);
        kes::test::LoginFixture::TearDown();
    }
    template <typename F>
    F Proc(const char* name) const {
        // The export must exist, because callers call the result at once without a check. The step
        // through void* turns the general function pointer into the wanted signature.
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m_module, name)));
    }
    // Putting a card on returns at once, and the manager notices it at a later poll. Taking it off
    // blocks until the reader has been polled without it.
    void Present(bool on) {
        Proc<void (*)(int, const unsigned char*, int)>("FakeProxSetCard")(on ? 26 : 0, on ? kCard : nullptr, on ? 4 : 0);
        if (!on) {
            // One poll without the card, so that the next presentation counts as new.
            const int reads = Proc<int (*)()>("FakeProxReadCalls")();
            // Two further reads are awaited, for instance from 7 to 9. One read may have been
            // under way while the card was being removed, so only the second shows that a whole
            // poll has passed without it.
            ASSERT_TRUE(kes::test::WaitUntil([&] { return Proc<int (*)()>("FakeProxReadCalls")() > reads + 1; },
                                             std::chrono::seconds(10)));
        }
    }
    std::unique_ptr<CKSCombinedLoginDlg> Proximity(std::uint32_t flags) {
        // The policy is one fixture member shared by all dialogs of a test. The flags are
        // replaced, not added to, so a second call starts from its own flags alone.
        m_policy.m_flags = CKSGeneralPolicy::ALLOW_USERID_LOGIN | flags;
        return std::make_unique<CKSCombinedLoginDlg>(CKSCombinedLoginDlg::IDD_PROXIMITY, 2,
                                                     IKSLogonDialog::MODE_NEW_LOGIN, &m_policy,
                                                     m_manager->GetCardEvent(), nullptr, m_host);
    }
    void Picture(HWND dialog, const std::string& name) {
        EXPECT_TRUE(test::ReadModal(dialog));   // the dialog's thread has handled what came before
        EXPECT_TRUE(test::WriteWindowPng(dialog, RootPath() + "/" + name));
        // The extra copy is for looking at, so its result is not checked and a bad folder does not
        // fail the test.
        if (const char* dir = std::getenv("KES_PICTURE_DIR")) test::WriteWindowPng(dialog, std::string(dir) + "/" + name);
    }
    // Reading the text back before returning makes sure that a button pressed next finds the whole
    // text in the field. A failed assertion leaves only this helper, not the test that called it.
    void Type(HWND dialog, int id, const std::u16string& text) {
        ASSERT_TRUE(test::SetControlText(dialog, id, text));
        ASSERT_TRUE(kes::test::WaitUntil([&] { return Text(dialog, id) == text; }, std::chrono::seconds(5)));
    }
    // The dialog's thread is back in its loop: what it was handling when a change showed is over.
    static void Settled(HWND dialog) { SendMessageW(dialog, WM_NULL, 0, 0); }
    static bool Until(const std::function<bool()>& done) { return kes::test::WaitUntil(done, std::chrono::seconds(10)); }

    // As a member this is set when the fixture is constructed, before SetUp starts the monitor.
    kes::test::ScopedEnv m_scale{"KESTROVA_TIME_SCALE", "20"};   // the reader is polled every 25 ms
    HMODULE m_module = nullptr;
    // Owned by the fixture, and given up through Release in TearDown instead of delete.
    CKSRFIdeasManager* m_manager = nullptr;
};

// With the password field hidden there is nothing left to type, so the card number alone is the
// login.
TEST_F(CardLogin, ACardWithoutPasswordFieldLogsInAtOnce) {
    Replies(kSession);
    auto dlg = Proximity(CKSGeneralPolicy::HIDE_PASSWORD_FIELD);
    const INT_PTR result = RunModal(*dlg, [&](HWND dialog) {
        EXPECT_TRUE(Visible(dialog, 1127));
        EXPECT_EQ(Text(dialog, 1127), u"Please tap your Prox Card to login.");
        EXPECT_FALSE(Visible(dialog, 1001));
        EXPECT_FALSE(Enabled(dialog, IDOK));
        Picture(dialog, "login-332-waiting.png");
        // The driver ends here without pressing anything: the card's arrival alone has to end the
        // dialog with IDOK.
        Present(true);
    });
    EXPECT_EQ(result, IDOK);
    const auto logins = Requests("Quillane.login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(Value(logins[0], "USER_ID"), "12345");
    EXPECT_TRUE(RequestMember(logins[0], "USERNAME").IsNull());
    EXPECT_EQ(dlg->GetResult().m_sessionId, u"S-1");
}

TEST_F(CardLogin, PinModeEnablesOkWithTheFirstCharacterAndSendsThePin) {
    Replies(kSession);
    auto dlg = Proximity(CKSGeneralPolicy::USERID_PIN_REQUIRED);
    const INT_PTR result = RunModal(*dlg, [&](HWND dialog) {
        EXPECT_EQ(Text(dialog, 1013), u"PIN:");
        EXPECT_FALSE(Visible(dialog, 1001));
        Present(true);
        ASSERT_TRUE(Until([&] { return Visible(dialog, 1001); }));
        // The field becomes visible in the middle of the switch to PIN entry. Without this wait
        // the checks below could run before the label is hidden and OK is disabled.
        Settled(dialog);
        EXPECT_FALSE(Visible(dialog, 1127));
        EXPECT_FALSE(Enabled(dialog, IDOK));
        Picture(dialog, "login-332-pin.png");
        Type(dialog, 1001, u"4");
        EXPECT_TRUE(Until([&] { return Enabled(dialog, IDOK); }));
        Type(dialog, 1001, u"");
        EXPECT_TRUE(Until([&] { return !Enabled(dialog, IDOK); }));
        Type(dialog, 1001, u"4321");
        test::PressButton(dialog, IDOK);
    });
    EXPECT_EQ(result, IDOK);
    const auto logins = Requests("Quillane.login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(Value(logins[0], "USER_ID"), "12345");
    EXPECT_EQ(Value(logins[0], "PIN"), "4321");
}

// The broker answers the enrollment check with an error, which is not the same as answering that
// the card is unknown. The dialog must therefore not open enrollment or log in; it reports the
// failure and goes back to waiting.
TEST_F(CardLogin, AFailedEnrollmentCheckSaysSoAndKeepsWaiting) {
    Replies(kSession, R"("Quillane.check_enrollment": [{"result": {"ERROR": 5, "ERROR_TEXT": "down"}}])");
    auto dlg = Proximity(CKSGeneralPolicy::USERID_ENROLLMENT_REQUIRED);
    RunModal(*dlg, [&](HWND dialog) {
        Present(true);
        // The dialog's own window is passed in so that it is not taken for the message box that is
        // awaited.
        auto box = NextModal({dialog});
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text, u"Your card cannot be properly enrolled. Please contact your system administrator.");
        test::PressButton(box->hwnd, IDOK);
        ASSERT_TRUE(Until([&] { return !IsWindow(box->hwnd); }));
        EXPECT_TRUE(Visible(dialog, 1127));
        EXPECT_FALSE(Visible(dialog, 1001));
        PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    });
    EXPECT_EQ(Value(Requests("Quillane.check_enrollment").at(0), "USER_ID"), "12345");
    EXPECT_TRUE(Requests("Quillane.login").empty());
    EXPECT_TRUE(dlg->GetResult().m_userId.IsEmpty());
}

TEST_F(CardLogin, AnUnknownCardIsEnrolledWithItsPinOrWithout) {
    for (bool pin : {true, false}) {
        SCOPED_TRACE(pin ? "PIN required" : "no PIN");
        Replies(kSession, R"("Quillane.check_enrollment": [{"result": {"ERROR": 0, "ENROLLED": false}}])");
        // Requests pile up over both rounds of the loop, so each round counts from here and looks
        // only at the last login.
        const std::size_t before = Requests("Quillane.login").size();
        auto dlg = Proximity(CKSGeneralPolicy::USERID_ENROLLMENT_REQUIRED |
                             (pin ? CKSGeneralPolicy::USERID_PIN_REQUIRED : 0));
        const INT_PTR result = RunModal(*dlg, [&](HWND dialog) {
            Present(true);
            auto enroll = NextModal({dialog});
            ASSERT_TRUE(enroll);
            EXPECT_EQ(enroll->caption, u"Proximity Card Enrollment");
            HWND e = enroll->hwnd;
            EXPECT_EQ(Visible(e, 1154), pin);
            EXPECT_EQ(Visible(e, 1155), pin);
            if (!pin) {
                EXPECT_EQ(Text(e, 1135), u"This proximity card has not been enrolled. Please enter your Domain credentials.");
                EXPECT_EQ(ClientRect(e, IDOK).top, ClientRect(e, 1154).top);   // the buttons took the PIN rows' place
            }
            Picture(e, pin ? "login-334-pin.png" : "login-334.png");
            Type(e, 1000, u"bob");
            Type(e, 1001, u"pw");
            if (pin) {
                struct Try {
                    const char16_t* first;
                    const char16_t* second;
                    const char16_t* says;
                } tries[] = {{u"1111", u"2222", u"PINs do not match."}, {u" ", u"", u"Please specify PIN."}};
                // Two different PINs are a mismatch, while a blank against an empty field counts
                // as no PIN given. After each refusal both fields must be empty again, or the next
                // try would add to old text.
                for (const Try& t : tries) {
                    Type(e, 1154, t.first);
                    Type(e, 1155, t.second);
                    PostMessageW(e, WM_COMMAND, IDOK, 0);
                    auto box = NextModal({dialog, e});
                    ASSERT_TRUE(box);
                    EXPECT_EQ(box->text, t.says);
                    test::PressButton(box->hwnd, IDOK);
                    ASSERT_TRUE(Until([&] { return !IsWindow(box->hwnd); }));
                    EXPECT_TRUE(Until([&] { return Text(e, 1154).empty() && Text(e, 1155).empty(); }));
                }
                // The spaces sit on opposite sides, so the two entries match only once trimmed,
                // and the request must carry 4321 without them.
                Type(e, 1154, u" 4321");
                Type(e, 1155, u"4321 ");
            }
            PostMessageW(e, WM_COMMAND, IDOK, 0);
        });
        EXPECT_EQ(result, IDOK);
        const auto logins = Requests("Quillane.login");
        ASSERT_EQ(logins.size(), before + 1);
        EXPECT_EQ(Value(logins.back(), "USER_ID"), "12345");
        EXPECT_EQ(Value(logins.back(), "USERNAME"), "bob");
        EXPECT_EQ(logins.back()["passwords"]["SECURE_PASSWORD"]["text"].Str(), "pw");
        EXPECT_EQ(Value(logins.back(), "PIN"), pin ? "4321" : "");
        EXPECT_EQ(dlg->GetResult().m_sessionId, u"S-1");
        EXPECT_EQ(dlg->GetResult().m_userName, u"bob");
        // The card has to leave the reader between rounds, since the second round's Present(true)
        // would otherwise not count as a new card.
        Present(false);
    }
}

TEST_F(CardLogin, TheLinkEndsTheDialogAskingForThePrompt) {
    auto dlg = Proximity(CKSGeneralPolicy::ALLOW_USERID_OVERRIDE);
    const INT_PTR result = RunModal(*dlg, [&](HWND dialog) {
        ASSERT_TRUE(Visible(dialog, CKSCombinedLoginDlg::IDC_LINK));
        RECT r{};
        GetWindowRect(GetDlgItem(dialog, CKSCombinedLoginDlg::IDC_LINK), &r);
        // A real click in the middle of the link, in screen coordinates, so the link's own mouse
        // handling is tested along with the switch that it requests.
        test::Click((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(dlg->IsSwitchRequested());
    EXPECT_TRUE(dlg->GetResult().m_switchToPassword);
    EXPECT_TRUE(Requests("Quillane.login").empty());
    // The ended dialog, still there, no longer takes the cards meant for the next one.
    Present(true);
    EXPECT_EQ(WaitForSingleObject(m_manager->GetCardEvent(), 10000), WAIT_OBJECT_0);
}

// In shell mode Cancel is a step back from PIN entry to waiting, not a way out. The test goes once
// round that loop and then enters PIN mode again with the same card.
TEST_F(CardLogin, CancelInPinModeInShellModeForgetsTheCardAndWaitsAgain) {
    m_host.shell = true;
    auto dlg = Proximity(CKSGeneralPolicy::USERID_PIN_REQUIRED);
    RunModal(*dlg, [&](HWND dialog) {
        EXPECT_FALSE(Enabled(dialog, IDCANCEL));   // shell mode: no way out while waiting
        Present(true);
        ASSERT_TRUE(Until([&] { return Visible(dialog, 1001); }));
        Settled(dialog);
        EXPECT_TRUE(Enabled(dialog, IDCANCEL));
        Type(dialog, 1001, u"12");
        PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
        // Both conditions are awaited because the label and the field change one after the other.
        ASSERT_TRUE(Until([&] { return Visible(dialog, 1127) && !Visible(dialog, 1001); }));
        Settled(dialog);
        EXPECT_TRUE(IsWindow(dialog));
        EXPECT_FALSE(Enabled(dialog, IDCANCEL));
        EXPECT_TRUE(m_manager->GetCardId().IsEmpty());
        EXPECT_EQ(Text(dialog, 1001), u"");
        // The same card again is a new card.
        Present(false);
        Present(true);
        ASSERT_TRUE(Until([&] { return Visible(dialog, 1001); }));
        Settled(dialog);
        // Shell mode is switched off while the dialog is open, so that this last Cancel ends it;
        // otherwise it would return to waiting and RunModal would not come back.
        m_host.shell = false;
        PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    });
    EXPECT_TRUE(Requests("Quillane.login").empty());
}

// Here the waiting text and the password field show together, whereas the proximity dialogs above
// show one or the other. No card event is passed, and the user name is set only for the picture.
TEST_F(CardLogin, PictureOfTheSmartCardAndPasswordWindow) {
    m_policy.m_flags = CKSGeneralPolicy::ALLOW_SC_LOGIN | CKSGeneralPolicy::ALLOW_PROMPT_LOGIN;
    CKSCombinedLoginDlg dlg(1, IKSLogonDialog::MODE_SWITCH_USER, &m_policy, nullptr, nullptr, m_host);
    dlg.SetUserName(u"CORP\\alice");
    RunModal(dlg, [&](HWND dialog) {
        EXPECT_EQ(Text(dialog, 1127), u"Insert your Smart card or type Username and Password to login.");
        EXPECT_TRUE(Visible(dialog, 1001));
        Picture(dialog, "login-319.png");
        PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    });
}

}  // namespace

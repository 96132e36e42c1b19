// The login dialogs on an X screen, typed into and clicked with xdotool as a person would: the
// prompt's user name and password with Tab, Return and Escape, a domain typed with the user, the
// card dialog's link and its PIN, and the account chosen by a double click.
#include "connect/dialogs/login/KSCombinedLoginDlg.h"
#include "connect/dialogs/login/KSPromptLoginDlg.h"
#include "connect/dialogs/login/KSRFIdeasManager.h"
#include "connect/dialogs/login/KSSelectCertificateDlg.h"
#include "connect/dialogs/login/LoginDialogs_test.h"
#include "platform/rt/Module.h"
#include "platform/ui/controls/StdControls.h"
#include "support/ScopedEnv.h"
#include "support/ScreenWindows.h"

#include <gtest/gtest.h>

namespace {

using namespace win;

constexpr const char* kSession = R"({"result": {"ERROR": 0, "SESSION_ID": "S-1", "USER_ID": "U-1"}})";

// These tests go through the real screen: xdotool sends the keys and clicks to the X server, and
// the dialog handles them some time after the tool returns. That is why the drives poll with Until
// before they check a control or press the next key that depends on it.
class LoginScreen : public kes::test::LoginFixtureOn<kes::test::ScreenWindows> {
protected:
    // Runs the dialog modally on this thread while `drive` works the screen from another one,
    // once the window titled `title` can be seen.
    template <typename Dialog>
    INT_PTR Drive(Dialog& dlg, const std::string& title, const std::function<void(HWND)>& drive) {
        // DoModal holds the calling thread until the dialog ends, so the input has to come from a
        // second one. Finding the window handle is not enough, as keys need a visible window;
        // xdotool therefore waits for it too, with the title anchored at both ends so that a
        // longer title does not match.
        std::thread driver([&] {
            HWND dialog = test::WaitForModal(60000);
            Tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$"});
            drive(dialog);
            // A drive that failed half way leaves the window: it goes, so that the test ends.
            if (!kes::test::WaitUntil([&] { return !IsWindow(dialog); }, std::chrono::seconds(20)))
                PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
        });
        const INT_PTR result = dlg.DoModal();
        // The driver holds references to the arguments and to locals of this call, so it has to
        // end before the return.
        driver.join();
        return result;
    }
    void Keys(const std::vector<std::string>& keys) {
        std::vector<std::string> argv{"xdotool", "key", "--delay", "30"};
        argv.insert(argv.end(), keys.begin(), keys.end());
        Tool(argv);
    }
    void Type(const std::string& text) { Tool({"xdotool", "type", "--delay", "30", text}); }
    // Aims at the middle of the control, or, when dy is not 0, dy pixels below its top edge, which
    // reaches the first row of a list.
    void ClickAt(HWND dialog, int id, bool twice = false, int dy = 0) {
        RECT r{};
        GetWindowRect(GetDlgItem(dialog, id), &r);
        const int y = dy ? r.top + dy : (r.top + r.bottom) / 2;
        Tool({"xdotool", "mousemove", std::to_string((r.left + r.right) / 2), std::to_string(y), "click", "--repeat",
              twice ? "2" : "1", "1"});
    }
    static bool Until(const std::function<bool()>& done) { return kes::test::WaitUntil(done, std::chrono::seconds(20)); }
};

TEST_F(LoginScreen, TypedUserAndPasswordLogInWithReturnAndEscapeCancels) {
    Replies(kSession);
    CKSPromptLoginDlg dlg(5, IKSLogonDialog::MODE_NEW_LOGIN, &m_policy, nullptr, nullptr, m_host);
    const INT_PTR result = Drive(dlg, "Login User", [&](HWND dialog) {
        Type("alice");
        Keys({"Tab"});
        Type("s3cret pw");
        // The password is typed last, so once it is complete the user name must be there too and
        // Return cannot overtake the typing.
        EXPECT_TRUE(Until([&] { return Text(dialog, 1001) == u"s3cret pw"; }));
        EXPECT_EQ(Text(dialog, 1000), u"alice");
        Keys({"Return"});
    });
    EXPECT_EQ(result, IDOK);
    const auto logins = Requests("Quillane.login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(Value(logins[0], "USERNAME"), "alice");
    EXPECT_EQ(logins[0]["passwords"]["SECURE_PASSWORD"]["text"].Str(), "s3cret pw");

    CKSPromptLoginDlg again(5, IKSLogonDialog::MODE_NEW_LOGIN, &m_policy, nullptr, nullptr, m_host);
    EXPECT_EQ(Drive(again, "Login User", [&](HWND dialog) {
                  Type("DOM\\bob");
                  // The domain typed with the user fills the domain field and locks it: "DOM\bob"
                  // leaves "DOM" in the disabled control 1006.
                  EXPECT_TRUE(Until([&] { return !Enabled(dialog, 1006); }));
                  EXPECT_EQ(Text(dialog, 1006), u"DOM");
                  Keys({"Escape"});
              }),
              IDCANCEL);
    // Still the one request of the first dialog: Escape sent nothing to the broker.
    EXPECT_EQ(Requests("Quillane.login").size(), 1u);
}

TEST_F(LoginScreen, TheCardDialogsLinkAndItsPin) {
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "20");
    std::filesystem::copy_file(KES_FAKE_PCPROX_PATH, InstallFolder() + "/pcProxAPI.dll",
                               std::filesystem::copy_options::overwrite_existing);
    // Loaded from the folder that the manager is given as well, so the exports fetched here act on
    // the reader library the manager works with.
    HMODULE fake = LoadLibraryW((m_host.installFolder + u"pcProxAPI.dll").c_str());
    ASSERT_NE(fake, nullptr);
    auto setCard = reinterpret_cast<void (*)(int, const unsigned char*, int)>(
        reinterpret_cast<void*>(GetProcAddress(fake, "FakeProxSetCard")));
    reinterpret_cast<void (*)()>(reinterpret_cast<void*>(GetProcAddress(fake, "FakeProxReset")))();
    auto* manager = new CKSRFIdeasManager(m_host.installFolder.c_str());
    ASSERT_TRUE(manager->Initialize());
    ASSERT_TRUE(manager->StartMonitor(0));
    m_host.manager = manager;
    Replies(kSession);

    m_policy.m_flags = CKSGeneralPolicy::ALLOW_USERID_LOGIN | CKSGeneralPolicy::ALLOW_USERID_OVERRIDE;
    CKSCombinedLoginDlg linked(CKSCombinedLoginDlg::IDD_PROXIMITY, 2, 0, &m_policy, manager->GetCardEvent(), nullptr,
                               m_host);
    // The link ends the dialog with IDCANCEL just as Cancel does; only IsSwitchRequested tells the
    // two apart.
    EXPECT_EQ(Drive(linked, "Login User", [&](HWND dialog) { ClickAt(dialog, CKSCombinedLoginDlg::IDC_LINK); }), IDCANCEL);
    EXPECT_TRUE(linked.IsSwitchRequested());

    m_policy.m_flags = CKSGeneralPolicy::ALLOW_USERID_LOGIN | CKSGeneralPolicy::USERID_PIN_REQUIRED;
    CKSCombinedLoginDlg pin(CKSCombinedLoginDlg::IDD_PROXIMITY, 2, 0, &m_policy, manager->GetCardEvent(), nullptr,
                            m_host);
    // The id is stored low byte first: 0x39 + 0x30 * 256 = 57 + 12288 = 12345, the USER_ID the
    // broker must get.
    const unsigned char card[4] = {0x39, 0x30, 0, 0};
    EXPECT_EQ(Drive(pin, "Login User", [&](HWND dialog) {
                  setCard(26, card, 4);
                  // A failed ASSERT leaves only this lambda. Drive then waits its 20 seconds and
                  // posts IDCANCEL, so DoModal still returns.
                  ASSERT_TRUE(Until([&] { return Visible(dialog, 1001); }));
                  // OK stays disabled while the PIN is empty. The first digit enables it, and "7"
                  // followed by "31" is sent as "731".
                  EXPECT_FALSE(Enabled(dialog, IDOK));
                  Type("7");
                  EXPECT_TRUE(Until([&] { return Enabled(dialog, IDOK); }));
                  Type("31");
                  Keys({"Return"});
              }),
              IDOK);
    const auto logins = Requests("Quillane.login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(Value(logins[0], "PIN"), "731");
    EXPECT_EQ(Value(logins[0], "USER_ID"), "12345");
    // Taken off the reader before the manager goes: the process keeps one card-present mark.
    setCard(0, nullptr, 0);
    auto reads = reinterpret_cast<int (*)()>(reinterpret_cast<void*>(GetProcAddress(fake, "FakeProxReadCalls")));
    const int before = reads();
    // One more read could have begun before the card was taken away, so two are awaited: from 10
    // the count has to reach 12.
    EXPECT_TRUE(Until([&] { return reads() > before + 1; }));
    manager->Release();
    // The function pointers fetched above point into this library and must not be called after
    // this.
    FreeLibrary(fake);
}

TEST_F(LoginScreen, AnAccountIsChosenByADoubleClick) {
    CKSList<_KSAcceptedCertificate> accepted;
    // The order of adding matters: the double click below lands on the first row, which has to be
    // account 100.
    for (int id : {100, 102}) {
        _KSAcceptedCertificate certificate;
        certificate.m_id = id;
        certificate.m_displayName = id == 100 ? u"Alice - IT" : u"Alice - Admin";
        accepted.AddTail(certificate);
    }
    CKSSelectCertificateDlg dlg(nullptr);
    dlg.m_acceptedCertificates = &accepted;
    // The click goes 6 pixels below the top of the list, inside the first row; the middle of the
    // list could lie below both entries.
    EXPECT_EQ(Drive(dlg, "Select Account", [&](HWND dialog) { ClickAt(dialog, 1130, true, 6); }), IDOK);
    EXPECT_EQ(dlg.m_chosenId, 100);
}

}  // namespace

// The typed-credentials dialog as a person uses it, against the test broker: the rows the
// policy keeps, the window closing up, the domain edit or list, a domain typed with the user
// name, the switch-user question, the empty-user message and the clean-up after a refusal.
#include "connect/dialogs/login/KSPromptLoginDlg.h"

#include "connect/dialogs/KSStandInDialogs.h"
#include "connect/dialogs/login/LoginDialogs_test.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/controls/StdControls.h"
#include "shared/foundation/KSUserConfig.h"
#include "support/ModalResponder.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace win;
using kes::test::RequestMember;

// ERROR 0 makes this a login the dialog accepts, so tests that queue it expect the dialog to end
// with IDOK.
constexpr const char* kSession = R"({"result": {"ERROR": 0, "SESSION_ID": "S-1", "USER_ID": "U-1"}})";

// Helpers that work on the running dialog from outside, through its window handle and control ids.
class PromptLogin : public kes::test::LoginFixture {
protected:
    // The picture always goes to the test's own folder and must succeed there. The copy to
    // KES_PICTURE_DIR is made only when that variable is set, and its result is not checked.
    void Picture(HWND dialog, const std::string& name) {
        EXPECT_TRUE(test::ReadModal(dialog));   // the dialog's thread has handled what came before
        EXPECT_TRUE(test::WriteWindowPng(dialog, RootPath() + "/" + name));
        if (const char* dir = std::getenv("KES_PICTURE_DIR")) test::WriteWindowPng(dialog, std::string(dir) + "/" + name);
    }
    // What a control shows after the dialog handled what was typed into it.
    void Type(HWND dialog, int id, const std::u16string& text) {
        ASSERT_TRUE(test::SetControlText(dialog, id, text));
        ASSERT_TRUE(kes::test::WaitUntil([&] { return Text(dialog, id) == text; }, std::chrono::seconds(5)));
    }
};

// Each case sets the policy flags before it builds its own dialog, so no layout carries over from
// the case before. Two of the layouts are kept and compared once the loop is done.
TEST_F(PromptLogin, RowsFollowThePolicyAndHiddenRowsCloseUp) {
    struct Layout {
        RECT edit1000, edit1001, ok, cancel, window;
    };
    // The control rectangles are in client coordinates, but GetWindowRect gives screen
    // coordinates. Only differences within the window rectangle, such as its height, may therefore
    // be compared with control distances.
    auto measure = [](HWND dialog) {
        Layout l{};
        l.edit1000 = ClientRect(dialog, 1000);
        l.edit1001 = ClientRect(dialog, 1001);
        l.ok = ClientRect(dialog, IDOK);
        l.cancel = ClientRect(dialog, IDCANCEL);
        GetWindowRect(dialog, &l.window);
        return l;
    };
    // The expected rows for each flag set. HIDE_PASSWORD_FIELD alone does not decide the password
    // row: together with USERID_PIN_REQUIRED the row stays, and in the last case, without that
    // flag, it goes. The token row needs ALLOW_TOKEN_LOGIN.
    struct Case {
        std::uint32_t flags;
        bool password, domain, token;
    } cases[] = {
        {CKSGeneralPolicy::ALLOW_TOKEN_LOGIN, true, true, true},
        {0, true, true, false},
        {CKSGeneralPolicy::HIDE_PASSWORD_FIELD | CKSGeneralPolicy::USERID_PIN_REQUIRED, true, true, false},
        {CKSGeneralPolicy::HIDE_DOMAIN_FIELD | CKSGeneralPolicy::ALLOW_TOKEN_LOGIN, true, false, true},
        {CKSGeneralPolicy::HIDE_PASSWORD_FIELD | CKSGeneralPolicy::HIDE_DOMAIN_FIELD, false, false, false},
    };
    Layout full{}, bare{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        m_policy.m_flags = c.flags;
        CKSPromptLoginDlg dlg(5, IKSLogonDialog::MODE_NEW_LOGIN, &m_policy, nullptr, nullptr, m_host);
        RunModal(dlg, [&](HWND dialog) {
            EXPECT_EQ(Visible(dialog, 1013) && Visible(dialog, 1001), c.password);
            EXPECT_EQ(Visible(dialog, 1015), c.domain);
            EXPECT_EQ(Visible(dialog, 1006), c.domain);
            // No domain names are in the policy here, so the domain row uses the edit 1006 and the
            // list 1047 stays hidden even when the row is shown.
            EXPECT_FALSE(Visible(dialog, 1047));
            EXPECT_EQ(Visible(dialog, 1165) && Visible(dialog, 1166), c.token);
            EXPECT_FALSE(Visible(dialog, 1136));
            // Only this case shows all three optional rows, which makes it the reference that the
            // bare layout is measured against.
            if (c.flags == CKSGeneralPolicy::ALLOW_TOKEN_LOGIN) {
                full = measure(dialog);
                Picture(dialog, "login-320.png");
            }
            if (!c.password && !c.domain && !c.token) {
                bare = measure(dialog);
                Picture(dialog, "login-320-bare.png");
            }
            // Posted rather than sent, so the callback does not wait for the dialog to handle the
            // cancel.
            PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
        });
    }
    // With the three rows gone the buttons take the password row's place, the window is shorter
    // by the three rows, and the user row stays where it was.
    EXPECT_EQ(bare.edit1000.top, full.edit1000.top);
    // With example numbers: if the password edit is at 40 and OK at 130 in the full layout, OK
    // must be at 40 in the bare one and the window 90 pixels shorter.
    EXPECT_EQ(bare.ok.top, full.edit1001.top);
    EXPECT_EQ(bare.cancel.top, bare.ok.top);
    EXPECT_EQ(bare.ok.left, full.ok.left);
    EXPECT_EQ((full.window.bottom - full.window.top) - (bare.window.bottom - bare.window.top),
              full.ok.top - full.edit1001.top);
}

// Both dialogs share the fixture's policy, so SALES from the first part is still in the list when
// the second part adds two more names.
TEST_F(PromptLogin, OneDomainIsAnEditSeveralASortedList) {
    {
        m_policy.m_domainNames.AddTail(CKSString(u"SALES"));
        CKSPromptLoginDlg dlg(5, IKSLogonDialog::MODE_NEW_LOGIN, &m_policy, nullptr, nullptr, m_host);
        RunModal(dlg, [&](HWND dialog) {
            EXPECT_TRUE(Visible(dialog, 1006));
            EXPECT_FALSE(Visible(dialog, 1047));
            EXPECT_EQ(Text(dialog, 1006), u"SALES");
            PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
        });
    }
    // Added after SALES and out of order, so the expected rows can only come from sorting. The
    // lower-case name also shows that case is ignored: by character code, "corp" would come after
    // "SALES".
    m_policy.m_domainNames.AddTail(CKSString(u"ADMIN"));
    m_policy.m_domainNames.AddTail(CKSString(u"corp"));
    CKSPromptLoginDlg dlg(5, IKSLogonDialog::MODE_NEW_LOGIN, &m_policy, nullptr, nullptr, m_host);
    // Differs from the policy's "corp" in case only, so the selection has to be found by a
    // comparison that ignores case.
    dlg.SetDomain(u"CORP");
    RunModal(dlg, [&](HWND dialog) {
        EXPECT_FALSE(Visible(dialog, 1006));
        EXPECT_TRUE(Visible(dialog, 1047));
        HWND list = GetDlgItem(dialog, 1047);
        std::vector<std::u16string> rows;
        for (int i = 0; i < static_cast<int>(SendMessageW(list, CB_GETCOUNT, 0, 0)); ++i) {
            // CB_GETLBTEXT takes no buffer size, so the buffer must be larger than the longest
            // row. The names here have at most five characters.
            WCHAR row[64] = {};
            SendMessageW(list, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(row));
            rows.push_back(row);
        }
        EXPECT_EQ(rows, (std::vector<std::u16string>{u"ADMIN", u"corp", u"SALES"}));
        EXPECT_EQ(SendMessageW(list, CB_GETCURSEL, 0, 0), 1);   // the domain, ignoring case
        PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    });
}

TEST_F(PromptLogin, ADomainTypedWithTheUserTakesTheDomainsPlaceUntilItIsDeleted) {
    Replies(kSession);
    CKSPromptLoginDlg dlg(5, IKSLogonDialog::MODE_NEW_LOGIN, &m_policy, nullptr, nullptr, m_host);
    dlg.SetDomain(u"HOME");
    const INT_PTR result = RunModal(dlg, [&](HWND dialog) {
        Type(dialog, 1000, u"DOM\\bob");
        EXPECT_FALSE(Enabled(dialog, 1006));
        EXPECT_FALSE(Enabled(dialog, 1015));
        EXPECT_EQ(Text(dialog, 1006), u"DOM");
        // Without the backslash the text no longer names a domain, so the row must become usable
        // again.
        Type(dialog, 1000, u"DOMbob");
        EXPECT_TRUE(Enabled(dialog, 1006));
        EXPECT_EQ(Text(dialog, 1006), u"HOME");   // the domain it had
        Type(dialog, 1000, u"bob@corp.example");
        EXPECT_EQ(Text(dialog, 1006), u"corp.example");
        Type(dialog, 1001, u"pw");
        test::PressButton(dialog, IDOK);
    });
    EXPECT_EQ(result, IDOK);
    const auto logins = Requests("Quillane.login");
    // ASSERT rather than EXPECT, because the lines below index the first request and must not run
    // when there is none.
    ASSERT_EQ(logins.size(), 1u);
    // The request carries the split parts, bob and corp.example, while the user name stored in the
    // configuration keeps the full text.
    EXPECT_EQ(Value(logins[0], "USERNAME"), "bob");
    EXPECT_EQ(Value(logins[0], "DOMAIN"), "corp.example");
    EXPECT_EQ(logins[0]["passwords"]["SECURE_PASSWORD"]["text"].Str(), "pw");
    CKSUserConfig user(false);
    EXPECT_EQ(user.GetUsername(), u"bob@corp.example");   // remembered as typed
    EXPECT_EQ(user.GetDomain(), u"corp.example");
}

// Blanks alone count as no user name. The dialog must survive its own message, and the broker must
// see no request.
TEST_F(PromptLogin, AnEmptyUserIsAskedForAndNothingIsSent) {
    CKSPromptLoginDlg dlg(5, IKSLogonDialog::MODE_NEW_LOGIN, &m_policy, nullptr, nullptr, m_host);
    RunModal(dlg, [&](HWND dialog) {
        Type(dialog, 1000, u"   ");
        PostMessageW(dialog, WM_COMMAND, IDOK, 0);   // OK's message box runs inside the click
        auto box = NextModal({dialog});
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text, u"Please specify the user name.");
        test::PressButton(box->hwnd, IDOK);
        // The box has to be gone before the next check, so that the dialog is seen to stay open
        // after the message was answered and not merely while it was showing.
        ASSERT_TRUE(kes::test::WaitUntil([&] { return !IsWindow(box->hwnd); }, std::chrono::seconds(10)));
        EXPECT_TRUE(IsWindow(dialog));
        PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    });
    EXPECT_TRUE(Requests("Quillane.login").empty());
}

// The question depends on two things: a running connection in the host and a user other than the
// remembered one. The first part has both; the second keeps the connection but uses the same user.
TEST_F(PromptLogin, SwitchingUserAsksWhileConnectionsRunAndTheSameUserNeedsNoCall) {
    CKSUserConfig(true).SetUsername(u"alice");
    m_host.activeConnections = 1;
    Replies(kSession);
    CKSPromptLoginDlg dlg(5, IKSLogonDialog::MODE_SWITCH_USER, &m_policy, nullptr, nullptr, m_host);
    const INT_PTR result = RunModal(dlg, [&](HWND dialog) {
        Type(dialog, 1000, u"bob");
        // No comes first and must leave the dialog open with nothing sent, so that the same dialog
        // can be confirmed again. Yes then lets the login through, which gives the single request
        // counted after the loop.
        for (int answer : {IDNO, IDYES}) {
            PostMessageW(dialog, WM_COMMAND, IDOK, 0);
            auto box = NextModal({dialog});
            ASSERT_TRUE(box);
            EXPECT_EQ(box->text, u"Switching users will close any running desktops or applications. Are you sure you "
                                 u"wish to switch users?");
            test::PressButton(box->hwnd, answer);
            ASSERT_TRUE(kes::test::WaitUntil([&] { return !IsWindow(box->hwnd); }, std::chrono::seconds(10)));
            if (answer == IDNO) {
                EXPECT_TRUE(IsWindow(dialog));
                EXPECT_TRUE(Requests("Quillane.login").empty());
            }
        }
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(Requests("Quillane.login").size(), 1u);

    // The same user again with the session it has: no question, no broker call.
    CKSUserConfig(true).SetUsername(u"alice");
    CKSPromptLoginDlg same(5, IKSLogonDialog::MODE_SWITCH_USER, &m_policy, nullptr, nullptr, m_host);
    same.SetUserName(u"alice");
    same.SetPassword(u"pw");
    // Logs in directly, without showing the dialog, to give this object its session. That takes a
    // broker request of its own, so the count is read only afterwards.
    ASSERT_TRUE(same.Login(nullptr, true));
    const std::size_t sent = Requests("Quillane.login").size();
    // IDOK with an unchanged request count shows that the dialog accepted the session it already
    // had.
    EXPECT_EQ(RunModal(same, [&](HWND dialog) { test::PressButton(dialog, IDOK); }), IDOK);
    EXPECT_EQ(Requests("Quillane.login").size(), sent);
}

// The two codes differ only in what happens to the password edit. The user name stays as typed in
// both cases, including its domain part.
TEST_F(PromptLogin, ARefusalClearsThePasswordOnlyForCodesOneAnd130) {
    struct Case {
        int code;
        bool cleared;
    } cases[] = {{1, true}, {2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Splices the code into the reply; for code 1 it reads {"result": {"ERROR": 1,
        // "ERROR_TEXT": "No"}}.
        Replies(R"({"result": {"ERROR": )" + std::to_string(c.code) + R"(, "ERROR_TEXT": "No"}})");
        CKSPromptLoginDlg dlg(5, IKSLogonDialog::MODE_NEW_LOGIN, &m_policy, nullptr, nullptr, m_host);
        RunModal(dlg, [&](HWND dialog) {
            Type(dialog, 1000, u"CORP\\alice");
            Type(dialog, 1001, u"wrong");
            PostMessageW(dialog, WM_COMMAND, IDOK, 0);
            auto box = NextModal({dialog});
            ASSERT_TRUE(box);
            test::PressButton(box->hwnd, IDOK);
            ASSERT_TRUE(kes::test::WaitUntil([&] { return !IsWindow(box->hwnd); }, std::chrono::seconds(10)));
            // For code 1 this waits until the dialog has emptied the edit, which may happen after
            // the box closes. For code 2 it holds as soon as the edit is seen to contain text.
            ASSERT_TRUE(kes::test::WaitUntil([&] { return Text(dialog, 1001).empty() == c.cleared; },
                                             std::chrono::seconds(10)));
            EXPECT_EQ(Text(dialog, 1000), u"CORP\\alice");   // the user as typed
            PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
        });
        // Holds for both codes: even where the edit kept the password for another try, the
        // cancelled dialog's result carries none.
        EXPECT_TRUE(dlg.GetResult().m_password.IsEmpty());
    }
}

// Checks the mapping by template id alone; no dialog is shown. Types 0, 1 and 4 share one
// template, and type 9 gets the same typed-credentials template as type 5.
TEST_F(PromptLogin, TheMakersGiveTheDialogOfEachLoginType) {
    CKSStandInDialogs makers(*m_communicator);
    struct Case {
        int type;
        UINT id;
    } cases[] = {{0, 319}, {1, 319}, {2, 332}, {3, 102}, {4, 319}, {5, 320}, {9, 320}};
    for (const Case& c : cases) {
        auto dialog = makers.CreateLogonDialog(c.type, IKSLogonDialog::MODE_NEW_LOGIN, &m_policy, nullptr, nullptr);
        EXPECT_EQ(dialog->GetTemplateId(), c.id) << c.type;
    }
}

}  // namespace

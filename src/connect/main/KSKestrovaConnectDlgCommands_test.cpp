// The second instance's request as the first instance carries it out.
#include "connect/main/KSKestrovaConnectDlg_test.h"

#include "connect/app/KSCommandParams.h"
#include "platform/ui/input/Input.h"

#include <cstring>

using namespace win;

namespace {

class SecondInstanceCommands : public kes::test::MainDialogTest {
protected:
    // Value-initialising the record zeroes its buffers, and that is what terminates the strings:
    // the copies below leave the terminator out.
    static KSCOMMANDPARAMS Params(const char16_t* user, const char16_t* password) {
        KSCOMMANDPARAMS params{};
        std::char_traits<char16_t>::copy(params.m_userName, user, std::char_traits<char16_t>::length(user));
        std::char_traits<char16_t>::copy(params.m_domain, u"CORP", 4);
        std::char_traits<char16_t>::copy(params.m_password, password, std::char_traits<char16_t>::length(password));
        return params;
    }
};

TEST_F(SecondInstanceCommands, ANewUserIsHandedToTheLoginWithItsReference) {
    CKSKestrovaConnectDlg& dialog = MakeDialog();
    KSCOMMANDPARAMS params = Params(u"user1", u"s3cret");
    std::char_traits<char16_t>::copy(params.m_machine, u"Desk2", 5);
    // The handler runs directly on the test's thread, without the monitor and its event.
    dialog.OnCommandParams(params);
    MSG message{};
    ASSERT_TRUE(TakeMessage(dialog.GetSafeHwnd(), CKSKestrovaConnectDlg::WM_KS_LOGIN_REQUEST, message)) << Log();
    auto* context = reinterpret_cast<CKSUserContext*>(message.lParam);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(std::u16string(context->m_userName), u"user1");
    EXPECT_EQ(std::u16string(context->m_domain), u"CORP");
    CKSString password;
    context->GetPassword(password);
    EXPECT_EQ(std::u16string(password), u"s3cret");
    password.SecureEmpty();
    EXPECT_EQ(dialog.m_silentReloginMode.load(), 2);
    EXPECT_EQ(std::u16string(dialog.m_machineToPick), u"Desk2");
    EXPECT_EQ(dialog.m_userContexts.GetCount(), 0);  // the login stores it, not the monitor
    // Zero left means the message carried the one remaining reference; the handler kept none.
    EXPECT_EQ(context->Release(), 0);
    EXPECT_EQ(Count("Login using command line params"), 1) << Log();
    // The password travels inside the context and must not show up in the trace.
    EXPECT_EQ(Log().find("s3cret"), std::string::npos);
}

TEST_F(SecondInstanceCommands, AKnownUserOrNoUserRunsTheTraysDefaultItem) {
    CKSKestrovaConnectDlg& dialog = MakeDialog();
    AddUser(u"user1", u"S1");
    // user1 is found among the user contexts and the empty name is not looked up at all; neither
    // makes a new context, so both end in the tray message.
    for (const char16_t* user : {u"user1", u""}) {
        KSCOMMANDPARAMS params = Params(user, u"");
        params.m_anyMachine = true;
        // Both modes start at other values, so that the zeros checked below prove a reset in each
        // round.
        dialog.m_silentReloginMode = 2;
        dialog.m_loginMode = 3;
        dialog.OnCommandParams(params);
        MSG message{};
        ASSERT_TRUE(TakeMessage(dialog.GetSafeHwnd(), CKSKestrovaConnectDlg::WM_KS_TRAY_NOTIFY, message));
        EXPECT_EQ(message.wParam, 135u);
        EXPECT_EQ(message.lParam, static_cast<LPARAM>(WM_LBUTTONDBLCLK));
        EXPECT_FALSE(TakeMessage(dialog.GetSafeHwnd(), CKSKestrovaConnectDlg::WM_KS_LOGIN_REQUEST, message));
        EXPECT_EQ(dialog.m_silentReloginMode.load(), 0);  // no password
        EXPECT_EQ(dialog.m_loginMode.load(), 0);
        EXPECT_TRUE(dialog.m_bAnyMachine.load());
    }
    // This is the one user added above: neither round stored another.
    EXPECT_EQ(dialog.m_userContexts.GetCount(), 1);
    EXPECT_EQ(Count("Invoke default tray menu option"), 2) << Log();
}

TEST_F(SecondInstanceCommands, AnOpenWindowComesForwardAndNobodyIsLoggedIn) {
    CKSKestrovaConnectDlg& dialog = MakeDialog();
    RegisterTestClass(u"KesOptionsStandIn", DefWindowProcW);
    const HWND options = CreateWindowExW(0, u"KesOptionsStandIn", u"Options", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50,
                                         nullptr, nullptr, TestModule(), nullptr);
    // The open-dialog branch needs both halves: the flag for the application's check and the
    // registered window as the one to bring forward.
    KSAddOpenDialog(1124, options);
    m_app->m_bOptionsOpen = true;
    // user2 is unknown, so a context is made before the open window is noticed; it is released
    // again and no message goes out.
    dialog.OnCommandParams(Params(u"user2", u"pw"));
    MSG message{};
    EXPECT_FALSE(TakeMessage(dialog.GetSafeHwnd(), CKSKestrovaConnectDlg::WM_KS_LOGIN_REQUEST, message));
    EXPECT_FALSE(TakeMessage(dialog.GetSafeHwnd(), CKSKestrovaConnectDlg::WM_KS_TRAY_NOTIFY, message));
    EXPECT_EQ(Count("Dialog is already displayed, skipping login request"), 1) << Log();
    EXPECT_EQ(GetForegroundWindow(), options);
    // The flag and the registration are undone before the window is destroyed, so neither outlives
    // it.
    m_app->m_bOptionsOpen = false;
    KSRemoveOpenDialog(1124);
    DestroyWindow(options);
}

TEST_F(SecondInstanceCommands, ExitWinsOverLogoutAndNoPromptDoesNothingMore) {
    CKSKestrovaConnectDlg& dialog = MakeDialog();
    KSCOMMANDPARAMS params = Params(u"user1", u"");
    // With both flags set the exit test comes first, so the logout branch is not reached.
    params.m_exit = true;
    params.m_logout = true;
    dialog.OnCommandParams(params);
    MSG message{};
    ASSERT_TRUE(TakeMessage(dialog.GetSafeHwnd(), WM_COMMAND, message));
    EXPECT_EQ(message.wParam, 1123u);
    params.m_exit = false;
    params.m_logout = false;
    // With exit and logout cleared, the no-prompt flag closes the last branch, so the same record
    // posts nothing.
    params.m_noPrompt = true;
    dialog.OnCommandParams(params);
    EXPECT_FALSE(TakeMessage(dialog.GetSafeHwnd(), WM_COMMAND, message));
    EXPECT_FALSE(TakeMessage(dialog.GetSafeHwnd(), CKSKestrovaConnectDlg::WM_KS_LOGIN_REQUEST, message));
    EXPECT_FALSE(TakeMessage(dialog.GetSafeHwnd(), CKSKestrovaConnectDlg::WM_KS_TRAY_NOTIFY, message));
}

}  // namespace

// The invite window: the invitee completed as it is typed, the choices it returns, the hidden
// e-mail box.
#include "connect/dialogs/KSInviteDlg.h"

#include "platform/gdi/Gdi.h"
#include "platform/mfc/WinApp.h"
#include "platform/ui/Message.h"
#include "platform/ui/StdControls.h"
#include "platform/ui/Window.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace win;

namespace {

// Result reads m_nModalResult, so a test can check the code OnOK left without running a modal
// loop.
class Invite : public CKSInviteDlg {
public:
    using CKSInviteDlg::CKSInviteDlg;
    int Result() const { return m_nModalResult; }
};

// Names and ids are parallel lists, paired by index. john stands before joe here, yet "jo" is
// expected to complete to joe, so the tests do not rest on the order of this list.
KSINVITECHOICES Choices(bool email) {
    KSINVITECHOICES choices;
    for (auto [name, id] : {std::pair{u"john", 8}, std::pair{u"alice", 6}, std::pair{u"joe", 7}}) {
        choices.m_userNames.emplace_back(name);
        choices.m_userIds.push_back(id);
    }
    // Paired by index as well: selecting entry 1, "One day", must come back as the interval 24.
    choices.m_intervalTexts = {CKSString(u"One hour"), CKSString(u"One day")};
    choices.m_intervals = {1, 24};
    choices.m_allowEmail = email;
    return choices;
}

class InviteDialog : public kes::test::HeadlessWindows {
protected:
    // The edit part's text as typing leaves it; its change is told to the dialog as typing's is.
    static void Type(Invite& dialog, const char16_t* text) {
        SetWindowTextW(dialog.GetDlgItem(CKSInviteDlg::IDC_INVITEE)->m_hWnd, text);
    }
    static std::u16string Text(Invite& dialog) {
        WCHAR text[64] = {};
        GetWindowTextW(dialog.GetDlgItem(CKSInviteDlg::IDC_INVITEE)->m_hWnd, text, 64);
        return text;
    }
    static std::pair<int, int> Selection(Invite& dialog) {
        DWORD start = 0, end = 0;
        // The start and end arrive through the two pointers. The end is exclusive: {2, 3} is the
        // one character at index 2.
        SendMessageW(dialog.GetDlgItem(CKSInviteDlg::IDC_INVITEE)->m_hWnd, CB_GETEDITSEL, reinterpret_cast<WPARAM>(&start),
                     reinterpret_cast<LPARAM>(&end));
        return {static_cast<int>(start), static_cast<int>(end)};
    }
    mfc::CWinApp m_app{u"Kestrova Connect"};
};

TEST_F(InviteDialog, TheInviteeIsCompletedAsItGrowsAndNeverWhenItShrinks) {
    Invite dialog(Choices(true));
    ASSERT_TRUE(dialog.Create(CKSInviteDlg::IDD));
    // The added "e" is left selected, so the next key typed would replace it.
    Type(dialog, u"jo");
    EXPECT_EQ(Text(dialog), u"joe");
    EXPECT_EQ(Selection(dialog), (std::pair<int, int>{2, 3}));
    // "joh" is no longer than the completed text "joe" it replaces, yet it must still be
    // completed.
    Type(dialog, u"joh");
    EXPECT_EQ(Text(dialog), u"john");
    EXPECT_EQ(Selection(dialog), (std::pair<int, int>{3, 4}));
    Type(dialog, u"jo");  // deleting
    EXPECT_EQ(Text(dialog), u"jo");
    dialog.DestroyWindow();

    // A fresh dialog, so that the text typed above has no part in whether "JO" counts as growing.
    Invite other(Choices(true));
    ASSERT_TRUE(other.Create(CKSInviteDlg::IDD));
    Type(other, u"JO");  // another case completes nothing
    EXPECT_EQ(Text(other), u"JO");
    EXPECT_EQ(other.m_invitee.GetCurSel(), CB_ERR);
    other.DestroyWindow();
}

TEST_F(InviteDialog, SendReturnsTheChoicesOrTheirEmptyValues) {
    {
        Invite dialog(Choices(true));
        ASSERT_TRUE(dialog.Create(CKSInviteDlg::IDD));
        // Completes to john, whose id is the 8 expected below.
        Type(dialog, u"joh");
        // CB_SETCURSEL sends the parent no CBN_SELCHANGE, so the dialog is not notified of this
        // choice before OnOK.
        SendMessageW(dialog.GetDlgItem(CKSInviteDlg::IDC_EXPIRY)->m_hWnd, CB_SETCURSEL, 1, 0);
        SetWindowTextW(dialog.GetDlgItem(CKSInviteDlg::IDC_NOTES)->m_hWnd, u"See you at ten");
        SendMessageW(dialog.GetDlgItem(CKSInviteDlg::IDC_EMAIL)->m_hWnd, BM_SETCHECK, BST_CHECKED, 0);
        // The style bit is tested because IsWindowVisible would also depend on the parent being
        // shown.
        EXPECT_NE(GetWindowLongW(dialog.GetDlgItem(CKSInviteDlg::IDC_EMAIL)->m_hWnd, GWL_STYLE) & WS_VISIBLE, 0);
        dialog.ShowWindow(SW_SHOW);
        if (const char* dir = std::getenv("KES_PICTURE_DIR")) {  // to look at
            // Has any pending painting done before the picture is taken.
            UpdateWindow(dialog.m_hWnd);
            EXPECT_TRUE(test::WriteWindowPng(dialog.m_hWnd, std::string(dir) + "/invite-174.png"));
        }
        dialog.OnOK();
        EXPECT_EQ(dialog.Result(), IDOK);
        EXPECT_EQ(dialog.GetChosenUserId(), 8);
        EXPECT_EQ(dialog.GetChosenInterval(), 24);
        EXPECT_TRUE(dialog.GetNotes() == u"See you at ten");
        EXPECT_TRUE(dialog.GetSendEmail());
        // OnOK may or may not have destroyed the window, so it is destroyed here only if it still
        // exists.
        if (IsWindow(dialog.m_hWnd)) dialog.DestroyWindow();
    }
    {
        Invite dialog(Choices(false));
        ASSERT_TRUE(dialog.Create(CKSInviteDlg::IDD));
        EXPECT_EQ(GetWindowLongW(dialog.GetDlgItem(CKSInviteDlg::IDC_EMAIL)->m_hWnd, GWL_STYLE) & WS_VISIBLE, 0u);
        // Matches none of the three names, and no interval is picked either, hence the expected -1
        // and 0.
        Type(dialog, u"nobody");
        dialog.OnOK();
        EXPECT_EQ(dialog.GetChosenUserId(), -1);
        EXPECT_EQ(dialog.GetChosenInterval(), 0);
        EXPECT_FALSE(dialog.GetSendEmail());
        if (IsWindow(dialog.m_hWnd)) dialog.DestroyWindow();
    }
}

}  // namespace

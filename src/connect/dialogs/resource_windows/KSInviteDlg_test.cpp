// The invite window: the invitee completed as it is typed, the choices it returns, the hidden
// e-mail box.
#include "connect/dialogs/resource_windows/KSInviteDlg.h"

#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/text/Text.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"
#include "support/ScreenWindows.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace win;

namespace {

// The tests create the window modeless and call OnOK themselves, so no DoModal returns the
// outcome. This class opens the protected result that ending the dialog leaves behind.
class Invite : public CKSInviteDlg {
public:
    using CKSInviteDlg::CKSInviteDlg;
    int Result() const { return m_nModalResult; }
};

KSINVITECHOICES Choices(bool email) {
    KSINVITECHOICES choices;
    // john stands before joe here, yet "jo" is expected to complete to joe, so the order of this
    // list does not decide which name is offered.
    for (auto [name, id] : {std::pair{u"john", 8}, std::pair{u"alice", 6}, std::pair{u"joe", 7}}) {
        choices.m_userNames.emplace_back(name);
        choices.m_userIds.push_back(id);
    }
    choices.m_intervalTexts = {CKSString(u"One hour"), CKSString(u"One day")};
    // Paired with the texts above by index: One hour is 1, One day is 24.
    choices.m_intervals = {1, 24};
    choices.m_allowEmail = email;
    return choices;
}

class InviteDialog : public kes::test::HeadlessWindows {
protected:
    // The edit part's text as typing leaves it; its change is told to the dialog as typing's is.
    static void Type(Invite& dialog, const char16_t* text) {
        // Replaces the whole text, so each call passes everything typed so far and not just the
        // next key.
        SetWindowTextW(dialog.GetDlgItem(CKSInviteDlg::IDC_INVITEE)->m_hWnd, text);
    }
    static std::u16string Text(Invite& dialog) {
        WCHAR text[64] = {};
        GetWindowTextW(dialog.GetDlgItem(CKSInviteDlg::IDC_INVITEE)->m_hWnd, text, 64);
        return text;
    }
    static std::pair<int, int> Selection(Invite& dialog) {
        DWORD start = 0, end = 0;
        // The positions come back through the two pointers; the end lies one past the last
        // selected character, so {2, 3} is the third character alone.
        SendMessageW(dialog.GetDlgItem(CKSInviteDlg::IDC_INVITEE)->m_hWnd, CB_GETEDITSEL, reinterpret_cast<WPARAM>(&start),
                     reinterpret_cast<LPARAM>(&end));
        return {static_cast<int>(start), static_cast<int>(end)};
    }
    // Built with the fixture, so the application object exists before a test makes its dialog and
    // outlives it.
    mfc::CWinApp m_app{u"Kestrova Connect"};
};

// Growth is judged against the text before: "jo" and then "joh" grow and are completed, while
// going back to "jo" shrinks and is left alone.
TEST_F(InviteDialog, TheInviteeIsCompletedAsItGrowsAndNeverWhenItShrinks) {
    Invite dialog(Choices(true));
    ASSERT_TRUE(dialog.Create(CKSInviteDlg::IDD));
    Type(dialog, u"jo");
    EXPECT_EQ(Text(dialog), u"joe");
    EXPECT_EQ(Selection(dialog), (std::pair<int, int>{2, 3}));
    // Stands for typing h over the selected e: the selection is what lets the next key replace the
    // guess.
    Type(dialog, u"joh");
    EXPECT_EQ(Text(dialog), u"john");
    EXPECT_EQ(Selection(dialog), (std::pair<int, int>{3, 4}));
    Type(dialog, u"jo");  // deleting
    EXPECT_EQ(Text(dialog), u"jo");
    dialog.DestroyWindow();

    // A new dialog starts with nothing typed, so "JO" counts as growing. In the first dialog it
    // would be no longer than the "jo" before it, and the case of the letters would not be what
    // was tested.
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
        // Only the first three letters are typed; the completion to john is what makes the id 8
        // below.
        Type(dialog, u"joh");
        // Index 1 is One day, which must come back as 24.
        SendMessageW(dialog.GetDlgItem(CKSInviteDlg::IDC_EXPIRY)->m_hWnd, CB_SETCURSEL, 1, 0);
        SetWindowTextW(dialog.GetDlgItem(CKSInviteDlg::IDC_NOTES)->m_hWnd, u"See you at ten");
        SendMessageW(dialog.GetDlgItem(CKSInviteDlg::IDC_EMAIL)->m_hWnd, BM_SETCHECK, BST_CHECKED, 0);
        // Reads the control's own style bit, which does not depend on the dialog being shown; that
        // happens only on the next line.
        EXPECT_NE(GetWindowLongW(dialog.GetDlgItem(CKSInviteDlg::IDC_EMAIL)->m_hWnd, GWL_STYLE) & WS_VISIBLE, 0);
        dialog.ShowWindow(SW_SHOW);
        if (const char* dir = std::getenv("KES_PICTURE_DIR")) {  // to look at
            UpdateWindow(dialog.m_hWnd);
            EXPECT_TRUE(test::WriteWindowPng(dialog.m_hWnd, std::string(dir) + "/invite-174.png"));
        }
        dialog.OnOK();
        EXPECT_EQ(dialog.Result(), IDOK);
        EXPECT_EQ(dialog.GetChosenUserId(), 8);
        EXPECT_EQ(dialog.GetChosenInterval(), 24);
        EXPECT_TRUE(dialog.GetNotes() == u"See you at ten");
        EXPECT_TRUE(dialog.GetSendEmail());
        // Ending a modeless dialog need not destroy its window, so it is destroyed here if it is
        // still there.
        if (IsWindow(dialog.m_hWnd)) dialog.DestroyWindow();
    }
    {
        Invite dialog(Choices(false));
        ASSERT_TRUE(dialog.Create(CKSInviteDlg::IDD));
        EXPECT_EQ(GetWindowLongW(dialog.GetDlgItem(CKSInviteDlg::IDC_EMAIL)->m_hWnd, GWL_STYLE) & WS_VISIBLE, 0u);
        // No name begins with this text, so nothing is completed and the user id keeps its -1. No
        // expiry is picked either, which leaves the interval at 0.
        Type(dialog, u"nobody");
        dialog.OnOK();
        EXPECT_EQ(dialog.GetChosenUserId(), -1);
        EXPECT_EQ(dialog.GetChosenInterval(), 0);
        EXPECT_FALSE(dialog.GetSendEmail());
        if (IsWindow(dialog.m_hWnd)) dialog.DestroyWindow();
    }
}

// Notes longer than the field's line are wrapped at its edge and come back as typed, with no
// line break of the wrapping's.
TEST_F(InviteDialog, LongNotesAreWrappedInTheFieldAndReturnedAsTyped) {
    Invite dialog(Choices(true));
    ASSERT_TRUE(dialog.Create(CKSInviteDlg::IDD));
    dialog.ShowWindow(SW_SHOW);
    Type(dialog, u"joh");
    HWND notes = dialog.GetDlgItem(CKSInviteDlg::IDC_NOTES)->m_hWnd;
    // Typed keys go to the window with the focus, so the field needs it before TypeText.
    SetFocus(notes);
    const std::u16string typed =
        u"Please join me on the lab desktop at ten, so that we can look at the failing build together "
        u"before the review.";
    test::TypeText(typed);
    // The keys arrive through the message queue, so messages are pumped until the whole text is
    // there.
    ASSERT_TRUE(PumpUntil([&] {
        WCHAR text[512] = {};
        GetWindowTextW(notes, text, 512);
        return std::u16string(text) == typed;
    }));
    // For a multiline edit the count includes lines made by wrapping, so 2 or more proves that the
    // text was wrapped although it holds no line break.
    const auto lines = SendMessageW(notes, EM_GETLINECOUNT, 0, 0);
    EXPECT_GE(lines, 2);
    EXPECT_LE(lines, 3);   // it shows them all, without scrolling
    // The caret is at the end of the text after typing; a first visible line of 0 shows that
    // following it did not scroll the field.
    EXPECT_EQ(SendMessageW(notes, EM_GETFIRSTVISIBLELINE, 0, 0), 0);
    UpdateWindow(dialog.m_hWnd);
    EXPECT_TRUE(test::WriteWindowPng(dialog.m_hWnd, RootPath() + "/invite-174-notes.png"));
    if (const char* dir = std::getenv("KES_PICTURE_DIR")) {  // to look at
        EXPECT_TRUE(test::WriteWindowPng(dialog.m_hWnd, std::string(dir) + "/invite-174-notes.png"));
    }
    dialog.OnOK();
    EXPECT_EQ(dialog.Result(), IDOK);
    // Any break put in by the wrapping would make this comparison fail.
    EXPECT_TRUE(dialog.GetNotes() == typed.c_str());
    EXPECT_EQ(dialog.GetChosenUserId(), 8);
    if (IsWindow(dialog.m_hWnd)) dialog.DestroyWindow();
}

// On a screen, as a person uses it: typing completes the invitee, notes run past the line's end,
// and Send ends the modal window with the choices.
class InviteDialogOnScreen : public kes::test::ScreenWindows {
protected:
    void SetUp() override {
        ScreenWindows::SetUp();
        // A skip in the base's SetUp only leaves that function, so without this check the
        // application would still be made.
        if (IsSkipped()) return;
        m_app = std::make_unique<mfc::CWinApp>(u"Kestrova Connect");
    }
    void TearDown() override {
        // Undoes SetUp in reverse: the application and the temporary window wrappers go before the
        // base takes down what they were used on.
        m_app.reset();
        mfc::CWnd::DeleteTempMap();
        ScreenWindows::TearDown();
    }
    bool X(const std::vector<std::string>& argv) const { return Tool(argv) == 0; }
    // Clicks a control a little inside its left edge.
    bool ClickAt(HWND control) const {
        // Screen coordinates, as xdotool expects. With a top of 100 and a bottom of 120 the click
        // lands at height 110; near the left edge it hits a combo box's edit part and not the drop
        // button at its right.
        RECT r{};
        GetWindowRect(control, &r);
        return X({"xdotool", "mousemove", std::to_string(r.left + 8), std::to_string((r.top + r.bottom) / 2), "click",
                  "1"});
    }
    static std::u16string TextOf(HWND window) {
        WCHAR text[512] = {};
        GetWindowTextW(window, text, 512);
        return text;
    }
    std::unique_ptr<mfc::CWinApp> m_app;
};

// Tells the person's thread the window once it is there.
class ShownInvite : public Invite {
public:
    using Invite::Invite;
    BOOL OnInitDialog() override {
        // The base runs first, so the other thread learns the handle only when the dialog has
        // finished its own set-up.
        const BOOL result = Invite::OnInitDialog();
        shown.store(m_hWnd);
        return result;
    }
    // Atomic because the dialog's thread writes it while the person's thread polls it.
    std::atomic<HWND> shown{nullptr};
};

// Two threads take part: this one runs the modal loop in DoModal, the other clicks and types
// through xdotool and waits for each effect before its next step.
TEST_F(InviteDialogOnScreen, APersonTypesTheInviteeAndLongNotesAndSends) {
    ShownInvite dialog(Choices(true));
    const std::string notes =
        "Please join me on the lab desktop at ten, so that we can look at the failing build together.";
    std::thread person([&] {
        HWND window = nullptr;
        // A failed step must also end the dialog, or DoModal would never return and the test would
        // hang. The message is posted, so this thread does not wait for the answer.
        auto gone = [&](const char* what) {
            ADD_FAILURE() << what;
            if (window) PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
        };
        if (!kes::test::WaitUntil([&] { return (window = dialog.shown.load()) != nullptr; }, std::chrono::seconds(20)))
            return gone("no window");
        // The search fails as long as no visible window has this title, so it is repeated until
        // the window is on the screen.
        if (!kes::test::WaitUntil(
                [&] { return X({"xdotool", "search", "--onlyvisible", "--name", "^Create Collaboration Request$"}); },
                std::chrono::seconds(20)))
            return gone("not on the screen");
        HWND invitee = GetDlgItem(window, CKSInviteDlg::IDC_INVITEE);
        auto editSel = [&] {
            DWORD start = 0, end = 0;
            // Sent across threads, so the call waits until the modal loop on the other thread
            // answers.
            SendMessageW(invitee, CB_GETEDITSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
            return std::pair<DWORD, DWORD>{start, end};
        };
        if (!ClickAt(invitee) || !X({"xdotool", "type", "--delay", "30", "jo"})) return gone("typing jo");
        if (!kes::test::WaitUntil([&] { return TextOf(invitee) == u"joe" && editSel() == std::pair<DWORD, DWORD>{2, 3}; },
                                  std::chrono::seconds(20)))
            return gone("jo did not complete to joe with e selected");
        // Only h is typed: it replaces the selected e, making joh, which is completed to john with
        // the n selected.
        if (!X({"xdotool", "type", "--delay", "30", "h"})) return gone("typing h");
        if (!kes::test::WaitUntil([&] { return TextOf(invitee) == u"john" && editSel() == std::pair<DWORD, DWORD>{3, 4}; },
                                  std::chrono::seconds(20)))
            return gone("h did not complete to john");
        HWND field = GetDlgItem(window, CKSInviteDlg::IDC_NOTES);
        if (!ClickAt(field) || !X({"xdotool", "type", "--delay", "10", notes})) return gone("typing the notes");
        if (!kes::test::WaitUntil([&] { return TextOf(field) == Utf8ToUtf16(notes); }, std::chrono::seconds(30)))
            return gone("the notes were not typed");
        EXPECT_GE(SendMessageW(field, EM_GETLINECOUNT, 0, 0), 2);   // past the line's end: wrapped
        if (!ClickAt(GetDlgItem(window, IDOK))) return gone("clicking Send");
    });
    const INT_PTR result = dialog.DoModal();
    // The thread uses this function's locals by reference, so it must have ended before they are
    // read and destroyed.
    person.join();
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(dialog.GetChosenUserId(), 8);
    EXPECT_TRUE(dialog.GetNotes() == Utf8ToUtf16(notes).c_str());
}

}  // namespace

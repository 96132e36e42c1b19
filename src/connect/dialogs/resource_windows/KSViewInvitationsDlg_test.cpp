// The invitations window: received and sent groups, the buttons each row allows, Connect with and
// without a row, decline and dismiss at the test broker, the columns' scaling and the notes tip;
// on a screen, Connect on a clicked row and the notes tip under the pointer.
#include "connect/dialogs/resource_windows/KSViewInvitationsDlg.h"

#include "connect/main/KSKestrovaConnect.h"
#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/rt/Clock.h"
#include "platform/sync/Wait.h"
#include "platform/text/Text.h"
#include "platform/ui/controls/ListViewDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/window/Window.h"
#include "shared/broker/calls/BrokerCallTest.h"
#include "support/BrokerStub.h"
#include "support/HeadlessWindows.h"
#include "support/ModalResponder.h"
#include "support/ScreenWindows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using namespace win;

namespace {

// Only the fields the tests tell apart are parameters. The resource id follows from the invitation
// id, so invitation 3 gets resource 103.
KSINVITATIONINFO Invitation(std::int32_t id, const WCHAR* owner, const WCHAR* invited, const WCHAR* desktop,
                            const WCHAR* notes = u"") {
    KSINVITATIONINFO invitation;
    invitation.nInviteId = id;
    invitation.strSessionOwnerUserName = owner;
    invitation.strInvitedUserName = invited;
    invitation.strDesktopName = desktop;
    invitation.nResourceId = 100 + id;
    invitation.strStatus = u"Open";
    invitation.strSentDateTime = u"2026-12-24 10:00";
    invitation.strNotes = notes;
    return invitation;
}

// Opens up the modal result, so a test can see what EndDialog was given although the dialog was
// made with Create and runs no modal loop.
class Invitations : public CKSViewInvitationsDlg {
public:
    using CKSViewInvitationsDlg::CKSViewInvitationsDlg;
    int Result() const { return m_nModalResult; }
};

// Gives each test a running stub broker and an application whose communicator talks to it, since
// the dialog reaches the broker through the application object.
class ViewInvitations : public kes::test::HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        std::string error;
        ASSERT_TRUE(m_stub.Start({}, &error)) << error;
        kes::test::InstallStubSecrets(m_stub);
        // The application must exist before a dialog answers an invitation: Answer looks it up
        // with AfxGetApp and returns early without it.
        m_app = std::make_unique<CKSKestrovaConnect>();
        mfc::AfxWinInit(nullptr, nullptr, m_commandLine.data(), 1);
        kes::test::AimAtStub(m_app->m_communicator, m_stub);
    }
    void TearDown() override {
        // The application and its communicator go first, while the stub they talk to is still
        // running.
        m_app.reset();
        mfc::CWnd::DeleteTempMap();
        m_stub.Stop();
        HeadlessWindows::TearDown();
    }
    static bool Enabled(CKSViewInvitationsDlg& dialog, UINT id) {
        return IsWindowEnabled(dialog.GetDlgItem(static_cast<int>(id))->m_hWnd) != FALSE;
    }
    // Clears every row before selecting one, so the dialog sees the deselection first and the new
    // selection last. A row of -1 leaves nothing selected.
    static void Select(CKSViewInvitationsDlg& dialog, int row) {
        for (int r = 0; r < dialog.m_list.GetItemCount(); ++r) dialog.m_list.SetItemState(r, 0, LVIS_SELECTED);
        if (row >= 0) dialog.m_list.SetItemState(row, LVIS_SELECTED, LVIS_SELECTED);
    }
    // Sends the command straight to the dialog, so it reaches the handler even when the button is
    // disabled. The handler has finished when this returns.
    static void Click(CKSViewInvitationsDlg& dialog, UINT id) {
        SendMessageW(dialog.m_hWnd, WM_COMMAND, MAKELONG(static_cast<WORD>(id), BN_CLICKED),
                     reinterpret_cast<LPARAM>(dialog.GetDlgItem(static_cast<int>(id))->m_hWnd));
    }

    kes::test::BrokerStub m_stub;
    // Passed to AfxWinInit as a raw pointer, so the fixture holds it for as long as the
    // application.
    std::u16string m_commandLine;
    std::unique_ptr<CKSKestrovaConnect> m_app;
};

// Seen by "ann", the rows are one received, one sent, one that is both and one that is neither.
// Rows 0 to 3 carry ids 1 to 4.
const std::vector<KSINVITATIONINFO> kMixed = {
    Invitation(1, u"bob", u"ann", u"Bob's desk", u"Take a look at the build output when you have a moment"),
    Invitation(2, u"ann", u"joe", u"Ann's desk"),
    Invitation(3, u"ann", u"ann", u"Own desk"),
    Invitation(4, u"bob", u"joe", u"Elsewhere"),
};

TEST_F(ViewInvitations, RowsGroupByWhetherTheUserWasInvitedOrSentAndAllowTheirButtons) {
    Invitations dialog(u"S1", u"ann", kMixed);
    // Create runs OnInitDialog before it returns, so the title, rows and buttons can be checked at
    // once.
    ASSERT_TRUE(dialog.Create(CKSViewInvitationsDlg::IDD));
    WCHAR title[128] = {};
    GetWindowTextW(dialog.m_hWnd, title, 128);
    EXPECT_EQ(std::u16string(title), u"Invitations for ann");
    for (UINT id : {CKSViewInvitationsDlg::IDC_CONNECT, CKSViewInvitationsDlg::IDC_DECLINE,
                    CKSViewInvitationsDlg::IDC_DISMISS})
        EXPECT_FALSE(Enabled(dialog, id));
    // Groups are checked only with version 6 of the common controls; the button rules below hold
    // with or without them.
    if (CKSCategoryListCtrl::IsCommonControlsV6()) {
        EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(dialog.m_list.GetGroupHeader(0))), u"Invitations Received");
        EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(dialog.m_list.GetGroupHeader(1))), u"Invitations Sent");
        EXPECT_EQ(dialog.m_list.GetRowGroupId(0), 0);
        EXPECT_EQ(dialog.m_list.GetRowGroupId(1), 1);
        EXPECT_EQ(dialog.m_list.GetRowGroupId(2), 0);  // both sent and received: received
        // The row that concerns neither side must be outside both groups, whatever id it reports.
        EXPECT_NE(dialog.m_list.GetRowGroupId(3), 0);
        EXPECT_NE(dialog.m_list.GetRowGroupId(3), 1);
    }
    // Row 2 sits in the received group and yet allows only Dismiss, because the dialog tests the
    // owner first.
    const struct {
        int row;
        bool connect, decline, dismiss;
    } cases[] = {{0, true, true, false}, {1, false, false, true}, {2, false, false, true}, {3, false, false, false}};
    for (const auto& c : cases) {
        Select(dialog, c.row);
        EXPECT_EQ(Enabled(dialog, CKSViewInvitationsDlg::IDC_CONNECT), c.connect) << c.row;
        EXPECT_EQ(Enabled(dialog, CKSViewInvitationsDlg::IDC_DECLINE), c.decline) << c.row;
        EXPECT_EQ(Enabled(dialog, CKSViewInvitationsDlg::IDC_DISMISS), c.dismiss) << c.row;
    }
    // Row 3 left every button disabled already, so this checks that clearing the selection does
    // not enable one.
    Select(dialog, -1);
    EXPECT_FALSE(Enabled(dialog, CKSViewInvitationsDlg::IDC_DISMISS));
    dialog.ShowWindow(SW_SHOW);
    // The picture is written only when the environment variable names a folder; an ordinary run
    // skips it.
    if (const char* dir = std::getenv("KES_PICTURE_DIR")) {  // to look at
        UpdateWindow(dialog.m_hWnd);
        EXPECT_TRUE(test::WriteWindowPng(dialog.m_hWnd, std::string(dir) + "/view-invitations-175.png"));
    }
    dialog.DestroyWindow();

    // Only sent ones make one group; none of the user's makes none.
    EXPECT_TRUE(Invitations(u"S1", u"ann", {}).m_list.GroupByText(u"ann", {0, 1}, {u"R", u"S"}) == false);
    // With no received row the sent group is the first one made and takes id 0, so ids follow the
    // groups that exist and not the order of the headers.
    Invitations sentOnly(u"S1", u"ann", {kMixed[1]});
    ASSERT_TRUE(sentOnly.Create(CKSViewInvitationsDlg::IDD));
    if (CKSCategoryListCtrl::IsCommonControlsV6()) {
        EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(sentOnly.m_list.GetGroupHeader(0))), u"Invitations Sent");
        EXPECT_EQ(sentOnly.m_list.GetRowGroupId(0), 0);
    }
    // A name found in no row makes no group, which is reported as false.
    EXPECT_FALSE(sentOnly.m_list.GroupByText(u"nobody", {0, 1}, {u"R", u"S"}));
    sentOnly.DestroyWindow();
}

// Row -1 shows that Connect without a selection still ends with IDOK, but with the default record
// and its id of 0; row 0 gives id 1.
TEST_F(ViewInvitations, ConnectEndsWithTheChosenRowOrNone) {
    for (const int row : {-1, 0}) {
        Invitations dialog(u"S1", u"ann", kMixed);
        ASSERT_TRUE(dialog.Create(CKSViewInvitationsDlg::IDD));
        Select(dialog, row);
        Click(dialog, CKSViewInvitationsDlg::IDC_CONNECT);
        EXPECT_EQ(dialog.Result(), IDOK);
        EXPECT_EQ(dialog.GetChosenInvitation().nInviteId, row < 0 ? 0 : 1);
        // The window may or may not be left after EndDialog, so it is destroyed only if it still
        // exists.
        if (IsWindow(dialog.m_hWnd)) dialog.DestroyWindow();
    }
}

// Decline and Dismiss answer the broker, close with nothing chosen, and tell a refusal after.
TEST_F(ViewInvitations, DeclineAndDismissAnswerTheBrokerAndClose) {
    // One call is refused with code 5 and the other accepted with code 0, so both the path with a
    // message and the one without are run.
    ASSERT_TRUE(m_stub.SetScenario(R"({"methods": {
        "Quillane.decline_invite": [{"result": {"ERROR": 5, "ERROR_TEXT": "Too late to decline"}}],
        "Quillane.cancel_invite": [{"result": {"ERROR": 0}}]}})"));
    // The responder adds to the list while Click is still waiting in the message box, so both
    // sides take the lock.
    std::mutex lock;
    std::vector<std::u16string> shown;
    // Someone has to press OK: the message box is modal, and without this Click would not return.
    kes::test::ModalResponder answer([&](const test::ModalFacts& facts) {
        {
            std::lock_guard<std::mutex> hold(lock);
            shown.push_back(facts.text);
        }
        // Pressed after the lock is released, because this lets the dialog's handler go on and the
        // test then takes the same lock.
        test::PressButton(facts.hwnd, IDOK);
    });
    const struct {
        UINT button;
        int row;
        const char* method;
        std::vector<std::u16string> told;
    } cases[] = {
        {CKSViewInvitationsDlg::IDC_DECLINE, 0, "Quillane.decline_invite", {u"Too late to decline"}},
        {CKSViewInvitationsDlg::IDC_DISMISS, 1, "Quillane.cancel_invite", {}},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard<std::mutex> hold(lock);
            shown.clear();
        }
        // Counted before the click, so the check below proves that exactly one request was sent
        // for it.
        const std::size_t before = m_stub.Requests().size();
        Invitations dialog(u"S1", u"ann", kMixed);
        ASSERT_TRUE(dialog.Create(CKSViewInvitationsDlg::IDD));
        dialog.ShowWindow(SW_SHOW);
        Select(dialog, c.row);
        Click(dialog, c.button);
        // The result is the same for the refused and the accepted call; only the message differs.
        EXPECT_EQ(dialog.Result(), IDCANCEL);
        EXPECT_EQ(dialog.GetChosenInvitation().nInviteId, 0);
        const auto requests = m_stub.Requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back()["method"].Str(), c.method);
        EXPECT_EQ(kes::test::RequestMember(requests.back(), "SESSION_ID")["value"].Str(), "S1");
        // The id travels as text: row 0 sends "1" and row 1 sends "2".
        EXPECT_EQ(kes::test::RequestMember(requests.back(), "INVITE_ID")["value"].Str(),
                  std::to_string(kMixed[static_cast<std::size_t>(c.row)].nInviteId));
        {
            std::lock_guard<std::mutex> hold(lock);
            EXPECT_EQ(shown, c.told);
        }
        if (IsWindow(dialog.m_hWnd)) dialog.DestroyWindow();
    }
}

// Widening by half widens the first five columns by half; the notes column fills the rest, and
// the pointer on a row's notes puts them in the tip.
TEST_F(ViewInvitations, ColumnsScaleWithTheWindowAndTheNotesTipFollowsThePointer) {
    Invitations dialog(u"S1", u"ann", kMixed);
    ASSERT_TRUE(dialog.Create(CKSViewInvitationsDlg::IDD));
    RECT listClient{};
    GetClientRect(dialog.m_list.m_hWnd, &listClient);
    const int first[] = {178, 178, 183, 88, 148};
    // These are the widths set by FillList; resizing is tested against them.
    for (int c = 0; c < 5; ++c) EXPECT_EQ(dialog.m_list.GetColumnWidth(c), first[c]) << c;
    EXPECT_EQ(dialog.m_list.GetColumnWidth(5), std::max<int>(0, listClient.right - 775));

    RECT window{}, client{};
    GetWindowRect(dialog.m_hWnd, &window);
    GetClientRect(dialog.m_hWnd, &client);
    // The growth is half the client width but is added to the window size. The frame stays as it
    // is, so the client area alone grows to one and a half times its width.
    const int grow = client.right / 2;
    SetWindowPos(dialog.m_hWnd, nullptr, 0, 0, window.right - window.left + grow, window.bottom - window.top,
                 SWP_NOMOVE | SWP_NOZORDER);
    GetClientRect(dialog.m_list.m_hWnd, &listClient);
    int sum = 0;
    for (int c = 0; c < 5; ++c) {
        // The tolerance covers rounding: for 183 the integer product here is 274, while the dialog
        // rounds the running edge and arrives at 275.
        EXPECT_NEAR(dialog.m_list.GetColumnWidth(c), first[c] * 3 / 2, 2) << c;
        sum += dialog.m_list.GetColumnWidth(c);
    }
    // Exact, because the sum is taken from the measured widths and the last column absorbs what
    // rounding left over.
    EXPECT_EQ(dialog.m_list.GetColumnWidth(5), listClient.right - sum);

    RECT notes{}, user{};
    ASSERT_TRUE(dialog.m_list.GetSubItemRect(0, 5, LVIR_LABEL, notes));
    ASSERT_TRUE(dialog.m_list.GetSubItemRect(0, 0, LVIR_LABEL, user));
    // A point a few pixels inside the notes cell, in the list's client coordinates as the message
    // requires.
    SendMessageW(dialog.m_list.m_hWnd, WM_MOUSEMOVE, 0, MAKELONG(static_cast<WORD>(notes.left + 5), static_cast<WORD>(notes.top + 2)));
    EXPECT_EQ(dialog.m_list.m_tipRow, 0);
    EXPECT_EQ(dialog.m_list.m_tipColumn, 5);
    SendMessageW(dialog.m_list.m_hWnd, WM_MOUSEMOVE, 0, MAKELONG(static_cast<WORD>(user.left + 5), static_cast<WORD>(user.top + 2)));
    // Moving to another column of the same row has to clear the tip, so the row goes back to -1.
    EXPECT_EQ(dialog.m_list.m_tipRow, -1);
    dialog.DestroyWindow();
}

// On a screen: the pointer resting on a row's notes shows them in the tip after its delay.
class ViewInvitationsOnScreen : public kes::test::ScreenWindows {
protected:
    void SetUp() override {
        ScreenWindows::SetUp();
        // A skip in the base SetUp returns only from that function, so without this check the rest
        // of the setup would still run.
        if (IsSkipped()) return;
        m_app = std::make_unique<CKSKestrovaConnect>();
        mfc::AfxWinInit(nullptr, nullptr, m_commandLine.data(), 1);
    }
    void TearDown() override {
        // TearDown also runs after a skip, when no application was made; resetting the empty
        // pointer does nothing.
        m_app.reset();
        mfc::CWnd::DeleteTempMap();
        ScreenWindows::TearDown();
    }
    // A click at the centre of a screen rectangle.
    bool ClickAt(RECT rect) {
        const int x = (rect.left + rect.right) / 2, y = (rect.top + rect.bottom) / 2;
        // One command moves and clicks, so the click lands where the move ended. An exit code of 0
        // counts as success.
        return Tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}) == 0;
    }
    std::u16string m_commandLine;
    std::unique_ptr<CKSKestrovaConnect> m_app;
};

// A person picks a received invitation's row, then another, and presses Connect: the window ends
// with the row picked last.
TEST_F(ViewInvitationsOnScreen, ConnectOnAChosenRowReturnsThatInvitation) {
    std::vector<KSINVITATIONINFO> invitations = kMixed;
    // Adds a second received invitation as row 4, so the test can move between two rows that both
    // allow Connect.
    invitations.push_back(Invitation(5, u"cat", u"ann", u"Cat's desk"));
    Invitations dialog(u"S1", u"ann", invitations);
    ASSERT_TRUE(dialog.Create(CKSViewInvitationsDlg::IDD));
    dialog.ShowWindow(SW_SHOW);
    // A click on a window that is not yet on the screen would miss it.
    ASSERT_TRUE(PumpUntilViewable(u"Invitations for ann"));
    HWND connect = dialog.GetDlgItem(CKSViewInvitationsDlg::IDC_CONNECT)->m_hWnd;
    for (const int row : {0, 4}) {
        RECT rect{};
        ASSERT_TRUE(dialog.m_list.GetItemRect(row, &rect, LVIR_LABEL));
        // Converts from list to screen coordinates, treating the rectangle as its two corner
        // points.
        MapWindowPoints(dialog.m_list.m_hWnd, nullptr, reinterpret_cast<POINT*>(&rect), 2);
        ASSERT_TRUE(ClickAt(rect));
        // Real input arrives through the message queue some time after the tool returns, so
        // messages are pumped until both the selection and the button have followed.
        EXPECT_TRUE(PumpUntilScreen([&] {
            return dialog.m_list.GetNextItem(-1, LVNI_SELECTED) == row && IsWindowEnabled(connect);
        })) << row;
    }
    RECT button{};
    GetWindowRect(connect, &button);
    ASSERT_TRUE(ClickAt(button));
    ASSERT_TRUE(PumpUntilScreen([&] { return dialog.Result() == IDOK; }));
    const KSINVITATIONINFO& chosen = dialog.GetChosenInvitation();
    // Id 5 belongs to the row clicked last; id 1 would mean the first choice had stuck.
    EXPECT_EQ(chosen.nInviteId, 5);
    EXPECT_TRUE(chosen.strSessionOwnerUserName == u"cat");
    EXPECT_TRUE(chosen.strDesktopName == u"Cat's desk");
    if (IsWindow(dialog.m_hWnd)) dialog.DestroyWindow();
}

TEST_F(ViewInvitationsOnScreen, ThePointerOnANotesCellShowsTheTip) {
    Invitations dialog(u"S1", u"ann", kMixed);
    ASSERT_TRUE(dialog.Create(CKSViewInvitationsDlg::IDD));
    dialog.ShowWindow(SW_SHOW);
    ASSERT_TRUE(PumpUntilViewable(u"Invitations for ann"));
    RECT notes{};
    ASSERT_TRUE(dialog.m_list.GetSubItemRect(0, 5, LVIR_LABEL, notes));
    MapWindowPoints(dialog.m_list.m_hWnd, nullptr, reinterpret_cast<POINT*>(&notes), 2);
    const int x = notes.left + 10, y = (notes.top + notes.bottom) / 2;
    // Two moves one pixel apart make sure there is a movement inside the cell, even if the pointer
    // was already resting at the target.
    ASSERT_EQ(Tool({"xdotool", "mousemove", std::to_string(x - 1), std::to_string(y), "mousemove", std::to_string(x),
                    std::to_string(y)}),
              0);
    // The row is noted on the move but the tip appears only after its delay, so both are waited
    // for.
    EXPECT_TRUE(PumpTranslatedUntil([&] {
        return dialog.m_list.m_tipRow == 0 && IsWindowVisible(dialog.m_list.m_toolTip.m_hWnd);
    }));
    dialog.DestroyWindow();
}

}  // namespace

// The Connect window and the USB desktop choice over real user contexts: rows grouped by user,
// the selection rules, the buttons, running resources left out, Configure through the test
// broker and the main window's message, and the hot key label.
#include "connect/dialogs/resource_windows/KSSelectResourceDlg.h"

#include "connect/app/KSDisplayMessage.h"
#include "connect/app/KSUserContext.h"
#include "connect/dialogs/resource_windows/KSSelectUSBDesktop.h"
#include "connect/main/KSKestrovaConnect.h"
#include "connect/main/KSKestrovaConnectDlg.h"
#include "connect/main/EndConnections_test.h"
#include "connect/main/KSKestrovaConnectDlg_test.h"
#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/rt/Clock.h"
#include "platform/sync/Wait.h"
#include "platform/text/Text.h"
#include "platform/ui/controls/ListViewDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/window/Window.h"
#include "shared/broker/calls/BrokerCallTest.h"
#include "shared/foundation/KSAutoLock.h"
#include "support/BrokerStub.h"
#include "support/CapturedLog.h"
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

// Converts through the null-terminated pointer so that the result is a standard string, which the
// test macros can compare and print.
std::u16string Text(const mfc::CString& text) { return static_cast<const WCHAR*>(text); }

// Whatever isn't passed stays at the default of CKSResourceContext. The session has to be that of
// the user who gets the resource, since a row finds its resource again by these ids.
CKSResourceContext Resource(const WCHAR* session, const WCHAR* id, const WCHAR* name, std::int32_t type,
                            bool assigned = false, bool configurable = false) {
    CKSResourceContext resource;
    resource.m_sessionId = session;
    resource.m_resourceInfo.m_resourceId = id;
    resource.m_displayName = name;
    resource.m_type = type;
    resource.m_assigned = assigned;
    resource.m_configurable = configurable;
    return resource;
}

constexpr std::int32_t kDesktop = CKSResourceContext::TYPE_DESKTOP;
constexpr std::int32_t kApplication = CKSResourceContext::TYPE_APPLICATION;

// The window under test runs over the user and thread contexts of a real main window, which each
// test fills before it creates the dialog.
class SelectResource : public kes::test::HeadlessWindows {
protected:
    // A failed assertion here skips the test body but not TearDown, so a half-finished set-up
    // still has to be undoable.
    void SetUp() override {
        HeadlessWindows::SetUp();
        m_app = std::make_unique<CKSKestrovaConnect>();
        mfc::AfxWinInit(nullptr, nullptr, m_commandLine.data(), 1);
        m_main = std::make_unique<CKSKestrovaConnectDlg>();
        ASSERT_TRUE(kes::test::AwaitStartUp(*m_main));
        m_app->m_pMainWnd = m_main.get();
    }
    // The null checks cover a SetUp that stopped early. The app lets go of the main window first,
    // and connections are ended while that window still exists; only then are the window and the
    // app destroyed, in that order.
    void TearDown() override {
        if (m_app) m_app->m_pMainWnd = nullptr;
        if (m_main) kes::test::EndConnections(*m_main);
        m_main.reset();
        m_app.reset();
        mfc::CWnd::DeleteTempMap();
        HeadlessWindows::TearDown();
    }
    // The user is filled in before it joins the list, so the list holds it complete from the
    // start. Release gives up the reference from new; from there on the list keeps the user alive.
    void AddUser(const WCHAR* session, const WCHAR* name, std::uint32_t policy,
                 const std::vector<CKSResourceContext>& resources) {
        auto* user = new CKSUserContext(name, u"", nullptr);
        user->m_sessionId = session;
        user->m_userPolicy.m_flags = policy;
        for (const auto& r : resources) user->m_resources.AddTail(r);
        m_main->m_userContexts.Add(user);
        user->Release();
    }
    // The result follows the row order on screen, so a position in it is also the row index that
    // Select takes.
    static std::vector<std::u16string> Rows(CKSSelectResourceDlg& dialog, int column) {
        std::vector<std::u16string> out;
        for (int row = 0; row < dialog.m_list.GetItemCount(); ++row) out.push_back(Text(dialog.m_list.GetItemText(row, column)));
        return out;
    }
    // A control that doesn't exist counts as not enabled, so a true result shows both that it is
    // there and that it takes input.
    static bool Enabled(CKSSelectResourceDlg& dialog, UINT id) {
        mfc::CWnd* item = dialog.GetDlgItem(static_cast<int>(id));
        return item && IsWindowEnabled(item->m_hWnd);
    }
    // Reads the control's own style bit because IsWindowVisible also needs a visible parent, and
    // the tests ask before the dialog has been shown.
    static bool Visible(CKSSelectResourceDlg& dialog, UINT id) {
        mfc::CWnd* item = dialog.GetDlgItem(static_cast<int>(id));
        return item && (GetWindowLongW(item->m_hWnd, GWL_STYLE) & WS_VISIBLE) != 0;
    }
    // Clears every row first, since row 0 starts selected and would otherwise stay in the choice.
    // An empty vector therefore means no selection at all.
    static void Select(CKSSelectResourceDlg& dialog, std::vector<int> rows) {
        for (int row = 0; row < dialog.m_list.GetItemCount(); ++row) dialog.m_list.SetItemState(row, 0, LVIS_SELECTED);
        for (int row : rows) dialog.m_list.SetItemState(row, LVIS_SELECTED, LVIS_SELECTED);
    }
    static void Picture(HWND window, const char* name) {
        // Without the environment variable nothing is written or checked. UpdateWindow makes
        // pending painting happen before the picture is taken.
        if (const char* dir = std::getenv("KES_PICTURE_DIR")) {  // to look at
            UpdateWindow(window);
            EXPECT_TRUE(test::WriteWindowPng(window, std::string(dir) + "/" + name));
        }
    }

    std::u16string m_commandLine;
    std::unique_ptr<CKSKestrovaConnect> m_app;
    std::unique_ptr<CKSKestrovaConnectDlg> m_main;
};

TEST_F(SelectResource, RowsAreGroupedByUserInTheirOwnOrder) {
    AddUser(u"S1", u"ann", 0,
            {Resource(u"S1", u"R1", u"Lab desk", kDesktop, true), Resource(u"S1", u"R2", u"Editor", kApplication)});
    // Type 2 is expected to give an empty type cell, in contrast to the labels of the two named
    // types.
    AddUser(u"S2", u"bob", 0, {Resource(u"S2", u"R3", u"Odd one", 2)});
    CKSSelectResourceDlg dialog(nullptr, &m_main->m_userContexts, true, false);
    ASSERT_TRUE(dialog.Create(CKSSelectResourceDlg::IDD));
    // "Lab desk" stays ahead of "Editor", which shows that rows keep the order of the user's list
    // and aren't sorted by name.
    EXPECT_EQ(Rows(dialog, 0), (std::vector<std::u16string>{u"Lab desk", u"Editor", u"Odd one"}));
    EXPECT_EQ(Rows(dialog, 1), (std::vector<std::u16string>{u"Desktop", u"Application", u""}));
    EXPECT_EQ(Rows(dialog, 2), (std::vector<std::u16string>{u"Yes", u"No", u"No"}));
    EXPECT_EQ(Rows(dialog, 3), (std::vector<std::u16string>{u"ann", u"ann", u"bob"}));
    // The group ids are compared only where the common controls are version 6, the first to offer
    // list groups.
    if (CKSCategoryListCtrl::IsCommonControlsV6()) {
        EXPECT_EQ(dialog.m_list.GetRowGroupId(0), dialog.m_list.GetRowGroupId(1));
        EXPECT_NE(dialog.m_list.GetRowGroupId(0), dialog.m_list.GetRowGroupId(2));
    }
    // The hidden user column; the first one takes what the two fitted ones leave.
    EXPECT_EQ(dialog.m_list.GetColumnWidth(3), 0);
    // The three visible columns must fill the client area exactly. With a client width of 300 and
    // fitted columns of 70 and 50, the first would have to be 180.
    RECT client{};
    GetClientRect(dialog.m_list.m_hWnd, &client);
    EXPECT_GT(dialog.m_list.GetColumnWidth(1), 0);
    EXPECT_EQ(dialog.m_list.GetColumnWidth(0) + dialog.m_list.GetColumnWidth(1) + dialog.m_list.GetColumnWidth(2),
              client.right);
    // Row 0 starts selected; Refresh is there, Configure is not (nothing configurable).
    EXPECT_EQ(dialog.m_list.GetSelectedCount(), 1u);
    EXPECT_TRUE(Visible(dialog, CKSSelectResourceDlg::IDC_REFRESH));
    EXPECT_FALSE(Visible(dialog, CKSSelectResourceDlg::IDC_CONFIGURE));
    dialog.ShowWindow(SW_SHOW);
    Picture(dialog.m_hWnd, "select-resource-134.png");
    // The type column is fitted to "Application", which shows whole, not cut short by an ellipsis:
    // its text's dark pixels (not the grid lines) span the word's width.
    UpdateWindow(dialog.m_list.m_hWnd);
    // LVM_GETSUBITEMRECT reads its input from the rectangle it fills: top holds the column index,
    // here 1 for the type, and left the wanted part. The row is the message's first parameter,
    // again 1, which is "Editor" with the type "Application".
    RECT cell{};
    cell.top = 1;
    cell.left = LVIR_BOUNDS;
    ASSERT_TRUE(SendMessageW(dialog.m_list.m_hWnd, LVM_GETSUBITEMRECT, 1, reinterpret_cast<LPARAM>(&cell)));
    // Dark means that the three channels average below 128. Black sums to 0 and counts; a light
    // grey of 192 per channel sums to 576, above the limit of 384, and doesn't.
    const auto dark = [](COLORREF c) { return GetRValue(c) + GetGValue(c) + GetBValue(c) < 3 * 128; };
    // Walks the cell one pixel column at a time and notes the first and last that hold a dark
    // pixel. If none is found both stay -1, the span works out as 1, and the width check below
    // fails as it should.
    int first = -1, last = -1;
    for (int x = cell.left; x < cell.right; ++x)
        for (int y = cell.top; y < cell.bottom; ++y)
            if (dark(test::WindowPixel(dialog.m_list.m_hWnd, x + 2, y + 2))) {  // inside the 2-pixel edge
                if (first < 0) first = x;
                last = x;
                // One dark pixel settles this column, so the rest of its height needn't be read.
                break;
            }
    // A fresh device context has the system font, so the dialog's font is selected before
    // measuring; otherwise the width would belong to other glyphs. The old font goes back in
    // before the context is released.
    HDC dc = GetDC(dialog.m_list.m_hWnd);
    const HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(dialog.GetFontHandle()));
    SIZE word{};
    GetTextExtentPoint32W(dc, u"Application", 11, &word);
    SelectObject(dc, old);
    ReleaseDC(dialog.m_list.m_hWnd, dc);
    // The measured extent includes the small blank margins of the outer letters, hence the
    // allowance of 2 pixels: an extent of 52 needs a dark span of at least 50.
    EXPECT_GE(last - first + 1, word.cx - 2);
    dialog.DestroyWindow();
}

// The flag of a single user decides alone, but with two users the list allows several rows even
// though both carry the flag.
TEST_F(SelectResource, OnlyOneSingleSelectionUserMakesTheListSingleSelection) {
    const struct {
        int users;
        bool flag;
        bool single;
    } cases[] = {{1, true, true}, {1, false, false}, {2, true, false}};
    for (const auto& c : cases) {
        // The cases share one main window, so the users of the previous case have to go first.
        m_main->m_userContexts.RemoveAll();
        for (int u = 0; u < c.users; ++u) {
            // Gives "S1" for index 0 and "S2" for index 1. Both users offer the ids R1 and R2,
            // which are told apart by the session.
            const std::u16string session = u"S" + std::u16string(1, char16_t(u'1' + u));
            AddUser(session.c_str(), u == 0 ? u"ann" : u"bob", c.flag ? CKSUserPolicy::SINGLE_SELECTION : 0,
                    {Resource(session.c_str(), u"R1", u"Desk", kDesktop), Resource(session.c_str(), u"R2", u"Other", kDesktop)});
        }
        CKSSelectResourceDlg dialog(nullptr, &m_main->m_userContexts, true, false);
        ASSERT_TRUE(dialog.Create(CKSSelectResourceDlg::IDD));
        // The user count and flag are printed on failure, to tell which case broke.
        EXPECT_EQ((dialog.m_list.GetStyle() & LVS_SINGLESEL) != 0, c.single) << c.users << c.flag;
        dialog.DestroyWindow();
    }
}

// A running or starting resource is left out of the Connect window but counts for Select All; the
// USB desktop choice lists it.
TEST_F(SelectResource, RunningResourcesAreLeftOutButStillCount) {
    // Only R3 gets no thread context below, so it is the one idle resource of the three.
    AddUser(u"S1", u"ann", 0,
            {Resource(u"S1", u"R1", u"Running", kDesktop), Resource(u"S1", u"R2", u"Starting", kDesktop),
             Resource(u"S1", u"R3", u"Idle", kDesktop)});
    for (auto [id, state] : {std::pair{u"R1", CKSThreadContext::STATE_RUNNING},
                             std::pair{u"R2", CKSThreadContext::STATE_PROCESSING}}) {
        // The context names its resource by session id and resource id together; both must match
        // the entry above for the resource to count as active.
        auto context = std::make_shared<CKSThreadContext>();
        context->m_sessionId = u"S1";
        context->m_resourceId = id;
        context->m_state = state;
        // The list is locked just for the insertion. The lock ends with each pass, before any
        // dialog is created that looks at these contexts.
        CKSAutoLock lock(m_main->m_threadContexts.GetLock());
        m_main->m_threadContexts.AddTail(context);
    }
    CKSSelectResourceDlg connect(nullptr, &m_main->m_userContexts, true, false);
    ASSERT_TRUE(connect.Create(CKSSelectResourceDlg::IDD));
    EXPECT_EQ(Rows(connect, 0), std::vector<std::u16string>{u"Idle"});
    connect.OnSelectCommand(CKSSelectResourceDlg::IDC_SELECT_ALL);
    EXPECT_EQ(connect.m_list.GetSelectedCount(), 1u);
    // The only row is already selected, yet the button stays enabled: one of the user's three
    // resources is selected, and the two that aren't listed still count.
    EXPECT_TRUE(Enabled(connect, CKSSelectResourceDlg::IDC_SELECT_ALL));
    EXPECT_TRUE(Enabled(connect, CKSSelectResourceDlg::IDC_UNSELECT_ALL));
    EXPECT_TRUE(Enabled(connect, IDOK));
    connect.OnSelectCommand(CKSSelectResourceDlg::IDC_UNSELECT_ALL);
    EXPECT_EQ(connect.m_list.GetSelectedCount(), 0u);
    // With no row selected there is nothing to connect to and nothing to unselect, so both buttons
    // go grey.
    EXPECT_FALSE(Enabled(connect, IDOK));
    EXPECT_FALSE(Enabled(connect, CKSSelectResourceDlg::IDC_UNSELECT_ALL));
    connect.DestroyWindow();

    // The same contexts now give three rows, because this window asks for active resources to be
    // included.
    CKSSelectUSBDesktop usb(nullptr, &m_main->m_userContexts);
    ASSERT_TRUE(usb.Create(CKSSelectUSBDesktop::IDD));
    EXPECT_EQ(Rows(usb, 0), (std::vector<std::u16string>{u"Running", u"Starting", u"Idle"}));
    EXPECT_NE(usb.m_list.GetStyle() & LVS_SINGLESEL, 0u);
    EXPECT_TRUE(Enabled(usb, IDOK));  // row 0 starts selected
    // The USB template has no such button, so the shared dialog code has to cope with a null item
    // here.
    EXPECT_EQ(usb.GetDlgItem(CKSSelectResourceDlg::IDC_SELECT_ALL), nullptr);
    usb.ShowWindow(SW_SHOW);
    Picture(usb.m_hWnd, "select-usb-desktop-312.png");
    usb.OnOK();
    ASSERT_EQ(usb.GetSelected().GetCount(), 1);
    // The default selection is the running resource, which shows that an active one can be chosen
    // as well as listed.
    EXPECT_TRUE(usb.GetSelected().GetHead().m_resourceInfo.m_resourceId == u"R1");
    usb.DestroyWindow();
}

// Connect with nothing chosen warns and stays; with rows it hands their copies over.
TEST_F(SelectResource, ConnectTakesTheChosenRowsOrWarns) {
    AddUser(u"S1", u"ann", 0, {Resource(u"S1", u"R1", u"One", kDesktop), Resource(u"S1", u"R2", u"Two", kDesktop)});
    // Bob's resource has the same id as Ann's first, so the choice comes out right only if the
    // session is considered too.
    AddUser(u"S2", u"bob", 0, {Resource(u"S2", u"R1", u"Three", kDesktop)});
    std::mutex lock;
    std::vector<std::u16string> shown;
    // OnOK doesn't return until its message box is closed, so the responder has to be in place
    // beforehand. It notes the text and presses OK; the mutex guards the list it shares with the
    // test, and is released before the press.
    kes::test::ModalResponder answer([&](const test::ModalFacts& facts) {
        {
            std::lock_guard<std::mutex> hold(lock);
            shown.push_back(facts.text);
        }
        test::PressButton(facts.hwnd, IDOK);
    });
    CKSSelectResourceDlg dialog(nullptr, &m_main->m_userContexts, true, false);
    ASSERT_TRUE(dialog.Create(CKSSelectResourceDlg::IDD));
    // Undoes the initial selection of row 0, without which OnOK would find something to connect
    // to.
    Select(dialog, {});
    dialog.OnOK();
    {
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_EQ(shown, std::vector<std::u16string>{u"Please select one or more desktops."});
    }
    EXPECT_TRUE(IsWindow(dialog.m_hWnd));
    // Rows 0 and 2 skip "Two" and cross from Ann's group to Bob's. The chosen list keeps row
    // order, so its head is "One" and its tail comes from session S2.
    Select(dialog, {0, 2});
    dialog.OnOK();
    // This is a reference into the dialog, so it may be read only while the dialog object lives.
    const CKSResourceList& chosen = dialog.GetSelected();
    ASSERT_EQ(chosen.GetCount(), 2);
    EXPECT_TRUE(chosen.GetHead().m_displayName == u"One");
    EXPECT_TRUE(chosen.GetTail().m_sessionId == u"S2");
    // The check lets the test end properly whether or not OnOK has already destroyed the window.
    if (IsWindow(dialog.m_hWnd)) dialog.DestroyWindow();
}

TEST_F(SelectResource, TheHotKeyLabelShowsTheConnectKey) {
    AddUser(u"S1", u"ann", 0, {Resource(u"S1", u"R1", u"One", kDesktop)});
    // The first field holds the Connect key: "C" gives the Ctrl+Shift+C label, and an empty first
    // field gives an empty label while the other keys stay set.
    for (const auto& [keys, label] : {std::pair{u"C:O:M:L:X", u"Press Ctrl+Shift+C to show this dialog"},
                                      std::pair{u":O:M:L:X", u""}}) {
        // The keys are loaded before the dialog is created, because the label is read straight
        // after creation.
        m_app->m_hotkeys.Load(keys);
        CKSSelectResourceDlg dialog(nullptr, &m_main->m_userContexts, false, false);
        ASSERT_TRUE(dialog.Create(CKSSelectResourceDlg::IDD));
        WCHAR text[128] = {};
        GetWindowTextW(dialog.GetDlgItem(CKSSelectResourceDlg::IDC_HOTKEY)->m_hWnd, text, 128);
        EXPECT_EQ(std::u16string(text), label);
        // Refresh is hidden here because the dialog was built with showRefresh false.
        EXPECT_FALSE(Visible(dialog, CKSSelectResourceDlg::IDC_REFRESH));
        dialog.DestroyWindow();
    }
}

// Configure is for one configurable row; it asks the broker for the page and posts it to the main
// window, or warns with the broker's text.
class SelectResourceConfigure : public kes::test::HeadlessWindows {
protected:
    kes::test::BrokerStub& Stub() { return m_stub; }
    // The stub broker must be running before the app's communicator is aimed at it. No real main
    // window is needed: the users sit in a list of the fixture's own.
    void SetUp() override {
        HeadlessWindows::SetUp();
        std::string error;
        ASSERT_TRUE(m_stub.Start({}, &error)) << error;
        kes::test::InstallStubSecrets(Stub());
        m_app = std::make_unique<CKSKestrovaConnect>();
        mfc::AfxWinInit(nullptr, nullptr, m_commandLine.data(), 1);
        kes::test::AimAtStub(m_app->m_communicator, Stub());
        // A plain window stands in as the main window. A message posted to it just waits in the
        // queue, where the test can pick it up.
        ASSERT_TRUE(m_main.CreateEx(0, u"STATIC", u"main", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr));
        m_app->m_pMainWnd = &m_main;
        auto* user = new CKSUserContext(u"ann", u"", nullptr);
        user->m_sessionId = u"S1";
        // The last argument makes R1 configurable; R2 below isn't, so both sides of the rule can
        // be tried.
        user->m_resources.AddTail(Resource(u"S1", u"R1", u"Lab", kDesktop, false, true));
        user->m_resources.AddTail(Resource(u"S1", u"R2", u"Plain", kDesktop));
        m_users.Add(user);
        user->Release();
    }
    // The users go before the app, and the stub stops only after the app and its communicator are
    // gone.
    void TearDown() override {
        m_app->m_pMainWnd = nullptr;
        m_main.DestroyWindow();
        m_users.RemoveAll();
        m_app.reset();
        mfc::CWnd::DeleteTempMap();
        m_stub.Stop();
        HeadlessWindows::TearDown();
    }
    kes::test::BrokerStub m_stub;
    std::u16string m_commandLine;
    std::unique_ptr<CKSKestrovaConnect> m_app;
    mfc::CWnd m_main;
    CKSUserContextList m_users;
};

TEST_F(SelectResourceConfigure, OneConfigurableRowPostsItsPageToTheMainWindow) {
    // The two results answer the two clicks in turn: the first gives a page address, the second
    // refuses with error 4.
    ASSERT_TRUE(Stub().SetScenario(R"({"methods": {"Quillane.configure_connection": [
        {"result": {"ERROR": 0, "MESSAGE_URL": {"$base64_text": "https://broker/cfg"}}},
        {"result": {"ERROR": 4, "ERROR_TEXT": "Not now"}}]}})"));
    CKSSelectResourceDlg dialog(nullptr, &m_users, true, false);
    ASSERT_TRUE(dialog.Create(CKSSelectResourceDlg::IDD));
    EXPECT_NE(GetWindowLongW(dialog.GetDlgItem(CKSSelectResourceDlg::IDC_CONFIGURE)->m_hWnd, GWL_STYLE) & WS_VISIBLE, 0);
    // Looks the button up and asks again on each call, since its state changes with every
    // selection below.
    const auto configureEnabled = [&] {
        return IsWindowEnabled(dialog.GetDlgItem(CKSSelectResourceDlg::IDC_CONFIGURE)->m_hWnd) != FALSE;
    };
    EXPECT_TRUE(configureEnabled());  // row 0, configurable
    // Row 0 is still selected, so this makes two rows. Configure goes off although one of them is
    // configurable.
    dialog.m_list.SetItemState(1, LVIS_SELECTED, LVIS_SELECTED);
    EXPECT_FALSE(configureEnabled());  // two rows
    dialog.m_list.SetItemState(0, 0, LVIS_SELECTED);
    EXPECT_FALSE(configureEnabled());  // the plain one
    // Back to row 0 alone, the state in which the click below is allowed.
    dialog.m_list.SetItemState(1, 0, LVIS_SELECTED);
    dialog.m_list.SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
    EXPECT_TRUE(configureEnabled());

    // Sends what the button itself would send on a click. SendMessage returns only after the
    // handler has finished, so the broker call is over by the next line.
    SendMessageW(dialog.m_hWnd, WM_COMMAND, MAKELONG(CKSSelectResourceDlg::IDC_CONFIGURE, BN_CLICKED),
                 reinterpret_cast<LPARAM>(dialog.GetDlgItem(CKSSelectResourceDlg::IDC_CONFIGURE)->m_hWnd));
    MSG message{};
    // Posted before the click returned; taken off the queue before anything dispatches it.
    ASSERT_TRUE(PeekMessageW(&message, m_main.m_hWnd, WM_USER + 501, WM_USER + 501, PM_REMOVE));
    // The message carries a heap object that its receiver has to free. The test took the message
    // off the queue, so it becomes the owner.
    std::unique_ptr<KSMESSAGEREQUEST> request(reinterpret_cast<KSMESSAGEREQUEST*>(message.lParam));
    ASSERT_TRUE(request);
    EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(request->m_text)), u"https://broker/cfg");
    EXPECT_EQ(request->m_kind, CKSMessage::KIND_URL);
    EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(request->m_placementName)), u"DisplayMsgWP");
    EXPECT_FALSE(request->m_resizable);
    EXPECT_FALSE(request->m_closeButton);
    const auto requests = Stub().Requests();
    // One click must make exactly one broker call, and that call must name the resource of the
    // selected row.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(kes::test::RequestMember(requests[0], "RESOURCE_ID")["value"].Str(), "R1");

    // A refusal is told with the broker's text.
    std::mutex lock;
    std::vector<std::u16string> shown;
    {
        // The inner block ends the responder and the log capture before the shown texts are read
        // below, which is why that read takes no lock.
        kes::test::ModalResponder answer([&](const test::ModalFacts& facts) {
            {
                std::lock_guard<std::mutex> hold(lock);
                shown.push_back(facts.text);
            }
            test::PressButton(facts.hwnd, IDOK);
        });
        kes::test::CapturedLog log;
        SendMessageW(dialog.m_hWnd, WM_COMMAND, MAKELONG(CKSSelectResourceDlg::IDC_CONFIGURE, BN_CLICKED),
                     reinterpret_cast<LPARAM>(dialog.GetDlgItem(CKSSelectResourceDlg::IDC_CONFIGURE)->m_hWnd));
        EXPECT_TRUE(log.Has("ERR", "Unable to get configuration URL, error 4, Not now"));
    }
    // The user sees the broker's text "Not now" with a full stop added; the error number appears
    // only in the log.
    EXPECT_EQ(shown, std::vector<std::u16string>{u"Unable to configure resource. Not now."});
    dialog.DestroyWindow();
}

// ---- On a screen: a person's clicks and keys.

class ScreenSelection : public CKSSelectResourceDlg {
public:
    using CKSSelectResourceDlg::CKSSelectResourceDlg;
    // Exposes the protected modal result, so that a test can wait until a real click on Connect
    // has closed the dialog with IDOK.
    int Result() const { return m_nModalResult; }
};

class SelectResourceOnScreen : public kes::test::ScreenWindows {
protected:
    void SetUp() override {
        ScreenWindows::SetUp();
        // The base class may skip the test, for which nothing must be built. TearDown still runs
        // then and finds null pointers.
        if (IsSkipped()) return;
        m_app = std::make_unique<CKSKestrovaConnect>();
        mfc::AfxWinInit(nullptr, nullptr, m_commandLine.data(), 1);
        m_main = std::make_unique<CKSKestrovaConnectDlg>();
        ASSERT_TRUE(kes::test::AwaitStartUp(*m_main));
        m_app->m_pMainWnd = m_main.get();
        // Gives rows 0 and 1 to Ann and row 2 to Bob, the indexes the test below relies on. The
        // names are compared as strings because comparing the literals would only compare
        // pointers.
        for (auto [session, name] : {std::pair{u"S1", u"ann"}, std::pair{u"S2", u"bob"}}) {
            auto* user = new CKSUserContext(name, u"", nullptr);
            user->m_sessionId = session;
            user->m_resources.AddTail(Resource(session, u"R1", name == std::u16string(u"ann") ? u"Ann one" : u"Bob one", kDesktop));
            if (name == std::u16string(u"ann")) user->m_resources.AddTail(Resource(session, u"R2", u"Ann two", kDesktop));
            m_main->m_userContexts.Add(user);
            user->Release();
        }
    }
    void TearDown() override {
        if (m_app) m_app->m_pMainWnd = nullptr;
        if (m_main) kes::test::EndConnections(*m_main);
        m_main.reset();
        m_app.reset();
        mfc::CWnd::DeleteTempMap();
        ScreenWindows::TearDown();
    }
    // The centre of a rectangle of the list, on the screen.
    static POINT OnScreen(HWND list, RECT rect) {
        // A RECT is handled as two points, hence the count of 2. With the list's client area at
        // (100, 50) on screen, a rectangle from (10, 20) to (110, 40) becomes (110, 70) to (210,
        // 90), with its centre at (160, 80).
        MapWindowPoints(list, nullptr, reinterpret_cast<POINT*>(&rect), 2);
        return {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
    }
    // All steps go into one xdotool run, in order, so the modifier is down only around the click.
    // True means the tool ran, not that the window has reacted; callers have to pump messages
    // until the effect shows.
    bool Click(POINT p, const char* modifier = nullptr) {
        std::vector<std::string> argv = {"xdotool", "mousemove", std::to_string(p.x), std::to_string(p.y)};
        if (modifier) argv.insert(argv.end(), {"keydown", modifier});
        argv.insert(argv.end(), {"click", "1"});
        if (modifier) argv.insert(argv.end(), {"keyup", modifier});
        return Tool(argv) == 0;
    }
    // Each search starts after the row found last, from -1 for the top, and ends when GetNextItem
    // returns -1. The rows therefore come out in ascending order.
    static std::vector<int> Selected(CKSSelectResourceDlg& dialog) {
        std::vector<int> rows;
        for (int r = dialog.m_list.GetNextItem(-1, LVNI_SELECTED); r >= 0; r = dialog.m_list.GetNextItem(r, LVNI_SELECTED))
            rows.push_back(r);
        return rows;
    }
    std::u16string m_commandLine;
    std::unique_ptr<CKSKestrovaConnect> m_app;
    std::unique_ptr<CKSKestrovaConnectDlg> m_main;
};

TEST_F(SelectResourceOnScreen, HeadersFoldRowsAreChosenWithCtrlAndTheKeysAndConnectTakesThem) {
    ScreenSelection dialog(nullptr, &m_main->m_userContexts, true, false);
    ASSERT_TRUE(dialog.Create(CKSSelectResourceDlg::IDD));
    dialog.ShowWindow(SW_SHOW);
    ASSERT_TRUE(PumpUntilViewable(u"Connect"));
    HWND list = dialog.m_list.m_hWnd;
    if (CKSCategoryListCtrl::IsCommonControlsV6()) {
        RECT header{};
        // LVM_GETGROUPRECT takes the wanted part in top and then overwrites the rectangle. Group 0
        // is Ann's.
        header.top = LVGGR_HEADER;
        ASSERT_TRUE(SendMessageW(list, LVM_GETGROUPRECT, 0, reinterpret_cast<LPARAM>(&header)));
        const POINT at{OnScreen(list, header).x - 60, OnScreen(list, header).y};
        ASSERT_TRUE(Click(at));
        EXPECT_TRUE(PumpUntilScreen([&] { return dialog.m_list.HasGroupState(0, LVGS_COLLAPSED); }));
        // The second click unfolds the group again; the rows clicked below have to be in view.
        ASSERT_TRUE(Click(at));
        EXPECT_TRUE(PumpUntilScreen([&] { return !dialog.m_list.HasGroupState(0, LVGS_COLLAPSED); }));
    }
    // Measured only now, because folding a group moves the rows under it.
    RECT first{}, third{};
    ASSERT_TRUE(dialog.m_list.GetItemRect(0, &first, LVIR_LABEL));
    ASSERT_TRUE(dialog.m_list.GetItemRect(2, &third, LVIR_LABEL));
    ASSERT_TRUE(Click(OnScreen(list, first)));
    // The plain click selects row 0 alone; with Ctrl held, the second adds row 2 and leaves row 1
    // out.
    ASSERT_TRUE(Click(OnScreen(list, third), "ctrl"));
    EXPECT_TRUE(PumpUntilScreen([&] { return Selected(dialog) == std::vector<int>{0, 2}; }));
    // Keys need the pump that translates messages before dispatching them, or the dialog's
    // shortcuts wouldn't be seen.
    ASSERT_EQ(Tool({"xdotool", "key", "ctrl+a"}), 0);
    EXPECT_TRUE(PumpTranslatedUntil([&] { return Selected(dialog) == std::vector<int>{0, 1, 2}; }));
    ASSERT_EQ(Tool({"xdotool", "key", "ctrl+i"}), 0);
    EXPECT_TRUE(PumpTranslatedUntil([&] { return Selected(dialog).empty(); }));

    ASSERT_TRUE(Click(OnScreen(list, first)));
    ASSERT_TRUE(Click(OnScreen(list, third), "ctrl"));
    ASSERT_TRUE(PumpUntilScreen([&] { return Selected(dialog).size() == 2; }));
    RECT connect{};
    // The window rectangle is already in screen coordinates, so unlike the list's rectangles it
    // needs no mapping.
    GetWindowRect(dialog.GetDlgItem(IDOK)->m_hWnd, &connect);
    ASSERT_TRUE(Click({(connect.left + connect.right) / 2, (connect.top + connect.bottom) / 2}));
    ASSERT_TRUE(PumpUntilScreen([&] { return dialog.Result() == IDOK; }));
    const CKSResourceList& chosen = dialog.GetSelected();
    ASSERT_EQ(chosen.GetCount(), 2);
    EXPECT_TRUE(chosen.GetHead().m_displayName == u"Ann one");
    EXPECT_TRUE(chosen.GetTail().m_displayName == u"Bob one");
    if (IsWindow(dialog.m_hWnd)) dialog.DestroyWindow();
}

}  // namespace

/*
 * Puts CKSPropertyPage through its paces inside a real property sheet on headless windows: help
 * ids, help messages, the modified flag, creation by runtime class and the touch keyboard. The
 * fixture builds a sheet with two pages from dialog templates declared here, and makes both page
 * windows before a test looks up a control. Help requests land in a record kept by win::test, so
 * the help tests clear it before each message and then read back what the page asked for.
 */
#include "shared/gui/KSPropertyPage.h"

#include "platform/mfc/dialogs/DataExchange.h"
#include "platform/mfc/dialogs/PropertySheet.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/resources/DialogResource.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/dialogs/WinHelp.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"
#include "support/TouchKeyboardWindow.h"

#include <vector>

namespace kes::test {
namespace {

using namespace win;

// kStatic is 0xFFFF, the id of a label nobody addresses; it fills the whole low word of a help id,
// which makes it the upper edge of what the id can hold.
constexpr int kEdit = 1021, kCombo = 1030, kInner = 1040, kStatic = 65535;

// WS_CHILD because a page lives as a child window of its sheet.
DialogDecl Page(std::vector<DialogItemDecl> items) {
    return DialogDecl{.style = WS_CHILD | DS_SETFONT, .cx = 200, .cy = 100, .pointSize = 8, .face = u"MS Shell Dlg",
                      .items = std::move(items)};
}

// 310 is 0x136, which comes back in the help ids expected below.
const DialogResource kPage310(310, Page({
    {.classAtom = kEditAtom, .text = u"", .id = kEdit, .style = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP,
     .x = 10, .y = 10, .cx = 80, .cy = 12},
    {.classAtom = kComboBoxAtom, .text = u"", .id = kCombo, .style = WS_CHILD | WS_VISIBLE | CBS_DROPDOWNLIST | WS_TABSTOP,
     .x = 10, .y = 30, .cx = 80, .cy = 60},
}));
// Holds no edit, so code that exchanges data with kEdit must leave this page alone. 146 is 0x92 in
// the help ids.
const DialogResource kPage146(146, Page({
    {.classAtom = kStaticAtom, .text = u"Label", .id = static_cast<DWORD>(kStatic), .style = WS_CHILD | WS_VISIBLE,
     .x = 10, .y = 10, .cx = 80, .cy = 12},
}));

class CValuePage : public CKSPropertyPage {
public:
    explicit CValuePage(UINT id) : CKSPropertyPage(id) {}
    UINT value = 3;

protected:
    // Both pages share this class, and the template number kept in m_nHelpBase tells them apart:
    // only page 310 has kEdit, so the exchange is skipped for 146.
    void DoDataExchange(mfc::CDataExchange* pDX) override {
        if (m_nHelpBase == 310) mfc::DDX_Text(pDX, kEdit, value);
    }
};

// The sheet is given pointers to the page members, so the pages are declared before it: members
// are destroyed in reverse order, and the sheet goes first.
class KSPropertyPageTest : public HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        m_app.m_pszHelpFilePath = u"C:\\Kestrova\\KestrovaConnect.HLP";
        win::test::ClearHelpRequests();
        m_sheet.AddPage(&m_first);
        m_sheet.AddPage(&m_second);
        ASSERT_TRUE(m_sheet.Create());
        // A sheet makes a page's window when the page is first shown. Without this visit m_second
        // would have no window, and Item would find no control in it.
        ASSERT_TRUE(m_sheet.SetActivePage(1));   // both pages made
        ASSERT_TRUE(m_sheet.SetActivePage(0));
    }
    void TearDown() override {
        // The window goes while the sheet and page objects still exist. The handle is null if
        // Create failed in SetUp.
        if (m_sheet.m_hWnd) m_sheet.DestroyWindow();
        mfc::CWnd::DeleteTempMap();
        HeadlessWindows::TearDown();
    }
    static HWND Item(const mfc::CWnd& page, int id) { return GetDlgItem(page.m_hWnd, id); }

    mfc::CWinApp m_app{u"Page Test"};
    CValuePage m_first{310};
    CValuePage m_second{146};
    mfc::CPropertySheet m_sheet{u"Options"};
};

// The expected id has the top bit set, the page number in the rest of the high word and the
// control id in the low word. For the edit: 310 is 0x136 and 1021 is 0x3FD, which gives
// 0x813603FD.
TEST_F(KSPropertyPageTest, EveryControlGetsThePagesHelpIdAndF1AsksForIt) {
    struct Case {
        CValuePage* page;
        int control;
        DWORD helpId;
    } cases[] = {{&m_first, kEdit, 0x813603FD}, {&m_first, kCombo, 0x81360406}, {&m_second, kStatic, 0x8092FFFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        HWND control = Item(*c.page, c.control);
        ASSERT_NE(control, nullptr);
        // The id is already on the control window before any help is asked for.
        EXPECT_EQ(GetWindowContextHelpId(control), c.helpId);
        // The page works the id out itself, whatever the control carries by now.
        SetWindowContextHelpId(control, 5);
        win::test::ClearHelpRequests();
        // The 5 is also passed as the context id of the request, so a page that trusted either the
        // window or the message would answer with 5 and fail the pair check.
        HELPINFO info{sizeof(HELPINFO), HELPINFO_WINDOW, c.control, control, 5, {0, 0}};
        EXPECT_EQ(SendMessageW(c.page->m_hWnd, WM_HELP, 0, reinterpret_cast<LPARAM>(&info)), TRUE);
        const auto requests = win::test::HelpRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].command, HELP_WM_HELP);
        EXPECT_EQ(requests[0].window, control);
        EXPECT_EQ(requests[0].file, u"C:\\Kestrova\\KestrovaConnect.HLP");
        // WinHelp reads control id and help id pairs up to a pair of zeros, hence the two trailing
        // entries.
        EXPECT_EQ(requests[0].pairs, (std::vector<DWORD>{static_cast<DWORD>(c.control), c.helpId, 0, 0}));
    }
    // A control inside a control is a child of the page too.
    HWND inner = CreateWindowExW(0, u"Static", u"", WS_CHILD, 0, 0, 5, 5, Item(m_second, kStatic),
                                 reinterpret_cast<HMENU>(kInner), nullptr, nullptr);
    ASSERT_NE(inner, nullptr);
    // The second argument is the page number, not a control id: 146 and 1040 give 0x80920410,
    // although the direct parent is the label and not the page.
    EXPECT_TRUE(KSSetContextHelpIdProc(inner, 146));
    EXPECT_EQ(GetWindowContextHelpId(inner), 0x80920000u | kInner);
}

TEST_F(KSPropertyPageTest, ContextMenuAndHelpHitTestAskForTheControlUnderThePoint) {
    RECT edit{};
    GetWindowRect(Item(m_first, kEdit), &edit);
    // Three pixels in from the corner, to be inside the edit.
    const POINT screen{edit.left + 3, edit.top + 3};
    // A page has no test for points outside its client area: the named control is asked for.
    for (POINT at : {screen, POINT{-1, -1}}) {
        win::test::ClearHelpRequests();
        // WM_CONTEXTMENU carries screen coordinates. The casts keep the low 16 bits, so the point
        // -1, -1 becomes 0xFFFFFFFF, which is what Windows sends when the menu is asked for from
        // the keyboard.
        SendMessageW(m_first.m_hWnd, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(Item(m_first, kEdit)),
                     MAKELONG(static_cast<WORD>(at.x), static_cast<WORD>(at.y)));
        const auto requests = win::test::HelpRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].command, HELP_CONTEXTMENU);
        EXPECT_EQ(requests[0].pairs, (std::vector<DWORD>{kEdit, 0x813603FD, 0, 0}));
    }
    // Unlike WM_CONTEXTMENU, the hit test takes its point in the page's client coordinates.
    POINT client = screen;
    ScreenToClient(m_first.m_hWnd, &client);
    win::test::ClearHelpRequests();
    EXPECT_EQ(SendMessageW(m_first.m_hWnd, mfc::WM_HELPHITTEST, 0,
                           MAKELONG(static_cast<WORD>(client.x), static_cast<WORD>(client.y))),
              -2);
    // The hit test does more than answer a number: it sends the help request itself, as F1 would.
    const auto requests = win::test::HelpRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].command, HELP_WM_HELP);
    EXPECT_EQ(requests[0].window, Item(m_first, kEdit));
    EXPECT_EQ(requests[0].pairs, (std::vector<DWORD>{kEdit, 0x813603FD, 0, 0}));
}

TEST_F(KSPropertyPageTest, SetModifiedIsRecordedAndOkSavesAndClearsIt) {
    // The Apply button belongs to the sheet, so its enabled state shows that the page's flag
    // reached the sheet.
    HWND apply = GetDlgItem(m_sheet.m_hWnd, IDC_PROPSHEET_APPLYNOW);
    ASSERT_NE(apply, nullptr);
    EXPECT_FALSE(m_first.m_bModified);
    m_first.SetModified(TRUE);
    EXPECT_TRUE(m_first.m_bModified);
    EXPECT_TRUE(IsWindowEnabled(apply));

    SetDlgItemTextW(m_first.m_hWnd, kEdit, u"41");
    EXPECT_TRUE(m_first.SaveData());
    EXPECT_EQ(m_first.value, 41u);
    // A text different from the saved 41, so that 42 in value can only come from OnOK saving by
    // itself.
    SetDlgItemTextW(m_first.m_hWnd, kEdit, u"42");
    m_first.OnOK();
    EXPECT_EQ(m_first.value, 42u);
    EXPECT_FALSE(m_first.m_bModified);
    EXPECT_FALSE(IsWindowEnabled(apply));
}

TEST_F(KSPropertyPageTest, ThePageIsMadeDynamicallyUnderItsOwnName) {
    const mfc::CRuntimeClass* runtime = RUNTIME_CLASS(CKSPropertyPage);
    EXPECT_STREQ(runtime->m_lpszClassName, "CKSPropertyPage");
    EXPECT_TRUE(runtime->IsDerivedFrom(&mfc::CPropertyPage::classCPropertyPage));
    // CreateObject makes the page with its default constructor, which leaves the help base at 0;
    // the caller owns the object.
    mfc::CObject* made = runtime->CreateObject();
    ASSERT_NE(made, nullptr);
    auto* page = dynamic_cast<CKSPropertyPage*>(made);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->m_nHelpBase, 0u);
    EXPECT_FALSE(page->m_bModified);
    // Compared by address: a class without runtime information of its own would answer its base's
    // structure here.
    EXPECT_EQ(page->GetRuntimeClass(), runtime);
    delete made;
    EXPECT_EQ(m_first.m_nHelpBase, 310u);
}

TEST_F(KSPropertyPageTest, AnEditOrAComboBoxGettingTheFocusCallsTheTouchKeyboard) {
    TouchKeyboardWindow keyboard;
    ASSERT_TRUE(keyboard.Made());
    ShowWindow(m_sheet.m_hWnd, SW_SHOW);
    for (int control : {kEdit, kCombo}) {
        SCOPED_TRACE(control);
        // Focus is moved away first, since setting it to the window that already has it would send
        // no focus message. The queue is then pumped before the record is cleared, so nothing late
        // from the previous round is counted.
        SetFocus(GetDlgItem(m_sheet.m_hWnd, IDOK));
        Pump();
        keyboard.Commands().clear();
        SetFocus(Item(m_first, control));
        // The command comes through the message queue, so it has to be waited for. Exactly one is
        // expected per focus change.
        EXPECT_TRUE(PumpUntil([&] { return !keyboard.Commands().empty(); }));
        EXPECT_EQ(keyboard.Commands(), std::vector<WPARAM>{10021});
    }
}

}  // namespace
}  // namespace kes::test
